// A small program for the shell's tests: a real program built on shell::run, whose behaviour is
// picked by its configuration key probe_mode.
//
//   print-config   prints every configuration field on standard error ("config <key>=<value>"), ends
//   disable        asks is_disabled for each name of probe_tasks the way a task does, prints the
//                  answers ("task <name>=<true|false>") and ends
//   fail           a member ticks at INFO until another member fails with a chained error (one cause)
//   fail-chain3    a member fails with an error of three causes
//   fail-typed     a member fails with the probe's own tagged error (ProbeError)
//   connect-fail   the connect step fails with the Redis context text
//   connect-stop   the connect step stops the program at once
//   member-stop    a member opens a data-log file in a folder that does not exist
//   first-step     the first step logs "first step" and ends the process with status 2
//   held-counts    logs "held warning" five times at a condition (the repeat rule writes one, counts four), then
//                  runs a tool that writes its process id to probe_file and sleeps, until told to end; told to
//                  end, it logs "held write" before it goes
//   stuck-at-end   runs until told to end; told to end, it waits for ever where it would write what it holds
//
// With the argument debug-form the program reports in Report::debug_form<ProbeError>(), otherwise in
// the default cause chain.
//
// Built twice: shell_probe with this build's version, shell_probe_old with another one
// (SHELL_PROBE_VERSION) and the version check on.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "disable/disable.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "reloadable_log/samplejournal.hpp"
#include "shell/config.hpp"
#include "shell/program.hpp"
#include "system/external_command.hpp"

#ifndef SHELL_PROBE_VERSION
#define SHELL_PROBE_VERSION VARDEL_VERSION
#endif
#ifndef SHELL_PROBE_CHECK_VERSION
#define SHELL_PROBE_CHECK_VERSION false
#endif

namespace asio = boost::asio;
namespace shell = vardel::shell;

namespace {

#define SHELL_PROBE_CONFIGURATION(FIELD)                                                    \
  FIELD(shell::TextOnly<std::filesystem::path>, log_folder, "/var/log/ostrand/shell_probe") \
  FIELD(shell::TextOnly<shell::ExtraLogs>, extra_logs, {})                                  \
  FIELD(bool, service_log_mode, false)                                                      \
  FIELD(std::uint32_t, spi_speed_hz, 4000000)                                               \
  FIELD(std::int64_t, offset, -5)                                                           \
  FIELD(double, ratio, 0.5)                                                                 \
  FIELD(std::string, probe_mode, "print-config")                                            \
  FIELD(std::string, probe_tasks, "")                                                       \
  FIELD(std::string, probe_file, "")
VARDEL_CONFIGURATION(ProbeConfiguration, SHELL_PROBE_CONFIGURATION);

constexpr std::string_view kTarget = "shell_probe";

// A program error in the tagged-variant shape: the variant's name, then the inner error.
struct ProbeError {
  std::string variant;
  std::string inner_display;
  std::string inner_debug;

  static ProbeError configuration_error(shell::ConfigError error) {
    return ProbeError{"ConfigurationError", error.message(), error.debug()};
  }
  std::string display() const { return variant + ": " + inner_display; }
  std::string debug() const { return variant + "(" + inner_debug + ")"; }
};

struct ProbeStore {
  std::string url;
  std::string mode;
};

void say(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}

shell::MemberTask print_config(ProbeConfiguration config) {
  say("config log_folder=" + config.log_folder->string());
  say("config extra_logs=" + join(config.extra_logs->names));
  say(fmt::format("config service_log_mode={}", config.service_log_mode));
  say(fmt::format("config spi_speed_hz={}", config.spi_speed_hz));
  say(fmt::format("config offset={}", config.offset));
  say(fmt::format("config ratio={}", config.ratio));
  co_return std::expected<void, shell::Error>{};
}

shell::MemberTask check_tasks(std::vector<std::string> names) {
  for (const auto& name : names) {
    const bool disabled = vardel::disable::returning_early(name, kTarget);
    say(fmt::format("task {}={}", name, disabled));
  }
  co_return std::expected<void, shell::Error>{};
}

shell::MemberTask ticking() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0;; ++i) {
    LOG_INFO(kTarget, "tick {}", i);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

shell::MemberTask failing() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(150));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::unexpected(shell::Error("RecvError: channel closed").context("Invalidations watcher failed"));
}

