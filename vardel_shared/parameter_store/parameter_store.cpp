#include "parameter_store/parameter_store.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/select.hpp"
#include "async/task_group.hpp"
#include "reloadable_log/log.hpp"

namespace vardel::parameter_store {

namespace {

using resp3::ClientError;
using resp3::Type;
using resp3::Value;

std::expected<std::optional<std::string>, ClientError> as_optional_text(Value&& value) {
  if (value.type == Type::Null) return std::optional<std::string>{};
  if (value.is_text()) return std::optional<std::string>(std::move(value.text));
  return std::unexpected(ClientError(ClientError::Kind::Type,
                                     fmt::format("expected text, the reply was {}", resp3::describe(value))));
}

// What an update task tells the loop when it ends.
struct UpdateOutcome {
  std::shared_ptr<WatcherRaw> forget;  // set: the watcher has no receiver left
  std::optional<std::string> join_failure;
};

asio::awaitable<void> update_task(ParameterStore store, std::shared_ptr<WatcherRaw> watcher,
                                  async::QueueSender<UpdateOutcome> outcomes) {
  UpdateOutcome outcome;
  bool cancelled = false;
  try {
    // First, so that an invalidation arriving during the read marks the watcher again.
    watcher->set_invalid(false);
    auto delivered = co_await watcher->update(store);
    if (!delivered) {
      LOG_ERROR(kLogTarget, "Failed watcher {}: {}", watcher->debug(), delivered.error().display());
      watcher->set_updating(false);
    } else if (*delivered) {
      watcher->set_updating(false);
    } else {
      outcome.forget = watcher;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      cancelled = true;  // the loop has ended
    } else {
      outcome.join_failure = fmt::format("update task failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    outcome.join_failure = fmt::format("update task failed: {}", e.what());
  }
  if (!cancelled) outcomes.send(std::move(outcome));
}

std::string debug_quoted(std::string_view key) { return fmt::format("{:?}", key); }

}  // namespace

namespace detail {

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

resp3::ClientError nil_is_not_text() {
  return resp3::ClientError(resp3::ClientError::Kind::Type, "expected text, the reply was nil");
}

}  // namespace detail

ParameterStore::ParameterStore(resp3::Client client)
    : client_(std::move(client)),
      registration_(std::make_shared<detail::RegistrationSlot>()),
      hook_(std::make_shared<detail::HookSlot>()) {}

ParameterStore ParameterStore::from_client(resp3::Client client) { return ParameterStore(std::move(client)); }

asio::awaitable<ParameterStore::Result<ParameterStore>> ParameterStore::from_url(std::string url) {
  co_return co_await from_url(std::move(url), resp3::ClientOptions{});
}

asio::awaitable<ParameterStore::Result<ParameterStore>> ParameterStore::from_url(std::string url,
                                                                                 resp3::ClientOptions options) {
  auto parsed = parse_redis_url(url);
  if (!parsed) {
    co_return std::unexpected(Error::redis(ClientError(ClientError::Kind::InvalidUrl, parsed.error())));
  }
  parsed->protocol = RespProtocol::Resp3;  // invalidation pushes need it
  options.push_capacity = kNotificationCapacity;
  auto client = co_await resp3::Client::connect(std::move(*parsed), options);
  if (!client) co_return std::unexpected(Error::redis(std::move(client.error())));
  LOG_INFO(kLogTarget, "Connected to redis, protocol version {}",
           client->protocol() == RespProtocol::Resp3 ? "RESP3" : "RESP2");
  co_return ParameterStore(std::move(*client));
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> ParameterStore::read_text(
    std::string payload) const {
  auto reply = co_await client_.command_encoded(std::move(payload));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return as_optional_text(std::move(*reply));
}

asio::awaitable<std::expected<std::vector<std::optional<std::string>>, ClientError>> ParameterStore::read_texts(
    std::string payload, std::size_t count) const {
  auto reply = co_await client_.command_encoded(std::move(payload));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->type != Type::Array || reply->elements.size() != count) {
    co_return std::unexpected(ClientError(
        ClientError::Kind::Type, fmt::format("expected {} values, the reply was {}", count, resp3::describe(*reply))));
  }
  std::vector<std::optional<std::string>> texts;
  texts.reserve(count);
  for (auto& element : reply->elements) {
    auto text = as_optional_text(std::move(element));
    if (!text) co_return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  co_return texts;
}

asio::awaitable<std::expected<void, ClientError>> ParameterStore::write(std::string payload) const {
  auto reply = co_await client_.command_encoded(std::move(payload));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ClientError>{};
}

bool ParameterStore::hook_installed() const {
  std::lock_guard lock(hook_->mutex);
  return hook_->hook != nullptr;
}

void ParameterStore::fire_stored_hook(const utils::Json& value) const {
  std::lock_guard lock(hook_->mutex);
  if (hook_->hook) (*hook_->hook)(value);
}

void ParameterStore::set_stored_hook(StoredHook hook) const {
  std::lock_guard lock(hook_->mutex);
  hook_->hook = hook ? std::make_shared<const StoredHook>(std::move(hook)) : nullptr;
}

asio::awaitable<ParameterStore::Result<WatcherData>> ParameterStore::start_watching() const {
  if (client_.protocol() != RespProtocol::Resp3) {
    co_return std::unexpected(Error::redis(ClientError(ClientError::Kind::Client, "Client tracking requires RESP3.")));
  }
  // Subscribe first: no invalidation caused by a read after tracking is on can be missed.
  auto invalidations = client_.subscribe();
  auto tracking = co_await client_.command("CLIENT", "TRACKING", "ON");
  if (!tracking) co_return std::unexpected(Error::redis(std::move(tracking.error())));
  auto [sender, receiver] = async::make_queue<std::shared_ptr<WatcherRaw>>();
  {
    std::lock_guard lock(registration_->mutex);
    registration_->sender.emplace(std::move(sender));
  }
  co_return WatcherData{std::move(invalidations), std::move(receiver)};
}

ParameterStore::Result<void> ParameterStore::register_watcher(std::shared_ptr<WatcherRaw> watcher) const {
  auto not_running = [] {
    return Error::redis(ClientError(ClientError::Kind::Cancelled, "Watchers aren't running!"));
  };
  std::lock_guard lock(registration_->mutex);
  if (!registration_->sender) return std::unexpected(not_running());
  if (!registration_->sender->send(std::move(watcher))) return std::unexpected(not_running());
  return {};
}

asio::awaitable<ParameterStore::Result<void>> ParameterStore::run_watchers(WatcherData data,
                                                                           ParameterLookup lookup) const {
  const ParameterStore store = *this;  // the loop's own copy keeps the registration slot alive
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<WatcherRaw>> watchers;
  auto [outcome_sender, outcomes] = async::make_queue<UpdateOutcome>();
  async::TaskGroup updates(executor);  // cancels the updates still running when the loop ends
  bool registrations_open = true;

  auto invalidate_all = [&watchers] {
    for (auto& w : watchers) w->set_invalid(true);
  };

  for (;;) {
    // Fixed order when several are ready: new watcher, finished update, invalidation.
    std::optional<std::shared_ptr<WatcherRaw>> registered;
    bool registration_event = false;
    std::optional<UpdateOutcome> outcome;
    std::optional<std::expected<resp3::Invalidation, async::RecvError>> invalidation;
    if (registrations_open) {
      auto event = co_await async::select(async::SelectPolicy::FixedPriority, data.registrations, outcomes,
                                          data.invalidations);
      switch (event.index()) {
        case 0:
          registration_event = true;
          if (auto& w = std::get<0>(event)) registered = std::move(*w);
          break;
        case 1:
          if (auto& o = std::get<1>(event)) outcome = std::move(*o);
          break;
        default: invalidation = std::move(std::get<2>(event)); break;
      }
    } else {
      auto event = co_await async::select(async::SelectPolicy::FixedPriority, outcomes, data.invalidations);
      if (event.index() == 0) {
        if (auto& o = std::get<0>(event)) outcome = std::move(*o);
      } else {
        invalidation = std::move(std::get<1>(event));
      }
    }

    if (registration_event) {
      if (registered) {
        if (std::find(watchers.begin(), watchers.end(), *registered) == watchers.end()) {
          watchers.push_back(std::move(*registered));
        }
      } else {
        registrations_open = false;  // a later start_watching replaced the queue; nothing more comes
      }
    } else if (outcome) {
      if (outcome->join_failure) co_return std::unexpected(Error::join(std::move(*outcome->join_failure)));
      if (outcome->forget) std::erase(watchers, outcome->forget);
    } else if (invalidation) {
      if (*invalidation) {
        if ((*invalidation)->keys.empty()) {
          invalidate_all();  // the server dropped every key (a flush)
        } else {
          for (const std::string& key : (*invalidation)->keys) {
            auto parameter = lookup ? lookup(key) : std::nullopt;
            if (!parameter) {
              LOG_WARN(kLogTarget, "Unknown key: {}", debug_quoted(key));
              continue;
            }
            for (auto& w : watchers) {
              if (w->matches(*parameter)) w->set_invalid(true);
            }
          }
        }
      } else if (invalidation->error().is_lagged()) {
        LOG_WARN(kLogTarget, "Lagged. Invalidating everything.");
        invalidate_all();
        data.invalidations = store.client_.subscribe();
      } else {
        LOG_WARN(kLogTarget, "Closed. Invalidations watcher stopping.");
        co_return Result<void>{};
      }
    }

    for (auto& w : watchers) {
      if (w->invalid() && !w->updating() && !w->paused()) {
        w->set_updating(true);
        updates.spawn(update_task(store, w, outcome_sender), "watcher update");
      }
    }
  }
}

asio::awaitable<ParameterStore::Result<void>> ParameterStore::run_heartbeat() const {
  co_return co_await run_heartbeat(kHeartbeatInterval);
}

asio::awaitable<ParameterStore::Result<void>> ParameterStore::run_heartbeat(std::chrono::milliseconds interval) const {
  const ParameterStore store = *this;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto pong = co_await store.client_.command("PING");
    if (!pong) {
      LOG_WARN(kLogTarget, "{}: Heartbeat ping failed with error: {}", store.client_.name(), pong.error().to_string());
      co_return std::unexpected(Error::redis(std::move(pong.error())));
    }
  }
}

}  // namespace vardel::parameter_store
