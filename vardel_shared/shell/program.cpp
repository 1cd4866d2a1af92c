#include "shell/program.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tasks/task_group.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "reloadable_log/reloadable_log.hpp"
#include "shell/version_check.hpp"
#include "system/external_command.hpp"

namespace asio = boost::asio;

namespace vardel::shell {

namespace {

void print_stderr(std::string text) {
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A stop raised inside a member (a data-log file that cannot be opened, say), or any other exception
// escaping one, must still end the program with 101 rather than become that member's error: it is
// kept here and rethrown once the group has ended. Cancellation passes through untouched.
struct StopBox {
  std::exception_ptr stop;
};

// The success of a final member, carried through the group as its result.
struct Finished {
  std::string_view display() const { return "finished"; }
};

// The first step's own exit status, carried out of the runtime as the main task's result.
struct EndWithStatus {
  int status = 0;
  std::string_view display() const { return "ended by the first step"; }
};

MemberTask guarded(MemberTask member, StopBox* box, bool final) {
  std::exception_ptr stop;
  try {
    auto result = co_await std::move(member);
    if (result && final) co_return std::unexpected(Error::from(Finished{}));
    co_return result;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    stop = std::current_exception();
  } catch (...) {
    stop = std::current_exception();
  }
  if (!box->stop) box->stop = stop;
  co_return std::unexpected(Error("stopped"));
}

MemberTask filter_reloader(reloadable_log::ReloadableLog* log) {
  co_await log->reload_when_signalled();
  co_return std::expected<void, Error>{};
}

// The end of a wait that bounds another member of its group.
struct TimeUp {
  std::string_view display() const { return "time is up"; }
};

asio::awaitable<std::expected<void, Error>> step_then_end(std::function<asio::awaitable<void>()> step) {
  co_await step();
  co_return std::unexpected(Error::from(Finished{}));  // ends the group, and with it the bound
}

asio::awaitable<std::expected<void, Error>> end_after(std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::unexpected(Error::from(TimeUp{}));
}

// Runs `step` for at most `bound`: a Redis that does not answer must not keep a stopped program.
asio::awaitable<void> before_end_within(std::function<asio::awaitable<void>()> step, std::chrono::milliseconds bound) {
  async::TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(step_then_end(std::move(step)), "before_end");
  group.spawn(end_after(bound), "before_end bound");
  (void)co_await group.wait();
}

// How long the log's writers get to write the last counts when the program is told to end.
constexpr std::chrono::milliseconds kEndingLogFlush{2000};

// Told to end (SIGTERM, SIGINT), a program ends by that signal's own action, as it always has; first
// the tools it started end with it (their whole groups), and the counts of repeats it holds back are
// written: without this they went with the process, a window of counts (up to an hour) each time a
// program was stopped or restarted.
// What the program holds back for others (a paced write) is written first, within kBeforeEndBound.
// `signals` and `log` are the main task's: they go with it, and the wait ends then (aborted).
asio::awaitable<void> end_on_termination(asio::signal_set& signals, reloadable_log::ReloadableLog* log,
                                         const ShellSteps* steps) {
  auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (steps->before_end) co_await before_end_within(steps->before_end, kBeforeEndBound);
  utils::end_child_processes();
  log::flush_repeated_lines();
  log->flush_for(kEndingLogFlush);
  signals.clear();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

asio::awaitable<std::expected<void, Error>> main_main(const ShellSteps* steps, reloadable_log::ReloadableLog* log) {
  const ProgramInfo& info = steps->info;
  LOG_INFO(info.target, fmt::runtime(info.banner), info.version);
  if (info.log_working_directory) LOG_INFO(info.target, "Working directory: {}", working_directory());

  Members members;
  members.add("reload_when_signalled", filter_reloader(log));
  auto ready = co_await steps->setup(members);
  if (!ready) co_return ready;

  StopBox box;
  std::expected<void, Error> result;
  {
    async::TaskGroup group(co_await asio::this_coro::executor);
    for (auto& member : members.items()) {
      group.spawn(guarded(std::move(member.task), &box, member.final), member.name);
    }
    result = co_await group.wait();
  }
  if (box.stop) std::rethrow_exception(box.stop);
  if (!result && result.error().get_if<Finished>() != nullptr) co_return std::expected<void, Error>{};
  co_return result;
}

asio::awaitable<std::expected<void, Error>> async_main(const ShellSteps* steps, LogSettings settings) {
  reloadable_log::ReloadableLog log =
      co_await reloadable_log::ReloadableLog::init(settings.log_folder, settings.extra_logs, settings.service_log_mode);
  // Declared after `log`, so it goes first: its wait ends before the log does.
  std::optional<asio::signal_set> termination;
  if (!steps->info.ends_on_signal_itself) {
    const auto executor = co_await asio::this_coro::executor;
    termination.emplace(executor, SIGTERM, SIGINT);
    asio::co_spawn(executor, end_on_termination(*termination, &log, steps), asio::detached);
  }
  if (steps->first_step) {
    if (std::optional<int> status = co_await steps->first_step()) {
      co_return std::unexpected(Error::from(EndWithStatus{*status}));  // the log writers flush as `log` goes
    }
  }
  auto result = co_await main_main(steps, &log);
  // The counts still open and those the program's window holds go out while the log's writers
  // live (at exit they would have nowhere to go), and before the error that ends the program, so
  // that it is the last line.
  log::flush_repeated_lines();
  if (!result) LOG_ERROR(steps->info.target, "{}", result.error().text());
  co_return result;  // the log writers are flushed as `log` goes, after the error was logged
}

}  // namespace

std::string error_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = chain.front();
  if (chain.size() == 2) {
    out += "\n\nCaused by:\n    " + chain[1];
  } else if (chain.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, chain[i]);
  }
  return out;
}

Report Report::cause_chain() {
  Report report;
  report.config_ = [](const ConfigError& error) { return error.message(); };
  report.error_ = [](const Error& error) { return error_report(error); };
  return report;
}

static void give_back_big_blocks() {
  // A big transient buffer (a tool's output read whole, an answer, a peer's message) must not stay
  // resident once freed. The C library raises its threshold for mapping a block on its own to the
  // largest block freed, and so keeps every later block of that size in the heap for good; with a
  // fixed threshold each block of kMapOwnBytes or more is mapped on its own and unmapped when freed,
  // and the top of the heap is given back once kTrimBytes of it are free.
  constexpr int kMapOwnBytes = 1 << 20;
  constexpr int kTrimBytes = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMapOwnBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
}

int run_shell(const ShellSteps& steps) {
  give_back_big_blocks();
  // A closed standard output must end in a write error that the writer reports, not in SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::optional<asio::io_context> runtime;
    // Declared after the loop, so it runs first: the context's sockets must close on a live loop.
    struct Release {
      const std::function<void()>& release;
      ~Release() {
        if (release) release();
      }
    } release_context{steps.release};
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      stop(std::string("Failed building the Runtime: ") + e.what());
    }
    if (steps.info.check_shared_version) assert_shared_version_matches(steps.info.version);

