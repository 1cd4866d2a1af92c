#pragma once

// The program shell: how every program (but the disk clean-up tool) starts, runs and ends.
//
//   int main() {
//     return vardel::shell::run(vardel::shell::Program<Configuration, Store>{
//         .info = {.target = "rigbridge", .banner = "Tarny vardel SPI {}"},
//         .connect = connect_store,      // optional: the parameter store's connection (the Redis step)
//         .members = add_members,        // the program's own members of the joined group
//         .report = vardel::shell::Report::debug_form<HostwardenError>(),   // default: cause_chain()
//     });
//   }
//
// In order: build the single-threaded runtime ("Failed building the Runtime", 101); the shared
// library version check when asked (101); Configuration::load() (a bad value: "Error: " and the
// loader's error, status 1, before any logging); ReloadableLog::init (its stops: 101); the banner at
// INFO with the version, then "Working directory: {}" when asked; the connect step; then ONE joined
// group of the filter reloader, whatever connect set up and the program's members. The first member
// that fails ends the group (the others are cancelled): its error is logged once at ERROR ("{}", the
// top-level text), the log writers are flushed, "Error: " and the error in the program's report form
// (Report below) go to standard error and the status is 1. A stop (shell::Stop) anywhere, members included, prints its
// message and exits with 101; so does any other exception that escapes a member (an unrecoverable fault, not an error
// value). A program whose group ends without error (a final member that finished) exits with 0.
//
// A program may add a first step (Program::first_step) that runs after the logging set-up and before
// the banner and may end the process with a status of its own (tlsforge's installation mode: 0 or
// 2): nothing more is logged or printed, the log writers are flushed, and the status is the exit
// status. When it gives no status the program goes on to the banner.
//
// Told to end (SIGTERM, SIGINT), a program ends by that signal's own action; a program that holds
// back writes for others (eventrelay's paced writes) gives Program::before_end, which writes them
// first, within kBeforeEndBound.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/error.hpp"
#include "shell/config.hpp"
#include "errors/stop.hpp"

namespace vardel::shell {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

struct ProgramInfo {
  std::string_view target;                    // log target of the shell's own events ("rigbridge")
  std::string_view banner;                    // "Tarny vardel SPI {}": the version is its one argument
  bool log_working_directory = true;          // "Working directory: {}" after the banner
  bool check_shared_version = false;          // hostwarden: assert_shared_version_matches first
  // hostwarden: its members end on SIGTERM and SIGINT (a graceful shutdown), so the shell leaves
  // those signals to it; else they end the program at once, after its tools and its held-back counts.
  bool ends_on_signal_itself = false;
  std::string_view version = VARDEL_VERSION;  // the program's own version, compiled into it
};

using Error = async::Error;
using MemberTask = boost::asio::awaitable<std::expected<void, Error>>;

// "Error: " + this, as printed on standard error: the top-level text, then the chain of causes.
//   Unable to initialize connection with Redis... is the container running?
//
//   Caused by:
//       RedisError: Connection refused (os error 111)
std::string error_report(const Error& error);

// How a program's final error reaches standard error: the last line there is "Error: " and what the
// form makes of the error. In both forms a stop (101) prints its message unchanged, and main.log's
// ERROR line is the error's display text.
class Report {
 public:
  // The default: the top-level text, then "Caused by:" and the chain (error_report above). A
  // configuration error prints the loader's message. (rigbridge, samplejournal.)
  static Report cause_chain();

  // For a program whose top-level error E is a tagged variant with debug() and a static
  // E::configuration_error(ConfigError):
  // - a configuration error becomes that variant: "Error: ConfigurationError(invalid value ...)";
  // - an Error made with Error::from(E) prints E's debug form: "Error: ParameterStoreError(RedisError(...))";
  // - an Error that holds no E falls back to the cause chain.
  template <class E>
  requires requires(const E& e, ConfigError c) {
    { e.debug() } -> std::convertible_to<std::string>;
    { E::configuration_error(std::move(c)) } -> std::convertible_to<E>;
  }
  static Report debug_form() {
    Report report;
    report.config_ = [](const ConfigError& error) { return std::string(E::configuration_error(error).debug()); };
    report.error_ = [](const Error& error) {
      if (const E* typed = error.get_if<E>()) return std::string(typed->debug());
      return error_report(error);
    };
    return report;
  }

  // The text after "Error: " for a configuration error and for a run's error.
  std::string configuration(const ConfigError& error) const { return config_(error); }
  std::string error(const Error& error) const { return error_(error); }

 private:
  std::function<std::string(const ConfigError&)> config_;
  std::function<std::string(const Error&)> error_;
};

namespace detail {
template <class U, class E>
MemberTask erase_member_error(boost::asio::awaitable<std::expected<U, E>> member) {
  auto result = co_await std::move(member);
  if (result) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error::from(std::move(result).error()));
}
}  // namespace detail

// A member whose failure is first given the program's own error type, to_error(error), so that the
// program's report form finds it (the store's run_watchers and run_heartbeat, for most programs).
template <class T, class ToError>
boost::asio::awaitable<std::expected<void, std::invoke_result_t<ToError&, T>>> with_error(
    boost::asio::awaitable<std::expected<void, T>> member, ToError to_error) {
  auto result = co_await std::move(member);
  if (!result) co_return std::unexpected(to_error(std::move(result).error()));
  co_return std::expected<void, std::invoke_result_t<ToError&, T>>{};
}

