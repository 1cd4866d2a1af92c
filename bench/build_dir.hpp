#pragma once

// The build folder a benchmark runs from (build/<preset>/bench/<benchmark>), or VARDEL_BUILD_DIR
// when it is set. It is also put into VARDEL_BUILD_DIR, where the Sandbox finds its helpers: call it
// before the first sandbox is made.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

namespace vardel::bench {

inline std::filesystem::path build_dir() {
  if (const char* dir = std::getenv("VARDEL_BUILD_DIR")) return dir;
  const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  ::setenv("VARDEL_BUILD_DIR", dir.c_str(), 0);
  return dir;
}

}  // namespace vardel::bench
