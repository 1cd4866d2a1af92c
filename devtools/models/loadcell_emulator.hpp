#pragma once

// Load cells behind the simulated MCU, for tests and mcu-sim (attach them with SimulatedMcu::attach):
//
//   auto cells = std::make_shared<CanOpenLoadcellEmulator>(4);             // nodes 1 to 4
//   cells->set_weight(0, [](double t) { return 1000.0F + 10.0F * float(t); });
//   mcu->attach(cells);
//
// Each family sends one reading per cell every `period` (default 50 ms); a cell's weight is a
// function of the seconds since the device was first polled (constant 0 until set). A silent cell
// (or a silent device) sends nothing and answers nothing; a silence function on the same clock makes
// the whole bank send no readings while it holds (a bus that drops out for a moment). All setters
// are safe from any thread.
//
// - CanOpenLoadcellEmulator: nodes 1..12, CanOpenLoadcellN with the weight in `data`.
// - TolvanModuleEmulator: modules 1..3 of four cells, Tolvan<M>loadcell<K> readings made with the
//   module formula's defaults (full scale 30000, sensitivity 2.0) and the given excitation and gain,
//   a TolvansOnline report on channel 7 every `period` (a module is online while any of its cells
//   speaks); ReaddressTolvan requests are recorded.
// - J1939LoadcellEmulator: cells with a serial number and a source address on channel 2; weights
//   in J1939weightResponse, serial numbers in answer to J1939loadcellRequest 0xFF23; J1939setAddr to
//   its address → J1939setAddrResponse 0xCCCCCC, J1939writeParam → kept (J1939writeParamResponse),
//   J1939reset → the kept address is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "devtools/models/simulated_device.hpp"

namespace vardel::devtools::models {

using WeightFunction = std::function<float(double seconds)>;

// What the three families share: a list of cells, each with a weight function and a silence flag,
// and the pacing of the readings.
class LoadcellBank : public SimulatedDevice {
 public:
  LoadcellBank(std::size_t cells, std::uint8_t channel, Clock::duration period);

  void set_weight(std::size_t cell, WeightFunction weight);
  void set_weight(std::size_t cell, float weight);
  void set_silent(std::size_t cell, bool silent);
  void set_all_silent(bool silent);
  // No readings (nor a module's online report) while `silent(seconds)` is true.
  void set_silence(std::function<bool(double seconds)> silent);
  std::size_t cells() const;

  void poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) final;

 protected:
  struct Cell {
    WeightFunction weight;
    bool silent = false;
  };
  // One reading of cell `index` (the lock is held).
  virtual std::optional<mcu_comm::ChannelFrame> reading(std::size_t index, float weight) = 0;
  // Extra frames at each period (the lock is held).
  virtual void on_period(std::vector<mcu_comm::ChannelFrame>&) {}
  // Frames queued by receive(), sent at the next poll (the lock is held).
  std::vector<mcu_comm::ChannelFrame> pending_;
  std::vector<Cell> cells_;
  std::uint8_t channel_;
  mutable std::mutex mutex_;

 private:
  Clock::duration period_;
  std::function<bool(double)> silence_;
  std::optional<Clock::time_point> start_;
  std::optional<Clock::time_point> next_;
};

class CanOpenLoadcellEmulator final : public LoadcellBank {
 public:
  explicit CanOpenLoadcellEmulator(std::size_t nodes, std::uint8_t channel = 3,
                                   Clock::duration period = std::chrono::milliseconds(50));
  void receive(const mcu_comm::ChannelFrame&) override {}

 private:
  std::optional<mcu_comm::ChannelFrame> reading(std::size_t index, float weight) override;
};

class TolvanModuleEmulator final : public LoadcellBank {
 public:
  explicit TolvanModuleEmulator(std::size_t modules, std::int32_t excitation_voltage = 5, std::uint8_t gain = 128,
                                Clock::duration period = std::chrono::milliseconds(50));
  void receive(const mcu_comm::ChannelFrame& frame) override;
  // The module numbers of the ReaddressTolvan requests received, in order.
  std::vector<std::uint8_t> readdress_requests() const;

 private:
  std::optional<mcu_comm::ChannelFrame> reading(std::size_t index, float weight) override;
  void on_period(std::vector<mcu_comm::ChannelFrame>& out) override;
  std::int32_t excitation_voltage_;
  std::uint8_t gain_;
  std::vector<std::uint8_t> readdress_;
};

class J1939LoadcellEmulator final : public LoadcellBank {
 public:
  struct Identity {
    std::uint32_t serial_number;
    std::uint8_t address;
  };
  explicit J1939LoadcellEmulator(std::vector<Identity> cells, Clock::duration period = std::chrono::milliseconds(50));
  void receive(const mcu_comm::ChannelFrame& frame) override;
  // The address cell `index` answers from now.
  std::uint8_t address(std::size_t index) const;

 private:
  std::optional<mcu_comm::ChannelFrame> reading(std::size_t index, float weight) override;
  struct State {
    std::uint32_t serial_number;
    std::uint8_t address;
    std::optional<std::uint8_t> offered;  // accepted by J1939setAddr
    std::optional<std::uint8_t> kept;     // made to last by J1939writeParam, taken at J1939reset
  };
  std::vector<State> states_;
};

}  // namespace vardel::devtools::models
