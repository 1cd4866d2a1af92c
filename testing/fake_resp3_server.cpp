/*
 * Runs a RESP server for one client at a time on a loopback port, with a thread that polls the
 * listening socket, the client and a wake pipe. Calls that need the thread's attention change
 * fields under mutex_ and write a byte to the pipe; the thread then does the socket work itself.
 * Each parsed command is recorded and given to the current handler, whose returned text goes out
 * unchanged.
 */
#include "testing/fake_resp3_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "parameter_store/resp3_parser.hpp"

namespace vardel::testing {

namespace resp3 = vardel::parameter_store::resp3;

// addr leaves the port at 0, so the kernel picks a free one and getsockname reads it back. The
// thread starts last because run() uses the sockets, pipe and handler.
FakeResp3Server::FakeResp3Server() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::system_error(errno, std::generic_category(), "bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  // Non-blocking, so the drain loop in run() ends once the pipe is empty instead of waiting.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  handler_ = &FakeResp3Server::default_reply;
  thread_ = std::thread([this] { run(); });
}

FakeResp3Server::~FakeResp3Server() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake();
  // Joining before the descriptors close keeps run() from polling closed or reused ones.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeResp3Server::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

void FakeResp3Server::on_command(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string FakeResp3Server::default_reply(const std::vector<std::string>& argv) {
  if (argv.empty()) return "-ERR empty command\r\n";
  const std::string& cmd = argv[0];
  if (cmd == "HELLO") {
    // A map of three pairs, so six items follow; each $ length must match its text, as $6 does for
    // server.
    return "%3\r\n$6\r\nserver\r\n$4\r\nfake\r\n$5\r\nproto\r\n:3\r\n$7\r\nversion\r\n$5\r\n7.0.0\r\n";
  }
  if (cmd == "PING") return "+PONG\r\n";
  if (cmd == "CLIENT") return "+OK\r\n";
  return "-ERR unknown command '" + cmd + "'\r\n";
}

// Text queued with no client waits for the next one. While one is connected, a close_connection()
// right after can discard it unsent.
void FakeResp3Server::send(std::string raw) {
  {
    std::lock_guard lock(mutex_);
    outgoing_ += raw;
  }
  wake();
}

void FakeResp3Server::close_connection() {
  {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
  }
  wake();
}

std::vector<std::vector<std::string>> FakeResp3Server::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeResp3Server::has_client() const {
  std::lock_guard lock(mutex_);
  return has_client_;
}

void FakeResp3Server::wake() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
}

void FakeResp3Server::run() {
  int client = -1;
  std::string in;
  std::string out;
  resp3::Parser parser;
  // Locks mutex_ itself, so the close request below, already under the lock, repeats these steps
  // inline.
  auto drop_client = [&] {
    if (client >= 0) ::close(client);
    client = -1;
    in.clear();
    out.clear();
    parser.reset();
    std::lock_guard lock(mutex_);
    has_client_ = false;
    outgoing_.clear();
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      if (close_requested_) {
        close_requested_ = false;
        if (client >= 0) {
          ::close(client);
          client = -1;
          in.clear();
          out.clear();
          parser.reset();
          has_client_ = false;
          outgoing_.clear();
        }
      }
      if (client >= 0) {
        out += outgoing_;
        outgoing_.clear();
      }
    }
    // With a client connected the listener is not watched, so a second one waits in the backlog.
    // POLLOUT is asked for only with output pending, since a writable socket would otherwise end
    // every poll at once.
    pollfd fds[3] = {{wake_pipe_[0], POLLIN, 0}, {listen_fd_, static_cast<short>(client < 0 ? POLLIN : 0), 0},
                     {client, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
    if (::poll(fds, client >= 0 ? 3 : 2, 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if (client < 0 && (fds[1].revents & POLLIN)) {
      client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        std::lock_guard lock(mutex_);
        has_client_ = true;
      }
      continue;
    }
    if (client < 0) continue;
    if (fds[2].revents & POLLOUT) {
      ssize_t n = ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
      // A partial send keeps the rest: 4 of 10 bytes gone leave 6 for the next round.
      if (n > 0) out.erase(0, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) drop_client();
      continue;
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        drop_client();
        continue;
      }
      in.append(buf, static_cast<std::size_t>(n));
      // One read may hold several commands or part of one, so this parses until no whole command
      // is left.
      for (;;) {
        std::size_t used = 0;
        auto r = parser.parse(in, used);
        in.erase(0, used);
        if (!r) {
          drop_client();
          break;
        }
        if (!*r) break;
        std::vector<std::string> argv;
        for (const auto& e : (*r)->elements) argv.push_back(e.text);
        Handler handler;
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(argv);
          handler = handler_;
        }
        // Called without the lock, so a handler may itself call send() or commands().
        out += handler(argv);
      }
    }
  }
  if (client >= 0) ::close(client);
}

}  // namespace vardel::testing
