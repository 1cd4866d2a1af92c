#include "system/external_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/unique_fd.hpp"
#include "text/utf8.hpp"

namespace vardel::utils {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using boost::system::error_code;

namespace {

constexpr const char* kIoTarget = "utils::io";
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Thrown inside this file only, caught at the edge of each public call and returned as a value.
struct CommandFailure {
  IoError error;
};

std::string debug_optional_path(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return "None";
  return fmt::format("Some({})", debug_quote(dir->string()));
}

// ---- starting a child ------------------------------------------------------------------------


// What a child's standard input, output and error are: a pipe to this program (the asio end is
// given here), /dev/null, or this program's own.
struct ChildIo {
  asio::writable_pipe* in = nullptr;
  asio::readable_pipe* out = nullptr;
  asio::readable_pipe* err = nullptr;
  bool inherit_err = false;  // without a pipe: this program's standard error rather than /dev/null
};

// Closes every descriptor from 3 on but `keep`.
void close_from_3_except(int keep) noexcept {
  const auto close_range = [](unsigned first, unsigned last) {
    return first > last ? 0L : ::syscall(SYS_close_range, first, last, 0U);
  };
  const unsigned k = static_cast<unsigned>(keep);
  if (close_range(3U, k - 1U) == 0 && close_range(k + 1U, ~0U) == 0) return;
  // A kernel without close_range (before 5.9): one by one, up to the descriptor limit.
  struct rlimit limit {};
  const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(limit.rlim_cur)
                       : 65536L;
  for (long fd = 3; fd < top; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

// Forks and runs `exe`. Between the fork and the exec the child is a copy of this multithreaded
// program that may only make system calls: it allocates nothing, takes no lock and never returns
// into this program's code, and a failure ends it with _exit (exit would run this program's exit
// handlers, which can wait forever on threads the copy does not have). Its death signal is set
// first, so that it cannot outlive this program from then on; then it checks that this program has
// not already gone (the signal was asked for too late then). It leads a group of its own (so that
// what it starts can be ended with it), starts with the default SIGPIPE action and no blocked
// signal, and keeps no descriptor but its three standard ones (this program's listening socket
// among those closed). A failure before the exec reaches the caller as its errno through a
// close-on-exec pipe. `fds`: the child's 0, 1 and 2 (-1: keep this program's own).
pid_t fork_exec(const char* exe, char* const* argv, const char* dir, std::array<int, 3> fds, int& error) {
  const pid_t parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    const auto fail = [&report](int err) {
      [[maybe_unused]] ssize_t written = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail(errno);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A source among 0 to 2 is moved out of the way before any of them is replaced.
    for (int& fd : fds) {
      if (fd >= 0 && fd <= 2) {
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) fail(errno);
      }
    }
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) fail(errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    close_from_3_except(report[1]);
    ::execve(exe, argv, environ);
    fail(errno);
  }
  ::close(report[1]);
  int child_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = child_error != 0 ? child_error : EIO;
    return -1;
  }
  return pid;
}

// Starts the program with `args` (argv[0] is its path) in `dir` (when given), its output wired as
// `io` says. On failure `ec` is set and the process is empty.
bp::process start_child(const asio::any_io_executor& ex, error_code& ec, const bp::filesystem::path& exe,
                        const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
                        ChildIo io) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string folder = dir ? dir->string() : std::string();

  UniqueFd null_fd;
  const auto null = [&]() -> int {
    if (!null_fd) null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return null_fd.get();
  };
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  std::array<int, 3> fds{-1, -1, -1};
  const bool piped[3] = {io.in != nullptr, io.out != nullptr, io.err != nullptr};
  for (int i = 0; i < 3; ++i) {
    if (piped[i]) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        ec.assign(errno, boost::system::system_category());
        return bp::process(ex);
      }
      // The child reads its input from the pipe's read end and writes its output to the write end.
      child_ends[i].reset(i == 0 ? p[0] : p[1]);
      parent_ends[i].reset(i == 0 ? p[1] : p[0]);
      fds[i] = child_ends[i].get();
    } else if (i < 2 || !io.inherit_err) {
      fds[i] = null();
      if (fds[i] < 0) {
        ec.assign(errno, boost::system::system_category());
        return bp::process(ex);
      }
    }
  }
  int error = 0;
  const pid_t pid = fork_exec(exe.c_str(), argv.data(), dir ? folder.c_str() : nullptr, fds, error);
  if (pid < 0) {
    ec.assign(error, boost::system::system_category());
    return bp::process(ex);
  }
  if (io.in != nullptr) io.in->assign(parent_ends[0].release(), ec);
  if (io.out != nullptr) io.out->assign(parent_ends[1].release(), ec);
  if (io.err != nullptr) io.err->assign(parent_ends[2].release(), ec);
  return bp::process(ex, pid);
}

