#pragma once

// FarmTrxProcessor: the moisture and temperature averages over one unload of the cart. Pure (no
// Asio); run_moisture_processor (moisture_tasks.hpp) feeds it from the store and writes what it
// returns.
//
//   FarmTrxProcessor p;
//   p.apply_unload_state(utils::WeightDetectionState::Unloading);   // a fresh average
//   if (auto avg = p.on_moisture(140)) write(CROP_MOISTURE_AVERAGE, *avg);   // 14.0
//
// Moisture samples are filtered with a running mean and spread (Welford, single precision): the
// first sample of an unload is taken, later ones only strictly inside mean ± spread. Samples count
// only while an unload is active and the sensor is enabled.

#include <cstdint>
#include <optional>

#include "domain/enums.hpp"

namespace vardel::rigbridge::moisture_sensor {

class FarmTrxProcessor {
 public:
  FarmTrxProcessor() = default;

  // The CROP_MOISTURE_AVERAGE to write (accepted mean ÷ 10), or nothing when the sample is ignored.
  std::optional<float> on_moisture(std::int32_t value);
  // The CROP_TEMPERATURE_AVERAGE to write (mean ÷ 10), or nothing when the sample is ignored.
  std::optional<float> on_temperature(std::int32_t value);
  // Unloading: reset and start; Loading: unchanged; Hold: stop. A repeated state does nothing.
  void apply_unload_state(utils::WeightDetectionState state);
  void set_enabled(bool enabled) noexcept { enabled_ = enabled; }
  // Clears the sums and counts (the last samples stay); logs "MS: Rest" at debug.
  void reset();

  bool active() const noexcept { return active_; }
  std::uint32_t accepted() const noexcept { return accepted_; }
  float moisture_avg() const noexcept { return moisture_avg_; }
  float temperature_avg() const noexcept { return temperature_avg_; }

 private:
  float m2_ = 0.0F;
  float mean_ = 0.0F;
  float moisture_avg_ = 0.0F;
  float temperature_avg_ = 0.0F;
  std::uint32_t accepted_ = 0;
  std::uint32_t temperature_count_ = 0;
  std::uint32_t moisture_count_ = 0;
  std::uint32_t last_moisture_ = 0;
  std::int32_t last_temperature_ = 0;
  std::optional<utils::WeightDetectionState> last_unload_state_;
  bool active_ = false;
  bool enabled_ = true;
};

}  // namespace vardel::rigbridge::moisture_sensor
