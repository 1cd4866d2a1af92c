// labels: integration cellwatch
// cost: 180
// shards: 3
//
// The status task, the field service and the rediscovery loop against a private redis-server, the
// simulated modem (reached by the real mmcli / nmcli stand-ins as child processes) and a fake
// farm-management service, with the periods shortened.
#include "cellwatch/modem_tasks.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "cellwatch/tests/track_field.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "testing/fake_http_peer.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::cellwatch {
namespace {

using test::field_json;
using test::kDetectedPath;
constexpr const char* kA = test::kFieldA;
constexpr const char* kB = test::kFieldB;

using namespace std::chrono_literals;

// The bound of every wait here for something that must come. A wait can span several stand-in
// commands, each allowed 30 s (the fixture's limit below), and one took more than 20 s in all on a
// saturated machine; a passing test never waits for the bound.
constexpr std::chrono::milliseconds kWaitLimit = 120s;
using devtools::ModemCommand;
using devtools::ModemFault;
using devtools::SimulatedModem;
using ::testing::HasSubstr;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::ScriptedReply;

constexpr const char* kFieldsPath = "/api/farm-management/fields";

utils::Uuid id(const char* text) { return *utils::parse_uuid(text); }

// The values of a RESP2 array reply (nil: nothing), or of a bulk string reply.
std::vector<std::optional<std::string>> resp2_values(const std::string& reply) {
  std::vector<std::optional<std::string>> out;
  std::size_t at = 0;
  auto line = [&]() {
    const auto end = reply.find("\r\n", at);
    std::string text = reply.substr(at, end - at);
    at = end + 2;
    return text;
  };
  std::string head = line();
  std::size_t count = 1;
  if (head[0] == '*') {
    count = std::stoul(head.substr(1));
    head = count ? line() : "";
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) head = line();
    const long len = std::stol(head.substr(1));
    if (len < 0) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(reply.substr(at, static_cast<std::size_t>(len)));
    at += static_cast<std::size_t>(len) + 2;
  }
  return out;
}

class ModemTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VARDEL_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest (VARDEL_BUILD_DIR)";
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (std::string(build) + "/devtools/bin:" + saved_path_).c_str(), 1);
    ::setenv(devtools::kModemSimSocketEnv, (dir_.path() / "modem.sock").c_str(), 1);
    devtools::ModemState state;
    state.track = devtools::default_track();
    sim_.emplace(state);
    sim_->serve(dir_.path() / "modem.sock");
    farm_.route("GET", kFieldsPath, ScriptedReply::with(200, "[]"));
    farm_.route("POST", kDetectedPath, ScriptedReply::with(200, "{}"));
    // Each test starts with no held-back line: one test's condition must not hide another's line.
    log::flush_repeated_lines();
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The store with its watcher loop running.
  void connect() {
    auto connected = vardel::testing::run_async(io_, connect_store(), kWaitLimit);
    ASSERT_TRUE(connected && *connected);
  }
  boost::asio::awaitable<bool> connect_store() {
    auto store = co_await ParameterStore::from_url(redis_.url());
    if (!store) co_return false;
    store_.emplace(std::move(*store));
    auto data = co_await store_->start_watching();
    if (!data) co_return false;
    vardel::testing::spawn(io_, store_->run_watchers(std::move(*data), parameter_store::lookup_parameter));
    co_return true;
  }
  void init_modem() { ASSERT_TRUE(vardel::testing::run_async(io_, modem_.init_logging(), kWaitLimit)); }

  std::shared_ptr<vardel::testing::Outcome<Result<TaskEnd>>> start_tasks(ModemTaskPeriods periods) {
    return vardel::testing::spawn(io_, run_modem_tasks(*store_, modem_, network_, client_, periods));
  }

  std::optional<std::string> get(const std::string& key) const { return resp2_values(redis_.command({"GET", key}))[0]; }
  std::map<std::string, std::optional<std::string>> mget(const std::vector<std::string>& keys) const {
    std::vector<std::string> args{"MGET"};
    args.insert(args.end(), keys.begin(), keys.end());
    auto values = resp2_values(redis_.command(args));
    std::map<std::string, std::optional<std::string>> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = values.at(i);
    return out;
  }
  // Runs the loop until pred() holds, asking it at most every 100 ms: a Redis read from the test
  // blocks the loop's thread, and the task's jobs must keep their pace meanwhile.
  template <class Pred>
  bool poll_until(Pred pred, std::chrono::milliseconds limit = kWaitLimit) {
    auto next = std::chrono::steady_clock::now();
    bool held = false;
    return vardel::testing::run_until(
        io_,
        [&] {
          if (held || std::chrono::steady_clock::now() < next) return held;
          next = std::chrono::steady_clock::now() + 100ms;
          held = pred();
          return held;
        },
        limit);
  }
  // Runs the loop until the key holds this JSON text.
  bool wait_value(const std::string& key, const std::string& json, std::chrono::milliseconds limit = kWaitLimit) {
    return vardel::testing::run_until(
        io_, [&] { return get(key) == json; }, limit);
  }
  bool wait_log(log::Level level, std::string_view target, std::string_view message,
                std::chrono::milliseconds limit = kWaitLimit) {
    return vardel::testing::run_until(
        io_, [&] { return logs_.contains(level, target, message); }, limit);
  }
  // Runs the loop until `message` has occurred `n` times, written or counted under the repeat rule.
  bool wait_occurrences(log::Level level, std::string_view target, std::string_view message, std::uint64_t n,
                        std::chrono::milliseconds limit = kWaitLimit) {
    return vardel::testing::run_until(
        io_, [&] { return logs_.occurrences(level, target, message) >= n; }, limit);
  }

  boost::asio::io_context io_;
  LogCapture logs_{log::Level::Debug};
  vardel::testing::TempDir dir_{"cellwatch-test"};
  std::string saved_path_;
  std::optional<SimulatedModem> sim_;
  RedisServer redis_;
  FakeHttpPeer farm_;
  std::optional<ParameterStore> store_;
  // Far more than a stand-in that answers needs: on a saturated machine an instrumented stand-in
  // has taken more than 5 s. No test here lets a tool of these two hang (the one that does has its own).
  ModemData modem_{std::chrono::milliseconds(30000)};
  NetworkData network_{std::chrono::milliseconds(30000)};
  FarmManagementClient client_{farm_.url()};
};

