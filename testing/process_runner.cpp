#include "testing/process_runner.hpp"

#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace vardel::testing {

struct RunningProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int raw_status = 0;
  mutable std::mutex mu;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;

  void drain(int fd, std::string* sink) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu);
      sink->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  void join_readers() {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

namespace {

// What the child of start_process does between its start and the program's: it shares the test
// process's memory (CLONE_VM|CLONE_VFORK, as posix_spawn does), so it makes only system calls, by
// number: no library function, no sanitizer interceptor, nothing that takes a lock or allocates.
// A fork of the test process would copy its page tables, and every page either side wrote next
// (AddressSanitizer's allocator and stack records, of a process of many threads) would be copied
// again with a round of TLB flushes over every core: about a tenth of a program test's CPU time went
// there.
struct ChildPlan {
  int in = -1, out = -1, err = -1;
  int net_ns = -1;  // the namespaces to join (descriptors), or none
  int mnt_ns = -1;
  const char* cwd = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// The kernel's struct sigaction (rt_sigaction's layout on x86_64 and aarch64).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

[[noreturn]] void child_fail(const char* message, std::size_t length, int status) {
  ::syscall(SYS_write, 2, message, length);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// Makes `fd` the child's descriptor `target`, open across the exec (dup3: aarch64 has no dup2).
void child_move(int fd, int target) {
  if (fd == target) {
    ::syscall(SYS_fcntl, fd, F_SETFD, 0);
  } else {
    ::syscall(SYS_dup3, fd, target, 0);
  }
}

// (not instrumented: a frame's poisoned guards would outlive the child's stack, which never returns)
__attribute__((no_sanitize("address"))) int child_main(void* arg) {
  const auto& plan = *static_cast<const ChildPlan*>(arg);
  // The handlers are the test process's (shared memory): every caught signal goes back to its
  // default, as an exec would have it; an ignored one stays ignored, as across fork and exec.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) continue;
    if (current.handler == SIG_IGN || current.handler == SIG_DFL) continue;
    KernelSigaction fallback{};
    fallback.handler = reinterpret_cast<void*>(SIG_DFL);
    ::syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof fallback.mask);
  }
  child_move(plan.in, 0);
  child_move(plan.out, 1);
  child_move(plan.err, 2);
  ::syscall(SYS_setpgid, 0, 0);
  // A test process that dies (abort, sanitizer report, time-out) takes its children with it.
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (plan.net_ns >= 0 || plan.mnt_ns >= 0) {
    if (::syscall(SYS_setns, plan.net_ns, CLONE_NEWNET) != 0 || ::syscall(SYS_setns, plan.mnt_ns, CLONE_NEWNS) != 0) {
      static constexpr char kMessage[] = "cannot join the sandbox's namespaces\n";
      child_fail(kMessage, sizeof kMessage - 1, 125);
    }
  }
  // Only the three standard descriptors go on: a socket the test holds (without close-on-exec)
  // would otherwise stay open in the child, and its peer would never see it end.
  ::syscall(SYS_close_range, 3, ~0U, 0);
  if (plan.cwd != nullptr && ::syscall(SYS_chdir, plan.cwd) != 0) child_fail("", 0, 126);
  ::syscall(SYS_execve, plan.argv[0], plan.argv, plan.envp);
  static constexpr char kMessage[] = "exec failed\n";
  child_fail(kMessage, sizeof kMessage - 1, 127);
}

// Starts the child of `plan` and returns its pid once it has exec'd (or ended): the calling thread
// waits meanwhile (CLONE_VFORK) with every signal blocked, so that no handler of ours runs on the
// child's stack or the child's on ours.
pid_t spawn(const ChildPlan& plan) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildPlan*>(&plan));
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) throw std::system_error(err, std::generic_category(), "clone");
  return pid;
}

std::vector<std::string> build_env(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

RunningProcess::RunningProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RunningProcess::~RunningProcess() {
  if (impl_ && !impl_->reaped) {
    ::kill(impl_->pid, SIGKILL);
    ::waitpid(impl_->pid, &impl_->raw_status, 0);
    impl_->reaped = true;
  }
  if (impl_) impl_->join_readers();
}

pid_t RunningProcess::pid() const { return impl_->pid; }

void RunningProcess::send_signal(int sig) {
  if (!impl_->reaped) ::kill(impl_->pid, sig);
}

std::string RunningProcess::stdout_so_far() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string RunningProcess::stderr_so_far() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

ProcessResult RunningProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The end is waited for on a pidfd (readable once the child has ended), not looked for every few
  // milliseconds: hundreds of short children a test each cost a wake per look.
  const int pidfd = impl_->reaped ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
  while (!impl_->reaped) {
    pid_t r = ::waitpid(impl_->pid, &impl_->raw_status, WNOHANG);
    if (r == impl_->pid) {
      impl_->reaped = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, &impl_->raw_status, 0);
      impl_->reaped = true;
      result.timed_out = true;
      break;
    }
    if (pidfd >= 0) {
      pollfd end{pidfd, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&end, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  impl_->join_readers();
  std::lock_guard lock(impl_->mu);
  result.stdout_text = impl_->out;
  result.stderr_text = impl_->err;
  if (WIFEXITED(impl_->raw_status)) result.exit_status = WEXITSTATUS(impl_->raw_status);
  if (WIFSIGNALED(impl_->raw_status)) result.signal = WTERMSIG(impl_->raw_status);
  return result;
}

std::unique_ptr<RunningProcess> start_process(const std::filesystem::path& program, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw_errno("pipe2");
  }
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = options.working_directory ? options.working_directory->string() : std::string();

  const ChildPlan plan{.in = in_pipe[0],
                       .out = out_pipe[1],
                       .err = err_pipe[1],
                       .net_ns = options.join_namespaces.net,
                       .mnt_ns = options.join_namespaces.mnt,
                       .cwd = cwd.empty() ? nullptr : cwd.c_str(),
                       .argv = argv.data(),
                       .envp = envp.data()};
  const pid_t pid = spawn(plan);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  auto impl = std::make_unique<RunningProcess::Impl>();
  impl->pid = pid;
  auto* raw = impl.get();
  impl->out_reader = std::thread([raw, fd = out_pipe[0]] { raw->drain(fd, &raw->out); });
  impl->err_reader = std::thread([raw, fd = err_pipe[0]] { raw->drain(fd, &raw->err); });
  // A child that never reads its input must not block us: write what fits, then close.
  const std::string& in = options.stdin_text;
  std::size_t off = 0;
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  while (off < in.size()) {
    ssize_t n = ::write(in_pipe[1], in.data() + off, in.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  return std::unique_ptr<RunningProcess>(new RunningProcess(std::move(impl)));
}

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout) {
  return start_process(program, options)->wait(timeout);
}

std::string make_tgz(const std::filesystem::path& dir, const std::string& script) {
  auto result = run_process("/bin/sh", {.args = {"-c", script}, .working_directory = dir});
  if (result.exit_status != 0) throw std::runtime_error("tar failed: " + result.stderr_text);
  return read_file(dir / "out.tgz");
}

std::filesystem::path built_program(const std::string& relative) {
  const char* dir = std::getenv("VARDEL_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("VARDEL_BUILD_DIR is not set (run the test through ctest)");
  return std::filesystem::path(dir) / relative;
}

}  // namespace vardel::testing
