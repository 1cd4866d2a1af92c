// board-ns <run folder> -- <command> [args...]
//
// Runs the command in a mount namespace of its own (plus a user namespace when not root) in which
// <run folder>/<path> lies over each of the board's folders (/var/log/ostrand, /var/lib/ostrand,
// /home/rock, /etc/hostapd, /sys/class/gpio, /sys/class/thermal, /run/dbus, and /dev with its entries
// kept). The network is shared with the host, so a browser reaches port 2470 and redis-cli port 6379.
//
// The command also runs in a PID namespace of its own, so that nothing it started outlives it, however
// it ends: the namespace's first process (board-ns's init) starts the command and ends when the
// command ends or when board-ns ends (even by SIGKILL), and with it the kernel ends every process left
// in the namespace. /proc there is the namespace's own; the host's stays readable at
// <run folder>/.board/host-proc (the pids the host knows, for messages meant for it).
//
// The command leads a process group of its own, apart from the terminal's: a signal that board-ns
// gets (Ctrl-C on the terminal, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2) reaches the command once,
// through the init. board-ns ends with the command's status (128 + N after signal N).
//
// Ctrl-Z (SIGTSTP) stops the whole namespace, as a job stops: the init stops every process in it and
// board-ns stops itself, so the shell sees the job stopped; `fg` or `bg` (SIGCONT to board-ns) lets
// them all go on.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "devtools/board/mounts.hpp"

namespace {

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
// Taken apart from those: the stop of the whole namespace and its continuation.
constexpr int kJobControl[] = {SIGTSTP, SIGCONT};

// Who relays: board-ns (to the init, and then stops itself on SIGTSTP) or the init (to the command,
// and every process of the namespace on SIGTSTP and SIGCONT).
enum class Relay { kBoardNs, kInit };

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Passes each signal that comes (a signalfd of kPassedOn, kJobControl and SIGCHLD) on to `child`
// until it ends, and collects every child that ends meanwhile (the init also collects the orphans the
// namespace hands it). Returns the child's wait status.
int relay_until_end(int signals, pid_t child, Relay relay) {
  for (;;) {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      if (errno == EINTR) continue;
      // (no signals to read any more: only wait)
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    const int signal = static_cast<int>(info.ssi_signo);
    if (relay == Relay::kInit && (signal == SIGTSTP || signal == SIGCONT)) {
      // Every process of the namespace but the init itself. (SIGSTOP: a program may ignore SIGTSTP.)
      ::kill(-1, signal == SIGTSTP ? SIGSTOP : SIGCONT);
      continue;
    }
    if (signal != SIGCHLD) {
      ::kill(child, signal);
      // (the init stops the others; the shell learns of the stop from board-ns's)
      if (relay == Relay::kBoardNs && signal == SIGTSTP) ::raise(SIGSTOP);
      continue;
    }
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended == child) return status;
    }
  }
}

// The namespace's first process: mounts its /proc, starts the command and ends when it ends. Never
// returns.
[[noreturn]] void run_init(const std::filesystem::path& run, char** command, const sigset_t& original, int signals) {
  // The command's group is not the terminal's foreground group: a write to the terminal under
  // `stty tostop` would stop it rather than show its lines.
  ::signal(SIGTTOU, SIG_IGN);
  ::setpgid(0, 0);
  // A mount namespace of the init's own (a copy of the board's) for the namespace's /proc: board-ns,
  // outside the PID namespace, keeps the /proc in which it is itself.
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "board-ns: unshare (mount namespace of the PID namespace): %s\n", std::strerror(errno));
    ::_exit(125);
  }
  if (auto mounted = vardel::devtools::board::mount_own_proc(run / ".board" / "host-proc"); !mounted) {
    std::fprintf(stderr, "board-ns: %s\n", mounted.error().c_str());
    ::_exit(125);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "board-ns: fork: %s\n", std::strerror(errno));
    ::_exit(125);
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execvp(command[0], command);
    std::fprintf(stderr, "board-ns: cannot run %s: %s\n", command[0], std::strerror(errno));
    ::_exit(127);
  }
  ::_exit(exit_code(relay_until_end(signals, child, Relay::kInit)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fprintf(stderr, "usage: board-ns <run folder> -- <command> [args...]\n");
    return 2;
  }
  const std::filesystem::path run = std::filesystem::absolute(argv[1]);
  if (auto entered = vardel::devtools::board::enter_board(run); !entered) {
    std::fprintf(stderr, "board-ns: %s\n", entered.error().c_str());
    return 125;
  }
  // Blocked from here on, so none is lost before the relays read them; the command gets the mask
  // that board-ns was started with.
  sigset_t relayed, original;
  sigemptyset(&relayed);
  for (const int signal : kPassedOn) sigaddset(&relayed, signal);
  for (const int signal : kJobControl) sigaddset(&relayed, signal);
  sigaddset(&relayed, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &relayed, &original);
  const int signals = ::signalfd(-1, &relayed, SFD_CLOEXEC);
  // The init learns that board-ns has gone before it could ask to be told (the pipe's write end is
  // board-ns's alone).
  int alive[2];
  if (signals < 0 || ::pipe2(alive, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "board-ns: %s\n", std::strerror(errno));
    return 125;
  }
  // A fork whose child is the first process of a new PID namespace. (Not unshare: board-ns's own
  // later children, such as a sanitizer's helper at its exit, would then go into the namespace, where
  // none can start once its init has ended.)
  const pid_t init =
      static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (init < 0) {
    std::fprintf(stderr, "board-ns: clone (PID namespace): %s\n", std::strerror(errno));
    return 125;
  }
  if (init == 0) {
    ::close(alive[1]);
    // The namespace ends with board-ns, whatever ends board-ns.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd gone{alive[0], POLLIN, 0};
    if (::poll(&gone, 1, 0) > 0) ::_exit(125);
    run_init(run, argv + 3, original, signals);
  }
  ::close(alive[0]);
  return exit_code(relay_until_end(signals, init, Relay::kBoardNs));
}
