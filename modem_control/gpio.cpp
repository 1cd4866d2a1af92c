/*
 * Sets up, writes and reads GPIO lines as short texts in per-line files, with a fresh descriptor
 * for each file access. Both writing functions go through write_once, which tells a failed open
 * from a failed write: the first becomes an error text with the path, the second an I/O error
 * built from errno. A line has to be exported by setup_gpio before its value can be used, because
 * its folder exists only from then on. The system calls are reached through FileCalls, and errno
 * is copied right after a failure, before logging or closing can change it.
 */
#include "modem_control/gpio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "errors/io_error.hpp"
#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::modem_control::gpio {

namespace {

constexpr const char* kGpioTarget = "modem_control::gpio";

// A file opened for one operation, closed when it goes.
class OneShotFile {
 public:
  // Takes over the descriptor but only borrows the calls, which must outlive this object.
  OneShotFile(const FileCalls& calls, int fd) : calls_(calls), fd_(fd) {}
  OneShotFile(const OneShotFile&) = delete;
  OneShotFile& operator=(const OneShotFile&) = delete;
  ~OneShotFile() {
    if (fd_ >= 0) calls_.close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  const FileCalls& calls_;
  int fd_;
};

// The open failure as the callers see it: "{path}: {os text}".
ModemError open_error(const std::filesystem::path& path, int err) {
  return ModemError::unknown_error(
      TextError{fmt::format("{}: {}", path.string(), utils::IoError::from_errno(err).display())});
}

// Opens the file for writing (no create, no truncate) and writes the text with one call. The
// error: the open's errno (negative open_errno) or the write's.
struct WriteFailure {
  // Needed by setup_gpio: EBUSY is accepted when it comes from the write to the export file, but
  // not when it comes from the open.
  bool at_open = false;
  // An errno value, or EIO for a short write, which sets no errno itself.
  int err = 0;
};

std::expected<void, WriteFailure> write_once(const FileCalls& calls, const std::filesystem::path& path,
                                             std::string_view text) {
  // Without O_CREAT, a line that isn't exported fails with ENOENT instead of leaving a plain file
  // behind. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = calls.open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(WriteFailure{true, errno});
  OneShotFile file(calls, fd);
  // There is no loop for a remainder: sysfs takes each write as a whole value, so "12" sent in two
  // pieces would be read as 1 and then 2.
  const ssize_t n = calls.write(fd, text.data(), text.size());
  // errno goes into the result before the destructor of file calls close, which may overwrite it.
  if (n < 0) return std::unexpected(WriteFailure{false, errno});
  // A short write leaves the kernel with half a value: as bad as a failed one.
  if (static_cast<std::size_t>(n) != text.size()) return std::unexpected(WriteFailure{false, EIO});
  return {};
}

std::filesystem::path line_file(const std::filesystem::path& folder, std::uint16_t line, std::string_view name) {
  return folder / fmt::format("gpio{}", line) / name;
}

}  // namespace

std::string_view direction_text(GpioDirection direction) noexcept {
  return direction == GpioDirection::In ? "in" : "out";
}

std::string_view direction_debug(GpioDirection direction) noexcept {
  return direction == GpioDirection::In ? "In" : "Out";
}

const FileCalls& system_file_calls() {
  // Built on first use and kept until the program ends, so references to it, such as the default
  // arguments, stay valid.
  static const FileCalls calls{
      [](const char* path, int flags) { return ::open(path, flags); },
      [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      [](int fd, void* data, std::size_t size) { return ::read(fd, data, size); },
      [](int fd) { return ::close(fd); },
  };
  return calls;
}

// Export comes first because it creates the folder that holds the direction file. If the direction
// then fails, the line stays exported, and a later call gets past the export through the EBUSY
// case.
std::expected<void, ModemError> setup_gpio(const std::filesystem::path& folder, std::uint16_t line,
                                           GpioDirection direction, const FileCalls& calls) {
  LOG_DEBUG(kGpioTarget, "Setting gpio {} as '{}'", line, direction_debug(direction));

  const std::filesystem::path export_path = folder / "export";
  auto exported = write_once(calls, export_path, std::to_string(line));
  if (exported) {
    LOG_DEBUG(kGpioTarget, "Successfully exported gpio pin");
  } else if (exported.error().at_open) {
    const ModemError error = open_error(export_path, exported.error().err);
    LOG_ERROR_CONDITION(kGpioTarget, "Unable to export gpio, because: {}", error);
    return std::unexpected(error);
  } else if (exported.error().err == EBUSY) {
    // Not a failure: lines outlast the program, so a later run can find its line still exported.
    // The direction is written all the same.
    LOG_WARN(kGpioTarget, "Gpio pin has already been exported");
  } else {
    const ModemError error = ModemError::io_error(utils::IoError::from_errno(exported.error().err));
    LOG_ERROR_CONDITION(kGpioTarget, "Unable to export gpio, because: {}", error);
    return std::unexpected(error);
  }

  const std::filesystem::path direction_path = line_file(folder, line, "direction");
  auto directed = write_once(calls, direction_path, direction_text(direction));
  if (!directed) {
    // Unlike at the export, EBUSY gets no exception here.
    const ModemError error = directed.error().at_open
                                 ? open_error(direction_path, directed.error().err)
                                 : ModemError::io_error(utils::IoError::from_errno(directed.error().err));
    LOG_ERROR_CONDITION(kGpioTarget, "Unable to set gpio direction, because: {}", error);
    return std::unexpected(error);
  }
  LOG_DEBUG(kGpioTarget, "Successfully set gpio direction");
  return {};
}

std::expected<void, ModemError> write_gpio(const std::filesystem::path& folder, std::uint16_t line, bool value,
                                           const FileCalls& calls) {
  LOG_DEBUG(kGpioTarget, "Writing '{}' to gpio {}", value ? "true" : "false", line);
  const std::filesystem::path path = line_file(folder, line, "value");
  auto written = write_once(calls, path, value ? "1" : "0");
  if (!written) {
    LOG_ERROR_CONDITION(kGpioTarget, "Unable to write gpio value");
    if (written.error().at_open) return std::unexpected(open_error(path, written.error().err));
    return std::unexpected(ModemError::io_error(utils::IoError::from_errno(written.error().err)));
  }
  LOG_DEBUG(kGpioTarget, "Successfully updated gpio value");
  return {};
}

std::expected<bool, ModemError> read_gpio(const std::filesystem::path& folder, std::uint16_t line,
                                          const FileCalls& calls) {
  LOG_DEBUG(kGpioTarget, "Reading gpio {}", line);
  const std::filesystem::path path = line_file(folder, line, "value");
  const int fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved before the log call, which may change errno.
    const int err = errno;
    LOG_ERROR_CONDITION(kGpioTarget, "Unable to read gpio value");
    return std::unexpected(open_error(path, err));
  }
  OneShotFile file(calls, fd);
  // One byte more than the limit tells a text that is too long from one that fits.
  char buffer[kMaxValueBytes + 1];
  std::size_t size = 0;
  // Reads on until the end of the file or a full buffer, since a short read doesn't prove that the
  // text has ended.
  while (size < sizeof buffer) {
    const ssize_t n = calls.read(fd, buffer + size, sizeof buffer - size);
    if (n < 0) {
      // The signal came before any byte was read, so the same read can simply be repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      LOG_ERROR_CONDITION(kGpioTarget, "Unable to read gpio value");
      return std::unexpected(ModemError::io_error(utils::IoError::from_errno(err)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // The kernel ends the value with a newline: "1\n" has size 2 and trims to "1".
  const std::string_view text = trim(std::string_view(buffer, size));
  // The size is checked before trimming. A "1" followed by 64 spaces fills all 65 bytes and would
  // trim to "1", but the rest of the file is unknown, so it is refused.
  if (size <= kMaxValueBytes && text == "0") {
    LOG_DEBUG(kGpioTarget, "false");
    return false;
  }
  if (size <= kMaxValueBytes && text == "1") {
    LOG_DEBUG(kGpioTarget, "true");
    return true;
  }
  // An empty file ends here too, with an empty text.
  LOG_ERROR_CONDITION(kGpioTarget, "Invalid gpio value: {}", text);
  return std::unexpected(ModemError::unknown_error(TextError{"Invalid GPIO value"}));
}

}  // namespace vardel::modem_control::gpio
