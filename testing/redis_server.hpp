#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace vardel::testing {

class Sandbox;

struct RedisServerOptions {
  std::uint16_t port = 0;            // 0: a free loopback port
  std::string bind = "127.0.0.1";    // redis-server's bind line ("127.0.0.1 -::1")
  const Sandbox* sandbox = nullptr;  // run (and talk to it) inside this sandbox
};

// A private redis-server for one test suite: its own temp folder, a free loopback port and a Unix
// socket, nothing persisted, DEBUG enabled (DEBUG PROTOCOL sends every RESP3 type). Stopped by pid.
// Sandbox::start_redis runs one on 6379 inside a sandbox.
class RedisServer {
 public:
  RedisServer();
  explicit RedisServer(RedisServerOptions options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& socket_path() const { return socket_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // "redis://127.0.0.1:<port>"
  std::string url() const;

  // Sends one inline command over a fresh connection and returns the raw RESP2 reply text
  // (e.g. "+PONG\r\n"). Independent of the project's own client, for checks from the outside.
  std::string command(const std::vector<std::string>& args) const;

  void stop();  // SIGTERM and reap
  void kill();  // SIGKILL and reap (a crashed server)

 private:
  // Starts the server on port_ and waits for its PING: false when it ended at start.
  bool start_once();
  std::string command_here(const std::vector<std::string>& args) const;

  TempDir dir_;
  RedisServerOptions options_;
  std::filesystem::path socket_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace vardel::testing
