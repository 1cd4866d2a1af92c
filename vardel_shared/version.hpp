#pragma once

#include <string_view>

namespace vardel {

// The version compiled into the shared library itself. Programs compare it with their own
// VARDEL_VERSION at start-up so that a half-finished update (new program, old library) is noticed.
std::string_view shared_version() noexcept;

}  // namespace vardel
