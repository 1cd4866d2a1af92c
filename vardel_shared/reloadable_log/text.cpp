/*
 * Passes text on to the shared UTF-8 and JSON helpers with kLogUtf8Replacement filled in, so
 * callers here cannot differ in how they replace invalid bytes.
 */
#include "reloadable_log/text.hpp"

#include "formats/json.hpp"

namespace vardel::reloadable_log {

void append_sanitized_utf8(std::string& out, std::string_view text) {
  utils::append_utf8_lossy(out, text, kLogUtf8Replacement);
}

std::string sanitize_utf8(std::string_view text) { return utils::utf8_lossy(text, kLogUtf8Replacement); }

void append_json_string(std::string& out, std::string_view text) {
  utils::append_json_string(out, text, kLogUtf8Replacement);
}

}  // namespace vardel::reloadable_log