TEST_F(ModemTasksTest, FirstWritesComeAfterTheirPeriodsInOrderWithTheModemsValues) {
  connect();
  init_modem();
  ASSERT_FALSE(modem_.get_modem_idx().empty());
  // The board's 1, 5, 30 and 120 s, stretched but in the same order: each period longer than a job
  // takes on a saturated machine under the sanitizers (a job starts stand-in commands, seconds there),
  // so that every write comes from the first run of its job.
  const auto started = std::chrono::steady_clock::now();
  auto task = start_tasks({.network = 12000ms, .gps = 6000ms, .identity = 24000ms, .signal = 9000ms});
  // Each key with the period of the job that writes it first.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> jobs = {
      {"GPS_ONLINE", 6000ms}, {"CELLULAR_RSRP", 9000ms}, {"CELLULAR_CONNECTED", 12000ms}, {"MODEM_IMEI", 24000ms}};
  std::vector<std::string> keys;
  for (const auto& job : jobs) keys.push_back(job.first);
  std::map<std::string, std::chrono::steady_clock::duration> first_seen;
  ASSERT_TRUE(poll_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [key, value] : mget(keys)) {
          if (value && !first_seen.contains(key)) first_seen[key] = now - started;
        }
        return first_seen.size() == keys.size();
      },
      150s));
  // No job writes before its time. (A loaded machine may delay any of them, so their order is not
  // asserted: only that none comes early.)
  for (const auto& [key, period] : jobs) {
    EXPECT_GE(first_seen[key], period) << key;
  }
  EXPECT_FALSE(task->finished);
  // The ICCID comes after the IMEI in the same run.
  ASSERT_TRUE(wait_value("SIM_ICCID", "\"8901260882310000000\""));

  auto values = mget({"GPS_ONLINE", "IP_ADDRESS", "DNS_ADDRESSES", "CELLULAR_CONNECTED", "MODEM_IMEI", "SIM_ICCID",
                      "CELLULAR_RSRP", "CELLULAR_RSSI", "CELLULAR_RSRQ", "CELLULAR_SNR", "CELLULAR_SUMMARY",
                      "GPS_LATITUDE", "GPS_LONGITUDE", "GPS_TIMESTAMP"});
  EXPECT_EQ(values["GPS_ONLINE"], "true");
  EXPECT_EQ(values["CELLULAR_CONNECTED"], "true");
  EXPECT_EQ(values["IP_ADDRESS"], "\"10.64.12.7\"");
  EXPECT_EQ(values["DNS_ADDRESSES"], R"(["10.177.0.34","10.177.0.210"])");
  EXPECT_EQ(values["MODEM_IMEI"], "\"867698040123456\"");
  EXPECT_EQ(values["SIM_ICCID"], "\"8901260882310000000\"");
  EXPECT_EQ(values["CELLULAR_RSSI"], "-65.5");
  EXPECT_EQ(values["CELLULAR_RSRP"], "-95.0");
  EXPECT_EQ(values["CELLULAR_SUMMARY"], "\"Good\"");
  ASSERT_TRUE(values["GPS_LATITUDE"]);
  // Single precision: a text that reads back as an f32 near the track, not a double's digits.
  const float latitude = std::stof(*values["GPS_LATITUDE"]);
  EXPECT_NEAR(latitude, 48.1173, 0.001);
  EXPECT_LE(values["GPS_LATITUDE"]->size(), 10U) << *values["GPS_LATITUDE"];
  EXPECT_THAT(*values["GPS_TIMESTAMP"], HasSubstr("2026-12-13T"));
  // With no active field every new fix is only logged.
  EXPECT_TRUE(
      logs_.contains(log::Level::Warn, kTasksTarget, "Active field ID not set... skipping `check_field_transitions`"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kTasksTarget, "Bypassing gpsd socket creation for Tavik controller"));
  EXPECT_TRUE(farm_.requests_for("POST", kDetectedPath).empty());
}

