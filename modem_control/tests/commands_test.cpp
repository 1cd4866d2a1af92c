// labels: unit modem_control

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "modem_control/command.hpp"
#include "modem_control/mmcli.hpp"
#include "modem_control/modem_data.hpp"
#include "modem_control/network_data.hpp"
#include "modem_control/nmcli.hpp"
#include "modem_control/tests/replies.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/fake_commands.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::modem_control;
namespace replies = vardel::modem_control::test_replies;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vardel::log::Level;
using vardel::testing::FakeCommands;
using vardel::testing::LogCapture;
using vardel::testing::run_to_completion;
using vardel::testing::TempDir;
using vardel::utils::IoErrorKind;

namespace {

using Reply = FakeCommands::Reply;
using Replies = std::map<std::string, Reply>;  // by the arguments joined with blanks
using Args = std::vector<std::string>;

// The failure that is_modem_not_found recognises. Status and error text both differ from the
// script's fallback (status 3, "unexpected arguments"), so a test can tell the two apart.
const Reply kNoModem{"", "error: couldn't find modem\n", 1};
// How the command runner words kNoModem: the exit status, then the error output with its newline
// kept.
const std::string kNoModemText = "Command returned exit status: 1 with output: error: couldn't find modem\n";
// Setup commands are judged by the word "successfully" in the reply, not by the exit status alone.
const Reply kOk{"successfully enabled\n", "", 0};
// The SIM path that init_logging takes from the details reply; it has to match kDetails, or the
// SIM query would find no answer.
const std::string kSimArg = "--sim=/org/freedesktop/ModemManager1/SIM/0";

// The replies of a healthy modem with index 0.
Replies healthy_modem() {
  // Each key must equal the whole argument list, with single blanks. A command sent with an empty
  // index has two blanks after -m and so matches none of these.
  return {
      {"-J -L", {replies::kOneModem, "", 0}},
      {"-J -m 0", {replies::kDetails, "", 0}},
      {"-J -m 0 " + kSimArg, {replies::kSim, "", 0}},
      {"-J -m 0 --signal-setup=1", {"successfully setup signal\n", "", 0}},
      {"-J -m 0 --location-enable-gps-raw", kOk},
      {"-J -m 0 --location-enable-gps-nmea", kOk},
      {"-J -m 0 --location-set-gps-refresh-rate=1", {"Successfully set GPS refresh rate\n", "", 0}},
      {"-J -m 0 --location-get", {replies::location_reply_with(replies::kGprmcExample), "", 0}},
      {"-J -m 0 --signal-get", {replies::kSignal, "", 0}},
  };
}

// Commands first on PATH, each answering by its arguments; unknown arguments fail with status 3.
class ModemCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH belongs to the whole process, so the old value is kept for TearDown. It is copied
    // because setenv may invalidate the pointer from getenv.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", fake_.path_env().c_str(), 1);
    // Each test starts with no held-back line: the modem list's lines follow the repeat rule.
    vardel::log::flush_repeated_lines();
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Writes a shell script that picks its reply by "$*", the arguments joined with blanks. Each
  // output lies in a file and is shown with cat, so quotes, newlines and JSON in a reply never
  // pass through the shell's parsing. Tests call this again to swap the replies in mid-test.
  void answer(const std::string& tool, const Replies& by_args) {
    std::string script = "case \"$*\" in\n";
    for (const auto& [args, reply] : by_args) {
      const auto out = files_.path() / (tool + std::to_string(counter_) + ".out");
      // Only the second name advances the counter, so a reply's two files share a number
      // (mmcli0.out, mmcli0.err) and a later call of answer writes new files instead of changing
      // old ones.
      const auto err = files_.path() / (tool + std::to_string(counter_++) + ".err");
      vardel::testing::write_file(out, reply.stdout_text);
      vardel::testing::write_file(err, reply.stderr_text);
      // Single quotes make the arguments a literal pattern, not a wildcard; arguments and paths
      // must therefore hold no single quote themselves.
      script += "'" + args + "') cat '" + out.string() + "'; cat '" + err.string() + "' >&2; exit " +
                std::to_string(reply.exit_status) + ";;\n";
    }
    // An empty map leaves only this branch, so every call of the tool fails. The echoed arguments
    // reach the error text, where tests check them.
    script += "*) echo \"unexpected arguments: $*\" >&2; exit 3;;\nesac";
    fake_.add_script(tool, script);
  }

