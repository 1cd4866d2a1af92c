// labels: program hostwarden_update hostwarden_transfer
// cost: 320
// timeout: 1200
// The built hostwarden in a private sandbox applying and reverting updates: ostrand_home and
// TMPDIR on temp folders, real bash scripts, curl inside as the client (-N on the status stream).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/tests/process_watch.hpp"
#include "hostwarden/tests/sandbox_connection.hpp"
#include "hostwarden/tests/service_board.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace update_program_test {

using namespace vardel::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Answer {
  int status = 0;
  std::string body;
};

fs::path source_file(const std::string& relative) {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / relative;
}

struct Board : vardel::hostwarden::testing::ServiceBoard {
  Board() : ServiceBoard("hostwarden-work") {
    install("vardel_A", "1.0.0");
    activate("vardel_A");
  }

  void install(const std::string& name, const std::string& version) const {
    ServiceBoard::install(name, version, "echo start " + name + " >> ../scripts.log\n",
                          "echo stop " + name + " >> ../scripts.log\necho stopping " + name + "\n");
  }

  // `without_openat2`: the program runs with openat2 answering ENOSYS (a seccomp filter set before
  // its exec, as on a kernel before 5.6).
  void start(std::map<std::string, std::string> env = {}, bool without_openat2 = false) {
    env["ostrand_home"] = home.string();
    env.emplace("TMPDIR", tmp.path().string());
    if (without_openat2) {
      start_service({.args = {source_file("hostwarden/tests/without_openat2.py").string(),
                              built_program("hostwarden/hostwarden").string()},
                     .env = env},
                    "/usr/bin/python3");
    } else {
      start_service({.env = env});
    }
  }

  Answer curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "--max-time", "60", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = box.run("/usr/bin/curl", {.args = all}, std::chrono::seconds(90));
    auto newline = result.stdout_text.rfind('\n');
    if (newline == std::string::npos) return {0, result.stdout_text};
    return {std::atoi(result.stdout_text.c_str() + newline + 1), result.stdout_text.substr(0, newline)};
  }
  Answer get(const std::string& path) { return curl({"http://127.0.0.1:2470" + path}); }
  Answer post(const std::string& path, const std::string& json = "") {
    return curl({"-X", "POST", "-H", "content-type: application/json", "--data", json, "http://127.0.0.1:2470" + path});
  }
  std::unique_ptr<RunningProcess> stream() {
    auto process = box.start("/usr/bin/curl",
                             {.args = {"-sN", "--max-time", "60", "http://127.0.0.1:2470/api/update/status/stream"}});
    EXPECT_TRUE(process->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("data: null") != std::string::npos; }));
    return process;
  }
  // The exit status; a failure shows the program's standard error (a sanitizer report ends in 1).
  int exit_status() {
    auto result = service->wait(std::chrono::seconds(60));
    if (result.exit_status != 0) ADD_FAILURE() << "hostwarden's standard error:\n" << result.stderr_text;
    return result.exit_status.value_or(-1);
  }
  fs::path link() const { return fs::read_symlink(home / "vardel_link"); }
};

// A second hostwarden on the board's ostrand_home and work folder, in a sandbox of its own (its own
// port 2470, log folder and temporary folder), answering once its start-up cleanup has run.
struct SecondInstance {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir tmp{"hostwarden-tmp2"};
  std::unique_ptr<RunningProcess> process;

  explicit SecondInstance(const Board& board) {
    box.mount_empty("/etc/hostapd");
    process = box.start(built_program("hostwarden/hostwarden"),
                        {.env = {{"ostrand_home", board.home.string()}, {"TMPDIR", tmp.path().string()}},
                         .working_directory = board.work.path()});
  }
  bool answers() {
    return eventually([&] {
      return box.run("/usr/bin/curl", {.args = {"-s", "--max-time", "5", "http://127.0.0.1:2470/api/online"}})
                 .stdout_text == "true";
    });
  }
  // The answer's body and status, on two lines.
  std::string post(const std::string& path) {
    return box
        .run("/usr/bin/curl",
             {.args = {"-s", "--max-time", "30", "-w", "\n%{http_code}", "-X", "POST", "http://127.0.0.1:2470" + path}})
        .stdout_text;
  }
  int stop() {
    process->send_signal(SIGTERM);
    return process->wait(std::chrono::seconds(60)).exit_status.value_or(-1);
  }
  std::string main_log() const { return read_file(logs / "tarn_base_system" / "main.log"); }
};

// The environment that preloads tests/slow_io into the service: pwrite and unlinkat slowed by the
// milliseconds given (0: not slowed). LD_PRELOAD splits its list at blanks: the library is copied
// to a folder of the test's own.
struct SlowIo {
  TempDir folder{"hostwarden-slow-io"};
  std::map<std::string, std::string> env(int pwrite_ms, int unlink_ms, int read_ms = 0) {
    const fs::path preload = folder.path() / "slow_io.so";
    if (!fs::exists(preload)) fs::copy_file(built_program("hostwarden/hostwarden_slow_io.so"), preload);
    std::map<std::string, std::string> out = {{"LD_PRELOAD", preload.string()},
                                              {"SLOW_IO_PWRITE_MS", std::to_string(pwrite_ms)},
                                              {"SLOW_IO_UNLINK_MS", std::to_string(unlink_ms)}};
    if (read_ms > 0) out["SLOW_IO_READ_MS"] = std::to_string(read_ms);
#if defined(__SANITIZE_ADDRESS__) || defined(VARDEL_SANITIZED)
    // The preloaded library comes before the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    out["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
#endif
    return out;
  }
};

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::vector<std::string> data_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

TEST(HostwardenUpdateProgram, ApplySwapsPublishesTheStatusAndExits) {
  Board board;
  UpdateContents contents;
  contents.files = {file("after_extract.sh", "echo unpacked\n")};
  contents.start_script = "echo new code >> ../scripts.log\n";
  make_update_archive(board.tmp / "vardel_update", update_members(contents));
  board.start();
  EXPECT_EQ(board.get("/api/update/status").body, R"("null")");
  auto stream = board.stream();
  Answer answer = board.post("/api/update/apply", R"({"version":"2.0.0"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"message":"Controller update started","ssid":"cart-42"})");
  EXPECT_EQ(board.exit_status(), 0);
  EXPECT_EQ(board.link(), board.home / "vardel_B");
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\nnew code\n");
  std::vector<std::string> words;
  for (const auto& text : data_lines(stream->wait(std::chrono::seconds(30)).stdout_text)) {
    if (text.starts_with("\"") && text.find("unpacked") == std::string::npos &&
        text.find("stopping") == std::string::npos)
      words.push_back(text);
  }
  EXPECT_THAT(words, ElementsAre(R"("validating")", R"("extracting")", R"("checking integrity")", R"("moving files")",
                                 R"("swapping to new code")", R"("swap ok")"));
  EXPECT_THAT(read_file(board.logs / "tarn_base_system" / "main.log"), HasSubstr("Stopping"));
}

TEST(HostwardenUpdateProgram, AFailingStopScriptKeepsTheLinkAndStillExits) {
  Board board;
  write_file(board.home / "vardel_A/update_stop.sh", "exit 4\n");
  make_update_archive(board.tmp / "vardel_update", update_members({}));
  board.start();
  auto stream = board.stream();
  EXPECT_EQ(board.post("/api/update/apply", R"({"version":"2.0.0"})").status, 200);
  EXPECT_EQ(board.exit_status(), 0);
  EXPECT_EQ(board.link(), board.home / "vardel_A");
  auto lines = data_lines(stream->wait(std::chrono::seconds(30)).stdout_text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "null");
}

