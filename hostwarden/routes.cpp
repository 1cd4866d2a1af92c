#include "hostwarden/routes.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "hostwarden/cors.hpp"
#include "hostwarden/static_files.hpp"
#include "hostwarden/transport/client_account.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRoutesLogTarget = "hostwarden";

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Response too_large() { return text_response(413, "Failed to buffer the request body: length limit exceeded"); }

// The client (its connection, its address) already holds its share of buffered bodies, or the
// server its total: the others keep theirs.
Response client_share_used() {
  return text_response(503, "Failed to buffer the request body: too many request bodies held for this client");
}

// Moves `text` into a buffer of `capacity` bytes (reserve() on the string itself would double).
void regrow(std::string& text, std::size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(text);
  text = std::move(grown);
}

}  // namespace

// ---- request reading -----------------------------------------------------------------------------

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view mime = trim_spaces(content_type->substr(0, content_type->find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = trim_spaces(mime.substr(0, slash));
  std::string_view subtype = trim_spaces(mime.substr(slash + 1));
  if (!utils::ascii_iequals(type, "application")) return false;
  if (utils::ascii_iequals(subtype, "json")) return true;
  return subtype.size() > 5 && utils::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

void CollectedBody::add(std::string piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  if (!pieces_.empty()) {
    std::string& last = pieces_.back();
    const std::size_t joined = last.size() + piece.size();
    if (joined <= kJoinedPieceBytes) {
      // A piece of its own for every few bytes a client trickles would cost far more than the
      // bytes; the joined piece grows by an eighth, so it too holds little more than its bytes.
      if (joined > last.capacity()) {
        regrow(last, std::min(kJoinedPieceBytes, std::max({joined, last.size() + last.size() / 8, std::size_t{256}})));
      }
      last += piece;
      return;
    }
  }
  // A piece read into a larger buffer (HTTP/1.1 reads into 64 KiB) is kept in one of its size.
  if (piece.capacity() > piece.size() + piece.size() / 8) piece = std::string(piece);
  pieces_.push_back(std::move(piece));
}

std::size_t CollectedBody::held_bytes() const noexcept {
  std::size_t held = 0;
  for (const auto& piece : pieces_) held += piece.capacity();
  return held;
}

std::string CollectedBody::take() && {
  if (pieces_.size() == 1 && pieces_.front().capacity() <= size_ + size_ / 8) return std::move(pieces_.front());
  std::string whole;
  whole.reserve(size_);
  for (auto& piece : pieces_) {
    whole += piece;
    std::string().swap(piece);
  }
  pieces_.clear();
  size_ = 0;
  return whole;
}

asio::awaitable<std::expected<std::string, Response>> read_body(Request& request) {
  // The bytes kept count in the client's account until the request goes: a client with many
  // streams cannot make the server hold a body's limit for each of them. They are charged as they
  // come, never by the length the head declares: a client that declares megabytes and sends a
  // trickle holds what it sent, not its promise (24 such bodies once took the whole share, and
  // every newcomer's small POST was refused). Bytes queued in front of the handler (HTTP/2) were
  // given back by the reader as it handed them over, in the same turn: each byte counts once.
  if (request.account && !request.buffered_body) request.buffered_body = std::make_shared<Hold>();
  Hold* held = request.buffered_body.get();
  // A body is what its address gives way with when the share is full and a newcomer needs room
  // (its stream reset, or its connection closed, and its handler ended with it): the one that has
  // been coming longest first; a body that came whole after those, for it holds its bytes as long
  // as its handler works or waits with it (behind others' commands, for a turn).
  auto coming = std::make_shared<bool>(true);
  GiveWay way = body_first_while_coming(request.received, coming, request.give_way);
  auto keep = [&](std::uint64_t bytes) {
    if (held == nullptr || held->amount() >= bytes) return true;
    if (!*held) {
      *held = Hold::take(request.account, Held::BodyBytes, bytes, std::move(way));
      return static_cast<bool>(*held);
    }
    return held->grow(bytes - held->amount());
  };
  struct Whole {
    std::shared_ptr<bool> coming;
    ~Whole() { *coming = false; }
  } whole{coming};
  CollectedBody body;
  for (;;) {
    auto piece = co_await request.body->next();
    if (!piece) {
      if (piece.error() == BodyError::TooLarge) co_return std::unexpected(too_large());
      if (piece.error() == BodyError::PastShare) co_return std::unexpected(client_share_used());
      co_return std::unexpected(text_response(400, "Failed to buffer the request body: the connection failed"));
    }
    if (!*piece) break;
    if (!keep(body.size() + (*piece)->size())) co_return std::unexpected(client_share_used());
    body.add(std::move(**piece));
  }
  co_return std::move(body).take();
}

asio::awaitable<std::expected<utils::Json, Response>> read_json_value(Request& request) {
  if (!is_json_content_type(request.head.headers.get("content-type"))) {
    co_return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  auto body = co_await read_body(request);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto tree = utils::parse_json(*body);
  // A key given twice is well-formed JSON that no record takes: the wrong shape (422), not a body
  // that is no JSON (400).
  if (!tree && tree.error().message().starts_with("duplicate field `")) {
    co_return std::unexpected(json_shape_error(tree.error()));
  }
  if (!tree) {
    co_return std::unexpected(
        text_response(400, fmt::format("Failed to parse the request body as JSON: {}", tree.error().to_string())));
  }
  co_return std::move(*tree);
}

Response json_shape_error(const utils::JsonError& error) {
  std::string where = error.path().empty() ? error.message() : fmt::format("{}: {}", error.path(), error.message());
  return text_response(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", where));
}

asio::awaitable<std::expected<std::string, Response>> read_text_body(Request& request) {
  auto body = co_await read_body(request);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (!utils::is_valid_utf8(*body))
    co_return std::unexpected(text_response(400, "Request body didn't contain valid UTF-8"));
  co_return std::move(*body);
}

std::expected<QueryPairs, Response> read_query(const RequestHead& head) {
  QueryPairs pairs;
  std::string_view query = head.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = percent_decode(piece.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!name || !value || !utils::is_valid_utf8(*name) || !utils::is_valid_utf8(*value)) {
      return std::unexpected(text_response(400, "Failed to deserialize query string: invalid percent-encoding"));
    }
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::expected<std::optional<bool>, Response> query_bool(const QueryPairs& pairs, std::string_view name) {
  std::optional<bool> result;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (result)
      return std::unexpected(
          text_response(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name)));
    if (value == "true") {
      result = true;
    } else if (value == "false") {
      result = false;
    } else {
      return std::unexpected(
          text_response(400, "Failed to deserialize query string: provided string was not `true` or `false`"));
    }
  }
  return result;
}

// ---- router --------------------------------------------------------------------------------------

void Router::route(std::string_view method, std::string path, Handler handler, std::uint64_t body_limit) {
  entries_.push_back({std::string(method), std::move(path), std::move(handler), body_limit});
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

const Router::Entry* Router::find(std::string_view method, std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path && entry.method == method) return &entry;
  }
  // HEAD goes to the GET route of the path (the server sends no body).
  if (method == "HEAD") return find("GET", path);
  return nullptr;
}

bool Router::knows_path(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path) return true;
  }
  return false;
}

