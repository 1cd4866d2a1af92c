/*
 * Converts between settings and the forms they travel in. A typed value becomes one or more
 * parameter messages, the parameter id can be read back out of such a message, and a virtual
 * joystick state is built from JSON text. The functions keep no state, so they can be called in
 * any order.
 */
#include "rigbridge/main_mcu_comm/settings_tables.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace vardel::rigbridge::main_mcu_comm {

namespace cm = can_messages;
using cm::MessageKind;

namespace {

std::uint8_t bool_byte(bool value) { return value ? 1 : 0; }

// The message carries only the id and 32 raw bits, not their type, so the receiver must know from
// the id how to read them. 1.0 travels as 0x3F800000 and the signed value -1 as 0xFFFFFFFF.
cm::Messages single32(McuParameterId id, std::uint32_t bits) {
  return cm::Messages::make<MessageKind::Parameter32>({.param_id = id, .param_value = bits});
}

}  // namespace

// A scalar gives exactly one message, a list one message per entry in index order. An empty list
// gives no messages and a list_length of 0.
EncodedSetting encode_setting(McuParameterId id, const SettingValue& value) {
  EncodedSetting out;
  std::visit(
      [&]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, bool>) {
          out.messages.push_back(
              cm::Messages::make<MessageKind::Parameter8>({.param_id = id, .param_value = bool_byte(v)}));
        } else if constexpr (std::is_same_v<V, float>) {
          // The bit pattern is copied rather than the number converted, since a conversion would
          // turn 0.5 into 0.
          out.messages.push_back(single32(id, std::bit_cast<std::uint32_t>(v)));
        } else if constexpr (std::is_same_v<V, std::int32_t>) {
          out.messages.push_back(single32(id, std::bit_cast<std::uint32_t>(v)));
        } else if constexpr (std::is_same_v<V, std::uint32_t>) {
          out.messages.push_back(single32(id, v));
        } else {
          // Records the full length before the cap is applied, so a caller can see that entries
          // were left out by comparing it with the number of messages.
          out.list_length = v.size();
          const std::size_t sent = std::min(v.size(), kMaxListEntries);
          out.messages.reserve(sent);
          for (std::size_t k = 0; k < sent; ++k) {
            // The index has eight bits, so kMaxListEntries must not exceed 256; beyond that,
            // indices would wrap to 0 and repeat.
            const auto index = static_cast<std::uint8_t>(k);
            if constexpr (std::is_same_v<V, std::vector<float>>) {
              out.messages.push_back(cm::Messages::make<MessageKind::ParameterList32>(
                  {.param_id = id, .param_value = std::bit_cast<std::uint32_t>(v[k]), .param_list_index = index}));
            } else {
              // This branch takes every list that is not of floats, and each entry is reduced to 0
              // or 1. A new list type added to SettingValue would land here too if its entries
              // convert to bool.
              out.messages.push_back(cm::Messages::make<MessageKind::ParameterList8>(
                  {.param_id = id, .param_value = bool_byte(v[k]), .param_list_index = index}));
            }
          }
        }
      },
      value);
  return out;
}

// Covers the four message kinds that encode_setting produces; a new kind there needs a line here,
// or its id comes back as nullopt.
std::optional<McuParameterId> parameter_id_of(const cm::Messages& message) noexcept {
  if (const auto* p = message.get_if<MessageKind::Parameter8>()) return p->param_id;
  if (const auto* p = message.get_if<MessageKind::Parameter32>()) return p->param_id;
  if (const auto* p = message.get_if<MessageKind::ParameterList8>()) return p->param_id;
  if (const auto* p = message.get_if<MessageKind::ParameterList32>()) return p->param_id;
  return std::nullopt;
}

// Text that is not valid JSON returns the parse error before any field is read. Each key is paired
// with its member by hand and the compiler cannot check the pairing, so a swapped pair of the same
// type would go unnoticed.
std::expected<cm::JoystickVirtual, utils::JsonError> read_joystick_virtual(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  utils::RecordReader r(*tree, "JoystickVirtual", kJoystickVirtualFields);
  cm::JoystickVirtual j;
  r.required("fold_press", j.fold_press);
  r.required("unfold_press", j.unfold_press);
  r.required("pivot_up_press", j.pivot_up_press);
  r.required("pivot_down_press", j.pivot_down_press);
  r.required("gate_open_press", j.gate_open_press);
  r.required("gate_close_press", j.gate_close_press);
  r.required("lift_front_raise_press", j.lift_front_raise_press);
  r.required("lift_front_lower_press", j.lift_front_lower_press);
  r.required("lift_rear_raise_press", j.lift_rear_raise_press);
  r.required("lift_rear_lower_press", j.lift_rear_lower_press);
  r.required("tarp_stop", j.tarp_stop);
  r.required("tarp_front_open", j.tarp_front_open);
  r.required("tarp_front_close", j.tarp_front_close);
  r.required("tarp_rear_open", j.tarp_rear_open);
  r.required("tarp_rear_close", j.tarp_rear_close);
  r.required("hitch_float", j.hitch_float);
  r.required("spout_rotate", j.spout_rotate);
  r.required("spout_tilt", j.spout_tilt);
  r.required("hsa_tilt_left", j.hsa_tilt_left);
  r.required("hsa_tilt_right", j.hsa_tilt_right);
  r.required("hsa_raise_left", j.hsa_raise_left);
  r.required("hsa_raise_right", j.hsa_raise_right);
  r.required("hsa_lower_left", j.hsa_lower_left);
  r.required("hsa_lower_right", j.hsa_lower_right);
  // The results of the reads above are not checked one by one; finish decides whether the caller
  // gets the record or an error.
  return r.finish(std::move(j));
}

}  // namespace vardel::rigbridge::main_mcu_comm
