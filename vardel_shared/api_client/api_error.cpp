/*
 * Renders the variant held by an ApiError as text in three forms, each dispatching on the
 * alternative currently held; display and debug share variant_name as their prefix.
 */
#include "api_client/api_error.hpp"

#include "text/utf8.hpp"

namespace vardel::api_client {

std::string_view ApiError::variant_name() const noexcept {
  switch (source_.index()) {
    // The numbers follow the order of alternatives in ApiError::Source. Reordering that variant
    // would still compile but give wrong names here.
    case 0:
      return "RequestError";
    case 1:
      return "JsonError";
    default:
      return "IoError";
  }
}

std::string ApiError::display() const {
  struct Text {
    std::string operator()(const RequestError& e) const { return e.display(); }
    std::string operator()(const utils::JsonError& e) const { return e.to_string(); }
    std::string operator()(const utils::IoError& e) const { return e.display(); }
  };
  return fmt::format("{}: {}", variant_name(), std::visit(Text{}, source_));
}

std::string ApiError::debug() const {
  struct Debug {
    std::string operator()(const RequestError& e) const { return e.debug(); }
    // Assembled here from the quoted display text, giving JsonError(Error(...)) overall.
    std::string operator()(const utils::JsonError& e) const {
      return fmt::format("Error({})", utils::debug_quote(e.to_string()));
    }
    std::string operator()(const utils::IoError& e) const { return e.debug(); }
  };
  return fmt::format("{}({})", variant_name(), std::visit(Debug{}, source_));
}

std::string ApiError::condition() const {
  if (const auto* request = request_error()) {
    // The kind appears as its enum number, so renumbering RequestErrorKind changes these keys.
    return fmt::format("RequestError {} {}", static_cast<int>(request->kind()), request->url());
  }
  return display();
}

}  // namespace vardel::api_client
