#pragma once

// The machine link as the rest of rigbridge sees it: run_mcu_comm opens the SPI link to the MCU and
// runs every task that moves values between MCU messages, the parameter store and the
// farm-management service, as the members of one joined set.
//
//   auto result = co_await run_mcu_comm(std::move(spi), "2026.3.1", store, farm, 1000, 300, 100, 1000000);
//
// It ends with success only when the switch "run_mcu_comm" is set (the link is then never opened);
// otherwise only with the first error of a member, most often the end of the SPI link reported by
// spi_receive. Inside the set:
// - every received frame is decoded and offered to the Router; each task that takes messages owns
//   one Route, registered with its predicate before it starts;
// - tasks send through the task set's McuCommSender (encode and queue; never fails, never blocks);
// - short jobs (mostly parameter writes that must not hold a task up) go to the DynamicTaskSource,
//   whose runner is a member: its first failed job ends the set like any member's error.
// The members, in join order, are the roster (roster.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "api_client/farm_management.hpp"
#include "async/error.hpp"
#include "mcu_comm/error.hpp"
#include "mcu_comm/heartbeat.hpp"
#include "mcu_comm/mcu_comm.hpp"
#include "mcu_comm/spi.hpp"
#include "parameter_store/parameter_store.hpp"
#include "rigbridge/can_messages/messages.hpp"
#include "domain/can_frame.hpp"
#include "tasks/dynamic_tasks.hpp"
#include "tasks/router.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace asio = boost::asio;

using Message = can_messages::Messages;
using Router = utils::Router<std::uint8_t, Message>;
using Route = utils::Route<std::uint8_t, Message>;
using RoutePredicate = Router::Predicate;

// What every member ends with: success (switched off, or finished) or the error that ends the set.
using TaskResult = std::expected<void, async::Error>;
// The result of one job handed to the dynamic-task runner.
using StoreResult = std::expected<void, parameter_store::ParameterStoreError>;
using DynamicTaskSource = utils::DynamicTaskSource<StoreResult>;
using DynamicTaskRunner = utils::DynamicTaskRunner<StoreResult>;

// The product word of the controller's identification.
inline constexpr std::string_view kProduct = "korvalin";

// The task set's sending end: encodes a message and queues it on a channel. Cheap to copy.
class McuCommSender {
 public:
  using Sink = std::function<void(std::uint8_t channel, const utils::CanFrame& frame)>;

  // Over the link's sender (what run_mcu_comm uses).
  explicit McuCommSender(mcu_comm::McuCommSender link);
  // Over any sink of frames (tests record what the tasks send).
  explicit McuCommSender(Sink sink);

  // Never blocks, never fails; after the link has ended the frame is dropped.
  void send(std::uint8_t channel, const Message& message) const;

 private:
  std::shared_ptr<const Sink> sink_;
};

// What the members share; each task gets its own copy.
struct TaskContext {
  McuCommSender sender;
  std::shared_ptr<Router> router;
  DynamicTaskSource dynamic_tasks;
  parameter_store::ParameterStore store;
  std::shared_ptr<const api_client::FarmManagementClient> farm_management;
  mcu_comm::McuHeartbeat heartbeat;
};

// ---- members -------------------------------------------------------------------------------------

using PlainTask = asio::awaitable<TaskResult> (*)(TaskContext context);
using RoutedTask = asio::awaitable<TaskResult> (*)(TaskContext context, Route route);

enum class MemberKind : std::uint8_t {
  Task,           // a task: its switch, then its route (if it takes messages), then its loop
  Placeholder,    // holds no work and never completes, so the join never completes with success
  SpiReceive,     // moves frames from the link to the router
  DynamicRunner,  // runs the jobs handed to the DynamicTaskSource
};

// One row of the roster.
struct Member {
  std::string_view name;  // the name the disable switch tests (a label where there is no switch)
  bool switchable;        // checks the disable switch first
  MemberKind kind;
  RoutePredicate route;  // the messages delivered to the task; null when it takes none
  PlainTask plain;       // the task of a Task member without a route
  RoutedTask routed;     // the task of a Task member with a route
};

// Frames from the link, decoded, to the router. Ends only with the link's error (or when the
// switch "spi_receive" is set). A frame that does not decode is dropped silently; a message that no
// route takes is logged at debug "SPI ({}): {}".
asio::awaitable<TaskResult> spi_receive(std::shared_ptr<mcu_comm::McuComm> link, std::shared_ptr<Router> router);

// The join of `members` in their order: each switchable task (and spi_receive) that is switched
// off logs its warning and counts as completed; a task's route is registered before it starts. Ends with the
// first member's error (the others are cancelled), or with success when every member completed.
// `members` must outlive the call.
asio::awaitable<TaskResult> run_task_set(std::shared_ptr<mcu_comm::McuComm> link, TaskContext context,
                                         DynamicTaskRunner runner, std::span<const Member> members);

// The whole machine link (see the top of this file).
asio::awaitable<TaskResult> run_mcu_comm(std::unique_ptr<mcu_comm::Spi> spi, std::string version,
                                         parameter_store::ParameterStore store,
                                         std::shared_ptr<const api_client::FarmManagementClient> farm_management,
                                         std::uint32_t spi_buffer_hz, std::uint32_t spi_realtime_us,
                                         std::uint32_t spi_sleep_us, std::uint32_t spi_ack_timeout_us);

}  // namespace vardel::rigbridge::main_mcu_comm

// The link's error as text ("IoError: Connection reset by peer"): how the task set reports it
// (async::Error::from reads a value's text through {fmt}).
template <>
struct fmt::formatter<vardel::mcu_comm::McuError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vardel::mcu_comm::McuError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
