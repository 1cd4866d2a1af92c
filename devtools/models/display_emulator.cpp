/*
 * Turns received frames into what a display would show: a weight broadcast replaces the stored
 * reading whole, while text comes from one frame or from a header and its numbered data packets.
 * The transfer state lives in members between calls, and next_packet_ at 0 means no transfer is
 * open, so data packets count only after a header. receive() and the getters lock the same mutex,
 * and the getters return copies.
 */
#include "devtools/models/display_emulator.hpp"

#include "rigbridge/can_messages/messages.hpp"

namespace vardel::devtools::models {

namespace cm = rigbridge::can_messages;
using K = cm::MessageKind;

void DisplayEmulator::receive(const mcu_comm::ChannelFrame& frame) {
  if (frame.channel != 2 && frame.channel != 3) return;
  auto message = cm::Messages::try_from(frame.frame);
  if (!message) return;
  std::lock_guard lock(mutex_);
  if (const auto* r = message->get_if<K::BroadcastWeightMovingAvg>()) {
    kelvane_ = Kelvane{r->weight, r->unit, r->display_type, frame.channel};
    return;
  }
  if (frame.channel != 3) return;
  if (const auto* text = message->get_if<K::DigitalDisplay>()) {
    text_ = std::string(text->ascii.span().begin(), text->ascii.span().end());
  } else if (const auto* header = message->get_if<K::DigitalDisplayBamHeader>()) {
    expected_length_ = header->message_length;
    expected_packets_ = header->packets;
    next_packet_ = 1;
    partial_.clear();
  } else if (const auto* data = message->get_if<K::DigitalDisplayBamData>()) {
    if (next_packet_ == 0 || data->sequence_number != next_packet_) {
      next_packet_ = 0;  // out of order: drop the transfer
      return;
    }
    // Bytes leave the data word lowest first, and the length cuts off padding: for length 10,
    // packet 1 gives 7 bytes and packet 2 gives 3.
    for (std::size_t i = 0; i < 7 && partial_.size() < expected_length_; ++i) {
      partial_.push_back(static_cast<char>((data->data >> (8 * i)) & 0xFF));
    }
    if (next_packet_ == expected_packets_) {
      text_ = partial_;
      next_packet_ = 0;
    } else {
      ++next_packet_;
    }
  } else if (message->is<K::DigitalDisplayTermRes>()) {
    ++termination_requests_;
  }
}

std::optional<std::string> DisplayEmulator::dorrow_text() const {
  std::lock_guard lock(mutex_);
  return text_;
}
std::optional<DisplayEmulator::Kelvane> DisplayEmulator::kelvane() const {
  std::lock_guard lock(mutex_);
  return kelvane_;
}
std::size_t DisplayEmulator::termination_requests() const {
  std::lock_guard lock(mutex_);
  return termination_requests_;
}

}  // namespace vardel::devtools::models