  // The argument lists of the tool's calls, each joined with blanks.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& args : fake_.calls(tool)) {
      std::string joined;
      // Joins as the script's "$*" does: an empty argument still gets its blank, so {"-m", "",
      // "--signal-get"} becomes "-m  --signal-get" with two blanks.
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      out.push_back(joined);
    }
    return out;
  }

  FakeCommands fake_;
  // Holds the reply files the scripts read, so it has to live as long as the scripts are run.
  TempDir files_;
  int counter_ = 0;
  std::string saved_path_;
};

}  // namespace

TEST_F(ModemCommands, MmcliArgsLineAndReplyUnchanged) {
  // The blanks around the text and the final newline show that mmcli_cmd does no trimming.
  answer("mmcli", {{"-J -m 0 --signal-get", {"  reply as is \n", "", 0}}});
  LogCapture log;
  auto reply = run_to_completion(mmcli_cmd("0", "--signal-get"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(*reply, "  reply as is \n");
  EXPECT_TRUE(log.contains(Level::Debug, "modem_control::mmcli", R"(mmcli args: ["-J", "-m", "0", "--signal-get"])"));
  EXPECT_EQ(calls("mmcli"), (std::vector<std::string>{"-J -m 0 --signal-get"}));

  // Index 1 has no reply, so the fallback answers with status 3, and its error output names the
  // arguments sent.
  auto failed = run_to_completion(mmcli_cmd("1", "--signal-get"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "IoError: Command returned exit status: 3 with output: unexpected arguments: -J -m 1 --signal-get\n");
}

TEST_F(ModemCommands, ModemIndexThroughTheTool) {
  // The index is the last part of the object path, here with two digits so that taking one
  // character would fail.
  answer("mmcli", {{"-J -L", {R"({"modem-list":["/org/freedesktop/ModemManager1/Modem/12"]})", "", 0}}});
  EXPECT_EQ(run_to_completion(get_modem_inst()), "12");

  answer("mmcli", {{"-J -L", kNoModem}});
  LogCapture log;
  EXPECT_EQ(run_to_completion(get_modem_inst()), "");
  EXPECT_TRUE(log.contains(Level::Error, "modem_control::mmcli", "Modem Error: " + kNoModemText));

  ::setenv("PATH", files_.path().c_str(), 1);  // no mmcli at all
  // PATH now names a directory that holds only reply files, so the start itself fails with ENOENT
  // (2) rather than with an exit status. TearDown puts PATH back.
  EXPECT_EQ(run_to_completion(get_modem_inst()), "");
  EXPECT_TRUE(
      log.contains(Level::Error, "modem_control::mmcli", "Modem Error: No such file or directory (os error 2)"));
}

TEST_F(ModemCommands, DetailsIoErrorVersusJsonError) {
  // The index selects the outcome: 0 is readable, 1 is a failed command, and 2 succeeds as a
  // command but its JSON is cut off after 300 characters.
  answer("mmcli", {{"-J -m 0", {replies::kDetails, "", 0}},
                   {"-J -m 1", kNoModem},
                   {"-J -m 2", {replies::kDetails.substr(0, 300), "", 0}}});
  auto good = run_to_completion(get_modem_details("0"));
  ASSERT_TRUE(good.has_value()) << good.error().display();
  EXPECT_EQ(good->modem.threegpp.imei, "867698040123456");

  LogCapture log;
  auto io = run_to_completion(get_modem_details("1"));
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), ModemError::Kind::IoError);
  EXPECT_TRUE(io.error().is_modem_not_found());
  EXPECT_TRUE(log.contains(Level::Error, "modem_control::mmcli", "Modem Error: " + kNoModemText));

  auto json = run_to_completion(get_modem_details("2"));
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().kind(), ModemError::Kind::JsonError);
  EXPECT_FALSE(json.error().is_modem_not_found());
  // Only the prefix is compared, which leaves the wording of the JSON error open.
  bool logged = false;
  for (const auto& [level, message] : log.lines_for("modem_control::mmcli")) {
    if (level == Level::Error && message.starts_with("Error parsing modem details: ")) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ModemCommands, NetworkManagerQueries) {
  // The replies carry what the readers must remove: the newline, the prefix length "/30" and the "
  // | " between two DNS addresses.
  answer("nmcli", {{"-t n c", {"full\n", "", 0}},
                   {"-g IP4.ADDRESS con show ostrandModem", {"10.64.12.7/30\n", "", 0}},
                   {"-g IP4.DNS con show ostrandModem", {"10.177.0.34 | 10.177.0.210\n", "", 0}}});
  const NetworkData network;
  EXPECT_TRUE(run_to_completion(network.get_network_status()));
  EXPECT_EQ(run_to_completion(network.get_ip_address()), "10.64.12.7");
  EXPECT_EQ(run_to_completion(network.get_dns_addresses()), (std::vector<std::string>{"10.177.0.34", "10.177.0.210"}));
  EXPECT_EQ(calls("nmcli"), (std::vector<std::string>{"-t n c", "-g IP4.ADDRESS con show ostrandModem",
                                                      "-g IP4.DNS con show ostrandModem"}));

  // "limited" is a successful reply but not "full", so it counts as no access.
  answer("nmcli", {{"-t n c", {"limited\n", "", 0}}});
  EXPECT_FALSE(run_to_completion(network.get_network_status()));
  LogCapture log;
  // With no replies, every nmcli call fails with status 3; each query must turn that into its
  // neutral value instead of an error.
  answer("nmcli", {});
  EXPECT_FALSE(run_to_completion(nm_internet_access()));
  EXPECT_TRUE(log.contains(Level::Error, "modem_control::nmcli",
                           "Modem Error: Command returned exit status: 3 with output: unexpected arguments: -t n c\n"));
  EXPECT_EQ(run_to_completion(network.get_ip_address()), "0.0.0.0");
  EXPECT_EQ(run_to_completion(network.get_dns_addresses()), std::vector<std::string>{});
  // The failed address query logs a similar line for IP4.ADDRESS; counting the full text shows
  // that the DNS query logs its own failure exactly once.
  EXPECT_EQ(log.count(Level::Error, "modem_control::nmcli",
                      "Connection Property Error: Command returned exit status: 3 with output: unexpected arguments: "
                      "-g IP4.DNS con show ostrandModem\n"),
            1u);
  EXPECT_EQ(run_to_completion(nm_get_connection_property("c", "p")), "");
}

TEST_F(ModemCommands, InitLoggingOnAHealthyModem) {
  answer("mmcli", healthy_modem());
  ModemData modem;
  run_to_completion(modem.init_logging());
  EXPECT_EQ(modem.get_modem_idx(), "0");
  EXPECT_TRUE(modem.get_signal_activity());
  EXPECT_TRUE(modem.get_gps_activity());
  EXPECT_EQ(modem.get_modem_imei(), "867698040123456");
  EXPECT_EQ(modem.sim().properties.iccid, "8901260882310000000");
  // The order matters: the list gives the index, the details give the SIM path, and only then can
  // the SIM query and the setup commands be formed.
  EXPECT_EQ(calls("mmcli"),
            (std::vector<std::string>{"-J -L", "-J -m 0", "-J -m 0 " + kSimArg, "-J -m 0 --signal-setup=1",
                                      "-J -m 0 --location-enable-gps-raw", "-J -m 0 --location-enable-gps-nmea",
                                      "-J -m 0 --location-set-gps-refresh-rate=1"}));

  auto fix = run_to_completion(modem.get_gps_data());
  ASSERT_TRUE(fix.has_value()) << fix.error().display();
  // The sentence holds a two-digit year, 94, and the fixed century "20" makes it 2094.
  EXPECT_EQ(fix->timestamp, "2094-03-23T12:35:19+00:00");
  EXPECT_EQ(fix->course, 84.4F);
  const SignalInfo signal = run_to_completion(modem.get_signal_strength());
  EXPECT_EQ(signal.strength, SignalStrength::Good);
  // The reading is returned and also kept in the modem, which the check after the reset relies on.
  EXPECT_EQ(modem.signal(), signal);
  EXPECT_EQ(run_to_completion(modem.get_sim_iccid()), "8901260882310000000");

  // A reset forgets the index and both activity flags, so that setup runs anew, but not the
  // records already read.
  modem.reset_modem_state();
  EXPECT_EQ(modem.get_modem_idx(), "");
  EXPECT_FALSE(modem.get_gps_activity());
  EXPECT_FALSE(modem.get_signal_activity());
  EXPECT_EQ(modem.get_modem_imei(), "867698040123456");  // the records stay
  EXPECT_EQ(modem.signal(), signal);
}

TEST_F(ModemCommands, NoModemDetailsClearsTheIndexAndLaterStepsStillRun) {
  Replies r = healthy_modem();
  // The list still names modem 0 while its details fail, as when a modem disappears between two
  // commands.
  r["-J -m 0"] = kNoModem;
  answer("mmcli", r);
  LogCapture log;
  ModemData modem;
  run_to_completion(modem.init_logging());
  EXPECT_EQ(modem.get_modem_idx(), "");
  EXPECT_TRUE(log.contains(Level::Warn, "modem_control::modem_data",
                           "Modem index 0 no longer exists; clearing for re-discovery"));
  EXPECT_TRUE(
      log.contains(Level::Error, "modem_control::modem_data", "Error getting modem details: IoError: " + kNoModemText));
  EXPECT_TRUE(log.contains(Level::Error, "modem_control::modem_data", "SIM dbus path is empty!"));
  // The later commands run with the empty index and fail.
  EXPECT_EQ(calls("mmcli"), (std::vector<std::string>{"-J -L", "-J -m 0", "-J -m  --signal-setup=1",
                                                      "-J -m  --location-enable-gps-raw"}));
  EXPECT_FALSE(modem.get_signal_activity());
  EXPECT_FALSE(modem.get_gps_activity());
}

TEST_F(ModemCommands, WhichCommandsClearTheIndex) {
  enum class Step { SimDetails, SignalSetup, GpsRaw, GpsNmea, GpsRate, LocationGet, SignalGet, Iccid };
  struct Case {
    const char* name;
    std::string args;
    Step step;
    // Whether a "couldn't find modem" reply to this command makes the modem forget its index.
    bool clears;
  };
  // A failed SIM query leaves the index alone; every other command listed here clears it, so that
  // the modem is looked up again.
  const Case cases[] = {
      {"sim", "-J -m 0 " + kSimArg, Step::SimDetails, false},
      {"sim via iccid", "-J -m 0 " + kSimArg, Step::Iccid, false},
      {"signal setup", "-J -m 0 --signal-setup=1", Step::SignalSetup, true},
      {"gps raw", "-J -m 0 --location-enable-gps-raw", Step::GpsRaw, true},
      {"gps nmea", "-J -m 0 --location-enable-gps-nmea", Step::GpsNmea, true},
      {"gps rate", "-J -m 0 --location-set-gps-refresh-rate=1", Step::GpsRate, true},
      {"location", "-J -m 0 --location-get", Step::LocationGet, true},
      {"signal", "-J -m 0 --signal-get", Step::SignalGet, true},
  };
  // Each round starts from a new modem set up with healthy replies, then spoils one reply. A
  // cleared index can therefore come only from the step under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("mmcli", healthy_modem());
    ModemData modem;
    run_to_completion(modem.init_logging());
    ASSERT_EQ(modem.get_modem_idx(), "0");
    Replies r = healthy_modem();
    r[c.args] = kNoModem;
    answer("mmcli", r);
    switch (c.step) {
      case Step::SimDetails:
        EXPECT_FALSE(run_to_completion(modem.update_sim_details()));
        break;
      case Step::Iccid:
        // The query fails, so the ICCID read during init_logging is given instead.
        EXPECT_EQ(run_to_completion(modem.get_sim_iccid()), "8901260882310000000");  // the last good one
        break;
      case Step::SignalSetup:
        run_to_completion(modem.init_signal_strength());
        EXPECT_FALSE(modem.get_signal_activity());
        break;
      case Step::GpsRaw:
      case Step::GpsNmea:
      case Step::GpsRate:
        // init_gps never clears the flag itself. Without this reset it would still be true from
        // init_logging, and the check below could not show the failure.
        modem.reset_gps_activity();
        run_to_completion(modem.init_gps());
        EXPECT_FALSE(modem.get_gps_activity());
        break;
      case Step::LocationGet: {
        auto fix = run_to_completion(modem.get_gps_data());
        // An ASSERT leaves the whole test, so a failure here also skips the remaining cases.
        ASSERT_FALSE(fix.has_value());
        EXPECT_TRUE(fix.error().is_modem_not_found());
        break;
      }
      case Step::SignalGet:
        // A failed reading gives the default record: every value 99.0 and the class Unknown.
        EXPECT_EQ(run_to_completion(modem.get_signal_strength()), SignalInfo{});
        break;
    }
    EXPECT_EQ(modem.get_modem_idx(), c.clears ? "" : "0");
  }
}

