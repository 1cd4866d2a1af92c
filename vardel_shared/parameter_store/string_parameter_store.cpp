/*
 * Reads watched keys as raw text and delivers them to each watcher's queue. get_watch sends a new
 * WatcherCore, with every key marked invalid, through the sender that start_watching put in the
 * registration slot, so start_watching has to come first. run_watchers then runs the shared loop,
 * which leaves to StringPolicy what to mark, what is due and how to read it. An update takes the
 * invalid names, reads them with one MGET and sends each name with its text, or puts the names
 * back with a retry time.
 */
#include "parameter_store/string_parameter_store.hpp"

#include <algorithm>

#include "parameter_store/watcher_loop.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/utf8.hpp"

namespace vardel::parameter_store::string_parameter_store {

namespace {

using resp3::ClientError;

// Keys come out in the set's sorted order, so equal sets print alike; an empty set prints as {}.
std::string set_debug(const KeySet& keys) {
  std::string out = "{";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    out += utils::debug_quote(k);
    first = false;
  }
  return out + "}";
}

// A watcher that keeps failing (its retries are paced) writes one line, then a count, per error; a
// good read ends it.
log::RepeatedLine& string_failed_watcher_line() {
  static log::RepeatedLine line;
  return line;
}

// Keyed by serial rather than by names, so that two watchers of the same names need not share one
// count.
std::string string_watcher_repeat_key(const WatcherCore& watcher) { return fmt::format("{}", watcher.serial()); }

// The string store's rules for the shared watcher loop.
struct StringPolicy {
  StringParameterStore store;

  void invalidate_keys(std::vector<std::shared_ptr<WatcherCore>>& watchers, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      // A key that is not text cannot name a watched text.
      if (!utils::is_valid_utf8(key)) {
        LOG_DEBUG(kLogTarget, "Skipping invalidated key that is not UTF-8: {}",
                  utils::debug_quote(utils::utf8_lossy(key)));
        continue;
      }
      for (auto& w : watchers) {
        // The matches test is needed: invalidate_key inserts whatever name it is given, and a name
        // outside keys_ would then be read and delivered to the handle.
        if (w->matches(key)) w->invalidate_key(key);
      }
    }
  }
  void invalidate_all(std::vector<std::shared_ptr<WatcherCore>>& watchers) {
    for (auto& w : watchers) w->invalidate_all();
  }
  // Decides whether a read may start now. No retry time means no hold, so a new watcher is due at
  // once, while one whose read failed waits until its time has come.
  bool due(const WatcherCore& w) const {
    // The updating test keeps a watcher to one read at a time. Names that change meanwhile stay in
    // its invalid set and make it due again afterwards.
    if (!w.is_invalid() || w.updating() || w.paused()) return false;
    const auto held_until = w.retry_at();
    return !held_until || *held_until <= async::Clock::now();
  }
  // The earliest retry time among watchers that only the clock holds back. Paused and updating
  // ones are left out, because waking for them could not start a read: with times 3 s and 8 s
  // ahead and the first watcher paused, the result is the 8 s one.
  std::optional<async::Clock::time_point> next_retry(const std::vector<std::shared_ptr<WatcherCore>>& watchers) const {
    std::optional<async::Clock::time_point> next;
    for (const auto& w : watchers) {
      const auto at = w->retry_at();
      if (at && w->is_invalid() && !w->updating() && !w->paused() && (!next || *at < *next)) next = at;
    }
    return next;
  }
  void set_updating(WatcherCore& w, bool value) { w.set_updating(value); }

