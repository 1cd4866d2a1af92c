// labels: integration mcu_status
// cost: 15
// The status tasks against a real redis-server: MCU messages go in through their routes, the
// dynamic-task runner carries the spawned writes, what lands in Redis is read back, the writes are
// counted with the server's own command statistics, alarms go to a fake farm-management service.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api_client/farm_management.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/status_tasks.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace status_tasks_test {

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
namespace utils = vardel::utils;
using vardel::log::Level;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::ScriptedReply;
using K = cm::MessageKind;
using Id = cm::MicrocontrollerParameterId;
using TaskOutcome = std::shared_ptr<vardel::testing::Outcome<TaskResult>>;

// The tests share one path: SetUp starts the runner for spawned writes, start() puts a task on a
// route of the harness router, deliver() feeds that router, and the test then polls Redis, the
// sent messages or a fake HTTP peer for the effect. Polling shows that something happened. To show
// that nothing more happened, a test lets the loop run on for a while and then compares command
// counts, or sends a later message whose effect marks that the earlier one was handled.
class StatusTasks : public HarnessTest {
 protected:
  // The runner has to be going before a test starts a task, because tasks hand their writes to it.
  // The statistics are reset last, so commands sent during setup are not in the counts.
  void SetUp() override {
    HarnessTest::SetUp();
    runner_ = h().start(h().take_runner().run());
    redis_->command({"CONFIG", "RESETSTAT"});
  }
  // Cuts the payload out of a raw bulk reply, between the first and the last line break. For
  // "$1\r\n7\r\n" the first is at 2 and the last at 5, so one character from position 4 is taken:
  // "7". An absent key gives the text "(nil)". This is itself a GET, so it raises calls("get").
  std::string raw(std::string_view key) const {
    const std::string reply = redis_->command({"GET", std::string(key)});
    if (reply.starts_with("$-1")) return "(nil)";
    return reply.substr(reply.find("\r\n") + 2, reply.rfind("\r\n") - reply.find("\r\n") - 2);
  }
  // How many commands of this name the server has run since the test began (outside ones too).
  std::size_t calls(const std::string& command) const {
    // The server lists a command here once it has been called, so a name that is not found counts
    // as 0. The "cmdstat_" prefix keeps "set" from matching "mset", and the colon keeps it from
    // matching longer names that begin with "set".
    const std::string info = redis_->command({"INFO", "commandstats"});
    // The match keeps iterators into info, so info has to stay a named string until the number is
    // read.
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("cmdstat_" + command + ":calls=([0-9]+)"))) return 0;
    return std::stoul(m[1]);
  }
  // False means that no route took the message. The tests use it to show that a route filters by
  // channel or by parameter id before the task sees anything.
  bool deliver(std::uint8_t channel, const cm::Messages& m) { return h().router->broadcast(channel, m); }
  // The url matters to the alarm tasks alone; tests that raise no alarm leave the default.
  TaskOutcome start(RoutedTask task, RoutePredicate route, std::string url = "http://127.0.0.1:9") {
    TaskContext context = h().context();
    context.farm_management = std::make_shared<const vardel::api_client::FarmManagementClient>(url);
    // The route is added while the arguments are evaluated, before the task is even created, so a
    // deliver() straight after start() already finds it.
    return h().start(task(context, h().router->add_route(route)));
  }

  // Kept so that tests can check the runner is still going: a failed write that ended it would
  // show here and not in the task.
  TaskOutcome runner_;
};

cm::Messages pto(bool state, std::uint16_t speed) {
  return cm::Messages::make<K::Pto>({.state = state, .speed = speed});
}
// The last three default to 0 for tests that look at the fold and the pivot alone.
cm::Messages states(std::uint8_t fold, std::uint8_t pivot, std::uint8_t x = 0, std::uint8_t z = 0,
                    std::uint8_t supervisor = 0) {
  return cm::Messages::make<K::States>(
      {.fold = fold, .pivot = pivot, .spout_x = x, .spout_z = z, .gate_supervisor = supervisor});
}

// ---- sensors, PTO, wheel speed, hillside assist ----------------------------------------------------

TEST_F(StatusTasks, SensorsAndHillsideValuesAreWrittenAsTheirBits) {
  // Both tasks run side by side on one router, so this also shows that each message reaches the
  // right one.
  auto sensors = start(sys_sensors_to_redis, routes::sys_sensors);
  auto hillside = start(hillside_assist_values_to_redis, routes::hillside_assist_values);
  // Any channel for the sensors.
  ASSERT_TRUE(deliver(2, cm::Messages::make<K::SysSensors>({.temperature = 0x3F800000, .voltage = 0xC1480000})));
  // The message carries the bits of a 32-bit float: 0xC1480000 has exponent 130 and fraction
  // 0.5625, so it is -(1.5625 * 8) = -12.5. The temperature is then read without a wait, so it has
  // to be in the store by the time the voltage is.
  ASSERT_TRUE(h().wait([&] { return h().get(params::BATTERY_SUPPLY_VOLTAGE) == -12.5F; }));
  EXPECT_EQ(h().get(params::MCU_TEMPERATURE), 1.0F);

  // Only the MCU's own hillside reports.
  EXPECT_FALSE(deliver(3, cm::Messages::make<K::HillsideAssistReport>({.left_wheel_average = 0x3F800000})));
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::HillsideAssistReport>(
                             {.left_wheel_average = 0x40000000, .right_wheel_average = 0x40400000})));
  ASSERT_TRUE(deliver(
      7, cm::Messages::make<K::HillsideAssistReport2>({.wheel_total = 0x40800000, .calculated_tilt = 0xBF000000})));
  // The tilt comes from the second report. Once it shows, the values of the first report are
  // expected to be there too and are read without waiting.
  ASSERT_TRUE(h().wait([&] { return h().get(params::HSA_CALCULATED_TILT) == -0.5F; }));
  EXPECT_EQ(h().get(params::HSA_LEFT_EMA), 2.0F);
  EXPECT_EQ(h().get(params::HSA_RIGHT_EMA), 3.0F);
  EXPECT_EQ(h().get(params::HSA_TOTAL_EMA), 4.0F);
  EXPECT_FALSE(sensors->finished || hillside->finished || runner_->finished);
}

