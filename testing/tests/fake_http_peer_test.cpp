// labels: unit harness

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "api_client/http_core.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"

using namespace vardel::testing;
using vardel::api_client::HttpClient;
using vardel::api_client::HttpRequest;
using vardel::api_client::HttpResponse;
using vardel::api_client::RequestError;

namespace {

// Goes through the real HttpClient and waits for the result; a transport failure comes back as the
// unexpected value, while a 404 is still a response.
std::expected<HttpResponse, RequestError> send(const FakeHttpPeer& peer, std::string method, std::string target) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = peer.url() + target;
  return run_to_completion(HttpClient().send(std::move(request)));
}

// "<status> <body>", or "error" when the request failed.
std::string answer(const FakeHttpPeer& peer, std::string method, std::string target) {
  auto reply = send(peer, std::move(method), std::move(target));
  if (!reply) return "error";
  return std::to_string(reply->status) + " " + reply->body;
}

// Everything the peer sends back for one raw request, until it closes the connection.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  // A plain socket shows the bytes as sent, including the part of a broken reply that the client
  // reports only as an error.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The limit applies to each recv, not to the whole exchange: a reply with one-second gaps gets
  // through, while ten silent seconds end the loop with what has arrived so far.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL turns a connection already closed by the peer into a failed expectation instead
  // of a SIGPIPE that would end the test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

TEST(FakeHttpPeerRoutes, ARouteWinsOverTheQueueAndTheQueryIsIgnored) {
  FakeHttpPeer peer;
  peer.push(ScriptedReply::with(200, "queued"));
  peer.route("GET", "/a", ScriptedReply::with(200, "routed"));
  EXPECT_EQ(answer(peer, "GET", "/a?x=1&y=2"), "200 routed");
  EXPECT_EQ(answer(peer, "GET", "/a"), "200 routed");
  // The two requests for /a left the queued answer untouched, so it is still there for the first
  // path without a route.
  EXPECT_EQ(answer(peer, "GET", "/b"), "200 queued");
  EXPECT_EQ(answer(peer, "GET", "/b"), "200 ");  // the default
  const auto routed = peer.requests_for("GET", "/a");
  // Matching is by path alone, so the request with a query counts too, while its recorded target
  // keeps the query.
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].target, "/a?x=1&y=2");
  EXPECT_EQ(routed[0].path(), "/a");
  EXPECT_TRUE(peer.requests_for("POST", "/a").empty());
}

TEST(FakeHttpPeerRoutes, ARoutesQueueComesBeforeItsStandingAnswerAndTheRestFallsThrough) {
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::with(404, "none"));
  peer.push_route("GET", "/r", ScriptedReply::with(201, "first"));
  peer.push_route("GET", "/r", ScriptedReply::with(202, "second"));
  // Set after the two queued answers, yet it neither discards nor overtakes them.
  peer.route("GET", "/r", ScriptedReply::with(200, "standing"));
  peer.push_route("POST", "/once", ScriptedReply::with(200, "once"));
  peer.push(ScriptedReply::with(200, "unrouted"));
  EXPECT_EQ(answer(peer, "GET", "/r"), "201 first");
  EXPECT_EQ(answer(peer, "GET", "/r"), "202 second");
  EXPECT_EQ(answer(peer, "GET", "/r"), "200 standing");
  EXPECT_EQ(answer(peer, "GET", "/r?again"), "200 standing");
  EXPECT_EQ(answer(peer, "POST", "/r"), "200 unrouted");  // another method: not the route
  EXPECT_EQ(answer(peer, "POST", "/once"), "200 once");
  EXPECT_EQ(answer(peer, "POST", "/once"), "404 none");  // its queue is spent and it has no standing answer
  // Four GETs, the one with a query included; the POST to the same path is not counted.
  EXPECT_EQ(peer.requests_for("GET", "/r").size(), 4u);
}

