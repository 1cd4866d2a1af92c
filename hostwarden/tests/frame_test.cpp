// labels: unit hostwarden

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hostwarden/configuration.hpp"
#include "hostwarden/cors.hpp"
#include "hostwarden/routes.hpp"
#include "hostwarden/static_files.hpp"
#include "hostwarden/transport/client_account.hpp"
#include "hostwarden/transport/server.hpp"
#include "hostwarden/util.hpp"
#include "testing/log_capture.hpp"

using namespace vardel::hostwarden;
using ::testing::HasSubstr;
using vardel::log::Level;
using vardel::testing::LogCapture;

namespace {

// Checks the parts of request handling that can run without a socket: origin rules, error texts
// and answers, configuration, static paths, query and body reading, and the route table with its
// body limits. Most tests walk a table of cases and print the failing one. The header tests build
// a RequestHead by hand with this helper. The body tests feed read_body from a scripted reader on
// a private loop, with a ledger that counts the bytes charged, or hand pieces straight to
// CollectedBody.
RequestHead head_with(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  RequestHead head;
  head.method = std::move(method);
  head.path = "/api/online";
  head.target = head.path;
  for (auto& [name, value] : headers) head.headers.add(name, value);
  return head;
}

// A body handed over in the pieces a connection gives (HTTP/2 DATA frames, HTTP/1.1 reads).
class BodyInPieces final : public BodyReader {
 public:
  // The body is `pieces` times `piece_bytes` long; with no pieces the first call to next() already
  // reports the end.
  BodyInPieces(std::size_t piece_bytes, std::size_t pieces) : piece_bytes_(piece_bytes), left_(pieces) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    // The end is an empty optional, not an empty string. `left_` stays at 0, so asking again gives
    // the end again.
    if (left_ == 0) co_return std::optional<std::string>{};
    --left_;
    co_return std::optional<std::string>(std::string(piece_bytes_, ' '));
  }

 private:
  std::size_t piece_bytes_;
  std::size_t left_;
};

// read_body run to its end on a loop of its own.
std::expected<std::string, Response> read_body_on_loop(Request& request) {
  boost::asio::io_context io;
  std::optional<std::expected<std::string, Response>> result;
  // The lambda refers to `request` and `result` in this frame and its caller's. That holds because
  // run() below finishes the coroutine before this function returns.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await read_body(request); }, boost::asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace

TEST(Cors, OriginsAreComparedByHostAlone) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool allowed;
  };
  // The address ending in .10 begins with the whole of the allowed one, so a comparison by prefix
  // would let it through; hosts must be equal in full.
  const Case cases[] = {
      {"192.168.4.1:2470", "http://192.168.4.1", true},        // ports differ, hosts equal
      {"192.168.4.1:2470", "https://192.168.4.1:8443", true},  // scheme ignored
      {"192.168.4.1:2470", "http://evil.example", false},      // another host
      {"192.168.4.1:2470", "http://192.168.4.10", false},
      {std::nullopt, "http://192.168.4.1", false},          // no Host (HTTP/2)
      {"192.168.4.1:2470", "null", false},                  // an opaque origin
      {"192.168.4.1:2470", "http://192.168.4.1 x", false},  // not visible ASCII
      {"192.168.4.1:2470", "http://", false},               // no authority
      {"localhost:2470", "http://localhost:5173", true},
      {"[::1]:2470", "http://[::1]:5173", true},
      {"192.168.4.1:99999", "http://192.168.4.1", false},  // a port out of range is no URI
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A case without a host leaves the field out altogether, and head_with sets no authority
    // either, so there is nothing to compare the origin with. Every case must set `origin`, which
    // is read below without a check.
    if (c.host) headers.emplace_back("Host", *c.host);
    RequestHead head = head_with(headers);
    EXPECT_EQ(allowed_origins(*c.origin, head), c.allowed)
        << "Host " << c.host.value_or("(none)") << ", Origin " << *c.origin;
  }
}

TEST(Cors, UriFromHeaderReadsTheUsualForms) {
  // User name, port, path and query are all left out of `host`.
  EXPECT_EQ(uri_from_header("http://user@host.example:80/p?q")->host, "host.example");
  EXPECT_EQ(uri_from_header("host.example:2470")->host, "host.example");
  // Two levels of absence: a path alone is a URI that has no host, while the texts below give no
  // URI at all.
  EXPECT_FALSE(uri_from_header("/only/a/path")->host.has_value());
  EXPECT_FALSE(uri_from_header(std::nullopt).has_value());
  EXPECT_FALSE(uri_from_header("").has_value());
  EXPECT_FALSE(uri_from_header("h\xc3\xa9.example").has_value());
  // Without a scheme only a bare authority is read, as in "host.example:2470" above; a path after
  // it makes the whole text no URI.
  EXPECT_FALSE(uri_from_header("host/path").has_value());
}

