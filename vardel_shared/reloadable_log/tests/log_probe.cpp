// A small program for the logging tests: sets up ReloadableLog like every program does, runs the
// filter reloader beside a script of steps given as arguments, and exits.
//
//   log_probe <log_folder> <extra_logs: comma list or -> <service_log_mode: 0|1> <step>...
//
// Steps (each one argument, fields separated by '|'):
//   emit|LEVEL|TARGET|MESSAGE   log one event
//   flood|N|LEVEL|TARGET        log N events "flood <i>", then print "flood done" on standard error
//   window|MS                   the first window of the repeat rule
//   conditions|N|LEVEL|TARGET   log "condition a" and "condition b" N times each, two conditions
//   sleep|MS                    wait
//   hup                         send SIGHUP to this process and wait until the reloader handled it
//   wait-hups|N                 wait until the reloader handled N signals (sent from outside)
//   flush                       wait until every writer wrote what was logged
//   rm|PATH                     remove a file
//   mark|TEXT                   print TEXT on standard error
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors/stop.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/reloadable_log.hpp"
#include "reloadable_log/repeat.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using vardel::log::Level;
using vardel::reloadable_log::ReloadableLog;

namespace {

std::vector<std::string> split(const std::string& text, char sep, std::size_t max_parts) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() + 1 < max_parts) {
    auto next = text.find(sep, pos);
    if (next == std::string::npos) break;
    parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  parts.push_back(text.substr(pos));
  return parts;
}

Level parse_level(const std::string& s) {
  if (s == "TRACE") return Level::Trace;
  if (s == "DEBUG") return Level::Debug;
  if (s == "WARN") return Level::Warn;
  if (s == "ERROR") return Level::Error;
  return Level::Info;
}

void say(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

asio::awaitable<void> wait_handled(ReloadableLog* log, std::uint64_t count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (log->signals_handled() < count) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> script(ReloadableLog* log, std::vector<std::string> steps) {
  for (const auto& step : steps) {
    auto f = split(step, '|', 4);
    const std::string& op = f[0];
    if (op == "emit" && f.size() == 4) {
      VARDEL_LOG_AT(parse_level(f[1]), f[2], "{}", f[3]);
    } else if (op == "flood" && f.size() == 4) {
      const long n = std::stol(f[1]);
      const Level level = parse_level(f[2]);
      for (long i = 0; i < n; ++i) VARDEL_LOG_NOW(level, f[3], "flood {:06}", i);  // past any flood bound
      say("flood done");
    } else if (op == "window" && f.size() == 2) {
      vardel::log::set_repeat_window(std::chrono::milliseconds(std::stol(f[1])));
    } else if (op == "conditions" && f.size() == 4) {
      static vardel::log::RepeatedLine a;
      static vardel::log::RepeatedLine b;
      const Level level = parse_level(f[2]);
      for (long i = 0; i < std::stol(f[1]); ++i) {
        VARDEL_LOG_REPEAT_KEY(a, f[3], "", level, f[3], "condition a");
        VARDEL_LOG_REPEAT_KEY(b, f[3], "", level, f[3], "condition b");
      }
    } else if (op == "sleep" && f.size() == 2) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(std::stol(f[1])));
      co_await timer.async_wait(asio::use_awaitable);
    } else if (op == "hup") {
      const auto before = log->signals_handled();
      ::kill(::getpid(), SIGHUP);
      co_await wait_handled(log, before + 1);
    } else if (op == "wait-hups" && f.size() == 2) {
      co_await wait_handled(log, std::stoul(f[1]));
    } else if (op == "flush") {
      log->flush();
    } else if (op == "rm" && f.size() == 2) {
      std::filesystem::remove(f[1]);
    } else if (op == "mark" && f.size() == 2) {
      say(f[1]);
    } else {
      say("bad step: " + step);
    }
  }
}

asio::awaitable<void> run(std::filesystem::path folder, std::vector<std::string> extra, bool service,
                          std::vector<std::string> steps) {
  ReloadableLog log = co_await ReloadableLog::init(folder, extra, service);
  co_await (log.reload_when_signalled() || script(&log, steps));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    say("usage: log_probe <log_folder> <extra_logs|-> <0|1> <step>...");
    return 2;
  }
  std::vector<std::string> extra;
  if (std::string(argv[2]) != "-") extra = split(argv[2], ',', 1000);
  const bool service = std::string(argv[3]) == "1";
  std::vector<std::string> steps(argv + 4, argv + argc);
  asio::io_context ctx(1);
  std::exception_ptr failure;
  asio::co_spawn(ctx, run(argv[1], extra, service, steps), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const vardel::shell::Stop& stop) {
      say(stop.what());
      return vardel::shell::kExitStopped;
    }
  }
  return 0;
}
