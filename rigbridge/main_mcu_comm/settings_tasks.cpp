/*
 * Forwards stored settings and commands to the MCU channel, and turns the MCU's gate-close alarm
 * into a front-end notification. The settings tasks share one loop: each table row becomes a
 * type-erased watch, a select over the watches yields the index of the one that fired, and that
 * same index finds the row whose id goes on the message. The named tasks only bind a table to this
 * loop. No value is kept from one round to the next, and a loop returns when a watch or route
 * closes.
 */
#include "rigbridge/main_mcu_comm/settings_tasks.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/select_range.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"
#include "text/utf8.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace cm = can_messages;
namespace ps = parameter_store;
namespace params = parameter_store::params;
using cm::MessageKind;

namespace {

constexpr std::string_view kGateClosingForSpeed = "Gate closing due to speed";

template <class T>
SettingValue to_setting_value(T value) {
  // An enumeration is not an alternative of SettingValue, so it goes in as its code. The cast
  // makes it exactly uint32_t: a code of 2 must not land in the int32_t alternative.
  if constexpr (utils::DomainEnum<T>) {
    return SettingValue(static_cast<std::uint32_t>(utils::enum_code(value)));
  } else {
    // The type already matches one alternative exactly, so the variant picks it without
    // conversion: a bool stays a bool and goes out as a Parameter8.
    return SettingValue(std::move(value));
  }
}

// The watch of one row, whatever the parameter's type: a select source (async/select.hpp) whose
// value is the new value as the MCU takes it, or nothing when the watch has closed.
class SettingWatch {
 public:
  // Takes over the handle and puts it behind a base pointer, so that watches of different value
  // types can sit in one vector.
  template <class T>
  explicit SettingWatch(ps::WatcherHandle<T> handle) : impl_(std::make_unique<Typed<T>>(std::move(handle))) {}

