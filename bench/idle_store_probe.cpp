// The smallest program of the system: the program shell (configuration, logging, joined group) with
// the parameter store connected, client tracking on, its watcher loop and heartbeat, and one watcher
// held; nothing else. Once its watcher has seen the first value and it has idled a while, it reads
// its own /proc/self/smaps_rollup and prints one line on standard output:
//
//   idle-store rss_kib=... pss_kib=... anonymous_kib=... private_dirty_kib=...
//
// then, with HOLD=true, stays idle until it is killed (so its mappings can be looked at from outside),
// otherwise ends with status 0. bench/idle_store_bench starts it against a private redis-server;
// it links the core library only, as a Redis-only program does.
//
// Environment: REDIS_URL (default redis://127.0.0.1:6379), LOG_FOLDER, SETTLE_MS (default 2000), HOLD.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/smaps.hpp"
#include "parameter_store/parameter_store.hpp"
#include "shell/config.hpp"
#include "shell/program.hpp"

namespace {

namespace asio = boost::asio;
namespace ps = vardel::parameter_store;
namespace shell = vardel::shell;

// clang-format off
#define IDLE_PROBE_CONFIGURATION(FIELD)                                          \
  FIELD(bool, service_log_mode, false)                                           \
  FIELD(std::filesystem::path, log_folder, "/tmp/vardel-idle-store-probe")        \
  FIELD(shell::ExtraLogs, extra_logs, {})                                        \
  FIELD(std::string, redis_url, "redis://127.0.0.1:6379")                        \
  FIELD(std::uint32_t, settle_ms, 2000)                                          \
  FIELD(bool, hold, false)
// clang-format on
VARDEL_CONFIGURATION(Configuration, IDLE_PROBE_CONFIGURATION);

struct Context {
  ps::ParameterStore store;
  ps::WatcherData watchers;
};

asio::awaitable<std::expected<Context, shell::Error>> connect_store(const Configuration& config) {
  auto store = co_await ps::ParameterStore::from_url(config.redis_url);
  if (!store) co_return std::unexpected(shell::Error::from(std::move(store).error()));
  auto watchers = co_await store->start_watching();
  if (!watchers) co_return std::unexpected(shell::Error::from(std::move(watchers).error()));
  co_return Context{std::move(*store), std::move(*watchers)};
}

asio::awaitable<std::expected<void, shell::Error>> hold_one_watcher(ps::ParameterStore store, std::uint32_t settle_ms,
                                                                    bool hold) {
  auto watch = store.get_watch(ps::params::WEIGHT_EMA);
  if (!watch) co_return std::unexpected(shell::Error::from(std::move(watch).error()));
  // The first value (or the missing key's error) is the sign that the watcher is registered and read.
  (void)co_await watch->recv_ignore_lagged();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(settle_ms));
  co_await timer.async_wait(asio::use_awaitable);
  const vardel::bench::Smaps figures = vardel::bench::smaps_rollup();
  std::printf("idle-store rss_kib=%ld pss_kib=%ld anonymous_kib=%ld private_dirty_kib=%ld\n", figures.rss_kib,
              figures.pss_kib, figures.anonymous_kib, figures.private_dirty_kib);
  std::fflush(stdout);
  while (hold) {
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::expected<void, shell::Error>{};
}

void add_members(shell::Members& members, const Configuration& config, Context& context) {
  members.add("run_watchers", context.store.run_watchers(std::move(context.watchers), ps::lookup_parameter));
  members.add("run_heartbeat", context.store.run_heartbeat());
  members.add_final("hold_one_watcher", hold_one_watcher(context.store.clone(), config.settle_ms, config.hold));
}

}  // namespace

int main() {
  return shell::run(shell::Program<Configuration, Context>{
      .info = {.target = "idle_store_probe", .banner = "idle store probe {}", .log_working_directory = false},
      .connect = connect_store,
      .members = add_members,
  });
}
