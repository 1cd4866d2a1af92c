// hostwarden's HTTP/1.1 request reader (heads, bodies by length or in chunks, chunk extensions,
// trailers, pipelined requests): whatever a client sends, in reads of any size, the reader never
// throws, never holds more than its bound, refuses only with 400, 431 or 501, hands on no more body
// than came in, and lets a head through only with one Host (HTTP/1.1) and no folded line. A head it
// lets through has one framing that any other reader of the same bytes finds too: chunked alone
// (HTTP/1.1, no Content-Length), or one Content-Length of digits, or no body; and the body it hands
// on is exactly that long. A message it reads whole is framed the same by a reader that ends lines
// at a bare LF (RFC 9112 section 2.2 allows it): the message ends at the same byte with the same
// body, and none of its lines (head, chunk lines, trailers) holds a bare LF or CR, a control byte
// other than HTAB, or a fold.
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
#include "hostwarden/transport/http1_reader.hpp"
#include "text/ascii.hpp"

namespace {

using vardel::hostwarden::Http1Reader;
using vardel::hostwarden::HttpVersion;
using Step = Http1Reader::Step;

std::size_t hosts(const vardel::hostwarden::RequestHead& head) {
  return static_cast<std::size_t>(
      std::count_if(head.headers.fields().begin(), head.headers.fields().end(),
                    [](const auto& field) { return vardel::utils::ascii_iequals(field.name, "host"); }));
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
      for (std::size_t comma = list.find(',');; comma = list.find(',')) {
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

// One line of a reader that ends lines at LF and drops a CR before it, from `at` (moved past it);
// none when no LF comes. `strict` turns false when the line would not be one to a reader that ends
// lines at CRLF alone, or holds a byte no line of a message may hold.
std::optional<std::string_view> lenient_line(std::string_view wire, std::size_t& at, bool& strict) {
  const std::size_t lf = wire.find('\n', at);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = wire.substr(at, lf - at);
  at = lf + 1;
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  } else {
    strict = false;
  }
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) strict = false;
  }
  return line;
}

bool folded(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// Whether the head in wire[from, to) is made of strict lines, none folded, the last one empty.
bool strict_head(std::string_view wire, std::size_t from, std::size_t to) {
  wire = wire.substr(0, to);
  bool strict = true;
  std::optional<std::string_view> line;
  for (std::size_t at = from; at < to && strict;) {
    const bool first = at == from;
    line = lenient_line(wire, at, strict);
    if (!line || (!first && folded(*line))) return false;
  }
  return strict && line && line->empty();
}

// A chunked body from `at` as a reader that ends lines at a bare LF frames it.
struct LenientChunked {
  std::optional<std::size_t> end;  // past the body's last byte; none when the bytes do not make one
  std::string data;
  bool strict = true;  // every chunk line and trailer was a strict line, none folded
};

LenientChunked lenient_chunked(std::string_view wire, std::size_t at) {
  LenientChunked body;
  for (;;) {
    const auto line = lenient_line(wire, at, body.strict);
    if (!line) return body;
    std::uint64_t size = 0;
    if (std::from_chars(line->data(), line->data() + line->size(), size, 16).ec != std::errc{}) return body;
    if (size == 0) break;
    if (wire.size() - at < size) return body;
    body.data.append(wire.substr(at, size));
    at += size;
    const auto data_end = lenient_line(wire, at, body.strict);
    if (!data_end || !data_end->empty()) return body;
  }
  for (;;) {
    const auto trailer = lenient_line(wire, at, body.strict);
    if (!trailer) return body;
    if (trailer->empty()) break;
    if (folded(*trailer)) body.strict = false;
  }
  body.end = at;
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel;
  fuzz::Input in(data, size);
  // Read sizes (1 to 256 bytes, or whole 16 KiB reads) and the body piece size come first.
  const std::uint8_t read_control = in.byte();
  const std::size_t piece_size = std::size_t{in.byte()} % 64 + 1;
  const std::string_view all = in.rest();
  std::string_view wire = all;

  Http1Reader reader;
  std::string piece(piece_size, '\0');
  std::uint64_t body_total = 0;
  std::uint64_t body_of_request = 0;
  Framing framing;
  bool in_body = false;
  // Where the reader stands in `all`, and where the current message and its body begin.
  const auto taken = [&] { return all.size() - wire.size() - reader.buffered(); };
  std::size_t message_start = 0;
  std::size_t body_start = 0;
  std::string body;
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
        body_start = taken();
        FUZZ_CHECK(strict_head(all, message_start, body_start));
        body.clear();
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
      body.append(piece.data(), got);
      if (framing.length) FUZZ_CHECK(body_of_request <= *framing.length);
      if (!framing.chunked && !framing.length) FUZZ_CHECK(body_of_request == 0);
      if (step == Step::Ready) continue;
      if (step == Step::Done) {
        FUZZ_CHECK(reader.done());
        if (framing.length) FUZZ_CHECK(body_of_request == *framing.length);
        const std::size_t message_end = taken();
        if (framing.chunked) {
          const LenientChunked lenient = lenient_chunked(all, body_start);
          FUZZ_CHECK(lenient.end == message_end);
          FUZZ_CHECK(lenient.data == body);
          FUZZ_CHECK(lenient.strict);
        } else {
          FUZZ_CHECK(message_end - body_start == framing.length.value_or(0));
        }
        message_start = message_end;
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
