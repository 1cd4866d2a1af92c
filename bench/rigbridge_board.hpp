#pragma once

// What the benchmarks of rigbridge against mcu-sim share: the build folder they run from, the
// development settings seeded as ./run.sh seeds them, and a process's CPU time (proc_stat.hpp).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/build_dir.hpp"
#include "bench/proc_stat.hpp"
#include "testing/redis_server.hpp"

namespace vardel::bench {

// The checked-in development settings, written as ./run.sh writes them (SET ... NX).
inline void seed(const testing::RedisServer& redis, const std::filesystem::path& source) {
  std::ifstream settings(source / "devtools" / "mcu-sim" / "dev_settings.txt");
  std::string line;
  while (std::getline(settings, line)) {
    const auto space = line.find(' ');
    if (line.empty() || line.starts_with('#') || space == std::string::npos) continue;
    redis.command({"SET", line.substr(0, space), line.substr(space + 1), "NX"});
  }
}

}  // namespace vardel::bench
