/*
 * Connects the moisture sensor to the parameter store. The message handler turns the sensor's
 * frames into stored readings, sends it the stored settings and tracks whether it is online. The
 * processor task feeds stored readings and the unload state to a FarmTrxProcessor and writes the
 * averages. The two tasks meet only in the store: a reading goes from the route to CROP_MOISTURE,
 * through a watch to the processor, and ends as CROP_MOISTURE_AVERAGE. A store failure ends the
 * task that meets it.
 */
#include "rigbridge/moisture_sensor/moisture_tasks.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "reloadable_log/log.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"
#include "timing/interval_runner.hpp"

namespace vardel::rigbridge::moisture_sensor {

namespace params = parameter_store::params;
using main_mcu_comm::failed;
using main_mcu_comm::TaskResult;
namespace cm = can_messages;
namespace ps = parameter_store;
using cm::MessageKind;
using main_mcu_comm::kLogTarget;
using main_mcu_comm::McuCommSender;
using main_mcu_comm::StoreResult;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr std::uint8_t kOffsetDdi = 224;
constexpr std::int64_t kKelvinOffset = 273150;  // thousandths of a degree

// The value; nothing when the parameter is not in the store or its text does not decode (said at WARN
// once per run, through `notice`); or the store's failure. A stored value that does not decode comes
// back at every start, so it must not end the handler.
template <class T>
boost::asio::awaitable<std::expected<std::optional<T>, ps::ParameterStoreError>> read_setting(
    ps::ParameterStore store, ps::Parameter<T> parameter, main_mcu_comm::UnusableSetting* notice) {
  auto value = co_await store.get(parameter);
  if (value) {
    notice->usable();
    co_return std::optional<T>(std::move(*value));
  }
  if (main_mcu_comm::UnusableSetting::unusable(value.error())) {
    if (notice->say(value.error())) LOG_WARN(kLogTarget, "MS: {} is not set; skipped", parameter.name());
    co_return std::optional<T>();
  }
  co_return std::unexpected(std::move(value.error()));
}

cm::Messages config(cm::FarmTrxVeskDefined record) {
  return cm::Messages::make<MessageKind::FarmTrxVeskDefined>(record);
}

}  // namespace

// The multiplexor goes with the field that is filled: _2 with the crop type, _1 with the
// termination below, _0 with the reset in the handler.
void moisture_send_crop(const McuCommSender& sender, const utils::Crop& crop) {
  cm::FarmTrxVeskDefined record{};
  record.farm_trx_config_multiplexor = cm::FarmTrxConfigMultiplexor::_2;
  record.set_crop_type = static_cast<std::uint32_t>(crop.moisture_id);
  sender.send(kSensorChannel, config(record));
}

void moisture_send_termination_enabled(const McuCommSender& sender, bool enable) {
  cm::FarmTrxVeskDefined record{};
  record.farm_trx_config_multiplexor = cm::FarmTrxConfigMultiplexor::_1;
  record.enable_can_termination = enable ? 1 : 0;
  sender.send(kSensorChannel, config(record));
}

// Sends the offset, waits, then asks the sensor for it. The answer does not come back here: it
// arrives on the route as a FarmTrxOffsetResponse, where the handler compares it with the desired
// offset. The handler awaits this call, so it takes no other event during `wait`.
boost::asio::awaitable<void> moisture_send_offset(McuCommSender sender, std::int32_t offset, Duration wait) {
  cm::FarmTrxMoistureOffset set{};
  set.offset_multiplexor = cm::OffsetMultiplexor::_19;
  // A negative offset travels in two's complement: -5 is sent as 4294967291, and the handler's
  // cast of the answer to int32 gives -5 again.
  set.set_offset = static_cast<std::uint32_t>(offset);
  set.ddi = kOffsetDdi;
  sender.send(kSensorChannel, cm::Messages::make<MessageKind::FarmTrxMoistureOffset>(set));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
  cm::FarmTrxMoistureOffset request{};
  request.offset_multiplexor = cm::OffsetMultiplexor::_18;
  request.request_offset = 0;
  request.ddi = kOffsetDdi;
  sender.send(kSensorChannel, cm::Messages::make<MessageKind::FarmTrxMoistureOffset>(request));
}

