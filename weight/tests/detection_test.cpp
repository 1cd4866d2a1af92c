// labels: integration detection weight

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tasks/task_group.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "weight/detection.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace vardel::weight::detection_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parameter_store::ParameterStore;
using test_support::run_async;
using test_support::sleep_for;
using testing::LogCapture;

class DetectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->command({"FLUSHALL"}); }
  static std::unique_ptr<testing::RedisServer> server_;
};
std::unique_ptr<testing::RedisServer> DetectionTest::server_;

// A group member that fails once asked to, which cancels the others (the detection waits on
// watchers that stay open while their handles live, so closing the connection does not end it).
asio::awaitable<std::expected<void, async::Error>> stopper(std::shared_ptr<bool> stop) {
  while (!*stop) co_await sleep_for(5ms);
  co_return std::unexpected(async::Error("test over"));
}

struct Rig {
  ParameterStore store;
  ParameterStore peer;
  std::unique_ptr<async::TaskGroup> group;
  std::shared_ptr<bool> stop_flag = std::make_shared<bool>(false);

  asio::awaitable<std::optional<std::string>> text(std::string key) {
    auto reply = parameter_store::detail::reply_text(co_await peer.client().command("GET", key));
    if (!reply) co_return std::nullopt;
    co_return *reply;
  }
  asio::awaitable<void> set(std::string key, std::string value) { co_await peer.client().command("SET", key, value); }
  asio::awaitable<bool> wait_text(std::string key, std::string want) {
    for (int i = 0; i < 1000; ++i) {
      if (co_await text(key) == want) co_return true;
      co_await sleep_for(10ms);
    }
    ADD_FAILURE() << key << " never became " << want;
    co_return false;
  }
  // Waits for the next pass's output write.
  asio::awaitable<bool> next_write() {
    for (int i = 0; i < 1000; ++i) {
      if (co_await text("UNLOAD_FSM_STATE")) co_return true;
      co_await sleep_for(5ms);
    }
    ADD_FAILURE() << "no output written";
    co_return false;
  }
  asio::awaitable<void> stop() {
    *stop_flag = true;
    co_await group->wait();
  }
};

asio::awaitable<void> settings(ParameterStore peer) {
  co_await peer.client().command("MSET", "UNLOAD_FSM_CONFIDENCE_BLOCK", "25", "UNLOAD_FSM_THRESHOLD_CHANGE", "50.0",
                                 "UNLOAD_FSM_THRESHOLD_RESET", "20.0", "UNLOAD_FSM_AUTO_ENABLED", "false",
                                 "UNLOAD_FSM_END_RATE", "8", "UNLOAD_FSM_TIMEOUT", "3000", "AUTO_GATE_CLOSE_FOR_WEIGHT",
                                 "false", "GATE_RESIDUAL_WEIGHT_MAX", "[]");
  co_await peer.client().command("MSET", "UNLOAD_FSM_REQUEST", "\"None\"", "GATE_POSITION", "[]", "WEIGHT_FSM_STATE",
                                 "\"SmartFilterConfigured\"", "SMART_FILTER_CONFIDENCE", "70", "WEIGHT_CART", "1000.0",
                                 "UNLOAD_RATE", "0.0", "SMART_FILTER_WEIGHT", "1000.0");
  co_await peer.client().command(
      "SET", "ACTIVE_TRUCK",
      R"({"id":"t1","name":"T","weight_capacity":0,"volume_capacity":0,"weight_accumulated":0,"volume_accumulated":0,)"
      R"("weight_alarm_1":null,"weight_alarm_2":null,"weight_alarm_3":null,"weight_alarm_4":null,"parent_id":null,)"
      R"("active_truckload_id":"","compartments":null,"created_at":null,"updated_at":null})");
}

