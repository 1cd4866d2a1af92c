#pragma once

// ParameterStore: the typed parameter store on Redis. Every parameter is one string key holding
// the JSON text of its value (parameter.hpp). A program connects once (from_url) and hands copies of
// the store to its tasks; all copies share one connection, so every task's requests are pipelined
// on it and go out in the order the tasks issue them.
//
//   auto store = co_await ParameterStore::from_url("redis://localhost");
//   auto weight = co_await store->get(params::WEIGHT_EMA);                       // Result<float>
//   auto both = co_await store->get(std::tuple{params::FOLD_ANGLE, params::PIVOT_ANGLE});
//   co_await store->set(params::WEIGHT_EMA, 1234.5f);
//   co_await store->set(std::tuple{params::PTO_ON, params::PTO_SPEED}, {true, 540.0f});
//
// Watchers: after start_watching, run_watchers and run_heartbeat run as members of the program's
// joined group, and tasks call get_watch to receive a parameter's (or a tuple's) current value and a
// fresh one after every change of any of its keys, whoever wrote it:
//
//   auto data = co_await store->start_watching();
//   group.spawn(store->run_watchers(std::move(*data), lookup_parameter), "run_watchers");
//   group.spawn(store->run_heartbeat(), "run_heartbeat");
//   auto watch = store->get_watch(params::WEIGHT_EMA);
//   auto value = co_await watch->recv_ignore_lagged();
//
// Changes are learnt from Redis client tracking (CLIENT TRACKING ON on the store's connection):
// the server pushes an invalidation for every key the connection has read, and the watcher loop
// re-reads each affected watcher (GET, or one MGET for a tuple) and sends the value on the watcher's
// one-value channel. The heartbeat PINGs every 700 ms; its first failure ends it with the error,
// and with it the program: the connection is never rebuilt, since tracking belongs to it.

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/queue.hpp"
#include "async/recv_error.hpp"
#include "parameter_store/parameter.hpp"
#include "parameter_store/queue_parameter.hpp"
#include "parameter_store/resp3_client.hpp"
#include "parameter_store/store_error.hpp"
#include "parameter_store/watcher_serial.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::parameter_store {

namespace asio = boost::asio;

// Capacity of the client's invalidation stream; a receiver further behind sees a lag.
inline constexpr std::size_t kNotificationCapacity = 512;
inline constexpr std::chrono::milliseconds kHeartbeatInterval{700};
inline constexpr std::size_t kMaxTupleSize = 10;
inline constexpr std::string_view kLogTarget = "parameter_store";

// ---- keys: one parameter, or a tuple of one to ten --------------------------------------------

template <class K>
struct Keys;

template <class T>
struct Keys<Parameter<T>> {
  using value_type = T;
  static constexpr std::size_t size = 1;
  static bool contains(const Parameter<T>& keys, const ParameterRaw& p) noexcept { return keys == p; }
  static std::string debug(const Parameter<T>& keys) { return keys.debug(); }
};

template <class... Ts>
requires(sizeof...(Ts) >= 1 && sizeof...(Ts) <= kMaxTupleSize) struct Keys<std::tuple<Parameter<Ts>...>> {
  using value_type = std::tuple<Ts...>;
  static constexpr std::size_t size = sizeof...(Ts);
  static bool contains(const std::tuple<Parameter<Ts>...>& keys, const ParameterRaw& p) noexcept {
    return std::apply([&p](const auto&... member) { return ((member == p) || ...); }, keys);
  }
  static std::string debug(const std::tuple<Parameter<Ts>...>& keys) {
    std::string out = "(";
    std::apply(
        [&out](const auto&... member) {
          bool first = true;
          ((out += first ? "" : ", ", out += member.debug(), first = false), ...);
        },
        keys);
    return out + (size == 1 ? ",)" : ")");
  }
};

// Gettable: what get, set and get_watch accept.
template <class K>
concept Gettable = requires {
  typename Keys<K>::value_type;
};
template <Gettable K>
using ValueOf = typename Keys<K>::value_type;

// True when `p` is this parameter or one of the tuple's members (compared by name).
template <Gettable K>
bool contains(const K& keys, const ParameterRaw& p) noexcept {
  return Keys<K>::contains(keys, p);
}

