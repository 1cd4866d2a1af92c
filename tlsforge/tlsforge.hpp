#pragma once

// tlsforge as a program: after the logging set-up the installation mode may end the process (0 or
// 2); otherwise the renewal mode: banner, working directory, Redis, CLOUD_API_URL, and the joined
// group of the renewal loop and the filter reloader (no watcher loop, no heartbeat).

#include <string>
#include <string_view>
#include <vector>

namespace vardel::tlsforge {

inline constexpr std::string_view kProgramTarget = "tlsforge";
inline constexpr std::string_view kRedisUrl = "redis://localhost";
inline constexpr std::string_view kHostwardenUrl = "http://localhost:2470";

// The whole program with its arguments (argv[1..]); returns the exit status.
int run_program(std::vector<std::string> args);

}  // namespace vardel::tlsforge
