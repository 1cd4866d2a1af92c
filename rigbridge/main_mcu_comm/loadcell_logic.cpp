/*
 * Turns load-cell data from one form into another without touching the store or the bus. The tasks
 * call these functions between receiving a message or parameter and writing or sending the result.
 * Input that doesn't fit its strict form yields nothing instead of a partial result.
 */
#include "rigbridge/main_mcu_comm/loadcell_logic.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "disable/disable.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "formats/json.hpp"

namespace vardel::rigbridge::main_mcu_comm {

float tolvan_weight(std::int32_t reading, std::int32_t full_scale, std::int32_t excitation_voltage, std::uint8_t gain,
                    float sensitivity) noexcept {
  // Converting first avoids 32-bit overflow: 100000 × 30000 is already past the int32 range.
  const float numerator = static_cast<float>(reading) * static_cast<float>(full_scale);
  const float denominator = (static_cast<float>(excitation_voltage) * static_cast<float>(gain)) * sensitivity;
  // A zero denominator gives infinity or NaN here, which the task's finite check drops before the
  // weight is stored. For example, reading 1000, full scale 30000, excitation 5000, gain 128 and
  // sensitivity 2 give 30000000 / 1280000 × 1000 = 23437.5.
  return numerator / denominator * 1000.0F;
}

template <class T>
std::string render_list(const std::vector<T>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}
// The template body is visible only in this source, so another element type needs its own
// instantiation here to link.
template std::string render_list(const std::vector<float>&);
template std::string render_list(const std::vector<std::int32_t>&);

std::string address_map_text(const AddressMap& map) {
  utils::Json object = utils::Json::object();
  for (const auto& [serial, address] : map) object[std::to_string(serial)] = address;
  return object.dump();
}

std::optional<AddressMap> parse_address_map(std::string_view text) {
  auto parsed = utils::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  AddressMap map;
  for (const auto& [name, value] : parsed->items()) {
    std::uint32_t serial = 0;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, serial);
    // Parsing stops at the first non-digit, so "12a" leaves the pointer short of the end; a number
    // beyond 32 bits sets the error code.
    if (name.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
      const auto address = value.get<std::uint64_t>();
      // The range is checked before narrowing, since 256 would otherwise wrap to address 0.
      if (address > 255) return std::nullopt;
      map[serial] = static_cast<std::uint8_t>(address);
    } else {
      const auto address = value.get<std::int64_t>();
      if (address < 0 || address > 255) return std::nullopt;
      map[serial] = static_cast<std::uint8_t>(address);
    }
  }
  return map;
}

std::optional<std::uint8_t> tolvan_command_module(std::string_view entry) {
  static const RE2 kCommand(R"(^TOLVAN_(\d)$)");
  std::string digit;
  if (!RE2::FullMatch(entry, kCommand, &digit) || digit.size() != 1) return std::nullopt;
  return static_cast<std::uint8_t>(digit[0] - '0');
}

std::vector<bool> tolvan_status_to_vec(const can_messages::TolvansOnline& report) {
  if (disable::returning_early("tolvan_status_to_vec", kLogTarget)) return {};
  return {report.tolvan1status, report.tolvan2status, report.tolvan3status, report.tolvan4status,
          report.tolvan5status, report.tolvan6status, report.tolvan7status, report.tolvan8status};
}

std::vector<bool> overwrite_module_flags(std::vector<bool> online, const std::vector<bool>& flags) {
  // With three entries and eight flags only three are overwritten; an empty flag list changes
  // nothing.
  for (std::size_t i = 0; i < online.size() && i < flags.size(); ++i) online[i] = flags[i];
  return online;
}

}  // namespace vardel::rigbridge::main_mcu_comm
