// labels: program hostwarden_system
// cost: 360
// timeout: 1200
// The built hostwarden in a sandbox (port 2470, an empty folder over /etc/hostapd), with fake
// systemctl, docker, shutdown, reboot and findmnt first on its PATH; curl run inside is the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/system_routes.hpp"
#include "hostwarden/tests/phone_link.hpp"
#include "hostwarden/tests/process_watch.hpp"
#include "hostwarden/tests/sandbox_connection.hpp"
#include "hostwarden/tests/service_board.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace system_program_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

namespace {

const std::string kSystemctlShow =
    "Id=ostrand_rigbridge.service\nMemoryCurrent=5000000000\nLoadState=loaded\nActiveState=active\n"
    "SubState=running\nExecMainStartTimestampMonotonic=0\nExecMainExitTimestampMonotonic=0\nExecMainCode=0\n"
    "ExecMainStatus=0\n\n"
    "Id=ostrand_candump_logger.service\nMemoryCurrent=[not set]\nLoadState=not-found\nActiveState=inactive\n"
    "SubState=dead\nExecMainStartTimestampMonotonic=0\nExecMainExitTimestampMonotonic=0\nExecMainCode=0\n"
    "ExecMainStatus=0\n";

const std::string kHostapd =
    "# the hotspot\ninterface=wlan0\nssid=Cart 1\nwpa_passphrase=harvest2026\ncountry_code=US\nchannel=6\n";

// A file of the source tree (the test helpers beside this file).
std::string source_file(const std::string& relative) {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  return (fs::path(source != nullptr ? source : ".") / relative).string();
}

struct Http {
  int status = 0;
  std::string body;
};

struct SystemBoard : vardel::hostwarden::testing::ServiceBoard {
  FakeCommands fake;

  SystemBoard() : ServiceBoard("hostwarden-system", kHostapd) {
    fake.add("systemctl", {.stdout_text = kSystemctlShow});
    fake.add("shutdown", {});
    fake.add("reboot", {});
    fake.add("findmnt", {.stdout_text = "/dev/root ext4 1000 400 600 40% /\n"});
    fs::create_directories(logs / "tarn_base_system");
    write_file(logs / "tarn_base_system" / "main.log.filter", "debug");
  }
  ~SystemBoard() { stop(); }

  void start(std::map<std::string, std::string> env = {}) {
    // No /usr/local/bin: a docker of this machine stays out of reach unless the test adds one.
    env["PATH"] = fake.dir().string() + ":/usr/bin:/bin";
    start_service({.env = env});
  }

  Http request(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& content_type = "application/json") {
    Argv args = {"-s", "--max-time", "20", "-w", "\n%{http_code}", "-X", method};
    if (!body.empty() || method == "POST") {
      args.insert(args.end(), {"-H", "Content-Type: " + content_type, "--data-binary", body});
    }
    args.push_back("http://127.0.0.1:2470" + path);
    auto result = box.run("/usr/bin/curl", {.args = args});
    Http http;
    auto newline = result.stdout_text.rfind('\n');
    if (newline == std::string::npos) return http;
    http.body = result.stdout_text.substr(0, newline);
    http.status = std::atoi(result.stdout_text.c_str() + newline + 1);
    return http;
  }

  std::unique_ptr<RunningProcess> stream(const std::string& path) {
    return box.start("/usr/bin/curl", {.args = {"-s", "-N", "--max-time", "60", "http://127.0.0.1:2470" + path}});
  }

  bool log_has(const std::string& text, std::chrono::seconds limit = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (main_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return main_log().find(text) != std::string::npos;
  }
};

}  // namespace

// ---- services and containers ---------------------------------------------------------------------

TEST(HostwardenSystem, ServicesListWithTheExactArgv) {
  SystemBoard board;
  board.start();
  Http http = board.request("GET", "/api/services");
  ASSERT_EQ(http.status, 200) << http.body;
  EXPECT_THAT(http.body, HasSubstr("\"ostrand_candump_logger.service\":{\"Id\":\"ostrand_candump_logger.service\","
                                   "\"MemoryCurrent\":null,\"LoadState\":\"not-found\""));
  EXPECT_THAT(http.body, HasSubstr("\"Id\":\"ostrand_rigbridge.service\",\"MemoryCurrent\":null"));
  auto calls = board.fake.calls("systemctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Argv{"show", "ostrand_*", "ostrand_iperf3_server.service", "ostrand_iperf3_client.service",
                            "ostrand_candump_logger.service", "-p",
                            "Id,MemoryCurrent,LoadState,ActiveState,SubState,ExecMainStartTimestampMonotonic,"
                            "ExecMainExitTimestampMonotonic,ExecMainCode,ExecMainStatus"}));

  Http restarted = board.request("POST", "/api/services/restart", "ostrand_hotspot.service", "text/plain");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, "Restarting system service: ostrand_hotspot.service");
  EXPECT_EQ(board.fake.calls("systemctl").back(), (Argv{"restart", "ostrand_hotspot.service"}));
  // The name is a text body, bounded by the text-body limit: a name longer than 256 bytes is taken
  // as sent (it was refused with 413), one past the limit is refused before it is read.
  const std::string longer = std::string(300, 'n') + ".service";
  EXPECT_EQ(board.request("POST", "/api/services/restart", longer, "text/plain").status, 200);
  EXPECT_EQ(board.fake.calls("systemctl").back(), (Argv{"restart", longer}));
  const fs::path past_limit = board.work.path() / "past_limit";
  write_file(past_limit, std::string(vardel::hostwarden::kDefaultBodyLimit + 1, 'n'));
  for (const char* path : {"/api/services/restart", "/api/containers/restart"}) {
    Http past = board.request("POST", path, "@" + past_limit.string(), "text/plain");
    EXPECT_EQ(past.status, 413) << path;
    EXPECT_THAT(past.body, StartsWith("Failed to buffer the request body")) << path;
  }
  EXPECT_EQ(board.fake.calls("systemctl").back(), (Argv{"restart", longer}));

  // A name that systemctl would read as an option never runs.
  board.fake.clear_calls();
  Http option = board.request("POST", "/api/services/restart", "-Hroot@elsewhere", "text/plain");
  EXPECT_EQ(option.status, 422);
  Http docker_option = board.request("POST", "/api/containers/restart", "-x", "text/plain");
  EXPECT_EQ(docker_option.status, 422);
  EXPECT_TRUE(board.fake.calls("systemctl").empty());
  EXPECT_TRUE(board.fake.calls("docker").empty());

  board.fake.add("systemctl", {.stderr_text = "Failed to connect to bus", .exit_status = 1});
  Http failed = board.request("GET", "/api/services");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, StartsWith("IoError: Command returned exit status: 1 with output: Failed to connect"));
}

// A Transfer-Encoding that does not end in chunked (or any at all in HTTP/1.0) leaves the framing
// to guess: the parser reads such a request as bodiless and the bytes after its head as the next
// request, where a proxy in front sees one request with a body. The request is refused and the
// connection closed: the restart never runs, and the GET inside the same bytes is never answered.
TEST(HostwardenSystem, ATransferEncodingThatIsNotChunkedIsRefusedAndNothingIsSmuggled) {
  SystemBoard board;
  board.start();
  board.fake.clear_calls();
  const std::string smuggled = "GET /api/online HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n";
  struct Case {
    const char* version;
    const char* coding;
    const char* status;
    bool parser_sees_chunked;  // then the smuggled request sits in a chunk whose end never comes
  };
  const Case cases[] = {
      {"1.1", "gzip", "400", false},
      {"1.1", "identity", "400", false},
      {"1.1", "xchunked", "400", false},
      {"1.1", "chunked, identity", "400", false},
      {"1.1", "chunked, chunked", "400", false},
      {"1.1", "", "400", false},
      {"1.0", "chunked", "400", true},
      // The parser stops reading the list at a byte no coding may hold, and takes it for chunked
      // (found by fuzzing).
      {"1.1", "chunked\\xff\\xff", "400", true},
      // Chunked last, but under a coding the service does not take off.
      {"1.1", "gzip, chunked", "501", true},
  };
  for (const auto& c : cases) {
    const std::string head = std::string("POST /api/services/restart HTTP/") + c.version +
                             "\\r\\nHost: x\\r\\nContent-Type: text/plain\\r\\nTransfer-Encoding: " + c.coding +
                             "\\r\\n\\r\\n";
    const std::string body = c.parser_sees_chunked ? "40\\r\\n" + smuggled : smuggled;
    auto sent = board.box.run(
        "/usr/bin/python3",
        {.args = {"-c", "import socket\n"
                        "s=socket.create_connection(('127.0.0.1',2470),timeout=20)\n"
                        "s.sendall(b'" + head + body + "')\n"
                        "got=b''\n"
                        "try:\n"
                        "  while True:\n"
                        "    b=s.recv(65536)\n"
                        "    if not b: break\n"
                        "    got+=b\n"
                        "except ConnectionResetError: pass\n"
                        "except socket.timeout: got+=b' [still open]'\n"
                        "print(got.count(b'HTTP/1.'),got.decode(errors='replace').splitlines()[0] if got else '', "
                        "b'[still open]' in got)\n"}},
        60s);
    EXPECT_THAT(sent.stdout_text, StartsWith(std::string("1 HTTP/1.1 ") + c.status))
        << c.version << " " << c.coding << ": " << sent.stdout_text << sent.stderr_text;
    EXPECT_THAT(sent.stdout_text, HasSubstr("False")) << c.coding << ": the connection was left open";
  }
  EXPECT_TRUE(board.fake.calls("systemctl").empty());
  // The plain chunked body is still read.
  auto chunked = board.box.run(
      "/usr/bin/curl", {.args = {"-s", "--max-time", "20", "-H", "Content-Type: text/plain", "-H",
                                 "Transfer-Encoding: chunked", "--data-binary", "ostrand_hotspot.service",
                                 "http://127.0.0.1:2470/api/services/restart"}});
  EXPECT_EQ(chunked.stdout_text, "Restarting system service: ostrand_hotspot.service");
}

