// labels: program harness
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;
namespace fs = std::filesystem;

namespace {

fs::path probe() { return built_program("testing/testing_sandbox_probe"); }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

fs::path proc_entry(pid_t pid) { return "/proc/" + std::to_string(pid); }
bool process_exists(pid_t pid) { return fs::exists(proc_entry(pid)); }

// One sandbox with the probe's world: redis, the peer on 7650 and /var/lib/ostrand.
struct ProbeWorld {
  Sandbox box;
  RedisServer& redis = box.start_redis();
  FakeHttpPeer& peer = box.http_peer(7650);
  fs::path lib = box.mount_empty("/var/lib/ostrand");

  explicit ProbeWorld(const std::string& id) {
    peer.route("GET", "/probe/" + id, ScriptedReply::with(200, "hi " + id));
  }
};

}  // namespace

TEST(Sandbox, TheProbeFindsItsRedisPeerAndFolderAndTheHostStaysUnchanged) {
  const auto host_var_lib = names_in("/var/lib");
  ProbeWorld world("a");
  auto result = world.box.run(probe(), {.args = {"a"}});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(world.redis.command({"GET", "probe:a"}), "$1\r\na\r\n");
  EXPECT_EQ(world.peer.requests_for("GET", "/probe/a").size(), 1u);
  EXPECT_EQ(read_file(world.lib / "probe" / "a"), "hi a");
  EXPECT_EQ(names_in("/var/lib"), host_var_lib);
  EXPECT_FALSE(fs::exists("/var/lib/ostrand/probe/a"));
}

TEST(Sandbox, TwoSandboxesAtOnceEachSeeOnlyTheirOwn) {
  ProbeWorld a("a");
  ProbeWorld b("b");
  // Both hold port 2470 at the same time.
  auto pa = a.box.start(probe(), {.args = {"a", "hold"}});
  auto pb = b.box.start(probe(), {.args = {"b", "hold"}});
  auto ok = [](const std::string& out, const std::string& err) { return out == "ok\n" || !err.empty(); };
  ASSERT_TRUE(pa->wait_for_output(ok)) << pa->stderr_so_far();
  ASSERT_TRUE(pb->wait_for_output(ok)) << pb->stderr_so_far();
  EXPECT_EQ(pa->stdout_so_far(), "ok\n") << pa->stderr_so_far();
  EXPECT_EQ(pb->stdout_so_far(), "ok\n") << pb->stderr_so_far();
  for (auto* world : {&a, &b}) {
    const std::string id = world == &a ? "a" : "b";
    EXPECT_EQ(world->redis.command({"KEYS", "*"}), "*1\r\n$7\r\nprobe:" + id + "\r\n");
    ASSERT_EQ(world->peer.requests().size(), 1u);
    EXPECT_EQ(world->peer.requests()[0].target, "/probe/" + id);
    EXPECT_EQ(names_in(world->lib / "probe"), std::set<std::string>{id});
  }
  pa->send_signal(SIGTERM);
  pb->send_signal(SIGTERM);
  EXPECT_EQ(pa->wait().exit_status, 0);
  EXPECT_EQ(pb->wait().exit_status, 0);
}

