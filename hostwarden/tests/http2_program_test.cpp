// labels: program hostwarden
// cost: 90
// shards: 4
// The built hostwarden against hostile HTTP/2 clients (the python h2 client of this folder, run
// inside the sandbox): a body that never ends at shutdown, a header list that decodes to megabytes,
// connections dropped with hundreds of commands queued, streams that hold files behind windows of
// 0 or opened a byte at a time, bodies reset with the connection's window in them, bodies held by
// a hundred handlers, streams kept in flight at the advertised bound, GOAWAY at shutdown, the shares
// that many addresses fill (connections, files, handlers, places in the command queue), and clients
// that go on opening the streams they are refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/system_routes.hpp"
#include "hostwarden/tests/h2_client.hpp"
#include "hostwarden/tests/process_watch.hpp"
#include "hostwarden/tests/service_board.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace http2_program_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vardel::hostwarden::testing::h2_client;
using vardel::hostwarden::testing::ProcessWatch;
using vardel::hostwarden::testing::sample_process;
using vardel::hostwarden::testing::reported_what_it_holds;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kUnit =
    "Id=ostrand_rigbridge.service\nMemoryCurrent=5000000\nLoadState=loaded\nActiveState=active\n"
    "SubState=running\nExecMainStartTimestampMonotonic=0\nExecMainExitTimestampMonotonic=0\nExecMainCode=0\n"
    "ExecMainStatus=0\n";

// The sanitizer's allocator keeps what is freed in quarantine, where it stays resident: without it
// the RSS shows what is held, not every byte that went through the heap.
std::map<std::string, std::string> without_quarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}};
}

struct H2Board : vardel::hostwarden::testing::ServiceBoard {
  FakeCommands fake;
  std::unique_ptr<RunningProcess> holder;                // see hold_files
  std::vector<std::unique_ptr<RunningProcess>> holders;  // see hold_from

