#pragma once

// The simulated MCU lives with the other device models in devtools/models/; tests keep this name.
#include "devtools/models/simulated_mcu.hpp"

namespace vardel::testing {
using SimulatedMcu = devtools::models::SimulatedMcu;
}  // namespace vardel::testing
