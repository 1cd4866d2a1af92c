// labels: unit utils
#include "system/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace vardel::utils {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Exercises write_file_atomically in a real temporary folder and checks what ends up on disk:
// contents, permission bits, and that the folder lists nothing beyond the expected entries. Each
// test runs in the AtomicFile fixture, which gives it its own TempDir and a strict umask that is
// put back afterwards. The tests prepare files, links or folders, make the call, then look at the
// outcome through read_file, mode_of and entries. The last one lets two threads write the same
// path at once.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Only the named entries: no temporary file may be left behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order; sorting lets callers compare with a literal list in
  // alphabetical order.
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFile : public ::testing::Test {
 protected:
  // With 0077 in force, creating a file with 0644 yields 0644 & ~0077 = 0600, so a mode merely
  // passed at creation would come out wrong here.
  void SetUp() override { old_umask_ = ::umask(0077); }
  // The umask belongs to the whole process, so later tests would inherit the strict one.
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFile, NewFileGetsItsModeRegardlessOfTheUmask) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"private.key", 0600}, Case{"bundle.crt", 0644}, Case{"frpc.json", 0644}}) {
    auto done = write_file_atomically(dir_ / c.name, "contents", {.mode = c.mode});
    ASSERT_TRUE(done) << c.name << ": " << done.error().display();
    EXPECT_EQ(read_file(dir_ / c.name), "contents");
    EXPECT_EQ(mode_of(dir_ / c.name), c.mode) << c.name;
  }
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"bundle.crt", "frpc.json", "private.key"}));
}

TEST_F(AtomicFile, ReplacesALongerFileWhole) {
  // 10000 old bytes against 5 new ones: overwriting in place without truncation would leave 9995
  // of the old characters behind.
  write_file(dir_ / "a", std::string(10000, 'x'));
  ASSERT_TRUE(write_file_atomically(dir_ / "a", "short"));
  EXPECT_EQ(read_file(dir_ / "a"), "short");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"a"});
}

TEST_F(AtomicFile, KeepsTheModeOfTheFileItReplacesWhenAsked) {
  write_file(dir_ / "hostapd.conf", "ssid=old\n");
  fs::permissions(dir_ / "hostapd.conf", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(
      write_file_atomically(dir_ / "hostapd.conf", "ssid=new\n", {.mode = 0644, .keep_existing_mode_and_owner = true}));
  EXPECT_EQ(mode_of(dir_ / "hostapd.conf"), 0600);
  // Without an old file the given mode holds.
  ASSERT_TRUE(write_file_atomically(dir_ / "fresh.conf", "x", {.mode = 0640, .keep_existing_mode_and_owner = true}));
  EXPECT_EQ(mode_of(dir_ / "fresh.conf"), 0640);
}

TEST_F(AtomicFile, ALinkAtThePathIsReplacedNotWrittenThrough) {
  write_file(dir_ / "target", "untouched");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  ASSERT_TRUE(write_file_atomically(dir_ / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "link"), "new");
  EXPECT_EQ(read_file(dir_ / "target"), "untouched");
}

TEST_F(AtomicFile, FailuresLeaveTheFolderAsItWas) {
  auto missing = write_file_atomically(dir_ / "no-such-folder" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  // A file cannot be renamed onto a folder. The call has to fail, keep what is inside and leave no
  // second entry beside it.
  fs::create_directory(dir_ / "occupied");
  write_file(dir_ / "occupied" / "inside", "kept");
  auto onto_folder = write_file_atomically(dir_ / "occupied", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(read_file(dir_ / "occupied" / "inside"), "kept");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"occupied"});

  EXPECT_FALSE(write_file_atomically(dir_.path() / "", "x"));
}

TEST_F(AtomicFile, ConcurrentWritersLeaveOneWholeFile) {
  // 1 MiB of a single letter each, so a mixture of both texts or a cut-off one equals neither
  // string.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  std::vector<std::thread> writers;
  for (const std::string* text : {&a, &b}) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(write_file_atomically(dir_ / "f", *text));
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  std::string result = read_file(dir_ / "f");
  EXPECT_TRUE(result == a || result == b);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace vardel::utils
