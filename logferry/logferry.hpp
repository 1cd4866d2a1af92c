#pragma once

// logferry as a program: the shell's start-up, Redis and BRENIC_API_URL, then the joined group of
// the filter reloader, the watcher loop, the heartbeat and upload_to_brenic.

#include <string_view>

namespace vardel::logferry {

inline constexpr std::string_view kProgramTarget = "logferry";
inline constexpr std::string_view kRedisUrl = "redis://localhost";

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::logferry
