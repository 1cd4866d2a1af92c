/*
 * Keeps running averages of moisture and temperature for one unload and returns the value to store
 * after each counted sample. apply_unload_state opens and closes the window in which samples
 * count, and clears the sums when it opens. Moisture has two means: one over every counted sample,
 * which sets the band, and one over the samples inside it.
 */
#include "rigbridge/moisture_sensor/farm_trx_processor.hpp"

#include <cmath>

#include "reloadable_log/log.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"

namespace vardel::rigbridge::moisture_sensor {

std::optional<float> FarmTrxProcessor::on_moisture(std::int32_t value) {
  if (!active_ || !enabled_) return std::nullopt;
  const auto raw = static_cast<std::uint32_t>(value);
  const float x = static_cast<float>(raw);
  const bool first = moisture_count_ == 0;
  const std::uint32_t n = moisture_count_ + 1;
  moisture_count_ = n;
  last_moisture_ = raw;
  const float nf = static_cast<float>(n);
  const float d = x - mean_;
  mean_ = mean_ + d / nf;
  m2_ = m2_ + d * (x - mean_);
  const float s = std::sqrt(m2_ / nf);
  // The first sample needs its own case, as its spread is 0. After 140, a sample of 150 gives mean
  // 145, m2 50 and s 5; 150 < 150 fails, so the average stays 14.0.
  if (first || (mean_ - s < x && x < mean_ + s)) {
    accepted_ += 1;
    moisture_avg_ = moisture_avg_ + (x - moisture_avg_) / static_cast<float>(accepted_);
  }
  return moisture_avg_ / 10.0F;
}

std::optional<float> FarmTrxProcessor::on_temperature(std::int32_t value) {
  if (!active_ || !enabled_) return std::nullopt;
  const float x = static_cast<float>(value);
  const std::uint32_t n = temperature_count_ + 1;
  temperature_count_ = n;
  last_temperature_ = value;
  const float nf = static_cast<float>(n);
  temperature_avg_ = x / nf + temperature_avg_ * (nf - 1.0F) / nf;
  return temperature_avg_ / 10.0F;
}

void FarmTrxProcessor::apply_unload_state(utils::WeightDetectionState state) {
  if (last_unload_state_ == state) return;
  last_unload_state_ = state;
  switch (state) {
    case utils::WeightDetectionState::Unloading:
      reset();
      active_ = true;
      break;
    // Remembered but otherwise ignored, so Unloading, Loading, Unloading resets twice.
    case utils::WeightDetectionState::Loading:
      break;
    case utils::WeightDetectionState::Hold:
      active_ = false;
      break;
  }
}

void FarmTrxProcessor::reset() {
  LOG_DEBUG(main_mcu_comm::kLogTarget, "MS: Rest");
  m2_ = 0.0F;
  mean_ = 0.0F;
  moisture_avg_ = 0.0F;
  temperature_avg_ = 0.0F;
  accepted_ = 0;
  temperature_count_ = 0;
  moisture_count_ = 0;
}

}  // namespace vardel::rigbridge::moisture_sensor
