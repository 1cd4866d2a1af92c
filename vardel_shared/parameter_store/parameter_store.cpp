/*
 * Connects a typed parameter store to its client, turns replies into optional text or errors, and
 * keeps watchers up to date. start_watching turns on tracking and creates the registration queue,
 * register_watcher sends watchers into that queue, and run_watchers consumes both ends of the
 * returned WatcherData in the shared loop. That loop asks TypedPolicy which watchers a changed key
 * touches, which are due and how to update one. The registration sender and the stored hook sit in
 * shared slots, each guarded by its own mutex.
 */
#include "parameter_store/parameter_store.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "parameter_store/watcher_loop.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/utf8.hpp"

namespace vardel::parameter_store {

namespace {

using resp3::ClientError;
using resp3::Type;
using resp3::Value;

// Nil is a success holding an empty optional, so an absent key stays distinct from a key holding
// empty text. A reply that is neither nil nor text becomes a Type error.
std::expected<std::optional<std::string>, ClientError> as_optional_text(Value&& value) {
  if (value.type == Type::Null) return std::optional<std::string>{};
  if (value.is_text()) return std::optional<std::string>(std::move(value.text));
  return std::unexpected(
      ClientError(ClientError::Kind::Type, fmt::format("expected text, the reply was {}", resp3::describe(value))));
}

// The typed store's rules for the shared watcher loop.
struct TypedPolicy {
  ParameterStore store;
  ParameterLookup lookup;

  void invalidate_keys(std::vector<std::shared_ptr<WatcherRaw>>& watchers, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      // Without a lookup function every key counts as unknown: it is logged and marks no watcher.
      auto parameter = lookup ? lookup(key) : std::nullopt;
      if (!parameter) {
        LOG_WARN(kLogTarget, "Unknown key: {}", utils::debug_quote(key));
        continue;
      }
      // No early exit, since several watchers can match the same parameter.
      for (auto& w : watchers) {
        if (w->matches(*parameter)) w->set_invalid(true);
      }
    }
  }
  void invalidate_all(std::vector<std::shared_ptr<WatcherRaw>>& watchers) {
    for (auto& w : watchers) w->set_invalid(true);
  }
  // A watcher invalidated while updating or paused keeps its invalid flag, so it becomes due once
  // that state ends instead of losing the change.
  bool due(const WatcherRaw& w) const { return w.invalid() && !w.updating() && !w.paused(); }
  void set_updating(WatcherRaw& w, bool value) { w.set_updating(value); }

  asio::awaitable<detail::UpdateOutcome<WatcherRaw>> update(std::shared_ptr<WatcherRaw> watcher) {
    detail::UpdateOutcome<WatcherRaw> outcome;
    // First, so that an invalidation arriving during the read marks the watcher again.
    watcher->set_invalid(false);
    // Three outcomes: an error, true for a delivered value, or false when nobody holds a handle to
    // the watcher any more.
    auto delivered = co_await watcher->update(store);
    if (!delivered) {
      // Read again only after its keys change again. A watcher whose tuple holds an absent key fails
      // at every change of its other keys (ten times a second for a weight): its site counts them.
      LOG_ERROR(kLogTarget, "Failed watcher {}: {}", watcher->debug(), delivered.error().display());
      watcher->set_updating(false);
    } else if (*delivered) {
      watcher->set_updating(false);
    } else {
      outcome.forget = std::move(watcher);  // every handle is gone; its updating flag stays set
    }
    co_return outcome;
  }
};

}  // namespace

