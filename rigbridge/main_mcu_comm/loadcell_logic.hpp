#pragma once

// The pure pieces of the load-cell tasks: the Tolvan module formula, the address-map text of the
// J1939 cells, the Tolvan readdressing command and the module flags. Free of Asio.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rigbridge/can_messages/records.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// Cells the system can hold: the time-out table and the broadcast have this many places.
inline constexpr std::size_t kMaxLoadcells = 12;

// Weight of a Tolvan module reading, in single precision, each integer converted before it is
// multiplied: reading × full_scale ÷ ((excitation × gain) × sensitivity) × 1000.
float tolvan_weight(std::int32_t reading, std::int32_t full_scale, std::int32_t excitation_voltage, std::uint8_t gain,
                    float sensitivity) noexcept;

// "[a, b, c]" with each value in its shortest form.
template <class T>
std::string render_list(const std::vector<T>& values);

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

// One JSON object, member names the serial numbers in decimal, values the addresses.
std::string address_map_text(const AddressMap& map);
// The strict reading of that text: every name an unsigned 32-bit decimal number, every value an
// integer from 0 to 255; anything else gives nothing.
std::optional<AddressMap> parse_address_map(std::string_view text);

// The module number of a queued "TOLVAN_<digit>" command; nothing when the entry does not match.
std::optional<std::uint8_t> tolvan_command_module(std::string_view entry);

// The eight module flags of a TolvansOnline report, tolvan1status first; an empty list when the
// switch "tolvan_status_to_vec" is set (with its warning).
std::vector<bool> tolvan_status_to_vec(const can_messages::TolvansOnline& report);

// TOLVANS_ONLINE with its first entries overwritten by `flags` (as many as both have); the length
// of `online` is kept.
std::vector<bool> overwrite_module_flags(std::vector<bool> online, const std::vector<bool>& flags);

}  // namespace vardel::rigbridge::main_mcu_comm
