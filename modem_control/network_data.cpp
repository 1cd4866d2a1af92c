#include "modem_control/network_data.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modem_control/nmcli.hpp"
#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/external_command.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;

namespace {

constexpr const char* kNetworkDataTarget = "modem_control::network_data";
// How long nmcli may take to exit once its output has ended.
constexpr std::chrono::seconds kMonitorExitGrace{2};

// Answers of a faulty network manager come back on every pass (30 s), events of a faulty monitor
// without end: each of these lines follows the repeat rule.
log::RepeatedLine& ip_address_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& dns_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& monitor_start_line() {
  static log::RepeatedLine line;
  return line;
}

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
    LOG_WARN_REPEAT(ip_address_line(), kNetworkDataTarget, "Failed to parse IP address: {}", address.error());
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
  // One answer is one line at most, whatever it holds: the first unreadable piece is said (the
  // others only counted), and an answer of more pieces than a connection has is read no further.
  const std::size_t pieces = static_cast<std::size_t>(std::count(reply.begin(), reply.end(), '|')) + 1;
  if (pieces > kMaxDnsAddresses) {
    LOG_WARN_REPEAT(dns_line(), kNetworkDataTarget,
                    "DNS address answer of {} bytes holds {} pieces, more than {}: read no further than those",
                    reply.size(), pieces, kMaxDnsAddresses);
  }
  std::optional<std::string> first_error;
  std::size_t start = 0;
  for (std::size_t piece = 0; piece < kMaxDnsAddresses; ++piece) {
    const std::size_t bar = reply.find('|', start);
    const std::string_view text =
        trim(reply.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    auto address = parse_ipv4(text);
    if (address) {
      addresses.push_back(std::move(*address));
    } else if (!first_error) {
      first_error = std::move(address.error());
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (first_error && pieces <= kMaxDnsAddresses) {
    LOG_WARN_REPEAT(dns_line(), kNetworkDataTarget, "Failed to parse DNS address: {}", *first_error);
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

asio::awaitable<MonitorEnd> NetworkData::monitor_network() const {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> args;
  args.emplace_back("-t");
  args.emplace_back("monitor");
  auto monitor = co_await utils::sh_command_monitor("nmcli", std::move(args), std::string());
  if (!monitor) {
    std::string reason = monitor.error().display();
    LOG_ERROR_REPEAT(monitor_start_line(), kNetworkDataTarget, "Unable to start the network monitor: {}", reason);
    co_return MonitorEnd{false, std::move(reason)};
  }
  monitor_start_line().normal();
  // Nothing is written: this only closes nmcli's input.
  (void)co_await std::move(monitor->write_input);
  while (auto line = co_await monitor->lines.receive()) {
    // A peer's line: each distinct one written as it comes, a monitor that flaps or repeats itself
    // counted.
    static log::RepeatedLine monitor_lines;
    const std::string shown = "NM Monitor: " + preview(mask_secrets(*line));
    VARDEL_LOG_FORWARD(monitor_lines, log::Level::Info, kNetworkDataTarget, shown);
  }
  MonitorEnd end;
  if (*monitor->read_failure) {
    // A line too long (or a failed read): nmcli may still run, blocked on its output.
    end.reason = (*monitor->read_failure)->display();
    monitor->child.kill();
    co_return end;
  }
  // The output ended: nmcli has gone, or lets go of its output without ending. It and what it
  // started are ended either way.
  asio::steady_timer grace(co_await asio::this_coro::executor, kMonitorExitGrace);
  auto waited = co_await (monitor->child.wait() || grace.async_wait(asio::use_awaitable));
  monitor->child.kill();
  if (waited.index() == 0 && std::get<0>(waited)) {
    end.reason = std::get<0>(waited)->display();
  } else if (waited.index() == 0) {
    end.reason = std::get<0>(waited).error().display();
  } else {
    end.reason = "its output ended";
  }
  LOG_DEBUG(kNetworkDataTarget, "Network monitor ended with {}", end.reason);
  co_return end;
}

}  // namespace vardel::modem_control
