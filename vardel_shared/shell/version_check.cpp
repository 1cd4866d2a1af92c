/*
 * Compares the calling program's version with the shared library's and, when they differ, stops
 * the program with a message that shows both.
 */
#include "shell/version_check.hpp"

#include "reloadable_log/text.hpp"
#include "errors/stop.hpp"
#include "version.hpp"

namespace vardel::shell {

std::string version_mismatch_message(std::string_view program_version, std::string_view library_version) {
  std::string message = "assertion `left == right` failed\n  left: ";
  reloadable_log::append_json_string(message, program_version);
  message += "\n right: ";
  reloadable_log::append_json_string(message, library_version);
  return message;
}

void assert_shared_version_matches(std::string_view version) {
  const std::string_view library = vardel::shared_version();
  // The message is built on a mismatch only, so matching versions cost one comparison.
  if (version != library) stop(version_mismatch_message(version, library));
}

}  // namespace vardel::shell
