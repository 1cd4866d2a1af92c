// labels: program logging
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace log_program_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the probe program as a child process and checks its exit status, its two output streams and
// the files in a temporary log folder. A test describes what the child does as a list of steps,
// and most tests read the results after it has ended. Tests that act on a running child wait for
// "ready" on standard error, change files, send SIGHUP, and rely on a "wait-hups" step to hold the
// child until the signal is handled. The filter texts expected here start from the base directives
// below.
const std::string kBase = "info,database::orm=warn,database::sql=warn";
// Matches a UTC stamp with six fraction digits. MatchesRegex compares the whole line, so patterns
// built on this must also cover the rest of it.
const std::string kStampPattern = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

std::filesystem::path probe() { return built_program("vardel_shared/reloadable_log_probe"); }

// The order of the arguments is the probe's own: folder, extra logs or "-", service mode as 1 or
// 0, then the steps.
ProcessOptions probe_options(const std::filesystem::path& folder, const std::string& extra, bool service,
                             std::vector<std::string> steps) {
  ProcessOptions opts;
  opts.args = {folder.string(), extra, service ? "1" : "0"};
  opts.args.insert(opts.args.end(), steps.begin(), steps.end());
  // The variable sets the filter of standard output in service mode, so a value from the tester's
  // environment would change the results.
  opts.unset_env = {"VARDEL_LOG"};
  return opts;
}

// The full standard error of a start without notes. Notes on bad directives come between the first
// and second line, so the filter file tests build their own text.
std::string set_up_lines(const std::filesystem::path& folder, const std::string& filter, const std::string& extra) {
  return "Log folder: " + folder.string() + "\nLog filter: " + filter + "\nExtra logs: " + extra + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a break still counts; pos then ends up past the end and stops the loop.
    // Empty text gives no lines.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The message part of text lines ("... <target>: <file>:<line>: <message>"), in order.
std::vector<std::string> messages_of(const std::string& text) {
  // Cuts at the last ": ", so a message used with this helper must not contain one itself. It also
  // works on standard output, whose lines have no file and line number.
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) out.push_back(line.substr(line.rfind(": ") + 2));
  return out;
}

}  // namespace

// One filter file with what must follow from it. The messages are listed in the order in which the
// steps log them.
struct FilterFileCase {
  const char* name;
  std::string file;
  std::string filter_text;
  std::vector<std::string> in_main_log;
  std::string extra_stderr;  // notes printed before "Log filter: "
};

class FilterFileAtStart : public ::testing::TestWithParam<FilterFileCase> {};

