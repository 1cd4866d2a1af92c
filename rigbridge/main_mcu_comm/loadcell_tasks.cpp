#include "rigbridge/main_mcu_comm/loadcell_tasks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "parameter_store/queue_parameter.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "rigbridge/main_mcu_comm/loadcell_logic.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"
#include "timing/interval_runner.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace cm = can_messages;
namespace ps = parameter_store;
namespace params = parameter_store::params;
using cm::MessageKind;

namespace {

constexpr std::uint8_t kCellChannel = 3;
constexpr std::uint8_t kJ1939Channel = 2;
constexpr std::uint32_t kSerialNumberRequest = 0xFF23;
constexpr std::uint32_t kAddressAccepted = 0xCCCCCC;
// A timer that is not wanted is pushed a year ahead.
constexpr Duration kDisarmed = std::chrono::seconds(31'536'000);

// The write as the runner's job; the job owns its store handle and its copy of the value.
template <class T>
asio::awaitable<StoreResult> set_owned(ps::ParameterStore store, ps::Parameter<T> key, T value) {
  co_return co_await store.set(key, std::move(value));
}

template <class T>
TaskResult spawn_set(const ps::ParameterStore& store, const DynamicTaskSource& tasks, ps::Parameter<T> key, T value) {
  auto spawned = tasks.spawn(set_owned(store.clone(), key, std::move(value)));
  if (!spawned) return std::unexpected(async::Error::from(spawned.error()));
  return {};
}

asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The CANopen variant's cell index, or the Tolvan module's (4 per module), or nothing.
std::optional<std::size_t> canopen_index(MessageKind kind) {
  constexpr MessageKind kCanOpen[] = {
      MessageKind::CanOpenLoadcell1,  MessageKind::CanOpenLoadcell2,  MessageKind::CanOpenLoadcell3,
      MessageKind::CanOpenLoadcell4,  MessageKind::CanOpenLoadcell5,  MessageKind::CanOpenLoadcell6,
      MessageKind::CanOpenLoadcell7,  MessageKind::CanOpenLoadcell8,  MessageKind::CanOpenLoadcell9,
      MessageKind::CanOpenLoadcell10, MessageKind::CanOpenLoadcell11, MessageKind::CanOpenLoadcell12};
  for (std::size_t i = 0; i < std::size(kCanOpen); ++i) {
    if (kCanOpen[i] == kind) return i;
  }
  return std::nullopt;
}
std::optional<std::size_t> tolvan_index(MessageKind kind) {
  constexpr MessageKind kTolvan[] = {
      MessageKind::Tolvan1loadcell1, MessageKind::Tolvan1loadcell2, MessageKind::Tolvan1loadcell3,
      MessageKind::Tolvan1loadcell4, MessageKind::Tolvan2loadcell1, MessageKind::Tolvan2loadcell2,
      MessageKind::Tolvan2loadcell3, MessageKind::Tolvan2loadcell4, MessageKind::Tolvan3loadcell1,
      MessageKind::Tolvan3loadcell2, MessageKind::Tolvan3loadcell3, MessageKind::Tolvan3loadcell4};
  for (std::size_t i = 0; i < std::size(kTolvan); ++i) {
    if (kTolvan[i] == kind) return i;
  }
  return std::nullopt;
}

// A module list as last delivered. The first deliveries of the count and the two lists come in any
// order: a list delivered before any count waits for it, and one that did not fit the count is kept
// too, so the stored calibration is taken whole as soon as a count gives the cells its length.
template <class T>
struct ModuleList {
  std::string_view name;
  std::optional<std::vector<T>> delivered;  // kept unless longer than any count
  std::optional<std::size_t> delivered_size;
  bool judged = false;  // compared with a count (and, not fitting, refused with an ERROR)

