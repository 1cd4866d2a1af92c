#pragma once

// The stop path: a fault the program cannot go on from (a failed version check, a log folder or log
// file that cannot be set up, a runtime that cannot be built). It is thrown, never caught on the way,
// and the program's main prints its message on standard error and exits with status 101.

#include <stdexcept>
#include <string>

namespace vardel::shell {

inline constexpr int kExitStopped = 101;

class Stop : public std::runtime_error {
 public:
  explicit Stop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void stop(const std::string& message) { throw Stop(message); }

}  // namespace vardel::shell
