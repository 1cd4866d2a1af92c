// labels: program hostwarden
// cost: 60
// shards: 3
// The built hostwarden against hostile HTTP/2 clients (the python h2 client of this folder, run
// inside the sandbox): a body that never ends at shutdown, a header list that decodes to megabytes,
// connections dropped with hundreds of commands queued, streams that hold files behind windows of
// 0, bodies reset with the connection's window in them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/system_routes.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace http2_program_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kUnit =
    "Id=ostrand_rigbridge.service\nMemoryCurrent=5000000\nLoadState=loaded\nActiveState=active\n"
    "SubState=running\nExecMainStartTimestampMonotonic=0\nExecMainExitTimestampMonotonic=0\nExecMainCode=0\n"
    "ExecMainStatus=0\n";

std::string h2_client() {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  return (fs::path(source != nullptr ? source : ".") / "hostwarden/tests/h2_client.py").string();
}

struct H2Board {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path hostapd = box.mount_empty("/etc/hostapd");
  TempDir work{"hostwarden-h2"};
  TempDir home{"hostwarden-h2-home"};
  TempDir tmp{"hostwarden-h2-tmp"};
  FakeCommands fake;
  std::unique_ptr<RunningProcess> service;
  std::unique_ptr<RunningProcess> holder;  // see hold_files

