// labels: integration mcu_tasks
// The MCU service tasks against a real redis-server: messages go in through their routes, what they
// send is recorded, what they write is read back from Redis, and their log lines are captured.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reloadable_log/repeat.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/service_tasks.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using K = cm::MessageKind;
using Clock = std::chrono::steady_clock;

class ServiceTasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    harness_ = std::make_unique<Harness>(*redis_);
    ASSERT_TRUE(harness_->ready());
  }
  void TearDown() override { harness_.reset(); }

  Harness& h() { return *harness_; }
  bool logged(Level level, const std::string& message) const { return capture_.contains(level, kLogTarget, message); }
  // How often the task set logged this text: written as worded or counted under the repeat rule.
  // Writes the counts still open, so the rule starts afresh after each call.
  std::uint64_t count(Level level, const std::string& message) const {
    return capture_.occurrences(level, kLogTarget, message);
  }
  // How many lines of exactly this text were written (the repeat rule's counts aside).
  std::size_t written(Level level, const std::string& message) const {
    return capture_.count(level, kLogTarget, message);
  }
  // Passes of the heartbeat task since its counter read `since` (the counter wraps at 16 bits).
  std::uint16_t passes_since(std::uint16_t since) {
    return static_cast<std::uint16_t>(h().heartbeat->controller_counter.load() - since);
  }
  // Sets a key from outside the program, as the front end does.
  void set_outside(const char* key, const char* json) { redis_->command({"SET", key, json}); }

  static RedisServer* redis_;
  LogCapture capture_;
  std::unique_ptr<Harness> harness_;
};

RedisServer* ServiceTasks::redis_ = nullptr;

// ---- identity ----------------------------------------------------------------------------------------

TEST_F(ServiceTasks, FindAsksOnceAndWritesEveryChipIdItGets) {
  auto task = h().start(mcu_find(h().context(), h().router->add_route(routes::unique_chip_id)));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::UniqueChipFind) == 1; }));
  EXPECT_EQ(h().sent->all().front().first, 7);

  // From another bus the id is not the MCU's: not delivered.
  const cm::Bytes8 id{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  EXPECT_FALSE(h().router->broadcast(2, cm::Messages::make<K::UniqueChipId>({.id = id})));
  ASSERT_TRUE(h().router->broadcast(7, cm::Messages::make<K::UniqueChipId>({.id = id})));
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "Unique chip ID: 00_11_22_33_44_55_66_FF"); }));
  ASSERT_TRUE(h().wait([&] { return h().get(params::MCU_UNIQUE_ID) == "00_11_22_33_44_55_66_FF"; }));

  ASSERT_TRUE(h().router->broadcast(7, cm::Messages::make<K::UniqueChipId>({.id = {1, 2, 3, 4, 5, 6, 7, 8}})));
  ASSERT_TRUE(h().wait([&] { return h().get(params::MCU_UNIQUE_ID) == "01_02_03_04_05_06_07_08"; }));
  EXPECT_EQ(h().sent->count(K::UniqueChipFind), 1u);  // the request is not repeated
  EXPECT_FALSE(task->finished);
}

TEST_F(ServiceTasks, HardwareVersionsAreWrittenWithTheirSign) {
  auto task = h().start(mcu_get_hardware_version(h().context(), h().router->add_route(routes::hardware_version)));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::ConfigEvent) == 1; }));
  const auto sent = h().sent->all();
  EXPECT_EQ(sent[0].first, 7);
  EXPECT_EQ(sent[0].second.get_if<K::ConfigEvent>()->event_id, cm::ConfigEventId::FindVersion);

  ASSERT_TRUE(h().router->broadcast(
      7, cm::Messages::make<K::HardwareVersion>({.controller_version = -1, .expansion_version = -2})));
  ASSERT_TRUE(h().wait([&] { return h().get(params::EXPANSION_VERSION) == -2; }));
  EXPECT_EQ(h().get(params::CONTROLLER_VERSION), -1);
  EXPECT_TRUE(logged(Level::Info, "Controller version: -1, expansion version: -2"));

  ASSERT_TRUE(h().router->broadcast(
      7, cm::Messages::make<K::HardwareVersion>({.controller_version = 32767, .expansion_version = 127})));
  ASSERT_TRUE(h().wait([&] { return h().get(params::CONTROLLER_VERSION) == 32767; }));
  EXPECT_EQ(h().get(params::EXPANSION_VERSION), 127);
  EXPECT_EQ(h().sent->count(K::ConfigEvent), 1u);
  EXPECT_FALSE(task->finished);
}

