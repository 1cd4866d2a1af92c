// labels: program shell harness
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace shell_program_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::filesystem::path probe() { return built_program("vardel_shared/shell_probe"); }

// A probe environment: only what the test gives (plus PATH), so that nothing from the test's own
// environment (DISABLE, LOG_FOLDER, ...) leaks in.
ProcessOptions probe_env(std::map<std::string, std::string> env) {
  // The given map is moved in first and PATH is set after it, so a PATH in a test's own map would
  // be overwritten. The held-counts mode needs the PATH, since it starts sh by its bare name and
  // that shell starts sleep.
  ProcessOptions opts;
  opts.inherit_env = false;
  opts.env = std::move(env);
  opts.env["PATH"] = "/usr/bin:/bin";
  return opts;
}

// Gives the rest of each line that starts with the prefix, in the order of the text, so a test can
// compare order and count in one step. With the prefix "task ", the line "task run_pusher=true"
// gives "run_pusher=true". Lines without the prefix, such as the shell's own output on standard
// error, are passed over.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a newline still counts: it ends at the text's size, and pos then becomes
    // size + 1, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    pos = nl + 1;
  }
  return out;
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The needle should not be empty, as an empty one matches at every position
// and gives size + 1.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters and digits or the like, with no spaces.
struct DisableCase {
  const char* name;
  std::optional<std::string> disable;  // nullopt: DISABLE unset
  // The order is free, but each name must be one of the asked names and stand here once: the size
  // of this list is also the expected number of warnings in main.log.
  std::vector<std::string> disabled;   // of the asked names
};

class DisableSwitch : public ::testing::TestWithParam<DisableCase> {};

// Runs the probe once in its disable mode and checks two separate traces of each answer: the value
// returned to the caller, printed on standard error, and the warning written to main.log.
TEST_P(DisableSwitch, ListedTasksReturnEarlyAndTheRestRuns) {
  TempDir dir;
  // Must hold the same names in the same order as the probe_tasks text below, because the probe
  // answers in that order and the whole list is compared.
  const std::vector<std::string> asked = {"run_pusher",  "mcu_heartbeat", "angles_to_redis",
                                          "run_display", "RUN_PUSHER",    "run_processor"};
  std::map<std::string, std::string> env{{"log_folder", (dir / "logs").string()},
                                         {"probe_mode", "disable"},
                                         {"probe_tasks",
                                          "run_pusher,mcu_heartbeat,angles_to_redis,run_display,"
                                          "RUN_PUSHER,run_processor"}};
  // Unset leaves the key out of the environment altogether, while the Empty row passes it with an
  // empty value; both must disable nothing.
  if (GetParam().disable) env["DISABLE"] = *GetParam().disable;
  auto result = run_process(probe(), probe_env(env));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  std::vector<std::string> expected;
  for (const auto& name : asked) {
    const bool off =
        std::find(GetParam().disabled.begin(), GetParam().disabled.end(), name) != GetParam().disabled.end();
    expected.push_back(name + "=" + (off ? "true" : "false"));
  }
  EXPECT_EQ(lines_with(result.stderr_text, "task "), expected);
  const std::string main_log = read_file(dir / "logs" / "main.log");
  // The total catches a warning for a name that is not disabled, which the loop below would not
  // notice. With four names disabled, exactly four warnings may stand in the log.
  EXPECT_EQ(count_of(main_log, "Returning early because"), GetParam().disabled.size());
  // The pattern lets any text without a space stand between the target and the message, so it does
  // not depend on where in the source the warning is logged. The level, the name, the full stop
  // and the line's end are all fixed.
  for (const auto& name : GetParam().disabled) {
    EXPECT_THAT(main_log, ::testing::ContainsRegex(" WARN shell_probe: [^ ]*: Returning early because " + name +
                                                   " is disabled\\.\n"));
  }
}

