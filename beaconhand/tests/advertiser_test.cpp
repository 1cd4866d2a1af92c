// labels: integration beaconhand
// run_ble_advertiser end to end: a real redis-server, a private dbus-daemon, our BLE layer and the
// FakeBluez stand-in (raw libdbus on its own thread), with the tick and the reply limit shortened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "beaconhand/ble_advertiser.hpp"
#include "beaconhand/ble_layer.hpp"
#include "beaconhand/payload.hpp"
#include "parameter_store/parameter_store.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/dbus_daemon.hpp"
#include "testing/fake_bluez.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel;
using namespace vardel::beaconhand;
using namespace std::chrono_literals;
using vardel::testing::FakeBluez;
using Event = FakeBluez::Event;
using parameter_store::ParameterStore;
using ::testing::HasSubstr;

namespace {

constexpr auto kTarget = kAdvertiserTarget;

std::vector<std::uint8_t> bytes_of(const Payload& p) { return {p.begin(), p.end()}; }
// Built with build_payload itself, so a comparison with it shows which serial and weight went on
// air; the byte layout is pinned by the literal bytes in the first test.
std::vector<std::uint8_t> payload_for(const std::string& serial, float kg) {
  return bytes_of(build_payload(serial, kg * kPoundsFactor));
}

std::size_t count_kind(const std::vector<Event>& events, Event::Kind kind) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

// Keeps the order of the events, so tests can index the result: 0 is the first registration the
// fake accepted, 1 the next.
std::vector<Event> accepted_registrations(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::Register && e.accepted) out.push_back(e);
  }
  return out;
}

// Runs the advertiser against real Redis and D-Bus daemons on one io_context, which moves only
// while a helper runs it. Member order matters: dir_ comes before bus_, whose socket lies in it,
// and bus_ before bluez_, which needs its address. Destruction goes the other way, so the store
// and the outcome go before the loop.
class Advertiser : public ::testing::Test {
 protected:
  vardel::testing::RedisServer redis_;
  vardel::testing::TempDir dir_;
  std::unique_ptr<vardel::testing::DbusDaemon> bus_ =
      std::make_unique<vardel::testing::DbusDaemon>(dir_ / "bus_socket");
  std::unique_ptr<FakeBluez> bluez_ = std::make_unique<FakeBluez>(bus_->address());
  vardel::testing::LogCapture logs_;
  boost::asio::io_context io_{1};
  std::optional<ParameterStore> store_;
  boost::asio::cancellation_signal stop_watchers_;
  boost::asio::cancellation_signal stop_advertiser_;
  std::shared_ptr<vardel::testing::Outcome<std::expected<void, BleAdvertiserError>>> outcome_;

  // Emitting only asks the coroutines to stop; the loop must run once more for them to unwind
  // while the store and the signals they use still exist.
  void TearDown() override {
    stop_advertiser_.emit(boost::asio::cancellation_type::all);
    stop_watchers_.emit(boost::asio::cancellation_type::all);
    vardel::testing::settle(io_);
  }

  // The store, watching, with its watcher loop running.
  static boost::asio::awaitable<bool> connect(Advertiser* self) {
    auto store = co_await ParameterStore::from_url(self->redis_.url());
    if (!store) co_return false;
    // The store moves into the fixture before watching starts, because the watcher loop below runs
    // on this object long after connect() has returned.
    self->store_.emplace(std::move(*store));
    auto data = co_await self->store_->start_watching();
    if (!data) co_return false;
    // Spawned rather than awaited, so connect() can finish while the loop goes on; the slot lets
    // TearDown stop it.
    vardel::testing::spawn(self->io_, self->store_->run_watchers(std::move(*data), parameter_store::lookup_parameter),
                           self->stop_watchers_.slot());
    co_return true;
  }

  // The value is raw JSON text, so a string brings its own quotes ("\"42\"") and a number or a
  // boolean does not.
  void set(const std::string& key, const std::string& json) { redis_.command({"SET", key, json}); }