TEST_F(ModemCommands, InitGpsStopsAtTheRawCommand) {
  Replies r = healthy_modem();
  // Exit status 0 with a refusing text: the command itself succeeds, and only the missing word
  // "successfully" marks the failure.
  r["-J -m 0 --location-enable-gps-raw"] = {"error: not supported\n", "", 0};
  // Runs once with the activity flag false and once with it true beforehand; the refused command
  // must leave either state as it was.
  for (const bool before : {false, true}) {
    answer("mmcli", r);
    ModemData modem;
    run_to_completion(modem.init_logging());
    if (!before) modem.reset_gps_activity();
    // Drops the calls made by init_logging, so that the list checked below holds only those of
    // init_gps.
    fake_.clear_calls();
    LogCapture log;
    // A modem whose flag was set earlier keeps it: init_gps never clears it.
    if (before) {
      answer("mmcli", healthy_modem());
      run_to_completion(modem.init_gps());
      ASSERT_TRUE(modem.get_gps_activity());
      answer("mmcli", r);
      fake_.clear_calls();
    }
    run_to_completion(modem.init_gps());
    // The NMEA and refresh rate commands are absent: the refused raw command ends the sequence.
    EXPECT_EQ(calls("mmcli"), (std::vector<std::string>{"-J -m 0 --location-enable-gps-raw"}));
    EXPECT_EQ(modem.get_gps_activity(), before);
    EXPECT_TRUE(log.contains(Level::Warn, "modem_control::modem_data",
                             "Raw GPS Initialization was unsuccessful. Response: error: not supported\n"));
  }
}

