#pragma once

// Each: the watcher form of get_members (tuple_read.hpp). A watcher of a plain tuple delivers nothing
// while one member is absent or does not decode (the watcher loop logs the failure and waits for the
// next change), so a task that has a fallback for one member would never learn that another member
// changed. A watcher of Each delivers after every change whatever the values, each member as its own
// MemberRead: its value, or why it has none (no value under the key, a text that does not decode).
//
//   auto watch = store.get_watch(Each{params::ASSET_SERIAL, params::BEACONHAND_ENABLED});
//   auto [serial, enabled] = *co_await watch->recv_ignore_lagged();   // MemberRead<std::string>, MemberRead<bool>
//
// One MGET per update, like the plain tuple; a Redis failure still fails the update as a whole.

#include <cstddef>
#include <expected>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "parameter_store/parameter.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/store_error.hpp"
#include "parameter_store/tuple_read.hpp"

namespace vardel::parameter_store {

template <class... Ts>
requires(sizeof...(Ts) >= 1 && sizeof...(Ts) <= kMaxTupleSize) struct Each {
  std::tuple<Parameter<Ts>...> members;
  explicit Each(Parameter<Ts>... parameters) : members(parameters...) {}
};

template <class... Ts>
struct Keys<Each<Ts...>> {
  using value_type = std::tuple<MemberRead<Ts>...>;
  static constexpr std::size_t size = sizeof...(Ts);
  static bool contains(const Each<Ts...>& keys, const ParameterRaw& p) noexcept {
    return Keys<std::tuple<Parameter<Ts>...>>::contains(keys.members, p);
  }
  static std::string debug(const Each<Ts...>& keys) { return Keys<std::tuple<Parameter<Ts>...>>::debug(keys.members); }
};

// The watcher loop's view of a watcher of Each (get_watch picks it for Each keys).
template <class... Ts>
class WatcherCore<Each<Ts...>> final : public WatcherRaw {
 public:
  using value_type = ValueOf<Each<Ts...>>;

  WatcherCore(Each<Ts...> keys, async::BroadcastSender<value_type> sender)
      : keys_(std::move(keys)), sender_(std::move(sender)) {}

  std::string debug() const override {
    return fmt::format("WatcherCore {{ keys: {}, sender: Sender {{ receivers: {} }}, {} }}",
                       Keys<Each<Ts...>>::debug(keys_), sender_.receiver_count(), flags_debug());
  }
  bool matches(const ParameterRaw& p) const override { return Keys<Each<Ts...>>::contains(keys_, p); }
  asio::awaitable<std::expected<bool, ParameterStoreError>> update(ParameterStore store) override {
    auto value = co_await get_members(store, keys_.members);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return sender_.send(std::move(*value));
  }

 private:
  Each<Ts...> keys_;
  async::BroadcastSender<value_type> sender_;
};

}  // namespace vardel::parameter_store