// The first row uses a comma, a semicolon and a space in one value, and all four names must come
// out. The capitals row shows that the comparison is exact: RUN_PUSHER answers true and run_pusher
// false in the same run, with one warning in all.
INSTANTIATE_TEST_SUITE_P(Table, DisableSwitch,
                         ::testing::Values(DisableCase{"FourNamesBySeparatorsOfEachKind",
                                                       "run_pusher,mcu_heartbeat;angles_to_redis run_display",
                                                       {"run_pusher", "mcu_heartbeat", "angles_to_redis",
                                                        "run_display"}},
                                           // Case matters: the capitalised names disable none of the four tasks (only a
                                           // task that is itself named in capitals).
                                           DisableCase{"CapitalLettersDisableNoneOfTheFour",
                                                       "RUN_PUSHER,MCU_HEARTBEAT;ANGLES_TO_REDIS RUN_DISPLAY",
                                                       {"RUN_PUSHER"}},
                                           DisableCase{"TwoSeparatorsInARowLeaveAnEmptyPieceThatMatchesNothing",
                                                       "run_pusher,,;run_display",
                                                       {"run_pusher", "run_display"}},
                                           DisableCase{"Unset", std::nullopt, {}}, DisableCase{"Empty", "", {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Sets no probe_mode, so the default print-config applies and each field comes back as text. The
// keys are written in capitals, small letters and mixed case, service_log_mode is left at its
// default, and UNRELATED belongs to no field and must not make loading fail.
TEST(ConfigurationLoading, UpperAndLowerCaseKeysAndTypedValues) {
  TempDir dir;
  auto result = run_process(probe(), probe_env({{"LOG_FOLDER", (dir / "logs").string()},
                                                {"EXTRA_LOGS", "can,gps"},
                                                {"spi_speed_hz", "1000"},
                                                {"Offset", "-7"},
                                                {"RATIO", "0.25"},
                                                {"UNRELATED", "x"}}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // The order is that of the print calls in the probe, not that of the environment. The bar
  // between can and gps is put in by the probe's join, which shows that the value was split at the
  // comma into two names.
  EXPECT_EQ(lines_with(result.stderr_text, "config "),
            (std::vector<std::string>{"log_folder=" + (dir / "logs").string(), "extra_logs=can|gps",
                                      "service_log_mode=false", "spi_speed_hz=1000", "offset=-7", "ratio=0.25"}));
  EXPECT_THAT(result.stderr_text, HasSubstr("Extra logs: [\"can\", \"gps\"]\n"));
  // Each extra log name gets a file of its own beside main.log, even though the probe writes
  // nothing to either.
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "can.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "gps.log"));
}

TEST(ConfigurationLoading, ServiceLogModeOneOrTrueInEitherCase) {
  for (const char* key : {"service_log_mode", "SERVICE_LOG_MODE"}) {
    for (const char* value : {"1", "true"}) {
      // A new folder for each of the four runs, so that main.log holds the banner of this run and
      // not one left by an earlier combination.
      TempDir dir;
      auto result = run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {key, value}}));
      ASSERT_EQ(result.exit_status, 0) << key << "=" << value << "\n" << result.stderr_text;
      EXPECT_EQ(lines_with(result.stderr_text, "config service_log_mode="), (std::vector<std::string>{"true"}));
      // Service mode: the INFO banner is in main.log, not on standard output.
      EXPECT_THAT(read_file(dir / "logs" / "main.log"), HasSubstr("INFO shell_probe: "));
      EXPECT_THAT(result.stdout_text, Not(HasSubstr("Tarny shell probe")));
    }
  }
}

TEST(ConfigurationLoading, DefaultModeShowsTheBannerOnStandardOutput) {
  TempDir dir;
  auto result = run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // The version comes from the build, so this text has to change with it, as does the right side
  // in the VersionCheck test.
  EXPECT_THAT(result.stdout_text, HasSubstr("  INFO shell_probe: Tarny shell probe 2026.3.1\n"));
  EXPECT_THAT(result.stdout_text, HasSubstr("  INFO shell_probe: Working directory: "));
}

TEST(ConfigurationLoading, ABadValueEndsWithStatus1BeforeAnyLogging) {
  TempDir dir;
  auto result = run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"service_log_mode", "yes"}}));
  EXPECT_EQ(result.exit_status, 1);
  // The whole of standard error is compared, not just its end: even the "Extra logs:" line of a
  // normal start must be absent. Together with the missing folder below, this pins that the
  // configuration is read before the log is set up.
  EXPECT_EQ(result.stderr_text,
            "Error: invalid value \"yes\" for key `service_log_mode`: expected a boolean (true or false) or the "
            "integer 0 or 1\n");
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

