// labels: integration modem_control
// cost: 100
// shards: 3
// The modem library against the simulated modem, through the real command path: the production
// code starts the stand-in mmcli / nmcli (build/<preset>/devtools/bin) as child processes, and they
// ask the model over its socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "devtools/models/simulated_modem.hpp"
#include "modem_control/mmcli.hpp"
#include "modem_control/modem_data.hpp"
#include "modem_control/network_data.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::devtools;
using namespace vardel::modem_control;
using namespace std::chrono_literals;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::run_to_completion;
using vardel::testing::TempDir;

namespace {

// The tools' time limit where a tool answers: far more than a stand-in needs, since an
// instrumented stand-in on a saturated machine has taken more than 3 s to start and answer.
constexpr auto kTestTimeLimit = 30s;
// The limit where a tool is made to hang (NoAnswer): it runs out whatever the machine's load, so
// it only needs to be short.
constexpr auto kHangLimit = 1s;

// Both branches become milliseconds: 1000 for NoAnswer, which always runs into the limit, and
// 30000 for the other faults, where the tool does answer.
constexpr std::chrono::milliseconds limit_for(ModemFault fault) {
  return fault == ModemFault::NoAnswer ? std::chrono::milliseconds(kHangLimit) : kTestTimeLimit;
}

class SimulatedModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VARDEL_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest (VARDEL_BUILD_DIR)";
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (std::string(build) + "/devtools/bin:" + saved_path_).c_str(), 1);
    ::setenv(kModemSimSocketEnv, (dir_.path() / "modem.sock").c_str(), 1);
    // The path has to equal the one just exported, or the tools would look for the model
    // elsewhere.
    modem_.serve(dir_.path() / "modem.sock");
  }
  void TearDown() override {
    modem_.stop();
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv(kModemSimSocketEnv);
  }

  // Returns data whose index was found through the tools by init_logging(). The check is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value. A List fault set
  // beforehand would make this setup fail.
  ModemData ready_modem() {
    ModemData data(kTestTimeLimit);
    run_to_completion(data.init_logging());
    EXPECT_EQ(data.get_modem_idx(), std::to_string(modem_.state().index));
    return data;
  }

  // Static because it runs in the initializer of modem_, while the fixture is still being built.
  // The default track lets tests compare fixes with known points.
  static ModemState initial_state() {
    ModemState s;
    s.track = default_track();
    return s;
  }

  // Declared before modem_, so it is destroyed after it: the directory outlives the model whose
  // socket lies in it.
  TempDir dir_;
  SimulatedModem modem_{initial_state()};
  std::string saved_path_;
};

}  // namespace

