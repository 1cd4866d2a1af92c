#pragma once

// An HTTP/1.1 peer on a loopback port for tests of HTTP clients. It runs on its own thread, records
// every request (method, target, headers in order, body after de-chunking) and answers each from a
// script, in this order:
//   1. a route's queued answers (push_route), first in first out, then its standing answer (route);
//      a route is a method and a path, matched against the target up to "?";
//   2. the queue of unrouted answers (push);
//   3. the default answer (set_default; initially 200 with an empty body).
// A reply can be delayed, hang for ever (until the peer is destroyed), drop the connection without
// an answer, drop it after part of its body (cut_after) or send its body slowly (paced; dripping:
// one byte a second). A route may also take turns between several standing answers (route_cycle:
// answers alternating between a success and a huge error body, say). With
// certificates from make_test_certificates it speaks TLS; the CA is generated in the test.
//
// By default it listens on a free port of 127.0.0.1; Options give a fixed port and other addresses
// (testing::Sandbox::http_peer listens on the real port on 127.0.0.1 and ::1).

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
  std::chrono::steady_clock::time_point received{};  // when it had been read whole (the peer's clock)

  // The target up to "?".
  std::string_view path() const;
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

  // Set by cut_after and paced (see there).
  std::optional<std::size_t> cut_after_bytes;
  std::size_t bytes_per_second = 0;
  bool endless = false;  // set by endless()

  static ScriptedReply with(unsigned status, std::string body = {}, HeaderList headers = {});
  static ScriptedReply hang();
  static ScriptedReply drop();

  // This reply with its head (Content-Length of the whole body) and only the first n body bytes,
  // after which the connection drops: a transfer that fails after n bytes.
  ScriptedReply cut_after(std::size_t n) const;
  // This reply with its body sent in small chunks at about this rate (never faster): a download
  // takes at least body length / rate seconds.
  ScriptedReply paced(std::size_t bytes_per_second) const;
  // This reply's head at once, then its body one byte a second: progress, but too slow for any
  // stall guard to notice.
  ScriptedReply dripping() const { return paced(1); }
  // This reply's head without a length (the body ends with the connection), then its body (64 KiB
  // of 'x' when it has none) again and again until the client closes: a download that never ends.
  // Paced when paced() is given too.
  ScriptedReply endless_body() const;
};

// A CA and a server certificate for "localhost", 127.0.0.1 and ::1 signed by it (EC P-256, made with
// the OpenSSL API), with the CA also written to ca_file for the client under test.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::filesystem::path ca_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

struct FakeHttpPeerOptions {
  std::uint16_t port = 0;                              // 0: a free port (the same for every address)
  std::vector<std::string> addresses = {"127.0.0.1"};  // one listening socket per address
};

class FakeHttpPeer {
 public:
  using Options = FakeHttpPeerOptions;

  FakeHttpPeer();                                                            // plain HTTP
  explicit FakeHttpPeer(Options options);                                    // plain HTTP
  explicit FakeHttpPeer(const TestCertificates& tls, Options options = {});  // HTTPS
  ~FakeHttpPeer();
  FakeHttpPeer(const FakeHttpPeer&) = delete;
  FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

  std::uint16_t port() const;
  // "http://<first address>:<port>" ("http://127.0.0.1:<port>"), or "https://localhost:<port>" with TLS.
  std::string url() const;

  // The answer of every request that finds no queued reply (initially 200 with an empty body).
  void set_default(ScriptedReply reply);
  // Queues the answer of the next unrouted request (first in, first out).
  void push(ScriptedReply reply);
  // The standing answer of every request with this method and path (the target up to "?").
  void route(std::string method, std::string path, ScriptedReply reply);
  // Queues an answer for this method and path, used before its standing answer.
  void push_route(std::string method, std::string path, ScriptedReply reply);
  // Standing answers for this method and path taken in turn, round and round (in place of route's).
  void route_cycle(std::string method, std::string path, std::vector<ScriptedReply> replies);

  std::vector<RecordedRequest> requests() const;
  // The requests with this method and path (the target up to "?"), in order.
  std::vector<RecordedRequest> requests_for(std::string_view method, std::string_view path) const;
  std::size_t connection_count() const;
  // Waits until at least n requests have been recorded; false after the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::testing
