#include "testing/process_runner.hpp"

#include "devtools/board/mounts.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

void RunningProcess::sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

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
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->reaped) {
    pid_t r = ::waitpid(impl_->pid, &impl_->raw_status, WNOHANG);
    if (r == impl_->pid) {
      impl_->reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, &impl_->raw_status, 0);
      impl_->reaped = true;
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
  std::string net_ns, mnt_ns;
  if (options.join_namespaces_of > 0) {
    net_ns = devtools::board::namespace_path(options.join_namespaces_of, "net");
    mnt_ns = devtools::board::namespace_path(options.join_namespaces_of, "mnt");
  }

  pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::setpgid(0, 0);
    // A test process that dies (abort, sanitizer report, time-out) takes its children with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!net_ns.empty() && devtools::board::join_namespaces(net_ns.c_str(), mnt_ns.c_str()) != 0) {
      const char msg[] = "cannot join the sandbox's namespaces\n";
      ssize_t ignored = ::write(2, msg, sizeof msg - 1);
      (void)ignored;
      ::_exit(125);
    }
    // Only the three standard descriptors go on: a socket the test holds (without close-on-exec)
    // would otherwise stay open in the child, and its peer would never see it end.
    ::close_range(3, ~0U, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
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
