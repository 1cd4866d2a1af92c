#pragma once

// The program shell: how every program (but the disk clean-up tool) starts, runs and ends.
//
//   int main() {
//     return vardel::shell::run(vardel::shell::Program<Configuration, Store>{
//         .info = {.target = "rigbridge", .banner = "Tarny vardel SPI {}"},
//         .connect = connect_store,      // optional: the parameter store's connection (the Redis step)
//         .members = add_members,        // the program's own members of the joined group
//     });
//   }
//
// In order: build the single-threaded runtime ("Failed building the Runtime", 101); the shared
// library version check when asked (101); Configuration::load() (a bad value: "Error: " and the
// loader's error, status 1, before any logging); ReloadableLog::init (its stops: 101); the banner at
// INFO with the version, then "Working directory: {}" when asked; the connect step; then ONE joined
// group of the filter reloader, whatever connect set up and the program's members. The first member
// that fails ends the group (the others are cancelled): its error is logged once at ERROR ("{}", the
// top-level text), the log writers are flushed, "Error: " and the error's chain go to standard error
// and the status is 1. A stop (shell::Stop) anywhere, members included, prints its message and exits
// with 101; so does any other exception that escapes a member (an unrecoverable fault, not an error
// value). A program whose group ends without error (a final member that finished) exits with 0.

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
#include "shell/stop.hpp"

namespace vardel::shell {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

struct ProgramInfo {
  std::string_view target;                    // log target of the shell's own events ("rigbridge")
  std::string_view banner;                    // "Tarny vardel SPI {}": the version is its one argument
  bool log_working_directory = true;          // "Working directory: {}" after the banner
  bool check_shared_version = false;          // hostwarden: assert_shared_version_matches first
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

namespace detail {
template <class U, class E>
MemberTask erase_member_error(boost::asio::awaitable<std::expected<U, E>> member) {
  auto result = co_await std::move(member);
  if (result) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error::from(std::move(result).error()));
}
}  // namespace detail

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
  // After the banner: the connect step and the program's members. An error ends the program.
  std::function<boost::asio::awaitable<std::expected<void, Error>>(Members&)> setup;
};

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

}  // namespace detail

template <class Config, class Context>
int run(Program<Config, Context> program) {
  auto config = std::make_shared<std::optional<Config>>();
  auto context = std::make_shared<std::optional<Context>>();
  ShellSteps steps;
  steps.info = program.info;
  steps.load_config = [config]() -> std::expected<LogSettings, ConfigError> {
    auto loaded = Config::load();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    config->emplace(std::move(*loaded));
    const Config& c = **config;
    return LogSettings{c.log_folder, c.extra_logs, c.service_log_mode};
  };
  steps.setup = [program, config, context](Members& members) {
    return detail::setup_program(program, config, context, &members);
  };
  return run_shell(steps);
}

}  // namespace vardel::shell
