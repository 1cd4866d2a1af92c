// labels: unit spacereaper
// The clean-up loop driven through its seams: a file system of our own whose free space grows by the
// size of each file deleted, so that the loop's choices, its lines and its statuses can be checked
// exactly, and faults a root-run test cannot cause (EACCES, unreadable folders) are injected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "spacereaper/reaper.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::spacereaper {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct FakeItem {
  std::string path;  // empty for a walk error
  EntryType type = EntryType::RegularFile;
  FileTime modified{};
  std::uint64_t size = 0;
  std::optional<int> modified_errno;  // reading the time fails with this
  std::string walk_error;             // reported in place of an entry
};

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class FakeEntry final : public WalkEntry {
 public:
  explicit FakeEntry(const FakeItem& item) : item_(item), name_(name_of(item.path)) {}
  const std::string& path() const override { return item_.path; }
  std::string_view name() const override { return name_; }
  EntryType type() const override { return item_.type; }
  std::expected<FileTime, utils::IoError> modified() const override {
    if (item_.modified_errno) return std::unexpected(utils::IoError::from_errno(*item_.modified_errno));
    return item_.modified;
  }
  std::expected<HeldFile, utils::IoError> hold() const override { return HeldFile(item_.path, -1, name_); }

 private:
  const FakeItem& item_;
  std::string name_;
};

// A tree walked in the order of `items`; deleted files leave it and free their size.
struct FakeFileSystem {
  std::vector<FakeItem> items;
  std::uint64_t free_at_start = 0;
  std::map<std::string, int> remove_errno;         // removing this path fails with the errno
  std::set<std::string> vanished;                  // deleted by someone else before our removal
  std::vector<std::optional<int>> measure_errnos;  // per measurement, from the first; absent: works

  std::set<std::string> removed;
  std::vector<std::string> removal_attempts;
  int walks = 0;
  int measures = 0;

  bool present(const FakeItem& item) const { return !removed.contains(item.path) && !vanished.contains(item.path); }

  Seams seams() {
    return Seams{
        .measure = [this](const std::string&) -> std::expected<std::uint64_t, int> {
          const auto index = static_cast<std::size_t>(measures++);
          if (index < measure_errnos.size() && measure_errnos[index]) return std::unexpected(*measure_errnos[index]);
          std::uint64_t free = free_at_start;
          for (const auto& item : items) {
            if (removed.contains(item.path)) free += item.size;
          }
          return free;
        },
        .walk =
            [this](const std::string&, WalkVisitor& visitor) {
              ++walks;
              for (const auto& item : items) {
                if (!item.walk_error.empty()) {
                  visitor.error(item.walk_error);
                } else if (present(item)) {
                  visitor.entry(FakeEntry(item));
                }
              }
            },
        .remove = [this](const HeldFile& file) -> std::expected<void, utils::IoError> {
          const std::string& path = file.path();
          removal_attempts.push_back(path);
          if (vanished.contains(path)) return std::unexpected(utils::IoError::from_errno(ENOENT));
          if (auto it = remove_errno.find(path); it != remove_errno.end()) {
            return std::unexpected(utils::IoError::from_errno(it->second));
          }
          removed.insert(path);
          return {};
        },
    };
  }
};

FakeItem log_file(std::string path, std::int64_t seconds, std::uint64_t size = 100) {
  return FakeItem{.path = std::move(path), .modified = {seconds, 0}, .size = size};
}

struct Run {
  int status;
  std::vector<std::string> lines;
};

Run run_with(FakeFileSystem& fs, std::uint64_t target, const std::string& path = "/logs") {
  Run result{};
  const Configuration config{.free_bytes = target, .path = path};
  result.status = run(config, fs.seams(), [&](std::string_view line) { result.lines.emplace_back(line); });
  return result;
}

const std::string kConfigLine = "Configuration { free_bytes: 1000, path: \"/logs\" }";