// The members of the joined group, gathered before it starts.
class Members {
 public:
  struct Member {
    std::string name;
    MemberTask task;
    bool final = false;
  };

  void add(std::string name, MemberTask member) { members_.push_back({std::move(name), std::move(member), false}); }
  template <class U, class E>
  requires(!std::is_same_v<U, void> ||
           !std::is_same_v<E, Error>) void add(std::string name, boost::asio::awaitable<std::expected<U, E>> member) {
    add(std::move(name), detail::erase_member_error(std::move(member)));
  }
  // A member whose success ends the whole program with status 0 (a program that runs one pass).
  void add_final(std::string name, MemberTask member) {
    members_.push_back({std::move(name), std::move(member), true});
  }

  std::vector<Member>& items() noexcept { return members_; }

 private:
  std::vector<Member> members_;
};

// The three logging keys every program's configuration carries.
struct LogSettings {
  std::filesystem::path log_folder;
  std::vector<std::string> extra_logs;
  bool service_log_mode = false;
};

// The shell over type-erased steps (run() below builds them from a Configuration).
struct ShellSteps {
  ProgramInfo info;
  // Loads the configuration (kept by the caller) and gives its logging keys.
  std::function<std::expected<LogSettings, ConfigError>()> load_config;
  // After the logging set-up, before the banner: a status ends the process with it. Empty: no step.
  std::function<boost::asio::awaitable<std::optional<int>>()> first_step;
  // After the banner: the connect step and the program's members. An error ends the program.
  std::function<boost::asio::awaitable<std::expected<void, Error>>(Members&)> setup;
  Report report = Report::cause_chain();
  // Drops what the steps kept for the run (the program's context: its store connection and sockets).
  // It runs while the loop those sockets belong to still exists, on every way out. Empty: nothing.
  std::function<void()> release;
  // Told to end (SIGTERM, SIGINT): writes what the program holds back for others (a paced write),
  // given at most kBeforeEndBound, before the program ends by the signal. Empty: nothing.
  std::function<boost::asio::awaitable<void>()> before_end;
};

inline constexpr std::chrono::milliseconds kBeforeEndBound{1'000};

// Runs the whole shape; returns the exit status (0, 1 or 101).
int run_shell(const ShellSteps& steps);

template <class Config, class Context = std::monostate>
struct Program {
  ProgramInfo info;
  // The parameter store's connection step (Redis), run after the banner. Its error ends the program
  // (status 1); it may stop it (shell::stop, status 101) instead. Empty: no such step.
  std::function<boost::asio::awaitable<std::expected<Context, Error>>(const Config&)> connect;
  // Adds the program's members (and, with a store, its watcher loop and heartbeat). Config and the
  // context live until the group has ended.
  std::function<void(Members&, const Config&, Context&)> members;
  // How the final error is printed on standard error.
  Report report = Report::cause_chain();
  // After the logging set-up, before the banner: a status ends the process with it (see above).
  std::function<boost::asio::awaitable<std::optional<int>>(const Config&)> first_step;
  // Told to end, once the context exists: what the program holds back for others is written (see
  // ShellSteps::before_end).
  std::function<boost::asio::awaitable<void>(Context&)> before_end;
};

namespace detail {

template <class Config, class Context>
boost::asio::awaitable<std::expected<void, Error>> setup_program(Program<Config, Context> program,
                                                                 std::shared_ptr<std::optional<Config>> config,
                                                                 std::shared_ptr<std::optional<Context>> context,
                                                                 Members* members) {
  if (program.connect) {
    auto connected = co_await program.connect(**config);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    context->emplace(std::move(*connected));
  } else if constexpr (std::is_default_constructible_v<Context>) {
    context->emplace();
  } else {
    co_return std::unexpected(Error("the program has no connect step for its context"));
  }
  if (program.members) program.members(*members, **config, **context);
  co_return std::expected<void, Error>{};
}

template <class Context>
boost::asio::awaitable<void> before_end(std::function<boost::asio::awaitable<void>(Context&)> step,
                                        std::shared_ptr<std::optional<Context>> context) {
  if (*context) co_await step(**context);
}

}  // namespace detail

template <class Config, class Context>
int run(Program<Config, Context> program) {
  using ExtraLogsField = std::remove_cvref_t<decltype(std::declval<Config&>().extra_logs)>;
  static_assert(std::is_same_v<ExtraLogsField, ExtraLogs> || std::is_same_v<ExtraLogsField, TextOnly<ExtraLogs>>,
                "a program's extra_logs key is a shell::ExtraLogs (or TextOnly<ExtraLogs>)");
  auto config = std::make_shared<std::optional<Config>>();
  auto context = std::make_shared<std::optional<Context>>();
  ShellSteps steps;
  steps.info = program.info;
  steps.report = program.report;
  steps.load_config = [config]() -> std::expected<LogSettings, ConfigError> {
    auto loaded = Config::load();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    config->emplace(std::move(*loaded));
    const Config& c = **config;
    return LogSettings{value_of(c.log_folder), value_of(c.extra_logs).names, c.service_log_mode};
  };
  if (program.first_step) {
    steps.first_step = [step = program.first_step, config]() { return step(**config); };
  }
  steps.setup = [program, config, context](Members& members) {
    return detail::setup_program(program, config, context, &members);
  };
  steps.release = [context]() { context->reset(); };
  if (program.before_end) {
    steps.before_end = [step = program.before_end, context]() { return detail::before_end(step, context); };
  }
  return run_shell(steps);
}

}  // namespace vardel::shell