  // A delivered list; `count` when one has been delivered.
  void take(std::vector<T>& current, const std::vector<T>& list, std::optional<std::size_t> count) {
    // Longer than any count: it can never be taken.
    delivered = list.size() <= kMaxLoadcells ? std::optional(list) : std::nullopt;
    delivered_size = list.size();
    judged = false;
    if (count) fit(current, *count, true);
    LOG_DEBUG(kLogTarget, "{}: {}", name, render_list(current));
  }
  // The cells now number `count` (`current` already at that length): the list kept is taken whole
  // when it has that length; the first count it does not fit refuses it.
  void fit(std::vector<T>& current, std::size_t count, bool delivered_now = false) {
    if (delivered && delivered->size() == count) {
      const bool changed = current != *delivered;
      current = *delivered;
      if (changed && !delivered_now) LOG_DEBUG(kLogTarget, "{}: {}", name, render_list(current));
    } else if (!judged) {
      LOG_ERROR(kLogTarget, "Vectors must be the same size to update, {} != {}", count, *delivered_size);
    }
    judged = true;
  }
};

// The cell lists of loadcell_to_redis; all four always have the length `count`.
struct Cells {
  std::size_t count = 0;
  bool count_known = false;  // a count has been delivered
  std::vector<float> weights;
  std::vector<bool> online;
  std::vector<std::int32_t> full_scale;
  std::vector<float> sensitivity;
  ModuleList<std::int32_t> full_scale_list{"LOADCELLS_TOLVAN_FULLSCALE_WEIGHT"};
  ModuleList<float> sensitivity_list{"LOADCELLS_TOLVAN_SENSITIVITY"};

  void resize(std::int32_t value) {
    const std::int32_t clamped = std::clamp<std::int32_t>(value, 0, static_cast<std::int32_t>(kMaxLoadcells));
    if (clamped != value) {
      LOG_WARN(kLogTarget, "LOADCELL_COUNT {} is outside 0 to {}; using {}", value, kMaxLoadcells, clamped);
    }
    count = static_cast<std::size_t>(clamped);
    count_known = true;
    weights.resize(count, 0.0F);
    online.resize(count, false);
    full_scale.resize(count, 30000);
    sensitivity.resize(count, 2.0F);
    LOG_DEBUG(kLogTarget, "LOADCELL_COUNT is {}", count);
    if (full_scale_list.delivered_size) full_scale_list.fit(full_scale, count);
    if (sensitivity_list.delivered_size) sensitivity_list.fit(sensitivity, count);
  }
  std::optional<std::size_t> known_count() const { return count_known ? std::optional(count) : std::nullopt; }
};

// A faulty cell sends its reading every few milliseconds: the lines it causes follow the repeat
// rule, one condition per cell and text.
bool finite_or_warn(std::size_t index, float weight, log::RepeatedLine& line) {
  if (std::isnan(weight)) {
    LOG_WARN_REPEAT(line, kLogTarget, "Loadcell {} value is NaN", index);
    return false;
  }
  if (std::isinf(weight)) {
    LOG_WARN_REPEAT(line, kLogTarget, "Loadcell {} value is infinite", index);
    return false;
  }
  return true;
}

// The state of loadcell_to_redis besides its watches and its route.
struct LoadcellState {
  Cells cells;
  std::optional<std::vector<float>> last_weights;
  utils::ChangeTracker<std::vector<bool>> online_tracker;
  LoadcellTimeouts timeouts;
  log::RepeatedLine not_finite;
  log::RepeatedLine ignored;
};

// The cell and weight a route message carries, or nothing (a Tolvan cell past the module lists, a
// message of no family).
std::optional<std::pair<std::size_t, float>> loadcell_reading_of(const Message& message, const Cells& cells) {
  if (auto index = canopen_index(message.kind())) {
    // Every CANopen variant carries the one CanOpenLoadcell record.
    const auto* record = static_cast<const cm::CanOpenLoadcell*>(message.payload_data());
    return std::pair{*index, record->data};
  }
  if (const auto* j1939 = message.get_if<MessageKind::J1939weightResponse>()) {
    const std::size_t cell = static_cast<std::uint8_t>(j1939->source_address - 1);
    return std::pair{cell, std::bit_cast<float>(j1939->weight)};
  }
  if (auto module_index = tolvan_index(message.kind())) {
    const auto* record = static_cast<const cm::TolvanLoadcell*>(message.payload_data());
    const std::size_t cell = *module_index;
    if (cell >= cells.full_scale.size()) return std::nullopt;
    return std::pair{cell, tolvan_weight(record->reading, cells.full_scale[cell], record->excitation_voltage,
                                         record->gain, cells.sensitivity[cell])};
  }
  LOG_WARN_CONDITION(kLogTarget, "Unexpected load cell message: {}", message.debug());
  return std::nullopt;
}

}  // namespace

void update_local_arrays_from_loadcell(std::size_t index, std::size_t count, std::vector<bool>& online,
                                       std::vector<float>& weights, LoadcellTimeouts& timeouts, float weight,
                                       Duration timeout, log::RepeatedLine* ignored) {
  if (index < count && index < online.size() && index < weights.size()) {
    if (!online[index]) LOG_DEBUG(kLogTarget, "DLC {} online", index + 1);
    weights[index] = weight;
    online[index] = true;
    timeouts.reset(index, timeout);
  } else if (count > 0) {
    static log::RepeatedLine shared;  // for callers without a line of their own
    LOG_WARN_REPEAT(ignored != nullptr ? *ignored : shared, kLogTarget,
                    "Ignoring CAN message from DLC {} because LOADCELL_COUNT is {}", index + 1, count);
  }
}