  H2Board() : ServiceBoard("hostwarden-h2") {
    write_file(work.path() / "hwd_assets" / "index.html", "<h1>front end</h1>");
    // An active installation, so that an upload gets as far as reading its body.
    fs::create_directories(home / "vardel_A");
    write_file(home / "vardel_A" / "info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
    activate("vardel_A");
    fake.add("systemctl", {.stdout_text = kUnit});
    fake.add("findmnt", {.stdout_text = "/dev/root ext4 1000 400 600 40% /\n"});
  }
  ~H2Board() {
    holder.reset();
    holders.clear();
    stop();
  }

  // Starts the service, under a descriptor limit when `nofile` is given (systemd gives 1024), with
  // `env` added to its environment.
  void start(std::optional<int> nofile = std::nullopt, const std::map<std::string, std::string>& env = {}) {
    ProcessOptions options{.env = home_env()};
    options.env.emplace("PATH", fake.dir().string() + ":/usr/bin:/bin");
    options.env.insert(env.begin(), env.end());
    fs::path program = built_program("hostwarden/hostwarden");
    if (nofile) {
      options.args = {"--nofile=" + std::to_string(*nofile) + ":" + std::to_string(*nofile), program.string()};
      program = "/usr/bin/prlimit";
    }
    start_service(std::move(options), program);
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
  // From another loopback address when `from` is given.
  std::unique_ptr<RunningProcess> python_in_background(std::vector<std::string> args, const std::string& from = "") {
    args.insert(args.begin(), {h2_client()});
    args.insert(args.begin() + 2, "2470");
    ProcessOptions options{.args = args};
    if (!from.empty()) options.env = {{"H2_FROM", from}};
    return box.start("/usr/bin/python3", std::move(options));
  }

  // A page of 400 KB in `assets`, the service under a limit of `nofile` descriptors, and a client
  // with `connections` connections of 100 streams each asking for the page, whose windows never let
  // an answer through: started (hold_files is also back once the client says what it holds,
  // "held=N statuses=...").
  const fs::path assets = work.path() / "hwd_assets";
  void start_holding(int nofile, const std::string& connections) {
    write_file(assets / "index.html", std::string(400 * 1024, 'p'));
    start(nofile);
    holder = python_in_background({"hold", "/", connections, "100"});
  }
  void hold_files(int nofile, const std::string& connections) {
    start_holding(nofile, connections);
    ASSERT_TRUE(reported_what_it_holds(*holder)) << holder->stderr_so_far();
  }

  // The status of a GET (curl's "000" when none came), from another loopback address when given.
  std::string status(const std::string& path, const std::string& from = "") {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"};
    if (!from.empty()) args.insert(args.end(), {"--interface", from});
    args.push_back("http://127.0.0.1:2470" + path);
    return box.run("/usr/bin/curl", {.args = args}, 40s).stdout_text;
  }

  // The status a newcomer from `from` gets, over HTTP/1.1 or HTTP/2 (curl's "000" when none came):
  // a GET, or a POST of a power command the service does not know.
  std::string newcomer(const std::string& method, const std::string& path, const std::string& from, bool http2,
                       int max_seconds = 20) {
    std::vector<std::string> args = {
        "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", std::to_string(max_seconds), "--interface", from};
    if (http2) args.push_back("--http2-prior-knowledge");
    if (method == "POST") {
      args.insert(args.end(), {"-H", "content-type: application/json", "--data", R"({"command":"stay"})"});
    }
    args.push_back("http://127.0.0.1:2470" + path);
    return box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(max_seconds + 20)).stdout_text;
  }

  // A newcomer's GET /api/online, /index.html and /app.js and POST /api/power over both protocols,
  // each with its status ("GET /api/online h2 200 ...").
  std::string newcomer_answers(const std::string& from) {
    std::string answers;
    for (bool http2 : {false, true}) {
      for (const auto& [method, path] : {std::pair{"GET", "/api/online"}, std::pair{"GET", "/index.html"},
                                         std::pair{"GET", "/app.js"}, std::pair{"POST", "/api/power"}}) {
        answers +=
            std::string(method) + " " + path + (http2 ? " h2 " : " h1 ") + newcomer(method, path, from, http2) + "\n";
      }
    }
    return answers;
  }

  // Holders from each of `addresses` (the client with `args`), started together: back once each says
  // what it holds.
  void hold_from(const std::vector<std::string>& addresses, const std::vector<std::string>& args) {
    const std::size_t first = holders.size();
    for (const auto& from : addresses) holders.push_back(python_in_background(args, from));
    for (std::size_t i = first; i < holders.size(); ++i) {
      ASSERT_TRUE(reported_what_it_holds(*holders[i])) << holders[i]->stderr_so_far();
    }
  }

  // A newcomer's answers before `hold` brings its holders (every one given, none 503), and the same
  // answers to two newcomers from other addresses once the holders hold what they like.
  void newcomers_answered_despite(const std::function<void()>& hold) {
    const std::string answers = newcomer_answers("127.1.9.9");
    ASSERT_THAT(answers, Not(HasSubstr(" 000"))) << answers;
    ASSERT_THAT(answers, Not(HasSubstr(" 503"))) << answers;
    ASSERT_NO_FATAL_FAILURE(hold());
    EXPECT_EQ(newcomer_answers("127.1.1.1"), answers);
    EXPECT_EQ(newcomer_answers("127.1.1.2"), answers);
    holders.clear();
    stops_cleanly();
  }

  // The service still answers a request of its own; its holders then go, and it stops cleanly.
  void answers_then_stops_cleanly() {
    EXPECT_EQ(curl("/api/online", 10s).stdout_text, "true");
    holder.reset();
    holders.clear();
    stops_cleanly();
  }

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

// The files the service holds open once they stand still for a second (0 when they never do). The
// kernel takes the first megabyte or so of each connection, even one whose client reads nothing: an
// answer that fits in it ends and closes its file.
long settled_files(pid_t pid, const fs::path& folder) {
  long files = 0;
  const bool settled = eventually([&] {
    const long before = sample_process(pid, folder).files;
    std::this_thread::sleep_for(1s);
    files = sample_process(pid, folder).files;
    return files == before && files > 0;
  });
  return settled ? files : 0;
}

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
  EXPECT_THAT(board.main_log(), HasSubstr("Closing 1 connections still open after the drain bound"));
  EXPECT_THAT(board.main_log(), HasSubstr("Stopping"));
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
// (The client's 1,200 streams are more than its address's share of running handlers: the new
// client comes from another address.)
TEST(HostwardenHttp2, StreamsHoldingFilesNeverLockOutANewClient) {
  H2Board board;
  ASSERT_NO_FATAL_FAILURE(board.hold_files(1024, "12"));
  EXPECT_EQ(board.status("/api/online", "127.0.0.2"), "200");
  EXPECT_THAT(board.main_log(), Not(HasSubstr("accept error")));
  board.holder.reset();
  board.stops_cleanly();
}

// The files open over all connections are bounded too: with 200 descriptors the cap leaves 36 for
// them (half of what the reserve leaves, as for connections), and one address holds a quarter of
// them. Past its share a file request is answered 503 at once instead of waiting for descriptors
// that other clients hold; another address still gets its files. A missing file is looked up
// before any slot is taken: it answered 503 with the slots held, where it is a 404.
TEST(HostwardenHttp2, EachAddressHoldsItsShareOfTheOpenFiles) {
  H2Board board;
  board.start_holding(200, "6");
  const pid_t pid = board.service->pid();
  const fs::path& assets = board.assets;
  ProcessWatch watch(pid, assets, 20ms);
  // Read on the process while the share is held. (Behind windows of 0 each answer is reset after
  // 20 s without progress and its file goes to a stream still waiting: the checks below come while
  // the first ones are held, not once a loaded machine has let the client say what it holds.)
  ASSERT_TRUE(eventually([&] { return sample_process(pid, assets).files >= 9; }))
      << sample_process(pid, assets).files << " files open";
  EXPECT_EQ(board.status("/missing.html"), "404");
  EXPECT_EQ(board.status("/"), "503");
  ASSERT_TRUE(reported_what_it_holds(*board.holder)) << board.holder->stderr_so_far();
  EXPECT_EQ(watch.peak().files, 9) << "files open at once";
  watch.stop();
  // (Which streams are refused depends on the order the connections are read in; the count held
  // does not.)
  const std::string report = board.holder->stdout_so_far();
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(report, counts, std::regex("held=[0-9]+ statuses=200:([0-9]+),503:[1-9][0-9]*\n")))
      << report;
  EXPECT_GE(std::stoi(counts[1].str()), 9) << report;
  EXPECT_EQ(board.status("/", "127.0.0.2"), "200");
  board.answers_then_stops_cleanly();
}

// 56 connections x 8 GETs of a 400 KB page held every file slot the descriptor limit leaves (448)
// behind windows of 0, each opened by a byte now and then: every byte counted as progress, so the
// answers never ended and every other client got 503 for as long as the client liked. Now the
// client holds its address's share, other addresses get their files, and answers slower than the
// minimum rate are reset, giving the share back.
TEST(HostwardenHttp2, AnswersTakenAByteAtATimeDoNotHoldTheFiles) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "index.html", std::string(400 * 1024, 'p'));
  board.start(1024);
  auto trickler = board.python_in_background({"trickle", "/", "56", "8", "2"});
  ASSERT_TRUE(reported_what_it_holds(*trickler)) << trickler->stderr_so_far();
  EXPECT_THAT(trickler->stdout_so_far(), StartsWith("held=112 statuses=200:112,503:336"));
  EXPECT_EQ(board.status("/", "127.0.0.2"), "200");
  EXPECT_TRUE(trickler->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("ended=all") != std::string::npos; }, 180s))
      << "the trickled answers were never cut off: " << trickler->stdout_so_far();
  EXPECT_EQ(board.status("/"), "200");
  trickler.reset();
  board.stops_cleanly();
}

// Four addresses each holding their share of the open files (a quarter of the total, behind
// answers taken slowly enough to last minutes) held them all: a fifth address got 503 for as long as
// they liked. Now the address holding the most gives way to a new address, which finds one.
TEST(HostwardenHttp2, ANewAddressFindsAFileWhenOthersHoldTheirShares) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "index.html", std::string(400 * 1024, 'p'));
  board.start(1024);
  std::vector<std::unique_ptr<RunningProcess>> holders;
  // 14 connections x 8 streams: an address's share (112 of the 448 the descriptor limit leaves).
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    holders.push_back(board.python_in_background({"trickle", "/", "14", "8", "5", "12288"}, from));
  }
  for (auto& holder : holders) {
    ASSERT_TRUE(reported_what_it_holds(*holder)) << holder->stderr_so_far();
  }
  EXPECT_EQ(board.status("/", "127.0.0.6"), "200");
  EXPECT_EQ(board.status("/", "127.0.0.7"), "200");
  holders.clear();
  board.stops_cleanly();
}

