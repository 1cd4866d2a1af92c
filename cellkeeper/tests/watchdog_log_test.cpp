// labels: program cellkeeper
// cost: 300
// timeout: 900
//
// The built cellkeeper with the network manager not running: no connection ever comes, so its
// watchdog reboots the modem every few minutes, a dozen lines each time. The reboots are one fault
// that keeps coming back: the first is written, the next ones are counted, not written again. The
// simulated board (on empty folders over /sys/class/gpio and /dev) powers a simulated modem behind
// the stand-in mmcli; nmcli is a script that answers as a network manager that is down.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "testing/fake_commands.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace watchdog_log_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vardel::testing::eventually;
using vardel::testing::read_or_empty;

// Lines of `log` that end with `text`: written as worded.
std::size_t written(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t end = at + text.size();
    n += end == log.size() || log[end] == '\n';
  }
  return n;
}

std::size_t offs(const vardel::devtools::SimulatedBoard& board) {
  std::size_t n = 0;
  for (const std::string& e : board.events()) n += e == "off";
  return n;
}

TEST(WatchdogLog, AModemRebootedAgainAndAgainIsWrittenOnceAndThenCounted) {
  vardel::testing::Sandbox box;
  const fs::path logs = box.mount_empty("/var/log/ostrand");
  vardel::testing::TempDir scratch{"watchdog-log"};
  vardel::devtools::ModemState state;
  state.track = vardel::devtools::default_track();
  vardel::devtools::SimulatedModem modem(state);
  modem.serve(scratch.path() / "modem.sock");
  vardel::devtools::BoardOptions options;
  options.initially_on = true;
  options.gpio_folder = box.mount_empty("/sys/class/gpio");
  options.dev_folder = box.mount_empty("/dev", {.keep_entries = true});
  vardel::devtools::SimulatedBoard board(options, &modem);
  vardel::testing::FakeCommands tools;
  tools.add_script("nmcli", "echo 'Error: NetworkManager is not running.' >&2; exit 8");
  const fs::path mmcli = vardel::testing::built_program("devtools/bin/mmcli");
  vardel::testing::ProcessOptions process;
  process.inherit_env = false;
  process.env["PATH"] = tools.dir().string() + ":" + mmcli.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  process.env[vardel::devtools::kModemSimSocketEnv] = (scratch.path() / "modem.sock").string();
  auto running = box.start(vardel::testing::built_program("cellkeeper/cellkeeper"), process);
  const fs::path main_log = logs / "tarn_modem" / "main.log";

  // Two reboots (about 2.5 min apart), and the modem on again after the second: every line of the
  // second has been logged by then (its power on comes after its power off).
  const auto rebooted = [&](std::size_t n) {
    return eventually([&] { return offs(board) >= n; }, 300s) &&
           eventually([&] { return board.modem_on() && offs(board) == n; }, 60s);
  };
  ASSERT_TRUE(rebooted(1)) << running->stderr_so_far();
  ASSERT_TRUE(eventually([&] { return written(read_or_empty(main_log), "Powering down the modem...") == 1; }));
  ASSERT_TRUE(rebooted(2)) << running->stderr_so_far();
  const std::string log = read_or_empty(main_log);
  return log.rfind("Powering up the modem...") > log.rfind("Powering down the modem...");
}));
const std::string log = read_or_empty(main_log);
for (const char* text :
     {"Modem Error detected! Triggering Modem reboot...", "Powering down the modem...", "Powering up the modem..."}) {
  EXPECT_EQ(written(log, text), 1u) << text << "\n" << log;
}
EXPECT_TRUE(running->wait(10ms).timed_out) << running->stderr_so_far();
}

}  // namespace

}  // namespace watchdog_log_test
