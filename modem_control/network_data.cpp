#include "modem_control/network_data.hpp"

// g++ 12 at -O2 wrongly reports Asio's awaitable frame allocator as mismatched when a coroutine
// is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>

#include "modem_control/nmcli.hpp"
#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "system/external_command.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;

namespace {
constexpr const char* kNetworkDataTarget = "modem_control::network_data";
}  // namespace

std::expected<std::string, std::string> parse_ipv4(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("invalid IPv4 address syntax")); };
  std::string dotted;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return invalid();
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return invalid();
    if (octet > 0) dotted += '.';
    dotted += std::to_string(value);
  }
  if (pos != text.size()) return invalid();
  return dotted;
}

std::string NetworkData::parse_nmcli_ip_addr(std::string_view reply) {
  const std::string_view first = trim(reply.substr(0, reply.find('/')));
  if (first.empty()) {
    LOG_DEBUG(kNetworkDataTarget, "IP address response is empty");
    return std::string(kNoIpAddress);
  }
  auto address = parse_ipv4(first);
  if (!address) {
    LOG_WARN(kNetworkDataTarget, "Failed to parse IP address: {}", address.error());
    return std::string(kNoIpAddress);
  }
  return std::move(*address);
}

std::vector<std::string> NetworkData::parse_nmcli_dns(std::string_view reply) {
  std::vector<std::string> addresses;
  if (reply.empty()) {
    LOG_DEBUG(kNetworkDataTarget, "DNS address response is empty");
    return addresses;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = reply.find('|', start);
    const std::string_view piece =
        trim(reply.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    auto address = parse_ipv4(piece);
    if (address) {
      addresses.push_back(std::move(*address));
    } else {
      LOG_WARN(kNetworkDataTarget, "Failed to parse DNS address: {}", address.error());
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return addresses;
}

asio::awaitable<bool> NetworkData::get_network_status() const { co_return co_await nm_internet_access(time_limit_); }

asio::awaitable<std::string> NetworkData::get_ip_address() const {
  auto reply = co_await nm_get_connection_property(std::string(kModemConnection), "IP4.ADDRESS", time_limit_);
  co_return parse_nmcli_ip_addr(reply);
}

asio::awaitable<std::vector<std::string>> NetworkData::get_dns_addresses() const {
  auto reply = co_await nm_get_connection_property(std::string(kModemConnection), "IP4.DNS", time_limit_);
  co_return parse_nmcli_dns(reply);
}

asio::awaitable<void> NetworkData::monitor_network() const {
  std::vector<std::string> args;
  args.emplace_back("-t");
  args.emplace_back("monitor");
  auto monitor = co_await utils::sh_command_monitor("nmcli", std::move(args), std::string());
  if (!monitor) {
    LOG_ERROR(kNetworkDataTarget, "Unable to start the network monitor: {}", monitor.error().display());
    co_return;
  }
  // Nothing is written: this only closes nmcli's input.
  (void)co_await std::move(monitor->write_input);
  while (auto line = co_await monitor->lines.receive()) {
    LOG_INFO(kNetworkDataTarget, "NM Monitor: {}", mask_secrets(*line));
  }
  // The output ended: nmcli has gone (the child is reaped as the handle goes).
  auto status = co_await monitor->child.wait();
  if (status) LOG_DEBUG(kNetworkDataTarget, "Network monitor ended with {}", status->display());
}

}  // namespace vardel::modem_control
