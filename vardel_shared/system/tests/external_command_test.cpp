// labels: unit commands
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reloadable_log/repeat.hpp"
#include "system/external_command.hpp"
#include "testing/log_capture.hpp"
#include "testing/program_output.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "text/utf8.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace external_command_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vardel::testing::LogCapture;
using vardel::testing::run_to_completion;
using vardel::testing::TempDir;
using vardel::utils::IoError;
using vardel::utils::IoErrorKind;
using vardel::utils::sh_command;
using vardel::utils::sh_command_monitor;
using vardel::utils::sh_command_streaming;

namespace {

using Args = std::vector<std::string>;

std::expected<std::string, IoError> run_sh(const std::string& script,
                                           std::optional<std::filesystem::path> dir = std::nullopt) {
  return run_to_completion(sh_command("sh", Args{"-c", script}, std::move(dir)));
}

struct Streamed {
  std::vector<std::string> lines;
  std::expected<void, IoError> result;
};

Streamed stream_sh(const std::string& script) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto result = run_to_completion(sh_command_streaming("sh", Args{"-c", script}, std::nullopt,
                                                       [lines](std::string_view line) { lines->emplace_back(line); }));
  return {*lines, result};
}

// True when no process with this pid is running any more (gone, or a zombie awaiting its reaper).
bool not_running(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

}  // namespace

TEST(ShCommand, ReturnsStandardOutputWithoutFinalLineBreak) {
  auto out = run_to_completion(sh_command("printf", Args{"a\\nb"}));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, "a\nb");
}

TEST(ShCommand, AbsentArgumentsAndWorkingFolder) {
  TempDir dir;
  auto out = run_to_completion(sh_command("pwd", std::nullopt, dir.path()));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, std::filesystem::canonical(dir.path()).string() + "\n");
  // Arguments are separate texts: no shell expands or splits them.
  auto echoed = run_to_completion(sh_command("printf", Args{"%s|", "$HOME", "two words", "*"}));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "$HOME|two words|*|");
}

TEST(ShCommand, NonZeroExitCarriesStatusStdoutThenStderr) {
  auto out = run_sh("printf out; printf err >&2; exit 2");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(out.error().display(), "Command returned exit status: 2 with output: outerr");

  auto killed = run_sh("printf partial; kill -9 $$");
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().display(), "Command returned signal: 9 (SIGKILL) with output: partial");
}

TEST(ShCommand, MaskRewritesTheLoggedArgumentsAndTheFailureButNotTheOutput) {
  const auto mask = [](std::string_view text) {
    std::string out(text);
    for (std::size_t at; (at = out.find("hunter2")) != std::string::npos;) out.replace(at, 7, "***");
    return out;
  };
  LogCapture log;
  auto ok = run_to_completion(sh_command("sh", Args{"-c", "printf hunter2", "hunter2"}, std::nullopt, mask));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "hunter2");  // the caller gets the output as it is
  auto failed = run_to_completion(
      sh_command("sh", Args{"-c", "printf 'pw hunter2'; echo ' hunter2' >&2; exit 4"}, std::nullopt, mask));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Command returned exit status: 4 with output: pw *** ***\n");
  EXPECT_TRUE(log.contains(vardel::log::Level::Debug, "utils::io",
                           "Command returned exit status: 4 with output: pw *** ***\n"));
  for (const auto& event : log.events()) EXPECT_THAT(event.message, Not(HasSubstr("hunter2"))) << event.message;
}

TEST(ShCommand, ProgramThatCannotStartFailsWithTheSystemError) {
  auto missing = run_to_completion(sh_command("vardel-no-such-program-here"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  TempDir dir;
  auto bad_dir = run_to_completion(sh_command("true", std::nullopt, dir.path() / "missing"));
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().kind(), IoErrorKind::NotFound);

  vardel::testing::write_file(dir.path() / "not-executable", "#!/bin/sh\necho hi\n");
  auto denied = run_to_completion(sh_command((dir.path() / "not-executable").string()));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), IoErrorKind::PermissionDenied);
}

