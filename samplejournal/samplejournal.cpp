/*
 * Assembles the logger program for the shell: connect opens the Redis store, starts watching and
 * returns a Context, and add_members turns that Context into the watcher loop, the heartbeat and
 * the logger task. The Context owns the stores on which the first two run, so it must stay in
 * place while they do. An error in either connect step ends it before a Context exists.
 */
#include "samplejournal/samplejournal.hpp"

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/string_parameter_store.hpp"
#include "samplejournal/configuration.hpp"
#include "samplejournal/loggers.hpp"
#include "shell/program.hpp"

namespace vardel::samplejournal {

namespace asio = boost::asio;
using parameter_store::StringParameterStore;

namespace {

// The member coroutines run on these stores (they hold `this`), so they live as long as the group.
struct Context {
  StringParameterStore store;
  parameter_store::string_parameter_store::WatcherData watchers;
  StringParameterStore watcher_loop_store;
  StringParameterStore heartbeat_store;
};

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await StringParameterStore::from_url(std::string(kRedisUrl));
  if (!store) co_return std::unexpected(shell::Error::from(store.error()));
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(shell::Error::from(watchers.error()));
  // Both clones are taken before the store itself is moved into the Context.
  StringParameterStore watcher_loop_store = store->clone();
  StringParameterStore heartbeat_store = store->clone();
  co_return Context{std::move(*store), std::move(*watchers), std::move(watcher_loop_store), std::move(heartbeat_store)};
}

// Moves the watcher data out of the Context, so it can serve only one call per Context.
// run_loggers copies the store into its own parameter and needs no further store here.
void add_members(shell::Members& members, const Configuration& config, Context& context) {
  members.add("run_watchers", context.watcher_loop_store.run_watchers(std::move(context.watchers)));
  members.add("run_heartbeat", context.heartbeat_store.run_heartbeat());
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