// The ticking member never returns by itself, so the program can end only if the failure of the
// other one, after 150 ms, stops it. At one tick every 20 ms the ticker has written several lines
// by then.
TEST(JoinedGroup, AFailingMemberEndsTheProgramWithStatus1AndOneErrorLine) {
  TempDir dir;
  auto result = run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "fail"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(
      result.stderr_text,
      ::testing::EndsWith("Error: Invalidations watcher failed\n\nCaused by:\n    RecvError: channel closed\n"));
  const std::string main_log = read_file(dir / "logs" / "main.log");
  // The chain goes to standard error only; the log gets a single line with the outermost message
  // and without its cause.
  EXPECT_EQ(count_of(main_log, "ERROR"), 1u);
  EXPECT_THAT(main_log, HasSubstr("ERROR shell_probe: vardel_shared/shell/program.cpp"));
  EXPECT_THAT(main_log, ::testing::EndsWith(
                            ": Invalidations watcher failed\n"));  // the last line: flushed, and the ticker stopped
  EXPECT_THAT(main_log, HasSubstr("tick 0\n"));
}

// The probe returns this error from its connect step, before any member is added, yet it is
// reported in the same form as a member's failure: the context first, then the cause.
TEST(ConnectStep, AFailureWithContextEndsWithStatus1) {
  TempDir dir;
  auto result =
      run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "connect-fail"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stderr_text,
              ::testing::EndsWith("Error: Unable to initialize connection with Redis... is the container running?\n\n"
                                  "Caused by:\n    RedisError: Connection refused (os error 111)\n"));
  const std::string main_log = read_file(dir / "logs" / "main.log");
  EXPECT_EQ(count_of(main_log, "ERROR"), 1u);
  EXPECT_THAT(main_log, HasSubstr("Unable to initialize connection with Redis... is the container running?\n"));
}

// A stop differs from a returned error in three ways checked here: the status is 101 and not 1,
// the text has no "Error: " in front, and no ERROR line is logged.
TEST(ConnectStep, AStopEndsAtOnceWithStatus101AndNothingLogged) {
  TempDir dir;
  auto result =
      run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "connect-stop"}}));
  EXPECT_EQ(result.exit_status, 101);
  // Including the "Extra logs: []" line in the expected end shows that nothing else is printed
  // between the start of the log and the stop.
  EXPECT_THAT(result.stderr_text,
              ::testing::EndsWith("Extra logs: []\nUnable to initialize connection with Redis... is the container "
                                  "running?: RedisError(Io)\n"));
  EXPECT_THAT(read_file(dir / "logs" / "main.log"), Not(HasSubstr("ERROR")));
}

TEST(FirstStep, AStatusEndsTheProcessBeforeTheBannerWithNothingPrinted) {
  TempDir dir;
  auto result =
      run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "first-step"}}));
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("Error")));
  const std::string main_log = read_file(dir / "logs" / "main.log");
  EXPECT_THAT(main_log, ::testing::EndsWith(": first step\n"));  // flushed, and nothing after it
  EXPECT_THAT(main_log, Not(HasSubstr("Tarny shell probe")));
}