TEST_F(ModemCommands, SetupRepliesAndSignalFlag) {
  // The reply needs "successfully" somewhere in it, in upper or lower case; "success" alone is too
  // short to match.
  EXPECT_TRUE(ModemData::parse_init_response("SUCCESSFULLY enabled"));
  EXPECT_TRUE(ModemData::parse_init_response("xsuccessfullyx"));
  EXPECT_FALSE(ModemData::parse_init_response("success"));
  EXPECT_FALSE(ModemData::parse_init_response(""));

  Replies r = healthy_modem();
  answer("mmcli", r);
  ModemData modem;
  run_to_completion(modem.init_logging());
  ASSERT_TRUE(modem.get_signal_activity());
  // The modem answers but refuses. Unlike init_gps, init_signal_strength then clears its flag; the
  // index stays, since the modem was found.
  r["-J -m 0 --signal-setup=1"] = {"error: refused\n", "", 0};
  answer("mmcli", r);
  LogCapture log;
  run_to_completion(modem.init_signal_strength());
  EXPECT_FALSE(modem.get_signal_activity());
  EXPECT_EQ(modem.get_modem_idx(), "0");
  EXPECT_TRUE(log.contains(Level::Warn, "modem_control::modem_data",
                           "Signal Initialization was unsuccessful Response: error: refused\n"));
}

