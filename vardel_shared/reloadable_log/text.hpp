#pragma once

// Text helpers shared by the log outputs and the data-log writer. Log messages and data-log values
// carry outside bytes (Redis values, HTTP bodies, MCU text): nothing here may fail on them.
// The work is done by text/utf8 and formats/json; what is the logs' own is that every invalid byte
// becomes its own U+FFFD ("\xE2\x82" gives two), where other outputs replace each maximal invalid
// subpart by one.

#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace vardel::reloadable_log {

using utils::is_valid_utf8;

// How the log outputs replace invalid UTF-8.
inline constexpr utils::Utf8Replacement kLogUtf8Replacement = utils::Utf8Replacement::EachByte;

// Appends text with every invalid UTF-8 byte replaced by U+FFFD.
void append_sanitized_utf8(std::string& out, std::string_view text);
std::string sanitize_utf8(std::string_view text);

// Appends text as a JSON string (with its quotes): '"', '\\' and the control characters escaped the
// usual way (\b \f \n \r \t, others as \u00XX), invalid UTF-8 bytes replaced by U+FFFD, all else as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vardel::reloadable_log
