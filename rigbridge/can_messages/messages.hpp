#pragma once

// The closed set of messages of the machine link and their codec.
//
//   auto m = Messages::try_from(frame);           // decode: Messages or CanError
//   CanFrame f = m->encode();                     // encode (or encode(message))
//   std::string text = m->debug();                // "Pto(Pto { state: true, speed: 412 })"
//   if (const AngleSensor* a = m->get_if<MessageKind::AngleSensorFold>()) { ... }
//   Messages out = Messages::make<MessageKind::Pto>(Pto{.state = true, .speed = 412});
//
// Messages is a closed tagged union: the kind names the message and selects its payload record
// (several messages share a record, e.g. the nine angle sensors). Pure: no I/O, no logging, no
// allocation on decode or encode; all of it runs over the tables, with no code per message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "rigbridge/can_messages/records.hpp"
#include "domain/can_frame.hpp"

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

// The record type of each message.
template <MessageKind K>
struct MessageTraits;
#define VARDEL_MESSAGE(V, kind, id, min_len, max_len, R) \
  template <>                                            \
  struct MessageTraits<MessageKind::V> {                 \
    using Record = R;                                    \
  };
#include "rigbridge/can_messages/messages.def"
#undef VARDEL_MESSAGE

template <MessageKind K>
using RecordOf = typename MessageTraits<K>::Record;

namespace detail {
// One member per record; the active one is the record of the message's kind. Every record is
// trivially copyable, so the union (and Messages) is too.
union RecordUnion {
  constexpr RecordUnion() noexcept : none{} {}
  char none;
#define VARDEL_RECORD_BEGIN(R)                                      \
  R R##_;                                                           \
  constexpr R& get(std::type_identity<R>) noexcept { return R##_; } \
  constexpr const R& get(std::type_identity<R>) const noexcept { return R##_; }
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
};
}  // namespace detail

// One message of the machine link: its kind and its payload record. A closed set: a value is only
// ever built with the record of its kind (make, try_from, with_default_payload).
class Messages {
 public:
  // A Joystick message with a default payload (the first kind, as a variant would start).
  Messages() noexcept;

  template <MessageKind K>
  static Messages make(const RecordOf<K>& payload) noexcept {
    Messages m(K);
    std::construct_at(&m.payload_.get(std::type_identity<RecordOf<K>>{}), payload);
    return m;
  }
  // The message of this kind with a default-constructed payload (enumerations at their first code).
  static Messages with_default_payload(MessageKind kind) noexcept;

  // Decode. UnknownMessageId (with the frame's identifier) when no message has that kind and number,
  // InvalidPayloadSize when the length is not the message's, InvalidSignalValue for an undefined
  // enumeration code, selector or parameter id. Never anything else.
  static std::expected<Messages, CanError> try_from(const CanFrame& frame) noexcept;

  // Encode into a frame of the message's identifier. Unused bits are 0; values that do not fit their
  // field keep their low bits (scaled values saturate first).
  CanFrame encode() const noexcept;

  MessageKind kind() const noexcept { return kind_; }
  std::string_view name() const noexcept;  // the variant's name, e.g. "AngleSensorFold"
  RecordId record_id() const noexcept;

  // The payload when this is a message of kind K, otherwise null.
  template <MessageKind K>
  const RecordOf<K>* get_if() const noexcept {
    return kind_ == K ? &payload_.get(std::type_identity<RecordOf<K>>{}) : nullptr;
  }
  template <MessageKind K>
  bool is() const noexcept {
    return kind_ == K;
  }

  // "Variant(Record { field: value, ... })".
  std::string debug() const;

  // The payload's bytes, for table-driven tools (the engine, tests): a record of type record_id().
  const void* payload_data() const noexcept { return &payload_; }

  friend bool operator==(const Messages& a, const Messages& b) noexcept;

 private:
  explicit Messages(MessageKind kind) noexcept : kind_(kind) {}
  void* payload_data() noexcept { return &payload_; }

  MessageKind kind_;
  detail::RecordUnion payload_;
};

static_assert(std::is_trivially_copyable_v<Messages>);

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
