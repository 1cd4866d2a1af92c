/*
 * Plays a moisture sensor on one CAN channel. Frames from the controller arrive in `receive`,
 * which updates the stored settings or queues an answer; `poll` hands over the queue and then,
 * once per period, the current readings. Both share their state with the setters and readers under
 * one mutex, so a test can change a reading while the link is running.
 */
#include "devtools/models/moisture_sensor_emulator.hpp"

#include "rigbridge/can_messages/messages.hpp"

namespace vardel::devtools::models {

namespace cm = rigbridge::can_messages;
using K = cm::MessageKind;

namespace {

constexpr std::uint8_t kChannel = 1;

mcu_comm::ChannelFrame on_bus(const cm::Messages& message) {
  return mcu_comm::ChannelFrame{.frame = message.encode(), .channel = kChannel};
}

// The frames `poll` builds here differ in `ddi` and in the reading they carry; the work state is 1
// in all of them.
cm::Messages process_data(cm::FarmTrxProcessDataMultiplexor ddi, std::uint32_t moisture, std::int32_t temperature) {
  cm::FarmTrxProcessData r{};
  r.farm_trxmultiplexor = ddi;
  r.moisture = moisture;
  r.temperature = temperature;
  r.actual_work_state = 1;
  return cm::Messages::make<K::FarmTrxProcessData>(r);
}

}  // namespace

MoistureSensorEmulator::MoistureSensorEmulator(Clock::duration period) : period_(period) {}

void MoistureSensorEmulator::receive(const mcu_comm::ChannelFrame& frame) {
  if (frame.channel != kChannel) return;
  auto message = cm::Messages::try_from(frame.frame);
  if (!message) return;
  std::lock_guard lock(mutex_);
  // While silent, a message is dropped unseen: it changes no setting, counts no restart and gets
  // no answer later.
  if (silent_) return;
  if (const auto* config = message->get_if<K::FarmTrxVeskDefined>()) {
    switch (config->farm_trx_config_multiplexor) {
      case cm::FarmTrxConfigMultiplexor::_0:
        // A restart is just counted; offset, crop type and termination keep their values.
        ++restarts_;
        break;
      case cm::FarmTrxConfigMultiplexor::_1:
        termination_ = config->enable_can_termination != 0;
        break;
      case cm::FarmTrxConfigMultiplexor::_2:
        crop_type_ = config->set_crop_type;
        break;
    }
  } else if (const auto* offset = message->get_if<K::FarmTrxMoistureOffset>()) {
    if (offset->offset_multiplexor == cm::OffsetMultiplexor::_19) {
      offset_ = static_cast<std::int32_t>(offset->set_offset);
    } else {
      // The answer waits for the next `poll`. A negative offset travels as its 32-bit pattern: -5
      // goes out as 4294967291.
      pending_.push_back(
          on_bus(cm::Messages::make<K::FarmTrxOffsetResponse>({.response = static_cast<std::uint32_t>(offset_)})));
    }
  }
}

void MoistureSensorEmulator::poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) {
  std::lock_guard lock(mutex_);
  // Queued answers go out before the silence check, so one accepted before the sensor fell silent
  // is still sent.
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
  if (silent_) return;
  if (next_ && now < *next_) return;
  // The first poll sends at once because `next_` is empty. The next time counts from this poll, so
  // a late poll causes no burst to catch up.
  next_ = now + period_;
  out.push_back(on_bus(process_data(cm::FarmTrxProcessDataMultiplexor::_141, 0, 0)));
  out.push_back(on_bus(process_data(cm::FarmTrxProcessDataMultiplexor::_99, moisture_, 0)));
  out.push_back(on_bus(process_data(cm::FarmTrxProcessDataMultiplexor::_241, 0, temperature_)));
}

void MoistureSensorEmulator::set_moisture(std::uint32_t thousandths) {
  std::lock_guard lock(mutex_);
  moisture_ = thousandths;
}
void MoistureSensorEmulator::set_temperature(std::int32_t thousandths_kelvin) {
  std::lock_guard lock(mutex_);
  temperature_ = thousandths_kelvin;
}
void MoistureSensorEmulator::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}
std::optional<std::uint32_t> MoistureSensorEmulator::crop_type() const {
  std::lock_guard lock(mutex_);
  return crop_type_;
}
std::optional<bool> MoistureSensorEmulator::termination() const {
  std::lock_guard lock(mutex_);
  return termination_;
}
std::int32_t MoistureSensorEmulator::offset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}
std::size_t MoistureSensorEmulator::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace vardel::devtools::models
