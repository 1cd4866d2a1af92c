#pragma once

// What the system routes read from the outside, as pure functions over texts: docker's and
// systemctl's output, hostapd's configuration file, and the kernel's /proc tables and findmnt's line.
// No I/O here (the routes read the files and run the commands), so every rule is tested on
// fixture texts.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hostwarden/util.hpp"

namespace vardel::hostwarden {

// The lines of a text: each ends at a line feed, a carriage return before it is removed; a final
// line feed makes no empty last line.
std::vector<std::string_view> text_lines(std::string_view text);

// ---- services and containers ---------------------------------------------------------------------

struct DockerInfo {
  std::string names;
  std::string status;
  bool operator==(const DockerInfo&) const = default;
};
using ContainerList = std::map<std::string, DockerInfo>;

struct ServiceInfo {
  std::string id;
  std::optional<std::uint32_t> memory_current;
  std::optional<std::string> load_state;
  std::optional<std::string> active_state;
  std::optional<std::string> sub_state;
  std::optional<std::uint8_t> exec_main_code;
  std::optional<std::uint8_t> exec_main_status;
  std::optional<double> time_since_start;
  std::optional<double> time_since_exit;
  bool operator==(const ServiceInfo&) const = default;
};
using ServiceList = std::map<std::string, ServiceInfo>;

// docker ps --format=json --all: one JSON object per line. A line that is no object with the texts
// "Names" and "Status" fails the whole list: CustomError "Could not parse: {line}.".
std::expected<ContainerList, MainError> parse_docker_ps(std::string_view output);

// One block of `systemctl show`, read against the monotonic clock in microseconds (none: the clock
// could not be read, both times stay null). Logs the WARNs of odd lines (target hostwarden::routes).
ServiceInfo parse_systemctl_show_group_to_struct(std::string_view block, std::optional<std::int64_t> monotonic_micros);

// The whole output, blocks split at empty lines: CustomError "Could not get Id for group: {block}."
// for a block without Id.
std::expected<ServiceList, MainError> parse_systemctl_show(std::string_view output,
                                                           std::optional<std::int64_t> monotonic_micros);

// "Names" and "Status" only.
std::string to_json(const ContainerList& list);
// Keys in ServiceInfo's order: Id, MemoryCurrent, LoadState, ActiveState, SubState, ExecMainCode,
// ExecMainStatus, time_since_start, time_since_exit.
std::string to_json(const ServiceList& list);

// ---- Wi-Fi hotspot ------------------------------------------------------------------------------

inline constexpr std::string_view kHostapdConf = "/etc/hostapd/hostapd.conf";

struct WifiConfig {
  std::optional<std::string> ssid;
  std::optional<std::string> passphrase;
  std::optional<std::string> country_code;
  std::optional<std::int32_t> channel;
  bool operator==(const WifiConfig&) const = default;

  // The hotspot's settings from hostapd's file (IoError when it cannot be read, ParseIntError for
  // a channel that is no number). On the blocking pool; defined with the save, in wifi_save.cpp.
  // `owner`: whose turn the read waits for on the pool (client_of).
  static boost::asio::awaitable<std::expected<WifiConfig, MainError>> load(
      std::filesystem::path path = std::filesystem::path(kHostapdConf), std::string owner = {});
  // Rewrites the file with these settings (validated by the caller): the new text goes to a fresh
  // temporary file beside it, keeping the old file's mode and owner, flushed, then renamed over it.
  // Saves are serialized before the blocking pool. The SSID in effect. `replaced` is called on the
  // loop once the file has been replaced with this save in it, also when the caller has gone by then.
  boost::asio::awaitable<std::expected<std::optional<std::string>, MainError>> save(
      std::filesystem::path path = std::filesystem::path(kHostapdConf), std::string owner = {},
      std::function<void()> replaced = {}) const;
};

// The answer of POST /api/wifi and of the update's apply and revert: {"message": ..., "ssid": ...}.
struct WifiResponse {
  std::string message;
  std::optional<std::string> ssid;
};
std::string to_json(const WifiResponse& response);

// hostapd's lines "ssid=", "wpa_passphrase=", "country_code=" and "channel=" (the last of each
// wins); ParseIntError for a channel that is no 32-bit number.
std::expected<WifiConfig, MainError> parse_hostapd(std::string_view text);

// The first broken rule's text, in the table's order; none when the settings may be saved.
std::optional<std::string> validate_wifi(const WifiConfig& config);

struct HostapdRewrite {
  std::string text;                 // the new file, LF line ends
  std::optional<std::string> ssid;  // the SSID in effect
};
// The first line of each kind gets the new value; settings whose key is missing are appended.
HostapdRewrite rewrite_hostapd(std::string_view old_text, const WifiConfig& config);

std::string to_json(const WifiConfig& config);

// ---- system statistics --------------------------------------------------------------------------

struct DiskUsage {
  std::string mount_path;
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const DiskUsage&) const = default;
};

struct MemoryUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t buffers_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  bool operator==(const MemoryUsage&) const = default;
};

struct CpuUsage {
  std::uint64_t nice = 0;
  std::uint64_t normal = 0;
  std::uint64_t kernel = 0;
  std::uint64_t virtual_ = 0;  // "virtual"
  std::uint64_t total = 0;
  bool operator==(const CpuUsage&) const = default;
};

struct SystemStats {
  double uptime = 0;
  std::array<double, 3> load_average{};
  DiskUsage disk;
  MemoryUsage memory;
  std::optional<CpuUsage> cpu;
};

// Rust-like number readers: the whole text, an optional leading '+' (and '-' for signed and
// floating types); floats also take "inf", "infinity" and "nan" in any case.
std::optional<double> parse_f64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Pieces split at runs of ASCII white space.
std::vector<std::string_view> split_pieces(std::string_view text);

std::expected<double, MainError> parse_uptime(std::string_view text);
std::expected<std::array<double, 3>, MainError> parse_loadavg(std::string_view text);
std::expected<DiskUsage, MainError> parse_findmnt(std::string_view text);
std::expected<MemoryUsage, MainError> parse_meminfo(std::string_view text);
// The "cpu " line of /proc/stat as a sample (counts since boot); zeros without such a line.
std::expected<CpuUsage, MainError> parse_cpu_sample(std::string_view text);
// The new sample minus the previous one, each field floored at 0.
CpuUsage cpu_difference(const CpuUsage& now, const CpuUsage& before);

std::string to_json(const SystemStats& stats);

}  // namespace vardel::hostwarden
