#pragma once

// StringParameterStore: the parameter store for a program that follows keys by name (the data-log
// recorder). It never decodes values: each watched key's raw text, or its absence, is passed on, and
// changes are reported per key. It connects, tracks invalidations and keeps its connection alive
// like the typed store (same client, same watcher loop skeleton, same heartbeat); any key name can
// be watched, there is no catalogue.
//
//   auto store = co_await StringParameterStore::from_url("redis://localhost");
//   auto data = co_await store->start_watching();
//   group.spawn(store->run_watchers(std::move(*data)), "run_watchers");
//   group.spawn(store->run_heartbeat(), "run_heartbeat");
//   auto watch = store->get_watch(parameter_list_to_hash_set({"WEIGHT_EMA", "PTO_ON"}));
//   auto [name, text] = *co_await watch->recv();    // every name first, then each change
//
// A watcher's update reads only the names that changed since its last read, with one MGET. When
// that read fails (the error is logged) the watcher stays registered: the names go back to its set
// of changed names, and it is read again at the next invalidation of one of its own names or at its
// own retry time, whichever comes first. The pause before that retry grows with each failure in a
// row (1 s, doubling, at most 60 s): a server that refuses every read (still loading, say) is asked
// a few times a minute, not in a loop. The timer matters because a name whose read failed is not
// tracked by the server, so its change may never be announced.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "async/recv_error.hpp"
#include "parameter_store/resp3_client.hpp"
#include "parameter_store/watcher_serial.hpp"
#include "formats/json.hpp"

namespace vardel::parameter_store::string_parameter_store {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "parameter_store::string_parameter_store";
inline constexpr std::size_t kNotificationCapacity = 512;
inline constexpr std::chrono::milliseconds kHeartbeatInterval{700};
inline constexpr std::chrono::seconds kFirstRetryPause{1};
inline constexpr std::chrono::seconds kLongestRetryPause{60};

using KeySet = std::set<std::string, std::less<>>;
// A delivered item: the key name, and its current text or nothing when the key does not exist.
using Item = std::pair<std::string, std::optional<std::string>>;

class StringParameterStoreError {
 public:
  enum class Kind : std::uint8_t { RedisError, RecvError, JoinError, JsonError, SendError };

