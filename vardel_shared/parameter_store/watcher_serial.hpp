#pragma once

#include <cstdint>

namespace vardel::parameter_store::detail {

// A number no other watcher of the process (of either store) has had: names a watcher in the log's
// repeat counting, where an address could be taken by a newer watcher.
std::uint64_t next_watcher_serial() noexcept;

}  // namespace vardel::parameter_store::detail
