/*
 * Builds the parts that the MCU tasks share and runs those tasks as one joined group. run_mcu_comm
 * makes the link, the TaskContext and the dynamic-task pair, and passes them with the roster to
 * run_task_set, which turns rows into coroutines of a TaskGroup. Inbound frames go from
 * link->receive() through Message::try_from to the Router, and outbound messages are encoded by
 * McuCommSender and handed to its sink. The link is held by shared_ptr, so spi_receive keeps it
 * alive while it runs.
 */
#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"

#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tasks/task_group.hpp"
#include "disable/disable.hpp"
#include "mcu_comm/settings.hpp"
#include "reloadable_log/log.hpp"
#include "rigbridge/main_mcu_comm/roster.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// The link's sender moves into one closure behind a shared_ptr, so copying a McuCommSender copies
// a pointer and all copies send through the same link object.
McuCommSender::McuCommSender(mcu_comm::McuCommSender link)
    : sink_(std::make_shared<const Sink>([link = std::move(link)](std::uint8_t channel, const utils::CanFrame& frame) {
        link.send(channel, frame);
      })) {}

McuCommSender::McuCommSender(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

void McuCommSender::send(std::uint8_t channel, const Message& message) const {
  // *sink_ tests the std::function, not the pointer: with an empty Sink the message is dropped
  // before encode() runs. The pointer itself is set by both constructors and is null only in a
  // moved-from sender, which must not send.
  if (*sink_) (*sink_)(channel, message.encode());
}

namespace {

// Holds nothing and never completes; ends only when the set cancels it.
asio::awaitable<void> never_completes() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // A cancelled wait throws, because use_awaitable turns the error code into an exception, and
  // that is the way out of the loop.
  for (;;) co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<TaskResult> spi_receive(std::shared_ptr<mcu_comm::McuComm> link, std::shared_ptr<Router> router) {
  for (;;) {
    auto received = co_await link->receive();
    if (!received) co_return std::unexpected(async::Error::from(std::move(received.error())));
    auto message = Message::try_from(received->frame);
    if (!message) continue;  // not a message of the link's set: dropped without a line
    // The next frame is requested only after this one has been offered, so messages reach the
    // router in the order the link delivers them.
    if (!router->broadcast(received->channel, *message)) {
      LOG_DEBUG(kLogTarget, "SPI ({}): {}", received->channel, message->debug());
    }
  }
}

asio::awaitable<TaskResult> run_task_set(std::shared_ptr<mcu_comm::McuComm> link, TaskContext context,
                                         DynamicTaskRunner runner, std::span<const Member> members) {
  async::TaskGroup group(co_await asio::this_coro::executor);
  // The runner can be started once, while the table could hold several DynamicRunner rows or none.
  // The optional records whether it is still here: the first such row moves it out and resets it,
  // and a later one spawns nothing.
  std::optional<DynamicTaskRunner> unstarted_runner(std::move(runner));
  for (const Member& member : members) {
    std::string name(member.name);
    switch (member.kind) {
      case MemberKind::Placeholder:
        group.spawn(never_completes(), std::move(name));
        break;
      case MemberKind::SpiReceive:
        if (member.switchable && disable::returning_early(member.name, kLogTarget)) break;
        group.spawn(spi_receive(link, context.router), std::move(name));
        break;
      case MemberKind::DynamicRunner:
        if (unstarted_runner) group.spawn(std::move(*unstarted_runner).run(), std::move(name));
        unstarted_runner.reset();
        break;
      case MemberKind::Task:
        // This test comes before add_route, so a task that is switched off leaves no route behind
        // to collect messages nobody reads.
        if (member.switchable && disable::returning_early(member.name, kLogTarget)) break;
        if (member.routed != nullptr) {
          Route route = context.router->add_route(member.route);
          group.spawn(member.routed(context, std::move(route)), std::move(name));
        } else if (member.plain != nullptr) {
          group.spawn(member.plain(context), std::move(name));
        }
        break;
    }
  }
  co_return co_await group.wait();
}

asio::awaitable<TaskResult> run_mcu_comm(std::unique_ptr<mcu_comm::Spi> spi, std::string version,
                                         parameter_store::ParameterStore store,
                                         std::shared_ptr<const api_client::FarmManagementClient> farm_management,
                                         std::uint32_t spi_buffer_hz, std::uint32_t spi_realtime_us,
                                         std::uint32_t spi_sleep_us, std::uint32_t spi_ack_timeout_us) {
  if (disable::returning_early("run_mcu_comm", kLogTarget)) co_return TaskResult{};

  mcu_comm::McuCommSettings link_settings;
  link_settings.spi_buffer_hz = spi_buffer_hz;
  link_settings.spi_realtime_us = spi_realtime_us;
  link_settings.spi_sleep_us = spi_sleep_us;
  link_settings.spi_ack_timeout_us = spi_ack_timeout_us;
  auto made = mcu_comm::McuComm::make(std::move(spi), link_settings, std::string(kProduct), std::move(version));
  if (!made) co_return std::unexpected(async::Error::from(std::move(made.error())));
  auto link = std::make_shared<mcu_comm::McuComm>(std::move(*made));

  auto [source, runner] = utils::make_dynamic_tasks<StoreResult>();
  TaskContext context{
      .sender = McuCommSender(link->sender()),
      .router = std::make_shared<Router>(),
      .dynamic_tasks = std::move(source),
      .store = std::move(store),
      .farm_management = std::move(farm_management),
      .heartbeat = link->heartbeat(),
  };
  // The context is moved only here, after sender() and heartbeat() have been taken from the link;
  // the link itself is passed as a further shared owner.
  co_return co_await run_task_set(link, std::move(context), std::move(runner), roster());
}

}  // namespace vardel::rigbridge::main_mcu_comm
