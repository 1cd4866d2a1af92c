/*
 * Plays the firmware's side of the configuration channel, either replying to requests or sending
 * unasked. FirmwareAnswers encodes a reply in receive() and queues it in pending_, which poll()
 * empties; one mutex covers the queue in both. FirmwareRepeats ignores what it receives and gets
 * one frame per poll from its stored function, which is passed the number of frames sent before.
 */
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
  // A frame that does not decode to a known message is dropped without an answer.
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
    // The announcement is a bare extended frame with no data bytes, not an encoded message.
    // Answers queued earlier stay ahead of it.
    pending_.push_back(
        {*utils::CanFrame::make(*utils::CanId::extended(mcu_comm::kResetAnnouncementId), {}), mcu_comm::kMcuChannel});
  }
}

FirmwareRepeats FirmwareRepeats::chip_id(const FirmwareAnswers::Identity& identity) {
  // The frame is encoded once and captured, so the count passed in is ignored.
  return FirmwareRepeats([frame = mcu_comm::ChannelFrame{cm::Messages::make<K::UniqueChipId>({.id = identity.chip_id}).encode(),
                                                        mcu_comm::kMcuChannel}](std::uint64_t) { return frame; });
}

FirmwareRepeats FirmwareRepeats::hardware_version(const FirmwareAnswers::Identity& identity) {
  return FirmwareRepeats(
      [frame = mcu_comm::ChannelFrame{cm::Messages::make<K::HardwareVersion>(
                                          {.controller_version = identity.controller_version,
                                           .expansion_version = identity.expansion_version})
                                          .encode(),
                                      mcu_comm::kMcuChannel}](std::uint64_t) { return frame; });
}

FirmwareRepeats FirmwareRepeats::changing_chip_id() {
  return FirmwareRepeats([](std::uint64_t n) {
    cm::Bytes8 id{};
    // Writes the count with its highest byte first: 258 (0x0102) gives an id ending in 01 02.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * (id.size() - 1 - i)));
    return mcu_comm::ChannelFrame{cm::Messages::make<K::UniqueChipId>({.id = id}).encode(), mcu_comm::kMcuChannel};
  });
}

FirmwareRepeats FirmwareRepeats::cycling_hardware_version() {
  return FirmwareRepeats([](std::uint64_t n) {
    // The version runs from 0 to 255 and starts over, so the 257th frame carries 0 again.
    return mcu_comm::ChannelFrame{
        cm::Messages::make<K::HardwareVersion>({.controller_version = static_cast<std::int16_t>(n % 256),
                                                .expansion_version = 0})
            .encode(),
        mcu_comm::kMcuChannel};
  });
}

// The count is raised after use, so the first frame is made from 0.
void FirmwareRepeats::poll(Clock::time_point, std::vector<mcu_comm::ChannelFrame>& out) { out.push_back(make_(sent_++)); }

void FirmwareAnswers::poll(Clock::time_point, std::vector<mcu_comm::ChannelFrame>& out) {
  std::lock_guard lock(mutex_);
  // Replies leave in the order their requests came, each one once.
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
}

}  // namespace vardel::devtools::models
