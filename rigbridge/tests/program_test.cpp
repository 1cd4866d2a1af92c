// labels: program rigbridge

// The unmodified rigbridge in a sandbox: its redis-server on 6379, mcu-sim on /dev/spidev3.0, a
// farm-management peer on 7650 and empty folders over /var/log/ostrand and /var/lib/ostrand.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vardel::testing::built_program;
using vardel::testing::ProcessOptions;
using vardel::testing::RunningProcess;
using vardel::testing::Sandbox;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Board {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path lib = box.mount_empty("/var/lib/ostrand");
  fs::path main_log() const { return logs / "tarn_spi" / "main.log"; }

  std::unique_ptr<RunningProcess> start_mcu_sim() {
    box.mount_empty("/dev", {.keep_entries = true});
    auto sim = box.start(built_program("devtools/mcu-sim/mcu-sim"));
    EXPECT_TRUE(sim->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("serving") != std::string::npos; }));
    return sim;
  }
  std::unique_ptr<RunningProcess> start_rigbridge(std::map<std::string, std::string> env = {}) {
    return box.start(built_program("rigbridge/rigbridge"), {.env = std::move(env), .inherit_env = false});
  }
};

TEST(RigbridgeProgram, RedisDownIsReportedBeforeAnySpiStep) {
  Board board;
  auto result = board.box.run(built_program("rigbridge/rigbridge"), {.inherit_env = false});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stdout_text, HasSubstr("Tarny vardel SPI 2026.3.1"));
  EXPECT_THAT(result.stdout_text, HasSubstr("Working directory: "));
  EXPECT_THAT(
      result.stderr_text,
      HasSubstr("Error: Unable to initialize connection with Redis... is the container running?\n\nCaused by:"));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("Opening SPI device")));
  // An empty environment logs into the default folder.
  EXPECT_THAT(read_file(board.main_log()),
              HasSubstr("Unable to initialize connection with Redis... is the container running?"));
}

TEST(RigbridgeProgram, SpiDeviceMissingOrLocked) {
  Board board;
  board.box.start_redis();
  auto missing = board.box.run(built_program("rigbridge/rigbridge"),
                               {.env = {{"SPI_DEVICE_PATH", "/var/lib/ostrand/spidev9.9"}}, .inherit_env = false});
  EXPECT_EQ(missing.exit_status, 1);
  const auto connected = missing.stdout_text.find("Connected to redis");
  ASSERT_NE(connected, std::string::npos) << missing.stdout_text;
  EXPECT_NE(missing.stdout_text.find("No such file or directory", connected), std::string::npos);
  EXPECT_THAT(missing.stderr_text, HasSubstr("Error: No such file or directory"));

  const fs::path device = board.lib / "spidev0.0";
  std::ofstream(device) << "";
  const int fd = ::open(device.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto locked = board.box.run(built_program("rigbridge/rigbridge"),
                              {.env = {{"SPI_DEVICE_PATH", "/var/lib/ostrand/spidev0.0"}}, .inherit_env = false});
  ::close(fd);
  EXPECT_EQ(locked.exit_status, 1);
  EXPECT_THAT(locked.stderr_text, HasSubstr("Resource temporarily unavailable"));  // the "would block" error
}

TEST(RigbridgeProgram, EveryTaskSwitchedOffLeavesTheProgramRunning) {
  Board board;
  board.box.start_redis();
  auto sim = board.start_mcu_sim();
  auto rig =
      board.start_rigbridge({{"DISABLE", "run_processor,run_detection;active_faults set_sys_params,run_mcu_comm"}});
  for (const char* name : {"run_processor", "run_detection", "active_faults", "set_sys_params", "run_mcu_comm"}) {
    const std::string line = std::string("Returning early because ") + name + " is disabled.";
    EXPECT_TRUE(rig->wait_for_output([&](const std::string& out, const std::string&) {
      return out.find(line) != std::string::npos;
    })) << line;
  }
  // Still running after a heartbeat or two.
  EXPECT_FALSE(rig->wait_for_output(
      [](const std::string&, const std::string& err) { return err.find("Error:") != std::string::npos; }, 1500ms));
}

TEST(RigbridgeProgram, RunsAgainstMcuSimAndEndsWhenRedisDies) {
  Board board;
  auto& redis = board.box.start_redis();
  board.box.http_peer(7650);
  auto sim = board.start_mcu_sim();
  auto rig = board.start_rigbridge();
  ASSERT_TRUE(rig->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("Opening SPI device") != std::string::npos; }));
  // The sampler and the fault task publish.
  auto has = [&](const char* key) { return redis.command({"EXISTS", key}) == ":1\r\n"; };
  for (int i = 0; i < 200 && !(has("MPU_TEMPERATURE") || has("TOTAL_CPU_PERCENT")); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(has("TOTAL_CPU_PERCENT"));
  EXPECT_TRUE(has("ACTIVE_FAULTS"));
  redis.kill();
  auto result = rig->wait(10s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
}

TEST(RigbridgeProgram, EndsWhenMcuSimDies) {
  Board board;
  board.box.start_redis();
  board.box.http_peer(7650);
  auto sim = board.start_mcu_sim();
  auto rig = board.start_rigbridge();
  ASSERT_TRUE(rig->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("Opening SPI device") != std::string::npos; }));
  sim->send_signal(SIGKILL);
  auto result = rig->wait(10s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << "signal " << result.signal.value_or(0) << "\n"
                                   << result.stdout_text << result.stderr_text;
}

TEST(RigbridgeProgram, ConfigurationErrorsEndBeforeLogging) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"spi_speed_hz", "fast"},       {"SPI_SPEED_HZ", "1.5"},   {"spi_speed_hz", "-1"},
               {"spi_speed_hz", "4294967296"}, {"service_log_mode", "2"}, {"service_log_mode", "yes"},
               {"extra_logs", "[can,mcu]"},    {"spi_buffer_hz", "0"}};
  Board board;
  for (const auto& c : cases) {
    auto result =
        board.box.run(built_program("rigbridge/rigbridge"), {.env = {{c.key, c.value}}, .inherit_env = false});
    EXPECT_EQ(result.exit_status, 1) << c.key << "=" << c.value;
    EXPECT_THAT(result.stderr_text, HasSubstr("Error: ")) << c.key;
    EXPECT_THAT(result.stderr_text, HasSubstr(c.value)) << c.key;
  }
  EXPECT_FALSE(fs::exists(board.main_log()));
}

}  // namespace