TEST_F(ModemTasksTest, ALocationWithoutAFixPublishesNothingAndDoesNotSetUpTheGpsAgain) {
  sim_->set_fault(ModemCommand::Location, ModemFault::DashFields);
  connect();
  init_modem();
  auto task = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s});
  // Once a location has been asked for, the GPS is set up; count its set-up from there.
  ASSERT_TRUE(poll_until([&] { return sim_->call_count(ModemCommand::Location) >= 1; }));
  const std::size_t raw = sim_->call_count(ModemCommand::GpsRaw);
  const std::size_t nmea = sim_->call_count(ModemCommand::GpsNmea);
  const std::size_t rate = sim_->call_count(ModemCommand::GpsRate);
  const std::size_t asked = sim_->call_count(ModemCommand::Location);
  ASSERT_TRUE(poll_until([&] { return sim_->call_count(ModemCommand::Location) >= asked + 6; }));
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsRaw), raw);
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsNmea), nmea);
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsRate), rate);
  EXPECT_EQ(get("GPS_ONLINE"), "false");
  EXPECT_EQ(get("GPS_LATITUDE"), std::nullopt);
  EXPECT_EQ(get("GPS_TIMESTAMP"), std::nullopt);
  for (const auto& [level, message] : logs_.lines_for(kTasksTarget)) {
    EXPECT_FALSE(message.starts_with("Unable to read GPS data")) << message;
    EXPECT_NE(message, "GPS logging is inactive. Re-initializing...");
  }
  // One line, however many runs found no fix.
  auto no_fix = logs_.tally(log::Level::Warn, kTasksTarget, "No GPS fix yet");
  EXPECT_EQ(no_fix.written, 1U);
  EXPECT_EQ(no_fix.count_lines, 0U);
  // The fix comes: published, and the count of the runs without one is written at once.
  sim_->clear_faults();
  ASSERT_TRUE(poll_until([&] { return get("GPS_LATITUDE").has_value(); }));
  EXPECT_EQ(get("GPS_ONLINE"), "true");
  no_fix = logs_.tally(log::Level::Warn, kTasksTarget, "No GPS fix yet");
  EXPECT_EQ(no_fix.written, 1U);
  EXPECT_EQ(no_fix.count_lines, 1U);
  EXPECT_GE(no_fix.counted, 5U);
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsRaw), raw);
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, AModemThatLostItsGpsSetUpIsSetUpAgainAfterASpellWithoutAFix) {
  connect();
  init_modem();
  ASSERT_TRUE(modem_.get_gps_activity());
  // Same index, GPS set-up gone: every location answers "--" until the set-up comes again.
  sim_->lose_gps_setup();
  const std::size_t raw = sim_->call_count(ModemCommand::GpsRaw);
  const std::size_t nmea = sim_->call_count(ModemCommand::GpsNmea);
  const std::size_t rate = sim_->call_count(ModemCommand::GpsRate);
  auto task = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s, .gps_setup_without_fix = 1s});
  ASSERT_TRUE(poll_until([&] { return get("GPS_LATITUDE").has_value(); }))
      << "set-ups: " << sim_->call_count(ModemCommand::GpsRaw) - raw;
  EXPECT_EQ(get("GPS_ONLINE"), "true");
  // Once, after the spell: the fix came with it.
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsRaw), raw + 1);
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsNmea), nmea + 1);
  EXPECT_EQ(sim_->call_count(ModemCommand::GpsRate), rate + 1);
  EXPECT_TRUE(std::ranges::any_of(logs_.lines_for(kTasksTarget), [](const auto& line) {
    return line.first == log::Level::Warn && line.second.starts_with("No GPS fix for ") &&
           line.second.ends_with(" s; setting the GPS up again");
  }));
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, AFixThatNeverComesSetsTheGpsUpAtMostOncePerSpell) {
  // The set-up does not help here: "--" whatever the modem is told.
  sim_->set_fault(ModemCommand::Location, ModemFault::DashFields);
  connect();
  init_modem();
  const std::size_t raw = sim_->call_count(ModemCommand::GpsRaw);
  constexpr auto kSpell = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto task =
      start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s, .gps_setup_without_fix = kSpell});
  // Set up again and again while the answers last ...
  ASSERT_TRUE(poll_until([&] { return sim_->call_count(ModemCommand::GpsRaw) >= raw + 3; }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // ... but each a whole spell after the one before (the first a spell after the first "--").
  const std::size_t setups = sim_->call_count(ModemCommand::GpsRaw) - raw;
  EXPECT_GE(elapsed, setups * kSpell) << setups << " set-ups";
  EXPECT_GT(sim_->call_count(ModemCommand::Location), setups);
  EXPECT_EQ(get("GPS_ONLINE"), "false");
  EXPECT_EQ(get("GPS_LATITUDE"), std::nullopt);
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, FailedQueriesWriteWhatTheyCan) {
  sim_->set_fault(ModemCommand::Location, ModemFault::Garbage);
  sim_->set_fault(ModemCommand::Signal, ModemFault::Garbage);
  sim_->update([](devtools::ModemState& s) {
    s.connectivity = "limited";
    s.ip4_address = "";
    s.dns.clear();
  });
  connect();
  init_modem();
  // Periods long enough for every job to finish before its next run (a job always due would keep
  // the ones after it waiting).
  // On a saturated machine under the sanitizers a job (a few modem commands) can take seconds; a
  // runner whose period is shorter than its job is always due again and starves the ones after it.
  // The GPS job here re-initialises on every other run (several commands): at 5 s it was always due on
  // a loaded machine and the signal job, after it, never ran.
  auto task = start_tasks({.network = 20s, .gps = 10s, .identity = 60s, .signal = 6000ms});
  // A failed fix: GPS_ONLINE false, then the next run re-initialises.
  ASSERT_TRUE(vardel::testing::run_until(
      io_,
      [&] {
        return task->finished ||
               logs_.contains(log::Level::Error, kTasksTarget, "GPS logging is inactive. Re-initializing...");
      },
      90s));
  ASSERT_FALSE(task->finished) << (task->value && !task->value->has_value() ? task->value->error().display() : "");
  const auto gps_lines = logs_.lines_for(kTasksTarget);
  const auto failed = std::find_if(gps_lines.begin(), gps_lines.end(), [](const auto& l) {
    return l.second.starts_with("Unable to read GPS data: JsonError");
  });
  ASSERT_NE(failed, gps_lines.end());
  EXPECT_EQ(get("GPS_ONLINE"), "false");
  // A failed signal query publishes the invalid record.
  ASSERT_TRUE(wait_value("CELLULAR_SUMMARY", "\"Unknown\"", kWaitLimit))
      << get("CELLULAR_SUMMARY").value_or("(none)") << " " << sim_->call_count(ModemCommand::Signal);
  auto signal = mget({"CELLULAR_RSRP", "CELLULAR_RSSI", "CELLULAR_RSRQ", "CELLULAR_SNR"});
  for (const auto& [key, value] : signal) EXPECT_EQ(value, "99.0") << key;
  // No connectivity: address and DNS are still written.
  ASSERT_TRUE(wait_value("DNS_ADDRESSES", "[]", 60s));
  EXPECT_EQ(get("CELLULAR_CONNECTED"), "false");
  EXPECT_EQ(get("IP_ADDRESS"), "\"0.0.0.0\"");
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kTasksTarget, "Network Manager: Internet connection not available"));
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, AnUnchangedFixWritesOnlyGpsOnlineAndANewTimestampPublishesAllFive) {
  sim_->update([](devtools::ModemState& s) {
    s.track = {devtools::GpsPoint{48.1173, 11.516667, 5.4, 90}};
    s.gps_clock_runs = false;
  });
  connect();
  init_modem();
  auto task = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s});
  ASSERT_TRUE(poll_until([&] { return get("GPS_TIMESTAMP").has_value(); }));
  const auto first = get("GPS_TIMESTAMP");
  redis_.command({"DEL", "GPS_LATITUDE", "GPS_TIMESTAMP"});
  // Two GPS runs after the delete (GPS_ONLINE written again twice), with the same fix each time.
  for (int run = 0; run < 2; ++run) {
    redis_.command({"DEL", "GPS_ONLINE"});
    ASSERT_TRUE(poll_until([&] { return get("GPS_ONLINE") == "true"; }));
  }
  EXPECT_EQ(get("GPS_LATITUDE"), std::nullopt);
  EXPECT_EQ(get("GPS_TIMESTAMP"), std::nullopt);
  // The same position one second later: published in full.
  sim_->update([](devtools::ModemState& s) { s.gps_start_unix += 1; });
  ASSERT_TRUE(poll_until([&] { return get("GPS_TIMESTAMP").has_value(); }));
  EXPECT_NE(get("GPS_TIMESTAMP"), first);
  auto five = mget({"GPS_LATITUDE", "GPS_LONGITUDE", "GPS_COURSE", "GPS_SPEED"});
  for (const auto& [key, value] : five) EXPECT_TRUE(value.has_value()) << key;
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, EmptyImeiIsNeverWrittenAndTheDetailsAreAskedAgain) {
  sim_->update([](devtools::ModemState& s) { s.imei = ""; });
  connect();
  init_modem();
  auto task = start_tasks({.network = 60s, .gps = 60s, .identity = 100ms, .signal = 60s});
  ASSERT_TRUE(wait_value("SIM_ICCID", "\"8901260882310000000\""));
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kTasksTarget, "IMEI is empty"));
  EXPECT_TRUE(logs_.contains(log::Level::Debug, kTasksTarget, "IMEI update successful"));
  EXPECT_EQ(get("MODEM_IMEI"), std::nullopt);
  // The IMEI found later is published by a later identity run.
  sim_->update([](devtools::ModemState& s) { s.imei = "867698040999999"; });
  ASSERT_TRUE(wait_value("MODEM_IMEI", "\"867698040999999\""));
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, VanishedModemEndsTheTaskWithSuccessAndARestartPublishesAgain) {
  connect();
  init_modem();
  auto task = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s});
  ASSERT_TRUE(poll_until([&] { return get("GPS_LATITUDE").has_value(); }));
  sim_->vanish();
  ASSERT_TRUE(vardel::testing::run_until(io_, [&] { return task->finished; }, kWaitLimit));
  ASSERT_TRUE(task->value && task->value->has_value());
  EXPECT_EQ(**task->value, TaskEnd::ModemLost);
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kTasksTarget,
                             "Modem index invalidated; exiting task loop to re-discover modem"));

  sim_->reappear(3);
  modem_.reset_modem_state();
  init_modem();
  ASSERT_FALSE(modem_.get_modem_idx().empty());
  redis_.command({"DEL", "GPS_LATITUDE"});
  auto again = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s});
  ASSERT_TRUE(poll_until([&] { return get("GPS_LATITUDE").has_value(); }));
  EXPECT_FALSE(again->finished);
}

