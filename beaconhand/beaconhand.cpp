#include "beaconhand/beaconhand.hpp"

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "beaconhand/ble_advertiser.hpp"
#include "beaconhand/configuration.hpp"
#include "beaconhand/error.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/connect_store.hpp"
#include "shell/program.hpp"

namespace vardel::beaconhand {

namespace asio = boost::asio;
using parameter_store::ParameterStore;

namespace {

struct Context {
  ParameterStore store;
  parameter_store::WatcherData watchers;
};

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await shell::connect_store_or_stop(std::string(kRedisUrl));
  auto watchers = co_await store.start_watching();
  if (!watchers) co_return std::unexpected(shell::Error::from(MainError::parameter_store(std::move(watchers).error())));
  co_return Context{std::move(store), std::move(*watchers)};
}

// Every member's failure is the advertiser's error inside MainError.
MainError store_error(parameter_store::ParameterStoreError error) {
  return MainError::advertiser(BleAdvertiserError::parameter_store(std::move(error)));
}

asio::awaitable<std::expected<void, MainError>> advertiser_member(Configuration config, ParameterStore store) {
  auto result = co_await run_ble_advertiser(std::move(config), std::move(store));
  if (!result) co_return std::unexpected(MainError::advertiser(std::move(result).error()));
  co_return std::expected<void, MainError>{};
}

void add_members(shell::Members& members, const Configuration& config, Context& context) {
  members.add("run_watchers", shell::with_error(context.store.run_watchers(std::move(context.watchers),
                                                                           parameter_store::lookup_parameter),
                                                store_error));
  members.add("run_heartbeat", shell::with_error(context.store.run_heartbeat(), store_error));
  members.add("run_ble_advertiser", advertiser_member(config, context.store.clone()));
}

}  // namespace

int run_program() {
  // A peer on the bus may send messages as large as the bus allows (32 MiB on the system bus): the
  // shell's start-up has the C library give such a block back once it is freed.
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kProgramTarget, .banner = "Trevik BLE {}", .log_working_directory = false},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<MainError>(),
  });
}

}  // namespace vardel::beaconhand
