/*
 * Builds the errors that carry the path or facility concerned, and renders an error as its
 * variant's name around the texts stored when it was made.
 */
#include "logferry/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"
#include "text/utf8.hpp"

namespace vardel::logferry {

namespace {

#define VARDEL_LOGFERRY_NAME_(name) std::string_view(#name),
// Indexed by Kind's value: the enum expands the same list in the same order, so IoError, value 3,
// finds the fourth name.
constexpr std::array kNames{VARDEL_LOGFERRY_ERRORS(VARDEL_LOGFERRY_NAME_)};
#undef VARDEL_LOGFERRY_NAME_

}  // namespace

LogferryError LogferryError::file_watch(const utils::IoError& e, std::string_view about) {
  return {Kind::FileWatchError, fmt::format("{}: {}", e.display(), utils::debug_quote(about)),
          fmt::format("{}, {}", e.debug(), utils::debug_quote(about))};
}

LogferryError LogferryError::io(const utils::IoError& e, std::string_view about) {
  return {Kind::IoError, fmt::format("{}: {}", e.display(), utils::debug_quote(about)),
          fmt::format("{}, {}", e.debug(), utils::debug_quote(about))};
}

// A value outside the enum makes at() throw, which noexcept turns into termination.
std::string_view LogferryError::kind_name(Kind kind) noexcept { return kNames.at(static_cast<std::size_t>(kind)); }

std::string LogferryError::display() const { return utils::tagged_display(kind_name(kind_), inner_display_); }

std::string LogferryError::debug() const { return utils::tagged_debug(kind_name(kind_), inner_debug_); }

}  // namespace vardel::logferry
