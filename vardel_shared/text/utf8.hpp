#pragma once

// UTF-8 checks and the lossy decoding used wherever outside bytes become text (command output,
// HTTP bodies, JSON strings, log lines). By default each maximal invalid subpart becomes one U+FFFD,
// as the Unicode standard recommends; the log outputs replace every invalid byte instead.

#include <cstddef>
#include <string>
#include <string_view>

namespace vardel::utils {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// How the bytes of an invalid sequence are replaced.
enum class Utf8Replacement {
  MaximalSubpart,  // one U+FFFD for each maximal invalid subpart ("\xE2\x82" gives one)
  EachByte,        // one U+FFFD for each invalid byte ("\xE2\x82" gives two)
};

// What stands at the front of a text: a well-formed sequence of `length` bytes (no overlong forms,
// no surrogates, nothing past U+10FFFF), or, when `valid` is false, a maximal invalid subpart of
// `length` bytes (at least 1).
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
// `bytes` must not be empty.
Utf8Sequence utf8_sequence_at(std::string_view bytes) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the bytes with every invalid sequence replaced by U+FFFD as `mode` says.
void append_utf8_lossy(std::string& out, std::string_view bytes,
                       Utf8Replacement mode = Utf8Replacement::MaximalSubpart);

// Appends the sequence at the front of `bytes` (not empty): copied when valid, otherwise replaced as
// `mode` says. Returns how many bytes of `bytes` it took.
std::size_t append_utf8_sequence(std::string& out, std::string_view bytes, Utf8Replacement mode);

// The bytes with every invalid sequence replaced by U+FFFD (returned unchanged when valid).
std::string utf8_lossy(std::string_view bytes, Utf8Replacement mode = Utf8Replacement::MaximalSubpart);

// The text in double quotes with backslash escapes for quotes, backslashes and control characters
// ("\n", "\r", "\t", "\0", "\u{1b}"): the debug form of a text in log lines and error messages.
std::string debug_quote(std::string_view text);

}  // namespace vardel::utils
