#pragma once

// tunnelplan as a program: banner, working directory, Redis, CLOUD_API_URL, then configure_frp
// raced against the filter reloader; the program ends when the steps end (no watcher loop, no
// heartbeat).

#include <string_view>

namespace vardel::tunnelplan {

inline constexpr std::string_view kRedisUrl = "redis://localhost";
inline constexpr std::string_view kHostwardenUrl = "http://localhost:2470";

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::tunnelplan
