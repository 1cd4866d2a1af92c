#pragma once

// The J1939 load cells heard on the bus (serial number to address). Standard library only: its
// test also builds it under the library's debug mode, which checks every iterator it uses.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vardel::rigbridge::main_mcu_comm {

// Serial number → J1939 address.
using AddressMap = std::map<std::uint32_t, std::uint8_t>;

// The J1939 cells heard on the bus, for j1939_loadcell_sn_to_redis: the address each cell last
// answered from (`known`, what LOADCELL_SERIAL_NUMBER_ADDRESS_MAP shows) and whether it answered
// since the last aging tick. A cell that stays silent for a whole tick leaves `known`; its entry is
// kept, so every later tick rewrites the map. The bus has at most 256 addresses, and serial numbers
// come from the bus: beyond kMaxJ1939Cells remembered cells a new one pushes out the cell heard
// longest ago, so a noisy bus cannot grow the set without end.
inline constexpr std::size_t kMaxJ1939Cells = 256;

class J1939Cells {
 public:
  // A serial-number answer: the cell is known at `address` and counts as heard for this tick.
  void answered(std::uint32_t serial, std::uint8_t address);
  // The aging tick. True when a remembered cell did not answer since the last tick (it left `known`,
  // or had already): the map is then written once.
  bool age();

  const AddressMap& known() const noexcept { return known_; }
  // Cells remembered (heard at least once and not pushed out), at most kMaxJ1939Cells.
  std::size_t remembered() const noexcept { return seen_.size(); }

 private:
  struct Seen {
    std::uint32_t serial;
    bool answered;       // since the last aging tick
    std::uint64_t heard;  // order of the last answer: the smallest was heard longest ago
  };
  AddressMap known_;
  std::vector<Seen> seen_;  // sorted by serial
  std::uint64_t answers_ = 0;
};

}  // namespace vardel::rigbridge::main_mcu_comm