// Writing into a pipe whose reader has gone raises SIGPIPE, whose default action ends the whole
// program. A monitored program that exits early must only fail the write (EPIPE), so the signal
// is ignored from the first monitor on (children get the default back, see above).
void ignore_sigpipe() {
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

IoError to_io_error(const error_code& ec) { return IoError::from_errno(ec.value()); }

[[noreturn]] void rethrow_cancel() { throw boost::system::system_error(asio::error::operation_aborted); }

// PATH lookup for a bare name; a name with a slash is used as it is.
std::expected<bp::filesystem::path, IoError> resolve_program(const std::string& program) {
  if (program.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (program.find('/') != std::string::npos) return bp::filesystem::path(program);
  auto found = bp::environment::find_executable(program);
  if (found.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  return found;
}

// The children of this process's calls that are not reaped yet. An unreaped child's process id, and
// so its process group's, cannot be given to another process: signalling either reaches only what
// this process started.
std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<pid_t>& live_children() {
  static std::vector<pid_t> pids;
  return pids;
}

void end_group_of(pid_t pid) noexcept {
  // The group is named after the child only once the child has made it (right after the fork): the
  // child itself is signalled too.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The raw wait status of a child that has ended, from what waitid tells of it.
int raw_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

// One started child, owned to its end: its exit is awaited without reaping it (so its process id and
// group stay its own while the call goes on), and when the owner lets go the child is reaped, after
// its whole group was ended unless the call completed.
class OwnedChild {
 public:
  OwnedChild(const asio::any_io_executor& ex, bp::process proc) : pid_(proc.id()), exit_(ex), poll_(ex) {
    // From here on this object waits for and reaps the child, not the process object.
    (void)proc.detach();
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) exit_.assign(fd);
    std::lock_guard lock(live_mutex());
    live_children().push_back(pid_);
  }
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild() { finish(); }

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return reaped_; }
  std::optional<int> exit_status() const noexcept { return exit_raw_; }

  // Waits until the child has exited; leaves it unreaped. Returns its raw wait status.
  asio::awaitable<int> exited() {
    for (;;) {
      if (exit_raw_) co_return *exit_raw_;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        throw CommandFailure{IoError::from_errno(errno)};
      }
      if (info.si_pid == pid_) {
        exit_raw_ = raw_status_of(info);
        co_return *exit_raw_;
      }
      error_code ec;
      if (exit_.is_open()) {
        std::tie(ec) = co_await exit_.async_wait(asio::posix::descriptor_base::wait_read, nothrow_awaitable);
      } else {
        // No process descriptor (an old kernel): look again shortly.
        poll_.expires_after(std::chrono::milliseconds(50));
        std::tie(ec) = co_await poll_.async_wait(nothrow_awaitable);
      }
      if (ec == asio::error::operation_aborted) rethrow_cancel();
      if (ec) throw CommandFailure{to_io_error(ec)};
    }
  }

  // SIGKILL to the child's whole group, while the child is not reaped.
  void end_group() noexcept {
    if (!reaped_ && pid_ > 0) end_group_of(pid_);
  }

  // The call is over as it should be: what the child left running is left alone.
  void completed() noexcept { completed_ = true; }

  // Ends the group unless the call completed, then reaps the child (at once when it has exited).
  void finish() noexcept {
    if (reaped_ || pid_ <= 0) return;
    if (!completed_) end_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!exit_raw_) exit_raw_ = status;
    reaped_ = true;
    error_code ignored;
    exit_.close(ignored);
    std::lock_guard lock(live_mutex());
    auto& live = live_children();
    live.erase(std::remove(live.begin(), live.end(), pid_), live.end());
  }

 private:
  pid_t pid_;
  asio::posix::stream_descriptor exit_;
  asio::steady_timer poll_;
  std::optional<int> exit_raw_;
  bool completed_ = false;
  bool reaped_ = false;
};