namespace detail {

std::uint64_t next_watcher_serial() noexcept {
  // Relaxed order is enough because only the uniqueness of the number matters; no other data is
  // published through it. Numbering starts at 1.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; bytes of multi-byte UTF-8 characters lie
    // outside A to Z and pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

resp3::ClientError nil_is_not_text() {
  return resp3::ClientError(resp3::ClientError::Kind::Type, "expected text, the reply was nil");
}

// An empty result means the reply is usable text. Nil is reported as none_value here, unlike in
// reply_text, where it is a valid empty optional.
std::optional<ParameterStoreError> get_reply_problem(const resp3::ReplyView& reply) {
  switch (reply.type) {
    case Type::SimpleString:
    case Type::BlobString:
    case Type::VerbatimString:
      return std::nullopt;
    case Type::SimpleError:
    case Type::BlobError:
      return ParameterStoreError::redis(ClientError(ClientError::Kind::Response, std::string(reply.text)));
    case Type::Null:
      return ParameterStoreError::none_value();
    default: {
      // The view may carry no full value; the description then falls back to the type name alone.
      const std::string shown = reply.value ? resp3::describe(*reply.value) : std::string(resp3::type_name(reply.type));
      return ParameterStoreError::redis(
          ClientError(ClientError::Kind::Type, fmt::format("expected text, the reply was {}", shown)));
    }
  }
}

std::expected<std::optional<std::string>, ClientError> reply_text(resp3::CommandResult&& reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return as_optional_text(std::move(*reply));
}

std::expected<std::vector<std::optional<std::string>>, ClientError> reply_texts(resp3::CommandResult&& reply,
                                                                                std::size_t count) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The exact size check lets callers pair texts by position: with count 3, a reply of two
  // elements is refused rather than shifted or padded.
  if (reply->type != Type::Array || reply->elements.size() != count) {
    return std::unexpected(ClientError(
        ClientError::Kind::Type, fmt::format("expected {} values, the reply was {}", count, resp3::describe(*reply))));
  }
  std::vector<std::optional<std::string>> texts;
  texts.reserve(count);
  for (auto& element : reply->elements) {
    auto text = as_optional_text(std::move(element));
    // One unusable element fails the whole reply, and the texts gathered so far are dropped; a nil
    // element is kept as an empty optional.
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace detail

// Both slots are held by shared pointers, so copies of a store see the same registration queue and
// the same hook. This is also why const methods can change them.
ParameterStore::ParameterStore(resp3::Client client)
    : client_(std::move(client)),
      registration_(std::make_shared<detail::RegistrationSlot>()),
      hook_(std::make_shared<detail::HookSlot>()) {}

ParameterStore ParameterStore::from_client(resp3::Client client) { return ParameterStore(std::move(client)); }

asio::awaitable<ParameterStore::Result<ParameterStore>> ParameterStore::from_url(std::string url) {
  const resp3::ClientOptions defaults;
  co_return co_await from_url(std::move(url), defaults);
}

asio::awaitable<ParameterStore::Result<ParameterStore>> ParameterStore::from_url(std::string url,
                                                                                 resp3::ClientOptions options) {
  // Overrides whatever capacity the caller passed; options is a by-value copy, so the caller's own
  // object is unaffected.
  options.push_capacity = kNotificationCapacity;
  auto client = co_await detail::connect_store_client(std::move(url), options, kLogTarget);
  if (!client) co_return std::unexpected(Error::redis(std::move(client.error())));
  co_return ParameterStore(std::move(*client));
}

bool ParameterStore::hook_installed() const {
  std::lock_guard lock(hook_->mutex);
  return hook_->hook != nullptr;
}

void ParameterStore::fire_stored_hook(const utils::Json& value) const {
  std::lock_guard lock(hook_->mutex);
  // The hook runs with the mutex held, so calls from several threads happen one at a time, and
  // set_stored_hook on another thread waits until a running hook has finished.
  if (hook_->hook) (*hook_->hook)(value);
}

void ParameterStore::set_stored_hook(StoredHook hook) const {
  std::lock_guard lock(hook_->mutex);
  // An empty function is stored as a null pointer, which removes the hook and makes hook_installed
  // return false.
  hook_->hook = hook ? std::make_shared<const StoredHook>(std::move(hook)) : nullptr;
}

asio::awaitable<ParameterStore::Result<WatcherData>> ParameterStore::start_watching() const {
  // Tracking comes first: if it fails, the method returns before touching the slot, and an earlier
  // sender stays in place.
  auto invalidations = co_await detail::start_tracking(client_);
  if (!invalidations) co_return std::unexpected(Error::redis(std::move(invalidations.error())));
  auto [sender, receiver] = async::make_queue<std::shared_ptr<WatcherRaw>>();
  {
    // The inner scope releases the lock before the result is built, and no co_await happens while
    // it is held.
    std::lock_guard lock(registration_->mutex);
    registration_->sender.emplace(std::move(sender));  // replaces any earlier one
  }
  co_return WatcherData{std::move(*invalidations), std::move(receiver)};
}

ParameterStore::Result<void> ParameterStore::register_watcher(std::shared_ptr<WatcherRaw> watcher) const {
  auto not_running = [] { return Error::redis(ClientError(ClientError::Kind::Cancelled, "Watchers aren't running!")); };
  std::lock_guard lock(registration_->mutex);
  // The sender is absent until start_watching has succeeded once. A refused send gives the same
  // Cancelled error, so callers handle both cases alike.
  if (!registration_->sender) return std::unexpected(not_running());
  if (!registration_->sender->send(std::move(watcher))) return std::unexpected(not_running());
  return {};
}

asio::awaitable<ParameterStore::Result<void>> ParameterStore::run_watchers(WatcherData data,
                                                                           ParameterLookup lookup) const {
  // The loop's own copy of the store keeps the registration slot, and so the queue, alive.
  TypedPolicy policy{*this, std::move(lookup)};
  auto failure = co_await detail::run_watcher_loop<WatcherRaw>(
      client_, std::move(data.invalidations), std::move(data.registrations), std::move(policy), kLogTarget);
  // An empty failure means the loop ended normally and yields success; otherwise the failure is
  // passed on as a join error.
  if (failure) co_return std::unexpected(Error::join(std::move(*failure)));
  co_return Result<void>{};
}

asio::awaitable<ParameterStore::Result<void>> ParameterStore::run_heartbeat() const {
  co_return co_await run_heartbeat(kHeartbeatInterval);
}

asio::awaitable<ParameterStore::Result<void>> ParameterStore::run_heartbeat(std::chrono::milliseconds interval) const {
  // The heartbeat hands back a value only when it fails, so this coroutine has no successful
  // result: it either keeps running or completes with an error.
  auto failure = co_await detail::heartbeat(client_, interval, kLogTarget);
  co_return std::unexpected(Error::redis(std::move(failure)));
}

}  // namespace vardel::parameter_store