// A body that trickles in (a byte a second: each read well within its own deadline) is bounded as
// a whole: the service closes the connection once a window of waiting has brought too little, and
// the handler never gets a body to act on.
TEST(HostwardenSystem, ARequestBodyThatTricklesInIsCutOff) {
  SystemBoard board;
  board.start();
  board.fake.clear_calls();
  auto sent = board.box.run(
      "/usr/bin/python3",
      {.args = {"-c", "import socket,select,time\n"
                      "s=socket.create_connection(('127.0.0.1',2470))\n"
                      "s.sendall(b'POST /api/services/restart HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: text/plain\\r\\n"
                      "Content-Length: 200\\r\\n\\r\\n')\n"
                      "sent=0\n"
                      "end=time.monotonic()+240\n"
                      "while time.monotonic()<end:\n"
                      "  try:\n"
                      "    s.send(b'o'); sent+=1\n"
                      "  except OSError: break\n"
                      "  r,_,_=select.select([s],[],[],1)\n"
                      "  if r:\n"
                      "    try:\n"
                      "      if not s.recv(65536): break\n"
                      "    except OSError: break\n"
                      "print('closed' if time.monotonic()<end else 'open', sent)\n"}},
      300s);
  EXPECT_THAT(sent.stdout_text, StartsWith("closed")) << sent.stdout_text << sent.stderr_text;
  EXPECT_TRUE(board.fake.calls("systemctl").empty());
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

// The service killed while a child it starts is between its fork and its exec (held there by a
// preloaded setpgid): the child must die with the service and hold nothing of it, so that the
// service starts again on its port. (That child used to run the service's exit handlers, hang in
// them with the listening socket, and every later start failed with "Address already in use".)
TEST(HostwardenSystem, KilledWhileStartingAChildItStartsAgain) {
  SystemBoard board;
  TempDir held{"hostwarden-hold-fork"};
  const fs::path marker = held.path() / "held";
  // LD_PRELOAD splits its list at blanks: a checkout whose path has one gets a copy of the library.
  const fs::path preload = held.path() / "hold_fork.so";
  fs::copy_file(built_program("hostwarden/hostwarden_hold_fork.so"), preload);
  std::map<std::string, std::string> env = {{"LD_PRELOAD", preload.string()}, {"HOLD_FORK_MARKER", marker.string()}};
#if defined(__SANITIZE_ADDRESS__) || defined(VARDEL_SANITIZED)
  // The preloaded library comes before the sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
#endif
  board.start(env);
  auto client = board.stream("/api/services");
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << board.service->stderr_so_far();
  board.service->send_signal(SIGKILL);
  board.service->wait(60s);
  board.service.reset();
  board.start();
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

// What a cut or a kill can leave in the hotspot's folder, and a start of the service on it: its own
// temporaries (they hold the passphrase) are gone at once, a file not its own stays. Only what a cut
// leaves in hostapd.conf (empty, NUL bytes) is damage: such a file is never saved into (500, left as
// it was) unless a whole copy of it is known, and then it is rebuilt from that copy, at the start and
// by the save. Whatever else a person or a tool writes (no final newline, CRLF ends) is whole: read
// as it is and written back with LF ends, whatever the copy holds.
TEST(HostwardenSystem, WhatACutLeavesInTheHotspotFolder) {
  const std::string no_final_newline = "# by hand\ninterface=wlan0\nssid=Old\ncountry_code=DE\nchannel=3";
  const std::string crlf = "ssid=Old\r\nchannel=3\r\nwpa=2";
  const std::string crlf_ended = "ssid=Old\r\nchannel=3\r\nwpa=2\r\n";
  const std::string nul_filled(kHostapd.size(), '\0');
  const std::string copy_answer = "{\"message\":\"Saved new WiFi settings\",\"ssid\":\"Cart 1\"}";
  const std::string old_answer = "{\"message\":\"Saved new WiFi settings\",\"ssid\":\"Old\"}";
  enum class When { AtStart, AtASave };
  struct Case {
    const char* what;
    std::string conf;  // hostapd.conf as a person, a tool or a cut left it
    bool copy;         // an earlier start or save kept kHostapd as the whole copy
    std::string conf_after_start;
    int save_status;  // of POST /api/wifi {}
    std::string answer;
    std::string conf_after_save;
  };
  const Case cases[] = {
      {"no final newline", no_final_newline, true, no_final_newline, 200, old_answer,
       "# by hand\ninterface=wlan0\nssid=Old\ncountry_code=DE\nchannel=3\n"},
      {"no final newline, no copy", no_final_newline, false, no_final_newline, 200, old_answer,
       "# by hand\ninterface=wlan0\nssid=Old\ncountry_code=DE\nchannel=3\n"},
      {"CRLF ends, no final newline", crlf, true, crlf, 200, old_answer, "ssid=Old\nchannel=3\nwpa=2\n"},
      {"CRLF ends", crlf_ended, true, crlf_ended, 200, old_answer, "ssid=Old\nchannel=3\nwpa=2\n"},
      {"empty", "", true, kHostapd, 200, copy_answer, kHostapd},
      {"empty, no copy", "", false, "", 500, "", ""},
      {"NUL-filled", nul_filled, true, kHostapd, 200, copy_answer, kHostapd},
      {"NUL-filled, no copy", nul_filled, false, nul_filled, 500, "", nul_filled},
  };
  for (When when : {When::AtStart, When::AtASave}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (when == When::AtStart ? ", at the start" : ", at a save"));
      SystemBoard board;
      const fs::path conf = board.hostapd / "hostapd.conf";
      const fs::path copy = board.hostapd / ".hostapd.conf.whole";
      const std::vector<std::string> strays = {".hostapd.conf.0123456789abcdef.tmp",
                                               ".hostapd.conf.fedcba9876543210.tmp",
                                               "..hostapd.conf.whole.00000000deadbeef.tmp"};
      for (const auto& name : strays) write_file(board.hostapd / name, "ssid=half\nwpa_passphrase=secret\n");
      write_file(board.hostapd / "hostapd.conf.notes.tmp", "someone else's\n");
      if (when == When::AtStart) {
        write_file(conf, c.conf);
        if (c.copy) write_file(copy, kHostapd);
        board.start();
        EXPECT_EQ(read_file(conf), c.conf_after_start);
      } else {
        // The service saw kHostapd whole at its start (its copy); the file is written while it runs.
        board.start();
        if (!c.copy) fs::remove(copy);
        write_file(conf, c.conf);
      }
      for (const auto& name : strays) EXPECT_FALSE(fs::exists(board.hostapd / name)) << name;
      EXPECT_TRUE(fs::exists(board.hostapd / "hostapd.conf.notes.tmp"));
      Http saved = board.request("POST", "/api/wifi", "{}");
      EXPECT_EQ(saved.status, c.save_status) << saved.body;
      if (c.save_status == 200) {
        EXPECT_EQ(saved.body, c.answer);
        // Whatever the save did, the copy is of the whole file it wrote.
        EXPECT_TRUE(fs::exists(copy));
        if (fs::exists(copy)) {
          EXPECT_EQ(read_file(copy), c.conf_after_save);
        }
      } else {
        EXPECT_THAT(saved.body, HasSubstr("is damaged ("));
      }
      EXPECT_EQ(read_file(conf), c.conf_after_save);
    }
  }
}

