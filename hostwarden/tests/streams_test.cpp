// labels: integration hostwarden_streams
// Event channels and their streams on the service in this process, with curl -N as the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "hostwarden/refresh_worker.hpp"
#include "hostwarden/sse.hpp"
#include "hostwarden/tests/in_process_service.hpp"
#include "testing/log_capture.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace streams_test {

using namespace vardel::hostwarden;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::hostwarden::testing::eventually;
using vardel::hostwarden::testing::InProcessService;
using vardel::hostwarden::testing::occurrences;
using vardel::log::Level;
using vardel::testing::LogCapture;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

bool has(const vardel::testing::RunningProcess& client, const std::string& piece) {
  return client.stdout_so_far().find(piece) != std::string::npos;
}

bool waits_for(vardel::testing::RunningProcess& client, const std::string& piece,
               std::chrono::milliseconds limit = 30s) {
  return client.wait_for_output(
      [&](const std::string& out, const std::string&) { return out.find(piece) != std::string::npos; }, limit);
}

// (Named coroutines rather than coroutine lambdas, with each task made before its co_await: g++ 12
// mishandles the parameters and temporaries of the other forms.)
asio::awaitable<std::optional<std::string>> next_piece(Response& response) {
  auto task = response.chunks();
  co_return co_await std::move(task);
}

asio::awaitable<void> read_two(Response r, std::vector<std::optional<std::string>>* out) {
  auto first = next_piece(r);
  out->push_back(co_await std::move(first));
  auto second = next_piece(r);
  out->push_back(co_await std::move(second));
}

asio::awaitable<void> send_all_yielding(ChannelData channel, std::vector<std::string> texts) {
  for (auto& text : texts) {
    auto sending = channel.send_yield(std::move(text));
    co_await std::move(sending);
  }
}

}  // namespace

// ---- the event form ---------------------------------------------------------------------------

TEST(EventFormat, RetryFirstThenOneDataLinePerLine) {
  struct Case {
    std::string text;
    bool first;
    std::string event;
  };
  const Case cases[] = {
      {"null", true, "retry: 1000\ndata: null\n\n"},
      {"\"Downloading\"", false, "data: \"Downloading\"\n\n"},
      {"a\nb", false, "data: a\ndata: b\n\n"},
      {"a\r\nb\rc", false, "data: a\ndata: b\ndata: c\n\n"},
      {"a\n", false, "data: a\ndata: \n\n"},  // EventSource rejoins it as "a\n"
      {"", false, "data: \n\n"},
      {"\n\r\n", false, "data: \ndata: \ndata: \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_event(c.text, c.first), c.event) << c.text;
}

// ---- channels without HTTP ----------------------------------------------------------------------

TEST(ChannelData, SendsCloseAndReceivers) {
  ChannelData channel;
  EXPECT_EQ(*channel.current(), "null");
  EXPECT_FALSE(channel.has_receivers());  // the template receiver does not count
  channel.send("one");                    // kept without any stream
  EXPECT_EQ(*channel.current(), "one");
  {
    Response stream = channel.stream();
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(stream.headers.get("cache-control"), "no-cache");
    EXPECT_TRUE(channel.has_receivers());  // from the stream's creation on
  }
  EXPECT_FALSE(channel.has_receivers());
  Response kept = channel.stream();
  channel.close();
  channel.close();  // idempotent
  EXPECT_TRUE(channel.is_closed());
  EXPECT_FALSE(channel.has_receivers());  // false once closed, whatever the streams
  channel.send("dropped");
  EXPECT_EQ(*channel.current(), "one");

  // A stream on a closed channel delivers the last text once, then ends.
  asio::io_context io;
  std::vector<std::optional<std::string>> pieces;
  asio::co_spawn(io, read_two(std::move(kept), &pieces), asio::detached);
  io.run();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "retry: 1000\ndata: one\n\n");
  EXPECT_EQ(pieces[1], std::nullopt);
}

TEST(ChannelData, SendOnDropSendsUnlessCancelled) {
  ChannelData channel;
  { SendOnDrop guard(channel, "dropped"); }
  EXPECT_EQ(*channel.current(), "dropped");
  {
    SendOnDrop guard(channel, "never");
    SendOnDrop moved(std::move(guard));  // only the new owner sends
    moved.cancel();
  }
  EXPECT_EQ(*channel.current(), "dropped");
  {
    SendOnDrop guard(channel, "moved");
    SendOnDrop moved(std::move(guard));
  }
  EXPECT_EQ(*channel.current(), "moved");
}

// ---- streams over HTTP ---------------------------------------------------------------------------

class Streams : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, StreamTiming timing = {}) {
    service_.start(
        [timing](Service& service) {
          service.handlers.update_status_stream = stream_handler(service.update_channel(), timing);
        },
        limits);
  }
  const ChannelData& update() { return service_.service().update_channel(); }
  void send(std::string text) {
    service_.on_loop([&] { update().send(text); });
  }

  InProcessService service_;
};

