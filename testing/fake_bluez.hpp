#pragma once

// The BlueZ stand-in lives with the device models in devtools/models/; tests use this name.
#include "devtools/models/fake_bluez.hpp"

namespace vardel::testing {
using FakeBluez = devtools::models::FakeBluez;
}  // namespace vardel::testing
