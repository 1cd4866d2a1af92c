#pragma once

#include <cstdint>

#include "domain/can_frame.hpp"

namespace vardel::mcu_comm {

// Channel 7 is the MCU itself; the others are the CAN buses behind it.
inline constexpr std::uint8_t kMcuChannel = 7;
// Three bits on the wire.
inline constexpr std::uint8_t kMaxChannel = 7;

// The unit of both queues of the link: a CAN frame and the MCU channel it travels on.
struct ChannelFrame {
  utils::CanFrame frame;
  std::uint8_t channel = 0;

  bool operator==(const ChannelFrame&) const noexcept = default;
};

}  // namespace vardel::mcu_comm