// What a cut leaves beside the files the programs replace whole, and the next start: every stray
// temporary of the atomic writer (".<name>.<16 hex digits>.tmp", it may hold a secret) beside a
// file written through it is gone once its program has started, and so is an unpacked update that
// no apply is using; files of other names stay. Rows: (program, the file beside which it is left).
TEST(StartUp, WhatACutLeftBesideTheFilesItWritesIsCleared) {
  struct Row {
    const char* program;
    const char* leftover;  // below the row's folder (the hotspot folder, or ostrand_home)
    bool folder;           // an unpacked installation rather than a temporary
  };
  const Row rows[] = {
      {"tunnelplan", "frp/.frpc.json.0123456789abcdef.tmp", false},
      {"hostwarden", ".hostapd.conf.0123456789abcdef.tmp", false},
      {"hostwarden", "..hostapd.conf.whole.0123456789abcdef.tmp", false},  // the copy's
      {"hostwarden", "vardel_update", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.program) + ", " + row.leftover);
    if (std::string_view(row.program) == "tunnelplan") {
      Sandbox box;
      box.mount_empty("/var/log/ostrand");
      TempDir home{"tunnelplan-home"};
      RedisServer& redis = box.start_redis();
      redis.command({"SET", "CLOUD_API_URL", R"("http://127.0.0.1:8080")"});
      redis.command({"SET", "ASSET_SERIAL", R"("")"});  // no serial yet: it waits before any write
      fs::create_directories(home.path() / "frp");
      const fs::path stray = home.path() / row.leftover;
      write_file(stray, "{\"serverAddr\": ");
      write_file(home.path() / "frp" / "notes.tmp", "someone else's\n");
      auto running = box.start(built_program("tunnelplan/tunnelplan"), {.env = {{"ostrand_home", home.path().string()}}});
      EXPECT_TRUE(eventually([&] { return !fs::exists(stray); }, 30s)) << running->stderr_so_far();
      EXPECT_TRUE(fs::exists(home.path() / "frp" / "notes.tmp"));
      running->send_signal(SIGKILL);
      running->wait(30s);
      continue;
    }
    SystemBoard board;
    const fs::path home = board.work.path() / "home";
    fs::create_directories(home);
    const fs::path leftover = (row.folder ? home : board.hostapd) / row.leftover;
    if (row.folder) {
      fs::create_directories(leftover / "bin");
      write_file(leftover / "info.json", "{}");
      write_file(leftover / "bin" / "rigbridge", std::string(4096, 'x'));
      fs::create_directories(home / "vardel_A");
      write_file(home / "vardel_A" / "info.json", "{}");
    } else {
      write_file(leftover, "ssid=half\nwpa_passphrase=secret\n");
    }
    write_file(board.hostapd / "hostapd.conf.notes.tmp", "someone else's\n");
    board.start({{"ostrand_home", home.string()}});
    EXPECT_TRUE(eventually([&] { return !fs::exists(leftover); }, 30s));
    EXPECT_TRUE(fs::exists(board.hostapd / "hostapd.conf.notes.tmp"));
    if (row.folder) {
      EXPECT_TRUE(fs::exists(home / "vardel_A" / "info.json"));
    }
    EXPECT_EQ(board.request("GET", "/api/online").body, "true");
  }
}

TEST(HostwardenSystem, WithoutDocker) {
  SystemBoard board;
  board.start();
  Http list = board.request("GET", "/api/containers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{}");
  Http restart = board.request("POST", "/api/containers/restart", "tunnel", "text/plain");
  EXPECT_EQ(restart.status, 500);
  EXPECT_EQ(restart.body, "CustomError: Docker is not installed on this controller.");
}

TEST(HostwardenSystem, Containers) {
  SystemBoard board;
  board.fake.add("docker", {.stdout_text = "{\"Names\":\"tunnel\",\"Status\":\"Up 2 hours\",\"ID\":\"1\"}\n"
                                           "{\"Names\":\"certs\",\"Status\":\"Up 1 hour\"}\n"});
  board.start();
  Http list = board.request("GET", "/api/containers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            "{\"certs\":{\"Names\":\"certs\",\"Status\":\"Up 1 hour\"},\"tunnel\":{\"Names\":\"tunnel\",\"Status\":"
            "\"Up 2 hours\"}}");
  EXPECT_EQ(board.fake.calls("docker").at(0), (Argv{"ps", "--format=json", "--all"}));

  Http restarted = board.request("POST", "/api/containers/restart", "tunnel", "application/json");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, "Restarting docker container: tunnel");

  board.fake.add("docker", {.stdout_text = "{\"Names\":\"tunnel\",\"Status\":\"Up\"}\nWARNING: odd\n"});
  Http bad = board.request("GET", "/api/containers");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "CustomError: Could not parse: WARNING: odd.");

  board.fake.add("docker", {.stderr_text = "Error response from daemon: No such container: ghost", .exit_status = 1});
  Http missing = board.request("POST", "/api/containers/restart", "ghost", "text/plain");
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.body, HasSubstr("No such container: ghost"));
  EXPECT_THAT(missing.body, StartsWith("IoError: Command returned exit status: 1"));
}

TEST(HostwardenSystem, OneServicesWorkerServesTwoClientsAndStopsAfterThem) {
  SystemBoard board;
  board.start();
  auto first = board.stream("/api/services/stream");
  auto second = board.stream("/api/services/stream");
  auto got_list = [](const std::string& out, const std::string&) {
    return out.find("data: {\"ostrand_candump_logger.service\"") != std::string::npos;
  };
  ASSERT_TRUE(first->wait_for_output(got_list, 20s)) << first->stdout_so_far();
  ASSERT_TRUE(second->wait_for_output(got_list, 20s));
  // The stream whose request reached the service first started the worker and saw no list yet; two
  // clients started one after the other can still arrive in either order.
  const std::string none_yet = "retry: 1000\ndata: null\n\n";
  EXPECT_TRUE(first->stdout_so_far().starts_with(none_yet) || second->stdout_so_far().starts_with(none_yet))
      << first->stdout_so_far() << "\n--\n" << second->stdout_so_far();
  // The program's log reaches its file through a writer of its own: the line may follow the list.
  EXPECT_TRUE(board.log_has("services/stream worker started"));
  EXPECT_EQ(board.main_log().find("services/stream worker started") != std::string::npos, true);
  first.reset();
  second.reset();
  ASSERT_TRUE(board.log_has("services/stream worker stopped", 20s));
  const std::size_t log_starts = [&] {
    std::string log = board.main_log();
    std::size_t n = 0;
    for (auto at = log.find("services/stream worker started"); at != std::string::npos;
         at = log.find("services/stream worker started", at + 1))
      ++n;
    return n;
  }();
  EXPECT_EQ(log_starts, 1u);
  // After the stop, a request's own run is the only one: the worker runs systemctl no more.
  const std::size_t calls = board.fake.calls("systemctl").size();
  EXPECT_EQ(board.request("GET", "/api/services").status, 200);
  std::this_thread::sleep_for(1500ms);  // longer than a worker's pause
  EXPECT_EQ(board.fake.calls("systemctl").size(), calls + 1);
}

// ---- power and Wi-Fi ----------------------------------------------------------------------------

TEST(HostwardenSystem, Power) {
  SystemBoard board;
  board.start();
  Http off = board.request("POST", "/api/power", "{\"command\":\"OFF\"}");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "Shutting down.");
  EXPECT_EQ(board.fake.calls("shutdown"), (std::vector<Argv>{{"now"}}));
  Http restart = board.request("POST", "/api/power", "{\"command\":\"Restart\"}");
  EXPECT_EQ(restart.body, "Restarting.");
  EXPECT_EQ(board.fake.calls("reboot"), (std::vector<Argv>{{}}));
  Http halt = board.request("POST", "/api/power", "{\"command\":\"Halt\"}");
  EXPECT_EQ(halt.status, 422);
  EXPECT_EQ(halt.body, "Unknown power command: Halt");
  Http not_object = board.request("POST", "/api/power", "\"off\"");
  EXPECT_EQ(not_object.status, 422);
  EXPECT_THAT(not_object.body, HasSubstr("PowerCommand"));
  board.fake.add("shutdown", {.stderr_text = "not allowed", .exit_status = 1});
  Http failing = board.request("POST", "/api/power", "{\"command\":\"shutdown\"}");
  EXPECT_EQ(failing.status, 500);
  EXPECT_THAT(failing.body, StartsWith("IoError: Command returned exit status: 1"));
}

