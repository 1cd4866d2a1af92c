// labels: integration parameter_store
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "parameter_store/resp3_client.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "testing/fake_resp3_server.hpp"
#include "testing/redis_server.hpp"

namespace asio = boost::asio;
// Inside the namespace under test: its names win over another test file's in a unity batch.
namespace vardel::parameter_store::resp3 {

using vardel::test_support::run_async;
using vardel::test_support::sleep_for;
using vardel::testing::FakeResp3Server;
using vardel::testing::RedisServer;
using Kind = ClientError::Kind;

namespace {

asio::awaitable<void> every_type_from_debug_protocol(std::string url) {
  auto client = co_await Client::connect(url);
  CO_ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->protocol(), RespProtocol::Resp3);
  struct Want {
    const char* arg;
    Type type;
  };
  const Want wants[] = {
      {"string", Type::BlobString},
      {"integer", Type::Integer},
      {"double", Type::Double},
      {"bignum", Type::BigNumber},
      {"null", Type::Null},
      {"array", Type::Array},
      {"set", Type::Set},
      {"map", Type::Map},
      {"attrib", Type::BlobString},
      {"push", Type::BlobString},
      {"verbatim", Type::VerbatimString},
      {"true", Type::Boolean},
      {"false", Type::Boolean},
  };
  for (const auto& w : wants) {
    auto r = co_await client->command("DEBUG", "PROTOCOL", w.arg);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, w.type) << w.arg << ": " << describe(*r);
    const std::string arg = w.arg;
    if (arg == "attrib") {
      // The attribute travels with the reply it annotates.
      EXPECT_EQ(r->attributes.size(), 2u) << describe(*r);
      if (r->attributes.size() == 2) {
        EXPECT_EQ(r->attributes[0].text, "key-popularity");
        EXPECT_EQ(r->attributes[1].type, Type::Array);
      }
    }
    if (arg == "push") {
      // The push frame before the reply is routed away; the caller gets the real reply.
      EXPECT_EQ(r->text, "Some real reply following the push reply");
    }
    if (arg == "map") {
      EXPECT_EQ(r->elements.size() % 2, 0u);
    }
    if (arg == "verbatim") {
      EXPECT_EQ(std::string(r->verbatim_format.data(), 3), "txt");
    }
    if (arg == "true") {
      EXPECT_EQ(r->integer, 1);
    }
    if (arg == "false") {
      EXPECT_EQ(r->integer, 0);
    }
  }
  // The connection is still in step after all of that.
  auto pong = co_await client->command("PING");
  CO_ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->text, "PONG");
}

asio::awaitable<void> set_then_get(Client client, int i, std::vector<std::string>* seen) {
  const std::string key = "k" + std::to_string(i);
  const std::string value = "v" + std::to_string(i * 7);
  auto s = co_await client.command("SET", key, value);
  if (!s) ADD_FAILURE() << s.error().to_string();
  auto g = co_await client.command("GET", key);
  if (!g) {
    ADD_FAILURE() << g.error().to_string();
    co_return;
  }
  (*seen)[i] = g->text;
}

auto all_set_then_get(asio::any_io_executor ex, Client client, int tasks, std::vector<std::string>* seen) {
  using Op = decltype(asio::co_spawn(ex, set_then_get(client, 0, seen), asio::deferred));
  std::vector<Op> ops;
  for (int i = 0; i < tasks; ++i) ops.push_back(asio::co_spawn(ex, set_then_get(client, i, seen), asio::deferred));
  return asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

asio::awaitable<void> pipelined_requests_keep_their_replies(std::string url) {
  auto client = co_await Client::connect(url);
  CO_ASSERT_TRUE(client.has_value());
  constexpr int kTasks = 300;
  std::vector<std::string> seen(kTasks);
  auto ex = co_await asio::this_coro::executor;
  co_await all_set_then_get(ex, *client, kTasks, &seen);
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[i], "v" + std::to_string(i * 7));

  // Several commands in one request: one reply each, in order, error replies included.
  std::string payload;
  append_command(payload, {"SET", "a", "1"});
  append_command(payload, {"INCR", "a"});
  append_command(payload, {"LPUSH", "a", "x"});
  append_command(payload, {"GET", "a"});
  auto replies = co_await client->execute(payload, 4);
  CO_ASSERT_TRUE(replies.has_value());
  CO_ASSERT_TRUE(replies->size() == 4u);
  EXPECT_EQ((*replies)[0].text, "OK");
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_TRUE((*replies)[2].is_error());
  EXPECT_EQ((*replies)[3].text, "2");

  // A single command's error reply is a Response error with the server's text.
  auto wrong = co_await client->command("LPUSH", "a", "x");
  CO_ASSERT_TRUE(!wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Kind::Response);
  EXPECT_EQ(wrong.error().to_string().rfind("WRONGTYPE", 0), 0u);
  std::string no_commands;
  auto nothing = co_await client->execute(std::move(no_commands), 0);
  EXPECT_TRUE(nothing.has_value() && nothing->empty());
}