// Takes each JSON object of {lower-cased name: value} written to Stored parameters.
using StoredHook = std::function<void(const utils::Json&)>;
// From an invalidated key to its catalogue entry (lookup_parameter), or nothing.
using ParameterLookup = std::function<std::optional<ParameterRaw>(std::string_view)>;

class WatcherRaw;
template <class V>
class WatcherHandle;

// What start_watching hands to run_watchers.
struct WatcherData {
  resp3::InvalidationReceiver invalidations;
  async::QueueReceiver<std::shared_ptr<WatcherRaw>> registrations;
};

namespace detail {

struct RegistrationSlot {
  std::mutex mutex;
  std::optional<async::QueueSender<std::shared_ptr<WatcherRaw>>> sender;
};

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const StoredHook> hook;
};

std::string lower_name(std::string_view name);
resp3::ClientError nil_is_not_text();
// A reply as optional text (nil: nothing); another type is a client error.
std::expected<std::optional<std::string>, resp3::ClientError> reply_text(resp3::CommandResult&& reply);
// An MGET reply of `count` elements as optional texts.
std::expected<std::vector<std::optional<std::string>>, resp3::ClientError> reply_texts(resp3::CommandResult&& reply,
                                                                                       std::size_t count);

// Why a GET reply holds no text to decode (an error reply, nil, another type), or nothing when it
// holds one.
std::optional<ParameterStoreError> get_reply_problem(const resp3::ReplyView& reply);

// The typed GET's reply, decoded where the connection read it (resp3::ReplySink).
template <class T>
struct TypedReply {
  std::optional<std::expected<T, ParameterStoreError>> result;
  std::exception_ptr thrown;  // rethrown in the caller, as if it had decoded the text itself

  resp3::ReplySink sink() noexcept { return resp3::ReplySink{&TypedReply::read, this}; }
  static void read(void* context, const resp3::ReplyView& reply) noexcept {
    auto& self = *static_cast<TypedReply*>(context);
    try {
      if (auto problem = get_reply_problem(reply)) {
        self.result.emplace(std::unexpected(std::move(*problem)));
        return;
      }
      auto value = Parameter<T>::decode(reply.text);
      if (value) {
        self.result.emplace(std::move(*value));
      } else {
        self.result.emplace(std::unexpected(ParameterStoreError::json(std::move(value.error()))));
      }
    } catch (...) {
      self.thrown = std::current_exception();
    }
  }
};

// Decodes one text per member, first to last; the first failure is the result.
template <class... Ts, std::size_t... I>
std::expected<std::tuple<Ts...>, utils::JsonError> decode_members(const std::vector<std::optional<std::string>>& texts,
                                                                  std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> parts;
  std::optional<utils::JsonError> failure;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    using T = std::tuple_element_t<J, std::tuple<Ts...>>;
    auto value = Parameter<T>::decode(*texts[J]);
    if (!value) {
      failure.emplace(std::move(value.error()));
      return false;
    }
    std::get<J>(parts).emplace(std::move(*value));
    return true;
  };
  (one(std::integral_constant<std::size_t, I>{}) && ...);
  if (failure) return std::unexpected(std::move(*failure));
  return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
}

}  // namespace detail

// Checks the length of a list value just read: a wrong length is logged at WARN
// ("{} contains {} elements, expected {}") and nothing else happens; the caller goes on with it.
template <class T>
void validate_list_param(const Parameter<std::vector<T>>& parameter, const std::vector<T>& list,
                         std::size_t expected_len) {
  if (list.size() != expected_len) {
    LOG_WARN(kLogTarget, "{} contains {} elements, expected {}", parameter.name(), list.size(), expected_len);
  }
}

// ---- the store ----------------------------------------------------------------------------------

class ParameterStore {
 public:
  using Error = ParameterStoreError;
  template <class T>
  using Result = std::expected<T, ParameterStoreError>;

  // Connects with RESP3 (whatever the URL says), logs "Connected to redis, protocol version RESP3".
  static asio::awaitable<Result<ParameterStore>> from_url(std::string url);
  static asio::awaitable<Result<ParameterStore>> from_url(std::string url, resp3::ClientOptions options);
  // A store over a client that is already connected (tests and benchmarks; RESP2 clients too).
  static ParameterStore from_client(resp3::Client client);

