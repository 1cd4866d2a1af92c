// labels: integration weight

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tasks/task_group.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "weight/processor.hpp"

namespace vardel::weight {
namespace {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using namespace std::chrono_literals;
using parameter_store::ParameterStore;
using test_support::run_async;
using test_support::sleep_for;
using testing::LogCapture;

constexpr auto kTick = 10ms;

class ProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->command({"FLUSHALL"}); }
  static std::unique_ptr<testing::RedisServer> server_;
};
std::unique_ptr<testing::RedisServer> ProcessorTest::server_;

// The processor running against the server, with a second connection for the test's own reads and
// writes (as the other programs would make them).
struct Rig {
  ParameterStore store;
  ParameterStore peer;
  std::unique_ptr<async::TaskGroup> group;
  std::shared_ptr<std::optional<ProcessorResult>> ended = std::make_shared<std::optional<ProcessorResult>>();

  // The raw text under a key, or nothing.
  asio::awaitable<std::optional<std::string>> text(std::string key) {
    auto reply = parameter_store::detail::reply_text(co_await peer.client().command("GET", key));
    if (!reply) co_return std::nullopt;
    co_return *reply;
  }
  asio::awaitable<void> raw_set(std::string key, std::string value) {
    co_await peer.client().command("SET", key, value);
  }

  // Polls until the key holds `want` (generous bound).
  asio::awaitable<bool> wait_text(std::string key, std::string want) {
    for (int i = 0; i < 1000; ++i) {
      if (co_await text(key) == want) co_return true;
      co_await sleep_for(10ms);
    }
    ADD_FAILURE() << key << " never became " << want << " (is " << (co_await text(key)).value_or("<none>") << ")";
    co_return false;
  }
  // Waits until `n` more ticks were written (WEIGHT_FSM_STATE is rewritten every tick).
  asio::awaitable<void> ticks(int n) {
    for (int i = 0; i < n; ++i) {
      co_await peer.client().command("DEL", "WEIGHT_FSM_STATE");
      for (int j = 0; j < 1000 && !(co_await text("WEIGHT_FSM_STATE")); ++j) co_await sleep_for(2ms);
    }
  }
  // Closing the connection ends the watcher loop and the processor (with its Redis error).
  asio::awaitable<void> stop() {
    store.client().close();
    co_await group->wait();
  }
};

asio::awaitable<ProcessorResult> watch_end(asio::awaitable<ProcessorResult> task,
                                           std::shared_ptr<std::optional<ProcessorResult>> ended) {
  auto r = co_await std::move(task);
  *ended = r;
  co_return r;
}

asio::awaitable<std::unique_ptr<Rig>> start(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  auto peer = co_await ParameterStore::from_url(url);
  if (!store || !peer) {
    ADD_FAILURE() << "no connection";
    co_return nullptr;
  }
  auto data = co_await store->start_watching();
  if (!data) {
    ADD_FAILURE() << data.error().display();
    co_return nullptr;
  }
  // (No co_await inside the aggregate: g++ 12 miscompiles that.)
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto rig = std::make_unique<Rig>(Rig{*store, *peer, std::make_unique<async::TaskGroup>(executor)});
  rig->group->spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  rig->group->spawn(
      watch_end(run_processor(WeightProcessorSupervisor{}, *store, ProcessorOptions{.interval = kTick}), rig->ended),
      "run_processor");
  co_return rig;
}

// One load cell, online, offset 0, factor 1.
asio::awaitable<void> one_cell_settings(ParameterStore peer, std::string weights) {
  co_await peer.client().command(
      "MSET", "LOADCELL_COUNT", "1", "LOADCELLS_ONLINE", "[true]", "LOADCELLS_WEIGHT", weights, "LOADCELLS_REVERSAL",
      "[false]", "LOADCELLS_OFFSET", "[0.0]", "WEIGHT_EMA_ALPHA", "0.5", "WEIGHT_CALIBRATION_FACTOR", "1.0",
      "WEIGHT_CALIBRATION_CART", "0", "WEIGHT_CALIBRATION_SCALE", "0", "WEIGHT_OVERLOAD_THRESHOLD_REAR", "-100000",
      "WEIGHT_OVERLOAD_THRESHOLD_FRONT", "100000", "LOADCELL_HITCH_POSITION", "-1");
  co_await peer.client().command(
      "SET", "ACTIVE_CROP", R"({"id":null,"name":"Wheat","density":2.0,"temperature":0,"moisture":0,"moisture_id":0})");
}