TEST(HostwardenUpdateProgram, RevertTwiceAndRefusals) {
  Board board;
  board.install("vardel_B", "0.9.0");
  for (const char* expected : {"vardel_B", "vardel_A"}) {
    board.start();
    Answer answer = board.post("/api/update/revert");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"message":"Controller revert started","ssid":"cart-42"})");
    EXPECT_EQ(board.exit_status(), 0);
    EXPECT_EQ(board.link(), board.home / expected);
  }
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\nstart vardel_B\nstop vardel_B\nstart vardel_A\n");

  // Refusals: the service keeps running.
  fs::remove_all(board.home / "vardel_B");
  board.start();
  Answer empty = board.post("/api/update/revert");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body,
            "CustomError: No installation to revert to: " + (board.home / "vardel_B").string() + " does not exist");
  // A key given twice is a body of the wrong shape (it was answered 400, as a body that is no JSON).
  Answer twice = board.post("/api/update/apply", R"({"version":"2.0.0","version":"2.0.0"})");
  EXPECT_EQ(twice.status, 422);
  EXPECT_EQ(twice.body, "Failed to deserialize the JSON body into the target type: duplicate field `version`");
  Answer no_archive = board.post("/api/update/apply", R"({"version":"2.0.0"})");
  EXPECT_EQ(no_archive.status, 500);
  EXPECT_EQ(no_archive.body, "IoError: No such file or directory (os error 2)");
  fs::remove(board.home / "vardel_link");
  fs::create_symlink("vardel_A", board.home / "vardel_link");
  make_update_archive(board.tmp / "vardel_update", update_members({}));
  Answer relative = board.post("/api/update/apply", R"({"version":"2.0.0"})");
  EXPECT_EQ(relative.status, 500);
  EXPECT_EQ(relative.body, "CustomError: Unexpected vardel link: vardel_A");
  EXPECT_EQ(board.get("/api/update/status").body, R"("null")");
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
}

