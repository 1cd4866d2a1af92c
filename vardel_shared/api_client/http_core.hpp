#pragma once

// The HTTP client under every service client: libcurl's multi-socket interface driven by the
// program's Asio loop, so a request is awaited from a coroutine and never blocks the loop thread.
// All clients on one loop share one connection pool (one curl multi handle per io_context, kept as
// a service of that context). Cancelling the awaiting coroutine removes the transfer at once.
// The loop is only kept busy while transfers are running: idle keep-alive connections do not keep
// io_context::run() from returning.
//
// TLS peers are always verified against the system's roots; tests may name a CA file of their own
// in HttpSettings::test_ca_file (verification stays on).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/io_error.hpp"

namespace vardel::api_client {

// Largest answer body any call may read whole (the most HttpRequest::max_body_bytes can state).
inline constexpr std::size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
// What a call reads of an answer unless it states otherwise (HttpRequest::max_body_bytes): a call
// whose caller reads more says so, one whose caller only quotes the answer asks for a preview.
inline constexpr std::size_t kDefaultAnswerBytes = 64 * 1024;
// Largest total size of an answer's header lines.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
// Default of HttpSettings::connect_timeout.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
// Default of HttpSettings::stall_timeout.
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};
// What is kept of a body that is not read whole (an error answer's, or any answer of a request
// with HttpRequest::preview_only): enough to quote in a log line.
inline constexpr std::size_t kBodyPreviewBytes = 1024;