// The warnings written as worded about `name` (the count lines of the repeat rule left out).
std::size_t warnings_about(const LogCapture& logs, std::string_view name) {
  return logs.tally(log::Level::Warn, kProcessorTarget, std::string(name) + " has no usable value").written;
}

// ---- an empty Redis ----------------------------------------------------------------------------------

asio::awaitable<void> empty_redis_start(std::string url, LogCapture* logs) {
  auto rig = co_await start(url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_FSM_STATE", "\"LoadCellsOffline\""));
  co_await rig->ticks(5);
  EXPECT_FALSE(rig->ended->has_value());
  EXPECT_EQ(co_await rig->text("WEIGHT_DISTRIBUTION"), "\"Unknown\"");
  EXPECT_EQ(co_await rig->text("WEIGHT_CART"), "0.0");
  EXPECT_EQ(co_await rig->text("LOADCELLS_WEIGHT_TARED"), "[]");
  EXPECT_EQ(co_await rig->text("SMART_FILTER_CONFIDENCE"), "0");
  // Inputs of others are warned about once each; our own outputs read as neutral without a word.
  EXPECT_EQ(warnings_about(*logs, "LOADCELL_COUNT"), 1u);
  EXPECT_EQ(warnings_about(*logs, "ACTIVE_CROP"), 1u);
  EXPECT_EQ(warnings_about(*logs, "WEIGHT_CART"), 0u);
  EXPECT_EQ(warnings_about(*logs, "LOADCELLS_WEIGHT_TARED"), 0u);
  // WEIGHT_EMA_ALPHA is never written while it was not clamped.
  EXPECT_EQ(co_await rig->text("WEIGHT_EMA_ALPHA"), std::nullopt);
  co_await rig->stop();
}

TEST_F(ProcessorTest, StartsOnAnEmptyRedis) {
  LogCapture logs(log::Level::Warn);
  run_async(empty_redis_start, server_->url(), &logs);
}

// ---- a tare pending at start -------------------------------------------------------------------------

asio::awaitable<void> tare_pending_at_start(std::string url, LogCapture* logs) {
  ParameterStore peer = *(co_await ParameterStore::from_url(url));
  co_await one_cell_settings(peer, "[250.0]");
  co_await peer.client().command("SET", "WEIGHT_FSM_REQUEST_TARE", "true");
  auto rig = co_await start(url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await rig->wait_text("LOADCELLS_OFFSET", "[250.0]"));
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_FSM_REQUEST_TARE", "false"));
  // The tare is served before or after the first configuration (the request's watcher and the first
  // readings race) and ends by configuring again; its line says it has. A state read before then can
  // still be the first configuration's.
  for (int i = 0; i < 2000 && logs->count(log::Level::Info, kProcessorTarget, "Weight Tared") == 0; ++i) {
    co_await sleep_for(10ms);
  }
  CO_ASSERT_TRUE(logs->count(log::Level::Info, kProcessorTarget, "Weight Tared") == 1u);
  co_await rig->ticks(1);
  // The configuration that follows sees the new offsets: cart weight 0 and the filter seeded with it.
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_FSM_STATE", "\"SmartFilterConfigured\""));
  co_await rig->ticks(3);
  EXPECT_EQ(co_await rig->text("WEIGHT_CART"), "0.0");
  EXPECT_EQ(co_await rig->text("SMART_FILTER_WEIGHT"), "0.0");
  // Our own write of false came back through the watcher and was ignored.
  EXPECT_EQ(logs->count(log::Level::Info, kProcessorTarget, "Weight Tared"), 1u);
  EXPECT_FALSE(rig->ended->has_value());
  co_await rig->stop();
}

TEST_F(ProcessorTest, TarePendingAtStartIsServedOnce) {
  LogCapture logs(log::Level::Info);
  run_async(tare_pending_at_start, server_->url(), &logs);
}

// ---- ACTIVE_CROP absent, then malformed ----------------------------------------------------------------