// Revert swaps to whatever installation the inactive folder holds: files written there at run time
// or by after_extract.sh, or changed since, never block it. It refuses (500, not the 409 that means
// "try again") a folder that holds no installation the board could have applied: missing, empty,
// marked incomplete by an apply that never ended replacing it, without metadata that GET
// /api/update/active could read, or without either script; the link then stays, and the service
// keeps answering GET /api/update/active. (It recomputed the folder's tree hash and answered 409 for
// any file written into an installation, for good; later it swapped to a folder holding only
// app.log, only info.json or a payload without its scripts: 200, and with app.log alone the next
// start answered GET /api/update/active 500.)
TEST(HostwardenUpdateProgram, RevertSwapsToWhatTheInactiveFolderHolds) {
  struct Step {
    int status;
    const char* link;     // the folder the link points to afterwards
    std::string refusal;  // the end of a refusal's body
  };
  struct Case {
    const char* name;
    std::function<void(Board&)> prepare;
    std::vector<Step> reverts;
  };
  const auto applied_with_after_extract = [](Board& board) {
    UpdateContents contents;
    contents.files = {file("after_extract.sh", "echo generated > generated.conf\n")};
    make_update_archive(board.tmp / "vardel_update", update_members(contents));
    board.start();
    EXPECT_EQ(board.post("/api/update/apply", R"({"version":"2.0.0"})").status, 200);
    EXPECT_EQ(board.exit_status(), 0);
    EXPECT_EQ(read_file(board.home / "vardel_B/generated.conf"), "generated\n");
  };
  // An installation in vardel_B, then some of its files removed and others written (paths relative
  // to vardel_B).
  const auto installed = [](std::vector<std::string> removed, std::map<std::string, std::string> written = {}) {
    return [removed, written](Board& b) {
      b.install("vardel_B", "0.9.0");
      for (const auto& name : removed) fs::remove(b.home / "vardel_B" / name);
      for (const auto& [name, text] : written) write_file(b.home / "vardel_B" / name, text);
    };
  };
  const Case cases[] = {
      {"a pristine inactive folder", [](Board& b) { b.install("vardel_B", "0.9.0"); }, {{200, "vardel_B", ""}}},
      {"a file written at run time",
       [](Board& b) {
         b.install("vardel_B", "0.9.0");
         fs::create_directories(b.home / "vardel_B/data");
         write_file(b.home / "vardel_B/data/state.db", "rows");
       },
       {{200, "vardel_B", ""}}},
      {"a file changed since it was installed",
       installed({}, {{"update_stop.sh", "echo edited by hand >> ../scripts.log\n"}}),
       {{200, "vardel_B", ""}}},
      {"an installation changed by after_extract.sh, back and forth",
       applied_with_after_extract,
       {{200, "vardel_A", ""}, {200, "vardel_B", ""}}},
      {"twice in a row",
       [](Board& b) { b.install("vardel_B", "0.9.0"); },
       {{200, "vardel_B", ""}, {200, "vardel_A", ""}}},
      {"recorded incomplete by an apply",
       installed({}, {{"../vardel_B.incomplete", ""}}),
       {{500, "vardel_A", "vardel_B was left incomplete by an update that never finished"}}},
      {"missing", [](Board&) {}, {{500, "vardel_A", "vardel_B does not exist"}}},
      {"empty",
       [](Board& b) { fs::create_directories(b.home / "vardel_B"); },
       {{500, "vardel_A", "vardel_B is empty"}}},
      {"only a file written at run time",
       [](Board& b) {
         fs::create_directories(b.home / "vardel_B");
         write_file(b.home / "vardel_B/app.log", "started\n");
       },
       {{500, "vardel_A", "vardel_B has no readable metadata (IoError: No such file or directory (os error 2))"}}},
      {"metadata without the scripts",
       installed({"update_start.sh", "update_stop.sh"}),
       {{500, "vardel_A", "vardel_B has no update_start.sh"}}},
      {"no stop script", installed({"update_stop.sh"}), {{500, "vardel_A", "vardel_B has no update_stop.sh"}}},
      {"the scripts without metadata",
       installed({"info.json"}),
       {{500, "vardel_A", "vardel_B has no readable metadata (IoError: No such file or directory (os error 2))"}}},
      {"metadata that is no JSON",
       installed({}, {{"info.json", "{\"version\":"}}),
       {{500, "vardel_A", "vardel_B has no readable metadata (JsonError)"}}},
      {"metadata in the three text files",
       installed({"info.json"}, {{"version.txt", "0.9.0\n"}, {"product.txt", "cart\n"}, {"hash.txt", "\n"}}),
       {{200, "vardel_B", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    c.prepare(board);
    for (const auto& step : c.reverts) {
      board.start();
      Answer answer = board.post("/api/update/revert");
      EXPECT_EQ(answer.status, step.status) << answer.body;
      if (step.status == 200) {
        EXPECT_EQ(answer.body, R"({"message":"Controller revert started","ssid":"cart-42"})");
      } else {
        EXPECT_THAT(answer.body, ::testing::StartsWith("CustomError: No installation to revert to: "));
        EXPECT_THAT(answer.body, ::testing::EndsWith(step.refusal));
        EXPECT_EQ(board.get("/api/update/active").status, 200);
        board.service->send_signal(SIGTERM);
      }
      EXPECT_EQ(board.exit_status(), 0);
      EXPECT_EQ(board.link(), board.home / step.link);
    }
  }
}

// The ordinary forms of the running installation and of the board's files: an empty field
// in info.json that the step does not use, a link written with a final "/", a kernel without
// openat2, each answered as usual (GET active, upload, apply); a link written relative is
// still refused as before. (Each was refused with 500.)
TEST(HostwardenUpdateProgram, MetadataAndPathForms) {
  struct Case {
    const char* name;
    std::function<void(Board&)> prepare;
    bool without_openat2;
    int apply_status;
    std::string apply_body;  // a part of it
    fs::path link_after;     // relative to ostrand_home, or as written
  };
  const auto info = [](const std::string& version, const std::string& product, const std::string& hash) {
    return [=](Board& b) {
      write_file(b.home / "vardel_A/info.json",
                 R"({"version":")" + version + R"(","product":")" + product + R"(","hash":")" + hash + "\"}");
    };
  };
  const auto relink = [](const std::string& target) {
    return [=](Board& b) {
      fs::remove(b.home / "vardel_link");
      fs::create_symlink(target == "vardel_A" ? fs::path(target) : b.home / target, b.home / "vardel_link");
    };
  };
  const std::string some_hash(64, 'a');
  const Case cases[] = {
      {"an empty product", info("1.0.0", "", some_hash), false, 200, "Controller update started", "vardel_B"},
      {"an empty version", info("", "cart", some_hash), false, 200, "Controller update started", "vardel_B"},
      {"an empty hash", info("1.0.0", "cart", ""), false, 200, "Controller update started", "vardel_B"},
      {"a link with a final /", relink("vardel_A/"), false, 200, "Controller update started", "vardel_B"},
      {"openat2 refused", [](Board&) {}, true, 200, "Controller update started", "vardel_B"},
      {"a relative link", relink("vardel_A"), false, 500, "CustomError: Unexpected vardel link: vardel_A", ""},
  };
  const auto run = [](const Case& c) {
    SCOPED_TRACE(c.name);
    Board board;
    c.prepare(board);
    const fs::path archive = board.tmp.path() / "u.tar.xz";
    UpdateContents contents;
    contents.files = {file("bin/run", "#!/bin/sh\n", 0755), vardel::testing::symlink("bin/start", "run")};
    make_update_archive(archive, update_members(contents));
    board.start({}, c.without_openat2);
    Answer active = board.get("/api/update/active");
    EXPECT_EQ(active.status, 200) << active.body;
    Answer uploaded = board.curl({"-F", "file=@" + archive.string(), "http://127.0.0.1:2470/api/update/upload"});
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    Answer applied = board.post("/api/update/apply", R"({"version":"2.0.0"})");
    EXPECT_EQ(applied.status, c.apply_status) << applied.body;
    EXPECT_THAT(applied.body, HasSubstr(c.apply_body));
    if (c.apply_status != 200) board.service->send_signal(SIGTERM);
    EXPECT_EQ(board.exit_status(), 0);
    if (c.without_openat2) {
      EXPECT_THAT(board.main_log(), HasSubstr("openat2 is not available"));
    }
    if (c.link_after.empty()) {
      EXPECT_EQ(board.link(), "vardel_A");
    } else {
      EXPECT_EQ(board.link(), board.home / c.link_after);
      ASSERT_TRUE(fs::exists(board.home / "vardel_B/bin/run"));
      EXPECT_EQ(read_file(board.home / "vardel_B/bin/run"), "#!/bin/sh\n");
      EXPECT_EQ(fs::read_symlink(board.home / "vardel_B/bin/start"), "run");
    }
  };
  for (const auto& c : cases) run(c);
}

// hostapd.conf as a symbolic link (to a file kept elsewhere): read and saved where the link leads,
// the link staying a link. (The save failed with 500 "Too many levels of symbolic links" and the
// hotspot kept its channel.)
TEST(HostwardenUpdateProgram, AHostapdConfThatIsALinkIsReadAndSavedWhereItLeads) {
  for (const char* target : {"conf.d/hostapd.conf", "/etc/hostapd/conf.d/hostapd.conf"}) {
    SCOPED_TRACE(target);
    Board board;
    fs::remove(board.hostapd / "hostapd.conf");
    fs::create_directories(board.hostapd / "conf.d");
    const fs::path real = board.hostapd / "conf.d/hostapd.conf";
    write_file(real, "interface=wlan0\r\nssid=cart-42\r\n# the channel\r\nchannel=6");
    fs::create_symlink(target, board.hostapd / "hostapd.conf");
    board.start();
    Answer before = board.get("/api/wifi");
    EXPECT_EQ(before.status, 200) << before.body;
    EXPECT_THAT(before.body, HasSubstr(R"("channel":6)"));
    Answer saved = board.curl({"-X", "POST", "-H", "content-type: application/json", "--data", R"({"channel":3})",
                               "http://127.0.0.1:2470/api/wifi"});
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"message":"Saved new WiFi settings","ssid":"cart-42"})");
    EXPECT_TRUE(fs::is_symlink(board.hostapd / "hostapd.conf"));
    EXPECT_EQ(fs::read_symlink(board.hostapd / "hostapd.conf"), target);
    EXPECT_EQ(read_file(real), "interface=wlan0\nssid=cart-42\n# the channel\nchannel=3\n");
    EXPECT_THAT(board.get("/api/wifi").body, HasSubstr(R"("channel":3)"));
    board.service->send_signal(SIGTERM);
    EXPECT_EQ(board.exit_status(), 0);
  }
}

