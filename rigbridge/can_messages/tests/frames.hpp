/*
 * Builds the CAN frames that the codec tests feed in and turns frames or spans back into vectors,
 * so that whole payloads compare with one equality check.
 */
#pragma once

// Small helpers for the codec tests: frames from literal bytes, bytes back out.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "rigbridge/can_messages/messages.hpp"
#include "domain/can_frame.hpp"

namespace codec_test {

using vardel::utils::CanFrame;
using vardel::utils::CanId;

// Both results are dereferenced unchecked, so pass only an id and bytes that the factories accept.
inline CanFrame ext(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  return *CanFrame::make(*CanId::extended(id), bytes);
}
inline CanFrame std_id(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  return *CanFrame::make(*CanId::standard(id), bytes);
}
inline std::vector<std::uint8_t> bytes_of(const CanFrame& frame) { return {frame.data().begin(), frame.data().end()}; }
inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

}  // namespace codec_test