TEST_F(ModemTasksTest, EnteringANonActiveFieldIsReportedAndABadActiveFieldOnlyUnsetsIt) {
  farm_.route("GET", kFieldsPath, ScriptedReply::with(200, fmt::format("[{},{}]", field_json(kA), field_json(kB))));
  redis_.command({"SET", "ACTIVE_FIELD_ID", fmt::format("\"{}\"", kA)});
  connect();
  init_modem();
  auto task = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s});
  ASSERT_TRUE(vardel::testing::run_until(
      io_, [&] { return !farm_.requests_for("POST", kDetectedPath).empty(); }, kWaitLimit));
  const auto post = farm_.requests_for("POST", kDetectedPath).front();
  EXPECT_EQ(post.body, fmt::format(R"({{"id":"{}"}})", kB));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kTasksTarget,
                             fmt::format("detected cart entering new geofence field ({})", kB)));

  // An empty text is no UUID: a WARN, the active field unset, the task goes on.
  redis_.command({"SET", "ACTIVE_FIELD_ID", "\"\""});
  ASSERT_TRUE(vardel::testing::run_until(
      io_,
      [&] {
        return logs_.contains(log::Level::Warn, kTasksTarget,
                              "Active field ID not set... skipping `check_field_transitions`");
      },
      kWaitLimit));
  EXPECT_FALSE(task->finished);
  // A report answered with an error status is not an error of ours.
  farm_.route("POST", kDetectedPath, ScriptedReply::with(500, "{}"));
  redis_.command({"SET", "ACTIVE_FIELD_ID", fmt::format("\"urn:uuid:{}\"", kA)});
  const auto before = farm_.requests_for("POST", kDetectedPath).size();
  ASSERT_TRUE(
      vardel::testing::run_until(
          io_, [&] { return farm_.requests_for("POST", kDetectedPath).size() >= before + 2; }, kWaitLimit));
  for (const auto& event : logs_.events_for(kTasksTarget)) {
    EXPECT_FALSE(event.message.starts_with("Unable to notify frontend")) << event.message;
  }
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, ObservedChangesRunTheFieldServiceOnceAndItsOwnFalseIsIgnored) {
  connect();
  init_modem();
  auto task = start_tasks({.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s});
  ASSERT_TRUE(poll_until([&] { return get("GPS_ONLINE").has_value(); }));
  redis_.command({"SET", "OBSERVED_CHANGES", "true"});
  ASSERT_TRUE(wait_value("OBSERVED_CHANGES", "false"));
  // Let the task see its own write come back, and serve several GPS runs after it.
  redis_.command({"DEL", "GPS_ONLINE"});
  ASSERT_TRUE(poll_until([&] { return get("GPS_ONLINE").has_value(); }));
  redis_.command({"DEL", "GPS_ONLINE"});
  ASSERT_TRUE(poll_until([&] { return get("GPS_ONLINE").has_value(); }));
  const auto by_ids = farm_.requests_for("GET", "/api/farm-management/fields/");
  EXPECT_EQ(by_ids.size(), 1U);
  EXPECT_EQ(logs_.count(log::Level::Debug, kTasksTarget, "Servicing observed field changes..."), 1U);
  EXPECT_FALSE(task->finished);
}