shell::MemberTask failing_chain3() {
  co_return std::unexpected(shell::Error("RedisError: Connection reset by peer (os error 104)")
                                .context("Reading WEIGHT_CART")
                                .context("Weight processor tick")
                                .context("Weight processor failed"));
}

asio::awaitable<std::expected<void, ProbeError>> failing_typed() {
  co_return std::unexpected(ProbeError{"ParameterStoreError", "RedisError: Connection reset by peer (os error 104)",
                                       "RedisError(Io(Connection reset by peer (os error 104)))"});
}

shell::MemberTask open_missing(std::filesystem::path folder) {
  auto journal = vardel::reloadable_log::Samplejournal::make(folder / "missing" / "gps.log");
  if (!journal) co_return std::unexpected(shell::Error::from(journal.error()));
  co_return std::expected<void, shell::Error>{};
}

shell::MemberTask held_counts(std::string pid_file) {
  for (int i = 0; i < 5; ++i) LOG_WARN_CONDITION(kTarget, "held warning");
  std::vector<std::string> args;
  args.emplace_back("-c");
  args.push_back(fmt::format("echo $$ > '{}'; exec sleep 600", pid_file));
  auto ended = co_await vardel::utils::sh_command("sh", std::move(args));
  if (!ended) co_return std::unexpected(shell::Error::from(ended.error()));
  co_return std::expected<void, shell::Error>{};
}

asio::awaitable<std::expected<ProbeStore, shell::Error>> connect(ProbeConfiguration config) {
  if (config.probe_mode == "connect-fail") {
    co_return std::unexpected(shell::Error("RedisError: Connection refused (os error 111)")
                                  .context("Unable to initialize connection with Redis... is the container running?"));
  }
  if (config.probe_mode == "connect-stop") {
    shell::stop("Unable to initialize connection with Redis... is the container running?: RedisError(Io)");
  }
  co_return ProbeStore{"redis://localhost", config.probe_mode};
}

asio::awaitable<void> before_end(ProbeStore& store) {
  if (store.mode == "stuck-at-end") {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  LOG_INFO(kTarget, "held write");
}

asio::awaitable<std::optional<int>> first_step(ProbeConfiguration config) {
  LOG_INFO(kTarget, "first step");
  if (config.probe_mode == "first-step") co_return 2;
  co_return std::nullopt;
}

void add_members(shell::Members& members, const ProbeConfiguration& config, ProbeStore&) {
  if (config.probe_mode == "print-config") {
    members.add_final("print_config", print_config(config));
  } else if (config.probe_mode == "disable") {
    members.add_final("check_tasks", check_tasks(shell::split_at_every_comma(config.probe_tasks)));
  } else if (config.probe_mode == "fail") {
    members.add("ticking", ticking());
    members.add("failing", failing());
  } else if (config.probe_mode == "fail-chain3") {
    members.add("ticking", ticking());
    members.add("failing", failing_chain3());
  } else if (config.probe_mode == "fail-typed") {
    members.add("failing", failing_typed());
  } else if (config.probe_mode == "held-counts") {
    members.add("held_counts", held_counts(config.probe_file));
  } else if (config.probe_mode == "stuck-at-end") {
    members.add("ticking", ticking());
  } else if (config.probe_mode == "member-stop") {
    members.add("open_missing", open_missing(*config.log_folder));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool debug_form = argc > 1 && std::string_view(argv[1]) == "debug-form";
  return shell::run(shell::Program<ProbeConfiguration, ProbeStore>{
      .info = {.target = kTarget,
               .banner = "Tarny shell probe {}",
               .log_working_directory = true,
               .check_shared_version = SHELL_PROBE_CHECK_VERSION,
               .version = SHELL_PROBE_VERSION},
      .connect = [](const ProbeConfiguration& config) { return connect(config); },
      .members = add_members,
      .report = debug_form ? shell::Report::debug_form<ProbeError>() : shell::Report::cause_chain(),
      .first_step = [](const ProbeConfiguration& config) { return first_step(config); },
      .before_end = before_end,
  });
}
