/*
 * Starts the program in two stages and hands both to the shell. The first opens the parameter
 * store, starts its watchers and reads the cloud address, stopping at the first failure. The
 * second moves or copies the results into the four long-running members. The live task and the
 * drainer come from one LocationBroadcast, so they share its backlog and channels.
 */
#include "fixcaster/fixcaster.hpp"

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/cloud.hpp"
#include "fixcaster/configuration.hpp"
#include "fixcaster/error.hpp"
#include "fixcaster/location_broadcast.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/program.hpp"

namespace vardel::fixcaster {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStore;
using Kind = FixcasterError::Kind;

namespace {

// Built only after each connect step has succeeded, so the members never meet a half-filled one.
struct Context {
  ParameterStore store;
  parameter_store::WatcherData watchers;
  api_client::CloudClient cloud;
};

// Also passed by name to with_error, which needs a function from the store's error to the
// program's; failure() adds the shell's wrapping for connect.
FixcasterError store_error(parameter_store::ParameterStoreError error) {
  return FixcasterError::make<Kind::ParameterStoreError>(std::move(error));
}

shell::Error failure(parameter_store::ParameterStoreError error) {
  return shell::Error::from(store_error(std::move(error)));
}

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await ParameterStore::from_url(std::string(kRedisUrl));
  if (!store) co_return std::unexpected(failure(std::move(store).error()));
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(failure(std::move(watchers).error()));
  // Read once: a change takes effect at the next start.
  auto url = co_await store->get(params::CLOUD_API_URL);
  if (!url) co_return std::unexpected(failure(std::move(url).error()));
  // The base URL is fixed here, before any copy of the client is made, so both senders use the
  // same one.
  co_return Context{std::move(*store), std::move(*watchers), api_client::CloudClient{cloud_base_url(*url)}};
}

void add_members(shell::Members& members, const Configuration& /*config*/, Context& context) {
  // The watchers are moved out of the context, so this function can serve a given context only
  // once.
  members.add("run_watchers", shell::with_error(context.store.run_watchers(std::move(context.watchers),
                                                                           parameter_store::lookup_parameter),
                                                store_error));
  members.add("run_heartbeat", shell::with_error(context.store.run_heartbeat(), store_error));
  LocationBroadcast broadcast;
  // Taken before the broadcast is moved into run() below: the handles hold the same backlog
  // pointer and receivers of the same channels, and they stay good after the move.
  DrainHandles handles = broadcast.drain_handles();
  // The drainer's copy of the client shares its HTTP client.
  api_client::CloudClient drain_client = context.cloud;
  members.add("run", LocationBroadcast::run(std::move(broadcast), context.store, context.cloud));
  members.add("run_backlog_drain", run_backlog_drain(std::move(drain_client), std::move(handles)));
}

}  // namespace

int run_program() {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kProgramTarget, .banner = "Tarny location broadcast {}"},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<FixcasterError>(),
  });
}

}  // namespace vardel::fixcaster
