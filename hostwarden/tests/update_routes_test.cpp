// labels: integration hostwarden_update
// The update routes' handlers on a service object in this process: real archives, real bash
// scripts, temp folders for ostrand_home and TMPDIR.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/blocking_pool.hpp"
#include "hostwarden/hostwarden.hpp"
#include "hostwarden/tests/update_test_support.hpp"
#include "hostwarden/update.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace update_routes_test {

using namespace vardel::hostwarden;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = vardel::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vardel::log::Level;

using vardel::hostwarden::testing::snapshot;

namespace {

constexpr std::string_view kTarget = "hostwarden::update";

// Every path below `root` (but `except`) with its kind, mode, time and content or link target.
// Collects every text a stream of the channel delivers.
struct Board {
  t::TempDir root{"hostwarden-update"};
  fs::path home = root / "home";
  fs::path tmp = root / "tmp";
  vardel::hostwarden::testing::ScopedTmpdir tmpdir{tmp};
  asio::io_context io;
  std::unique_ptr<Service> service;
  bool shut_down = false;
  std::shared_ptr<std::vector<std::string>> published = std::make_shared<std::vector<std::string>>();

  Board() {
    fs::create_directories(tmp);
    install("vardel_A", "1.0.0");
    fs::create_directories(home / "vardel_B");
    fs::create_symlink(home / "vardel_A", home / "vardel_link");
    Configuration configuration;
    configuration.ostrand_home = home;
    service = std::make_unique<Service>(configuration);
    service->arm_shutdown([this] { shut_down = true; });
    asio::co_spawn(io, vardel::hostwarden::testing::collect_texts(service->update_channel().stream(), published),
                   asio::detached);
  }

  // An installation with its metadata and scripts that append to root/scripts.log.
  void install(const std::string& name, const std::string& version) {
    const fs::path dir = home / name;
    fs::create_directories(dir);
    const std::string start =
        "echo start " + name + " >> " + (root / "scripts.log").string() + "\necho started " + name + "\n";
    const std::string stop = "echo stop " + name + " >> " + (root / "scripts.log").string() + "\n";
    t::write_file(dir / "info.json",
                  R"({"version":")" + version + R"(","product":"cart","hash":")" + installed_hash(name) + "\"}");
    t::write_file(dir / "update_start.sh", start);
    t::write_file(dir / "update_stop.sh", stop);
  }
  // The tree hash of what install() writes.
  std::string installed_hash(const std::string& name) const {
    const std::string start =
        "echo start " + name + " >> " + (root / "scripts.log").string() + "\necho started " + name + "\n";
    const std::string stop = "echo stop " + name + " >> " + (root / "scripts.log").string() + "\n";
    return t::members_tree_hash({t::file("update_start.sh", start), t::file("update_stop.sh", stop)}, "cart");
  }

  void archive(const std::vector<t::ArchiveMember>& members) { t::make_update_archive(tmp / "vardel_update", members); }

  Response call(const Handler& handler, std::string body = "", std::string method = "POST") {
    Request request;
    request.head.method = std::move(method);
    request.head.headers.set("content-type", "application/json");
    request.body = body_from_text(std::move(body));
    auto response = t::run_async(io, handler(std::move(request)), std::chrono::seconds(60));
    if (!response) return text_response(599, "no answer");
    return std::move(*response);
  }
  Response apply(const std::string& version = "2.0.0") {
    return call(service->handlers.update_apply, R"({"version":")" + version + "\"}");
  }
  Response revert() { return call(service->handlers.update_revert); }

  // Waits for the swap task's end (the shutdown call) and lets the stream catch up.
  bool swap_ended() {
    bool ended = t::run_until(
        io, [this] { return shut_down; }, std::chrono::seconds(60));
    t::settle(io);
    return ended;
  }
  fs::path link_target() const { return fs::read_symlink(home / "vardel_link"); }
  std::string status() { return call(service->handlers.update_status, "", "GET").body; }
  std::vector<std::string> words() {
    t::settle(io);
    return *published;
  }
};

// Makes every fsync of the calling thread (and of the processes it starts) fail with EIO, as a
// failing disk does; other threads are untouched. False when the system refuses the filter.
bool fail_fsync_on_this_thread() { return vardel::hostwarden::testing::refuse_calls_on_this_thread({__NR_fsync}, EIO); }

}  // namespace

