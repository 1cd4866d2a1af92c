#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel::testing {

// A scripted RESP3 peer on a loopback port, for what a real redis-server cannot be made to do
// (floods of pushes, error replies on demand, a reply that never comes, a closed stream, garbage).
// It runs on its own thread, takes one client connection at a time, reads each command and answers
// through the handler. The default handler speaks just enough for a client to connect: HELLO (a
// RESP3 map with proto 3), PING, CLIENT TRACKING, and "-ERR unknown command" for the rest.
class FakeResp3Server {
 public:
  // Returns the raw bytes to send back; empty sends nothing (the reply never comes).
  using Handler = std::function<std::string(const std::vector<std::string>& argv)>;

  FakeResp3Server();
  ~FakeResp3Server();
  FakeResp3Server(const FakeResp3Server&) = delete;
  FakeResp3Server& operator=(const FakeResp3Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "redis://127.0.0.1:<port>"

  // Replaces the handler; called on the server's thread. Handler::default_reply is the fallback.
  void on_command(Handler handler);
  static std::string default_reply(const std::vector<std::string>& argv);

  // Sends raw bytes to the connected client (e.g. push frames), from any thread.
  void send(std::string raw);
  // Closes the current client connection (the client sees the stream end).
  void close_connection();

  // Every command received so far, oldest first.
  std::vector<std::vector<std::string>> commands() const;
  bool has_client() const;

 private:
  void run();
  void wake();

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::string outgoing_;
  bool close_requested_ = false;
  bool stop_ = false;
  bool has_client_ = false;
  std::vector<std::vector<std::string>> commands_;
  std::thread thread_;
};

}  // namespace vardel::testing
