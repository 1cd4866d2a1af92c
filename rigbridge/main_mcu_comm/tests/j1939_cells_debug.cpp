// J1939Cells built under the standard library's debug mode (_GLIBCXX_DEBUG, see rigbridge/CMakeLists.txt),
// which stops at the first use of an iterator that a change of its container invalidated. Its own
// program, with nothing else of ours in it: the debug containers differ from those the rest of the
// code is built with. The source itself is compiled here (rigbridge_lib compiles it in a unity batch,
// which takes the file out of every other target of the folder).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rigbridge/main_mcu_comm/j1939_cells.cpp"  // NOLINT(bugprone-suspicious-include)
#include "rigbridge/main_mcu_comm/j1939_cells.hpp"

using vardel::rigbridge::main_mcu_comm::AddressMap;
using vardel::rigbridge::main_mcu_comm::J1939Cells;
using vardel::rigbridge::main_mcu_comm::kMaxJ1939Cells;

namespace {

// A full set of cells 1000, 1002, ... (even serials), heard in that order, so cell 1000 is the one
// heard longest ago, unless `refresh` answered again last.
J1939Cells full_bus(std::vector<std::uint32_t> refresh = {}) {
  J1939Cells cells;
  for (std::uint32_t i = 0; i < kMaxJ1939Cells; ++i) cells.answered(1000 + 2 * i, static_cast<std::uint8_t>(i));
  for (auto serial : refresh) cells.answered(serial, 0);
  return cells;
}

}  // namespace

// A new cell on a full bus pushes out the one heard longest ago, wherever the new one sorts: before
// it, right after it, among the others, last; the set stays sorted and bounded.
TEST(J1939CellsDebugMode, ANewCellPushesOutTheOneHeardLongestAgoWhereverItSorts) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> refresh;  // answered again after the full set
    std::uint32_t newcomer;
    std::uint32_t pushed_out;
  };
  const std::uint32_t last = 1000 + 2 * (kMaxJ1939Cells - 1);
  const std::vector<Case> cases = {
      {"before every cell", {}, 1, 1000},
      {"right after the pushed-out cell", {}, 1001, 1000},
      {"among the others, pushed-out cell before it", {}, 1101, 1000},
      {"after every cell", {}, last + 1, 1000},
      {"pushed-out cell after it", {1000, 1002}, 1001, 1004},
      {"pushed-out cell far after it", {1000, 1002}, last - 1, 1004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    J1939Cells cells = full_bus(c.refresh);
    cells.answered(c.newcomer, 7);
    EXPECT_EQ(cells.remembered(), kMaxJ1939Cells);
    EXPECT_EQ(cells.known().size(), kMaxJ1939Cells);
    EXPECT_FALSE(cells.known().contains(c.pushed_out));
    ASSERT_TRUE(cells.known().contains(c.newcomer));
    EXPECT_EQ(cells.known().at(c.newcomer), 7);
    // Every remembered cell is still found (the set stays sorted): answering again moves nothing.
    for (const auto& [serial, address] : AddressMap(cells.known())) cells.answered(serial, address);
    EXPECT_EQ(cells.remembered(), kMaxJ1939Cells);
    EXPECT_FALSE(cells.age());
  }
}