TEST_F(StatusTasks, PtoWritesEachFieldOnlyWhenItChanged) {
  auto task = start(pto_to_redis, routes::pto);
  ASSERT_TRUE(deliver(3, pto(true, 65535)));
  // The two fields are separate writes, so each gets its own wait before the count of 2 is
  // checked.
  ASSERT_TRUE(h().wait([&] { return h().get(params::PTO_SPEED) == 65535.0F; }));
  ASSERT_TRUE(h().wait([&] { return h().get(params::PTO_ON) == true; }));
  EXPECT_EQ(calls("set"), 2u);

  // The same message again writes nothing; then only the flag changes and only it is written.
  ASSERT_TRUE(deliver(7, pto(true, 65535)));
  ASSERT_TRUE(deliver(7, pto(false, 65535)));
  ASSERT_TRUE(h().wait([&] { return h().get(params::PTO_ON) == false; }));
  // The wait above ends as soon as the flag changes. The extra time lets a surplus write arrive,
  // so that the count can catch it.
  h().run_for(100ms);
  // 2 from the first message, 0 from the repeated one, 1 for the flag. Had the task written
  // without comparing, the three messages would have made 6.
  EXPECT_EQ(calls("set"), 3u);
  // Then only the speed.
  ASSERT_TRUE(deliver(7, pto(false, 540)));
  ASSERT_TRUE(h().wait([&] { return h().get(params::PTO_SPEED) == 540.0F; }));
  EXPECT_EQ(calls("set"), 4u);
  EXPECT_FALSE(task->finished || runner_->finished);
}

TEST_F(StatusTasks, WheelSpeedTakesOnlyTheMcusReportsAndAnUnknownDirectionIsForward) {
  auto task = start(wheel_speed_to_redis, routes::wheel_speed);
  EXPECT_FALSE(deliver(3, cm::Messages::make<K::WheelSpeed>({.speed = 0x3F800000, .direction = -1})));
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::WheelSpeed>({.speed = 0x41200000, .direction = -1})));
  // 0x41200000 is 1.25 * 8 = 10.0. The direction is read right after the speed appears, so it must
  // land no later than the speed.
  ASSERT_TRUE(h().wait([&] { return h().get(params::WHEEL_SPEED) == 10.0F; }));
  EXPECT_EQ(h().get(params::WHEEL_DIRECTION), utils::WheelDirection::Reverse);
  EXPECT_EQ(raw("WHEEL_DIRECTION"), "-1");  // written as its signed code

  // Direction 0 is neither of the known codes. The speed of the same message is still written, and
  // the direction falls back to forward with a warning.
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::WheelSpeed>({.speed = 0x3F800000, .direction = 0})));
  ASSERT_TRUE(h().wait([&] { return h().get(params::WHEEL_SPEED) == 1.0F; }));
  EXPECT_EQ(h().get(params::WHEEL_DIRECTION), utils::WheelDirection::Forward);
  // The warning comes from the enum conversion's own log target, not from the task's.
  EXPECT_TRUE(capture_.contains(Level::Warn, "utils::enums", "Unknown WheelDirection: 0"));
  EXPECT_FALSE(task->finished);
}

// ---- state machines ----------------------------------------------------------------------------------------

