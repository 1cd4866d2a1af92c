// cellwatch: publishes the cellular modem's connection, signal, SIM and GPS values as Redis
// parameters and reports field entries to the farm-management service.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api_client/farm_management.hpp"
#include "cellwatch/configuration.hpp"
#include "cellwatch/error.hpp"
#include "cellwatch/modem_tasks.hpp"
#include "parameter_store/parameter.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/program.hpp"
#include "system/external_command.hpp"

namespace asio = boost::asio;
namespace shell = vardel::shell;
namespace cw = vardel::cellwatch;
using vardel::parameter_store::ParameterStore;

namespace {

constexpr const char* kRedisUrl = "redis://localhost";
constexpr const char* kFarmManagementUrl = "http://localhost:7650";

// Built once by connect and then handed by reference to add_members, which shares its parts out
// among the long-running members. The watcher data sits behind a pointer because it is used up
// later, by run_watchers.
struct Context {
  ParameterStore store;
  std::shared_ptr<vardel::parameter_store::WatcherData> watcher_data;
  std::shared_ptr<cw::ModemData> modem;
  cw::NetworkData network;
  cw::FarmManagementClient client;
};

// Opens the store first, since watching needs it, and wraps a failure of either step as a
// CellwatchError inside a shell::Error. A store failure returns before the modem is touched.
asio::awaitable<std::expected<Context, shell::Error>> connect(const cw::Configuration&) {
  auto store = co_await ParameterStore::from_url(kRedisUrl);
  if (!store) co_return std::unexpected(shell::Error::from(cw::CellwatchError::parameter_store(store.error())));
  auto data = co_await store->start_watching();
  if (!data) co_return std::unexpected(shell::Error::from(cw::CellwatchError::parameter_store(data.error())));
  auto modem = std::make_shared<cw::ModemData>();
  // Never fails: an absent modem leaves the index empty for the rediscovery loop.
  co_await modem->init_logging();
  // The store is moved out only here, after start_watching has used it; neither local may be read
  // past this line.
  co_return Context{std::move(*store), std::make_shared<vardel::parameter_store::WatcherData>(std::move(*data)),
                    std::move(modem), cw::NetworkData(), cw::FarmManagementClient(kFarmManagementUrl)};
}

// The store is taken by value so that the coroutine frame owns it while suspended; a reference
// could dangle before the first resume.
asio::awaitable<cw::Result<void>> run_watchers(ParameterStore store,
                                               std::shared_ptr<vardel::parameter_store::WatcherData> data) {
  // This empties the shared watcher data, so the coroutine can run only once per Context: a second
  // run would get a moved-from value.
  auto ended = co_await store.run_watchers(std::move(*data), vardel::parameter_store::lookup_parameter);
  if (!ended) co_return std::unexpected(cw::CellwatchError::parameter_store(ended.error()));
  co_return cw::Result<void>{};
}

asio::awaitable<cw::Result<void>> run_heartbeat(ParameterStore store) {
  auto ended = co_await store.run_heartbeat();
  if (!ended) co_return std::unexpected(cw::CellwatchError::parameter_store(ended.error()));
  co_return cw::Result<void>{};
}

void add_members(shell::Members& members, const cw::Configuration&, Context& context) {
  // Calling an awaitable function only creates the coroutine; its body waits until it is awaited
  // or spawned. The watchers and the heartbeat each get their own clone of the store.
  members.add("run_watchers", run_watchers(context.store.clone(), context.watcher_data));
  members.add("run_heartbeat", run_heartbeat(context.store.clone()));
  members.add("run_wireless_logging",
              cw::run_wireless_logging(context.store, *context.modem, context.network, context.client));
}

}  // namespace

int main() {
  return shell::run(shell::Program<cw::Configuration, Context>{
      .info = {.target = "cellwatch", .banner = "Tarny vardel modem status {}"},
      .connect = [](const cw::Configuration& config) { return connect(config); },
      .members = add_members,
      .report = shell::Report::debug_form<cw::CellwatchError>(),
  });
}
