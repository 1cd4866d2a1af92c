#pragma once

// fixcaster as a program: the shell's start-up with its Redis step, CLOUD_API_URL read once, and
// the joined group around the live task and the drainer.

#include <string_view>

namespace vardel::fixcaster {

inline constexpr std::string_view kProgramTarget = "fixcaster";
inline constexpr std::string_view kRedisUrl = "redis://localhost";

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::fixcaster
