#include "hostwarden/refresh_worker.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

struct RefreshWorker::State {
  State(ChannelData c, RefreshProducerFactory f, RefreshWorkerOptions o)
      : channel(std::move(c)), factory(std::move(f)), options(std::move(o)) {}
  ChannelData channel;
  RefreshProducerFactory factory;  // when set, each worker's own producer
  RefreshProducer produce;         // otherwise, the one producer of every worker
  RefreshWorkerOptions options;
  // WORKER_ACTIVE. Everything runs on the loop thread, so the check and the update are one step
  // and need no lock: the flag is never held across a wait.
  bool worker_active = false;
};

namespace {

// The producer of a new worker (outside the coroutines: g++ 12 mishandles temporaries there).
RefreshProducer producer_for(const RefreshWorker::State& state) {
  if (state.factory) return state.factory();
  return state.produce;
}

asio::awaitable<void> run_worker(std::shared_ptr<RefreshWorker::State> state, RefreshProducer produce) {
  const auto& options = state->options;
  LOG_DEBUG(options.target, "{} worker started", options.name);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto producing = produce();
    auto value = co_await std::move(producing);
    if (!value) {
      state->worker_active = false;
      LOG_WARN_CONDITION(options.target, "{} worker failed: {}", options.name, value.error().display());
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
    : state_(std::make_shared<State>(std::move(channel), nullptr, std::move(options))) {
  state_->produce = std::move(produce);
}

RefreshWorker RefreshWorker::with_state(ChannelData channel, RefreshProducerFactory factory,
                                        RefreshWorkerOptions options) {
  return RefreshWorker(std::make_shared<State>(std::move(channel), std::move(factory), std::move(options)));
}

namespace {
asio::awaitable<Response> subscribe_to(std::shared_ptr<RefreshWorker::State> state) {
  Response response = state->channel.stream(state->options.timing);
  if (!state->worker_active) {
    state->worker_active = true;
    auto executor = co_await asio::this_coro::executor;
    RefreshProducer produce = producer_for(*state);
    auto worker = run_worker(state, std::move(produce));
    asio::co_spawn(executor, std::move(worker), [state](std::exception_ptr error) {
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
