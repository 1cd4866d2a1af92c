/*
 * Carries MCU reports from a route into the parameter store, and sends counters and weight values
 * back to the MCU. A report task receives a message, skips kinds it does not handle, and writes.
 * Writes go two ways: spawn_write hands one to the dynamic-task runner and reports only a refused
 * handover, while write_inline and direct set calls wait for the store and end the task on an
 * error. Trackers and other state live in each task's coroutine frame, so a task that is started
 * again begins with fresh ones. Counters and two of the alarms use shared loops that thin wrappers
 * bind to a parameter.
 */
#include "rigbridge/main_mcu_comm/status_tasks.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "domain/enums.hpp"
#include "parameter_store/set_many.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/status_logic.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"
#include "timing/change_tracker.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace cm = can_messages;
namespace ps = parameter_store;
namespace params = parameter_store::params;
using cm::MessageKind;
using Written = std::expected<void, async::Error>;

namespace {

// Reinterprets the bits instead of converting the number: 0x41200000 gives 10.0, where a
// static_cast would give 1092616192.
float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// ---- the shape shared by the status tasks ------------------------------------------------------

// The write itself, run by the dynamic-task runner (or awaited inline): one SET, or one MSET of a
// tuple of any length.
template <class K, class V>
asio::awaitable<StoreResult> write_parameters(ps::ParameterStore store, K keys, V values) {
  // tuple_size has a value only for a tuple of keys, so this test tells it from a single
  // parameter. Keys and values pair up by position and must be in the same order. All arguments
  // are taken by value because the coroutine can run after the caller's locals are gone.
  if constexpr (requires { std::tuple_size<K>::value; }) {
    co_return co_await ps::set_many(std::move(store), std::move(keys), std::move(values));
  } else {
    co_return co_await store.set(keys, std::move(values));
  }
}

// Hands a write to the runner; the task goes on at once. Refused when the runner has ended.
template <class K, class V>
Written spawn_write(const TaskContext& context, K keys, V values) {
  // The spawned coroutine gets its own store object and refers to nothing in the context, which it
  // may outlive.
  auto spawned =
      context.dynamic_tasks.spawn(write_parameters(context.store.clone(), std::move(keys), std::move(values)));
  // Only the handover is judged here. The outcome of the write itself does not come back to the
  // caller.
  if (!spawned) return std::unexpected(async::Error::from(spawned.error()));
  return {};
}

// Awaits the write; its failure is the task's end.
template <class K, class V>
asio::awaitable<Written> write_inline(ps::ParameterStore store, K keys, V values) {
  // The caller is suspended until the store has answered, so two writes made this way by one task
  // keep their order.
  auto written = co_await write_parameters(std::move(store), std::move(keys), std::move(values));
  if (!written) co_return failed(std::move(written.error()));
  co_return Written{};
}

// A change tracker guards the write: it is asked first and holds the new value before the write
// is handed over.
template <class T, class K, class V>
Written spawn_if_changed(const TaskContext& context, utils::ChangeTracker<T>& tracker, const T& observed, K keys,
                         V values) {
  // No change counts as success, so the calling task goes on. When 540 is followed by 540 and then
  // 545, the second value gives no write and the third one does.
  if (!tracker.changed(observed)) return {};
  return spawn_write(context, std::move(keys), std::move(values));
}

// A state code from the MCU as its enumeration; an unknown code is logged (the caller asks only on
// a change of the field) and gives nothing.
template <utils::CodeFormEnum E>
std::optional<E> known_code(std::string_view parameter, std::uint32_t code) {
  auto value = utils::try_convert_enum<E>(code);
  if (value) return *value;
  LOG_WARN(kLogTarget, "{}: {}", parameter, value.error().to_string());
  return std::nullopt;
}

// Tracks the raw code rather than the enumeration, so an unknown code is remembered too: repeated
// ten times, it is logged once. It gives no write and still returns success, because a code this
// program does not know must not end the task.
template <utils::CodeFormEnum E>
Written state_field(const TaskContext& context, utils::ChangeTracker<std::uint8_t>& tracker, std::uint8_t code,
                    ps::Parameter<E> parameter) {
  if (!tracker.changed(code)) return {};
  auto value = known_code<E>(parameter.name(), code);
  if (!value) return {};
  return spawn_write(context, parameter, *value);
}

// For coroutines that return a TaskResult: evaluates the expression once and ends the task with
// its error, if there is one. The variable lives in the if statement, so the macro can be used
// several times in one block, and the expression may contain a co_await.
#define VARDEL_TRY(expr)                                  \
  if (Written vardel_written = (expr); !vardel_written) { \
    co_return std::unexpected(vardel_written.error());    \
  }

// ---- counters ------------------------------------------------------------------------------------

asio::awaitable<TaskResult> counter_sync(TaskContext context, Route route, ps::Parameter<std::uint32_t> parameter,
                                         cm::MicrocontrollerParameterId id) {
  // One coroutine takes the reports of both sides, so they reach the CounterSync one at a time and
  // it needs no lock.
  auto watch = context.store.get_watch(parameter);
  if (!watch) co_return failed(std::move(watch.error()));
  CounterSync sync;
  for (;;) {
    // The index follows the argument order: 0 is the store's watch, 1 is the route. The random
    // start keeps a busy side from shutting out the other.
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *watch, route);
    CounterSync::Action action;
    if (ready.index() == 0) {
      const auto& value = std::get<0>(ready);
      if (!value) co_return watch_closed(async::RecvError::closed());
      action = sync.on_store(*value);
    } else {
      const auto& item = std::get<1>(ready);
      if (!item) co_return route_closed();
      const auto* report = item->second.get_if<MessageKind::Parameter32>();
      // A report for another id must not reach the sync. Its number would be taken for this
      // counter, and since the highest value is never lowered, it would stay and be pushed to both
      // sides.
      if (report == nullptr || report->param_id != id) continue;
      action = sync.on_mcu(report->param_value);
    }
    // An action holds at most one of the two values: the side that has just reported the highest
    // value needs nothing.
    if (action.send) {
      context.sender.send(routes::kMcuChannel,
                          Message::make<MessageKind::Parameter32>({.param_id = id, .param_value = *action.send}));
    }
    if (action.write) {
      // Awaited rather than spawned, so that an older count cannot land in the store after a newer
      // one.
      auto written = co_await context.store.set(parameter, *action.write);
      if (!written) co_return failed(std::move(written.error()));
    }
  }
}

