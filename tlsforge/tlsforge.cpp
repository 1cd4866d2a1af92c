/*
 * Describes a program to shell::run as a set of callbacks and returns the status that comes back.
 * The first step runs the install command off the event loop. connect reads the cloud address from
 * Redis and builds both API clients, and the Context it returns is what add_members later draws on
 * to put the renewal loop in the group.
 */
#include "tlsforge/tlsforge.hpp"

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/base_system.hpp"
#include "api_client/cloud.hpp"
#include "async/blocking_pool.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/connect_store.hpp"
#include "shell/program.hpp"
#include "tlsforge/certs.hpp"
#include "tlsforge/configuration.hpp"
#include "tlsforge/error.hpp"
#include "tlsforge/install.hpp"

namespace vardel::tlsforge {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStore;

namespace {

struct Context {
  api_client::CloudClient cloud;
  api_client::HostwardenClient hostwarden;
};

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await shell::connect_store_or_stop(std::string(kRedisUrl));
  // Used exactly as stored; read once.
  auto url = co_await store.get(params::CLOUD_API_URL);
  // The store's error is wrapped as a MainTlsforgeError first, the type that .report names for
  // printing.
  if (!url) co_return std::unexpected(shell::Error::from(MainTlsforgeError::parameter_store(std::move(url).error())));
  co_return Context{api_client::CloudClient(std::move(*url)),
                    api_client::HostwardenClient(std::string(kHostwardenUrl))};
}

void add_members(shell::Members& members, const Configuration& config, Context& context) {
  members.add("renew_certs", renew_certs(config, context.cloud, context.hostwarden));
}

}  // namespace

int run_program(std::vector<std::string> args) {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kProgramTarget, .banner = "Tarny tlsforge {}"},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<MainTlsforgeError>(),
      // The installation's file work runs on the blocking pool.
      .first_step = [args](const Configuration&) -> asio::awaitable<std::optional<int>> {
        // The job gets its own copy of args, so it refers to nothing in this closure while it runs
        // on a pool thread.
        auto install = [args] { return run_install_command(args); };
        return async::run_blocking(std::move(install));
      },
  });
}

}  // namespace vardel::tlsforge
