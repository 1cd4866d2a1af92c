#pragma once

// The smart filter: a noise-adaptive smoothing of the cart weight.
//
// Two envelope chains (upper and lower) follow the raw signal, the smoothed width between them is a
// noise figure, the noise figure picks a ConfidenceLevel, and that level (as a fraction) is the
// smoothing factor of a four-stage exponential average that works on the input delayed by four
// samples. All arithmetic is single precision with no fused multiply-add (the build has
// -ffp-contract=off), so the same inputs give the same bits on every target.
//
// Plain computation: no I/O, no locks, no allocation after construction (chains never change size).
// Stages are used through their concrete types only (the Filter concept, no virtual dispatch).

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "domain/enums.hpp"

namespace vardel::weight {

inline constexpr std::string_view kFiltersTarget = "weight::filters";

// The monotonic clock the smart filter measures its step interval with (injected: tests and the
// replay drive it by hand).
using MonoClock = std::chrono::steady_clock;
using MonoNow = std::function<MonoClock::time_point()>;
MonoNow system_mono_now();

// step: one sample in, one sample out, updating the state; preload: the state after a long constant
// input of v.
template <class F>
concept Filter = requires(F& f, float x) {
  { f.step(x) } -> std::same_as<float>;
  f.preload(x);
};

// Asymmetric exponential average whose factor accelerates in the slow direction. Not inverted: it
// follows every rise (or an equal sample) with alpha_max and decays towards a fall with a factor that
// grows by `accel` per step; inverted, the same for falls. Values are rounded to whole numbers.
struct AccelAsymEmaFilter {
  float value = 0.0f;
  float alpha = 0.0f;
  float alpha_max = 1.0f;
  float alpha_min = 0.0f;
  float accel = 0.0f;
  float decel = 0.0f;
  bool inverted = false;

  float step(float x) noexcept;
  void preload(float v) noexcept { value = v; }
  bool operator==(const AccelAsymEmaFilter&) const = default;
};

// Plain exponential average with a factor set from outside.
struct VariableEmaFilter {
  float value = 0.0f;
  float alpha = 0.0f;

  float step(float x) noexcept;
  void preload(float v) noexcept { value = v; }
  bool operator==(const VariableEmaFilter&) const = default;
};

// One-sample delay.
struct DelayFilter {
  float value = 0.0f;

  float step(float x) noexcept {
    const float out = value;
    value = x;
    return out;
  }
  void preload(float v) noexcept { value = v; }
  bool operator==(const DelayFilter&) const = default;
};

static_assert(Filter<AccelAsymEmaFilter> && Filter<VariableEmaFilter> && Filter<DelayFilter>);

// An ordered list of stages of one type; each stage's output is the next one's input.
template <Filter T>
class FilterChain {
 public:
  // `count` copies of `stage`.
  static FilterChain make(const T& stage, std::size_t count) { return FilterChain(std::vector<T>(count, stage)); }
  explicit FilterChain(std::vector<T> stages) : stages_(std::move(stages)) {}

  // The last stage's output (x itself for an empty chain).
  float step(float x) noexcept {
    for (T& stage : stages_) x = stage.step(x);
    return x;
  }
  // Every stage preloaded with v.
  void flood(float v) noexcept {
    for (T& stage : stages_) stage.preload(v);
  }
  // Sets the factor of every stage (variable-EMA chains only).
  void update_alpha(float alpha) noexcept requires std::same_as<T, VariableEmaFilter> {
    for (T& stage : stages_) stage.alpha = alpha;
  }

  const std::vector<T>& stages() const noexcept { return stages_; }
  bool operator==(const FilterChain&) const = default;

 private:
  std::vector<T> stages_;
};

// The confidence a noise figure stands for (truncated to an integer first; NaN counts as 0).
utils::ConfidenceLevel determine_confidence(float noise) noexcept;

class SmartFilter {
 public:
  // Every part left out is built from the defaults; `initial` fills only the default delay chain.
  // The clock defaults to the steady clock; its reading now is the first step's reference.
  struct Parts {
    std::optional<FilterChain<AccelAsymEmaFilter>> upper_chain;
    std::optional<FilterChain<AccelAsymEmaFilter>> lower_chain;
    std::optional<FilterChain<AccelAsymEmaFilter>> noise_chain;
    std::optional<FilterChain<VariableEmaFilter>> ema_chain;
    std::optional<FilterChain<DelayFilter>> delay_chain;
    std::optional<float> initial;
  };
  explicit SmartFilter(Parts parts = {}, MonoNow now = {});
  static SmartFilter make(Parts parts = {}, MonoNow now = {}) { return SmartFilter(std::move(parts), std::move(now)); }

  // The default stages.
  static FilterChain<AccelAsymEmaFilter> default_upper_chain();
  static FilterChain<AccelAsymEmaFilter> default_lower_chain();
  static FilterChain<AccelAsymEmaFilter> default_noise_chain();
  static FilterChain<VariableEmaFilter> default_ema_chain();
  static FilterChain<DelayFilter> default_delay_chain(float initial = 0.0f);

  // One sample (the cart weight in kg) in; the new filtered weight out.
  float step(float x);
  // Seeds the envelopes, delay and average with x and restarts the noise figure high (1000), so the
  // confidence stays low until the noise has decayed. Confidence, limits, noise, rate, the stages'
  // factors and the step clock are left alone.
  void preload(float x) noexcept;

  float filtered_weight() const noexcept { return filtered_weight_; }
  float noise() const noexcept { return noise_; }
  float noise_lower_limit() const noexcept { return noise_lower_limit_; }
  float noise_upper_limit() const noexcept { return noise_upper_limit_; }
  float rate() const noexcept { return rate_; }
  float previous_weight() const noexcept { return previous_weight_; }
  utils::ConfidenceLevel confidence() const noexcept { return confidence_; }

  const FilterChain<AccelAsymEmaFilter>& upper_chain() const noexcept { return upper_chain_; }
  const FilterChain<AccelAsymEmaFilter>& lower_chain() const noexcept { return lower_chain_; }
  const FilterChain<AccelAsymEmaFilter>& noise_chain() const noexcept { return noise_chain_; }
  const FilterChain<VariableEmaFilter>& ema_chain() const noexcept { return ema_chain_; }
  const FilterChain<DelayFilter>& delay_chain() const noexcept { return delay_chain_; }
  MonoClock::time_point last_iteration() const noexcept { return last_iteration_; }

 private:
  FilterChain<AccelAsymEmaFilter> upper_chain_;
  FilterChain<AccelAsymEmaFilter> lower_chain_;
  FilterChain<AccelAsymEmaFilter> noise_chain_;
  FilterChain<VariableEmaFilter> ema_chain_;
  FilterChain<DelayFilter> delay_chain_;
  MonoNow now_;
  MonoClock::time_point last_iteration_;
  utils::ConfidenceLevel confidence_ = utils::ConfidenceLevel::None;
  float noise_upper_limit_ = 0.0f;
  float noise_lower_limit_ = 0.0f;
  float noise_ = 0.0f;
  float filtered_weight_ = 0.0f;
  float previous_weight_ = 0.0f;
  float rate_ = 0.0f;
  float rate_alpha_ = 0.062f;
};

// A duration in seconds as f32: whole seconds plus nanoseconds / 1e9, each converted to f32 first.
float seconds_f32(MonoClock::duration d) noexcept;

}  // namespace vardel::weight
