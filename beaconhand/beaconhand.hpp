#pragma once

// beaconhand as a program: the shell's start-up (no working directory line), Redis with watching,
// and the joined group of the watcher loop, the heartbeat, the filter reloader and the advertiser.

#include <string_view>

namespace vardel::beaconhand {

inline constexpr std::string_view kProgramTarget = "beaconhand";
inline constexpr std::string_view kRedisUrl = "redis://localhost";

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::beaconhand
