// labels: integration pusher_client
// cost: 12

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api_client/cloud.hpp"
#include "pusher_client/pusher_client.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace pusher_client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::pusher_client;
using ::testing::StartsWith;
using vardel::log::Level;
using vardel::testing::ChannelScript;
using vardel::testing::FakeChannelServer;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::run_async;
using vardel::testing::run_until;
using vardel::testing::ScriptedReply;
using vardel::testing::ServerFrame;
using vardel::testing::TempDir;

namespace {

constexpr const char* kTarget = "pusher_client";
// Compared with whole received frames, so it has to match the compact wire form exactly.
const std::string kPingFrame = R"({"event":"pusher:ping","data":null})";

// co_spawn needs a result it can default-construct; a client only exists connected.
asio::awaitable<std::optional<std::expected<PusherClient, Error>>> connect_task(std::string base_url,
                                                                                ConnectOptions options) {
  // Both parameters are taken by value, so the coroutine's frame owns them while the attempt runs;
  // a caller may pass a temporary and run the loop only later.
  co_return co_await PusherClient::connect(std::move(base_url), std::move(options));
}

std::expected<PusherClient, Error> connect(asio::io_context& io, const std::string& base_url,
                                           ConnectOptions options = {}) {
  // The 40 s lie above the default handshake bound of 30 s, so a service that does not answer
  // shows up as the client's own timeout error and not as a failure of this helper.
  auto result = run_async(io, connect_task(base_url, std::move(options)), 40s);
  // Two layers can be empty: the outer one when the task did not finish in time, the inner one
  // when it finished without setting a result. Only after both checks is there an expected to move
  // out.
  if (!result || !*result) throw std::runtime_error("connect did not finish");
  return std::move(**result);
}

std::string error_text(const std::expected<PusherClient, Error>& r) { return r ? "connected" : r.error().display(); }

// A client connected to `server` (base URL <server>/app/k), once the server holds the connection.
PusherClient connect_ok(asio::io_context& io, const FakeChannelServer& server, ConnectOptions options = {}) {
  auto client = connect(io, server.url() + "/app/k", std::move(options));
  // Failures are thrown because the fatal ASSERT macros work only in functions returning void.
  // GoogleTest reports an escaping exception as a failure of the running test.
  if (!client) throw std::runtime_error("connect failed: " + client.error().display());
  if (!server.wait_for_connections(server.connections().size())) throw std::runtime_error("no connection");
  return std::move(*client);
}

// Waits for the worker's end through its handle.
JoinResult worker_end(asio::io_context& io, WorkerHandle& handle) {
  // Runs the loop for at most 20 s. Tests with an activity timeout of 120 s rely on this being
  // shorter: a worker that noticed its end only at the next ping would fail here.
  auto result = run_async(io, handle.wait(), 20s);
  if (!result) throw std::runtime_error("the worker did not end");
  return std::move(*result);
}

// Flattens the two layers of a JoinResult into one text. "join: " marks a worker that was
// cancelled or threw, and "success" matches none of the expected errors, so a worker ending
// without an error fails the comparison.
std::string worker_error(const JoinResult& r) {
  if (!r) return "join: " + r.error().display();
  if (*r) return "success";
  return r->error().display();
}

// Runs the loop until `rx` holds an event (the worker delivers it), and takes it.
std::optional<PusherEvent> next_event(asio::io_context& io, vardel::async::QueueReceiver<PusherEvent>& rx) {
  // The loop runs only inside helpers like this one. Between two calls the worker stands still,
  // which lets tests bind listeners or look into queues without racing it.
  auto event = run_async(io, rx.receive(), 10s);
  if (!event) return std::nullopt;
  return std::move(*event);
}

// The timeout is a text, not a number, so that scripts can also greet with values like "-1" or
// "1.5" that an unsigned integer cannot hold.
ChannelScript with_timeout(std::string secs) {
  ChannelScript script;
  script.activity_timeout = std::move(secs);
  return script;
}

}  // namespace

// ---- connecting ----------------------------------------------------------------------------------

TEST(PusherClientConnect, AppendsTheProtocolToTheBaseUrlAndReadsTheGreeting) {
  // Created before the client, since the "Connecting to" line is logged during connect().
  LogCapture logs;
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect(io, server.url() + "/app/abc123");
  ASSERT_TRUE(client) << error_text(client);
  EXPECT_EQ(client->connection(), (PusherConnection{"123.456", 120}));
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.connections()[0].target, "/app/abc123?protocol=7&client=tarn&version=1.0");
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            "Connecting to " + server.url() + "/app/abc123?protocol=7&client=tarn&version=1.0"));
  EXPECT_TRUE(
      logs.contains(Level::Info, kTarget, "Pusher Client connection successful (socket: 123.456, timeout: 120)"));
  // The worker is a task of its own, so its first log line may come only when the loop runs again
  // after connect() has returned.
  EXPECT_TRUE(run_until(
      io, [&] { return logs.contains(Level::Debug, kTarget, "Starting worker thread..."); }, 5s));
}