  using select_value = std::optional<SettingValue>;
  // Two layers of optional: the outer one is empty while nothing is ready, the inner one is empty
  // once the watch has closed.
  std::optional<select_value> select_poll() { return impl_->poll(); }
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(async::Waiter& waiter) { impl_->attach(waiter); }
  void select_detach() noexcept { impl_->detach(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::optional<select_value> poll() = 0;
    virtual void attach(async::Waiter& waiter) = 0;
    virtual void detach() noexcept = 0;
  };
  // The only place that knows T. It converts the value on the way out, so the select and the task
  // loop work with SettingValue alone.
  template <class T>
  struct Typed final : Base {
    explicit Typed(ps::WatcherHandle<T> h) : handle(std::move(h)) {}
    std::optional<select_value> poll() override {
      auto got = handle.select_poll();
      if (!got) return std::nullopt;
      // Closed is a ready result: a filled outer optional around an empty inner one. Returning
      // nullopt here would read as not ready yet, and the task would wait on a dead watch.
      if (!*got) return select_value{};
      return select_value{to_setting_value(std::move(**got))};
    }
    void attach(async::Waiter& waiter) override { handle.select_attach(waiter); }
    void detach() noexcept override { handle.select_detach(); }
    ps::WatcherHandle<T> handle;
  };

  std::unique_ptr<Base> impl_;
};

// Visits the variant so that get_watch sees the concrete parameter type, then erases the type
// again. A store error is passed through for the caller to end the task with.
ps::ParameterStore::Result<SettingWatch> watch_row(const ps::ParameterStore& store, const SettingRow& row) {
  return std::visit(
      [&store](const auto& parameter) -> ps::ParameterStore::Result<SettingWatch> {
        auto watch = store.get_watch(parameter);
        if (!watch) return std::unexpected(std::move(watch.error()));
        return SettingWatch(std::move(*watch));
      },
      row.parameter);
}

}  // namespace

asio::awaitable<TaskResult> run_settings_task(TaskContext context, std::span<const SettingRow> rows) {
  std::vector<SettingWatch> watches;
  watches.reserve(rows.size());
  // The watches are made in row order, so an index into watches is also an index into rows. One
  // that cannot be made ends the task before anything is sent.
  for (const SettingRow& row : rows) {
    auto watch = watch_row(context.store, row);
    if (!watch) co_return failed(std::move(watch.error()));
    watches.push_back(std::move(*watch));
  }
  // The span points into the vector's storage, so it is taken after the last push_back; the vector
  // must not grow from here on.
  const std::span<SettingWatch> sources(watches);
  for (;;) {
    // With a fixed start, a parameter written in quick succession could hold back the rows after
    // it.
    auto ready = co_await async::select_range(async::SelectPolicy::RandomStart, sources);
    if (!ready.second) co_return watch_closed(async::RecvError::closed());
    const SettingRow& row = rows[ready.first];
    const EncodedSetting encoded = encode_setting(row.id, *ready.second);
    if (encoded.truncated()) {
      // The index is one byte: the entries beyond cannot be addressed. The list is stored and
      // comes back at every start, so ending the task set here would stop the controller for good.
      LOG_ERROR(kLogTarget, "{} holds {} entries: only the first {} were sent to the MCU", row.name(),
                encoded.list_length, kMaxListEntries);
    }
    for (const Message& message : encoded.messages) context.sender.send(routes::kMcuChannel, message);
  }
}

// Not a coroutine itself: it returns the awaitable of run_settings_task, which takes the context
// by value and a span over a table with static storage, so nothing dangles after the return.
#define VARDEL_SETTINGS_TASK(name, table) \
  asio::awaitable<TaskResult> name(TaskContext context) { return run_settings_task(std::move(context), table); }

VARDEL_SETTINGS_TASK(fold_config_to_mcu, settings_tables::kFold)
VARDEL_SETTINGS_TASK(pivot_config_to_mcu, settings_tables::kPivot)
VARDEL_SETTINGS_TASK(spout_config_to_mcu, settings_tables::kSpout)
VARDEL_SETTINGS_TASK(auto_controls_config_to_mcu, settings_tables::kAutoControls)
VARDEL_SETTINGS_TASK(auto_controls_config_to_mcu_product_specific, settings_tables::kAutoControlsProductSpecific)
VARDEL_SETTINGS_TASK(joystick_config_to_mcu, settings_tables::kJoystick)
VARDEL_SETTINGS_TASK(hillside_assist_config_to_mcu, settings_tables::kHillsideAssist)
VARDEL_SETTINGS_TASK(steerlock_config_to_mcu, settings_tables::kSteerlock)
VARDEL_SETTINGS_TASK(wheel_speed_config_to_mcu, settings_tables::kWheelSpeed)
VARDEL_SETTINGS_TASK(pto_config_to_mcu, settings_tables::kPto)
VARDEL_SETTINGS_TASK(load_sense_config_to_mcu, settings_tables::kLoadSense)
VARDEL_SETTINGS_TASK(loadcell_type_to_mcu, settings_tables::kLoadcellType)
VARDEL_SETTINGS_TASK(sys_sample_interval_to_mcu, settings_tables::kSysSampleInterval)
VARDEL_SETTINGS_TASK(gate_config_to_mcu, settings_tables::kGate)
VARDEL_SETTINGS_TASK(gate_config_to_mcu_product_specific, settings_tables::kGateProductSpecific)

#undef VARDEL_SETTINGS_TASK

asio::awaitable<TaskResult> joystick_virtual_to_mcu(TaskContext context) {
  auto watch = context.store.get_watch(params::JOYSTICK_VIRTUAL_COMMAND);
  if (!watch) co_return failed(std::move(watch.error()));
  for (;;) {
    auto text = co_await watch->recv_ignore_lagged();
    if (!text) co_return watch_closed(text.error());
    auto joystick = read_joystick_virtual(*text);
    // A text that does not read is no reason to end the task. An array of 23 values, for example,
    // gives an error from the reader and a warning here, and the loop waits for the next text.
    if (joystick) {
      context.sender.send(routes::kMcuChannel, Message::make<MessageKind::JoystickVirtual>(*joystick));
    } else {
      LOG_WARN(kLogTarget, "Failed to parse JoystickVirtual Message from redis: {}", joystick.error().to_string());
    }
    LOG_DEBUG(kLogTarget, "Joystick (virtual): {}", utils::debug_quote(*text));
  }
}

asio::awaitable<TaskResult> emergency_gate_shut(TaskContext context) {
  // The warning keeps the wording the controller's logs have always had.
  return serve_command_flag(std::move(context), params::GATE_EMERGENCY_SHUT, "Redis requested Ostrandgency Gate Shut",
                            Message::make<MessageKind::EmergencyGateShut>(cm::EmergencyGateShut{}));
}

asio::awaitable<TaskResult> auto_gate_close_for_speed(TaskContext context, Route route) {
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    // No change tracker stands before the request: three alarm messages in a row give three
    // notifications.
    if (!item->second.is<MessageKind::AutoGateCloseForSpeedAlarm>()) continue;
    auto answer = co_await context.farm_management->notify_auto_gate_close_for_speed(std::string(kGateClosingForSpeed));
    // The answer's status is not looked at: any answer means the front end has the alarm.
    if (!answer) LOG_ERROR(kLogTarget, "Failed to notify front-end of auto gate close speed");
  }
}

}  // namespace vardel::rigbridge::main_mcu_comm