TEST(UpdateApply, SuccessPublishesTheStepsSwapsAndShutsDown) {
  Board board;
  EXPECT_EQ(board.status(), R"("null")");
  t::UpdateContents contents;
  contents.files = {t::file("bin/run", "#!/bin/sh\n", 0755),
                    t::file("after_extract.sh", "echo unpacked here\nprintf 'quote \"x\"\\n'\n", 0755)};
  contents.start_script = "echo new code up\n";
  board.archive(t::update_members(contents));
  t::LogCapture logs;
  Response answer = board.apply();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"message":"Controller update started","ssid":null})");
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(board.link_target(), board.home / "vardel_B");
  EXPECT_EQ(t::read_file(board.home / "vardel_B/bin/run"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(board.home / "vardel_update"));
  EXPECT_EQ(t::read_file(board.root / "scripts.log"), "stop vardel_A\n");
  // Status words go out with a yield, so a stream sees each; script lines are plain sends that a
  // later text may replace before the stream looks (a latest-value channel), so only some show.
  std::vector<std::string> words;
  for (const auto& text : board.words()) {
    if (text != R"("unpacked here")" && text != R"("quote \"x\"")" && text != R"("new code up")") words.push_back(text);
  }
  EXPECT_THAT(words, ElementsAre("null", R"("validating")", R"("extracting")", R"("checking integrity")",
                                 R"("moving files")", R"("swapping to new code")", R"("swap ok")"));
  EXPECT_THAT(board.words(), ::testing::Contains(R"("quote \"x\"")"));
  EXPECT_EQ(board.status(), R"("\"swap ok\"")");
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, "after_extract.sh: unpacked here"));
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, "update_start.sh: new code up"));
  EXPECT_TRUE(logs.contains(Level::Info, kTarget,
                            "Currently running from \"" + (board.home / "vardel_A").string() +
                                "\", update will replace \"" + (board.home / "vardel_B").string() + "\""));
  // The hold went with the swap.
  EXPECT_TRUE(board.service->update_lock.try_lock());
}

TEST(UpdateApply, RefusalsAndFailuresPublishNullAndFreeTheLock) {
  t::UpdateContents good;
  t::UpdateContents wrong_hash;
  wrong_hash.hash = std::string(64, '0');
  t::UpdateContents no_scripts;
  auto no_script_members = t::update_members(no_scripts);
  no_script_members.erase(no_script_members.begin() + 1, no_script_members.begin() + 3);
  no_script_members[0] = t::file(
      "info.json", R"({"version":"2.0.0","product":"cart","hash":")" + t::members_tree_hash({}, "cart") + "\"}");
  t::UpdateContents failing_script;
  failing_script.files = {t::file("after_extract.sh", "echo half\nexit 3\n")};
  struct Case {
    const char* name;
    std::vector<t::ArchiveMember> members;  // empty: no archive file at all
    std::string version;
    int status;
    std::string body;  // a part of it
    bool extraction_folder;
  };
  const Case cases[] = {
      {"no archive file", {}, "2.0.0", 500, "IoError: No such file or directory (os error 2)", false},
      {"version mismatch", t::update_members(good), "2.0.1", 422, "Version mismatch.", false},
      {"wrong hash", t::update_members(wrong_hash), "2.0.0", 422, "Invalid hash.", true},
      {"missing scripts", no_script_members, "2.0.0", 422, "update_start.sh not found in update archive.", true},
      {"after_extract.sh fails", t::update_members(failing_script), "2.0.0", 500,
       "IoError: Command returned exit status: 3", true},
  };
  for (const auto& c : cases) {
    Board board;
    if (!c.members.empty()) board.archive(c.members);
    Response answer = board.apply(c.version);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_THAT(answer.body, HasSubstr(c.body)) << c.name;
    EXPECT_EQ(board.words().back(), "null") << c.name;
    EXPECT_EQ(board.words()[1], R"("validating")") << c.name;
    EXPECT_EQ(fs::exists(board.home / "vardel_update"), c.extraction_folder) << c.name;
    EXPECT_EQ(board.link_target(), board.home / "vardel_A") << c.name;
    EXPECT_TRUE(board.service->update_lock.try_lock()) << c.name;
    EXPECT_FALSE(board.shut_down) << c.name;
  }
}