TEST(PusherClientConnect, PassesOverFramesBeforeTheGreeting) {
  ChannelScript script;
  // In turn: another event, JSON that is no object, an object without an event name, a binary
  // frame and a ping. While the greeting is awaited none of them is an error.
  script.before_greeting = {ServerFrame::text(R"({"event":"other","data":"x"})"), ServerFrame::text(R"([1,2])"),
                            ServerFrame::text(R"({"data":"no event"})"), ServerFrame::binary("\x01\x02"),
                            ServerFrame::ping("p")};
  // Differs from the fake's usual "123.456", so the value checked at the end can only come from
  // this greeting.
  script.socket_id = "9.9";
  FakeChannelServer server(script);
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  EXPECT_EQ(client.connection().socket_id, "9.9");
}

TEST(PusherClientConnect, FailuresBeforeTheGreeting) {
  struct Case {
    const char* name;
    ChannelScript script;
    Error::Kind kind;
    std::string display;  // exact, or a prefix when it ends in "*"
  };
  // Builds a default script with one change applied, so that each case differs from a working
  // greeting in a single point.
  auto script = [](auto change) {
    ChannelScript s;
    change(s);
    return s;
  };
  // The greeting's data has to be a text holding JSON; the same members as a plain object are
  // refused, and the error quotes the whole event. Timeouts of -1 and 1.5 pass as JSON but fail
  // when the data is decoded. A refused upgrade fails earlier, in the websocket handshake, and so
  // has another kind.
  const std::vector<Case> cases = {
      {"data as object", script([](ChannelScript& s) { s.greeting = ChannelScript::Greeting::DataAsObject; }),
       Error::Kind::ConnectionError,
       R"(ConnectionError: Expected 'data' in event 'pusher:connection_established': )"
       R"({"data":{"activity_timeout":120,"socket_id":"123.456"},"event":"pusher:connection_established"})"},
      {"not json", script([](ChannelScript& s) { s.greeting = ChannelScript::Greeting::NotJson; }),
       Error::Kind::JsonError, "JsonError: *"},
      {"close frame", script([](ChannelScript& s) { s.greeting = ChannelScript::Greeting::Close; }),
       Error::Kind::ConnectionError, "ConnectionError: WebSocket unexpectedly closed"},
      {"negative timeout", script([](ChannelScript& s) { s.activity_timeout = "-1"; }), Error::Kind::JsonError,
       "JsonError: *"},
      {"fractional timeout", script([](ChannelScript& s) { s.activity_timeout = "1.5"; }), Error::Kind::JsonError,
       "JsonError: *"},
      {"upgrade refused", script([](ChannelScript& s) { s.refuse_status = 403; }), Error::Kind::WebsocketError,
       "WebsocketError: websocket handshake: *"},
  };
  for (const auto& c : cases) {
    // Server and loop are new for each case, so no connection or pending work carries over into
    // the next one.
    FakeChannelServer server(c.script);
    asio::io_context io{1};
    auto client = connect(io, server.url() + "/app/k");
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind(), c.kind) << c.name << ": " << client.error().display();
    if (c.display.ends_with('*')) {
      // Cuts the star off before comparing: "JsonError: *" is checked as the prefix "JsonError: ",
      // which leaves the JSON parser's wording open.
      EXPECT_THAT(client.error().display(), StartsWith(c.display.substr(0, c.display.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(client.error().display(), c.display) << c.name;
    }
  }
}

TEST(PusherClientConnect, RefusedUpgradeNamesTheStatus) {
  ChannelScript script;
  script.refuse_status = 403;
  FakeChannelServer server(script);
  asio::io_context io{1};
  auto client = connect(io, server.url() + "/app/k");
  ASSERT_FALSE(client);
  // Only the status is looked for; the text around it is not pinned here.
  EXPECT_THAT(client.error().display(), ::testing::HasSubstr("HTTP 403"));
}

TEST(PusherClientConnect, AServiceThatNeverGreetsIsGivenUpOnAtTheTimeout) {
  ChannelScript script;
  script.greeting = ChannelScript::Greeting::None;
  FakeChannelServer server(script);
  asio::io_context io{1};
  ConnectOptions options;
  // Shortened from the default 30 s. The upgrade succeeds and only the greeting is missing, so the
  // bound has to cover the wait after the handshake as well.
  options.handshake_timeout = 300ms;
  auto client = connect(io, server.url() + "/app/k", options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "ConnectionError: Timed out waiting for pusher:connection_established");
  EXPECT_TRUE(server.wait_for_end()) << "the socket is closed on expiry";
}

TEST(PusherClientConnect, CancellingTheCallerEndsTheAttempt) {
  ChannelScript script;
  // Without a greeting the attempt stays pending, so there is something left to cancel.
  script.greeting = ChannelScript::Greeting::None;
  FakeChannelServer server(script);
  asio::io_context io{1};
  asio::cancellation_signal cancel;
  auto outcome = vardel::testing::spawn(io, connect_task(server.url() + "/app/k", {}), cancel.slot());
  // Cancelling only once the server has seen the connection makes sure that an attempt under way
  // is ended, not one that has yet to start.
  ASSERT_TRUE(run_until(
      io, [&] { return !server.connections().empty(); }, 10s));
  // Asio's coroutines react by default to terminal cancellation only; a weaker type would leave
  // the attempt waiting for its timeout.
  cancel.emit(asio::cancellation_type::terminal);
  // Well before the 30 s bound of the greeting, and the socket is closed.
  ASSERT_TRUE(run_until(
      io, [&] { return outcome->finished; }, 10s));
  EXPECT_TRUE(run_until(
      io, [&] { return server.connections().at(0).ended; }, 10s));
}

TEST(PusherClientConnect, NoServiceIsAWebsocketError) {
  std::uint16_t port = 0;
  {
    // The server is started only to learn a port that was free a moment ago. It is gone at the end
    // of the block, so the connect below is refused.
    FakeChannelServer gone;
    port = gone.port();
  }
  asio::io_context io{1};
  auto client = connect(io, "ws://127.0.0.1:" + std::to_string(port) + "/app/k");
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().display(), StartsWith("WebsocketError: connect: "));
  // parse_ws_url accepts no http scheme. The failure names the stage "url", which tells a bad
  // address from a service that cannot be reached.
  auto bad = connect(io, "http://127.0.0.1:1/app/k");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().display(), StartsWith("WebsocketError: url: "));
}

