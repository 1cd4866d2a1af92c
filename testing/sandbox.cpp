#include "testing/sandbox.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "devtools/board/mounts.hpp"

namespace vardel::testing {

namespace fs = std::filesystem;
namespace board = devtools::board;

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Sandbox::Sandbox() {
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  const pid_t parent = ::getpid();
  holder_ = ::fork();
  if (holder_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (holder_ == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);
    auto fail = [&](const std::string& what) {
      write_all(ready[1], what);
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      fail(std::string("unshare (mount and network namespaces): ") + std::strerror(errno));
    }
    if (auto p = board::make_root_private(); !p) fail(p.error());
    if (auto lo = board::bring_loopback_up(); !lo) fail(lo.error());
    write_all(ready[1], "ready");
    ::close(ready[1]);
    char byte = 0;
    for (;;) {  // until the sandbox closes its end (or the test dies)
      const ssize_t n = ::read(hold[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  holder_pipe_ = hold[1];
  const std::string answer = read_all(ready[0]);
  ::close(ready[0]);
  // Held open until the teardown is done: a namespace's number can be given to a new one (another
  // test's sandbox) as soon as the old one is freed, and the teardown must not take that one for its own.
  if (answer == "ready") mount_ns_fd_ = ::open(board::namespace_path(holder_, "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat ns {};
  if (answer != "ready" || mount_ns_fd_ < 0 || ::fstat(mount_ns_fd_, &ns) != 0) {
    if (mount_ns_fd_ >= 0) ::close(mount_ns_fd_);
    ::close(holder_pipe_);
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    throw std::runtime_error(
        "the sandbox's namespaces cannot be made: " + (answer.empty() ? std::string("the holder died") : answer) +
        " (run as root, or through scripts/userns.sh)");
  }
  mount_ns_ = {.device = ns.st_dev, .inode = ns.st_ino};
  net_ns_fd_ = ::open(board::namespace_path(holder_, "net").c_str(), O_RDONLY | O_CLOEXEC);
  if (net_ns_fd_ < 0 || ::fstat(net_ns_fd_, &ns) != 0) {
    const int err = errno;
    if (net_ns_fd_ >= 0) ::close(net_ns_fd_);
    ::close(mount_ns_fd_);
    ::close(holder_pipe_);
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    throw std::system_error(err, std::generic_category(), "opening the sandbox's network namespace");
  }
  net_ns_ = {.device = ns.st_dev, .inode = ns.st_ino};
}

Sandbox::~Sandbox() {
  peers_.clear();
  redis_.clear();
  // The holder goes first: once it is gone no process can join the namespaces any more.
  ::close(holder_pipe_);
  ::kill(holder_, SIGKILL);
  while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Then every process still inside, whoever started it (a program's own children run in process
  // groups and sessions of their own), and only then may scratch_ go. Its folders are what the
  // namespace sees over the host's paths: a process that outlived their removal would see the
  // host's folders there again and write into them (a program starting up made its log folder in
  // the host's /var/log that way). Process ids are not used for this: a child that ended long ago
  // may have handed its id on to someone else's process.
  for (int round = 0; round < 1000 && kill_members(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(mount_ns_fd_);
  ::close(net_ns_fd_);
}

bool Sandbox::kill_members() const {
  bool found = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat ns {};
    // A process that has ended (a zombie included) has no namespaces any more.
    if (::stat((entry.path() / "ns" / "mnt").c_str(), &ns) != 0) continue;
    bool inside = ns.st_dev == mount_ns_.device && ns.st_ino == mount_ns_.inode;
    if (!inside && ::stat((entry.path() / "ns" / "net").c_str(), &ns) == 0) {
      inside = ns.st_dev == net_ns_.device && ns.st_ino == net_ns_.inode;
    }
    if (!inside) continue;
    ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    found = true;
  }
  return found;
}

std::unique_ptr<RunningProcess> Sandbox::start(const fs::path& program, ProcessOptions options) {
  options.join_namespaces = namespaces();
  return start_process(program, options);
}

ProcessResult Sandbox::run(const fs::path& program, ProcessOptions options, std::chrono::milliseconds timeout) {
  return start(program, std::move(options))->wait(timeout);
}

void Sandbox::run_inside(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      if (::setns(net_ns_fd_, CLONE_NEWNET) != 0) {
        throw std::system_error(errno, std::generic_category(), "joining the sandbox's network namespace");
      }
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

FakeHttpPeer& Sandbox::http_peer(std::uint16_t port, const TestCertificates* tls) {
  FakeHttpPeer::Options options{.port = port, .addresses = {"127.0.0.1", "::1"}};
  auto peer = inside([&] {
    return tls != nullptr ? std::make_unique<FakeHttpPeer>(*tls, options) : std::make_unique<FakeHttpPeer>(options);
  });
  return *peers_.emplace_back(std::move(peer));
}

RedisServer& Sandbox::start_redis() {
  return *redis_.emplace_back(
      std::make_unique<RedisServer>(RedisServerOptions{.port = 6379, .bind = "127.0.0.1 -::1", .sandbox = this}));
}

fs::path Sandbox::new_folder(const std::string& prefix) {
  fs::path folder = scratch_.path() / (prefix + "-" + std::to_string(++folders_));
  fs::create_directory(folder);
  return folder;
}

fs::path Sandbox::mount_empty(const fs::path& path, MountEmptyOptions options) {
  const fs::path folder = new_folder("mount");
  // A program of its own, started inside (see testing/sandbox_mount/main.cpp for why not a fork).
  const ProcessResult result =
      run_process(built_program("testing/testing_sandbox_mount"),
                  {.args = {folder.string(), path.string(), options.keep_entries ? "1" : "0", scratch_.path().string()},
                   .join_namespaces = namespaces()});
  if (result.exit_status != 0) {
    const std::string error = result.stderr_text.empty() ? std::string("the helper process failed") : result.stderr_text;
    throw std::runtime_error("Sandbox::mount_empty(" + path.string() + "): " + error);
  }
  return folder;
}

fs::path Sandbox::trust(const TestCertificates& certificates) {
  const fs::path folder = mount_empty("/etc/ssl/certs");
  write_file(folder / "ca-certificates.crt", certificates.ca_pem);
  BIO* bio = BIO_new_mem_buf(certificates.ca_pem.data(), static_cast<int>(certificates.ca_pem.size()));
  X509* ca = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (ca == nullptr) throw std::runtime_error("Sandbox::trust: the CA is not a PEM certificate");
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  fs::create_symlink("ca-certificates.crt", folder / hash);
  return folder;
}

}  // namespace vardel::testing
