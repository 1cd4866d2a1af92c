/*
 * Compiled here, not in the header, so VARDEL_VERSION is the library's own.
 */
#include "version.hpp"

namespace vardel {

std::string_view shared_version() noexcept { return VARDEL_VERSION; }

}  // namespace vardel