TEST(HostwardenSystem, WifiReadAndValidation) {
  SystemBoard board;
  board.start();
  Http read = board.request("GET", "/api/wifi");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"ssid\":\"Cart 1\",\"passphrase\":\"harvest2026\",\"country_code\":\"US\",\"channel\":6}");
  write_file(board.hostapd / "hostapd.conf", "ssid=x\n");
  EXPECT_EQ(board.request("GET", "/api/wifi").body,
            "{\"ssid\":\"x\",\"passphrase\":null,\"country_code\":null,\"channel\":null}");
  write_file(board.hostapd / "hostapd.conf", "channel=abc\n");
  Http bad = board.request("GET", "/api/wifi");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "ParseIntError");
  fs::remove(board.hostapd / "hostapd.conf");
  Http none = board.request("GET", "/api/wifi");
  EXPECT_EQ(none.status, 500);
  EXPECT_THAT(none.body, StartsWith("IoError: No such file or directory"));

  write_file(board.hostapd / "hostapd.conf", kHostapd);
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"{\"passphrase\":\"" + std::string(64, 'p') + "\"}", "Passphrase can't be longer than 63 characters"},
      {"{\"passphrase\":\"passw\\u00f6rd\"}", "Passphrase must be printable ASCII"},
      {"{\"ssid\":\"a\\nb\"}", "SSID can't contain line ending characters"},
      {"{\"country_code\":\"USA\"}", "Country code must be 2 characters"},
      {"{\"channel\":12}", "Channel must be between 1 and 11"},
  };
  for (const auto& c : cases) {
    Http refused = board.request("POST", "/api/wifi", c.body);
    EXPECT_EQ(refused.status, 422) << c.body;
    EXPECT_EQ(refused.body, c.answer);
  }
  Http not_object = board.request("POST", "/api/wifi", "[]");
  EXPECT_EQ(not_object.status, 422);
  EXPECT_THAT(not_object.body, HasSubstr("WifiConfig"));
  EXPECT_EQ(read_file(board.hostapd / "hostapd.conf"), kHostapd);  // untouched
  EXPECT_TRUE(board.fake.calls("systemctl").empty());              // no restart
}

TEST(HostwardenSystem, WifiSaveKeepsTheModeAndRestartsTheHotspotAfterTheAnswer) {
  SystemBoard board;
  const fs::path conf = board.hostapd / "hostapd.conf";
  ::chmod(conf.c_str(), 0600);
  board.start();
  Http saved = board.request("POST", "/api/wifi", "{\"ssid\":\"Cart 2\",\"channel\":null}");
  const bool restarted_before_answer = !board.fake.calls("systemctl").empty();
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"message\":\"Saved new WiFi settings\",\"ssid\":\"Cart 2\"}");
  EXPECT_FALSE(restarted_before_answer);
  EXPECT_EQ(read_file(conf),
            "# the hotspot\ninterface=wlan0\nssid=Cart 2\nwpa_passphrase=harvest2026\ncountry_code=US\nchannel=6\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the passphrase stays root-only
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (board.fake.calls("systemctl").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(board.fake.calls("systemctl"), (std::vector<Argv>{{"restart", "ostrand_hotspot.service"}}));

  // A failing restart is logged; the answer was 200 all the same.
  board.fake.add("systemctl", {.stderr_text = "Unit not found", .exit_status = 5});
  EXPECT_EQ(board.request("POST", "/api/wifi", "{}").status, 200);
  EXPECT_TRUE(board.log_has("Restart WiFi failed: IoError: Command returned exit status: 5"));
}

TEST(HostwardenSystem, ConcurrentWifiSavesLeaveOneWholeFile) {
  SystemBoard board;
  board.start();
  std::vector<std::unique_ptr<RunningProcess>> clients;
  for (int i = 0; i < 8; ++i) {
    std::string body =
        "{\"ssid\":\"Cart " + std::to_string(i) + "\",\"passphrase\":\"password" + std::to_string(i) + "\"}";
    clients.push_back(
        board.box.start("/usr/bin/curl", {.args = {"-s", "--max-time", "20", "-H", "Content-Type: application/json",
                                                   "--data-binary", body, "http://127.0.0.1:2470/api/wifi"}}));
  }
  for (auto& client : clients) EXPECT_THAT(client->wait(30s).stdout_text, HasSubstr("Saved new WiFi settings"));
  const std::string text = read_file(board.hostapd / "hostapd.conf");
  // One request's two values, together, and every other line as it was.
  bool whole = false;
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    if (text == "# the hotspot\ninterface=wlan0\nssid=Cart " + n + "\nwpa_passphrase=password" + n +
                    "\ncountry_code=US\nchannel=6\n")
      whole = true;
  }
  EXPECT_TRUE(whole) << text;
  // No temporary file is left beside it; the whole copy is the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(board.hostapd)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(read_file(board.hostapd / ".hostapd.conf.whole"), text);
}

// The restarts of a systemctl that takes a second, each with the time it started (seconds since
// the epoch, as CLOCK_REALTIME gives it).
std::string slow_restarts_script(const fs::path& starts) {
  return "if [ \"$1\" = restart ]; then date +%s.%N >> '" + starts.string() + "'; sleep 1; exit 0; fi\necho\n";
}

// systemctl whose restarts are written to `starts`; a restart of a unit named ostrand_hold* waits
// until `go` exists (at most 300 s), holding its place in the command queue.
std::string held_restarts(const fs::path& starts, const fs::path& go) {
  return "if [ \"$1\" = restart ]; then echo \"$2\" >> '" + starts.string() +
         "'; case \"$2\" in ostrand_hold*) i=0; while [ ! -e '" + go.string() +
         "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done;; esac; exit 0; fi\necho\n";
}

// The sanitizer's allocator keeps what is freed in quarantine, where it stays resident: without it
// the RSS shows what is held, not every byte that went through the heap.
std::map<std::string, std::string> without_quarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}};
}

