// labels: program modem_control cellkeeper
// modem-sim as ./run.sh starts it: serves the model on its socket to the stand-in tools, applies the
// faults of its command line, and stops on SIGTERM with its socket removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/temp_dir.hpp"

using ::testing::HasSubstr;
using vardel::testing::built_program;
using vardel::testing::ProcessOptions;
using vardel::testing::run_process;
using vardel::testing::start_process;
using vardel::testing::TempDir;

TEST(ModemSimProgram, ServesTheStandInToolsUntilTerminated) {
  TempDir dir;
  const auto socket = dir.path() / "modem.sock";
  ProcessOptions sim;
  sim.args = {"--socket", socket.string(), "--index", "4", "--fault", "signal=not-found"};
  auto server = start_process(built_program("devtools/modem-sim/modem-sim"), sim);
  ASSERT_TRUE(server->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("serving the simulated modem") != std::string::npos;
  }));

  ProcessOptions tool;
  tool.env = {{"VARDEL_MODEM_SIM_SOCKET", socket.string()}};
  tool.args = {"-J", "-L"};
  auto list = run_process(built_program("devtools/bin/mmcli"), tool);
  EXPECT_EQ(list.exit_status, 0);
  EXPECT_EQ(list.stdout_text, "{\"modem-list\":[\"/org/freedesktop/ModemManager1/Modem/4\"]}\n");

  tool.args = {"-J", "-m", "4", "--signal-get"};
  auto signal = run_process(built_program("devtools/bin/mmcli"), tool);
  EXPECT_EQ(signal.exit_status, 1);
  EXPECT_EQ(signal.stderr_text, "error: couldn't find modem\n");

  tool.args = {"-t", "n", "c"};
  auto status = run_process(built_program("devtools/bin/nmcli"), tool);
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.stdout_text, "full\n");

  server->send_signal(SIGTERM);
  auto end = server->wait();
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(socket));

  // Without the model the stand-in fails like a tool whose daemon is not running.
  auto orphan = run_process(built_program("devtools/bin/mmcli"), tool);
  EXPECT_EQ(orphan.exit_status, 1);
  EXPECT_THAT(orphan.stderr_text, HasSubstr("no simulated modem at"));

  ProcessOptions bad;
  bad.args = {"--socket", socket.string(), "--fault", "signal=sometimes"};
  EXPECT_EQ(run_process(built_program("devtools/modem-sim/modem-sim"), bad).exit_status, 2);
}

// cellkeeper runs the network manager's monitor (nmcli -t monitor) for as long as it runs: the stand-in
// runs on, printing what the network manager reports (the simulated network reports nothing), until
// modem-sim stops or its reader goes; then it ends with status 0, as the monitor ends when the network
// manager goes.
TEST(ModemSimProgram, TheNetworkMonitorRunsUntilTheModelStops) {
  TempDir dir;
  const auto socket = dir.path() / "modem.sock";
  ProcessOptions sim;
  sim.args = {"--socket", socket.string()};
  auto server = start_process(built_program("devtools/modem-sim/modem-sim"), sim);
  ASSERT_TRUE(server->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("serving the simulated modem") != std::string::npos;
  }));
  ProcessOptions tool;
  tool.env = {{"VARDEL_MODEM_SIM_SOCKET", socket.string()}};
  tool.args = {"-t", "monitor"};
  auto monitor = start_process(built_program("devtools/bin/nmcli"), tool);
  // (what it would say, had it something to say, would come at once)
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string stat = vardel::testing::read_or_empty("/proc/" + std::to_string(monitor->pid()) + "/stat");
  ASSERT_FALSE(stat.empty());
  EXPECT_NE(stat.substr(stat.rfind(") ") + 2, 1), "Z") << "the monitor ended: " << monitor->stderr_so_far();
  EXPECT_EQ(monitor->stderr_so_far(), "");

  // One whose reader goes away (its program ended) ends too, as the real one would at its next line,
  // and holds nothing of its program's meanwhile.
  ProcessOptions piped;
  piped.env = tool.env;
  piped.args = {"-c", built_program("devtools/bin/nmcli").string() + " -t monitor | true"};
  const auto gone = run_process("/bin/bash", piped, std::chrono::seconds(30));
  EXPECT_FALSE(gone.timed_out) << "a monitor whose reader has gone runs on";

  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait().exit_status, 0);
  const auto ended = monitor->wait(std::chrono::seconds(30));
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, 0) << ended.stderr_text;
  EXPECT_EQ(ended.stdout_text, "");
  EXPECT_EQ(ended.stderr_text, "");
}