TEST(ShCommand, InvalidUtf8IsReplaced) {
  auto out = run_sh("printf 'ok\\377\\n'");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok\xEF\xBF\xBD\n");
}

TEST(ShCommand, MegabyteOnStderrDoesNotDeadlock) {
  auto out = run_sh("head -c 1000000 /dev/zero | tr '\\000' e >&2; head -c 300000 /dev/zero | tr '\\000' o; exit 3");
  ASSERT_FALSE(out.has_value());
  const std::string expected =
      "Command returned exit status: 3 with output: " + std::string(300000, 'o') + std::string(1000000, 'e');
  EXPECT_EQ(out.error().display(), expected);
}

TEST(ShCommand, OutputLimits) {
  using vardel::utils::kMaxCommandOutputBytes;
  using vardel::utils::kMaxCommandStderrBytes;
  // Standard output past its limit fails the call (and stops the child).
  auto too_much = run_sh("head -c " + std::to_string(kMaxCommandOutputBytes + 1) + " /dev/zero; sleep 120");
  ASSERT_FALSE(too_much.has_value());
  EXPECT_EQ(too_much.error().kind(), IoErrorKind::InvalidData);
  auto at_limit = run_sh("head -c " + std::to_string(kMaxCommandOutputBytes) + " /dev/zero | tr '\\000' x");
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxCommandOutputBytes);
  // Standard error past its limit is read to the end but only its start is kept for the message.
  auto noisy =
      run_sh("head -c " + std::to_string(kMaxCommandStderrBytes + 1000) + " /dev/zero | tr '\\000' e >&2; exit 1");
  ASSERT_FALSE(noisy.has_value());
  EXPECT_EQ(noisy.error().display(),
            "Command returned exit status: 1 with output: " + std::string(kMaxCommandStderrBytes, 'e'));
}

TEST(ShCommandStreaming, CallsOnLinePerLineIncludingTheUnterminatedLast) {
  auto streamed = stream_sh("printf 'a\\nb'");
  ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().display();
  EXPECT_EQ(streamed.lines, (std::vector<std::string>{"a", "b"}));

  auto crlf = stream_sh("printf 'one\\r\\n\\ntwo\\r\\n'");
  ASSERT_TRUE(crlf.result.has_value());
  EXPECT_EQ(crlf.lines, (std::vector<std::string>{"one", "", "two"}));
}