// ---- command flags ----------------------------------------------------------------------------------

struct FlagCase {
  const char* name;
  PlainTask task;
  vardel::parameter_store::Parameter<bool> flag;
  K command;
  const char* warning;
};

class CommandFlags : public ServiceTasks, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CommandFlags, EachTrueIsCarriedOutOnceAndWrittenBackFalse) {
  const FlagCase& c = GetParam();
  const std::string key(c.flag.name());
  // A request left from before the start is dropped.
  set_outside(key.c_str(), "true");
  auto task = h().start(c.task(h().context()));
  ASSERT_TRUE(h().wait([&] { return h().get(c.flag) == false; }));
  h().run_for(200ms);
  EXPECT_EQ(h().sent->count(c.command), 0u);

  set_outside(key.c_str(), "true");
  ASSERT_TRUE(h().wait([&] { return h().sent->count(c.command) >= 1; }));
  ASSERT_TRUE(h().wait([&] { return h().get(c.flag) == false; }));
  h().run_for(300ms);  // the write-back of false brings no second command
  EXPECT_EQ(h().sent->count(c.command), 1u);
  EXPECT_EQ(count(Level::Warn, c.warning), 1u);
  EXPECT_EQ(h().get(c.flag), false);
  const auto sent = h().sent->all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 7);
  if (c.command == K::ConfigEvent) {
    EXPECT_EQ(sent[0].second.get_if<K::ConfigEvent>()->event_id, cm::ConfigEventId::DebugTrigger);
  }

  // Writing false does nothing; the next true is the next command.
  set_outside(key.c_str(), "false");
  h().run_for(100ms);
  set_outside(key.c_str(), "true");
  ASSERT_TRUE(h().wait([&] { return h().sent->count(c.command) == 2; }));
  ASSERT_TRUE(h().wait([&] { return h().get(c.flag) == false; }));
  EXPECT_FALSE(task->finished);
}

INSTANTIATE_TEST_SUITE_P(Flags, CommandFlags,
                         ::testing::Values(FlagCase{"Reset", mcu_reset, params::MCU_RESET, K::UniqueChipReset,
                                                    "Redis requested MCU reset"},
                                           FlagCase{"DebugTrigger", mcu_debug_trigger, params::MCU_DEBUG_TRIGGER,
                                                    K::ConfigEvent, "Redis requested MCU debug trigger"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServiceTasks, DebugTracingRequestsASnapshotAndLogsThePairs) {
  set_outside("MCU_DEBUG_TRACE_SNAPSHOT", "true");
  auto task = h().start(mcu_debug_tracing(h().context(), h().router->add_route(routes::debug_tracing)));
  ASSERT_TRUE(h().wait([&] { return h().get(params::MCU_DEBUG_TRACE_SNAPSHOT) == false; }));
  h().run_for(100ms);
  EXPECT_EQ(h().sent->count(K::DebugTracingSnapshot), 0u);

  set_outside("MCU_DEBUG_TRACE_SNAPSHOT", "true");
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::DebugTracingSnapshot) == 1; }));
  ASSERT_TRUE(h().wait([&] { return h().get(params::MCU_DEBUG_TRACE_SNAPSHOT) == false; }));
  const auto request = h().sent->all().at(0);
  EXPECT_EQ(request.first, 7);
  EXPECT_EQ(*request.second.get_if<K::DebugTracingSnapshot>(), (cm::DebugTracingSnapshot{.kind = 0, .count = 0}));
  EXPECT_TRUE(logged(Level::Info, "Debug trace snapshot requested"));

  // The MCU's answer: start, one pair, an unpaired timestamp, the end.
  cm::Bytes8 ev{'G', 'A', 'T', 'E', '_', 'U', 'P', '!'};
  for (const auto& m : {cm::Messages::make<K::DebugTracingSnapshot>({.kind = 1, .count = 2}),
                        cm::Messages::make<K::DebugTracingTimestamp>({.timestamp = 123456789}),
                        cm::Messages::make<K::DebugTracingEvent>({.event = ev}),
                        cm::Messages::make<K::DebugTracingTimestamp>({.timestamp = 5}),
                        cm::Messages::make<K::DebugTracingSnapshot>({.kind = 2, .count = 2})}) {
    ASSERT_TRUE(h().router->broadcast(7, m));
  }
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "Debug trace end, buffer size 2"); }));
  EXPECT_TRUE(logged(Level::Info, "Debug trace start, sending 2"));
  EXPECT_TRUE(logged(Level::Info, "Debug trace 123456789: GATE_UP!"));
  EXPECT_TRUE(logged(Level::Warn, "Debug trace timestamp without event ID: 5"));
  EXPECT_FALSE(task->finished);
}