  H2Board() {
    fs::create_directories(work.path() / "hwd_assets");
    write_file(work.path() / "hwd_assets" / "index.html", "<h1>front end</h1>");
    write_file(hostapd / "hostapd.conf", "interface=wlan0\nssid=cart-42\n");
    // An active installation, so that an upload gets as far as reading its body.
    fs::create_directories(home.path() / "vardel_A");
    write_file(home.path() / "vardel_A" / "info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
    fs::create_symlink(home.path() / "vardel_A", home.path() / "vardel_link");
    fake.add("systemctl", {.stdout_text = kUnit});
  }
  ~H2Board() {
    holder.reset();
    if (service) {
      service->send_signal(SIGTERM);
      service->wait(60s);
    }
  }

  // Starts the service, under a descriptor limit when `nofile` is given (systemd gives 1024).
  void start(std::optional<int> nofile = std::nullopt) {
    ProcessOptions options{.env = {{"PATH", fake.dir().string() + ":/usr/bin:/bin"},
                                   {"ostrand_home", home.path().string()},
                                   {"TMPDIR", tmp.path().string()}},
                           .working_directory = work.path()};
    fs::path program = built_program("hostwarden/hostwarden");
    if (nofile) {
      options.args = {"--nofile=" + std::to_string(*nofile) + ":" + std::to_string(*nofile), program.string()};
      program = "/usr/bin/prlimit";
    }
    service = box.start(program, std::move(options));
    for (int i = 0; i < 400; ++i) {
      if (curl("/api/online", 2s).stdout_text == "true") return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "hostwarden did not answer: " << service->stderr_so_far();
  }

  ProcessResult curl(const std::string& path, std::chrono::seconds max_time = 20s) {
    return box.run("/usr/bin/curl",
                   {.args = {"-s", "--max-time", std::to_string(max_time.count()), "http://127.0.0.1:2470" + path}},
                   max_time + 10s);
  }

  ProcessResult python(std::vector<std::string> args) {
    args.insert(args.begin(), {h2_client()});
    args.insert(args.begin() + 2, "2470");
    return box.run("/usr/bin/python3", {.args = args}, 120s);
  }
  std::unique_ptr<RunningProcess> python_in_background(std::vector<std::string> args) {
    args.insert(args.begin(), {h2_client()});
    args.insert(args.begin() + 2, "2470");
    return box.start("/usr/bin/python3", {.args = args});
  }

  // A page of 400 KB, the service under a limit of `nofile` descriptors, and a client with
  // `connections` connections of 100 streams each asking for the page, whose windows never let an
  // answer through: back once the client says what it holds ("held=N statuses=...").
  void hold_files(int nofile, const std::string& connections) {
    write_file(work.path() / "hwd_assets" / "index.html", std::string(400 * 1024, 'p'));
    start(nofile);
    holder = python_in_background({"hold", "/", connections, "100"});
    ASSERT_TRUE(holder->wait_for_output(
        [](const std::string& out, const std::string&) { return out.starts_with("held="); }, 120s))
        << holder->stderr_so_far();
  }

  std::string log() const { return read_file(logs / "tarn_base_system" / "main.log"); }

  // SIGTERM, then the exit: status 0 and no sanitizer report.
  void stops_cleanly() {
    service->send_signal(SIGTERM);
    auto result = service->wait(90s);
    service.reset();
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_THAT(result.stderr_text, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(result.stderr_text, Not(HasSubstr("runtime error")));
  }
};

}  // namespace

// An upload that keeps coming slowly (fast enough for the body's bound) when the service is told to
// stop: at the drain bound the busy connection is cancelled, and its HTTP/2 writer, which ends a
// turn later, used the freed connection (AddressSanitizer: heap-use-after-free; exit status 1).
TEST(HostwardenHttp2, ABodyThatNeverEndsAtShutdownEndsCleanly) {
  H2Board board;
  board.start();
  auto client = board.python_in_background({"unfinished", "/api/update/upload", "multipart/form-data; boundary=b"});
  ASSERT_TRUE(client->wait_for_output([](const std::string& out, const std::string&) { return out == "sent\n"; }))
      << client->stderr_so_far();
  board.stops_cleanly();
  EXPECT_THAT(board.log(), HasSubstr("Closing 1 connections still open after the drain bound"));
  EXPECT_THAT(board.log(), HasSubstr("Stopping"));
}

// A header list that a few kilobytes on the wire decode to (one 4 KB field in the dynamic table,
// then one-byte references to it) is refused past the head's bound, as an HTTP/1.1 head is, and
// the connection goes on.
TEST(HostwardenHttp2, AHeaderListPastTheHeadsBoundIsRefused) {
  H2Board board;
  board.start();
  struct Case {
    int fields;
    std::string result;
  };
  for (const Case& c : {Case{3, "max_header_list=16384 status=200 then=200\n"},
                        Case{3000, "max_header_list=16384 status=431 then=200\n"}}) {
    auto sent = board.python({"header-list", "/api/online", std::to_string(c.fields)});
    EXPECT_EQ(sent.stdout_text, c.result) << c.fields << " fields: " << sent.stderr_text;
  }
  board.stops_cleanly();
}

// Connections that end with their streams' commands still queued take them along, as a reset
// does: an ordinary request then waits for no command of a client that is gone.
TEST(HostwardenHttp2, ADroppedConnectionCancelsItsHandlers) {
  H2Board board;
  board.fake.add_script("systemctl", "sleep 2\nprintf '" + kUnit + "'\n");
  board.start();
  auto dropped = board.python({"drop", "/api/services", "2", "100"});
  ASSERT_EQ(dropped.stdout_text, "dropped=200\n") << dropped.stderr_text;
  EXPECT_THAT(board.curl("/api/services", 60s).stdout_text, HasSubstr("ostrand_rigbridge.service"));
  // The commands that ran: those in the slots when each connection ended, and this request's.
  EXPECT_LE(board.fake.calls("systemctl").size(), 3 * vardel::hostwarden::kMaxConcurrentCommands + 1);
  board.stops_cleanly();
}

// Under the descriptor limit systemd gives, connections of 100 streams that never let an answer
// of a 400 KB page through held a file each until no descriptor was left: accepts failed and new
// clients went unanswered.
TEST(HostwardenHttp2, StreamsHoldingFilesNeverLockOutANewClient) {
  H2Board board;
  ASSERT_NO_FATAL_FAILURE(board.hold_files(1024, "12"));
  EXPECT_EQ(board.curl("/api/online", 10s).stdout_text, "true");
  EXPECT_THAT(board.log(), Not(HasSubstr("accept error")));
  board.holder.reset();
  board.stops_cleanly();
}

// The files open over all connections are bounded too: with 200 descriptors the cap leaves 36 for
// them (half of what the reserve leaves, as for connections). Past it a file request is answered
// 503 at once instead of waiting for descriptors that other clients hold.
TEST(HostwardenHttp2, TheFilesOpenOverAllConnectionsAreBounded) {
  H2Board board;
  ASSERT_NO_FATAL_FAILURE(board.hold_files(200, "6"));
  // (Which streams are refused depends on the order the connections are read in; the count held
  // does not.)
  EXPECT_THAT(board.holder->stdout_so_far(), ::testing::MatchesRegex("held=[0-9]+ statuses=200:36,503:[1-9][0-9]*\n"));
  EXPECT_EQ(board.curl("/api/online", 10s).stdout_text, "true");
  board.holder.reset();
  board.stops_cleanly();
}

// Four streams fill the connection's window with bodies their handler never reads, then are
// reset: the window they held comes back, and a new body on the connection gets through.
TEST(HostwardenHttp2, AResetStreamGivesBackItsQueuedBodysWindow) {
  H2Board board;
  board.fake.add_script("systemctl", "sleep 30\n");
  board.start();
  auto sent = board.python({"reset-window", "/api/services", "/api/wifi"});
  EXPECT_EQ(sent.stdout_text, "sent=262144\n") << sent.stderr_text;
  board.stops_cleanly();
}

}  // namespace http2_program_test