// Reads the pipe to its end; keeps at most `cap` bytes. With `fail_past_cap` more output is a failure.
asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& sink, std::size_t cap, bool fail_past_cap) {
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec == asio::error::eof) co_return;
    if (ec == asio::error::operation_aborted) rethrow_cancel();
    if (ec) throw CommandFailure{to_io_error(ec)};
    const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
    if (n > room && fail_past_cap) {
      throw CommandFailure{
          IoError::custom(IoErrorKind::InvalidData, fmt::format("Command output exceeds {} bytes", cap))};
    }
    sink.append(chunk.data(), std::min(n, room));
  }
}

// Waits for the child's exit; with `end_leftovers`, what it left running is ended right then, so that
// a child holding its output lets the readers reach its end.
asio::awaitable<int> wait_exit(OwnedChild& child, bool end_leftovers) {
  const int raw = co_await child.exited();
  if (end_leftovers) child.end_group();
  co_return raw;
}

// Splits standard output into lines and hands each to on_line, checking that it is UTF-8 text.
asio::awaitable<void> read_lines(asio::readable_pipe& pipe, const LineCallback& on_line) {
  std::string pending;
  std::string chunk(kCommandReadBuffer, '\0');
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      throw CommandFailure{IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")};
    }
    LOG_DEBUG(kIoTarget, "Stdout: {}", line);
    if (on_line) on_line(line);
  };
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) rethrow_cancel();
    if (ec) throw CommandFailure{to_io_error(ec)};
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxCommandLineBytes) {
      throw CommandFailure{IoError::custom(IoErrorKind::InvalidData,
                                           fmt::format("Command output line exceeds {} bytes", kMaxCommandLineBytes))};
    }
  }
  if (!pending.empty()) deliver(pending);
}

std::string command_failed_message(const ExitStatus& status, std::string_view out, std::string_view err) {
  return fmt::format("Command returned {} with output: {}{}", status.display(), utf8_lossy(out), utf8_lossy(err));
}

// Of the exceptions of a group of concurrent activities, rethrows the one that says why the group
// failed: our own failure first (the others were then only cancelled because of it), else the first.
void rethrow_group_failure(std::initializer_list<std::exception_ptr> errors) {
  std::exception_ptr first;
  for (const auto& e : errors) {
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (const CommandFailure&) {
      throw;
    } catch (...) {
      if (!first) first = e;
    }
  }
  if (first) std::rethrow_exception(first);
}