// ---- alarms ----------------------------------------------------------------------------------------

using Notify = api_client::ApiResult (api_client::FarmManagementClient::*)() const;

// The flag on each change; the alarm on each change to true, awaited before the next message.
template <MessageKind Kind, auto Field>
asio::awaitable<TaskResult> tracked_alarm(TaskContext context, Route route, ps::Parameter<bool> parameter,
                                          Notify notify, std::string_view failure) {
  utils::ChangeTracker<bool> tracker;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* message = item->second.template get_if<Kind>();
    if (message == nullptr) continue;
    // Field is a pointer to member given as a template argument, so one loop can read the flag
    // from message types that name it differently.
    const bool flag = message->*Field;
    if (!tracker.changed(flag)) continue;
    // The flag is handed over before the notification, and for false as well, so the parameter
    // clears when the MCU withdraws the alarm. After a false, the sequence true, true, false gives
    // two writes and one notification.
    VARDEL_TRY(spawn_write(context, parameter, flag));
    if (!flag) continue;
    // Any answer counts as delivered, whatever its status.
    auto answer = co_await ((*context.farm_management).*notify)();
    // A failed request is not repeated: the tracker already holds true, so the next request needs
    // a false in between.
    if (!answer) LOG_ERROR(kLogTarget, "{}", failure);
  }
}

}  // namespace

// ---- status ------------------------------------------------------------------------------------------

asio::awaitable<TaskResult> sys_sensors_to_redis(TaskContext context, Route route) {
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* sensors = item->second.get_if<MessageKind::SysSensors>();
    if (sensors == nullptr) continue;
    // Both values go out in one write for each report, changed or not. The message carries the
    // floats as raw bits in integers, hence f32.
    VARDEL_TRY(spawn_write(context, std::tuple{params::MCU_TEMPERATURE, params::BATTERY_SUPPLY_VOLTAGE},
                           std::tuple{f32(sensors->temperature), f32(sensors->voltage)}));
  }
}

