/*
 * Splits a Redis connection URL into a RedisUrl, or returns a short text saying why it was
 * refused. parse_redis_url checks the raw characters, cuts off the scheme and then the query, and
 * takes either the Unix socket path or the user, host, port and database form. Percent escapes are
 * decoded only after the text has been cut at its separators, so an escaped separator stays part
 * of its value. The query is applied last, to the same RedisUrl, and can therefore replace what
 * the path set.
 */
#include "parameter_store/redis_url.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vardel::parameter_store {

namespace {

// Gives -1 for a character that is no hex digit; percent_decode and valid_ipv6 both test for that.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing is returned for a cut-off or non-hex escape. A '+' stays a plus and is not turned into a
// space.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" has i = 0 and size 2, so 2 >= 2 refuses it, while "%41" passes
    // with size 3.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]);
    const int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Accepts decimal digits only, so signs and empty text fail. A number too large for T fails in
// from_chars, which then leaves `out` unchanged.
template <typename T>
bool parse_unsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && ptr == s.data() + s.size();
}

bool valid_host_name(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Looks at the characters only, not at the grouping. A zone suffix such as "%eth0" is refused
// because of its '%'.
bool valid_ipv6(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = hex_digit(c) >= 0 || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Items are applied left to right, so a repeated key keeps its last value. The caller must have
// set url.transport first, since it decides whether "user" and "password" are known keys. On
// failure the earlier items stay applied, and both callers drop the url.
std::expected<void, std::string> apply_query(RedisUrl& url, std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Tolerates "a=1&&b=2" and a trailing '&'.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected(fmt::format("query item without value"));
    const std::string_view key = item.substr(0, eq);
    auto value = percent_decode(item.substr(eq + 1));
    if (!value) return std::unexpected(std::string("bad percent escape in query"));
    if (key == "protocol") {
      if (*value == "resp3" || *value == "3") {
        url.protocol = RespProtocol::Resp3;
      } else if (*value == "resp2" || *value == "2") {
        url.protocol = RespProtocol::Resp2;
      } else {
        return std::unexpected(std::string("unknown protocol in query"));
      }
    } else if (key == "db") {
      if (!parse_unsigned(*value, url.db)) return std::unexpected(std::string("bad database number"));
    } else if (key == "user" && url.transport == RedisUrl::Transport::Unix) {
      url.username = std::move(*value);
    } else if (key == "password" && url.transport == RedisUrl::Transport::Unix) {
      url.password = std::move(*value);
    } else {
      return std::unexpected(fmt::format("unknown query key \"{}\"", key));
    }
  }
  return {};
}

}  // namespace

// Leaves out user name, password and database. An IPv6 host is stored without brackets, so they
// are put back here to keep its colons apart from the port's.
std::string RedisUrl::display() const {
  if (transport == Transport::Unix) return "unix://" + socket_path;
  if (host.find(':') != std::string::npos) return fmt::format("redis://[{}]:{}", host, port);
  return fmt::format("redis://{}:{}", host, port);
}

std::expected<RedisUrl, std::string> parse_redis_url(std::string_view text) {
  if (text.size() > kMaxRedisUrlLength) return std::unexpected(std::string("URL too long"));
  for (char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return std::unexpected(std::string("URL contains a blank or control character"));
    }
  }
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(std::string("URL has no scheme"));
  const std::string_view scheme = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);

  RedisUrl url;
  std::string_view query;
  // The query goes first, so a '/' or '@' inside it cannot be mistaken for a separator of the
  // authority. A '?' in a password has to be written "%3F".
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find('#') != std::string_view::npos) return std::unexpected(std::string("URL has a fragment"));

  if (scheme == "unix" || scheme == "redis+unix") {
    url.transport = RedisUrl::Transport::Unix;
    if (rest.empty() || rest.front() != '/') return std::unexpected(std::string("Unix socket path must be absolute"));
    auto path = percent_decode(rest);
    if (!path) return std::unexpected(std::string("bad percent escape in path"));
    // "%00" passes the character check above, as its raw characters are printable, and becomes a
    // NUL only by decoding.
    if (path->find('\0') != std::string::npos) return std::unexpected(std::string("NUL in socket path"));
    url.socket_path = std::move(*path);
    if (auto r = apply_query(url, query); !r) return std::unexpected(r.error());
    return url;
  }
  if (scheme == "rediss") return std::unexpected(std::string("TLS connections (rediss://) are not supported"));
  if (scheme != "redis") return std::unexpected(fmt::format("unknown scheme \"{}\"", scheme));

  std::string_view authority = rest;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  // The last '@' ends the user part and the first ':' splits it: "u:a:b@c@host" gives user "u",
  // password "a:b@c" and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return std::unexpected(std::string("bad percent escape in user"));
    // ":secret@host" sets only the password and leaves username at its default.
    if (!user->empty()) url.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(userinfo.substr(colon + 1));
      if (!pass) return std::unexpected(std::string("bad percent escape in password"));
      url.password = std::move(*pass);
    }
  }
  // Stays empty only when no port was written, since both branches refuse a bare trailing ':';
  // url.port then keeps its default.
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed IPv6 address"));
    const std::string_view host = authority.substr(1, close - 1);
    if (!valid_ipv6(host)) return std::unexpected(std::string("bad IPv6 address"));
    url.host.assign(host);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("junk after IPv6 address"));
      port_text = after.substr(1);
      if (port_text.empty()) return std::unexpected(std::string("empty port"));
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" has an empty host, and "fe80::1" leaves
    // ":1" as its port.
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!valid_host_name(host)) return std::unexpected(std::string("missing or bad host"));
    url.host.assign(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::unexpected(std::string("empty port"));
    }
  }
  if (!port_text.empty()) {
    // Wider than the port field, so that 65536 is caught by the range check instead of being cut
    // to 0.
    std::uint32_t port = 0;
    if (!parse_unsigned(port_text, port) || port == 0 || port > 65535) return std::unexpected(std::string("bad port"));
    url.port = static_cast<std::uint16_t>(port);
  }
  if (!path.empty() && !parse_unsigned(path, url.db)) return std::unexpected(std::string("bad database number"));
  if (auto r = apply_query(url, query); !r) return std::unexpected(r.error());
  return url;
}

}  // namespace vardel::parameter_store