// Four addresses x 9 HTTP/1.1 event streams that are never read took every connection the
// descriptor limit leaves (36 under 200 descriptors): every newcomer's connection was accepted and
// closed at once, over both protocols. Now the address holding the most connections gives way (its
// oldest busy one is closed), and a newcomer from another address is answered.
TEST(HostwardenShares, EventStreamsNobodyReadsDoNotTakeEveryConnection) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "app.js", "let app = 1;\n");
  board.start(200);
  board.newcomers_answered_despite([&] {
    for (const char* from : {"127.1.0.2", "127.1.0.3", "127.1.0.4", "127.1.0.5"}) {
      ASSERT_NO_FATAL_FAILURE(board.hold_from({from}, {"unread", "/api/update/status/stream", "9"}));
    }
  });
}

// Four addresses x 2 connections x 8 streams of a 400 KB page behind windows of 0 (an address's
// share of the 36 files 200 descriptors leave), then seven addresses x 8 such streams, each "small"
// enough to draw on what was kept for addresses holding little: a newcomer's files were answered
// 503, and the front end could not load. Now the address holding the most files gives way (its
// oldest answer is reset).
TEST(HostwardenShares, FilesHeldByManyAddressesStillLeaveANewcomerItsFiles) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "index.html", std::string(400 * 1024, 'p'));
  write_file(board.work.path() / "hwd_assets" / "app.js", std::string(100 * 1024, 'j'));
  board.start(200);
  board.newcomers_answered_despite([&] {
    for (int i = 0; i < 11; ++i) {
      ASSERT_NO_FATAL_FAILURE(
          board.hold_from({"127.1.0." + std::to_string(2 + i)}, {"hold", "/", i < 4 ? "2" : "1", "8"}));
    }
  });
}

// Four addresses x 1,100 event streams (over 11 connections each) and 32 addresses x 16, each of
// those few enough to draw on what was kept for addresses holding little: every running-handler
// place was taken, and every newcomer request was answered 503 over HTTP/1.1 and REFUSED_STREAM
// over HTTP/2. Now the address holding the most handlers gives way (its oldest stream is reset).
TEST(HostwardenShares, EventStreamsOfManyAddressesStillLeaveANewcomerItsHandlers) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "app.js", "let app = 1;\n");
  board.start();
  // The large holders first, then the small ones (at once, each on its own).
  const auto addresses = [](int first, int last) {
    std::vector<std::string> range;
    for (int i = first; i < last; ++i) range.push_back("127.1.0." + std::to_string(2 + i));
    return range;
  };
  board.newcomers_answered_despite([&] {
    ASSERT_NO_FATAL_FAILURE(board.hold_from(addresses(0, 4), {"hold-open", "/api/update/status/stream", "11", "100"}));
    ASSERT_NO_FATAL_FAILURE(board.hold_from(addresses(4, 36), {"hold-open", "/api/update/status/stream", "1", "16"}));
  });
}

// One address with 1,100 streams whose handlers keep running (event streams) over 11 connections:
// running handlers had no share per address, so one address could keep as many as its connections
// allowed (12,800). Past its share the stream is refused as past the connection's bound, and an
// HTTP/1.1 request from that address is answered 503; another address is served.
TEST(HostwardenHttp2, EachAddressHoldsItsShareOfRunningHandlers) {
  H2Board board;
  board.start();
  auto holder = board.python_in_background({"hold-open", "/api/update/status/stream", "11", "100"}, "127.0.0.2");
  ASSERT_TRUE(reported_what_it_holds(*holder)) << holder->stderr_so_far();
  EXPECT_EQ(holder->stdout_so_far(), "held=1024 statuses=200:1024,refused:76\n");
  EXPECT_EQ(board.status("/api/online", "127.0.0.2"), "503");
  EXPECT_EQ(board.status("/api/online", "127.0.0.3"), "200");
  holder.reset();
  board.stops_cleanly();
}

// Thirty-two addresses x 64 GET /api/services whose commands wait (an address's share of the command
// queue; with one more address's place, every one of its 2,048): a newcomer from another address
// must still find a place. The address holding the most gives way with its newest request (its
// stream is reset), and the newcomer's command runs in its turn.
TEST(HostwardenShares, ANewcomerFindsAPlaceInAFullCommandQueue) {
  H2Board board;
  // The commands wait until the test lets them go (bounded, so that nothing outlives a failed test).
  const fs::path go = board.tmp.path() / "go";
  board.fake.add_script("systemctl", "for i in $(seq 1200); do [ -e '" + go.string() +
                                         "' ] && break; sleep 0.1; done\nprintf '" + kUnit + "'\n");
  board.start();
  // A place of one more address first: an address alone in the queue may borrow past its share.
  board.holders.push_back(board.python_in_background({"waiting", "/api/services", "1", "0"}, "127.1.0.1"));
  ASSERT_TRUE(eventually([&] { return !board.fake.calls("systemctl").empty(); }))
      << board.holders.back()->stderr_so_far();
  // One at a time, each until one of its 65 requests is answered 503: the other 64 (the last
  // address: 63, the queue is full) hold their places, and none of them made another give way.
  for (int i = 0; i < 32; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        board.hold_from({"127.1.0." + std::to_string(2 + i)}, {"waiting", "/api/services", "65", "1"}));
  }
  auto newcomer =
      board.box.start("/usr/bin/curl", {.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "120",
                                                 "--interface", "127.1.1.1", "http://127.0.0.1:2470/api/services"}});
  const auto resets = [&] {
    int count = 0;
    for (const auto& holder : board.holders) {
      const std::string out = holder->stdout_so_far();
      for (auto at = out.find("reset="); at != std::string::npos; at = out.find("reset=", at + 1)) ++count;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return resets() > 0; })) << "nobody gave way to the newcomer";
  write_file(go, "");
  EXPECT_EQ(newcomer->wait(150s).stdout_text, "200");
  EXPECT_EQ(resets(), 1);
  board.holders.clear();
  board.stops_cleanly();
}