// ---- heartbeat ---------------------------------------------------------------------------------------

// Plays the SPI thread's side of the heartbeat record while *alive: fresh instants every 20 ms, and
// packets taken too unless *starved (the MCU acknowledges, but none of its packets gets through).
asio::awaitable<void> play_mcu(
    std::shared_ptr<vardel::mcu_comm::Heartbeat> heartbeat, std::shared_ptr<std::atomic<bool>> alive,
    std::shared_ptr<std::atomic<bool>> starved = std::make_shared<std::atomic<bool>>(false)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (*alive) {
      heartbeat->mcu_counter_changed.store(Clock::now(), std::memory_order_release);
      heartbeat->mcu_acknowledged.store(Clock::now(), std::memory_order_release);
      if (!*starved) heartbeat->mcu_packet_taken.store(Clock::now(), std::memory_order_release);
    }
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// How long the MCU may stay silent before the heartbeat goes false.
constexpr auto kHeartbeatWindow = 300ms;

TEST_F(ServiceTasks, HeartbeatGoesTrueWithTheMcuAndFalseSoonAfterItStops) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  h().heartbeat->boot_finished.store(true);
  h().start(play_mcu(h().heartbeat, alive));
  auto task = h().start(mcu_heartbeat(h().context()));
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "MCU heartbeat OK"); }));
  EXPECT_EQ(h().get(params::MCU_HEARTBEAT_OK), true);
  // Written on changes only: still one line after a while, and the counter keeps going up.
  const auto counter = h().heartbeat->controller_counter.load();
  ASSERT_TRUE(h().wait([&] { return passes_since(counter) >= 4; }));
  EXPECT_EQ(count(Level::Info, "MCU heartbeat OK"), 1u);
  EXPECT_EQ(count(Level::Warn, "MCU heartbeat timed out"), 0u);

  *alive = false;
  // Measured from the MCU's last sign of life (the loop may have been slow to run it last).
  const auto last_seen = h().heartbeat->mcu_acknowledged.load(std::memory_order_acquire);
  ASSERT_TRUE(last_seen.has_value());
  const auto window_passed = [&] { return Clock::now() - *last_seen > kHeartbeatWindow; };
  // Never early: not written while the last sign of life is younger than the window (looked at
  // after every step of the loop, so a line is seen in the step that wrote it).
  bool early = false;
  ASSERT_TRUE(h().wait([&] {
    if (logged(Level::Warn, "MCU heartbeat timed out") && !window_passed()) early = true;
    return window_passed();
  }));
  EXPECT_FALSE(early) << "timed out before " << kHeartbeatWindow.count() << " ms without a sign of life";
  // Never more than a pass late, however slow the machine: the task counts a pass before it waits
  // and checks, so the pass counted after this point checks after the window and has written its
  // line before the next one is counted.
  const auto passes = h().heartbeat->controller_counter.load();
  ASSERT_TRUE(h().wait([&] { return passes_since(passes) >= 2; }));
  EXPECT_TRUE(logged(Level::Warn, "MCU heartbeat timed out")) << "not written by the first pass after the window";
  EXPECT_EQ(h().get(params::MCU_HEARTBEAT_OK), false);

  *alive = true;
  ASSERT_TRUE(h().wait([&] { return count(Level::Info, "MCU heartbeat OK") == 2; }));
  EXPECT_EQ(h().get(params::MCU_HEARTBEAT_OK), true);
  EXPECT_FALSE(task->finished);
}