TEST(SpacereaperLoop, EnoughSpaceAtStartWalksNothing) {
  FakeFileSystem fs{.items = {log_file("/logs/a.gz", 1)}, .free_at_start = 1000};
  for (std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1000}}) {
    auto result = run_with(fs, target);
    EXPECT_EQ(result.status, kExitTargetReached);
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(result.lines[1], "Free space: 1000 bytes");
  }
  EXPECT_EQ(fs.walks, 0);
  EXPECT_TRUE(fs.removal_attempts.empty());
}

TEST(SpacereaperLoop, DeletesOldestFirstUntilTheTargetIsReached) {
  // Three old logs, listed neither in age order nor in name order; the target needs two of them.
  FakeFileSystem fs{.items = {log_file("/logs/b/mid.gz", 2000, 300), log_file("/logs/new.gz", 3000, 300),
                              log_file("/logs/a/old.gz", 1000, 300)},
                    .free_at_start = 500};
  auto result = run_with(fs, 1000);
  EXPECT_EQ(result.status, kExitTargetReached);
  EXPECT_THAT(result.lines, ElementsAre(kConfigLine, "Free space: 500 bytes", "Deleting \"/logs/a/old.gz\"",
                                        "Deleting \"/logs/b/mid.gz\"", "Free space: 1100 bytes"));
  EXPECT_EQ(fs.walks, 2);  // one walk per deletion, nothing remembered between passes
  EXPECT_EQ(fs.measures, 3);
}

TEST(SpacereaperLoop, NothingLeftToDeleteEndsWithStatusOne) {
  FakeFileSystem fs{
      .items = {log_file("/logs/x.gz", 5, 10), {.path = "/logs/main.log", .modified = {1, 0}, .size = 10}},
      .free_at_start = 50};
  auto result = run_with(fs, 1000);
  EXPECT_EQ(result.status, kExitNothingToDelete);
  EXPECT_THAT(result.lines, ElementsAre(kConfigLine, "Free space: 50 bytes", "Deleting \"/logs/x.gz\"",
                                        "Unable to find log to delete", "Free space: 60 bytes"));
  EXPECT_FALSE(fs.removed.contains("/logs/main.log"));
}

TEST(SpacereaperLoop, OnlyRegularFilesWithAGzExtensionAreCandidates) {
  FakeFileSystem fs{.items = {{.path = "/logs/link.gz", .type = EntryType::Symlink},
                              {.path = "/logs/fifo.gz", .type = EntryType::Other},
                              log_file("/logs/.gz", 1),
                              log_file("/logs/c.gz.1", 1),
                              log_file("/logs/d.gzip", 1),
                              log_file("/logs/e.log", 1),
                              log_file("/logs/keep.gz", 9)},
                    .free_at_start = 0};
  auto result = run_with(fs, 1000);
  EXPECT_EQ(result.status, kExitNothingToDelete);
  EXPECT_THAT(fs.removal_attempts, ElementsAre("/logs/keep.gz"));
}

TEST(SpacereaperLoop, EqualTimesGoInWalkOrder) {
  FakeFileSystem fs{.items = {log_file("/logs/z.gz", 7), log_file("/logs/a.gz", 7), log_file("/logs/m.gz", 8)}};
  run_with(fs, 1000);
  EXPECT_THAT(fs.removal_attempts, ElementsAre("/logs/z.gz", "/logs/a.gz", "/logs/m.gz"));
}

TEST(SpacereaperLoop, NanosecondsDecideBetweenEqualSeconds) {
  FakeFileSystem fs{
      .items = {{.path = "/logs/later.gz", .modified = {7, 2}}, {.path = "/logs/first.gz", .modified = {7, 1}}}};
  run_with(fs, 1000);
  EXPECT_THAT(fs.removal_attempts, ElementsAre("/logs/first.gz", "/logs/later.gz"));
}