// One client with 100 GET /api/services in flight (each a systemctl that takes half a second) held
// the one command queue: another client's command waited behind all of them. Now the slots go round
// the clients that wait, so the late client's command runs after a slot or two; and a client past
// its share of the queue while another holds a place in it is answered 503.
TEST(HostwardenHttp2, EachClientGetsItsTurnInTheCommandQueue) {
  H2Board board;
  board.fake.add("systemctl", {.stdout_text = kUnit, .delay_seconds = 0.5});
  // The place another client holds: a statistics request whose findmnt does not end.
  board.fake.add("findmnt", {.stdout_text = "/dev/root ext4 1000 400 600 40% /\n", .delay_seconds = 600});
  board.start();
  auto turns = board.python({"turns", "/api/stats", "/api/services", "100"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(turns.stdout_text, m, std::regex(R"(refused=(\d+) before=(\d+) late=200\n)")))
      << turns.stdout_text << turns.stderr_text;
  EXPECT_GT(std::stoi(m[1]), 0) << "past its share with another in the queue";
  // Counted in runs, not answers: the first client's requests waiting together share one run, which
  // answers them all at once.
  EXPECT_LE(board.fake.calls("systemctl").size(), 2 * vardel::hostwarden::kMaxConcurrentCommands)
      << "the late client waited behind the first one's queue (" << m[2] << " answers before it)";
  board.stops_cleanly();
}

// Two connections x 10 streams x 2,047 KiB of JSON that never ends, to a route that collects its
// body whole: each handler took its body (which opened the windows again) and kept it, about 40 MiB
// for one client. Now what handlers keep counts in the client's account: past its share the
// request is answered 503, and the client holds at most its share (8 MiB) and what the windows let
// it queue.
TEST(HostwardenHttp2, BodiesCollectedByHandlersCountAgainstTheClientsShare) {
  H2Board board;
  board.start();
  auto sender = board.python_in_background({"bodies", "/api/power", "2", "10", "2047", "open"});
  ASSERT_TRUE(reported_what_it_holds(*sender)) << sender->stderr_so_far();
  const std::string out = sender->stdout_so_far();
  EXPECT_THAT(out, HasSubstr("503:"));
  EXPECT_LE(std::stoull(out.substr(5)), 9ull * 1024 * 1024) << out;
  EXPECT_EQ(board.curl("/api/online", 10s).stdout_text, "true");
  sender.reset();
  board.stops_cleanly();
}

// Two addresses x 100 connections x 4 GET /api/stats, each carrying 64 KiB of body that no handler
// reads: while the handlers sampled the processor the queued bytes were counted but never refused,
// so the client queued 50 MiB (where an address's share is 8 MiB, and the server's smaller) and every
// newcomer's POST was answered 503 until the answers went. A route that reads no body now drops it
// as it comes, and queued bytes are taken from the client's share.
TEST(HostwardenHttp2, BodiesNoHandlerReadsAreNotQueued) {
  H2Board board;
  board.start();
  std::vector<std::unique_ptr<RunningProcess>> senders;
  for (const char* from : {"127.1.0.1", "127.1.0.2"}) {
    senders.push_back(board.python_in_background({"queue", "GET", "/api/stats?sample_cpu=10", "100", "4", "64"}, from));
  }
  for (auto& sender : senders) {
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string& out, const std::string&) { return out.starts_with("sent=") && out.ends_with("\n"); },
        300s))
        << sender->stderr_so_far();
  }
  auto power = board.box.run("/usr/bin/curl", {.args = {"-s", "-w", " %{http_code}", "--max-time", "20", "--interface",
                                                        "127.1.0.3", "-H", "Content-Type: application/json", "-d",
                                                        R"({"command":"nap"})", "http://127.0.0.1:2470/api/power"}});
  EXPECT_EQ(power.stdout_text, "Unknown power command: nap 422");
  senders.clear();
  board.stops_cleanly();
}

// Two POST /api/wifi declaring 2 MiB each on one connection (together its share), the first bytes
// of each right behind its head: the bytes queued for a handler were counted again when it
// collected them, and the length it declared on top, so one of the two was answered 503. Each byte
// now counts once, when it arrives, and moves into the handler's hold as it is taken.
TEST(HostwardenHttp2, TwoBodiesFillingTheConnectionsShareAreBothTaken) {
  H2Board board;
  board.start();
  auto sent = board.python({"declared", "/api/wifi", "2", "2097152"});
  EXPECT_EQ(sent.stdout_text, "statuses=422,422\n") << sent.stderr_text;
  board.stops_cleanly();
}

// A client keeping the advertised 100 streams in flight: a handler still counted as running after
// its answer had gone, so the next stream found the bound taken and was refused (h2load got about
// 2,480 of 3,000 answered). Any route whose handler passes through the blocking pool shows it; the
// Wi-Fi settings are one that runs no command, so the test is quick.
TEST(HostwardenHttp2, StreamsInFlightAtTheAdvertisedBoundAreAllAnswered) {
  H2Board board;
  board.start();
  auto load = board.box.run("/usr/bin/h2load",
                            {.args = {"-n", "3000", "-c", "10", "-m", "100", "http://127.0.0.1:2470/api/wifi"}}, 300s);
  EXPECT_THAT(load.stdout_text, HasSubstr("status codes: 3000 2xx")) << load.stdout_text << load.stderr_text;
  board.stops_cleanly();
}

