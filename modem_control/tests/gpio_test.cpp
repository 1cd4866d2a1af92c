// labels: unit modem_control cellkeeper
// The sysfs GPIO module on a temp folder laid out like /sys/class/gpio: the exact texts it writes,
// the levels it reads, and the kernel's answers a plain folder cannot give (EBUSY) through its
// injectable file calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "modem_control/gpio.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::modem_control;
using namespace vardel::modem_control::gpio;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::read_file;
using vardel::testing::TempDir;
using vardel::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Log target under which the captured lines are looked up, so a line with the same text from
// another module does not satisfy a check.
constexpr const char* kTarget = "modem_control::gpio";

// A sysfs-like folder with the export file and the line's folder.
class GpioFolder : public ::testing::Test {
 protected:
  // The line starts as an input at low level, with the trailing newline that sysfs reads carry. A
  // test can therefore tell a text the module wrote from the one laid out here.
  void SetUp() override {
    write_file(root() / "export", "");
    fs::create_directories(root() / "gpio118");
    write_file(root() / "gpio118" / "direction", "in\n");
    write_file(root() / "gpio118" / "value", "0\n");
  }
  fs::path root() const { return dir_.path(); }
  fs::path value_file() const { return root() / "gpio118" / "value"; }

  // gtest builds a new fixture for each test, so files removed or replaced by symlinks in one test
  // do not reach the next.
  TempDir dir_;
};

}  // namespace

TEST_F(GpioFolder, WritesTheKernelsTextsWithoutLineEnds) {
  LogCapture log;
  ASSERT_TRUE(setup_gpio(root(), 118, GpioDirection::Out).has_value());
  // The export file was created empty, so it now holds exactly the bytes written: three digits and
  // no newline.
  EXPECT_EQ(read_file(root() / "export"), "118");
  // No truncation, as the kernel needs none: "out" over "in\n".
  EXPECT_EQ(read_file(root() / "gpio118" / "direction"), "out");
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Setting gpio 118 as 'Out'"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Successfully exported gpio pin"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Successfully set gpio direction"));

  // The value file has to be emptied first because the module does not truncate: "1" written over
  // "0\n" would leave "1\n" and fail the exact comparison below.
  write_file(value_file(), "");
  ASSERT_TRUE(write_gpio(root(), 118, true).has_value());
  EXPECT_EQ(read_file(value_file()), "1");
  // This second write has to start at offset zero again. One byte replaces one byte, giving "0",
  // whereas an appending write would leave "10".
  ASSERT_TRUE(write_gpio(root(), 118, false).has_value());
  EXPECT_EQ(read_file(value_file()), "0");
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Writing 'true' to gpio 118"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Writing 'false' to gpio 118"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Successfully updated gpio value"));
}

TEST_F(GpioFolder, ReadsLevels) {
  struct Case {
    std::string text;
    std::optional<bool> level;  // nullopt: "Invalid GPIO value"
  };
  // Blanks around the text are trimmed, then it must be exactly "0" or "1". No number is parsed,
  // so "01" and "10" fail as "2" does. In the last row a reader that took in the whole text and
  // trimmed it would find "1" and return true.
  const Case cases[] = {
      {"1\n", true},
      {"0\n", false},
      {"1", true},
      {" 0 \t\n", false},
      {"2", {}},
      {"", {}},
      {"10\n", {}},
      {"true", {}},
      {"01", {}},
      {"-1", {}},
      {std::string(64, ' ') + "1", {}},  // past the read limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(value_file(), c.text);
    LogCapture log;
    auto level = read_gpio(root(), 118);
    // This asks whether a level is expected at all, not which one: the row with false also takes
    // this branch.
    if (c.level) {
      ASSERT_TRUE(level.has_value()) << level.error().display();
      EXPECT_EQ(*level, *c.level);
      EXPECT_TRUE(log.contains(Level::Debug, kTarget, *c.level ? "true" : "false"));
    } else {
      ASSERT_FALSE(level.has_value());
      EXPECT_EQ(level.error().display(), "UnknownError: Invalid GPIO value");
    }
  }
  write_file(value_file(), "2");
  LogCapture log;
  (void)read_gpio(root(), 118);
  EXPECT_TRUE(log.contains(Level::Error, kTarget, "Invalid gpio value: 2"));
}