TEST(SpacereaperLoop, AFileThatVanishedBeforeDeletionDoesNotStopTheRun) {
  FakeFileSystem fs{.items = {log_file("/logs/gone.gz", 1, 400), log_file("/logs/next.gz", 2, 400)},
                    .free_at_start = 300,
                    .vanished = {}};
  // gone.gz is deleted by someone else after the first walk saw it.
  auto seams = fs.seams();
  auto walk = seams.walk;
  seams.walk = [&](const std::string& root, WalkVisitor& visitor) {
    walk(root, visitor);
    if (fs.walks == 1) fs.vanished.insert("/logs/gone.gz");
  };
  std::vector<std::string> lines;
  const int status = run(Configuration{.free_bytes = 600, .path = "/logs"}, seams,
                         [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(status, kExitTargetReached);
  EXPECT_THAT(lines, ElementsAre("Configuration { free_bytes: 600, path: \"/logs\" }", "Free space: 300 bytes",
                                 "Deleting \"/logs/gone.gz\"", "Deleting \"/logs/next.gz\"", "Free space: 700 bytes"));
}

TEST(SpacereaperLoop, ARemovalFailureOtherThanNotFoundStops) {
  struct Case {
    int err;
    std::string line;
  };
  const std::vector<Case> cases = {
      {EACCES, "remove_file failed: Permission denied (os error 13)"},
      {EPERM, "remove_file failed: Operation not permitted (os error 1)"},
      {EISDIR, "remove_file failed: Is a directory (os error 21)"},
      {EROFS, "remove_file failed: Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeFileSystem fs{.items = {log_file("/logs/old.gz", 1), log_file("/logs/new.gz", 2)},
                      .remove_errno = {{"/logs/old.gz", c.err}}};
    auto result = run_with(fs, 1000);
    EXPECT_EQ(result.status, kExitStopped);
    EXPECT_THAT(result.lines, ElementsAre(kConfigLine, "Free space: 0 bytes", "Deleting \"/logs/old.gz\"", c.line));
    EXPECT_THAT(fs.removal_attempts, ElementsAre("/logs/old.gz"));  // nothing after the stop
  }
}

TEST(SpacereaperLoop, WalkErrorsAndTimeErrorsAreReportedAndTheWalkGoesOn) {
  // The oldest candidate's time cannot be read: it is passed over, also on later passes.
  FakeFileSystem fs{.items = {{.walk_error = "\"/logs/locked\": Permission denied (os error 13)"},
                              {.path = "/logs/odd.gz", .modified = {0, 0}, .modified_errno = ENOENT},
                              log_file("/logs/b.gz", 20),
                              log_file("/logs/a.gz", 10)},
                    .free_at_start = 0};
  auto result = run_with(fs, 1000);
  const std::vector<std::string> pass = {"dir_walk error: \"/logs/locked\": Permission denied (os error 13)",
                                         "modified_date error: No such file or directory (os error 2)"};
  std::vector<std::string> expected = {kConfigLine, "Free space: 0 bytes"};
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.push_back("Deleting \"/logs/a.gz\"");
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.push_back("Deleting \"/logs/b.gz\"");
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.push_back("Unable to find log to delete");
  expected.push_back("Free space: 200 bytes");
  EXPECT_THAT(result.lines, ElementsAreArray(expected));
  EXPECT_EQ(result.status, kExitNothingToDelete);
  EXPECT_FALSE(fs.removed.contains("/logs/odd.gz"));
}

TEST(SpacereaperLoop, AFailedMeasurementStopsWithTheErrorName) {
  struct Case {
    std::vector<std::optional<int>> errnos;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{ENOENT}, {kConfigLine, "statvfs failed: ENOENT (No such file or directory)"}},
      // Failing on the second pass, after one deletion.
      {{std::nullopt, EIO},
       {kConfigLine, "Free space: 0 bytes", "Deleting \"/logs/a.gz\"", "statvfs failed: EIO (Input/output error)"}},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs{.items = {log_file("/logs/a.gz", 1)}, .measure_errnos = c.errnos};
    auto result = run_with(fs, 1000);
    EXPECT_EQ(result.status, kExitStopped);
    EXPECT_THAT(result.lines, ElementsAreArray(c.lines));
  }
}

TEST(SpacereaperLoop, DeletingLineQuotesThePath) {
  FakeFileSystem fs{.items = {log_file("/logs/a\"b\nc\\d.gz", 1)}, .free_at_start = 0};
  auto result = run_with(fs, 100);
  EXPECT_EQ(result.lines.at(2), "Deleting \"/logs/a\\\"b\\nc\\\\d.gz\"");
}

// The real walk and deletion over a temp tree, with a folder on the walked file's path swapped for a
// link to an outside folder between the walk and the deletion: the file deleted is the one the walk
// found, and nothing outside the log root is touched. A deletion by path would follow the link (only
// the last part of a path is never followed), wherever on the path the swapped folder sits.
TEST(SpacereaperRealSeams, ASwapBetweenWalkAndDeletionCannotReachOutsideTheRoot) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    fs::path walked;   // relative to root: the oldest log, the one the walk finds
    fs::path swapped;  // relative to root: the folder on its path that becomes a link to `outside`
  };
  const std::vector<Case> cases = {
      {"the file's own folder", "app/old.gz", "app"},
      {"a folder higher up the path", "app/2026/03/old.gz", "app"},
      {"a folder in the middle of the path", "app/2026/03/old.gz", "app/2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vardel::testing::TempDir root("spacereaper-swap-root");
    vardel::testing::TempDir outside("spacereaper-swap-outside");
    const fs::path walked = root / c.walked;
    // What the walked path reaches once the swapped folder is a link to `outside`.
    const fs::path reached = outside / c.walked.lexically_relative(c.swapped);
    fs::create_directories(walked.parent_path());
    vardel::testing::write_file(walked, "walked");
    fs::create_directories(reached.parent_path());
    vardel::testing::write_file(reached, "must stay");

    Seams seams = system_seams();
    int measures = 0;
    // Below the target once, then reached: exactly one deletion.
    seams.measure = [&](const std::string&) -> std::expected<std::uint64_t, int> { return measures++ == 0 ? 0 : 1000; };
    const Walk walk = seams.walk;
    seams.walk = [&](const std::string& path, WalkVisitor& visitor) {
      walk(path, visitor);
      fs::rename(root / c.swapped, root / (c.swapped.string() + ".moved"));
      fs::create_directory_symlink(outside.path(), root / c.swapped);
    };
    std::vector<std::string> lines;
    const int status = run(Configuration{.free_bytes = 1000, .path = root.path().string()}, seams,
                           [&](std::string_view line) { lines.emplace_back(line); });

    EXPECT_EQ(status, kExitTargetReached);
    EXPECT_THAT(lines, ::testing::Contains("Deleting \"" + walked.string() + "\""));
    if (!fs::exists(reached)) {
      ADD_FAILURE() << "a file outside the log root was deleted";
      continue;
    }
    EXPECT_EQ(vardel::testing::read_file(reached), "must stay");
    // The walked file, now under the moved folder, is the one deleted.
    const fs::path moved = root / (c.swapped.string() + ".moved") / c.walked.lexically_relative(c.swapped);
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
  }
}

TEST(SpacereaperNames, CompressedLogNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.gz", true},    {"b.log.GZ", true}, {"x.Gz", true},       {"..gz", true},   {".gz", false},
      {"c.gz.1", false}, {"x.gzip", false},  {"gz", false},        {"a.tgz", false}, {"a.gz.", false},
      {"", false},       {"a.", false},      {".hidden.gz", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_compressed_log_name(name), expected) << name;
}

TEST(SpacereaperMeasure, FreeSpaceIsFragmentSizeTimesFreeBlocksSaturating) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(free_space_of(4096, 1000), 4'096'000u);
  EXPECT_EQ(free_space_of(0, 1000), 0u);
  EXPECT_EQ(free_space_of(4096, kMax / 4096), kMax / 4096 * 4096);
  EXPECT_EQ(free_space_of(4096, kMax / 4096 + 1), kMax);
  EXPECT_EQ(free_space_of(kMax, kMax), kMax);
}

}  // namespace
}  // namespace vardel::spacereaper
