/*
 * Opens a spidev node and runs transfers on it through ioctl calls. Opening locks before it
 * configures, so a second user fails before it can change the speed or mode of a device in use.
 * The descriptor then belongs to the SpiDevice, and closing it in the destructor also gives up the
 * lock.
 */
#include "mcu_comm/spi.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "reloadable_log/log.hpp"
#include "system/unique_fd.hpp"

namespace vardel::mcu_comm {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }


}  // namespace

std::expected<std::unique_ptr<SpiDevice>, std::error_code> SpiDevice::from_path(const std::string& path,
                                                                                std::uint32_t speed_hz) {
  LOG_INFO("mcu_comm::spi", "Opening SPI device: {} @ {}", path, speed_hz);
  utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    // The error is built from errno before fd goes out of scope, so closing cannot change it.
    return std::unexpected(last_error());
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(last_error());
  }
  std::uint32_t speed = speed_hz;
  if (::ioctl(fd.get(), SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    return std::unexpected(last_error());
  }
  std::uint8_t mode = kMode;
  if (::ioctl(fd.get(), SPI_IOC_WR_MODE, &mode) < 0) {
    return std::unexpected(last_error());
  }
  return std::unique_ptr<SpiDevice>(new SpiDevice(fd.release()));
}

SpiDevice::~SpiDevice() { ::close(fd_); }

std::expected<void, std::error_code> SpiDevice::transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
  // One length field serves both buffers; with a shorter rx the kernel would write past its end.
  if (tx.size() != rx.size()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  spi_ioc_transfer xfer{};
  xfer.tx_buf = reinterpret_cast<std::uintptr_t>(tx.data());
  xfer.rx_buf = reinterpret_cast<std::uintptr_t>(rx.data());
  xfer.len = static_cast<std::uint32_t>(tx.size());
  // No delay, no speed override: the device's settings apply.
  if (::ioctl(fd_, SPI_IOC_MESSAGE(1), &xfer) < 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace vardel::mcu_comm