// At SIGTERM a client holding streams got nothing until their answers, and a bare end at the drain
// bound otherwise: it could not tell which streams were taken. GOAWAY now comes first, naming the
// last stream taken, and those streams are still answered.
TEST(HostwardenHttp2, GracefulShutdownSaysGoawayFirst) {
  H2Board board;
  board.fake.add_script("systemctl", "sleep 8\nprintf '" + kUnit + "'\n");
  board.start();
  auto client = board.python_in_background({"goaway", "/api/services", "4"});
  ASSERT_TRUE(client->wait_for_output([](const std::string& out, const std::string&) { return out == "open\n"; }))
      << client->stderr_so_far();
  board.service->send_signal(SIGTERM);
  // The whole line: its end may come in a read of its own.
  ASSERT_TRUE(client->wait_for_output(
      [](const std::string& out, const std::string&) {
        const auto at = out.find("goaway_first=");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      90s))
      << client->stderr_so_far();
  EXPECT_EQ(client->stdout_so_far(), "open\ngoaway_first=yes last=7 answered=4\n");
  auto result = board.service->wait(90s);
  board.service.reset();
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
}

// Four addresses x 564 event streams over HTTP/2, each request carrying a 16,000-byte field. Each
// stream kept a copy of its head for as long as it stayed open (the handler's request and the CORS
// layer had theirs while the handler ran), and a handler took one place among the running handlers
// whatever its head: all 2,256 were taken, with 35 MiB of heads (with the 4,096 of a full house the
// process grew by 116 MiB). Now the head goes with the handler's request, and a
// handler takes a place for each 4 KiB its head began: the shares bound the heads too (1,024 such
// streams), and the process grows by little.
TEST(HostwardenShares, StreamsWithBigHeadsHoldTheirHeadsOnceAndWithinTheHandlersShare) {
  H2Board board;
  board.start(std::nullopt, without_quarantine());
  const pid_t pid = board.service->pid();
  const auto before = sample_process(pid, {});
  ProcessWatch watch(pid, {}, 20ms);
  long held = 0;
  for (int i = 0; i < 4; ++i) {
    ProcessOptions options{.args = {h2_client(), "hold-open", "2470", "/api/update/status/stream", "6", "94"},
                           .env = {{"H2_FROM", "127.1.0." + std::to_string(2 + i)}, {"H2_PAD", "16000"}}};
    board.holders.push_back(board.box.start("/usr/bin/python3", std::move(options)));
  }
  for (auto& holder : board.holders) {
    ASSERT_TRUE(reported_what_it_holds(*holder)) << holder->stderr_so_far();
    held += std::atol(holder->stdout_so_far().c_str() + 5);
  }
  const auto settled = sample_process(pid, {});
  const auto peak = watch.peak();
  watch.stop();
  std::cout << "streams open " << held << ", RSS " << before.rss_kib << " -> " << settled.rss_kib << " KiB ("
            << peak.rss_kib << " at the peak)\n";
  // Each head takes 4 places of the 4,096 the handlers share: some 1,024 streams stay open (the
  // clients also count the heads of streams that gave way to another address since), where one place
  // each let every one in.
  EXPECT_LT(settled.rss_kib - before.rss_kib, 32 * 1024);
  board.answers_then_stops_cleanly();
}

// Twelve addresses, one connection each, keep 100 GET /api/stats?sample_cpu=10 in flight with
// 16,000-byte heads and ask every refused stream again at once: the handlers' total fits some 800 such
// heads, so most streams are refused, and the refusals came back as fast as the loop could decode
// their heads, for as long as the clients liked (some 10,000 a connection in a minute, the loop
// thread busy with them, the heads of refused streams held until their resets went). A connection
// that goes on opening streams past what it may is told to calm down (GOAWAY, ENHANCE_YOUR_CALM) and
// closed, and a newcomer is served meanwhile. (A flooder whose streams all find a place once others
// are gone stops being refused: it ends after 30 s without a refusal, without a GOAWAY.) A
// thirteenth address first fills its share of handlers with event streams, then keeps 100 small
// heads in flight: every one is refused as it comes, as fast as the loop takes its input whatever
// the machine's pace, and it is told to calm down. (On two busy cores the big heads came so
// slowly that no flooder outran the 10 refusals a second it may have, and the test's one sign of
// a calm-down was pace; a timer of the calmed connections' linger, firing after their socket had
// closed, also stopped the service.)
TEST(HostwardenShares, AConnectionFloodingRefusedStreamsIsToldToCalmDownAndClosed) {
  H2Board board;
  board.start(std::nullopt, without_quarantine());
  const pid_t pid = board.service->pid();
  const auto before = sample_process(pid, {});
  ProcessWatch watch(pid, {}, 20ms);
  auto share_holder = board.box.start(
      "/usr/bin/python3", {.args = {h2_client(), "hold-open", "2470", "/api/update/status/stream", "6", "94"},
                           .env = {{"H2_FROM", "127.1.0.99"}, {"H2_PAD", "16000"}}});
  ASSERT_TRUE(reported_what_it_holds(*share_holder)) << share_holder->stderr_so_far();
  constexpr int kFlooders = 12;
  for (int i = 0; i < kFlooders; ++i) {
    ProcessOptions options{.args = {h2_client(), "refill", "2470", "/api/stats?sample_cpu=10", "100", "600", "1", "30"},
                           .env = {{"H2_FROM", "127.1.0." + std::to_string(2 + i)}, {"H2_PAD", "16000"}}};
    board.holders.push_back(board.box.start("/usr/bin/python3", std::move(options)));
  }
  board.holders.push_back(board.box.start(
      "/usr/bin/python3", {.args = {h2_client(), "refill", "2470", "/api/stats?sample_cpu=10", "100", "600", "1", "30"},
                           .env = {{"H2_FROM", "127.1.0.99"}}}));
  const auto flooding = [&] {
    return std::ranges::any_of(board.holders, [](const auto& flooder) { return flooder->stdout_so_far().empty(); });
  };
  int asked = 0;
  do {
    for (bool http2 : {false, true}) {
      EXPECT_EQ(board.newcomer("GET", "/index.html", "127.1.9." + std::to_string(++asked), http2), "200");
    }
  } while (flooding() && asked < 40);
  int calmed = 0;
  bool past_its_offer_calmed = false;
  for (auto& flooder : board.holders) {
    auto result = flooder->wait(700s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        result.stdout_text, m,
        std::regex(R"(connections=1 opened=\d+ refused=\d+ reset=\d+ goaway=(\S+):1 closed=(\d) refused_each=\d+\n)")))
        << result.stdout_text << result.stderr_text;
    std::cout << result.stdout_text;
    if (m[1] == "none") continue;
    ++calmed;
    past_its_offer_calmed = past_its_offer_calmed || &flooder == &board.holders.back();
    EXPECT_EQ(m[1], "ENHANCE_YOUR_CALM") << result.stdout_text;
    EXPECT_EQ(m[2], "1") << result.stdout_text;
  }
  EXPECT_TRUE(past_its_offer_calmed) << "the flooder past its offered streams was not told to calm down";
  const auto peak = watch.peak();
  watch.stop();
  std::cout << calmed << " of " << kFlooders + 1 << " told to calm down; RSS " << before.rss_kib << " KiB, "
            << peak.rss_kib << " at the peak\n";
  EXPECT_LT(peak.rss_kib - before.rss_kib, 64 * 1024);
  share_holder.reset();
  // The flooders' addresses spent their refusals: a new connection from one is served all the same
  // (a NAT's other clients keep the front end), over both protocols. (A refusal comes at once, as
  // a GOAWAY or a reset; the service still busy with the flood's ends may take its time.)
  for (bool http2 : {false, true}) {
    EXPECT_EQ(board.newcomer("GET", "/index.html", "127.1.0.2", http2, 90), "200") << (http2 ? "h2" : "h1");
  }
  board.holders.clear();
  board.answers_then_stops_cleanly();
}

