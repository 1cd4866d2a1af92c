#pragma once

// The router (the route table of the API, the static files as fallback), the three layers every
// request passes (request logging, CORS, no-store) and the request reading that handlers use
// (JSON, text and query, with the body limits).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json.hpp"
#include "hostwarden/http.hpp"

namespace vardel::hostwarden {

// Body limits: JSON and text bodies, and the upload route's multipart body.
inline constexpr std::uint64_t kDefaultBodyLimit = 2097152;
inline constexpr std::uint64_t kUploadBodyLimit = 200000000;
// Routes whose handler never reads a body (and the static files, and a method a path does not
// answer): whatever body such a request carries is dropped as it comes, never queued for a handler
// that will not take it.
inline constexpr std::uint64_t kNoBody = 0;

// ---- request reading -----------------------------------------------------------------------------

// Content-Type application/json, with parameters, or any application/<x>+json.
bool is_json_content_type(std::optional<std::string_view> content_type);

// A body collected as it comes: each piece keeps a buffer of its own size (small pieces are joined
// into one of at most kJoinedPieceBytes), and the whole is made once, when it has all come. A body
// kept in one buffer that grows as it comes leaves a trail of freed buffers of every size behind
// it; with many bodies growing side by side, the allocator can reuse little of that trail, and the
// heap grows by far more than the bytes it holds.
class CollectedBody {
 public:
  static constexpr std::size_t kJoinedPieceBytes = 16 * 1024;

  void add(std::string piece);
  std::size_t size() const noexcept { return size_; }
  // What the pieces hold in memory (their buffers' capacities).
  std::size_t held_bytes() const noexcept;
  // The body in one buffer; the pieces are let go.
  std::string take() &&;

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// The whole body; 413 "Failed to buffer the request body: length limit exceeded" past the route's
// limit, 400 when the connection fails.
boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& request);

// A JSON body as a tree: 415 without a JSON Content-Type, 413, 400 "Failed to parse the request
// body as JSON: ..." for text that is no JSON.
boost::asio::awaitable<std::expected<utils::Json, Response>> read_json_value(Request& request);

// 422 "Failed to deserialize the JSON body into the target type: <path>: <message>".
Response json_shape_error(const utils::JsonError& error);

// A JSON body read as T (JsonCodec<T>): read_json_value, then 422 for the wrong shape.
template <utils::JsonReadable T>
boost::asio::awaitable<std::expected<T, Response>> read_json_body(Request& request) {
  auto tree = co_await read_json_value(request);
  if (!tree) co_return std::unexpected(std::move(tree).error());
  auto value = utils::read_json<T>(*tree);
  if (!value) co_return std::unexpected(json_shape_error(value.error()));
  co_return std::move(*value);
}

// A text body, whatever its Content-Type (the hostwarden client sends bare names under JSON
// headers): 413, 400 "Request body didn't contain valid UTF-8".
boost::asio::awaitable<std::expected<std::string, Response>> read_text_body(Request& request);

// The query string as decoded (name, value) pairs: 400 "Failed to deserialize query string: ...".
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::expected<QueryPairs, Response> read_query(const RequestHead& head);
// An optional boolean parameter of the query ("true" or "false"): 400 for another value.
std::expected<std::optional<bool>, Response> query_bool(const QueryPairs& pairs, std::string_view name);

// ---- router --------------------------------------------------------------------------------------

class Router {
 public:
  void route(std::string_view method, std::string path, Handler handler, std::uint64_t body_limit = kDefaultBodyLimit);
  void fallback(Handler handler);

  // The body limit of the route a request goes to (kNoBody for the fallback and a method the path
  // does not answer).
  std::uint64_t body_limit(const RequestHead& head) const;
  // The methods a path answers, for the Allow header ("GET,HEAD,POST"); empty for an unknown path.
  std::string allowed_methods(std::string_view path) const;

  // Dispatch: the route of the path and method; a known path with an unlisted method answers 405
  // with Allow; an unknown path goes to the fallback.
  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  struct Entry {
    std::string method;
    std::string path;
    Handler handler;
    std::uint64_t body_limit;
  };
  const Entry* find(std::string_view method, std::string_view path) const;
  bool knows_path(std::string_view path) const;

  std::vector<Entry> entries_;
  Handler fallback_;
};

// A router as a Handler (the router is shared by the copies).
Handler as_handler(std::shared_ptr<const Router> router);

// ---- layers --------------------------------------------------------------------------------------

// No-store: conditional request headers removed before, etag and last-modified removed and
// cache-control "no-store" set after.
Handler disable_browser_caching(Handler inner);
// CORS: preflights answered here; Access-Control-Allow-Origin for allowed origins; Vary on every
// answer; a POST from a refused origin answers 403 without reaching the handler.
Handler cors_layer(Handler inner);
// "--v-- Request start." and "--^-- Request end. Latency={}ms, Status={}" at DEBUG (target
// hostwarden), and "response failed" at ERROR for answers of 500 and above, under the repeat rule
// (one condition per status: the first written, the repeats within the window counted).
Handler request_logging(Handler inner);

// The whole application: the router inside the three layers (innermost first: no-store, CORS,
// request logging).
Handler layered(Handler router);

// ---- the route table -----------------------------------------------------------------------------

// The handlers of the API routes. The modules that build them fill them in; a route whose handler
// is not set answers 501.
struct RouteHandlers {
  Handler online;                // GET /api/online
  Handler stats;                 // GET /api/stats
  Handler stats_stream;          // GET /api/stats/stream
  Handler power;                 // POST /api/power
  Handler update_active;         // GET /api/update/active
  Handler update_upload;         // POST /api/update/upload (body limit kUploadBodyLimit)
  Handler update_download;       // POST /api/update/download
  Handler update_apply;          // POST /api/update/apply
  Handler update_revert;         // POST /api/update/revert
  Handler update_status;         // GET /api/update/status
  Handler update_status_stream;  // GET /api/update/status/stream
  Handler containers;            // GET /api/containers
  Handler containers_stream;     // GET /api/containers/stream
  Handler services;              // GET /api/services
  Handler services_stream;       // GET /api/services/stream
  Handler containers_restart;    // POST /api/containers/restart (a text body: kDefaultBodyLimit)
  Handler services_restart;      // POST /api/services/restart (a text body: kDefaultBodyLimit)
  Handler wifi_get;              // GET /api/wifi
  Handler wifi_set;              // POST /api/wifi
};

struct RouteRow {
  std::string_view method;
  std::string_view path;
  Handler RouteHandlers::*handler;
  std::uint64_t body_limit;
};

// The 19 method and path pairs.
const std::vector<RouteRow>& route_table();

// GET /api/online: 200, JSON true.
Handler online_handler();

// The router of the route table with the static folder as fallback.
std::shared_ptr<const Router> build_router(const RouteHandlers& handlers, std::filesystem::path static_folder);

}  // namespace vardel::hostwarden
