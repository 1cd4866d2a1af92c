// labels: program spacereaper
// The built spacereaper run as a child process over trees in temp folders, with the real statvfs.
// The real free space is unknown here, so runs pick a target of 0 (always enough) or the largest
// one (never enough: everything is deleted).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "text/utf8.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace program_test {

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vardel::testing::TempDir;

// The top of the unsigned 64-bit range, 2^64 - 1. The table of FREE_BYTES values further down uses
// the next number up, which no longer fits and gives the default instead.
const std::string kMax = "18446744073709551615";
// A pattern, not literal text: it has to go through MatchesRegex, which must match the whole line.
// The number itself is left open because the real file system decides it.
const std::string kFreeSpace = "Free space: [0-9]+ bytes";

struct Run {
  // Stays -1 when the child yields no exit status, so such a run can't pass for one of the
  // expected 0, 1 or 101.
  int status = -1;
  std::vector<std::string> lines;  // standard error
  std::string stdout_text;
};

// Runs spacereaper with FREE_BYTES and LOG_FOLDER as given (nullopt: unset); no other spelling of
// the two keys leaks in from the test's own environment. With a sandbox it runs inside it.
Run run_reaper(std::optional<std::string> free_bytes, std::optional<std::string> log_folder,
               std::map<std::string, std::string> extra_env = {}, vardel::testing::Sandbox* box = nullptr) {
  vardel::testing::ProcessOptions options;
  // A key can be listed here and also be set in env below: FREE_BYTES whenever a value is given,
  // free_bytes in one of the table's cases. The tests rely on the env value winning over the
  // unset.
  options.unset_env = {"FREE_BYTES", "LOG_FOLDER", "free_bytes", "log_folder"};
  if (free_bytes) options.env["FREE_BYTES"] = *free_bytes;
  if (log_folder) options.env["LOG_FOLDER"] = *log_folder;
  // Written last, so an entry here replaces a FREE_BYTES or LOG_FOLDER given through the first two
  // parameters.
  for (auto& [k, v] : extra_env) options.env[k] = v;
  const auto program = vardel::testing::built_program("spacereaper/spacereaper");
  auto result = box ? box->run(program, options) : vardel::testing::run_process(program, options);
  EXPECT_FALSE(result.timed_out);
  Run run;
  run.status = result.exit_status.value_or(-1);
  run.stdout_text = result.stdout_text;
  std::size_t pos = 0;
  const std::string& text = result.stderr_text;
  // Splits at line breaks without adding an empty last line: "a\nb\n" gives "a" and "b". Text
  // after the last break is still kept, as nl then becomes the size and pos steps past the end.
  // Empty lines in the middle are kept too, so unexpected blank output shows up in the exact
  // comparisons.
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    run.lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return run;
}

std::string config_line(const std::string& free_bytes, const std::string& path) {
  return "Configuration { free_bytes: " + free_bytes + ", path: " + vardel::utils::debug_quote(path) + " }";
}

std::string deleting(const fs::path& path) { return "Deleting " + vardel::utils::debug_quote(path.string()); }

