/*
 * Turns a WeightError into text by visiting the source error it carries. The variant index picks
 * the prefix from a table, and an overload chosen by the source's type supplies the rest. The
 * display form joins the two with a colon, the debug form puts the source in parentheses.
 */
#include "weight/error.hpp"

#include <array>
#include <string_view>

namespace vardel::weight {

namespace {

// Display prefix and debug name per variant, in the order of Kind.
constexpr std::array<std::string_view, 3> kDisplay{"ParameterStoreError", "AsyncTaskError", "ParseError"};
// Indexed by kind(), so a new variant needs its entry at the matching position in both tables.
constexpr std::array<std::string_view, 3> kDebug{"ParameterStoreError", "RecvError", "ParseError"};

std::string source_display(const parameter_store::ParameterStoreError& e) { return e.display(); }
std::string source_display(const async::RecvError& e) { return e.text(); }
std::string source_display(const EnumParseError& e) { return e.text; }

std::string source_debug(const parameter_store::ParameterStoreError& e) { return e.debug(); }
std::string source_debug(const async::RecvError& e) { return e.text(); }
// A parse text of abc ends up as ParseError("abc").
std::string source_debug(const EnumParseError& e) { return fmt::format("\"{}\"", e.text); }

}  // namespace

std::string WeightError::display() const {
  return std::visit(
      [this](const auto& source) {
        return fmt::format("{}: {}", kDisplay[static_cast<std::size_t>(kind())], source_display(source));
      },
      value_);
}

std::string WeightError::debug() const {
  return std::visit(
      [this](const auto& source) {
        return fmt::format("{}({})", kDebug[static_cast<std::size_t>(kind())], source_debug(source));
      },
      value_);
}

}  // namespace vardel::weight