TEST(SimulatedModemModel, NmeaChecksumsAndSentences) {
  EXPECT_EQ(nmea_checksum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), "6A");
  // The checksum is the XOR of the characters. Adding ".00" to the time changes it by '.' alone,
  // as the two zeros cancel out: 6A xor 2E is 44.
  EXPECT_EQ(nmea_checksum("GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), "44");
  // Degrees become degrees and minutes: 0.1173 of a degree times 60 is 7.038, giving 4807.0380,
  // and the negative longitude becomes 01131.0000 with W. The time 1797163200 is noon UTC on 13
  // December 2026, written 120000.00 and 131226.
  const std::string rmc = rmc_sentence(GpsPoint{48.1173, -11.516667, 22.4, 84.4}, 1797163200);
  EXPECT_EQ(rmc.substr(0, rmc.size() - 3), "$GPRMC,120000.00,A,4807.0380,N,01131.0000,W,22.4,84.4,131226,,,A");
  // The checksum covers what lies between "$" and "*". Starting at 1 skips the "$", and the length
  // less 4 leaves out that character and the three of "*hh".
  EXPECT_EQ(rmc.substr(rmc.size() - 2), nmea_checksum(rmc.substr(1, rmc.size() - 4)));
  EXPECT_EQ(SimulatedModem::classify("mmcli", {"-J", "-m", "0", "--location-get"}), ModemCommand::Location);
  EXPECT_EQ(SimulatedModem::classify("nmcli", {"-g", "IP4.DNS", "con", "show", "x"}), ModemCommand::NmDns);
  // An -m without a value is still classified, as Other, and must not read past the end of the
  // arguments.
  EXPECT_EQ(SimulatedModem::classify("mmcli", {"-J", "-m"}), ModemCommand::Other);
  for (const auto* name : {"list", "location", "nm-dns"})
    EXPECT_EQ(modem_command_name(*parse_modem_command(name)), name);
  for (const auto* name : {"no-answer", "nmea-multibyte-date", "index-x1"}) {
    EXPECT_EQ(modem_fault_name(*parse_modem_fault(name)), name);
  }
}

TEST_F(SimulatedModemTest, HealthyModemThroughTheTools) {
  ModemData data = ready_modem();
  // Nothing but init_logging() has run so far, so it must have set up signal and GPS reporting as
  // well as finding the index.
  EXPECT_TRUE(data.get_signal_activity());
  EXPECT_TRUE(data.get_gps_activity());
  EXPECT_EQ(data.get_modem_imei(), "867698040123456");
  EXPECT_EQ(run_to_completion(data.get_sim_iccid()), "8901260882310000000");

  const auto track = default_track();
  // Each location query moves the model on by one track point and one second. The first fix must
  // be point 0, so the setup may not have used up a query.
  for (std::size_t i = 0; i < 2; ++i) {
    auto fix = run_to_completion(data.get_gps_data());
    ASSERT_TRUE(fix.has_value()) << fix.error().display();
    EXPECT_NEAR(fix->latitude, track[i].latitude, 1e-5);
    EXPECT_NEAR(fix->longitude, track[i].longitude, 1e-5);
    // An RMC sentence gives speed in knots, and the fix holds km/h: 5.4 times 1.852 is 10.0008.
    EXPECT_NEAR(fix->speed, 5.4 * 1.852, 1e-4);
    EXPECT_EQ(fix->timestamp, i == 0 ? "2026-12-13T12:00:00+00:00" : "2026-12-13T12:00:01+00:00");
  }
  const SignalInfo signal = run_to_completion(data.get_signal_strength());
  EXPECT_EQ(signal, (SignalInfo{-95.0F, -65.5F, -11.0F, 7.2F, SignalStrength::Good}));

  const NetworkData network(kTestTimeLimit);
  EXPECT_TRUE(run_to_completion(network.get_network_status()));
  EXPECT_EQ(run_to_completion(network.get_ip_address()), "10.64.12.7");
  EXPECT_EQ(run_to_completion(network.get_dns_addresses()), (std::vector<std::string>{"10.177.0.34", "10.177.0.210"}));
}

TEST_F(SimulatedModemTest, ModemListFaults) {
  // Whatever is wrong with the listing, the result is an empty index. That includes TwoModems:
  // with more than one modem listed, none is picked.
  for (const ModemFault fault : {ModemFault::NoAnswer, ModemFault::Garbage, ModemFault::CutMidJson,
                                 ModemFault::MissingKey, ModemFault::RepeatedKey, ModemFault::DashFields,
                                 ModemFault::NotFound, ModemFault::TwoModems, ModemFault::IndexX1}) {
    SCOPED_TRACE(std::string(modem_fault_name(fault)));
    modem_.set_fault(ModemCommand::List, fault);
    EXPECT_EQ(run_to_completion(get_modem_inst(limit_for(fault))), "");
    // The same fault again through ModemData: initialization has to return without an index and
    // leave GPS inactive.
    ModemData data(limit_for(fault));
    run_to_completion(data.init_logging());
    EXPECT_EQ(data.get_modem_idx(), "");
    EXPECT_FALSE(data.get_gps_activity());
  }
  modem_.clear_faults();
  modem_.vanish();
  vardel::log::flush_repeated_lines();  // written again, not counted as a repeat of the faults'
  LogCapture log;
  EXPECT_EQ(run_to_completion(get_modem_inst(kTestTimeLimit)), "");
  EXPECT_TRUE(log.contains(Level::Error, "modem_control::mmcli", "Incorrect number of modem paths found"));
}

TEST_F(SimulatedModemTest, QueryFaultsGiveNeutralValuesOrErrors) {
  // Fails means the query gives no value but the index stays "0". FailsClearsIndex means the
  // failure also empties the index, so the modem has to be looked up again. Reads means the query
  // succeeds despite the fault.
  enum class Expect { Fails, FailsClearsIndex, Reads };
  struct Case {
    ModemCommand command;
    ModemFault fault;
    Expect expect;
  };
  const Case cases[] = {
      {ModemCommand::Details, ModemFault::Garbage, Expect::Fails},
      {ModemCommand::Details, ModemFault::CutMidJson, Expect::Fails},
      {ModemCommand::Details, ModemFault::MissingKey, Expect::Fails},
      {ModemCommand::Details, ModemFault::RepeatedKey, Expect::Fails},
      {ModemCommand::Details, ModemFault::DashFields, Expect::Reads},
      {ModemCommand::Details, ModemFault::NotFound, Expect::FailsClearsIndex},
      {ModemCommand::Details, ModemFault::NoAnswer, Expect::Fails},
      {ModemCommand::Sim, ModemFault::Garbage, Expect::Fails},
      {ModemCommand::Sim, ModemFault::MissingKey, Expect::Fails},
      {ModemCommand::Sim, ModemFault::NotFound, Expect::Fails},  // SIM commands never clear the index
      {ModemCommand::Location, ModemFault::Garbage, Expect::Fails},
      {ModemCommand::Location, ModemFault::CutMidJson, Expect::Fails},
      {ModemCommand::Location, ModemFault::RepeatedKey, Expect::Fails},
      {ModemCommand::Location, ModemFault::MissingKey, Expect::Fails},
      {ModemCommand::Location, ModemFault::DashFields, Expect::Fails},  // no fix: no made-up 0, 0
      {ModemCommand::Location, ModemFault::NotFound, Expect::FailsClearsIndex},
      {ModemCommand::Location, ModemFault::NoAnswer, Expect::Fails},
      {ModemCommand::Signal, ModemFault::Garbage, Expect::Fails},
      {ModemCommand::Signal, ModemFault::DashFields, Expect::Fails},
      {ModemCommand::Signal, ModemFault::MissingKey, Expect::Fails},
      {ModemCommand::Signal, ModemFault::NotFound, Expect::FailsClearsIndex},
      {ModemCommand::SignalSetup, ModemFault::Garbage, Expect::Fails},
      {ModemCommand::SignalSetup, ModemFault::NotFound, Expect::FailsClearsIndex},
      {ModemCommand::GpsRaw, ModemFault::NotFound, Expect::FailsClearsIndex},
      {ModemCommand::GpsNmea, ModemFault::Garbage, Expect::Fails},
      {ModemCommand::GpsRate, ModemFault::NoAnswer, Expect::Fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(modem_command_name(c.command)) + " " + std::string(modem_fault_name(c.fault)));
    // The order matters: the previous case's fault is removed first so that the setup meets a
    // healthy modem, and the new fault is set only once the index is known. Otherwise a failure
    // could come from the setup and not from the query under test.
    modem_.clear_faults();
    ModemData data = ready_modem();
    // The setup has left GPS active. Without this reset, the default branch below could take that
    // old flag for the success of its own init_gps() call.
    data.reset_gps_activity();
    modem_.set_fault(c.command, c.fault);
    data.set_command_time_limit(limit_for(c.fault));
    bool ok = false;
    switch (c.command) {
      case ModemCommand::Details:
        ok = run_to_completion(data.get_modem_details());
        if (c.fault == ModemFault::DashFields) {
          // Dashes in the details are accepted as ordinary text, so the IMEI reads as "--" and the
          // call still succeeds.
          EXPECT_EQ(data.get_modem_imei(), "--");
        }
        break;
      case ModemCommand::Sim:
        ok = run_to_completion(data.update_sim_details());
        EXPECT_EQ(data.sim().properties.iccid, "8901260882310000000");  // the last good record stays
        break;
      case ModemCommand::Location: {
        auto fix = run_to_completion(data.get_gps_data());
        ok = fix.has_value();
        if (c.fault == ModemFault::DashFields) {
          // For a coordinate the same dashes are an error, since "--" does not parse as a number.
          EXPECT_EQ(fix.error().kind(), ModemError::Kind::ParseFloatError);
        }
        break;
      }
      case ModemCommand::Signal:
        // This query returns no error; a failure shows as a default-constructed SignalInfo.
        ok = run_to_completion(data.get_signal_strength()) != SignalInfo{};
        break;
      case ModemCommand::SignalSetup:
        run_to_completion(data.init_signal_strength());
        ok = data.get_signal_activity();
        break;
      // GpsRaw, GpsNmea and GpsRate are all steps of init_gps(), so a fault in one of them is
      // enough to leave GPS inactive.
      default:
        run_to_completion(data.init_gps());
        ok = data.get_gps_activity();
        break;
    }
    EXPECT_EQ(ok, c.expect == Expect::Reads);
    EXPECT_EQ(data.get_modem_idx(), c.expect == Expect::FailsClearsIndex ? "" : "0");
  }
}

TEST_F(SimulatedModemTest, NmeaFaults) {
  struct Case {
    ModemFault fault;
    bool has_speed;
    bool has_timestamp;
  };
  // Speed and timestamp are lost independently. A void sentence costs the speed but keeps the
  // time, a multi-byte date costs the timestamp but keeps the speed, and a wrong checksum costs
  // neither.
  const Case cases[] = {
      {ModemFault::None, true, true},       {ModemFault::NmeaBadChecksum, true, true},
      {ModemFault::NmeaGnrmc, true, true},  {ModemFault::Nmea11Fields, false, false},
      {ModemFault::NmeaVoid, false, true},  {ModemFault::NmeaMultiByteDate, true, false},
      {ModemFault::NmeaNone, false, false},
  };
  // One ModemData serves all the cases, which works because none of these faults makes the query
  // fail or clears the index.
  ModemData data = ready_modem();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(modem_fault_name(c.fault)));
    modem_.set_fault(ModemCommand::Location, c.fault);
    auto fix = run_to_completion(data.get_gps_data());
    ASSERT_TRUE(fix.has_value()) << fix.error().display();
    EXPECT_NE(fix->latitude, 0.0);  // the position comes from the report, whatever the sentence
    // Zero stands for a missing speed, so this check relies on the track points having a speed
    // other than zero.
    EXPECT_EQ(fix->speed != 0.0F, c.has_speed);
    EXPECT_EQ(!fix->timestamp.empty(), c.has_timestamp) << fix->timestamp;
  }
}

