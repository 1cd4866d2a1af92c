#include "hostwarden/refresh_worker.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reloadable_log/log.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

struct RefreshWorker::State {
  State(ChannelData c, RefreshProducerFactory f, RefreshWorkerOptions o)
      : channel(std::move(c)), factory(std::move(f)), options(std::move(o)) {}
  ChannelData channel;
  RefreshProducerFactory factory;
  RefreshWorkerOptions options;
  // WORKER_ACTIVE. Everything runs on the loop thread, so the check and the update are one step
  // and need no lock: the flag is never held across a wait.
  bool worker_active = false;
};

namespace {

asio::awaitable<void> run_worker(std::shared_ptr<RefreshWorker::State> state) {
  const auto& options = state->options;
  LOG_DEBUG(options.target, "{} worker started", options.name);
  RefreshProducer produce = state->factory();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto producing = produce();
    auto value = co_await std::move(producing);
    if (!value) {
      state->worker_active = false;
      LOG_WARN(options.target, "{} worker failed: {}", options.name, value.error().display());
      co_return;
    }
    state->channel.send(std::move(*value));
    pause.expires_after(options.pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->channel.has_receivers()) {
      // (The second check under the flag's lock of a threaded design is the same instant here.)
      if (!state->channel.has_receivers()) {
        state->worker_active = false;
        LOG_DEBUG(options.target, "{} worker stopped", options.name);
        co_return;
      }
    }
  }
}

}  // namespace

RefreshWorker::RefreshWorker(ChannelData channel, RefreshProducer produce, RefreshWorkerOptions options)
    : state_(std::make_shared<State>(
          std::move(channel), [produce = std::move(produce)] { return produce; }, std::move(options))) {}

RefreshWorker RefreshWorker::with_state(ChannelData channel, RefreshProducerFactory factory,
                                        RefreshWorkerOptions options) {
  return RefreshWorker(std::make_shared<State>(std::move(channel), std::move(factory), std::move(options)));
}

namespace {
asio::awaitable<Response> subscribe_to(std::shared_ptr<RefreshWorker::State> state) {
  Response response = state->channel.stream(state->options.timing);
  if (!state->worker_active) {
    state->worker_active = true;
    asio::co_spawn(co_await asio::this_coro::executor, run_worker(state), [state](std::exception_ptr error) {
      // Torn down with the loop (or an unexpected throw): the next subscriber starts a new worker.
      if (error) state->worker_active = false;
    });
  }
  co_return response;
}
}  // namespace

asio::awaitable<Response> RefreshWorker::subscribe() const { return subscribe_to(state_); }

Handler RefreshWorker::handler() const {
  return [state = state_](Request) { return subscribe_to(state); };
}

bool RefreshWorker::active() const { return state_->worker_active; }

}  // namespace vardel::hostwarden