asio::awaitable<void> unix_socket_and_resp2(std::string unix_url, std::string resp2_url) {
  auto over_unix = co_await Client::connect(unix_url);
  CO_ASSERT_TRUE(over_unix.has_value());
  EXPECT_EQ(over_unix->name().rfind("unix:///", 0), 0u);
  auto set = co_await over_unix->command("SET", "u", "1");
  EXPECT_TRUE(set.has_value());

  auto old = co_await Client::connect(resp2_url);
  CO_ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->protocol(), RespProtocol::Resp2);
  auto got = co_await old->command("GET", "u");
  CO_ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "1");
  auto map = co_await old->command("CONFIG", "GET", "port");
  CO_ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->type, Type::Array);  // RESP2 has no maps
}

asio::awaitable<void> passwords(std::string without, std::string with, std::string wrong) {
  auto refused = co_await Client::connect(without);
  CO_ASSERT_TRUE(!refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Response);
  auto bad = co_await Client::connect(wrong);
  CO_ASSERT_TRUE(!bad.has_value());
  EXPECT_EQ(bad.error().to_string().find("wrongpass-secret"), std::string::npos);
  auto ok = co_await Client::connect(with);
  CO_ASSERT_TRUE(ok.has_value());
  auto pong = co_await ok->command("PING");
  EXPECT_TRUE(pong.has_value());
}

asio::awaitable<void> killed_server_fails_requests(RedisServer* redis) {
  auto client = co_await Client::connect(redis->url());
  CO_ASSERT_TRUE(client.has_value());
  redis->kill();
  auto r = co_await client->command("PING");
  CO_ASSERT_TRUE(!r.has_value());
  EXPECT_TRUE(r.error().kind() == Kind::Io || r.error().kind() == Kind::Closed) << r.error().to_string();
  EXPECT_FALSE(client->is_open());
  // Never reconnects: later requests fail at once.
  auto again = co_await client->command("PING");
  EXPECT_FALSE(again.has_value());
}

asio::awaitable<void> connect_failures(std::string refused_url) {
  auto r = co_await Client::connect(refused_url);
  CO_ASSERT_TRUE(!r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Io);
  auto bad = co_await Client::connect(std::string("redis://host:99999"));
  CO_ASSERT_TRUE(!bad.has_value());
  EXPECT_EQ(bad.error().kind(), Kind::InvalidUrl);
}

}  // namespace

TEST(Resp3ClientRedis, DebugProtocolSendsEveryType) {
  RedisServer redis;
  run_async(every_type_from_debug_protocol, redis.url());
}

TEST(Resp3ClientRedis, PipelinedRequestsKeepTheirReplies) {
  RedisServer redis;
  run_async(pipelined_requests_keep_their_replies, redis.url());
}

TEST(Resp3ClientRedis, UnixSocketAndResp2) {
  RedisServer redis;
  run_async(unix_socket_and_resp2, "unix://" + redis.socket_path().string(), redis.url() + "?protocol=resp2");
}

TEST(Resp3ClientRedis, Passwords) {
  RedisServer redis;
  ASSERT_EQ(redis.command({"CONFIG", "SET", "requirepass", "s3cret"}), "+OK\r\n");
  const std::string base = "redis://:s3cret@127.0.0.1:" + std::to_string(redis.port());
  run_async(passwords, redis.url(), base, "redis://:wrongpass-secret@127.0.0.1:" + std::to_string(redis.port()));
}

TEST(Resp3ClientRedis, KilledServerFailsRequestsAndNeverReconnects) {
  RedisServer redis;
  run_async(killed_server_fails_requests, &redis);
}

TEST(Resp3ClientRedis, ConnectFailures) {
  run_async(connect_failures, "redis://127.0.0.1:" + std::to_string(vardel::testing::free_loopback_port()));
}

// ---- cases a real server cannot produce --------------------------------------------------------

namespace {

asio::awaitable<void> no_reply_times_out(std::string url) {
  ClientOptions options;
  options.response_timeout = std::chrono::milliseconds(300);
  auto client = co_await Client::connect(url, options);
  CO_ASSERT_TRUE(client.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await client->command("GET", "never");
  const auto took = std::chrono::steady_clock::now() - start;
  CO_ASSERT_TRUE(!r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Timeout);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_FALSE(client->is_open());
}

asio::awaitable<void> expect_connection_fails(std::string url, ClientOptions options, Kind kind) {
  auto client = co_await Client::connect(url, options);
  CO_ASSERT_TRUE(client.has_value());
  auto r = co_await client->command("GET", "x");
  CO_ASSERT_TRUE(!r.has_value());
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_FALSE(client->is_open());
}

asio::awaitable<void> cancelled_request_keeps_order(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  auto client = co_await Client::connect(url);
  CO_ASSERT_TRUE(client.has_value());
  // The first GET is answered late; its caller gives up before that.
  auto raced = co_await (client->command("GET", "slow") || sleep_for(std::chrono::milliseconds(100)));
  EXPECT_EQ(raced.index(), 1u);
  // The late reply must be dropped, not handed to the next request.
  auto next = co_await client->command("GET", "fast");
  CO_ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->text, "fast-value");
}

}  // namespace

