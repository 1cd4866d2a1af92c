// labels: integration rigbridge

// The sampler and the fault task against a real redis-server, with fixture kernel files and short
// periods given to the library functions.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tasks/task_group.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "rigbridge/faults.hpp"
#include "rigbridge/sys_sensors.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::rigbridge {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parameter_store::ParameterStore;
using test_support::run_async;
using test_support::sleep_for;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A store with its watcher loop, and a second connection for the test's reads and writes.
struct Rig {
  ParameterStore store;
  ParameterStore peer;
  std::unique_ptr<async::TaskGroup> group;

  asio::awaitable<std::optional<std::string>> text(std::string key) {
    auto reply = parameter_store::detail::reply_text(co_await peer.client().command("GET", key));
    if (!reply) co_return std::nullopt;
    co_return *reply;
  }
  asio::awaitable<bool> wait_text(std::string key, std::string want) {
    std::vector<std::string> wants;
    wants.push_back(std::move(want));
    co_return co_await wait_text_of(std::move(key), std::move(wants));
  }
  // Until the key holds one of `wants` (for when independent jobs may finish in either order).
  asio::awaitable<bool> wait_text_of(std::string key, std::vector<std::string> wants) {
    for (int i = 0; i < 1000; ++i) {
      const auto now = co_await text(key);
      if (now && std::find(wants.begin(), wants.end(), *now) != wants.end()) co_return true;
      co_await sleep_for(10ms);
    }
    ADD_FAILURE() << key << " never became " << wants.front() << " (is " << (co_await text(key)).value_or("<none>")
                  << ")";
    co_return false;
  }
};

asio::awaitable<std::unique_ptr<Rig>> start(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  auto peer = co_await ParameterStore::from_url(url);
  if (!store || !peer) {
    ADD_FAILURE() << "no connection";
    co_return nullptr;
  }
  auto data = co_await store->start_watching();
  if (!data) co_return nullptr;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto rig = std::make_unique<Rig>(Rig{*store, *peer, std::make_unique<async::TaskGroup>(executor)});
  rig->group->spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  co_return rig;
}

asio::awaitable<std::expected<void, async::Error>> end_group() { co_return std::unexpected(async::Error("test over")); }