TEST(Cors, PreflightListsMethodsAndHeadersAndVaries) {
  RequestHead head = head_with(
      {{"Host", "192.168.4.1:2470"}, {"Origin", "http://192.168.4.1"}, {"Access-Control-Request-Method", "POST"}},
      "OPTIONS");
  // It takes more than the method: the bare OPTIONS request at the end of this test, with none of
  // these fields, is no preflight.
  ASSERT_TRUE(is_preflight(head));
  Response response = preflight_response(head);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(response.headers.get("access-control-allow-headers"), "content-type,connection-id,x-requested-with");
  // The answer names the request's own origin and not "*", so it differs between origins. Vary
  // must therefore list origin, or a cache could hand one page's answer to another.
  EXPECT_EQ(response.headers.get("access-control-allow-origin"), "http://192.168.4.1");
  EXPECT_THAT(std::string(*response.headers.get("vary")), HasSubstr("origin"));
  // Without this field browsers withhold the answers to cross-origin requests sent with
  // credentials; without a max-age they keep a preflight only for their own short default time.
  EXPECT_FALSE(response.headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(response.headers.contains("access-control-max-age"));
  EXPECT_FALSE(is_preflight(head_with({}, "OPTIONS")));
}

// is_foreign_post is not simply the opposite of allowed_origins. With an Origin but neither Host
// nor authority, both say no: the origin gets no CORS permission, yet the POST is not refused.
TEST(Cors, OnlyPostsFromRefusedOriginsAreForeign) {
  EXPECT_TRUE(is_foreign_post(head_with({{"Host", "192.168.4.1:2470"}, {"Origin", "http://evil.example"}}, "POST")));
  // Neither Host nor :authority: nothing to compare the origin with, not refused.
  EXPECT_FALSE(is_foreign_post(head_with({{"Origin", "http://192.168.4.1"}}, "POST")));
  // HTTP/2 names the authority in :authority, not in a Host field.
  RequestHead h2 = head_with({{"Origin", "http://192.168.4.1"}}, "POST");
  h2.authority = "192.168.4.1:2470";
  EXPECT_FALSE(is_foreign_post(h2));
  EXPECT_TRUE(allowed_origins("http://192.168.4.1", h2));
  // Only the authority changes from the checks above, so the turned verdicts show that it is what
  // the origin is compared with.
  h2.authority = "evil.example";
  EXPECT_TRUE(is_foreign_post(h2));
  EXPECT_FALSE(allowed_origins("http://192.168.4.1", h2));
  EXPECT_FALSE(is_foreign_post(head_with({{"Host", "192.168.4.1:2470"}}, "POST")));     // no Origin
  EXPECT_FALSE(is_foreign_post(head_with({{"Host", "192.168.4.1:2470"}, {"Origin", "http://192.168.4.1"}}, "POST")));
  // The hosts differ here too, but the method is GET, and only a POST can be foreign.
  EXPECT_FALSE(is_foreign_post(head_with({{"Host", "a:1"}, {"Origin", "http://evil.example"}}, "GET")));
}

TEST(MainError, DisplayAndDebugForms) {
  struct Case {
    MainError error;
    std::string display;
    std::string debug;
  };
  // display() gives JsonError and ParseIntError by kind alone; their detail appears only in
  // debug(), which also escapes quotes inside the text. Code 98 is Linux's number for an address
  // in use.
  const Case cases[] = {
      {MainError::validation("SSID can't be empty"), "ValidationError: SSID can't be empty",
       "ValidationError(\"SSID can't be empty\")"},
      {MainError::conflict("busy"), "ConflictError: busy", "ConflictError(\"busy\")"},
      {MainError::elapsed(), "Elapsed", "Elapsed(())"},
      {MainError(MainError::Kind::JsonError, "expected value"), "JsonError", "JsonError(\"expected value\")"},
      {MainError(MainError::Kind::ParseIntError, "invalid digit"), "ParseIntError", "ParseIntError(\"invalid digit\")"},
      {MainError::custom("a \"quoted\" text"), "CustomError: a \"quoted\" text",
       "CustomError(\"a \\\"quoted\\\" text\")"},
      {MainError::io_error(vardel::utils::IoError::from_errno(98)), "IoError: Address already in use (os error 98)",
       "IoError(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // An IoError row is held only to the start of its debug form, up to the code; its kind and
    // message in the table are not compared.
    if (c.error.kind() != MainError::Kind::IoError) {
      EXPECT_EQ(c.error.debug(), c.debug);
    } else {
      EXPECT_THAT(c.error.debug(), HasSubstr("IoError(Os { code: 98"));
    }
  }
}

TEST(MainError, AnswersAreTextWithTheirStatusAndTheDebugFormIsLogged) {
  // Made before the first error_response, so the lines logged in the loop are still there for the
  // checks after it.
  LogCapture capture;
  struct Case {
    MainError error;
    int status;
    std::string body;
  };
  // Validation and conflict errors have a status of their own and send the bare message. The
  // others answer 500 with the display form, kind included.
  const Case cases[] = {
      {MainError::validation("SSID can't be empty"), 422, "SSID can't be empty"},
      {MainError::conflict("An update is already running"), 409, "An update is already running"},
      {MainError::custom("boom"), 500, "CustomError: boom"},
      {MainError::elapsed(), 500, "Elapsed"},
  };
  for (const auto& c : cases) {
    Response response = error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(capture.contains(Level::Error, "hostwarden::util", "ValidationError(\"SSID can't be empty\")"));
  EXPECT_TRUE(capture.contains(Level::Error, "hostwarden::util", "Elapsed(())"));
}

TEST(Configuration, FiveKeysWithDefaultsAndTypedValues) {
  auto defaults = Configuration::load_from({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->ostrand_home, "/home/rock");
  EXPECT_FALSE(defaults->service_log_mode);
  EXPECT_EQ(defaults->log_folder, "/var/log/ostrand/tarn_base_system");
  EXPECT_TRUE(defaults->extra_logs.names.empty());
  EXPECT_EQ(defaults->ota_download_bytes_per_sec, 500000u);
  EXPECT_EQ(defaults->home_path("vardel_A"), "/home/rock/vardel_A");

  // The keys come in upper and lower case here, and an unknown one is ignored rather than refused.
  auto set = Configuration::load_from({{"OSTRAND_HOME", "/tmp/h"},
                                       {"service_log_mode", "1"},
                                       {"extra_logs", "a, b"},
                                       {"ota_download_bytes_per_sec", "42"},
                                       {"unrelated", "x"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->home_path("update"), "/tmp/h/update");
  EXPECT_TRUE(set->service_log_mode);
  // The list is split at the comma and nothing is trimmed, so "a, b" keeps the space in its second
  // name.
  EXPECT_EQ(set->extra_logs.names, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(set->ota_download_bytes_per_sec, 42u);

  // A value of the wrong type fails the load instead of falling back to the default: no number, a
  // negative one, a bracketed list, and a word that is no accepted boolean.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{{"ota_download_bytes_per_sec", "abc"},
                                                                            {"ota_download_bytes_per_sec", "-1"},
                                                                            {"extra_logs", "[a,b]"},
                                                                            {"service_log_mode", "yes"}}) {
    auto bad = Configuration::load_from({{key, value}});
    ASSERT_FALSE(bad) << key << "=" << value;
    MainError error = MainError::configuration_error(bad.error());
    EXPECT_THAT(error.debug(), ::testing::StartsWith("ConfigurationError("));
    // The message must name the key, since that is how the reader of the error finds the setting
    // to change.
    EXPECT_THAT(error.display(), HasSubstr(key));
  }
}

TEST(StaticFiles, PathsThatLeaveTheFolderAreRefused) {
  using Components = std::vector<std::string>;
  // The root gives a list that is present but empty, which differs from the missing list of a
  // refused path.
  EXPECT_EQ(static_path_components("/"), Components{});
  EXPECT_EQ(static_path_components("/a/b.js"), (Components{"a", "b.js"}));
  EXPECT_EQ(static_path_components("/a/./b%20c.js"), (Components{"a", "b c.js"}));
  EXPECT_EQ(static_path_components("//a//"), (Components{"a"}));
  // Escapes are decoded before the check, so "%2e%2e" counts as "..". A ".." is refused even where
  // the path would stay inside the folder, as in "/a/..". An escaped slash, a NUL, a backslash and
  // a broken escape are refused as well.
  for (std::string_view bad : {"/../etc/passwd", "/%2e%2e/etc/passwd", "/a/%2E%2E/%2e%2e/x", "/a/..", "/%2fetc",
                               "/a%00b", "/a%5c..%5cb", "/%zz", "/%2"}) {
    EXPECT_FALSE(static_path_components(bad).has_value()) << bad;
  }
}

// The extension is compared without regard to case, and a name with no extension or an unknown one
// gets the general binary type.
TEST(StaticFiles, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("app.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("style.css"), "text/css");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("favicon.ico"), "image/x-icon");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("archive"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
}

TEST(RequestReading, JsonContentTypes) {
  // Either the subtype is json or it ends in "+json"; case and anything after the semicolon do not
  // matter.
  for (std::string_view yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                               "application/vnd.api+json", "application/problem+json;q=1"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  for (std::string_view no : {"text/plain", "application/jsonx", "json", "text/json", "application/+json "}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

TEST(RequestReading, QueryStrings) {
  RequestHead head;
  // Both "%20" and "+" become a space, so x reads "a b c".
  head.query = "sample_cpu=true&x=a%20b+c";
  auto pairs = read_query(head);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*query_bool(*pairs, "sample_cpu"), true);
  EXPECT_EQ(pairs->at(1).second, "a b c");
  // query_bool has three outcomes: a value, success with an empty optional for a missing key, and
  // a ready 400 answer for a value that is no boolean.
  EXPECT_FALSE(query_bool(*pairs, "missing")->has_value());

  head.query = "sample_cpu=yes";
  auto bad = query_bool(*read_query(head), "sample_cpu");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_THAT(bad.error().body, ::testing::StartsWith("Failed to deserialize query string"));

  // A broken escape fails the whole query in read_query, before any key is looked up.
  head.query = "a=%zz";
  auto malformed = read_query(head);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().status, 400);
}

// The memory behind a collected body stays near what its client's account charges for it: a buffer
// that doubles as it grows could hold twice the body share in all.
TEST(RequestReading, CollectedBodyHoldsLittleMoreThanItsBytes) {
  struct Case {
    std::size_t piece_bytes;
    std::size_t pieces;
    std::optional<std::uint64_t> declared;
  };
  // The first case makes 16384 * 65 = 1064960 bytes. With an eighth more allowed, its buffer may
  // hold 1198080, well below the 2097152 of a doubling one.
  const Case cases[] = {
      {16384, 65, std::nullopt},  // one DATA frame past 1 MiB: a doubling buffer holds 2 MiB
      {16384, 65, 16384 * 65},    // the same with its length declared: no byte more than it
      {16384, 128, 2097152},      // a body at the route's limit
      {65536, 17, std::nullopt},  // HTTP/1.1 reads
      {1000, 1500, 1500000},      // small pieces
      {7, 3, std::nullopt},       // a tiny JSON body
  };
  for (const auto& c : cases) {
    const std::size_t size = c.piece_bytes * c.pieces;
    SCOPED_TRACE(::testing::Message() << c.pieces << " pieces of " << c.piece_bytes);
    // Made outside the inner block, so its total can still be read once the request and its
    // account are gone.
    auto ledger = std::make_shared<ClientLedger>(ClientLedger::Shares{.body_bytes = ServerLimits{}.body_bytes});
    {
      Request request;
      request.head.method = "POST";
      request.head.content_length = c.declared;
      request.body = std::make_shared<BodyInPieces>(c.piece_bytes, c.pieces);
      request.account = ledger->open("127.0.0.1");
      auto body = read_body_on_loop(request);
      ASSERT_TRUE(body) << body.error().body;
      EXPECT_EQ(body->size(), size);
      // Charged as the bytes came, until the request goes.
      EXPECT_EQ(ledger->total(Held::BodyBytes), size);
      // A declared length lets the buffer be reserved once at its exact size; otherwise an eighth
      // more is allowed. For the 21-byte body that would be only 23, so the floor of 30 decides.
      if (c.declared) {
        EXPECT_EQ(body->capacity(), std::max<std::size_t>(size, 30));
      } else {
        EXPECT_LE(body->capacity(), std::max<std::size_t>(size + size / 8, 30));
      }
    }
    EXPECT_EQ(ledger->total(Held::BodyBytes), 0U);
  }
}

// While a body comes, what its pieces hold stays near its bytes however the transport cuts it, and
// the whole comes out in order. (How much heap a crowd of such bodies leaves behind is measured in
// bench/hostwarden_attacks_bench.)
TEST(RequestReading, BodyStillComingHoldsLittleMoreThanItsBytes) {
  struct Case {
    const char* what;
    std::vector<std::size_t> cut;  // sizes of the pieces, repeated until `total` bytes came
    std::size_t capacity;          // of each piece as handed over (0: its size)
    std::size_t total;
  };
  const Case cases[] = {
      {"HTTP/2 DATA frames", {16384}, 0, 2097152},
      {"frames split where the socket reads end", {10000, 6384}, 0, 2097152},
      {"HTTP/1.1 reads of 11 KiB into 64 KiB buffers", {11264}, 65536, 2097152},
      {"a byte at a time", {1}, 0, 100000},
      {"pieces a little over half the joined size", {9000}, 0, 2097152},
      {"a tiny JSON body", {21}, 0, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CollectedBody body;
    std::string expected;
    std::size_t most_over = 0;
    for (std::size_t i = 0; expected.size() < c.total; ++i) {
      // The last piece is cut to what is missing: 186 reads of 11264 bytes make 2095104, so the
      // 187th brings 2048.
      const std::size_t n = std::min(c.cut[i % c.cut.size()], c.total - expected.size());
      std::string piece;
      // Gives the piece the spare room of a transport's buffer. An 11264-byte read in 65536 bytes
      // would waste 54272 if it were kept as it came.
      piece.reserve(std::max(n, c.capacity));
      // The letter follows from the byte's place in the whole body, so pieces joined in the wrong
      // order show up in the comparison with `expected`.
      for (std::size_t k = 0; k < n; ++k) piece.push_back(static_cast<char>('a' + (expected.size() + k) % 26));
      expected += piece;
      body.add(std::move(piece));
      ASSERT_EQ(body.size(), expected.size());
      // Taken after every piece, so the peak counts and not just the end. Subtracting the smaller
      // of the two keeps the unsigned difference at 0 when less is held than the size.
      most_over = std::max(most_over, body.held_bytes() - std::min(body.held_bytes(), body.size()));
    }
    // Whole pieces are kept as they are; only the piece small ones are joined into holds a little
    // more than its bytes, however large the body.
    EXPECT_LE(most_over, CollectedBody::kJoinedPieceBytes / 8 + 256);
    const std::string whole = std::move(body).take();
    EXPECT_EQ(whole, expected);
    EXPECT_LE(whole.capacity(), std::max<std::size_t>(whole.size() + whole.size() / 8, 30));
  }
}

TEST(Router, TheTableHasNineteenPairsOnEighteenPaths) {
  const auto& table = route_table();
  // A pair is a method with a path. One path has two rows, /api/wifi; the HEAD it also allows has
  // no row of its own.
  EXPECT_EQ(table.size(), 19u);
  std::set<std::string_view> paths;
  for (const auto& row : table) paths.insert(row.path);
  EXPECT_EQ(paths.size(), 18u);
  // Empty handlers and a folder that need not exist are enough, because the test only asks the
  // router for methods and limits and serves no request.
  RouteHandlers none;
  auto router = build_router(none, "/nonexistent");
  EXPECT_EQ(router->allowed_methods("/api/wifi"), "GET,HEAD,POST");
  EXPECT_EQ(router->allowed_methods("/api/power"), "POST");
  RequestHead upload;
  upload.method = "POST";
  upload.path = "/api/update/upload";
  EXPECT_EQ(router->body_limit(upload), kUploadBodyLimit);
  upload.path = "/api/wifi";
  EXPECT_EQ(router->body_limit(upload), kDefaultBodyLimit);
  // A restart's body is a text body like any other: the text-body limit.
  for (const char* path : {"/api/services/restart", "/api/containers/restart"}) {
    upload.path = path;
    EXPECT_EQ(router->body_limit(upload), kDefaultBodyLimit) << path;
  }
  // Routes that never read a body, the static files and a method a path does not answer: a body
  // sent with them is dropped as it comes (it would otherwise wait for a handler that never takes
  // it, counted against the client's share).
  struct NoBody {
    const char* method;
    const char* path;
  };
  // The limit depends on method and path together: /api/wifi takes a body with POST but not with
  // HEAD, and /api/power, which answers only POST, takes none with GET.
  for (const NoBody& c : {NoBody{"GET", "/api/stats"}, NoBody{"HEAD", "/api/wifi"},
                          NoBody{"POST", "/api/update/revert"}, NoBody{"GET", "/index.html"}, NoBody{"POST", "/app.js"},
                          NoBody{"GET", "/api/power"}}) {
    RequestHead head;
    head.method = c.method;
    head.path = c.path;
    EXPECT_EQ(router->body_limit(head), kNoBody) << c.method << " " << c.path;
  }
}
