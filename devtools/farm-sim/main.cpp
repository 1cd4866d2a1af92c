// farm-sim: a stand-in of the farm-management service on port 7650 for ./run.sh, so that the unload
// reports, unload start and end, alarms, field and cloud-sync calls of the programs reach something a
// person can watch. Runs until SIGINT or SIGTERM.
//
//   farm-sim [--port N] [--record PATH] [--status-file PATH] [--answer STATUS]
//
//   --port N             where to listen on 127.0.0.1 and ::1 (default 7650)
//   --record PATH        one line per request is appended there (default farm-sim-requests.log):
//                        "2026-03-01T12:34:56.789Z POST /api/transactions/unload/log-detection 200 {...}"
//                        (time, method, target, the status answered, the body); past 4 MiB the file
//                        moves to PATH.1 and a new one begins; standard output gets the same lines
//   --status-file PATH   a control file: while it holds a status (for example 500), every request is
//                        answered with it; read at each request, so `echo 500 > PATH` and `rm PATH`
//                        switch a running stand-in
//   --answer STATUS      the status while no control file holds one (default 200)
//
// A GET of the fields is answered "[]" (no fields), every other request "{}". Only the status a
// caller sees changes with the control file, so a person can watch the unload report land, then
// answer 500 and see how the resends are paced.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/models/farm_service.hpp"
#include "devtools/models/request_record.hpp"

namespace {

using vardel::devtools::models::FarmServiceConnection;
using vardel::devtools::models::parse_number;
using vardel::devtools::models::record_request;
using vardel::devtools::models::status_in_file;

constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxPendingAnswer = 1024 * 1024;  // a client that stops reading is dropped

struct Settings {
  std::uint16_t port = 7650;
  std::string record = "farm-sim-requests.log";
  std::string status_file;
  int answer = 200;
};

int usage(std::string_view why) {
  std::fprintf(stderr,
               "farm-sim: %.*s\nusage: farm-sim [--port N] [--record PATH] [--status-file PATH] [--answer STATUS]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

bool valid_status(int status) { return status >= 100 && status <= 599; }

std::string parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      if (!parse_number(std::string_view(argv[++i]), settings.port)) return "bad --port value: " + std::string(argv[i]);
    } else if (arg == "--record" && has_value) {
      settings.record = argv[++i];
    } else if (arg == "--status-file" && has_value) {
      settings.status_file = argv[++i];
    } else if (arg == "--answer" && has_value) {
      if (!parse_number(std::string_view(argv[++i]), settings.answer) || !valid_status(settings.answer)) {
        return "bad --answer value: " + std::string(argv[i]);
      }
    } else {
      return "unknown argument: " + std::string(arg);
    }
  }
  return {};
}

// The status the control file holds now, else the default.
int current_status(const Settings& settings) { return status_in_file(settings.status_file).value_or(settings.answer); }

int listen_on(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, 16) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

struct Client {
  int fd = -1;
  FarmServiceConnection connection;
  std::string pending;  // answer bytes not yet sent
};

// Sends what it can; false when the connection is to be closed.
bool flush(Client& client) {
  while (!client.pending.empty()) {
    const ssize_t sent = ::send(client.fd, client.pending.data(), client.pending.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) return false;
    client.pending.erase(0, static_cast<std::size_t>(sent));
  }
  if (client.pending.size() > kMaxPendingAnswer) return false;
  return !(client.connection.closing() && client.pending.empty());
}

// Reads and answers what the client sent; false when the connection is to be closed.
bool serve(Client& client, const Settings& settings) {
  char buffer[16 * 1024];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  client.connection.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (auto go_on = client.connection.take_continue()) client.pending += *go_on;
  while (auto exchange = client.connection.next(current_status(settings))) {
    record_request(settings.record, exchange->record);
    client.pending += exchange->answer;
  }
  return flush(client);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    usage("stand-in of the farm-management service");
    return 0;
  }
  if (const std::string refused = parse(argc, argv, settings); !refused.empty()) return usage(refused);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  const int listen4 = listen_on(AF_INET, settings.port);
  if (listen4 < 0) {
    std::fprintf(stderr, "farm-sim: cannot listen on 127.0.0.1:%u: %s\n", settings.port, std::strerror(errno));
    return 1;
  }
  const int listen6 = listen_on(AF_INET6, settings.port);  // a host without ::1 is served on IPv4 alone
  std::printf("farm-sim: serving the farm-management stand-in on port %u; requests go to %s\n", settings.port,
              settings.record.c_str());
  std::fflush(stdout);

  std::vector<std::unique_ptr<Client>> clients;
  for (;;) {
    std::vector<pollfd> fds = {{signals, POLLIN, 0}, {listen4, POLLIN, 0}, {listen6, POLLIN, 0}};
    for (const auto& client : clients) {
      fds.push_back({client->fd, static_cast<short>(POLLIN | (client->pending.empty() ? 0 : POLLOUT)), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (std::size_t l = 1; l <= 2; ++l) {
      if (!(fds[l].revents & POLLIN)) continue;
      const int accepted = ::accept4(fds[l].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted < 0) continue;
      if (clients.size() >= kMaxConnections) {
        ::close(accepted);
        continue;
      }
      clients.push_back(std::make_unique<Client>());
      clients.back()->fd = accepted;
    }
    // The clients accepted just now are not in fds yet: only the first ones are looked at.
    const std::size_t polled = fds.size() - 3;
    std::vector<std::unique_ptr<Client>> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      bool keep = true;
      if (i < polled) {
        const short events = fds[i + 3].revents;
        if (events & POLLOUT) keep = flush(*clients[i]);
        if (keep && (events & (POLLIN | POLLHUP | POLLERR))) keep = serve(*clients[i], settings);
      }
      if (keep) {
        kept.push_back(std::move(clients[i]));
      } else {
        ::close(clients[i]->fd);
      }
    }
    clients = std::move(kept);
  }
  for (const auto& client : clients) ::close(client->fd);
  ::close(listen4);
  if (listen6 >= 0) ::close(listen6);
  return 0;
}
