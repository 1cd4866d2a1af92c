#pragma once

// A multi-key read that reports each member apart. ParameterStore::get of a tuple fails as a whole at
// the first missing or undecodable member; a task that can go on with a default for one setting
// (and must not stop the program for it) reads with get_members instead:
//
//   auto read = co_await get_members(store, std::tuple{params::LOADCELL_COUNT, params::ACTIVE_CROP});
//   if (!read) co_return std::unexpected(...);            // Redis failure: the whole read failed
//   auto& [count, crop] = *read;                           // MemberRead<i32>, MemberRead<Crop>
//   if (count) use(*count);
//   else if (count.error().missing()) ...;                 // no value under the key
//   else LOG_WARN(..., "{}", count.error().text());        // the JSON error of the text found
//
// One MGET of all keys in tuple order; every member is decoded on its own.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "parameter_store/parameter_store.hpp"

namespace vardel::parameter_store {

// Why one member of a tuple read has no value: no value under its key, or a text that does not
// decode into the member's type.
class MemberError {
 public:
  static MemberError missing_value() { return MemberError(std::nullopt); }
  static MemberError undecodable(utils::JsonError error) { return MemberError(std::move(error)); }

  bool missing() const noexcept { return !json_.has_value(); }
  bool undecodable() const noexcept { return json_.has_value(); }
  const std::optional<utils::JsonError>& json_error() const noexcept { return json_; }
  // "NoneValue: Expected a value, found Option::None" or "JsonError: ..." (the store's own texts).
  std::string text() const;

  bool operator==(const MemberError&) const = default;

 private:
  explicit MemberError(std::optional<utils::JsonError> json) : json_(std::move(json)) {}
  std::optional<utils::JsonError> json_;
};

template <class T>
using MemberRead = std::expected<T, MemberError>;

namespace detail {

template <class T>
MemberRead<T> decode_member(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(MemberError::missing_value());
  auto value = Parameter<T>::decode(*text);
  if (!value) return std::unexpected(MemberError::undecodable(std::move(value.error())));
  return std::move(*value);
}

}  // namespace detail

// One MGET of the tuple's keys; a Redis failure is the only failure of the whole read.
template <class... Ts>
asio::awaitable<std::expected<std::tuple<MemberRead<Ts>...>, ParameterStoreError>> get_members(
    const ParameterStore& store, std::tuple<Parameter<Ts>...> keys) {
  static_assert(sizeof...(Ts) >= 1 && sizeof...(Ts) <= kMaxTupleSize, "a tuple holds one to ten parameters");
  std::array<std::string_view, sizeof...(Ts) + 1> words{};
  words[0] = "MGET";
  std::apply(
      [&words](const auto&... member) {
        std::size_t i = 1;
        ((words[i++] = member.name()), ...);
      },
      keys);
  std::string payload = resp3::encode_command(std::span<const std::string_view>(words));
  auto texts = detail::reply_texts(co_await store.client().async_command(std::move(payload)), sizeof...(Ts));
  if (!texts) co_return std::unexpected(ParameterStoreError::redis(std::move(texts.error())));
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<MemberRead<Ts>...>(detail::decode_member<Ts>((*texts)[I])...);
  }
  (std::index_sequence_for<Ts...>{});
}

}  // namespace vardel::parameter_store
