/*
 * Wires one FRP configuration pass into a program. connect opens the store, reads the cloud URL
 * from it and builds both HTTP clients into a Context; add_members then starts a single task,
 * steps, with its own copies of them. A failure in either stage is turned into a shell::Error, and
 * run_program returns whatever shell::run yields.
 */
#include "tunnelplan/tunnelplan.hpp"

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/base_system.hpp"
#include "api_client/cloud.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/connect_store.hpp"
#include "shell/program.hpp"
#include "tunnelplan/configuration.hpp"
#include "tunnelplan/error.hpp"
#include "tunnelplan/frp.hpp"

namespace vardel::tunnelplan {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStore;

namespace {

struct Context {
  ParameterStore store;
  api_client::CloudClient cloud;
  api_client::HostwardenClient hostwarden;
};

asio::awaitable<std::expected<Context, shell::Error>> connect(const Configuration& /*config*/) {
  auto store = co_await shell::connect_store_or_stop(std::string(kRedisUrl));
  // Used exactly as stored; read once.
  auto url = co_await store.get(params::CLOUD_API_URL);
  // The error is moved out of url and the store is dropped with the coroutine, so no Context
  // exists without a cloud URL.
  if (!url) co_return std::unexpected(shell::Error::from(MainFrpError::parameter_store(std::move(url).error())));
  co_return Context{std::move(store), api_client::CloudClient(std::move(*url)),
                    api_client::HostwardenClient(std::string(kHostwardenUrl))};
}

// Parameters are taken by value because the coroutine frame keeps them; references could dangle
// once add_members has returned and the task resumes later.
shell::MemberTask steps(Configuration config, ParameterStore store, api_client::CloudClient cloud,
                        api_client::HostwardenClient hostwarden) {
  auto done = co_await configure_frp(std::move(config), std::move(store), std::move(cloud), std::move(hostwarden));
  if (!done) co_return std::unexpected(shell::Error::from(std::move(done).error()));
  co_return std::expected<void, shell::Error>{};
}

// context stays intact: the store is cloned explicitly, while the two clients are copied into the
// by-value parameters of steps.
void add_members(shell::Members& members, const Configuration& config, Context& context) {
  // The last step's success ends the program with status 0.
  members.add_final("configure_frp", steps(config, context.store.clone(), context.cloud, context.hostwarden));
}

}  // namespace

int run_program() {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = kTarget, .banner = "Tarny FRP service {}"},
      .connect = connect,
      .members = add_members,
      .report = shell::Report::debug_form<MainFrpError>(),
  });
}

}  // namespace vardel::tunnelplan