TEST(UpdateApply, HostileArchivesChangeNothingOutsideTheExtractionFolder) {
  using K = t::ArchiveMember::Kind;
  // Each archive carries valid metadata and scripts, then the hostile entries; the hash is wrong on
  // purpose, so an archive that unpacks ends at "Invalid hash." (422) and one that must not unpack
  // fails with IoError (500).
  auto with = [](std::vector<t::ArchiveMember> hostile) {
    t::UpdateContents contents;
    contents.hash = std::string(64, '0');
    contents.files = std::move(hostile);
    return t::update_members(contents);
  };
  t::ArchiveMember big = t::file("big", "");
  big.declared_size = std::int64_t{5} * 1024 * 1024 * 1024;
  const std::string valid_xz = t::xz_compress(t::make_tar(with({})));
  std::string bad_tar = t::make_tar(with({}));
  bad_tar[100] ^= 0x7f;
  struct Case {
    const char* name;
    std::string archive_bytes;
    int status;
  };
  const Case cases[] = {
      {"parent components",
       t::xz_compress(t::make_tar(with({t::file("../x", "1"), t::file("/abs", "2"), t::file("a/../../x", "3")}))), 422},
      {"a link leading outside, then a file through it",
       t::xz_compress(t::make_tar(with({t::symlink("out", "../../tmp"), t::file("out/planted", "evil")}))), 500},
      {"an in-tree link, then a file through it",
       t::xz_compress(t::make_tar(with({t::folder("real"), t::symlink("in", "real"), t::file("in/f", "ok")}))), 422},
      {"an absolute hard link", t::xz_compress(t::make_tar(with({t::hardlink("h", "/etc/passwd")}))), 500},
      {"a hard link through ..", t::xz_compress(t::make_tar(with({t::hardlink("h", "../vardel_A/info.json")}))), 500},
      {"device node, FIFO, setuid file",
       t::xz_compress(t::make_tar(
           with({{"disk", "", K::BlockDevice, 0600}, {"fifo", "", K::Fifo, 0600}, t::file("suid", "x", 04755)}))),
       422},
      {"truncated xz", valid_xz.substr(0, valid_xz.size() - 30), 500},
      {"corrupt tar header", t::xz_compress(bad_tar), 500},
      {"not xz", "plain text, no archive", 500},
      {"xz over the memory limit", t::with_huge_xz_dictionary(valid_xz), 500},
      {"a 5 GiB entry", t::xz_compress(t::make_tar(with({big}))), 500},
  };
  for (const auto& c : cases) {
    Board board;
    t::write_file(board.tmp / "vardel_update", c.archive_bytes);
    const auto before = snapshot(board.root.path(), board.home / "vardel_update");
    t::LogCapture logs;
    Response answer = board.apply();
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status == 500) {
      EXPECT_THAT(answer.body, HasSubstr("IoError")) << c.name;
    } else {
      EXPECT_EQ(answer.body, "Invalid hash.") << c.name;
    }
    EXPECT_EQ(board.words().back(), "null") << c.name;
    EXPECT_TRUE(board.service->update_lock.try_lock()) << c.name;
    auto after = snapshot(board.root.path(), board.home / "vardel_update");
    after.erase("home/vardel_update.lock");  // the lock an apply takes against another process: it stays
    EXPECT_EQ(after, before) << c.name;
    if (c.status == 422) {
      struct stat st {};
      if (::lstat((board.home / "vardel_update/suid").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07000, 0u);
      }
    }
  }
}

TEST(UpdateApply, ARelativeLinkAndAHeldLock) {
  {
    Board board;
    board.archive(t::update_members({}));
    fs::remove(board.home / "vardel_link");
    fs::create_symlink("vardel_A", board.home / "vardel_link");
    Response answer = board.apply();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "CustomError: Unexpected vardel link: vardel_A");
    EXPECT_EQ(board.revert().body, "CustomError: Unexpected vardel link: vardel_A");
  }
  {
    Board board;
    board.archive(t::update_members({}));
    auto shared = board.service->update_lock.try_lock_shared();
    const auto start = std::chrono::steady_clock::now();
    Response answer = board.apply();
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "Update in progress");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kExclusiveLockWait);
    EXPECT_EQ(board.words(), std::vector<std::string>{"null"});  // nothing published
    EXPECT_EQ(board.call(board.service->handlers.update_active, "", "GET").status, 200);
    shared.reset();
    auto exclusive = board.service->update_lock.try_lock();
    EXPECT_EQ(board.call(board.service->handlers.update_active, "", "GET").body, "Update in progress");
  }
}

