// labels: integration loadcells
// The load-cell tasks against a real redis-server: readings go in through the union route, the
// dynamic-task runner carries the spawned writes, what lands in Redis is read back and the writes
// are counted with the server's own command statistics. Durations are shortened.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rigbridge/main_mcu_comm/loadcell_logic.hpp"
#include "rigbridge/main_mcu_comm/loadcell_tasks.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "formats/json.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using vardel::log::Level;
using K = cm::MessageKind;
using TaskOutcome = std::shared_ptr<vardel::testing::Outcome<TaskResult>>;
constexpr auto kLong = std::chrono::hours(1);

// ---- pure pieces ------------------------------------------------------------------------------------

TEST(LoadcellLogic, TolvanFormulaInSinglePrecision) {
  EXPECT_EQ(tolvan_weight(1000, 30000, 5, 128, 2.0F), 23'437'500.0F);
  EXPECT_TRUE(std::isinf(tolvan_weight(1000, 30000, 5, 0, 2.0F)));
  EXPECT_TRUE(std::isnan(tolvan_weight(0, 30000, 0, 128, 2.0F)));
}

TEST(LoadcellLogic, AddressMapTextIsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<AddressMap> expected;
  };
  const std::vector<Case> cases = {
      {R"({"1001":1,"1002":2})", AddressMap{{1001, 1}, {1002, 2}}},
      {R"({})", AddressMap{}},
      {R"({"4294967295":255,"0":0})", AddressMap{{4294967295U, 255}, {0, 0}}},
      {R"({"1002":256})", std::nullopt},
      {R"({"1002":-1})", std::nullopt},
      {R"({"1002":2.5})", std::nullopt},
      {R"({"1002":"2"})", std::nullopt},
      {R"({"abc":2})", std::nullopt},
      {R"({"-5":2})", std::nullopt},
      {R"({"+5":2})", std::nullopt},
      {R"({" 5":2})", std::nullopt},
      {R"({"4294967296":2})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_address_map(c.text), c.expected) << c.text;
  const AddressMap map{{1001, 1}, {1002, 2}};
  EXPECT_EQ(parse_address_map(address_map_text(map)), map);
}

TEST(LoadcellLogic, OnlyOneDigitTolvanCommandsMatch) {
  EXPECT_EQ(tolvan_command_module("TOLVAN_2"), std::optional<std::uint8_t>(2));
  EXPECT_EQ(tolvan_command_module("TOLVAN_0"), std::optional<std::uint8_t>(0));
  for (std::string_view bad : {"TOLVAN_12", "tolvan_2", "TOLVAN_", "TOLVAN_2\n", " TOLVAN_2", "TOLVAN_x"}) {
    EXPECT_EQ(tolvan_command_module(bad), std::nullopt) << bad;
  }
}

TEST(LoadcellLogic, ModuleFlagsOverwriteTheFirstEntriesAndKeepTheLength) {
  cm::TolvansOnline report{};
  report.tolvan1status = true;
  report.tolvan2status = true;
  const auto flags = tolvan_status_to_vec(report);
  EXPECT_EQ(flags, (std::vector<bool>{true, true, false, false, false, false, false, false}));
  EXPECT_EQ(overwrite_module_flags({false, false, true}, flags), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(overwrite_module_flags({}, flags), std::vector<bool>{});
  EXPECT_EQ(render_list(std::vector<std::int32_t>{30000, 1}), "[30000, 1]");
}

TEST(LoadcellLogic, J1939CellsAreBoundedAndPushOutTheOneHeardLongestAgo) {
  J1939Cells cells;
  cells.answered(7, 1);
  cells.answered(7, 2);  // a new address replaces the old one
  EXPECT_EQ(cells.known(), (AddressMap{{7, 2}}));
  EXPECT_FALSE(cells.age());  // heard since the last tick
  EXPECT_TRUE(cells.age());   // silent for a whole tick: it leaves the map
  EXPECT_EQ(cells.known(), AddressMap{});
  EXPECT_TRUE(cells.age());  // and stays remembered, so every tick rewrites the map
  EXPECT_EQ(cells.remembered(), 1u);

  // 300 distinct serial numbers: no more than the bus's 256 addresses are remembered. Serial 1000
  // answers again late, so it stays while those heard longest ago leave.
  J1939Cells bus;
  for (std::uint32_t i = 0; i < 300; ++i) {
    bus.answered(1000 + i, static_cast<std::uint8_t>(i));
    if (i == 250) bus.answered(1000, 0);
    EXPECT_LE(bus.remembered(), kMaxJ1939Cells);
  }
  EXPECT_EQ(bus.remembered(), kMaxJ1939Cells);
  EXPECT_EQ(bus.known().size(), kMaxJ1939Cells);
  EXPECT_TRUE(bus.known().contains(1000));
  EXPECT_FALSE(bus.known().contains(1001));
  EXPECT_FALSE(bus.known().contains(1044));
  EXPECT_TRUE(bus.known().contains(1045));
  EXPECT_TRUE(bus.known().contains(1299));
  EXPECT_FALSE(bus.age());
  EXPECT_TRUE(bus.age());
  EXPECT_EQ(bus.known(), AddressMap{});
  EXPECT_EQ(bus.remembered(), kMaxJ1939Cells);
}

// ---- the tasks --------------------------------------------------------------------------------------

class LoadcellTasks : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    runner_ = h().start(h().take_runner().run());
    redis_->command({"CONFIG", "RESETSTAT"});
  }
  std::size_t calls(const std::string& command) const {
    const std::string info = redis_->command({"INFO", "commandstats"});
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("cmdstat_" + command + ":calls=([0-9]+)"))) return 0;
    return std::stoul(m[1]);
  }
  bool deliver(std::uint8_t channel, const cm::Messages& m) { return h().router->broadcast(channel, m); }
  template <class T>
  static std::optional<T> stored(ps::Parameter<T> p) {
    return test::stored(*redis_, p);
  }
  Route route(RoutePredicate predicate) { return h().router->add_route(predicate); }
  bool alive(const TaskOutcome& task) const { return !task->finished; }

  TaskOutcome start_loadcells(std::optional<std::int32_t> count, Duration timeout = std::chrono::milliseconds(50)) {
    if (count) h().set(params::LOADCELL_COUNT, *count);
    auto task = h().start(run_loadcell_to_redis(h().context(), route(routes::loadcells), timeout));
    if (count) {
      const std::size_t clamped = std::clamp<std::int32_t>(*count, 0, 12);
      EXPECT_TRUE(h().wait([&] { return count_of(Level::Debug, "LOADCELL_COUNT is " + std::to_string(clamped)) > 0; }));
    }
    return task;
  }
  std::size_t count_of(Level level, const std::string& text) const { return count(level, text); }

  TaskOutcome runner_;
};

