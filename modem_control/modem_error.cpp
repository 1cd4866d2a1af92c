/*
 * Turns a ModemError into its display and debug texts and recognises the error that means the
 * modem is gone. std::visit hands the held payload to an overload chosen by its type, and the
 * variant name is put in front.
 */
#include "modem_control/modem_error.hpp"

#include "text/utf8.hpp"

namespace vardel::modem_control {

namespace {

std::string payload_display(const TextError& e) { return e.text; }
std::string payload_display(const utils::JsonError& e) { return e.to_string(); }
std::string payload_display(const FloatParseError& e) { return e.message; }
std::string payload_display(const DateParseError& e) { return e.message; }
std::string payload_display(const utils::IoError& e) { return e.display(); }
// Never held, but std::visit needs an overload for every alternative of the variant.
std::string payload_display(const std::monostate&) { return {}; }

std::string payload_debug(const utils::IoError& e) { return e.debug(); }
std::string payload_debug(const utils::JsonError& e) {
  return fmt::format("Error({})", utils::debug_quote(e.to_string()));
}
// Catches the payloads without an overload of their own above and quotes their display text.
template <class T>
std::string payload_debug(const T& e) {
  return utils::debug_quote(payload_display(e));
}

// Expanded from the same list as the variant, so entry i names alternative i; reordering the list
// moves both together.
constexpr std::string_view kVariantNames[] = {
#define MODEM_ERROR(Variant, factory, Payload) #Variant,
#include "modem_control/modem_error.def"
#undef MODEM_ERROR
};

}  // namespace

std::string_view ModemError::variant_name() const noexcept {
  const std::size_t index = value_.index();
  // The closing monostate has no name, so its index equals the array size and gives
  // "UnknownError".
  return index < std::size(kVariantNames) ? kVariantNames[index] : std::string_view("UnknownError");
}

std::string ModemError::display() const {
  return std::visit([this](const auto& p) { return fmt::format("{}: {}", variant_name(), payload_display(p)); },
                    value_);
}

std::string ModemError::debug() const {
  return std::visit([this](const auto& p) { return fmt::format("{}({})", variant_name(), payload_debug(p)); }, value_);
}

bool ModemError::is_modem_not_found() const {
  const utils::IoError* e = io();
  // The match is case-sensitive and limited to IoError; the same words in another variant give
  // false.
  return e != nullptr && e->display().find("couldn't find modem") != std::string::npos;
}

}  // namespace vardel::modem_control