TEST_F(Streams, FirstEventAtOnceThenNewerTexts) {
  start();
  auto client = service_.stream("/api/update/status/stream", {"-i"});
  ASSERT_TRUE(waits_for(*client, "retry: 1000\ndata: null\n\n")) << client->stdout_so_far();
  std::string out = client->stdout_so_far();
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("content-type: text/event-stream"));
  EXPECT_THAT(out, HasSubstr("cache-control: no-store"));  // the layer replaces the stream's no-cache
  EXPECT_THAT(out, HasSubstr("Transfer-Encoding: chunked"));

  send("\"Extracting\"\nline two");
  ASSERT_TRUE(waits_for(*client, "\n\ndata: \"Extracting\"\ndata: line two\n\n")) << client->stdout_so_far();
  EXPECT_EQ(occurrences(client->stdout_so_far(), "retry:"), 1u);

  // HTTP/2: the same events in DATA frames.
  auto h2 = service_.stream("/api/update/status/stream", {"--http2-prior-knowledge"});
  ASSERT_TRUE(waits_for(*h2, "retry: 1000\ndata: \"Extracting\"\ndata: line two\n\n")) << h2->stdout_so_far();
  send("\"Done\"");
  EXPECT_TRUE(waits_for(*h2, "data: \"Done\"\n\n"));
  EXPECT_TRUE(waits_for(*client, "data: \"Done\"\n\n"));
}

TEST_F(Streams, KeepAliveAfterSilence) {
  start({}, StreamTiming{.keep_alive = 200ms});
  auto client = service_.stream("/api/update/status/stream");
  ASSERT_TRUE(waits_for(*client, "data: null\n\n:\n\n")) << client->stdout_so_far();
  send("x");
  EXPECT_TRUE(waits_for(*client, "data: x\n\n:\n\n")) << client->stdout_so_far();
}

TEST_F(Streams, PlainSendsSkipToTheNewestWhileSendYieldDeliversEach) {
  start();
  auto client = service_.stream("/api/update/status/stream");
  ASSERT_TRUE(waits_for(*client, "data: null\n\n"));
  service_.on_loop([&] {
    update().send("p1");
    update().send("p2");
    update().send("p3");
  });
  ASSERT_TRUE(waits_for(*client, "data: p3\n\n"));
  EXPECT_FALSE(has(*client, "p1"));
  EXPECT_FALSE(has(*client, "p2"));

  std::promise<void> sent;
  service_.on_loop([&] {
    asio::co_spawn(service_.io(), send_all_yielding(update(), {"y1", "y2", "y3"}),
                   [&sent](std::exception_ptr) { sent.set_value(); });
  });
  sent.get_future().wait();
  ASSERT_TRUE(waits_for(*client, "data: y3\n\n")) << client->stdout_so_far();
  EXPECT_THAT(client->stdout_so_far(), HasSubstr("data: y1\n\ndata: y2\n\ndata: y3\n\n"));
}

TEST_F(Streams, CloseAllEndsEveryStreamAndCurlExitsCleanly) {
  start();
  auto first = service_.stream("/api/update/status/stream");
  auto second = service_.stream("/api/update/status/stream", {"--http2-prior-knowledge"});
  ASSERT_TRUE(waits_for(*first, "data: null\n\n"));
  ASSERT_TRUE(waits_for(*second, "data: null\n\n"));
  send("last");
  service_.on_loop([&] { service_.service().close_all(); });
  auto a = first->wait(20s);
  auto b = second->wait(20s);
  EXPECT_EQ(a.exit_status, 0);
  EXPECT_EQ(b.exit_status, 0);
  EXPECT_THAT(a.stdout_text, HasSubstr("data: last\n\n"));
  // The server still accepts; a new stream on the closed channel delivers the last text once.
  auto late = vardel::testing::run_process(
      "/usr/bin/curl", {.args = {"-s", "-N", "--max-time", "20", service_.url("/api/update/status/stream")}});
  EXPECT_EQ(late.exit_status, 0);
  EXPECT_EQ(late.stdout_text, "retry: 1000\ndata: last\n\n");
}