TEST(ModemSimProgram, BoardPlaysTheModemBehindItsLines) {
  TempDir dir;
  const auto socket = dir.path() / "modem.sock";
  const auto gpio = dir.path() / "gpio";
  const auto dev = dir.path() / "dev";
  ProcessOptions sim;
  sim.args = {"--socket", socket.string(), "--board", "--gpio-folder", gpio.string(), "--dev-folder", dev.string()};
  auto server = start_process(built_program("devtools/modem-sim/modem-sim"), sim);
  ASSERT_TRUE(server->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("serving the simulated modem") != std::string::npos;
  }));
  // Laid out like sysfs: the export file, and direction and value for the six lines.
  EXPECT_TRUE(std::filesystem::exists(gpio / "export"));
  for (const char* line : {"gpio118", "gpio119", "gpio120", "gpio122", "gpio123", "gpio124"}) {
    EXPECT_TRUE(std::filesystem::exists(gpio / line / "direction")) << line;
    EXPECT_TRUE(std::filesystem::exists(gpio / line / "value")) << line;
  }
  EXPECT_EQ(vardel::testing::read_file(gpio / "gpio120" / "value"), "1\n");  // off

  ProcessOptions tool;
  tool.env = {{"VARDEL_MODEM_SIM_SOCKET", socket.string()}};
  tool.args = {"-J", "-L"};
  EXPECT_EQ(run_process(built_program("devtools/bin/mmcli"), tool).stdout_text, "{\"modem-list\":[]}\n");

  // The keeper's moves, written as it writes them: supply, reference, a 600 ms power-key pulse, USB.
  const auto put = [&](const char* line, const char* value) {
    std::ofstream(gpio / line / "value", std::ios::in | std::ios::out) << value;
  };
  put("gpio122", "1");
  put("gpio123", "1");
  put("gpio118", "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the pulse itself
  put("gpio118", "0");
  const auto eventually = [](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  EXPECT_TRUE(eventually([&] { return vardel::testing::read_file(gpio / "gpio120" / "value") == "0\n"; }));
  put("gpio124", "1");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dev / "ttyUSB3"); }));
  EXPECT_TRUE(std::filesystem::exists(dev / "ttyUSB0"));
  EXPECT_FALSE(std::filesystem::exists(dev / "ttyUSB4"));
  EXPECT_EQ(run_process(built_program("devtools/bin/mmcli"), tool).stdout_text,
            "{\"modem-list\":[\"/org/freedesktop/ModemManager1/Modem/0\"]}\n");

  // The reset line forces it off: status 1, devices gone, no longer listed.
  put("gpio119", "1");
  EXPECT_TRUE(eventually([&] { return vardel::testing::read_file(gpio / "gpio120" / "value") == "1\n"; }));
  // The status line and the devices change one after the other, not at one instant.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dev / "ttyUSB0"); }));
  EXPECT_TRUE(eventually([&] {
    return run_process(built_program("devtools/bin/mmcli"), tool).stdout_text == "{\"modem-list\":[]}\n";
  }));

  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait().exit_status, 0);

  ProcessOptions bad;
  bad.args = {"--socket", socket.string(), "--board", "--board-fault", "sometimes"};
  EXPECT_EQ(run_process(built_program("devtools/modem-sim/modem-sim"), bad).exit_status, 2);
}

// modem-sim killed and started again, as ./run.sh restarts it: the board's lines keep the levels the
// keeper left in the folder (the supply on), the modem behind them is off, and the keeper's reboot,
// which sets no supply, only a power-key pulse, switches it on again.
TEST(ModemSimProgram, RestartedOverTheLinesItLeftComesUpOnAPowerKeyPulse) {
  TempDir dir;
  const auto socket = dir.path() / "modem.sock";
  const auto gpio = dir.path() / "gpio";
  const auto dev = dir.path() / "dev";
  ProcessOptions sim;
  sim.args = {"--socket", socket.string(), "--board", "--gpio-folder", gpio.string(), "--dev-folder", dev.string()};
  const auto serving = [](const std::string& out, const std::string&) {
    return out.find("serving the simulated modem") != std::string::npos;
  };
  const auto put = [&](const char* line, const char* value) {
    std::ofstream(gpio / line / "value", std::ios::in | std::ios::out) << value;
  };
  const auto status = [&] { return vardel::testing::read_file(gpio / "gpio120" / "value"); };
  const auto eventually = [](auto pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  const auto press_power_key = [&] {
    put("gpio118", "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    put("gpio118", "0");
  };
  ProcessOptions tool;
  tool.env = {{"VARDEL_MODEM_SIM_SOCKET", socket.string()}};
  tool.args = {"-J", "-L"};
  const std::string listed = "{\"modem-list\":[\"/org/freedesktop/ModemManager1/Modem/0\"]}\n";

  auto first = start_process(built_program("devtools/modem-sim/modem-sim"), sim);
  ASSERT_TRUE(first->wait_for_output(serving));
  // The keeper's start: supply and reference up, the power key, USB.
  put("gpio122", "1");
  put("gpio123", "1");
  press_power_key();
  ASSERT_TRUE(eventually([&] { return status() == "0\n"; }));
  put("gpio124", "1");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dev / "ttyUSB3"); }));

  // The keeper reads the lines while the stand-in starts again: as in the kernel, a line's value is
  // never seen empty or half written.
  std::atomic<bool> starting{true};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (starting) {
      for (const char* line : {"gpio118", "gpio119", "gpio122", "gpio123", "gpio124"}) {
        const std::string value = vardel::testing::read_file(gpio / line / "value");
        if (value != "0\n" && value != "1\n" && value != "0" && value != "1") torn.push_back(line + (" " + value));
      }
    }
  });
  first->send_signal(SIGKILL);
  first->wait();
  auto second = start_process(built_program("devtools/modem-sim/modem-sim"), sim);
  const bool second_serving = second->wait_for_output(serving);
  starting = false;
  reader.join();
  ASSERT_TRUE(second_serving);
  EXPECT_THAT(torn, ::testing::IsEmpty());
  // Off, its devices gone, the lines as the keeper left them.
  EXPECT_EQ(status(), "1\n");
  EXPECT_FALSE(std::filesystem::exists(dev / "ttyUSB0"));
  for (const char* high : {"gpio122", "gpio123", "gpio124"}) {
    EXPECT_EQ(vardel::testing::read_file(gpio / high / "value").substr(0, 1), "1") << high;
  }
  EXPECT_EQ(run_process(built_program("devtools/bin/mmcli"), tool).stdout_text, "{\"modem-list\":[]}\n");

  press_power_key();
  EXPECT_TRUE(eventually([&] { return status() == "0\n"; }));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dev / "ttyUSB3"); }));
  EXPECT_TRUE(eventually([&] { return run_process(built_program("devtools/bin/mmcli"), tool).stdout_text == listed; }));
  second->send_signal(SIGTERM);
  EXPECT_EQ(second->wait().exit_status, 0);
}