cm::Messages canopen(K kind, float data) {
  cm::CanOpenLoadcell record{};
  record.data = data;
  auto m = cm::Messages::with_default_payload(kind);
  // The CANopen variants share one record: build it through the first variant's maker when it is one.
  switch (kind) {
    case K::CanOpenLoadcell1:
      return cm::Messages::make<K::CanOpenLoadcell1>(record);
    case K::CanOpenLoadcell2:
      return cm::Messages::make<K::CanOpenLoadcell2>(record);
    case K::CanOpenLoadcell3:
      return cm::Messages::make<K::CanOpenLoadcell3>(record);
    default:
      return m;
  }
}
cm::Messages j1939_weight(std::uint8_t address, float weight) {
  return cm::Messages::make<K::J1939weightResponse>(
      {.source_address = address, .weight = std::bit_cast<std::uint32_t>(weight)});
}
cm::Messages tolvan_1_1(std::int32_t reading, std::int32_t excitation, std::uint8_t gain) {
  return cm::Messages::make<K::Tolvan1loadcell1>({.excitation_voltage = excitation, .gain = gain, .reading = reading});
}

TEST_F(LoadcellTasks, CountZeroDropsReadingsButTheFirstPublishesEmptyLists) {
  auto task = start_loadcells(0);
  ASSERT_TRUE(deliver(5, canopen(K::CanOpenLoadcell1, 12.5F)));
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_ONLINE).has_value(); }));
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_WEIGHT).has_value(); }));
  EXPECT_EQ(*stored(params::LOADCELLS_WEIGHT), std::vector<float>{});
  EXPECT_EQ(*stored(params::LOADCELLS_ONLINE), std::vector<bool>{});
  // Tolvan readings stop before publishing; a second CANopen reading changes nothing.
  ASSERT_TRUE(deliver(5, tolvan_1_1(1, 1, 1)));
  ASSERT_TRUE(deliver(5, canopen(K::CanOpenLoadcell2, 1.0F)));
  // The sign that both were served: a later NaN reading is warned about (before the count is asked),
  // and the writes the earlier ones could have spawned had their turn on the loop.
  ASSERT_TRUE(deliver(2, j1939_weight(2, std::numeric_limits<float>::quiet_NaN())));
  ASSERT_TRUE(h().wait([&] { return count_of(Level::Warn, "Loadcell 1 value is NaN") == 1; }));
  vardel::testing::settle(h().io);
  EXPECT_EQ(calls("set"), 3u);  // the count, then one write of each list
  EXPECT_EQ(count_of(Level::Warn, "Ignoring CAN message from DLC 1 because LOADCELL_COUNT is 0"), 0u);
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, SilentCellsGoOfflineAndNoWeightIsWritten) {
  auto task = start_loadcells(4);
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_ONLINE).has_value(); }));
  EXPECT_EQ(*stored(params::LOADCELLS_ONLINE), (std::vector<bool>{false, false, false, false}));
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(h().wait([&] { return count_of(Level::Debug, fmt::format("DLC {} offline", i)) == 1; })) << i;
  }
  EXPECT_FALSE(stored(params::LOADCELLS_WEIGHT).has_value());
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, ACountThatComesAfterTheFirstWindowStillTakesSilentCellsOffline) {
  const auto started = std::chrono::steady_clock::now();
  auto task = start_loadcells(std::nullopt);
  // The first window (50 ms) runs out while no cell is counted.
  ASSERT_TRUE(h().wait([&] { return std::chrono::steady_clock::now() - started > 300ms; }));
  h().set(params::LOADCELL_COUNT, 2);
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_ONLINE).has_value(); }));
  EXPECT_EQ(*stored(params::LOADCELLS_ONLINE), (std::vector<bool>{false, false}));
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, J1939AddressNamesTheCellAndAddressZeroIsCell256) {
  auto task = start_loadcells(4, kLong);
  ASSERT_TRUE(deliver(2, j1939_weight(3, 1520.5F)));
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_WEIGHT).has_value(); }));
  EXPECT_EQ(*stored(params::LOADCELLS_WEIGHT), (std::vector<float>{0.0F, 0.0F, 1520.5F, 0.0F}));
  EXPECT_EQ(count_of(Level::Debug, "DLC 3 online"), 1u);
  ASSERT_TRUE(deliver(2, j1939_weight(0, 7.0F)));
  ASSERT_TRUE(h().wait(
      [&] { return count_of(Level::Warn, "Ignoring CAN message from DLC 256 because LOADCELL_COUNT is 4") == 1; }));
  // The same reading again: no write.
  const std::size_t sets = calls("set");
  ASSERT_TRUE(deliver(2, j1939_weight(3, 1520.5F)));
  ASSERT_TRUE(deliver(2, j1939_weight(1, 2.0F)));  // the sign that the repeat was served
  // Both writes of cell 1 landed (they are spawned one after the other, the weights first).
  ASSERT_TRUE(h().wait(
      [&] { return (*stored(params::LOADCELLS_WEIGHT))[0] == 2.0F && (*stored(params::LOADCELLS_ONLINE))[0]; }));
  EXPECT_EQ(calls("set"), sets + 2);  // the weights and the online list of cell 1, nothing for the repeat
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, ACellThatStopsGoesOfflineAndKeepsItsWeight) {
  auto task = start_loadcells(2, std::chrono::milliseconds(150));
  ASSERT_TRUE(deliver(5, canopen(K::CanOpenLoadcell1, 42.0F)));
  // The online list {true, false} lasts only until the timeout, which a slow loop can pass before a
  // check sees it; the log line and the weight (which stays) are the lasting signs of the reading.
  ASSERT_TRUE(h().wait([&] {
    return count_of(Level::Debug, "DLC 1 online") == 1 &&
           stored(params::LOADCELLS_WEIGHT) == std::vector<float>{42.0F, 0.0F};
  }));
  ASSERT_TRUE(h().wait([&] {
    auto online = stored(params::LOADCELLS_ONLINE);
    return online && *online == std::vector<bool>{false, false};
  }));
  EXPECT_EQ(*stored(params::LOADCELLS_WEIGHT), (std::vector<float>{42.0F, 0.0F}));
  EXPECT_EQ(count_of(Level::Debug, "DLC 1 offline"), 1u);
  EXPECT_TRUE(alive(task));
}

