/*
 * Samples four system readings (processor temperature, CPU use, load averages and memory) from
 * text files and writes them to the parameter store. A ticker paces the loop, and a watched store
 * parameter replaces its period while it runs. On each tick the files are read one after another
 * through the blocking pool, parsed by plain text functions and stored. A file that cannot be read
 * or parsed costs only its own reading, while a store failure ends the run. The outer task then
 * logs the error, pauses and starts a new run, until it is cancelled.
 */
#include "rigbridge/sys_sensors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/select.hpp"
#include "disable/disable.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "errors/io_error.hpp"
#include "weight/drop_on_close.hpp"

namespace vardel::rigbridge::sys_sensors {

namespace asio = boost::asio;
namespace params = parameter_store::params;

namespace {

constexpr std::string_view kNoLine = "could not read line.";

// A fixed set of characters: unlike std::isspace, it does not depend on the locale and is well
// defined for a negative char.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The fields are views into the caller's text, which must outlive them. Runs of blanks yield no
// empty fields: "cpu  10 20" gives "cpu", "10" and "20".
std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The first line, without its line feed; nothing for an empty text.
std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Without a line feed, find returns npos and substr takes the whole text. A text that starts
  // with a line feed gives an empty line, not nullopt.
  return text.substr(0, text.find('\n'));
}

std::optional<float> parse_float(std::string_view text) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "1.5x" is refused, as is a value out of float's range.
  // "inf" and "nan" do parse, so callers that need a finite value have to check for it.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Anything but a plain decimal number that fits, such as "-1" or an overflowing value, is logged
// and counts as 0, so one bad counter does not fail the whole line.
std::uint64_t str_to_u64_or_zero(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    LOG_WARN_CONDITION(kTarget, "Could not parse cpu number: {}", text);
    return 0;
  }
  return value;
}

// The kernel files report no size: read until the end.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno).display());
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(utils::IoError::from_errno(err).display());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory used if a path yields endless data. Reaching the limit is not an error:
    // what was read so far is returned.
    if (text.size() > (1u << 20)) break;  // no kernel file here is that long
  }
  ::close(fd);
  return text;
}

// The path is taken by value and copied into the job, so neither depends on the caller's object
// while the read is under way.
asio::awaitable<std::expected<std::string, std::string>> read_blocking(std::filesystem::path path) {
  // The job is a named local: g++ 12 mishandles a capturing lambda made inside a co_await.
  auto job = [path] { return read_text(path); };
  auto text = co_await async::run_blocking(std::move(job));
  co_return text;
}

// A periodic tick whose first tick is due at once; ticks missed while the task was busy come one
// after another, each at once.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period) : period_(period), next_(async::Clock::now()) {}

  using select_value = async::Tick;
  std::optional<async::Tick> select_poll() {
    if (async::Clock::now() < next_) return std::nullopt;
    // Advances from the due time and not from now, so the rhythm does not drift. With a period of
    // 1 s, a tick due at 10 s and first polled at 13.5 s yields the ticks for 10, 11, 12 and 13 s
    // at once, then waits for 14 s.
    next_ += std::chrono::duration_cast<async::Clock::duration>(period_);
    return async::Tick{};
  }
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return next_; }
  // Only the passing of time makes a tick ready, which select_deadline reports, so there is no
  // waiter to keep or wake.
  void select_attach(async::Waiter&) noexcept {}
  void select_detach() noexcept {}

 private:
  std::chrono::nanoseconds period_;
  async::Clock::time_point next_;
};

}  // namespace

float str_to_float_or_zero(std::string_view text) {
  if (auto value = parse_float(text)) return *value;
  LOG_WARN_CONDITION(kTarget, "Could not parse cpu number: {}", text);
  return 0.0f;
}

std::expected<float, std::string> parse_mpu_temp(std::string_view text) {
  // The trim is needed because parse_float refuses trailing characters, including the line feed
  // that ends the file. The value is in thousandths: "48312\n" gives 48.312.
  auto value = parse_float(trim(text));
  if (!value) return std::unexpected(std::string("invalid float literal"));
  return *value / 1000.0f;
}

std::expected<CpuTimes, std::string> parse_cpu_times(std::string_view text) {
  auto line = first_line(text);
  if (!line) return std::unexpected(std::string(kNoLine));
  auto fields = split_blank(*line);
  // The label and four counters are the minimum, which guarantees that the loop below reaches the
  // idle counter.
  if (fields.size() < 5) return std::unexpected(std::string("too few CPU counters in the first line"));
  CpuTimes times;
  // Field 0 is the label. The fourth counter is idle and the others go only into the total, so
  // they count as busy: "cpu 100 0 50 800 50" gives total 1000 and idle 800.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::uint64_t n = str_to_u64_or_zero(fields[i]);
    times.total += n;
    if (i == 4) times.idle = n;
  }
  return times;
}