// Reads standard output with `read_out`, drains standard error and waits for the exit, all at once;
// the first failure cancels the other two. Returns the raw wait status.
template <typename OutReader>
asio::awaitable<int> drain_and_wait(OutReader read_out, asio::readable_pipe& err_pipe, std::string& err,
                                    OwnedChild& child, bool end_leftovers) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e_out, e_err, e_wait, raw] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(read_out), asio::deferred),
          asio::co_spawn(ex, read_all(err_pipe, err, kMaxCommandStderrBytes, false), asio::deferred),
          asio::co_spawn(ex, wait_exit(child, end_leftovers), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  rethrow_group_failure({e_out, e_err, e_wait});
  child.completed();
  co_return raw;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ExitStatus

bool ExitStatus::success() const noexcept { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::display() const {
  if (WIFEXITED(raw_)) return fmt::format("exit status: {}", WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    const int sig = WTERMSIG(raw_);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text =
        abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

// ---------------------------------------------------------------------------------------------
// sh_command

asio::awaitable<std::expected<std::string, IoError>> sh_command(std::string program,
                                                                std::optional<std::vector<std::string>> args,
                                                                std::optional<std::filesystem::path> directory,
                                                                SecretMask mask, CommandOptions options) {
  const std::vector<std::string> argv = args.value_or(std::vector<std::string>{});
  const auto masked = [&mask](std::string text) { return mask ? mask(text) : text; };
  LOG_DEBUG(kIoTarget, "Executing command '{}' with args '{}', in directory '{}'", program, masked(debug_list(argv)),
            debug_optional_path(directory));

  auto exe = resolve_program(program);
  if (!exe) co_return std::unexpected(exe.error());
  auto ex = co_await asio::this_coro::executor;
  asio::readable_pipe out_pipe(ex), err_pipe(ex);
  error_code ec;
  bp::process proc = start_child(ex, ec, *exe, argv, directory, {.out = &out_pipe, .err = &err_pipe});
  if (ec) co_return std::unexpected(to_io_error(ec));
  // Unless the call completes, the child's whole group is ended and the child reaped as this frame
  // unwinds (a failure, or the caller giving up).
  OwnedChild child(ex, std::move(proc));

  std::string out, err;
  int raw = 0;
  try {
    raw = co_await drain_and_wait(read_all(out_pipe, out, kMaxCommandOutputBytes, true), err_pipe, err, child,
                                  options.end_leftovers_at_exit);
  } catch (const CommandFailure& failure) {
    co_return std::unexpected(failure.error);
  }
  const ExitStatus status(raw);
  if (status.success()) co_return utf8_lossy(out);
  std::string message = masked(command_failed_message(status, out, err));
  LOG_DEBUG(kIoTarget, "{}", message);
  co_return std::unexpected(IoError::custom(IoErrorKind::Other, std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Streaming

asio::awaitable<std::expected<StreamOutcome, IoError>> stream_stdout(PreparedCommand command, LineCallback on_line) {
  auto exe = resolve_program(command.program);
  if (!exe) co_return std::unexpected(exe.error());
  auto ex = co_await asio::this_coro::executor;
  asio::readable_pipe out_pipe(ex), err_pipe(ex);
  error_code ec;
  bp::process proc = start_child(ex, ec, *exe, command.args, command.directory, {.out = &out_pipe, .err = &err_pipe});
  if (ec) co_return std::unexpected(to_io_error(ec));
  OwnedChild child(ex, std::move(proc));

  std::string err;
  int raw = 0;
  try {
    raw = co_await drain_and_wait(read_lines(out_pipe, on_line), err_pipe, err, child, false);
  } catch (const CommandFailure& failure) {
    // The child's group is ended and the child reaped as this frame unwinds.
    co_return std::unexpected(failure.error);
  }
  co_return StreamOutcome{ExitStatus(raw), std::move(err)};
}

asio::awaitable<std::expected<void, IoError>> sh_command_streaming(std::string program,
                                                                   std::optional<std::vector<std::string>> args,
                                                                   std::optional<std::filesystem::path> directory,
                                                                   LineCallback on_line) {
  PreparedCommand command{std::move(program), args.value_or(std::vector<std::string>{}), std::move(directory)};
  LOG_DEBUG(kIoTarget, "Executing command '{}' with args '{}', in directory '{}'", command.program,
            debug_list(command.args), debug_optional_path(command.directory));
  auto outcome = co_await stream_stdout(std::move(command), std::move(on_line));
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->status.success()) co_return std::expected<void, IoError>{};
  std::string message =
      fmt::format("Command returned {} with output: {}", outcome->status.display(), utf8_lossy(outcome->stderr_text));
  LOG_DEBUG(kIoTarget, "{}", message);
  co_return std::unexpected(IoError::custom(IoErrorKind::Other, std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::Impl {
  Impl(const asio::any_io_executor& ex, bp::process p) : child(ex, std::move(p)) {}
  OwnedChild child;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const noexcept { return impl_ ? impl_->child.pid() : -1; }

void ChildProcess::kill() noexcept {
  if (impl_) impl_->child.finish();
}

asio::awaitable<std::expected<ExitStatus, IoError>> ChildProcess::wait() {
  if (!impl_) co_return std::unexpected(IoError::from_errno(ECHILD));
  OwnedChild& child = impl_->child;
  if (!child.reaped()) {
    try {
      (void)co_await child.exited();
    } catch (const CommandFailure& failure) {
      co_return std::unexpected(failure.error);
    }
    // Owned to its end: nothing of its group outlives it.
    child.finish();
  }
  co_return ExitStatus(child.exit_status().value_or(0));
}

// ---------------------------------------------------------------------------------------------
// Ending every child

void end_child_processes() noexcept {
  std::lock_guard lock(live_mutex());
  for (const pid_t pid : live_children()) end_group_of(pid);
}


// ---------------------------------------------------------------------------------------------
// sh_command_monitor

namespace {

// Reads the monitored program's output line by line (each line with its line break) and hands each
// to `on_line`; ends at the end of the output or at the first read error, which it leaves in
// `failure`. Without `failure` (standard error), a line past the bound is dropped and reading goes on.
template <class OnLine>
asio::awaitable<void> monitor_reader(asio::readable_pipe pipe, OnLine on_line,
                                     std::shared_ptr<std::optional<IoError>> failure) {
  std::string pending;
  std::string chunk(kCommandReadBuffer, '\0');
  asio::steady_timer pace(co_await asio::this_coro::executor);
  auto slot_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t slot_bytes = 0;
  for (;;) {
    if (slot_bytes >= kMonitorReadBytesPerSecond) {
      // This second's share is read: the program waits on its full pipe meanwhile.
      pace.expires_at(slot_end);
      auto [waited] = co_await pace.async_wait(nothrow_awaitable);
      if (waited) {
        if (failure) *failure = to_io_error(waited);
        co_return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= slot_end) {
      slot_end = now + std::chrono::seconds(1);
      slot_bytes = 0;
    }
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec == asio::error::eof) break;
    if (ec) {
      if (failure) *failure = to_io_error(ec);
      co_return;
    }
    slot_bytes += n;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(pending.substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxCommandLineBytes && !failure) {
      pending.clear();
    } else if (pending.size() > kMaxCommandLineBytes) {
      // An endless line: stop, the queue closes.
      *failure = IoError::custom(IoErrorKind::InvalidData,
                                 fmt::format("Command output line exceeds {} bytes", kMaxCommandLineBytes));
      co_return;
    }
  }
  if (!pending.empty()) on_line(std::move(pending));
  // The line's sender goes with this frame, which closes the queue.
}

// A line of the monitored program's standard error, forwarded into the program's log: each distinct
// text written as it comes, repeats and texts that differ only in their figures counted, so a
// program that floods it costs a few lines a window (and its reading is paced as its output's is).
void log_standard_error(const std::string& program, std::string_view line) {
  constexpr std::size_t kShownBytes = 512;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  std::string shown = utf8_lossy(line.substr(0, kShownBytes));
  static log::RepeatedLine forwarded;
  VARDEL_LOG_FORWARD(forwarded, log::Level::Warn, kIoTarget, fmt::format("{} (standard error): {}", program, shown));
}

asio::awaitable<std::expected<void, IoError>> write_all_input(asio::writable_pipe pipe, std::string input) {
  if (!input.empty()) {
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(input), nothrow_awaitable);
    (void)n;
    if (ec == asio::error::operation_aborted) rethrow_cancel();
    if (ec) co_return std::unexpected(to_io_error(ec));
  }
  error_code ignored;
  pipe.close(ignored);
  co_return std::expected<void, IoError>{};
}

}  // namespace

asio::awaitable<std::expected<MonitoredCommand, IoError>> sh_command_monitor(std::string program,
                                                                             std::vector<std::string> args,
                                                                             std::string input) {
  LOG_DEBUG(kIoTarget, "Executing command '{}' with args '{}'", program, debug_list(args));
  ignore_sigpipe();
  auto exe = resolve_program(program);
  if (!exe) co_return std::unexpected(exe.error());
  auto ex = co_await asio::this_coro::executor;
  asio::readable_pipe out_pipe(ex);
  asio::readable_pipe err_pipe(ex);
  asio::writable_pipe in_pipe(ex);
  error_code ec;
  bp::process proc =
      start_child(ex, ec, *exe, args, std::nullopt, {.in = &in_pipe, .out = &out_pipe, .err = &err_pipe});
  if (ec) co_return std::unexpected(to_io_error(ec));

  ChildProcess child(std::make_unique<ChildProcess::Impl>(ex, std::move(proc)));

  auto [sender, receiver] = async::make_queue<std::string>();
  auto failure = std::make_shared<std::optional<IoError>>();
  // A receiver that is gone makes send() drop the line; reading goes on to the end.
  auto to_queue = [lines = std::move(sender)](std::string line) mutable { lines.send(std::move(line)); };
  asio::co_spawn(ex, monitor_reader(std::move(out_pipe), std::move(to_queue), failure), asio::detached);
  auto to_log = [program](std::string line) { log_standard_error(program, line); };
  asio::co_spawn(ex, monitor_reader(std::move(err_pipe), std::move(to_log), nullptr), asio::detached);
  co_return MonitoredCommand{std::move(child), std::move(receiver),
                             write_all_input(std::move(in_pipe), std::move(input)), std::move(failure)};
}

}  // namespace vardel::utils
