// labels: unit http_clients

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/http_core.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace http_core_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vardel::api_client::HttpClient;
using vardel::api_client::HttpRequest;
using vardel::api_client::HttpResponse;
using vardel::api_client::HttpSettings;
using vardel::api_client::RequestError;
using vardel::api_client::RequestErrorKind;
using vardel::testing::FakeHttpPeer;
using vardel::testing::run_to_completion;
using vardel::testing::ScriptedReply;
using vardel::testing::TempDir;

namespace {

using Result = std::expected<HttpResponse, RequestError>;

HttpRequest get(std::string url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

Result send(const HttpClient& client, HttpRequest request) {
  return run_to_completion(client.send(std::move(request)));
}

struct Timed {
  Result result;
  std::chrono::milliseconds elapsed;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919 % 26));
  return s;
}

Timed timed_send(const HttpClient& client, HttpRequest request) {
  const auto start = std::chrono::steady_clock::now();
  auto result = send(client, std::move(request));
  return {std::move(result),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

}  // namespace

// The fixture's script features, seen through the client: status with headers and body, a delay,
// a dropped connection, a hang, then the default answer once the queue is used up.
TEST(FakeHttpPeerScript, StatusDelayDropHangAndDefault) {
  FakeHttpPeer peer;
  HttpClient client;
  peer.set_default(ScriptedReply::with(200, "default"));
  peer.push(ScriptedReply::with(201, "made", {{"X-Thing", "one"}}));
  auto delayed = ScriptedReply::with(202, "late");
  delayed.delay = 600ms;
  peer.push(delayed);
  peer.push(ScriptedReply::drop());
  peer.push(ScriptedReply::hang());

  auto first = send(client, get(peer.url() + "/a"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, "made");
  EXPECT_EQ(first->header("x-thing"), std::optional<std::string_view>("one"));

  auto second = timed_send(client, get(peer.url() + "/b"));
  ASSERT_TRUE(second.result.has_value());
  EXPECT_EQ(second.result->status, 202);
  EXPECT_GE(second.elapsed, 500ms);

  auto dropped = send(client, get(peer.url() + "/c"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_NE(dropped.error().kind(), RequestErrorKind::Timeout);

  auto hung = timed_send(client, get(peer.url() + "/d", 800ms));
  ASSERT_FALSE(hung.result.has_value());
  EXPECT_EQ(hung.result.error().kind(), RequestErrorKind::Timeout);
  EXPECT_GE(hung.elapsed, 700ms);
  EXPECT_LT(hung.elapsed, 10s);

  auto last = send(client, get(peer.url() + "/e"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "default");

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].request_line(), "GET /a HTTP/1.1");
  EXPECT_EQ(requests[4].request_line(), "GET /e HTTP/1.1");
}

TEST(HttpCore, StalledPeerFailsAfterTheStallGuard) {
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::hang());
  HttpClient client(HttpSettings{.stall_timeout = 1s});
  auto hung = timed_send(client, get(peer.url() + "/stall"));  // no whole-exchange limit
  ASSERT_FALSE(hung.result.has_value());
  EXPECT_EQ(hung.result.error().kind(), RequestErrorKind::Timeout);
  EXPECT_GE(hung.elapsed, 900ms);
  EXPECT_LT(hung.elapsed, 20s);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpCore, RefusedConnectionIsAConnectError) {
  std::uint16_t port = 0;
  {
    FakeHttpPeer gone;
    port = gone.port();
  }
  HttpClient client;
  auto refused = send(client, get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RequestErrorKind::Connect);
  EXPECT_THAT(refused.error().display(), HasSubstr("error sending request for url (http://127.0.0.1:"));
}

TEST(HttpCore, BadHeaderValuesAndUrlsAreRefusedBeforeAnythingIsSent) {
  FakeHttpPeer peer;
  HttpClient client;
  using namespace std::string_literals;
  for (const std::string& bad : {"a\r\nInjected: yes"s, "line\nbreak"s, "nul\0x"s, "del\x7f"s, "bell\x07"s}) {
    auto request = get(peer.url() + "/x");
    request.headers = {{"Authorization", "Bearer " + bad}};
    auto result = send(client, request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), RequestErrorKind::Builder);
    // The refused value is not repeated in the error text.
    EXPECT_THAT(result.error().display(), ::testing::Not(HasSubstr("Injected")));
  }
  auto tab_is_fine = get(peer.url() + "/ok");
  tab_is_fine.headers = {{"X-Tab", "a\tb"}, {"X-Latin", "caf\xC3\xA9"}};
  EXPECT_TRUE(send(client, tab_is_fine).has_value());

  auto bad_name = get(peer.url() + "/x");
  bad_name.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(send(client, bad_name).has_value());
  EXPECT_FALSE(send(client, get(peer.url() + "/with space")).has_value());
  auto file = send(client, get("file:///etc/passwd"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), RequestErrorKind::Builder);
  EXPECT_EQ(peer.requests().size(), 1u);  // only the good one
  EXPECT_EQ(peer.connection_count(), 1u);
}

TEST(HttpCore, HttpsWithATestCaAndVerificationOn) {
  TempDir dir;
  auto certs = vardel::testing::make_test_certificates(dir.path());
  FakeHttpPeer peer(certs);
  peer.set_default(ScriptedReply::with(200, "secure"));

  HttpClient trusting(HttpSettings{.test_ca_file = certs.ca_file});
  auto ok = send(trusting, get(peer.url() + "/tls"));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->body, "secure");

  HttpClient system_roots;  // does not know the test CA
  auto refused = send(system_roots, get(peer.url() + "/tls"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RequestErrorKind::Connect);

  // The certificate is for localhost and 127.0.0.1 only.
  auto wrong_name = send(trusting, get("https://127.0.0.2:" + std::to_string(peer.port()) + "/tls"));
  EXPECT_FALSE(wrong_name.has_value());
  EXPECT_EQ(peer.requests().size(), 1u);
}

namespace {

asio::awaitable<int> race_against_timer(HttpClient client, std::string url) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
  auto request = get(url);
  auto sending = client.send(std::move(request));
  auto winner = co_await (std::move(sending) || timer.async_wait(asio::use_awaitable));
  if (winner.index() != 1) co_return -1;
  // The pool still works after the cancelled transfer was removed.
  auto again = get(url + "-again");
  auto next = co_await client.send(std::move(again));
  co_return next.has_value() ? static_cast<int>(next->status) : 0;
}

}  // namespace

