// labels: program harness
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;
namespace fs = std::filesystem;

TEST(BoardNs, ACommandSeesTheRunFoldersAtTheBoardPathsAndTheHostStaysUntouched) {
  const bool host_has_run_dbus = fs::exists("/run/dbus");
  const bool host_has_thermal_zone = fs::exists("/sys/class/thermal/thermal_zone0/temp");
  for (const char* path : {"/var/lib/ostrand", "/var/log/ostrand", "/home/rock", "/etc/hostapd"}) {
    ASSERT_FALSE(fs::exists(path)) << path << " exists on this machine; the test needs it absent";
  }
  TempDir run;
  fs::create_directories(run.path() / "var/lib/ostrand");
  write_file(run.path() / "var/lib/ostrand/marker", "lib\n");
  fs::create_directories(run.path() / "etc/hostapd");
  write_file(run.path() / "etc/hostapd/hostapd.conf", "ssid=cart\n");
  fs::create_directories(run.path() / "dev");
  write_file(run.path() / "dev/ttyUSB0", "");
  fs::create_directories(run.path() / "sys/class/thermal/thermal_zone0");
  write_file(run.path() / "sys/class/thermal/thermal_zone0/temp", "47500\n");

  const std::string script =
      "cat /var/lib/ostrand/marker /etc/hostapd/hostapd.conf /sys/class/thermal/thermal_zone0/temp && "
      "test -d /home/rock && test -d /sys/class/gpio && test -d /run/dbus && test -s /etc/passwd && "
      "echo x > /dev/null && test -e /dev/ttyUSB0 && head -c 3 /dev/zero | wc -c && "
      "echo written > /var/log/ostrand/new && touch /home/rock/h /run/dbus/d && readlink /proc/self/ns/net";
  auto result =
      run_process(built_program("devtools/board-ns"), {.args = {run.path().string(), "--", "/bin/sh", "-c", script}});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "lib\nssid=cart\n47500\n3\n" + fs::read_symlink("/proc/self/ns/net").string() + "\n")
      << "the network is shared with the host";

  EXPECT_EQ(read_file(run.path() / "var/log/ostrand/new"), "written\n");
  EXPECT_TRUE(fs::exists(run.path() / "home/rock/h"));
  EXPECT_TRUE(fs::exists(run.path() / "run/dbus/d"));
  for (const char* path : {"/var/lib/ostrand", "/var/log/ostrand", "/home/rock", "/etc/hostapd", "/sys/class/gpio"}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_FALSE(fs::exists("/dev/ttyUSB0"));
  EXPECT_EQ(fs::exists("/run/dbus"), host_has_run_dbus);
  EXPECT_FALSE(fs::exists("/run/dbus/d"));
  EXPECT_EQ(fs::exists("/sys/class/thermal/thermal_zone0/temp"), host_has_thermal_zone);
}

TEST(BoardNs, UsageAndAMissingCommand) {
  TempDir run;
  auto usage = run_process(built_program("devtools/board-ns"), {.args = {run.path().string(), "/bin/true"}});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_THAT(usage.stderr_text, ::testing::HasSubstr("usage: board-ns <run folder> -- <command>"));
  auto missing =
      run_process(built_program("devtools/board-ns"), {.args = {run.path().string(), "--", "/no/such/program"}});
  EXPECT_EQ(missing.exit_status, 127);
  EXPECT_THAT(missing.stderr_text, ::testing::HasSubstr("board-ns: cannot run /no/such/program"));
}
