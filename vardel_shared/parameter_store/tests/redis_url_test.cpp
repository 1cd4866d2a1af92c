// labels: unit parameter_store
#include <gtest/gtest.h>

#include "parameter_store/redis_url.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace redis_url_test {

using namespace vardel::parameter_store;

TEST(RedisUrl, ReadsTheAcceptedForms) {
  auto local = parse_redis_url("redis://localhost");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->transport, RedisUrl::Transport::Tcp);
  EXPECT_EQ(local->host, "localhost");
  EXPECT_EQ(local->port, 6379);
  EXPECT_EQ(local->db, 0u);
  EXPECT_EQ(local->protocol, RespProtocol::Resp3);
  EXPECT_FALSE(local->password);
  EXPECT_EQ(local->display(), "redis://localhost:6379");

  auto full = parse_redis_url("redis://app%40x:p%3Ass@127.0.0.1:6390/2?protocol=resp2");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->username, "app@x");
  EXPECT_EQ(full->password, "p:ss");
  EXPECT_EQ(full->host, "127.0.0.1");
  EXPECT_EQ(full->port, 6390);
  EXPECT_EQ(full->db, 2u);
  EXPECT_EQ(full->protocol, RespProtocol::Resp2);
  // Credentials never show in the display form.
  EXPECT_EQ(full->display(), "redis://127.0.0.1:6390");

  auto pass_only = parse_redis_url("redis://:secret@host");
  ASSERT_TRUE(pass_only);
  EXPECT_FALSE(pass_only->username);
  EXPECT_EQ(pass_only->password, "secret");

  auto v6 = parse_redis_url("redis://[::1]:7000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7000);
  EXPECT_EQ(v6->display(), "redis://[::1]:7000");

  for (const char* u :
       {"unix:///tmp/x%20y/redis.sock?db=3&password=pw", "redis+unix:///tmp/x%20y/redis.sock?db=3&password=pw"}) {
    auto sock = parse_redis_url(u);
    ASSERT_TRUE(sock) << sock.error();
    EXPECT_EQ(sock->transport, RedisUrl::Transport::Unix);
    EXPECT_EQ(sock->socket_path, "/tmp/x y/redis.sock");
    EXPECT_EQ(sock->db, 3u);
    EXPECT_EQ(sock->password, "pw");
    EXPECT_EQ(sock->display(), "unix:///tmp/x y/redis.sock");
  }
}

TEST(RedisUrl, RefusesMalformedUrlsWithoutEchoingThem) {
  const char* bad[] = {
      "localhost",
      "http://localhost",
      "rediss://localhost",
      "redis://",
      "redis://host:",
      "redis://host:0",
      "redis://host:65536",
      "redis://host:12ab",
      "redis://ho st",
      "redis://host/x",
      "redis://host/1?protocol=resp9",
      "redis://host?user=u",
      "redis://host?novalue",
      "redis://[::1",
      "redis://[zz]:1",
      "redis://u:p%zz@host",
      "redis://u:p%2@host",
      "redis://host#frag",
      "unix://relative/path",
      "unix:///a%00b",
      "redis://host\n",
  };
  for (const char* u : bad) {
    auto r = parse_redis_url(u);
    EXPECT_FALSE(r) << u;
    if (!r) {
      EXPECT_EQ(r.error().find("p%"), std::string::npos);
    }
  }
  auto secret = parse_redis_url("redis://user:hunter2@bad host");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().find("hunter2"), std::string::npos);
  EXPECT_FALSE(parse_redis_url("redis://" + std::string(kMaxRedisUrlLength, 'a')));
}

}  // namespace redis_url_test