// A stop (SIGTERM) while an apply or its swap runs a script: the script runs to its end, and the
// swap with it; an apply that has not begun its swap gives up before the next step and says so. A
// kill -9 during a swap is found by the next start (the swap's durable record) and said at ERROR.
// (The process exited 0.15 to 0.4 s after the signal, each script killed midway, and the next start
// said nothing.)
TEST(HostwardenUpdateProgram, AStopDuringEachStepLetsTheScriptsEnd) {
  struct Case {
    const char* name;
    const char* during;  // the script under way when the signal comes
    int signal;
    const char* link;                  // afterwards
    std::vector<std::string> steps;    // the scripts' lines, in order
    std::string logged;                // in the log once the process has exited
    std::string logged_at_next_start;  // empty: no swap is reported unfinished there
  };
  const auto script = [](const std::string& name) {
    return "echo begin " + name + " >> ../steps.log\nsleep 3\necho end " + name + " >> ../steps.log\n";
  };
  const std::vector<std::string> whole = {"begin after_extract", "end after_extract", "begin stop", "end stop",
                                          "begin start",         "end start"};
  const Case cases[] = {
      {"SIGTERM during after_extract.sh",
       "after_extract",
       SIGTERM,
       "vardel_A",
       {"begin after_extract", "end after_extract"},
       "the update is abandoned before",
       ""},
      {"SIGTERM during update_stop.sh", "stop", SIGTERM, "vardel_B", whole, "Waiting for the update under way", ""},
      {"SIGTERM during update_start.sh", "start", SIGTERM, "vardel_B", whole, "Waiting for the update under way", ""},
      {"kill -9 during update_stop.sh",
       "stop",
       SIGKILL,
       "vardel_A",
       {"begin after_extract", "end after_extract", "begin stop"},
       "",
       "began and never ended (the service ended during it: killed, stopped past its bound, or the power was cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    write_file(board.home / "vardel_A/update_stop.sh", script("stop"));
    UpdateContents contents;
    contents.files = {file("after_extract.sh", script("after_extract"))};
    contents.start_script = script("start");
    make_update_archive(board.tmp / "vardel_update", update_members(contents));
    board.start();
    auto applying = board.box.start(
        "/usr/bin/curl", {.args = {"-s", "--max-time", "60", "-X", "POST", "-H", "content-type: application/json",
                                   "--data", R"({"version":"2.0.0"})", "http://127.0.0.1:2470/api/update/apply"}});
    const std::string begun = std::string("begin ") + c.during;
    ASSERT_TRUE(eventually([&] {
      return fs::exists(board.home / "steps.log") &&
             read_file(board.home / "steps.log").find(begun) != std::string::npos;
    }));
    board.service->send_signal(c.signal);
    auto ended = board.service->wait(std::chrono::seconds(90));
    if (c.signal == SIGTERM) {
      EXPECT_EQ(ended.exit_status, 0) << ended.stderr_text;
    }
    applying->wait(std::chrono::seconds(60));
    std::vector<std::string> steps;
    std::istringstream lines(read_file(board.home / "steps.log"));
    for (std::string line; std::getline(lines, line);) steps.push_back(line);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(board.link(), board.home / c.link);
    if (!c.logged.empty()) {
      EXPECT_THAT(board.main_log(), HasSubstr(c.logged));
    }
    // The next start.
    board.start();
    if (!c.logged_at_next_start.empty()) {
      EXPECT_TRUE(eventually([&] { return board.main_log().find(c.logged_at_next_start) != std::string::npos; }));
    }
    board.service->send_signal(SIGTERM);
    EXPECT_EQ(board.exit_status(), 0);
    if (c.logged_at_next_start.empty()) {
      EXPECT_THAT(board.main_log(), Not(HasSubstr("never ended")));
    }
    EXPECT_FALSE(fs::exists(board.home / "vardel_swap_begun"));
  }
}

// A second hostwarden started while the first still applies (a supervisor that does not wait for
// the old process) leaves the first one's unpacked update and both installations alone: the home
// lock crosses processes. (Its start-up cleanup removed "vardel_update" under the running apply:
// the link ended on a vardel_B holding part of the tree, without info.json or scripts.)
TEST(HostwardenUpdateProgram, ASecondInstanceLeavesTheFirstOnesApplyAlone) {
  Board board;
  UpdateContents contents;
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) contents.files.push_back(file("data/f" + std::to_string(i), "x"));
  contents.files.push_back(
      file("after_extract.sh", "echo begin >> ../steps.log\nsleep 4\nls data | wc -l >> ../steps.log\n"));
  make_update_archive(board.tmp / "vardel_update", update_members(contents));
  board.start();
  auto applying = board.box.start(
      "/usr/bin/curl", {.args = {"-s", "--max-time", "60", "-X", "POST", "-H", "content-type: application/json",
                                 "--data", R"({"version":"2.0.0"})", "http://127.0.0.1:2470/api/update/apply"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(board.home / "steps.log"); }));

  // The second instance: a sandbox of its own (its own port 2470), the same ostrand_home.
  SecondInstance second(board);
  // Its start-up cleanup runs once it listens, before it answers.
  ASSERT_TRUE(second.answers()) << second.process->stderr_so_far();

  EXPECT_EQ(board.exit_status(), 0);  // the first one swapped and stopped
  EXPECT_EQ(read_file(board.home / "steps.log"), "begin\n" + std::to_string(kFiles) + "\n");
  EXPECT_EQ(board.link(), board.home / "vardel_B");
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(board.home / "vardel_B/data"); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, static_cast<std::size_t>(kFiles));
  for (const char* name : {"info.json", "update_start.sh", "update_stop.sh"}) {
    EXPECT_TRUE(fs::exists(board.home / "vardel_B" / name)) << name;
    EXPECT_TRUE(fs::exists(board.home / "vardel_A" / name)) << name;
  }
  EXPECT_EQ(second.stop(), 0);
  EXPECT_THAT(second.main_log(), HasSubstr("Another hostwarden holds"));
}

// `rm -rf ostrand_home/vardel_update*` during a swap (a natural way to clear leftovers), a SIGTERM,
// and a second hostwarden on the same ostrand_home: the lock is held on the home folder itself,
// so the second one leaves the running swap's record alone and answers its revert 409; the first
// one's swap ends as it began. (The glob took the lock file: the second one said "The swap to
// vardel_B began and never ended", removed the record of the swap still running, and its revert ran
// beside it, two update_stop.sh and then two update_start.sh at once.)
TEST(HostwardenUpdateProgram, ASecondInstanceKeepsOffARunningSwapWhateverACleanupRemoves) {
  Board board;
  // The stop script waits until the test lets it end (a minute at most).
  write_file(board.home / "vardel_A/update_stop.sh",
             "echo stop vardel_A >> ../scripts.log\nfor i in $(seq 600); do [ -e ../release ] && break; sleep 0.1; "
             "done\n");
  UpdateContents contents;
  contents.start_script = "echo start new >> ../scripts.log\n";
  make_update_archive(board.tmp / "vardel_update", update_members(contents));
  board.start();
  EXPECT_EQ(board.post("/api/update/apply", R"({"version":"2.0.0"})").status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(board.home / "scripts.log"); }));
  ASSERT_TRUE(fs::exists(board.home / "vardel_swap_begun"));
  for (const auto& entry : fs::directory_iterator(board.home)) {
    if (entry.path().filename().string().starts_with("vardel_update")) fs::remove_all(entry.path());
  }
  board.service->send_signal(SIGTERM);

  SecondInstance second(board);
  ASSERT_TRUE(second.answers()) << second.process->stderr_so_far();
  EXPECT_EQ(second.post("/api/update/revert"), "Update in progress\n409");
  EXPECT_TRUE(fs::exists(board.home / "vardel_swap_begun")) << "the record of the running swap was removed";
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\n");

  write_file(board.home / "release", "");
  EXPECT_EQ(board.exit_status(), 0);
  EXPECT_EQ(board.link(), board.home / "vardel_B");
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\nstart new\n");
  EXPECT_FALSE(fs::exists(board.home / "vardel_swap_begun"));
  EXPECT_EQ(second.stop(), 0);
  const std::string second_log = second.main_log();
  EXPECT_THAT(second_log, HasSubstr("Another hostwarden holds"));
  EXPECT_THAT(second_log, Not(HasSubstr("never ended")));
}