TEST(ShCommandStreaming, NonZeroExitCarriesStatusAndStderrOnly) {
  auto streamed = stream_sh("echo shown; echo bad >&2; exit 2");
  ASSERT_FALSE(streamed.result.has_value());
  EXPECT_EQ(streamed.lines, (std::vector<std::string>{"shown"}));
  EXPECT_EQ(streamed.result.error().display(), "Command returned exit status: 2 with output: bad\n");

  auto missing = run_to_completion(sh_command_streaming("vardel-no-such-program-here", std::nullopt, std::nullopt, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(ShCommandStreaming, MegabyteOnStderrWhileStreamingDoesNotDeadlock) {
  auto streamed = stream_sh("echo first; head -c 1000000 /dev/zero | tr '\\000' e >&2; echo last");
  ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().display().substr(0, 200);
  EXPECT_EQ(streamed.lines, (std::vector<std::string>{"first", "last"}));
}

TEST(ShCommandStreaming, InvalidUtf8KillsAndReapsTheChildAndItsChildren) {
  TempDir dir;
  const auto pid_file = dir.path() / "pids";
  // The script starts a grandchild, reports both pids, then prints a line that is not UTF-8 and
  // would go on for a long time if nobody stopped it.
  const std::string script =
      "sleep 120 & echo $$ $! > '" + pid_file.string() + "'; printf 'fine\\n\\377bad\\n'; sleep 120; echo never";
  const auto start = std::chrono::steady_clock::now();
  auto streamed = stream_sh(script);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_FALSE(streamed.result.has_value());
  EXPECT_EQ(streamed.result.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(streamed.lines, (std::vector<std::string>{"fine"}));

  std::ifstream in(pid_file);
  pid_t child = -1, grandchild = -1;
  in >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(not_running(child));
  EXPECT_TRUE(not_running(grandchild));
}

namespace {

// Streams the script's output while a 1.5 s timer runs; gives the index of the winner.
asio::awaitable<int> stream_racing_a_timer(std::string script, std::shared_ptr<std::vector<std::string>> sink) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
  Args args;  // (g++ 12 cannot build an initializer list inside a coroutine)
  args.push_back("-c");
  args.push_back(script);
  vardel::utils::LineCallback on_line = [sink](std::string_view l) { sink->emplace_back(l); };
  auto streaming = sh_command_streaming("sh", std::move(args), std::nullopt, std::move(on_line));
  auto winner = co_await (std::move(streaming) || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(winner.index());
}

asio::awaitable<int> monitor_first_line_then_drop(std::string pid_file) {
  Args args;
  args.push_back("-c");
  args.push_back("echo $$ > '" + pid_file + "'; echo up; exec sleep 120");
  auto started = co_await sh_command_monitor("sh", std::move(args), "");
  if (!started) co_return -1;
  auto line = co_await started->lines.receive();
  co_return line == std::optional<std::string>("up\n") ? 1 : 0;
  // `started`, and with it the child, goes out of scope here.
}

}  // namespace

TEST(ShCommandStreaming, CallerGivingUpKillsAndReapsTheChild) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const std::string script = "echo $$ > '" + pid_file.string() + "'; echo started; exec sleep 120";
  auto lines = std::make_shared<std::vector<std::string>>();
  EXPECT_EQ(run_to_completion(stream_racing_a_timer(script, lines)), 1);
  EXPECT_EQ(*lines, (std::vector<std::string>{"started"}));
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(not_running(child));
}

namespace {

// Runs the script with sh_command while a 1.5 s timer runs; gives the index of the winner.
asio::awaitable<int> command_racing_a_timer(std::string script) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
  Args args;
  args.push_back("-c");
  args.push_back(script);
  auto winner = co_await (sh_command("sh", std::move(args)) || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(winner.index());
}

}  // namespace

// A program that exits and leaves a child holding its output: the call waits for the end of the
// output, and when its caller gives up, that child is ended too, although its parent is long gone.
TEST(ShCommand, CallerGivingUpAfterTheProgramExitedEndsWhatItLeftRunning) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const std::string script = "sleep 120 & echo $! > '" + pid_file.string() + "'; echo started; exit 0";
  EXPECT_EQ(run_to_completion(command_racing_a_timer(script)), 1);
  const pid_t left = read_pid(pid_file);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(not_running(left));
  if (!not_running(left)) ::kill(left, SIGKILL);
}

// A query that must leave nothing behind: once the program has exited, the rest of its group ends
// with it and the call returns what the program printed, at once rather than at its caller's limit.
TEST(ShCommand, LeftoversEndedAtExitLetTheCallReturnAtOnce) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const std::string script = "sleep 120 & echo $! > '" + pid_file.string() + "'; echo answer; exit 0";
  const auto start = std::chrono::steady_clock::now();
  auto out = run_to_completion(sh_command("sh", Args{"-c", script}, std::nullopt, {},
                                          vardel::utils::CommandOptions{.end_leftovers_at_exit = true}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, "answer\n");
  const pid_t left = read_pid(pid_file);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(not_running(left));
}

TEST(ShCommandStreaming, OverlongLineIsAnError) {
  auto streamed = stream_sh("head -c 1100000 /dev/zero | tr '\\000' x");
  ASSERT_FALSE(streamed.result.has_value());
  EXPECT_EQ(streamed.result.error().kind(), IoErrorKind::InvalidData);
  EXPECT_TRUE(streamed.lines.empty());
}

namespace {

struct MonitorRun {
  std::vector<std::string> lines;
  std::string error;
  int exit_code = -1;
};

asio::awaitable<MonitorRun> monitor(std::string program, std::vector<std::string> args, std::string input) {
  MonitorRun run;
  auto started = co_await sh_command_monitor(std::move(program), std::move(args), std::move(input));
  if (!started) {
    run.error = started.error().display();
    co_return run;
  }
  auto written = co_await std::move(started->write_input);
  if (!written) run.error = written.error().display();
  while (auto line = co_await started->lines.receive()) run.lines.push_back(*line);
  auto status = co_await started->child.wait();
  if (status && status->code()) run.exit_code = *status->code();
  co_return run;
}

}  // namespace

TEST(ShCommandMonitor, DeliversLinesWithTheirBreaksAndWritesInput) {
  auto run = run_to_completion(monitor("cat", {}, "x\ny\r\nlast"));
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.lines, (std::vector<std::string>{"x\n", "y\r\n", "last"}));
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ShCommandMonitor, ProgramThatCannotStartIsAnErrorForTheCaller) {
  auto run = run_to_completion(monitor("vardel-no-such-program-here", {"-t", "monitor"}, ""));
  EXPECT_EQ(run.error, "No such file or directory (os error 2)");
  EXPECT_TRUE(run.lines.empty());
}

TEST(ShCommandMonitor, ProgramThatStopsReadingFailsTheWriteOnly) {
  // The child exits without reading its input: the write fails with a broken pipe instead of the
  // signal ending this program.
  auto run = run_to_completion(monitor("sh", {"-c", "echo bye"}, std::string(4 * 1024 * 1024, 'i')));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"bye\n"}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.error, HasSubstr("Broken pipe"));
}

