#include "mcu_comm/mcu_comm.hpp"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "mcu_comm/exchange.hpp"
#include "mcu_comm/packet.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::mcu_comm {

struct McuComm::ThreadEnd {
  std::atomic<bool> cancelled{false};
  // Written by the thread before it lets go of its queues; read after the join.
  LinkResult result;
  bool panicked = false;
};

namespace {

constexpr const char* kCanTarget = ">can";

// One trace event per frame for the "can" extra log.
void trace_frame(const ChannelFrame& frame, bool receive) {
  if (!log::enabled(log::Level::Trace, kCanTarget)) return;
  const log::Field fields[] = {
      {"channel", std::uint64_t{frame.channel}},
      {receive ? "receive" : "transmit", true},
      {"id", id_to_string(frame.frame.id())},
      {"data", fmt::format("[{}]", fmt::join(frame.frame.data(), ", "))},
  };
  log::emit(log::Level::Trace, kCanTarget, __FILE__, __LINE__, receive ? "rx" : "tx", fields);
}

// The queues as the exchange loop sees them.
class ThreadQueues final : public FrameQueues {
 public:
  ThreadQueues(async::QueueReceiver<ChannelFrame>& outgoing, async::QueueSender<ChannelFrame>& incoming)
      : outgoing_(outgoing), incoming_(incoming) {}

  std::optional<ChannelFrame> try_take_outgoing() override {
    auto frame = outgoing_.try_receive();
    if (!frame) return std::nullopt;
    return *frame;
  }
  // Nobody listening any more (the task set is gone): the frame has nowhere to go.
  void deliver(const ChannelFrame& frame) override { (void)incoming_.send(frame); }

 private:
  async::QueueReceiver<ChannelFrame>& outgoing_;
  async::QueueSender<ChannelFrame>& incoming_;
};

void run_thread(std::unique_ptr<Spi> spi, async::QueueReceiver<ChannelFrame> outgoing,
                async::QueueSender<ChannelFrame> incoming, std::shared_ptr<Heartbeat> heartbeat,
                McuCommSettings settings, std::string product, std::string version,
                std::shared_ptr<McuComm::ThreadEnd> end) {
  // Without this the kernel may let every sleep of the pacing run up to 50 µs late (the default
  // timer slack of a normal thread), which is 5 % of the default exchange period.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  try {
    ThreadQueues queues(outgoing, incoming);
    ExchangeLoop loop(*spi, queues, *heartbeat, settings, std::move(product), std::move(version), system_clock(),
                      &end->cancelled);
    end->result = loop.run();
  } catch (...) {
    end->panicked = true;
  }
  // The queues go with the thread: the task set sees the incoming one close, senders start dropping.
}

}  // namespace

void McuCommSender::send(std::uint8_t channel, const utils::CanFrame& frame) const {
  const ChannelFrame item{frame, channel};
  if (channel > kMaxChannel) {
    // Not traced: can.log shows only frames that go to the MCU; the warning tells of this one.
    LOG_WARN("mcu_comm", "Dropping frame {} for channel {}: channels go up to {}", id_to_string(frame.id()), channel,
             kMaxChannel);
    return;
  }
  trace_frame(item, false);
  (void)queue_.send(item);
}

std::expected<McuComm, McuError> McuComm::make(std::unique_ptr<Spi> spi, const McuCommSettings& settings,
                                               std::string product, std::string version) {
  if (!validate(settings)) {
    return std::unexpected(McuError::io_error(std::make_error_code(std::errc::invalid_argument)));
  }
  auto [outgoing_tx, outgoing_rx] = async::make_queue<ChannelFrame>();
  auto [incoming_tx, incoming_rx] = async::make_queue<ChannelFrame>();
  auto heartbeat = std::make_shared<Heartbeat>();
  auto end = std::make_shared<ThreadEnd>();
  // Under deadline scheduling the SPI thread cannot start the thread that writes the counts of its
  // held-back warnings: started here.
  log::start_repeat_timer();
  std::thread thread;
  try {
    thread = std::thread(run_thread, std::move(spi), std::move(outgoing_rx), std::move(incoming_tx), heartbeat,
                         settings, std::move(product), std::move(version), end);
  } catch (const std::system_error& e) {
    return std::unexpected(McuError::io_error(e.code()));
  }
  return McuComm(std::move(outgoing_tx), std::move(incoming_rx), std::move(heartbeat), std::move(end),
                 std::move(thread));
}

McuComm::McuComm(async::QueueSender<ChannelFrame> outgoing, async::QueueReceiver<ChannelFrame> incoming,
                 std::shared_ptr<Heartbeat> heartbeat, std::shared_ptr<ThreadEnd> end, std::thread thread)
    : outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)),
      heartbeat_(std::move(heartbeat)),
      end_(std::move(end)),
      thread_(std::move(thread)) {}

McuComm::McuComm(McuComm&&) noexcept = default;

McuComm::~McuComm() {
  if (thread_.joinable()) {
    end_->cancelled.store(true, std::memory_order_relaxed);
    thread_.join();
  }
}

boost::asio::awaitable<std::expected<ChannelFrame, McuError>> McuComm::receive() {
  auto frame = co_await incoming_.receive();
  if (frame) {
    trace_frame(*frame, true);
    co_return *frame;
  }
  co_return std::unexpected(finish());
}

McuError McuComm::finish() {
  const auto reset = McuError::io_error(std::make_error_code(std::errc::connection_reset));
  if (!thread_.joinable()) {
    return reset;
  }
  // The incoming queue closes as the thread returns: this join is short.
  thread_.join();
  if (end_->panicked) {
    std::fputs("Worker thread panicked!\n", stderr);
    std::abort();
  }
  if (!end_->result) {
    return end_->result.error();
  }
  return reset;
}

}  // namespace vardel::mcu_comm
