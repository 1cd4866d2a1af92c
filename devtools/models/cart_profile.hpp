#pragma once

// The total weight of a grain cart over one cycle that repeats, for the emulated load cells of
// mcu-sim: EMPTY for REST seconds (driving back to the combine), up to FULL over LOAD seconds (the
// combine unloads into the cart), FULL for HOLD seconds (driving to the truck), down to EMPTY over
// UNLOAD seconds (the cart's auger fills the truck).
//
// The default is a cart as the detection sees it on a farm: 10 t at a combine's unloading rate
// (125 kg/s), 40 s to empty it into a truck (250 kg/s), and each pause longer than the development
// settings' UNLOAD_FSM_TIMEOUT (30 s) plus the few seconds the filtered rate takes to fall below the
// end rate: the detection ends a load or an unload only after that time-out without change, so a
// pause shorter than it runs the end of one phase into the next.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vardel::devtools::models {

enum class CartPhase : std::uint8_t { Rest, Load, Hold, Unload };

inline std::optional<CartPhase> cart_phase_named(std::string_view name) {
  if (name == "rest") return CartPhase::Rest;
  if (name == "load") return CartPhase::Load;
  if (name == "hold") return CartPhase::Hold;
  if (name == "unload") return CartPhase::Unload;
  return std::nullopt;
}

struct CartProfile {
  double empty = 2000.0;
  double full = 12000.0;
  double load_s = 80.0;
  double hold_s = 45.0;
  double unload_s = 40.0;
  double rest_s = 45.0;

  double cycle_s() const { return rest_s + load_s + hold_s + unload_s; }

  // Seconds from the start of a cycle to the start of `phase`.
  double start_of(CartPhase phase) const {
    switch (phase) {
      case CartPhase::Rest:
        return 0.0;
      case CartPhase::Load:
        return rest_s;
      case CartPhase::Hold:
        return rest_s + load_s;
      case CartPhase::Unload:
        return rest_s + load_s + hold_s;
    }
    return 0.0;
  }

  // The weight t seconds after the start (the cycle begins with its rest).
  double at(double t) const {
    const double cycle = cycle_s();
    if (!(cycle > 0.0)) return empty;
    t = std::fmod(t, cycle);
    if (t < rest_s) return empty;
    t -= rest_s;
    if (t < load_s) return empty + (full - empty) * t / load_s;
    t -= load_s;
    if (t < hold_s) return full;
    t -= hold_s;
    return full - (full - empty) * t / unload_s;
  }
};

// A time in every cycle when the load cells fall silent (a CAN bus that drops out for a moment on a
// machine in a field): `for_s` seconds from `at_s` seconds into `phase`. A silence may run past the
// end of its phase, and past the end of the cycle into the next one.
struct CartSilence {
  CartPhase phase = CartPhase::Unload;
  double at_s = 0.0;
  double for_s = 0.0;

  bool covers(const CartProfile& profile, double t) const {
    if (!(for_s > 0.0)) return false;
    const double first = profile.start_of(phase) + at_s;
    if (t < first) return false;  // no silence before the first one
    const double cycle = profile.cycle_s();
    const double since = cycle > 0.0 ? std::fmod(t - first, cycle) : t - first;
    return since < for_s;
  }
};

}  // namespace vardel::devtools::models