// A skipped setting does not make this fail; a store failure does, and what was sent before it
// stays sent. `notices` must outlive the coroutine, which uses it after suspending.
boost::asio::awaitable<StoreResult> moisture_sensor_calibrate(ps::ParameterStore store, McuCommSender sender,
                                                              SettingNotices* notices, Duration wait) {
  auto crop = co_await read_setting(store, params::ACTIVE_CROP, &notices->crop);
  // The outer result tells whether the read went through, the inner optional whether there is a
  // value to send. For the settings below, a stored false or 0 is still a value and is sent.
  if (!crop) co_return std::unexpected(std::move(crop.error()));
  if (*crop) moisture_send_crop(sender, **crop);
  auto termination =
      co_await read_setting(store, params::ENABLE_MOISTURE_TERMINATION_RESISTOR, &notices->termination);
  if (!termination) co_return std::unexpected(std::move(termination.error()));
  if (*termination) moisture_send_termination_enabled(sender, **termination);
  auto offset = co_await read_setting(store, params::ACTIVE_MOISTURE_OFFSET_DESIRED, &notices->offset);
  if (!offset) co_return std::unexpected(std::move(offset.error()));
  if (*offset) co_await moisture_send_offset(sender, **offset, wait);
  LOG_DEBUG(kLogTarget, "MS: Configured");
  co_return StoreResult{};
}

// Serves five sources in one loop, so their handling never overlaps and the two flags need no
// lock. It returns when a watch cannot be had, the route closes or the store fails.
boost::asio::awaitable<TaskResult> run_moisture_message_handler(main_mcu_comm::TaskContext context,
                                                                main_mcu_comm::Route route, Duration tick,
                                                                Duration offset_wait) {
  auto desired_watch = context.store.get_watch(params::ACTIVE_MOISTURE_OFFSET_DESIRED);
  if (!desired_watch) co_return failed(std::move(desired_watch.error()));
  auto crop_watch = context.store.get_watch(params::ACTIVE_CROP);
  if (!crop_watch) co_return failed(std::move(crop_watch.error()));
  auto termination_watch = context.store.get_watch(params::ENABLE_MOISTURE_TERMINATION_RESISTOR);
  if (!termination_watch) co_return failed(std::move(termination_watch.error()));
  utils::IntervalRunner ticks(tick);
  // The first tick is due at once, so CROP_SENSOR_ONLINE is written at the start and a value from
  // an earlier run does not last a whole tick.
  ticks.fire_immediately();
  // `received` means process data has come since the last tick; `configured` means the settings
  // were sent and no tick without data has passed since.
  bool received = false;
  bool configured = false;
  SettingNotices notices;

  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, route, *desired_watch, *crop_watch,
                                        *termination_watch, ticks);
    switch (ready.index()) {
      case 0: {
        const auto& item = std::get<0>(ready);
        if (!item) co_return main_mcu_comm::route_closed();
        const cm::Messages& message = item->second;
        if (const auto* data = message.get_if<MessageKind::FarmTrxProcessData>()) {
          LOG_DEBUG(kLogTarget, "MS: message received! {}", message.debug());
          received = true;
          // The first process data after a silence, whatever its multiplexor, triggers the
          // configuration, and the break then drops its reading. The flag is set only once
          // calibration has succeeded.
          if (!configured) {
            if (data->farm_trxmultiplexor == cm::FarmTrxProcessDataMultiplexor::_141) {
              LOG_DEBUG(kLogTarget, "MS: Sensor Online, configuring");
            }
            auto calibrated = co_await moisture_sensor_calibrate(context.store, context.sender, &notices, offset_wait);
            if (!calibrated) co_return failed(std::move(calibrated.error()));
            configured = true;
            break;
          }
          if (data->farm_trxmultiplexor == cm::FarmTrxProcessDataMultiplexor::_99) {
            LOG_DEBUG(kLogTarget, "MS: moisture: {}", data->moisture);
            auto written =
                co_await context.store.set(params::CROP_MOISTURE, static_cast<std::int32_t>(data->moisture / 1000));
            if (!written) co_return failed(std::move(written.error()));
          } else if (data->farm_trxmultiplexor == cm::FarmTrxProcessDataMultiplexor::_241) {
            LOG_DEBUG(kLogTarget, "MS: temperature: {}", data->temperature);
            // In 64 bits: raw values near the bottom of the range would overflow 32.
            const std::int64_t celsius = (static_cast<std::int64_t>(data->temperature) - kKelvinOffset) / 100;
            // A raw 295650 gives 22500 / 100 = 225, tenths of a degree; the processor's average
            // then reads 22.5.
            auto written = co_await context.store.set(params::CROP_TEMPERATURE, static_cast<std::int32_t>(celsius));
            if (!written) co_return failed(std::move(written.error()));
          }
        } else if (const auto* answer = message.get_if<MessageKind::FarmTrxOffsetResponse>()) {
          const auto applied = static_cast<std::int32_t>(answer->response);
          auto written = co_await context.store.set(params::ACTIVE_MOISTURE_OFFSET, applied);
          if (!written) co_return failed(std::move(written.error()));
          auto wanted = co_await read_setting(context.store, params::ACTIVE_MOISTURE_OFFSET_DESIRED, &notices.offset);
          if (!wanted) co_return failed(std::move(wanted.error()));
          // Without a usable desired offset there is nothing to compare, so no reset is sent.
          // `configured` stays true here; a tick without process data clears it, and the sensor's
          // next data then brings the settings again.
          if (*wanted && **wanted != applied) {
            LOG_WARN(kLogTarget, "MS: offset desynchronized. resetting moisture sensor");
            cm::FarmTrxVeskDefined reset{};
            reset.farm_trx_config_multiplexor = cm::FarmTrxConfigMultiplexor::_0;
            reset.software_reset = 0;
            context.sender.send(kSensorChannel, config(reset));
          }
        }
        break;
      }
      case 1:
        // A changed setting goes out whether or not the sensor has been configured.
        if (const auto& offset = std::get<1>(ready)) {
          LOG_DEBUG(kLogTarget, "MS: offset {}", *offset);
          co_await moisture_send_offset(context.sender, *offset, offset_wait);
        }
        break;
      case 2:
        if (const auto& crop = std::get<2>(ready)) moisture_send_crop(context.sender, *crop);
        break;
      case 3:
        if (const auto& enable = std::get<3>(ready)) moisture_send_termination_enabled(context.sender, *enable);
        break;
      default: {
        auto written = co_await context.store.set(params::CROP_SENSOR_ONLINE, received);
        if (!written) co_return failed(std::move(written.error()));
        // Clearing the flag makes each tick ask for new data. If data comes before one tick and
        // none before the next, online is written true, then false, and `configured` is dropped so
        // that a returning sensor gets its settings again.
        if (received) {
          received = false;
        } else {
          configured = false;
        }
        break;
      }
    }
  }
}

