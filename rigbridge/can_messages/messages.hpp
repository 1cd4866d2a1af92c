#pragma once

// The closed set of messages of the machine link and their codec.
//
//   auto m = Messages::try_from(frame);           // decode: Messages or CanError
//   CanFrame f = m->encode();                     // encode (or encode(message))
//   std::string text = m->debug();                // "Pto(Pto { state: true, speed: 412 })"
//   if (const AngleSensor* a = m->get_if<MessageKind::AngleSensorFold>()) { ... }
//   Messages out = Messages::make<MessageKind::Pto>(Pto{.state = true, .speed = 412});
//
// Messages is a std::variant of one alternative per message (msg::Pto, msg::AngleSensorFold, ...,
// each holding its record in `payload`), so std::visit and std::get_if work as well. Pure: no I/O,
// no logging, no allocation on decode or encode.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "rigbridge/can_messages/records.hpp"
#include "utils/can_frame.hpp"

namespace vardel::rigbridge::can_messages {

using utils::CanFrame;
using utils::CanId;

// One name per message, in the declaration order of the index (messages.def).
enum class MessageKind : std::uint8_t {
#define VARDEL_MESSAGE(V, kind, id, min_len, max_len, R) V,
#include "rigbridge/can_messages/messages.def"
#undef VARDEL_MESSAGE
};

inline constexpr std::size_t kMessageCount = 0
#define VARDEL_MESSAGE(V, kind, id, min_len, max_len, R) +1
#include "rigbridge/can_messages/messages.def"
#undef VARDEL_MESSAGE
    ;

// The alternative of one message: its kind and its payload record.
template <MessageKind K, Record R>
struct Msg {
  using RecordType = R;
  static constexpr MessageKind kind = K;
  R payload{};
  bool operator==(const Msg&) const noexcept = default;
};

// msg::AngleSensorFold, msg::Pto, ...: the alternative types, named like the messages.
namespace msg {
#define VARDEL_MESSAGE(V, kind, id, min_len, max_len, R) \
  using V = Msg<MessageKind::V, ::vardel::rigbridge::can_messages::R>;
#include "rigbridge/can_messages/messages.def"
#undef VARDEL_MESSAGE
}  // namespace msg

namespace detail {
template <class... T>
struct VariantOf {
  using type = std::variant<T...>;
};
// A trailing comma is not allowed in a template argument list, so the list starts with void.
template <class... T>
struct VariantOf<void, T...> {
  using type = std::variant<T...>;
};
}  // namespace detail

using MessagesVariant = typename detail::VariantOf<void
#define VARDEL_MESSAGE(V, kind, id, min_len, max_len, R) , msg::V
#include "rigbridge/can_messages/messages.def"
#undef VARDEL_MESSAGE
                                                   >::type;

static_assert(std::variant_size_v<MessagesVariant> == kMessageCount);

// The alternative type of a kind, and its record type.
template <MessageKind K>
using MsgOf = std::variant_alternative_t<static_cast<std::size_t>(K), MessagesVariant>;
template <MessageKind K>
using RecordOf = typename MsgOf<K>::RecordType;

class Messages : public MessagesVariant {
 public:
  using MessagesVariant::MessagesVariant;

  template <MessageKind K>
  static Messages make(RecordOf<K> payload) noexcept {
    return Messages(std::in_place_index<static_cast<std::size_t>(K)>, MsgOf<K>{payload});
  }

  // Decode. UnknownMessageId (with the frame's identifier) when no message has that kind and number,
  // InvalidPayloadSize when the length is not the message's, InvalidSignalValue for an undefined
  // enumeration code, selector or parameter id. Never anything else.
  static std::expected<Messages, CanError> try_from(const CanFrame& frame) noexcept;

  // Encode into a frame of the message's identifier. Unused bits are 0; values that do not fit their
  // field keep their low bits (scaled values saturate first).
  CanFrame encode() const noexcept;

  MessageKind kind() const noexcept { return static_cast<MessageKind>(index()); }
  std::string_view name() const noexcept;  // the variant's name, e.g. "AngleSensorFold"

  // The payload when this is a message of kind K, otherwise null.
  template <MessageKind K>
  const RecordOf<K>* get_if() const noexcept {
    const auto* alt = std::get_if<static_cast<std::size_t>(K)>(&variant());
    return alt != nullptr ? &alt->payload : nullptr;
  }
  template <MessageKind K>
  bool is() const noexcept {
    return kind() == K;
  }

  // "Variant(Record { field: value, ... })".
  std::string debug() const;

  const MessagesVariant& variant() const noexcept { return *this; }
  bool operator==(const Messages&) const noexcept = default;
};

inline std::expected<Messages, CanError> decode(const CanFrame& frame) noexcept { return Messages::try_from(frame); }
inline CanFrame encode(const Messages& message) noexcept { return message.encode(); }

// The identifier and the name of a kind.
CanId message_id(MessageKind kind) noexcept;
std::string_view message_name(MessageKind kind) noexcept;

// Debug texts: "Pto { state: true, speed: 412 }" for a record, the variant name for an enumeration.
template <Record R>
std::string debug(const R& record);
std::string debug(const Messages& message);

namespace detail {
// The one debug printer, over the field table.
void append_record_debug(std::string& out, RecordId record, const void* object);
}  // namespace detail

template <Record R>
std::string debug(const R& record) {
  std::string out;
  detail::append_record_debug(out, RecordTraits<R>::id, &record);
  return out;
}

}  // namespace vardel::rigbridge::can_messages

// {fmt} support so that log lines can print messages, records and enumerations directly.
template <>
struct fmt::formatter<vardel::rigbridge::can_messages::Messages> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::rigbridge::can_messages::Messages& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.debug(), ctx);
  }
};

template <vardel::rigbridge::can_messages::Record R>
struct fmt::formatter<R> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const R& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vardel::rigbridge::can_messages::debug(r), ctx);
  }
};

template <vardel::rigbridge::can_messages::CodecEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(E e, Ctx& ctx) const {
    const auto name = vardel::rigbridge::can_messages::enum_name(e);
    if (!name.empty()) return fmt::formatter<std::string_view>::format(name, ctx);
    return fmt::format_to(ctx.out(), "{}({})", vardel::rigbridge::can_messages::EnumTraits<E>::info.type_name,
                          vardel::rigbridge::can_messages::to_code(e));
  }
};
