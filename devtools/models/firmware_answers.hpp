#pragma once

// The MCU firmware's own side of the configuration channel (7), as a device behind the simulated MCU
// (attach with SimulatedMcu::attach): it answers UniqueChipFind with its chip id, a FindVersion
// configuration event with its hardware versions, and UniqueChipReset with the announcement of its
// reset. The answers go out at the next transfer.
//
// A firmware that repeats itself (FirmwareRepeats) sends one frame again at every transfer, unasked:
// its chip id or its hardware versions in every exchange, as a firmware stuck in a loop does; or
// with another value each time (identity bytes never set, a version read from loose pins).

#include <cstdint>
#include <functional>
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

class FirmwareRepeats final : public SimulatedDevice {
 public:
  // The frame sent at every transfer, on channel 7.
  static FirmwareRepeats chip_id(const FirmwareAnswers::Identity& identity = {});
  static FirmwareRepeats hardware_version(const FirmwareAnswers::Identity& identity = {});
  // A new chip id at every transfer; a controller version that cycles through 256 values.
  static FirmwareRepeats changing_chip_id();
  static FirmwareRepeats cycling_hardware_version();

  void receive(const mcu_comm::ChannelFrame&) override {}
  void poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) override;

 private:
  using Make = std::function<mcu_comm::ChannelFrame(std::uint64_t)>;
  explicit FirmwareRepeats(Make make) : make_(std::move(make)) {}
  Make make_;
  std::uint64_t sent_ = 0;
};

}  // namespace vardel::devtools::models
