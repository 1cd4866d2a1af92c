#include "rigbridge/main_mcu_comm/service_tasks.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace cm = can_messages;
namespace ps = parameter_store;
namespace params = parameter_store::params;
using cm::MessageKind;

namespace {

// mcu_heartbeat: one pass (counter bump, then the health check) per period; the MCU's counter
// change and acknowledgement must each be younger than the window.
constexpr std::chrono::milliseconds kHeartbeatPeriod{50};
constexpr std::chrono::milliseconds kHeartbeatWindow{300};
// mcu_heartbeat: a healthy link that took no packet from the MCU for this long delivers nothing; it
// is said once a window while it lasts (each a repeat of the line, counted once a minute).
constexpr std::chrono::seconds kStarvedWindow{1};
// detect_mcu_test_mode: test mode ends this long after the last test-mode message.
constexpr std::chrono::milliseconds kTestModeTimeout{700};

// The MCU's histograms, sent again and again: each kind (figures masked) a condition of its own.
void emit(const LogLine& line) {
  static log::RepeatedLine histograms;
  VARDEL_LOG_FORWARD(histograms, line.level, kLogTarget, line.message);
}

}  // namespace

std::unexpected<async::Error> failed(ps::ParameterStoreError error) {
  return std::unexpected(async::Error::from(std::move(error)));
}

std::unexpected<async::Error> route_closed() {
  return std::unexpected(async::Error::from(ps::ParameterStoreError::recv(async::RecvError::closed())));
}

std::unexpected<async::Error> watch_closed(async::RecvError error) {
  return std::unexpected(async::Error::from(ps::ParameterStoreError::recv(error)));
}

asio::awaitable<TaskResult> serve_command_flag(TaskContext context, ps::Parameter<bool> flag, std::string_view warning,
                                               Message command) {
  if (auto cleared = co_await context.store.set(flag, false); !cleared) co_return failed(std::move(cleared.error()));
  auto watch = context.store.get_watch(flag);
  if (!watch) co_return failed(std::move(watch.error()));
  for (;;) {
    auto value = co_await watch->recv_ignore_lagged();
    if (!value) co_return watch_closed(value.error());
    if (!*value) continue;
    LOG_WARN(kLogTarget, "{}", warning);
    context.sender.send(routes::kMcuChannel, command);
    if (auto cleared = co_await context.store.set(flag, false); !cleared) co_return failed(std::move(cleared.error()));
  }
}

// The MCU answers each request once, but a firmware stuck in a loop may send its identity in every
// exchange: a value is said and written when it changes. Ids that alternate are folded by the
// repeat rule.
asio::awaitable<TaskResult> mcu_find(TaskContext context, Route route) {
  context.sender.send(routes::kMcuChannel, Message::make<MessageKind::UniqueChipFind>(cm::UniqueChipFind{}));
  std::optional<cm::Bytes8> written;
  log::RepeatedLine said;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* found = item->second.get_if<MessageKind::UniqueChipId>();
    if (found == nullptr || written == found->id) continue;
    std::string id = unique_chip_id_text(found->id);
    LOG_INFO_REPEAT(said, kLogTarget, "Unique chip ID: {}", id);
    if (auto w = co_await context.store.set(params::MCU_UNIQUE_ID, std::move(id)); !w) {
      co_return failed(std::move(w.error()));
    }
    written = found->id;
  }
}

asio::awaitable<TaskResult> mcu_get_hardware_version(TaskContext context, Route route) {
  context.sender.send(routes::kMcuChannel, Message::make<MessageKind::ConfigEvent>(
                                               cm::ConfigEvent{.event_id = cm::ConfigEventId::FindVersion}));
  std::optional<std::pair<std::int32_t, std::int32_t>> written;
  log::RepeatedLine said;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* version = item->second.get_if<MessageKind::HardwareVersion>();
    if (version == nullptr) continue;
    const std::int32_t controller = version->controller_version;
    const std::int32_t expansion = version->expansion_version;
    if (written == std::pair{controller, expansion}) continue;
    LOG_INFO_REPEAT(said, kLogTarget, "Controller version: {}, expansion version: {}", controller, expansion);
    auto w = co_await context.store.set(std::tuple{params::CONTROLLER_VERSION, params::EXPANSION_VERSION},
                                        {controller, expansion});
    if (!w) co_return failed(std::move(w.error()));
    written = std::pair{controller, expansion};
  }
}

asio::awaitable<TaskResult> mcu_reset(TaskContext context) {
  return serve_command_flag(std::move(context), params::MCU_RESET, "Redis requested MCU reset",
                            Message::make<MessageKind::UniqueChipReset>(cm::UniqueChipReset{}));
}

asio::awaitable<TaskResult> mcu_debug_trigger(TaskContext context) {
  return serve_command_flag(
      std::move(context), params::MCU_DEBUG_TRIGGER, "Redis requested MCU debug trigger",
      Message::make<MessageKind::ConfigEvent>(cm::ConfigEvent{.event_id = cm::ConfigEventId::DebugTrigger}));
}

