// labels: integration hostwarden
// cost: 110
// The service in this process on a free loopback port, with stand-in handlers that use the real
// request reading and limits; curl is the client, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "hostwarden/hostwarden.hpp"
#include "hostwarden/tests/in_process_service.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_runner.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::hostwarden;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::hostwarden::testing::InProcessService;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- stand-in body types -------------------------------------------------------------------------

struct StandInWifi {
  std::string ssid;
  std::string password;
};

// Fills a StandInWifi from a JSON object with both keys required. A missing key or a value of
// another type comes back as an error, which the tests see as 422, while extra keys pass. An empty
// ssid is valid here: answer_wifi refuses it after the codec has accepted it.
template <>
struct vardel::utils::JsonCodec<StandInWifi> {
  static std::expected<StandInWifi, JsonError> read(const Json& v) {
    RecordReader r(v, "WifiConfig", 2);
    StandInWifi w;
    r.required("ssid", w.ssid);
    r.required("password", w.password);
    return r.finish(std::move(w));
  }
};

namespace {

// One parsed curl answer. A status of 0 means no response head was found, so a transfer that
// failed outright shows up as a wrong status in a test, not as an exception.
struct Http {
  int status = 0;
  // Tests read this with operator[], which inserts an empty value for a name that is absent, so a
  // test that a header is missing has to use count().
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The whole output, any 100 head included. Tests check the protocol version here, since the
  // status line is not kept anywhere else.
  std::string raw;
};

// curl -s -i; the last head block (after any 100 Continue) and the body.
Http parse_curl(const std::string& out) {
  Http http;
  http.raw = out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = out.find("\r\n\r\n", pos);
    // Output without a complete head ends the parse with what has been gathered so far: status 0
    // for empty output, or 100 if nothing followed an interim head.
    if (end == std::string::npos) return http;
    std::string block = out.substr(pos, end - pos);
    pos = end + 4;
    if (block.rfind("HTTP/", 0) != 0) return http;
    std::size_t space = block.find(' ');
    // The three digits after the first space work for both forms of status line: in "HTTP/1.1 200
    // OK" the space is at 8 and the code starts at 9, in "HTTP/2 200" they are at 6 and 7.
    http.status = std::stoi(block.substr(space + 1, 3));
    if (http.status == 100) continue;
    http.headers.clear();
    // `line` stays on the CRLF before the next field. It starts on the one that ends the status
    // line, so a head without fields skips the loop.
    std::size_t line = block.find("\r\n");
    while (line != std::string::npos) {
      std::size_t next = block.find("\r\n", line + 2);
      // With "HTTP/1.1 200 OK" the first CRLF is at 15. A following "Vary: origin" starts at 17
      // and its CRLF is at 29, so the length is 29 - 15 - 2 = 12. The last field has no CRLF after
      // it, because the block was cut before the blank line, and runs to the end.
      std::string field = block.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      auto colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        // HTTP/1.1 servers may use any letter case and HTTP/2 uses lower case, so one spelling
        // serves both. The cast to unsigned char is needed because tolower is undefined for
        // negative values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A field that occurs twice keeps its last value.
        http.headers[name] = value;
      }
      line = next;
    }
    http.body = out.substr(pos);
    return http;
  }
}

// A body that can't be read or doesn't fit is answered with the response carried in the reader's
// error. The empty-name check comes after that, so it sees well-formed input and exercises the
// service's own validation error (422 with the message as the body).
asio::awaitable<Response> answer_wifi(Request request) {
  auto wifi = co_await read_json_body<StandInWifi>(request);
  if (!wifi) co_return wifi.error();
  if (wifi->ssid.empty()) co_return error_response(MainError::validation("SSID can't be empty"));
  co_return json_response(200, "{\"ok\":true}");
}

// Takes any JSON value without looking at its shape, so `{}` is enough for a 200 and a failure
// points to the content type, the method or the JSON syntax.
asio::awaitable<Response> answer_power(Request request) {
  auto value = co_await read_json_value(request);
  if (!value) co_return value.error();
  co_return text_response(200, "powered");
}