// A stop while an apply unpacks one large entry (each 64 KiB write slowed to 100 ms: 48 MB take
// 77 s), while it hashes that one file (each 256 KiB read slowed to 300 ms), or while it removes
// the inactive folder (2,000 files, each removal slowed to 5 ms): the service answers meanwhile,
// the job ends between two writes or reads, the apply is abandoned (answered 500,
// said at ERROR), no script and no swap begins, and the process exits long before the stop's
// 60 s. The next start removes the unpacked update and runs no script; a folder left half removed
// stays marked incomplete. (The unpack ran to its last block: "Stopping" at +60 s, the process
// alive to +77 s and more; the removal held the loop, GET /api/online waited for it, and once it
// ended the swap began after the signal, both scripts ran and the link moved. The hash ran to the
// file's end: the process lived 60 s and more after the signal.)
TEST(HostwardenUpdateProgram, AStopDuringAnUnpackOrARemovalEndsItAndBeginsNoSwap) {
  struct Case {
    const char* name;
    int pwrite_ms;
    int unlink_ms;
    int read_ms;
    std::function<void(Board&, UpdateContents&)> prepare;
    std::function<bool(Board&)> under_way;  // the slowed step has begun
    bool marked_incomplete;                 // vardel_B.incomplete is left
  };
  const Case cases[] = {
      {"unpacking one large entry", 100, 0, 0,
       [](Board&, UpdateContents& contents) {
         contents.files = {file("data/big", std::string(48 * 1024 * 1024, '\0'))};
       },
       [](Board& b) {
         std::error_code ec;
         return fs::file_size(b.home / "vardel_update/data/big", ec) > 0 && !ec;
       },
       false},
      // 192 reads of 256 KiB at 300 ms: a stop that waited for the file's end would wait ~58 s.
      {"hashing one large file", 0, 0, 300,
       [](Board&, UpdateContents& contents) {
         contents.files = {file("data/big", std::string(48 * 1024 * 1024, '\0'))};
       },
       [](Board& b) { return b.main_log().find("Checking update integrity") != std::string::npos; }, false},
      {"removing the inactive folder", 0, 5, 0,
       [](Board& b, UpdateContents&) {
         b.install("vardel_B", "0.9.0");
         fs::create_directories(b.home / "vardel_B/data");
         for (int i = 0; i < 2000; ++i) write_file(b.home / "vardel_B/data" / ("f" + std::to_string(i)), "x");
       },
       [](Board& b) { return fs::exists(b.home / "vardel_B.incomplete"); }, true},
  };
  SlowIo slow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    UpdateContents contents;
    c.prepare(board, contents);
    make_update_archive(board.tmp / "vardel_update", update_members(contents));
    board.start(slow.env(c.pwrite_ms, c.unlink_ms, c.read_ms));
    auto applying = board.box.start("/usr/bin/curl",
                                    {.args = {"-s", "--max-time", "120", "-w", "\n%{http_code}", "-X", "POST", "-H",
                                              "content-type: application/json", "--data", R"({"version":"2.0.0"})",
                                              "http://127.0.0.1:2470/api/update/apply"}});
    ASSERT_TRUE(eventually([&] { return c.under_way(board); }, 60s));
    if (c.marked_incomplete) {
      // The removal is under way and the service answers: the old files are still there after it did.
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(board.get("/api/online").body, "true");
      std::cout << c.name << ": GET /api/online answered in " << seconds_since(asked) << " s\n";
      std::error_code ec;
      EXPECT_FALSE(fs::is_empty(board.home / "vardel_B/data", ec) || ec) << "answered only once the folder was gone";
    }
    const auto signalled = std::chrono::steady_clock::now();
    board.service->send_signal(SIGTERM);
    auto ended = board.service->wait(std::chrono::seconds(120));
    const double exit_after = seconds_since(signalled);
    std::cout << c.name << ": exited " << exit_after << " s after SIGTERM\n";
    EXPECT_EQ(ended.exit_status, 0) << ended.stderr_text;
    EXPECT_LT(exit_after, 30.0) << "the stop waited for the job";
    EXPECT_EQ(applying->wait(std::chrono::seconds(60)).stdout_text,
              "CustomError: The service is stopping; the update was not applied\n500");
    EXPECT_THAT(board.main_log(), HasSubstr("The service is stopping: the update is abandoned before"));
    EXPECT_EQ(board.link(), board.home / "vardel_A");
    EXPECT_FALSE(fs::exists(board.home / "scripts.log")) << read_file(board.home / "scripts.log");
    EXPECT_FALSE(fs::exists(board.home / "vardel_swap_begun"));
    EXPECT_EQ(fs::exists(board.home / "vardel_B.incomplete"), c.marked_incomplete);

    // The next start: the unpacked update goes, no script runs; a half-removed folder is no
    // installation to revert to.
    board.service.reset();
    board.start();
    EXPECT_TRUE(eventually([&] { return !fs::exists(board.home / "vardel_update"); }));
    if (c.marked_incomplete) {
      Answer revert = board.post("/api/update/revert");
      EXPECT_EQ(revert.status, 500);
      EXPECT_THAT(revert.body, HasSubstr("was left incomplete by an update that never finished"));
    }
    board.service->send_signal(SIGTERM);
    EXPECT_EQ(board.exit_status(), 0);
    EXPECT_FALSE(fs::exists(board.home / "scripts.log"));
    EXPECT_EQ(board.link(), board.home / "vardel_A");
  }
}

// A stop script that never ends, and a SIGTERM: the service lets it run for the stop's 60 s, then
// exits and the script ends with it; the swap's record stays, the link never moved. The next start
// rolls the swap back beside its serving: the active code's update_start.sh runs (the old code
// started again after its interrupted stop), and the record goes. (The next start wrote one ERROR
// and removed the record: no start script ran, and the board stayed half stopped.)
TEST(HostwardenUpdateProgram, AHangingStopScriptIsRolledBackAtTheNextStart) {
  Board board;
  write_file(board.home / "vardel_A/update_stop.sh", "echo stop vardel_A >> ../scripts.log\nexec sleep 1000\n");
  make_update_archive(board.tmp / "vardel_update", update_members({}));
  board.start();
  EXPECT_EQ(board.post("/api/update/apply", R"({"version":"2.0.0"})").status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(board.home / "scripts.log"); }));
  const auto signalled = std::chrono::steady_clock::now();
  board.service->send_signal(SIGTERM);
  auto ended = board.service->wait(std::chrono::seconds(120));
  const double exit_after = seconds_since(signalled);
  std::cout << "exited " << exit_after << " s after SIGTERM\n";
  EXPECT_EQ(ended.exit_status, 0) << ended.stderr_text;
  EXPECT_LT(exit_after, 85.0) << "past systemd's 90 s";
  EXPECT_THAT(board.main_log(), HasSubstr("did not end within 60 s of the stop"));
  EXPECT_EQ(board.link(), board.home / "vardel_A");
  EXPECT_TRUE(fs::exists(board.home / "vardel_swap_begun"));
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\n");

  board.service.reset();
  board.start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(board.home / "vardel_swap_begun"); }));
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\nstart vardel_A\n");
  EXPECT_EQ(board.link(), board.home / "vardel_A");
  EXPECT_TRUE(eventually([&] { return board.get("/api/update/active").status == 200; }));
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
  const std::string log = board.main_log();
  EXPECT_THAT(log, HasSubstr("began and never ended"));
  EXPECT_THAT(log, HasSubstr("Rolling back the swap to"));
  EXPECT_THAT(log, HasSubstr("is rolled back"));
  // A later start finds nothing to do.
  board.service.reset();
  board.start();
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\nstart vardel_A\n");
}