  static StringParameterStoreError redis(resp3::ClientError e) { return StringParameterStoreError(std::move(e)); }
  static StringParameterStoreError recv(async::RecvError e) { return StringParameterStoreError(e); }
  static StringParameterStoreError join(std::string what) { return StringParameterStoreError(Join{std::move(what)}); }
  static StringParameterStoreError json(utils::JsonError e) { return StringParameterStoreError(std::move(e)); }
  // An item that could not be delivered because the handle is gone.
  static StringParameterStoreError send(Item item) { return StringParameterStoreError(Send{std::move(item)}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "RedisError: {}", "RecvError: {}", "JoinError: {}", "JsonError: {}", "SendError: channel closed".
  std::string display() const;
  // The variant name with the carried error in parentheses.
  std::string debug() const;
  const resp3::ClientError* redis_error() const noexcept { return std::get_if<resp3::ClientError>(&value_); }
  const Item* unsent_item() const noexcept {
    const auto* s = std::get_if<Send>(&value_);
    return s ? &s->item : nullptr;
  }

 private:
  struct Join {
    std::string what;
  };
  struct Send {
    Item item;
  };
  using Value = std::variant<resp3::ClientError, async::RecvError, Join, utils::JsonError, Send>;
  explicit StringParameterStoreError(Value value) : value_(std::move(value)) {}
  Value value_;
};

// One registered watcher, shared by the loop, its running update and the task's handle.
class WatcherCore {
 public:
  WatcherCore(KeySet keys, async::QueueSender<Item> sender);
  WatcherCore(const WatcherCore&) = delete;
  WatcherCore& operator=(const WatcherCore&) = delete;

  const KeySet& keys() const noexcept { return keys_; }
  // Some watched name changed since the last snapshot.
  bool is_invalid() const;
  // A change of its own names: also ends the pause after a failed read.
  void invalidate_key(std::string_view name);
  void invalidate_all();
  // The read of `names` failed: they are owed again, and the watcher waits for its retry time (or
  // a change of one of its names). Returns the pause.
  std::chrono::steady_clock::duration hold_after_failure(const KeySet& names,
                                                         std::chrono::steady_clock::time_point now);
  // A read succeeded: the next failure starts again with the shortest pause.
  void reset_retry();
  // When the held read may start; nothing when the watcher is not held.
  std::optional<std::chrono::steady_clock::time_point> retry_at() const;
  // The changed names, emptying the set, in one locked step.
  KeySet take_snapshot_of_invalid_keys();
  bool matches(std::string_view name) const { return keys_.find(name) != keys_.end(); }
  bool updating() const noexcept { return updating_.load(std::memory_order_acquire); }
  void set_updating(bool value) noexcept { updating_.store(value, std::memory_order_release); }
  bool paused() const noexcept { return paused_.load(std::memory_order_acquire); }
  // Returns the previous value.
  bool set_paused(bool value) noexcept { return paused_.exchange(value, std::memory_order_acq_rel); }
  std::uint64_t serial() const noexcept { return serial_; }
  // False when the handle is gone.
  bool send(Item item) const { return sender_.send(std::move(item)); }

  // WatcherCore { keys: {...}, sender: ..., invalid: Mutex {...}, updating: false, paused: false }
  std::string debug() const;

 private:
  const KeySet keys_;
  async::QueueSender<Item> sender_;
  mutable std::mutex mutex_;
  KeySet invalid_;  // guarded by mutex_; every name when created
  std::atomic<bool> updating_{false};
  std::atomic<bool> paused_{false};
  const std::uint64_t serial_ = parameter_store::detail::next_watcher_serial();
  // Guarded by mutex_: the pause after failed reads in a row, and when the held read may start.
  std::chrono::steady_clock::duration retry_pause_{};
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

namespace detail {
struct RegistrationSlot {
  std::mutex mutex;
  std::optional<async::QueueSender<std::shared_ptr<WatcherCore>>> sender;
};
}  // namespace detail

// What get_watch returns: the receiving end of the watcher's unbounded queue. While it exists the
// queue stays open (it holds the watcher, which holds the sending end).
class WatcherHandle {
 public:
  WatcherHandle(async::QueueReceiver<Item> receiver, std::shared_ptr<WatcherCore> watcher,
                std::weak_ptr<detail::RegistrationSlot> slot)
      : receiver_(std::move(receiver)), watcher_(std::move(watcher)), slot_(std::move(slot)) {}
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&&) noexcept = default;

  // The next pair; nothing once the queue is closed. Cancel-safe: an abandoned wait loses nothing.
  asio::awaitable<std::optional<Item>> recv() { return receiver_.receive(); }
  // The next pair if one is waiting; otherwise Empty or Closed, at once.
  std::expected<Item, async::RecvError> try_recv() { return receiver_.try_receive(); }
  // Pauses the watcher (changes are collected, not read) or resumes it; a resumed watcher with
  // collected changes is read at once.
  void set_paused(bool paused);

  // Select source protocol (async/select.hpp): the pair, or nullopt when closed.
  using select_value = std::optional<Item>;
  std::optional<select_value> select_poll() { return receiver_.select_poll(); }
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(async::Waiter& waiter) { receiver_.select_attach(waiter); }
  void select_detach() noexcept { receiver_.select_detach(); }

  const std::shared_ptr<WatcherCore>& watcher() const noexcept { return watcher_; }

 private:
  async::QueueReceiver<Item> receiver_;
  std::shared_ptr<WatcherCore> watcher_;
  std::weak_ptr<detail::RegistrationSlot> slot_;
};

// What start_watching hands to run_watchers.
struct WatcherData {
  resp3::InvalidationReceiver invalidations;
  async::QueueReceiver<std::shared_ptr<WatcherCore>> registrations;
};

class StringParameterStore {
 public:
  using Error = StringParameterStoreError;
  template <class T>
  using Result = std::expected<T, StringParameterStoreError>;

  // Connects with RESP3, logs "Connected to redis, protocol version RESP3".
  static asio::awaitable<Result<StringParameterStore>> from_url(std::string url);
  static asio::awaitable<Result<StringParameterStore>> from_url(std::string url, resp3::ClientOptions options);
  static StringParameterStore from_client(resp3::Client client);
  StringParameterStore clone() const { return *this; }

  // One MGET of the names, in order: per name its text, or nothing when the key does not exist.
  asio::awaitable<Result<std::vector<std::optional<std::string>>>> mget(std::vector<std::string> keys) const;

  asio::awaitable<Result<WatcherData>> start_watching() const;
  asio::awaitable<Result<void>> run_watchers(WatcherData data) const;
  asio::awaitable<Result<void>> run_heartbeat() const;
  asio::awaitable<Result<void>> run_heartbeat(std::chrono::milliseconds interval) const;

  // Registers a watcher whose every name is read at once; "Watchers aren't running!" when no loop
  // takes registrations. A watcher of no names is never read.
  Result<WatcherHandle> get_watch(KeySet keys) const;

  const resp3::Client& client() const noexcept { return client_; }

 private:
  explicit StringParameterStore(resp3::Client client);

  resp3::Client client_;
  std::shared_ptr<detail::RegistrationSlot> registration_;
};

KeySet parameter_list_to_hash_set(const std::vector<std::string>& names);

}  // namespace vardel::parameter_store::string_parameter_store

namespace vardel::parameter_store {
using string_parameter_store::StringParameterStore;
using string_parameter_store::StringParameterStoreError;
}  // namespace vardel::parameter_store
