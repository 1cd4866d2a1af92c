#pragma once

// The pure pieces of the load-cell tasks: the Tolvan module formula, the address-map text of the
// J1939 cells, the Tolvan readdressing command and the module flags. Free of Asio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rigbridge/can_messages/records.hpp"
#include "rigbridge/main_mcu_comm/j1939_cells.hpp"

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