// Killed outright during a swap's stop script, the service takes the script along (its death
// signal) but not what the script started; the next start ends that before its recovery script
// begins, and the recovery runs once. (It lived on beside the recovery script before.)
TEST(HostwardenUpdateProgram, WhatAKilledSwapsScriptStartedIsEndedBeforeTheNextStartsRecovery) {
  Board board;
  board.install("vardel_B", "2.0.0");
  const fs::path child_pid = board.home / "child.pid";
  // The stop script's child writes its pid and lingers; the script waits for it.
  write_file(board.home / "vardel_A/update_stop.sh",
             "echo stop vardel_A >> ../scripts.log\n"
             "( echo $BASHPID > ../child.tmp && mv ../child.tmp ../child.pid && exec sleep 1000 )\n"
             "echo stop vardel_A ended >> ../scripts.log\n");
  // The recovery script says whether that child still runs (a zombie has ended).
  write_file(board.home / "vardel_A/update_start.sh",
             "state=$(sed 's/.*) //' /proc/$(cat ../child.pid)/stat 2>/dev/null | cut -c1)\n"
             "if [ -n \"$state\" ] && [ \"$state\" != Z ]; then echo start vardel_A beside the child >> ../scripts.log;"
             " else echo start vardel_A >> ../scripts.log; fi\n");
  const auto child = [&] { return read_file(child_pid).substr(0, read_file(child_pid).find('\n')); };
  const auto child_runs = [&] {
    std::ifstream in("/proc/" + child() + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  board.start();
  EXPECT_EQ(board.post("/api/update/revert", "").status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(child_pid); }));
  board.service->send_signal(SIGKILL);
  board.service->wait(std::chrono::seconds(30));
  EXPECT_TRUE(child_runs()) << "the script's child should outlive the killed service";
  EXPECT_TRUE(fs::exists(board.home / "vardel_swap_begun"));

  board.service.reset();
  board.start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(board.home / "vardel_swap_begun"); }));
  const bool outlived = child_runs();
  if (outlived) ::kill(std::stoi(child()), SIGKILL);
  EXPECT_FALSE(outlived);
  EXPECT_EQ(read_file(board.home / "scripts.log"), "stop vardel_A\nstart vardel_A\n");
  EXPECT_EQ(board.link(), board.home / "vardel_A");
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
  EXPECT_THAT(board.main_log(), HasSubstr("Ended 1 process(es) left running by the unfinished swap's scripts"));
}

// A swap whose link moved but whose start script never ended is finished at the next start; a start
// script that ends the service each time (here kill -9 of its parent, as a restart of the service
// from the script would) is tried by three starts, and the fourth gives it up with one ERROR and
// removes the record, instead of a loop of starts.
TEST(HostwardenUpdateProgram, AnUnfinishedSwapIsTriedAFewStartsThenGivenUp) {
  Board board;
  board.install("vardel_B", "2.0.0");
  // It waits for the test's word (after the service's lines are in its log), then kills its parent.
  write_file(board.home / "vardel_B/update_start.sh",
             "echo start vardel_B >> ../scripts.log\nfor i in $(seq 600); do [ -e ../go ] && break; sleep 0.1; "
             "done\nrm -f ../go\nkill -9 $PPID\n");
  fs::remove(board.home / "vardel_link");
  board.activate("vardel_B");
  // What a kill during update_start.sh leaves: the link moved, the record stays.
  write_file(board.home / "vardel_swap_begun", (board.home / "vardel_B").string() + "\n");
  std::map<std::string, std::string> env = {{"ostrand_home", board.home.string()},
                                            {"TMPDIR", board.tmp.path().string()}};
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto service =
        board.box.start(built_program("hostwarden/hostwarden"), {.env = env, .working_directory = board.work.path()});
    ASSERT_TRUE(eventually([&] {
      return fs::exists(board.logs / "tarn_base_system" / "main.log") &&
             occurrences(board.main_log(), "Finishing the swap to") == static_cast<std::size_t>(start);
    })) << service->stderr_so_far();
    write_file(board.home / "go", "");
    auto ended = service->wait(std::chrono::seconds(60));
    EXPECT_EQ(ended.signal, SIGKILL) << ended.stderr_text;
    EXPECT_EQ(occurrences(read_file(board.home / "scripts.log"), "start vardel_B"), static_cast<std::size_t>(start));
    EXPECT_TRUE(fs::exists(board.home / "vardel_swap_begun"));
  }
  board.start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(board.home / "vardel_swap_begun"); }));
  EXPECT_EQ(board.get("/api/update/active").status, 200);
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
  EXPECT_EQ(occurrences(read_file(board.home / "scripts.log"), "start vardel_B"), 3u);
  const std::string log = board.main_log();
  EXPECT_EQ(occurrences(log, "began and never ended"), 1u);
  EXPECT_EQ(occurrences(log, "Finishing the swap to"), 3u);
  EXPECT_EQ(occurrences(log, "is still unfinished after 3 starts tried to finish it"), 1u);
  EXPECT_EQ(occurrences(log, " ERROR hostwarden::update: "), 2u);
  EXPECT_EQ(board.link(), board.home / "vardel_B");
}

TEST(HostwardenUpdateProgram, UploadAndDownloadThroughTheServer) {
  Board board;
  FakeHttpPeer& server = board.box.http_peer(8080);
  const fs::path archive = board.tmp.path() / "u.tar.xz";
  make_update_archive(archive, update_members({}));
  server.route("GET", "/u.tar.xz", ScriptedReply::with(200, read_file(archive)));
  const fs::path other = board.work.path() / "second.bin";
  write_file(other, "second");
  board.start();
  const std::string url = "http://127.0.0.1:2470/api/update/upload";
  Answer one = board.curl({"-F", "file=@" + archive.string(), url});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"old_version":"1.0.0","new_version":"2.0.0"})");
  Answer two = board.curl({"-F", "file=@" + archive.string(), "-F", "more=@" + other.string(), url});
  EXPECT_EQ(two.status, 422);
  EXPECT_EQ(two.body, "Expected one field but got multiple (please only upload one file).");
  Answer none =
      board.curl({"-X", "POST", "-H", "content-type: multipart/form-data; boundary=x", "--data", "--x--\r\n", url});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, "Please upload an update file.");
  // Over the body limit: refused from the head, before any reading.
  const fs::path huge = board.work.path() / "huge.bin";
  { std::ofstream(huge).close(); }
  fs::resize_file(huge, 200'000'001);
  Answer over =
      board.curl({"-H", "content-type: multipart/form-data; boundary=x", "--data-binary", "@" + huge.string(), url});
  EXPECT_EQ(over.status, 413) << over.body;
  Answer downloaded =
      board.post("/api/update/download", R"({"url":"http://127.0.0.1:8080/u.tar.xz","version":"2.0.0"})");
  EXPECT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(read_file(board.tmp.path() / "vardel_update.src"), "http://127.0.0.1:8080/u.tar.xz");
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
}