// A request for an apply or a revert that goes away while its work waits for the update lock ends
// that work with it: the lock let go a moment later is taken by nobody, nothing is published and
// the link stays. (The work went on as a task of its own, took the lock and swapped the folders for
// a client that had gone; a flood of such requests left a waiting task each.)
TEST(UpdateApply, AnApplyOrRevertWhoseRequestGoesBeforeItHasTheLockEndsWithIt) {
  for (const bool apply : {true, false}) {
    SCOPED_TRACE(apply ? "apply" : "revert");
    Board board;
    board.archive(t::update_members({}));
    board.install("vardel_B", "0.9.0");
    auto shared = board.service->update_lock.try_lock_shared();
    ASSERT_TRUE(shared);
    Request request;
    request.head.method = "POST";
    request.head.headers.set("content-type", "application/json");
    request.body = body_from_text(apply ? R"({"version":"2.0.0"})" : "");
    asio::cancellation_signal gone;
    const Handler& handler = apply ? board.service->handlers.update_apply : board.service->handlers.update_revert;
    auto outcome = t::spawn(board.io, handler(std::move(request)), gone.slot());
    t::run_for(board.io, std::chrono::milliseconds(50));
    gone.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(t::run_until(board.io, [&] { return outcome->finished; }));
    shared.reset();  // well within the lock's wait
    t::run_for(board.io, kExclusiveLockWait + std::chrono::milliseconds(300));
    EXPECT_TRUE(board.service->update_lock.try_lock()) << "the lock was taken after the request had gone";
    EXPECT_EQ(board.words(), std::vector<std::string>{"null"});
    EXPECT_EQ(board.link_target(), board.home / "vardel_A");
    EXPECT_FALSE(board.shut_down);
  }
}

TEST(UpdateSwap, AFailingStopScriptLeavesTheLinkAndStillShutsDown) {
  Board board;
  t::write_file(board.home / "vardel_A/update_stop.sh", "echo stopping\nexit 1\n");
  board.archive(t::update_members({}));
  t::LogCapture logs;
  EXPECT_EQ(board.apply().status, 200);
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(board.link_target(), board.home / "vardel_A");
  EXPECT_EQ(board.words().back(), "null");
  EXPECT_TRUE(fs::exists(board.home / "vardel_B/update_start.sh"));  // the new tree waits there
  bool logged = false;
  for (const auto& e : logs.events_for(kTarget))
    logged |= e.level == Level::Error && e.message.starts_with("Swap failed: IoError: Command returned exit status: 1");
  EXPECT_TRUE(logged);
}

TEST(UpdateRevert, TwiceReturnsTheLinkAndAnEmptyFolderIsRefused) {
  Board board;
  board.install("vardel_B", "0.9.0");
  EXPECT_EQ(board.revert().body, R"({"message":"Controller revert started","ssid":null})");
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(board.link_target(), board.home / "vardel_B");
  board.shut_down = false;
  board.service->arm_shutdown([&board] { board.shut_down = true; });
  EXPECT_EQ(board.revert().status, 200);
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(board.link_target(), board.home / "vardel_A");
  EXPECT_EQ(t::read_file(board.root / "scripts.log"), "stop vardel_A\nstart vardel_B\nstop vardel_B\nstart vardel_A\n");
  EXPECT_EQ(board.words().back(), R"("swap ok")");
  // Active query: the installed metadata as JSON.
  EXPECT_EQ(board.call(board.service->handlers.update_active, "", "GET").body,
            R"({"version":"1.0.0","product":"cart","hash":")" + board.installed_hash("vardel_A") +
                R"(","unhashed":["hash.txt","info.json","product.txt","version.txt"]})");

  // Nothing installed in the inactive folder: no swap (500: no retry would find one).
  Board empty;
  Response answer = empty.revert();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            "CustomError: No installation to revert to: " + (empty.home / "vardel_B").string() + " is empty");
  t::settle(empty.io);
  EXPECT_FALSE(empty.shut_down);
  EXPECT_EQ(empty.link_target(), empty.home / "vardel_A");
  EXPECT_EQ(empty.words().back(), "null");
  EXPECT_TRUE(empty.service->update_lock.try_lock());
}