// An address that spent its refusals and comes back as fast as it is let go: its handlers' share held
// by event streams (every stream it opens is refused), eight clients from it keep 100 GET
// /api/stats?sample_cpu=10 with 16,000-byte heads in flight for 30 s, open a new connection whenever
// one ends, and go on sending heads after a GOAWAY until the connection closes. Each new connection
// was served at once, a head decoded and refused before its GOAWAY, and the GOAWAY's second ended at
// the 64 KiB it read and dropped: the clients came back every few milliseconds, thousands of
// connections and refusals, the loop busy with them. Now the address's connections past its turns
// (a few at once, then one a second) wait a second unread and are told without a head decoded, and
// no connection is read in its GOAWAY's second: a connection of it lasts a second or two. Another
// address is served meanwhile, and the spent one again once it stops.
TEST(HostwardenShares, AnAddressThatSpentItsRefusalsComesBackAtItsTurnsPace) {
  H2Board board;
  board.start(std::nullopt, without_quarantine());
  const pid_t pid = board.service->pid();
  auto share_holder = board.box.start(
      "/usr/bin/python3", {.args = {h2_client(), "hold-open", "2470", "/api/update/status/stream", "6", "94"},
                           .env = {{"H2_FROM", "127.1.0.99"}, {"H2_PAD", "16000"}}});
  ASSERT_TRUE(reported_what_it_holds(*share_holder)) << share_holder->stderr_so_far();
  constexpr int kClients = 8;
  constexpr int kSeconds = 30;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    board.holders.push_back(board.box.start(
        "/usr/bin/python3", {.args = {h2_client(), "refill", "2470", "/api/stats?sample_cpu=10", "100",
                                      std::to_string(kSeconds), "1000000", "30"},
                             .env = {{"H2_FROM", "127.1.0.99"}, {"H2_PAD", "16000"}, {"H2_GO_ON", "1"}}}));
  }
  // Newcomers from other addresses meanwhile, answered each within its bound (curl's --max-time).
  std::optional<double> cpu_at_half;
  int asked = 0;
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(kSeconds)) {
    if (!cpu_at_half && std::chrono::steady_clock::now() >= start + std::chrono::seconds(kSeconds / 2)) {
      cpu_at_half = vardel::hostwarden::testing::cpu_seconds(pid);
    }
    const bool http2 = ++asked % 2 == 0;
    EXPECT_EQ(board.newcomer("GET", "/index.html", "127.1.9." + std::to_string(asked), http2, 10), "200")
        << (http2 ? "h2 " : "h1 ") << asked;
    std::this_thread::sleep_for(500ms);
  }
  const double last_half_cpu = cpu_at_half ? vardel::hostwarden::testing::cpu_seconds(pid) - *cpu_at_half : 0;
  long connections = 0;
  long refused = 0;  // reported
  for (auto& flooder : board.holders) {
    auto result = flooder->wait(120s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result.stdout_text, m, std::regex(R"(connections=(\d+) opened=\d+ refused=(\d+))")))
        << result.stdout_text << result.stderr_text;
    connections += std::stol(m[1]);
    refused += std::stol(m[2]);
  }
  std::cout << connections << " connections, " << refused << " streams refused, " << last_half_cpu
            << " s of processor time in the last " << kSeconds / 2 << " s\n";
  // A connection of the spent address lasts a second at least unless it had a turn: 8 clients for
  // 30 s make some 240 of them, and the turns a few dozen (besides the connections that spent the
  // address's burst of refusals). (Before: 12,647 connections, 54 % of a core in the last 15 s;
  // after: 128 and 3 %, ASan.)
  EXPECT_LT(connections, 400);
  // A generous bound (two busy cores, sanitizers).
  EXPECT_LT(last_half_cpu, 0.5 * kSeconds / 2);
  share_holder.reset();
  // The spent address is served again once it stops (a turn comes within a second), a client that
  // opens 32 streams before the service's SETTINGS reach it too: each is answered (16 of them were
  // refused, past the 16 streams such an address's new connections are offered).
  for (bool http2 : {false, true}) {
    EXPECT_EQ(board.newcomer("GET", "/index.html", "127.1.0.99", http2, 30), "200") << (http2 ? "h2" : "h1");
  }
  EXPECT_EQ(
      board.box
          .run("/usr/bin/python3",
               {.args = {h2_client(), "fetch", "2470", "/index.html", "32"}, .env = {{"H2_FROM", "127.1.0.99"}}}, 60s)
          .stdout_text,
      "statuses=200:32 bytes=" + std::to_string(32 * std::string("<h1>front end</h1>").size()) + "\n");
  board.holders.clear();
  board.answers_then_stops_cleanly();
}

// 300 connections (100 from each of three addresses) send frames of a type nobody knows (HTTP/2 has
// a receiver ignore them), 16 KiB each, as fast as they are read, for 20 s. Each read 64 KiB at a
// time and kept what its turn did not give the session (some 43 KiB a connection, copied and
// erased from the front each turn); now a connection that is not alone reads a turn's share of
// such frames at a time, and what its turn cannot take stays in the socket. A newcomer is answered
// meanwhile.
TEST(HostwardenHttp2, FramesNobodyReadsAreReadATurnsShareAtATime) {
  H2Board board;
  board.start(std::nullopt, without_quarantine());
  const pid_t pid = board.service->pid();
  EXPECT_EQ(board.curl("/api/online", 10s).stdout_text, "true");
  const auto before = sample_process(pid, {});
  ProcessWatch watch(pid, {}, 20ms);
  for (int i = 0; i < 3; ++i) {
    board.holders.push_back(board.python_in_background({"junk", "100", "20"}, "127.1.0." + std::to_string(2 + i)));
  }
  for (auto& sender : board.holders) {
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("sending") != std::string::npos; }, 120s))
        << sender->stderr_so_far();
  }
  for (bool http2 : {false, true}) {
    EXPECT_EQ(board.newcomer("GET", "/index.html", "127.1.9.9", http2), "200") << (http2 ? "h2" : "h1");
  }
  for (auto& sender : board.holders) {
    auto result = sender->wait(120s);
    EXPECT_THAT(result.stdout_text, HasSubstr("open=100")) << result.stdout_text << result.stderr_text;
  }
  const auto peak = watch.peak();
  watch.stop();
  std::cout << "RSS " << before.rss_kib << " KiB, " << peak.rss_kib << " at the peak\n";
  // +43 MiB before (ASan, no quarantine), +21 MiB after.
  EXPECT_LT(peak.rss_kib - before.rss_kib, 32 * 1024);
  board.holders.clear();
  board.answers_then_stops_cleanly();
}