TEST(FirstStep, NoStatusGoesOnToTheBannerAndTheGroup) {
  TempDir dir;
  auto result =
      run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "print-config"}}));
  EXPECT_EQ(result.exit_status, 0);
  const std::string main_log = read_file(dir / "logs" / "main.log");
  const auto step = main_log.find(": first step\n");
  const auto banner = main_log.find("Tarny shell probe");
  // Both must be found before they are compared: npos is the largest value, so a missing banner
  // would otherwise pass as standing after the first step.
  ASSERT_NE(step, std::string::npos);
  ASSERT_NE(banner, std::string::npos);
  EXPECT_LT(step, banner);
}

// The folder "missing" is never created, so opening the data log fails inside the member. Status 1
// would mean that the error had travelled back through the member as an ordinary failure; 101
// shows that the process was stopped at the opening itself.
TEST(JoinedGroup, AStopInsideAMemberStillEndsWithStatus101) {
  TempDir dir;
  auto result =
      run_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "member-stop"}}));
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_THAT(result.stderr_text,
              ::testing::EndsWith("Opening file: \"" + (dir / "logs" / "missing" / "gps.log").string() +
                                  "\": No such file or directory (os error 2)\n"));
}

TEST(StartUp, ALogFolderThatCannotBeCreatedStopsWithStatus101) {
  TempDir dir;
  // A plain file stands where a parent folder is needed, so creating the log folder below it fails
  // with error 20 whatever rights the test's user has.
  write_file(dir / "file", "");
  auto result = run_process(probe(), probe_env({{"log_folder", (dir / "file" / "logs").string()}}));
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_THAT(result.stderr_text, ::testing::EndsWith("Creating log folder: Not a directory (os error 20)\n"));
}

// Uses the second build of the probe, which has the check switched on. The left side is the
// version the probe was built to report and the right side that of the library.
TEST(VersionCheck, AnotherLibraryVersionStopsWithStatus101NamingBothVersions) {
  TempDir dir;
  auto result =
      run_process(built_program("vardel_shared/shell_probe_old"), probe_env({{"log_folder", (dir / "logs").string()}}));
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.stderr_text, "assertion `left == right` failed\n  left: \"2026.2.0\"\n right: \"2026.3.1\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));  // before anything else
}

struct ReportCase {
  const char* name;
  bool debug_form;
  // A log_folder given here would be overwritten, since the test sets that key after copying the
  // map.
  std::map<std::string, std::string> env;  // log_folder is added
  int status;
  std::string stderr_end;             // the end of standard error
  // An empty text is a third state: main.log exists but holds no ERROR line, as after a stop.
  std::optional<std::string> logged;  // main.log's ERROR message; nullopt: no main.log at all
};

class ReportForms : public ::testing::TestWithParam<ReportCase> {};

// Checks one ending from three sides: the status, the end of standard error and the log. Only the
// end of standard error is compared, because lines from the start-up may come before it.
TEST_P(ReportForms, LastLinesStatusAndLog) {
  const ReportCase& c = GetParam();
  TempDir dir;
  auto env = c.env;
  env["log_folder"] = (dir / "logs").string();
  ProcessOptions opts = probe_env(env);
  if (c.debug_form) opts.args = {"debug-form"};
  auto result = run_process(probe(), opts);
  EXPECT_EQ(result.exit_status, c.status) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, ::testing::EndsWith(c.stderr_end));
  if (!c.logged) {
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
    // Without a log file there is nothing more to read, so the test ends here for errors that come
    // before logging starts.
    return;
  }
  const std::string main_log = read_file(dir / "logs" / "main.log");
  if (c.logged->empty()) {
    EXPECT_EQ(count_of(main_log, " ERROR "), 0u) << main_log;
  } else {
    EXPECT_EQ(count_of(main_log, " ERROR "), 1u) << main_log;
    // Being the last line also shows that the message was written out before the process ended and
    // that no member logged after it.
    EXPECT_THAT(main_log, ::testing::EndsWith(": " + *c.logged + "\n"));
  }
}