asio::awaitable<void> active_crop_absent_then_malformed(std::string url, LogCapture* logs) {
  ParameterStore peer = *(co_await ParameterStore::from_url(url));
  co_await one_cell_settings(peer, "[100.0]");
  co_await peer.client().command("DEL", "ACTIVE_CROP");
  auto rig = co_await start(url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_FSM_STATE", "\"SmartFilterConfigured\""));
  co_await rig->ticks(3);
  EXPECT_EQ(co_await rig->text("WEIGHT_EMA_VOLUME"), "0.0");  // density 0 until a crop is set
  EXPECT_EQ(warnings_about(*logs, "ACTIVE_CROP"), 1u);
  EXPECT_TRUE(logs->contains(log::Level::Warn, kProcessorTarget,
                             "ACTIVE_CROP has no usable value (NoneValue: Expected a value, found Option::None); "
                             "going on with the last good one"));

  co_await rig->raw_set("ACTIVE_CROP",
                        R"({"id":null,"name":"Wheat","density":2.0,"temperature":0,"moisture":0,"moisture_id":0})");
  co_await rig->ticks(40);  // the average settles on the cart weight
  const auto volume = co_await rig->text("WEIGHT_EMA_VOLUME");
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_EMA", "100.0"));
  EXPECT_NE(volume, "0.0");

  co_await rig->raw_set("ACTIVE_CROP", "{\"name\":");
  co_await rig->ticks(5);
  EXPECT_EQ(warnings_about(*logs, "ACTIVE_CROP"), 2u);         // once more, for the new trouble
  EXPECT_EQ(co_await rig->text("WEIGHT_EMA_VOLUME"), volume);  // the last good density is kept
  EXPECT_FALSE(rig->ended->has_value());
  co_await rig->stop();
}

TEST_F(ProcessorTest, ActiveCropAbsentThenMalformedKeepsRunning) {
  LogCapture logs(log::Level::Warn);
  run_async(active_crop_absent_then_malformed, server_->url(), &logs);
}

// ---- an input that stays stale ---------------------------------------------------------------------------

// While an input keeps its last good value it is said again under the repeat rule (here a window of
// 1 s for 10 ms ticks, so that a loaded machine still counts more repeats than it writes): the first
// warning as worded, then count lines; its recovery is said too.
asio::awaitable<void> stale_input_is_said_again(std::string url, LogCapture* logs) {
  struct Case {
    std::string key;
    std::string bad;
    std::string good;
  };
  const std::vector<Case> cases = {
      {"LOADCELLS_WEIGHT", R"("heavy")", "[100.0]"},
      {"LOADCELL_COUNT", "[1]", "1"},
      {"WEIGHT_CALIBRATION_FACTOR", R"({"factor":1.0})", "1.0"},
  };
  const auto eventually = [](std::function<bool()> done) -> asio::awaitable<bool> {
    for (int i = 0; i < 3000 && !done(); ++i) co_await sleep_for(10ms);
    co_return done();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    logs->clear();
    // Each case starts the rule afresh: a condition's window, grown by the cases before, would hold
    // this case's count lines for longer than the case waits.
    log::forget_repeated_lines();
    ParameterStore peer = *(co_await ParameterStore::from_url(url));
    co_await one_cell_settings(peer, "[100.0]");
    co_await peer.client().command("SET", c.key, c.bad);
    auto rig = co_await start(url);
    CO_ASSERT_TRUE(rig);
    const std::string prefix = c.key + " has no usable value";
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return logs->tally(log::Level::Warn, kProcessorTarget, prefix).count_lines >= 2; }));
    // (A window with no tick at all, on a loaded machine, lets the next one be written as worded.)
    const auto stale = logs->tally(log::Level::Warn, kProcessorTarget, prefix);
    EXPECT_GE(stale.written, 1u);
    EXPECT_GT(stale.counted, stale.written);
    EXPECT_FALSE(logs->contains(log::Level::Info, kProcessorTarget, c.key + " is usable again"));

    co_await rig->raw_set(c.key, c.good);
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return logs->count(log::Level::Info, kProcessorTarget, c.key + " is usable again") == 1; }));
    const auto settled = logs->tally(log::Level::Warn, kProcessorTarget, prefix);
    co_await rig->ticks(20);
    const auto after = logs->tally(log::Level::Warn, kProcessorTarget, prefix);
    EXPECT_EQ(after.written, settled.written);
    EXPECT_EQ(after.count_lines, settled.count_lines);  // nothing more once it reads well
    EXPECT_EQ(logs->count(log::Level::Info, kProcessorTarget, c.key + " is usable again"), 1u);
    EXPECT_FALSE(rig->ended->has_value());
    co_await rig->stop();
    co_await peer.client().command("FLUSHALL");
  }
}