TEST_F(StatusTasks, EachStateFieldIsWrittenOnItsOwnChange) {
  auto task = start(mcu_states_to_redis, routes::mcu_states);
  ASSERT_TRUE(deliver(7, states(1, 2, 1, 2, 1)));
  // The supervisor is the last of the five fields. The other four are read without a wait, which
  // relies on the writes landing in the order they were handed over.
  ASSERT_TRUE(h().wait([&] { return h().get(params::GATE_SUPERVISOR_STATE).has_value(); }));
  EXPECT_EQ(raw("FOLD_MACHINE_STATE"), "1");
  EXPECT_EQ(raw("PIVOT_MACHINE_STATE"), "2");
  EXPECT_EQ(raw("SPOUT_TILT_MACHINE_STATE"), "1");
  EXPECT_EQ(raw("SPOUT_ROTATION_MACHINE_STATE"), "2");
  EXPECT_EQ(raw("GATE_SUPERVISOR_STATE"), "1");
  EXPECT_EQ(calls("set"), 5u);

  // Only the pivot changed: only it is written (the fold keeps what someone else put there).
  set_outside("FOLD_MACHINE_STATE", "3");
  // The task compares with the last message it saw, not with Redis. The fold is 1 in both
  // messages, so the 3 put there from outside stays; a comparison with the store would overwrite
  // it.
  ASSERT_TRUE(deliver(2, states(1, 4, 1, 2, 1)));
  ASSERT_TRUE(h().wait([&] { return raw("PIVOT_MACHINE_STATE") == "4"; }));
  h().run_for(100ms);
  EXPECT_EQ(raw("FOLD_MACHINE_STATE"), "3");
  EXPECT_EQ(calls("set"), 7u);  // the outside write and the pivot

  // The grain cart's own states; the gate as a list of one.
  ASSERT_TRUE(
      deliver(7, cm::Messages::make<K::StatesKorvalin>({.gate_front = 2, .steerlock = 5, .hillside_assist = 6})));
  // HSA_STATE is the marker for the whole message: the gate and the steerlock are read once it is
  // there.
  ASSERT_TRUE(h().wait([&] { return h().get(params::HSA_STATE).has_value(); }));
  EXPECT_EQ(raw("GATE_MACHINE_STATES"), "[2]");
  EXPECT_EQ(h().get(params::GATE_MACHINE_STATES), std::vector{utils::AugerGateCommand::Close});
  EXPECT_EQ(raw("STEERLOCK_MACHINE_STATE"), "5");
  EXPECT_EQ(raw("HSA_STATE"), "6");

  // The other product line's states change nothing; a later message shows the task had its chance.
  const auto before = calls("set");
  // The route does take this message, hence the true; it is the task that drops it.
  ASSERT_TRUE(deliver(7, cm::Messages::with_default_payload(K::StatesZellum)));
  ASSERT_TRUE(deliver(7, states(1, 4, 1, 2, 2)));
  ASSERT_TRUE(h().wait([&] { return raw("GATE_SUPERVISOR_STATE") == "2"; }));
  // The last message repeats the fold, pivot and spout codes of the one on channel 2, and just the
  // supervisor goes from 1 to 2. That makes one write, even with two messages of other kinds in
  // between.
  EXPECT_EQ(calls("set"), before + 1);
  EXPECT_FALSE(task->finished || runner_->finished);
}

TEST_F(StatusTasks, AnUnknownStateCodeIsSaidOnceAndNotWrittenAndTheSetGoesOn) {
  auto task = start(mcu_states_to_redis, routes::mcu_states);
  // The pivot serves as a marker throughout this test: it changes along with the fold codes under
  // test, so its arrival in Redis shows that the message was handled.
  ASSERT_TRUE(deliver(7, states(1, 0)));
  ASSERT_TRUE(h().wait([&] { return raw("PIVOT_MACHINE_STATE") == "0"; }));
  const std::string warning = "FOLD_MACHINE_STATE: Enum utils::enums::AugerFoldState has no variant for value 200";
  ASSERT_TRUE(deliver(7, states(200, 1)));
  ASSERT_TRUE(deliver(7, states(200, 2)));  // the same unknown code: not said again
  // Pivot 2 comes from the second message with code 200, so by now both have been through the task
  // and the warning count is final.
  ASSERT_TRUE(h().wait([&] { return raw("PIVOT_MACHINE_STATE") == "2"; }));
  EXPECT_EQ(count(Level::Warn, warning), 1u);
  EXPECT_EQ(raw("FOLD_MACHINE_STATE"), "1");
  // A known code again is written; a new unknown one is said again.
  ASSERT_TRUE(deliver(7, states(2, 2)));
  ASSERT_TRUE(h().wait([&] { return raw("FOLD_MACHINE_STATE") == "2"; }));
  // An unknown code is remembered as the last one seen, just like a known one. The fold codes go
  // 1, 200, 200, 2, 200, so there are two changes to 200 and two warnings.
  ASSERT_TRUE(deliver(7, states(200, 2)));
  ASSERT_TRUE(h().wait([&] { return count(Level::Warn, warning) == 2; }));
  EXPECT_FALSE(task->finished || runner_->finished);
}

TEST_F(StatusTasks, SpawnedWritesLandInTheOrderTheyWereHandedOver) {
  auto task = start(mcu_states_to_redis, routes::mcu_states);
  // A, B, A, B, ... A: many spawned writes of one key in flight at once; the last one wins.
  for (int k = 0; k < 41; ++k) ASSERT_TRUE(deliver(7, states(k % 2 == 0 ? 1 : 2, 0)));
  // The first message writes the fold and the pivot, and the other 40 each change the fold, so at
  // least 42 writes come. The loop ends on k = 40, which is even, so the last fold code is 1. If
  // writes could overtake each other, a 2 might be left behind.
  ASSERT_TRUE(h().wait([&] { return calls("set") >= 42; }));
  h().run_for(100ms);
  EXPECT_EQ(raw("FOLD_MACHINE_STATE"), "1");
  EXPECT_FALSE(task->finished);
}

TEST_F(StatusTasks, ARefusedSpawnEndsTheTask) {
  // The runner is gone: a task that has to hand over a write ends with the spawn error.
  TaskContext context = h().context();
  // A separate source and runner pair, because the fixture's own runner is already going. The
  // source goes into the context, while the runner is moved into a local that dies at the end of
  // its block.
  auto [source, runner] = utils::make_dynamic_tasks<StoreResult>();
  context.dynamic_tasks = source;
  { auto dropped = std::move(runner); }
  // Started through the harness directly, because the fixture's start() builds its own context and
  // would bring the working source back.
  auto task = h().start(sys_sensors_to_redis(context, h().router->add_route(routes::sys_sensors)));
  ASSERT_TRUE(deliver(7, cm::Messages::with_default_payload(K::SysSensors)));
  ASSERT_TRUE(h().wait([&] { return task->finished; }));
  // The outer check says that the task returned a result, the inner one that this result is an
  // error.
  ASSERT_TRUE(task->value.has_value());
  ASSERT_FALSE(task->value->has_value());
  EXPECT_EQ(task->value->error().text(), "Failed to spawn task because task runner was dropped.");
}

