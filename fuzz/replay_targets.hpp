#pragma once

// The replay program's table of fuzz targets (fuzz/CMakeLists.txt generates it): each target's entry
// point under its own name, ended by a null name.

#include <cstddef>
#include <cstdint>

namespace vardel::fuzz {

struct ReplayTarget {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

extern const ReplayTarget kReplayTargets[];

}  // namespace vardel::fuzz