// The heartbeat's changes are one condition (a peer can flap it every second): each state written
// the first time, the changes that follow counted, none lost.
TEST_F(ServiceTasks, HeartbeatChangesAreOneConditionWrittenOnceAndCounted) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  h().heartbeat->boot_finished.store(true);
  h().start(play_mcu(h().heartbeat, alive));
  auto task = h().start(mcu_heartbeat(h().context()));
  for (const bool up : {true, false, true, false, true}) {
    *alive = up;
    ASSERT_TRUE(h().wait([&] { return h().get(params::MCU_HEARTBEAT_OK) == std::optional<bool>(up); })) << up;
  }
  EXPECT_EQ(written(Level::Info, "MCU heartbeat OK"), 1u);
  EXPECT_EQ(written(Level::Warn, "MCU heartbeat timed out"), 1u);
  // The first OK may come before the capture's first change: at least the three asked for.
  const auto ok = count(Level::Info, "MCU heartbeat OK");
  EXPECT_GE(ok, 3u);
  EXPECT_EQ(capture_.occurrences(Level::Warn, kLogTarget, "MCU heartbeat timed out"), 2u);
  EXPECT_FALSE(task->finished);
}

// Acknowledgements alone keep the heartbeat up: a link that takes none of the MCU's packets is said
// after a second, once (the repeat rule counts it while it lasts), and the heartbeat is left alone.
TEST_F(ServiceTasks, ALinkThatTakesNoPacketIsSaidOnceWhileTheHeartbeatHolds) {
  const std::string starved_line =
      "MCU acknowledges, but none of its packets has been taken for 1 s: nothing reaches the tasks";
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto starved = std::make_shared<std::atomic<bool>>(false);
  h().heartbeat->boot_finished.store(true);
  h().start(play_mcu(h().heartbeat, alive, starved));
  auto task = h().start(mcu_heartbeat(h().context()));
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "MCU heartbeat OK"); }));
  h().run_for(1200ms);
  EXPECT_FALSE(logged(Level::Warn, starved_line));

  *starved = true;
  const auto since = Clock::now();
  ASSERT_TRUE(h().wait([&] { return logged(Level::Warn, starved_line); }));
  EXPECT_GE(Clock::now() - since, 950ms);
  h().run_for(2500ms);  // said again each second, counted rather than written
  EXPECT_EQ(written(Level::Warn, starved_line), 1u);
  EXPECT_GE(count(Level::Warn, starved_line), 2u);
  EXPECT_EQ(h().get(params::MCU_HEARTBEAT_OK), true);
  EXPECT_EQ(count(Level::Info, "MCU heartbeat OK"), 1u);
  EXPECT_FALSE(task->finished);
}

TEST_F(ServiceTasks, HeartbeatIsFalseBeforeTheHandshakeEvenWithFreshInstants) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  h().start(play_mcu(h().heartbeat, alive));
  set_outside("MCU_HEARTBEAT_OK", "true");
  auto task = h().start(mcu_heartbeat(h().context()));
  // The first pass always writes.
  ASSERT_TRUE(h().wait([&] { return logged(Level::Warn, "MCU heartbeat timed out"); }));
  EXPECT_EQ(h().get(params::MCU_HEARTBEAT_OK), false);
  // Six more passes, each with fresh instants: still no change to write.
  const auto passes = h().heartbeat->controller_counter.load();
  ASSERT_TRUE(h().wait([&] { return passes_since(passes) >= 6; }));
  EXPECT_EQ(count(Level::Warn, "MCU heartbeat timed out"), 1u);
  EXPECT_FALSE(logged(Level::Info, "MCU heartbeat OK"));

  h().heartbeat->boot_finished.store(true);
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "MCU heartbeat OK"); }));
  EXPECT_FALSE(task->finished);
}

// ---- test mode ---------------------------------------------------------------------------------------