TaskResult update_redis_if_loadcell_values_changed(std::optional<std::vector<float>>& last_weights,
                                                   const std::vector<float>& weights,
                                                   utils::ChangeTracker<std::vector<bool>>& online_tracker,
                                                   const std::vector<bool>& online, const ps::ParameterStore& store,
                                                   const DynamicTaskSource& dynamic_tasks) {
  // Plain inequality, entry by entry (not ==, which would call two NaNs different anyway).
  bool changed = !last_weights || last_weights->size() != weights.size();
  for (std::size_t i = 0; !changed && i < weights.size(); ++i) changed = (*last_weights)[i] != weights[i];
  if (changed) {
    last_weights = weights;
    if (auto spawned = spawn_set(store, dynamic_tasks, params::LOADCELLS_WEIGHT, weights); !spawned) return spawned;
  }
  if (online_tracker.changed(online)) {
    if (auto spawned = spawn_set(store, dynamic_tasks, params::LOADCELLS_ONLINE, online); !spawned) return spawned;
  }
  return {};
}

namespace {

// One message of the route: its reading stored and published (only what changed).
TaskResult take_loadcell_message(LoadcellState& state, const Message& message, Duration timeout,
                                 const TaskContext& context) {
  const auto reading = loadcell_reading_of(message, state.cells);
  if (!reading || !finite_or_warn(reading->first, reading->second, state.not_finite)) return {};
  update_local_arrays_from_loadcell(reading->first, state.cells.count, state.cells.online, state.cells.weights,
                                    state.timeouts, reading->second, timeout, &state.ignored);
  return update_redis_if_loadcell_values_changed(state.last_weights, state.cells.weights, state.online_tracker,
                                                 state.cells.online, context.store, context.dynamic_tasks);
}

}  // namespace

asio::awaitable<TaskResult> run_loadcell_to_redis(TaskContext context, Route route, Duration timeout) {
  LoadcellState state;
  Cells& cells = state.cells;
  auto count_watch = context.store.get_watch(params::LOADCELL_COUNT);
  if (!count_watch) co_return failed(std::move(count_watch.error()));
  auto full_scale_watch = context.store.get_watch(params::LOADCELLS_TOLVAN_FULLSCALE_WEIGHT);
  if (!full_scale_watch) co_return failed(std::move(full_scale_watch.error()));
  auto sensitivity_watch = context.store.get_watch(params::LOADCELLS_TOLVAN_SENSITIVITY);
  if (!sensitivity_watch) co_return failed(std::move(sensitivity_watch.error()));

  LoadcellTimeouts& timeouts = state.timeouts;
  const auto first_deadline = LoadcellTimeouts::Clock::now() + timeout;
  for (std::size_t i = 0; i < kMaxLoadcells; ++i) timeouts.reset_until(i, first_deadline);

  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *count_watch, *full_scale_watch,
                                        *sensitivity_watch, route, timeouts);
    switch (ready.index()) {
      case 0: {
        const auto& value = std::get<0>(ready);
        if (!value) co_return watch_closed(async::RecvError::closed());
        const std::size_t before = cells.count;
        cells.resize(*value);
        // A cell counted from now on gets its own window: the count comes from Redis and may come
        // after the first window ran out (a silent cell would then never go offline).
        for (std::size_t i = before; i < cells.count; ++i) timeouts.reset(i, timeout);
        break;
      }
      case 1: {
        const auto& value = std::get<1>(ready);
        if (!value) co_return watch_closed(async::RecvError::closed());
        cells.full_scale_list.take(cells.full_scale, *value, cells.known_count());
        break;
      }
      case 2: {
        const auto& value = std::get<2>(ready);
        if (!value) co_return watch_closed(async::RecvError::closed());
        cells.sensitivity_list.take(cells.sensitivity, *value, cells.known_count());
        break;
      }
      case 3: {
        const auto& item = std::get<3>(ready);
        if (!item) co_return route_closed();
        if (auto taken = take_loadcell_message(state, item->second, timeout, context); !taken) co_return taken;
        break;
      }
      default: {
        const std::size_t i = std::get<4>(ready);
        // A timer says that nothing came, not that the loop was late: after a busy spell its expiry
        // and readings that came meanwhile are ready together, and the select may take the timer
        // first. What is already queued is taken before any cell is called offline.
        for (auto queued = route.try_recv(); queued; queued = route.try_recv()) {
          if (auto taken = take_loadcell_message(state, queued->second, timeout, context); !taken) co_return taken;
        }
        if (timeouts.deadline(i) > LoadcellTimeouts::Clock::now()) break;  // a queued reading re-armed it
        timeouts.reset(i, kDisarmed);
        if (i >= cells.count) break;
        cells.online[i] = false;
        if (state.online_tracker.changed(cells.online)) {
          if (auto spawned = spawn_set(context.store, context.dynamic_tasks, params::LOADCELLS_ONLINE, cells.online);
              !spawned) {
            co_return spawned;
          }
        }
        LOG_DEBUG(kLogTarget, "DLC {} offline", i + 1);
        break;
      }
    }
  }
}

