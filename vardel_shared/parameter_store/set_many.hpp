#pragma once

// set_many: one MSET of any number of parameters, for the few writes that publish more values
// together than ParameterStore's tuples hold (kMaxTupleSize). Same contract as
// ParameterStore::set of a tuple: the keys in tuple order, one command on the store's connection
// (so it keeps its place among the store's other requests), then one stored-parameter hook call
// with the Stored members, if any.
//
//   co_await set_many(store, std::tuple{params::A, params::B, ...}, std::tuple{a, b, ...});

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/parameter_store.hpp"

namespace vardel::parameter_store {

template <class... Ts>
requires(sizeof...(Ts) >= 1) asio::awaitable<ParameterStore::Result<void>> set_many(
    ParameterStore store, std::tuple<Parameter<Ts>...> keys, std::tuple<std::type_identity_t<Ts>...> values) {
  constexpr std::size_t n = sizeof...(Ts);
  std::array<std::string, n> texts;
  std::array<std::string_view, 2 * n + 1> words{};
  words[0] = "MSET";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((texts[I] = Parameter<Ts>::encode(std::get<I>(values))), ...);
    ((words[1 + 2 * I] = std::get<I>(keys).name(), words[2 + 2 * I] = texts[I]), ...);
  }
  (std::index_sequence_for<Ts...>{});
  std::string payload = resp3::encode_command(std::span<const std::string_view>(words));
  auto written = co_await store.client().async_command(std::move(payload));
  if (!written) co_return std::unexpected(ParameterStoreError::redis(std::move(written.error())));
  utils::Json object = utils::Json::object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(keys).persistence() == Persistence::Stored
          ? void(object[detail::lower_name(std::get<I>(keys).name())] =
                     Parameter<Ts>::to_json_value(std::get<I>(values)))
          : void()),
     ...);
  }
  (std::index_sequence_for<Ts...>{});
  if (!object.empty()) store.fire_stored_hook(object);
  co_return ParameterStore::Result<void>{};
}

}  // namespace vardel::parameter_store
