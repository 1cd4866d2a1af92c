// labels: integration hostwarden
// The service in this process against clients that break the rules: framing past its bounds,
// ambiguous heads, handlers that throw, HTTP/2 clients that end with trailers, send bodies nobody
// reads or leave event streams unread. Raw sockets, curl and the python h2 client (h2_client.py).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostwarden/transport/http2.hpp"
#include "hostwarden/hostwarden.hpp"
#include "hostwarden/tests/h2_client.hpp"
#include "hostwarden/tests/in_process_service.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_runner.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace hostile_clients_test {

using namespace vardel::hostwarden;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::hostwarden::testing::eventually;
using vardel::hostwarden::testing::h2_client;
using vardel::hostwarden::testing::InProcessService;
using vardel::hostwarden::testing::reported_what_it_holds;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A connected socket to the service, reads giving up after `wait`.
int connect_to(std::uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the service may close before it has read everything
    sent += static_cast<std::size_t>(n);
  }
}

struct Exchange {
  std::string answer;
  bool closed = false;  // the service closed the connection (not a read timeout)
};

// Sends the bytes and reads until the service closes the connection or `wait` passes.
Exchange exchange(std::uint16_t port, const std::string& bytes,
                  std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  int fd = connect_to(port, wait);
  send_all(fd, bytes);
  Exchange result;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    result.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return result;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

asio::awaitable<Response> count_body(Request request) {
  std::uint64_t bytes = 0;
  for (;;) {
    auto piece = co_await request.body->next();
    if (!piece) co_return text_response(piece.error() == BodyError::TooLarge ? 413 : 400, "failed");
    if (!*piece) break;
    bytes += (*piece)->size();
  }
  co_return text_response(200, std::to_string(bytes));
}

asio::awaitable<Response> throw_from_handler() {
  throw std::logic_error("a fault in a handler");
  co_return text_response(200, "never");
}

asio::awaitable<Response> hold_without_reading(asio::steady_timer* gate) {
  gate->expires_at(asio::steady_timer::time_point::max());
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return text_response(200, "released");
}

// Reads the body after the gate opens, pausing before each piece: time the handler takes, during
// which the client cannot send.
asio::awaitable<Response> read_slowly(Request request, asio::steady_timer* gate, std::atomic<bool>* at_gate,
                                      std::chrono::milliseconds pause) {
  gate->expires_at(asio::steady_timer::time_point::max());
  *at_gate = true;  // (the wait below starts before the loop runs anything else)
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t bytes = 0;
  for (;;) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto piece = co_await request.body->next();
    if (!piece) co_return text_response(400, "failed");
    if (!*piece) break;
    bytes += (*piece)->size();
  }
  co_return text_response(200, std::to_string(bytes));
}

// Waits at a gate armed beforehand, without re-arming it (which would release the others waiting).
asio::awaitable<Response> wait_at(asio::steady_timer* gate) {
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return text_response(200, "released");
}

class HostileClients : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    app_.start(
        [this](Service& service) {
          service.handlers.update_upload = [this](Request r) {
            return slow_pause_ ? read_slowly(std::move(r), &gate_, &at_gate_, *slow_pause_) : count_body(std::move(r));
          };
          service.handlers.services = [](Request) { return throw_from_handler(); };
          service.handlers.update_apply = [this](Request) { return hold_without_reading(&gate_); };
        },
        limits);
  }
  void TearDown() override {
    asio::post(app_.io(), [this] { gate_.cancel(); });
    app_.stop();
  }

  std::string online() {
    auto result = vardel::testing::run_process(
        "/usr/bin/curl", {.args = {"-s", "--max-time", "10", app_.url("/api/online")}}, std::chrono::seconds(30));
    return result.stdout_text;
  }

  vardel::testing::ProcessResult python(std::vector<std::string> args) {
    args.insert(args.begin(), h2_client());
    return vardel::testing::run_process("/usr/bin/python3", {.args = args}, std::chrono::seconds(120));
  }

  InProcessService app_;
  asio::steady_timer gate_{app_.io()};
  std::optional<std::chrono::milliseconds> slow_pause_;  // the upload's handler reads slowly
  std::atomic<bool> at_gate_{false};
};

}  // namespace

TEST_F(HostileClients, FramingPastItsBoundsAndAmbiguousHeadsAreRefused) {
  start();
  const std::string upload = "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a trailer field longer than the field container holds (the process ended)",
       "POST /api/power HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-T: " +
           std::string(65600, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailers past the head's bound in many fields",
       upload + "5\r\nhello\r\n0\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 400; ++i) fields += "X-T" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
             return fields;
           }() +
           "\r\n",
       "HTTP/1.1 431"},
      {"a chunk extension past the head's bound",
       upload + "5;ext=" + std::string(40000, 'e') + "\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"small trailers and extensions: answered",
       "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;a=b\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n",
       "HTTP/1.1 200"},
      {"the same Content-Length in two fields (found by fuzzing)",
       "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400"},
      {"a Content-Length list of one value",
       "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET /api/online HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two Host fields", "GET /api/online HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"a folded field line", "GET /api/online HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "HTTP/1.1 400"},
      {"a folded line right after the request line", "GET /api/online HTTP/1.1\r\n Host: a\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.0 without Host: answered", "GET /api/online HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"a head past its bound", "GET /api/online HTTP/1.1\r\nHost: a\r\nX: " + std::string(20000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    Exchange result = exchange(app_.port(), c.bytes);
    EXPECT_THAT(status_line(result.answer), StartsWith(c.status)) << c.what;
    EXPECT_TRUE(result.closed || c.status.ends_with("200")) << c.what;
  }
  EXPECT_EQ(online(), "true");
  EXPECT_FALSE(app_.finished());
}

