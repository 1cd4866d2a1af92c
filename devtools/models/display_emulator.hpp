#pragma once

// A digital weight display behind the simulated MCU (attach with SimulatedMcu::attach). It listens
// on channel 3 (and 2 for the Kelvane broadcast) and keeps what it would show:
// - Dorrow: the text of a DigitalDisplay frame, or of a broadcast transfer reassembled from its
//   header and data packets (a transfer with a missing packet shows nothing new);
// - Kelvane: the weight, unit and display type of the last BroadcastWeightMovingAvg.
// It sends nothing. Readers are safe from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devtools/models/simulated_device.hpp"

namespace vardel::devtools::models {

class DisplayEmulator final : public SimulatedDevice {
 public:
  struct Kelvane {
    std::uint32_t weight = 0;
    std::uint8_t unit = 0;
    std::uint8_t display_type = 0;
    std::uint8_t channel = 0;
  };

  void receive(const mcu_comm::ChannelFrame& frame) override;
  void poll(Clock::time_point, std::vector<mcu_comm::ChannelFrame>&) override {}

  std::optional<std::string> dorrow_text() const;
  std::optional<Kelvane> kelvane() const;
  // Termination requests seen (DigitalDisplayTermRes).
  std::size_t termination_requests() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<Kelvane> kelvane_;
  std::size_t termination_requests_ = 0;
  // The transfer being reassembled.
  std::size_t expected_length_ = 0;
  std::size_t expected_packets_ = 0;
  std::size_t next_packet_ = 0;
  std::string partial_;
};

}  // namespace vardel::devtools::models
