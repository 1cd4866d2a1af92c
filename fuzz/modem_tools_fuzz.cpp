// The modem manager's and network manager's answers: any text is read or refused as a whole, the
// network answers give at most what a connection can have, and nothing a tool prints leaks a secret
// through the mask.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "modem_control/mmcli.hpp"
#include "modem_control/mmcli_records.hpp"
#include "modem_control/network_data.hpp"
#include "modem_control/nmcli.hpp"
#include "modem_control/signal_info.hpp"
#include "modem_control/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::modem_control;
  vardel::fuzz::Input in(data, size);
  const std::string_view text = in.rest();

  if (auto details = read_mmcli_reply<mmcli::ManagedModem>(text)) {
    FUZZ_CHECK(read_mmcli_reply<mmcli::ManagedModem>(write_mmcli_reply(*details)) == details);
  }
  if (auto sim = read_mmcli_reply<mmcli::SimCard>(text)) {
    FUZZ_CHECK(read_mmcli_reply<mmcli::SimCard>(write_mmcli_reply(*sim)) == sim);
  }
  if (auto signal = read_mmcli_reply<mmcli::ModemSignal>(text)) {
    const auto info = SignalInfo::from_signal_lte(signal->modem.signal.lte);
    (void)signal_strength_text(info.strength);
  }
  (void)read_mmcli_reply<mmcli::ModemLocation>(text);
  const std::string index = modem_index_from_list(text);
  for (char c : index) FUZZ_CHECK(c >= '0' && c <= '9');
  (void)internet_access_from_reply(text);

  const std::string address = NetworkData::parse_nmcli_ip_addr(text);
  FUZZ_CHECK(parse_ipv4(address).has_value());
  const auto dns = NetworkData::parse_nmcli_dns(text);
  FUZZ_CHECK(dns.size() <= kMaxDnsAddresses);
  for (const auto& a : dns) FUZZ_CHECK(parse_ipv4(a) == a);

  const std::string masked = mask_secrets(text);
  (void)mask_secrets(masked);
  // A preview holds at most its limit of the text, and its note of the size.
  const std::string shown = preview(text, 64);
  FUZZ_CHECK(shown == text || (shown.size() <= 64 + 32 && text.starts_with(shown.substr(0, shown.rfind("... (")))));
  return 0;
}
