#pragma once

// The board's own health figures (processor temperature, CPU use, load averages, memory use), read
// from the kernel at the interval SYS_SENSORS_SAMPLE_INTERVAL and written as parameters.
//
// The parsers are pure (file text in, figure out); the sampler reads the files on the blocking pool
// at the paths it is given, so tests hand it fixture files and short periods.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/error.hpp"
#include "parameter_store/parameter_store.hpp"

namespace vardel::rigbridge::sys_sensors {

inline constexpr std::string_view kTarget = "rigbridge::sys_sensors";

struct SensorPaths {
  std::filesystem::path thermal = "/sys/class/thermal/thermal_zone0/temp";
  std::filesystem::path stat = "/proc/stat";
  std::filesystem::path loadavg = "/proc/loadavg";
  std::filesystem::path meminfo = "/proc/meminfo";
};

struct SamplerOptions {
  SensorPaths paths;
  // The period until the interval parameter's first value arrives.
  std::chrono::nanoseconds start_period = std::chrono::milliseconds(500);
  // The pause after a failed run.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(2);
};

// A decimal number as a 32-bit float; 0.0 (with a WARN "Could not parse cpu number: {}") otherwise.
float str_to_float_or_zero(std::string_view text);

// The thermal zone's millidegrees as degrees Celsius.
std::expected<float, std::string> parse_mpu_temp(std::string_view text);

// The kernel's CPU counters of the first "/proc/stat" line: the sum of all and the idle time.
// Counted in 64-bit integers: single-precision sums lose whole seconds after days of uptime.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
std::expected<CpuTimes, std::string> parse_cpu_times(std::string_view text);

// The CPU history between two samples of one run.
class ResourceMonitor {
 public:
  // The CPU use in percent since the previous sample (the first: since boot). Nothing when no time
  // has passed in the kernel's counters (both samples in one tick): there is no figure to write.
  std::optional<float> update(CpuTimes now);

 private:
  std::uint64_t prev_idle_ = 0;
  std::uint64_t prev_total_ = 0;
};

// The 1-, 5- and 15-minute load averages of "/proc/loadavg".
std::expected<std::vector<float>, std::string> parse_load_avg(std::string_view text);

// (MemTotal − MemAvailable) / MemAvailable × 100 from "/proc/meminfo".
std::expected<float, std::string> parse_memory_usage(std::string_view text);

// A sampling period of `seconds`, or nothing when it is not a usable period (zero, negative, not
// finite, under one nanosecond or too large).
std::optional<std::chrono::nanoseconds> period_from_seconds(float seconds);

// One run of the sampler; ends only with an error.
boost::asio::awaitable<std::expected<void, async::Error>> set_sys_params_core(parameter_store::ParameterStore store,
                                                                              SamplerOptions options);

// The task: runs the sampler for ever, a new run 2 s after a failed one. Ends (with success) only
// when DISABLE names set_sys_params.
boost::asio::awaitable<std::expected<void, async::Error>> set_sys_params(parameter_store::ParameterStore store,
                                                                         SamplerOptions options = {});

}  // namespace vardel::rigbridge::sys_sensors
