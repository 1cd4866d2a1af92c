// labels: program beaconhand
// The built beaconhand run unmodified in a Sandbox (beacon_board.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "beaconhand/payload.hpp"
#include "beaconhand/tests/beacon_board.hpp"
#include "testing/dbus_daemon.hpp"
#include "testing/fake_bluez.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace program_test {

using namespace vardel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace beacon_board;

TEST(BeaconhandProgram, AManufacturerIdThatIsNoU16EndsBeforeLogging) {
  for (const std::string value : {"65536", "word"}) {
    Board board;
    auto result = board.box.run(program(), {.env = {{"ble_manufacturer_id", value}}});
    EXPECT_EQ(result.exit_status, 1) << value;
    EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError(")) << value;
    EXPECT_THAT(last_line(result.stderr_text), HasSubstr("ble_manufacturer_id")) << value;
    EXPECT_EQ(read_or_empty(board.main_log()), "") << value;
  }
}

TEST(BeaconhandProgram, AnUnreachableRedisStopsWith101) {
  Board board;
  auto result = board.box.run(program());
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_THAT(result.stderr_text, HasSubstr("Unable to initialize connection with Redis... is the container running?"));
  EXPECT_THAT(read_file(board.main_log()), HasSubstr("Trevik BLE 2026.3.1"));
}

TEST(BeaconhandProgram, NoBusEndsWithABluezErrorAfterTheStartLine) {
  Board board;
  board.with_redis();
  board.seed("\"42\"", "true", "1000.0");
  auto result = board.box.run(program());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: BleAdvertiserError(BluezError(\""));
  const std::string log = read_file(board.main_log());
  EXPECT_THAT(log, HasSubstr("Trevik BLE 2026.3.1\n"));
  EXPECT_THAT(log, Not(HasSubstr("Working directory")));
  EXPECT_THAT(log, HasSubstr("BLE adapter 'hci0' ready. Advertising every 1s.\n"));
  EXPECT_THAT(log, HasSubstr("BleAdvertiserError: BlueZ error: cannot connect to the system bus"));
}

TEST(BeaconhandProgram, SwitchedOnItRegistersWithBluezAndAKilledRedisEndsIt) {
  Board board;
  auto child = board.start_advertising();
  ASSERT_TRUE(child);
  FakeBluez& bluez = *board.bluez;
  const auto reg = registrations(bluez.events()).at(0);
  EXPECT_EQ(reg.problem, "");
  EXPECT_EQ(reg.payload,
            (std::vector<std::uint8_t>{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0x00, 0xB1, 0x08, 0x19}));
  // Idle: switched on with a steady weight (for the report's idle row).
  std::this_thread::sleep_for(2s);
  ::testing::Test::RecordProperty("idle_vmrss_kib", std::to_string(status_kib(child->pid(), "VmRSS")));
  std::printf("beaconhand idle VmRSS: %ld KiB\n", status_kib(child->pid(), "VmRSS"));
  EXPECT_EQ(bluez.manager_calls(), 1u);

  board.redis->kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: BleAdvertiserError(ParameterStoreError(RedisError("));
}

// The system bus going away (its daemon ended, as when BlueZ's host restarts) leaves a connection
// that never opens again: the beacon ends, for its service manager to start it on the bus that is
// there then, instead of failing to advertise for good. Whether it was advertising (a new weight
// then asks for a new advertisement) or its registration was still awaiting BlueZ's answer.
TEST(BeaconhandProgram, ABusThatWentAwayEndsItWithABluezError) {
  for (const auto answer : {FakeBluez::Answer::Accept, FakeBluez::Answer::Late}) {
    SCOPED_TRACE(answer == FakeBluez::Answer::Accept ? "advertising" : "registration in flight");
    Board board;
    auto child = board.start_advertising(answer);
    ASSERT_TRUE(child);
    board.daemon->send_signal(SIGKILL);
    board.daemon->wait(15s);
    board.redis->command({"SET", "WEIGHT_EMA", "2000.0"});
    auto result = child->wait(30s);
    ASSERT_FALSE(result.timed_out) << read_or_empty(board.main_log());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(last_line(result.stderr_text),
                StartsWith("Error: BleAdvertiserError(BluezError(\"the system bus connection is closed\"))"));
    EXPECT_THAT(read_file(board.main_log()),
                HasSubstr("Failed to start BLE advertisement: the system bus connection is closed"));
  }
}

TEST(BeaconhandProgram, WithoutAssetSerialItKeepsRunningAndAdvertisesSerialZero) {
  Board board;
  board.with_redis();
  FakeBluez& bluez = board.with_bluez();
  board.seed("", "true", "1000.0");
  auto child = board.box.start(program());
  ASSERT_TRUE(bluez.wait_for([](const auto& events) { return !registrations(events).empty(); }, 15s))
      << child->stderr_so_far();
  EXPECT_TRUE(alive(child->pid()));
  const auto reg = registrations(bluez.events()).at(0);
  EXPECT_EQ(reg.payload, (std::vector<std::uint8_t>{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0, 0, 0, 0}));
  // The program's log reaches its file through a writer of its own: the line may follow the registration.
  EXPECT_TRUE(
      eventually([&] { return read_file(board.main_log()).find("ASSET_SERIAL unusable") != std::string::npos; }));
  EXPECT_THAT(read_file(board.main_log()), HasSubstr("ASSET_SERIAL unusable"));
  // The serial set later reaches the payload at a later tick.
  board.redis->command({"SET", "ASSET_SERIAL", "\"42\""});
  ASSERT_TRUE(bluez.wait_for([](const auto& events) { return registrations(events).size() >= 2; }, 15s));
  EXPECT_EQ(registrations(bluez.events()).at(1).payload,
            (std::vector<std::uint8_t>{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0x00, 0xB1, 0x08, 0x19}));
  EXPECT_TRUE(alive(child->pid()));
}

// ASSET_SERIAL absent all along: the switch turned on alone starts advertising serial 0, and a serial
// that goes (deleted or no longer decodable) in an update is serial 0 again. The WARN follows the
// repeat rule: the start-up read and the updates that find the serial still absent write one line.
TEST(BeaconhandProgram, WithoutAssetSerialTheSwitchAloneStartsAdvertisingSerialZero) {
  Board board;
  board.with_redis();
  FakeBluez& bluez = board.with_bluez();
  board.redis->command({"SET", "WEIGHT_EMA", "1000.0"});
  const auto started = std::chrono::steady_clock::now();
  auto child = board.box.start(program());
  // Turned on only once the start-up read has found the switch absent.
  ASSERT_TRUE(eventually(
      [&] { return read_or_empty(board.main_log()).find("BEACONHAND_ENABLED unusable") != std::string::npos; }))
      << child->stderr_so_far();
  board.redis->command({"SET", "BEACONHAND_ENABLED", "true"});
  const std::vector<std::uint8_t> serial_zero{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0, 0, 0, 0};
  const std::vector<std::uint8_t> serial_42{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0x00, 0xB1, 0x08, 0x19};
  auto nth_registration = [&](std::size_t n) {
    EXPECT_TRUE(bluez.wait_for([n](const auto& events) { return registrations(events).size() >= n; }, 15s))
        << "registration " << n << "; " << child->stderr_so_far();
    const auto all = registrations(bluez.events());
    return all.size() >= n ? all.at(n - 1).payload : std::vector<std::uint8_t>{};
  };
  ASSERT_EQ(nth_registration(1), serial_zero);

  board.redis->command({"SET", "ASSET_SERIAL", "\"42\""});
  EXPECT_EQ(nth_registration(2), serial_42);
  // The serial read well again ends the count of the WARN: every line before that count line is in
  // the log, and at most one was written per 60 s window that passed.
  const auto count_line = [&] {
    std::istringstream log(read_or_empty(board.main_log()));
    std::size_t written = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("ASSET_SERIAL unusable") == std::string::npos) continue;
      if (line.find("(repeated ") != std::string::npos) return std::optional<std::size_t>(written);
      ++written;
    }
    return std::optional<std::size_t>();
  };
  ASSERT_TRUE(eventually([&] { return count_line().has_value(); }));
  const auto windows = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
  EXPECT_GE(*count_line(), 1u);
  EXPECT_LE(*count_line(), 1u + static_cast<std::size_t>(windows.count()));

  board.redis->command({"DEL", "ASSET_SERIAL"});
  EXPECT_EQ(nth_registration(3), serial_zero);
  board.redis->command({"SET", "ASSET_SERIAL", "\"42\""});
  EXPECT_EQ(nth_registration(4), serial_42);
  board.redis->command({"SET", "ASSET_SERIAL", "not json"});
  EXPECT_EQ(nth_registration(5), serial_zero);
  EXPECT_TRUE(alive(child->pid()));
  EXPECT_THAT(read_file(board.main_log()), Not(HasSubstr("Failed watcher")));
}

}  // namespace program_test