std::uint64_t Router::body_limit(const RequestHead& head) const {
  if (const Entry* entry = find(head.method, head.path)) return entry->body_limit;
  return kNoBody;
}

std::string Router::allowed_methods(std::string_view path) const {
  std::string allow;
  for (const auto& entry : entries_) {
    if (entry.path != path) continue;
    if (!allow.empty()) allow += ',';
    allow += entry.method;
    if (entry.method == "GET") allow += ",HEAD";
  }
  return allow;
}

asio::awaitable<Response> Router::handle(Request request) const {
  if (const Entry* entry = find(request.head.method, request.head.path)) {
    auto task = entry->handler(std::move(request));
    co_return co_await std::move(task);
  }
  if (knows_path(request.head.path)) {
    Response response = empty_response(405);
    response.headers.set("allow", allowed_methods(request.head.path));
    co_return response;
  }
  if (fallback_) {
    auto task = fallback_(std::move(request));
    co_return co_await std::move(task);
  }
  co_return empty_response(404);
}

namespace {

asio::awaitable<Response> route_request(std::shared_ptr<const Router> router, Request request) {
  // (Tasks are made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
  auto task = router->handle(std::move(request));
  co_return co_await std::move(task);
}

// ---- layers --------------------------------------------------------------------------------------

constexpr std::string_view kConditionalHeaders[] = {"if-match", "if-modified-since", "if-none-match", "if-range",
                                                    "if-unmodified-since"};

asio::awaitable<Response> no_store(std::shared_ptr<const Handler> inner, Request request) {
  for (auto name : kConditionalHeaders) request.head.headers.remove(name);
  auto task = (*inner)(std::move(request));
  Response response = co_await std::move(task);
  response.headers.remove("etag");
  response.headers.remove("last-modified");
  response.headers.set("cache-control", "no-store");
  co_return response;
}

asio::awaitable<Response> cors(std::shared_ptr<const Handler> inner, Request request) {
  if (is_preflight(request.head)) co_return preflight_response(request.head);
  // Only the decision is kept across the handler's await, not a copy of the head: a parked
  // handler holds its head once.
  std::optional<std::string> allowed = allowed_origin(request.head);
  Response response;
  if (is_foreign_post(request.head)) {
    response = text_response(403, "Origin not allowed");
  } else {
    auto task = (*inner)(std::move(request));
    response = co_await std::move(task);
  }
  add_cors_headers(std::move(allowed), response);
  co_return response;
}

log::RepeatedLine failed_responses;

asio::awaitable<Response> logged(std::shared_ptr<const Handler> inner, Request request) {
  const auto start = request.received;
  const bool debug = log::enabled(log::Level::Debug, kRoutesLogTarget);
  std::string method;
  std::string uri;
  std::string version;
  if (debug) {
    method = request.head.method;
    uri = request.head.target;
    version = std::string(version_text(request.head.version));
    VARDEL_LOG_FIELDS(log::Level::Debug, kRoutesLogTarget, ({{"method", method}, {"uri", uri}, {"version", version}}),
                      "--v-- Request start.");
  }
  auto task = (*inner)(std::move(request));
  Response response = co_await std::move(task);
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (debug) {
    VARDEL_LOG_FIELDS(log::Level::Debug, kRoutesLogTarget, ({{"method", method}, {"uri", uri}, {"version", version}}),
                      "--^-- Request end. Latency={}ms, Status={} {}", latency, response.status,
                      reason_phrase(response.status));
  }
  if (response.status >= 500 && log::enabled(log::Level::Error, kRoutesLogTarget)) {
    std::string classification = fmt::format("Status code: {}", response.status);
    std::string latency_text = fmt::format("{} ms", latency);
    const log::Field fields[] = {{"classification", classification}, {"latency", latency_text}};
    // A flood of refused requests must not flood the log: one condition per status, whatever the
    // latency, under the repeat rule.
    failed_responses.log(log::Level::Error, kRoutesLogTarget, __FILE__, __LINE__, classification, {}, "response failed",
                         fields);
  }
  co_return response;
}

template <auto Layer>
Handler wrap(Handler inner) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [shared](Request request) { return Layer(shared, std::move(request)); };
}

