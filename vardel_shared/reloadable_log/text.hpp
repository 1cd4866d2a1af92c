#pragma once

// Text helpers shared by the log outputs and the data-log writer. Log messages and data-log values
// carry outside bytes (Redis values, HTTP bodies, MCU text): nothing here may fail on them.

#include <string>
#include <string_view>

namespace vardel::reloadable_log {

bool is_valid_utf8(std::string_view text) noexcept;

// Appends text with every invalid UTF-8 sequence replaced by U+FFFD.
void append_sanitized_utf8(std::string& out, std::string_view text);
std::string sanitize_utf8(std::string_view text);

// Appends text as a JSON string (with its quotes): '"', '\\' and the control characters escaped the
// usual way (\b \f \n \r \t, others as \u00XX), invalid UTF-8 replaced by U+FFFD, all else as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vardel::reloadable_log