asio::awaitable<TaskResult> pto_to_redis(TaskContext context, Route route) {
  // Separate trackers, so a changing speed does not write the running flag again.
  utils::ChangeTracker<bool> running;
  utils::ChangeTracker<std::uint16_t> speed;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* pto = item->second.get_if<MessageKind::Pto>();
    if (pto == nullptr) continue;
    VARDEL_TRY(spawn_if_changed(context, running, pto->state, params::PTO_ON, pto->state));
    // The tracker compares the integer from the message. The conversion is exact, as a float holds
    // every 16-bit value.
    VARDEL_TRY(spawn_if_changed(context, speed, pto->speed, params::PTO_SPEED, static_cast<float>(pto->speed)));
  }
}

asio::awaitable<TaskResult> wheel_speed_to_redis(TaskContext context, Route route) {
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* wheel = item->second.get_if<MessageKind::WheelSpeed>();
    if (wheel == nullptr) continue;
    auto keys = std::tuple{params::WHEEL_SPEED, params::WHEEL_DIRECTION};
    auto values = std::tuple{f32(wheel->speed), utils::wheel_direction_from_i8(wheel->direction)};
    // Waits for the store before it takes the next report, so the stored speed cannot fall back to
    // an older one. A store failure ends the task.
    VARDEL_TRY(co_await write_inline(context.store, keys, values));
  }
}

asio::awaitable<TaskResult> hillside_assist_values_to_redis(TaskContext context, Route route) {
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    // The two report kinds each fill their own pair of parameters. Either can arrive without the
    // other, so the averages and the total need not stem from the same moment.
    if (const auto* report = item->second.get_if<MessageKind::HillsideAssistReport>()) {
      auto keys = std::tuple{params::HSA_LEFT_EMA, params::HSA_RIGHT_EMA};
      auto values = std::tuple{f32(report->left_wheel_average), f32(report->right_wheel_average)};
      VARDEL_TRY(co_await write_inline(context.store, keys, values));
    } else if (const auto* report2 = item->second.get_if<MessageKind::HillsideAssistReport2>()) {
      auto keys = std::tuple{params::HSA_TOTAL_EMA, params::HSA_CALCULATED_TILT};
      auto values = std::tuple{f32(report2->wheel_total), f32(report2->calculated_tilt)};
      VARDEL_TRY(co_await write_inline(context.store, keys, values));
    }
  }
}

asio::awaitable<TaskResult> mcu_states_to_redis(TaskContext context, Route route) {
  // One tracker for each field: a message repeats all its states, and only those whose code has
  // changed are to be written.
  utils::ChangeTracker<std::uint8_t> fold, pivot, spout_x, spout_z, gate_supervisor;
  utils::ChangeTracker<std::uint8_t> gate_front, steerlock, hillside_assist;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    if (const auto* s = item->second.get_if<MessageKind::States>()) {
      VARDEL_TRY(state_field(context, fold, s->fold, params::FOLD_MACHINE_STATE));
      VARDEL_TRY(state_field(context, pivot, s->pivot, params::PIVOT_MACHINE_STATE));
      VARDEL_TRY(state_field(context, spout_x, s->spout_x, params::SPOUT_TILT_MACHINE_STATE));
      VARDEL_TRY(state_field(context, spout_z, s->spout_z, params::SPOUT_ROTATION_MACHINE_STATE));
      VARDEL_TRY(state_field(context, gate_supervisor, s->gate_supervisor, params::GATE_SUPERVISOR_STATE));
    } else if (const auto* k = item->second.get_if<MessageKind::StatesKorvalin>()) {
      // The gates are a list of one: this machine has one gate.
      if (gate_front.changed(k->gate_front)) {
        // Does by hand what state_field does, because this parameter holds a list: the known
        // command is wrapped in a vector before the write. An unknown code is logged and leaves
        // the stored list as it was.
        if (auto command = known_code<utils::AugerGateCommand>(params::GATE_MACHINE_STATES.name(), k->gate_front)) {
          VARDEL_TRY(spawn_write(context, params::GATE_MACHINE_STATES, std::vector{*command}));
        }
      }
      VARDEL_TRY(state_field(context, steerlock, k->steerlock, params::STEERLOCK_MACHINE_STATE));
      VARDEL_TRY(state_field(context, hillside_assist, k->hillside_assist, params::HSA_STATE));
    }
    // StatesZellum belongs to another product line: received and dropped.
  }
}

// ---- counters --------------------------------------------------------------------------------------

