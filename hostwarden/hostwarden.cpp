#include "hostwarden/hostwarden.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostwarden/update.hpp"
#include "hostwarden/system_routes.hpp"
#include "reloadable_log/log.hpp"
#include "errors/stop.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServiceTarget = "hostwarden";
constexpr auto service_tuple = asio::as_tuple(asio::use_awaitable);

struct ListenerState {
  explicit ListenerState(asio::any_io_executor ex) : signals(ex), forever(ex), finished_timer(ex) {}
  asio::signal_set signals;
  asio::steady_timer forever;         // the listener's wait after it started the shutdown
  asio::steady_timer finished_timer;  // cancelled when the listener has ended
  bool internal = false;
  bool finished = false;
  std::optional<std::chrono::steady_clock::time_point> stop_began;
};

// shutdown_signal_listener: the first of SIGINT, SIGTERM and the internal signal starts the
// graceful shutdown; then it waits until serving has ended.
asio::awaitable<void> shutdown_signal_listener(std::shared_ptr<ListenerState> state, Service* service,
                                               HttpServer* server) {
  auto [ec, signal_number] = co_await state->signals.async_wait(service_tuple);
  if (state->internal) {
    LOG_INFO(kServiceTarget, "Shutting down for internal signal");
  } else if (ec) {
    co_return;  // serving ended first
  } else if (signal_number == SIGINT) {
    LOG_INFO(kServiceTarget, "Shutting down for ctrl+c");
  } else {
    LOG_INFO(kServiceTarget, "Shutting down for terminate signal");
  }
  state->stop_began = std::chrono::steady_clock::now();
  service->stop.request_stop();
  service->close_all();
  server->begin_shutdown();
  state->forever.expires_at(asio::steady_timer::time_point::max());
  co_await state->forever.async_wait(service_tuple);
}

}  // namespace

Service::Service(Configuration configuration) : configuration_(std::move(configuration)) {
  handlers.online = online_handler();
  install_system_routes(*this);
  handlers.update_status_stream = stream_handler(channels_.update);
  install_update_routes(*this);
}

void Service::close_all() {
  channels_.close_all();
  if (close_channels) close_channels();
}

void Service::shutdown() {
  std::optional<std::function<void()>> sender;
  {
    std::lock_guard lock(shutdown_mutex_);
    sender.swap(shutdown_sender_);
  }
  if (sender && *sender) (*sender)();
}

void Service::arm_shutdown(std::function<void()> sender) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_sender_ = std::move(sender);
}

asio::awaitable<std::expected<void, MainError>> main_main(Configuration configuration, ServiceOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto owned_service = std::make_unique<Service>(std::move(configuration));
  Service& service = *owned_service;
  if (options.install) options.install(service);

  // The internal signal: firing it (or dropping it unfired with the service) wakes the listener.
  auto state = std::make_shared<ListenerState>(executor);
  boost::system::error_code ec;
  state->signals.add(SIGINT, ec);
  if (ec) shell::stop("failed to install Ctrl+C handler");
  state->signals.add(SIGTERM, ec);
  if (ec) shell::stop("failed to install signal handler");
  service.arm_shutdown([state, executor] {
    asio::post(executor, [state] {
      state->internal = true;
      state->signals.cancel();
    });
  });

  auto router = build_router(service.handlers, options.static_folder);
  Handler app = layered(as_handler(router));

  LOG_INFO(kServiceTarget, "Starting server.");
  auto server = HttpServer::bind(executor, options.address, options.port, options.limits, options.memory_check);
  if (!server) co_return std::unexpected(MainError::io_error(std::move(server).error()));
  if (options.on_listening) options.on_listening(service, (*server)->port());
  clear_unused_extraction(service, executor);

  asio::co_spawn(executor, shutdown_signal_listener(state, &service, server->get()), [state](std::exception_ptr) {
    state->finished = true;
    state->finished_timer.cancel();
  });
  // (The task is made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
  auto serving =
      (*server)->serve(std::move(app), [router](const RequestHead& head) { return router->body_limit(head); });
  auto served = co_await std::move(serving);
  // An update's script or swap under way ends first (bounded): killed midway, it could leave the
  // board half stopped or half started.
  auto update_end = let_update_work_end(service, state->stop_began.value_or(std::chrono::steady_clock::now()));
  co_await std::move(update_end);
  if (service.update_work > 0) {
    // Update work the stop's bound cut short (its script ends with the process) is destroyed with
    // the runtime, after this frame: the service it refers to is left to the process's end (each
    // one, should this run more than once in a process).
    // (Never destroyed itself, so that what it holds is still held when the process ends.)
    static auto* const left_to_unfinished_work = new std::vector<Service*>();
    left_to_unfinished_work->push_back(owned_service.release());
  }
  service.arm_shutdown(nullptr);
  // The listener refers to the service and the server: let it end before they go.
  state->signals.cancel();
  state->forever.cancel();
  while (!state->finished) {
    state->finished_timer.expires_at(asio::steady_timer::time_point::max());
    co_await state->finished_timer.async_wait(service_tuple);
  }
  if (!served) co_return std::unexpected(MainError::io_error(std::move(served).error()));
  co_return std::expected<void, MainError>{};
}

shell::MemberTask run_hostwarden(Configuration configuration, ServiceOptions options) {
  install_config(configuration);
  auto task = main_main(std::move(configuration), std::move(options));
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(shell::Error::from(std::move(result).error()));
  LOG_INFO(kServiceTarget, "Stopping");
  co_return std::expected<void, shell::Error>{};
}

}  // namespace vardel::hostwarden