TEST(PusherClientConnect, WssVerifiesThePeerAgainstTheGivenCa) {
  TempDir dir;
  const auto certs = vardel::testing::make_test_certificates(dir.path());
  TempDir other_dir;
  // A second, unrelated set in a directory of its own; its CA did not sign the certificate that
  // the server shows.
  const auto other = vardel::testing::make_test_certificates(other_dir.path());
  FakeChannelServer server(certs);
  asio::io_context io{1};

  ConnectOptions trusted;
  trusted.test_ca_file = certs.ca_file;
  auto client = connect(io, server.url() + "/app/k", trusted);
  ASSERT_TRUE(client) << error_text(client);
  EXPECT_EQ(client->connection().socket_id, "123.456");

  ConnectOptions unknown;
  unknown.test_ca_file = other.ca_file;
  auto refused = connect(io, server.url() + "/app/k", unknown);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(), StartsWith("WebsocketError: tls handshake: "));
  // The one connection is the first, accepted client. The second attempt ended in the TLS
  // handshake, before any upgrade request could be sent.
  EXPECT_EQ(server.connections().size(), 1u) << "no websocket upgrade over an unverified peer";
}

TEST(PusherClientConnect, WssVerifiesTheHostNameInThePeersCertificate) {
  TempDir dir;
  const auto certs = vardel::testing::make_test_certificates(dir.path());
  FakeChannelServer server(certs);  // a certificate for localhost, 127.0.0.1 and ::1
  asio::io_context io{1};
  ConnectOptions trusted;
  trusted.test_ca_file = certs.ca_file;
  // "127.1" reaches 127.0.0.1 but is a name the certificate does not hold.
  auto refused = connect(io, "wss://127.1:" + std::to_string(server.port()) + "/app/k", trusted);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(), StartsWith("WebsocketError: tls handshake: "));
  // Same server and same CA, but now an address that the certificate holds. This shows that the
  // refusal above was about the name alone.
  auto by_address = connect(io, "wss://127.0.0.1:" + std::to_string(server.port()) + "/app/k", trusted);
  ASSERT_TRUE(by_address) << error_text(by_address);
  EXPECT_EQ(server.connections().size(), 1u) << "no websocket upgrade over a peer of another name";
}

TEST(PusherClientConnect, ActivityTimeoutIsClampedWithAWarning) {
  LogCapture logs;
  FakeChannelServer server(with_timeout("99999999999"));
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  // connection() keeps the value as the service sent it. Only the worker's ping period is clamped,
  // here to 86400 s.
  EXPECT_EQ(client.connection().activity_timeout, 99999999999u);
  EXPECT_TRUE(
      logs.contains(Level::Warn, kTarget, "Activity timeout of 99999999999 s is out of range; pinging every 86400 s"));

  // 0 would ping in a busy loop: one ping a second at most.
  FakeChannelServer zero(with_timeout("0"));
  // Taken before connecting, so the lower bounds below hold however long the connect takes: pings
  // clamped to one a second cannot arrive sooner than 1 s and 2 s from here.
  const auto start = std::chrono::steady_clock::now();
  auto fast = connect(io, zero.url() + "/app/k");
  ASSERT_TRUE(fast) << error_text(fast);
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Activity timeout of 0 s is out of range; pinging every 1 s"));
  ASSERT_TRUE(run_until(
      io, [&] { return zero.received().size() >= 2; }, 10s));
  const auto record = zero.connections().at(0);
  EXPECT_GE(record.frame_times.at(0) - start, 1s);
  EXPECT_GE(record.frame_times.at(1) - start, 2s);
}