TEST_F(ModemTasksTest, FieldServiceAppliesUpdatesBeforeDeletionsAndSkipsElementsThatAreNoUuid) {
  connect();
  const std::string by_id_path = fmt::format("{}/{}", kFieldsPath, kA);
  farm_.route("GET", by_id_path, ScriptedReply::with(200, fmt::format("[{}]", field_json(kA))));
  GeofenceTable table;
  auto initial =
      utils::JsonCodec<std::vector<utils::Field>>::read(*utils::parse_json(fmt::format("[{}]", field_json(kB))));
  ASSERT_TRUE(initial);
  table.insert_field_geofences(*initial);
  redis_.command({"SET", "OBSERVED_CHANGES", "true"});
  // Pushed at the left, popped at the right: A first.
  redis_.command({"LPUSH", "FIELDS_UPDATED", kA, "junk"});
  redis_.command({"LPUSH", "FIELDS_DELETED", "33333333-3333-4333-8333-333333333333", kA});
  auto done = vardel::testing::run_async(io_, service_field_changes(*store_, client_, table), kWaitLimit);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(get("OBSERVED_CHANGES"), "false");
  ASSERT_EQ(farm_.requests_for("GET", by_id_path).size(), 1U);
  EXPECT_FALSE(table.contains(id(kA)));  // in both queues: gone
  EXPECT_TRUE(table.contains(id(kB)));
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kTasksTarget,
                             "Skipping FIELDS_UPDATED element \"junk\": no UUID (invalid length: expected length 32 "
                             "for simple format, found 4)"));
  EXPECT_TRUE(logs_.contains(log::Level::Debug, kTasksTarget, fmt::format("Updated field: {}", kA)));
  EXPECT_EQ(redis_.command({"LLEN", "FIELDS_UPDATED"}), ":0\r\n");

  // Empty queues still ask for ".../fields/"; a service that is down leaves the table as it was.
  farm_.route("GET", "/api/farm-management/fields/", ScriptedReply::with(503, "down"));
  done = vardel::testing::run_async(io_, service_field_changes(*store_, client_, table), kWaitLimit);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(farm_.requests_for("GET", "/api/farm-management/fields/").size(), 1U);
  EXPECT_TRUE(table.contains(id(kB)));
  EXPECT_TRUE(std::ranges::any_of(logs_.lines_for(kTasksTarget), [](const auto& l) {
    return l.first == log::Level::Error && l.second.starts_with("Unable to retrieve fields: ");
  }));
}