  asio::awaitable<parameter_store::detail::UpdateOutcome<WatcherCore>> update(std::shared_ptr<WatcherCore> watcher) {
    parameter_store::detail::UpdateOutcome<WatcherCore> outcome;
    // Emptied before the MGET goes out: a change announced while the reply is under way puts its
    // name into the emptied set and leads to another read. Emptying the set after the read would
    // lose that change.
    const KeySet names = watcher->take_snapshot_of_invalid_keys();
    std::vector<std::string> list(names.begin(), names.end());
    if (list.empty()) {
      // Every way out that keeps the watcher must clear the flag, or due() would refuse it from
      // then on.
      watcher->set_updating(false);
      co_return outcome;
    }
    auto values = co_await store.mget(list);
    if (!values) {
      // Keep the watcher and what it still has to read: the names go back, and the loop reads
      // them again at a change of one of them or at the watcher's own retry time. A failure never
      // makes another watcher read.
      watcher->hold_after_failure(names, async::Clock::now());
      const std::string error = values.error().display();
      LOG_ERROR_REPEAT_KEY(string_failed_watcher_line(), string_watcher_repeat_key(*watcher), error, kLogTarget,
                           "Failed watcher {}: {}", watcher->debug(), error);
      // Cleared after the names and the retry time are in place, so that due() judges the watcher
      // by both.
      watcher->set_updating(false);
      // The move leaves watcher null, so the log line and set_updating have to come before it.
      outcome.failed = std::move(watcher);
      co_return outcome;
    }
    // mget returns one value per name in the order of list, so the index pairs them. A key that
    // does not exist is delivered too, as an empty optional.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!watcher->send(Item{list[i], std::move((*values)[i])})) {
        LOG_ERROR_CONDITION(kLogTarget, "Failed watcher {}", watcher->debug());
        string_failed_watcher_line().normal(string_watcher_repeat_key(*watcher));
        outcome.forget = std::move(watcher);  // the handle is gone
        co_return outcome;
      }
    }
    string_failed_watcher_line().normal(string_watcher_repeat_key(*watcher));
    watcher->reset_retry();
    watcher->set_updating(false);
    co_return outcome;
  }
};

}  // namespace

// ---- error ------------------------------------------------------------------------------------------

std::string StringParameterStoreError::display() const {
  // kind() is the index of value_, so the enumerators must keep the order of the variant's
  // alternatives, or std::get throws.
  switch (kind()) {
    case Kind::RedisError:
      return fmt::format("RedisError: {}", std::get<resp3::ClientError>(value_).to_string());
    case Kind::RecvError:
      return fmt::format("RecvError: {}", std::get<async::RecvError>(value_).text());
    case Kind::JoinError:
      return fmt::format("JoinError: {}", std::get<Join>(value_).what);
    case Kind::JsonError:
      return fmt::format("JsonError: {}", std::get<utils::JsonError>(value_).to_string());
    case Kind::SendError:
      // The undelivered item is left out here; debug() shows it.
      return "SendError: channel closed";
  }
  return "StringParameterStoreError";
}

std::string StringParameterStoreError::debug() const {
  switch (kind()) {
    case Kind::RedisError: {
      const auto& e = std::get<resp3::ClientError>(value_);
      return fmt::format("RedisError({}: {})", resp3::ClientError::kind_name(e.kind()), utils::debug_quote(e.detail()));
    }
    case Kind::RecvError:
      return fmt::format("RecvError({})", std::get<async::RecvError>(value_).text());
    case Kind::JoinError:
      return fmt::format("JoinError({})", utils::debug_quote(std::get<Join>(value_).what));
    case Kind::JsonError:
      return fmt::format("JsonError({})", utils::debug_quote(std::get<utils::JsonError>(value_).to_string()));
    case Kind::SendError: {
      const Item& item = std::get<Send>(value_).item;
      // For key A this gives SendError((A, Some(1))) when its text is 1 and SendError((A, None))
      // when the key is absent, with name and text quoted.
      return fmt::format("SendError(({}, {}))", utils::debug_quote(item.first),
                         item.second ? fmt::format("Some({})", utils::debug_quote(*item.second)) : "None");
    }
  }
  return "StringParameterStoreError";
}

// ---- watcher ------------------------------------------------------------------------------------------

WatcherCore::WatcherCore(KeySet keys, async::QueueSender<Item> sender)
    : keys_(std::move(keys)), sender_(std::move(sender)), invalid_(keys_) {}

bool WatcherCore::is_invalid() const {
  std::lock_guard lock(mutex_);
  return !invalid_.empty();
}

void WatcherCore::invalidate_key(std::string_view name) {
  std::lock_guard lock(mutex_);
  invalid_.emplace(name);
  // Only the time is cleared, not retry_pause_: if the read that this change allows fails as well,
  // the pause goes on doubling.
  retry_at_.reset();
}

void WatcherCore::invalidate_all() {
  std::lock_guard lock(mutex_);
  invalid_.insert(keys_.begin(), keys_.end());
  retry_at_.reset();
}

