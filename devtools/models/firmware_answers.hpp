#pragma once

// The MCU firmware's own side of the configuration channel (7), as a device behind the simulated MCU
// (attach with SimulatedMcu::attach): it answers UniqueChipFind with its chip id, a FindVersion
// configuration event with its hardware versions, and UniqueChipReset with the announcement of its
// reset. The answers go out at the next transfer.

#include <cstdint>
#include <mutex>
#include <vector>

#include "devtools/models/simulated_device.hpp"
#include "rigbridge/can_messages/records.hpp"

namespace vardel::devtools::models {

class FirmwareAnswers final : public SimulatedDevice {
 public:
  struct Identity {
    rigbridge::can_messages::Bytes8 chip_id{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03};
    std::int16_t controller_version = 412;
    std::int8_t expansion_version = 0;
  };

  FirmwareAnswers() = default;
  explicit FirmwareAnswers(Identity identity) : identity_(identity) {}

  void receive(const mcu_comm::ChannelFrame& frame) override;
  void poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) override;

 private:
  Identity identity_;
  std::mutex mutex_;
  std::vector<mcu_comm::ChannelFrame> pending_;
};

}  // namespace vardel::devtools::models