// ---- the worker ------------------------------------------------------------------------------------

TEST(PusherClientWorker, PingsEveryActivityTimeoutAndPongsKeepItAlive) {
  LogCapture logs;
  FakeChannelServer server(with_timeout("1"));
  asio::io_context io{1};
  const auto start = std::chrono::steady_clock::now();
  auto client = connect_ok(io, server);
  auto handle = client.worker_handle();
  ASSERT_TRUE(handle);
  // Binding after connect() misses no pong: the loop is not running at this point, and the first
  // ping is due only after a second.
  auto pong = client.bind("pusher:pong");
  // Three pings, each answered: the pong deadline never passes.
  ASSERT_TRUE(run_until(
      io, [&] { return server.received().size() >= 3; }, 15s));
  const auto record = server.connections().at(0);
  // Ping i is due no earlier than i + 1 seconds after the start: 1 s for the first, 3 s for the
  // third. Only lower bounds are checked, so a slow machine does not fail the test.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record.frames.at(i), kPingFrame);
    EXPECT_GE(record.frame_times.at(i) - start, std::chrono::seconds(i + 1)) << "ping " << i;
  }
  auto event = next_event(io, pong);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "pusher:pong");
  EXPECT_FALSE(handle->finished());
  bool ping_logged = false;
  // Only the beginning of the message is compared; what follows "PING: " is left open.
  for (const auto& e : logs.events_for(kTarget))
    ping_logged |= e.level == Level::Debug && e.message.starts_with("PING: ");
  EXPECT_TRUE(ping_logged);
}

TEST(PusherClientWorker, AnUnansweredPingEndsTheWorker) {
  ChannelScript script = with_timeout("1");
  script.answer_pings = false;
  FakeChannelServer server(script);
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto handle = client.worker_handle();
  ASSERT_TRUE(handle);
  // A ping that moved the deadline at every period would keep a silent peer alive for ever.
  const auto end = worker_end(io, *handle);
  EXPECT_EQ(worker_error(end), "ConnectionError: Websocket ping timed out - server not responding");
  EXPECT_TRUE(server.wait_for_end()) << "the connection is closed with the worker";
  ASSERT_GE(server.received().size(), 1u);
  // The first ping goes out after 1 s and its deadline passes a second later, just when the second
  // ping is due. One or two pings are therefore possible; a third would mean that a later ping had
  // moved the deadline.
  EXPECT_LE(server.received().size(), 2u);
}

TEST(PusherClientWorker, APeerThatGoesSilentIsNoticed) {
  FakeChannelServer server(with_timeout("1"));
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto handle = client.worker_handle();
  // Two pings prove that the connection worked before. The silence thus begins on a live
  // connection, unlike in the test above, where no ping is ever answered.
  ASSERT_TRUE(run_until(
      io, [&] { return server.received().size() >= 2; }, 10s));
  server.go_silent();
  EXPECT_EQ(worker_error(worker_end(io, *handle)), "ConnectionError: Websocket ping timed out - server not responding");
}

TEST(PusherClientWorker, ListenersGetEventsOfTheirExactName) {
  LogCapture logs;
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  // All listeners are bound before the server sends anything, because a listener gets only the
  // events that come after its binding.
  auto exact = client.bind("location-message");
  auto other_case = client.bind("Location-Message");
  auto first = client.bind("dup");
  auto second = client.bind("dup");
  auto errors = client.bind("pusher:error");
  auto succeeded = client.bind("pusher_internal:subscription_succeeded");

  // send_event sends the data as a JSON text, send_event_raw puts the given JSON in as it stands.
  // The checks below differ accordingly: Json(...) for the text here, Json::parse(...) for the
  // object of "dup".
  server.send_event("location-message", "private-1", R"({"info":1})");
  server.send_event_raw("dup", "private-1", R"({"n":1})");
  server.send_event_raw("pusher:error", "", R"({"code":"4201","message":"Pong reply not received"})");
  server.send_event("pusher_internal:subscription_succeeded", "private-1", "{}");
  // Two channels confirmed at once are two events, each written.
  server.send_event("pusher_internal:subscription_succeeded", "private-1.CART", "{}");

  auto location = next_event(io, exact);
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, (PusherEvent{"location-message", vardel::utils::Json(R"({"info":1})"), "private-1"}));
  // Both listeners of the same name must hold the event; taking it from the first leaves the
  // second one's copy in place.
  for (auto* rx : {&first, &second}) {
    auto copy = next_event(io, *rx);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->data, vardel::utils::Json::parse(R"({"n":1})"));
  }
  auto error = next_event(io, errors);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->event, "pusher:error");
  auto ok = next_event(io, succeeded);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(next_event(io, succeeded));
  // Every event came in order, so the one for the other letter case would be there by now.
  EXPECT_FALSE(other_case.try_receive());
  EXPECT_TRUE(logs.contains(Level::Error, kTarget, "Pusher Error [4201]: Pong reply not received"));
  // The count, unlike contains(), would show it if the second of two equal messages were
  // swallowed.
  EXPECT_EQ(logs.count(Level::Info, kTarget, "Subscription Succeeded"), 2u);
}

