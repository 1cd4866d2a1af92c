#pragma once

// Small text readers shared by the modem library's parsers. Pure: no Asio.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "modem_control/modem_error.hpp"

namespace vardel::modem_control {

// The text without leading and trailing white space (blank, tab, line breaks, vertical tab, form feed).
std::string_view trim(std::string_view text) noexcept;

// The texts in their debug form as a bracketed list: ["a", "b c"].
std::string quoted_list(const std::vector<std::string>& items);

// The whole text as a finite 32-bit float: decimal or exponent form with an optional sign ("-65.5",
// "+1", ".5", "1e3"). No blanks, no hexadecimal; "NaN", "inf" and values beyond the f32 range are
// refused, since no modem value is meant to be one and they would travel on as nonsense.
std::expected<float, FloatParseError> parse_f32(std::string_view text);

// The text with the values of the JSON members "password" and "imsi" replaced by ***, wherever they
// stand (also in a reply cut short or inside an error message). Everything that reaches a log from
// the modem tools passes through here.
std::string mask_secrets(std::string_view text);

// At most the first `limit` bytes of what a tool printed (cut at a character's start), followed by
// "... (N bytes)" when cut: what a line quotes of an answer that may be of any size.
inline constexpr std::size_t kPreviewBytes = 200;
std::string preview(std::string_view text, std::size_t limit = kPreviewBytes);

}  // namespace vardel::modem_control
