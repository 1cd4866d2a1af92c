// labels: integration hostwarden_streams
// cost: 100
// The update status stream in a real browser (headless Chromium through WebDriver): EventSource
// rejoins multi-line texts, reconnects after the channels close, and CORS decides which pages may
// read the stream.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "hostwarden/tests/in_process_service.hpp"
#include "testing/browser.hpp"
#include "testing/fake_http_peer.hpp"

using namespace vardel::hostwarden;
using vardel::hostwarden::testing::InProcessService;
using vardel::testing::Browser;
using vardel::testing::FakeHttpPeer;
using vardel::testing::ScriptedReply;
using Json = vardel::utils::Json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Opens an EventSource on `stream_url` and keeps what it gets in window.received (each data) and
// window.errors (error events).
std::string probe_page(const std::string& stream_url) {
  return "<!doctype html><html><body><script>\n"
         "window.received = []; window.errors = 0;\n"
         "const source = new EventSource('" +
         stream_url +
         "');\n"
         "source.onmessage = (e) => window.received.push(e.data);\n"
         "source.onerror = () => { window.errors += 1; };\n"
         "</script></body></html>";
}

// (A named coroutine with its tasks made first: g++ 12 mishandles coroutine lambdas' parameters.)
asio::awaitable<void> send_all_yielding(ChannelData channel, std::vector<std::string> texts) {
  for (auto& text : texts) {
    auto sending = channel.send_yield(std::move(text));
    co_await std::move(sending);
  }
}

const std::string kReceived = "return window.received;";

bool has_count(const Json& value, std::size_t n) { return value.is_array() && value.size() >= n; }

class BrowserStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    vardel::testing::write_file(service_.assets() / "probe.html", probe_page("/api/update/status/stream"));
  }
  // send_yield on the update channel, from the service's loop.
  void send(const std::vector<std::string>& texts) {
    std::promise<void> done;
    service_.on_loop([&] {
      asio::co_spawn(service_.io(), send_all_yielding(service_.service().update_channel(), texts),
                     [&done](std::exception_ptr) { done.set_value(); });
    });
    done.get_future().wait();
  }

  InProcessService service_;
  Browser browser_;
};

}  // namespace

TEST_F(BrowserStreams, TextsInOrderAndMultiLineTextsRejoined) {
  browser_.open(service_.url("/probe.html"));
  Json first = browser_.wait_for(kReceived, [](const Json& v) { return has_count(v, 1); });
  ASSERT_EQ(first, Json::array({"null"}));
  send({"\"Downloading\"", "\"Extracting\"", "line one\nline two"});
  Json all = browser_.wait_for(kReceived, [](const Json& v) { return has_count(v, 4); });
  EXPECT_EQ(all, Json::array({"null", "\"Downloading\"", "\"Extracting\"", "line one\nline two"}));
}

TEST_F(BrowserStreams, ReconnectsAfterTheChannelsCloseAndGetsTheLastTextAgain) {
  browser_.open(service_.url("/probe.html"));
  ASSERT_TRUE(has_count(browser_.wait_for(kReceived, [](const Json& v) { return has_count(v, 1); }), 1));
  send({"\"Applied\""});
  ASSERT_TRUE(has_count(browser_.wait_for(kReceived, [](const Json& v) { return has_count(v, 2); }), 2));
  // close_all alone: the streams end while the server still accepts.
  service_.on_loop([&] { service_.service().close_all(); });
  Json again = browser_.wait_for(kReceived, [](const Json& v) { return has_count(v, 3); });
  // Each connection starts with the last text. On a saturated machine the browser may give up on a
  // slow reconnection and make another: the last text then comes once more, never anything else.
  ASSERT_TRUE(again.is_array() && again.size() >= 3) << again.dump();
  EXPECT_EQ(again[0], "null");
  for (std::size_t i = 1; i < again.size(); ++i) EXPECT_EQ(again[i], "\"Applied\"") << again.dump();
  EXPECT_GE(browser_.script("return window.errors;").get<int>(), 1);  // the end, before the reconnection
}

TEST_F(BrowserStreams, OnlyPagesOfTheSameHostMayReadTheStream) {
  FakeHttpPeer peer;
  peer.route(
      "GET", "/probe.html",
      ScriptedReply::with(200, probe_page(service_.url("/api/update/status/stream")), {{"Content-Type", "text/html"}}));
  const std::string peer_port = std::to_string(peer.port());

  // Same host (127.0.0.1), another port: allowed.
  browser_.open("http://127.0.0.1:" + peer_port + "/probe.html");
  Json same = browser_.wait_for(kReceived, [](const Json& v) { return has_count(v, 1); });
  EXPECT_EQ(same, Json::array({"null"}));

  // Another host name (localhost) for the page: the answer is withheld; an error and no message.
  browser_.open("http://localhost:" + peer_port + "/probe.html");
  Json errors =
      browser_.wait_for("return window.errors;", [](const Json& v) { return v.is_number() && v.get<int>() >= 1; });
  EXPECT_GE(errors.get<int>(), 1);
  EXPECT_EQ(browser_.script(kReceived), Json::array());
}
