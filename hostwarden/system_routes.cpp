#include "hostwarden/system_routes.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/queue.hpp"
#include "formats/json.hpp"
#include "hostwarden/configuration.hpp"
#include "hostwarden/wifi_save.hpp"
#include "hostwarden/refresh_worker.hpp"
#include "hostwarden/routes.hpp"
#include "hostwarden/hostwarden.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/atomic_file.hpp"
#include "system/external_command.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

// The request bodies, read by the server's JSON reading (a body that is no object names the record).
namespace vardel::hostwarden {
struct PowerCommand {
  std::string command;
};
}  // namespace vardel::hostwarden

template <>
struct vardel::utils::JsonCodec<vardel::hostwarden::PowerCommand> {
  static std::expected<vardel::hostwarden::PowerCommand, JsonError> read(const Json& v) {
    RecordReader r(v, "PowerCommand", 1);
    vardel::hostwarden::PowerCommand command;
    r.required("command", command.command);
    return r.finish(std::move(command));
  }
};

template <>
struct vardel::utils::JsonCodec<vardel::hostwarden::WifiConfig> {
  static std::expected<vardel::hostwarden::WifiConfig, JsonError> read(const Json& v) {
    RecordReader r(v, "WifiConfig", 4);
    vardel::hostwarden::WifiConfig config;
    r.optional("ssid", config.ssid);
    r.optional("passphrase", config.passphrase);
    r.optional("country_code", config.country_code);
    r.optional("channel", config.channel);
    return r.finish(std::move(config));
  }
};