TEST(PusherClientWorker, IncomingEventsAreNeitherLostNorReordered) {
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto rx = client.bind("n");
  // Many more than the reader holds ahead, while the worker is also busy sending.
  for (int i = 0; i < 200; ++i) {
    server.send_event_raw("n", "c", std::to_string(i));
    // emit() only queues, and the loop does not run during this loop. All 200 outgoing events
    // therefore wait for the worker while the incoming ones pile up on the connection.
    ASSERT_TRUE(client.emit(PusherEvent{"client-e", i}));
  }
  // The listener holds 8 events, so for 200 of them the reading stops and resumes many times as
  // events are taken. An event lost or swapped at such a point breaks the count.
  for (int i = 0; i < 200; ++i) {
    auto event = next_event(io, rx);
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(event->data, i);
  }
  // The outgoing side must be complete too: holding back the reading must not cost queued sends.
  ASSERT_TRUE(run_until(
      io, [&] { return server.received().size() >= 200; }, 10s));
}

TEST(PusherClientWorker, ADroppedClientLeavesTheWorkerRunning) {
  FakeChannelServer server;
  asio::io_context io{1};
  // Handle and receiver live outside the block, so that they survive the client that is destroyed
  // at its end.
  std::optional<WorkerHandle> handle;
  std::optional<vardel::async::QueueReceiver<PusherEvent>> rx;
  {
    auto client = connect_ok(io, server);
    rx.emplace(client.bind("kept"));
    // This receiver dies with the block. Its event is sent before the one for "kept", so "kept"
    // arriving shows that a listener without a receiver does not hold the worker up.
    auto dropped = client.bind("dropped");
    auto taken = client.worker_handle();
    ASSERT_TRUE(taken);
    handle.emplace(std::move(*taken));
  }
  server.send_event("dropped", "c", "x");
  server.send_event("kept", "c", "y");
  auto event = next_event(io, *rx);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, "y");
  EXPECT_FALSE(handle->finished());
  server.drop();
  // Ending the connection is the way to end this worker: the client that could have cancelled it
  // is gone, and the handle is only waited on.
  EXPECT_THAT(worker_error(worker_end(io, *handle)), StartsWith("ConnectionError: Websocket receive error: "));
}

TEST(PusherClientWorker, AListenerHoldsAtMostItsBoundAndHoldsTheReadingBack) {
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto rx = client.bind("n");
  auto other = client.bind("o");
  for (int i = 0; i < 100; ++i) server.send_event_raw("n", "c", std::to_string(i));
  server.send_event_raw("o", "c", "1");
  // The listener is full and the worker holds the next event: the event of the other name, behind
  // them on the connection, is not read either (a generous while for eight small events to come).
  vardel::testing::run_for(io, 1500ms);
  // try_receive() does not run the loop, so the worker cannot refill the queue between two takes.
  // The count is exactly what the listener held: 8, with the other 92 events still behind it.
  std::vector<int> held;
  for (auto e = rx.try_receive(); e; e = rx.try_receive()) held.push_back(e->data.get<int>());
  EXPECT_EQ(held.size(), kListenerQueueEvents);
  EXPECT_FALSE(other.try_receive());
  // Made room for: the rest comes, in order, and so does the other event.
  for (int i = static_cast<int>(held.size()); i < 100; ++i) {
    // next_event runs the loop, so each event taken makes room and lets the worker go on reading.
    // The index starts at the number already taken, so a gap at the restart would be seen.
    auto event = next_event(io, rx);
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(event->data, i);
  }
  EXPECT_TRUE(next_event(io, other));
}

