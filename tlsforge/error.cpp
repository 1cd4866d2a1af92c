/*
 * Turns the two error classes into text, a display form for messages and a debug form with quoted
 * strings. Names come from arrays indexed by the variant's index or the enum's value, so each
 * array must keep the order declared in the header.
 */
#include "tlsforge/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"
#include "text/utf8.hpp"

namespace vardel::tlsforge {

std::string TextError::debug() const { return utils::debug_quote(text); }

std::string_view MainTlsforgeError::variant_name() const noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"ConfigurationError", "IoError", "ParameterStoreError",
                                                          "ApiError", "CertInstallationError"};
  // An alternative added without a name here makes at() throw, and since the function is noexcept
  // that ends the program.
  return kNames.at(value_.index());
}

std::string MainTlsforgeError::display() const { return utils::tagged_display(variant_name(), value_); }

std::string MainTlsforgeError::debug() const { return utils::tagged_debug(variant_name(), value_); }

std::string InstallError::display() const {
  switch (kind_) {
    case Kind::SourceCertMissing:
      return fmt::format("source bundle.crt missing or unreadable at '{}': {}", path_, io_->display());
    case Kind::SourceKeyMissing:
      return fmt::format("source private.key missing or unreadable at '{}': {}", path_, io_->display());
    case Kind::SourceCertUnparseable:
      // The one kind built without a cause, so io_ must not be dereferenced here.
      return fmt::format("source bundle.crt at '{}' could not be parsed as a PEM X.509 certificate", path_);
    case Kind::SourcePairMismatch:
      return fmt::format("source private.key at '{}' is not the key of bundle.crt: {}", path_, io_->display());
    case Kind::InstallIo:
      break;
  }
  return fmt::format("io error during install at '{}': {}", path_, io_->display());
}

std::string InstallError::debug() const {
  // This follows the enum, where InstallIo is 3 and SourcePairMismatch is 4, and not the order of
  // the cases in display().
  static constexpr std::array<std::string_view, 5> kNames{"SourceCertMissing", "SourceKeyMissing",
                                                          "SourceCertUnparseable", "InstallIo", "SourcePairMismatch"};
  const std::string_view name = kNames.at(static_cast<std::size_t>(kind_));
  if (!io_) return fmt::format("{} {{ path: {} }}", name, utils::debug_quote(path_));
  return fmt::format("{} {{ path: {}, source: {} }}", name, utils::debug_quote(path_), io_->debug());
}

}  // namespace vardel::tlsforge