std::optional<float> ResourceMonitor::update(CpuTimes now) {
  // The unsigned subtraction wraps when a counter has gone back, and the signed cast turns that
  // into a negative difference, which is caught below.
  const auto d_total = static_cast<std::int64_t>(now.total - prev_total_);
  const auto d_idle = static_cast<std::int64_t>(now.idle - prev_idle_);
  // Stored before the early return, so counters that went back become the new baseline and the
  // next sample can be used again.
  prev_total_ = now.total;
  prev_idle_ = now.idle;
  if (d_total <= 0) return std::nullopt;
  // The busy share of the time passed: from total 1000, idle 800 to total 1200, idle 950 it is
  // (200 - 150) * 100 / 200 = 25 percent.
  return static_cast<float>(static_cast<double>(d_total - d_idle) * 100.0 / static_cast<double>(d_total));
}

// Takes the first three fields and ignores the rest of the line. A field that is no number becomes
// 0 with a warning; only a missing one is an error.
std::expected<std::vector<float>, std::string> parse_load_avg(std::string_view text) {
  auto line = first_line(text);
  if (!line) return std::unexpected(std::string(kNoLine));
  auto fields = split_blank(*line);
  if (fields.size() < 3) return std::unexpected(std::string("too few load averages in the line"));
  return std::vector<float>{str_to_float_or_zero(fields[0]), str_to_float_or_zero(fields[1]),
                            str_to_float_or_zero(fields[2])};
}

std::expected<float, std::string> parse_memory_usage(std::string_view text) {
  std::optional<std::int32_t> total, available;
  auto as_kib = [](std::string_view line) -> std::int32_t {
    auto fields = split_blank(line);
    if (fields.size() < 2) return 0;
    float value = str_to_float_or_zero(fields[1]);
    // Converting a float outside the range of int32 is undefined, so such values and non-finite
    // ones become 0. The upper test needs >= because the int32 maximum rounds up to 2^31 as a
    // float.
    if (!std::isfinite(value) || value < static_cast<float>(std::numeric_limits<std::int32_t>::min()) ||
        value >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
      return 0;
    return static_cast<std::int32_t>(value);
  };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed empties the text, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("MemTotal")) total = as_kib(line);
    if (line.starts_with("MemAvailable")) available = as_kib(line);
    // The two lines may come in either order, and the rest of the text is not scanned once both
    // are found.
    if (total && available) {
      const auto used = static_cast<std::int64_t>(*total) - *available;
      return static_cast<float>(used) / static_cast<float>(*available) * 100.0f;
    }
  }
  return std::unexpected(std::string("Didn't find the lines we were looking for."));
}

// Turns 2.5 into 2500000000 ns. Zero must be refused because a ticker with no period would be due
// at every poll and the sampling loop would never rest.
std::optional<std::chrono::nanoseconds> period_from_seconds(float seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0f) return std::nullopt;
  const double ns = static_cast<double>(seconds) * 1e9;
  // Far beyond any sampling interval, and still a time point the clock can hold when added to now.
  constexpr double kMaxNs = 100.0 * 365 * 24 * 3600 * 1e9;
  // The upper limit, about 3.2e18 ns, also keeps the cast within int64, whose maximum is about
  // 9.2e18.
  if (ns < 1.0 || ns > kMaxNs) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// A sensor file that cannot be read (a board without it, a kernel that moved it) fails at every
// sample: one line, then a count, per sensor; a good read ends it.
struct SensorFailureLines {
  log::RepeatedLine mpu;
  log::RepeatedLine cpu;
  log::RepeatedLine load;
  log::RepeatedLine memory;
};
// Static so that the failure counts outlive a single run: a restart after a store error does not
// report a sensor that is still failing as new.
SensorFailureLines& sensor_failure_lines() {
  static SensorFailureLines lines;
  return lines;
}

