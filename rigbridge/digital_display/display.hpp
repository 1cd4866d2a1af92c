#pragma once

// The digital weight display behind the MCU: the text and frames each display model takes.
// Pure (no Asio): the task that drives them is display_task.hpp.
//
// - Dorrow (DIGITAL_DISPLAY_TYPE 0) takes ASCII text: one DigitalDisplay frame up to 8 bytes,
//   otherwise a J1939 broadcast transfer (a header, then 7-byte data packets).
// - Kelvane (1 and 2) takes an unsigned integer in BroadcastWeightMovingAvg, on channel 2 then 3.

#include <cstdint>
#include <string>
#include <vector>

#include "mcu_comm/channel_frame.hpp"
#include "rigbridge/can_messages/messages.hpp"
#include "domain/enums.hpp"

namespace vardel::rigbridge::digital_display {

inline constexpr std::uint8_t kDisplayChannel = 3;
inline constexpr std::uint8_t kKelvaneFirstChannel = 2;
inline constexpr std::uint32_t kBamPgn = 0xFE03;

// The text shown for weight `w` in `unit`: decimal units with up to 3 decimals (fewer while the text
// has more than 8 characters besides the point), trailing zeros and point trimmed; other units the
// shortest single-precision form, never with an exponent.
std::string format_weight_data(utils::DisplayUnit unit, float w);

// The Dorrow frames for a text, in sending order (one DigitalDisplay, or header and data packets).
std::vector<can_messages::Messages> dorrow_messages(const std::string& text);

// The Kelvane number: rounded half away from zero and capped at 4,294,967,295; negative, infinite
// or NaN → 0xFFFFFFFF; -0 → 0.
std::uint32_t encode_kelvane_weight(float w) noexcept;

// The Kelvane frame for a shown weight: decimal units × 1000, unit 5 (sacks) carried as 0.
can_messages::Messages kelvane_message(float shown, utils::DisplayUnit unit, std::uint8_t display_type);

}  // namespace vardel::rigbridge::digital_display