double realtime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double modified_at(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::vector<double> read_times(const fs::path& file) {
  std::vector<double> times;
  std::istringstream in(fs::exists(file) ? read_file(file) : std::string());
  for (std::string line; std::getline(in, line);) times.push_back(std::atof(line.c_str()));
  return times;
}

// The restarts written to `starts` (see slow_restarts_script) once one has started after the last
// change of `conf`, or all of them when none does within the bound. The restart comes half a second
// after the last save, through the command queue and a child process: on a loaded machine it can
// start well after the saves and restarts have seemed to settle. (A save still written meanwhile
// wants a restart of its own.)
struct RestartsAfterSaves {
  std::vector<double> times;
  double last_save = 0;
  bool followed = false;  // the last restart started after the last save
};
RestartsAfterSaves restarts_after_saves(const fs::path& starts, const fs::path& conf) {
  RestartsAfterSaves seen;
  seen.followed = eventually([&] {
    seen.times = read_times(starts);
    seen.last_save = modified_at(conf);
    return !seen.times.empty() && seen.times.back() > seen.last_save;
  });
  return seen;
}

// 2,000 saves from one client, 40 at a time, against a systemctl that takes a second: the saves are
// answered at once, and their restarts fold into one waiting and one running, the last of them
// after the last save. (One restart was queued per save: restarts went on back to back for half an
// hour after the client had finished, and every queued one held its memory.)
TEST(HostwardenSystem, ManySavesFoldTheirHotspotRestartsIntoOneAfterTheLast) {
  SystemBoard board;
  const fs::path starts = board.work.path() / "starts";
  board.fake.add_script("systemctl", slow_restarts_script(starts));
  const fs::path body = board.work.path() / "body.json";
  write_file(body, "{\"ssid\":\"cart-9\"}");
  board.start(without_quarantine());
  const pid_t pid = board.service->pid();
  const long rss_before = vardel::hostwarden::testing::vm_rss_kib(pid);
  auto load = board.box.run("/usr/bin/h2load",
                            {.args = {"-n", "2000", "-c", "4", "-m", "10", "-T", "60", "-d", body.string(), "-H",
                                      "content-type: application/json", "http://127.0.0.1:2470/api/wifi"}},
                            180s);
  ASSERT_THAT(load.stdout_text, HasSubstr("status codes: 2000 2xx")) << load.stdout_text << load.stderr_text;
  const double client_done = realtime_now();
  const long rss_after_load = vardel::hostwarden::testing::vm_rss_kib(pid);
  // The restarts settle: none running or starting for 3 s (the queue of unfolded restarts took
  // half an hour).
  std::size_t seen = read_times(starts).size();
  auto quiet_since = std::chrono::steady_clock::now();
  const auto deadline = quiet_since + 30s;
  while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - quiet_since < 3s) {
    std::this_thread::sleep_for(100ms);
    if (const std::size_t now = read_times(starts).size(); now != seen) {
      seen = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  const bool settled = std::chrono::steady_clock::now() < deadline;
  const auto [times, last_save, followed] = restarts_after_saves(starts, board.hostapd / "hostapd.conf");
  ASSERT_FALSE(times.empty());
  const auto started_after_client = std::ranges::count_if(times, [&](double t) { return t > client_done; });
  std::cout << "restarts=" << times.size() << " after the client=" << started_after_client
            << " last restart - last save=" << times.back() - last_save << " s rss " << rss_before << " -> "
            << rss_after_load << " KiB\n";
  EXPECT_TRUE(settled) << "restarts still starting 30 s after the client";
  // At most the one that waited, and the one running, whose child may have started a moment after.
  EXPECT_LE(started_after_client, 2);
  EXPECT_TRUE(followed) << "the last save is followed by a restart";
  EXPECT_LT(times.back() - last_save, 5.0);
  EXPECT_LT(rss_after_load - rss_before, 16 * 1024) << "the queue of restarts held memory";
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

// A hostapd file that takes its time to rewrite: a long comment before the settings.
std::string long_hostapd() {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "# a remark of the hotspot's setup, kept as written " + std::to_string(i) + "\n";
  return text + kHostapd;
}

// The saves of one file, each put in place by a rename, as they happen: counts them where polling
// its time of change would see many as one.
class SavesOfFile {
 public:
  SavesOfFile(const fs::path& dir, std::string name)
      : name_(std::move(name)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) ADD_FAILURE() << "inotify";
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~SavesOfFile() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SavesOfFile(const SavesOfFile&) = delete;
  SavesOfFile& operator=(const SavesOfFile&) = delete;

  std::size_t since(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(times_, [t](auto at) { return at >= t; }));
  }
  std::optional<std::chrono::steady_clock::time_point> last() {
    std::lock_guard lock(mu_);
    if (times_.empty()) return std::nullopt;
    return times_.back();
  }

 private:
  void watch(const std::stop_token& stop) {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0 && name_ == e->name) times_.push_back(now);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::string name_;
  int fd_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mu_
  std::jthread thread_;
};

// 2,000 saves over four connections, each stream reset 10 ms after its body: the saves that had not
// started by then are never made, so the file is not rewritten once the client has gone, and a
// newcomer's static file is answered at once. (Every reset save was still made after its request had
// gone, each in turn, and the newcomer's file waited behind all of them.)
TEST(HostwardenSystem, SavesOfResetRequestsThatHaveNotStartedAreNotMade) {
  SystemBoard board;
  const fs::path starts = board.work.path() / "starts";
  board.fake.add_script("systemctl", slow_restarts_script(starts));
  write_file(board.hostapd / "hostapd.conf", long_hostapd());
  write_file(board.work.path() / "hwd_assets" / "index.html", "<html>cart</html>\n");
  board.start();
  const pid_t pid = board.service->pid();
  SavesOfFile saves(board.hostapd, "hostapd.conf");
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  auto reset =
      board.box.run("/usr/bin/python3",
                    {.args = {(fs::path(source != nullptr ? source : ".") / "hostwarden/tests/h2_client.py").string(),
                              "reset-bodies", "2470", "/api/wifi", "4", "2000", "{\"ssid\":\"cart-9\"}"}},
                    120s);
  EXPECT_EQ(reset.stdout_text, "reset=2000 then=200\n") << reset.stderr_text;
  auto page =
      board.box.start("/usr/bin/curl", {.args = {"-s", "--max-time", "60", "-w", "\n%{time_total}", "--interface",
                                                 "127.0.0.9", "http://127.0.0.1:2470/index.html"}});
  // The saves running when the client went, and those whose reset the service had not read yet (on a
  // loaded machine it reads the client's frames a while after they were sent), are a few; then the
  // file rests, and so does the service's processor. (Every reset save was made, each in turn, for
  // some ten seconds after the client.)
  const auto client_gone = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - saves.last().value_or(client_gone) < 2s &&
         std::chrono::steady_clock::now() - client_gone < 15s)
    std::this_thread::sleep_for(50ms);
  const std::size_t saved_after = saves.since(client_gone);
  const double modified = modified_at(board.hostapd / "hostapd.conf");
  const double cpu = vardel::hostwarden::testing::cpu_seconds(pid);
  std::this_thread::sleep_for(3s);
  const double rewritten = modified_at(board.hostapd / "hostapd.conf") - modified;
  const double busy = vardel::hostwarden::testing::cpu_seconds(pid) - cpu;
  const auto answer = page->wait(90s);
  const double newcomer_waited = std::atof(answer.stdout_text.c_str() + answer.stdout_text.rfind('\n') + 1);
  std::cout << "newcomer " << newcomer_waited << " s, " << saved_after << " saves after the client, then rewritten "
            << rewritten << " s later, processor " << busy << " s of 3 s\n";
  EXPECT_THAT(answer.stdout_text, StartsWith("<html>cart</html>\n"));
  EXPECT_LE(saved_after, 16u) << "saves still made after the client had gone";
  EXPECT_EQ(rewritten, 0.0) << "saves still made after the client had gone";
  EXPECT_LT(busy, 1.0);
  EXPECT_LT(newcomer_waited, 5.0) << "the newcomer's file waited behind the saves";
  // The file is whole.
  EXPECT_THAT(read_file(board.hostapd / "hostapd.conf"), ::testing::EndsWith("country_code=US\nchannel=6\n"));
}

// 400 saves over four HTTP/2 connections, each stream reset 10 ms after its body, on a hostapd file
// that takes its time to rewrite: the saves that were made all had their requests reset, and still
// the hotspot restarts after the last of them. (The restart followed the answer, which a reset
// request never reached: the file named the new network while the hotspot ran the old one.)
TEST(HostwardenSystem, ASaveResetWhileItIsWrittenStillRestartsTheHotspot) {
  SystemBoard board;
  const fs::path starts = board.work.path() / "starts";
  board.fake.add_script("systemctl", slow_restarts_script(starts));
  write_file(board.hostapd / "hostapd.conf", long_hostapd());
  board.start();
  SavesOfFile saves(board.hostapd, "hostapd.conf");
  std::optional<std::chrono::steady_clock::time_point> last_save;
  // A loaded machine may read every reset before it starts any save, and then rightly makes none:
  // the round is asked again until some save was made while its request was reset.
  for (int round = 0; round < 5 && !last_save; ++round) {
    auto reset = board.box.run("/usr/bin/python3",
                               {.args = {source_file("hostwarden/tests/h2_client.py"), "reset-bodies", "2470",
                                         "/api/wifi", "4", "400", "{\"ssid\":\"cart-B\"}"}},
                               120s);
    EXPECT_EQ(reset.stdout_text, "reset=400 then=200\n") << reset.stderr_text;
    // The saves and the restarts settle: neither for 3 s.
    std::size_t restarts = read_times(starts).size();
    last_save = saves.last();
    auto quiet_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (read_times(starts).size() != restarts || saves.last() != last_save) {
            restarts = read_times(starts).size();
            last_save = saves.last();
            quiet_since = now;
          }
          return now - quiet_since >= 3s;
        },
        60s));
  }
  ASSERT_TRUE(last_save) << "no save was made at all in five rounds";
  const auto [times, saved_at, followed] = restarts_after_saves(starts, board.hostapd / "hostapd.conf");
  std::cout << "restarts=" << times.size()
            << " last restart - last save=" << (times.empty() ? -1.0 : times.back() - saved_at) << " s\n";
  ASSERT_FALSE(times.empty()) << "saves were made, and no restart followed any of them";
  EXPECT_TRUE(followed) << "the last save is followed by a restart";
  EXPECT_THAT(read_file(board.hostapd / "hostapd.conf"), HasSubstr("ssid=cart-B\n"));
}

// ---- clients that leave ---------------------------------------------------------------------------

// The restarts of a systemctl that takes a second, each as its unit and the time it started.
std::string unit_restarts_script(const fs::path& starts) {
  return "if [ \"$1\" = restart ]; then echo \"$2 $(date +%s.%N)\" >> '" + starts.string() +
         "'; sleep 1; exit 0; fi\necho\n";
}

std::size_t lines_with(const fs::path& file, const std::string& text) {
  if (!fs::exists(file)) return 0;
  std::istringstream in(read_file(file));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

struct LeaverCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  // A request of the same route from a client that stays: answered once what the leavers left
  // queued ahead of it has gone.
  std::string control_path;
  std::string control_body;
};

class HttpOneLeavers : public ::testing::TestWithParam<LeaverCase> {};

