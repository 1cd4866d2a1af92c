// labels: program harness
// cost: 420
// processors: 4
// resource lock: whole_system
// shards: 2

// ./run.sh with every program and stand-in of this build, as on a fresh checkout, in a Sandbox (its own
// network: ports 2470, 6379, 7650 and 7660 are its own). The development board is a provisioned cart:
// once the system has settled (tlsforge installed the cloud's certificate pair and rigbridge's check
// of it finds it, the MPU temperature is the thermal zone's, tunnelplan configured the tunnel and
// finished), no program writes an ERROR line while the cart is loaded and then unloaded (more than a
// minute, the window of the repeat rule: a fault that repeats shows in it).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devtools/tests/run_sh_fixture.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace run_sh_provisioned_test {
namespace {

using namespace vardel::testing;
using namespace vardel::testing::run_sh;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The size of every main.log under the log root, by folder.
std::map<std::string, std::size_t> log_sizes(const fs::path& log_root) {
  std::map<std::string, std::size_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_root, ec)) {
    out[entry.path().filename().string()] = read_or_empty(entry.path() / "main.log").size();
  }
  return out;
}

// The ERROR lines written to every main.log under the log root after the sizes given, each after its
// folder's name.
std::string error_lines_since(const fs::path& log_root, const std::map<std::string, std::size_t>& sizes) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_root, ec)) {
    const auto at = sizes.find(entry.path().filename().string());
    const std::string text = read_or_empty(entry.path() / "main.log");
    std::istringstream log(text.substr(std::min(text.size(), at == sizes.end() ? 0 : at->second)));
    for (std::string line; std::getline(log, line);) {
      const auto space = line.find(' ');  // "<time> LEVEL target: ..."
      if (space != std::string::npos && line.compare(space + 1, 6, "ERROR ") == 0) {
        out += entry.path().filename().string() + ": " + line + "\n";
      }
    }
  }
  return out;
}

TEST(RunShProvisioned, OnceSettledNoProgramLogsAnError) {
  // A fresh checkout: every program and stand-in of this build.
  RunSh board;
  board.checkout.link_everything();
  const Checkout& checkout = board.checkout;
  // rigbridge at a paced exchange with mcu-sim (kPacedSpi, as for every run.sh the fixture starts).
  auto run = board.start();
  const auto redis = [&](const std::vector<std::string>& command) { return board.redis(command); };
  const fs::path logs = checkout.run() / "var/log/ostrand";
  const auto log_of = [&](const std::string& folder) { return read_or_empty(logs / folder / "main.log"); };

  // The thermal zone run.sh put under the board's /sys.
  ASSERT_TRUE(eventually([&] { return redis({"GET", "MPU_TEMPERATURE"}) == "47.5\n"; }, 300s))
      << run->stdout_so_far() << run->stderr_so_far() << log_of("tarn_spi");
  // tunnelplan: the serial, the cloud's port, the tunnel client's configuration; then it is done.
  ASSERT_TRUE(eventually([&] { return run->stdout_so_far().find("tunnelplan finished (status 0") != std::string::npos; },
                         300s))
      << run->stdout_so_far() << log_of("tarn_frp");
  EXPECT_THAT(read_file(checkout.run() / "home/rock/frp/frpc.json"), ::testing::HasSubstr("\"VD-DEV-000001_SSH\""));
  // tlsforge installed the pair the cloud issued; rigbridge's next check of it finds it valid.
  ASSERT_TRUE(eventually(
      [&] { return log_of("tarn_tlsforge").find("Certificates renewed and written to") != std::string::npos; }, 300s))
      << log_of("tarn_tlsforge");
  EXPECT_EQ(read_file(checkout.run() / "var/lib/ostrand/certs/bundle.crt"),
            read_file(checkout.run() / "cloud-sim/certs/bundle.cert"));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string faults = redis({"GET", "ACTIVE_FAULTS"});
        return faults.starts_with("[") && faults.find("TLS_CERTIFICATE_ERROR") == std::string::npos;
      },
      300s))
      << redis({"GET", "ACTIVE_FAULTS"}) << log_of("tarn_spi");

  // The modem is up (cellkeeper powered it, cellwatch publishes its position), so every watcher of
  // the programs has its values.
  ASSERT_TRUE(eventually([&] { return redis({"EXISTS", "GPS_ONLINE"}) == "1\n"; }, 300s))
      << log_of("tarn_modem") << log_of("tarn_modem_status");

  // The steady state: from the cart's next load until its unload, whose report farm-sim takes.
  const std::size_t spi_settled = log_of("tarn_spi").size();
  std::size_t loaded_at = std::string::npos;
  ASSERT_TRUE(eventually(
      [&] {
        loaded_at = log_of("tarn_spi").find("Logging 'load' event", spi_settled);
        return loaded_at != std::string::npos;
      },
      600s))
      << log_of("tarn_spi").substr(spi_settled);
  const auto settled = log_sizes(logs);
  const fs::path requests = checkout.run() / "farm-sim/requests.log";
  const std::size_t reports_from = read_or_empty(requests).size();
  ASSERT_TRUE(eventually(
      [&] {
        return log_of("tarn_spi").find("Logging 'unload' event", loaded_at) != std::string::npos &&
               read_or_empty(requests).substr(reports_from).find("unload/log-detection 200") != std::string::npos;
      },
      600s))
      << log_of("tarn_spi").substr(loaded_at);

  EXPECT_EQ(error_lines_since(logs, settled), "");
  EXPECT_THAT(run->stdout_so_far(), ::testing::Not(::testing::HasSubstr(" ended with ")));
}

// The start of a fresh checkout's system from a prebuilt tree: every stand-in is seen ready (none is
// waited for in vain: mcu-sim's socket is a seqpacket one, modem-sim's lies where its path is short),
// and the modem stand-in answers what cellkeeper and cellwatch send it in an ordinary start.
TEST(RunShProvisioned, EveryStandInIsSeenReadyAndAnswersAnOrdinaryStart) {
  RunSh board;
  board.checkout.link_everything();
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, " running;"); }, 300s)) << run->stdout_so_far() << run->stderr_so_far();
  std::istringstream table(read_file(source_dir() / "devtools/run_table.txt"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "stand-in") {
      EXPECT_TRUE(has(*run, "started stand-in " + name + " (pid ")) << name;
    }
  }
  EXPECT_THAT(run->stdout_so_far(), ::testing::Not(::testing::HasSubstr("is not ready"))) << run->stdout_so_far();

  // cellkeeper has powered the modem and runs its watchdog and network monitor.
  const fs::path cellkeeper_log = board.checkout.run() / "var/log/ostrand/tarn_modem/main.log";
  ASSERT_TRUE(eventually(
      [&] { return read_or_empty(cellkeeper_log).find("Modem Boot Sequence Completed") != std::string::npos; }, 300s))
      << read_or_empty(cellkeeper_log);
  // (cellwatch has asked for everything it publishes once GPS_ONLINE is there)
  ASSERT_TRUE(eventually([&] { return board.redis({"EXISTS", "GPS_ONLINE"}) == "1\n"; }, 300s));
  std::this_thread::sleep_for(5s);
  for (const char* program : {"cellkeeper", "cellwatch"}) {
    EXPECT_THAT(read_or_empty(board.checkout.run() / "output" / (std::string(program) + ".err")),
                ::testing::Not(::testing::HasSubstr("unsupported arguments")))
        << program;
  }
  EXPECT_THAT(run->stdout_so_far(), ::testing::Not(::testing::HasSubstr(" ended with ")));
}

}  // namespace
}  // namespace run_sh_provisioned_test