  // Seeds serial, switch and weight (nullopt: leave the key absent) and starts the advertiser.
  void start(std::optional<std::string> serial, std::optional<std::string> enabled, std::optional<std::string> weight,
             std::string adapter = "hci0", std::chrono::milliseconds limit = 5s,
             std::chrono::milliseconds retry_ceiling = 3s) {
    // The keys are written before the store connects, so the advertiser has them from its first
    // tick; a key left out here plays a cart that has not been set up yet.
    if (serial) set("ASSET_SERIAL", *serial);
    if (enabled) set("BEACONHAND_ENABLED", *enabled);
    if (weight) set("WEIGHT_EMA", *weight);
    auto connected = vardel::testing::run_async(io_, connect(this));
    // ASSERT macros return from the enclosing function without a value, which is why start() must
    // stay void.
    ASSERT_TRUE(connected && *connected);
    auto config = Configuration::load_from({});
    ASSERT_TRUE(config);
    config->ble_adapter = adapter;
    // One tick is 100 ms here, so 500 ms of loop time is about five ticks and the default retry
    // ceiling of 3 s is thirty.
    AdvertiserOptions options{
        .bus_address = bus_->address(), .tick_period = 100ms, .register_limit = limit, .retry_ceiling = retry_ceiling};
    // The advertiser gets a clone, while store_ stays behind to serve the watcher loop.
    outcome_ =
        vardel::testing::spawn(io_, run_ble_advertiser(*config, store_->clone(), options), stop_advertiser_.slot());
  }

  // Counts only the lines really written; where the repeat rule may have folded equal lines
  // together, use occurrences().
  std::size_t count(log::Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : logs_.events_for(kTarget)) n += e.level == level && e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Lines beginning with `prefix`, written or counted under the repeat rule (the counts still open
  // are written first).
  std::uint64_t occurrences(log::Level level, std::string_view prefix) const {
    log::flush_repeated_lines();
    return logs_.tally(level, kTarget, prefix).occurrences();
  }
  // This trace line appears only on enabled ticks, so the count stands still while the switch is
  // off.
  std::size_t ticks() const { return count(log::Level::Trace, "BLE payload: "); }

  // Runs the loop until `done` or 10 s.
  bool until(const std::function<bool()>& done) { return vardel::testing::run_until(io_, done, 10s); }
  // Lets `n` more enabled ticks happen (a tick's trace line is the sign that it had its chance).
  void ticks_pass(std::size_t n) {
    const std::size_t target = ticks() + n;
    ASSERT_TRUE(until([&] { return ticks() >= target; }));
  }
  // Counts every registration accepted since the fake started, not those still on air, so after a
  // withdrawal the next one to wait for is n + 1.
  bool registrations_reach(std::size_t n) {
    return until([&] { return accepted_registrations(bluez_->events()).size() >= n; });
  }
};

}  // namespace

TEST_F(Advertiser, SteadyTicksRegisterOnceWithExactlyTheThreeProperties) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  // Five more ticks with the same payload must cause no further manager call: registration follows
  // a change, not the tick.
  ticks_pass(5);
  EXPECT_EQ(bluez_->manager_calls(), 1u);
  const auto reg = accepted_registrations(bluez_->events()).at(0);
  EXPECT_EQ(reg.problem, "");
  EXPECT_EQ(reg.adapter, "hci0");
  // 1000 kg times 2.20462 is 2204.62, cut to 2204 or 0x089C, hence 9C 08 00 00. The serial "42" is
  // filled up to 420000000 or 0x1908B100, hence 00 B1 08 19.
  EXPECT_EQ(reg.payload,
            (std::vector<std::uint8_t>{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0x00, 0xB1, 0x08, 0x19}));
  EXPECT_THAT(reg.properties, ::testing::UnorderedElementsAre("Type", "ServiceUUIDs", "ServiceData"));
  EXPECT_THAT(reg.path, ::testing::MatchesRegex("/org/vardel/beaconhand/advertisement/[0-9a-f]{32}"));
  // The period is printed in whole seconds, so the 100 ms tick reads as 0s.
  EXPECT_TRUE(logs_.contains(log::Level::Info, kTarget, "BLE adapter 'hci0' ready. Advertising every 0s."));
  EXPECT_TRUE(logs_.contains(log::Level::Trace, kTarget,
                             "Trevik BLE broadcast updated: serial: 42, weight: 1000 as "
                             "[41, 220, 107, 13, 156, 8, 0, 0, 0, 177, 8, 25]"));
}