TEST_F(HostileClients, AHandlerThatThrowsEndsItsConnectionOnly) {
  start();
  // HTTP/1.1: the connection is closed (not left half-open), the service goes on.
  Exchange result = exchange(app_.port(), "GET /api/services HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.answer, "");
  // HTTP/2: the stream is reset, the connection and the service go on.
  auto h2 = vardel::testing::run_process(
      "/usr/bin/curl", {.args = {"-s", "--http2-prior-knowledge", "--max-time", "10", app_.url("/api/services")}},
      std::chrono::seconds(30));
  EXPECT_NE(h2.exit_status, 0);
  EXPECT_EQ(h2.stdout_text, "");
  EXPECT_EQ(online(), "true");
  EXPECT_FALSE(app_.finished());
}

TEST_F(HostileClients, AnHttp2RequestThatEndsWithTrailersIsAnswered) {
  start();
  auto result = python({"trailers", std::to_string(app_.port()), "/api/update/upload", "hello"});
  EXPECT_EQ(result.stdout_text, "200 5\n") << result.stderr_text;
}

TEST_F(HostileClients, Http2WindowsOpenOnlyAsTheHandlerReadsTheBody) {
  start();
  // The handler holds the request without reading: the client can send its first window and no more.
  auto held = python({"window", std::to_string(app_.port()), "POST", "/api/update/apply", "4"});
  ASSERT_THAT(held.stdout_text, StartsWith("sent=")) << held.stderr_text;
  EXPECT_LE(std::stoul(held.stdout_text.substr(5)), static_cast<unsigned long>(kHttp2StreamWindow));
  // A handler that reads takes it all.
  auto read = python({"window", std::to_string(app_.port()), "POST", "/api/update/upload", "4"});
  EXPECT_EQ(read.stdout_text, "sent=4194304\n") << read.stderr_text;
  // Bodies to a route that refuses them at once: every stream is answered, the service goes on.
  auto refused = python({"refused", std::to_string(app_.port()), "/api/wifi", "2", "5", "8"});
  EXPECT_EQ(refused.stdout_text, "answered=10 statuses=415\n") << refused.stderr_text;
  EXPECT_EQ(online(), "true");
}

// Bodies queued on HTTP/2 streams whose handlers have not read them yet were counted without a
// share (only the windows bounded them, and a client has as many windows as connections): a client
// past its address's share still queued, and the total they made left a newcomer's small POST
// answered 503. Queued bytes are now taken from the share: past it, the stream's body is dropped.
TEST_F(HostileClients, QueuedHttp2BodiesAreTakenFromTheClientsShare) {
  ServerLimits limits;
  limits.body_bytes = {.per_connection = 4 * 1024 * 1024, .per_address = 128 * 1024, .total = 192 * 1024};
  app_.start([this](Service& service) { service.handlers.update_apply = [this](Request) { return wait_at(&gate_); }; },
             limits);
  asio::post(app_.io(), [this] { gate_.expires_at(asio::steady_timer::time_point::max()); });
  auto queued = vardel::testing::start_process(
      "/usr/bin/python3", {.args = {h2_client(), "queue", std::to_string(app_.port()), "POST", "/api/update/apply", "1",
                                    "4", "64"},
                           .env = {{"H2_FROM", "127.0.0.2"}}});
  ASSERT_TRUE(queued->wait_for_output(
      [](const std::string& out, const std::string&) { return out.starts_with("sent=") && out.ends_with("\n"); },
      std::chrono::seconds(120)))
      << queued->stderr_so_far();
  auto power = vardel::testing::run_process(
      "/usr/bin/curl",
      {.args = {"-s", "-w", " %{http_code}", "--max-time", "10", "--interface", "127.0.0.3", "-H",
                "Content-Type: application/json", "-d", R"({"command":"nap"})", app_.url("/api/power")}},
      std::chrono::seconds(30));
  EXPECT_EQ(power.stdout_text, "Unknown power command: nap 422");
  queued.reset();
}

TEST_F(HostileClients, ManyMultiplexedStreamsAreAllAnswered) {
  start();
  auto load = vardel::testing::run_process("/usr/bin/h2load",
                                           {.args = {"-n", "1000", "-c", "10", "-m", "100", app_.url("/api/online")}},
                                           std::chrono::seconds(120));
  EXPECT_THAT(load.stdout_text, HasSubstr("status codes: 1000 2xx")) << load.stdout_text << load.stderr_text;
  EXPECT_EQ(online(), "true");
}

TEST_F(HostileClients, AnEventStreamThatIsNeverReadIsClosedAtTheWriteDeadline) {
  ServerLimits limits;
  limits.progress_timeout = std::chrono::seconds(1);
  start(limits);
  // A small receive buffer: the kernel does not grow it to megabytes that would absorb the stream.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(app_.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  send_all(fd, "GET /api/update/status/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  const ChannelData channel = app_.on_loop([this] { return app_.service().update_channel(); });
  auto has_receivers = [&] { return app_.on_loop([&] { return channel.has_receivers(); }); };
  ASSERT_TRUE(eventually(has_receivers));
  auto arrived = [fd] {
    int bytes = 0;
    ::ioctl(fd, FIONREAD, &bytes);
    return bytes;
  };
  // The client never reads. Each text of 64 KiB is sent once the last one has started to arrive (or
  // the stream has gone), so the stream always has a newer text to write: the sockets fill, its next
  // write makes no progress, and the write deadline ends it.
  const std::string text(64 * 1024, 'u');
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    const int before = arrived();
    app_.on_loop([&] { channel.send(text + std::to_string(i)); });
    ASSERT_TRUE(eventually([&] { return arrived() > before || !has_receivers(); }, std::chrono::seconds(60)));
    closed = !has_receivers();
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(HostileClients, ABodyIsBoundedByTheTimeSpentWaitingForIt) {
  ServerLimits limits;
  limits.body_window = std::chrono::seconds(1);
  limits.body_window_bytes = 1024 * 1024;
  start(limits);
  // A client that sends a byte at a time, however often, is cut off once a window of waiting has
  // brought too little; each byte came well within the read deadline of 60 s.
  int fd = connect_to(app_.port(), std::chrono::seconds(1));
  send_all(fd, "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (::send(fd, "o", 1, MSG_NOSIGNAL) != 1) break;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now(), give_up) << "the trickling body was never cut off";

  // Time the handler spends between reads is not the client's: a body that sits whole in the
  // socket while the handler takes four windows over it is read to its end.
  slow_pause_ = std::chrono::milliseconds(1200);
  const std::string body(48 * 1024, 'b');
  fd = connect_to(app_.port());
  send_all(fd, "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(eventually([this] { return at_gate_.load(); }));
  asio::post(app_.io(), [this] { gate_.cancel(); });
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_THAT(status_line(answer), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + std::to_string(body.size())));
}

asio::awaitable<Response> collect_json(Request request) {
  auto body = co_await read_json_value(request);
  if (!body) co_return std::move(body).error();
  co_return text_response(200, "kept");
}

// Bodies collected whole by handlers on HTTP/2 connections that stay open: the free heap they left
// was checked for only when some connection ended, so memory stayed high for as long as the client
// kept its connections (a PING now and then). Now a handler's end, or bodies given back, schedule
// the check, with the connection still open.
TEST(HostileClientsMemory, HandlersEndingOnAnOpenConnectionScheduleTheMemoryCheck) {
  InProcessService app;
  std::atomic<int> checks{0};
  app.on_memory_check([&] { ++checks; });
  app.start([](Service& service) { service.handlers.power = collect_json; });
  auto client = vardel::testing::start_process(
      "/usr/bin/python3",
      {.args = {h2_client(), "bodies", std::to_string(app.port()), "/api/power", "1", "8", "256", "end"}});
  ASSERT_TRUE(reported_what_it_holds(*client)) << client->stderr_so_far();
  EXPECT_EQ(client->stdout_so_far(), "held=0 statuses=200:8\n");
  // The client holds its connection open.
  EXPECT_TRUE(eventually([&] { return checks > 0; }, std::chrono::seconds(30)));
  client.reset();
  app.stop();
}

// The cap's line follows the repeat rule: the first written as worded, the repeats counted, and the
// count written when the window ends, with no further connection needed.
TEST_F(HostileClients, TheConnectionCapLineFollowsTheRepeatRule) {
  const auto window = vardel::log::repeat_window();
  vardel::log::set_repeat_window(std::chrono::milliseconds(500));
  vardel::testing::LogCapture capture(vardel::log::Level::Warn);
  start();
  std::vector<int> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerAddress + 3; ++i) held.push_back(connect_to(app_.port()));
  const auto tally = [&] {
    return capture.tally(vardel::log::Level::Warn, "hostwarden", "Connection limit reached (");
  };
  EXPECT_TRUE(eventually([&] { return tally().count_lines >= 1; }));
  EXPECT_EQ(tally().written, 1u);
  EXPECT_EQ(tally().occurrences(), 3u);
  for (int fd : held) ::close(fd);
  app_.stop();
  vardel::log::set_repeat_window(window);
}

}  // namespace hostile_clients_test