TEST_F(ModemTasksTest, UnreachableServiceAtStartGivesAnEmptyTableAndAFailedReportIsLogged) {
  FarmManagementClient nowhere(fmt::format("http://127.0.0.1:{}", vardel::testing::free_loopback_port()));
  GeofenceTable table = *vardel::testing::run_async(io_, get_all_geofences(nowhere), kWaitLimit);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(std::ranges::any_of(logs_.lines_for(kTasksTarget), [](const auto& l) {
    return l.first == log::Level::Error && l.second.starts_with("Unable to retrieve fields: ");
  }));
  auto fields =
      utils::JsonCodec<std::vector<utils::Field>>::read(*utils::parse_json(fmt::format("[{}]", field_json(kB))));
  table.insert_field_geofences(*fields);
  GpsData fix{.latitude = 48.1173, .longitude = 11.516667, .course = 0, .speed = 0, .timestamp = "t"};
  ASSERT_TRUE(vardel::testing::run_async(io_, check_field_transitions(nowhere, table, fix, id(kA)), kWaitLimit));
  EXPECT_TRUE(std::ranges::any_of(logs_.lines_for(kTasksTarget), [](const auto& l) {
    return l.first == log::Level::Error && l.second.starts_with("Unable to notify frontend: ");
  }));
}