TEST(HttpCore, CancellingTheAwaitingCoroutineRemovesTheTransfer) {
  FakeHttpPeer peer;
  peer.push(ScriptedReply::hang());
  peer.set_default(ScriptedReply::with(204));
  HttpClient client;
  EXPECT_EQ(run_to_completion(race_against_timer(client, peer.url() + "/slow"), 20s), 204);
}

namespace {

asio::awaitable<void> fetch_into(HttpClient client, std::string url, int* status) {
  auto request = get(std::move(url));
  auto result = co_await client.send(std::move(request));
  *status = result.has_value() ? static_cast<int>(result->status) : -1;
}

}  // namespace

// Keep-alive connections left in the pool do not keep io_context::run() from returning, so a
// program that runs its steps once and returns from run() is not held up by the HTTP client.
TEST(HttpCore, IdlePoolDoesNotKeepTheLoopRunning) {
  FakeHttpPeer peer;
  HttpClient client;
  asio::io_context ioc{1};
  std::vector<int> statuses(8, 0);
  for (auto& status : statuses) asio::co_spawn(ioc, fetch_into(client, peer.url() + "/k", &status), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ioc.run_for(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
  // And the same loop can be run again for more requests on the pooled connections.
  ioc.restart();
  int again = 0;
  asio::co_spawn(ioc, fetch_into(client, peer.url() + "/k2", &again), asio::detached);
  ioc.run_for(30s);
  EXPECT_EQ(again, 200);
  EXPECT_EQ(peer.requests().size(), 9u);
}

// Each call reads at most the answer it states (64 KiB unless it says otherwise, never more than
// kMaxResponseBodyBytes): a longer body fails the call as a bad answer as soon as its length is known,
// without waiting for the rest of it, and the next call on the client is not affected.
TEST(HttpCore, AnAnswerLongerThanTheCallReadsFailsAtOnce) {
  using vardel::api_client::kDefaultAnswerBytes;
  using vardel::api_client::kMaxResponseBodyBytes;
  struct Case {
    std::string what;
    std::optional<std::size_t> limit;  // what the call states; nullopt: the default
    ScriptedReply reply;
    std::optional<std::size_t> kept;  // nullopt: the call fails
  };
  const std::size_t kAuth = 8 * 1024;
  const Case cases[] = {
      {"default, at the limit", std::nullopt, ScriptedReply::with(200, pattern(kDefaultAnswerBytes)),
       kDefaultAnswerBytes},
      {"default, one byte over", std::nullopt, ScriptedReply::with(200, pattern(kDefaultAnswerBytes + 1)),
       std::nullopt},
      {"8 KiB stated, at it", kAuth, ScriptedReply::with(200, pattern(kAuth)), kAuth},
      {"8 KiB stated, 16 MiB sent", kAuth, ScriptedReply::with(200, pattern(kMaxResponseBodyBytes)), std::nullopt},
      // The length says it all: the call does not wait 1000 s for a body it would not keep.
      {"8 KiB stated, 1 MiB sent at 1 KiB/s", kAuth, ScriptedReply::with(200, pattern(1 << 20)).paced(1024),
       std::nullopt},
      {"16 MiB stated, at it", kMaxResponseBodyBytes, ScriptedReply::with(200, pattern(kMaxResponseBodyBytes)),
       kMaxResponseBodyBytes},
      {"more than the cap stated, one byte over the cap", 2 * kMaxResponseBodyBytes,
       ScriptedReply::with(200, pattern(kMaxResponseBodyBytes + 1)), std::nullopt},
  };
  FakeHttpPeer peer;
  HttpClient client;
  for (const auto& c : cases) {
    peer.push(c.reply);
    auto request = get(peer.url() + "/answer");
    if (c.limit) request.max_body_bytes = *c.limit;
    auto answer = timed_send(client, std::move(request));
    EXPECT_LT(answer.elapsed, 10s) << c.what;
    if (c.kept) {
      ASSERT_TRUE(answer.result.has_value()) << c.what << ": " << answer.result.error().display();
      EXPECT_EQ(answer.result->body.size(), *c.kept) << c.what;
    } else {
      ASSERT_FALSE(answer.result.has_value()) << c.what;
      EXPECT_EQ(answer.result.error().kind(), RequestErrorKind::Body) << c.what;
      const std::size_t stated = std::min(c.limit.value_or(kDefaultAnswerBytes), kMaxResponseBodyBytes);
      EXPECT_THAT(answer.result.error().display(), HasSubstr(fmt::format("body exceeds {} bytes", stated))) << c.what;
    }
    peer.push(ScriptedReply::with(200, "next"));
    auto next = send(client, get(peer.url() + "/next"));
    ASSERT_TRUE(next.has_value()) << c.what;
    EXPECT_EQ(next->body, "next") << c.what;
  }
}

TEST(HttpCore, AnswerHeadersAboveTheLimitFail) {
  FakeHttpPeer peer;
  // (Two fields: the peer's HTTP library keeps each field line below 64 KiB.)
  const std::string half(vardel::api_client::kMaxResponseHeaderBytes / 2, 'h');
  peer.push(ScriptedReply::with(200, "x", {{"X-Big-1", half}, {"X-Big-2", half}}));
  peer.push(ScriptedReply::with(200, "x", {{"X-Fine", std::string(1000, 'h')}}));
  HttpClient client;
  auto too_big = send(client, get(peer.url() + "/h"));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_THAT(too_big.error().display(), HasSubstr("headers exceed"));
  auto fine = send(client, get(peer.url() + "/h"));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->header("X-Fine")->size(), 1000u);
}

TEST(HttpResponseText, DecodesByCharset) {
  HttpResponse r;
  r.body = "caf\xE9";
  r.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  EXPECT_EQ(r.text(), "caf\xC3\xA9");
  r.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(r.text(), "caf\xEF\xBF\xBD");
}

namespace {

struct Streamed {
  std::string body;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  long status = 0;
};

// A sink that waits a little on a timer for every piece (a slow disk): the transfer must pause,
// not drop or reorder bytes.
vardel::api_client::BodySink slow_sink(std::shared_ptr<Streamed> out, std::size_t stop_after = SIZE_MAX) {
  return [out, stop_after](const HttpResponse& head, std::string piece) -> boost::asio::awaitable<bool> {
    return
        [](std::shared_ptr<Streamed> o, long status, std::string p, std::size_t stop) -> boost::asio::awaitable<bool> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          o->status = status;
          o->pieces++;
          o->largest = std::max(o->largest, p.size());
          o->body += p;
          co_return o->body.size() < stop;
        }(out, head.status, std::move(piece), stop_after);
  };
}

}  // namespace