TEST(UpdateApply, AnArchiveLinkingToAProgramOfTheBoardApplies) {
  // An installation may link to the board's own programs: the link counts with its target's
  // bytes, as the archive's builder hashed it.
  Board board;
  t::write_file(board.root / "python3", "#!/bin/true\n");
  t::UpdateContents contents;
  contents.files = {t::symlink("bin/python", (board.root / "python3").string()), t::file("bin/run", "run")};
  board.archive(t::update_members(contents));
  Response answer = board.apply();
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(fs::read_symlink(board.home / "vardel_B/bin/python"), board.root / "python3");
}

TEST(UpdateApply, AnArchiveFileWithASecondNameIsRefused) {
  // A hard link planted in the temporary folder under the archive's name: apply reads nothing
  // through it, even when it holds a valid archive.
  Board board;
  t::make_update_archive(board.root / "elsewhere", t::update_members({}));
  fs::create_hard_link(board.root / "elsewhere", board.tmp / "vardel_update");
  Response answer = board.apply();
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(answer.body, HasSubstr("has more than one name"));
  EXPECT_EQ(board.words().back(), "null");
  EXPECT_FALSE(fs::exists(board.home / "vardel_update"));
}

TEST(UpdateSwap, AFailedSyncAfterTheLinkMovedStillRunsTheStartScript) {
  // The pool's threads start here, without the filter: only the thread of the swap sees it.
  (void)vardel::async::default_blocking_pool();
  bool filtered = false;
  std::thread runtime([&filtered] {
    filtered = fail_fsync_on_this_thread();
    if (!filtered) return;
    Board board;
    t::UpdateContents contents;
    contents.start_script = "echo started >> " + (board.root / "started").string() + "\n";
    board.archive(t::update_members(contents));
    t::LogCapture logs;
    EXPECT_EQ(board.apply().status, 200);
    ASSERT_TRUE(board.swap_ended());
    EXPECT_EQ(board.link_target(), board.home / "vardel_B");
    ASSERT_TRUE(fs::exists(board.root / "started"));
    EXPECT_EQ(t::read_file(board.root / "started"), "started\n");
    EXPECT_EQ(board.words().back(), R"("swap ok")");
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "Could not sync the swapped link to disk: IoError: Input/output error (os error 5)"));
  });
  runtime.join();
  if (!filtered) GTEST_SKIP() << "seccomp filters are refused here";
}

// Makes every rename of the calling thread fail with EIO, as a cut would stop it there.
bool fail_renames_on_this_thread() {
#ifdef __NR_rename
  return vardel::hostwarden::testing::refuse_calls_on_this_thread({__NR_rename, __NR_renameat, __NR_renameat2}, EIO);
#else
  return vardel::hostwarden::testing::refuse_calls_on_this_thread({__NR_renameat, __NR_renameat2}, EIO);
#endif
}

// An apply stopped between removing the inactive folder and renaming the new tree onto it (here
// the rename fails; a cut there leaves the same) has marked that folder incomplete: revert refuses
// it and keeps the link. The next apply that ends clears the mark, and revert switches again.
TEST(UpdateRevert, AFolderAnApplyLeftIncompleteIsRefusedUntilAnApplyEnds) {
  (void)vardel::async::default_blocking_pool();  // its threads without the filter
  Board board;
  board.install("vardel_B", "0.9.0");
  board.archive(t::update_members({}));
  bool filtered = false;
  std::thread runtime([&] {
    filtered = fail_renames_on_this_thread();
    if (!filtered) return;
    Response failed = board.apply();
    EXPECT_EQ(failed.status, 500);
    EXPECT_THAT(failed.body, HasSubstr("Input/output error"));
  });
  runtime.join();
  if (!filtered) GTEST_SKIP() << "seccomp filters are refused here";
  EXPECT_TRUE(fs::exists(board.home / "vardel_B.incomplete"));
  EXPECT_FALSE(fs::exists(board.home / "vardel_B"));
  Response refused = board.revert();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "CustomError: No installation to revert to: " + (board.home / "vardel_B").string() +
                              " was left incomplete by an update that never finished");
  EXPECT_EQ(board.link_target(), board.home / "vardel_A");
  EXPECT_FALSE(board.shut_down);

  EXPECT_EQ(board.apply().status, 200);
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(board.link_target(), board.home / "vardel_B");
  EXPECT_FALSE(fs::exists(board.home / "vardel_B.incomplete"));
  EXPECT_FALSE(fs::exists(board.home / "vardel_swap_begun"));
  board.shut_down = false;
  board.service->arm_shutdown([&board] { board.shut_down = true; });
  EXPECT_EQ(board.revert().status, 200);
  ASSERT_TRUE(board.swap_ended());
  EXPECT_EQ(board.link_target(), board.home / "vardel_A");
}