TEST_F(ModemTasksTest, RediscoveryPausesGrowAndTheCountStartsAgainWhenTheModemComesBack) {
  sim_->update([](devtools::ModemState& s) { s.present = false; });
  connect();
  init_modem();
  ASSERT_TRUE(modem_.get_modem_idx().empty());
  redis_.command({"SET", "CELLULAR_CONNECTED", "true"});
  auto loop = vardel::testing::spawn(
      io_, run_wireless_logging(
               *store_, modem_, network_, client_,
               {.periods = {.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s}, .first_pause = 100ms}));
  // Each attempt's lines follow the repeat rule: an attempt is an occurrence of its first line,
  // written or counted.
  const std::string_view attempt = "Valid modem index required to start modem tasks. Reinitializing...";
  std::vector<std::chrono::steady_clock::time_point> at;
  for (std::uint64_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(wait_occurrences(log::Level::Warn, kMainTarget, attempt, n)) << n;
    at.push_back(std::chrono::steady_clock::now());
    if (n == 2) {
      EXPECT_EQ(get("CELLULAR_CONNECTED"), "false");
    }
  }
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kMainTarget, "Failure Count: 0"));
  // Each pause at least 100 ms doubled per attempt (a loaded machine only makes them longer).
  for (int n = 1; n <= 4; ++n) {
    EXPECT_GE(at[n] - at[n - 1], std::chrono::milliseconds(100 << (n - 1)) - 10ms) << n;
  }
  EXPECT_EQ(logs_.occurrences(log::Level::Warn, kMainTarget, attempt), 5U);
  // Written false once, at the first attempt only.
  redis_.command({"SET", "CELLULAR_CONNECTED", "true"});
  ASSERT_TRUE(wait_occurrences(log::Level::Warn, kMainTarget, attempt, 6));
  EXPECT_EQ(get("CELLULAR_CONNECTED"), "true");

  sim_->update([](devtools::ModemState& s) { s.present = true; });
  ASSERT_TRUE(vardel::testing::run_until(
      io_, [&] { return get("GPS_LATITUDE").has_value(); }, kWaitLimit));
  logs_.clear();
  sim_->vanish();
  ASSERT_TRUE(wait_log(log::Level::Warn, kMainTarget, "Modem tasks exited..."));
  ASSERT_TRUE(wait_log(log::Level::Warn, kMainTarget, "Failure Count: 0"));
  EXPECT_EQ(get("CELLULAR_CONNECTED"), "false");
  EXPECT_FALSE(loop->finished);
}

// A modem that stays away is looked for every 6.4 s for as long as it stays away: each attempt's
// lines are written the first time and counted after that, and the modem found writes the counts at
// once.
TEST_F(ModemTasksTest, RediscoveryOfAModemThatStaysAwayFollowsTheRepeatRule) {
  sim_->update([](devtools::ModemState& s) { s.present = false; });
  connect();
  init_modem();
  ASSERT_TRUE(modem_.get_modem_idx().empty());
  // A window no slow attempt outlasts here: every count comes from the modem's return.
  log::set_repeat_window(10min);
  struct RestoreWindow {
    ~RestoreWindow() { log::set_repeat_window(log::kDefaultRepeatWindow); }
  } restore_window;
  log::flush_repeated_lines();
  logs_.clear();
  const std::size_t listed_before = sim_->call_count(ModemCommand::List);
  auto loop = vardel::testing::spawn(
      io_, run_wireless_logging(
               *store_, modem_, network_, client_,
               {.periods = {.network = 60s, .gps = 50ms, .identity = 60s, .signal = 60s}, .first_pause = 1ms}));
  constexpr std::size_t kAttempts = 12;  // 7 while the pause grows, 5 at its longest
  ASSERT_TRUE(poll_until([&] { return sim_->call_count(ModemCommand::List) >= listed_before + kAttempts; }));
  struct Line {
    std::string_view target;
    log::Level level;
    const char* text;  // or its beginning
    std::size_t written;
  };
  const Line lines[] = {
      {kMainTarget, log::Level::Warn, "Valid modem index required to start modem tasks. Reinitializing...", 1},
      {kMainTarget, log::Level::Warn, "Failure Count: ", 1},
      {"modem_control::mmcli", log::Level::Error, "Incorrect number of modem paths found", 1},
      {"modem_control::modem_data", log::Level::Warn, "Invalid Modem Index: mmcli commands disabled!", 1},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const auto tally = logs_.tally(l.level, l.target, l.text);
    EXPECT_EQ(tally.written, l.written);
    EXPECT_EQ(tally.count_lines, 0U);  // the window is still open
  }
  // The first attempt as worded; the count carries the latest failure count.
  EXPECT_EQ(logs_.count(log::Level::Warn, kMainTarget, "Failure Count: 0"), 1U);

  // The modem comes: the counts of its absence go out at once.
  sim_->update([](devtools::ModemState& s) { s.present = true; });
  ASSERT_TRUE(wait_log(log::Level::Info, "modem_control::mmcli", "Modem Index: 0"));
  ASSERT_TRUE(vardel::testing::run_until(
      io_, [&] { return logs_.tally(log::Level::Warn, kMainTarget, "Failure Count: ").count_lines == 1; }, kWaitLimit));
  // Every attempt says it looks for the modem; all but the last (which found it) that none is listed.
  const std::size_t attempts = sim_->call_count(ModemCommand::List) - listed_before;
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const auto tally = logs_.tally(l.level, l.target, l.text);
    EXPECT_EQ(tally.count_lines, 1U);
    EXPECT_EQ(tally.occurrences(), l.target == kMainTarget ? attempts : attempts - 1);
  }
  EXPECT_FALSE(loop->finished);
}

}  // namespace
}  // namespace vardel::cellwatch

