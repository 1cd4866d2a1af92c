// labels: unit spacereaper
// The real directory walk over trees in a temp folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "spacereaper/dir_walk.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::spacereaper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Runs dir_walk() over real trees and checks what it reports. Recorder is the visitor: it copies
// each entry and error so that they can be compared once the walk has returned, and its on_entry
// hook lets a test act while an entry is still usable. The order of a listing belongs to the file
// system, so no test spells out an order for several entries: they compare with a second listing,
// ignore the order, or expect a single path.
struct Seen {
  std::string path;
  std::string name;
  EntryType type;
};

struct Recorder final : WalkVisitor {
  std::vector<Seen> entries;
  std::vector<std::string> errors;
  // Called during the walk, the only time an entry may be used: modified() reads through a folder
  // descriptor that the walk closes later.
  std::function<void(const WalkEntry&)> on_entry;

  void entry(const WalkEntry& entry) override {
    // Path and name are copied because the entry refers to the walk's own buffers, which the next
    // entry overwrites.
    entries.push_back({entry.path(), std::string(entry.name()), entry.type()});
    if (on_entry) on_entry(entry);
  }
  void error(std::string_view text) override { errors.emplace_back(text); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
};

Recorder walk(const std::string& root) {
  Recorder recorder;
  dir_walk(root, recorder);
  return recorder;
}

void touch(const fs::path& path) { vardel::testing::write_file(path, "x"); }

// The non-folder entries below `dir` in listing order, each folder's tree where the folder is met:
// what the walk must give, worked out with std::filesystem's (non-recursive) listing.
void listing_order(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string path = prefix + "/" + entry.path().filename().string();
    // is_directory() follows links, so without the is_symlink() test a linked folder would be
    // descended into here but not by the walk.
    if (entry.is_directory() && !entry.is_symlink()) {
      listing_order(entry.path(), path, out);
    } else {
      out.push_back(path);
    }
  }
}

TEST(SpacereaperDirWalk, WalksNestedFoldersDepthFirstInListingOrder) {
  vardel::testing::TempDir tmp("spacereaper-walk");
  const fs::path root = tmp.path();
  // Parents come before their children, since create_directory makes one level at a time.
  for (const char* dir : {"a", "a/b", "a/b/c", "d", "e", "e/f"}) fs::create_directory(root / dir);
  for (const char* file : {"1.gz", "2.log", "a/3.gz", "a/b/4.gz", "a/b/c/5.gz", "a/b/c/6", "a/7", "d/8.gz", "e/f/9.GZ",
                           "z.gz", "y.gz", "x.gz"}) {
    touch(root / file);
  }
  std::vector<std::string> expected;
  // Taken after the last change to the tree, so that this listing and the walk's see the same
  // folders.
  listing_order(root, root.string(), expected);

  auto seen = walk(root.string());
  EXPECT_THAT(seen.errors, IsEmpty());
  EXPECT_THAT(seen.paths(), ElementsAreArray(expected));
  // Twelve files; the six folders are descended into and give no entries of their own.
  EXPECT_EQ(seen.entries.size(), 12u);
  for (const auto& e : seen.entries) {
    EXPECT_EQ(e.type, EntryType::RegularFile) << e.path;
    EXPECT_EQ(e.name, fs::path(e.path).filename().string());
  }
}

TEST(SpacereaperDirWalk, LinksBelowTheRootAreEntriesNeverFollowed) {
  vardel::testing::TempDir tmp("spacereaper-walk");
  vardel::testing::TempDir outside("spacereaper-outside");
  touch(outside / "target.gz");
  fs::create_directory(outside / "folder");
  touch(outside / "folder" / "inner.gz");
  const fs::path root = tmp.path();
  fs::create_symlink(outside / "target.gz", root / "y.gz");
  fs::create_symlink(outside / "folder", root / "linked_folder");
  // The target does not exist, yet no error is expected: the walk reports the link itself and does
  // not look up where it leads.
  fs::create_symlink(root / "missing", root / "dangling.gz");
  ASSERT_EQ(::mkfifo((root / "pipe.gz").c_str(), 0600), 0);

  auto seen = walk(root.string());
  EXPECT_THAT(seen.errors, IsEmpty());
  std::vector<std::string> kinds;
  // A followed link would show up as "?" or as an extra name such as inner.gz, and the comparison
  // would fail.
  for (const auto& e : seen.entries) {
    const char* kind = e.type == EntryType::Symlink ? "link" : e.type == EntryType::Other ? "other" : "?";
    kinds.push_back(e.name + " " + kind);
  }
  EXPECT_THAT(kinds,
              UnorderedElementsAreArray({"y.gz link", "linked_folder link", "dangling.gz link", "pipe.gz other"}));
}