// Adds up the sizes of the body's pieces and drops each one, so an upload of 150 MB is never held
// whole by this handler. The body limit shows up as an error from next(), possibly after many good
// pieces.
asio::awaitable<Response> count_upload(Request request) {
  std::uint64_t bytes = 0;
  for (;;) {
    auto piece = co_await request.body->next();
    if (!piece) {
      co_return text_response(piece.error() == BodyError::TooLarge ? 413 : 400, "failed");
    }
    // There are two layers: the outer one holds an error or a success, and a success without a
    // piece marks the end of the body.
    if (!*piece) break;
    bytes += (*piece)->size();
  }
  // The head's declared length goes back as a header, so tests see what the frame read for each
  // protocol and framing.
  auto declared = request.head.content_length;
  Response response = text_response(200, std::to_string(bytes));
  response.headers.add("x-declared-length", declared ? std::to_string(*declared) : "none");
  co_return response;
}

// The count goes up after the body has been read, so a request refused earlier, by the origin
// check or for bad UTF-8, leaves it alone. The caller keeps the counter alive for as long as the
// coroutine may run.
asio::awaitable<Response> restart(Request request, std::atomic<int>* restarts) {
  auto name = co_await read_text_body(request);
  if (!name) co_return name.error();
  ++*restarts;
  co_return text_response(200, "restarted " + *name);
}

// An absent sample_cpu counts as false and a value that is no boolean is an error. The quotes are
// part of the answer, which makes each one a JSON string.
asio::awaitable<Response> stats(Request request) {
  auto pairs = read_query(request.head);
  if (!pairs) co_return pairs.error();
  auto sample = query_bool(*pairs, "sample_cpu");
  if (!sample) co_return sample.error();
  co_return json_response(200, sample->value_or(false) ? "\"sampled\"" : "\"plain\"");
}

asio::awaitable<Response> fail() { co_return error_response(MainError::custom("the status file is gone")); }

// A handler that holds its request until the test opens the gate.
asio::awaitable<Response> held(asio::steady_timer* gate, std::atomic<bool>* entered) {
  *entered = true;
  // With no reachable expiry, the wait ends by a cancel. Setting the expiry also cancels a wait
  // already pending on this timer, so one gate can hold one request at a time.
  gate->expires_at(asio::steady_timer::time_point::max());
  // as_tuple hands the cancellation back as a value. Without it the cancel would throw here and
  // the held client would not get its "released" answer.
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return text_response(200, "released");
}

// Each test calls start() itself, so it can first choose limits or begin capturing the log. The
// service runs on its own thread while the test's thread blocks in curl or polls, which is why the
// state they share is atomic and the gate is cancelled through the loop.
class HostwardenServer : public ::testing::Test {
 protected:
  // Writes the files, installs the handlers and starts the service. port_ and service_ are set at
  // the end, so url() and shutdown() are usable only after this returns. The secret file is
  // written to the service's directory and not under assets(), as the target of the `..` paths in
  // StaticFiles.
  void start(ServerLimits limits = {}) {
    fs::create_directories(assets() / "sub");
    vardel::testing::write_file(assets() / "index.html", "<h1>home</h1>");
    vardel::testing::write_file(assets() / "app.js", "console.log(1)");
    vardel::testing::write_file(assets() / "sub" / "index.html", "sub");
    vardel::testing::write_file(app_.dir() / "secret.txt", "secret");
    // At 64 KiB a chunk this is three full chunks (196608 bytes) and a rest of 3392, so a file
    // sent correctly needs both the repeat and the short last read.
    std::string big(200000, 'x');
    vardel::testing::write_file(assets() / "big.bin", big);

    app_.start(
        [this](Service& service) {
          // These lambdas are not coroutines themselves: they pass the request as a parameter to
          // one. The coroutine's frame then owns the request and doesn't depend on the lambda or
          // its captures.
          service.handlers.wifi_set = [](Request r) { return answer_wifi(std::move(r)); };
          service.handlers.power = [](Request r) { return answer_power(std::move(r)); };
          service.handlers.update_upload = [](Request r) { return count_upload(std::move(r)); };
          service.handlers.services_restart = [this](Request r) { return restart(std::move(r), &restarts_); };
          service.handlers.stats = [](Request r) { return stats(std::move(r)); };
          service.handlers.update_status = [](Request) { return fail(); };
          service.handlers.containers = [this](Request) { return held(&gate_, &entered_); };
          // Records that the shutdown asked for the channels to be closed; no channel is open in
          // these tests.
          service.close_channels = [this] { channels_closed_ = true; };
        },
        limits);
    port_ = app_.port();
    service_ = &app_.service();
  }