// 64 HTTP/1.1 connections from 4 addresses each send one request and close 50 ms later without
// reading the answer, against a systemctl that takes a second and a hostapd file that takes its
// time to rewrite: each handler ends with its client, as a reset ends an HTTP/2 stream's, and with
// it the work it had not begun (its place in the command queue, its save, its sample's sleep); the
// connections close at once. (The close was seen only when the answer was written: every restart
// ran, the last some 16 s after the clients had gone, with their sockets held meanwhile; every save
// was made; each statistics request held its socket for its 10 s sample.)
TEST_P(HttpOneLeavers, TheWorkOfAClientThatLeftEndsWithIt) {
  const LeaverCase& c = GetParam();
  SystemBoard board;
  const fs::path starts = board.work.path() / "starts";
  board.fake.add_script("systemctl", unit_restarts_script(starts));
  write_file(board.hostapd / "hostapd.conf", long_hostapd());
  board.start();
  const pid_t pid = board.service->pid();
  const fs::path assets = board.work.path() / "hwd_assets";
  const long sockets_before = vardel::hostwarden::testing::sample_process(pid, assets).sockets;
  SavesOfFile saves(board.hostapd, "hostapd.conf");
  auto leavers = board.box.run("/usr/bin/python3",
                               {.args = {source_file("hostwarden/tests/h1_leavers.py"), "2470", c.method, c.path,
                                         c.body, "64", "4", "50", c.content_type}},
                               120s);
  const auto left = std::chrono::steady_clock::now();
  ASSERT_THAT(leavers.stdout_text, StartsWith("sent=64 ")) << leavers.stderr_text;
  EXPECT_TRUE(
      eventually([&] { return vardel::hostwarden::testing::sample_process(pid, assets).sockets <= sockets_before; }));
  const double closed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
  Http control = board.request(c.method, c.control_path, c.control_body,
                               c.content_type == "text/plain" ? "text/plain" : "application/json");
  EXPECT_EQ(control.status, 200) << control.body;
  const std::size_t restarted = lines_with(starts, "ostrand_gone");
  const std::size_t saved = saves.since(left);
  std::cout << c.name << ": connections closed " << closed_after << " s after the clients left; " << restarted
            << " restarts and " << saved << " saves of theirs\n";
  EXPECT_LT(closed_after, 5.0) << "connections held after their clients had gone";
  // What had begun before the close was seen: the restarts running (the queue runs a few at once,
  // and on two busy cores the closes are seen a little later: 9 once), a save or two being written.
  // (The control's own save counts here too.) Before, every one of the 64 ran.
  EXPECT_LE(restarted, 3 * vardel::hostwarden::kMaxConcurrentCommands);
  EXPECT_LE(saved, 8u);
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

INSTANTIATE_TEST_SUITE_P(HostwardenSystem, HttpOneLeavers,
                         ::testing::Values(LeaverCase{"restarts", "POST", "/api/services/restart",
                                                      "ostrand_gone.service", "text/plain", "/api/services/restart",
                                                      "ostrand_kept.service"},
                                           LeaverCase{"saves", "POST", "/api/wifi", "{\"ssid\":\"cart-gone\"}",
                                                      "application/json", "/api/wifi", "{\"ssid\":\"cart-kept\"}"},
                                           LeaverCase{"samples", "GET", "/api/stats?sample_cpu=10", "",
                                                      "application/json", "/api/stats", ""}),
                         [](const ::testing::TestParamInfo<LeaverCase>& param) { return param.param.name; });

// ---- how a client ends its side ------------------------------------------------------------------

enum class Ending : std::uint8_t { FullClose, HalfClose, Reset };

struct EndingCase {
  std::string name;
  Ending ending;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
};

class ClientEndings : public ::testing::TestWithParam<EndingCase> {};

// Everything the connection brings until its end (or the bound).
std::string read_to_end(int fd, std::chrono::seconds bound) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// What the connection brings until `text` has come (or the bound), without reading past it.
std::string read_until(int fd, const std::string& text, std::chrono::seconds bound) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) <= 0) break;
    got.push_back(byte);
  }
  return got;
}

// Sends one whole request, then ends the client's side as the case says; returns the socket when
// the client still reads (a half close), else -1.
int send_and_end(const Sandbox& box, const std::string& request, Ending ending) {
  int fd = vardel::hostwarden::testing::connection_from(box, "127.0.0.1");
  EXPECT_GE(fd, 0);
  if (fd < 0) return -1;
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  switch (ending) {
    case Ending::HalfClose:
      ::shutdown(fd, SHUT_WR);
      return fd;
    case Ending::Reset: {
      linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
      return -1;
    }
    case Ending::FullClose:
      ::close(fd);
      return -1;
  }
  return -1;
}