TEST_F(ModemCommands, GarbledRepliesGiveNeutralValues) {
  Replies r = healthy_modem();
  answer("mmcli", r);
  ModemData modem;
  run_to_completion(modem.init_logging());
  // All these replies come with exit status 0, so the commands succeed and only the reading of
  // their text can fail. None of them may clear the index.
  r["-J -m 0 " + kSimArg] = {"{\"sim\":", "", 0};
  r["-J -m 0 --signal-get"] = {"garbage", "", 0};
  r["-J -m 0 --location-get"] = {replies::location_reply("--", "--", "[]"), "", 0};
  answer("mmcli", r);
  LogCapture log;
  EXPECT_FALSE(run_to_completion(modem.update_sim_details()));
  // A failed update does not overwrite the SIM record read earlier.
  EXPECT_EQ(modem.sim().properties.iccid, "8901260882310000000");
  EXPECT_EQ(run_to_completion(modem.get_signal_strength()), SignalInfo{});
  auto fix = run_to_completion(modem.get_gps_data());
  ASSERT_FALSE(fix.has_value());
  // The location reply is well-formed JSON, but "--" stands where a coordinate should be, so the
  // number fails and not the JSON.
  EXPECT_EQ(fix.error().kind(), ModemError::Kind::ParseFloatError);
  EXPECT_EQ(modem.get_modem_idx(), "0");
  // Valid JSON without the expected members counts as a JsonError, as broken JSON does.
  r["-J -m 0 --location-get"] = {"{}", "", 0};
  answer("mmcli", r);
  auto unreadable = run_to_completion(modem.get_gps_data());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), ModemError::Kind::JsonError);
}