TEST_F(SimulatedModemTest, NetworkFaults) {
  const NetworkData network(kTestTimeLimit);
  modem_.set_fault(ModemCommand::NmStatus, ModemFault::Garbage);
  modem_.set_fault(ModemCommand::NmIp, ModemFault::Garbage);
  modem_.set_fault(ModemCommand::NmDns, ModemFault::DashFields);
  EXPECT_FALSE(run_to_completion(network.get_network_status()));
  EXPECT_EQ(run_to_completion(network.get_ip_address()), "0.0.0.0");
  EXPECT_EQ(run_to_completion(network.get_dns_addresses()), std::vector<std::string>{});
  modem_.set_fault(ModemCommand::NmStatus, ModemFault::NoAnswer);
  modem_.set_fault(ModemCommand::NmIp, ModemFault::RepeatedKey);
  modem_.set_fault(ModemCommand::NmDns, ModemFault::NotFound);
  // Only this call meets the hanging tool, so it gets its own object with the short limit;
  // `network` would wait the full 30 seconds.
  EXPECT_FALSE(run_to_completion(NetworkData(kHangLimit).get_network_status()));
  // A repeated key does no harm here: the address is still read, unlike the modem queries, which
  // fail on that fault.
  EXPECT_EQ(run_to_completion(network.get_ip_address()), "10.64.12.7");
  EXPECT_EQ(run_to_completion(network.get_dns_addresses()), std::vector<std::string>{});
  modem_.clear_faults();
  // The tool now works and its answer is well formed, but "limited" connectivity does not count as
  // being online.
  modem_.update([](ModemState& s) { s.connectivity = "limited"; });
  EXPECT_FALSE(run_to_completion(network.get_network_status()));
}