// A client that ends its side after a whole request, as a script, a gateway or `nc -N` does
// (half close), or that leaves (a close, a reset), with a quick GET and with a restart that waits
// for its turn behind restarts that hold the command queue: a client that still reads gets its
// answer, and its restart is made (an HTTP/1.1 client first gets "100 Continue", the question
// whose reset tells a closed client from a half-closed one; an HTTP/1.0 client gets none); a
// client that left has its restart withdrawn, and its connection goes. (A half close was taken
// for a client gone: 0 bytes, and the restart silently not made.)
TEST_P(ClientEndings, AClientThatStillReadsIsAnsweredOneThatLeftIsNot) {
  const EndingCase& c = GetParam();
  SystemBoard board;
  const fs::path starts = board.work.path() / "starts";
  const fs::path go = board.work.path() / "go";
  board.fake.add_script("systemctl", held_restarts(starts, go));
  board.start();
  const pid_t pid = board.service->pid();
  const fs::path assets = board.work.path() / "hwd_assets";
  const long sockets_before = vardel::hostwarden::testing::sample_process(pid, assets).sockets;
  const bool reads = c.ending == Ending::HalfClose;
  const bool interim = c.version == "HTTP/1.1";
  const std::string probe = "HTTP/1.1 100 Continue\r\n\r\n";

  // A quick GET.
  {
    int fd = send_and_end(board.box, "GET /api/online " + c.version + "\r\nHost: 127.0.0.1\r\n\r\n", c.ending);
    if (reads) {
      std::string got = read_to_end(fd, 20s);
      ::close(fd);
      // Answered at once: the answer comes first, without the question meant for a handler that
      // runs on after the half close.
      EXPECT_THAT(got, StartsWith(c.version + " 200 OK\r\n")) << got;
      EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\ntrue"));
    }
    EXPECT_TRUE(eventually(
        [&] { return vardel::hostwarden::testing::sample_process(pid, assets).sockets <= sockets_before; }))
        << "the connection stays open";
  }

  // A restart that waits behind others holding the queue.
  std::vector<std::unique_ptr<RunningProcess>> holders;
  for (std::size_t i = 0; i + 1 < vardel::hostwarden::kMaxConcurrentCommands; ++i) {
    holders.push_back(board.box.start(
        "/usr/bin/curl", {.args = {"-s", "--max-time", "120", "-w", "\n%{http_code}", "--interface",
                                   "127.1.0." + std::to_string(i + 1), "-X", "POST", "-H", "Content-Type: text/plain",
                                   "--data-binary", "ostrand_hold" + std::to_string(i) + ".service",
                                   "http://127.0.0.1:2470/api/services/restart"}}));
  }
  ASSERT_TRUE(eventually([&] { return lines_with(starts, "ostrand_hold") == holders.size(); }));
  const std::string body = "ostrand_case.service";
  const std::string request = "POST /api/services/restart " + c.version +
                              "\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = send_and_end(board.box, request, c.ending);
  if (!reads) {
    // The connection goes while the restart still waits for its turn. The server first has to have
    // taken it (it holds it a second before it asks whether the client is still there): on a busy
    // machine the count below can read as before while the connection is not even accepted yet.
    const auto open_sockets = [&] { return vardel::hostwarden::testing::sample_process(pid, assets).sockets; };
    const long with_holders = sockets_before + static_cast<long>(holders.size());
    eventually([&] { return open_sockets() > with_holders; }, 20s);  // a starved look may miss it: then 20 s went
    EXPECT_TRUE(eventually([&] { return open_sockets() <= with_holders; }))
        << "the connection of a client that left stays open";
  }
  // A half-closed HTTP/1.1 client whose handler still waits is asked, a second after its half
  // close; the restart is let go only after the question came (or, without one, after a second,
  // time for a wrong end to be taken).
  std::string asked;
  if (reads && interim) {
    asked = read_until(fd, probe, 30s);
  } else if (reads) {
    std::this_thread::sleep_for(1s);
  }
  write_file(go, "");
  for (auto& holder : holders) EXPECT_THAT(holder->wait(150s).stdout_text, ::testing::EndsWith("\n200"));
  if (reads) {
    std::string got = asked + read_to_end(fd, 60s);
    ::close(fd);
    if (interim) {
      EXPECT_THAT(got, StartsWith(probe)) << got;
      got.erase(0, got.starts_with(probe) ? probe.size() : 0);
    } else {
      EXPECT_THAT(got, ::testing::Not(HasSubstr(" 100 "))) << "an HTTP/1.0 client got an interim answer";
    }
    EXPECT_THAT(got, StartsWith(c.version + " 200 OK\r\n")) << got;
    EXPECT_EQ(lines_with(starts, "ostrand_case"), 1u) << "the restart was not made";
  } else {
    // A restart asked after it, from a client that stays, is answered once the queue is free: the
    // withdrawn one, had it stayed, came first (the same address's turn).
    EXPECT_EQ(board.request("POST", "/api/services/restart", "ostrand_after.service", "text/plain").status, 200);
    EXPECT_EQ(lines_with(starts, "ostrand_case"), 0u) << "the restart of a client that left was made";
  }
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

INSTANTIATE_TEST_SUITE_P(HostwardenSystem, ClientEndings,
                         ::testing::Values(EndingCase{"full_close", Ending::FullClose, "HTTP/1.1"},
                                           EndingCase{"half_close", Ending::HalfClose, "HTTP/1.1"},
                                           EndingCase{"reset", Ending::Reset, "HTTP/1.1"},
                                           EndingCase{"http10_half_close", Ending::HalfClose, "HTTP/1.0"}),
                         [](const ::testing::TestParamInfo<EndingCase>& param) { return param.param.name; });

// Three restarts sent at once on one connection (pipelined) while restarts of others hold the
// queue, then the client's side ends: a client that closed has none of them made (the first was
// still waiting for its turn; the others were never begun), one that half closed gets all three
// answers, in order, and all three are made.
TEST(HostwardenSystem, PipelinedRequestsAfterTheClientsEnd) {
  for (const Ending ending : {Ending::FullClose, Ending::HalfClose}) {
    SCOPED_TRACE(ending == Ending::FullClose ? "full close" : "half close");
    SystemBoard board;
    const fs::path starts = board.work.path() / "starts";
    const fs::path go = board.work.path() / "go";
    board.fake.add_script("systemctl", held_restarts(starts, go));
    board.start();
    std::vector<std::unique_ptr<RunningProcess>> holders;
    for (std::size_t i = 0; i + 1 < vardel::hostwarden::kMaxConcurrentCommands; ++i) {
      holders.push_back(board.box.start(
          "/usr/bin/curl", {.args = {"-s", "--max-time", "120", "-w", "\n%{http_code}", "--interface",
                                     "127.1.0." + std::to_string(i + 1), "-X", "POST", "-H",
                                     "Content-Type: text/plain", "--data-binary",
                                     "ostrand_hold" + std::to_string(i) + ".service",
                                     "http://127.0.0.1:2470/api/services/restart"}}));
    }
    ASSERT_TRUE(eventually([&] { return lines_with(starts, "ostrand_hold") == holders.size(); }));
    std::string requests;
    for (int i = 1; i <= 3; ++i) {
      const std::string body = "ostrand_piped" + std::to_string(i) + ".service";
      requests += "POST /api/services/restart HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const pid_t pid = board.service->pid();
    const fs::path assets = board.work.path() / "hwd_assets";
    const long sockets_before = vardel::hostwarden::testing::sample_process(pid, assets).sockets;
    int fd = send_and_end(board.box, requests, ending);
    if (ending == Ending::FullClose) {
      // A client that closed is found gone by the question a second after its end: its connection
      // (taken first) goes.
      EXPECT_TRUE(eventually(
          [&] { return vardel::hostwarden::testing::sample_process(pid, assets).sockets > sockets_before; }));
      EXPECT_TRUE(eventually([&] {
        return vardel::hostwarden::testing::sample_process(pid, assets).sockets <= sockets_before;
      })) << "the connection of a client that left stays open";
    } else {
      std::this_thread::sleep_for(1s);  // time for a wrong end to be taken
    }
    write_file(go, "");
    for (auto& holder : holders) EXPECT_THAT(holder->wait(150s).stdout_text, ::testing::EndsWith("\n200"));
    if (ending == Ending::HalfClose) {
      const std::string got = read_to_end(fd, 60s);
      ::close(fd);
      std::size_t answers = 0;
      for (auto at = got.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
           at = got.find("HTTP/1.1 200 OK\r\n", at + 1)) {
        ++answers;
      }
      EXPECT_EQ(answers, 3u) << got;
      EXPECT_EQ(lines_with(starts, "ostrand_piped"), 3u);
    } else {
      EXPECT_EQ(board.request("POST", "/api/services/restart", "ostrand_after.service", "text/plain").status, 200);
      EXPECT_EQ(lines_with(starts, "ostrand_piped"), 0u) << read_file(starts);
    }
  }
}

// ---- a client that vanishes ----------------------------------------------------------------------

// A phone on a link of its own (a veth pair into a namespace of its own) with 20 status streams
// open walks out of range: its link goes down, so that neither a FIN nor a reset ever comes. The
// service lets its connections go within about two and a half minutes (what it writes goes
// unacknowledged for 130 s after the next keep-alive, at most 15 s on: long enough for a phone back
// within a minute, wherever its outage began), with all they held. (They stayed open for the quarter
// of an hour TCP retransmits for, their unsent bytes growing, each holding its share of the phone's
// account.)
TEST(HostwardenSystem, AClientThatVanishesIsLetGoWithinTwoAndAHalfMinutes) {
  SystemBoard board;
  board.start();
  const pid_t pid = board.service->pid();
  const fs::path assets = board.work.path() / "hwd_assets";
  const fs::path drop = board.work.path() / "drop";
  constexpr int kStreams = 20;
  auto phone =
      vardel::hostwarden::testing::start_phone(board.box, "hostwarden/tests/vanishing_phone.py",
                                               {"/api/update/status/stream", std::to_string(kStreams), drop.string()});
  ASSERT_TRUE(phone->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("ready") != std::string::npos;
  })) << phone->stderr_so_far();
  // The listener, the phone's streams (and perhaps the start's probe, closing).
  const long sockets_open = vardel::hostwarden::testing::sample_process(pid, assets).sockets;
  ASSERT_GT(sockets_open, kStreams);
  write_file(drop, "");
  ASSERT_TRUE(phone->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("dropped") != std::string::npos;
  })) << phone->stderr_so_far();
  const auto dropped = std::chrono::steady_clock::now();
  const bool let_go = eventually(
      [&] { return vardel::hostwarden::testing::sample_process(pid, assets).sockets <= sockets_open - kStreams; },
      240s);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  std::cout << "the vanished client's connections: "
            << kStreams - (sockets_open - vardel::hostwarden::testing::sample_process(pid, assets).sockets)
            << " left " << after << " s after its link went down\n";
  EXPECT_TRUE(let_go) << "the connections of a client that vanished are still open";
  EXPECT_LT(after, 170.0);
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

// ---- statistics ---------------------------------------------------------------------------------

TEST(HostwardenSystem, StatisticsAndTheirStream) {
  SystemBoard board;
  board.start();
  Http stats = board.request("GET", "/api/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_THAT(stats.body, HasSubstr("\"disk\":{\"mount_path\":\"/\",\"used_bytes\":400,\"total_bytes\":1000}"));
  EXPECT_THAT(stats.body, HasSubstr("\"cpu\":null}"));
  EXPECT_EQ(board.fake.calls("findmnt").at(0), (Argv{"-DnbkT", "/home/rock"}));

  struct Case {
    std::string query;
    int status;
    bool cpu;
  };
  const Case cases[] = {
      {"?sample_cpu=0", 200, false},
      {"?sample_cpu=-1", 200, false},
      {"?sample_cpu=nan", 200, false},
      {"?sample_cpu=0.2", 200, true},
      {"?sample_cpu=abc", 400, false},
      {"?sample_cpu=", 400, false},
      {"?sample_cpu=1&sample_cpu=2", 400, false},
      {"?other=1", 200, false},
  };
  for (const auto& c : cases) {
    Http http = board.request("GET", "/api/stats" + c.query);
    EXPECT_EQ(http.status, c.status) << c.query << " " << http.body;
    if (c.status == 200) {
      EXPECT_EQ(http.body.find("\"cpu\":null") == std::string::npos, c.cpu) << c.query;
    } else {
      EXPECT_THAT(http.body, StartsWith("Failed to deserialize query string")) << c.query;
    }
  }

  // The stream: the current text, then cpu null, then cpu present; one findmnt per pass for three
  // subscribers.
  board.fake.clear_calls();
  // a starts the worker (so it sees the first, empty text); b and c join the running worker. Started
  // together, any of the three curl processes could connect first.
  auto a = board.stream("/api/stats/stream");
  ASSERT_TRUE(a->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("data: ") != std::string::npos; }, 20s));
  auto b = board.stream("/api/stats/stream");
  auto c = board.stream("/api/stats/stream");
  auto cpu_present = [](const std::string& out, const std::string&) {
    return out.find("\"cpu\":{\"nice\":") != std::string::npos;
  };
  ASSERT_TRUE(a->wait_for_output(cpu_present, 20s)) << a->stdout_so_far();
  ASSERT_TRUE(b->wait_for_output(cpu_present, 20s));
  ASSERT_TRUE(c->wait_for_output(cpu_present, 20s));
  const std::string out = a->stdout_so_far();
  EXPECT_THAT(out, StartsWith("retry: 1000\ndata: null\n\n"));
  EXPECT_LT(out.find("\"cpu\":null"), out.find("\"cpu\":{"));
  const std::size_t passes = [&] {
    std::size_t n = 0;
    for (auto at = out.find("data: {\"uptime\""); at != std::string::npos; at = out.find("data: {\"uptime\"", at + 1))
      ++n;
    return n;
  }();
  // Each pass ran findmnt once for all three (a pass may be running as we look).
  const std::size_t findmnt_calls = board.fake.calls("findmnt").size();
  EXPECT_GE(findmnt_calls, passes);
  EXPECT_LE(findmnt_calls, passes + 2);
}