asio::awaitable<std::expected<void, async::Error>> set_sys_params_core(parameter_store::ParameterStore store,
                                                                       SamplerOptions options) {
  using Result = std::expected<void, async::Error>;
  Ticker ticker(options.start_period);
  // Belongs to this run, so a restart compares CPU counters with a new baseline.
  ResourceMonitor monitor;
  auto watch = store.get_watch(params::SYS_SENSORS_SAMPLE_INTERVAL);
  if (!watch) co_return std::unexpected(async::Error::from(std::move(watch.error())));
  weight::DropOnClose interval(*watch);
  const SensorPaths& paths = options.paths;
  SensorFailureLines& failed = sensor_failure_lines();

  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, ticker, interval);
    // The index follows the argument order of select: 0 is the ticker, 1 the interval.
    if (ready.index() == 1) {
      auto& value = std::get<1>(ready);
      if (!value) continue;
      if (auto period = period_from_seconds(*value)) {
        // The new ticker is due at once, so a usable interval also triggers a sample right away,
        // and ticks missed under the old period are dropped.
        ticker = Ticker(*period);
      } else {
        LOG_WARN(kTarget, "Ignoring sample interval {} s: not a usable period; keeping the current one", *value);
      }
      continue;
    }

    // Both results are declared in the conditions and stay in scope down the chain, so the last
    // branch can use the parsed value. The other sensors below follow the same pattern.
    if (auto text = co_await read_blocking(paths.thermal); !text) {
      LOG_ERROR_REPEAT(failed.mpu, kTarget, "Failed to read MPU temperature: {}", text.error());
    } else if (auto temp = parse_mpu_temp(*text); !temp) {
      LOG_ERROR_REPEAT(failed.mpu, kTarget, "Failed to read MPU temperature: {}", temp.error());
    } else {
      failed.mpu.normal();
      if (auto w = co_await store.set(params::MPU_TEMPERATURE, *temp); !w) {
        co_return std::unexpected(async::Error::from(std::move(w.error())));
      }
    }

    if (auto text = co_await read_blocking(paths.stat); !text) {
      LOG_ERROR_REPEAT(failed.cpu, kTarget, "Failed to read CPU utilization: {}", text.error());
    } else if (auto times = parse_cpu_times(*text); !times) {
      LOG_ERROR_REPEAT(failed.cpu, kTarget, "Failed to read CPU utilization: {}", times.error());
    } else {
      failed.cpu.normal();
      // Updated only after a good parse, so after failed reads the next percentage covers the
      // whole span since the last good sample.
      if (auto percent = monitor.update(*times); !percent) {
        LOG_DEBUG(kTarget, "No CPU time passed since the previous sample; CPU use not written");
      } else if (auto w = co_await store.set(params::TOTAL_CPU_PERCENT, *percent); !w) {
        co_return std::unexpected(async::Error::from(std::move(w.error())));
      }
    }

    if (auto text = co_await read_blocking(paths.loadavg); !text) {
      LOG_ERROR_REPEAT(failed.load, kTarget, "Failed to read load average: {}", text.error());
    } else if (auto load = parse_load_avg(*text); !load) {
      LOG_ERROR_REPEAT(failed.load, kTarget, "Failed to read load average: {}", load.error());
    } else {
      failed.load.normal();
      if (auto w = co_await store.set(params::LOAD_AVERAGE, std::move(*load)); !w) {
        co_return std::unexpected(async::Error::from(std::move(w.error())));
      }
    }

    if (auto text = co_await read_blocking(paths.meminfo); !text) {
      LOG_ERROR_REPEAT(failed.memory, kTarget, "Failed to read memory usage: {}", text.error());
    } else if (auto memory = parse_memory_usage(*text); !memory) {
      LOG_ERROR_REPEAT(failed.memory, kTarget, "Failed to read memory usage: {}", memory.error());
    } else {
      failed.memory.normal();
      if (auto w = co_await store.set(params::TOTAL_MEMORY_PERCENT, *memory); !w) {
        co_return std::unexpected(async::Error::from(std::move(w.error())));
      }
    }
  }
  co_return Result{};
}

// Keeps the sampling alive: a run that ends with an error is followed by another after the retry
// pause. With the task disabled, it finishes at once with success.
asio::awaitable<std::expected<void, async::Error>> set_sys_params(parameter_store::ParameterStore store,
                                                                  SamplerOptions options) {
  if (disable::returning_early("set_sys_params", kTarget)) co_return std::expected<void, async::Error>{};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto run = co_await set_sys_params_core(store.clone(), options);
    // A run that failed because the task is being cancelled (a store call reports that as its
    // error) must not start another one.
    if (auto state = co_await asio::this_coro::cancellation_state; state.cancelled() != asio::cancellation_type::none) {
      co_return std::expected<void, async::Error>{};
    }
    if (!run) LOG_ERROR_CONDITION(kTarget, "{}", run.error().text());
    // Without the pause, a store that stays down would make this loop restart and log without
    // rest.
    pause.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(options.retry_pause));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace vardel::rigbridge::sys_sensors
