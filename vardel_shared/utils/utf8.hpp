#pragma once

// UTF-8 checks and the lossy decoding used wherever outside bytes become text (command output,
// HTTP bodies): each maximal invalid subpart becomes one U+FFFD, as the Unicode standard recommends.

#include <string>
#include <string_view>

namespace vardel::utils {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes with every invalid sequence replaced by U+FFFD (returned unchanged when valid).
std::string utf8_lossy(std::string_view bytes);

// The text in double quotes with backslash escapes for quotes, backslashes and control characters
// ("\n", "\r", "\t", "\0", "\u{1b}"): the debug form of a text in log lines and error messages.
std::string debug_quote(std::string_view text);

}  // namespace vardel::utils