namespace vardel::hostwarden {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRoutesTarget = "hostwarden::routes";
constexpr std::string_view kWifiTarget = "hostwarden::wifi";
constexpr std::string_view kSystemTarget = "hostwarden::system";

using Args = std::vector<std::string>;

// A whole file as UTF-8 text (blocking: call on the pool).
std::expected<std::string, utils::IoError> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(utils::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utils::is_valid_utf8(text)) {
    return std::unexpected(
        utils::IoError::custom(utils::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

// systemctl and docker take a leading '-' as an option (systemctl's -H reaches another host).
std::optional<MainError> refuse_option_name(const std::string& name) {
  if (!name.empty() && name.front() == '-') {
    return MainError::validation(fmt::format("Name can't start with '-': {}", name));
  }
  return std::nullopt;
}

// The commands that requests and stream workers start (systemctl, docker, findmnt) wait for a few
// slots: a burst of requests takes longer instead of starting hundreds of children at once and
// running out of descriptors, and the slots go round the clients that wait. A request that goes
// away leaves the queue.
CommandTurns& command_turns() {
  static CommandTurns turns(kMaxConcurrentCommands);
  return turns;
}

asio::awaitable<std::expected<std::string, utils::IoError>> bounded_command(std::string program, Args args,
                                                                            const CommandClaim& claim) {
  auto turn = co_await command_turns().take(claim.client());
  auto output_task = utils::sh_command(std::move(program), std::move(args));
  co_return co_await std::move(output_task);
}

// A command that only reads (a list, a mount's usage): the requests waiting for it at the same
// moment share one run (SharedRuns). A restart is never shared: each asked for is run.
asio::awaitable<std::expected<std::string, utils::IoError>> shared_command(std::string program, Args args,
                                                                           const CommandClaim& claim) {
  static SharedRuns runs(command_turns());
  std::string key = program;
  for (const auto& arg : args) {
    key += '\0';
    key += arg;
  }
  auto output_task = runs.run(std::move(key), claim.client(), [program = std::move(program), args = std::move(args)]() {
    return utils::sh_command(program, args);
  });
  co_return co_await std::move(output_task);
}

std::optional<std::int64_t> monotonic_micros() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    LOG_WARN(kRoutesTarget, "Could not get CLOCK_MONOTONIC. Errno: {}", errno);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

asio::awaitable<std::expected<std::string, MainError>> read_file_on_pool(std::filesystem::path path,
                                                                         std::string owner) {
  auto text_task = async::run_blocking_for(std::move(owner), [path] { return read_text_file(path); });
  auto text = co_await std::move(text_task);
  if (!text) co_return std::unexpected(MainError::io_error(std::move(text).error()));
  co_return std::move(*text);
}

// ---- services and containers ---------------------------------------------------------------------

asio::awaitable<std::expected<ContainerList, MainError>> list_docker(CommandClaim claim) {
  auto output_task = shared_command("docker", Args{"ps", "--format=json", "--all"}, claim);
  auto output = co_await std::move(output_task);
  if (!output) {
    if (output.error().kind() == utils::IoErrorKind::NotFound) co_return ContainerList{};
    co_return std::unexpected(MainError::io_error(std::move(output).error()));
  }
  co_return parse_docker_ps(*output);
}

asio::awaitable<std::expected<ServiceList, MainError>> list_ostrand_services(CommandClaim claim) {
  auto output_task = shared_command(
      "systemctl", Args{"show", "ostrand_*", "ostrand_iperf3_server.service", "ostrand_iperf3_client.service",
                        "ostrand_candump_logger.service", "-p",
                        "Id,MemoryCurrent,LoadState,ActiveState,SubState,ExecMainStartTimestampMonotonic,"
                        "ExecMainExitTimestampMonotonic,ExecMainCode,ExecMainStatus"},
      claim);
  auto output = co_await std::move(output_task);
  if (!output) co_return std::unexpected(MainError::io_error(std::move(output).error()));
  co_return parse_systemctl_show(*output, monotonic_micros());
}

asio::awaitable<std::expected<std::string, MainError>> restart_container(std::string name, CommandClaim claim) {
  if (auto refused = refuse_option_name(name)) co_return std::unexpected(std::move(*refused));
  auto output_task = bounded_command("docker", Args{"restart", name}, claim);
  auto output = co_await std::move(output_task);
  if (!output) {
    if (output.error().kind() == utils::IoErrorKind::NotFound) {
      co_return std::unexpected(MainError::custom("Docker is not installed on this controller."));
    }
    co_return std::unexpected(MainError::io_error(std::move(output).error()));
  }
  co_return fmt::format("Restarting docker container: {}", name);
}

asio::awaitable<std::expected<std::string, MainError>> restart_service(std::string name, CommandClaim claim) {
  if (auto refused = refuse_option_name(name)) co_return std::unexpected(std::move(*refused));
  auto output_task = bounded_command("systemctl", Args{"restart", name}, claim);
  auto output = co_await std::move(output_task);
  if (!output) co_return std::unexpected(MainError::io_error(std::move(output).error()));
  co_return fmt::format("Restarting system service: {}", name);
}

// ---- statistics ----------------------------------------------------------------------------------

namespace {

asio::awaitable<std::expected<std::optional<CpuUsage>, MainError>> get_cpu_usage(CpuSample sample, std::string owner) {
  auto text_task = read_file_on_pool("/proc/stat", std::move(owner));
  auto text = co_await std::move(text_task);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto now = parse_cpu_sample(*text);
  if (!now) co_return std::unexpected(std::move(now).error());
  std::optional<CpuUsage> result;
  if (*sample) result = cpu_difference(*now, **sample);
  *sample = *now;
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<SystemStats, MainError>> system_stats_internal(CpuSample sample,
                                                                             std::filesystem::path home,
                                                                             CommandClaim claim) {
  SystemStats stats;
  {
    auto text_task = read_file_on_pool("/proc/uptime", claim.client());
    auto text = co_await std::move(text_task);
    if (!text) co_return std::unexpected(std::move(text).error());
    auto uptime = parse_uptime(*text);
    if (!uptime) co_return std::unexpected(std::move(uptime).error());
    stats.uptime = *uptime;
  }
  {
    auto text_task = read_file_on_pool("/proc/loadavg", claim.client());
    auto text = co_await std::move(text_task);
    if (!text) co_return std::unexpected(std::move(text).error());
    auto loads = parse_loadavg(*text);
    if (!loads) co_return std::unexpected(std::move(loads).error());
    stats.load_average = *loads;
  }
  {
    auto output_task = shared_command("findmnt", Args{"-DnbkT", home.string()}, claim);
    auto output = co_await std::move(output_task);
    if (!output) co_return std::unexpected(MainError::io_error(std::move(output).error()));
    auto disk = parse_findmnt(*output);
    if (!disk) co_return std::unexpected(std::move(disk).error());
    stats.disk = std::move(*disk);
  }
  {
    auto text_task = read_file_on_pool("/proc/meminfo", claim.client());
    auto text = co_await std::move(text_task);
    if (!text) co_return std::unexpected(std::move(text).error());
    auto memory = parse_meminfo(*text);
    if (!memory) co_return std::unexpected(std::move(memory).error());
    stats.memory = *memory;
  }
  auto cpu_task = get_cpu_usage(sample, claim.client());
  auto cpu = co_await std::move(cpu_task);
  if (!cpu) co_return std::unexpected(std::move(cpu).error());
  stats.cpu = *cpu;
  co_return stats;
}

namespace {

// GET /api/stats?sample_cpu=<f64>: an optional number; empty, not a number or given twice: 400.
std::expected<std::optional<double>, Response> sample_cpu_query(const RequestHead& head) {
  auto pairs = read_query(head);
  if (!pairs) return std::unexpected(std::move(pairs).error());
  std::optional<double> result;
  for (const auto& [key, value] : *pairs) {
    if (key != "sample_cpu") continue;
    if (result) {
      return std::unexpected(text_response(400, "Failed to deserialize query string: duplicate field `sample_cpu`"));
    }
    auto number = parse_f64(value);
    if (!number) {
      return std::unexpected(text_response(400, "Failed to deserialize query string: invalid float literal"));
    }
    result = number;
  }
  return result;
}

template <class T>
Response json_or_error(const std::expected<T, MainError>& result) {
  if (!result) return error_response(result.error());
  return json_response(200, to_json(*result));
}

Response text_or_error(const std::expected<std::string, MainError>& result) {
  if (!result) return error_response(result.error());
  return text_response(200, *result);
}

Response past_command_share() { return past_client_share("commands queued"); }

template <auto List>
asio::awaitable<Response> list_handler(Request request) {
  auto claim = CommandClaim::take(request);
  if (!claim) co_return past_command_share();
  auto list_task = List(std::move(*claim));
  auto list = co_await std::move(list_task);
  co_return json_or_error(list);
}

// POST /api/containers/restart and /api/services/restart: the name is the text body, as sent.
template <auto Restart>
asio::awaitable<Response> restart_handler(Request request) {
  auto name_task = read_text_body(request);
  auto name = co_await std::move(name_task);
  if (!name) co_return std::move(name).error();
  auto claim = CommandClaim::take(request);
  if (!claim) co_return past_command_share();
  auto result_task = Restart(std::move(*name), std::move(*claim));
  auto result = co_await std::move(result_task);
  co_return text_or_error(result);
}

asio::awaitable<Response> power_handler(Request request) {
  auto body_task = read_json_body<PowerCommand>(request);
  auto body = co_await std::move(body_task);
  if (!body) co_return std::move(body).error();
  std::string command = body->command;
  for (auto& c : command) c = utils::ascii_lower(c);
  const bool shutdown = command == "shutdown" || command == "off";
  if (!shutdown && command != "restart" && command != "reboot") {
    co_return error_response(MainError::validation(fmt::format("Unknown power command: {}", body->command)));
  }
  // In the command queue like every other command, counted against the client: a flood of power
  // requests started a child each at once.
  auto claim = CommandClaim::take(request);
  if (!claim) co_return past_command_share();
  if (shutdown) {
    auto done_task = bounded_command("shutdown", Args{"now"}, *claim);
    auto done = co_await std::move(done_task);
    if (!done) co_return error_response(MainError::io_error(std::move(done).error()));
    co_return text_response(200, "Shutting down.");
  }
  auto done_task = bounded_command("reboot", Args{}, *claim);
  auto done = co_await std::move(done_task);
  if (!done) co_return error_response(MainError::io_error(std::move(done).error()));
  co_return text_response(200, "Restarting.");
}

asio::awaitable<Response> get_wifi_handler(std::filesystem::path path, std::string owner) {
  auto config_task = WifiConfig::load(std::move(path), std::move(owner));
  auto config = co_await std::move(config_task);
  co_return json_or_error(config);
}

// The hotspot's restarts after saves. hostapd reads its file when it starts, so a restart that has
// not started yet applies every save before it: while one waits, a further save adds nothing. A save
// made while one runs (it may have read the file before the save) makes one more wait after it. So at
// most one waits and one runs, whatever the rate of saves, and every save is followed by a restart
// that starts after it. (One task per save once queued a restart for every save: thousands, back to
// back, for hours, each dropping every phone on the hotspot.)
class HotspotRestarts : public std::enable_shared_from_this<HotspotRestarts> {
 public:
  explicit HotspotRestarts(std::chrono::milliseconds delay) : delay_(delay) {}

  // Called once a save is on disk (loop thread).
  void after_save(const asio::any_io_executor& executor) {
    due_ = true;
    if (running_) return;  // the restarter sees `due_` before it ends
    running_ = true;
    asio::co_spawn(executor, restarter(shared_from_this()),
                   [self = shared_from_this()](const std::exception_ptr& error) {
                     if (error) self->running_ = false;  // (the next save starts it again)
                   });
  }

 private:
  static asio::awaitable<void> restarter(std::shared_ptr<HotspotRestarts> self) {
    static log::RepeatedLine failed;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (self->due_) {
      // The answer goes first; the restart half a second later (the phone that asked is on it).
      timer.expires_after(self->delay_);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      self->due_ = false;  // from here, a save needs a restart of its own
      auto restarted_task = restart_service(std::string(kHotspotUnit), CommandClaim{});
      auto restarted = co_await std::move(restarted_task);
      if (restarted) {
        failed.normal();
      } else {
        LOG_ERROR_REPEAT(failed, kWifiTarget, "Restart WiFi failed: {}", restarted.error().display());
      }
    }
    self->running_ = false;  // in the same turn as the last look at `due_`: no save falls between
  }

  std::chrono::milliseconds delay_;
  bool due_ = false;      // a save since the last restart started
  bool running_ = false;  // the restarter task is on (waiting or restarting)
};

asio::awaitable<Response> post_wifi_handler(Request request, SystemRouteOptions options,
                                            std::shared_ptr<HotspotRestarts> restarts) {
  auto config_task = read_json_body<WifiConfig>(request);
  auto config = co_await std::move(config_task);
  if (!config) co_return std::move(config).error();
  if (auto broken = validate_wifi(*config)) co_return error_response(MainError::validation(std::move(*broken)));
  // The restart follows the file's replace, whether or not this request is still there for the
  // answer: a save reset while it was written still changed the file hostapd reads when it starts.
  auto executor = co_await asio::this_coro::executor;
  auto ssid_task =
      config->save(options.hostapd_conf, client_of(request), [restarts, executor] { restarts->after_save(executor); });
  auto ssid = co_await std::move(ssid_task);
  if (!ssid) co_return error_response(ssid.error());
  co_return json_response(200, to_json(WifiResponse{"Saved new WiFi settings", *ssid}));
}

asio::awaitable<Response> stats_handler(Request request, SystemRouteOptions options) {
  auto sample_cpu = sample_cpu_query(request.head);
  if (!sample_cpu) co_return std::move(sample_cpu).error();
  auto sample = std::make_shared<std::optional<CpuUsage>>();
  if (*sample_cpu && **sample_cpu > 0) {  // not NaN, not 0, not negative
    auto first_task = get_cpu_usage(sample, client_of(request));
    auto first = co_await std::move(first_task);
    if (!first) co_return error_response(first.error());
    const double cap_seconds = std::chrono::duration<double>(options.max_cpu_sample).count();
    const double seconds = **sample_cpu < cap_seconds ? **sample_cpu : cap_seconds;
    asio::steady_timer timer(
        co_await asio::this_coro::executor,
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto claim = CommandClaim::take(request);
  if (!claim) co_return past_command_share();
  auto stats_task = system_stats_internal(sample, config().ostrand_home, std::move(*claim));
  auto stats = co_await std::move(stats_task);
  co_return json_or_error(stats);
}

// The statistics worker's pass: its own processor sample, kept for the worker's life.
asio::awaitable<std::expected<std::string, MainError>> stats_pass(CpuSample sample) {
  auto stats_task = system_stats_internal(sample, config().ostrand_home);
  auto stats = co_await std::move(stats_task);
  if (!stats) co_return std::unexpected(std::move(stats).error());
  co_return to_json(*stats);
}

template <auto List>
asio::awaitable<std::expected<std::string, MainError>> list_pass() {
  auto list_task = List(CommandClaim{});
  auto list = co_await std::move(list_task);
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return to_json(*list);
}

}  // namespace

void install_system_routes(Service& service, SystemRouteOptions options) {
  prepare_hostapd_file(options.hostapd_conf);
  RouteHandlers& h = service.handlers;
  h.online = online_handler();
  h.containers = [](Request r) { return list_handler<list_docker>(std::move(r)); };
  h.services = [](Request r) { return list_handler<list_ostrand_services>(std::move(r)); };
  h.containers_restart = [](Request r) { return restart_handler<restart_container>(std::move(r)); };
  h.services_restart = [](Request r) { return restart_handler<restart_service>(std::move(r)); };
  h.power = [](Request r) { return power_handler(std::move(r)); };
  h.wifi_get = [path = options.hostapd_conf](Request r) { return get_wifi_handler(path, client_of(r)); };
  h.wifi_set = [options, restarts = std::make_shared<HotspotRestarts>(options.hotspot_restart_delay)](Request r) {
    return post_wifi_handler(std::move(r), options, restarts);
  };
  h.stats = [options](Request r) { return stats_handler(std::move(r), options); };

  RefreshWorker containers(
      service.containers_channel(), [] { return list_pass<list_docker>(); },
      {.target = std::string(kRoutesTarget), .name = "containers/stream", .pause = options.worker_pause});
  RefreshWorker services(
      service.services_channel(), [] { return list_pass<list_ostrand_services>(); },
      {.target = std::string(kRoutesTarget), .name = "services/stream", .pause = options.worker_pause});
  RefreshWorker stats = RefreshWorker::with_state(
      service.system_stats_channel(),
      [] {
        auto sample = std::make_shared<std::optional<CpuUsage>>();
        return RefreshProducer([sample] { return stats_pass(sample); });
      },
      {.target = std::string(kSystemTarget), .name = "system_stats/stream", .pause = options.worker_pause});
  h.containers_stream = containers.handler();
  h.services_stream = services.handler();
  h.stats_stream = stats.handler();
}

}  // namespace vardel::hostwarden
