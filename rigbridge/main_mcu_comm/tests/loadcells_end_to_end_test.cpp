// labels: integration loadcells
// End to end: run_mcu_comm over the real SPI link and the simulated MCU with one emulator of each
// load-cell family behind it, and a real redis-server. The readings reach LOADCELLS_WEIGHT and
// LOADCELLS_ONLINE, the weights come back to the bus as LoadcellWeight on channel 3, the module
// flags reach TOLVANS_ONLINE, and a J1939 cell is moved to the address wanted for it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/models/loadcell_emulator.hpp"
#include "mcu_comm/channel_frame.hpp"
#include "rigbridge/main_mcu_comm/loadcell_logic.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace models = vardel::devtools::models;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::SimulatedMcu;
using K = cm::MessageKind;

// The desired map as Redis holds it: a JSON text inside a JSON string.
std::string escaped_json(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

TEST(LoadcellsEndToEnd, EmulatedCellsReachRedisAndComeBackOnChannelThree) {
  RedisServer redis;
  LogCapture capture;
  Harness h(redis);
  ASSERT_TRUE(h.ready());
  redis.command({"SET", "LOADCELL_COUNT", "4"});
  redis.command({"SET", "TOLVANS_ONLINE", "[false,false,false]"});

  auto mcu = std::make_shared<SimulatedMcu>();
  // Cells 1 and 2 on CANopen, cell 3 a J1939 cell at address 3, cell 4 the fourth of Tolvan module 1.
  auto canopen = std::make_shared<models::CanOpenLoadcellEmulator>(2);
  canopen->set_weight(0, 100.0F);
  canopen->set_weight(1, [](double) { return 200.0F; });
  auto j1939 = std::make_shared<models::J1939LoadcellEmulator>(
      std::vector<models::J1939LoadcellEmulator::Identity>{{.serial_number = 5001, .address = 3}});
  j1939->set_weight(0, 1520.5F);
  auto tolvan = std::make_shared<models::TolvanModuleEmulator>(1);
  for (std::size_t i = 0; i < 3; ++i) tolvan->set_silent(i, true);
  tolvan->set_weight(3, 23'437'500.0F);  // a reading of 1000 with the defaults
  mcu->attach(canopen);
  mcu->attach(j1939);
  mcu->attach(tolvan);

  auto link = h.start(run_mcu_comm(
      SimulatedMcu::device(mcu), "2026.3.1", *h.store,
      std::make_shared<const vardel::api_client::FarmManagementClient>("http://127.0.0.1:9"), 1000, 0, 100, 1000000));

  ASSERT_TRUE(h.wait([&] {
    auto weights = stored(redis, ps::params::LOADCELLS_WEIGHT);
    return weights && *weights == std::vector<float>{100.0F, 200.0F, 1520.5F, 23'437'500.0F};
  })) << redis.command({"GET", "LOADCELLS_WEIGHT"});
  ASSERT_TRUE(h.wait([&] {
    return stored(redis, ps::params::LOADCELLS_ONLINE) == std::vector<bool>{true, true, true, true};
  }));
  ASSERT_TRUE(h.wait([&] {
    return stored(redis, ps::params::TOLVANS_ONLINE) == std::vector<bool>{true, false, false};
  }));

  // The weights come back to the bus, one LoadcellWeight per cell.
  ASSERT_TRUE(h.wait([&] {
    for (const auto& f : mcu->records().frames) {
      if (f.channel != 3) continue;
      auto m = cm::Messages::try_from(f.frame);
      if (!m || !m->is<K::LoadcellWeight>()) continue;
      if (*m->get_if<K::LoadcellWeight>() == *cm::loadcell_weight_for_cell(3, 1520.5F)) return true;
    }
    return false;
  }));

  // The J1939 cell is known at 3 and moved to 5.
  ASSERT_TRUE(h.wait([&] {
    auto text = stored(redis, ps::params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP);
    return text && parse_address_map(*text) == AddressMap{{5001, 3}};
  }));
  redis.command({"SET", "LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED", R"("{\"5001\":5}")"});
  ASSERT_TRUE(h.wait([&] { return j1939->address(0) == 5; }));
  ASSERT_TRUE(h.wait([&] {
    auto text = stored(redis, ps::params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP);
    return text && parse_address_map(*text) == AddressMap{{5001, 5}};
  }));
  EXPECT_GE(capture.count(vardel::log::Level::Info, "rigbridge::main_mcu_comm", "lc: 3 => 5"), 1u);
  EXPECT_FALSE(link->finished);
}

// Eight J1939 cells readdressed at once: each move is written as it happens, as worded ("lc: a => b"
// and the cell's answer), none counted away.
TEST(LoadcellsEndToEnd, EightJ1939CellsReaddressedAreEachWritten) {
  constexpr int kCells = 8;
  RedisServer redis;
  LogCapture capture;
  Harness h(redis);
  ASSERT_TRUE(h.ready());
  redis.command({"SET", "LOADCELL_COUNT", std::to_string(kCells)});

  auto mcu = std::make_shared<SimulatedMcu>();
  std::vector<models::J1939LoadcellEmulator::Identity> cells;
  for (int i = 0; i < kCells; ++i) {
    cells.push_back(
        {.serial_number = static_cast<std::uint32_t>(5001 + i), .address = static_cast<std::uint8_t>(1 + i)});
  }
  auto j1939 = std::make_shared<models::J1939LoadcellEmulator>(cells);
  mcu->attach(j1939);
  auto link = h.start(run_mcu_comm(
      SimulatedMcu::device(mcu), "2026.3.1", *h.store,
      std::make_shared<const vardel::api_client::FarmManagementClient>("http://127.0.0.1:9"), 1000, 0, 100, 1000000));

  AddressMap found;
  std::string desired = "{";
  for (int i = 0; i < kCells; ++i) {
    found[5001 + i] = 1 + i;
    desired += fmt::format("{}\"{}\":{}", i == 0 ? "" : ",", 5001 + i, 11 + i);
  }
  desired += "}";
  ASSERT_TRUE(h.wait([&] {
    auto text = stored(redis, ps::params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP);
    return text && parse_address_map(*text) == found;
  })) << redis.command({"GET", "LOADCELL_SERIAL_NUMBER_ADDRESS_MAP"});
  redis.command({"SET", "LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED", "\"" + escaped_json(desired) + "\""});
  ASSERT_TRUE(h.wait([&] {
    for (int i = 0; i < kCells; ++i) {
      if (j1939->address(static_cast<std::size_t>(i)) != 11 + i) return false;
    }
    return true;
  }));
  ASSERT_TRUE(h.wait([&] {
    for (int i = 0; i < kCells; ++i) {
      if (capture.count(vardel::log::Level::Info, "rigbridge::main_mcu_comm",
                        fmt::format("lc: {} => {}", 1 + i, 11 + i)) == 0) {
        return false;
      }
    }
    return true;
  })) << ::testing::PrintToString(capture.lines_for("rigbridge::main_mcu_comm"));
  std::size_t answers = 0;
  for (const auto& [level, text] : capture.lines_for("rigbridge::main_mcu_comm")) {
    if (level == vardel::log::Level::Info && text.starts_with("J1939writeParamResponse: ")) ++answers;
    EXPECT_EQ(text.find(" (repeated "), std::string::npos) << text;
  }
  EXPECT_GE(answers, static_cast<std::size_t>(kCells));
  EXPECT_FALSE(link->finished);
}

}  // namespace