struct HttpSettings {
  // Bounds setting up the connection (name resolution, TCP and TLS handshakes).
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // A transfer with no progress in either direction for this long fails (rounded up to whole
  // seconds): a peer that accepts and never answers cannot hold a task for ever.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  // The whole-exchange limit of the operations that have one (the farm-management sync calls).
  std::chrono::milliseconds sync_timeout{30'000};
  // The whole-exchange limit of every other operation of the service clients: a peer that answers a
  // byte now and then never trips the stall guard, and would otherwise hold its caller for ever.
  std::chrono::milliseconds call_timeout{30'000};
  // A container restart: the service answers once the restart has run.
  std::chrono::milliseconds restart_timeout{120'000};
  // An upload's limit grows with its file: call_timeout plus the file's size at this rate.
  std::uint64_t upload_min_bytes_per_second = 4 * 1024;
  // For tests only: a PEM CA bundle used in place of the system's roots.
  std::optional<std::filesystem::path> test_ca_file;
};

enum class RequestErrorKind : std::uint8_t {
  Builder,    // unusable URL or header value; nothing was sent
  Connect,    // name resolution, refused connection, TLS handshake or verification
  Timeout,    // the whole-exchange limit, the connect limit or the stall guard
  Status,     // an error status where the operation checks it
  Body,       // reading the answer's body (or streaming the request's) failed
  Transport,  // anything else on the way
};

// An error of the HTTP layer. Its text never carries header values (a token may be one of them).
class RequestError {
 public:
  RequestError(RequestErrorKind kind, std::string url, std::string detail, std::optional<long> status = std::nullopt)
      : kind_(kind), url_(std::move(url)), detail_(std::move(detail)), status_(status) {}

  RequestErrorKind kind() const noexcept { return kind_; }
  const std::string& url() const noexcept { return url_; }
  const std::string& detail() const noexcept { return detail_; }
  std::optional<long> status() const noexcept { return status_; }
  bool is_timeout() const noexcept { return kind_ == RequestErrorKind::Timeout; }

  // e.g. "error sending request for url (http://127.0.0.1:1/x): Couldn't connect to server",
  // "HTTP status client error (404 Not Found) for url (http://...)".
  std::string display() const;
  std::string debug() const;

 private:
  RequestErrorKind kind_;
  std::string url_;
  std::string detail_;
  std::optional<long> status_;
};

using Header = std::pair<std::string, std::string>;

struct HttpResponse {
  long status = 0;
  std::string reason;           // the status line's reason phrase, as sent
  std::vector<Header> headers;  // in the order received
  std::string body;             // raw bytes, at most the request's max_body_bytes
  std::string url;              // the requested URL
  // The body was longer than what is kept: `body` holds its first kBodyPreviewBytes only, and the
  // rest was never read (an error answer, or a request with HttpRequest::preview_only).
  bool body_cut = false;

  bool is_success() const noexcept { return status >= 200 && status < 300; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as text, decoded by the charset of the Content-Type (UTF-8 by default; invalid
  // sequences replaced by U+FFFD; ISO-8859-1 and US-ASCII are converted).
  std::string text() const;
};

// A file opened for streaming as a request body; closed when the last copy goes.
class UploadFile {
 public:
  static std::expected<UploadFile, utils::IoError> open(const std::filesystem::path& path);
  int fd() const noexcept;
  // The file's size when it was opened.
  std::uint64_t size() const noexcept;

 private:
  struct Fd;
  explicit UploadFile(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<Fd> fd_;
};

// A multipart/form-data body of one file part, read from disk as it is sent (chunked, no length).
struct MultipartFileBody {
  std::string part_name;
  std::string file_name;
  std::string content_type;
  UploadFile file;
};

using RequestBody = std::variant<std::monostate, std::string, MultipartFileBody>;

// A streamed answer body: each piece of the body is handed to the sink (with the answer's status
// and headers so far) instead of being kept in HttpResponse::body, and the transfer pauses until
// the sink's task has ended, so a slow sink holds the transfer back and memory stays bounded.
// A sink that answers false stops the transfer (RequestError, Body "stopped by the receiver").
// The send ends only after its sink's last task has ended, a cancelled send too: the piece in the
// sink is finished, never left running behind the caller.
using BodySink = std::function<boost::asio::awaitable<bool>(const HttpResponse& head, std::string piece)>;

// The receive buffer of a streamed answer body: the most one piece holds.
inline constexpr std::size_t kStreamedPieceBytes = 256 * 1024;

// Most redirects a request with follow_redirects takes.
inline constexpr long kMaxRedirects = 5;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  RequestBody body;
  // Limit of the whole exchange, from sending the request to the end of the answer.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the answer's body goes to the sink piece by piece (see BodySink).
  BodySink body_sink;
  // Follow up to kMaxRedirects redirects (http and https only).
  bool follow_redirects = false;
  // Keep only a preview of the answer's body, whatever its status (the caller reads the status and
  // at most quotes the body). An error answer's body (status 400 or above) is always cut so; in both
  // cases the transfer ends once the preview is full (see HttpResponse::body_cut).
  bool preview_only = false;
  // The most of an answer's body this call reads whole: what its caller uses (at most
  // kMaxResponseBodyBytes). A longer body fails the request (RequestError, Body) as soon as it is
  // known to be longer, from its Content-Length or as it arrives; nothing more of it is read or kept.
  // Not for streamed bodies (body_sink), whose sink holds one piece at a time.
  std::size_t max_body_bytes = kDefaultAnswerBytes;
};

// True when the text can be an HTTP header value: no control character but horizontal tab, no DEL.
bool is_valid_header_value(std::string_view value) noexcept;
// True for an HTTP token (RFC 9110): the characters a header name may hold.
bool is_valid_header_name(std::string_view name) noexcept;

// The HTTP client: settings only; copies are cheap and share the loop's connection pool.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});

  // Sends the request and awaits the whole answer, whatever its status (an error answer's body cut
  // to a preview). Header names and values and the URL are checked first: a bad one fails with
  // Builder before anything is sent.
  boost::asio::awaitable<std::expected<HttpResponse, RequestError>> send(HttpRequest request) const;

  const HttpSettings& settings() const noexcept { return *settings_; }

 private:
  static boost::asio::awaitable<std::expected<HttpResponse, RequestError>> send_with(
      std::shared_ptr<const HttpSettings> settings, HttpRequest request);

  std::shared_ptr<const HttpSettings> settings_;
};

}  // namespace vardel::api_client