// Many statistics requests at once over HTTP/2 queue for a few findmnt slots instead of starting
// a child each (the descriptors ran out); streams the client resets take their command with them.
// Listings asked for while every slot is taken wait together and share one run of the command,
// which starts after they all asked; a restart is run for each request that asks for it.
TEST(HostwardenSystem, ListingsWaitingTogetherShareOneRun) {
  SystemBoard board;
  const fs::path go = board.work.path() / "go";
  const fs::path listing = board.work.path() / "listing";
  write_file(listing, kSystemctlShow);
  // Every systemctl waits for the test's word (bounded, so that nothing outlives a failed test).
  board.fake.add_script("systemctl", "i=0\nwhile [ ! -e '" + go.string() +
                                         "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
                                         "if [ \"$1\" = show ]; then cat '" +
                                         listing.string() + "'; fi\n");
  board.start();
  auto requests_logged = [&] {
    std::istringstream in(board.main_log());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("Request start") != std::string::npos && line.find("/api/services") != std::string::npos) ++count;
    }
    return count;
  };
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "--max-time", "120", "-w", "\n%{http_code}"});
    return board.box.start("/usr/bin/curl", {.args = args});
  };
  // Restarts take every slot but the listings' one, which a container listing (whose docker waits
  // too) takes.
  board.fake.add_script("docker", "i=0\nwhile [ ! -e '" + go.string() +
                                      "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n");
  std::vector<std::unique_ptr<RunningProcess>> restarts;
  for (std::size_t i = 0; i + 1 < vardel::hostwarden::kMaxConcurrentCommands; ++i) {
    restarts.push_back(curl({"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary",
                             "unit" + std::to_string(i) + ".service", "http://127.0.0.1:2470/api/services/restart"}));
  }
  ASSERT_TRUE(eventually([&] { return board.fake.calls("systemctl").size() == restarts.size(); }))
      << "the restarts hold their slots";
  auto containers = curl({"http://127.0.0.1:2470/api/containers"});
  ASSERT_TRUE(eventually([&] { return board.fake.calls("docker").size() == 1; })) << "the listing holds the last slot";
  constexpr std::size_t kListings = 12;
  std::vector<std::unique_ptr<RunningProcess>> listings;
  for (std::size_t i = 0; i < kListings; ++i) listings.push_back(curl({"http://127.0.0.1:2470/api/services"}));
  ASSERT_TRUE(eventually([&] { return requests_logged() == restarts.size() + kListings; })) << board.main_log();
  // (A request after them is answered once the loop has gone past their handlers.)
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
  write_file(go, "");
  for (auto& listing_request : listings) {
    const auto result = listing_request->wait(150s);
    EXPECT_THAT(result.stdout_text, HasSubstr("\"Id\":\"ostrand_rigbridge.service\""));
    EXPECT_THAT(result.stdout_text, ::testing::EndsWith("\n200"));
  }
  for (auto& restart : restarts) EXPECT_THAT(restart->wait(150s).stdout_text, ::testing::EndsWith("\n200"));
  EXPECT_THAT(containers->wait(150s).stdout_text, ::testing::EndsWith("\n200"));
  std::size_t shows = 0;
  std::size_t restarted = 0;
  for (const auto& argv : board.fake.calls("systemctl")) {
    if (!argv.empty() && argv.front() == "show") ++shows;
    if (!argv.empty() && argv.front() == "restart") ++restarted;
  }
  EXPECT_EQ(shows, 1u) << "the listings that waited together shared one run";
  EXPECT_EQ(restarted, restarts.size());
  // A listing asked for after that run has a run of its own.
  EXPECT_EQ(board.request("GET", "/api/services").status, 200);
  EXPECT_EQ(board.fake.calls("systemctl").size(), restarts.size() + 2);
}

// Restarts of units that take long (here: until the test's word) from many clients filled every
// slot, and a listing waited behind them all. Restarts leave a slot to the listings now, and a
// newcomer's listing is answered while the restarts still run.
TEST(HostwardenSystem, AListingIsAnsweredWhileRestartsHoldTheQueue) {
  SystemBoard board;
  const fs::path go = board.work.path() / "go";
  const fs::path listing = board.work.path() / "listing";
  write_file(listing, kSystemctlShow);
  board.fake.add_script("systemctl", "if [ \"$1\" = show ]; then cat '" + listing.string() +
                                         "'; exit 0; fi\n"
                                         "i=0\nwhile [ ! -e '" +
                                         go.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n");
  board.start();
  std::vector<std::unique_ptr<RunningProcess>> restarts;
  for (int client = 1; client <= 4; ++client) {
    for (int i = 0; i < 2; ++i) {
      restarts.push_back(board.box.start(
          "/usr/bin/curl", {.args = {"-s", "--max-time", "120", "-w", "\n%{http_code}", "--interface",
                                     "127.1.0." + std::to_string(client), "-X", "POST", "-H",
                                     "Content-Type: text/plain", "--data-binary", "unit.service",
                                     "http://127.0.0.1:2470/api/services/restart"}}));
    }
  }
  // The restarts run as far as they may, the rest wait behind them.
  ASSERT_TRUE(eventually([&] { return board.fake.calls("systemctl").size() == vardel::hostwarden::kMaxConcurrentCommands - 1; }))
      << board.fake.calls("systemctl").size();
  const auto listed = board.box.run("/usr/bin/curl", {.args = {"-s", "--max-time", "30", "-w", "\n%{http_code}",
                                                              "--interface", "127.1.0.9",
                                                              "http://127.0.0.1:2470/api/services"}},
                                    60s);
  EXPECT_THAT(listed.stdout_text, HasSubstr("\"Id\":\"ostrand_rigbridge.service\""));
  EXPECT_THAT(listed.stdout_text, ::testing::EndsWith("\n200"));
  EXPECT_FALSE(fs::exists(go)) << "answered while the restarts still run";
  write_file(go, "");
  for (auto& restart : restarts) EXPECT_THAT(restart->wait(150s).stdout_text, ::testing::EndsWith("\n200"));
}

TEST(HostwardenSystem, ExternalCommandsWaitInAQueueAndResetStreamsCancelTheirs) {
  SystemBoard board;
  const fs::path running = board.work.path() / "running";
  const fs::path peaks = board.work.path() / "peaks";
  fs::create_directories(running);
  board.fake.add_script("findmnt", "touch " + running.string() + "/$$\nls " + running.string() + " | wc -l >> " +
                                       peaks.string() + "\nsleep 0.2\nrm -f " + running.string() +
                                       "/$$\necho '/dev/root ext4 1000 400 600 40% /'\n");
  board.start();
  auto load = board.box.run("/usr/bin/h2load", {.args = {"-n", "40", "-c", "1", "-m", "40", "-T", "60",
                                                          "http://127.0.0.1:2470/api/stats"}},
                            120s);
  EXPECT_THAT(load.stdout_text, HasSubstr("status codes: 40 2xx")) << load.stdout_text << load.stderr_text;
  std::size_t peak = 0;
  for (const auto& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(read_file(peaks));
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    peak = std::max<std::size_t>(peak, std::stoul(line));
  }
  EXPECT_GE(peak, 1u);
  EXPECT_LE(peak, vardel::hostwarden::kMaxConcurrentCommands);

  // 300 streams reset as soon as they open: their handlers end, and so do the commands they waited for.
  board.fake.add_script("findmnt", "sleep 2\necho '/dev/root ext4 1000 400 600 40% /'\n");
  board.fake.clear_calls();
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  auto reset = board.box.run(
      "/usr/bin/python3",
      {.args = {(fs::path(source != nullptr ? source : ".") / "hostwarden/tests/h2_client.py").string(), "rapid-reset",
                "2470", "/api/stats", "100", "3"}},
      60s);
  EXPECT_EQ(reset.stdout_text, "reset=300 then=200\n") << reset.stderr_text;
  // A statistics request after them waits only for what is left of the commands the resets cut
  // short: had the 300 handlers kept their places, it would come after 75 rounds of 2 s (past
  // curl's 20 s), with hundreds of findmnt runs before its own.
  EXPECT_EQ(board.request("GET", "/api/stats").status, 200);
  EXPECT_LE(board.fake.calls("findmnt").size(), 2 * vardel::hostwarden::kMaxConcurrentCommands + 1);
  EXPECT_EQ(board.request("GET", "/api/online").body, "true");
}

}  // namespace system_program_test
