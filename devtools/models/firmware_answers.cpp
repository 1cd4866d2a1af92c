#include "devtools/models/firmware_answers.hpp"

#include <utility>

#include "mcu_comm/packet.hpp"
#include "rigbridge/can_messages/messages.hpp"

namespace vardel::devtools::models {

namespace cm = rigbridge::can_messages;
using K = cm::MessageKind;

void FirmwareAnswers::receive(const mcu_comm::ChannelFrame& frame) {
  if (frame.channel != mcu_comm::kMcuChannel) return;
  auto m = cm::Messages::try_from(frame.frame);
  if (!m) return;
  std::lock_guard lock(mutex_);
  if (m->is<K::UniqueChipFind>()) {
    pending_.push_back(
        {cm::Messages::make<K::UniqueChipId>({.id = identity_.chip_id}).encode(), mcu_comm::kMcuChannel});
  } else if (const auto* e = m->get_if<K::ConfigEvent>(); e && e->event_id == cm::ConfigEventId::FindVersion) {
    pending_.push_back({cm::Messages::make<K::HardwareVersion>({.controller_version = identity_.controller_version,
                                                                .expansion_version = identity_.expansion_version})
                            .encode(),
                        mcu_comm::kMcuChannel});
  } else if (m->is<K::UniqueChipReset>()) {
    pending_.push_back(
        {*utils::CanFrame::make(*utils::CanId::extended(mcu_comm::kResetAnnouncementId), {}), mcu_comm::kMcuChannel});
  }
}

FirmwareRepeats FirmwareRepeats::chip_id(const FirmwareAnswers::Identity& identity) {
  return FirmwareRepeats(
      {cm::Messages::make<K::UniqueChipId>({.id = identity.chip_id}).encode(), mcu_comm::kMcuChannel});
}

FirmwareRepeats FirmwareRepeats::hardware_version(const FirmwareAnswers::Identity& identity) {
  return FirmwareRepeats({cm::Messages::make<K::HardwareVersion>({.controller_version = identity.controller_version,
                                                                  .expansion_version = identity.expansion_version})
                              .encode(),
                          mcu_comm::kMcuChannel});
}

void FirmwareRepeats::poll(Clock::time_point, std::vector<mcu_comm::ChannelFrame>& out) { out.push_back(frame_); }

void FirmwareAnswers::poll(Clock::time_point, std::vector<mcu_comm::ChannelFrame>& out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
}

}  // namespace vardel::devtools::models
