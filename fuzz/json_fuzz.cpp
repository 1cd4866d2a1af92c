// Strict JSON reader and the typed parameter decoders: a text that reads as a tree is written and
// read again to the same tree; a text that decodes as a parameter's value type is encoded, decoded
// again and encoded again to the same text (what the store writes, it can read).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "parameter_store/parameter.hpp"
#include "formats/json.hpp"

namespace vardel::parameter_store {
namespace {

template <class T>
void round_trip(std::string_view text) {
  auto value = Parameter<T>::decode(text);
  if (!value) {
    (void)value.error().to_string();
    return;
  }
  const std::string written = Parameter<T>::encode(*value);
  auto again = Parameter<T>::decode(written);
  if (!again)
    std::fprintf(stderr, "written %s does not read: %s\n", written.c_str(), again.error().to_string().c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Parameter<T>::encode(*again) == written);
}

using Check = void (*)(std::string_view);
constexpr std::array<Check, kCatalogueSize> kChecks = {
#define VARDEL_PARAMETER(Name, Type, Persist) &round_trip<Type>,
#include "parameter_store/catalogue.def"
#undef VARDEL_PARAMETER
};

}  // namespace
}  // namespace vardel::parameter_store

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel;
  fuzz::Input in(data, size);
  const std::size_t which = (std::size_t{in.byte()} << 8 | in.byte()) % parameter_store::kChecks.size();
  const std::string_view text = in.rest();
  auto tree = utils::parse_json(text);
  if (tree) {
    const std::string written = utils::dump_json(*tree);
    auto again = utils::parse_json(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(utils::dump_json(*again) == written);
  }
  parameter_store::kChecks[which](text);
  return 0;
}