// A client that never reads, while 1000 texts are sent.
class NonReadingClient : public Streams {
 protected:
  // Connects with a small receive buffer and asks for the stream; reads nothing yet.
  void connect() {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect({asio::ip::make_address("127.0.0.1"), service_.port()});
    std::string get = "GET /api/update/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket_, asio::buffer(get));
    ASSERT_TRUE(eventually([&] { return service_.on_loop([&] { return update().has_receivers(); }); }));
  }

  static std::vector<std::string> thousand_texts() {
    std::vector<std::string> texts;
    for (int i = 1; i <= 1000; ++i) {
      std::string text = "text " + std::to_string(i) + " ";
      text.resize(131072, 'x');
      texts.push_back(std::move(text));
    }
    return texts;
  }

  // Sends 1000 texts of 128 KiB with a loop turn after each, so the stream writes while it can;
  // true when all were sent (the producer never waited for the stalled stream).
  bool send_thousand() {
    std::promise<void> done;
    service_.on_loop([&] {
      asio::co_spawn(service_.io(), send_all_yielding(update(), thousand_texts()),
                     [&done](std::exception_ptr) { done.set_value(); });
    });
    return done.get_future().wait_for(30s) == std::future_status::ready;
  }

  asio::io_context client_io_;
  asio::ip::tcp::socket socket_{client_io_};
};

TEST_F(NonReadingClient, GetsTheNewestTextNotABacklog) {
  start();
  connect();
  ASSERT_TRUE(send_thousand());
  // Now read: what the socket buffers held, then the newest text, and nothing else pending.
  std::string received;
  std::string buffer(65536, '\0');
  socket_.non_blocking(false);
  auto newest_complete = [&] {
    auto at = received.find("data: text 1000 ");
    return at != std::string::npos && received.find("\n\n\r\n", at) != std::string::npos;  // event, chunk end
  };
  while (!newest_complete()) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    ASSERT_FALSE(ec) << ec.message();
    received.append(buffer.data(), n);
  }
  // Only what the kernel's socket buffers took before the write stalled came before the newest.
  const std::size_t events = occurrences(received, "data: text ");
  EXPECT_LT(events, 100u) << "a backlog was delivered";
  EXPECT_EQ(received.substr(received.size() - 4), "\n\n\r\n");  // the newest event was the last one
  socket_.non_blocking(true);
  boost::system::error_code ec;
  socket_.read_some(asio::buffer(buffer), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(service_.on_loop([&] { return update().has_receivers(); }));
}

