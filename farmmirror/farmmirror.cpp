/*
 * Connects to Redis, then runs the parameter watchers, the heartbeat and the sync supervisor as
 * members of one group. connect builds the Context, add_members takes its coroutines from it, and
 * run_program hands both to the shell as callbacks. Store errors are wrapped in FarmmirrorError on
 * the way out, the type the report is set up for.
 */
#include "farmmirror/farmmirror.hpp"

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/farm_management.hpp"
#include "farmmirror/cloud_sync.hpp"
#include "farmmirror/configuration.hpp"
#include "farmmirror/error.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/program.hpp"

namespace vardel::farmmirror {

namespace asio = boost::asio;
using parameter_store::ParameterStore;

namespace {

struct Context {
  ParameterStore store;
  parameter_store::WatcherData watchers;
  api_client::FarmManagementClient farm;
};

FarmmirrorError store_error(parameter_store::ParameterStoreError error) { return FarmmirrorError(std::move(error)); }

// For start-up only, where the shell's own error type is returned; the members map with
// store_error alone.
shell::Error failure(parameter_store::ParameterStoreError error) {
  return shell::Error::from(store_error(std::move(error)));
}

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await ParameterStore::from_url(std::string(kRedisUrl));
  if (!store) co_return std::unexpected(failure(std::move(store).error()));
  // Watching begins before the members are added, so a failure here ends the connect step with an
  // error.
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(failure(std::move(watchers).error()));
  co_return Context{std::move(*store), std::move(*watchers),
                    api_client::FarmManagementClient{std::string(kFarmManagementUrl)}};
}

void add_members(shell::Members& members, const Configuration& /*config*/, Context& context) {
  // Moves the watchers out of the context, so one Context can fill the group only once.
  members.add("run_watchers", shell::with_error(context.store.run_watchers(std::move(context.watchers),
                                                                           parameter_store::lookup_parameter),
                                                store_error));
  members.add("run_heartbeat", shell::with_error(context.store.run_heartbeat(), store_error));
  // Gets its own copies of the store and the client, and needs no store_error because its result
  // already carries FarmmirrorError.
  members.add("run_cloud_sync", run_cloud_sync(context.store, context.farm));
}

}  // namespace

int run_program() {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kProgramTarget, .banner = "Tarny vardel cloud sync {}"},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<FarmmirrorError>(),
  });
}

}  // namespace vardel::farmmirror