TEST(Resp3ClientFake, ReplyThatNeverComesTimesOut) {
  FakeResp3Server fake;
  fake.on_command([](const std::vector<std::string>& argv) {
    return argv[0] == "GET" ? std::string() : FakeResp3Server::default_reply(argv);
  });
  run_async(no_reply_times_out, fake.url());
}

TEST(Resp3ClientFake, MalformedOrOversizedRepliesEndTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
    ClientOptions options;
  };
  ClientOptions small_buffer;
  small_buffer.max_read_buffer = 1024;
  std::vector<Case> cases = {
      {"garbage type byte", "?what\r\n", {}},
      {"trailing garbage after a blob", "$2\r\nokXX\r\n", {}},
      {"blob past the limit", "$" + std::to_string(kMaxBulkLength + 1) + "\r\n", {}},
      {"nesting past the limit", std::string(3 * (kMaxNestingDepth + 1), '*').replace(0, 0, ""), {}},
      {"read buffer past the limit", "$4000\r\n" + std::string(3000, 'x'), small_buffer},
      {"two replies for one request", "+OK\r\n+EXTRA\r\n", {}},
  };
  // Nesting: "*1\r\n" repeated.
  cases[3].reply.clear();
  for (std::size_t i = 0; i <= kMaxNestingDepth; ++i) cases[3].reply += "*1\r\n";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResp3Server fake;
    const std::string reply = c.reply;
    fake.on_command([reply](const std::vector<std::string>& argv) {
      return argv[0] == "GET" ? reply : FakeResp3Server::default_reply(argv);
    });
    const Kind want = std::string(c.name) == "two replies for one request" ? Kind::Protocol : Kind::Protocol;
    if (std::string(c.name) == "two replies for one request") {
      // The first reply completes the request; the second has no request and ends the connection.
      run_async(
          [](std::string url) -> asio::awaitable<void> {
            auto client = co_await Client::connect(url);
            CO_ASSERT_TRUE(client.has_value());
            auto first = co_await client->command("GET", "x");
            EXPECT_TRUE(first.has_value());
            auto second = co_await client->command("PING");
            EXPECT_FALSE(second.has_value());
            EXPECT_FALSE(client->is_open());
          },
          fake.url());
      continue;
    }
    run_async(expect_connection_fails, fake.url(), c.options, want);
  }
}

TEST(Resp3ClientFake, ClosedStreamFailsPendingRequests) {
  FakeResp3Server fake;
  fake.on_command([&fake](const std::vector<std::string>& argv) {
    if (argv[0] == "GET") {
      fake.close_connection();
      return std::string();
    }
    return FakeResp3Server::default_reply(argv);
  });
  run_async(expect_connection_fails, fake.url(), ClientOptions{}, Kind::Io);
}

TEST(Resp3ClientFake, CancelledRequestKeepsTheReplyOrder) {
  FakeResp3Server fake;
  fake.on_command([](const std::vector<std::string>& argv) {
    if (argv[0] == "GET" && argv[1] == "slow") return std::string();  // answered below, late
    if (argv[0] == "GET" && argv[1] == "fast") return std::string("$10\r\nslow-value\r\n$10\r\nfast-value\r\n");
    return FakeResp3Server::default_reply(argv);
  });
  run_async(cancelled_request_keeps_order, fake.url());
}

TEST(Resp3Request, KeepsItsBytesInlineOrNotThroughCopiesAndMoves) {
  const std::string long_value(300, 'v');
  const std::vector<std::vector<std::string_view>> commands = {{"GET", "WEIGHT_EMA"}, {"SET", "K", long_value}};
  for (const auto& words : commands) {
    const std::string want = encode_command(std::span<const std::string_view>(words));
    Request request{std::span<const std::string_view>(words)};
    EXPECT_EQ(request.bytes(), want);
    Request copy = request;
    EXPECT_EQ(copy.bytes(), want);
    Request moved = std::move(request);
    EXPECT_EQ(moved.bytes(), want);
    EXPECT_TRUE(request.bytes().empty());  // NOLINT(bugprone-use-after-move): a moved-from request is empty
    request = moved;
    EXPECT_EQ(request.bytes(), want);
    copy = std::move(moved);
    EXPECT_EQ(copy.bytes(), want);
  }
  EXPECT_EQ(Request(std::string("*1\r\n$4\r\nPING\r\n")).bytes(), "*1\r\n$4\r\nPING\r\n");
}
}  // namespace vardel::parameter_store::resp3