TEST(FakeHttpPeerRoutes, ACycleTakesItsAnswersInTurnAfterTheRoutesQueue) {
  FakeHttpPeer peer;
  peer.push_route("GET", "/c", ScriptedReply::with(201, "queued"));
  peer.route_cycle("GET", "/c", {ScriptedReply::with(200, "one"), ScriptedReply::with(400, "two")});
  EXPECT_EQ(answer(peer, "GET", "/c"), "201 queued");
  EXPECT_EQ(answer(peer, "GET", "/c"), "200 one");
  EXPECT_EQ(answer(peer, "GET", "/c"), "400 two");
  // The third turn wraps round to the first answer; the queued 201 does not come back.
  EXPECT_EQ(answer(peer, "GET", "/c"), "200 one");
  // The cycle would give "400 two" next, so a 202 shows that it was replaced.
  peer.route("GET", "/c", ScriptedReply::with(202, "standing"));  // in place of the cycle
  EXPECT_EQ(answer(peer, "GET", "/c"), "202 standing");
}

TEST(FakeHttpPeerReplies, CutAfterSendsTheWholeLengthAndOnlyNBytesThenDrops) {
  FakeHttpPeer peer;
  const std::string body(1000, 'x');
  peer.route("GET", "/cut", ScriptedReply::with(200, body).cut_after(100));
  auto reply = send(peer, "GET", "/cut");
  EXPECT_FALSE(reply.has_value()) << "a cut transfer must fail";
  // The request does not ask for a close: the peer itself must drop the connection, which ends the
  // read.
  const std::string raw = raw_exchange(peer.port(), "GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto end_of_head = raw.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << raw;
  EXPECT_THAT(raw.substr(0, end_of_head), ::testing::HasSubstr("Content-Length: 1000"));
  // Skips the four bytes of the blank line that ends the head; exactly 100 of the promised 1000
  // must follow.
  EXPECT_EQ(raw.substr(end_of_head + 4), std::string(100, 'x'));
}

TEST(FakeHttpPeerReplies, PacedTakesAtLeastLengthOverRate) {
  FakeHttpPeer peer;
  const std::string body(3000, 'p');
  // 3000 bytes at 10000 a second take 0.3 seconds. Only the lower bound is checked, so a slow
  // machine cannot fail the test.
  peer.route("GET", "/slow", ScriptedReply::with(200, body).paced(10000));  // at least 300 ms
  const auto start = std::chrono::steady_clock::now();
  auto reply = send(peer, "GET", "/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->body, body);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The connection stays usable after a paced answer.
  EXPECT_EQ(answer(peer, "GET", "/other"), "200 ");
}

TEST(FakeHttpPeerReplies, DrippingSendsTheWholeHeadAndItsBodyAByteASecond) {
  FakeHttpPeer peer;
  peer.route("GET", "/drip", ScriptedReply::with(200, "abc").dripping());
  const auto start = std::chrono::steady_clock::now();
  // Asks for a close so that the read ends right after the body instead of waiting for the receive
  // timeout.
  const std::string raw = raw_exchange(peer.port(), "GET /drip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Three bytes at one a second take about three seconds; the bound leaves 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_THAT(raw, ::testing::HasSubstr("Content-Length: 3"));
  EXPECT_TRUE(raw.ends_with("\r\n\r\nabc")) << raw;
}

TEST(FakeHttpPeerOptions, AFixedPortOnSeveralAddresses) {
  const std::uint16_t port = free_loopback_port();
  FakeHttpPeer peer({.port = port, .addresses = {"::1", "127.0.0.1"}});
  EXPECT_EQ(peer.port(), port);
  EXPECT_EQ(peer.url(), "http://[::1]:" + std::to_string(peer.port()));
  peer.route("GET", "/v", ScriptedReply::with(200, "both"));
  EXPECT_EQ(answer(peer, "GET", "/v"), "200 both");
  // 15 is the length of the expected status line without its line end.
  EXPECT_EQ(raw_exchange(peer.port(), "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
}
