#pragma once

// The board of beaconhand's program tests: the built program run unmodified in a Sandbox with
// redis-server on 6379 and, when a test wants BlueZ, a private dbus-daemon on the standard system
// bus socket /run/dbus/system_bus_socket (over an empty /run/dbus) with FakeBluez on it, reached
// from here through the folder's host-side path.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/dbus_daemon.hpp"
#include "testing/fake_bluez.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace beacon_board {

namespace fs = std::filesystem;
using vardel::testing::FakeBluez;
using Event = FakeBluez::Event;

inline fs::path program() { return vardel::testing::built_program("beaconhand/beaconhand"); }

inline bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

inline std::vector<Event> registrations(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::Register && e.accepted) out.push_back(e);
  }
  return out;
}

struct Board {
  vardel::testing::Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path dbus = box.mount_empty("/run/dbus");
  vardel::testing::TempDir conf;
  vardel::testing::RedisServer* redis = nullptr;
  std::unique_ptr<vardel::testing::RunningProcess> daemon;
  std::unique_ptr<FakeBluez> bluez;

  vardel::testing::RedisServer& with_redis() {
    redis = &box.start_redis();
    return *redis;
  }

  // dbus-daemon inside on the standard socket, FakeBluez from here on its host-side path.
  FakeBluez& with_bluez() {
    vardel::testing::write_dbus_daemon_config(conf / "bus.conf", "/run/dbus/system_bus_socket");
    daemon = box.start(vardel::testing::kDbusDaemonProgram,
                       {.args = vardel::testing::dbus_daemon_arguments(conf / "bus.conf")});
    EXPECT_TRUE(daemon->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }));
    bluez = std::make_unique<FakeBluez>("unix:path=" + (dbus / "system_bus_socket").string());
    return *bluez;
  }

  void seed(const std::string& serial, const std::string& enabled, const std::string& weight) {
    if (!serial.empty()) redis->command({"SET", "ASSET_SERIAL", serial});
    redis->command({"SET", "BEACONHAND_ENABLED", enabled});
    redis->command({"SET", "WEIGHT_EMA", weight});
  }

  fs::path main_log() const { return logs / "beaconhand" / "main.log"; }

  // Redis, the bus with BlueZ and the serial 42 switched on at 1000 kg: the beacon started and its
  // first registration taken by BlueZ (else empty, with a failure recorded). BlueZ answers it as
  // told: at once, and then the beacon has taken the answer (its TRACE line says so), or only after
  // an hour (the call stays in flight).
  std::unique_ptr<vardel::testing::RunningProcess> start_advertising(
      FakeBluez::Answer answer = FakeBluez::Answer::Accept, vardel::testing::ProcessOptions options = {}) {
    using namespace std::chrono_literals;
    with_redis();
    with_bluez();
    bluez->set_answer(answer, std::chrono::hours(1));
    seed("\"42\"", "true", "1000.0");
    fs::create_directories(logs / "beaconhand");
    vardel::testing::write_file(logs / "beaconhand" / "main.log.filter", "beaconhand::ble_advertiser=trace");
    auto child = box.start(program(), std::move(options));
    if (!bluez->wait_for([](const auto& events) { return !registrations(events).empty(); }, 15s)) {
      ADD_FAILURE() << "no registration: " << child->stderr_so_far();
      return nullptr;
    }
    if (answer == FakeBluez::Answer::Accept && !vardel::testing::eventually([&] {
          return vardel::testing::read_or_empty(main_log()).find("Trevik BLE broadcast updated") != std::string::npos;
        })) {
      ADD_FAILURE() << "the beacon never took BlueZ's answer: " << vardel::testing::read_or_empty(main_log());
      return nullptr;
    }
    return child;
  }
};

}  // namespace beacon_board