// One connection posts an upload declaring 150 MB and sends 11 KiB every 10 s, above the pace a body
// must keep (11 KiB every 15 s does the same, with less margin on a busy machine). It used to hold the transfer lock for as long as that took (2.3 days): every
// other upload was answered 409. Now it keeps the lock only while it is young (under a minute);
// after a minute below the transfer's pace, the next upload ends it and is served.
TEST(HostwardenUpdateProgram, ATrickledUploadGivesWayToARealOne) {
  Board board;
  const fs::path archive = board.tmp.path() / "u.tar.xz";
  make_update_archive(archive, update_members({}));
  board.start();
  const int trickle = vardel::hostwarden::testing::connection_from(board.box, "127.1.0.1");
  ASSERT_GE(trickle, 0);
  const std::string head =
      "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: 150000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u\"\r\n\r\n";
  const std::string piece(11 * 1024, 'x');
  ASSERT_EQ(::send(trickle, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread trickler([&] {
    while (!stop) {
      if (::send(trickle, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
      ++sent;
      // (every 10 s: well above the body's own minimum pace, 10 KiB a 20 s, however busy the machine)
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The trickle holds the lock (the update channel says so); while it is young, a real upload waits
  // its turn.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (board.get("/api/update/status").body.find("uploading") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto held_since = std::chrono::steady_clock::now();  // at the latest
  const std::string url = "http://127.0.0.1:2470/api/update/upload";
  Answer early = board.curl({"--interface", "127.1.0.2", "-F", "file=@" + archive.string(), url});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "Another upload or download in progress");
  // A minute and a few seconds later, the trickle still going (one piece every 10 s).
  std::this_thread::sleep_until(held_since + std::chrono::seconds(66));
  Answer later = board.curl({"--interface", "127.1.0.3", "-F", "file=@" + archive.string(), url});
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.body, R"({"old_version":"1.0.0","new_version":"2.0.0"})");
  EXPECT_GE(sent.load(), 4);
  // The trickling connection was ended by the service.
  const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < closed_by) {
    char byte = 0;
    const ssize_t n = ::recv(trickle, &byte, 1, MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  stop = true;
  trickler.join();
  ::close(trickle);
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
  const std::string log = board.main_log();
  EXPECT_THAT(log, HasSubstr("An upload or download moved less than 1048576 bytes in 60 s; it gives way to a new one"));
  EXPECT_THAT(log, HasSubstr("the upload stopped: it made no progress (less than 1048576 bytes in 60 s)"));
}

// Requests the service keeps failing (here each GET /api/update/active finds no installation and
// answers 500; a flood of refused requests answers 503 the same way) wrote one ERROR line each; the
// line follows the repeat rule now: the first written, the rest counted in one line.
TEST(HostwardenUpdateProgram, RepeatedServerErrorsWriteTheFirstLineAndACount) {
  Board board;
  fs::remove(board.home / "vardel_link");
  board.start();
  constexpr int kRequests = 200;
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}\n"};
  for (int i = 0; i < kRequests; ++i) args.push_back("http://127.0.0.1:2470/api/update/active");
  auto result = board.box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(90));
  EXPECT_EQ(occurrences(result.stdout_text, "500\n"), static_cast<std::size_t>(kRequests));
  board.service->send_signal(SIGTERM);
  EXPECT_EQ(board.exit_status(), 0);
  const std::string log = board.main_log();
  EXPECT_EQ(occurrences(log, "response failed classification=\"Status code: 500\""), 1u);
  EXPECT_EQ(occurrences(log, "response failed (repeated " + std::to_string(kRequests - 1) + " times in the last "), 1u);
  EXPECT_EQ(occurrences(log, "response failed"), 2u);
  EXPECT_EQ(occurrences(log, " ERROR hostwarden: "), 2u);
  // The handler's own error (its debug form) follows the same rule: the first, then the count.
  EXPECT_EQ(occurrences(log, " ERROR hostwarden::util: "), 2u);
  EXPECT_EQ(occurrences(log, "(repeated " + std::to_string(kRequests - 1) + " times in the last "), 2u);
}

// 10,000 GETs of the active installation's metadata, each stream reset as soon as it is sent:
// what each asked for ends with it, so nothing is left to do once the client has gone. (Each
// request's work ran as a task of its own, holding the update lock's shared hold and a read of the
// metadata queued on the blocking pool, all carried out after the client had left.)
TEST(HostwardenUpdateProgram, ResetRequestsForTheActiveMetadataLeaveNoWorkBehind) {
  Board board;
  // Metadata that takes its time to read: a megabyte of blanks inside the JSON object.
  write_file(board.home / "vardel_A" / "info.json",
             R"({"version":"1.0.0","product":"cart",)" + std::string(1 << 20, ' ') + R"("hash":"x"})");
  // The sanitizer's allocator keeps what is freed in quarantine, where it stays resident: without it
  // the RSS shows what is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  board.start({{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}});
  ASSERT_THAT(board.get("/api/update/active").body, HasSubstr("\"version\":\"1.0.0\""));
  const pid_t pid = board.service->pid();
  const long rss_before = vardel::hostwarden::testing::vm_rss_kib(pid);
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  auto reset =
      board.box.run("/usr/bin/python3",
                    {.args = {(fs::path(source != nullptr ? source : ".") / "hostwarden/tests/h2_client.py").string(),
                              "reset-gets", "2470", "/api/update/active", "10000"}},
                    std::chrono::seconds(120));
  EXPECT_EQ(reset.stdout_text, "reset=10000 then=200\n") << reset.stderr_text;
  const long rss_after = vardel::hostwarden::testing::vm_rss_kib(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = vardel::hostwarden::testing::cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double busy = vardel::hostwarden::testing::cpu_seconds(pid) - cpu;
  std::cout << "rss " << rss_before << " -> " << rss_after << " KiB, processor " << busy << " s of 3 s\n";
  EXPECT_LT(busy, 1.0) << "reads still made for requests that had gone";
  EXPECT_LT(rss_after - rss_before, 16 * 1024);
  EXPECT_THAT(board.get("/api/update/active").body, HasSubstr("\"version\":\"1.0.0\""));
}

struct EndlessCase {
  std::string name;
  // The temporary folder: a file system of this size mounted inside; empty: a folder on the disk.
  std::string file_system_size;
  std::string stopped_because;  // in the error the log shows
};

class HostwardenEndlessDownload : public ::testing::TestWithParam<EndlessCase> {};

// A download from a peer whose body never ends, without a rate limit, its client waiting: the
// download stops at its bound (the upload's own limit, as the request gave no size), or sooner where
// the temporary folder's file system would keep less than its margin free, removes what it wrote,
// and says so; the folder is as it was found, and the next transfer is not refused. (It ran without
// end: at the rate limit 1.8 GB an hour, every other upload and download answered 409 meanwhile;
// without one it filled the folder, failed with ENOSPC and left the partial file, the folder full.)
TEST_P(HostwardenEndlessDownload, StopsWithinItsBoundAndLeavesTheFolderAsFound) {
  const EndlessCase& c = GetParam();
  Board board;
  FakeHttpPeer& server = board.box.http_peer(8080);
  server.route("GET", "/endless", ScriptedReply::with(200).endless_body());
  server.route("GET", "/missing", ScriptedReply::with(404));
  std::string folder = board.tmp.path().string();
  std::map<std::string, std::string> env = {{"ota_download_bytes_per_sec", "0"}};
  if (!c.file_system_size.empty()) {
    folder = "/var/tmp/hostwarden-small";
    board.box.mount_empty(folder);
    auto mounted =
        board.box.run("/bin/mount", {.args = {"-t", "tmpfs", "-o", "size=" + c.file_system_size, "tmpfs", folder}});
    ASSERT_EQ(mounted.exit_status, 0) << mounted.stderr_text;
  }
  const auto listing = [&] { return board.box.run("/bin/ls", {.args = {"-A", folder}}).stdout_text; };
  const std::string found = listing();
  if (!c.file_system_size.empty()) env["TMPDIR"] = folder;
  board.start(env);
  // 200 MB pass through the sanitized service: minutes on a machine running the whole suite.
  const auto client_left = std::chrono::steady_clock::now();
  const std::string endless = R"({"url":"http://127.0.0.1:8080/endless","version":"2.0.0"})";
  auto waiting = board.box.start(
      "/usr/bin/curl", {.args = {"-s", "--max-time", "600", "-w", "\n%{http_code}", "-X", "POST", "-H",
                                 "content-type: application/json", "--data", endless,
                                 "http://127.0.0.1:2470/api/update/download"}});
  // 200 MB pass through the sanitized service first: minutes on a machine running the whole suite.
  ASSERT_TRUE(
      eventually([&] { return board.main_log().find("the partial file was removed") != std::string::npos; }, 420s))
      << "the download went on";
  const double stopped_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - client_left).count();
  // Its request ends (its error logged), and with it its hold on the update file.
  ASSERT_TRUE(eventually([&] {
    const std::string log = board.main_log();
    return log.find("the partial file was removed\")") != std::string::npos;
  }));
  const double ended_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - client_left).count();
  std::cout << c.name << ": stopped " << stopped_after << " s and ended " << ended_after
            << " s after the download was asked for\n";
  const std::string answered = waiting->wait(std::chrono::seconds(60)).stdout_text;
  EXPECT_THAT(answered, HasSubstr("the partial file was removed"));
  EXPECT_THAT(answered, ::testing::EndsWith("\n500"));
  EXPECT_THAT(board.main_log(), HasSubstr(c.stopped_because));
  EXPECT_EQ(listing(), found) << "what the download wrote is left in the folder";
  // The lock is free: the next download is tried (and fails for its own reason), not refused.
  Answer next = board.post("/api/update/download", R"({"url":"http://127.0.0.1:8080/missing","version":"2.0.0"})");
  EXPECT_EQ(next.status, 500) << next.body;
  EXPECT_THAT(next.body, HasSubstr("404"));
}

INSTANTIATE_TEST_SUITE_P(HostwardenUpdateProgram, HostwardenEndlessDownload,
                         ::testing::Values(EndlessCase{"bound", "", "more than the 200000000 bytes an update may have"},
                                           EndlessCase{"margin", "48m", "would keep less than 16777216 bytes free"}),
                         [](const ::testing::TestParamInfo<EndlessCase>& param) { return param.param.name; });

struct BoundCase {
  std::string name;
  std::string request;  // the download's JSON body
  int status;
  std::string text;  // in the answer
};

class HostwardenDownloadBound : public ::testing::TestWithParam<BoundCase> {};

// A download that says, or whose peer says, it is longer than an update may be is refused before a
// byte is written: the folder stays as it was found. (A "size" of 10^12 lifted the bound: 612 MB
// written in 28 s, stopped only by the free-space margin; a Content-Length of 300,000,000 was
// fetched up to the bound before it failed.)
TEST_P(HostwardenDownloadBound, IsRefusedBeforeAnyByteIsWritten) {
  const BoundCase& c = GetParam();
  Board board;
  FakeHttpPeer& server = board.box.http_peer(8080);
  server.route("GET", "/endless", ScriptedReply::with(200).endless_body());
  server.route("GET", "/declared", ScriptedReply::with(200, {}, {{"Content-Length", "300000000"}}).endless_body());
  const auto listing = [&] {
    return board.box.run("/bin/ls", {.args = {"-A", board.tmp.path().string()}}).stdout_text;
  };
  const std::string found = listing();
  board.start({{"ota_download_bytes_per_sec", "0"}});
  Answer answer = board.curl({"--max-time", "60", "-X", "POST", "-H", "content-type: application/json", "--data",
                              c.request, "http://127.0.0.1:2470/api/update/download"});
  EXPECT_EQ(answer.status, c.status) << answer.body;
  EXPECT_THAT(answer.body, HasSubstr(c.text));
  EXPECT_EQ(listing(), found) << "the download wrote to the folder";
  EXPECT_THAT(board.main_log(), HasSubstr(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    HostwardenUpdateProgram, HostwardenDownloadBound,
    ::testing::Values(BoundCase{"size_over_the_bound",
                                R"({"url":"http://127.0.0.1:8080/endless","version":"2.0.0","size":1000000000000})",
                                422,
                                "Download size 1000000000000 is more than the 200000000 bytes an update may have."},
                      BoundCase{"content_length_over_the_bound",
                                R"({"url":"http://127.0.0.1:8080/declared","version":"2.0.0"})", 500,
                                "the answer has 300000000 bytes, more than the 200000000 bytes an update may have"},
                      BoundCase{"content_length_over_the_bound_and_the_size",
                                R"({"url":"http://127.0.0.1:8080/declared","version":"2.0.0","size":1000000})", 500,
                                "the answer has 300000000 bytes, more than the 200000000 bytes an update may have"}),
    [](const ::testing::TestParamInfo<BoundCase>& param) { return param.param.name; });

// A download whose client leaves after 2 s (at the default rate, from a peer slower still) ends
// with it: the part received stays, the source file names its URL, the log and the status say so,
// the lock is given back; the next download of the same URL asks for the rest (and, answered whole, starts
// over), and an upload after it is served. (The download ran on for as long as the transfer took,
// up to 400 s of the bound at the default rate, and every upload meanwhile was answered 409.)
TEST(HostwardenUpdateProgram, ADownloadEndsWithItsClientAndKeepsItsPart) {
  Board board;
  FakeHttpPeer& server = board.box.http_peer(8080);
  const fs::path archive = board.tmp.path() / "u.tar.xz";
  make_update_archive(archive, update_members({}));
  const std::string url = "http://127.0.0.1:8080/u.tar.xz";
  server.push_route("GET", "/u.tar.xz", ScriptedReply::with(200, std::string(4'000'000, 'x')).paced(200'000));
  server.route("GET", "/u.tar.xz", ScriptedReply::with(200, read_file(archive)));
  const fs::path part = board.tmp.path() / "vardel_update";
  board.start();
  const std::string request = R"({"url":")" + url + R"(","version":"2.0.0"})";
  Answer left = board.curl({"--max-time", "2", "-X", "POST", "-H", "content-type: application/json", "--data", request,
                            "http://127.0.0.1:2470/api/update/download"});
  EXPECT_EQ(left.status, 0) << left.body;
  const auto client_left = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return board.main_log().find("its client has gone") != std::string::npos; }, 30s))
      << "the download went on after its client had gone";
  std::cout << "ended " << std::chrono::duration<double>(std::chrono::steady_clock::now() - client_left).count()
            << " s after the client left\n";
  // The status comes back to the guard's empty text (written as the download's task unwinds, a
  // moment after its log line): no "downloading" that never goes on.
  std::string status;
  EXPECT_TRUE(eventually([&] { return (status = board.get("/api/update/status").body) == "\"\""; }, 20s))
      << "the status stayed " << status;
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fs::file_size(part), kept) << "the part still grows";
  EXPECT_EQ(read_file(board.tmp.path() / "vardel_update.src"), url);

  Answer again = board.post("/api/update/download", request);
  EXPECT_EQ(again.status, 200) << again.body;
  auto asked = server.requests_for("GET", "/u.tar.xz");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("range").value_or(""), "bytes=" + std::to_string(kept) + "-");
  Answer uploaded = board.curl({"-F", "file=@" + archive.string(), "http://127.0.0.1:2470/api/update/upload"});
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
}

}  // namespace update_program_test
