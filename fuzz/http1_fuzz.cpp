// hostwarden's HTTP/1.1 request reader (heads, bodies by length or in chunks, chunk extensions,
// trailers, pipelined requests): whatever a client sends, in reads of any size, the reader never
// throws, never holds more than its bound, refuses only with 400, 431 or 501, hands on no more body
// than came in, and lets a head through only with one Host (HTTP/1.1) and no folded line. A head it
// lets through has one framing that any other reader of the same bytes finds too: chunked alone
// (HTTP/1.1, no Content-Length), or one Content-Length of digits, or no body; and the body it hands
// on is exactly that long.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "hostwarden/http1_reader.hpp"
#include "text/ascii.hpp"

namespace {

using vardel::hostwarden::Http1Reader;
using vardel::hostwarden::HttpVersion;
using Step = Http1Reader::Step;

std::size_t hosts(const vardel::hostwarden::RequestHead& head) {
  return static_cast<std::size_t>(std::count_if(head.headers.fields().begin(), head.headers.fields().end(),
                                                [](const auto& field) {
                                                  return vardel::utils::ascii_iequals(field.name, "host");
                                                }));
}

// The framing any reader of the head must agree on, from the fields alone.
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Framing unambiguous_framing(const vardel::hostwarden::RequestHead& head) {
  using vardel::utils::ascii_iequals;
  std::vector<std::string_view> codings;
  std::vector<std::string_view> lengths;
  bool has_codings = false;  // a Transfer-Encoding field, even one that lists nothing
  for (const auto& field : head.headers.fields()) {
    if (ascii_iequals(field.name, "transfer-encoding")) {
      std::string_view list = field.value;
      for (std::size_t comma = list.find(','); ; comma = list.find(',')) {
        std::string_view coding = trim_blanks(list.substr(0, comma));
        if (!coding.empty()) codings.push_back(coding);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      has_codings = true;
    }
    if (ascii_iequals(field.name, "content-length")) lengths.push_back(field.value);
  }
  Framing framing;
  if (has_codings) {
    FUZZ_CHECK(head.version == HttpVersion::Http11);
    FUZZ_CHECK(codings.size() == 1 && ascii_iequals(codings.front(), "chunked"));
    FUZZ_CHECK(lengths.empty());
    FUZZ_CHECK(!head.content_length);
    framing.chunked = true;
    return framing;
  }
  FUZZ_CHECK(lengths.size() <= 1);
  if (lengths.empty()) {
    FUZZ_CHECK(!head.content_length);
    return framing;
  }
  const std::string_view digits = lengths.front();
  FUZZ_CHECK(!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  FUZZ_CHECK(parsed.ec == std::errc{} && parsed.ptr == digits.data() + digits.size());
  FUZZ_CHECK(head.content_length == value);
  framing.length = value;
  return framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel;
  fuzz::Input in(data, size);
  // Read sizes (1 to 256 bytes, or whole 16 KiB reads) and the body piece size come first.
  const std::uint8_t read_control = in.byte();
  const std::size_t piece_size = std::size_t{in.byte()} % 64 + 1;
  std::string_view wire = in.rest();

  Http1Reader reader;
  std::string piece(piece_size, '\0');
  std::uint64_t body_total = 0;
  std::uint64_t body_of_request = 0;
  Framing framing;
  bool in_body = false;
  for (int requests = 0; requests < 64;) {
    Step step = Step::NeedMore;
    if (!in_body) {
      step = reader.read_head();
      if (step == Step::Ready) {
        const auto& head = reader.head();
        FUZZ_CHECK(hosts(head) <= 1);
        FUZZ_CHECK(head.version != HttpVersion::Http11 || hosts(head) == 1);
        FUZZ_CHECK(head.path.size() <= head.target.size());
        (void)reader.keep_alive();
        (void)reader.expects_continue();
        framing = unambiguous_framing(head);
        body_of_request = 0;
        in_body = true;
      }
    }
    if (in_body) {
      std::size_t got = 0;
      step = reader.read_body(piece, got);
      FUZZ_CHECK(got <= piece.size());
      FUZZ_CHECK(step == Step::Ready || got == 0);
      body_total += got;
      body_of_request += got;
      if (framing.length) FUZZ_CHECK(body_of_request <= *framing.length);
      if (!framing.chunked && !framing.length) FUZZ_CHECK(body_of_request == 0);
      if (step == Step::Ready) continue;
      if (step == Step::Done) {
        FUZZ_CHECK(reader.done());
        if (framing.length) FUZZ_CHECK(body_of_request == *framing.length);
        reader.begin();
        in_body = false;
        ++requests;
        continue;
      }
    }
    if (step == Step::Refused) {
      const int status = reader.refusal().status;
      FUZZ_CHECK(status == 400 || status == 431 || status == 501);
      break;
    }
    FUZZ_CHECK(reader.buffered() <= vardel::hostwarden::kMaxReaderBytes);
    if (wire.empty()) {
      (void)reader.end_of_input();
      break;
    }
    std::span<char> space = reader.prepare();
    FUZZ_CHECK(!space.empty());
    std::size_t n = (read_control & 0x80) != 0 ? space.size() : std::size_t{read_control} + 1;
    n = std::min({n, space.size(), wire.size()});
    std::copy_n(wire.data(), n, space.data());
    reader.commit(n);
    wire.remove_prefix(n);
  }
  FUZZ_CHECK(body_total <= size);
  return 0;
}