asio::awaitable<TaskResult> powered_uptime_sync(TaskContext context, Route route) {
  // The counter tasks differ only in the parameter and the id handed to counter_sync. The two must
  // name the same counter, since reports with another id are passed over.
  return counter_sync(std::move(context), std::move(route), params::POWERED_UPTIME,
                      cm::MicrocontrollerParameterId::PoweredUptime);
}
asio::awaitable<TaskResult> travel_distance_sync(TaskContext context, Route route) {
  return counter_sync(std::move(context), std::move(route), params::TRAVEL_DISTANCE,
                      cm::MicrocontrollerParameterId::TravelDistance);
}
asio::awaitable<TaskResult> travel_uptime_sync(TaskContext context, Route route) {
  return counter_sync(std::move(context), std::move(route), params::TRAVEL_UPTIME,
                      cm::MicrocontrollerParameterId::TravelUptime);
}
asio::awaitable<TaskResult> auger_uptime_sync(TaskContext context, Route route) {
  return counter_sync(std::move(context), std::move(route), params::AUGER_UPTIME,
                      cm::MicrocontrollerParameterId::AugerUptime);
}

// ---- alarms ------------------------------------------------------------------------------------------

asio::awaitable<TaskResult> auger_unfolded_alarm_raised(TaskContext context, Route route) {
  // No program writes the enable setting; until someone does, the alarm is off (said once).
  bool said_unset = false;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* unfolded = item->second.get_if<MessageKind::AugerUnfolded>();
    if (unfolded == nullptr) continue;
    // Read again for each message, so a change of the setting takes effect with the next one and
    // needs no restart.
    auto enabled = co_await context.store.get(params::AUGER_UNFOLD_ALARM_ENABLE);
    bool on = false;
    if (enabled) {
      on = *enabled;
      // A usable value rearms the warning, so a setting that is lost later is reported again.
      said_unset = false;
    } else if (enabled.error().kind() == ps::ParameterStoreError::Kind::NoneValue ||
               enabled.error().kind() == ps::ParameterStoreError::Kind::JsonError) {
      // A missing or undecodable setting counts as off and does not end the task. The warning
      // comes with the first such message in a row, not with each one.
      if (!said_unset) {
        LOG_WARN(kLogTarget, "AUGER_UNFOLD_ALARM_ENABLE has no usable value ({}); the auger unfolded alarm is off",
                 enabled.error().display());
      }
      said_unset = true;
    } else {
      // Other kinds of error say nothing about the setting, so they are not taken as off; they end
      // the task.
      co_return failed(std::move(enabled.error()));
    }
    // Off also skips the write below, so AUGER_UNFOLDED_ALARM keeps its last value while the alarm
    // is off.
    if (!on) continue;
    // Unlike tracked_alarm, there is no change tracker: while enabled, each message writes the
    // flag, and each one with a true state sends a notification.
    VARDEL_TRY(spawn_write(context, params::AUGER_UNFOLDED_ALARM, unfolded->state));
    if (!unfolded->state) continue;
    auto answer = co_await context.farm_management->notify_auger_unfolded();
    if (!answer) LOG_ERROR(kLogTarget, "Failed to notify frontend of auger unfolded alarm");
  }
}

// Only binds the message kind, its flag, the parameter and the client method to tracked_alarm, and
// returns that coroutine's awaitable.
asio::awaitable<TaskResult> auto_fold_failed_alarm_raised(TaskContext context, Route route) {
  return tracked_alarm<MessageKind::AutoFoldFailed, &cm::AutoFoldFailed::state>(
      std::move(context), std::move(route), params::AUTO_FOLD_FAILED_ALARM,
      &api_client::FarmManagementClient::notify_auto_fold_failed,
      "Failed to notify frontend of auto fold failed alarm");
}

asio::awaitable<TaskResult> virtual_controls_disconnect_alarm_raised(TaskContext context, Route route) {
  return tracked_alarm<MessageKind::VirtualControlDisconnect, &cm::VirtualControlDisconnect::alarm>(
      std::move(context), std::move(route), params::VIRTUAL_CONTROLS_DISCONNECT_ALARM,
      &api_client::FarmManagementClient::notify_virtual_controls_disconnected,
      "Failed to notify frontend of virtual controls disconnected alarm");
}

// ---- weight --------------------------------------------------------------------------------------------

