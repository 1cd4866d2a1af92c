/*
 * Carries failures as values that can be shown, logged or turned into a result. MainTlsforgeError
 * wraps one error in a variant whose index alone says which kind it is, while InstallError stores
 * its kind beside a path and an optional cause. Both have private constructors, so their named
 * factories decide which content goes with which kind.
 */
#pragma once

// tlsforge's errors. Display "<Variant>: <inner display>", debug "<Variant>(<inner debug>)".
//   MainTlsforgeError: ConfigurationError | IoError | ParameterStoreError | ApiError | CertInstallationError(text)
//   InstallError: the installation's failures, each with the path it concerns.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_client/api_error.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"
#include "errors/io_error.hpp"

namespace vardel::tlsforge {

// A text error (CertInstallationError's content).
struct TextError {
  std::string text;
  // The bare text, where debug() gives it quoted.
  std::string display() const { return text; }
  std::string debug() const;
};

class MainTlsforgeError {
 public:
  // Must list its values in the order of the alternatives in Value, because kind() is a plain cast
  // of the index.
  enum class Kind { ConfigurationError, IoError, ParameterStoreError, ApiError, CertInstallationError };

  // The factories choose the alternative by index and not by type, so a reordering of Value has to
  // be carried through their numbers too.
  static MainTlsforgeError configuration_error(shell::ConfigError e) {
    return MainTlsforgeError(Value(std::in_place_index<0>, std::move(e)));
  }
  static MainTlsforgeError io(utils::IoError e) {
    return MainTlsforgeError(Value(std::in_place_index<1>, std::move(e)));
  }
  static MainTlsforgeError parameter_store(parameter_store::ParameterStoreError e) {
    return MainTlsforgeError(Value(std::in_place_index<2>, std::move(e)));
  }
  static MainTlsforgeError api(api_client::ApiError e) {
    return MainTlsforgeError(Value(std::in_place_index<3>, std::move(e)));
  }
  static MainTlsforgeError cert_installation(std::string text) {
    return MainTlsforgeError(Value(std::in_place_index<4>, TextError{std::move(text)}));
  }

  // For example, api() fills index 3, which casts to Kind::ApiError.
  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

 private:
  using Value = std::variant<shell::ConfigError, utils::IoError, parameter_store::ParameterStoreError,
                             api_client::ApiError, TextError>;
  explicit MainTlsforgeError(Value value) : value_(std::move(value)) {}
  Value value_;
};

class InstallError {
 public:
  // The numeric values index the name array in debug(), so a new kind needs its name at the same
  // position there.
  enum class Kind { SourceCertMissing, SourceKeyMissing, SourceCertUnparseable, InstallIo, SourcePairMismatch };

  static InstallError source_cert_missing(std::string path, utils::IoError e) {
    return InstallError(Kind::SourceCertMissing, std::move(path), std::move(e));
  }
  static InstallError source_key_missing(std::string path, utils::IoError e) {
    return InstallError(Kind::SourceKeyMissing, std::move(path), std::move(e));
  }
  // Parsing yields only an empty optional, with no reason to pass on, hence no cause here.
  static InstallError source_cert_unparseable(std::string path) {
    return InstallError(Kind::SourceCertUnparseable, std::move(path), std::nullopt);
  }
  // The source key is not the source certificate's (or no usable key at all).
  static InstallError source_pair_mismatch(std::string path, utils::IoError e) {
    return InstallError(Kind::SourcePairMismatch, std::move(path), std::move(e));
  }
  // The path is the destination folder when creating it failed, or the path that replace_files
  // reported.
  static InstallError install_io(std::string path, utils::IoError e) {
    return InstallError(Kind::InstallIo, std::move(path), std::move(e));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  // "source bundle.crt missing or unreadable at '{}': {}", ...
  std::string display() const;
  std::string debug() const;

 private:
  // An empty io is allowed for SourceCertUnparseable only; display() dereferences it for every
  // other kind.
  InstallError(Kind kind, std::string path, std::optional<utils::IoError> io)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)) {}
  Kind kind_;
  std::string path_;
  std::optional<utils::IoError> io_;
};

}  // namespace vardel::tlsforge

// Lets an InstallError be passed straight to fmt and the log macros. Inheriting the string_view
// formatter keeps its format specs, so a width or alignment applies to the whole display text.
template <>
struct fmt::formatter<vardel::tlsforge::InstallError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::tlsforge::InstallError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