TEST_F(SimulatedModemTest, ModemVanishesAndReturnsUnderANewIndex) {
  ModemData data = ready_modem();
  modem_.vanish();
  auto fix = run_to_completion(data.get_gps_data());
  ASSERT_FALSE(fix.has_value());
  EXPECT_TRUE(fix.error().is_modem_not_found());
  EXPECT_EQ(data.get_modem_idx(), "");
  // With the modem still gone, a new search must end without an index and not bring back the old
  // one.
  data.reset_modem_state();
  run_to_completion(data.init_logging());
  EXPECT_EQ(data.get_modem_idx(), "");

  modem_.reappear(3);
  data.reset_modem_state();
  run_to_completion(data.init_logging());
  EXPECT_EQ(data.get_modem_idx(), "3");
  EXPECT_TRUE(data.get_gps_activity());
  auto again = run_to_completion(data.get_gps_data());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  const auto calls = modem_.calls();
  // The last arguments the model received carry index 3, which shows that the new index is used in
  // the command and not just stored.
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"mmcli", "-J", "-m", "3", "--location-get"}));
}

TEST_F(SimulatedModemTest, HungToolIsKilledAndReaped) {
  // Only the location query hangs, so the setup that follows still finds its index under the long
  // limit.
  modem_.set_fault(ModemCommand::Location, ModemFault::NoAnswer);
  ModemData data = ready_modem();
  data.set_command_time_limit(kHangLimit);
  auto fix = run_to_completion(data.get_gps_data());
  ASSERT_FALSE(fix.has_value());
  ASSERT_NE(fix.error().io(), nullptr);
  EXPECT_EQ(fix.error().io()->kind(), vardel::utils::IoErrorKind::TimedOut) << fix.error().display();
  // A timeout does not show that the modem is gone, so the index is kept, unlike after a not-found
  // answer.
  EXPECT_EQ(data.get_modem_idx(), "0");
  // No child of this process is left, running or unreaped.
  errno = 0;
  // With WNOHANG, waitpid returns 0 for a child still running and its pid for one that ended
  // unreaped. Only -1 with ECHILD shows that the killed tool was also collected.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SimulatedModemTest, ClientWithoutAModel) {
  // The tools can still be started but find nobody on the socket. TearDown calls stop() again, so
  // stopping twice has to be allowed.
  modem_.stop();
  ModemData data(kTestTimeLimit);
  LogCapture log;
  run_to_completion(data.init_logging());
  EXPECT_EQ(data.get_modem_idx(), "");
  bool reported = false;
  // The tool's own complaint has to reach the log as an error of the mmcli module. The lines are
  // searched for that phrase, so other lines and surrounding text do not matter.
  for (const auto& [level, message] : log.lines_for("modem_control::mmcli")) {
    if (level == Level::Error && message.find("no simulated modem at") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported);
}