// The loop is held busy for longer than a cell may be silent, while every cell's readings come in
// (as the link hands them over): when the loop is back, the expired timers and the queued readings are
// ready together. The readings are taken first: no cell goes offline, so none comes back online.
// Cell 1's reading waits at the back of the queue, behind a burst of the others'.
TEST_F(LoadcellTasks, ReadingsQueuedWhileTheLoopWasBusyKeepTheCellsOnline) {
  constexpr auto kSilence = std::chrono::milliseconds(300);
  auto task = start_loadcells(12, kSilence);
  const auto feed = [this](std::uint8_t from, float weight) {
    for (std::uint8_t address = 12; address >= from; --address) ASSERT_TRUE(deliver(2, j1939_weight(address, weight)));
  };
  const auto came_online = [this] {
    std::size_t n = 0;
    for (const auto& [level, text] : capture_.lines_for("rigbridge::main_mcu_comm")) {
      n += level == Level::Debug && text.starts_with("DLC ") && text.ends_with(" online") ? 1 : 0;
    }
    return n;
  };
  // The cells report until all of them are seen online.
  ASSERT_TRUE(h().wait([&] {
    feed(1, 10.0F);
    return stored(params::LOADCELLS_ONLINE) == std::vector<bool>(12, true);
  }));
  const std::size_t online_before = came_online();
  boost::asio::post(h().io, [&] {
    for (int burst = 0; burst < 8; ++burst) feed(2, 20.0F + static_cast<float>(burst));
    feed(1, 99.0F);
    std::this_thread::sleep_for(2 * kSilence);  // every timer runs out
  });
  ASSERT_TRUE(h().wait([&] {
    auto weights = stored(params::LOADCELLS_WEIGHT);
    return weights && weights->size() == 12 && (*weights)[0] == 99.0F && (*weights)[11] == 99.0F;
  }));
  EXPECT_EQ(came_online(), online_before) << "a cell was taken offline although its readings were queued";
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, ALowerCountCutsTheListsAtOnce) {
  auto task = start_loadcells(4, kLong);
  ASSERT_TRUE(deliver(2, j1939_weight(4, 4.0F)));
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_WEIGHT).has_value(); }));
  set_outside("LOADCELL_COUNT", "2");
  ASSERT_TRUE(h().wait([&] { return count_of(Level::Debug, "LOADCELL_COUNT is 2") == 1; }));
  ASSERT_TRUE(deliver(2, j1939_weight(1, 1.0F)));
  // The online list is written after the weights: wait for both.
  ASSERT_TRUE(h().wait(
      [&] { return stored(params::LOADCELLS_WEIGHT)->size() == 2 && stored(params::LOADCELLS_ONLINE)->size() == 2; }));
  EXPECT_EQ(*stored(params::LOADCELLS_WEIGHT), (std::vector<float>{1.0F, 0.0F}));
  EXPECT_EQ(*stored(params::LOADCELLS_ONLINE), (std::vector<bool>{true, false}));
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, ModuleListsAreTakenOnlyAtTheCellCount) {
  auto task = start_loadcells(4, kLong);
  set_outside("LOADCELLS_TOLVAN_FULLSCALE_WEIGHT", "[1,2,3]");
  ASSERT_TRUE(h().wait([&] { return count_of(Level::Error, "Vectors must be the same size to update, 4 != 3") == 1; }));
  EXPECT_EQ(count_of(Level::Debug, "LOADCELLS_TOLVAN_FULLSCALE_WEIGHT: [30000, 30000, 30000, 30000]"), 1u);
  // The defaults stay: 1000 × 30000 ÷ (5 × 128 × 2.0) × 1000.
  ASSERT_TRUE(deliver(5, tolvan_1_1(1000, 5, 128)));
  ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_WEIGHT).has_value(); }));
  EXPECT_EQ((*stored(params::LOADCELLS_WEIGHT))[0], 23'437'500.0F);
  set_outside("LOADCELLS_TOLVAN_SENSITIVITY", "[4.0,2.0,2.0,2.0]");
  ASSERT_TRUE(h().wait([&] { return count_of(Level::Debug, "LOADCELLS_TOLVAN_SENSITIVITY: [4, 2, 2, 2]") == 1; }));
  ASSERT_TRUE(deliver(5, tolvan_1_1(1000, 5, 128)));
  ASSERT_TRUE(h().wait([&] { return (*stored(params::LOADCELLS_WEIGHT))[0] == 11'718'750.0F; }));
  EXPECT_TRUE(alive(task));
}