TEST_F(ServiceTasks, TestModeEndsAboutSevenHundredMillisecondsAfterTheLastMessage) {
  const auto started = Clock::now();
  auto task = h().start(detect_mcu_test_mode(h().context(), h().router->add_route(routes::test_mode_active)));
  // Without messages: ended once, 700 ms after the start.
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "MCU test mode ended"); }));
  EXPECT_GE(Clock::now() - started, 650ms);
  EXPECT_EQ(h().get(params::MCU_TEST_MODE_ACTIVE), false);
  h().run_for(900ms);  // the expired timer is not waited on again
  EXPECT_EQ(count(Level::Info, "MCU test mode ended"), 1u);

  const auto active = cm::Messages::make<K::UniqueChipTestIsActive>({});
  EXPECT_FALSE(h().router->broadcast(1, active));  // only from the MCU itself
  Clock::time_point last;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(h().router->broadcast(7, active));
    last = Clock::now();
    h().run_for(150ms);
  }
  EXPECT_EQ(h().get(params::MCU_TEST_MODE_ACTIVE), true);
  // The first message's line written, the three within a second counted.
  EXPECT_EQ(written(Level::Info, "MCU test mode active"), 1u);
  EXPECT_EQ(count(Level::Info, "MCU test mode active"), 4u);

  ASSERT_TRUE(h().wait([&] { return count(Level::Info, "MCU test mode ended") == 2; }));
  const auto after_last = Clock::now() - last;
  EXPECT_GE(after_last, 650ms);  // from the last message, not the first
  // Late only by the machine's load; seconds of margin still tell a timeout of seconds.
  EXPECT_LT(after_last, 700ms + 2s) << "about 700 ms expected";
  EXPECT_EQ(h().get(params::MCU_TEST_MODE_ACTIVE), false);
  EXPECT_FALSE(task->finished);
}

// ---- logs and diagnostics ----------------------------------------------------------------------------

cm::Messages log_fragment(cm::LogLevels level, std::uint8_t id, std::string_view text) {
  cm::LogFragment f{.log_level = level, .log_id = id};
  for (char ch : text) f.log_text.push_back(static_cast<std::uint8_t>(ch));
  return cm::Messages::make<K::LogFragment>(f);
}

TEST_F(ServiceTasks, LogFragmentsFromAnyChannelBecomeLines) {
  auto task = h().start(mcu_logs(h().context(), h().router->add_route(routes::log_fragment)));
  using McuLevel = cm::LogLevels;
  const auto first = log_fragment(McuLevel::Partial, 6, "Fold ");
  ASSERT_TRUE(h().router->broadcast(2, first));
  ASSERT_TRUE(h().router->broadcast(7, log_fragment(McuLevel::Partial, 6, "at 45")));
  ASSERT_TRUE(h().router->broadcast(7, log_fragment(McuLevel::Fatal, 9, std::string("oops") + '\0')));
  ASSERT_TRUE(h().router->broadcast(3, log_fragment(McuLevel::Info, 6, std::string(" deg") + '\0')));
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "Info: Fold at 45 deg"); }));
  EXPECT_TRUE(logged(Level::Error, "Fatal: oops"));
  EXPECT_TRUE(logged(Level::Trace, "LOG_FRAGMENT: " + first.debug()));
  EXPECT_FALSE(task->finished);
}

// A firmware stuck in a loop: the same line a hundred times is written once (then counted), and
// another line still at once.
TEST_F(ServiceTasks, AnMcuLineRepeatedWithoutEndIsWrittenOnce) {
  auto task = h().start(mcu_logs(h().context(), h().router->add_route(routes::log_fragment)));
  using McuLevel = cm::LogLevels;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h().router->broadcast(7, log_fragment(McuLevel::Warn, 3, std::string("stuck") + '\0')));
  }
  ASSERT_TRUE(h().router->broadcast(7, log_fragment(McuLevel::Info, 3, std::string("free") + '\0')));
  ASSERT_TRUE(h().wait([&] { return logged(Level::Info, "Info: free"); }));
  EXPECT_EQ(written(Level::Warn, "Warn: stuck"), 1u);
  EXPECT_EQ(count(Level::Warn, "Warn: stuck"), 100u);
  EXPECT_FALSE(task->finished);
}

