#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace vardel::mcu_comm {

// The SPI device as the link uses it: one full-duplex transfer at a time.
class Spi {
 public:
  virtual ~Spi() = default;
  // Clocks out tx while the same number of bytes is clocked into rx (both the same length).
  virtual std::expected<void, std::error_code> transfer(std::span<const std::uint8_t> tx,
                                                        std::span<std::uint8_t> rx) = 0;
};

// A Linux spidev device, held open under an exclusive advisory lock.
class SpiDevice final : public Spi {
 public:
  // SPI mode 2: clock idle high, data sampled on the first edge.
  static constexpr std::uint8_t kMode = 0x02;

  // Opens the device for reading and writing, locks it (LOCK_EX | LOCK_NB: a device another open
  // file holds fails at once with "would block"), sets the maximum clock speed and the mode. The
  // error of the first failing step; the file is closed again on a failure after the open.
  static std::expected<std::unique_ptr<SpiDevice>, std::error_code> from_path(const std::string& path,
                                                                              std::uint32_t speed_hz);

  ~SpiDevice() override;
  SpiDevice(const SpiDevice&) = delete;
  SpiDevice& operator=(const SpiDevice&) = delete;

  std::expected<void, std::error_code> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

 private:
  explicit SpiDevice(int fd) noexcept : fd_(fd) {}
  int fd_;
};

}  // namespace vardel::mcu_comm
