#pragma once

// The moisture sensor's MCU tasks (the sensor is on channel 1).
//
// moisture_message_handler configures the sensor (crop type, CAN termination, moisture offset) when
// it is first heard and again after a silent 4 s tick, turns its process data into CROP_MOISTURE
// and CROP_TEMPERATURE while configured, forwards changes of the three settings, keeps
// ACTIVE_MOISTURE_OFFSET equal to what the sensor reports (restarting a sensor that applies another
// offset than wanted) and writes CROP_SENSOR_ONLINE every tick. A setting that is not in the store,
// or whose text does not decode, is skipped with a warning (once per run of such reads; the rest of
// the calibration goes on); a store failure ends the task.
//
// run_moisture_processor (no switch) feeds a FarmTrxProcessor
// from CROP_MOISTURE, CROP_TEMPERATURE, UNLOAD_FSM_STATE and ENABLE_MOISTURE_SENSOR and writes
// CROP_MOISTURE_AVERAGE / CROP_TEMPERATURE_AVERAGE inline (a failed write ends the task).

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"
#include "rigbridge/moisture_sensor/farm_trx_processor.hpp"
#include "domain/farm_objects.hpp"

namespace vardel::rigbridge::moisture_sensor {

inline constexpr std::uint8_t kSensorChannel = 1;
inline constexpr std::chrono::seconds kSensorTick{4};
inline constexpr std::chrono::milliseconds kOffsetWait{500};

// One configuration message each; the offset sends the set, waits `wait`, then asks for the offset.
void moisture_send_crop(const main_mcu_comm::McuCommSender& sender, const utils::Crop& crop);
void moisture_send_termination_enabled(const main_mcu_comm::McuCommSender& sender, bool enable);
boost::asio::awaitable<void> moisture_send_offset(main_mcu_comm::McuCommSender sender, std::int32_t offset,
                                                  std::chrono::steady_clock::duration wait = kOffsetWait);
// What the handler last said about each of its settings having no usable value (owned by the handler).
struct SettingNotices {
  main_mcu_comm::UnusableSetting crop;
  main_mcu_comm::UnusableSetting termination;
  main_mcu_comm::UnusableSetting offset;
};

// Crop, termination, offset from the store, then "MS: Configured".
boost::asio::awaitable<main_mcu_comm::StoreResult> moisture_sensor_calibrate(
    parameter_store::ParameterStore store, main_mcu_comm::McuCommSender sender, SettingNotices* notices,
    std::chrono::steady_clock::duration wait = kOffsetWait);

// The handler with its durations (tests shorten them).
boost::asio::awaitable<main_mcu_comm::TaskResult> run_moisture_message_handler(
    main_mcu_comm::TaskContext context, main_mcu_comm::Route route, std::chrono::steady_clock::duration tick,
    std::chrono::steady_clock::duration offset_wait);
// The roster's member.
boost::asio::awaitable<main_mcu_comm::TaskResult> moisture_message_handler(main_mcu_comm::TaskContext context,
                                                                           main_mcu_comm::Route route);

// The processor's loop over the store (FarmTrxProcessor::run).
boost::asio::awaitable<main_mcu_comm::TaskResult> run_processor(FarmTrxProcessor processor,
                                                                parameter_store::ParameterStore store);

// The roster's member.
boost::asio::awaitable<main_mcu_comm::TaskResult> run_moisture_processor(main_mcu_comm::TaskContext context);

}  // namespace vardel::rigbridge::moisture_sensor