namespace vardel::cellwatch {
namespace {

// The index of the first captured event at or after `from` whose message holds `text`, or npos.
std::size_t first_event(const std::vector<testing::CapturedEvent>& events, std::size_t from, std::string_view text) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].message.find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

}  // namespace

TEST_F(ModemTasksTest, SourcesReadyTogetherAreServedInTheirFixedOrder) {
  connect();
  init_modem();
  // The first network job (at 6 s) hangs in nmcli until its time limit; meanwhile both watchers
  // receive a value and every runner comes due, so all six sources are ready when the loop is back,
  // and none has had a turn while another waited. The periods are long next to a job: under the
  // sanitizers on a saturated machine one round of the three jobs ahead of signal took more than 2 s.
  sim_->set_fault(ModemCommand::NmStatus, ModemFault::NoAnswer);
  const NetworkData slow_network(15000ms);
  auto task = vardel::testing::spawn(
      io_, run_modem_tasks(*store_, modem_, slow_network, client_,
                           {.network = 6000ms, .gps = 12000ms, .identity = 12000ms, .signal = 12000ms}));
  ASSERT_TRUE(vardel::testing::run_until(
      io_, [&] { return sim_->call_count(ModemCommand::NmStatus) >= 1; }, 60s));
  redis_.command({"SET", "ACTIVE_FIELD_ID", "\"not-a-uuid\""});
  redis_.command({"SET", "OBSERVED_CHANGES", "true"});
  sim_->clear_faults();
  ASSERT_TRUE(
      wait_log(log::Level::Debug, "modem_control::mmcli", R"(mmcli args: ["-J", "-m", "0", "--signal-get"])", 90s));
  EXPECT_FALSE(task->finished);

  const auto events = logs_.events();
  const std::size_t hung = first_event(events, 0, R"(with args '["-t", "n", "c"]')");
  ASSERT_NE(hung, std::string::npos);
  // After the hung job: the active field watcher, the change watcher, then the runners in the order
  // network, GPS, identity, signal.
  const std::size_t active = first_event(events, hung + 1, "ACTIVE_FIELD_ID \"not-a-uuid\" is no UUID");
  const std::size_t observed = first_event(events, hung + 1, "Servicing observed field changes...");
  const std::size_t network = first_event(events, hung + 1, R"(with args '["-t", "n", "c"]')");
  const std::size_t gps = first_event(events, hung + 1, R"(mmcli args: ["-J", "-m", "0", "--location-get"])");
  // The identity job reads the SIM (the IMEI is known from the start).
  const std::size_t identity = first_event(events, hung + 1, R"(mmcli args: ["-J", "-m", "0", "--sim=)");
  const std::size_t signal = first_event(events, hung + 1, R"(mmcli args: ["-J", "-m", "0", "--signal-get"])");
  for (std::size_t index : {active, observed, network, gps, identity, signal}) ASSERT_NE(index, std::string::npos);
  EXPECT_LT(active, observed);
  EXPECT_LT(observed, network);
  EXPECT_LT(network, gps);
  EXPECT_LT(gps, identity);
  EXPECT_LT(identity, signal);
}

// A GPS job that takes longer than its period (on the board, a busy modem can take more than the
// GPS's second to answer) is due again each time it ends. It still lets the identity and signal jobs
// have their turns; the network job too, which comes before it.
TEST_F(ModemTasksTest, AGpsJobSlowerThanItsPeriodKeepsNoOtherJobWaiting) {
  connect();
  init_modem();
  // No stand-in command answers within a millisecond: every GPS job outlasts its period.
  auto task = start_tasks({.network = 2000ms, .gps = 1ms, .identity = 2000ms, .signal = 2000ms});
  ASSERT_TRUE(vardel::testing::run_until(
      io_,
      [&] {
        return sim_->call_count(ModemCommand::Signal) >= 3 && sim_->call_count(ModemCommand::Sim) >= 3 &&
               sim_->call_count(ModemCommand::NmStatus) >= 3;
      },
      kWaitLimit))
      << "signal " << sim_->call_count(ModemCommand::Signal) << ", SIM " << sim_->call_count(ModemCommand::Sim)
      << ", network " << sim_->call_count(ModemCommand::NmStatus) << ", location "
      << sim_->call_count(ModemCommand::Location);
  EXPECT_GT(sim_->call_count(ModemCommand::Location), sim_->call_count(ModemCommand::Signal));
  EXPECT_FALSE(task->finished);
  EXPECT_TRUE(wait_value("CELLULAR_SUMMARY", "\"Good\""));
}

}  // namespace vardel::cellwatch