TEST_F(ModemCommands, SecretsNeverReachTheLog) {
  Replies r = healthy_modem();
  // One secret is put in the output and one in the error output, and status 1 sends both down the
  // failure path, where command output is logged.
  r["-J -m 0 --signal-setup=1"] = {R"({"password":"s3cret-pw"})", R"(err "imsi":"310260123456789")", 1};
  answer("mmcli", r);
  LogCapture log;
  ModemData modem;
  run_to_completion(modem.init_logging());
  run_to_completion(modem.get_sim_iccid());
  // Shows that the IMSI was really read; otherwise its absence from the log would prove nothing.
  ASSERT_EQ(modem.sim().properties.imsi, "310260123456789");  // kept, only never shown
  // Every event, the command runner's own DEBUG lines (target utils::io) included.
  bool saw_masked = false;
  // The two flags keep the test from passing on an empty log: some line must show a masked value,
  // and the runner's own failure line must have been captured.
  bool saw_runner_failure = false;
  for (const auto& event : log.events()) {
    EXPECT_THAT(event.message, Not(HasSubstr("s3cret-pw"))) << event.target << ": " << event.message.substr(0, 80);
    EXPECT_THAT(event.message, Not(HasSubstr("310260123456789")))
        << event.target << ": " << event.message.substr(0, 80);
    if (event.message.find("\"***\"") != std::string::npos) saw_masked = true;
    if (event.target == "utils::io" && event.message.starts_with("Command returned exit status: 1")) {
      saw_runner_failure = true;
    }
  }
  EXPECT_TRUE(saw_masked);
  EXPECT_TRUE(saw_runner_failure);
}

TEST_F(ModemCommands, HungToolIsKilledAtTheTimeLimit) {
  // exec puts sleep in the shell's place, so the process that gets killed is the one that hangs,
  // not a shell with sleep as its child.
  fake_.add_script("mmcli", "exec sleep 120");
  fake_.add_script("nmcli", "exec sleep 120");
  LogCapture log;
  auto reply = run_to_completion(mmcli_cmd("0", "--location-get", 300ms));
  ASSERT_FALSE(reply.has_value());
  // io() is a pointer and must be checked before the next line reads through it.
  ASSERT_NE(reply.error().io(), nullptr);
  EXPECT_EQ(reply.error().io()->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(reply.error().display(), "IoError: Command 'mmcli' did not finish within 300 ms and was killed");
  EXPECT_FALSE(reply.error().is_modem_not_found());
  // The child was killed and reaped: this process has no child left, running or unreaped.
  errno = 0;
  // WNOHANG returns at once: 0 would mean a child still running, a process id one that had ended
  // unreaped. Only -1 with ECHILD means no child at all, and errno is zeroed first so that its
  // value comes from this call.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // The queries that never fail give their neutral values.
  ModemData modem(200ms);
  // The modem list is the first command to time out, so no index is ever found.
  run_to_completion(modem.init_logging());
  EXPECT_EQ(modem.get_modem_idx(), "");
  EXPECT_FALSE(run_to_completion(NetworkData(200ms).get_network_status()));
  EXPECT_EQ(run_to_completion(NetworkData(200ms).get_ip_address()), "0.0.0.0");
}
