#pragma once

// The SPI link as the task set sees it:
//
//   auto device = SpiDevice::from_path(settings.spi_device_path, settings.spi_speed_hz);
//   auto link = McuComm::make(std::move(*device), settings, "korvalin", version);
//   auto sender = link->sender();          // any number, any task: send(channel, frame)
//   auto heartbeat = link->heartbeat();    // instants of the MCU's last heartbeat and acknowledgement
//   for (;;) {
//     auto frame = co_await link->receive();  // the next frame, or the McuError that ended the link
//     if (!frame) ...                         // the link is over; it is not restarted
//   }

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "mcu_comm/channel_frame.hpp"
#include "mcu_comm/error.hpp"
#include "mcu_comm/heartbeat.hpp"
#include "mcu_comm/settings.hpp"
#include "mcu_comm/spi.hpp"
#include "domain/can_frame.hpp"

namespace vardel::mcu_comm {

// The task set's sending end of the link; cheap to copy.
class McuCommSender {
 public:
  // Queues the frame for the SPI thread; never blocks, never fails. Once the link has ended the
  // frame is dropped without notice. A channel above 7 cannot be put on the wire: the frame is
  // dropped with a warning rather than sent to the wrong bus.
  void send(std::uint8_t channel, const utils::CanFrame& frame) const;

 private:
  friend class McuComm;
  explicit McuCommSender(async::QueueSender<ChannelFrame> queue) : queue_(std::move(queue)) {}
  async::QueueSender<ChannelFrame> queue_;
};

class McuComm {
 public:
  // Starts the SPI thread on the device (which it owns from now on). IoError when the settings are
  // unusable (spi_buffer_hz 0) or the thread cannot be started.
  static std::expected<McuComm, McuError> make(std::unique_ptr<Spi> spi, const McuCommSettings& settings,
                                               std::string product, std::string version);

  McuComm(McuComm&&) noexcept;
  McuComm& operator=(McuComm&&) = delete;
  McuComm(const McuComm&) = delete;
  McuComm& operator=(const McuComm&) = delete;
  // A link that is still running is stopped (within a few milliseconds) and its thread joined.
  ~McuComm();

  McuCommSender sender() const { return McuCommSender(outgoing_); }
  McuHeartbeat heartbeat() const { return McuHeartbeat(heartbeat_); }

  // The next frame from the MCU. After the link has ended (queue closed and drained): the error the
  // thread ended with, or IoError "connection reset" when it ended with success or was already
  // joined. The only consumer of the incoming queue; call from one task on the loop.
  boost::asio::awaitable<std::expected<ChannelFrame, McuError>> receive();

  // The end of the SPI thread as the thread left it.
  struct ThreadEnd;

 private:
  McuComm(async::QueueSender<ChannelFrame> outgoing, async::QueueReceiver<ChannelFrame> incoming,
          std::shared_ptr<Heartbeat> heartbeat, std::shared_ptr<ThreadEnd> end, std::thread thread);
  McuError finish();

  async::QueueSender<ChannelFrame> outgoing_;
  async::QueueReceiver<ChannelFrame> incoming_;
  std::shared_ptr<Heartbeat> heartbeat_;
  std::shared_ptr<ThreadEnd> end_;
  std::thread thread_;
};

}  // namespace vardel::mcu_comm