// The comparison is made on the payload, not on the raw weight: 1000.1 kg is 2204.84 lb and still
// truncates to 2204, while 1000.5 kg is 2205.72 lb and gives 2205.
TEST_F(Advertiser, ASubPoundChangeRegistersNothingAPoundDoes) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  set("WEIGHT_EMA", "1000.1");  // 2204 lb as before
  ticks_pass(4);
  EXPECT_EQ(bluez_->manager_calls(), 1u);
  set("WEIGHT_EMA", "1000.5");  // 2205 lb
  ASSERT_TRUE(registrations_reach(2));
  const auto events = bluez_->events();
  const auto regs = accepted_registrations(events);
  EXPECT_EQ(regs[1].payload, payload_for("42", 1000.5f));
  // The old advertisement is withdrawn before the new one is registered.
  ASSERT_TRUE(until([&] { return count_kind(bluez_->events(), Event::Kind::Unregister) == 1; }));
  // The manager has seen two registrations by now, but only the newer may remain.
  EXPECT_EQ(bluez_->registered().size(), 1u);
  EXPECT_EQ(bluez_->registered().at(0).path, regs[1].path);
}

// Withdrawing must also make the advertiser forget what it last sent. Otherwise the unchanged
// payload would look as if it were still on air, and switching on again would register nothing.
TEST_F(Advertiser, OffWithdrawsAndOnRegistersTheSamePayloadAgain) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  set("BEACONHAND_ENABLED", "false");
  ASSERT_TRUE(until([&] { return count_kind(bluez_->events(), Event::Kind::Unregister) == 1; }));
  EXPECT_TRUE(bluez_->registered().empty());
  // Off: no weight read, no call, during five more tick periods after the withdrawal.
  const std::size_t calls = bluez_->manager_calls();
  const std::size_t ticks_before = ticks();
  vardel::testing::run_for(io_, 500ms);
  EXPECT_EQ(bluez_->manager_calls(), calls);
  EXPECT_EQ(ticks(), ticks_before);
  set("BEACONHAND_ENABLED", "true");
  ASSERT_TRUE(registrations_reach(2));
  const auto regs = accepted_registrations(bluez_->events());
  EXPECT_EQ(regs[0].payload, regs[1].payload);
  // Each registration exports a new object under a fresh random UUID, so the path differs even
  // when the bytes are the same.
  EXPECT_NE(regs[0].path, regs[1].path);
}

// The weight goes from P (1000 kg) to a refused Q (2000 kg) and back to P. P was taken down to
// make room for Q, so it must count as new; an advertiser that still remembered P as current would
// stay silent here.
TEST_F(Advertiser, AFailedRegistrationThenTheEarlierPayloadRegistersAgain) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  bluez_->set_answer(FakeBluez::Answer::Refuse);
  set("WEIGHT_EMA", "2000.0");
  ASSERT_TRUE(until([&] { return count(log::Level::Warn, "Failed to start BLE advertisement: ") >= 1; }));
  EXPECT_THAT(logs_.events_for(kTarget).back().message, HasSubstr("org.bluez.Error.Failed"));
  EXPECT_TRUE(bluez_->registered().empty());  // P was withdrawn before the refused Q
  bluez_->set_answer(FakeBluez::Answer::Accept);
  set("WEIGHT_EMA", "1000.0");
  ASSERT_TRUE(registrations_reach(2));
  EXPECT_EQ(accepted_registrations(bluez_->events()).at(1).payload, payload_for("42", 1000.0f));
}

// A missing adapter is said once; it is asked for again after waits that double from one tick
// (attempts at ticks 1, 2, 4, 8), then every four ticks at the ceiling (12, 16, 20), not at every
// tick; the beacon runs on.
TEST_F(Advertiser, AMissingAdapterIsSaidOnceAndAskedForAfterGrowingWaits) {
  // The 400 ms ceiling is four ticks, so the waits are 1, 2, 4, 4, 4 and 4 ticks and the seventh
  // call falls on tick 20. Asking at every tick would reach seven calls by tick 7 and fail the
  // lower bound.
  start("\"42\"", "true", "1000.0", "hci7", 5s, 400ms);
  ASSERT_TRUE(until([&] { return bluez_->manager_calls() >= 7; }));
  EXPECT_GE(ticks(), 20u);
  // The eighth attempt would be due at tick 24, which leaves some slack for ticks that pass before
  // the loop notices the seventh call.
  EXPECT_LE(ticks(), 24u);
  EXPECT_FALSE(outcome_->finished);
  EXPECT_TRUE(accepted_registrations(bluez_->events()).empty());
  // All the attempts fail in the same way, yet only the first is logged as a warning.
  EXPECT_EQ(count(log::Level::Warn, "Failed to start BLE advertisement: "), 1u);
  for (const auto& e : logs_.events_for(kTarget)) {
    if (e.level == log::Level::Warn) {
      EXPECT_THAT(e.message, HasSubstr("UnknownObject"));
    }
  }
}

