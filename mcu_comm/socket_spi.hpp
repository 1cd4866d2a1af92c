#pragma once

// The SPI link over a Unix socket, for running the controller off the board: a stand-in MCU
// (devtools/mcu-sim) listens on a SOCK_SEQPACKET socket where the spidev device would be, and each
// transfer is one message out (exactly tx) and one message back (exactly rx.size() bytes).
//
// Errors, each ending the link as a failed spidev ioctl would: a reply of another length EPROTO,
// the peer gone ECONNRESET, no reply within the receive timeout ETIMEDOUT. Blocking, like the
// device: it is used on the exchange thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "mcu_comm/spi.hpp"

namespace vardel::mcu_comm {

class SocketSpi final : public Spi {
 public:
  // The device answers every transfer at once; the stand-in is a process of its own, and on a busy
  // machine (sanitized builds, many tests on few cores) it can be held back for seconds. Only a
  // stand-in that stays silent this long is taken for gone.
  static constexpr std::chrono::milliseconds kReplyTimeout{10000};

  // Connects to the listening socket at path.
  static std::expected<std::unique_ptr<SocketSpi>, std::error_code> connect(const std::string& path);
  // Takes a connected SOCK_SEQPACKET descriptor (sets its receive timeout).
  static std::expected<std::unique_ptr<SocketSpi>, std::error_code> from_fd(
      int fd, std::chrono::milliseconds reply_timeout = kReplyTimeout);

  ~SocketSpi() override;
  SocketSpi(const SocketSpi&) = delete;
  SocketSpi& operator=(const SocketSpi&) = delete;

  std::expected<void, std::error_code> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

 private:
  explicit SocketSpi(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// The device at path: a Unix socket gives a SocketSpi (logged at INFO "Opening SPI device: {} @ {}"
// like the device), anything else SpiDevice::from_path.
std::expected<std::unique_ptr<Spi>, std::error_code> open_spi_device(const std::string& path, std::uint32_t speed_hz);

}  // namespace vardel::mcu_comm
