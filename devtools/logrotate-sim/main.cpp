// logrotate-sim: the board's log rotation for ./run.sh. Runs Debian's logrotate with a configuration
// (devtools/logrotate-sim/logrotate.conf: by size, compressed to ".gz", a bounded number kept, the
// programs told to reopen their files) at once and then every --every seconds, as the board's timer
// does. Runs until SIGINT or SIGTERM, which also end a logrotate still running.
//
//   logrotate-sim --config PATH --state PATH [--every SECONDS] [--logrotate PATH]
//
//   --config PATH      logrotate's configuration
//   --state PATH       logrotate's state file (its folder is made when missing)
//   --every SECONDS    the time between two runs (default 60)
//   --logrotate PATH   the logrotate to run (default /usr/sbin/logrotate)
//
// Standard output gets a line when a run of logrotate fails and when one succeeds after a failure
// (logrotate's own messages go to standard error); nothing while it keeps succeeding. The
// configuration's postrotate has the supervisor (VARDEL_SUPERVISOR_PID, which run.sh exports) send
// SIGHUP to its programs, so each reopens its files.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "devtools/models/stand_in_options.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A logrotate that runs this long (a compressor stuck on a full disk) is ended, and the next run
// comes at its time.
constexpr std::chrono::seconds kRunLimit{300};

struct Settings {
  std::string config;
  std::string state;
  std::string logrotate = "/usr/sbin/logrotate";
  unsigned every = 60;
};

constexpr vardel::devtools::models::StandInUsage kUsage{
    "logrotate-sim", "--config PATH --state PATH [--every SECONDS] [--logrotate PATH]", "the board's log rotation"};

std::string take_option(Settings& settings, std::string_view option, std::string_view value) {
  using namespace vardel::devtools::models;
  if (option == "--config") return text_option(value, settings.config);
  if (option == "--state") return text_option(value, settings.state);
  if (option == "--logrotate") return text_option(value, settings.logrotate);
  if (option == "--every") return number_option(option, value, settings.every, true);
  return unknown_option(option);
}

// Waits for a stop signal or a child's end until `until`; true when a stop signal came.
bool wait_signal(int signals, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{signals, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGCHLD) return false;
    return true;
  }
}

struct Run {
  bool stopped = false;  // a stop signal came during the run
  int status = 0;        // the wait status
  bool timed_out = false;
};

Run run_logrotate(const Settings& settings, const sigset_t& blocked, int signals) {
  Run run;
  const pid_t child = ::fork();
  if (child < 0) {
    run.status = 127 << 8;
    return run;
  }
  if (child == 0) {
    // logrotate ends with its parent, whatever ends that.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(127);
    ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    ::execl(settings.logrotate.c_str(), settings.logrotate.c_str(), "-s", settings.state.c_str(),
            settings.config.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "logrotate-sim: cannot run %s: %s\n", settings.logrotate.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  const auto until = Clock::now() + kRunLimit;
  for (;;) {
    const pid_t ended = ::waitpid(child, &run.status, WNOHANG);
    if (ended == child) return run;
    if (run.stopped || run.timed_out) {
      // (ended below; reaped by the next turn's blocking wait)
      ::waitpid(child, &run.status, 0);
      return run;
    }
    if (wait_signal(signals, until)) {
      run.stopped = true;
    } else if (Clock::now() >= until) {
      run.timed_out = true;
    } else {
      continue;
    }
    ::kill(child, run.stopped ? SIGTERM : SIGKILL);
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const auto done = vardel::devtools::models::read_options(argc, argv, kUsage, settings, take_option)) return *done;
  if (settings.config.empty() || settings.state.empty()) {
    return vardel::devtools::models::refuse_usage(kUsage, "--config and --state are needed");
  }
  std::error_code ec;
  const auto folder = std::filesystem::path(settings.state).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  const int signals = ::signalfd(-1, &blocked, SFD_CLOEXEC);
  if (signals < 0) {
    std::fprintf(stderr, "logrotate-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("logrotate-sim: running %s -s %s %s every %u s\n", settings.logrotate.c_str(), settings.state.c_str(),
              settings.config.c_str(), settings.every);
  std::fflush(stdout);

  bool failing = false;
  for (auto next = Clock::now();; ) {
    const Run run = run_logrotate(settings, blocked, signals);
    if (run.stopped) break;
    const bool failed = run.timed_out || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0;
    if (failed) {
      if (!failing) {
        std::printf("logrotate-sim: logrotate %s; the next runs say only when it succeeds again\n",
                    run.timed_out ? "took too long and was ended" : ("ended with " + describe(run.status)).c_str());
      }
    } else if (failing) {
      std::printf("logrotate-sim: logrotate succeeds again\n");
    }
    std::fflush(stdout);
    failing = failed;
    next += std::chrono::seconds(settings.every);
    if (next < Clock::now()) next = Clock::now();
    bool stop = false;
    while (!stop && Clock::now() < next) stop = wait_signal(signals, next);
    if (stop) break;
  }
  return 0;
}