// The fake answers after 3 s but the limit is 300 ms, so the call ends with the D-Bus NoReply
// error long before the answer comes.
TEST_F(Advertiser, ALateReplyPastTheLimitIsAFailureAndIsTriedAgain) {
  bluez_->set_answer(FakeBluez::Answer::Late, 3s);
  start("\"42\"", "true", "1000.0", "hci0", 300ms);
  ASSERT_TRUE(until([&] { return count(log::Level::Warn, "Failed to start BLE advertisement: ") >= 1; }));
  EXPECT_THAT(logs_.events_for(kTarget).back().message, HasSubstr("NoReply"));
  bluez_->set_answer(FakeBluez::Answer::Accept);
  // The late advertisement was unexported on the failure; the next tick registers a fresh one.
  ASSERT_TRUE(until([&] {
    // The late registration may be among the accepted ones too, so the test asks for at least two
    // and judges the newest.
    const auto regs = accepted_registrations(bluez_->events());
    return regs.size() >= 2 && regs.back().problem.empty();
  }));
  EXPECT_FALSE(outcome_->finished);
}

// Covers both ways BlueZ can drop an advertisement by itself. Each must be reported with its own
// reason and lead to a new registration, although the payload has not changed.
TEST_F(Advertiser, AReleaseOrABluezRestartIsRegisteredAgainAtTheNextTick) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  const std::string first = accepted_registrations(bluez_->events()).at(0).path;
  bluez_->release(first);
  ASSERT_TRUE(registrations_reach(2));
  EXPECT_EQ(count(log::Level::Warn, "BLE advertisement dropped: BlueZ released it"), 1u);
  EXPECT_EQ(count_kind(bluez_->events(), Event::Kind::Unregister), 0u);  // released: nothing to unregister

  // The loop stands still between these two calls, so org.bluez may already be back when the
  // advertiser hears that it left. It must act on the reported drop, not on whether the name is
  // present now.
  bluez_->leave_bus();
  bluez_->return_to_bus();
  ASSERT_TRUE(registrations_reach(3));
  EXPECT_EQ(count(log::Level::Warn, "BLE advertisement dropped: org.bluez left the bus"), 1u);
  const auto regs = accepted_registrations(bluez_->events());
  EXPECT_EQ(regs[2].payload, regs[0].payload);
  // A few further ticks would bring out a duplicate registration left over from handling the
  // restart.
  ticks_pass(3);
  EXPECT_EQ(bluez_->registered().size(), 1u);
}

// Missing keys at the start are no error: the advertiser warns once for each and keeps running
// until the watcher brings the values.
TEST_F(Advertiser, AMissingSerialAndSwitchAtStartWaitForTheWatcher) {
  start(std::nullopt, std::nullopt, "1000.0");
  ASSERT_TRUE(until([&] { return count(log::Level::Warn, "BEACONHAND_ENABLED unusable") == 1; }));
  EXPECT_EQ(count(log::Level::Warn, "ASSET_SERIAL unusable"), 1u);
  set("ASSET_SERIAL", "\"AB-1234567890\"");
  set("BEACONHAND_ENABLED", "true");
  ASSERT_TRUE(registrations_reach(1));
  // The serial "AB-1234567890" holds ten digits; the letters and the dash are skipped and the last
  // digit is cut, so the number sent is 123456789.
  EXPECT_EQ(accepted_registrations(bluez_->events()).at(0).payload, payload_for("AB-1234567890", 1000.0f));
  EXPECT_FALSE(outcome_->finished);
}