  // Another handle on the same connection, registration slot and hook slot.
  ParameterStore clone() const { return *this; }

  // One parameter: GET; a missing key is NoneValue, a text that does not decode JsonError.
  template <class T>
  asio::awaitable<Result<T>> get(Parameter<T> key) const;
  // A tuple: one MGET in tuple order; a missing key is RedisError, the first bad text JsonError.
  template <class... Ts>
  asio::awaitable<Result<std::tuple<Ts...>>> get(std::tuple<Parameter<Ts>...> keys) const;

  // One parameter: SET; then, for a Stored parameter, the hook gets {name: value}.
  template <class T>
  asio::awaitable<Result<void>> set(Parameter<T> key, std::type_identity_t<T> value) const;
  // A tuple: one MSET in tuple order; then one hook call with the Stored members, if any.
  template <class... Ts>
  asio::awaitable<Result<void>> set(std::tuple<Parameter<Ts>...> keys,
                                    std::tuple<std::type_identity_t<Ts>...> values) const;

  // One entry from the right end of the queue, as stored (not JSON-decoded). An empty queue
  // answers nil: RedisError.
  template <class T>
  asio::awaitable<Result<T>> rpop(QueueParameter<T> queue) const;

  // Passes `value` to the installed hook, if any, with the hook slot locked.
  void fire_stored_hook(const utils::Json& value) const;
  // Installs (or, with an empty function, removes) the hook. No program installs one.
  void set_stored_hook(StoredHook hook) const;

  // Subscribes to the invalidation stream, turns tracking on and opens the registration slot.
  // "Client tracking requires RESP3." when the connection speaks RESP2.
  asio::awaitable<Result<WatcherData>> start_watching() const;
  // The watcher loop: ends with success when the invalidation stream closes, with JoinError when
  // an update task fails unexpectedly.
  asio::awaitable<Result<void>> run_watchers(WatcherData data, ParameterLookup lookup) const;
  // PING every 700 ms (the first after 700 ms); the first failure is logged and returned.
  asio::awaitable<Result<void>> run_heartbeat() const;
  asio::awaitable<Result<void>> run_heartbeat(std::chrono::milliseconds interval) const;

  // Registers a watcher of `keys` with the running loop; "Watchers aren't running!" when none.
  template <Gettable K>
  Result<WatcherHandle<ValueOf<K>>> get_watch(K keys) const;

  const resp3::Client& client() const noexcept { return client_; }

 private:
  explicit ParameterStore(resp3::Client client);

  bool hook_installed() const;
  Result<void> register_watcher(std::shared_ptr<WatcherRaw> watcher) const;

  resp3::Client client_;
  std::shared_ptr<detail::RegistrationSlot> registration_;
  std::shared_ptr<detail::HookSlot> hook_;
};

// ---- watchers ---------------------------------------------------------------------------------------

// The loop's type-erased view of one watcher. The flags are atomics because the loop, a running
// update and the task's handle all hold the watcher.
class WatcherRaw {
 public:
  WatcherRaw() = default;
  WatcherRaw(const WatcherRaw&) = delete;
  WatcherRaw& operator=(const WatcherRaw&) = delete;
  virtual ~WatcherRaw() = default;

  bool invalid() const noexcept { return invalid_.load(std::memory_order_acquire); }
  void set_invalid(bool value) noexcept { invalid_.store(value, std::memory_order_release); }
  bool updating() const noexcept { return updating_.load(std::memory_order_acquire); }
  void set_updating(bool value) noexcept { updating_.store(value, std::memory_order_release); }
  bool paused() const noexcept { return paused_.load(std::memory_order_acquire); }
  // Returns the previous value.
  bool set_paused(bool value) noexcept { return paused_.exchange(value, std::memory_order_acq_rel); }
  std::uint64_t serial() const noexcept { return serial_; }

  // WatcherCore { keys: ..., sender: ..., invalid: true, updating: false, paused: false }
  virtual std::string debug() const = 0;
  // True when `p` is among the watched keys.
  virtual bool matches(const ParameterRaw& p) const = 0;
  // Reads the keys and sends the value: true when a receiver took it, false when none is left.
  virtual asio::awaitable<std::expected<bool, ParameterStoreError>> update(ParameterStore store) = 0;

