// labels: program modem_control
// modem-sim as ./run.sh starts it: serves the model on its socket to the stand-in tools, applies the
// faults of its command line, and stops on SIGTERM with its socket removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "testing/process_runner.hpp"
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