// A cart with Tolvan modules keeps its calibration in Redis. At a start the count and the two module
// lists are delivered in any order: each order ends with the lists as stored, and so with the
// weight they give (1000 × 15000 ÷ (5 × 128 × 4.0) × 1000 for the first cell), not the defaults'.
// A list that does not fit the count delivered is refused with the ERROR, and taken once the count
// changes to fit it.
TEST_F(LoadcellTasks, StoredModuleListsAreTakenWhateverTheOrderOfTheFirstDeliveries) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> count_at_start;  // LOADCELL_COUNT stored before the start
    bool lists_at_start;                         // the two lists stored before the start
    std::optional<std::int32_t> count_later;     // set once the task runs (after the lists)
    std::size_t refusals;                        // "Vectors must be the same size" lines
  };
  const Case cases[] = {
      {"the lists before the count", std::nullopt, true, 4, 0},
      {"the count before the lists", 4, false, std::nullopt, 0},
      {"a count changed after the lists", 3, false, 4, 2},
      // Both stored, delivered in the order the task's first passes take them (random).
      {"all stored, start 1", 4, true, std::nullopt, 0},
      {"all stored, start 2", 4, true, std::nullopt, 0},
      {"all stored, start 3", 4, true, std::nullopt, 0},
      {"all stored, start 4", 4, true, std::nullopt, 0},
      {"all stored, start 5", 4, true, std::nullopt, 0},
      {"all stored, start 6", 4, true, std::nullopt, 0},
  };
  const std::string full_scale = "[15000,30000,30000,30000]";
  const std::string sensitivity = "[4.0,2.0,2.0,2.0]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_ = std::make_unique<Harness>(*redis_);
    runner_ = h().start(h().take_runner().run());
    redis_->command({"FLUSHALL"});
    capture_.clear();
    const auto refusals = [&] {
      return count_of(Level::Error, "Vectors must be the same size to update, 0 != 4") +
             count_of(Level::Error, "Vectors must be the same size to update, 3 != 4");
    };
    if (c.lists_at_start) {
      set_outside("LOADCELLS_TOLVAN_FULLSCALE_WEIGHT", full_scale);
      set_outside("LOADCELLS_TOLVAN_SENSITIVITY", sensitivity);
    }
    auto task = start_loadcells(c.count_at_start, kLong);
    if (!c.lists_at_start) {
      set_outside("LOADCELLS_TOLVAN_FULLSCALE_WEIGHT", full_scale);
      set_outside("LOADCELLS_TOLVAN_SENSITIVITY", sensitivity);
      // Refused when they do not fit the count, kept all the same.
      if (c.refusals > 0) {
        ASSERT_TRUE(h().wait([&] { return refusals() == c.refusals; }));
      }
    }
    if (c.count_later) set_outside("LOADCELL_COUNT", std::to_string(*c.count_later));
    ASSERT_TRUE(h().wait([&] {
      return count_of(Level::Debug, "LOADCELLS_TOLVAN_FULLSCALE_WEIGHT: [15000, 30000, 30000, 30000]") >= 1 &&
             count_of(Level::Debug, "LOADCELLS_TOLVAN_SENSITIVITY: [4, 2, 2, 2]") >= 1;
    }));
    ASSERT_TRUE(deliver(5, tolvan_1_1(1000, 5, 128)));
    ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_WEIGHT).has_value(); }));
    EXPECT_EQ((*stored(params::LOADCELLS_WEIGHT))[0], 5'859'375.0F);
    EXPECT_EQ(refusals(), c.refusals);
    EXPECT_TRUE(alive(task));
  }
}