TEST_F(ServiceTasks, DiagnosticHistogramsCompleteIncompleteAndInterrupted) {
  auto task = h().start(mcu_diagnostic_stats(h().context(), h().router->add_route(routes::diagnostic_stats)));
  auto stat = [](std::uint8_t id, std::uint8_t key, float value) {
    const auto b = std::bit_cast<std::array<std::uint8_t, 4>>(value);  // little-endian host
    return cm::Messages::make<K::DiagnosticStats>({.id = id, .key = key, .value = {b[0], b[1], b[2], b[3]}});
  };
  auto count_stat = [](std::uint8_t id, std::uint8_t key, std::uint32_t value) {
    return cm::Messages::make<K::DiagnosticStats>(
        {.id = id,
         .key = key,
         .value = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}});
  };
  auto send_histogram = [&](std::uint8_t id, bool with_key_13) {
    ASSERT_TRUE(h().router->broadcast(7, count_stat(id, 2, 10)));
    ASSERT_TRUE(h().router->broadcast(7, stat(id, 3, 40.0F)));
    ASSERT_TRUE(h().router->broadcast(7, stat(id, 4, 80.0F)));
    ASSERT_TRUE(h().router->broadcast(7, stat(id, 5, 4.0F)));
    ASSERT_TRUE(h().router->broadcast(7, count_stat(id, 6, 100)));
    for (std::uint8_t key = 7; key <= 12; ++key) ASSERT_TRUE(h().router->broadcast(7, stat(id, key, 60.0F)));
    if (with_key_13) {
      ASSERT_TRUE(h().router->broadcast(7, count_stat(id, 13, 3)));
    }
  };
  send_histogram(1, true);
  ASSERT_TRUE(h().router->broadcast(7, count_stat(1, 0, 0)));
  send_histogram(0, false);
  ASSERT_TRUE(h().router->broadcast(7, count_stat(0, 0, 0)));
  send_histogram(2, true);  // cut short by id 3, whose end comes alone
  ASSERT_TRUE(h().router->broadcast(2, count_stat(3, 0, 0)));
  ASSERT_TRUE(h().wait([&] { return logged(Level::Debug, "3: Histogram incomplete"); }));
  EXPECT_TRUE(logged(Level::Info,
                     "timer_overshoot: Histogram(buckets=10, range=1..2, precision=0.1, count=100, average=1.5, "
                     "stddev=1.5, p10=1.5, p90=1.5, min=1.5, max=1.5, outliers=3)"));
  EXPECT_TRUE(logged(Level::Debug, "main_loop_time: Histogram incomplete"));
  EXPECT_FALSE(logged(Level::Debug, "adc_interval: Histogram incomplete"));
  EXPECT_EQ(capture_.events_for(kLogTarget).size(), 3u);
  EXPECT_FALSE(task->finished);
}

// ---- failures -------------------------------------------------------------------------------------------

TEST_F(ServiceTasks, AFailedWriteEndsTheTaskWithTheStoreError) {
  auto task = h().start(mcu_find(h().context(), h().router->add_route(routes::unique_chip_id)));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::UniqueChipFind) == 1; }));
  // Make Redis refuse writes (out of memory) while reads still work.
  redis_->command({"CONFIG", "SET", "maxmemory", "1"});
  redis_->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  ASSERT_TRUE(h().router->broadcast(7, cm::Messages::make<K::UniqueChipId>({.id = {1, 2, 3, 4, 5, 6, 7, 8}})));
  const bool ended = h().wait([&] { return task->finished; });
  redis_->command({"CONFIG", "SET", "maxmemory", "0"});
  ASSERT_TRUE(ended);
  ASSERT_TRUE(task->value.has_value());
  ASSERT_FALSE(task->value->has_value());
  const auto* store_error = task->value->error().get_if<vardel::parameter_store::ParameterStoreError>();
  ASSERT_NE(store_error, nullptr) << task->value->error().text();
  EXPECT_EQ(store_error->kind(), vardel::parameter_store::ParameterStoreError::Kind::RedisError);
  EXPECT_TRUE(task->value->error().text().starts_with("RedisError: ")) << task->value->error().text();
}

}  // namespace