TEST(UpdateAnswers, TheSsidIsTheHotspotReadersOrNull) {
  struct Case {
    const char* name;
    std::optional<std::string> conf;  // nullopt: no file
    std::string ssid_json;
  };
  const Case cases[] = {
      {"the last ssid line, without its CR", "interface=wlan0\r\nssid=first\r\nssid=cart-7\r\n", R"("cart-7")"},
      {"no ssid line", "interface=wlan0\n", "null"},
      {"a channel that is no number: unreadable", "ssid=cart-7\nchannel=six\n", "null"},
      {"no file", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    Board board;
    board.install("vardel_B", "0.9.0");
    const fs::path conf = board.root / "hostapd.conf";
    if (c.conf) t::write_file(conf, *c.conf);
    install_update_routes(*board.service, UpdateOptions{.hostapd_conf = conf});
    Response answer = board.revert();
    EXPECT_EQ(answer.body, R"({"message":"Controller revert started","ssid":)" + c.ssid_json + "}") << c.name;
    ASSERT_TRUE(board.swap_ended()) << c.name;
  }
}

// A swap left unfinished with its link unmoved, whose update_start.sh hangs: the start's recovery
// (here with a bound of 2 s in place of the program's minutes) ends the script and its process at
// the bound, counts the attempt in the record and keeps it, and holds the update lock meanwhile
// (a revert is answered 409, the active installation is still read); a later start whose script
// ends rolls the swap back and removes the record.
TEST(UpdateStart, AnUnfinishedSwapsScriptIsBoundedAndItsAttemptsCounted) {
  Board board;
  board.install("vardel_B", "2.0.0");
  const fs::path record = board.home / "vardel_swap_begun";
  t::write_file(record, (board.home / "vardel_B").string() + "\n");
  const fs::path pid_file = board.root / "script.pid";
  t::write_file(board.home / "vardel_A/update_start.sh", "echo $$ > " + pid_file.string() + "\nexec sleep 1000\n");
  t::LogCapture logs;
  clear_unused_extraction(*board.service, board.io.get_executor(), std::chrono::seconds(2));
  ASSERT_TRUE(t::run_until(
      board.io, [&] { return fs::exists(pid_file) && !t::read_file(pid_file).empty(); }, std::chrono::seconds(30)));
  const std::string pid = t::read_file(pid_file).substr(0, t::read_file(pid_file).find('\n'));
  EXPECT_EQ(board.revert().status, 409);
  // The link does not move meanwhile: the active installation is still read.
  EXPECT_EQ(board.call(board.service->handlers.update_active, "", "GET").status, 200);
  ASSERT_TRUE(t::run_until(
      board.io, [&] { return board.service->update_lock.try_lock().has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(t::read_file(record).starts_with((board.home / "vardel_B").string() + "\nattempts=1\nmark="))
      << t::read_file(record);
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the script outlived its bound";
  bool bounded = false;
  for (const auto& e : logs.events_for(kTarget))
    bounded |= e.level == Level::Warn && e.message.find("did not end within 2 s") != std::string::npos;
  EXPECT_TRUE(bounded);

  t::write_file(board.home / "vardel_A/update_start.sh",
                "echo start vardel_A >> " + (board.root / "scripts.log").string() + "\n");
  clear_unused_extraction(*board.service, board.io.get_executor(), std::chrono::seconds(2));
  // Done once the start's task has let the lock go (its frame must not outlive the service).
  ASSERT_TRUE(t::run_until(
      board.io, [&] { return board.service->update_lock.try_lock().has_value(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(t::read_file(board.root / "scripts.log"), "start vardel_A\n");
  EXPECT_EQ(board.link_target(), board.home / "vardel_A");
  EXPECT_TRUE(logs.contains(
      Level::Info, kTarget,
      "The unfinished swap to " + vardel::utils::debug_quote((board.home / "vardel_B").string()) + " is rolled back"));
}

}  // namespace update_routes_test