  void TearDown() override {
    // On the loop's thread: the held handler lets go, then the service shuts down.
    asio::post(app_.io(), [this] { gate_.cancel(); });
    // The stop belongs here and not in a destructor: the gate, the counter and the flags are
    // declared after app_, so they are destroyed before it, while its handlers hold pointers to
    // them.
    app_.stop();
  }

  bool finished() const { return app_.finished(); }
  bool failed() const { return app_.failed(); }
  fs::path assets() const { return app_.assets(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Runs curl to its end and parses its standard output. curl's own limit of 180 s is shorter than
  // the runner's 210 s, so a slow transfer normally ends by curl's choice. The exit code is not
  // looked at; a failed transfer has to be noticed by its status or body.
  Http curl(std::vector<std::string> args) {
    // (150 MB through a sanitized server beside thirty other tests has taken more than a minute)
    std::vector<std::string> all = {"-s", "-i", "--max-time", "180"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = vardel::testing::run_process("/usr/bin/curl", {.args = all}, std::chrono::seconds(210));
    return parse_curl(result.stdout_text);
  }

  // Polls every 10 ms on the test's thread. The check after the loop catches a condition that
  // became true during the last sleep.
  bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // For files the test itself creates, such as upload bodies, apart from the directory the service
  // works in.
  TempDir dir_{"hostwarden-server"};
  InProcessService app_;
  // Must be declared after app_: it is built on that object's io_context and has to be destroyed
  // before it.
  asio::steady_timer gate_{app_.io()};
  Service* service_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<int> restarts_{0};
  std::atomic<bool> entered_{false};
  std::atomic<bool> channels_closed_{false};
};

}  // namespace

TEST_F(HostwardenServer, OnlineAnswersJsonTrue) {
  start();
  // start() installs no handler for this route, so the answer is the service's own.
  Http http = curl({url("/api/online")});
  EXPECT_EQ(http.status, 200);
  EXPECT_EQ(http.body, "true");
  EXPECT_EQ(http.headers["content-type"], "application/json");
  EXPECT_EQ(http.headers["cache-control"], "no-store");
}

TEST_F(HostwardenServer, StaticFiles) {
  start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // --path-as-is keeps curl from resolving the `..` parts before it sends the path; without it the
  // server would never see them. The three secret.txt rows try the plain form and both letter
  // cases of the percent-encoded form.
  const Case cases[] = {
      {{url("/")}, 200, "<h1>home</h1>"},
      {{url("/index.html")}, 200, "<h1>home</h1>"},
      {{url("/sub/")}, 200, "sub"},
      {{url("/sub")}, 307, ""},
      {{"--path-as-is", url("/../secret.txt")}, 404, ""},
      {{"--path-as-is", url("/%2e%2e/secret.txt")}, 404, ""},
      {{"--path-as-is", url("/sub/%2E%2E/%2e%2e/secret.txt")}, 404, ""},
      {{url("/favicon.ico")}, 404, ""},
      {{"-X", "POST", url("/index.html")}, 405, ""},
  };
  for (const auto& c : cases) {
    Http http = curl(c.args);
    EXPECT_EQ(http.status, c.status) << c.args.back() << "\n" << http.raw;
    EXPECT_EQ(http.body, c.body) << c.args.back();
    // Checked for every row, so redirects and errors must carry the header as well as files.
    EXPECT_EQ(http.headers["cache-control"], "no-store") << c.args.back();
  }
  Http redirect = curl({url("/sub?x=1")});
  EXPECT_EQ(redirect.headers["location"], "/sub/?x=1");
  Http refused = curl({"-X", "DELETE", url("/index.html")});
  EXPECT_EQ(refused.headers["allow"], "GET,HEAD");
}

TEST_F(HostwardenServer, StaticFilesAreNeverConditional) {
  start();
  Http http = curl(
      {"-H", "If-None-Match: \"anything\"", "-H", "If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT", url("/app.js")});
  // A server that made use of the two request headers could answer 304 without a body. The missing
  // etag and last-modified below also leave a browser nothing to make such a request with.
  EXPECT_EQ(http.status, 200);
  EXPECT_EQ(http.body, "console.log(1)");
  EXPECT_EQ(http.headers["content-type"], "text/javascript");
  EXPECT_EQ(http.headers["cache-control"], "no-store");
  EXPECT_EQ(http.headers.count("etag"), 0u);
  EXPECT_EQ(http.headers.count("last-modified"), 0u);

  Http big = curl({url("/big.bin")});
  EXPECT_EQ(big.body.size(), 200000u);  // several 64 KiB chunks
  Http head = curl({"-I", url("/big.bin")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "200000");
  EXPECT_EQ(head.body, "");
}

TEST_F(HostwardenServer, Cors) {
  start();
  // Posts to a handler that counts its calls, so restarts_ shows whether a request got past the
  // origin check, which the status alone would not prove.
  auto post_restart = [&](std::vector<std::string> headers) {
    std::vector<std::string> args = {"-X", "POST", "-d", "hostapd"};
    for (auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(url("/api/services/restart"));
    return curl(args);
  };
  // The explicit Host replaces the one curl would send, so the test can act as if it had reached
  // the service by another address. The origin has no port while the host has 2470, so this also
  // shows that the ports need not match.
  Http same = curl({"-H", "Host: 192.168.4.1:2470", "-H", "Origin: http://192.168.4.1", url("/api/online")});
  EXPECT_EQ(same.headers["access-control-allow-origin"], "http://192.168.4.1");
  EXPECT_THAT(same.headers["vary"], HasSubstr("origin"));
  Http other = curl({"-H", "Host: 192.168.4.1:2470", "-H", "Origin: http://evil.example", url("/api/online")});
  EXPECT_EQ(other.status, 200);  // handled; the browser withholds it
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);

  Http preflight = curl({"-X", "OPTIONS", "-H", "Host: 192.168.4.1:2470", "-H", "Origin: http://192.168.4.1", "-H",
                         "Access-Control-Request-Method: POST", url("/api/wifi")});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "GET,POST");
  EXPECT_EQ(preflight.headers["access-control-allow-headers"], "content-type,connection-id,x-requested-with");
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "http://192.168.4.1");

  // A foreign page's POST never reaches its handler; a POST without Origin does.
  Http foreign = post_restart({"Host: 192.168.4.1:2470", "Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  // Still 0 after the foreign POST. The next two posts reach the handler, which gives the 2 at the
  // end.
  EXPECT_EQ(restarts_, 0);
  Http plain = post_restart({"Host: 192.168.4.1:2470"});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "restarted hostapd");
  Http own = post_restart({"Host: 192.168.4.1:2470", "Origin: http://192.168.4.1"});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(restarts_, 2);
}

TEST_F(HostwardenServer, RequestReading) {
  LogCapture capture(Level::Debug);
  start();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string body_prefix;
  };
  const std::string json = "Content-Type: application/json";
  // The rows separate the ways a body can fail: 415 for a content type that isn't JSON, 400 for
  // text that doesn't parse, 422 for JSON of the wrong shape or a value the handler rejects. The
  // restart route reads plain text and ignores the content type, so "docker" passes under a JSON
  // header.
  const Case cases[] = {
      {"power as text",
       {"-X", "POST", "-H", "Content-Type: text/plain", "-d", "{}", url("/api/power")},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"power with GET", {url("/api/power")}, 405, ""},
      {"power as JSON",
       {"-X", "POST", "-H", json, "-d", "{\"command\":\"Reboot\"}", url("/api/power")},
       200,
       "powered"},
      {"+json",
       {"-X", "POST", "-H", "Content-Type: application/vnd.x+json; charset=utf-8", "-d", "{}", url("/api/power")},
       200,
       "powered"},
      {"bad JSON",
       {"-X", "POST", "-H", json, "-d", "{\"ssid\":", url("/api/wifi")},
       400,
       "Failed to parse the request body as JSON"},
      {"wrong shape",
       {"-X", "POST", "-H", json, "-d", "{\"ssid\":1,\"password\":\"p\"}", url("/api/wifi")},
       422,
       "Failed to deserialize the JSON body into the target type: ssid"},
      {"missing field",
       {"-X", "POST", "-H", json, "-d", "{\"ssid\":\"a\"}", url("/api/wifi")},
       422,
       "Failed to deserialize the JSON body into the target type"},
      {"extra keys",
       {"-X", "POST", "-H", json, "-d", "{\"ssid\":\"a\",\"password\":\"p\",\"x\":1}", url("/api/wifi")},
       200,
       "{\"ok\":true}"},
      {"validation",
       {"-X", "POST", "-H", json, "-d", "{\"ssid\":\"\",\"password\":\"p\"}", url("/api/wifi")},
       422,
       "SSID can't be empty"},
      {"text not UTF-8",
       {"-X", "POST", "--data-binary", "\xff\xfe", url("/api/services/restart")},
       400,
       "Request body didn't contain valid UTF-8"},
      {"text under JSON headers",
       {"-X", "POST", "-H", json, "-d", "docker", url("/api/services/restart")},
       200,
       "restarted docker"},
      {"query", {url("/api/stats?sample_cpu=true")}, 200, "\"sampled\""},
      {"bad query", {url("/api/stats?sample_cpu=maybe")}, 400, "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    Http http = curl(c.args);
    EXPECT_EQ(http.status, c.status) << c.what << "\n" << http.raw;
    // Only the start is compared, because the reader may add details after it. An empty prefix
    // matches any body, so the 405 row checks its status alone.
    EXPECT_THAT(http.body, StartsWith(c.body_prefix)) << c.what;
  }
  // The table would accept extra text after the message. This repeats the request to compare the
  // whole body, and to find the error in the log although the client was told 422.
  Http validation = curl({"-X", "POST", "-H", json, "-d", "{\"ssid\":\"\",\"password\":\"p\"}", url("/api/wifi")});
  EXPECT_EQ(validation.body, "SSID can't be empty");
  EXPECT_TRUE(capture.contains(Level::Error, "hostwarden::util", "ValidationError(\"SSID can't be empty\")"));
  Http wrong_method = curl({url("/api/power")});
  EXPECT_EQ(wrong_method.headers["allow"], "POST");
}

TEST_F(HostwardenServer, BodyLimits) {
  start();
  // 3000000 bytes of JSON: past the 2097152-byte limit, refused before the body is read (curl
  // sends Expect: 100-continue for a body this large and gets the 413 at once).
  fs::path big_json = dir_.path() / "big.json";
  // One bracket, 2999998 spaces and one bracket make 3000000 bytes. The text is valid JSON, so a
  // 413 can come only from its size; read in full, it would fail with the 422 of a wrong shape.
  vardel::testing::write_file(big_json, "[" + std::string(2999998, ' ') + "]");
  Http refused = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + big_json.string(),
                       url("/api/wifi")});
  EXPECT_EQ(refused.status, 413);
  EXPECT_THAT(refused.body, StartsWith("Failed to buffer the request body"));
  // Without Expect and without a length (chunked), the limit is counted as the body arrives.
  Http chunked = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked", "-H",
                       "Expect:", "--data-binary", "@" + big_json.string(), url("/api/wifi")});
  EXPECT_EQ(chunked.status, 413);

  // 150000000 bytes to the upload route pass its 200000000-byte limit.
  fs::path upload = dir_.path() / "upload.bin";
  { std::ofstream(upload).close(); }
  // Grows the empty file to its size without building 150 MB in memory. resize_file needs an
  // existing file, hence the stream opened and closed just before.
  fs::resize_file(upload, 150000000);
  Http passed = curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "--data-binary",
                      "@" + upload.string(), url("/api/update/upload")});
  EXPECT_EQ(passed.status, 200) << passed.raw.substr(0, 300);
  EXPECT_EQ(passed.body, "150000000");
  EXPECT_EQ(passed.headers["x-declared-length"], "150000000");
  fs::remove(upload);
  Http chunked_upload = curl({"-X", "POST", "-H", "Transfer-Encoding: chunked", "--data-binary", "abc",
                              url("/api/update/upload")});
  EXPECT_EQ(chunked_upload.body, "3");
  EXPECT_EQ(chunked_upload.headers["x-declared-length"], "none");

  // A small body with Expect: 100-continue gets the 100 and then the answer.
  auto verbose = vardel::testing::run_process(
      "/usr/bin/curl", {.args = {"-s", "-v", "-X", "POST", "-H", "Expect: 100-continue", "-H",
                                 "Content-Type: application/json", "-d", "{}", url("/api/power")}});
  // curl -v writes the heads to standard error, and without -i standard output holds the body
  // alone. The curl() helper can't serve here, because parse_curl skips the 100.
  EXPECT_THAT(verbose.stderr_text, HasSubstr("HTTP/1.1 100 Continue"));
  EXPECT_EQ(verbose.stdout_text, "powered");
}

