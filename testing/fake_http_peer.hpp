#pragma once

// An HTTP/1.1 peer on a free loopback port for tests of HTTP clients. It runs on its own thread,
// records every request (method, target, headers in order, body after de-chunking) and answers
// each from a script: the next queued reply, or the default one. A reply can be delayed, can hang
// for ever (until the peer is destroyed) or drop the connection without an answer. With
// certificates from make_test_certificates it speaks TLS; the CA is generated in the test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 11 for HTTP/1.1
  HeaderList headers;     // in the order received
  std::string body;

  // The first header of that name (case-insensitive), and how many there are.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // "POST /api/x HTTP/1.1"
  std::string request_line() const;
};

struct ScriptedReply {
  enum class Action { Respond, Hang, Drop };

  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering (or before dropping)
  Action action = Action::Respond;

  static ScriptedReply with(unsigned status, std::string body = {}, HeaderList headers = {});
  static ScriptedReply hang();
  static ScriptedReply drop();
};

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it (EC P-256, made with
// the OpenSSL API), with the CA also written to ca_file for the client under test.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::filesystem::path ca_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class FakeHttpPeer {
 public:
  FakeHttpPeer();                                      // plain HTTP
  explicit FakeHttpPeer(const TestCertificates& tls);  // HTTPS
  ~FakeHttpPeer();
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string url() const;

  // The answer of every request that finds no queued reply (initially 200 with an empty body).
  void set_default(ScriptedReply reply);
  // Queues the answer of the next request not yet answered (first in, first out).
  void push(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t connection_count() const;
  // Waits until at least n requests have been recorded; false after the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::testing