TEST(ShCommandMonitor, DroppingTheChildKillsIt) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  EXPECT_EQ(run_to_completion(monitor_first_line_then_drop(pid_file.string())), 1);
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(not_running(child));
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  using vardel::utils::is_valid_utf8;
  using vardel::utils::utf8_lossy;
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "A"),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two invalid bytes, two replacements
  EXPECT_EQ(vardel::utils::debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

namespace {

// Starts a monitor that leaves a child of its own, then ends every child of this process as a
// program told to end does; gives the monitor's line.
asio::awaitable<std::optional<std::string>> monitor_then_end_all(std::string pid_file) {
  Args args;
  args.push_back("-c");
  args.push_back("sleep 120 & echo $$ $! > '" + pid_file + "'; echo up; exec sleep 120");
  auto started = co_await sh_command_monitor("sh", std::move(args), "");
  if (!started) co_return std::nullopt;
  auto line = co_await started->lines.receive();
  vardel::utils::end_child_processes();
  // Both ended: the output closes, and the monitor's end is at hand.
  while (co_await started->lines.receive()) {
  }
  co_return line;
}

asio::awaitable<std::string> monitor_read_failure(std::string script) {
  Args args;
  args.push_back("-c");
  args.push_back(script);
  auto started = co_await sh_command_monitor("sh", std::move(args), "");
  if (!started) co_return "not started";
  std::size_t lines = 0;
  while (co_await started->lines.receive()) ++lines;
  std::string out = std::to_string(lines) + " lines; ";
  out += *started->read_failure ? (*started->read_failure)->display() : "end of output";
  started->child.kill();
  co_return out;
}

}  // namespace

TEST(ShCommandMonitor, EndingEveryChildEndsTheMonitorAndWhatItStarted) {
  TempDir dir;
  const auto pid_file = dir.path() / "pids";
  EXPECT_EQ(run_to_completion(monitor_then_end_all(pid_file.string())), std::optional<std::string>("up\n"));
  std::ifstream in(pid_file);
  pid_t monitor = -1, child = -1;
  in >> monitor >> child;
  ASSERT_GT(monitor, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(not_running(monitor));
  EXPECT_TRUE(not_running(child));
}

TEST(ShCommandMonitor, WhyTheReadingStoppedIsKept) {
  EXPECT_EQ(run_to_completion(monitor_read_failure("echo one; echo two")), "2 lines; end of output");
  EXPECT_EQ(run_to_completion(monitor_read_failure("echo one; head -c 1100000 /dev/zero | tr '\\000' x; sleep 120")),
            "1 lines; Command output line exceeds 1048576 bytes");
}

// A program killed outright (SIGKILL) cannot end its children: they end with the thread that
// started them. Here that thread ends while the child it started is left running on purpose.
TEST(ShCommandMonitor, ChildEndsWithTheThreadThatStartedIt) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  std::thread starter([&] {
    auto started = run_to_completion([](std::string file) -> asio::awaitable<bool> {
      Args args;
      args.push_back("-c");
      args.push_back("echo $$ > '" + file + "'; exec sleep 120");
      auto monitor = co_await sh_command_monitor("sh", std::move(args), "");
      if (!monitor) co_return false;
      // Neither ended nor reaped by its owner: as if the program had been killed (kept reachable,
      // so that the leak check does not count it).
      [[maybe_unused]] static vardel::utils::MonitoredCommand* kept = nullptr;
      kept = new vardel::utils::MonitoredCommand(std::move(*monitor));
      co_return true;
    }(pid_file.string()));
    EXPECT_TRUE(started);
    ASSERT_TRUE(vardel::testing::eventually([&] { return read_pid(pid_file) > 0; }, 10s));
  });
  starter.join();
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(not_running(child));
}


namespace {

// Reads the monitored program's output to its end, then waits (bounded) for `last` in the log: its
// standard error is read beside its output.
asio::awaitable<std::vector<std::string>> monitor_to_the_end(std::string script, const LogCapture& log,
                                                             std::string last) {
  Args args;
  args.push_back("-c");
  args.push_back(std::move(script));
  std::vector<std::string> lines;
  auto started = co_await sh_command_monitor("sh", std::move(args), "");
  if (!started) co_return lines;
  (void)co_await std::move(started->write_input);
  while (auto line = co_await started->lines.receive()) lines.push_back(std::move(*line));
  (void)co_await started->child.wait();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !log.contains(vardel::log::Level::Warn, "utils::io", last); ++i) {
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return lines;
}

}  // namespace

// A monitored program's standard error goes to the log under the repeat rule of one site, not to
// this program's own standard error: a flood of it costs a line or two, every line still counted.
TEST(ShCommandMonitor, StandardErrorReachesTheLogUnderTheRepeatRule) {
  TempDir dir;
  const auto err_file = dir.path() / "stderr";
  LogCapture log(vardel::log::Level::Info);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  {
    std::ofstream(err_file.string()) << "";
    const int to_file = ::open(err_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(to_file, 0);
    ::dup2(to_file, 2);
    ::close(to_file);
  }
  const auto lines = run_to_completion(monitor_to_the_end(
      "i=0; while [ $i -lt 2000 ]; do i=$((i+1)); echo \"warning: retry $i\" >&2; done; echo 'Error: SIM gone' >&2; "
      "echo out",
      log, "sh (standard error): Error: SIM gone"));
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(lines, std::vector<std::string>{"out\n"});
  // This program's own standard error has only the log's lines (a test has no log outputs: the log
  // falls back to it), none of the child's.
  std::istringstream written(vardel::testing::read_file(err_file));
  std::size_t lines_written = 0;
  for (std::string line; std::getline(written, line); ++lines_written) {
    EXPECT_THAT(line, StartsWith(" WARN utils::io: sh (standard error): "));
  }
  EXPECT_LE(lines_written, vardel::log::kRepeatTexts + 1);
  // The first few as worded, another error at once, the rest counted.
  EXPECT_EQ(log.tally(vardel::log::Level::Warn, "utils::io", "sh (standard error): warning: retry ").written,
            vardel::log::kRepeatTexts);
  EXPECT_TRUE(log.contains(vardel::log::Level::Warn, "utils::io", "sh (standard error): Error: SIM gone"));
  vardel::log::flush_repeated_lines();
  EXPECT_EQ(log.tally(vardel::log::Level::Warn, "utils::io", "sh (standard error): warning: retry ").occurrences(),
            2000u);
}

}  // namespace external_command_test
