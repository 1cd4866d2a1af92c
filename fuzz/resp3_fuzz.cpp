// RESP3 parser: any bytes, fed whole and in two pieces, must give the same values or the same error;
// a parser never reports more consumed bytes than it was given.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "parameter_store/resp3_parser.hpp"

namespace {

using namespace vardel::parameter_store::resp3;

struct Resp3Outcome {
  std::vector<Value> values;
  std::optional<ParseErrc> error;
};

// Feeds the pieces as the client does: unconsumed bytes stay and the next piece is appended.
Resp3Outcome parse_pieces(std::string_view wire, std::size_t cut, const Limits& limits) {
  Resp3Outcome out;
  Parser parser(limits);
  std::string buffer;
  for (std::string_view piece : {wire.substr(0, cut), wire.substr(cut)}) {
    buffer.append(piece);
    for (;;) {
      std::size_t used = 0;
      auto r = parser.parse(buffer, used);
      FUZZ_CHECK(used <= buffer.size());
      if (!r) {
        out.error = r.error().code;
        (void)r.error().message();
        return out;
      }
      buffer.erase(0, used);
      if (!*r) break;
      (void)describe(**r);
      out.values.push_back(std::move(**r));
      if (buffer.empty()) break;
    }
  }
  return out;
}

// Equality that holds for a NaN double too (Value's own == follows the floating-point rule).
bool same(const Value& a, const Value& b) {
  if (a.type != b.type || a.text != b.text || a.verbatim_format != b.verbatim_format || a.integer != b.integer) {
    return false;
  }
  if (!(a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)))) return false;
  auto same_list = [](const std::vector<Value>& x, const std::vector<Value>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same);
  };
  return same_list(a.elements, b.elements) && same_list(a.attributes, b.attributes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view wire = in.rest();
  // Small limits now and then, so that every limit is reached by small inputs.
  Limits limits;
  if (control & 0x80) {
    limits.max_nesting_depth = 4;
    limits.max_bulk_length = 64;
    limits.max_aggregate_length = 16;
    limits.max_line_length = 32;
    limits.max_frame_bytes = 512;
    limits.max_values = 40;
  }
  const Resp3Outcome whole = parse_pieces(wire, wire.size(), limits);
  const Resp3Outcome split = parse_pieces(wire, wire.empty() ? 0 : (control & 0x7F) % (wire.size() + 1), limits);
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(std::equal(whole.values.begin(), whole.values.end(), split.values.begin(), split.values.end(), same));
  return 0;
}