// ---- counters ------------------------------------------------------------------------------------------

cm::Messages counter(Id id, std::uint32_t value) {
  return cm::Messages::make<K::Parameter32>({.param_id = id, .param_value = value});
}

// The higher of the two values wins on both sides. If the MCU is ahead, its value is written to
// Redis; if the store is ahead, its value is sent to the MCU; if they are equal, nothing is
// written or sent.
TEST_F(StatusTasks, CountersFollowTheHigherSide) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // at start
    std::vector<std::uint32_t> from_mcu;
    std::optional<std::string> then_stored;
    std::string final_stored;
    std::vector<std::uint32_t> sent;
  };
  // In "lowered in the store after sync" both sides stand at 200 and an outside 10 is put back to
  // 200, with nothing sent. In "mcu 0 after sync" the MCU falls back to 0 and is sent 200.
  // "largest" is the top of the unsigned 32-bit range and must be stored without turning negative.
  const std::vector<Case> cases = {
      {"mcu 100, store 50", std::nullopt, {100}, "50", "100", {}},
      {"store 150, mcu 100", "150", {100}, std::nullopt, "150", {150}},
      {"both 120", "120", {120}, std::nullopt, "120", {}},
      {"lowered in the store after sync", "200", {200}, "10", "200", {}},
      {"mcu 0 after sync", "200", {200, 0}, std::nullopt, "200", {200}},
      {"largest", "5", {4294967295u}, std::nullopt, "4294967295", {}},
      {"missing, then set", std::nullopt, {500}, "300", "500", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per row gives an empty list of sent messages and a task with no memory of the
    // row before. Its dynamic runner is left unstarted, unlike in the angle sensor test.
    harness_ = std::make_unique<Harness>(*redis_);
    ASSERT_TRUE(harness_->ready());
    // The new harness may have sent commands of its own, and the GET awaited below has to be the
    // one made by this task.
    redis_->command({"CONFIG", "RESETSTAT"});
    if (c.stored) set_outside("POWERED_UPTIME", *c.stored);
    auto task = start(powered_uptime_sync, routes::powered_uptime);
    if (c.stored) {
      // The store's side is read at start (the watcher's GET) and taken by the task at once.
      ASSERT_TRUE(h().wait([&] { return calls("get") >= 1; }));
      h().run_for(30ms);
    }
    for (std::uint32_t v : c.from_mcu) {
      ASSERT_TRUE(deliver(7, counter(Id::PoweredUptime, v)));
      // The pause lets one report be settled before the next. In the row with 200 and then 0, the
      // two sides have to agree on 200 first.
      h().run_for(50ms);
    }
    if (c.then_stored) set_outside("POWERED_UPTIME", *c.then_stored);
    ASSERT_TRUE(h().wait([&] { return raw("POWERED_UPTIME") == c.final_stored; })) << raw("POWERED_UPTIME");
    // The wait above can pass at once, as with 150 in the store and 100 from the MCU, where Redis
    // already holds the final value. This time is what would reveal a late overwrite or a second
    // message to the MCU.
    h().run_for(150ms);
    EXPECT_EQ(raw("POWERED_UPTIME"), c.final_stored);
    std::vector<std::uint32_t> sent;
    for (const auto& [channel, m] : h().sent->all()) {
      EXPECT_EQ(channel, 7);
      // A null here stops the test, since the next lines read through the pointer.
      const auto* p = m.get_if<K::Parameter32>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->param_id, Id::PoweredUptime);
      sent.push_back(p->param_value);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(task->finished);
  }
}

TEST_F(StatusTasks, ACounterTakesOnlyItsOwnIdFromTheMcu) {
  set_outside("TRAVEL_DISTANCE", "10");
  auto task = start(travel_distance_sync, routes::travel_distance);
  // Gives the task time to take the 10 from the store before the MCU side is tried.
  h().run_for(100ms);
  EXPECT_FALSE(deliver(7, counter(Id::TravelUptime, 99)));
  EXPECT_FALSE(deliver(3, counter(Id::TravelDistance, 99)));
  ASSERT_TRUE(deliver(7, counter(Id::TravelDistance, 11)));
  ASSERT_TRUE(h().wait([&] { return raw("TRAVEL_DISTANCE") == "11"; }));
  // The MCU's 11 is above the stored 10, so the store follows and the MCU is told nothing.
  EXPECT_TRUE(h().sent->all().empty());
  EXPECT_FALSE(task->finished);
}

// ---- alarms ---------------------------------------------------------------------------------------------

