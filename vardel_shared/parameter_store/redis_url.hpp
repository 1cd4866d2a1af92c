#pragma once

// Redis connection URLs. Pure parsing, no I/O.
//
// Accepted forms:
//   redis://[[user][:password]@]host[:port][/db][?protocol=resp2|resp3]
//       host is a name, an IPv4 address or a bracketed IPv6 address; port defaults to 6379, db to 0.
//       "redis://localhost" is what the programs use.
//   unix:///absolute/path/redis.sock[?db=N&user=U&password=P&protocol=resp2|resp3]
//   redis+unix:///absolute/path/redis.sock[?...]   (same as unix://)
//       a Unix socket, used by the tests' private servers.
// User, password, path and query values are percent-decoded. rediss:// (TLS) is refused: the server
// is always on the local host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::parameter_store {

inline constexpr std::size_t kMaxRedisUrlLength = 4096;

enum class RespProtocol : std::uint8_t { Resp2, Resp3 };

struct RedisUrl {
  enum class Transport : std::uint8_t { Tcp, Unix };
  Transport transport = Transport::Tcp;
  std::string host = "localhost";
  std::uint16_t port = 6379;
  std::string socket_path;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint32_t db = 0;
  RespProtocol protocol = RespProtocol::Resp3;

  // The address without credentials ("redis://localhost:6379", "unix:///run/redis.sock"), for logs.
  std::string display() const;
};

// The error text names what is wrong but never repeats the URL (it may hold a password).
std::expected<RedisUrl, std::string> parse_redis_url(std::string_view url);

}  // namespace vardel::parameter_store