TEST_F(LoadcellTasks, ACountOutsideTheTableIsClamped) {
  struct Case {
    std::int32_t count;
    std::size_t used;
  };
  for (const Case c : {Case{-1, 0}, Case{40, 12}}) {
    harness_ = std::make_unique<Harness>(*redis_);
    runner_ = h().start(h().take_runner().run());
    auto task = start_loadcells(c.count, kLong);
    EXPECT_EQ(count_of(Level::Warn, fmt::format("LOADCELL_COUNT {} is outside 0 to 12; using {}", c.count, c.used)),
              1u);
    ASSERT_TRUE(deliver(2, j1939_weight(12, 3.0F)));
    ASSERT_TRUE(h().wait([&] { return stored(params::LOADCELLS_WEIGHT).has_value(); }));
    EXPECT_EQ(stored(params::LOADCELLS_WEIGHT)->size(), c.used);
    EXPECT_TRUE(alive(task));
  }
}

TEST_F(LoadcellTasks, NonFiniteWeightsAreDroppedInEveryFamily) {
  auto task = start_loadcells(4, kLong);
  const float inf = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(deliver(2, j1939_weight(2, std::numeric_limits<float>::quiet_NaN())));
  ASSERT_TRUE(deliver(2, j1939_weight(2, inf)));
  ASSERT_TRUE(deliver(5, canopen(K::CanOpenLoadcell1, -inf)));
  ASSERT_TRUE(deliver(5, tolvan_1_1(1000, 5, 0)));  // gain 0: infinite
  ASSERT_TRUE(deliver(5, tolvan_1_1(0, 0, 128)));   // 0 ÷ 0: NaN
  ASSERT_TRUE(deliver(2, j1939_weight(3, 5.0F)));   // the sign that the others were served
  ASSERT_TRUE(h().wait(
      [&] { return stored(params::LOADCELLS_WEIGHT).has_value() && stored(params::LOADCELLS_ONLINE).has_value(); }));
  EXPECT_EQ(*stored(params::LOADCELLS_WEIGHT), (std::vector<float>{0.0F, 0.0F, 5.0F, 0.0F}));
  EXPECT_EQ(count_of(Level::Warn, "Loadcell 1 value is NaN"), 1u);
  EXPECT_EQ(count_of(Level::Warn, "Loadcell 0 value is NaN"), 1u);
  EXPECT_EQ(count_of(Level::Warn, "Loadcell 1 value is infinite"), 1u);
  // Cell 0's second infinite reading is a repeat: written once, then counted.
  EXPECT_EQ(capture_.count(Level::Warn, "rigbridge::main_mcu_comm", "Loadcell 0 value is infinite"), 1u);
  EXPECT_EQ(count_of(Level::Warn, "Loadcell 0 value is infinite"), 2u);
  EXPECT_EQ(calls("set"), 3u);
  EXPECT_TRUE(alive(task));
  harness_.reset();
  EXPECT_EQ(capture_.tally(Level::Warn, "rigbridge::main_mcu_comm", "Loadcell 0 value is infinite").occurrences(), 2u);
}

