/*
 * Runs the parameter logger by giving the shell its program info, a connect step and a step that
 * adds the member tasks. connect fills a Context with the store and the watcher data, and
 * add_members builds the watcher loop, the heartbeat and the logger task from it. A failure in
 * connect becomes a shell error and no Context is made.
 */
#include "samplejournal/program.hpp"

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/string_parameter_store.hpp"
#include "samplejournal/configuration.hpp"
#include "samplejournal/loggers.hpp"
#include "shell/program.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vardel::samplejournal {

namespace asio = boost::asio;
using parameter_store::StringParameterStore;

namespace {

struct Context {
  StringParameterStore store;
  parameter_store::string_parameter_store::WatcherData watchers;
};

// Watching is started on the connected store, so the order is fixed. The watcher data is kept in
// the Context until add_members moves it into the watcher loop.
asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await StringParameterStore::from_url(std::string(kRedisUrl));
  if (!store) co_return std::unexpected(shell::Error::from(store.error()));
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(shell::Error::from(watchers.error()));
  co_return Context{std::move(*store), std::move(*watchers)};
}

void add_members(shell::Members& members, const Configuration& config, Context& context) {
  members.add("run_watchers", context.store.clone().run_watchers(std::move(context.watchers)));
  members.add("run_heartbeat", context.store.clone().run_heartbeat());
  members.add(std::string(kLoggersTaskName), run_loggers(config.log_folder, context.store));
}

}  // namespace

int run_program() {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kTarget, .banner = "Tarny parameter logger {}", .log_working_directory = false},
      .connect = connect,
      .members = add_members,
  });
}

}  // namespace vardel::samplejournal
