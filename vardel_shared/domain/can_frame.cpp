/*
 * Builds CAN frames behind a size check and renders identifiers and errors as nested debug text.
 */
#include "domain/can_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vardel::utils {

std::string CanId::inner_debug() const {
  return fmt::format("{}({})", kind_ == CanIdKind::Standard ? "StandardId" : "ExtendedId", raw_);
}

std::string CanId::debug() const {
  return fmt::format("{}({})", kind_ == CanIdKind::Standard ? "Standard" : "Extended", inner_debug());
}

CanFrame::CanFrame(CanId id, std::span<const std::uint8_t> data) noexcept
    : id_(id), length_(static_cast<std::uint8_t>(data.size())) {
  // The copy has no bound of its own: make() has already refused more than 8 bytes. Bytes past the
  // data keep their zero initializer, which operator== needs because it compares the whole buffer.
  std::copy(data.begin(), data.end(), buffer_.begin());
}

std::optional<CanFrame> CanFrame::make(CanId id, std::span<const std::uint8_t> data) noexcept {
  if (data.size() > kMaxData) {
    return std::nullopt;
  }
  return CanFrame(id, data);
}

std::string CanError::to_string() const {
  switch (kind_) {
    case Kind::UnknownMessageId:
      return fmt::format("UnknownMessageId({})", id_.debug());
    case Kind::InvalidPayloadSize:
      return "InvalidPayloadSize";
    case Kind::InvalidSignalValue:
      return "InvalidSignalValue";
    case Kind::InvalidMultiplexId:
      return "InvalidMultiplexId";
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return "InvalidSignalValue";
}

}  // namespace vardel::utils
