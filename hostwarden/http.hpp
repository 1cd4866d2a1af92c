#pragma once

// The one request and answer form that the router, the layers, the handlers and the static files
// see, whatever the connection (HTTP/1.1 on Beast): a head plus a streamed body. Nothing here
// includes Beast, so the pure parts (CORS, route matching, request reading) compile quickly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vardel::async {
class Semaphore;
}

namespace vardel::hostwarden {

class ClientAccount;
class Hold;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };
std::string_view version_text(HttpVersion version) noexcept;  // "HTTP/1.1"

struct RequestHead {
  std::string method;  // as sent ("GET")
  std::string target;  // the request target as sent ("/api/stats?sample_cpu=true")
  std::string path;    // the target up to '?', still percent-encoded
  std::string query;   // after '?', without it (empty when none)
  HttpVersion version = HttpVersion::Http11;
  Headers headers;
  // HTTP/2's :authority (HTTP/1.1 names the authority in its Host field).
  std::optional<std::string> authority;
  std::optional<std::uint64_t> content_length;
};

// The authority the request was sent to: HTTP/2's :authority, else the Host field.
std::optional<std::string_view> request_authority(const RequestHead& head);

// How reading a request body can end early.
enum class BodyError : std::uint8_t {
  TooLarge,   // more bytes than the route's limit
  Failed,     // the connection failed or timed out
  PastShare,  // the client (or the server in all) holds its share of buffered bodies: none of it kept
};

// The request body as it arrives. next() gives the next piece, an empty optional at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() = 0;
};

// A body reader over a text already in memory (tests, and bodies the server had to buffer).
std::shared_ptr<BodyReader> body_from_text(std::string text, std::uint64_t limit = UINT64_MAX);

struct Request {
  RequestHead head;
  std::shared_ptr<BodyReader> body;  // never null (an empty body ends at once)
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  // Slots for answers that hold a file open, shared by the requests of one connection that runs
  // many at once (HTTP/2); null where a connection has one request at a time.
  std::shared_ptr<async::Semaphore> file_slots;
  // The account of the client that sent the request (null for a request made outside a server):
  // what its answer and its body hold counts there (client_account.hpp).
  std::shared_ptr<ClientAccount> account;
  // The body bytes a handler collected whole (read_body), counted until the request goes.
  std::shared_ptr<Hold> buffered_body;
  // Ends this request from the server's side (its stream reset, or its connection closed): how
  // what it holds gives way to a newcomer when a share is full (client_account.hpp). Empty for a
  // request made outside a server.
  std::function<void()> give_way;
};

// An answer body that is produced piece by piece (files, event streams): each call gives the next
// piece, an empty optional at the end.
using ChunkSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;                             // used when chunks is empty
  ChunkSource chunks;                           // a streamed body
  std::optional<std::uint64_t> content_length;  // for a streamed body of known length
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view reason_phrase(int status) noexcept;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// The answer forms every handler uses.
Response text_response(int status, std::string text);
Response json_response(int status, std::string json_text);
Response empty_response(int status);
// 503 for a request past its client's share of something the server holds for it ("requests in
// progress", "commands queued"): the client may try again once some of its own are done.
Response past_client_share(std::string_view held);

// Whose line the request's work waits in on the blocking pool (async::run_blocking_for): its
// client's address, so that one client's backlog holds another's files back by a turn, and work
// of a request that has gone never starts; "" for the server's own work.
std::string client_of(const std::shared_ptr<ClientAccount>& account);
std::string client_of(const Request& request);

// Percent-decoding of a path or query piece; nullopt when a '%' is not followed by two hex digits.
// With plus_as_space, '+' becomes ' ' (query strings).
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace vardel::hostwarden