asio::awaitable<std::unique_ptr<Rig>> start(std::string url, std::string farm_url) {
  auto store = co_await ParameterStore::from_url(url);
  auto peer = co_await ParameterStore::from_url(url);
  if (!store || !peer) {
    ADD_FAILURE() << "no connection";
    co_return nullptr;
  }
  co_await settings(*peer);
  auto data = co_await store->start_watching();
  if (!data) co_return nullptr;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto rig = std::make_unique<Rig>(Rig{*store, *peer, std::make_unique<async::TaskGroup>(executor)});
  rig->group->spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  rig->group->spawn(stopper(rig->stop_flag), "stopper");
  const FarmPort port{api_client::FarmManagementClient(farm_url), 2s};
  rig->group->spawn(run_detection(WeightDetectionSupervisor(MonoClock::now(), std::chrono::system_clock::now()),
                                  UnloadReporter(port), *store),
                    "run_detection");
  co_return rig;
}

// Waits on the loop (LogCapture::wait_for would block it) until such an event was logged.
asio::awaitable<bool> logged(const LogCapture* logs, log::Level level, std::string_view message,
                             std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!logs->contains(level, kDetectionTarget, message)) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "never logged: " << message;
      co_return false;
    }
    co_await sleep_for(5ms);
  }
  co_return true;
}

std::size_t count_prefix(const LogCapture& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : logs.events_for(std::string(kDetectionTarget))) {
    if (e.message.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

asio::awaitable<void> requests_and_truck(std::string url, std::string farm_url, LogCapture* logs) {
  auto rig = co_await start(url, farm_url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await rig->wait_text("UNLOAD_FSM_STATE", "\"Hold\""));
  // "None" is only logged, not written back: a SET would drop the key's time to live.
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Debug, "No user requests"));
  co_await rig->peer.client().command("SET", "UNLOAD_FSM_REQUEST", "\"None\"", "EX", "1000");
  for (int i = 0; i < 500 && logs->count(log::Level::Debug, kDetectionTarget, "No user requests") < 2; ++i) {
    co_await sleep_for(5ms);
  }
  EXPECT_EQ(logs->count(log::Level::Debug, kDetectionTarget, "No user requests"), 2u);
  auto ttl = co_await rig->peer.client().command("TTL", "UNLOAD_FSM_REQUEST");
  CO_ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 0);

  // LoadEnd while holding: logged, nothing changes, written back as "None".
  co_await rig->set("UNLOAD_FSM_REQUEST", "\"LoadEnd\"");
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Debug, "User requested load end"));
  CO_ASSERT_TRUE(co_await rig->wait_text("UNLOAD_FSM_REQUEST", "\"None\""));
  EXPECT_EQ(co_await rig->text("UNLOAD_FSM_STATE"), "\"Hold\"");

  // The same truck again: logged (written, or counted when said a moment ago) and stored, nothing else.
  const auto said = [&](const char* text) { return logs->occurrences(log::Level::Info, kDetectionTarget, text); };
  const std::size_t resets = said("Resetting Truck Alarms");
  const std::size_t changes = said("Active truck/truckload changed");
  auto same = co_await rig->text("ACTIVE_TRUCK");
  co_await rig->set("ACTIVE_TRUCK", same->substr(0, same->size() - 1) + " }");
  for (int i = 0; i < 500 && said("Active truck/truckload changed") == changes; ++i) {
    co_await sleep_for(5ms);
  }
  EXPECT_EQ(said("Active truck/truckload changed"), changes + 1);
  EXPECT_EQ(said("Resetting Truck Alarms"), resets);

  // Outputs after every pass, also when nothing changed.
  co_await rig->peer.client().command("DEL", "UNLOAD_FSM_STATE", "TRUCK_ALARM_4_RAISED");
  co_await rig->set("GATE_POSITION", "[10.0]");
  CO_ASSERT_TRUE(co_await rig->next_write());
  EXPECT_EQ(co_await rig->text("TRUCK_ALARM_4_RAISED"), "false");
  EXPECT_EQ(co_await rig->text("GATE_CLOSE_OVERRIDE_DUTY"), "0.0");
  co_await rig->stop();
}

TEST_F(DetectionTest, RequestsTruckAndOutputs) {
  LogCapture logs(log::Level::Debug);
  testing::FakeHttpPeer farm;
  run_async(requests_and_truck, server_->url(), farm.url(), &logs);
}