TEST_F(GpioFolder, MissingFilesFailWithPathAndSystemText) {
  fs::remove(root() / "gpio118" / "direction");
  LogCapture log;
  // The export file is still there, so setup gets past the export and stops at the direction file.
  // The open must not create a missing file, or this would succeed.
  auto set = setup_gpio(root(), 118, GpioDirection::In);
  ASSERT_FALSE(set.has_value());
  // A failed open is an UnknownError that names the path. A failed write is an IoError without a
  // path, as OtherWriteErrorsAreIoErrors checks.
  const std::string expected =
      "UnknownError: " + (root() / "gpio118" / "direction").string() + ": No such file or directory (os error 2)";
  EXPECT_EQ(set.error().display(), expected);
  EXPECT_TRUE(log.contains(Level::Error, kTarget, "Unable to set gpio direction, because: " + expected));

  auto read = read_gpio(root(), 119);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(),
            "UnknownError: " + (root() / "gpio119" / "value").string() + ": No such file or directory (os error 2)");

  // No export file at all (an empty folder where sysfs should be): the export's open fails.
  fs::remove(root() / "export");
  // The direction file is gone too, so the path in the error shows which step failed: the export
  // comes first and its failure ends the setup.
  auto exported = setup_gpio(root(), 118, GpioDirection::Out);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error().kind(), ModemError::Kind::UnknownError);
  EXPECT_THAT(exported.error().display(), ::testing::HasSubstr("/export: No such file or directory (os error 2)"));
}

TEST_F(GpioFolder, ExportBusyIsOnlyAWarning) {
  // The kernel answers a second export of a line with EBUSY; a plain file never does.
  FileCalls calls = system_file_calls();
  const std::string export_path = (root() / "export").string();
  // Descriptor of the open export file, or -1 for none. Both lambdas share it by reference, so it
  // must outlive the setup call.
  int export_fd = -1;
  // A write is given only a number, so the open has to record which number belongs to the export
  // file. Everything is still opened for real.
  calls.open = [&](const char* path, int flags) {
    const int fd = system_file_calls().open(path, flags);
    if (export_path == path) {
      export_fd = fd;
    } else if (fd == export_fd) {
      export_fd = -1;  // the number was closed and reused
    }
    return fd;
  };
  // If the export opens as 5, a write to 5 answers EBUSY. Once 5 is closed and the direction file
  // opens as 5, the open above has cleared export_fd, so "out" reaches the real file.
  calls.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    if (fd == export_fd) {
      errno = EBUSY;
      return -1;
    }
    return system_file_calls().write(fd, data, size);
  };
  LogCapture log;
  ASSERT_TRUE(setup_gpio(root(), 118, GpioDirection::Out, calls).has_value());
  EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Gpio pin has already been exported"));
  EXPECT_EQ(read_file(root() / "gpio118" / "direction"), "out");  // and on
}

TEST_F(GpioFolder, OtherWriteErrorsAreIoErrors) {
  // A file that refuses every write: /dev/full answers ENOSPC.
  ASSERT_TRUE(fs::exists("/dev/full"));
  // The old file must go first, since a symlink cannot be created over an existing name. Opening
  // through the link succeeds, so the failure comes from the write and not from the open.
  fs::remove(root() / "export");
  fs::create_symlink("/dev/full", root() / "export");
  LogCapture log;
  auto exported = setup_gpio(root(), 118, GpioDirection::Out);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error().kind(), ModemError::Kind::IoError);
  EXPECT_EQ(exported.error().display(), "IoError: No space left on device (os error 28)");
  EXPECT_TRUE(log.contains(Level::Error, kTarget,
                           "Unable to export gpio, because: IoError: No space left on device (os error 28)"));

  fs::remove(value_file());
  fs::create_symlink("/dev/full", value_file());
  auto written = write_gpio(root(), 118, true);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ModemError::Kind::IoError);
  EXPECT_TRUE(log.contains(Level::Error, kTarget, "Unable to write gpio value"));

  fs::remove(root() / "gpio118" / "direction");
  fs::create_symlink("/dev/full", root() / "gpio118" / "direction");
  // The export must work again here. With the /dev/full link still in place, setup would stop at
  // the export and never reach the direction file under test.
  fs::remove(root() / "export");
  write_file(root() / "export", "");
  auto directed = setup_gpio(root(), 118, GpioDirection::In);
  ASSERT_FALSE(directed.has_value());
  EXPECT_EQ(directed.error().kind(), ModemError::Kind::IoError);
  EXPECT_TRUE(log.contains(Level::Error, kTarget,
                           "Unable to set gpio direction, because: IoError: No space left on device (os error 28)"));
}