TEST(SpacereaperDirWalk, ARootLinkIsFollowed) {
  vardel::testing::TempDir tmp("spacereaper-walk");
  fs::create_directory(tmp / "real");
  fs::create_directory(tmp / "real" / "sub");
  touch(tmp / "real" / "sub" / "a.gz");
  fs::create_symlink(tmp / "real", tmp / "link");

  auto seen = walk((tmp / "link").string());
  EXPECT_THAT(seen.errors, IsEmpty());
  // The path keeps the name given as the root, "link", and not the folder it leads to.
  EXPECT_THAT(seen.paths(), ElementsAre((tmp / "link" / "sub" / "a.gz").string()));
  // A trailing slash gives no doubled one.
  EXPECT_THAT(walk((tmp / "link").string() + "/").paths(), ElementsAre((tmp / "link" / "sub" / "a.gz").string()));
}

TEST(SpacereaperDirWalk, ARootThatCannotBeListedIsOneError) {
  vardel::testing::TempDir tmp("spacereaper-walk");
  touch(tmp / "file.gz");
  struct Case {
    std::string root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(tmp / "missing").string(), "\"" + (tmp / "missing").string() + "\": No such file or directory (os error 2)"},
      // A file as the root is not a tree to search: nothing below it is deleted, least of all itself.
      {(tmp / "file.gz").string(), "\"" + (tmp / "file.gz").string() + "\": Not a directory (os error 20)"},
      {"", "\"\": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto seen = walk(c.root);
    EXPECT_THAT(seen.entries, IsEmpty());
    // Exactly one error and no entries: when the root cannot be opened, the walk ends there.
    EXPECT_THAT(seen.errors, ElementsAre(c.error));
  }
}

TEST(SpacereaperDirWalk, ModifiedTimeIsTheEntrysOwn) {
  vardel::testing::TempDir tmp("spacereaper-walk");
  touch(tmp / "a.gz");
  touch(tmp / "gone.gz");
  // The first element is the access time, left alone by UTIME_OMIT; the second is the modification
  // time under test.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a.gz").c_str(), times, 0), 0);
  fs::create_symlink(tmp / "a.gz", tmp / "link.gz");
  const timespec link_times[2] = {{0, UTIME_OMIT}, {1'000, 5}};
  // Without AT_SYMLINK_NOFOLLOW this would set the time of a.gz and leave the link's own time
  // unchanged.
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "link.gz").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

  // Built by hand instead of through walk(), because the hook must be in place before the walk
  // starts.
  Recorder recorder;
  std::vector<std::string> times_read;
  recorder.on_entry = [&](const WalkEntry& entry) {
    // An entry deleted between the listing and the time read (here: by the visitor itself).
    if (entry.name() == "gone.gz") fs::remove(entry.path());
    auto modified = entry.modified();
    // Nanoseconds are printed without leading zeros, so 5 ns after second 1000 reads "1000.5",
    // which is not half a second.
    times_read.push_back(std::string(entry.name()) + " " +
                         (modified ? std::to_string(modified->seconds) + "." + std::to_string(modified->nanoseconds)
                                   : modified.error().display()));
  };
  dir_walk(tmp.path().string(), recorder);
  // The vanished file's error comes back from modified() to the visitor that asked; the entry
  // itself was still delivered.
  EXPECT_THAT(times_read, UnorderedElementsAreArray({"a.gz 1600000000.123456789", "link.gz 1000.5",
                                                     "gone.gz No such file or directory (os error 2)"}));
}

TEST(SpacereaperDirWalk, DeepTreesAreWalkedWithoutALimit) {
  vardel::testing::TempDir tmp("spacereaper-walk");
  fs::path dir = tmp.path();
  // The walk keeps one folder open per level, so at the bottom it holds 201 descriptors, the
  // root's included. A much deeper tree here could reach the process's descriptor limit.
  for (int i = 0; i < 200; ++i) dir /= "d";
  fs::create_directories(dir);
  touch(dir / "deep.gz");
  auto seen = walk(tmp.path().string());
  EXPECT_THAT(seen.errors, IsEmpty());
  EXPECT_THAT(seen.paths(), ElementsAre((dir / "deep.gz").string()));
}

}  // namespace
}  // namespace vardel::spacereaper