Handler not_built(std::string_view route) {
  return [route = std::string(route)](Request) -> asio::awaitable<Response> {
    return [](std::string name) -> asio::awaitable<Response> {
      co_return text_response(501, fmt::format("{} is not available in this build", name));
    }(route);
  };
}

asio::awaitable<Response> answer_online() { co_return json_response(200, "true"); }

}  // namespace

Handler as_handler(std::shared_ptr<const Router> router) {
  return [router](Request request) { return route_request(router, std::move(request)); };
}

Handler disable_browser_caching(Handler inner) { return wrap<no_store>(std::move(inner)); }
Handler cors_layer(Handler inner) { return wrap<cors>(std::move(inner)); }
Handler request_logging(Handler inner) { return wrap<logged>(std::move(inner)); }

Handler layered(Handler router) { return request_logging(cors_layer(disable_browser_caching(std::move(router)))); }

// ---- the route table -----------------------------------------------------------------------------

const std::vector<RouteRow>& route_table() {
  static const std::vector<RouteRow> table = {
      {"GET", "/api/online", &RouteHandlers::online, kNoBody},
      {"GET", "/api/stats", &RouteHandlers::stats, kNoBody},
      {"GET", "/api/stats/stream", &RouteHandlers::stats_stream, kNoBody},
      {"POST", "/api/power", &RouteHandlers::power, kDefaultBodyLimit},
      {"GET", "/api/update/active", &RouteHandlers::update_active, kNoBody},
      {"POST", "/api/update/upload", &RouteHandlers::update_upload, kUploadBodyLimit},
      {"POST", "/api/update/download", &RouteHandlers::update_download, kDefaultBodyLimit},
      {"POST", "/api/update/apply", &RouteHandlers::update_apply, kDefaultBodyLimit},
      {"POST", "/api/update/revert", &RouteHandlers::update_revert, kNoBody},
      {"GET", "/api/update/status", &RouteHandlers::update_status, kNoBody},
      {"GET", "/api/update/status/stream", &RouteHandlers::update_status_stream, kNoBody},
      {"GET", "/api/containers", &RouteHandlers::containers, kNoBody},
      {"GET", "/api/containers/stream", &RouteHandlers::containers_stream, kNoBody},
      {"GET", "/api/services", &RouteHandlers::services, kNoBody},
      {"GET", "/api/services/stream", &RouteHandlers::services_stream, kNoBody},
      {"POST", "/api/containers/restart", &RouteHandlers::containers_restart, kDefaultBodyLimit},
      {"POST", "/api/services/restart", &RouteHandlers::services_restart, kDefaultBodyLimit},
      {"GET", "/api/wifi", &RouteHandlers::wifi_get, kNoBody},
      {"POST", "/api/wifi", &RouteHandlers::wifi_set, kDefaultBodyLimit},
  };
  return table;
}

Handler online_handler() {
  return [](Request) { return answer_online(); };
}

std::shared_ptr<const Router> build_router(const RouteHandlers& handlers, std::filesystem::path static_folder) {
  auto router = std::make_shared<Router>();
  for (const auto& row : route_table()) {
    const Handler& handler = handlers.*(row.handler);
    router->route(row.method, std::string(row.path), handler ? handler : not_built(row.path), row.body_limit);
  }
  router->fallback(static_files(std::move(static_folder)));
  return router;
}

}  // namespace vardel::hostwarden
