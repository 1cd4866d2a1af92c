#pragma once

// The modem's GPIO lines through the kernel's sysfs interface: "<folder>/export",
// "<folder>/gpio<N>/direction" and "<folder>/gpio<N>/value". Sysfs lines keep their level after the
// program ends (a character-device line would drop it on release), which the power controller relies
// on between runs. Every operation opens its file, makes one write or read, and closes it again.
// Pure file calls: no Asio. Log target modem_control::gpio.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "modem_control/modem_error.hpp"

namespace vardel::modem_control::gpio {

// The kernel's sysfs GPIO folder on the board.
inline constexpr std::string_view kSysfsGpioFolder = "/sys/class/gpio";
// Most bytes read from a value file; a longer text is no level.
inline constexpr std::size_t kMaxValueBytes = 64;

enum class GpioDirection : std::uint8_t { In, Out };

// "in" / "out", as written to the direction file.
std::string_view direction_text(GpioDirection direction) noexcept;
// "In" / "Out".
std::string_view direction_debug(GpioDirection direction) noexcept;

// The file calls, replaceable only so a test can make the kernel's answers (EBUSY on export) that a
// plain folder never gives. Each returns the system call's result, or -1 with errno set.
struct FileCalls {
  std::function<int(const char* path, int flags)> open;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<ssize_t(int fd, void* data, std::size_t size)> read;
  std::function<int(int fd)> close;
};
// ::open, ::write, ::read and ::close.
const FileCalls& system_file_calls();

// Exports the line (an already exported line, EBUSY, is only a WARN) and sets its direction.
std::expected<void, ModemError> setup_gpio(const std::filesystem::path& folder, std::uint16_t line,
                                           GpioDirection direction, const FileCalls& calls = system_file_calls());
// Sets the line's level: "1" for true, "0" for false.
std::expected<void, ModemError> write_gpio(const std::filesystem::path& folder, std::uint16_t line, bool value,
                                           const FileCalls& calls = system_file_calls());
// The line's level: "1" (white space around it allowed) is true, "0" false, anything else an error.
std::expected<bool, ModemError> read_gpio(const std::filesystem::path& folder, std::uint16_t line,
                                          const FileCalls& calls = system_file_calls());

// The power controller's view of its lines; the real one is the sysfs module above.
class GpioLines {
 public:
  virtual ~GpioLines() = default;
  virtual std::expected<void, ModemError> setup(std::uint16_t line, GpioDirection direction) = 0;
  virtual std::expected<void, ModemError> write(std::uint16_t line, bool value) = 0;
  virtual std::expected<bool, ModemError> read(std::uint16_t line) = 0;
};

class SysfsGpioLines final : public GpioLines {
 public:
  explicit SysfsGpioLines(std::filesystem::path folder = std::filesystem::path(kSysfsGpioFolder),
                          FileCalls calls = system_file_calls())
      : folder_(std::move(folder)), calls_(std::move(calls)) {}

  std::expected<void, ModemError> setup(std::uint16_t line, GpioDirection direction) override {
    return setup_gpio(folder_, line, direction, calls_);
  }
  std::expected<void, ModemError> write(std::uint16_t line, bool value) override {
    return write_gpio(folder_, line, value, calls_);
  }
  std::expected<bool, ModemError> read(std::uint16_t line) override { return read_gpio(folder_, line, calls_); }

 private:
  std::filesystem::path folder_;
  FileCalls calls_;
};

}  // namespace vardel::modem_control::gpio