// One SMART_FILTER_WEIGHT value, and the wait for its pass (the nth sample).
asio::awaitable<void> sample(Rig* rig, const LogCapture* logs, std::string value, std::size_t nth) {
  co_await rig->set("SMART_FILTER_WEIGHT", value);
  for (int i = 0; i < 1000 && count_prefix(*logs, "running weight calculations") < nth; ++i) co_await sleep_for(5ms);
  EXPECT_EQ(count_prefix(*logs, "running weight calculations"), nth);
}

asio::awaitable<void> initialising(std::string url, std::string farm_url, LogCapture* logs) {
  auto rig = co_await start(url, farm_url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Debug,
                                 "initializing weight processor: 1000 (in state: SmartFilterConfigured)"));
  // Later Configured samples do not initialise.
  co_await sample(rig.get(), logs, "1001.0", 2);
  co_await sample(rig.get(), logs, "1002.0", 3);
  EXPECT_EQ(count_prefix(*logs, "initializing weight processor"), 1u);
  // Configuring, then Configured again: initialises again.
  co_await rig->set("WEIGHT_FSM_STATE", "\"SmartFilterConfiguring\"");
  co_await sample(rig.get(), logs, "1003.0", 4);
  co_await rig->set("WEIGHT_FSM_STATE", "\"SmartFilterConfigured\"");
  co_await rig->set("SMART_FILTER_WEIGHT", "1500.0");
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Debug,
                                 "initializing weight processor: 1500 (in state: SmartFilterConfigured)"));
  EXPECT_EQ(count_prefix(*logs, "initializing weight processor"), 2u);
  co_await rig->stop();
}

TEST_F(DetectionTest, InitialisesOnFirstConfiguredSampleOnly) {
  LogCapture logs(log::Level::Trace);
  testing::FakeHttpPeer farm;
  run_async(initialising, server_->url(), farm.url(), &logs);
}

// A manual unload through Redis, reported to the service, with the service hanging at first.
asio::awaitable<void> manual_unload(std::string url, std::string farm_url, testing::FakeHttpPeer* farm,
                                    LogCapture* logs) {
  auto rig = co_await start(url, farm_url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Debug,
                                 "initializing weight processor: 1000 (in state: SmartFilterConfigured)"));
  // The first truck value read ends an unload that is already under way (a truck change): start it
  // after that read, which a busy machine can delay past the first sample.
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Info, "Active truck/truckload changed"));
  co_await rig->set("UNLOAD_FSM_REQUEST", "\"UnloadStart\"");
  CO_ASSERT_TRUE(co_await rig->wait_text("UNLOAD_FSM_STATE", "\"Unloading\""));
  co_await rig->peer.client().command("MSET", "WEIGHT_CART", "400.0", "SMART_FILTER_WEIGHT", "400.0");
  CO_ASSERT_TRUE(co_await rig->wait_text("UNLOAD_WEIGHT", "600.0"));
  farm->set_default(testing::ScriptedReply::hang());
  co_await rig->set("UNLOAD_FSM_REQUEST", "\"UnloadEnd\"");
  CO_ASSERT_TRUE(
      co_await logged(logs, log::Level::Warn, "Failed to log unload, queuing for later retransmission", 20s));
  // The detection goes on after the time-outs, and the queued report gets through once the service answers.
  farm->set_default(testing::ScriptedReply::with(200));
  co_await rig->set("GATE_POSITION", "[1.0]");
  CO_ASSERT_TRUE(co_await logged(logs, log::Level::Debug, "Queued unload packet transmitted", 20s));
  EXPECT_EQ(co_await rig->text("UNLOAD_FSM_STATE"), "\"Hold\"");
  co_await rig->stop();
}

TEST_F(DetectionTest, ManualUnloadWithHangingService) {
  LogCapture logs(log::Level::Debug);
  testing::FakeHttpPeer farm;
  run_async(manual_unload, server_->url(), farm.url(), &farm, &logs);
  bool start = false;
  for (const auto& r : farm.requests()) start = start || r.target == "/api/farm-management/motherbin/unload-start";
  EXPECT_TRUE(start);
}

}  // namespace
}  // namespace vardel::weight::detection_test