TEST_F(NonReadingClient, IsClosedAfterTheWriteDeadline) {
  ServerLimits limits;
  limits.progress_timeout = 300ms;
  start(limits);
  connect();
  ASSERT_TRUE(send_thousand());
  // The stalled write ends the stream, and its receiver goes with it.
  EXPECT_TRUE(eventually([&] { return !service_.on_loop([&] { return update().has_receivers(); }); }, 20s));
  std::string buffer(65536, '\0');
  boost::system::error_code ec;
  while (!ec) socket_.read_some(asio::buffer(buffer), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// ---- the refresh worker -------------------------------------------------------------------------

namespace {

struct Producer {
  std::atomic<int> calls{0};
  std::atomic<int> fail_on{0};  // the call that fails (0: none)
};

asio::awaitable<std::expected<std::string, MainError>> produce(Producer* producer) {
  int call = ++producer->calls;
  if (call == producer->fail_on) co_return std::unexpected(MainError::custom("systemctl went away"));
  co_return "{\"pass\":" + std::to_string(call) + "}";
}

}  // namespace

// Subscribes, takes the first event, stays a while, leaves, waits, subscribes again: true when a
// newer value than the current one arrives.
asio::awaitable<bool> arrive_and_leave(RefreshWorker worker, int r) {
  auto executor = co_await asio::this_coro::executor;
  {
    auto subscribing = worker.subscribe();
    Response first = co_await std::move(subscribing);
    auto taking = next_piece(first);
    co_await std::move(taking);
    asio::steady_timer wait(executor, std::chrono::milliseconds(5 * (r % 15)));
    co_await wait.async_wait(asio::use_awaitable);
  }  // left
  asio::steady_timer gap(executor, std::chrono::milliseconds(3 * (r % 20)));
  co_await gap.async_wait(asio::use_awaitable);
  auto subscribing = worker.subscribe();
  Response again = co_await std::move(subscribing);
  auto current = next_piece(again);
  co_await std::move(current);  // the current text
  auto following = next_piece(again);
  auto newer = co_await std::move(following);
  co_return newer && newer->find("data: {\"pass\":") != std::string::npos;
}

class Workers : public ::testing::Test {
 protected:
  void start() {
    service_.start([this](Service& service) {
      worker_.emplace(
          service.services_channel(), [this] { return produce(&producer_); },
          RefreshWorkerOptions{.target = "hostwarden::routes", .name = "services/stream", .pause = 50ms});
      service.handlers.services_stream = worker_->handler();
    });
  }
  bool active() {
    return service_.on_loop([&] { return worker_->active(); });
  }

  LogCapture capture_{Level::Debug};
  Producer producer_;
  InProcessService service_;
  std::optional<RefreshWorker> worker_;
};

TEST_F(Workers, SubscribersShareOneWorkerThatStopsAfterTheLastLeaves) {
  start();
  auto first = service_.stream("/api/services/stream");
  auto second = service_.stream("/api/services/stream");
  // Either client may be the later one to connect (each is a curl process, slow to start on a busy
  // machine) and join past the first passes: it starts at the newest pass, from the same worker.
  ASSERT_TRUE(waits_for(*first, "data: {\"pass\":"));
  EXPECT_THAT(first->stdout_so_far(), StartsWith("retry: 1000\ndata: "));
  ASSERT_TRUE(waits_for(*second, "data: {\"pass\":"));
  EXPECT_EQ(capture_.count(Level::Debug, "hostwarden::routes", "services/stream worker started"), 1u);

  first.reset();  // killed: the server notices at its next write
  second.reset();
  ASSERT_TRUE(capture_.wait_for(Level::Debug, "hostwarden::routes", "services/stream worker stopped", 20s));
  EXPECT_FALSE(active());
  const int calls = producer_.calls;
  // The worker had many pauses' time to run again; it did not.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(producer_.calls, calls);
}

TEST_F(Workers, ASubscriberArrivingAsTheWorkerStopsStillGetsValues) {
  start();
  // Subscribe and leave at staggered instants around the worker's pause, in the loop itself, and
  // check each time that a newer value arrives.
  for (int round = 0; round < 40; ++round) {
    std::promise<bool> got;
    service_.on_loop([&] {
      asio::co_spawn(service_.io(), arrive_and_leave(*worker_, round),
                     [&got](std::exception_ptr e, bool ok) { got.set_value(!e && ok); });
    });
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "round " << round << ": no newer value";
    EXPECT_TRUE(future.get()) << "round " << round;
  }
}

TEST_F(Workers, AFailedPassEndsTheWorkerAndTheNextSubscriberStartsANewOne) {
  producer_.fail_on = 2;
  start();
  auto client = service_.stream("/api/services/stream");
  ASSERT_TRUE(waits_for(*client, "data: {\"pass\":1}"));
  ASSERT_TRUE(capture_.wait_for(Level::Warn, "hostwarden::routes",
                                "services/stream worker failed: CustomError: systemctl went away"));
  EXPECT_FALSE(active());
  EXPECT_FALSE(has(*client, "systemctl went away"));  // not sent to the stream
  auto next = service_.stream("/api/services/stream");
  ASSERT_TRUE(waits_for(*next, "data: {\"pass\":3}"));
  EXPECT_TRUE(waits_for(*client, "data: {\"pass\":3}"));
  EXPECT_EQ(capture_.count(Level::Debug, "hostwarden::routes", "services/stream worker started"), 2u);
}

}  // namespace streams_test
