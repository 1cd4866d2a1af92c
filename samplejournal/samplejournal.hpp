#pragma once

// samplejournal as a program: the shell's start-up, the string-keyed store on Redis with watching,
// then the joined group of the filter reloader, the watcher loop, the heartbeat and run_loggers.

#include <string_view>

namespace vardel::samplejournal {

inline constexpr std::string_view kRedisUrl = "redis://localhost";

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::samplejournal
