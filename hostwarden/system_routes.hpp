#pragma once

// The system routes: services and containers (docker and systemctl), power, the Wi-Fi hotspot's
// settings, and the system statistics. Commands run through sh_command (no shell); the hostapd file
// and /proc keep their fixed paths, given here one level down for in-process tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hostwarden/system_text.hpp"
#include "hostwarden/transport/command_turns.hpp"
#include "hostwarden/util.hpp"

namespace vardel::hostwarden {

class Service;

inline constexpr std::string_view kHotspotUnit = "ostrand_hotspot.service";
// The longest CPU sampling period GET /api/stats waits.
inline constexpr std::chrono::milliseconds kMaxCpuSample{10000};
// systemctl, docker and findmnt children running at once; more wait in a queue (command_turns.hpp).
inline constexpr std::size_t kMaxConcurrentCommands = 4;

struct SystemRouteOptions {
  std::filesystem::path hostapd_conf{kHostapdConf};
  std::chrono::milliseconds hotspot_restart_delay{500};
  std::chrono::milliseconds max_cpu_sample = kMaxCpuSample;
  std::chrono::milliseconds worker_pause{1000};  // the stream workers' pause between passes
};

// A whole file as UTF-8 text, read on the blocking pool in the turn of `owner` (client_of); not
// read once its requester has gone. The statistics and the Wi-Fi save (wifi_save.cpp) read with it.
boost::asio::awaitable<std::expected<std::string, MainError>> read_file_on_pool(std::filesystem::path path,
                                                                                std::string owner);

// ---- services and containers ---------------------------------------------------------------------

// Each command waits for a slot in the turn of the claim's client (the server's own by default).
boost::asio::awaitable<std::expected<ContainerList, MainError>> list_docker(CommandClaim claim = {});
boost::asio::awaitable<std::expected<ServiceList, MainError>> list_ostrand_services(CommandClaim claim = {});
// "Restarting docker container: {}"; CustomError "Docker is not installed on this controller."
// when docker is missing; ValidationError for a name that starts with '-' (nothing runs).
boost::asio::awaitable<std::expected<std::string, MainError>> restart_container(std::string name,
                                                                                CommandClaim claim = {});
// "Restarting system service: {}"; ValidationError for a name that starts with '-'.
boost::asio::awaitable<std::expected<std::string, MainError>> restart_service(std::string name,
                                                                              CommandClaim claim = {});

// ---- Wi-Fi ---------------------------------------------------------------------------------------

// (WifiConfig::load and WifiConfig::save, and WifiResponse, are declared in system_text.hpp; the
// save, its queue of saves and its file work are in wifi_save.cpp.)

// ---- statistics ----------------------------------------------------------------------------------

// The five readings in order (uptime, load average, disk usage of `home`, memory, processor); the
// first failure ends it and leaves the sample alone.
// The processor sample state of one caller (a request, or the stream worker for its life).
using CpuSample = std::shared_ptr<std::optional<CpuUsage>>;

boost::asio::awaitable<std::expected<SystemStats, MainError>> system_stats_internal(CpuSample sample,
                                                                                    std::filesystem::path home,
                                                                                    CommandClaim claim = {});

// Fills the handlers of the system routes into the service.
void install_system_routes(Service& service, SystemRouteOptions options = {});

}  // namespace vardel::hostwarden
