#pragma once

#include <string>
#include <string_view>

namespace vardel::shell {

// The equality-assertion message naming both versions:
//   assertion `left == right` failed
//     left: "2026.2.0"
//    right: "2026.3.1"
std::string version_mismatch_message(std::string_view program_version, std::string_view library_version);

// Returns when version (the calling program's own, compiled into it) equals the version of the
// shared library it runs with (vardel::shared_version()); otherwise stops the program (shell::Stop,
// exit status 101) with version_mismatch_message. Catches a half-finished update: new program, old
// library or the reverse.
void assert_shared_version_matches(std::string_view version);

}  // namespace vardel::shell
