#pragma once

// farmmirror as a program: the shell's start-up with its Redis step and the joined group around
// the supervisor.

#include <string_view>

namespace vardel::farmmirror {

inline constexpr std::string_view kProgramTarget = "farmmirror";
inline constexpr std::string_view kRedisUrl = "redis://localhost";
inline constexpr std::string_view kFarmManagementUrl = "http://localhost:7650";

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::farmmirror