// A crowd of well-behaved streams from one address (12 connections of 100 streams, 4,000 GETs of
// /index.html: more than the address's share of handlers at once, so some are refused), then a
// newcomer from the same address: it is answered at once over both protocols. (The crowd's
// refusals had spent the address's allowance, and every new HTTP/2 connection from it was told to
// calm down for 10 s: 0 of 10 answered 1, 2 and 5 s after the crowd.)
TEST(HostwardenShares, ANewcomerFromACrowdsAddressIsAnsweredAtOnce) {
  H2Board board;
  board.start();
  auto crowd = board.box.run(
      "/usr/bin/h2load", {.args = {"-n", "4000", "-c", "12", "-m", "100", "http://127.0.0.1:2470/index.html"}}, 300s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(crowd.stdout_text, m, std::regex(R"(requests: \d+ total, \d+ started, (\d+) done)")))
      << crowd.stdout_text << crowd.stderr_text;
  std::cout << crowd.stdout_text.substr(crowd.stdout_text.find("requests:"));
  for (int i = 0; i < 5; ++i) {
    for (bool http2 : {false, true}) {
      EXPECT_EQ(board.newcomer("GET", "/index.html", "127.0.0.1", http2), "200") << (http2 ? "h2 " : "h1 ") << i;
    }
  }
  board.stops_cleanly();
}

// Sixteen addresses keep 8 GET /api/wifi in flight each, and every read of the hotspot's file
// blocks on the blocking pool until the test lets one through (the file is a FIFO): the pool's two
// threads are always busy with them. A newcomer's 1 MB bundle took one pool job per 64 KiB piece,
// each at the back of the round of sixteen: some 150 of the others' jobs had to end before the
// bundle came whole. Now its pieces come from the page cache on the loop and its two jobs (finding
// the file, opening it) are the next the pool takes: the others' jobs that end meanwhile are about
// those already running.
TEST(HostwardenShares, ANewcomersFileIsNotHeldBehindEveryAddressesPoolJobs) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "app.js", std::string(1000 * 1000, 'j'));
  const fs::path conf = board.hostapd / "hostapd.conf";
  fs::remove(conf);
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  board.start();
  // Lets the reads waiting for the file go (true when one waited): each gets the file's text or its end.
  const auto let_through = [&] {
    const int fd = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // no read waits
    const std::string text = "interface=wlan0\nssid=cart-42\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    return true;
  };
  for (int i = 0; i < 16; ++i) {
    board.holders.push_back(
        board.python_in_background({"keep", "GET", "/api/wifi", "8"}, "127.1.0." + std::to_string(2 + i)));
  }
  for (auto& holder : board.holders) {
    ASSERT_TRUE(
        holder->wait_for_output([](const std::string& out, const std::string&) { return out == "held=8\n"; }, 120s))
        << holder->stderr_so_far();
  }
  const auto answered = [&] {
    long total = 0;
    for (auto& holder : board.holders) {
      const std::string out = holder->stdout_so_far();
      const auto at = out.rfind("answered=");
      if (at != std::string::npos) total += std::atol(out.c_str() + at + 9);
    }
    return total;
  };
  // The service's threads waiting in the file (the pool's two when every job it runs waits there).
  const pid_t pid = board.service->pid();
  const auto waiting_in_file = [&] {
    int waiting = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string wchan;
      try {
        wchan = read_file(it->path() / "wchan");
      } catch (...) {
        continue;
      }
      if (wchan.find("pipe") != std::string::npos || wchan.find("fifo") != std::string::npos ||
          wchan.find("partner") != std::string::npos) {
        ++waiting;
      }
    }
    return waiting;
  };
  // One job of each thread let through once both wait, and its answer seen by its client.
  const auto let_one_round_through = [&](const std::function<bool()>& done) {
    if (!eventually([&] { return done() || waiting_in_file() >= 2; }, 120s) || done()) return;
    const long before = answered();
    let_through();
    eventually([&] { return done() || answered() > before; }, 120s);
  };
  // The lines fill, the pool's threads waiting in the file.
  // (Every address has had its turns: one not served yet is as new as the newcomer.)
  for (int i = 0; i < 32; ++i) let_one_round_through([] { return false; });
  std::vector<std::unique_ptr<RunningProcess>> newcomers;
  for (bool http2 : {false, true}) {
    std::vector<std::string> args = {"-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{size_download}",
                                     "--max-time",
                                     "120",
                                     "--interface",
                                     http2 ? "127.1.9.2" : "127.1.9.1"};
    if (http2) args.push_back("--http2-prior-knowledge");
    args.push_back("http://127.0.0.1:2470/app.js");
    newcomers.push_back(board.box.start("/usr/bin/curl", {.args = args}));
  }
  // Both requests read by the service (its side of each connection has nothing unread left), so
  // that what follows counts the pool's turns, not how soon a busy loop reads a new connection.
  ASSERT_TRUE(eventually([&] {
    const std::string sockets =
        board.box.run("/usr/bin/ss", {.args = {"-tnH", "state", "established", "( sport = :2470 )"}}).stdout_text;
    int read_whole = 0;
    std::istringstream lines(sockets);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      long unread = -1;
      std::string sent;
      std::string local;
      std::string peer;
      fields >> unread >> sent >> local >> peer;
      if (peer.starts_with("127.1.9.") && unread == 0) ++read_whole;
    }
    return read_whole == 2;
  }));
  // ... and the loop has done what they asked of it (it waits for events, again and again).
  const auto loop_waits = [&] {
    std::string wchan;
    try {
      wchan = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/wchan");
    } catch (...) {
    }
    return wchan.find("poll") != std::string::npos;
  };
  int idle_looks = 0;
  ASSERT_TRUE(eventually([&] {
    idle_looks = loop_waits() ? idle_looks + 1 : 0;
    return idle_looks >= 20;
  }));
  // Once an answer's file is open (or its answer done), what it needed of the pool is done.
  const fs::path assets = board.work.path() / "hwd_assets";
  const auto headed = [&] {
    long done = std::ranges::count_if(newcomers, [](const auto& n) { return n->stdout_so_far() == "1000000"; });
    return sample_process(pid, assets).files + done >= 2;
  };
  // The others' jobs are let through a round at a time until both files are open (or clearly would
  // not be soon).
  int rounds = 0;
  while (!headed() && rounds < 100) {
    let_one_round_through(headed);
    ++rounds;
  }
  std::cout << "rounds of the others' jobs let through before the newcomer's files were open: " << rounds << "\n";
  // Its two jobs (finding the file, opening it), each the next the pool takes; each behind a round of
  // the sixteen's, some 16 rounds.
  EXPECT_LE(rounds, 6);
  // No more of the others' jobs go through (both threads wait in the file): the bundle still comes
  // whole, its pieces read from the page cache, none waiting for the pool.
  const auto whole = [&] {
    return std::ranges::all_of(newcomers, [](const auto& n) { return n->stdout_so_far() == "1000000"; });
  };
  EXPECT_TRUE(eventually(whole, 60s)) << newcomers[0]->stdout_so_far() << " / " << newcomers[1]->stdout_so_far();
  board.holders.clear();
  // The reads still waiting go, so that the service can stop.
  EXPECT_TRUE(eventually(
      [&] {
        if (let_through()) return false;
        std::this_thread::sleep_for(200ms);
        return !let_through();
      },
      120s));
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

