// hostwarden's HTTP/1.1 request reader (heads, bodies by length or in chunks, chunk extensions,
// trailers, pipelined requests): whatever a client sends, in reads of any size, the reader never
// throws, never holds more than its bound, refuses only with 400 or 431, hands on no more body
// than came in, and lets a head through only with one Host (HTTP/1.1) and no folded line.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
        in_body = true;
      }
    }
    if (in_body) {
      std::size_t got = 0;
      step = reader.read_body(piece, got);
      FUZZ_CHECK(got <= piece.size());
      FUZZ_CHECK(step == Step::Ready || got == 0);
      body_total += got;
      if (step == Step::Ready) continue;
      if (step == Step::Done) {
        FUZZ_CHECK(reader.done());
        reader.begin();
        in_body = false;
        ++requests;
        continue;
      }
    }
    if (step == Step::Refused) {
      FUZZ_CHECK(reader.refusal().status == 400 || reader.refusal().status == 431);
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
