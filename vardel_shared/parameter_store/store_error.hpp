#pragma once

// ParameterStoreError: the failures of the typed parameter store, one variant per source.

#include <cstdint>
#include <string>
#include <variant>

#include "async/recv_error.hpp"
#include "parameter_store/resp3_client.hpp"
#include "formats/json.hpp"

namespace vardel::parameter_store {

class ParameterStoreError {
 public:
  enum class Kind : std::uint8_t { RedisError, RecvError, JoinError, JsonError, NoneValue };

  static ParameterStoreError redis(resp3::ClientError error) { return ParameterStoreError(std::move(error)); }
  static ParameterStoreError recv(async::RecvError error) { return ParameterStoreError(error); }
  // The failure of a joined task, as text (what it threw, or that it was cancelled).
  static ParameterStoreError join(std::string what) { return ParameterStoreError(JoinFailure{std::move(what)}); }
  static ParameterStoreError json(utils::JsonError error) { return ParameterStoreError(std::move(error)); }
  static ParameterStoreError none_value() { return ParameterStoreError(std::monostate{}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

  // "RedisError: {}", "RecvError: {}", "JoinError: {}", "JsonError: {}",
  // "NoneValue: Expected a value, found Option::None".
  std::string display() const;
  // "RedisError(...)" with the carried error inside, "NoneValue" alone.
  std::string debug() const;

  // The carried error (the cause), when the variant carries one.
  const resp3::ClientError* redis_error() const noexcept { return std::get_if<resp3::ClientError>(&value_); }
  const async::RecvError* recv_error() const noexcept { return std::get_if<async::RecvError>(&value_); }
  const utils::JsonError* json_error() const noexcept { return std::get_if<utils::JsonError>(&value_); }
  const std::string* join_error() const noexcept {
    const auto* j = std::get_if<JoinFailure>(&value_);
    return j ? &j->what : nullptr;
  }

  bool operator==(const ParameterStoreError&) const = default;

 private:
  struct JoinFailure {
    std::string what;
    bool operator==(const JoinFailure&) const = default;
  };
  using Value = std::variant<resp3::ClientError, async::RecvError, JoinFailure, utils::JsonError, std::monostate>;
  explicit ParameterStoreError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vardel::parameter_store

template <>
struct fmt::formatter<vardel::parameter_store::ParameterStoreError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vardel::parameter_store::ParameterStoreError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
