/*
 * Turns an EventrelayError into text: the position of the held alternative picks a name from a
 * table, and the shared tagged helpers receive that name with the wrapped error.
 */
#include "eventrelay/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"
#include "text/utf8.hpp"

namespace vardel::eventrelay {

namespace {

#define VARDEL_EVENTRELAY_NAME_(name, type) std::string_view(#name),
// Expanded from the same list as the variant's alternatives, so positions match: index 2 gives
// "ApiError".
constexpr std::array kNames{VARDEL_EVENTRELAY_ERRORS(VARDEL_EVENTRELAY_NAME_)};
#undef VARDEL_EVENTRELAY_NAME_

}  // namespace

std::string FileWatchFailure::debug() const { return utils::debug_quote(message); }

std::string_view EventrelayError::variant_name() const noexcept { return kNames.at(value_.index()); }

std::string EventrelayError::display() const { return utils::tagged_display(variant_name(), value_); }

std::string EventrelayError::debug() const { return utils::tagged_debug(variant_name(), value_); }

}  // namespace vardel::eventrelay