asio::awaitable<TaskResult> mcu_debug_tracing(TaskContext context, Route route) {
  const auto flag = params::MCU_DEBUG_TRACE_SNAPSHOT;
  if (auto cleared = co_await context.store.set(flag, false); !cleared) co_return failed(std::move(cleared.error()));
  auto watch = context.store.get_watch(flag);
  if (!watch) co_return failed(std::move(watch.error()));
  DebugTraceState trace;
  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *watch, route);
    if (ready.index() == 0) {
      const std::optional<bool>& requested = std::get<0>(ready);
      if (!requested) co_return failed(ps::ParameterStoreError::recv(async::RecvError::closed()));
      if (!*requested) continue;
      LOG_INFO(kLogTarget, "Debug trace snapshot requested");
      context.sender.send(routes::kMcuChannel, Message::make<MessageKind::DebugTracingSnapshot>(
                                                   cm::DebugTracingSnapshot{.kind = 0, .count = 0}));
      if (auto cleared = co_await context.store.set(flag, false); !cleared) {
        co_return failed(std::move(cleared.error()));
      }
    } else {
      const auto& item = std::get<1>(ready);
      if (!item) co_return route_closed();
      // A snapshot the operator asked for is written whole (its site's flood bound is above any).
      for (const LogLine& line : trace.feed(item->second)) VARDEL_LOG_AT(line.level, kLogTarget, "{}", line.message);
    }
  }
}

asio::awaitable<TaskResult> mcu_heartbeat(TaskContext context) {
  std::optional<bool> written;
  log::RepeatedLine starved_line;
  std::optional<std::chrono::steady_clock::time_point> starved_said;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    context.heartbeat.update_heartbeat();
    timer.expires_after(kHeartbeatPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    const bool healthy =
        link_healthy(now, context.heartbeat.last_heartbeat_from_mcu(), context.heartbeat.last_ack_from_mcu(),
                     context.heartbeat.is_boot_finished(), kHeartbeatWindow);
    if (!link_starved(now, healthy, context.heartbeat.last_packet_from_mcu(), kStarvedWindow)) {
      starved_said.reset();
    } else if (!starved_said || now - *starved_said >= kStarvedWindow) {
      LOG_WARN_REPEAT(starved_line, kLogTarget,
                      "MCU acknowledges, but none of its packets has been taken for 1 s: nothing reaches the tasks");
      starved_said = now;
    }
    if (written == healthy) continue;
    if (auto w = co_await context.store.set(params::MCU_HEARTBEAT_OK, healthy); !w)
      co_return failed(std::move(w.error()));
    written = healthy;
    // One site for both edges: each written, and a heartbeat that flaps within seconds counted with
    // the number of each.
    VARDEL_LOG_AT(healthy ? log::Level::Info : log::Level::Warn, kLogTarget, "{}",
                  healthy ? "MCU heartbeat OK" : "MCU heartbeat timed out");
  }
}

asio::awaitable<TaskResult> detect_mcu_test_mode(TaskContext context, Route route) {
  std::optional<bool> written;
  // Armed while a test-mode message may still be followed by another; once it has expired the task
  // waits for messages alone.
  std::optional<async::Clock::time_point> deadline = async::Clock::now() + kTestModeTimeout;
  for (;;) {
    bool message = false;
    if (deadline) {
      auto ready = co_await async::select(async::SelectPolicy::RandomStart, route, async::Deadline(*deadline));
      if (ready.index() == 0) {
        if (!std::get<0>(ready)) co_return route_closed();
        message = true;
      }
    } else {
      if (!co_await route.recv()) co_return route_closed();
      message = true;
    }

    if (message) {
      // Each test-mode message is told: the test bench reads them off the log.
      LOG_INFO(kLogTarget, "MCU test mode active");
      deadline = async::Clock::now() + kTestModeTimeout;
      if (written != true) {
        if (auto w = co_await context.store.set(params::MCU_TEST_MODE_ACTIVE, true); !w) {
          co_return failed(std::move(w.error()));
        }
        written = true;
      }
    } else {
      deadline.reset();
      if (written != false) {
        LOG_INFO(kLogTarget, "MCU test mode ended");
        if (auto w = co_await context.store.set(params::MCU_TEST_MODE_ACTIVE, false); !w) {
          co_return failed(std::move(w.error()));
        }
        written = false;
      }
    }
  }
}

asio::awaitable<TaskResult> mcu_logs(TaskContext context, Route route) {
  (void)context;
  LogAssembler logs;
  // Each distinct line at its own level as it comes; a firmware stuck in a loop logs the same line
  // again and again: those are counted.
  log::RepeatedLine said;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* fragment = item->second.get_if<MessageKind::LogFragment>();
    if (fragment == nullptr) continue;
    LOG_TRACE(kLogTarget, "LOG_FRAGMENT: {}", item->second.debug());
    for (const LogLine& line : logs.feed(*fragment)) VARDEL_LOG_FORWARD(said, line.level, kLogTarget, line.message);
  }
}

asio::awaitable<TaskResult> mcu_diagnostic_stats(TaskContext context, Route route) {
  (void)context;
  DiagnosticCollector histograms;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* stats = item->second.get_if<MessageKind::DiagnosticStats>();
    if (stats == nullptr) continue;
    if (auto line = histograms.feed(*stats)) emit(*line);
  }
}

}  // namespace vardel::rigbridge::main_mcu_comm