TEST_F(ProcessorTest, AStaleInputIsSaidAgainAndItsRecoveryToo) {
  struct Window {
    Window() { log::set_repeat_window(1s); }
    ~Window() { log::set_repeat_window(log::kDefaultRepeatWindow); }
  } window;
  LogCapture logs(log::Level::Info);
  run_async(stale_input_is_said_again, server_->url(), &logs);
}

// ---- WEIGHT_EMA_ALPHA ---------------------------------------------------------------------------------

asio::awaitable<void> users_alpha_kept(std::string url) {
  ParameterStore peer = *(co_await ParameterStore::from_url(url));
  co_await one_cell_settings(peer, "[100.0]");
  auto rig = co_await start(url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_FSM_STATE", "\"SmartFilterConfigured\""));
  // A text our writer would never produce: rewritten only if the processor writes the key.
  co_await rig->raw_set("WEIGHT_EMA_ALPHA", "0.70");
  co_await rig->ticks(5);
  EXPECT_EQ(co_await rig->text("WEIGHT_EMA_ALPHA"), "0.70");
  // Out of range: clamped and written back.
  co_await rig->raw_set("WEIGHT_EMA_ALPHA", "0");
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_EMA_ALPHA", "0.001"));
  co_await rig->raw_set("WEIGHT_EMA_ALPHA", "5.0");
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_EMA_ALPHA", "1.0"));
  co_await rig->stop();
}

TEST_F(ProcessorTest, UsersAlphaIsNotOverwritten) { run_async(users_alpha_kept, server_->url()); }

// ---- a null in LOADCELLS_WEIGHT --------------------------------------------------------------------------

asio::awaitable<void> null_cell(std::string url, LogCapture* logs) {
  ParameterStore peer = *(co_await ParameterStore::from_url(url));
  co_await one_cell_settings(peer, "[100.0]");
  auto rig = co_await start(url);
  CO_ASSERT_TRUE(rig);
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_FSM_STATE", "\"SmartFilterConfigured\""));
  co_await rig->raw_set("LOADCELLS_WEIGHT", "[null]");
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_CART", "null"));
  co_await rig->ticks(4);
  co_await rig->raw_set("LOADCELLS_WEIGHT", "[100.0]");
  CO_ASSERT_TRUE(co_await rig->wait_text("WEIGHT_CART", "100.0"));
  co_await rig->ticks(4);
  for (const char* key : {"SMART_FILTER_WEIGHT", "WEIGHT_EMA", "UNLOAD_RATE", "SMART_FILTER_NOISE"}) {
    EXPECT_NE(co_await rig->text(key), "null") << key;
  }
  EXPECT_EQ(co_await rig->text("SMART_FILTER_WEIGHT"), "100.0");
  std::size_t nan_warnings = 0;
  for (const auto& e : logs->events_for(std::string(kProcessorTarget))) {
    if (e.message.rfind("Cart weight is nan", 0) == 0) ++nan_warnings;
  }
  EXPECT_EQ(nan_warnings, 1u);
  co_await rig->stop();
}

TEST_F(ProcessorTest, NullCellDoesNotPoisonTheFilter) {
  LogCapture logs(log::Level::Warn);
  run_async(null_cell, server_->url(), &logs);
}

// ---- Redis failures still end the task ---------------------------------------------------------------

asio::awaitable<void> redis_failure_ends(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store);
  auto data = co_await store->start_watching();
  CO_ASSERT_TRUE(data);
  async::TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  auto ended = std::make_shared<std::optional<ProcessorResult>>();
  group.spawn(watch_end(run_processor(WeightProcessorSupervisor{}, *store, ProcessorOptions{.interval = kTick}), ended),
              "run_processor");
  co_await sleep_for(50ms);
  store->client().close();
  co_await group.wait();
  CO_ASSERT_TRUE(ended->has_value());
  CO_ASSERT_TRUE(!**ended);
  EXPECT_EQ((*ended)->error().kind(), WeightError::Kind::ParameterStoreError);
  EXPECT_EQ((*ended)->error().display().rfind("ParameterStoreError: RedisError: ", 0), 0u)
      << (*ended)->error().display();
}

TEST_F(ProcessorTest, RedisFailureEndsTheTask) { run_async(redis_failure_ends, server_->url()); }

}  // namespace
}  // namespace vardel::weight