TEST_F(StatusTasks, TrackedAlarmsWriteEachChangeAndRaiseEachChangeToTrue) {
  FakeHttpPeer peer;
  // The service answers, but with an error status. The check for an empty log at the end shows
  // that the task takes any answer as delivery and neither retries nor complains.
  peer.set_default(ScriptedReply::with(500, "no"));
  auto fold = start(auto_fold_failed_alarm_raised, routes::auto_fold_failed, peer.url());
  auto virt = start(virtual_controls_disconnect_alarm_raised, routes::virtual_controls_disconnect, peer.url());
  // Compared with the state before, these are a first true, a repeat, a change to false and a
  // change to true: three writes, and two raises because false raises nothing.
  for (bool state : {true, true, false, true}) {
    ASSERT_TRUE(deliver(4, cm::Messages::make<K::AutoFoldFailed>({.state = state})));
    h().run_for(30ms);
  }
  ASSERT_TRUE(h().wait([&] { return peer.requests().size() == 2; }));
  ASSERT_TRUE(h().wait([&] { return calls("set") == 3; }));
  EXPECT_EQ(h().get(params::AUTO_FOLD_FAILED_ALARM), true);
  for (const auto& r : peer.requests()) {
    EXPECT_EQ(r.request_line(), "POST /api/farm-management/auto-fold/alarm/raise HTTP/1.1");
    EXPECT_EQ(r.body, R"({"message":"Auto Movement Failed"})");
  }

  // A first false is written, and raises nothing.
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::VirtualControlDisconnect>({.alarm = false})));
  ASSERT_TRUE(h().wait([&] { return h().get(params::VIRTUAL_CONTROLS_DISCONNECT_ALARM) == false; }));
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::VirtualControlDisconnect>({.alarm = true})));
  ASSERT_TRUE(h().wait([&] { return peer.requests().size() == 3; }));
  EXPECT_EQ(peer.requests().back().target, "/api/farm-management/gate/alarm/raise");
  h().run_for(100ms);
  // The virtual controls alarm adds one request for its true and none for its first false, so 2 +
  // 1 = 3.
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_TRUE(capture_.lines_for(kLogTarget).empty());  // the 500s count as delivered
  EXPECT_FALSE(fold->finished || virt->finished || runner_->finished);
}

TEST_F(StatusTasks, AugerUnfoldedFollowsItsEnableSetting) {
  FakeHttpPeer peer;
  auto task = start(auger_unfolded_alarm_raised, routes::auger_unfolded, peer.url());
  const auto unfolded = [](bool state) { return cm::Messages::make<K::AugerUnfolded>({.state = state}); };

  // Enabled: every message writes, every true raises.
  set_outside("AUGER_UNFOLD_ALARM_ENABLE", "true");
  // Taken after the outside write of the setting, so the difference counts the task's writes
  // alone.
  const auto base = calls("set");
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(deliver(7, unfolded(true)));
  // Unlike the tracked alarms, there is no comparison with the last state here: three equal
  // messages make three requests and three writes.
  ASSERT_TRUE(h().wait([&] { return peer.requests().size() == 3; }));
  ASSERT_TRUE(h().wait([&] { return calls("set") == base + 3; }));
  EXPECT_EQ(peer.requests()[0].request_line(), "POST /api/farm-management/auger/alarm/raise HTTP/1.1");
  EXPECT_EQ(peer.requests()[0].body, R"({"message":"Auger unfolded while moving"})");
  EXPECT_EQ(h().get(params::AUGER_UNFOLDED_ALARM), true);

  // Disabled: nothing, not even the flag. The GETs show each message was looked at.
  set_outside("AUGER_UNFOLD_ALARM_ENABLE", "false");
  const auto gets = calls("get");
  ASSERT_TRUE(deliver(7, unfolded(false)));
  ASSERT_TRUE(deliver(7, unfolded(true)));
  // The setting is read from Redis for each message, so two more GETs mean that both messages were
  // looked at. No raw() or get() may stand between the baseline and this wait, as they would add
  // GETs of their own.
  ASSERT_TRUE(h().wait([&] { return calls("get") >= gets + 2; }));
  h().run_for(100ms);
  EXPECT_EQ(h().get(params::AUGER_UNFOLDED_ALARM), true);
  EXPECT_EQ(peer.requests().size(), 3u);

  // Missing, then not a boolean: off, said once, the task goes on; a value brings it back.
  redis_->command({"DEL", "AUGER_UNFOLD_ALARM_ENABLE"});
  const auto gets_before_missing = calls("get");
  ASSERT_TRUE(deliver(7, unfolded(true)));
  ASSERT_TRUE(h().wait([&] { return calls("get") == gets_before_missing + 1; }));
  // A JSON string where a boolean is expected: the key exists, but its value does not parse as the
  // setting's type.
  set_outside("AUGER_UNFOLD_ALARM_ENABLE", "\"yes\"");
  ASSERT_TRUE(deliver(7, unfolded(true)));
  ASSERT_TRUE(h().wait([&] { return calls("get") == gets_before_missing + 2; }));
  h().run_for(100ms);
  const std::string prefix = "AUGER_UNFOLD_ALARM_ENABLE has no usable value";
  std::size_t said = 0;
  // Matched by the start of the line, so the missing value and the unusable one fall under the
  // same count. Together they give one line, not one each.
  for (const auto& [level, line] : capture_.lines_for(kLogTarget)) said += line.starts_with(prefix) ? 1 : 0;
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(peer.requests().size(), 3u);
  set_outside("AUGER_UNFOLD_ALARM_ENABLE", "true");
  ASSERT_TRUE(deliver(7, unfolded(true)));
  ASSERT_TRUE(h().wait([&] { return peer.requests().size() == 4; }));
  EXPECT_FALSE(task->finished || runner_->finished);
}