 protected:
  std::string flags_debug() const {
    return fmt::format("invalid: {}, updating: {}, paused: {}", invalid(), updating(), paused());
  }

 private:
  std::atomic<bool> invalid_{true};  // a new watcher is read in the loop's next round
  std::atomic<bool> updating_{false};
  std::atomic<bool> paused_{false};
  const std::uint64_t serial_ = detail::next_watcher_serial();
};

template <Gettable K>
class WatcherCore final : public WatcherRaw {
 public:
  using value_type = ValueOf<K>;

  WatcherCore(K keys, async::BroadcastSender<value_type> sender) : keys_(keys), sender_(std::move(sender)) {}

  const K& keys() const noexcept { return keys_; }

  std::string debug() const override {
    return fmt::format("WatcherCore {{ keys: {}, sender: Sender {{ receivers: {} }}, {} }}", Keys<K>::debug(keys_),
                       sender_.receiver_count(), flags_debug());
  }
  bool matches(const ParameterRaw& p) const override { return Keys<K>::contains(keys_, p); }
  asio::awaitable<std::expected<bool, ParameterStoreError>> update(ParameterStore store) override {
    auto value = co_await store.get(keys_);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return sender_.send(std::move(*value));
  }

 private:
  K keys_;
  async::BroadcastSender<value_type> sender_;
};

// What get_watch returns: the receiving end of the watcher's one-value channel. Move-only;
// dropping it lets the loop forget the watcher at its next update.
template <class V>
class WatcherHandle {
 public:
  WatcherHandle(async::BroadcastReceiver<V> receiver, std::shared_ptr<WatcherRaw> watcher,
                std::weak_ptr<detail::RegistrationSlot> slot)
      : receiver_(std::move(receiver)), watcher_(std::move(watcher)), slot_(std::move(slot)) {}
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&&) noexcept = default;
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;

  // The next value; values overwritten before they were read are skipped (the newest comes).
  // Closed only once the loop dropped the watcher, which does not happen while this handle exists.
  // Cancel-safe: an abandoned wait loses no value.
  asio::awaitable<std::expected<V, async::RecvError>> recv_ignore_lagged() {
    for (;;) {
      auto got = co_await receiver_.receive();
      if (got) co_return std::move(*got);
      if (got.error().is_lagged()) continue;
      co_return std::unexpected(got.error());
    }
  }

  // The next value if one is waiting (lag notices skipped); otherwise Empty or Closed.
  std::expected<V, async::RecvError> try_recv() {
    for (;;) {
      auto got = receiver_.try_receive();
      if (got || !got.error().is_lagged()) return got;
    }
  }

  // Select source protocol (async/select.hpp): the new value, or nullopt when closed.
  using select_value = std::optional<V>;
  std::optional<select_value> select_poll() {
    std::optional<select_value> ready;
    auto got = try_recv();
    if (got) {
      ready.emplace(std::in_place, std::move(*got));
    } else if (got.error().is_closed()) {
      ready.emplace();
    }
    return ready;
  }
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(async::Waiter& waiter) { receiver_.select_attach(waiter); }
  void select_detach() noexcept { receiver_.select_detach(); }

  const std::shared_ptr<WatcherRaw>& watcher() const noexcept { return watcher_; }

 private:
  async::BroadcastReceiver<V> receiver_;
  std::shared_ptr<WatcherRaw> watcher_;
  std::weak_ptr<detail::RegistrationSlot> slot_;
};

// ---- template definitions ---------------------------------------------------------------------------

template <class T>
asio::awaitable<ParameterStore::Result<T>> ParameterStore::get(Parameter<T> key) const {
  detail::TypedReply<T> reply;
  auto read =
      co_await client_.async_command(resp3::Request(std::array<std::string_view, 2>{"GET", key.name()}), reply.sink());
  if (!read) co_return std::unexpected(Error::redis(std::move(read.error())));
  if (reply.thrown) std::rethrow_exception(reply.thrown);
  co_return std::move(*reply.result);
}