// An unreadable weight must not leave the last one on air as current: the advertisement goes, as
// when switched off, with one WARN per run of bad ticks; the next readable weight registers again,
// even with the payload advertised before.
TEST_F(Advertiser, ABadWeightWithdrawsTheAdvertisementWithOneWarningPerRun) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  const std::string warning = "WEIGHT_EMA unusable";
  // The second round shows that a readable weight arms the warning again, so the next bad run gets
  // one of its own.
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    set("WEIGHT_EMA", "\"heavy\"");
    // The fake's events add up over the whole test, so round 1 expects one withdrawal in total and
    // round 2 expects two.
    ASSERT_TRUE(until([&] { return count_kind(bluez_->events(), Event::Kind::Unregister) == run; }));
    EXPECT_TRUE(bluez_->registered().empty());
    // Round 2 logs the same warning again, which the repeat rule may count instead of writing, so
    // occurrences() is used here and not count().
    ASSERT_TRUE(until([&] { return occurrences(log::Level::Warn, warning) == run; }));
    redis_.command({"DEL", "WEIGHT_EMA"});
    // Still bad, undecodable then absent: no second warning and no BlueZ call during five periods.
    const std::size_t calls = bluez_->manager_calls();
    vardel::testing::run_for(io_, 500ms);
    EXPECT_EQ(occurrences(log::Level::Warn, warning), run);
    EXPECT_EQ(bluez_->manager_calls(), calls);
    EXPECT_TRUE(bluez_->registered().empty());
    set("WEIGHT_EMA", "1000.0");
    ASSERT_TRUE(registrations_reach(run + 1));
    // Index 0 is the registration made before the loop, so the one that ends round 1 is at index
    // 1.
    EXPECT_EQ(accepted_registrations(bluez_->events()).at(run).payload, payload_for("42", 1000.0f));
    EXPECT_EQ(occurrences(log::Level::Info, "WEIGHT_EMA readable again"), run);
  }
  EXPECT_FALSE(outcome_->finished);
}

TEST_F(Advertiser, AWeightAbsentFromTheStartRegistersNothingUntilItIsSet) {
  start("\"42\"", "true", std::nullopt);
  ASSERT_TRUE(until([&] { return count(log::Level::Warn, "WEIGHT_EMA unusable") == 1; }));
  // About five ticks without a weight: no call to BlueZ, and the warning is not repeated.
  vardel::testing::run_for(io_, 500ms);
  EXPECT_EQ(bluez_->manager_calls(), 0u);
  EXPECT_EQ(count(log::Level::Warn, "WEIGHT_EMA unusable"), 1u);
  set("WEIGHT_EMA", "1500.0");
  ASSERT_TRUE(registrations_reach(1));
  EXPECT_EQ(accepted_registrations(bluez_->events()).at(0).payload, payload_for("42", 1500.0f));
}

// A D-Bus object path allows only letters, digits and underscores between its slashes, so the
// space in "hci 0" can never become valid and the advertiser ends. "hci7" in the test above is a
// valid path with no adapter behind it, which is retried instead.
TEST_F(Advertiser, AnAdapterNameThatIsNoObjectPathEndsTheAdvertiser) {
  start("\"42\"", "true", "1000.0", "hci 0");
  ASSERT_TRUE(until([&] { return outcome_->finished; }));
  // The outcome must hold a returned result, and that result must be an error.
  ASSERT_TRUE(outcome_->value && !*outcome_->value);
  EXPECT_THAT(outcome_->value->error().display(), ::testing::StartsWith("BlueZ error: the adapter name 'hci 0'"));
}

// A lost store ends the advertiser and hands the error to its caller, unlike a refused or late
// registration, which it tries again.
TEST_F(Advertiser, ARedisFailureEndsTheAdvertiser) {
  start("\"42\"", "true", "1000.0");
  ASSERT_TRUE(registrations_reach(1));
  redis_.kill();
  ASSERT_TRUE(until([&] { return outcome_->finished; }));
  ASSERT_TRUE(outcome_->value && !*outcome_->value);
  // debug() is checked because its nested tags show both layers: the advertiser's variant outside
  // and the store's own RedisError inside.
  EXPECT_THAT(outcome_->value->error().debug(), ::testing::StartsWith("ParameterStoreError(RedisError("));
}
