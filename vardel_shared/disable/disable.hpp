#pragma once

// The per-task disable switch. DISABLE lists task names separated by spaces, commas or semicolons;
// every switchable task asks is_disabled with its own name first and, when it is listed, logs
// "Returning early because <name> is disabled." at WARN and ends successfully.

#include <string>
#include <string_view>
#include <vector>

namespace vardel::disable {

inline constexpr const char* kDisableVar = "DISABLE";
// Longest DISABLE value read; a longer one (or one that is not UTF-8 text) counts as empty.
inline constexpr std::size_t kMaxDisableBytes = 64 * 1024;

// The pieces of a DISABLE value, split at every space, comma and semicolon. Two separators in a row
// leave an empty piece, which matches no task.
std::vector<std::string> split_disable_list(std::string_view value);

// True when name is one of the pieces of DISABLE, compared exactly (case matters). DISABLE is read
// once, on the first call from any thread; later changes of the environment are not seen.
bool is_disabled(std::string_view name);

// The switch as every task uses it: when name is disabled, logs at WARN on target
// "Returning early because <name> is disabled." and returns true.
bool returning_early(std::string_view name, std::string_view target);

}  // namespace vardel::disable