// Connections that never read (a 4 KiB receive buffer) but open wide windows (1 MiB a stream, 16 MiB
// the connection), 8 GETs of a 1 MB bundle each and 8 more every 21 s, from two addresses (each its
// share of the files): the window check did not ask whether the socket took bytes, so each stream
// fetched a 64 KiB piece and copied it (128 KiB a stream); the answer's pace then ended the stream
// with a reset queued behind the stuck write, which gave back its file and handler while the stream
// and its piece stayed, and the next 8 did the same. The process grew by some 64 MiB until the
// write deadline closed the connections. Now a piece is fetched only when the socket takes bytes
// too, and a reset that cannot be written ends the connection with all it holds.
TEST(HostwardenHttp2, AnswersToClientsThatNeverReadHoldNoMoreThanTheirFiles) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "app.js", std::string(1000 * 1000, 'j'));
  // The sanitizer's allocator keeps what is freed in quarantine, where it stays resident: the RSS
  // would then show every byte that went through the heap (the kernel takes megabytes for each
  // socket before it is full), not what is held. Without quarantine freed memory is reused.
  board.start(1024, without_quarantine());
  // The front end loaded once: what a served bundle leaves behind is no growth of the attack's.
  ASSERT_EQ(board.status("/app.js"), "200");
  const pid_t pid = board.service->pid();
  const fs::path assets = board.work.path() / "hwd_assets";
  const auto before = sample_process(pid, assets);
  ProcessWatch watch(pid, assets, 20ms);
  for (const char* from : {"127.1.0.2", "127.1.0.3"}) {
    board.holders.push_back(board.python_in_background({"stuck", "/app.js", "14", "8", "21"}, from));
  }
  for (auto& holder : board.holders) {
    ASSERT_TRUE(reported_what_it_holds(*holder)) << holder->stderr_so_far();
    EXPECT_EQ(holder->stdout_so_far(), "held=14\n");
  }
  // The first round in place: the streams of both addresses have their files (the account's share
  // of each), and each has fetched what it holds. On a loaded machine one address's files may stand
  // still while the other's are still opened, and the pieces come as the sockets take bytes, many
  // seconds after the files are open: the first round is read once past one address's share, with
  // the files and the memory both standing still.
  long first_round_kib = 0;
  ASSERT_TRUE(eventually([&] {
    const auto before_pause = sample_process(pid, assets);
    std::this_thread::sleep_for(2s);
    const auto after_pause = sample_process(pid, assets);
    first_round_kib = watch.peak().rss_kib;
    return after_pause.files > 112 && after_pause.files == before_pause.files &&
           after_pause.rss_kib == before_pause.rss_kib;
  })) << "the first round never settled: "
      << sample_process(pid, assets).files << " files open";
  // More rounds (every 21 s) until the connections end (at the answers' pace: a write may see
  // nothing go for 130 s, a phone's outage and TCP's back-off after it) with what they held, while
  // their clients still hold them open.
  EXPECT_TRUE(eventually([&] { return sample_process(pid, assets).sockets <= before.sockets; }, 240s))
      << "the stuck connections were never closed: " << sample_process(pid, assets).sockets << " sockets";
  const auto peak = watch.peak();
  watch.stop();
  std::cout << "RSS " << before.rss_kib << " -> " << first_round_kib << " after the first round -> " << peak.rss_kib
            << " KiB at the peak\n";
  // What the first round holds (224 streams x a 64 KiB piece, and what the sanitizer keeps beside)
  // is all they hold: later rounds on the stuck connections add no piece, only their streams' state
  // until the connections end (six rounds now, two when a write's bound was a minute: 19.6 and
  // 25.5 MiB past the first round here, under 16 MiB then). A piece for each stream of a round is
  // 14 MiB: three rounds of them pass the bound, the six would hold 84 MiB.
  EXPECT_LT(peak.rss_kib - first_round_kib, 40 * 1024);
  EXPECT_LT(peak.rss_kib - before.rss_kib, 64 * 1024);
  EXPECT_LE(peak.files, 2 * 112) << "files open at once";
  EXPECT_EQ(board.status("/app.js", "127.1.0.9"), "200");
  board.holders.clear();
  board.stops_cleanly();
}

// Four addresses x 2 such stuck connections x 8 GETs of the bundle hold the 36 files that 200
// descriptors leave; then four new addresses ask 8 each the same way. Every give-way picked a stuck
// stream, whose reset could not be written: its file stayed open until its answer's pace ran out
// (20 s) while the account counted it free, so the files open went past the total it grants (under
// the descriptor limit systemd gives, past every descriptor: accept failed with EMFILE). Now a
// stream that gives way closes its file at once, and its connection ends when the reset cannot be
// written.
TEST(HostwardenShares, AStreamThatGivesWayBehindAStuckWriterClosesItsFileAtOnce) {
  H2Board board;
  write_file(board.work.path() / "hwd_assets" / "app.js", std::string(1000 * 1000, 'j'));
  board.start(200);
  const pid_t pid = board.service->pid();
  const fs::path assets = board.work.path() / "hwd_assets";
  constexpr long kFiles = 36;  // (200 - 128) / 2
  const auto stuck_from = [&](int first, int count, const char* connections) {
    for (int i = first; i < first + count; ++i) {
      board.holders.push_back(
          board.python_in_background({"stuck", "/app.js", connections, "8", "0"}, "127.1.0." + std::to_string(i)));
      ASSERT_TRUE(reported_what_it_holds(*board.holders.back())) << board.holders.back()->stderr_so_far();
    }
  };
  ASSERT_NO_FATAL_FAILURE(stuck_from(2, 4, "2"));
  ASSERT_GT(settled_files(pid, assets), kFiles - 8);
  ProcessWatch watch(pid, assets, 5ms);
  ASSERT_NO_FATAL_FAILURE(stuck_from(10, 4, "1"));
  std::this_thread::sleep_for(3s);
  const auto peak = watch.peak();
  watch.stop();
  std::cout << "files open at once: " << peak.files << " of " << kFiles << ", descriptors " << peak.descriptors
            << "\n";
  // The file of a stream that gives way closes as it is asked to (or as the read in progress ends).
  EXPECT_LE(peak.files, kFiles + 2) << "files open at once";
  board.answers_then_stops_cleanly();
}

}  // namespace http2_program_test