boost::asio::awaitable<TaskResult> moisture_message_handler(main_mcu_comm::TaskContext context,
                                                            main_mcu_comm::Route route) {
  return run_moisture_message_handler(std::move(context), std::move(route), kSensorTick, kOffsetWait);
}

// The processor lives in this coroutine, so its sums last as long as the task. Nothing here orders
// a sample against a state change that is ready at the same moment; either may be taken first.
boost::asio::awaitable<TaskResult> run_processor(FarmTrxProcessor processor, parameter_store::ParameterStore store) {
  auto moisture = store.get_watch(params::CROP_MOISTURE);
  if (!moisture) co_return failed(std::move(moisture.error()));
  auto temperature = store.get_watch(params::CROP_TEMPERATURE);
  if (!temperature) co_return failed(std::move(temperature.error()));
  auto unload = store.get_watch(params::UNLOAD_FSM_STATE);
  if (!unload) co_return failed(std::move(unload.error()));
  auto enabled = store.get_watch(params::ENABLE_MOISTURE_SENSOR);
  if (!enabled) co_return failed(std::move(enabled.error()));
  for (;;) {
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *moisture, *temperature, *unload, *enabled);
    // A closed watch belongs to a task set that is going; it is passed over.
    switch (ready.index()) {
      case 0:
        if (const auto& v = std::get<0>(ready)) {
          // An ignored sample writes nothing, so after Hold the last average stays in the store.
          if (auto average = processor.on_moisture(*v)) {
            auto written = co_await store.set(params::CROP_MOISTURE_AVERAGE, *average);
            if (!written) co_return failed(std::move(written.error()));
          }
        }
        break;
      case 1:
        if (const auto& v = std::get<1>(ready)) {
          if (auto average = processor.on_temperature(*v)) {
            auto written = co_await store.set(params::CROP_TEMPERATURE_AVERAGE, *average);
            if (!written) co_return failed(std::move(written.error()));
          }
        }
        break;
      case 2:
        if (const auto& s = std::get<2>(ready)) processor.apply_unload_state(*s);
        break;
      default:
        // Only pauses the sampling: sums and unload state stay, so switching the sensor on again
        // within an unload carries on the same average.
        if (const auto& e = std::get<3>(ready)) processor.set_enabled(*e);
        break;
    }
  }
}

// A new processor is enabled but not active, so no average is written until the first Unloading
// arrives.
boost::asio::awaitable<TaskResult> run_moisture_processor(main_mcu_comm::TaskContext context) {
  return run_processor(FarmTrxProcessor{}, std::move(context.store));
}

}  // namespace vardel::rigbridge::moisture_sensor
