#pragma once

// The tunnel client's configuration and the steps that write it once: serial, cloud ping, port,
// document, save, container restart.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_client/base_system.hpp"
#include "api_client/cloud.hpp"
#include "parameter_store/parameter_store.hpp"
#include "tunnelplan/configuration.hpp"
#include "tunnelplan/error.hpp"

namespace vardel::tunnelplan {

inline constexpr std::string_view kTarget = "tunnelplan";
inline constexpr std::string_view kFrpTarget = "tunnelplan::frp";
// The tunnel server the client connects to. Awaiting the product owner's confirmation.
inline constexpr std::string_view kServerAddr = "frp.vardel-cloud.com";
inline constexpr std::uint32_t kServerPort = 6666;
inline constexpr std::string_view kTunnelContainer = "vardel-frpc-1";

struct Proxy {
  std::string name;
  std::string type;
  std::string local_ip;
  std::uint32_t local_port = 0;
  std::uint32_t remote_port = 0;

  // "{serial}_SSH", "tcp", "127.0.0.1", 22, remote_port.
  static Proxy ssh(std::string_view serial, std::uint32_t remote_port);
};

struct Tunnelplan {
  std::string server_addr{kServerAddr};
  std::uint32_t server_port = kServerPort;
  std::vector<Proxy> proxies;

  void add_proxy(Proxy proxy) { proxies.push_back(std::move(proxy)); }
  // Pretty JSON (two blanks per level), members in the file's order, no final line break.
  std::expected<std::string, utils::JsonError> to_json() const;
  // Creates the parent folders, then replaces the file whole (utils::write_file_atomically, mode
  // 0644). Blocking: call it on the blocking pool.
  std::expected<void, MainFrpError> save(const std::filesystem::path& path) const;
};

// `ostrand_home` joined with "frp/frpc.json".
std::filesystem::path home_path(const Configuration& config);

// The pauses; the program runs with these, tests shorten them.
struct FrpTiming {
  std::chrono::milliseconds serial_retry{60'000};
  std::chrono::milliseconds ping_retry{60'000};
  std::chrono::milliseconds port_retry{30'000};
};

// A retry line comes once per pause, at or beyond the logs' 60 s repeat window, so it would be
// written every time: its window spans ten pauses instead (first line, then one count in ten minutes).
inline constexpr int kRetryLineWindowPauses = 10;

// Usable remote ports: 1 to 65535.
bool is_usable_port(std::uint32_t port) noexcept;

boost::asio::awaitable<std::expected<void, MainFrpError>> configure_frp(Configuration config,
                                                                        parameter_store::ParameterStore store,
                                                                        api_client::CloudClient cloud,
                                                                        api_client::HostwardenClient hostwarden,
                                                                        FrpTiming timing = {});

}  // namespace vardel::tunnelplan