TEST_F(LoadcellTasks, EveryWeightGoesOutOnChannelThreeAtEachTick) {
  auto task = h().start(run_broadcast_parameters_can3(h().context(), std::chrono::milliseconds(20), kLong));
  // Nothing to send yet: the task goes on and sends when the lists come.
  ASSERT_TRUE(h().wait([&] {
    return count_of(Level::Debug,
                    "No load-cell offsets to broadcast: NoneValue: Expected a value, found Option::None") >= 1;
  }));
  ASSERT_TRUE(h().wait([&] {
    return count_of(Level::Debug,
                    "No load-cell weights to broadcast: NoneValue: Expected a value, found Option::None") >= 2;
  }));
  EXPECT_EQ(h().sent->all().size(), 0u);
  h().set(params::LOADCELLS_WEIGHT, std::vector<float>{1.5F, 2.5F, 3.5F});
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::LoadcellWeight) >= 6; }));
  const auto sent = h().sent->all();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sent[i].first, 3);
    const auto* record = sent[i].second.get_if<K::LoadcellWeight>();
    ASSERT_NE(record, nullptr);
    const auto expected = cm::Messages::make<K::LoadcellWeight>(
        *cm::loadcell_weight_for_cell(static_cast<unsigned>(i % 3 + 1), 1.5F + static_cast<float>(i % 3)));
    EXPECT_EQ(sent[i].second, *cm::Messages::try_from(expected.encode())) << i;
  }
  EXPECT_TRUE(alive(task));
}

TEST_F(LoadcellTasks, OffsetsGoOutAndNothingPastCellTwelve) {
  h().set(params::LOADCELLS_OFFSET, std::vector<float>(13, 0.25F));
  auto task = h().start(run_broadcast_parameters_can3(h().context(), kLong, std::chrono::milliseconds(20)));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::LoadcellTarePoint) >= 24; }));
  const auto sent = h().sent->all();
  for (std::size_t i = 0; i < 24; ++i) {
    const auto* record = sent[i].second.get_if<K::LoadcellTarePoint>();
    ASSERT_NE(record, nullptr);
    const auto expected =
        cm::Messages::make<K::LoadcellTarePoint>(*cm::loadcell_tare_for_cell(static_cast<unsigned>(i % 12 + 1), 0.25F));
    EXPECT_EQ(sent[i].second, *cm::Messages::try_from(expected.encode())) << i;
  }
  EXPECT_TRUE(alive(task));
}

// ---- J1939 addressing ----------------------------------------------------------------------------------

cm::Messages serial(std::uint8_t address, std::uint32_t number) {
  return cm::Messages::make<K::J1939snresponse>({.source_address = address, .serial_number = number});
}

class J1939Addressing : public LoadcellTasks {
 protected:
  TaskOutcome start_sn(Duration period = kLong) {
    return h().start(run_j1939_loadcell_sn_to_redis(h().context(), route(routes::j1939_loadcell_sn), period,
                                                    std::chrono::milliseconds(50)));
  }
  std::optional<AddressMap> map() {
    auto text = stored(params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP);
    if (!text) return std::nullopt;
    return parse_address_map(*text);
  }
  // Cells that answer each serial-number request once, as real ones do.
  void answer_requests(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> cells) {
    const std::size_t requests = h().sent->count(K::J1939loadcellRequest);
    if (requests == answered_) return;
    answered_ = requests;
    for (const auto& [address, number] : cells) deliver(2, serial(address, number));
  }
  void answer_requests(std::uint8_t address, std::uint32_t number) { answer_requests({{address, number}}); }
  std::size_t answered_ = 0;
  std::vector<cm::J1939setAddr> set_addresses() {
    std::vector<cm::J1939setAddr> out;
    for (const auto& [channel, m] : h().sent->all()) {
      if (const auto* r = m.get_if<K::J1939setAddr>()) {
        EXPECT_EQ(channel, 2);
        out.push_back(*r);
      }
    }
    return out;
  }
};

TEST_F(J1939Addressing, EveryAnswerWritesTheMapAndAbsentValuesKeepTheTaskAlive) {
  auto task = start_sn();
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::J1939loadcellRequest) == 1; }));
  EXPECT_EQ(h().sent->all()[0].second.get_if<K::J1939loadcellRequest>()->data, 0xFF23u);
  ASSERT_TRUE(deliver(2, serial(1, 1001)));
  ASSERT_TRUE(deliver(2, serial(2, 1002)));
  ASSERT_TRUE(h().wait([&] { return map() == AddressMap{{1001, 1}, {1002, 2}}; }));
  ASSERT_TRUE(deliver(2, serial(2, 1002)));
  ASSERT_TRUE(h().wait([&] { return calls("set") == 3; }));
  EXPECT_TRUE(alive(task));
}