TEST(Sandbox, TeardownLeavesNoProcessAndNoMount) {
  const std::string mounts_before = read_file("/proc/self/mountinfo");
  pid_t holder = -1, redis = -1, child = -1;
  std::unique_ptr<RunningProcess> held;
  {
    ProbeWorld world("t");
    holder = world.box.holder_pid();
    redis = world.redis.pid();
    held = world.box.start(probe(), {.args = {"t", "hold"}});
    child = held->pid();
    ASSERT_TRUE(held->wait_for_output([](const std::string& out, const std::string&) { return out == "ok\n"; }))
        << held->stderr_so_far();
    world.box.mount_empty("/dev", {.keep_entries = true});
  }
  // The child was killed by the teardown; reaping it is its owner's business.
  auto result = held->wait(std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(process_exists(holder));
  EXPECT_FALSE(process_exists(redis));
  EXPECT_FALSE(process_exists(child));
  EXPECT_EQ(read_file("/proc/self/mountinfo"), mounts_before);
}

// A process the test never started itself (a program's child in a session of its own) must not
// outlive the folders laid over the host's paths: it would then write into the host's.
TEST(Sandbox, TeardownEndsEveryProcessInsideWhoeverStartedIt) {
  // A session of its own; and a mount namespace of its own too, as run.sh's board-ns makes: only the
  // network it shares with the sandbox still tells that it is inside.
  for (const std::string escape : {"setsid sleep 1000", "setsid unshare -m sleep 1000"}) {
    SCOPED_TRACE(escape);
    pid_t escaped = -1;
    {
      Sandbox box;
      auto started = box.run("/bin/sh", {.args = {"-c", escape + " </dev/null >/dev/null 2>&1 & echo $!"}});
      ASSERT_EQ(started.exit_status, 0) << started.stderr_text;
      escaped = static_cast<pid_t>(std::stol(started.stdout_text));
      // Until it runs sleep, it may not have left the shell's process group yet.
      const fs::path stat = proc_entry(escaped) / "stat";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (read_file(stat).find("(sleep) S") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_THAT(read_file(stat), ::testing::HasSubstr("(sleep) S"));
    }
    // Killed by the teardown; it may stay a zombie until whoever adopted it reaps it.
    const fs::path stat = proc_entry(escaped) / "stat";
    const std::string state = process_exists(escaped) ? read_file(stat) : std::string();
    EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
    if (process_exists(escaped)) ::kill(escaped, SIGKILL);
  }
}

// The number of a freed namespace goes to the next new one. Here the first sandbox's holder ends
// before the second sandbox is made, as it does at the start of a teardown: the teardown must still
// know its own namespace from the second one's.
TEST(Sandbox, TeardownLeavesAnotherSandboxsProcessesAlone) {
  auto first = std::make_unique<Sandbox>();
  const pid_t holder = first->holder_pid();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  Sandbox second;
  auto sleeper = second.start("/bin/sleep", {.args = {"1000"}});
  ASSERT_TRUE(sleeper->wait_for_output([&](const std::string&, const std::string&) {
    return read_file(proc_entry(sleeper->pid()) / "stat").find("(sleep)") != std::string::npos;
  }));
  first.reset();
  // Alive, running or asleep (it may not have reached its sleep yet): the first teardown's SIGKILL
  // would have left a zombie ("Z").
  const std::string stat = read_file(proc_entry(sleeper->pid()) / "stat");
  EXPECT_THAT(stat, ::testing::ContainsRegex("\\(sleep\\) [RSD] ")) << stat;
}

// Children join through the descriptors the sandbox holds, not through its holder's process id:
// once the holder has ended, that id names nothing (or, handed on, a process in the host's
// namespaces), and a child that joined by it would write into the host's folders. Here the holder
// is killed (a zombie until the teardown reaps it, so its id is not handed on during the test): a
// program, redis and a thread inside must still land in the sandbox.
TEST(Sandbox, WhatStartsAfterTheHolderHasEndedStillJoinsTheSandbox) {
  ASSERT_FALSE(fs::exists("/var/log/ostrand/joined"));
  Sandbox box;
  const fs::path logs = box.mount_empty("/var/log/ostrand");
  ::kill(box.holder_pid(), SIGKILL);
  const fs::path holder_stat = proc_entry(box.holder_pid()) / "stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(holder_stat).find(") Z ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(read_file(holder_stat), ::testing::HasSubstr(") Z "));

  auto result = box.run("/bin/sh", {.args = {"-c", "mkdir /var/log/ostrand/joined && readlink /proc/self/ns/net"}});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  struct stat net {};
  ASSERT_EQ(::fstat(box.namespaces().net, &net), 0);
  EXPECT_EQ(result.stdout_text, "net:[" + std::to_string(net.st_ino) + "]\n");
  EXPECT_TRUE(fs::is_directory(logs / "joined"));
  EXPECT_FALSE(fs::exists("/var/log/ostrand/joined"));

  RedisServer& redis = box.start_redis();
  EXPECT_EQ(redis.command({"PING"}), "+PONG\r\n");
  FakeHttpPeer& peer = box.http_peer(7650);
  peer.route("GET", "/joined", ScriptedReply::with(200, "inside"));
  auto curl = box.run("/usr/bin/curl", {.args = {"-s", "http://127.0.0.1:7650/joined"}});
  EXPECT_EQ(curl.stdout_text, "inside") << curl.stderr_text;
}

TEST(Sandbox, AMissingFolderIsMadeInsideAndDevKeepsItsEntries) {
  ASSERT_FALSE(fs::exists("/etc/hostapd"));
  Sandbox box;
  const fs::path hostapd = box.mount_empty("/etc/hostapd");
  write_file(hostapd / "hostapd.conf", "ssid=cart\n");
  const fs::path dev = box.mount_empty("/dev", {.keep_entries = true});
  write_file(dev / "ttyUSB0", "");
  auto result = box.run("/bin/sh", {.args = {"-c",
                                             "cat /etc/hostapd/hostapd.conf && test -s /etc/passwd && "
                                             "echo x > /dev/null && head -c 4 /dev/zero | wc -c && "
                                             "test -e /dev/ttyUSB0 && echo tty"}});
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "ssid=cart\n4\ntty\n");
  EXPECT_FALSE(fs::exists("/etc/hostapd"));
  EXPECT_FALSE(fs::exists("/dev/ttyUSB0"));
}

TEST(Sandbox, TrustedTestCaLetsTheHttpCoreReachATlsPeer) {
  TempDir dir;
  const TestCertificates certs = make_test_certificates(dir.path());
  Sandbox box;
  box.trust(certs);
  FakeHttpPeer& peer = box.http_peer(8443, certs);
  peer.route("GET", "/x", ScriptedReply::with(200, "secure"));
  auto result = box.run(probe(), {.args = {"fetch", "https://localhost:8443/x"}});
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "200 secure\n");
  // Without the sandbox's trust the same peer is refused.
  Sandbox untrusting;
  FakeHttpPeer& other = untrusting.http_peer(8443, certs);
  other.route("GET", "/x", ScriptedReply::with(200, "secure"));
  auto refused = untrusting.run(probe(), {.args = {"fetch", "https://localhost:8443/x"}});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.stderr_text, ::testing::HasSubstr("GET: "));
}