void make_file(const fs::path& path, std::optional<long> mtime_seconds = std::nullopt) {
  fs::create_directories(path.parent_path());
  vardel::testing::write_file(path, "compressed log");
  if (mtime_seconds) {
    // The first element is the access time, left untouched by UTIME_OMIT; the second is the
    // modification time, in whole seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {*mtime_seconds, 0}};
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

// Looks at the link itself. Plain fs::exists follows links, so it would answer for the target and
// call a dangling link missing.
bool exists_no_follow(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

TEST(SpacereaperProgram, ZeroTargetIsAlwaysReached) {
  TempDir tmp("spacereaper-prog");
  make_file(tmp / "old.gz", 1000);
  auto run = run_reaper("0", tmp.path().string());
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.lines, ElementsAre(config_line("0", tmp.path().string()), MatchesRegex(kFreeSpace)));
  EXPECT_TRUE(fs::exists(tmp / "old.gz"));
  EXPECT_EQ(run.stdout_text, "");
}

TEST(SpacereaperProgram, LargestTargetDeletesEveryCandidateOldestFirst) {
  TempDir tmp("spacereaper-prog");
  const fs::path root = tmp.path();
  // Created neither in age order nor in one folder.
  make_file(root / "rigbridge" / "main.log.2.gz", 3000);
  make_file(root / "old.gz", 1000);
  make_file(root / "cellwatch" / "main.log.1.gz", 2000);
  // Older than every .gz file here, so its survival shows that the name rules a file out before
  // age counts.
  make_file(root / "cellwatch" / "main.log", 500);

  auto run = run_reaper(kMax, root.string());
  EXPECT_EQ(run.status, 1);
  // Free space is printed once at the start and once at the end, not after each deletion.
  EXPECT_THAT(run.lines, ElementsAre(config_line(kMax, root.string()), MatchesRegex(kFreeSpace),
                                     deleting(root / "old.gz"), deleting(root / "cellwatch" / "main.log.1.gz"),
                                     deleting(root / "rigbridge" / "main.log.2.gz"), "Unable to find log to delete",
                                     MatchesRegex(kFreeSpace)));
  EXPECT_FALSE(fs::exists(root / "old.gz"));
  EXPECT_FALSE(fs::exists(root / "rigbridge" / "main.log.2.gz"));
  EXPECT_TRUE(fs::exists(root / "cellwatch" / "main.log"));
}

TEST(SpacereaperProgram, OnlyRegularFilesEndingInGzAreDeleted) {
  TempDir tmp("spacereaper-prog");
  TempDir outside("spacereaper-outside");
  const fs::path root = tmp.path();
  make_file(root / "x.GZ");
  // ".gz" is a name with a leading dot and no extension, so it doesn't count as ending in .gz.
  for (const char* kept : {"x.gz.1", "x.gzip", ".gz"}) make_file(root / kept);
  make_file(outside / "target.gz");
  make_file(outside / "folder" / "inner.gz");
  // Both links lead to files whose own names would qualify. Following either one would show up as
  // an extra "Deleting" line or as a missing file outside the root.
  fs::create_symlink(outside / "target.gz", root / "y.gz");
  fs::create_symlink(outside / "folder", root / "folder_link");

  auto run = run_reaper(kMax, root.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.lines,
              ElementsAre(config_line(kMax, root.string()), MatchesRegex(kFreeSpace), deleting(root / "x.GZ"),
                          "Unable to find log to delete", MatchesRegex(kFreeSpace)));
  EXPECT_FALSE(fs::exists(root / "x.GZ"));
  for (const char* kept : {"x.gz.1", "x.gzip", ".gz", "y.gz", "folder_link"}) {
    EXPECT_TRUE(exists_no_follow(root / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(outside / "target.gz"));
  EXPECT_TRUE(fs::exists(outside / "folder" / "inner.gz"));
}

TEST(SpacereaperProgram, ALinkedLogFolderIsFollowedAndNestedFoldersSearched) {
  TempDir tmp("spacereaper-prog");
  make_file(tmp / "real" / "a" / "b" / "c" / "deep.gz", 1000);
  fs::create_symlink(tmp / "real", tmp / "log_root");
  const std::string root = (tmp / "log_root").string();

  auto run = run_reaper(kMax, root);
  EXPECT_EQ(run.status, 1);
  // The path is printed as reached through the link, not resolved to "real", although the file
  // removed lies there.
  EXPECT_THAT(run.lines, ElementsAre(config_line(kMax, root), MatchesRegex(kFreeSpace),
                                     deleting(fs::path(root) / "a" / "b" / "c" / "deep.gz"),
                                     "Unable to find log to delete", MatchesRegex(kFreeSpace)));
  EXPECT_FALSE(fs::exists(tmp / "real" / "a" / "b" / "c" / "deep.gz"));
  EXPECT_TRUE(exists_no_follow(tmp / "log_root"));
}

TEST(SpacereaperProgram, EqualTimesGoInListingOrder) {
  TempDir tmp("spacereaper-prog");
  for (const char* name : {"m.gz", "c.gz", "x.gz", "a.gz"}) make_file(tmp / name, 5000);
  // The pattern only fills the second place, so that index 2 is the first deletion in both lists;
  // it is never compared.
  std::vector<std::string> expected = {config_line(kMax, tmp.path().string()), kFreeSpace};
  // The listing has to be read before the run, which deletes these files.
  for (const auto& entry : fs::directory_iterator(tmp.path())) expected.push_back(deleting(entry.path()));

  auto run = run_reaper(kMax, tmp.path().string());
  ASSERT_GE(run.lines.size(), 3u);
  // The first deletion is the first in the folder's listing (the others follow in the order of the
  // listings after each deletion, which the file system may reshuffle).
  EXPECT_EQ(run.lines[2], expected[2]);
  EXPECT_EQ(run.status, 1);
  // The two extra lines are "Unable to find log to delete" and the closing free space: 2 + 4 + 2 =
  // 8.
  EXPECT_EQ(run.lines.size(), expected.size() + 2);
}

TEST(SpacereaperProgram, AMissingOrEmptyLogFolderStopsWithStatvfsFailed) {
  TempDir tmp("spacereaper-prog");
  // The empty string is passed as a set but empty LOG_FOLDER, which is not the same as unset: the
  // path shown stays empty and the default root is not used.
  for (const std::string& folder : {(tmp / "missing").string(), std::string()}) {
    auto run = run_reaper(kMax, folder);
    EXPECT_EQ(run.status, 101) << folder;
    ASSERT_EQ(run.lines.size(), 2u) << folder;
    EXPECT_EQ(run.lines[0], config_line(kMax, folder));
    EXPECT_THAT(run.lines[1], HasSubstr("statvfs failed"));
    EXPECT_THAT(run.lines[1], HasSubstr("ENOENT"));
  }
}

TEST(SpacereaperProgram, FreeBytesIsReadByItsExactNameOrDefaults) {
  TempDir tmp("spacereaper-prog");
  struct Case {
    // nullopt leaves FREE_BYTES unset, while "" sets it to an empty value; both end in the
    // default.
    std::optional<std::string> value;
    std::map<std::string, std::string> extra_env;
    std::string shown;
  };
  // A leading plus sign is accepted, but an exponent, a minus sign, an inner space, an empty value
  // or one past 2^64 - 1 gives 1000000000. The last two cases show that lower-case keys change
  // neither the target nor the path.
  const std::vector<Case> cases = {
      {"1e9", {}, "1000000000"},
      {"-5", {}, "1000000000"},
      {"1 0", {}, "1000000000"},
      {"", {}, "1000000000"},
      {"+2000", {}, "2000"},
      {"18446744073709551616", {}, "1000000000"},
      {std::nullopt, {{"free_bytes", "5"}}, "1000000000"},
      {std::nullopt, {{"log_folder", "/nonexistent-spacereaper"}}, "1000000000"},
  };
  for (const auto& c : cases) {
    auto run = run_reaper(c.value, tmp.path().string(), c.extra_env);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], config_line(c.shown, tmp.path().string())) << c.value.value_or("(unset)");
    // An empty folder: the target is reached or nothing is there to delete.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
  }
}

TEST(SpacereaperProgram, PathsWithQuotesAndLineBreaksComeOutEscaped) {
  TempDir tmp("spacereaper-prog");
  const fs::path root = tmp / "we\"ird\nfolder\\";
  make_file(root / "a\tb.gz");

  auto run = run_reaper(kMax, root.string());
  EXPECT_EQ(run.status, 1);
  // Escapes are spelled out by hand rather than through debug_quote, so a mistake in that helper
  // can't hide here. The closing quote is left off so that the same text can begin the file's path
  // as well.
  const std::string quoted_root = "\"" + tmp.path().string() + "/we\\\"ird\\nfolder\\\\";
  EXPECT_THAT(run.lines, ElementsAre("Configuration { free_bytes: " + kMax + ", path: " + quoted_root + "\" }",
                                     MatchesRegex(kFreeSpace), "Deleting " + quoted_root + "/a\\tb.gz\"",
                                     "Unable to find log to delete", MatchesRegex(kFreeSpace)));
}

// Unset, the log root is the board's "/var/log/ostrand/": a sandbox lays an empty folder over it.
TEST(SpacereaperProgram, TheDefaultLogRootIsTheBoardsLogFolder) {
  vardel::testing::Sandbox box;
  // The test fills and checks the folder through the returned path, while the program's lines name
  // the board's own path.
  const fs::path logs = box.mount_empty("/var/log/ostrand");
  make_file(logs / "old.gz", 1000);
  make_file(logs / "sub" / "new.gz", 2000);
  make_file(logs / "keep.log", 500);

  // The zero target has to run first: it leaves the tree whole for the second run, which shares
  // the sandbox and empties it of .gz files.
  auto kept = run_reaper("0", std::nullopt, {}, &box);
  EXPECT_EQ(kept.status, 0);
  EXPECT_THAT(kept.lines, ElementsAre(config_line("0", "/var/log/ostrand/"), MatchesRegex(kFreeSpace)));
  EXPECT_TRUE(fs::exists(logs / "old.gz"));

  auto run = run_reaper(kMax, std::nullopt, {}, &box);
  EXPECT_EQ(run.status, 1);
  // The default root ends in a slash, yet the paths below it are joined without doubling it.
  EXPECT_THAT(run.lines, ElementsAre(config_line(kMax, "/var/log/ostrand/"), MatchesRegex(kFreeSpace),
                                     deleting("/var/log/ostrand/old.gz"), deleting("/var/log/ostrand/sub/new.gz"),
                                     "Unable to find log to delete", MatchesRegex(kFreeSpace)));
  EXPECT_FALSE(fs::exists(logs / "old.gz"));
  EXPECT_FALSE(fs::exists(logs / "sub" / "new.gz"));
  EXPECT_TRUE(fs::exists(logs / "keep.log"));
}

}  // namespace

}  // namespace program_test
