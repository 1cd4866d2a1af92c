/*
 * Wires the log shipper into the shell, which gets a connect step and a members step. Connecting
 * opens the parameter store, starts its watchers and reads the service URL, ending at the first
 * failure with a shell error. The resulting Context then supplies the store, watchers and client
 * to the tasks of the group.
 */
#include "logferry/logferry.hpp"

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/brenic.hpp"
#include "logferry/brenic_upload.hpp"
#include "logferry/configuration.hpp"
#include "logferry/error.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/program.hpp"

namespace vardel::logferry {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStore;

namespace {

struct Context {
  ParameterStore store;
  parameter_store::WatcherData watchers;
  api_client::BrenicClient client;
};

shell::Error failure(const parameter_store::ParameterStoreError& error) {
  return shell::Error::from(LogferryError::parameter_store(error));
}

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await ParameterStore::from_url(std::string(kRedisUrl));
  if (!store) co_return std::unexpected(failure(store.error()));
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(failure(watchers.error()));
  // Read once, used exactly as stored: a new URL takes effect at the next start.
  auto url = co_await store->get(params::BRENIC_API_URL);
  if (!url) co_return std::unexpected(failure(url.error()));
  // The store is moved last, because the watchers and the URL are both obtained through it above.
  co_return Context{std::move(*store), std::move(*watchers), api_client::BrenicClient::make(std::move(*url))};
}

void add_members(shell::Members& members, const Configuration& config, Context& context) {
  // The watchers are moved out of the context, so this function is good for one call per Context.
  // The two store tasks have their errors wrapped into LogferryError here; the upload task is
  // added as it is, since it already fails with that type.
  members.add("run_watchers", shell::with_error(context.store.run_watchers(std::move(context.watchers),
                                                                           parameter_store::lookup_parameter),
                                                LogferryError::parameter_store));
  members.add("run_heartbeat", shell::with_error(context.store.run_heartbeat(), LogferryError::parameter_store));
  members.add(std::string(kUploadTaskName),
              upload_to_brenic(config, context.store, context.client, UploadSettings::board()));
}

}  // namespace

int run_program() {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kProgramTarget, .banner = "Tarny brenic upload {}"},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<LogferryError>(),
  });
}

}  // namespace vardel::logferry