std::chrono::steady_clock::duration WatcherCore::hold_after_failure(const KeySet& names,
                                                                    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Added to the set rather than assigned, because names that changed during the failed read may
  // already be in it.
  invalid_.insert(names.begin(), names.end());
  // A zero pause means no failure since the last good read. Failures in a row give 1, 2, 4, 8, 16
  // and 32 s; the next doubling, 64 s, is cut to 60 s and stays there.
  retry_pause_ = retry_pause_ == std::chrono::steady_clock::duration{}
                     ? std::chrono::steady_clock::duration(kFirstRetryPause)
                     : std::min<std::chrono::steady_clock::duration>(retry_pause_ * 2, kLongestRetryPause);
  retry_at_ = now + retry_pause_;
  return retry_pause_;
}

void WatcherCore::reset_retry() {
  std::lock_guard lock(mutex_);
  retry_pause_ = {};
  retry_at_.reset();
}

std::optional<std::chrono::steady_clock::time_point> WatcherCore::retry_at() const {
  std::lock_guard lock(mutex_);
  return retry_at_;
}

KeySet WatcherCore::take_snapshot_of_invalid_keys() {
  std::lock_guard lock(mutex_);
  KeySet snapshot;
  // Swapped under the lock, so a name invalidated at the same moment lands either in this snapshot
  // or in the emptied set and is not lost between them.
  snapshot.swap(invalid_);
  return snapshot;
}

std::string WatcherCore::debug() const {
  std::string invalid;
  {
    // Only invalid_ needs the lock: keys_ is const and the two flags are atomic.
    std::lock_guard lock(mutex_);
    invalid = set_debug(invalid_);
  }
  return fmt::format(
      "WatcherCore {{ keys: {}, sender: Sender {{ closed: {} }}, invalid: {}, updating: {}, paused: {} }}",
      set_debug(keys_), sender_.is_closed(), invalid, updating(), paused());
}

void WatcherHandle::set_paused(bool paused) {
  const bool was_paused = watcher_->set_paused(paused);
  // Only a real step from paused to running with names still owed needs a wake-up, so resuming
  // twice sends one. Pausing needs none, since due() reads the flag.
  if (paused || !was_paused || !watcher_->is_invalid()) return;
  // Wake the loop: it finds the watcher already registered and starts the held-back read.
  if (auto slot = slot_.lock()) {
    std::lock_guard lock(slot->mutex);
    if (slot->sender) slot->sender->send(watcher_);
  }
}

// ---- store ----------------------------------------------------------------------------------------------

StringParameterStore::StringParameterStore(resp3::Client client)
    : client_(std::move(client)), registration_(std::make_shared<detail::RegistrationSlot>()) {}

StringParameterStore StringParameterStore::from_client(resp3::Client client) {
  return StringParameterStore(std::move(client));
}

asio::awaitable<StringParameterStore::Result<StringParameterStore>> StringParameterStore::from_url(std::string url) {
  const resp3::ClientOptions defaults;
  co_return co_await from_url(std::move(url), defaults);
}

asio::awaitable<StringParameterStore::Result<StringParameterStore>> StringParameterStore::from_url(
    std::string url, resp3::ClientOptions options) {
  // Replaces whatever push capacity the caller's options carried.
  options.push_capacity = kNotificationCapacity;
  auto client = co_await parameter_store::detail::connect_store_client(std::move(url), options, kLogTarget);
  if (!client) co_return std::unexpected(Error::redis(std::move(client.error())));
  co_return StringParameterStore(std::move(*client));
}

