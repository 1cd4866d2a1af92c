// Certificate bundle and certificate facts: any bytes give a bundle or an error, facts or nothing;
// the expiry alone agrees with the facts.
#include <cstdint>

#include "api_client/certificate_bundle.hpp"
#include "fuzz/fuzz_support.hpp"
#include "system/cert_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view bytes = in.rest();
  if (control & 1) {
    auto bundle = vardel::api_client::unpack_certificate_bundle(bytes);
    if (!bundle) (void)bundle.error();
  } else {
    const auto info = vardel::utils::parse_cert_info(bytes);
    const auto expiry = vardel::utils::parse_expiry_timestamp(bytes);
    FUZZ_CHECK(info.has_value() == expiry.has_value());
    if (info) {
      FUZZ_CHECK(info->expiry == *expiry);
      (void)vardel::utils::get_cert_warning_timestamp(expiry);
    }
  }
  return 0;
}
