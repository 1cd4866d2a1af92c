#pragma once

// ApiError: the one error of every HTTP client operation, one variant per source, in this order:
// RequestError (the HTTP layer), JsonError (the JSON reader and writer), IoError (files, archives).
// Each source error converts into its variant implicitly, so operations pass them up unchanged.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "api_client/http_core.hpp"
#include "errors/io_error.hpp"
#include "formats/json.hpp"

namespace vardel::api_client {

class ApiError {
 public:
  using Source = std::variant<RequestError, utils::JsonError, utils::IoError>;

  ApiError(RequestError e) : source_(std::move(e)) {}      // NOLINT(google-explicit-constructor)
  ApiError(utils::JsonError e) : source_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  ApiError(utils::IoError e) : source_(std::move(e)) {}    // NOLINT(google-explicit-constructor)

  // The carried error (the cause).
  const Source& source() const noexcept { return source_; }
  const RequestError* request_error() const noexcept { return std::get_if<RequestError>(&source_); }
  const utils::JsonError* json_error() const noexcept { return std::get_if<utils::JsonError>(&source_); }
  const utils::IoError* io_error() const noexcept { return std::get_if<utils::IoError>(&source_); }

  // "RequestError", "JsonError" or "IoError".
  std::string_view variant_name() const noexcept;
  // "RequestError: {}" with the carried error's display text (likewise for the other two).
  std::string display() const;
  // The variant name with the carried error's debug form in parentheses.
  std::string debug() const;
  // What stays the same while one fault lasts, for the repeat rule's keyed lines: of a RequestError
  // its kind and URL (its detail carries figures that change, as a time-out's milliseconds and bytes
  // received), of the others their display text.
  std::string condition() const;

 private:
  Source source_;
};

}  // namespace vardel::api_client

template <>
struct fmt::formatter<vardel::api_client::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::api_client::ApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
