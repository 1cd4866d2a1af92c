#pragma once

// The domain enumerations that travel between the programs (Redis values, API bodies, MCU
// settings), generated from domain/enums.def. Each one is a plain enum class whose value is its code.
//
// Generic operations (E any of them):
//   enum_code(e), variant_name(e), variant_count<E>(), enum_variants<E>(), enum_iter<E>()
//   from_code<E>(code)          strict conversion (code-form enumerations only)
//   try_convert_enum<E>(u32)    the same with the JSON error "Enum utils::enums::E has no variant for value N"
//   JsonCodec<E>                name form: the variant name as a string; code form: the code as an integer
//   fmt formatting              the variant name
// Text parsing (never fails, falls back): enum_from_text<E>(text) for the seven enumerations that
// have it (kHasTextParsing<E>).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "formats/json.hpp"

namespace vardel::utils {

// clang-format off
#define VARDEL_ENUM_BEGIN(Type, form, CodeType) enum class Type : CodeType {
#define VARDEL_ENUM_VARIANT(Type, Variant, code) Variant = (code),
#define VARDEL_ENUM_END(Type) };
#include "domain/enums.def"
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_VARIANT
#undef VARDEL_ENUM_END

enum class EnumJsonForm : std::uint8_t { Name, Code };

template <class E>
struct EnumVariant {
  E value;
  std::string_view name;
};

// Defined for the domain enumerations only.
template <class E>
struct EnumTraits;

#define VARDEL_ENUM_BEGIN(Type, form, CodeType)                   \
  template <>                                                     \
  struct EnumTraits<Type> {                                       \
    static constexpr std::string_view name = #Type;               \
    static constexpr EnumJsonForm json_form = EnumJsonForm::form; \
    static constexpr auto variants = std::to_array<EnumVariant<Type>>({
#define VARDEL_ENUM_VARIANT(Type, Variant, code) {Type::Variant, #Variant},
#define VARDEL_ENUM_END(Type) }); };
#include "domain/enums.def"
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_VARIANT
#undef VARDEL_ENUM_END

#define VARDEL_ENUM_BEGIN(Type, form, CodeType) +1
#define VARDEL_ENUM_VARIANT(Type, Variant, code)
#define VARDEL_ENUM_END(Type)
inline constexpr std::size_t kDomainEnumCount = 0
#include "domain/enums.def"
    ;
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_VARIANT
#undef VARDEL_ENUM_END
// clang-format on

// Calls f.template operator()<E>() once per domain enumeration, in the order of enums.def.
template <class F>
constexpr void for_each_domain_enum(F&& f) {
#define VARDEL_ENUM_BEGIN(Type, form, CodeType) f.template operator()<Type>();
#define VARDEL_ENUM_VARIANT(Type, Variant, code)
#define VARDEL_ENUM_END(Type)
#include "domain/enums.def"
#undef VARDEL_ENUM_BEGIN
#undef VARDEL_ENUM_VARIANT
#undef VARDEL_ENUM_END
}

template <class E>
concept DomainEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::variants;
};
template <class E>
concept CodeFormEnum = DomainEnum<E> && EnumTraits<E>::json_form == EnumJsonForm::Code;
template <class E>
concept NameFormEnum = DomainEnum<E> && EnumTraits<E>::json_form == EnumJsonForm::Name;

template <DomainEnum E>
using enum_code_t = std::underlying_type_t<E>;

template <DomainEnum E>
constexpr enum_code_t<E> enum_code(E e) noexcept {
  return std::to_underlying(e);
}

template <DomainEnum E>
constexpr const auto& enum_variants() noexcept {
  return EnumTraits<E>::variants;
}

template <DomainEnum E>
constexpr std::size_t variant_count() noexcept {
  return EnumTraits<E>::variants.size();
}

// The variant name ("NeverSynced"); empty for a value outside the enumeration.
template <DomainEnum E>
constexpr std::string_view variant_name(E e) noexcept {
  for (const auto& v : EnumTraits<E>::variants) {
    if (v.value == e) return v.name;
  }
  return {};
}

// The variant with exactly this name (case-sensitive).
template <DomainEnum E>
constexpr std::optional<E> variant_named(std::string_view name) noexcept {
  for (const auto& v : EnumTraits<E>::variants) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

// "utils::enums::AugerSpoutControlMode": the full type name that error texts show.
template <DomainEnum E>
std::string enum_type_name() {
  return fmt::format("utils::enums::{}", EnumTraits<E>::name);
}

// The failure of a strict conversion: the number that names no variant.
struct UnknownEnumCode {
  std::int64_t code;
  bool operator==(const UnknownEnumCode&) const = default;
};

template <CodeFormEnum E>
constexpr std::expected<E, UnknownEnumCode> from_code(enum_code_t<E> code) noexcept {
  for (const auto& v : EnumTraits<E>::variants) {
    if (std::to_underlying(v.value) == code) return v.value;
  }
  return std::unexpected(UnknownEnumCode{static_cast<std::int64_t>(code)});
}

// The strict conversion with the JSON error that the MCU status tasks pass on as an encoding error.
template <CodeFormEnum E>
requires std::is_unsigned_v<enum_code_t<E>> std::expected<E, JsonError> try_convert_enum(std::uint32_t code) {
  auto e = from_code<E>(code);
  if (!e)
    return std::unexpected(JsonError(fmt::format("Enum {} has no variant for value {}", enum_type_name<E>(), code)));
  return *e;
}

// Walks the variants in declaration order, from the front or the back.
template <DomainEnum E>
class EnumIter {
 public:
  constexpr std::optional<E> next() noexcept {
    if (front_ == back_) return std::nullopt;
    return EnumTraits<E>::variants[front_++].value;
  }
  constexpr std::optional<E> next_back() noexcept {
    if (front_ == back_) return std::nullopt;
    return EnumTraits<E>::variants[--back_].value;
  }
  constexpr std::size_t remaining() const noexcept { return back_ - front_; }
  // The variant at this position among those remaining (0 is the next one); nothing past the end.
  constexpr std::optional<E> get(std::size_t position) const noexcept {
    if (position >= remaining()) return std::nullopt;
    return EnumTraits<E>::variants[front_ + position].value;
  }

 private:
  std::size_t front_ = 0;
  std::size_t back_ = EnumTraits<E>::variants.size();
};

template <DomainEnum E>
constexpr EnumIter<E> enum_iter() noexcept {
  return {};
}

// JSON: the name form as the variant name, the code form as the code.
template <DomainEnum E>
struct JsonCodec<E> {
  static std::expected<E, JsonError> read(const Json& v) {
    if constexpr (EnumTraits<E>::json_form == EnumJsonForm::Name) {
      if (!v.is_string()) return std::unexpected(json_errors::invalid_type(v, "a variant name"));
      const auto& text = v.get_ref<const Json::string_t&>();
      if (auto e = variant_named<E>(text)) return *e;
      std::string names;
      for (const auto& variant : EnumTraits<E>::variants) {
        if (!names.empty()) names += ", ";
        names += fmt::format("`{}`", variant.name);
      }
      return std::unexpected(JsonError(fmt::format("unknown variant `{}`, expected one of {}", text, names)));
    } else {
      using Code = enum_code_t<E>;
      if (!v.is_number_integer()) {
        return std::unexpected(json_errors::invalid_type(v, std::is_signed_v<Code> ? "i32" : "u32"));
      }
      std::string number;
      if (v.is_number_unsigned()) {
        const auto x = v.get_ref<const Json::number_unsigned_t&>();
        if (std::in_range<Code>(x)) {
          if (auto e = from_code<E>(static_cast<Code>(x))) return *e;
        }
        number = fmt::format("{}", x);
      } else {
        const auto x = v.get_ref<const Json::number_integer_t&>();
        if (std::in_range<Code>(x)) {
          if (auto e = from_code<E>(static_cast<Code>(x))) return *e;
        }
        number = fmt::format("{}", x);
      }
      std::string codes;
      for (const auto& variant : EnumTraits<E>::variants) {
        if (!codes.empty()) codes += ", ";
        codes += fmt::format("{}", std::to_underlying(variant.value));
      }
      return std::unexpected(JsonError(fmt::format("invalid value: {}, expected one of: {}", number, codes)));
    }
  }

  // The variant exactly when read() succeeds (a stored value read without a tree).
  static std::optional<E> read_scalar(const JsonScalar& s) {
    if constexpr (EnumTraits<E>::json_form == EnumJsonForm::Name) {
      if (s.kind() == JsonScalar::Kind::String) return variant_named<E>(s.string());
    } else {
      using Code = enum_code_t<E>;
      if (s.kind() == JsonScalar::Kind::Unsigned && std::in_range<Code>(s.unsigned_value())) {
        if (auto e = from_code<E>(static_cast<Code>(s.unsigned_value()))) return *e;
      }
      if (s.kind() == JsonScalar::Kind::Integer && std::in_range<Code>(s.integer_value())) {
        if (auto e = from_code<E>(static_cast<Code>(s.integer_value()))) return *e;
      }
    }
    return std::nullopt;
  }

  static void write(std::string& out, E e) {
    if constexpr (EnumTraits<E>::json_form == EnumJsonForm::Name) {
      append_json_string(out, variant_name(e));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", std::to_underlying(e));
    }
  }
};

// ---- text parsing ----------------------------------------------------------------------------------

template <class E>
inline constexpr bool kHasTextParsing = false;
template <>
inline constexpr bool kHasTextParsing<ConfidenceLevel> = true;
template <>
inline constexpr bool kHasTextParsing<UnloadEndRate> = true;
template <>
inline constexpr bool kHasTextParsing<DisplayUnit> = true;
template <>
inline constexpr bool kHasTextParsing<DisplayStepResolution> = true;
template <>
inline constexpr bool kHasTextParsing<JoystickType> = true;
template <>
inline constexpr bool kHasTextParsing<LoadcellType> = true;
template <>
inline constexpr bool kHasTextParsing<SteerlockRequestedState> = true;

// The variant that the text names, or the enumeration's fall-back when it names none.
template <class E>
requires kHasTextParsing<E> E enum_from_text(std::string_view text)
noexcept;

template <>
ConfidenceLevel enum_from_text<ConfidenceLevel>(std::string_view text) noexcept;
template <>
UnloadEndRate enum_from_text<UnloadEndRate>(std::string_view text) noexcept;
template <>
DisplayUnit enum_from_text<DisplayUnit>(std::string_view text) noexcept;
template <>
DisplayStepResolution enum_from_text<DisplayStepResolution>(std::string_view text) noexcept;
template <>
JoystickType enum_from_text<JoystickType>(std::string_view text) noexcept;
template <>
LoadcellType enum_from_text<LoadcellType>(std::string_view text) noexcept;
template <>
SteerlockRequestedState enum_from_text<SteerlockRequestedState>(std::string_view text) noexcept;

// ---- operations on single enumerations ------------------------------------------------------------

// -1 and 1 give their directions; any other byte logs "Unknown WheelDirection: {}" and gives 1.
WheelDirection wheel_direction_from_i8(std::int8_t value);

// True when a's code is at least b's.
constexpr bool above(ConfidenceLevel a, ConfidenceLevel b) noexcept { return enum_code(a) >= enum_code(b); }

// The confidence as a fraction (45 gives 0.45).
constexpr float decimal(ConfidenceLevel level) noexcept { return static_cast<float>(enum_code(level)) / 100.0F; }

// The largest of 70, 45, 25, 16, 11, 9 and 2 that does not exceed the percentage; 0 below 2.
constexpr ConfidenceLevel parse_confidence_level(std::uint32_t percentage) noexcept {
  constexpr std::array kDescending = {ConfidenceLevel::Max,      ConfidenceLevel::VeryHigh, ConfidenceLevel::High,
                                      ConfidenceLevel::Moderate, ConfidenceLevel::Low,      ConfidenceLevel::VeryLow,
                                      ConfidenceLevel::Min};
  for (const auto level : kDescending) {
    if (enum_code(level) <= percentage) return level;
  }
  return ConfidenceLevel::None;
}

constexpr std::int32_t slope(WeightDelta delta) noexcept {
  switch (delta) {
    case WeightDelta::Increasing:
      return 1;
    case WeightDelta::Decreasing:
      return -1;
    case WeightDelta::Steady:
      break;
  }
  return 0;
}

constexpr bool is_displayed_as_decimal(DisplayUnit unit) noexcept {
  return unit == DisplayUnit::Tonnes || unit == DisplayUnit::CubicMetres;
}

}  // namespace vardel::utils

template <vardel::utils::DomainEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(E e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vardel::utils::variant_name(e), ctx);
  }
};
