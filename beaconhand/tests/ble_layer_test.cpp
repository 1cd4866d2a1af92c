// labels: integration beaconhand
// Our BLE layer alone against a private dbus-daemon and FakeBluez: what a call in flight becomes
// when the bus daemon goes away under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "beaconhand/ble_layer.hpp"
#include "beaconhand/payload.hpp"
#include "testing/dbus_daemon.hpp"
#include "testing/fake_bluez.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::beaconhand::ble {
namespace {

using namespace std::chrono_literals;
using vardel::testing::FakeBluez;
using Outcome = vardel::testing::Outcome<std::expected<void, BleError>>;

// advertise(), with the registration (if any) withdrawn at once: the test looks only at how it ended.
boost::asio::awaitable<std::expected<void, BleError>> advertise_once(Connection* bus, Adapter adapter,
                                                                     std::chrono::milliseconds limit) {
  auto registered = co_await bus->advertise(std::move(adapter), build_payload("42", 2204.0f), limit);
  if (!registered) co_return std::unexpected(std::move(registered).error());
  co_return std::expected<void, BleError>{};
}

// When the bus daemon dies, seen from the call: while it is in flight, or before it is sent (the
// connection has not yet read the end of its socket).
enum class DaemonDies : std::uint8_t { WhileTheCallIsInFlight, BeforeTheCallIsSent };

// A bus with BlueZ on it that takes RegisterAdvertisement and holds its answer for an hour: the
// call stays in flight until the test ends the bus.
class BusGoesAway : public ::testing::TestWithParam<DaemonDies> {
 protected:
  vardel::testing::TempDir dir_;
  std::unique_ptr<vardel::testing::DbusDaemon> daemon_ =
      std::make_unique<vardel::testing::DbusDaemon>(dir_ / "bus_socket");
  std::unique_ptr<FakeBluez> bluez_ = std::make_unique<FakeBluez>(daemon_->address());
  boost::asio::io_context io_{1};
  std::optional<Connection> bus_;
  std::optional<Adapter> adapter_;

  void SetUp() override {
    bluez_->set_answer(FakeBluez::Answer::Late, std::chrono::hours(1));
    auto bus = Connection::open(io_.get_executor(), daemon_->address());
    ASSERT_TRUE(bus) << bus.error().message;
    bus_.emplace(std::move(*bus));
    auto adapter = bus_->adapter("hci0");
    ASSERT_TRUE(adapter);
    adapter_.emplace(std::move(*adapter));
  }

  void TearDown() override {
    bus_.reset();
    vardel::testing::settle(io_);
  }

  // RegisterAdvertisement sent with its full reply limit; returns once BlueZ has taken it.
  std::shared_ptr<Outcome> registration_in_flight() {
    auto outcome = vardel::testing::spawn(io_, advertise_once(&*bus_, *adapter_, kRegisterReplyLimit));
    EXPECT_TRUE(vardel::testing::run_until(io_, [&] { return !bluez_->events().empty(); }))
        << "BlueZ never got the call";
    return outcome;
  }

  // The bus daemon dies at once, as a killed bus-daemon process does; BlueZ's connection goes with it.
  void kill_the_bus() {
    ::kill(daemon_->pid(), SIGKILL);
    daemon_->stop();
    bluez_.reset();
  }
};

// A call that meets the end of the bus ends with the closed-bus error long before its own limit; a
// later call fails at once; and is_connected() tells.
TEST_P(BusGoesAway, TheCallEndsWithTheClosedBusErrorAndLaterCallsFailAtOnce) {
  std::shared_ptr<Outcome> outcome;
  if (GetParam() == DaemonDies::WhileTheCallIsInFlight) {
    outcome = registration_in_flight();
    EXPECT_TRUE(bus_->is_connected());
    kill_the_bus();
  } else {
    kill_the_bus();
    // The loop has not run since: the connection has not read the end of its socket yet.
    outcome = vardel::testing::spawn(io_, advertise_once(&*bus_, *adapter_, kRegisterReplyLimit));
  }
  ASSERT_TRUE(vardel::testing::run_until(
      io_, [&] { return outcome->finished; }, 30s))
      << "the call never ended";
  ASSERT_TRUE(outcome->value) << "it threw";
  ASSERT_FALSE(*outcome->value);
  EXPECT_EQ(outcome->value->error().message, kBusClosedMessage);
  EXPECT_FALSE(bus_->is_connected());

  auto later = vardel::testing::spawn(io_, advertise_once(&*bus_, *adapter_, kRegisterReplyLimit));
  ASSERT_TRUE(vardel::testing::run_until(
      io_, [&] { return later->finished; }, 30s));
  ASSERT_TRUE(later->value && !*later->value);
  EXPECT_EQ(later->value->error().message, kBusClosedMessage);
}

INSTANTIATE_TEST_SUITE_P(When, BusGoesAway,
                         ::testing::Values(DaemonDies::WhileTheCallIsInFlight, DaemonDies::BeforeTheCallIsSent),
                         [](const ::testing::TestParamInfo<DaemonDies>& param) {
                           return param.param == DaemonDies::WhileTheCallIsInFlight ? "WhileTheCallIsInFlight"
                                                                                    : "BeforeTheCallIsSent";
                         });

}  // namespace
}  // namespace vardel::beaconhand::ble

namespace vardel::beaconhand::ble {
namespace {

// A peer's error is quoted as a short preview on one line: its message cut at 200 bytes (before a
// character that would not fit, "..." added), control characters escaped; its D-Bus error name
// tells repeats apart however its message changes.
TEST(PeerError, IsQuotedAsAShortPreviewOnOneLine) {
  vardel::testing::TempDir dir;
  vardel::testing::DbusDaemon daemon(dir / "bus_socket");
  FakeBluez bluez(daemon.address());
  bluez.set_answer(FakeBluez::Answer::Refuse);
  // 199 bytes with an escape character last, then "é" across the 200-byte mark, then a megabyte.
  const std::string head = "line one\nline two\t" + std::string(180, 'x') + "\x1b";
  bluez.set_refusal("org.bluez.Error.Failed", head + "é" + std::string(1 << 20, 'y'));
  boost::asio::io_context io{1};
  std::optional<Connection> bus;
  {
    auto opened = Connection::open(io.get_executor(), daemon.address());
    ASSERT_TRUE(opened) << opened.error().message;
    bus.emplace(std::move(*opened));
  }
  auto adapter = bus->adapter("hci0");
  ASSERT_TRUE(adapter);
  auto outcome = vardel::testing::spawn(io, advertise_once(&*bus, *adapter, 5000ms));
  ASSERT_TRUE(vardel::testing::run_until(
      io, [&] { return outcome->finished; }, 30s));
  ASSERT_TRUE(outcome->value && !*outcome->value);
  const BleError& error = outcome->value->error();
  EXPECT_EQ(error.message, "RegisterAdvertisement failed: org.bluez.Error.Failed: line one\\nline two\\t" +
                               std::string(180, 'x') + "\\u{1b}...");
  EXPECT_EQ(error.cause, "org.bluez.Error.Failed");
  bus.reset();
  vardel::testing::settle(io);
}

}  // namespace
}  // namespace vardel::beaconhand::ble
