// labels: integration
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "reloadable_log/log.hpp"
#include "testing/fake_commands.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;

TEST(RedisServerFixture, AnswersPingAndStopsByPid) {
  RedisServer redis;
  EXPECT_EQ(redis.command({"PING"}), "+PONG\r\n");
  EXPECT_EQ(redis.command({"SET", "K", "\"v\""}), "+OK\r\n");
  EXPECT_EQ(redis.command({"GET", "K"}), "$3\r\n\"v\"\r\n");
  EXPECT_TRUE(std::filesystem::exists(redis.socket_path()));
  redis.kill();
  EXPECT_FALSE(redis.running());
  EXPECT_THROW(redis.command({"PING"}), std::runtime_error);
}

TEST(ProcessRunnerFixture, CapturesOutputStatusEnvAndFolder) {
  TempDir dir;
  ProcessOptions opts;
  opts.args = {"7", "one", "two words"};
  opts.env = {{"ECHO_CHILD_VAR", "hello"}};
  opts.working_directory = dir.path();
  opts.stdin_text = "line1\nline2\n";
  auto result = run_process(built_program("testing/testing_echo_child"), opts);
  ASSERT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.stdout_text, "arg:one\narg:two words\nvar:hello\ncwd:" + dir.path().string() +
                                    "\nin:line1\nin:line2\n");
  EXPECT_EQ(result.stderr_text, "to stderr\n");
}

TEST(ProcessRunnerFixture, SignalsAndTimeouts) {
  auto child = start_process(built_program("testing/testing_echo_child"), {.args = {"0", "wait-for-signal"}});
  ASSERT_TRUE(child->wait_for_output([](const std::string& out, const std::string&) { return out == "ready\n"; }));
  child->send_signal(SIGTERM);
  auto result = child->wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(result.exit_status.has_value());

  auto stuck = start_process(built_program("testing/testing_echo_child"), {.args = {"0", "wait-for-signal"}});
  auto timed = stuck->wait(std::chrono::milliseconds(200));
  EXPECT_TRUE(timed.timed_out);
  EXPECT_EQ(timed.signal, SIGKILL);
}

// The times the calling thread slept and was woken (each look of a poll is one).
long wakes_of_this_thread() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Waiting is not polling: a wait for a child's end sleeps until that end (a look every 5 ms woke the
// test some 400 times in two seconds, hundreds of children a test), and a wait for a sign looks less
// often the longer it lasts (every 10 ms, 200 looks in two seconds, while the programs it waits on
// want the core). On a loaded machine both only take fewer looks.
TEST(ProcessRunnerFixture, WaitsSleepInsteadOfLookingEveryFewMilliseconds) {
  auto child = start_process("/bin/sleep", {.args = {"2"}});
  const long before = wakes_of_this_thread();
  ASSERT_GE(before, 0);
  const auto result = child->wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_LT(wakes_of_this_thread() - before, 20);

  TempDir dir;
  const auto sign = dir.path() / "sign";
  auto writer = start_process("/bin/sh", {.args = {"-c", "sleep 2; : >'" + sign.string() + "'"}});
  int looks = 0;
  EXPECT_TRUE(eventually([&] {
    ++looks;
    return std::filesystem::exists(sign);
  }));
  EXPECT_LT(looks, 60);
  EXPECT_EQ(writer->wait().exit_status, 0);
}

// A socket the test holds (as a client) must not live on in a child: a server would then wait for
// its end until the child exits.
TEST(ProcessRunnerFixture, ChildrenSeeOnlyTheirStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // without close-on-exec
  auto result = run_process("/bin/sh", {.args = {"-c", "ls /proc/$$/fd"}});
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(result.stdout_text, "0\n1\n2\n");
}

TEST(FakeCommandsFixture, RecordsArgumentsAndAnswersFromFixture) {
  FakeCommands fake;
  fake.add("mmcli", {.stdout_text = "modem-list\n", .stderr_text = "warn\n", .exit_status = 3});
  ProcessOptions opts;
  opts.args = {"-c", "mmcli -L 'a b'; echo rc=$?; mmcli --second"};
  opts.env = {{"PATH", fake.path_env()}};
  auto result = run_process("/bin/sh", opts);
  EXPECT_EQ(result.stdout_text, "modem-list\nrc=3\nmodem-list\n");
  EXPECT_EQ(result.stderr_text, "warn\nwarn\n");
  auto calls = fake.calls("mmcli");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-L", "a b"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--second"}));
  EXPECT_TRUE(fake.calls("nmcli").empty());
}