TEST(HttpCore, StreamedBodyPausesForTheSinkAndKeepsEveryByte) {
  FakeHttpPeer peer;
  const std::string body = pattern(2'000'000);
  peer.route("GET", "/file", ScriptedReply::with(206, body));
  HttpClient client;
  auto out = std::make_shared<Streamed>();
  auto request = get(peer.url() + "/file");
  request.body_sink = slow_sink(out);
  auto result = send(client, std::move(request));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->status, 206);
  EXPECT_TRUE(result->body.empty());  // nothing kept in memory
  EXPECT_EQ(out->status, 206);
  EXPECT_EQ(out->body.size(), body.size());
  EXPECT_TRUE(out->body == body);
  EXPECT_GT(out->pieces, 10u);
  EXPECT_LE(out->largest, 1024u * 1024u);
}

TEST(HttpCore, StreamedBodyStopsWhenTheSinkRefuses) {
  FakeHttpPeer peer;
  peer.route("GET", "/file", ScriptedReply::with(200, pattern(3'000'000)));
  HttpClient client;
  auto out = std::make_shared<Streamed>();
  auto request = get(peer.url() + "/file");
  request.body_sink = slow_sink(out, 100'000);
  auto result = send(client, std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RequestErrorKind::Body);
  EXPECT_THAT(result.error().display(), HasSubstr("stopped by the receiver"));
  EXPECT_LT(out->body.size(), 3'000'000u);
}

namespace {

struct SinkRun {
  bool running = false;
  std::size_t pieces = 0;
};

// A sink that takes 500 ms over its piece (a write that must finish once begun); the send is
// cancelled as soon as the sink has begun (the race's other side is told so, with no clock of its
// own). What the race sees of the sink once it is over.
asio::awaitable<bool> cancel_while_the_sink_runs(HttpClient client, std::string url, std::shared_ptr<SinkRun> run) {
  using namespace asio::experimental::awaitable_operators;
  auto begun =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto request = get(std::move(url));
  request.body_sink = [run, begun](const HttpResponse&, std::string) -> asio::awaitable<bool> {
    return [](std::shared_ptr<SinkRun> r, std::shared_ptr<asio::steady_timer> b) -> asio::awaitable<bool> {
      r->running = true;
      b->cancel();
      asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
      co_await timer.async_wait(asio::use_awaitable);
      r->pieces++;
      r->running = false;
      co_return true;
    }(run, begun);
  };
  auto sending = client.send(std::move(request));
  auto winner = co_await (std::move(sending) || begun->async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return winner.index() == 1 && !run->running;
}

}  // namespace

// A cancelled send returns only once its sink has finished the piece it holds: the caller may
// take the end of the send as the end of every write to its file (a download's part and its
// progress were still written after the download had ended and said so).
TEST(HttpCore, ACancelledSendReturnsAfterItsSinkHasFinished) {
  FakeHttpPeer peer;
  peer.route("GET", "/file", ScriptedReply::with(200, pattern(2'000'000)));
  HttpClient client;
  auto run = std::make_shared<SinkRun>();
  EXPECT_TRUE(run_to_completion(cancel_while_the_sink_runs(client, peer.url() + "/file", run), 20s));
  EXPECT_EQ(run->pieces, 1u);
  EXPECT_FALSE(run->running);
}

TEST(HttpCore, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttp) {
  FakeHttpPeer peer;
  peer.route("GET", "/old", ScriptedReply::with(302, "", {{"Location", "/new"}}));
  peer.route("GET", "/new", ScriptedReply::with(200, "moved here"));
  peer.route("GET", "/file", ScriptedReply::with(302, "", {{"Location", "file:///etc/passwd"}}));
  peer.route("GET", "/loop", ScriptedReply::with(302, "", {{"Location", "/loop"}}));
  HttpClient client;
  auto plain = send(client, get(peer.url() + "/old"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 302);
  auto follow = [&](std::string path) {
    auto request = get(peer.url() + path);
    request.follow_redirects = true;
    return send(client, std::move(request));
  };
  auto followed = follow("/old");
  ASSERT_TRUE(followed.has_value()) << followed.error().display();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  EXPECT_FALSE(follow("/file").has_value());
  EXPECT_FALSE(follow("/loop").has_value());
  EXPECT_EQ(peer.requests_for("GET", "/loop").size(), 1u + vardel::api_client::kMaxRedirects);
}

// An error answer's body is only ever quoted: the client keeps a preview of it and reads no
// further, so a peer's 16 MiB error page costs a kilobyte. A request that asks for a preview only
// gets the same whatever the status; other answers keep their whole body (up to what the call reads).
TEST(HttpCore, AnErrorAnswersBodyIsCutToAPreviewBeforeItIsKept) {
  using vardel::api_client::kBodyPreviewBytes;
  struct Case {
    std::string what;
    unsigned status;
    std::string body;
    bool preview_only;
    std::size_t kept;
    bool cut;
  };
  const std::string huge = pattern(vardel::api_client::kMaxResponseBodyBytes);
  const Case cases[] = {
      {"500 with 16 MiB", 500, huge, false, kBodyPreviewBytes, true},
      {"404 with a short text", 404, "no such device", false, 14, false},
      {"400 with exactly a preview", 400, pattern(kBodyPreviewBytes), false, kBodyPreviewBytes, false},
      {"400 one byte longer", 400, pattern(kBodyPreviewBytes + 1), false, kBodyPreviewBytes, true},
      {"200 with 2 MB, preview only", 200, pattern(2'000'000), true, kBodyPreviewBytes, true},
      {"200 with 2 MB", 200, pattern(2'000'000), false, 2'000'000, false},
      {"204, preview only", 204, "", true, 0, false},
  };
  FakeHttpPeer peer;
  HttpClient client;
  for (const auto& c : cases) {
    peer.push(ScriptedReply::with(c.status, c.body));
    auto request = get(peer.url() + "/answer");
    request.preview_only = c.preview_only;
    request.max_body_bytes = vardel::api_client::kMaxResponseBodyBytes;
    auto answer = timed_send(client, std::move(request));
    ASSERT_TRUE(answer.result.has_value()) << c.what << ": " << answer.result.error().display();
    EXPECT_EQ(answer.result->status, c.status) << c.what;
    EXPECT_EQ(answer.result->body.size(), c.kept) << c.what;
    EXPECT_TRUE(c.body.starts_with(answer.result->body)) << c.what;
    EXPECT_EQ(answer.result->body_cut, c.cut) << c.what;
    EXPECT_LT(answer.elapsed, 10s) << c.what;
    // The next request on the same client gets its own answer, whatever became of the connection.
    peer.push(ScriptedReply::with(200, "next"));
    auto next = send(client, get(peer.url() + "/next"));
    ASSERT_TRUE(next.has_value()) << c.what;
    EXPECT_EQ(next->body, "next") << c.what;
  }
}

}  // namespace http_core_test