TEST_F(StatusTasks, WithTheServiceDownEachAlarmIsAnErrorLineAndTheTasksGoOn) {
  std::string url;
  {
    // The peer lends a real port and is gone at the end of the block. The url is copied out first,
    // so the tasks then call an address where nothing answers.
    FakeHttpPeer gone;
    url = gone.url();
  }
  set_outside("AUGER_UNFOLD_ALARM_ENABLE", "true");
  auto auger = start(auger_unfolded_alarm_raised, routes::auger_unfolded, url);
  auto fold = start(auto_fold_failed_alarm_raised, routes::auto_fold_failed, url);
  auto virt = start(virtual_controls_disconnect_alarm_raised, routes::virtual_controls_disconnect, url);
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(deliver(7, cm::Messages::make<K::AugerUnfolded>({.state = true})));
    ASSERT_TRUE(deliver(7, cm::Messages::make<K::AutoFoldFailed>({.state = k == 0})));
    ASSERT_TRUE(deliver(7, cm::Messages::make<K::VirtualControlDisconnect>({.alarm = k == 0})));
  }
  // The auger alarm sees true twice and fails twice. The fold sees true, false and this true,
  // which makes two raises. The virtual controls see true and then false, which makes one. The
  // expected error counts below are 2, 2 and 1.
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::AutoFoldFailed>({.state = true})));
  ASSERT_TRUE(h().wait([&] { return count(Level::Error, "Failed to notify frontend of auger unfolded alarm") == 2; }));
  ASSERT_TRUE(
      h().wait([&] { return count(Level::Error, "Failed to notify frontend of auto fold failed alarm") == 2; }));
  ASSERT_TRUE(h().wait(
      [&] { return count(Level::Error, "Failed to notify frontend of virtual controls disconnected alarm") == 1; }));
  EXPECT_FALSE(auger->finished || fold->finished || virt->finished || runner_->finished);
}

// ---- gross weight state and weight share ----------------------------------------------------------------------

TEST_F(StatusTasks, GrossWeightStateIsWrittenOnEveryDelivery) {
  // No route is needed: this task is driven by changes in Redis, not by messages from the MCU.
  auto task = h().start(compute_gross_weight_state(h().context()));
  set_outside("WEIGHT_FSM_STATE", "\"SmartFilterConfigured\"");
  set_outside("SMART_FILTER_CONFIDENCE", "25");
  h().run_for(150ms);
  EXPECT_EQ(raw("GROSS_WEIGHT_STATE"), "(nil)");  // the block level is missing: nothing yet

  struct Step {
    const char* key;
    const char* value;
    const char* gross;
  };
  // Each step changes one input and keeps the others. A confidence of 25 against a block level of
  // 25 gives 1, so the limit itself counts as reached; 16 is below it and gives 0. In the two
  // other weight states the result is 2, whatever the numbers say.
  const Step steps[] = {
      {"UNLOAD_FSM_CONFIDENCE_BLOCK", "25", "1"},
      {"SMART_FILTER_CONFIDENCE", "16", "0"},
      {"WEIGHT_FSM_STATE", "\"SmartFilterConfiguring\"", "2"},
      {"WEIGHT_FSM_STATE", "\"LoadCellsOffline\"", "2"},
  };
  for (const auto& s : steps) {
    set_outside(s.key, s.value);
    ASSERT_TRUE(h().wait([&] { return raw("GROSS_WEIGHT_STATE") == s.gross; })) << s.key << " " << s.value;
  }
  // The same result again is written again.
  const auto before = calls("set");
  set_outside("SMART_FILTER_CONFIDENCE", "70");
  // One write is the outside confidence, the other the task's. The weight state is still
  // "LoadCellsOffline", so the result stays 2 and is written all the same.
  ASSERT_TRUE(h().wait([&] { return calls("set") == before + 2; }));
  EXPECT_EQ(raw("GROSS_WEIGHT_STATE"), "2");
  EXPECT_FALSE(task->finished);
}

TEST_F(StatusTasks, WeightAndGrossStateGoToTheMcuAsTheyCome) {
  auto task = h().start(jd_weight_share_to_mcu(h().context()));
  set_outside("WEIGHT_EMA", "1234.5");
  const auto share = [](Id id, std::uint32_t v) {
    return cm::Messages::make<K::Parameter32>({.param_id = id, .param_value = v});
  };
  // The weight goes out on its own, without waiting for a gross weight state to exist.
  ASSERT_TRUE(h().wait([&] { return h().sent->all().size() == 1; }));
  // The weight travels as the bits of a 32-bit float: 1234.5 is 1.2055664 * 1024, which gives
  // 0x449A5000. The gross weight state further down goes as a plain integer instead.
  EXPECT_EQ(h().sent->all()[0], std::pair(std::uint8_t{7}, share(Id::WeightEma, 0x449A5000)));
  // Pins the number of the parameter id, so a renumbered enum fails here even though the
  // comparison above would still match.
  EXPECT_EQ(static_cast<unsigned>(Id::WeightEma), 0xEC55u);

  set_outside("WEIGHT_EMA", "-2.5");
  ASSERT_TRUE(h().wait([&] { return h().sent->all().size() == 2; }));
  EXPECT_EQ(h().sent->all()[1].second, share(Id::WeightEma, 0xC0200000));

  set_outside("GROSS_WEIGHT_STATE", "2");
  ASSERT_TRUE(h().wait([&] { return h().sent->all().size() == 3; }));
  EXPECT_EQ(h().sent->all()[2].second, share(Id::GrossWeightState, 2));
  set_outside("GROSS_WEIGHT_STATE", "2");  // unchanged, still sent
  ASSERT_TRUE(h().wait([&] { return h().sent->all().size() == 4; }));
  EXPECT_EQ(h().sent->all()[3].second, share(Id::GrossWeightState, 2));
  EXPECT_FALSE(task->finished);
}

// ---- angle sensors ---------------------------------------------------------------------------------------------

