// labels: integration tunnelplan
// configure_frp one level down, with shortened pauses: a real redis-server, fake cloud and local
// web service peers, the file in a temp folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "parameter_store/parameter_store.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "tunnelplan/frp.hpp"

using namespace vardel;
using namespace vardel::tunnelplan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vardel::testing::FakeHttpPeer;
using vardel::testing::ScriptedReply;

namespace {

// Every retry pause of the steps under test.
constexpr std::chrono::milliseconds kPause{100};

// Fixture for the steps as a coroutine inside the test process. The tasks on io_ advance while
// run_async or until drives it, so a test can change Redis or a peer's replies between two such
// calls.
class Steps : public ::testing::Test {
 protected:
  vardel::testing::RedisServer redis_;
  vardel::testing::TempDir home_;
  FakeHttpPeer cloud_;
  FakeHttpPeer web_;
  vardel::testing::LogCapture logs_{log::Level::Debug};
  boost::asio::io_context io_{1};
  // Optional because the store comes from an asynchronous call in SetUp, after the members are
  // constructed.
  std::optional<parameter_store::ParameterStore> store_;

  // The default replies let a whole run succeed; each test then alters just the part it is about,
  // before or during the run.
  void SetUp() override {
    cloud_.route("GET", "/", ScriptedReply::with(200));
    cloud_.route("POST", "/controller/frp/port", ScriptedReply::with(200, R"({"port":4242})"));
    web_.route("POST", "/api/containers/restart", ScriptedReply::with(200));
    auto store = vardel::testing::run_async(io_, connect_store(redis_.url()));
    // Two checks: that the coroutine gave a result at all, and that the result is true.
    ASSERT_TRUE(store && *store);
  }

  boost::asio::awaitable<bool> connect_store(std::string url) {
    auto store = co_await parameter_store::ParameterStore::from_url(std::move(url));
    if (!store) co_return false;
    store_.emplace(std::move(*store));
    co_return true;
  }

  // Loads the configuration from an empty environment, so the defaults hold except for the two
  // fields set here. It returns at once; a test waits for finished before it looks at value. The
  // store is cloned so that the fixture keeps its own.
  std::shared_ptr<vardel::testing::Outcome<std::expected<void, MainFrpError>>> start() {
    auto config = Configuration::load_from({});
    EXPECT_TRUE(config);
    config->ostrand_home = home_.path();
    config->cloud_token = "tok";
    return vardel::testing::spawn(io_,
                                  configure_frp(*config, store_->clone(), api_client::CloudClient(cloud_.url()),
                                                api_client::HostwardenClient(web_.url()),
                                                {.serial_retry = kPause, .ping_retry = kPause, .port_retry = kPause}));
  }

  // The 15 s limit keeps a step that never finishes from hanging the test; callers assert the
  // result.
  bool until(const std::function<bool()>& done) { return vardel::testing::run_until(io_, done, 15s); }
  std::size_t count(std::string_view message) const { return logs_.count(log::Level::Warn, kTarget, message); }
  // Splits the serial warning into lines written and repeats merely counted, which count() does
  // not tell apart.
  vardel::testing::RepeatTally serial_waits() const {
    return logs_.tally(log::Level::Warn, kTarget, "Cannot configure FRP until we have a valid serial number.");
  }
};

}  // namespace

// Walks one run through three states of the key, each change made only after the log shows that
// the run reached the state before.
TEST_F(Steps, AnEmptyOrAbsentSerialWaitsThenTheSerialIsUsed) {
  // Absent first (taken as no serial), then the empty text, then a serial.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = start();
  ASSERT_TRUE(until([&] { return count("Cannot configure FRP until we have a valid serial number.") >= 1; }));
  redis_.command({"SET", "ASSET_SERIAL", R"("")"});
  // The waits repeat the line: it is written once, and the repeats are counted.
  ASSERT_TRUE(until([&] { return serial_waits().counted >= 2; }));
  // At most one line is written per window (ten pauses) that passed: a window that a loaded machine
  // leaves without a repeat lets the next one be written again, but never two within one.
  const auto window = kRetryLineWindowPauses * kPause;
  // The window is 10 x 100 ms, one second, and the division drops the remainder: after 2.4 s it
  // gives 2, which allows 3 written lines.
  const auto windows_passed = (std::chrono::steady_clock::now() - started) / window;
  EXPECT_LE(serial_waits().written, 1u + static_cast<std::size_t>(windows_passed));
  // Must come before the serial is set: until then not even the ping may have gone out.
  EXPECT_TRUE(cloud_.requests().empty());
  // Stored values are JSON text, so the quotes belong to the value; the serial read is A-7.
  redis_.command({"SET", "ASSET_SERIAL", R"("A-7")"});
  ASSERT_TRUE(until([&] { return outcome->finished; }));
  ASSERT_TRUE(outcome->value && *outcome->value);
  EXPECT_THAT(vardel::testing::read_file(home_ / "frp" / "frpc.json"), ::testing::HasSubstr("\"A-7_SSH\""));
  // The message text is fixed, so it names 60 seconds although this run pauses 100 ms.
  EXPECT_TRUE(logs_.contains(log::Level::Debug, kTarget, "Checking again in 60 seconds..."));
}