asio::awaitable<TaskResult> compute_gross_weight_state(TaskContext context) {
  // One watch over three parameters delivers them as one tuple, so the state is worked out from a
  // complete set and no earlier values need to be kept here.
  auto watch = context.store.get_watch(
      std::tuple{params::WEIGHT_FSM_STATE, params::SMART_FILTER_CONFIDENCE, params::UNLOAD_FSM_CONFIDENCE_BLOCK});
  if (!watch) co_return failed(std::move(watch.error()));
  for (;;) {
    auto value = co_await watch->recv_ignore_lagged();
    if (!value) co_return watch_closed(value.error());
    // The names follow the order of the parameters in the watch. Confidence and block are both
    // confidence levels, so exchanging them would still compile and turn the comparison round.
    const auto [state, confidence, block] = *value;
    const utils::GrossWeightState gross = gross_weight_state(state, confidence, block);
    // Written on each round, even when the state is the same. jd_weight_share_to_mcu watches this
    // parameter and passes the result on to the MCU.
    auto written = co_await context.store.set(params::GROSS_WEIGHT_STATE, gross);
    if (!written) co_return failed(std::move(written.error()));
  }
}

asio::awaitable<TaskResult> jd_weight_share_to_mcu(TaskContext context) {
  auto weight = context.store.get_watch(params::WEIGHT_EMA);
  if (!weight) co_return failed(std::move(weight.error()));
  auto gross = context.store.get_watch(params::GROSS_WEIGHT_STATE);
  if (!gross) co_return failed(std::move(gross.error()));
  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *weight, *gross);
    // Filled by the branch that runs. Both values travel in the same 32-bit field, and the id
    // tells the receiver whether they are float bits or a code.
    cm::Parameter32 share;
    if (ready.index() == 0) {
      const auto& w = std::get<0>(ready);
      if (!w) co_return watch_closed(async::RecvError::closed());
      // The reverse of f32: a weight of 10.0 goes out as 0x41200000. A cast to an integer would
      // drop the fraction.
      share = {.param_id = cm::MicrocontrollerParameterId::WeightEma, .param_value = std::bit_cast<std::uint32_t>(*w)};
    } else {
      const auto& g = std::get<1>(ready);
      if (!g) co_return watch_closed(async::RecvError::closed());
      share = {.param_id = cm::MicrocontrollerParameterId::GrossWeightState, .param_value = utils::enum_code(*g)};
    }
    context.sender.send(routes::kMcuChannel, Message::make<MessageKind::Parameter32>(share));
  }
}

// ---- angle sensors ----------------------------------------------------------------------------------------

asio::awaitable<TaskResult> angles_to_redis(TaskContext context, Route route) {
  // This machine has one gate: the gate parameters are lists of one.
  std::vector<std::int32_t> gate_voltages{0};
  // Kept between messages to save building the lists anew; only element 0 is ever replaced. The
  // write takes copies, so a later reading cannot alter one still under way.
  std::vector<bool> gate_errors{false};
  std::vector<float> gate_angles{0.0F};
  std::vector<float> gate_positions{0.0F};
  // Limits the PRO write to one for each run of the task. It is only ever written as true here, so
  // a sensor that fails later does not take the mark back.
  bool pro_written = false;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const Message& message = item->second;
    const auto reading = angle_reading(message);
    if (!reading) continue;
    bool auger = false;
    // A single sensor has an entry and is written here. The gate messages have a reading but no
    // entry, and go to the branches below.
    if (const auto sensor = angle_parameters(message.kind())) {
      // The values are in the order of the AngleParameters fields and go out in one write. There
      // is no tracker, so each reading is written. The voltage is widened from 16 bits to the
      // parameter's int32_t.
      VARDEL_TRY(spawn_write(
          context, std::tuple{sensor->voltage, sensor->error, sensor->angle, sensor->position},
          std::tuple{static_cast<std::int32_t>(reading->voltage), reading->error, reading->angle, reading->position}));
      auger = sensor->auger;
    } else if (message.is<MessageKind::AngleSensorGate1>()) {
      gate_voltages[0] = reading->voltage;
      gate_errors[0] = reading->error;
      gate_angles[0] = reading->angle;
      gate_positions[0] = reading->position;
      VARDEL_TRY(spawn_write(
          context,
          std::tuple{params::GATE_SENSOR_VOLTAGE, params::GATE_SENSOR_ERROR, params::GATE_ANGLE, params::GATE_POSITION},
          std::tuple{gate_voltages, gate_errors, gate_angles, gate_positions}));
      auger = true;
    } else {
      // Also leaves before the PRO check, so a reading from the second gate cannot mark the
      // machine.
      continue;  // the second gate: not on this machine
    }
    // An auger sensor that reads without error shows that this is the machine with the powered auger.
    if (auger && !pro_written && !reading->error) {
      pro_written = true;
      VARDEL_TRY(spawn_write(context, params::PRO, true));
    }
  }
}

