/*
 * Smooths a noisy weight signal, giving up speed for steadiness as the noise grows. Each sample
 * feeds the two envelope chains, whose distance apart is smoothed into a noise figure and mapped
 * to a confidence level. That level sets the averaging factor applied to the delayed sample, and
 * the change in the average over the elapsed time gives a smoothed rate. The order inside
 * SmartFilter::step matters, since later stages use results of the same step.
 */
#include "weight/filters.hpp"

#include <cmath>
#include <cstdint>

#include "reloadable_log/log.hpp"
#include "numbers/math.hpp"
#include "numbers/saturating_cast.hpp"

namespace vardel::weight {

using utils::ConfidenceLevel;

MonoNow system_mono_now() {
  return [] { return MonoClock::now(); };
}

float AccelAsymEmaFilter::step(float x) noexcept {
  // Equality is fast in both orientations; a NaN sample compares false both ways and goes slow.
  const bool fast = inverted ? (x <= value) : (x >= value);
  if (fast) {
    value = utils::ema(alpha_max, x, value);
    // Shrinks the slow factor again; the clamp below stops it at alpha_min.
    alpha = alpha * (1.0f - decel);
  } else {
    // The current factor is used first and grown afterwards, so a run of slow steps from 0.12 with
    // accel 0.09 uses 0.12, then 0.1308.
    value = utils::ema(alpha, x, value);
    alpha = alpha * (1.0f + accel);
  }
  // Rounding can hold the value for a step: 4 with sample 0 and alpha 0.12 gives 3.52, back to 4;
  // the next step's 0.1308 gives 3.48, so 3.
  value = std::round(value);  // halves away from zero
  if (alpha > alpha_max) {
    alpha = alpha_max;
  } else if (alpha < alpha_min) {
    alpha = alpha_min;
  }
  return value;
}

float VariableEmaFilter::step(float x) noexcept {
  value = utils::ema(alpha, x, value);
  return value;
}

ConfidenceLevel determine_confidence(float noise) noexcept {
  // Truncation puts 199.9 in the Max band, while 200 is already VeryHigh. A negative figure also
  // lands in Max.
  const std::int32_t n = utils::saturating_cast<std::int32_t>(noise);
  if (n < 200) return ConfidenceLevel::Max;
  if (n < 400) return ConfidenceLevel::VeryHigh;
  if (n < 600) return ConfidenceLevel::High;
  if (n < 800) return ConfidenceLevel::Moderate;
  if (n < 1000) return ConfidenceLevel::Low;
  if (n < 2000) return ConfidenceLevel::VeryLow;
  return ConfidenceLevel::Min;
}

float seconds_f32(MonoClock::duration d) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

namespace {

AccelAsymEmaFilter asym(float alpha, float accel, float decel, bool inverted) {
  // The starting factor is also the floor, so alpha never falls below it.
  return AccelAsymEmaFilter{.value = 0.0f,
                            .alpha = alpha,
                            .alpha_max = 1.0f,
                            .alpha_min = alpha,
                            .accel = accel,
                            .decel = decel,
                            .inverted = inverted};
}

}  // namespace

FilterChain<AccelAsymEmaFilter> SmartFilter::default_upper_chain() {
  return FilterChain<AccelAsymEmaFilter>::make(asym(0.12f, 0.09f, 0.2f, false), 3);
}
FilterChain<AccelAsymEmaFilter> SmartFilter::default_lower_chain() {
  return FilterChain<AccelAsymEmaFilter>::make(asym(0.12f, 0.09f, 0.2f, true), 3);
}
FilterChain<AccelAsymEmaFilter> SmartFilter::default_noise_chain() {
  // A decel of 1 zeroes alpha on a fast step and the clamp restores 0.04, so a rise in noise
  // restarts the decay at its slowest.
  return FilterChain<AccelAsymEmaFilter>::make(asym(0.04f, 0.025f, 1.0f, false), 2);
}
FilterChain<VariableEmaFilter> SmartFilter::default_ema_chain() {
  // This alpha is only a starting value: SmartFilter::step overwrites it before the chain first
  // runs.
  return FilterChain<VariableEmaFilter>::make(VariableEmaFilter{.value = 0.0f, .alpha = 0.11f}, 4);
}
FilterChain<DelayFilter> SmartFilter::default_delay_chain(float initial) {
  return FilterChain<DelayFilter>::make(DelayFilter{.value = initial}, 4);
}

SmartFilter::SmartFilter(Parts parts, MonoNow now)
    : upper_chain_(parts.upper_chain ? std::move(*parts.upper_chain) : default_upper_chain()),
      lower_chain_(parts.lower_chain ? std::move(*parts.lower_chain) : default_lower_chain()),
      noise_chain_(parts.noise_chain ? std::move(*parts.noise_chain) : default_noise_chain()),
      ema_chain_(parts.ema_chain ? std::move(*parts.ema_chain) : default_ema_chain()),
      delay_chain_(parts.delay_chain ? std::move(*parts.delay_chain)
                                     : default_delay_chain(parts.initial.value_or(0.0f))),
      now_(now ? std::move(now) : system_mono_now()),
      last_iteration_(now_()) {}

float SmartFilter::step(float x) {
  if (log::enabled(log::Level::Trace, kFiltersTarget)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - last_iteration_);
    LOG_TRACE(kFiltersTarget, "Running Smart Filter ({}ms since last iteration)", elapsed.count());
  }
  noise_upper_limit_ = upper_chain_.step(x);
  noise_lower_limit_ = lower_chain_.step(x);
  noise_ = noise_chain_.step(std::fabs(noise_upper_limit_ - noise_lower_limit_));
  confidence_ = determine_confidence(noise_);
  // Must be saved before the new average replaces it, as the derivative below needs both.
  previous_weight_ = filtered_weight_;
  const float delayed = delay_chain_.step(x);
  // The confidence comes from the newest sample but the factor is applied to an older one, so the
  // average has already slowed down when a disturbance reaches it.
  ema_chain_.update_alpha(utils::decimal(confidence_));
  filtered_weight_ = ema_chain_.step(delayed);
  const MonoClock::time_point now = now_();
  const float dt = seconds_f32(now - last_iteration_);
  const float derivative = (filtered_weight_ - previous_weight_) / dt;
  last_iteration_ = now;
  rate_ = utils::ema(rate_alpha_, derivative, rate_);
  return filtered_weight_;
}

void SmartFilter::preload(float x) noexcept {
  upper_chain_.flood(x);
  lower_chain_.flood(x);
  // With the noise factors at 0.04, a first step of zero width takes the two stages to 960 and
  // 998, which is Low confidence.
  noise_chain_.flood(1000.0f);
  delay_chain_.flood(x);
  ema_chain_.flood(x);
  filtered_weight_ = x;
  previous_weight_ = x;
}

}  // namespace vardel::weight
