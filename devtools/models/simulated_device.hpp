#pragma once

// A device on one of the CAN buses behind the simulated MCU (load cells, the moisture sensor, a
// weight display). Attached with SimulatedMcu::attach, it sees every frame the controller sends and
// may queue frames for the controller at each SPI transfer.
//
//   auto cells = std::make_shared<J1939LoadcellEmulator>(...);
//   mcu->attach(cells);
//
// Both calls come on the thread that drives the link (the SPI thread), with the MCU's lock held: a
// device must not call back into the MCU, and state that a test reads from its own thread needs the
// device's own lock.

#include <chrono>
#include <vector>

#include "mcu_comm/channel_frame.hpp"

namespace vardel::devtools::models {

class SimulatedDevice {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SimulatedDevice() = default;

  // A frame the controller sent, on any channel (the device picks what it listens to).
  virtual void receive(const mcu_comm::ChannelFrame& frame) = 0;
  // At each transfer: append the frames the device sends now to `out`.
  virtual void poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) = 0;
};

}  // namespace vardel::devtools::models
