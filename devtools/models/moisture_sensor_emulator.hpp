#pragma once

// The FarmTRX moisture sensor on channel 1 behind the simulated MCU (attach with
// SimulatedMcu::attach). Every `period` it sends process data (moisture in thousandths, work
// state, temperature in thousandths of a kelvin); it applies a set offset (`_19`), answers the
// offset request (`_18`) with the offset it applies, restarts on a software reset (`_0`, counted),
// records the crop type and the termination it was given, and can fall silent. Setters and readers
// are safe from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "devtools/models/simulated_device.hpp"

namespace vardel::devtools::models {

class MoistureSensorEmulator final : public SimulatedDevice {
 public:
  explicit MoistureSensorEmulator(Clock::duration period = std::chrono::milliseconds(100));

  void receive(const mcu_comm::ChannelFrame& frame) override;
  void poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) override;

  void set_moisture(std::uint32_t thousandths);
  void set_temperature(std::int32_t thousandths_kelvin);
  void set_silent(bool silent);
  // What the controller configured.
  std::optional<std::uint32_t> crop_type() const;
  std::optional<bool> termination() const;
  std::int32_t offset() const;
  std::size_t restarts() const;

 private:
  mutable std::mutex mutex_;
  Clock::duration period_;
  std::optional<Clock::time_point> next_;
  std::vector<mcu_comm::ChannelFrame> pending_;
  std::uint32_t moisture_ = 145000;
  std::int32_t temperature_ = 293150;
  bool silent_ = false;
  std::optional<std::uint32_t> crop_type_;
  std::optional<bool> termination_;
  std::int32_t offset_ = 0;
  std::size_t restarts_ = 0;
};

}  // namespace vardel::devtools::models