namespace {
// A mask line of /proc/<pid>/status ("SigBlk", "SigIgn", "SigCgt") as a number.
unsigned long long signal_mask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << field << " missing from " << status;
  return ~0ULL;
}
constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }
}  // namespace

// A child starts as after fork and exec, whatever the starting thread had: nothing blocked, no
// handler of ours, what we ignore still ignored; and the starting thread keeps its own mask (the
// start blocks every signal while it runs, as the child shares our memory until its exec).
TEST(ProcessRunnerFixture, ChildrenStartWithTheSignalsOfAnExecAndLeaveOursAsTheyWere) {
  sigset_t blocked, before, after;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction caught = {};
  struct sigaction ignored = {};
  struct sigaction old_usr2 = {};
  struct sigaction old_pipe = {};
  caught.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &caught, &old_usr2), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &old_pipe), 0);

  for (int round = 0; round < 2; ++round) {  // (the second start finds the first one's state)
    const auto status = run_process("/bin/cat", {.args = {"/proc/self/status"}});
    ASSERT_EQ(status.exit_status, 0) << status.stderr_text;
    EXPECT_EQ(signal_mask(status.stdout_text, "SigBlk"), 0u) << status.stdout_text;
    EXPECT_EQ(signal_mask(status.stdout_text, "SigCgt") & bit(SIGUSR2), 0u) << status.stdout_text;
    EXPECT_NE(signal_mask(status.stdout_text, "SigIgn") & bit(SIGPIPE), 0u) << status.stdout_text;
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    EXPECT_EQ(sigismember(&after, sig), sig == SIGUSR1 || sigismember(&before, sig)) << "signal " << sig;
  }

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A line looked for and not logged: the failed EXPECT_TRUE names it and the latest lines its target
// did log (a changed text shows beside the old one); found, it is true as before.
TEST(LogCaptureFixture, AMissingLineNamesItselfAndWhatItsTargetLogged) {
  using vardel::log::Level;
  using ::testing::EndsWith;
  LogCapture capture;
  LOG_INFO("weight::detection", "Logging 'unload' event: 2400kg");
  LOG_WARN("other", "elsewhere");
  for (int i = 0; i < 12; ++i) LOG_DEBUG("busy", "line {}", i);

  EXPECT_TRUE(capture.contains(Level::Info, "weight::detection", "Logging 'unload' event: 2400kg"));
  const bool found = capture.contains(Level::Info, "weight::detection", "Logging 'unload' event: 2400kg");
  EXPECT_TRUE(found);
  EXPECT_TRUE(capture.wait_for(Level::Debug, "busy", "line 11"));

  const auto changed = capture.contains(Level::Info, "weight::detection", "Logging 'unload' event: 2401kg");
  EXPECT_FALSE(changed);
  EXPECT_STREQ(changed.message(),
               "no line \"INFO weight::detection: Logging 'unload' event: 2401kg\" among the 14 captured; "
               "weight::detection logged 1:\n    INFO weight::detection: Logging 'unload' event: 2400kg");
  EXPECT_FALSE(capture.contains(Level::Warn, "weight::detection", "Logging 'unload' event: 2400kg"));
  EXPECT_THAT(capture.contains(Level::Info, "silent", "x").message(), EndsWith("; silent logged none"));
  // The latest ten of a busy target.
  const auto waited = capture.wait_for(Level::Debug, "busy", "line 12", std::chrono::milliseconds(10));
  EXPECT_FALSE(waited);
  EXPECT_THAT(waited.message(), EndsWith("busy logged 12, the latest:\n    DEBUG busy: line 2\n    DEBUG busy: line 3\n"
                                             "    DEBUG busy: line 4\n    DEBUG busy: line 5\n    DEBUG busy: line 6\n"
                                             "    DEBUG busy: line 7\n    DEBUG busy: line 8\n    DEBUG busy: line 9\n"
                                             "    DEBUG busy: line 10\n    DEBUG busy: line 11"));
  // What a failed assertion prints.
  EXPECT_NONFATAL_FAILURE(
      EXPECT_TRUE(capture.contains(Level::Info, "weight::detection", "Logging 'unload' event: 2401kg")) << "Unloading",
      "Logging 'unload' event: 2400kg");
}
