#pragma once

// The enumerations of the message codec and the MCU parameter identifiers, generated from
// enums.def and parameter_ids.def. Each enumeration's value is its raw code.

#include <cstdint>
#include <expected>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "rigbridge/can_messages/types.hpp"
#include "domain/can_frame.hpp"

namespace vardel::rigbridge::can_messages {

using utils::CanError;

// ---- the enumerations themselves ------------------------------------------------------------
#define VARDEL_ENUM_BEGIN(Type, Underlying) enum class Type : Underlying {
#define VARDEL_ENUM_CODE(Type, Variant, code) Variant = code,
#define VARDEL_ENUM_END(Type) \
  }                           \
  ;
#include "rigbridge/can_messages/enums.def"
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_CODE
#undef VARDEL_ENUM_END

enum class MicrocontrollerParameterId : std::uint16_t {
#define VARDEL_PARAMETER_ID(Name, code) Name = code,
#include "rigbridge/can_messages/parameter_ids.def"
#undef VARDEL_PARAMETER_ID
};

// ---- their code tables ----------------------------------------------------------------------
namespace tables {
#define VARDEL_ENUM_BEGIN(Type, Underlying) inline constexpr EnumEntry k##Type[] = {
#define VARDEL_ENUM_CODE(Type, Variant, code) {code, #Variant},
#define VARDEL_ENUM_END(Type) \
  }                           \
  ;
#include "rigbridge/can_messages/enums.def"
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_CODE
#undef VARDEL_ENUM_END

inline constexpr EnumEntry kMicrocontrollerParameterId[] = {
#define VARDEL_PARAMETER_ID(Name, code) {code, #Name},
#include "rigbridge/can_messages/parameter_ids.def"
#undef VARDEL_PARAMETER_ID
};
}  // namespace tables

#define VARDEL_ENUM_BEGIN(Type, Underlying)
#define VARDEL_ENUM_CODE(Type, Variant, code)
#define VARDEL_ENUM_END(Type)                                                           \
  template <>                                                                           \
  struct EnumTraits<Type> {                                                             \
    static constexpr bool is_codec_enum = true;                                         \
    static constexpr EnumInfo info{#Type, tables::k##Type, std::size(tables::k##Type)}; \
  };
#include "rigbridge/can_messages/enums.def"
VARDEL_ENUM_END(MicrocontrollerParameterId)
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_CODE
#undef VARDEL_ENUM_END

inline constexpr std::size_t kParameterIdCount = std::size(tables::kMicrocontrollerParameterId);

// The lookups binary-search the rows, so each table must be strictly ascending.
constexpr bool strictly_ascending(const EnumInfo& info) noexcept {
  for (std::size_t i = 1; i < info.count; ++i) {
    if (info.entries[i - 1].code >= info.entries[i].code) return false;
  }
  return true;
}
#define VARDEL_ENUM_BEGIN(Type, Underlying)
#define VARDEL_ENUM_CODE(Type, Variant, code)
#define VARDEL_ENUM_END(Type) static_assert(strictly_ascending(EnumTraits<Type>::info), #Type " codes must ascend");
#include "rigbridge/can_messages/enums.def"
VARDEL_ENUM_END(MicrocontrollerParameterId)
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_CODE
#undef VARDEL_ENUM_END

// ---- operations -----------------------------------------------------------------------------

// The raw code of a value.
template <CodecEnum E>
constexpr std::underlying_type_t<E> to_code(E value) noexcept {
  return static_cast<std::underlying_type_t<E>>(value);
}

// The value of a defined code, InvalidSignalValue for any other
// (MicrocontrollerParameterId: 118 defined codes out of 65,536).
template <CodecEnum E>
constexpr std::expected<E, CanError> try_from_code(std::uint64_t code) noexcept {
  if (EnumTraits<E>::info.find(code) == nullptr) return std::unexpected(CanError::invalid_signal_value());
  return static_cast<E>(code);
}

// The variant's name (its debug text); empty for a value that holds no defined code.
template <CodecEnum E>
constexpr std::string_view enum_name(E value) noexcept {
  const EnumEntry* entry = EnumTraits<E>::info.find(static_cast<std::uint64_t>(to_code(value)));
  return entry != nullptr ? entry->name : std::string_view{};
}

// The first defined code: what a default-constructed record holds, so that it always encodes to a
// frame that decodes again.
template <class T>
constexpr T field_default() noexcept {
  if constexpr (CodecEnum<T>) {
    return static_cast<T>(EnumTraits<T>::info.entries[0].code);
  } else {
    return T{};
  }
}

}  // namespace vardel::rigbridge::can_messages