template <class... Ts>
asio::awaitable<ParameterStore::Result<std::tuple<Ts...>>> ParameterStore::get(
    std::tuple<Parameter<Ts>...> keys) const {
  static_assert(sizeof...(Ts) >= 1 && sizeof...(Ts) <= kMaxTupleSize, "a tuple holds one to ten parameters");
  std::array<std::string_view, sizeof...(Ts) + 1> words{};
  words[0] = "MGET";
  std::apply(
      [&words](const auto&... member) {
        std::size_t i = 1;
        ((words[i++] = member.name()), ...);
      },
      keys);
  auto texts = detail::reply_texts(co_await client_.async_command(resp3::Request(words)), sizeof...(Ts));
  if (!texts) co_return std::unexpected(Error::redis(std::move(texts.error())));
  for (const auto& text : *texts) {
    if (!text) co_return std::unexpected(Error::redis(detail::nil_is_not_text()));
  }
  auto values = detail::decode_members<Ts...>(*texts, std::index_sequence_for<Ts...>{});
  if (!values) co_return std::unexpected(Error::json(std::move(values.error())));
  co_return std::move(*values);
}

template <class T>
asio::awaitable<ParameterStore::Result<void>> ParameterStore::set(Parameter<T> key,
                                                                  std::type_identity_t<T> value) const {
  // Encoding never fails (a non-finite f32 becomes null), so nothing is sent half-made.
  const std::string text = Parameter<T>::encode(value);
  auto written =
      co_await client_.async_command(resp3::Request(std::array<std::string_view, 3>{"SET", key.name(), text}));
  if (!written) co_return std::unexpected(Error::redis(std::move(written.error())));
  if (key.persistence() == Persistence::Stored && hook_installed()) {
    utils::Json object = utils::Json::object();
    object[detail::lower_name(key.name())] = Parameter<T>::to_json_value(value);
    fire_stored_hook(object);
  }
  co_return Result<void>{};
}

template <class... Ts>
asio::awaitable<ParameterStore::Result<void>> ParameterStore::set(
    std::tuple<Parameter<Ts>...> keys, std::tuple<std::type_identity_t<Ts>...> values) const {
  static_assert(sizeof...(Ts) >= 1 && sizeof...(Ts) <= kMaxTupleSize, "a tuple holds one to ten parameters");
  constexpr std::size_t n = sizeof...(Ts);
  std::array<std::string, n> texts;
  std::array<std::string_view, 2 * n + 1> words{};
  words[0] = "MSET";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((texts[I] = Parameter<Ts>::encode(std::get<I>(values))), ...);
    ((words[1 + 2 * I] = std::get<I>(keys).name(), words[2 + 2 * I] = texts[I]), ...);
  }
  (std::index_sequence_for<Ts...>{});
  auto written = co_await client_.async_command(resp3::Request(words));
  if (!written) co_return std::unexpected(Error::redis(std::move(written.error())));
  if (hook_installed()) {
    utils::Json object = utils::Json::object();  // members sorted by name
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(keys).persistence() == Persistence::Stored
            ? void(object[detail::lower_name(std::get<I>(keys).name())] =
                       Parameter<Ts>::to_json_value(std::get<I>(values)))
            : void()),
       ...);
    }
    (std::index_sequence_for<Ts...>{});
    if (!object.empty()) fire_stored_hook(object);
  }
  co_return Result<void>{};
}

template <class T>
asio::awaitable<ParameterStore::Result<T>> ParameterStore::rpop(QueueParameter<T> queue) const {
  static_assert(std::is_constructible_v<T, std::string>, "queue entries are taken as text");
  auto text = detail::reply_text(
      co_await client_.async_command(resp3::Request(std::array<std::string_view, 2>{"RPOP", queue.name()})));
  if (!text) co_return std::unexpected(Error::redis(std::move(text.error())));
  if (!*text) co_return std::unexpected(Error::redis(detail::nil_is_not_text()));
  co_return T(std::move(**text));
}

template <Gettable K>
ParameterStore::Result<WatcherHandle<ValueOf<K>>> ParameterStore::get_watch(K keys) const {
  auto [sender, receiver] = async::make_broadcast<ValueOf<K>>(1);
  auto watcher = std::make_shared<WatcherCore<K>>(keys, std::move(sender));
  if (auto registered = register_watcher(watcher); !registered) return std::unexpected(std::move(registered.error()));
  return WatcherHandle<ValueOf<K>>(std::move(receiver), std::move(watcher), registration_);
}

}  // namespace vardel::parameter_store