// ---- physical joystick -------------------------------------------------------------------------------------

asio::awaitable<TaskResult> joystick_physical_to_redis(TaskContext context, Route route) {
  // Asked only to say an unknown type once per change of it.
  utils::ChangeTracker<std::uint8_t> type_seen;
  // The result of the last conversion, kept because the code is converted only when it changes. An
  // unknown code empties it again.
  std::optional<utils::JoystickType> type;
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return route_closed();
    const auto* js = item->second.get_if<MessageKind::JoystickState>();
    if (js == nullptr) continue;  // JoystickSetTransportMode and Joystick: nothing to publish
    // Does not depend on the joystick type, so axes and buttons are published even when that is
    // unknown. Keys and values pair by position: the y axis is the spout tilt, the x axis its
    // rotation, button d closes the gate and button c opens it. Two exchanged buttons would still
    // compile, so change both lists together.
    VARDEL_TRY(
        spawn_write(context,
                    std::tuple{params::JOYSTICK_SPOUT_TILT, params::JOYSTICK_SPOUT_ROTATION,
                               params::JOYSTICK_GATE_CLOSE_PRESSED, params::JOYSTICK_GATE_OPEN_PRESSED,
                               params::JOYSTICK_PIVOT_UP_PRESSED, params::JOYSTICK_PIVOT_UP_DOUBLE_PRESSED,
                               params::JOYSTICK_PIVOT_DOWN_PRESSED, params::JOYSTICK_PIVOT_DOWN_DOUBLE_PRESSED,
                               params::JOYSTICK_FOLD_PRESSED, params::JOYSTICK_FOLD_DOUBLE_PRESSED,
                               params::JOYSTICK_UNFOLD_PRESSED, params::JOYSTICK_UNFOLD_DOUBLE_PRESSED},
                    std::tuple{static_cast<float>(js->y_axis_cmd), static_cast<float>(js->x_axis_cmd),
                               js->button_d_press, js->button_c_press, js->button_e_press, js->button_e_double_press,
                               js->button_f_press, js->button_f_double_press, js->button_b_press,
                               js->button_b_double_press, js->button_a_press, js->button_a_double_press}));
    // When a known code is followed by five messages with an unknown one, a single warning is
    // logged, and all five go without the second write.
    if (type_seen.changed(js->js_type))
      type = known_code<utils::JoystickType>(params::JOYSTICK_TYPE.name(), js->js_type);
    if (!type) continue;  // an unknown type: none of the second write
    // Kept apart from the first write because JOYSTICK_TYPE needs a valid enumeration. The bus,
    // the online flags and the hillside buttons share this write, so they too keep their last
    // values while the type is unknown.
    VARDEL_TRY(
        spawn_write(context,
                    std::tuple{params::JOYSTICK_BUS, params::JOYSTICK_TYPE, params::JOYSTICK_PHYSICAL_ONLINE,
                               params::JOYSTICK_VIRTUAL_ONLINE, params::JOYSTICK_HSA_TILT_LEFT_PRESSED,
                               params::JOYSTICK_HSA_TILT_RIGHT_PRESSED, params::JOYSTICK_HSA_RAISE_LEFT_PRESSED,
                               params::JOYSTICK_HSA_RAISE_RIGHT_PRESSED, params::JOYSTICK_HSA_LOWER_LEFT_PRESSED,
                               params::JOYSTICK_HSA_LOWER_RIGHT_PRESSED},
                    std::tuple{static_cast<std::int32_t>(js->js_bus), *type, js->physical_online, js->virtual_online,
                               js->button_hsa_tilt_left, js->button_hsa_tilt_right, js->button_hsa_raise_left,
                               js->button_hsa_raise_right, js->button_hsa_lower_left, js->button_hsa_lower_right}));
  }
}

#undef VARDEL_TRY

}  // namespace vardel::rigbridge::main_mcu_comm
