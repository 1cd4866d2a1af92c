/*
 * Runs a redis-server as a direct child process and talks to it over plain TCP sockets. The
 * constructor picks a port, forks and execs the server, then polls with PING until it answers, so
 * a constructed object has a server ready for commands. Commands open their own connection, send a
 * RESP array and collect the raw reply. pid_ is the shared state: it is positive only while there
 * is a child to signal and reap, and both ways of ending the server reset it to -1.
 */
#include "testing/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "devtools/board/mounts.hpp"
#include "testing/sandbox.hpp"

namespace vardel::testing {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
// Closing the socket releases the port for the server to bind.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Returns a connected descriptor that the caller must close, or -1 on failure.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Lengths count bytes, so arguments may hold spaces or line breaks: {"PING"} becomes
// "*1\r\n$4\r\nPING\r\n".
std::string encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

}  // namespace

RedisServer::RedisServer() : RedisServer(RedisServerOptions{}) {}

RedisServer::RedisServer(RedisServerOptions options) : dir_("vardel-redis"), options_(std::move(options)) {
  socket_ = dir_.path() / "redis.sock";
  // A port chosen here was free when it was chosen; another test's server can take it before this
  // one binds it. Such a start ends at once, and is tried again on another port (a few times).
  for (int attempt = 1;; ++attempt) {
    port_ = options_.port != 0 ? options_.port : free_loopback_port();
    if (start_once()) return;
    if (options_.port != 0 || attempt == 5) throw std::runtime_error("redis-server exited at start (is it installed?)");
  }
}

bool RedisServer::start_once() {
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind"};
  for (std::size_t pos = 0; pos < options_.bind.size();) {
    const auto end = std::min(options_.bind.find(' ', pos), options_.bind.size());
    if (end > pos) args.push_back(options_.bind.substr(pos, end - pos));
    pos = end + 1;
  }
  for (std::string a : {"--unixsocket", socket_.c_str(), "--unixsocketperm", "700", "--save", "", "--appendonly", "no",
                        "--dir", dir_.path().c_str()}) {
    args.push_back(std::move(a));
  }
  args.insert(args.end(), {"--logfile", (dir_.path() / "redis.log").string(), "--enable-debug-command", "yes"});
  const ProcessOptions::Namespaces namespaces = options_.sandbox != nullptr ? options_.sandbox->namespaces()
                                                                            : ProcessOptions::Namespaces{};
  // These pointers refer into the strings of args, so args must not change between here and the
  // exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test process that dies (abort, sanitizer report, time-out) takes its children with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Joining before the exec makes the server bind its port inside the sandbox. The child leaves
    // by _exit, which skips the exit handlers and stdio buffers copied from the test process.
    if (namespaces.net >= 0 && devtools::board::join_namespaces(namespaces.net, namespaces.mnt) != 0) ::_exit(125);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  // Ready when it answers PING on the TCP port. The bound is generous: a start in a sandbox on a
  // saturated machine has taken more than 10 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG only looks. A child that has ended is reaped here, so pid_ is cleared before its
    // number can be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    try {
      // Until the server listens, command() throws; that only means another round.
      if (command({"PING"}) == "+PONG\r\n") return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A constructor that throws does not run the destructor, so the child must be ended here.
  kill();
  throw std::runtime_error("redis-server did not answer PING within 60 s");
}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

std::string RedisServer::command(const std::vector<std::string>& args) const {
  if (options_.sandbox != nullptr) return options_.sandbox->inside([&] { return command_here(args); });
  return command_here(args);
}

std::string RedisServer::command_here(const std::vector<std::string>& args) const {
  int fd = connect_loopback(port_);
  if (fd < 0) throw std::runtime_error("cannot connect to redis-server");
  std::string req = encode(args);
  // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
  // test process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send to redis-server");
  }
  // Good enough for short replies: read until the server pauses after at least one full line.
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal to the test process is no end of the reply
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // The connection stays open after a reply, so silence has to mark its end: the receive timeout
    // drops from 5 s to 20 ms, and the next quiet recv leaves the loop.
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) {
      timeval tv{0, 20000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ::close(fd);
  if (reply.empty()) throw std::runtime_error("no reply from redis-server");
  return reply;
}

void RedisServer::stop() {
  // Makes a repeated stop harmless, and keeps -1 from reaching ::kill, where it would address
  // every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace vardel::testing