TEST_F(HostwardenServer, RequestLogging) {
  vardel::log::flush_repeated_lines();  // no earlier test's failed answer counts this one's as a repeat
  LogCapture capture(Level::Debug);
  start();
  // The two requests differ in kind: a missing file gives 404 and the failing handler gives 500.
  // Both get an end line, but the single "response failed" expected below shows that a 404 does
  // not count as a failure.
  curl({url("/favicon.ico")});
  curl({url("/api/update/status")});
  EXPECT_TRUE(capture.contains(Level::Debug, "hostwarden", "--v-- Request start."));
  bool found = false;
  for (const auto& [level, message] : capture.lines_for("hostwarden")) {
    // The latency varies from run to run, so the line is matched by its start and its status part.
    if (message.find("--^-- Request end. Latency=") == 0 &&
        message.find("ms, Status=404 Not Found") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(capture.count(Level::Error, "hostwarden", "response failed"), 1u);
  EXPECT_TRUE(capture.contains(Level::Error, "hostwarden::util", "CustomError(\"the status file is gone\")"));
  for (const auto& event : capture.events_for("hostwarden")) {
    if (event.message != "response failed") continue;
    ASSERT_EQ(event.fields.size(), 2u);
    EXPECT_EQ(event.fields[0].first, "classification");
    EXPECT_EQ(std::get<std::string>(event.fields[0].second), "Status code: 500");
  }
}

// A flood of failed answers (refused requests answer 503 by the thousand) writes the first
// "response failed" of each status as worded and counts the repeats; a new status is written at once.
TEST(RequestLoggingLayer, FailedAnswersFollowTheRepeatRule) {
  vardel::log::flush_repeated_lines();
  LogCapture capture(Level::Error);
  // 503 occurs six times, once after the 500, and the 200 must write nothing. Expected are two
  // worded lines, for the first 503 and the 500, and 6 - 1 = 5 counted repeats.
  auto statuses = std::make_shared<std::vector<int>>(std::vector<int>{503, 503, 503, 503, 503, 500, 503, 200});
  // The outer lambda only starts the inner coroutine and hands it the list as a parameter. The
  // coroutine's frame keeps its own shared_ptr, whereas a capture would be read through a lambda
  // that may be gone by then.
  Handler logged = request_logging([statuses](Request) -> asio::awaitable<Response> {
    return [](std::shared_ptr<std::vector<int>> left) -> asio::awaitable<Response> {
      const int status = left->front();
      // Taking the status off the list is what ends the loop below: one request uses one entry.
      left->erase(left->begin());
      co_return text_response(status, "x");
    }(statuses);
  });
  asio::io_context io;
  while (!statuses->empty()) {
    Request request;
    request.head.method = "GET";
    request.body = body_from_text("");
    ASSERT_TRUE(vardel::testing::run_async(io, logged(std::move(request))));
  }
  std::vector<std::string> written;
  for (const auto& event : capture.events_for("hostwarden")) {
    ASSERT_EQ(event.fields.size(), 2u);
    EXPECT_EQ(event.fields[0].first, "classification");
    written.push_back(event.message + " " + std::get<std::string>(event.fields[0].second));
  }
  // The last 503 is missing here, so another status in between doesn't start the count for 503
  // afresh.
  EXPECT_EQ(written,
            (std::vector<std::string>{"response failed Status code: 503", "response failed Status code: 500"}));
  // Flushing writes the pending count. It adds one line, for 503, since the 500 was never
  // repeated; that makes three events in all.
  vardel::log::flush_repeated_lines();
  auto tally = capture.tally(Level::Error, "hostwarden", "response failed");
  EXPECT_EQ(tally.written, 2u);
  EXPECT_EQ(tally.count_lines, 1u);
  EXPECT_EQ(tally.counted, 5u);
  const auto events = capture.events_for("hostwarden");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(events.back().message, StartsWith("response failed (repeated 5 times in the last "));
  EXPECT_EQ(std::get<std::string>(events.back().fields.at(0).second), "Status code: 503");
}

TEST_F(HostwardenServer, InternalSignalDrainsBusyConnectionsAndClosesIdleOnes) {
  LogCapture capture;
  start();
  // An idle keep-alive connection: one request answered, then nothing.
  asio::io_context client_io;
  asio::ip::tcp::socket idle(client_io);
  idle.connect({asio::ip::make_address("127.0.0.1"), port_});
  std::string get = "GET /api/online HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(idle, asio::buffer(get));
  // Must be large enough for the whole answer: bytes left unread would be returned by the later
  // read in place of the end of the stream.
  std::string answer(512, '\0');
  std::size_t got = idle.read_some(asio::buffer(answer));
  EXPECT_THAT(answer.substr(0, got), StartsWith("HTTP/1.1 200"));

  // A busy one: its handler holds the request.
  auto busy = vardel::testing::start_process("/usr/bin/curl", {.args = {"-s", url("/api/containers")}});
  // The shutdown must wait until the handler has the request. Before that, the connection might
  // not yet count as busy.
  ASSERT_TRUE(wait_until([&] { return entered_.load(); }));

  service_->shutdown();
  service_->shutdown();  // a second call does nothing
  ASSERT_TRUE(capture.wait_for(Level::Info, "hostwarden", "Shutting down for internal signal"));
  EXPECT_TRUE(wait_until([&] { return channels_closed_.load(); }));
  // The idle connection is closed at once, while the busy one still runs.
  boost::system::error_code ec;
  idle.read_some(asio::buffer(answer), ec);
  // eof means an orderly close with nothing more sent. The read blocks until then, so the check
  // that the service hasn't finished comes after the idle connection is gone.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_FALSE(finished());

  // Posted to the loop because a timer must not be used from two threads at once.
  asio::post(app_.io(), [this] { gate_.cancel(); });
  auto result = busy->wait(std::chrono::seconds(30));
  EXPECT_EQ(result.stdout_text, "released");
  EXPECT_TRUE(wait_until([&] { return finished(); }));
  EXPECT_FALSE(failed());
  // One line for two calls shows that the second shutdown was silent.
  EXPECT_EQ(capture.count(vardel::log::Level::Info, "hostwarden", "Shutting down for internal signal"), 1u);
}

TEST_F(HostwardenServer, TheDrainIsBounded) {
  LogCapture capture;
  ServerLimits limits;
  // The gate stays shut in this test, so the service can finish only by reaching this bound; with
  // the handler held, a drain without one would not end.
  limits.drain_bound = std::chrono::milliseconds(300);
  start(limits);
  auto stuck = vardel::testing::start_process("/usr/bin/curl", {.args = {"-s", url("/api/containers")}});
  ASSERT_TRUE(wait_until([&] { return entered_.load(); }));
  service_->shutdown();
  ASSERT_TRUE(wait_until([&] { return finished(); }, std::chrono::seconds(20)));
  // Cutting a connection off at the bound still counts as a normal end of the service.
  EXPECT_FALSE(failed());
  EXPECT_TRUE(
      capture.contains(Level::Warn, "hostwarden", "Closing 1 connections still open after the drain bound (300 ms)"));
  // Waits for the child process to end. Its output isn't checked, since the connection was closed
  // before an answer.
  stuck->wait(std::chrono::seconds(30));
}

TEST_F(HostwardenServer, AHeadThatNeverEndsIsDropped) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(200);
  start(limits);
  asio::io_context client_io;
  asio::ip::tcp::socket socket(client_io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  // The last CRLF ends the Host line. The empty line that would end the head is missing, so the
  // server keeps waiting for more fields.
  std::string partial = "GET /api/online HTTP/1.1\r\nHost: x\r\n";  // never ended
  asio::write(socket, asio::buffer(partial));
  std::string buffer(64, '\0');
  boost::system::error_code ec;
  socket.read_some(asio::buffer(buffer), ec);  // returns once the server closes
  // Either ending shows the drop: a close can reach the client as a plain end of stream or as a
  // reset, depending on how the socket was closed.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(HostwardenServer, Http2WithPriorKnowledge) {
  start();
  Http online = curl({"--http2-prior-knowledge", url("/api/online")});
  // The version in the first status line proves that HTTP/2 was spoken from the start and that
  // curl didn't use HTTP/1.1.
  EXPECT_THAT(online.raw, StartsWith("HTTP/2 200"));
  EXPECT_EQ(online.body, "true");
  EXPECT_EQ(online.headers["cache-control"], "no-store");
  // HTTP/2 names the authority in :authority (no Host field): the origin is compared with it.
  Http cors = curl({"--http2-prior-knowledge", "-H", "Origin: http://127.0.0.1", url("/api/online")});
  EXPECT_EQ(cors.headers["access-control-allow-origin"], "http://127.0.0.1");
  Http foreign = curl({"--http2-prior-knowledge", "-H", "Origin: http://evil.example", url("/api/online")});
  EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
  Http foreign_post = curl({"--http2-prior-knowledge", "-X", "POST", "-H", "Origin: http://evil.example", "-H",
                            "Content-Type: application/json", "-d", "{\"command\":\"x\"}", url("/api/power")});
  // The body and its content type are ones the power handler accepts, so the refusal comes from
  // the origin.
  EXPECT_EQ(foreign_post.status, 403);

  fs::path big_json = dir_.path() / "big.json";
  vardel::testing::write_file(big_json, "[" + std::string(2999998, ' ') + "]");
  Http refused = curl({"--http2-prior-knowledge", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       "@" + big_json.string(), url("/api/wifi")});
  // Compared with the raw output, so the 413 must be the first head, with no interim answer before
  // it.
  EXPECT_THAT(refused.raw, StartsWith("HTTP/2 413"));
  EXPECT_THAT(refused.body, StartsWith("Failed to buffer the request body"));

  Http shape = curl({"--http2-prior-knowledge", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                     "{\"ssid\":\"\",\"password\":\"p\"}", url("/api/wifi")});
  EXPECT_EQ(shape.status, 422);
  EXPECT_EQ(shape.body, "SSID can't be empty");

  Http file = curl({"--http2-prior-knowledge", url("/big.bin")});
  EXPECT_EQ(file.status, 200);
  // At HTTP/2's default maximum frame of 16384 bytes the file needs at least 13 data frames, and a
  // full size shows that none was lost.
  EXPECT_EQ(file.body.size(), 200000u);

  fs::path upload = dir_.path() / "upload.bin";
  { std::ofstream(upload).close(); }
  fs::resize_file(upload, 5000000);
  Http passed = curl(
      {"--http2-prior-knowledge", "-X", "POST", "--data-binary", "@" + upload.string(), url("/api/update/upload")});
  EXPECT_EQ(passed.body, "5000000");
  // HTTP/2 frames mark the end of a body without a length. The declared value therefore has to
  // come from the content-length field, and it must agree with the bytes counted.
  EXPECT_EQ(passed.headers["x-declared-length"], "5000000");
}