asio::awaitable<StringParameterStore::Result<std::vector<std::optional<std::string>>>> StringParameterStore::mget(
    std::vector<std::string> keys) const {
  // Redis refuses MGET without keys, so an empty list is answered here without a round trip.
  if (keys.empty()) co_return std::vector<std::optional<std::string>>{};
  std::vector<std::string_view> words;
  words.reserve(keys.size() + 1);
  words.emplace_back("MGET");
  for (const auto& k : keys) words.emplace_back(k);
  // words holds only views into keys; the command is encoded into a buffer of its own before the
  // coroutine suspends.
  std::string payload = resp3::encode_command(std::span<const std::string_view>(words));
  auto reply = co_await client_.command_encoded(std::move(payload));
  if (!reply) co_return std::unexpected(Error::redis(std::move(reply.error())));
  // Callers pair values with names by index, so a reply of another length is refused as a whole.
  if (reply->type != resp3::Type::Array || reply->elements.size() != keys.size()) {
    co_return std::unexpected(
        Error::redis(ClientError(ClientError::Kind::Type, fmt::format("expected {} values, the reply was {}",
                                                                      keys.size(), resp3::describe(*reply)))));
  }
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (auto& element : reply->elements) {
    // MGET also answers null for a key that holds something other than a string, so such a key
    // reads as absent.
    if (element.type == resp3::Type::Null) {
      values.emplace_back();
    } else if (element.is_text()) {
      values.emplace_back(std::move(element.text));
    } else {
      // One element of another type fails the whole call, and the values gathered so far are
      // dropped.
      co_return std::unexpected(Error::redis(ClientError(
          ClientError::Kind::Type, fmt::format("expected text, the reply was {}", resp3::describe(element)))));
    }
  }
  co_return values;
}

asio::awaitable<StringParameterStore::Result<WatcherData>> StringParameterStore::start_watching() const {
  // Tracking is on before the slot gets its sender, so no watcher can register, and be read, while
  // the server is not yet tracking.
  auto invalidations = co_await parameter_store::detail::start_tracking(client_);
  if (!invalidations) co_return std::unexpected(Error::redis(std::move(invalidations.error())));
  auto [sender, receiver] = async::make_queue<std::shared_ptr<WatcherCore>>();
  {
    std::lock_guard lock(registration_->mutex);
    // Copies of the store share the slot, so get_watch works on each of them from here on. A
    // second call replaces the sender, and later registrations go to the newer queue.
    registration_->sender.emplace(std::move(sender));
  }
  co_return WatcherData{std::move(*invalidations), std::move(receiver)};
}

asio::awaitable<StringParameterStore::Result<void>> StringParameterStore::run_watchers(WatcherData data) const {
  StringPolicy policy{*this};  // the loop's own copy keeps the registration slot alive
  auto failure = co_await parameter_store::detail::run_watcher_loop<WatcherCore>(
      client_, std::move(data.invalidations), std::move(data.registrations), std::move(policy), kLogTarget);
  // The loop gives back a failure as text, which becomes a JoinError; without one the loop has
  // ended normally.
  if (failure) co_return std::unexpected(Error::join(std::move(*failure)));
  co_return Result<void>{};
}

asio::awaitable<StringParameterStore::Result<void>> StringParameterStore::run_heartbeat() const {
  co_return co_await run_heartbeat(kHeartbeatInterval);
}

asio::awaitable<StringParameterStore::Result<void>> StringParameterStore::run_heartbeat(
    std::chrono::milliseconds interval) const {
  auto failure = co_await parameter_store::detail::heartbeat(client_, interval, kLogTarget);
  // There is no success value: heartbeat() returns only the error of a failed ping.
  co_return std::unexpected(Error::redis(std::move(failure)));
}

StringParameterStore::Result<WatcherHandle> StringParameterStore::get_watch(KeySet keys) const {
  auto not_running = [] { return Error::redis(ClientError(ClientError::Kind::Cancelled, "Watchers aren't running!")); };
  // Held across the check and the send, so that start_watching cannot replace the sender in
  // between.
  std::lock_guard lock(registration_->mutex);
  if (!registration_->sender) return std::unexpected(not_running());
  auto [sender, receiver] = async::make_queue<Item>();
  auto watcher = std::make_shared<WatcherCore>(std::move(keys), std::move(sender));
  // The send fails when the receiving end is gone, which is reported just like a loop that was
  // never started.
  if (!registration_->sender->send(watcher)) return std::unexpected(not_running());
  return WatcherHandle(std::move(receiver), std::move(watcher), registration_);
}

// Duplicates collapse and the order given is lost: B, A, B becomes A, B, and that is also the
// order in which a read delivers them.
KeySet parameter_list_to_hash_set(const std::vector<std::string>& names) { return KeySet(names.begin(), names.end()); }

}  // namespace vardel::parameter_store::string_parameter_store