TEST_P(FilterFileAtStart, IsCleanedAppendedToTheBaseAndApplied) {
  TempDir dir;
  auto folder = dir / "logs";
  // The folder and filter file must exist before the program starts, since this test has no
  // reload.
  std::filesystem::create_directories(folder);
  write_file(folder / "main.log.filter", GetParam().file);
  // The seven events probe both sides of a limit: a at debug and trace, a child of b,
  // database::orm around the base's warn, and an unnamed target around the default.
  auto result =
      run_process(probe(), probe_options(folder, "-", false,
                                         {"emit|DEBUG|a|a debug", "emit|TRACE|b::x|b trace", "emit|TRACE|a|a trace",
                                          "emit|INFO|database::orm|orm info", "emit|WARN|database::orm|orm warn",
                                          "emit|DEBUG|other|other debug", "emit|INFO|other|other info"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "Log folder: " + folder.string() + "\n" + GetParam().extra_stderr +
                                    "Log filter: " + GetParam().filter_text + "\nExtra logs: []\n");
  // Compares the whole list, so an event that should have been filtered out fails the test too.
  EXPECT_EQ(messages_of(read_file(folder / "main.log")), GetParam().in_main_log);
}

// In the overriding case the base is followed by "debug,database::orm=info,": the default becomes
// debug and orm becomes info, so "other debug" and "orm info" get through while both trace events
// stay out.
INSTANTIATE_TEST_SUITE_P(
    Examples, FilterFileAtStart,
    ::testing::Values(FilterFileCase{"TwoLinesEachEnded",
                                     "a=debug\nb=trace\n",
                                     kBase + ",a=debug,b=trace",
                                     {"a debug", "b trace", "orm warn", "other info"},
                                     ""},
                      FilterFileCase{"CommentBlankLineAndUnendedLastLine",
                                     "a=debug  # chatty\n\nb=trace",
                                     kBase + ",a=debug,b=trace",
                                     {"a debug", "b trace", "orm warn", "other info"},
                                     ""},
                      FilterFileCase{
                          "OnlyACommentEqualsTheBase", "# nothing here", kBase, {"orm warn", "other info"}, ""},
                      FilterFileCase{"OverridesTheBase",
                                     "debug\ndatabase::orm=info\n",
                                     "debug,database::orm=info,database::sql=warn",
                                     {"a debug", "orm info", "orm warn", "other debug", "other info"},
                                     ""},
                      FilterFileCase{"BadDirectiveSkippedWithANote",
                                     "a=debug\nb=loud\n",
                                     kBase + ",a=debug",
                                     {"a debug", "orm warn", "other info"},
                                     "ignoring `b=loud`: invalid level\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FilterReload, UnchangedFilePrintsNothingAndADeletedFileGoesBackToTheBase) {
  TempDir dir;
  auto folder = dir / "logs";
  std::filesystem::create_directories(folder);
  write_file(folder / "main.log.filter", "a=debug\n");
  // A "hup" step waits until the reloader has handled the signal, so each mark is printed after
  // anything that reload had to say.
  auto result =
      run_process(probe(), probe_options(folder, "-", false,
                                         {"emit|DEBUG|a|one", "hup", "mark|after unchanged", "emit|DEBUG|a|two",
                                          "rm|" + (folder / "main.log.filter").string(), "hup", "mark|after deleted",
                                          "emit|DEBUG|a|three", "emit|INFO|a|four"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // Nothing stands before "after unchanged", so the first reload was silent. The second, after the
  // file was removed, prints the plain base.
  EXPECT_EQ(result.stderr_text, set_up_lines(folder, kBase + ",a=debug", "[]") +
                                    "after unchanged\nLog filter: " + kBase + "\nafter deleted\n");
  // "three" is missing because debug for target a went away with the file, while "four" passes at
  // the base's info.
  EXPECT_EQ(messages_of(read_file(folder / "main.log")), (std::vector<std::string>{"one", "two", "four"}));
}

TEST(FilterReload, AChangedFileSentByAnOutsideSighupTakesEffect) {
  TempDir dir;
  auto folder = dir / "logs";
  auto child = start_process(
      probe(),
      probe_options(folder, "-", false, {"emit|DEBUG|a|hidden", "mark|ready", "wait-hups|1", "emit|DEBUG|a|shown"}));
  // Wait for the mark before touching anything. A filter file written sooner could be read at
  // start, and a SIGHUP that arrives before a handler is set ends the process by default.
  ASSERT_TRUE(child->wait_for_output(
      [](const std::string&, const std::string& err) { return err.find("ready\n") != std::string::npos; }));
  write_file(folder / "main.log.filter", "a=debug\n");
  // Sent after the file is written, because the signal is what makes the child read it.
  child->send_signal(SIGHUP);
  auto result = child->wait();
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("ready\nLog filter: " + kBase + ",a=debug\n"));
  // "hidden" was logged under the base filter, and changing the filter later does not bring it
  // back.
  EXPECT_EQ(messages_of(read_file(folder / "main.log")), (std::vector<std::string>{"shown"}));
}

TEST(ExtraLogs, PrefixedEventsReachOnlyTheListedExtraLog) {
  TempDir dir;
  auto folder = dir / "logs";
  // ">canopen" begins with the listed name and goes to can.log as well, while ">other" matches
  // neither name. "plain" has no prefix and belongs to main.log and standard output.
  auto result = run_process(probe(), probe_options(folder, "can,gps", false,
                                                   {"emit|TRACE|>can|frame one", "emit|ERROR|>canopen|frame two",
                                                    "emit|INFO|>other|nowhere", "emit|INFO|app|plain"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, set_up_lines(folder, kBase, "[\"can\", \"gps\"]"));
  const auto can_lines = lines_of(read_file(folder / "can.log"));
  ASSERT_EQ(can_lines.size(), 2u);
  // Each line is a JSON document of its own, so the lines are parsed one at a time.
  const auto first = nlohmann::json::parse(can_lines[0]);
  EXPECT_EQ(first["level"], "TRACE");
  EXPECT_EQ(first["target"], ">can");
  EXPECT_EQ(first["fields"]["message"], "frame one");
  EXPECT_TRUE(first["timestamp"].is_string());
  EXPECT_TRUE(first["line_number"].is_number());
  const auto second = nlohmann::json::parse(can_lines[1]);
  EXPECT_EQ(second["level"], "ERROR");
  EXPECT_EQ(second["target"], ">canopen");
  // "gps" is listed too, but no event was sent to it, so its log has no lines.
  EXPECT_EQ(read_file(folder / "gps.log"), "");
  EXPECT_EQ(messages_of(read_file(folder / "main.log")), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(messages_of(result.stdout_text), (std::vector<std::string>{"plain"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "other.log"));
}

TEST(ExtraLogs, UnlistedNameGoesToNoFileAtAll) {
  TempDir dir;
  auto folder = dir / "logs";
  // ERROR is used to show that a high level does not send an unlisted prefixed event to some other
  // place.
  auto result = run_process(probe(), probe_options(folder, "-", false, {"emit|ERROR|>can|frame", "emit|INFO|app|x"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_FALSE(std::filesystem::exists(folder / "can.log"));
  EXPECT_THAT(read_file(folder / "main.log"), Not(HasSubstr("frame")));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("frame")));
}

TEST(ExtraLogs, NamesThatWouldLeaveTheLogFolderAreRefused) {
  TempDir dir;
  auto folder = dir / "logs";
  // Three names give one log: the first would lead to escape.log beside the log folder, and the
  // third repeats the second.
  auto result = run_process(probe(), probe_options(folder, "../escape,can,can", false, {"emit|ERROR|>can|frame"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("Ignoring extra log name \"../escape\": not a plain file name\n"));
  EXPECT_THAT(result.stderr_text, HasSubstr("Extra logs: [\"can\"]\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.log"));
  // One event gives one line, so the repeated name did not add a second output on the same file.
  EXPECT_EQ(lines_of(read_file(folder / "can.log")).size(), 1u);
  // The duplicate is dropped, and the operator is told why the list is shorter.
  const std::string warning = "Ignoring duplicate extra log name \"can\": it is listed more than once";
  const auto main_lines = lines_of(read_file(folder / "main.log"));
  // The warning is the one line in main.log; the prefixed error went to can.log. Unlike the
  // refused name, which is reported on standard error, the duplicate is reported through the log.
  ASSERT_EQ(main_lines.size(), 1u);
  EXPECT_THAT(main_lines[0], ::testing::EndsWith(warning));
  EXPECT_THAT(result.stdout_text, HasSubstr(" WARN reloadable_log: " + warning + "\n"));
}

TEST(ServiceMode, StandardOutputTakesWarnWithoutTimeStampsAndMainLogKeepsInfo) {
  TempDir dir;
  auto folder = dir / "logs";
  auto result = run_process(
      probe(), probe_options(folder, "-", true,
                             {"emit|INFO|app|info line", "emit|WARN|app|warn line", "emit|ERROR|>can|never"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // Compares the whole stream: no INFO line, no prefixed event, no stamp and no source location.
  EXPECT_EQ(result.stdout_text, " WARN app: warn line\n");
  const auto main_lines = lines_of(read_file(folder / "main.log"));
  ASSERT_EQ(main_lines.size(), 2u);
  // Two spaces follow the stamp: one separates it from the level, the other pads INFO to five
  // characters.
  EXPECT_THAT(main_lines[0],
              ::testing::MatchesRegex(kStampPattern + R"(  INFO app: .*log_probe\.cpp:[0-9]+: info line)"));
  EXPECT_THAT(main_lines[1],
              ::testing::MatchesRegex(kStampPattern + R"(  WARN app: .*log_probe\.cpp:[0-9]+: warn line)"));
}

TEST(ServiceMode, TheFilterVariableSetsStandardOutputAndAReloadDoesNotTouchIt) {
  TempDir dir;
  auto folder = dir / "logs";
  auto opts = probe_options(folder, "-", true,
                            {"emit|INFO|app|app info", "emit|INFO|other|other info", "emit|DEBUG|app|app debug", "hup",
                             "emit|DEBUG|app|app debug after"});
  // Drops the removal set up by probe_options(), so that the variable given on the next line is
  // the one setting for that name.
  opts.unset_env.clear();
  // No bare level is given, so "other" gets nothing on standard output, not even at INFO.
  opts.env["VARDEL_LOG"] = "app=info";
  std::filesystem::create_directories(folder);
  // Asks for more than the variable does, so the two outputs must differ: main.log takes app at
  // debug while standard output stays at info, before and after the signal.
  write_file(folder / "main.log.filter", "app=debug\n");
  auto result = run_process(probe(), opts);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, " INFO app: app info\n");
  EXPECT_EQ(messages_of(read_file(folder / "main.log")),
            (std::vector<std::string>{"app info", "other info", "app debug", "app debug after"}));
}

TEST(DefaultMode, StandardOutputSharesTheFilterAndCarriesTimeStamps) {
  TempDir dir;
  auto folder = dir / "logs";
  std::filesystem::create_directories(folder);
  write_file(folder / "main.log.filter", "app=debug\n");
  // Removing the file and reloading takes debug away from standard output as well, which shows
  // that it follows main.log's filter in this mode.
  auto result = run_process(probe(), probe_options(folder, "-", false,
                                                   {"emit|DEBUG|app|one", "rm|" + (folder / "main.log.filter").string(),
                                                    "hup", "emit|DEBUG|app|two", "emit|INFO|app|three"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const auto out = lines_of(result.stdout_text);
  ASSERT_EQ(out.size(), 2u);
  // The stamp is there as in main.log, but the target is followed directly by the message, without
  // file and line.
  EXPECT_THAT(out[0], ::testing::MatchesRegex(kStampPattern + " DEBUG app: one"));
  EXPECT_THAT(out[1], ::testing::EndsWith("  INFO app: three"));
}

TEST(Rotation, SighupAfterARenameMakesTheNextEventCreateANewMainLog) {
  TempDir dir;
  auto folder = dir / "logs";
  // The "flush" step comes before the mark, so both first lines are in the old files when the test
  // renames them.
  auto child = start_process(
      probe(), probe_options(folder, "can", false,
                             {"emit|INFO|app|before", "emit|TRACE|>can|frame before", "flush", "mark|ready",
                              "wait-hups|1", "emit|INFO|app|after", "emit|TRACE|>can|frame after"}));
  ASSERT_TRUE(child->wait_for_output(
      [](const std::string&, const std::string& err) { return err.find("ready\n") != std::string::npos; }));
  // A rename changes the name and not the open file: a descriptor the child holds still leads to
  // main.log.1, and new lines would go on landing there without the signal.
  std::filesystem::rename(folder / "main.log", folder / "main.log.1");
  std::filesystem::rename(folder / "can.log", folder / "can.log.1");
  child->send_signal(SIGHUP);
  auto result = child->wait();
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(messages_of(read_file(folder / "main.log.1")), (std::vector<std::string>{"before"}));
  // An exact match: "after" went to the new file alone, and nothing was copied over from the old
  // one.
  EXPECT_EQ(messages_of(read_file(folder / "main.log")), (std::vector<std::string>{"after"}));
  EXPECT_THAT(read_file(folder / "can.log.1"), HasSubstr("frame before"));
  EXPECT_THAT(read_file(folder / "can.log"), HasSubstr("frame after"));
  // One line, so the new can.log starts empty and holds just what came after the signal.
  EXPECT_EQ(lines_of(read_file(folder / "can.log")).size(), 1u);
}

TEST(FullQueue, LinesAreDroppedAndTheCallerNeverWaits) {
  // main.log is a pipe that nobody reads until the flood is over: the writer thread blocks on it, its
  // queue fills, and every further line must be dropped rather than hold up the program.
  TempDir dir;
  auto folder = dir / "logs";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "main.log").c_str(), 0600), 0);
  // Opened before the child starts. With O_NONBLOCK the open returns although nobody writes yet,
  // and with a reader in place the child's own open for writing does not block.
  int reader = ::open((folder / "main.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Must be well above what the queue and the pipe can hold, or nothing would be dropped. It is
  // the same number as in the step below.
  constexpr long kFlood = 300'000;
  // Service mode keeps the INFO flood off standard output, which takes WARN and above, so main.log
  // alone is under load.
  auto child = start_process(probe(), probe_options(folder, "-", true, {"flood|300000|INFO|app"}));
  // The result is stored and checked after the drain: failing here would leave the child blocked
  // on a full pipe.
  const bool flooded = child->wait_for_output(
      [](const std::string&, const std::string& err) { return err.find("flood done\n") != std::string::npos; },
      std::chrono::seconds(120));
  // Drain the pipe whatever happened, so that the child can end.
  ::fcntl(reader, F_SETFL, 0);
  std::string data;
  char buf[65536];
  for (;;) {
    // Reads block now that O_NONBLOCK is cleared. A result of 0 means the last writer has closed
    // the pipe, which is how the loop ends; a read interrupted by a signal is tried again.
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(reader);
  // Comes after the drain, because the child cannot finish while lines are still waiting for room
  // in the pipe.
  auto result = child->wait();
  ASSERT_TRUE(flooded) << "the flood did not finish while main.log was not read";
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const auto lines = lines_of(data);
  // The queue's 128,000 lines, plus what the writer had taken before it blocked (the pipe's buffer
  // and one batch).
  EXPECT_GE(lines.size(), 128'000u);
  // Leaves about 12,000 lines of room above the queue for what was already taken from it, still
  // far below the 300,000 logged.
  EXPECT_LT(lines.size(), 140'000u);
  EXPECT_LT(static_cast<long>(lines.size()), kFlood);
  // What was kept is the oldest lines, in order.
  EXPECT_THAT(lines.front(), ::testing::EndsWith("flood 000000"));
  // Index 127,999 is the 128,000th line. Since it carries its own index as its number, no line
  // before it was lost.
  EXPECT_THAT(lines[127'999], ::testing::EndsWith(fmt::format("flood {:06}", 127'999)));
}

// The counts of a filter's one passed target reach main.log: a count line goes out under the target
// and at the level of the lines it counts, which the filter passes
// as it passes those lines. Two rounds, so that counts fall due together as well as apart.
TEST(CountLines, TheCountsOfATargetReachMainLogThroughTheFilterThatPassesItsLines) {
  TempDir dir;
  const auto folder = dir / "logs";
  std::filesystem::create_directories(folder);
  // The default becomes warn, so INFO lines of "other", and counts made from them, must stay out
  // while those of "probe" pass.
  write_file(folder / "main.log.filter", "warn\nprobe=info\n");
  auto result =
      run_process(probe(), probe_options(folder, "-", false,
                                         {"window|100", "conditions|10|INFO|probe", "conditions|10|INFO|other",
                                          "sleep|150", "conditions|10|INFO|probe", "sleep|900", "flush"}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  const auto lines = lines_of(read_file(folder / "main.log"));
  std::uint64_t counted = 0;
  std::size_t written = 0;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    EXPECT_THAT(line, HasSubstr("  INFO probe: ")) << line;
    const auto message = line.substr(line.rfind(": ") + 2);
    const auto mark = message.find(" (repeated ");
    // A line without the mark is a condition in its first wording, and one with it is a count.
    if (mark == std::string::npos) {
      EXPECT_THAT(message, ::testing::AnyOf("condition a", "condition b"));
      ++written;
      continue;
    }
    // stoull stops at the first character that is no digit, so it reads the number right after the
    // mark. Counts are added up because the number of count lines they are spread over is not
    // fixed.
    counted += std::stoull(message.substr(mark + std::string_view(" (repeated ").size()));
  }
  // Each condition's first line as worded, and every repeat in a count that main.log got.
  EXPECT_EQ(written, 2u);
  // Two conditions logged ten times in each of two rounds make 40 events for "probe"; two were
  // written in full, which leaves 38.
  EXPECT_EQ(counted, 38u) << ::testing::PrintToString(lines);
}

TEST(SetUpFailure, ALogFolderThatCannotBeCreatedStopsWithStatus101) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The parent of this path is a regular file, so creating the folder fails with ENOTDIR, number
  // 20 on Linux.
  auto folder = dir / "file" / "logs";
  auto result = run_process(probe(), probe_options(folder, "-", false, {"emit|INFO|app|x"}));
  EXPECT_EQ(result.exit_status, 101);
  // An exact match: set-up stops before the filter and extra logs are printed, and no step runs.
  EXPECT_EQ(result.stderr_text,
            "Log folder: " + folder.string() + "\nCreating log folder: Not a directory (os error 20)\n");
}

TEST(SetUpFailure, AMainLogThatCannotBeOpenedStopsWithStatus101) {
  TempDir dir;
  auto folder = dir / "logs";
  std::filesystem::create_directories(folder / "main.log");  // a folder where the file should be
  // Needs no steps, since set-up fails before the first one would run.
  auto result = run_process(probe(), probe_options(folder, "-", false, {}));
  EXPECT_EQ(result.exit_status, 101);
  // Opening a folder for writing fails with EISDIR, number 21 on Linux. A part is matched, as
  // other set-up lines may stand before it.
  EXPECT_THAT(result.stderr_text,
              HasSubstr("Opening file: \"" + (folder / "main.log").string() + "\": Is a directory (os error 21)\n"));
}

}  // namespace log_program_test