cm::Messages angle(K kind, std::uint16_t voltage, bool error, float a = 1.5F, float p = -0.25F) {
  cm::AngleSensor r{.voltage = voltage, .error = error, .absolute_angle = a, .position = p};
  switch (kind) {
    case K::AngleSensorFold:
      return cm::Messages::make<K::AngleSensorFold>(r);
    case K::AngleSensorGate1:
      return cm::Messages::make<K::AngleSensorGate1>(r);
    case K::AngleSensorGate2:
      return cm::Messages::make<K::AngleSensorGate2>(r);
    case K::AngleSensorPivot:
      return cm::Messages::make<K::AngleSensorPivot>(r);
    case K::AngleSensorSpoutRotate:
      return cm::Messages::make<K::AngleSensorSpoutRotate>(r);
    case K::AngleSensorHillsideFrontLeft:
      return cm::Messages::make<K::AngleSensorHillsideFrontLeft>(r);
    default:
      // Every kind not listed above becomes a tilt reading, whatever was asked for. A test that
      // needs another sensor has to add a case first.
      return cm::Messages::make<K::TiltSensorHillsideAssist>(
          {.voltage = voltage, .error = error, .absolute_angle = a, .position = p});
  }
}

// PRO turns true with the first error-free reading of the fold, pivot, spout or first gate sensor,
// and is written once. Readings in error and the hillside sensors leave it alone.
TEST_F(StatusTasks, AngleReadingsAreWrittenAndProFollowsTheFirstGoodAugerReading) {
  struct Case {
    const char* name;
    std::vector<cm::Messages> readings;
    std::size_t pro_after;  // PRO is written right after this many readings; 0: never
  };
  const std::vector<Case> cases = {
      {"fold good first", {angle(K::AngleSensorFold, 1, false), angle(K::AngleSensorFold, 2, false)}, 1},
      {"fold in error, then pivot", {angle(K::AngleSensorFold, 1, true), angle(K::AngleSensorPivot, 2, false)}, 2},
      {"gate 1 in error, then spout",
       {angle(K::AngleSensorGate1, 1, true), angle(K::AngleSensorSpoutRotate, 2, false)},
       2},
      {"gate 1 good", {angle(K::AngleSensorGate1, 3, false)}, 1},
      {"hillside only",
       {angle(K::AngleSensorHillsideFrontLeft, 1, false), angle(K::TiltSensorHillsideAssist, 2, false)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row 2 expects PRO not to be true after its first reading, although row 1 has set it. So each
    // row needs a cleared store as well as a new task.
    harness_ = std::make_unique<Harness>(*redis_);
    ASSERT_TRUE(harness_->ready());
    // The runner started in SetUp belongs to the replaced harness. The new one needs its own, or
    // the writes handed over would not be carried out.
    runner_ = h().start(h().take_runner().run());
    redis_->command({"CONFIG", "RESETSTAT"});
    auto task = start(angles_to_redis, routes::angle_sensors);
    std::size_t writes = 0;
    for (std::size_t k = 0; k < c.readings.size(); ++k) {
      ASSERT_TRUE(deliver(7, c.readings[k]));
      // A reading is one MSET, and the reading that switches PRO on adds one SET. In row 2 the
      // running total is therefore 1 after the reading in error and 3 after the good one.
      writes += (k + 1 == c.pro_after) ? 2 : 1;
      ASSERT_TRUE(h().wait([&] { return calls("mset") + calls("set") == writes; }));
      EXPECT_EQ(raw("PRO") == "true", c.pro_after != 0 && k + 1 >= c.pro_after) << k;
    }
    h().run_for(100ms);
    // Row 1 has two good fold readings and still a single SET, so PRO is not renewed.
    EXPECT_EQ(calls("set"), c.pro_after != 0 ? 1u : 0u);
    EXPECT_FALSE(task->finished || runner_->finished);
  }
}

TEST_F(StatusTasks, EachSensorsFourParametersAndTheGateAsListsOfOne) {
  auto task = start(angles_to_redis, routes::angle_sensors);
  ASSERT_TRUE(deliver(7, angle(K::AngleSensorFold, 32767, true, 12.5F, -3.0F)));
  // A reading's four parameters go in one MSET, which Redis applies as a whole, so once the
  // position shows the other three can be read without waiting.
  ASSERT_TRUE(h().wait([&] { return h().get(params::FOLD_POSITION) == -3.0F; }));
  EXPECT_EQ(h().get(params::FOLD_SENSOR_VOLTAGE), 32767);
  EXPECT_EQ(h().get(params::FOLD_SENSOR_ERROR), true);
  EXPECT_EQ(h().get(params::FOLD_ANGLE), 12.5F);

  // A record with the full 16-bit voltage (the wire carries 15 bits; the task widens whatever it gets).
  ASSERT_TRUE(deliver(7, angle(K::AngleSensorGate1, 65535, false, 80.0F, 0.5F)));
  ASSERT_TRUE(h().wait([&] { return raw("GATE_SENSOR_VOLTAGE") == "[65535]"; }));
  EXPECT_EQ(raw("GATE_SENSOR_ERROR"), "[false]");
  EXPECT_EQ(raw("GATE_ANGLE"), "[80.0]");
  EXPECT_EQ(raw("GATE_POSITION"), "[0.5]");
  ASSERT_TRUE(deliver(7, angle(K::AngleSensorGate1, 7, true, 1.0F, 2.0F)));
  ASSERT_TRUE(h().wait([&] { return raw("GATE_SENSOR_VOLTAGE") == "[7]"; }));
  EXPECT_EQ(raw("GATE_SENSOR_ERROR"), "[true]");

  // The second gate is not on this machine: nothing written (the later tilt reading shows the
  // task had its chance).
  const auto before = calls("mset");
  ASSERT_TRUE(deliver(7, angle(K::AngleSensorGate2, 9, false)));
  ASSERT_TRUE(deliver(7, angle(K::TiltSensorHillsideAssist, 5, false, 4.0F, 4.5F)));
  ASSERT_TRUE(h().wait([&] { return h().get(params::HSA_Y_AXIS_POSITION) == 4.5F; }));
  // The one extra MSET is the tilt reading; the route took the second gate's message, but the task
  // wrote nothing for it.
  EXPECT_EQ(calls("mset"), before + 1);
  EXPECT_EQ(raw("GATE_SENSOR_VOLTAGE"), "[7]");
  EXPECT_FALSE(task->finished || runner_->finished);
}

// ---- physical joystick -------------------------------------------------------------------------------------------

TEST_F(StatusTasks, JoystickReportsAreTwoWritesAndAnUnknownTypeOnlyStopsTheSecond) {
  auto task = start(joystick_physical_to_redis, routes::joystick_physical);
  cm::JoystickState js;
  js.button_a_press = true;
  js.x_axis_cmd = -32768;
  js.y_axis_cmd = 32767;
  js.js_bus = 200;  // a record built here: the wire has 3 bits for it
  js.js_type = 1;
  js.physical_online = true;
  js.button_hsa_lower_right = true;
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::JoystickState>(js)));
  // One report makes two MSETs: the first with the axes and buttons, the second with the type, the
  // online flag and what goes with them.
  ASSERT_TRUE(h().wait([&] { return calls("mset") == 2; }));
  h().run_for(50ms);
  // The axis commands are written as they come, with no scaling: x is the spout rotation, y the
  // spout tilt, and both ends of the signed 16-bit range survive.
  EXPECT_EQ(h().get(params::JOYSTICK_SPOUT_ROTATION), -32768.0F);
  EXPECT_EQ(h().get(params::JOYSTICK_SPOUT_TILT), 32767.0F);
  EXPECT_EQ(h().get(params::JOYSTICK_UNFOLD_PRESSED), true);
  // Flags that are not set in the report are written as false, not left missing, which is why each
  // one is compared with false.
  for (auto p :
       {params::JOYSTICK_UNFOLD_DOUBLE_PRESSED, params::JOYSTICK_FOLD_PRESSED, params::JOYSTICK_FOLD_DOUBLE_PRESSED,
        params::JOYSTICK_GATE_OPEN_PRESSED, params::JOYSTICK_GATE_CLOSE_PRESSED, params::JOYSTICK_PIVOT_UP_PRESSED,
        params::JOYSTICK_PIVOT_UP_DOUBLE_PRESSED, params::JOYSTICK_PIVOT_DOWN_PRESSED,
        params::JOYSTICK_PIVOT_DOWN_DOUBLE_PRESSED, params::JOYSTICK_VIRTUAL_ONLINE,
        params::JOYSTICK_HSA_TILT_LEFT_PRESSED, params::JOYSTICK_HSA_LOWER_LEFT_PRESSED}) {
    EXPECT_EQ(h().get(p), false) << p.name();
  }
  EXPECT_EQ(h().get(params::JOYSTICK_BUS), 200);
  EXPECT_EQ(raw("JOYSTICK_TYPE"), "1");
  EXPECT_EQ(h().get(params::JOYSTICK_PHYSICAL_ONLINE), true);
  EXPECT_EQ(h().get(params::JOYSTICK_HSA_LOWER_RIGHT_PRESSED), true);

  // The same report again writes everything again.
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::JoystickState>(js)));
  ASSERT_TRUE(h().wait([&] { return calls("mset") == 4; }));

  // Type 5 has no variant: the first write goes, the second not; said once per change.
  js.js_type = 5;
  // Two fields that tell the writes apart: button b belongs to the first and must reach Redis, the
  // online flag to the second and must keep its old value.
  js.button_b_press = true;
  js.physical_online = false;
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(deliver(7, cm::Messages::make<K::JoystickState>(js)));
  ASSERT_TRUE(h().wait([&] { return calls("mset") == 6; }));
  h().run_for(100ms);
  // Two reports with one MSET each: 4 + 2 = 6. Had the second write gone out as well, there would
  // be 8.
  EXPECT_EQ(calls("mset"), 6u);
  EXPECT_EQ(h().get(params::JOYSTICK_FOLD_PRESSED), true);
  EXPECT_EQ(h().get(params::JOYSTICK_PHYSICAL_ONLINE), true);  // the second write's: not renewed
  EXPECT_EQ(count(Level::Warn, "JOYSTICK_TYPE: Enum utils::enums::JoystickType has no variant for value 5"), 1u);

  // The other joystick messages are dropped; a known type again writes both.
  ASSERT_TRUE(deliver(7, cm::Messages::with_default_payload(K::Joystick)));
  ASSERT_TRUE(deliver(7, cm::Messages::with_default_payload(K::JoystickSetTransportMode)));
  js.js_type = 3;
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::JoystickState>(js)));
  ASSERT_TRUE(h().wait([&] { return raw("JOYSTICK_TYPE") == "3"; }));
  // 6 + 2: the two other joystick messages passed the route without adding a write.
  EXPECT_EQ(calls("mset"), 8u);
  // The record has said false since the reports of type 5. It reaches Redis only now, because a
  // known type lets the second write go again.
  EXPECT_EQ(h().get(params::JOYSTICK_PHYSICAL_ONLINE), false);
  EXPECT_FALSE(task->finished || runner_->finished);
}

}  // namespace

}  // namespace status_tasks_test