TEST(SysSensorsTask, SamplesTheFixtureFilesAndSkipsWhatCannotBeRead) {
  testing::RedisServer redis;
  testing::TempDir dir;
  sys_sensors::SamplerOptions options;
  options.paths = {dir.path() / "temp", dir.path() / "stat", dir.path() / "loadavg", dir.path() / "meminfo"};
  options.start_period = 20ms;
  write(options.paths.thermal, "48500\n");
  write(options.paths.stat, "cpu  100 0 100 800 0 0 0 0 0 0\n");
  write(options.paths.loadavg, "0.52 0.58 0.59 1/123 4567\n");
  write(options.paths.meminfo, "MemTotal: 2000000 kB\nMemFree: 10 kB\n");
  testing::LogCapture logs;
  run_async([&]() -> asio::awaitable<void> {
    auto rig = co_await start(redis.url());
    if (!rig) co_return;
    co_await rig->peer.client().command("SET", "SYS_SENSORS_SAMPLE_INTERVAL", "0.05");
    rig->group->spawn(sys_sensors::set_sys_params_core(rig->store, options), "set_sys_params");
    EXPECT_TRUE(co_await rig->wait_text("MPU_TEMPERATURE", "48.5"));
    EXPECT_TRUE(co_await rig->wait_text("TOTAL_CPU_PERCENT", "20.0"));
    EXPECT_TRUE(co_await rig->wait_text("LOAD_AVERAGE", "[0.52,0.58,0.59]"));
    // The same counters again: no time passed, nothing written (never NaN).
    co_await rig->peer.client().command("DEL", "TOTAL_CPU_PERCENT");
    write(options.paths.stat, "cpu 150 0 150 900 0 0 0 0 0 0\n");
    EXPECT_TRUE(co_await rig->wait_text("TOTAL_CPU_PERCENT", "50.0"));
    EXPECT_FALSE(co_await rig->text("TOTAL_MEMORY_PERCENT"));
    // A bad interval keeps the period: samples go on.
    co_await rig->peer.client().command("SET", "SYS_SENSORS_SAMPLE_INTERVAL", "-1.0");
    co_await rig->peer.client().command("DEL", "MPU_TEMPERATURE");
    EXPECT_TRUE(co_await rig->wait_text("MPU_TEMPERATURE", "48.5"));
    // The memory file failed at every sample, and was written about once: then counted.
    const auto failing = logs.tally(log::Level::Error, sys_sensors::kTarget, "Failed to read memory usage: ");
    EXPECT_EQ(failing.written, 1u);
    EXPECT_EQ(failing.count_lines, 0u);
    // Readable again: the count of the failed samples is written at once.
    write(options.paths.meminfo, "MemTotal: 2000000 kB\nMemAvailable: 1000000 kB\n");
    for (int i = 0; i < 1000 && !(co_await rig->text("TOTAL_MEMORY_PERCENT")); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(co_await rig->text("TOTAL_MEMORY_PERCENT"));
    rig->store.client().close();
    co_await rig->group->wait();
  });
  EXPECT_TRUE(logs.contains(log::Level::Error, sys_sensors::kTarget,
                            "Failed to read memory usage: Didn't find the lines we were looking for."));
  const auto recovered = logs.tally(log::Level::Error, sys_sensors::kTarget, "Failed to read memory usage: ");
  EXPECT_EQ(recovered.written, 1u);
  EXPECT_EQ(recovered.count_lines, 1u);
  EXPECT_GE(recovered.counted, 1u);
}

TEST(SysSensorsTask, OneSampleOfTheRealKernelFiles) {
  testing::RedisServer redis;
  sys_sensors::SamplerOptions options;
  options.paths.thermal = "/nonexistent/thermal";  // machines without a thermal zone
  run_async([&]() -> asio::awaitable<void> {
    auto rig = co_await start(redis.url());
    if (!rig) co_return;
    co_await rig->peer.client().command("SET", "SYS_SENSORS_SAMPLE_INTERVAL", "0.2");
    rig->group->spawn(sys_sensors::set_sys_params_core(rig->store, options), "set_sys_params");
    for (int i = 0; i < 500 && !(co_await rig->text("TOTAL_MEMORY_PERCENT")); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(co_await rig->text("TOTAL_MEMORY_PERCENT"));
    EXPECT_TRUE(co_await rig->text("LOAD_AVERAGE"));
    rig->store.client().close();
    co_await rig->group->wait();
  });
}

TEST(ActiveFaultsTask, EmptyAtStartThenRulesAndAMissingCertificate) {
  testing::RedisServer redis;
  testing::TempDir dir;
  testing::LogCapture logs;
  redis.command({"SET", "ACTIVE_FAULTS", "[\"FOLD_SENSOR\"]"});
  run_async([&]() -> asio::awaitable<void> {
    auto rig = co_await start(redis.url());
    if (!rig) co_return;
    co_await rig->peer.client().command("MSET", "LOADCELLS_ONLINE", "[true,false]", "JOYSTICK_TYPE", "0");
    rig->group->spawn(faults::active_faults(dir.path().string(), rig->store, {.certificate_interval = 200ms}),
                      "active_faults");
    // The certificate check runs on its own interval: on a busy machine it may come before a rule.
    const std::string tls = ",\"TLS_CERTIFICATE_ERROR\"]";
    std::vector<std::string> loadcell;
    for (const std::string end : {"]", tls.c_str()}) loadcell.push_back("[\"LOADCELL_MALFUNCTION\"" + end);
    EXPECT_TRUE(co_await rig->wait_text_of("ACTIVE_FAULTS", loadcell));
    co_await rig->peer.client().command("SET", "JOYSTICK_TYPE", "1");
    std::vector<std::string> joystick;
    for (const std::string end : {"]", tls.c_str()}) {
      joystick.push_back("[\"JOYSTICK_PHYSICAL_ACTIVE\",\"LOADCELL_MALFUNCTION\"" + end);
    }
    EXPECT_TRUE(co_await rig->wait_text_of("ACTIVE_FAULTS", joystick));
    // bundle.crt missing: the first check raises the certificate error.
    EXPECT_TRUE(co_await rig->wait_text(
        "ACTIVE_FAULTS", "[\"JOYSTICK_PHYSICAL_ACTIVE\",\"LOADCELL_MALFUNCTION\",\"TLS_CERTIFICATE_ERROR\"]"));
    // The task runs until cancelled (its certificate interval never ends): a failing member ends
    // the group.
    rig->group->spawn(end_group(), "end");
    co_await rig->group->wait();
  });
  EXPECT_TRUE(logs.contains(log::Level::Warn, faults::kTarget, "Unable to get TLS certificate expiry"));
}

// A self-signed certificate at `path` whose end lies `days` days from now (negative: expired).
void make_certificate(const fs::path& dir, const fs::path& path, int days) {
  const fs::path key = dir / "key.pem";
  const fs::path request = dir / "request.csr";
  auto made = testing::run_process(
      "/usr/bin/openssl", {.args = {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                    "-subj", "/CN=board.local", "-keyout", key.string(), "-out", request.string()}});
  ASSERT_EQ(made.exit_status, 0) << made.stderr_text;
  // Through x509 -req, which takes a negative number of days (an expired certificate).
  made = testing::run_process("/usr/bin/openssl",
                              {.args = {"x509", "-req", "-in", request.string(), "-signkey", key.string(), "-days",
                                        std::to_string(days), "-out", (dir / "next.crt").string()}});
  ASSERT_EQ(made.exit_status, 0) << made.stderr_text;
  fs::rename(dir / "next.crt", path);
}

// The certificate check with real certificates, in turn: 10 days left (warning), 31 days (nothing),
// expired, 31 days, garbage, 31 days, missing. Each certificate is read at the next check.
TEST(ActiveFaultsTask, CertificatesMadeInTheTest) {
  testing::RedisServer redis;
  testing::TempDir dir;
  testing::TempDir work;
  testing::LogCapture logs;
  const fs::path bundle = dir.path() / "bundle.crt";
  ASSERT_NO_FATAL_FAILURE(make_certificate(work.path(), bundle, 10));
  run_async([&]() -> asio::awaitable<void> {
    auto rig = co_await start(redis.url());
    if (!rig) co_return;
    rig->group->spawn(faults::active_faults(dir.path().string(), rig->store, {.certificate_interval = 100ms}),
                      "active_faults");
    const std::string none = "[]";
    const std::string warning = "[\"TLS_CERTIFICATE_WARN\"]";
    const std::string error = "[\"TLS_CERTIFICATE_ERROR\"]";
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", warning));
    make_certificate(work.path(), bundle, 31);
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", none));
    make_certificate(work.path(), bundle, -1);
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", error));
    make_certificate(work.path(), bundle, 31);
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", none));
    EXPECT_FALSE(logs.contains(log::Level::Warn, faults::kTarget, "Unable to get TLS certificate expiry"));
    write(bundle, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", error));
    EXPECT_TRUE(logs.contains(log::Level::Warn, faults::kTarget, "Unable to get TLS certificate expiry"));
    make_certificate(work.path(), bundle, 31);
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", none));
    fs::remove(bundle);
    EXPECT_TRUE(co_await rig->wait_text("ACTIVE_FAULTS", error));
    rig->group->spawn(end_group(), "end");
    co_await rig->group->wait();
  });
}

}  // namespace
}  // namespace vardel::rigbridge