asio::awaitable<TaskResult> run_broadcast_parameters_can3(TaskContext context, Duration weight_period,
                                                          Duration offset_period) {
  utils::IntervalRunner weights(weight_period);
  utils::IntervalRunner offsets(offset_period);
  weights.fire_immediately();
  offsets.fire_immediately();
  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, weights, offsets);
    if (ready.index() == 0) {
      // broadcast_loadcell_weights
      auto values = co_await context.store.get(params::LOADCELLS_WEIGHT);
      if (!values) {
        LOG_DEBUG(kLogTarget, "No load-cell weights to broadcast: {}", values.error().display());
        continue;
      }
      for (std::size_t i = 0; i < values->size(); ++i) {
        auto record = cm::loadcell_weight_for_cell(static_cast<unsigned>(i + 1), (*values)[i]);
        if (!record) break;
        context.sender.send(kCellChannel, Message::make<MessageKind::LoadcellWeight>(*record));
      }
    } else {
      // broadcast_loadcell_offsets
      auto values = co_await context.store.get(params::LOADCELLS_OFFSET);
      if (!values) {
        LOG_DEBUG(kLogTarget, "No load-cell offsets to broadcast: {}", values.error().display());
        continue;
      }
      for (std::size_t i = 0; i < values->size(); ++i) {
        auto record = cm::loadcell_tare_for_cell(static_cast<unsigned>(i + 1), (*values)[i]);
        if (!record) break;
        context.sender.send(kCellChannel, Message::make<MessageKind::LoadcellTarePoint>(*record));
      }
    }
  }
}

void readdress_loadcells(const McuCommSender& sender, const AddressMap& known, std::string_view wanted) {
  auto desired = parse_address_map(wanted);
  if (!desired) {
    LOG_WARN(kLogTarget, "Failed to parse loadcell address map");
    return;
  }
  for (const auto& [serial, address] : *desired) {
    auto found = known.find(serial);
    if (found == known.end()) {
      LOG_WARN(kLogTarget,
               "lc: The loadcell with serial number {} was not previously dectected. Try restarting the controller.",
               serial);
      continue;
    }
    if (found->second == address) continue;
    LOG_INFO(kLogTarget, "lc: {} => {}", found->second, address);
    sender.send(kJ1939Channel,
                Message::make<MessageKind::J1939setAddr>({.dest_addr = found->second, .new_addr = address}));
  }
}