    auto settings = steps.load_config();
    if (!settings) {
      print_stderr("Error: " + steps.report.configuration(settings.error()));
      return kExitFailure;
    }

    std::optional<std::expected<void, Error>> result;
    std::exception_ptr failure;
    asio::co_spawn(*runtime, async_main(&steps, std::move(*settings)),
                   [&](std::exception_ptr e, std::expected<void, Error> r) {
                     failure = e;
                     if (!e) result = std::move(r);
                     // The program ends with its main task: work left on the loop (a connection's
                     // reader that is still open, a detached job) must not keep it running.
                     runtime->stop();
                   });
    runtime->run();
    if (failure) std::rethrow_exception(failure);
    if (!result) stop("the runtime ended before the program's main task");
    if (!*result) {
      if (const auto* end = result->error().get_if<EndWithStatus>()) return end->status;
      print_stderr("Error: " + steps.report.error(result->error()));
      return kExitFailure;
    }
    return kExitSuccess;
  } catch (const Stop& s) {
    print_stderr(s.what());
    return kExitStopped;
  } catch (const std::exception& e) {
    // Any other fault the program cannot go on from.
    print_stderr(e.what());
    return kExitStopped;
  } catch (...) {
    print_stderr("the program stopped on an unknown fault");
    return kExitStopped;
  }
}

}  // namespace vardel::shell