TEST_F(J1939Addressing, AnUnpluggedCellLeavesTheMapAtTheNextAgingTick) {
  auto task = start_sn(std::chrono::milliseconds(100));
  ASSERT_TRUE(deliver(2, serial(1, 1001)));
  ASSERT_TRUE(deliver(2, serial(2, 1002)));
  // Both keep answering until the map is seen holding both: on a loaded machine an aging tick can
  // pass before it is read.
  ASSERT_TRUE(h().wait([&] {
    answer_requests({{1, 1001}, {2, 1002}});
    return map() == AddressMap{{1001, 1}, {1002, 2}};
  }));
  // Only 1001 keeps answering.
  ASSERT_TRUE(h().wait(
      [&] {
        answer_requests(1, 1001);
        return map() == AddressMap{{1001, 1}};
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(alive(task));
}

// A noisy bus: 300 distinct serial numbers answer once, then go silent. The map empties, and each
// aging tick after that writes it once, not once per silent cell.
TEST_F(J1939Addressing, SilentCellsCostOneMapWritePerAgingTick) {
  auto task = start_sn(std::chrono::milliseconds(100));
  for (std::uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(deliver(2, serial(static_cast<std::uint8_t>(i), 5000 + i)));
  // The last answer served (they are served in order), then every cell aged out.
  ASSERT_TRUE(h().wait([&] {
    auto known = map();
    return known && known->contains(5299);
  }));
  ASSERT_TRUE(h().wait([&] { return map() == AddressMap{}; }));
  redis_->command({"CONFIG", "RESETSTAT"});
  const std::size_t ticks_before = h().sent->count(K::J1939loadcellRequest);
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::J1939loadcellRequest) >= ticks_before + 3; }));
  const std::size_t writes = calls("set");
  const std::size_t ticks = h().sent->count(K::J1939loadcellRequest) - ticks_before;
  EXPECT_GE(writes, ticks - 1);
  EXPECT_LE(writes, ticks + 1);  // a tick under way at the reset may count on either side
  EXPECT_EQ(map(), AddressMap{});
  EXPECT_TRUE(alive(task));
}

TEST_F(J1939Addressing, AWantedAddressIsRequestedUntilTheCellMoves) {
  set_outside("LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED", R"("{\"1002\":3}")");
  auto task = start_sn(std::chrono::milliseconds(50));
  const std::string unknown =
      "lc: The loadcell with serial number 1002 was not previously dectected. Try restarting the controller.";
  ASSERT_TRUE(h().wait([&] { return count_of(Level::Warn, unknown) >= 2; }));
  // The cell answers every serial-number request (the aging tick drops it otherwise).
  ASSERT_TRUE(h().wait([&] {
    answer_requests(2, 1002);
    return set_addresses().size() >= 2;
  }));
  for (const auto& r : set_addresses()) {
    EXPECT_EQ(r.dest_addr, 2);
    EXPECT_EQ(r.new_addr, 3u);
  }
  EXPECT_GE(count_of(Level::Info, "lc: 2 => 3"), 2u);
  ASSERT_TRUE(h().wait([&] {
    answer_requests(3, 1002);  // moved
    return map() == AddressMap{{1002, 3}};
  }));
  const std::size_t before = set_addresses().size();
  const std::size_t requests = h().sent->count(K::J1939loadcellRequest);
  ASSERT_TRUE(h().wait([&] {
    answer_requests(3, 1002);
    return h().sent->count(K::J1939loadcellRequest) >= requests + 2;
  }));
  EXPECT_LE(set_addresses().size(), before + 1);  // at most one already under way
  EXPECT_TRUE(alive(task));
}

TEST_F(J1939Addressing, BadWantedTextIsRefusedWhole) {
  for (const char* text : {R"("{\"1002\":256}")", R"("{\"x1002\":3}")"}) {
    set_outside("LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED", text);
  }
  auto task = start_sn(std::chrono::milliseconds(50));
  ASSERT_TRUE(deliver(2, serial(2, 1002)));
  ASSERT_TRUE(h().wait([&] { return count_of(Level::Warn, "Failed to parse loadcell address map") >= 3; }));
  EXPECT_TRUE(set_addresses().empty());
  EXPECT_TRUE(alive(task));
}

TEST_F(J1939Addressing, TheReaddressChainResetsThenAsksAgain) {
  auto task = start_sn();
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::J1939loadcellRequest) == 1; }));
  ASSERT_TRUE(deliver(2, cm::Messages::make<K::J1939setAddrResponse>({.source_address = 3, .response = 0x123})));
  ASSERT_TRUE(deliver(2, cm::Messages::make<K::J1939setAddrResponse>({.source_address = 3, .response = 0xCCCCCC})));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::J1939writeParam) == 1; }));
  ASSERT_TRUE(deliver(2, cm::Messages::make<K::J1939writeParamResponse>({.source_address = 3, .response = 1})));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::J1939loadcellRequest) == 2; }));
  const auto sent = h().sent->all();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].second.get_if<K::J1939writeParam>()->dest_addr, 3);
  ASSERT_NE(sent[2].second.get_if<K::J1939reset>(), nullptr);
  EXPECT_EQ(sent[2].second.get_if<K::J1939reset>()->dest_addr, 3);
  EXPECT_NE(sent[3].second.get_if<K::J1939loadcellRequest>(), nullptr);
  for (const auto& [channel, m] : sent) EXPECT_EQ(channel, 2);
  EXPECT_EQ(
      capture_.count(Level::Info, "rigbridge::main_mcu_comm",
                     "J1939writeParamResponse: " +
                         cm::Messages::make<K::J1939writeParamResponse>({.source_address = 3, .response = 1}).debug()),
      1u);
  EXPECT_TRUE(alive(task));
}