asio::awaitable<TaskResult> run_j1939_loadcell_sn_to_redis(TaskContext context, Route route, Duration period,
                                                           Duration reset_wait) {
  utils::IntervalRunner aging(period);
  utils::IntervalRunner readdress(period);
  aging.fire_immediately();
  readdress.fire_immediately();
  J1939Cells cells;
  auto desired_watch = context.store.get_watch(params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED);
  if (!desired_watch) co_return failed(std::move(desired_watch.error()));

  const auto request_serial_numbers = [&context] {
    context.sender.send(kJ1939Channel,
                        Message::make<MessageKind::J1939loadcellRequest>({.data = kSerialNumberRequest}));
  };

  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, aging, readdress, *desired_watch, route);
    switch (ready.index()) {
      case 0: {
        // One write however many cells went silent: the text is the same for each of them.
        if (cells.age()) {
          auto written =
              co_await context.store.set(params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP, address_map_text(cells.known()));
          if (!written) co_return failed(std::move(written.error()));
        }
        request_serial_numbers();
        break;
      }
      case 1: {
        // No wanted map (absent or not a text) asks for nothing; only a store failure ends the task.
        auto wanted = co_await context.store.get(params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED);
        if (!wanted) {
          if (wanted.error().kind() == ps::ParameterStoreError::Kind::RedisError)
            co_return failed(std::move(wanted.error()));
          break;
        }
        readdress_loadcells(context.sender, cells.known(), *wanted);
        break;
      }
      case 2: {
        const auto& value = std::get<2>(ready);
        if (!value) co_return watch_closed(async::RecvError::closed());
        readdress_loadcells(context.sender, cells.known(), *value);
        break;
      }
      default: {
        const auto& item = std::get<3>(ready);
        if (!item) co_return route_closed();
        const Message& message = item->second;
        if (const auto* answer = message.get_if<MessageKind::J1939snresponse>()) {
          cells.answered(answer->serial_number, answer->source_address);
          auto written =
              co_await context.store.set(params::LOADCELL_SERIAL_NUMBER_ADDRESS_MAP, address_map_text(cells.known()));
          if (!written) co_return failed(std::move(written.error()));
        } else if (const auto* accepted = message.get_if<MessageKind::J1939setAddrResponse>()) {
          if (accepted->response != kAddressAccepted) break;
          context.sender.send(kJ1939Channel,
                              Message::make<MessageKind::J1939writeParam>({.dest_addr = accepted->source_address}));
        } else if (const auto* kept = message.get_if<MessageKind::J1939writeParamResponse>()) {
          LOG_INFO(kLogTarget, "J1939writeParamResponse: {}", message.debug());
          context.sender.send(kJ1939Channel,
                              Message::make<MessageKind::J1939reset>({.dest_addr = kept->source_address}));
          co_await sleep_for(reset_wait);
          request_serial_numbers();
        }
        break;
      }
    }
  }
}

asio::awaitable<TaskResult> run_tolvan_readdressing(TaskContext context, Route route) {
  auto command_watch = context.store.get_watch(params::TOLVAN_COMMAND_INITIATED);
  if (!command_watch) co_return failed(std::move(command_watch.error()));
  std::uint8_t module_count = 0;
  // Nothing in the system creates the module list, and what an outside client stored comes back at
  // every start: absent and undecodable alike leave no module known, and the set goes on.
  UnusableSetting module_list;
  const auto say_unusable = [&module_list](const ps::ParameterStoreError& error) {
    if (module_list.say(error)) LOG_WARN(kLogTarget, "TOLVANS_ONLINE is absent: no Tolvan module is known");
  };
  {
    auto online = co_await context.store.get(params::TOLVANS_ONLINE);
    if (online) {
      module_count = static_cast<std::uint8_t>(online->size() & 0xFFU);
    } else if (UnusableSetting::unusable(online.error())) {
      say_unusable(online.error());
    } else {
      co_return failed(std::move(online.error()));
    }
  }
  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *command_watch, route);
    if (ready.index() == 0) {
      if (!std::get<0>(ready)) co_return watch_closed(async::RecvError::closed());
      auto entry = co_await context.store.rpop(ps::queues::TOLVAN_COMMAND_QUEUE);
      if (!entry) continue;
      auto module = tolvan_command_module(*entry);
      if (!module || *module > module_count) continue;
      context.sender.send(routes::kMcuChannel, Message::make<MessageKind::ReaddressTolvan>({.tolvan = *module}));
      continue;
    }
    const auto& item = std::get<1>(ready);
    if (!item) co_return route_closed();
    const auto* report = item->second.get_if<MessageKind::TolvansOnline>();
    if (report == nullptr) continue;
    const std::vector<bool> flags = tolvan_status_to_vec(*report);
    auto online = co_await context.store.get(params::TOLVANS_ONLINE);
    if (!online) {
      if (!UnusableSetting::unusable(online.error())) co_return failed(std::move(online.error()));
      say_unusable(online.error());
      continue;
    }
    module_list.usable();
    auto written =
        co_await context.store.set(params::TOLVANS_ONLINE, overwrite_module_flags(std::move(*online), flags));
    if (!written) co_return failed(std::move(written.error()));
  }
}

asio::awaitable<TaskResult> loadcell_to_redis(TaskContext context, Route route) {
  return run_loadcell_to_redis(std::move(context), std::move(route), kLoadcellTimeout);
}
asio::awaitable<TaskResult> broadcast_parameters_can3(TaskContext context) {
  return run_broadcast_parameters_can3(std::move(context), kWeightBroadcastPeriod, kOffsetBroadcastPeriod);
}
asio::awaitable<TaskResult> j1939_loadcell_sn_to_redis(TaskContext context, Route route) {
  return run_j1939_loadcell_sn_to_redis(std::move(context), std::move(route), kJ1939Period, kJ1939ResetWait);
}

}  // namespace vardel::rigbridge::main_mcu_comm