TEST_F(Steps, UnusablePortAnswersAreRetried) {
  redis_.command({"SET", "ASSET_SERIAL", R"("42")"});
  // 0 and 70000 fit the 32-bit field and are refused by is_usable_port; the other two bodies hold
  // no valid port either.
  for (const char* body : {R"({"other":1})", R"({"port":-1})", R"({"port":0})", R"({"port":70000})"}) {
    cloud_.push_route("POST", "/controller/frp/port", ScriptedReply::with(200, body));
  }
  // The pushed replies are used up first, then this route answers: four refusals and one success
  // make the five requests expected below. 65535 is the highest port accepted.
  cloud_.route("POST", "/controller/frp/port", ScriptedReply::with(200, R"({"port":65535})"));
  auto outcome = start();
  ASSERT_TRUE(until([&] { return outcome->finished; }));
  ASSERT_TRUE(outcome->value && *outcome->value);
  EXPECT_EQ(cloud_.requests_for("POST", "/controller/frp/port").size(), 5u);
  std::size_t failures = 0;
  // The refusals carry different error texts, so they are matched by prefix; each match adds 1.
  for (const auto& e : logs_.events_for(kTarget)) failures += e.message.starts_with("Failed to request FRP port: ");
  EXPECT_EQ(failures, 4u);
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kTarget,
                             "Failed to request FRP port: IoError: port 70000 is outside 1 to 65535"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kTarget, "Acquired FRP port for SSH: 65535"));
}

TEST_F(Steps, AnUnreachableCloudIsPingedAgain) {
  redis_.command({"SET", "ASSET_SERIAL", R"("42")"});
  // One dropped connection, after which the route from SetUp answers 200: one warning and two
  // pings.
  cloud_.push_route("GET", "/", ScriptedReply::drop());
  auto outcome = start();
  ASSERT_TRUE(until([&] { return outcome->finished; }));
  ASSERT_TRUE(outcome->value && *outcome->value);
  EXPECT_EQ(count("Could not connect to Cloud server."), 1u);
  EXPECT_EQ(cloud_.requests_for("GET", "/").size(), 2u);
}

TEST_F(Steps, ARedisFailureEndsTheSteps) {
  // Killed after SetUp has connected, so the failure comes from reading the serial. Its kind is
  // neither an absent value nor a decoding error, so read_serial passes it on instead of waiting.
  redis_.kill();
  auto outcome = start();
  ASSERT_TRUE(until([&] { return outcome->finished; }));
  ASSERT_TRUE(outcome->value && !*outcome->value);
  EXPECT_EQ(outcome->value->error().kind(), MainFrpError::Kind::ParameterStoreError);
}

// Needs no fixture, since building and serialising a plan touches neither Redis nor the network.
TEST(TunnelplanDocument, TheProxyAndTheSerialisedText) {
  const Proxy proxy = Proxy::ssh("42", 4242);
  EXPECT_EQ(proxy.name, "42_SSH");
  EXPECT_EQ(proxy.type, "tcp");
  EXPECT_EQ(proxy.local_ip, "127.0.0.1");
  EXPECT_EQ(proxy.local_port, 22u);
  Tunnelplan plan;
  // Compared as a whole, so indentation, member order, the empty list and the missing final line
  // break are all fixed.
  EXPECT_EQ(*plan.to_json(),
            "{\n  \"serverAddr\": \"frp.vardel-cloud.com\",\n  \"serverPort\": 6666,\n"
            "  \"proxies\": []\n}");
  // The byte 0xff never occurs in valid UTF-8. add_proxy accepts it, and the failure shows only in
  // to_json.
  plan.add_proxy(Proxy::ssh("\xff", 1));
  EXPECT_FALSE(plan.to_json().has_value());  // not UTF-8: a JsonError, no file
  EXPECT_EQ(home_path(*Configuration::load_from({})), fs::path("/home/rock/frp/frpc.json"));
}