// The display text of the probe's Redis error, which must match the probe word for word. The
// DebugForm row spells out its own text because the debug form wraps the message in Io(...).
const std::string kReset = "RedisError: Connection reset by peer (os error 104)";

// A single cause is printed without a number, while three are numbered from 0, the outermost
// first: the context added last is the headline and the original error is number 2. In the debug
// form standard error shows variant(inner), but the log keeps the display text. An error that is
// not a ProbeError falls back to the chain, and a stop reads the same in both forms. Most expected
// ends begin with a newline to show that the report starts its own line; a configuration error is
// the first output, so its rows have none.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportForms,
    ::testing::Values(
        ReportCase{"ChainWithOneCause",
                   false,
                   {{"probe_mode", "fail"}},
                   1,
                   "\nError: Invalidations watcher failed\n\nCaused by:\n    RecvError: channel closed\n",
                   "Invalidations watcher failed"},
        ReportCase{"ChainWithThreeCauses",
                   false,
                   {{"probe_mode", "fail-chain3"}},
                   1,
                   "\nError: Weight processor failed\n\nCaused by:\n    0: Weight processor tick\n    1: Reading "
                   "WEIGHT_CART\n    2: " +
                       kReset + "\n",
                   "Weight processor failed"},
        ReportCase{"DebugForm",
                   true,
                   {{"probe_mode", "fail-typed"}},
                   1,
                   "\nError: ParameterStoreError(RedisError(Io(Connection reset by peer (os error 104))))\n",
                   "ParameterStoreError: " + kReset},
        ReportCase{"TypedErrorInTheChainFormShowsItsDisplayText",
                   false,
                   {{"probe_mode", "fail-typed"}},
                   1,
                   "\nError: ParameterStoreError: " + kReset + "\n",
                   "ParameterStoreError: " + kReset},
        ReportCase{"DebugFormWithoutItsErrorFallsBackToTheChain",
                   true,
                   {{"probe_mode", "fail"}},
                   1,
                   "\nError: Invalidations watcher failed\n\nCaused by:\n    RecvError: channel closed\n",
                   "Invalidations watcher failed"},
        ReportCase{"ConfigurationErrorInTheChainForm",
                   false,
                   {{"service_log_mode", "2"}},
                   1,
                   "Error: invalid value \"2\" for key `service_log_mode`: expected 0 or 1\n",
                   std::nullopt},
        ReportCase{"ConfigurationErrorInTheDebugForm",
                   true,
                   {{"EXTRA_LOGS", "[can,mcu]"}},
                   1,
                   "Error: ConfigurationError(invalid value \"[can,mcu]\" for key `extra_logs`: expected one text of "
                   "names separated by commas, not a bracketed list)\n",
                   std::nullopt},
        ReportCase{"StopInTheChainForm",
                   false,
                   {{"probe_mode", "connect-stop"}},
                   101,
                   "\nUnable to initialize connection with Redis... is the container running?: RedisError(Io)\n",
                   ""},
        ReportCase{"StopInTheDebugForm",
                   true,
                   {{"probe_mode", "connect-stop"}},
                   101,
                   "\nUnable to initialize connection with Redis... is the container running?: RedisError(Io)\n",
                   ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Told to end, a program still ends by the signal, and first writes the counts the repeat rule held
// back and ends the tools it started (before, both went with the process: the counts were lost, and
// a program that had not asked for it left its tools running).
class TerminationSignal : public ::testing::TestWithParam<int> {};

// The probe logs its five warnings before it starts the tool, so a written process id means that
// the counts are already held. The shell replaces itself with sleep by exec, so the id in the file
// is that of the sleeping tool itself.
TEST_P(TerminationSignal, EndsByItAfterWritingHeldCountsAndEndingItsTools) {
  TempDir dir;
  // The probe puts this path between single quotes in a shell command, so it must not contain one.
  const auto pid_file = dir / "tool.pid";
  auto running = start_process(probe(), probe_env({{"log_folder", (dir / "logs").string()},
                                                   {"probe_mode", "held-counts"},
                                                   {"probe_file", pid_file.string()}}));
  // Waits for a whole id and not just for the file, which the shell creates before it writes to
  // it. This is an ASSERT because the next line takes the first id and needs one to be there.
  ASSERT_TRUE(eventually([&] { return pids_in(pid_file).size() == 1; }, std::chrono::seconds(30)))
      << running->stderr_so_far();
  const pid_t tool = pids_in(pid_file).front();
  // The log's writer thread may not have written the first line yet when the tool has started.
  const auto main_log_text = [&] { return read_file(dir / "logs" / "main.log"); };
  EXPECT_TRUE(eventually([&] { return count_of(main_log_text(), "held warning") >= 1; }, std::chrono::seconds(30)));
  // Read before the signal is sent, because the line with the held count also contains "held
  // warning" and would make the number two.
  const std::string before = main_log_text();
  EXPECT_EQ(count_of(before, "held warning"), 1u) << before;  // the rest are held as a count

  running->send_signal(GetParam());
  const auto ended = running->wait();
  EXPECT_EQ(ended.signal, GetParam());
  // A process ended by a signal has no exit status, so a program that caught the signal and then
  // returned a code of its own would fail here.
  EXPECT_FALSE(ended.exit_status.has_value());
  const std::string main_log = main_log_text();
  // Five warnings less the one written leave four. The text stops before the length of time, which
  // differs from run to run.
  EXPECT_THAT(main_log, HasSubstr("held warning (repeated 4 times in the last ")) << main_log;
  EXPECT_THAT(main_log, HasSubstr("held write")) << main_log;
  // The tool may take a moment to go, so this polls. It would sleep for 600 seconds if left alone,
  // so it cannot have ended by itself within these 10.
  EXPECT_TRUE(eventually([&] { return !process_alive(tool); }, std::chrono::seconds(10))) << "tool " << tool;
  // Clears up after a failed check, so that the sleeping tool does not outlive the test.
  if (process_alive(tool)) ::kill(tool, SIGKILL);
}

// What a program writes before it ends has a time bound: one stuck there (a Redis that does not
// answer) still ends by the signal, about a second later.
TEST(TerminationSignalBound, AProgramStuckWritingWhatItHoldsStillEnds) {
  TempDir dir;
  auto running =
      start_process(probe(), probe_env({{"log_folder", (dir / "logs").string()}, {"probe_mode", "stuck-at-end"}}));
  // A tick shows that the members are running, so the signal meets a fully started program. The
  // log does not exist at first, which is why this does not use the plain read_file of the later
  // check.
  ASSERT_TRUE(eventually([&] { return count_of(read_or_empty(dir / "logs" / "main.log"), "tick") >= 1; },
                         std::chrono::seconds(30)))
      << running->stderr_so_far();
  // Taken before the signal is sent, so the printed time covers the whole ending. It is only
  // printed: what the test enforces is the 30 second limit of the wait below.
  const auto signalled = std::chrono::steady_clock::now();
  running->send_signal(SIGTERM);
  const auto ended = running->wait(std::chrono::seconds(30));
  std::cout
      << "ended "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
      << " ms after SIGTERM\n";
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, SIGTERM);
  // The probe logs this text only after a timer set to the latest possible time, so its absence
  // shows that the program was ended while still waiting there.
  EXPECT_THAT(read_file(dir / "logs" / "main.log"), Not(HasSubstr("held write")));
}

// The name is chosen by one comparison, so a third signal added here would also be called "Int"
// and clash; it would need a name of its own.
INSTANTIATE_TEST_SUITE_P(Shell, TerminationSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) { return std::string(param_info.param == SIGTERM ? "Term" : "Int"); });

}  // namespace shell_program_test
