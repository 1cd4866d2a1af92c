/*
 * Wires the relay into the shell's program. The connect step opens the Redis store, starts its
 * watching and reads three parameters into a Context, from which add_members builds the watcher,
 * heartbeat and relay coroutines. The Context also carries the outbox that the relay fills and
 * write_held empties when the program ends.
 */
#include "eventrelay/eventrelay.hpp"

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/cloud.hpp"
#include "api_client/farm_management.hpp"
#include "eventrelay/configuration.hpp"
#include "eventrelay/error.hpp"
#include "eventrelay/pusher.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/program.hpp"

namespace vardel::eventrelay {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStore;
using Kind = EventrelayError::Kind;

namespace {

// What the Redis step hands to the members: the store, its watcher data and the relay's inputs.
struct Context {
  ParameterStore store;
  // Moved out by add_members, so one Context can supply the members only once.
  parameter_store::WatcherData watchers;
  std::string pusher_url;
  std::string pusher_key;
  api_client::FarmManagementClient farm;
  api_client::CloudClient cloud;
  // What the relay's writers hold, written when the program is told to end.
  std::shared_ptr<RelayOutbox> outbox = make_relay_outbox();
};

// Given to with_error too, so the store's own members report the same variant as a failed connect.
EventrelayError store_error(parameter_store::ParameterStoreError error) {
  return EventrelayError::make<Kind::ParameterStoreError>(std::move(error));
}

shell::Error failure(parameter_store::ParameterStoreError error) {
  return shell::Error::from(store_error(std::move(error)));
}

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& config) {
  auto store = co_await ParameterStore::from_url(config.redis_url);
  if (!store) co_return std::unexpected(failure(std::move(store).error()));
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(failure(std::move(watchers).error()));
  // Read once: a change takes effect at the next start.
  auto cloud_url = co_await store->get(params::CLOUD_API_URL);
  // Any of the three reads failing ends the step with that error, so a Context exists only with
  // all its parameters read.
  if (!cloud_url) co_return std::unexpected(failure(std::move(cloud_url).error()));
  auto pusher_url = co_await store->get(params::PUSHER_APP_URL);
  if (!pusher_url) co_return std::unexpected(failure(std::move(pusher_url).error()));
  auto pusher_key = co_await store->get(params::PUSHER_APP_KEY);
  if (!pusher_key) co_return std::unexpected(failure(std::move(pusher_key).error()));
  api_client::FarmManagementClient farm{std::string(kFarmManagementUrl)};
  api_client::CloudClient cloud{cloud_base_url(*cloud_url)};
  // The outbox is not listed here, so its default initializer makes a fresh one for this Context.
  co_return Context{std::move(*store),      std::move(*watchers), std::move(*pusher_url),
                    std::move(*pusher_key), std::move(farm),      std::move(cloud)};
}

void add_members(shell::Members& members, const Configuration& /*config*/, Context& context) {
  members.add("run_watchers", shell::with_error(context.store.run_watchers(std::move(context.watchers),
                                                                           parameter_store::lookup_parameter),
                                                store_error));
  members.add("run_heartbeat", shell::with_error(context.store.run_heartbeat(), store_error));
  // The relay must get the Context's own outbox: given none, run_pusher would make another, and
  // write_held would find nothing in this one.
  members.add("run_pusher", run_pusher(context.store, context.pusher_url, context.pusher_key, context.cloud,
                                       context.farm, RelayOptions{.outbox = context.outbox}));
}

}  // namespace

std::string cloud_base_url(std::string_view value) {
  if (value.starts_with("http://") || value.starts_with("https://")) return std::string(value);
  return "https://" + std::string(value);
}

int run_program() {
  // The before_end hook works on the outbox the relay's writers share: write_held first marks it
  // as ending, and from then on those writers start no new write and leave what is held to it.
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kProgramTarget, .banner = "Tarny vardel pusher {}"},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<EventrelayError>(),
      .before_end = [](Context& context) { return write_held(context.store, context.outbox); },
  });
}

}  // namespace vardel::eventrelay
