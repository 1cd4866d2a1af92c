#pragma once

// The board of the eventrelay program tests: the built eventrelay run unmodified in a Sandbox, with
// redis-server on 6379, the farm-management peer on 7650, the cloud API on 8080 and the channel
// server at the URL seeded in Redis (the three parameters read at start are seeded unless a test
// removes them).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/sandbox.hpp"

namespace vardel::testing {

// The sanitizer's allocator keeps what is freed in quarantine, where it stays resident: the RSS
// would show every byte that went through the heap, not what is held.
inline ProcessOptions without_quarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {.env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}}};
}

// A channel frame carrying the event `event` on "private-p", its data the JSON text `data_text`.
inline std::string event_frame(const std::string& event, const std::string& data_text) {
  std::string quoted;
  for (char c : data_text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return R"({"event":")" + event + R"(","data":")" + quoted + R"(","channel":"private-p"})";
}

// Where the channel service should be, a web server that answers the websocket upgrade: 404 at
// first, then (once `endless` is set) 200 with a body that has no length and no end, sent until the
// client leaves.
class WebServer {
 public:
  WebServer(Sandbox& box, std::uint16_t port) {
    listener_ = box.inside([port] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (listener_ < 0) throw std::runtime_error("no listener");
    thread_ = std::thread([this] { serve(); });
  }
  ~WebServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::atomic<bool> endless = false;
  std::atomic<int> upgrades = 0;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      ++upgrades;
      const std::string answer = endless ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                                         : "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno";
      bool open = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      const std::string chunk(64 * 1024, 'x');
      while (endless && open && !stop_) {
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, 100) <= 0) continue;
        open = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct RelayBoard : LoggingBoard {
  FakeHttpPeer& farm = box.http_peer(7650);
  FakeHttpPeer& cloud = box.http_peer(8080);
  std::unique_ptr<FakeChannelServer> channel;

  explicit RelayBoard(ChannelScript script = {})
      : channel(box.inside([&script] { return std::make_unique<FakeChannelServer>(script); })) {
    cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, R"({"auth":"key:sig"})"));
    farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
    redis.command({"SET", "CLOUD_API_URL", R"("http://127.0.0.1:8080")"});
    redis.command({"SET", "PUSHER_APP_URL", "\"" + channel->url() + "/app\""});
    redis.command({"SET", "PUSHER_APP_KEY", R"("key")"});
  }

  // Signed in: the relay subscribes the channels "private-p" and "private-p.s".
  void sign_in() {
    redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
    redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
    redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
    redis.command({"SET", "ASSET_SERIAL", R"("s")"});
  }

  static std::filesystem::path program() { return built_program("eventrelay/eventrelay"); }
  std::filesystem::path main_log() const { return logs / "tarn_pusher" / "main.log"; }
};

}  // namespace vardel::testing