TEST(PusherClientWorker, AStuckPeerEndsTheWorkerWithinTheActivityTimeout) {
  struct Case {
    const char* name;
    std::function<void(FakeChannelServer&)> stick;
    std::string error;  // the start of the worker's error
  };
  const Case cases[] = {
      // The pongs and pings fill the socket: the worker's own ping cannot be written.
      {"pings, then no more reading",
       [](FakeChannelServer& s) {
         // The reading has to stop before the flood starts: only then do the client's answers stay
         // in the socket buffers until nothing more can be written.
         s.stop_reading();
         // Each frame is a ping with 125 bytes of payload, the most a control frame may carry. A
         // websocket peer has to answer each ping with a pong of the same payload, which fills the
         // way back quickly.
         s.flood([](std::uint64_t) { return ServerFrame::raw("\x89\x7d" + std::string(125, 'p')); });
       },
       "ConnectionError: Websocket "},
      // The client fails the connection and waits for the peer's end, which never comes.
      {"reserved opcode, then silence",
       [](FakeChannelServer& s) {
         s.stop_reading();
         // The length is given explicitly because the second byte is zero; a string built from the
         // literal alone would end before it.
         s.send(ServerFrame::raw(std::string("\xFB\x00", 2)));
       },
       "ConnectionError: Websocket receive error: "},
  };
  for (const Case& c : cases) {
    FakeChannelServer server(with_timeout("1"));
    asio::io_context io{1};
    // Shortened from the default 5 s. In the second case the client waits this long for the peer
    // to end its side before it closes the socket.
    auto client = connect_ok(io, server, {.close_timeout = 500ms});
    auto handle = client.worker_handle();
    ASSERT_TRUE(handle);
    const auto start = std::chrono::steady_clock::now();
    c.stick(server);
    // For the flood only the common beginning is expected, since either the blocked write or the
    // missed pong may be noticed first.
    EXPECT_THAT(worker_error(worker_end(io, *handle)), StartsWith(c.error)) << c.name;
    // Generous against an activity timeout of 1 s and a close timeout of 500 ms, yet below the 20
    // s of worker_end, so a late end is told apart from none at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(PusherClientWorker, AnUndecodablePusherErrorEndsTheWorker) {
  // The first data has a number as its code, the second is a JSON text holding an otherwise valid
  // object. read_pusher_error refuses both.
  for (const char* data : {R"({"code":4009,"message":"Unauthorized"})", R"("{\"code\":\"4009\",\"message\":\"x\"}")"}) {
    FakeChannelServer server;
    asio::io_context io{1};
    auto client = connect_ok(io, server);
    auto handle = client.worker_handle();
    server.send_event_raw("pusher:error", "", data);
    const auto end = worker_end(io, *handle);
    // Two layers again: the join itself succeeds, since the worker was neither cancelled nor
    // threw, and the error is in the worker's own result.
    ASSERT_TRUE(end) << data;
    ASSERT_FALSE(*end) << data;
    EXPECT_EQ(end->error().kind(), Error::Kind::JsonError) << data << ": " << end->error().display();
  }
}

TEST(PusherClientWorker, UnexpectedFramesAreWarnedAboutAndPassedOver) {
  LogCapture logs;
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto rx = client.bind("after");
  server.send(ServerFrame::binary("\x01\x02\xff"));
  server.send(ServerFrame::ping("hi"));
  server.send(ServerFrame::text("not json"));
  server.send_event("after", "c", "x");
  // Events are handled in order, so once this one has arrived the three frames before it have been
  // dealt with and their log lines are written.
  ASSERT_TRUE(next_event(io, rx));
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Received unexpected message: Binary(3 bytes: [01 02 ff])"));
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Received unexpected message: Ping([68 69])"));
  bool parse_logged = false;
  for (const auto& e : logs.events_for(kTarget)) {
    // Compares the start and the end of the message and leaves out the JSON parser's wording in
    // between.
    parse_logged |= e.level == Level::Error && e.message.starts_with("Failed to parse message as 'PusherEvent': ") &&
                    e.message.ends_with(". Message: \"not json\"");
  }
  EXPECT_TRUE(parse_logged);
}

TEST(PusherClientWorker, AMessageOverTheLimitEndsTheWorker) {
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto rx = client.bind("big");
  auto handle = client.worker_handle();
  // The whole frame counts: event name, keys and quotes take less than 100 bytes.
  server.send_event("big", "c", std::string(kMaxMessageBytes - 100, 'x'));
  auto event = next_event(io, rx);
  ASSERT_TRUE(event);
  // 1,048,576 - 100 = 1,048,476 characters, which together with the rest of the frame stay within
  // the limit. In the next message the data alone has 1,048,576, so the keys and quotes around it
  // take the frame over.
  EXPECT_EQ(event->data.get_ref<const std::string&>().size(), kMaxMessageBytes - 100);
  server.send_event("big", "c", std::string(kMaxMessageBytes, 'x'));
  EXPECT_THAT(worker_error(worker_end(io, *handle)), StartsWith("ConnectionError: Websocket receive error: "));
}

TEST(PusherClientWorker, ThePeerEndingTheConnectionEndsTheWorkerAtOnce) {
  // activity_timeout 120: the end must not wait for the next ping.
  for (const bool close_frame : {true, false}) {
    FakeChannelServer server;
    asio::io_context io{1};
    auto client = connect_ok(io, server);
    auto handle = client.worker_handle();
    if (close_frame) {
      server.close();  // nothing more comes in: the next ping (sent at once) finds the connection gone
    } else {
      server.drop();
    }
    // The stage in the error tells how the end was found: after a close frame it is a send that
    // fails, after a dropped connection the pending receive.
    EXPECT_THAT(worker_error(worker_end(io, *handle)),
                StartsWith(close_frame ? "ConnectionError: Websocket send error: "
                                       : "ConnectionError: Websocket receive error: "));
  }
}

TEST(PusherClientWorker, AfterTheWorkerEndsNothingCanBeQueued) {
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto handle = client.worker_handle();
  server.drop();
  // Only the end matters here, not its error. emit() is refused once the worker has ended, so the
  // check has to wait for that.
  worker_end(io, *handle);
  auto sent = client.emit(PusherEvent{"client-x", 1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "SendError: channel closed");
  // The refused event comes back inside the error, so a caller can keep it and send it again over
  // a new client.
  ASSERT_NE(sent.error().unsent_event(), nullptr);
  EXPECT_EQ(sent.error().unsent_event()->event, "client-x");
}

TEST(PusherClientWorker, EmittedEventsGoOutInOrder) {
  LogCapture logs;
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  // All 20 are queued before the loop runs once, so the outgoing queue has to take them without a
  // worker draining it.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.emit(PusherEvent{"client-e", i}));
  ASSERT_TRUE(run_until(
      io, [&] { return server.received().size() >= 20; }, 10s));
  const auto frames = server.received();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(frames.at(i), R"({"event":"client-e","data":)" + std::to_string(i) + "}");
  EXPECT_TRUE(logs.contains(Level::Trace, kTarget, R"(SENT: PusherEvent { event: "client-e", data: 0 })"));
}

// ---- worker handle and disconnect ----------------------------------------------------------------

TEST(PusherClientLifecycle, DisconnectCancelsTheWorkerOnlyWhileTheClientHoldsIt) {
  FakeChannelServer server;
  asio::io_context io{1};
  {
    auto client = connect_ok(io, server);
    auto handle = client.worker_handle();
    ASSERT_TRUE(handle);
    auto again = client.worker_handle();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "WorkerError: No worker to join");
    // The handle was taken above, so this call has no worker to cancel and must change nothing.
    client.disconnect();
    // The worker runs on: it still sends what is queued.
    ASSERT_TRUE(client.emit(PusherEvent{"client-still", nullptr}));
    // A frame reaching the server is the proof that the worker lives; a successful emit() alone
    // would show only that the queue is open.
    ASSERT_TRUE(run_until(
        io, [&] { return server.received().size() >= 1; }, 10s));
    EXPECT_FALSE(handle->finished());
    EXPECT_FALSE(server.connections().at(0).ended);
  }
  {
    // The first worker still runs, since dropping the client and the handle does not end it. Its
    // connection stays at index 0 on the server and this one gets index 1.
    auto client = connect_ok(io, server);
    client.disconnect();
    ASSERT_TRUE(run_until(
        io, [&] { return server.connections().at(1).ended; }, 10s));
    ASSERT_TRUE(run_until(
        io,
        [&] {
          // Polled, because the outgoing queue closes only when the cancelled worker has gone,
          // which takes some turns of the loop. An emit() that still succeeds meanwhile just
          // queues an event that must not go out, as the check on the frames confirms.
          return !client.emit(PusherEvent{"client-late", nullptr});
        },
        10s));
    EXPECT_EQ(server.connections().at(1).frames.size(), 0u);
  }
}

// ---- subscribing ---------------------------------------------------------------------------------

TEST(PusherClientSubscribe, AuthorisesAtTheCloudAndQueuesTheExactFrame) {
  LogCapture logs;
  FakeChannelServer server;
  FakeHttpPeer cloud;
  // The "auth" text is handed on to the channel service unchanged; the expected frame below
  // contains it as it stands here.
  cloud.push(ScriptedReply::with(200, R"({"auth":"app-key:c0ffee"})", {{"Content-Type", "application/json"}}));
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto succeeded = client.bind("pusher_internal:subscription_succeeded");

  auto result = run_async(io, client.subscribe("42", "tok-1", vardel::api_client::CloudClient(cloud.url())));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().display();
  // subscribe() finishes when the frame is queued, not when it is sent, so the loop has to run on
  // until the server has it.
  ASSERT_TRUE(run_until(
      io, [&] { return server.received().size() >= 1; }, 10s));
  EXPECT_EQ(server.received().at(0),
            R"({"event":"pusher:subscribe","data":{"auth":"app-key:c0ffee","channel":"private-42"}})");

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/broadcasting/auth");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("x-request-with"), "XMLHttpRequest");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The socket id is the one from the greeting and ties the authorisation to this connection. The
  // channel already carries its "private-" prefix, just as in the subscribe frame.
  EXPECT_EQ(requests[0].body, "channel_name=private-42&socket_id=123.456");
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Subscribing to channel private-42"));

  auto ok = next_event(io, succeeded);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Subscription Succeeded"));
}

TEST(PusherClientSubscribe, TheServicesRefusalArrivesAsAPusherError) {
  LogCapture logs;
  FakeHttpPeer cloud;
  // A default reply instead of a pushed one, because both rounds of the loop ask the same cloud
  // peer.
  cloud.set_default(ScriptedReply::with(200, R"({"auth":"a"})"));
  for (const auto answer : {ChannelScript::SubscribeAnswer::ErrorText, ChannelScript::SubscribeAnswer::ErrorNumber}) {
    ChannelScript script;
    script.subscribe = answer;
    FakeChannelServer server(script);
    asio::io_context io{1};
    auto client = connect_ok(io, server);
    auto errors = client.bind("pusher:error");
    auto handle = client.worker_handle();
    auto result = run_async(io, client.subscribe("1", "tok", vardel::api_client::CloudClient(cloud.url())));
    // Success here means only that the cloud gave an "auth" and the frame was queued. The
    // service's refusal can come only afterwards, as an event.
    ASSERT_TRUE(result && *result);
    if (answer == ChannelScript::SubscribeAnswer::ErrorText) {
      // Logged and handed on; the worker goes on.
      ASSERT_TRUE(next_event(io, errors));
      EXPECT_TRUE(logs.contains(Level::Error, kTarget, "Pusher Error [4009]: Unauthorized"));
      ASSERT_TRUE(client.emit(PusherEvent{"client-after", nullptr}));
      // Two frames: the subscribe message and the event emitted after the refusal.
      ASSERT_TRUE(run_until(
          io, [&] { return server.received().size() >= 2; }, 10s));
      EXPECT_FALSE(handle->finished());
    } else {
      // The same refusal with a numeric code cannot be decoded, so it ends the worker instead of
      // reaching the listeners.
      const auto end = worker_end(io, *handle);
      ASSERT_TRUE(end);
      ASSERT_FALSE(*end);
      EXPECT_EQ(end->error().kind(), Error::Kind::JsonError) << end->error().display();
    }
  }
}

TEST(PusherClientSubscribe, RefusedAuthorisationQueuesNothing) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string display;  // prefix
  };
  // The answer's body decides, not its status: a 403 with JSON is reported for its missing "auth",
  // a 200 with a number there fails the same way, and the 500 page fails because it is no JSON.
  const std::vector<Case> cases = {
      {"error status without auth", ScriptedReply::with(403, R"({"message":"Forbidden"})"),
       R"(ConnectionError: Expected 'auth' in response: {"message":"Forbidden"})"},
      {"auth not a text", ScriptedReply::with(200, R"({"auth":5})"),
       R"(ConnectionError: Expected 'auth' in response: )"},
      {"html page", ScriptedReply::with(500, "<html><body>Server Error</body></html>"), "JsonError: "},
  };
  // One client serves all the cases, so a subscribe frame queued by mistake in one of them would
  // reach the server before the marker at the end.
  FakeChannelServer server;
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  FakeHttpPeer cloud;
  for (const auto& c : cases) {
    cloud.push(c.reply);
    auto result = run_async(io, client.subscribe("42", "tok", vardel::api_client::CloudClient(cloud.url())));
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(*result) << c.name;
    EXPECT_THAT(result->error().display(), StartsWith(c.display)) << c.name;
  }
  // No answer at all (nothing listens there).
  std::uint16_t closed_port = 0;
  {
    // Used only to get a port on which nothing listens once the block has ended.
    FakeHttpPeer gone;
    closed_port = gone.port();
  }
  auto unreachable = run_async(
      io, client.subscribe("42", "tok",
                           vardel::api_client::CloudClient("http://127.0.0.1:" + std::to_string(closed_port))));
  ASSERT_TRUE(unreachable);
  ASSERT_FALSE(*unreachable);
  EXPECT_THAT(unreachable->error().display(), StartsWith("ApiError: RequestError: "));
  // Only the marker goes out: none of the refused subscriptions was queued.
  ASSERT_TRUE(client.emit(PusherEvent{"client-marker", nullptr}));
  ASSERT_TRUE(run_until(
      io, [&] { return server.received().size() >= 1; }, 10s));
  // The whole list is compared. Queued events go out in order, so a frame from a refused
  // subscription would stand before the marker.
  EXPECT_EQ(server.received(), std::vector<std::string>{R"({"event":"client-marker","data":null})"});
}

TEST(PusherClientSubscribe, AfterTheWorkerEndedSubscribeIsASendError) {
  FakeChannelServer server;
  FakeHttpPeer cloud;
  cloud.set_default(ScriptedReply::with(200, R"({"auth":"a"})"));
  asio::io_context io{1};
  auto client = connect_ok(io, server);
  auto handle = client.worker_handle();
  server.drop();
  worker_end(io, *handle);
  // The cloud is still asked and still answers; it is the queueing afterwards that fails. The
  // error is therefore a SendError and not one of the authorisation.
  auto result = run_async(io, client.subscribe("7", "tok", vardel::api_client::CloudClient(cloud.url())));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), Error::Kind::SendError);
  ASSERT_NE(result->error().unsent_event(), nullptr);
  // The returned event is the finished subscribe message with the "auth" just obtained. That value
  // was requested with the ended connection's socket id.
  EXPECT_EQ(result->error().unsent_event()->to_json(),
            R"({"event":"pusher:subscribe","data":{"auth":"a","channel":"private-7"}})");
}

}  // namespace pusher_client_test