// ---- Tolvan readdressing ---------------------------------------------------------------------------------

class TolvanReaddressing : public LoadcellTasks {
 protected:
  // Queues one command and raises the flag; true once it was popped.
  bool command(const std::string& entry, bool flag) {
    redis_->command({"LPUSH", "TOLVAN_COMMAND_QUEUE", entry});
    set_outside("TOLVAN_COMMAND_INITIATED", flag ? "true" : "false");
    return h().wait([&] { return redis_->command({"LLEN", "TOLVAN_COMMAND_QUEUE"}) == ":0\r\n"; });
  }
};

TEST_F(TolvanReaddressing, OnlyKnownModulesAreSentToTheMcu) {
  h().set(params::TOLVANS_ONLINE, std::vector<bool>{false, false, false});
  auto task = h().start(run_tolvan_readdressing(h().context(), route(routes::tolvans_online)));
  bool flag = true;
  for (const char* entry : {"TOLVAN_4", "TOLVAN_12", "tolvan_2", "TOLVAN_2"}) {
    ASSERT_TRUE(command(entry, flag)) << entry;
    flag = !flag;
  }
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::ReaddressTolvan) == 1; }));
  const auto sent = h().sent->all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 7);
  EXPECT_EQ(sent[0].second.get_if<K::ReaddressTolvan>()->tolvan, 2);

  cm::TolvansOnline report{};
  report.tolvan1status = true;
  report.tolvan2status = true;
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::TolvansOnline>(report)));
  ASSERT_TRUE(h().wait([&] { return stored(params::TOLVANS_ONLINE) == std::vector<bool>{true, true, false}; }));
  EXPECT_TRUE(alive(task));
}

// What an outside client stored comes back at every start: a module list that does not decode is
// taken as absent (the same warning, said once per run of such reads, not per report; again when the
// reason changes) and the task goes on.
TEST_F(TolvanReaddressing, AnUndecodableModuleListIsTakenAsAbsent) {
  const std::string warning = "TOLVANS_ONLINE is absent: no Tolvan module is known";
  set_outside("TOLVANS_ONLINE", "[true,2]");
  auto task = h().start(run_tolvan_readdressing(h().context(), route(routes::tolvans_online)));
  ASSERT_TRUE(h().wait([&] { return count(Level::Warn, warning) == 1; }));
  cm::TolvansOnline report{};
  report.tolvan1status = true;
  const auto reported = [&] { return deliver(7, cm::Messages::make<K::TolvansOnline>(report)); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reported());
  redis_->command({"DEL", "TOLVANS_ONLINE"});  // absent now: another reason, said again
  ASSERT_TRUE(reported());
  ASSERT_TRUE(h().wait([&] { return count(Level::Warn, warning) == 2; }));
  set_outside("TOLVANS_ONLINE", "[false,false]");
  ASSERT_TRUE(reported());
  ASSERT_TRUE(h().wait([&] { return stored(params::TOLVANS_ONLINE) == std::vector<bool>{true, false}; }));
  EXPECT_EQ(count(Level::Warn, warning), 2u);
  EXPECT_TRUE(alive(task));
}

TEST_F(TolvanReaddressing, AnAbsentModuleListIsEmptyAndStaysUnwritten) {
  auto task = h().start(run_tolvan_readdressing(h().context(), route(routes::tolvans_online)));
  ASSERT_TRUE(h().wait([&] { return count(Level::Warn, "TOLVANS_ONLINE is absent: no Tolvan module is known") == 1; }));
  cm::TolvansOnline report{};
  report.tolvan1status = true;
  ASSERT_TRUE(deliver(7, cm::Messages::make<K::TolvansOnline>(report)));
  ASSERT_TRUE(command("TOLVAN_1", true));  // dropped: above the module count 0
  ASSERT_TRUE(command("TOLVAN_0", false));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::ReaddressTolvan) == 1; }));
  EXPECT_EQ(h().sent->all()[0].second.get_if<K::ReaddressTolvan>()->tolvan, 0);
  h().run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stored(params::TOLVANS_ONLINE).has_value());
  EXPECT_TRUE(alive(task));
}

}  // namespace
