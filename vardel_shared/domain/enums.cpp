/*
 * Proves at compile time that the generated enumeration tables are consistent, and turns setting
 * texts into variants. The check walks the domain enumerations through one visitor, so a clash
 * stops the build rather than showing up at run time. Each text conversion keeps a constant table
 * of spellings and passes it to one shared linear search along with its own fall-back. That search
 * returns the first spelling that matches, so a caller cannot tell an unknown text from one that
 * names the fall-back.
 */
#include "domain/enums.hpp"

#include "reloadable_log/log.hpp"
#include "text/ascii.hpp"

namespace vardel::utils {

// Every variant must have a name and a code of its own; checked once here rather than in each user.
namespace {
// Compares each pair of variants once. The lookups by code and by name in the header return the
// first hit, so a doubled code or name would make the later variant unreachable.
template <class E>
constexpr bool variants_are_distinct() {
  const auto& vs = EnumTraits<E>::variants;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (vs[i].name.empty()) return false;
    for (std::size_t j = i + 1; j < vs.size(); ++j) {
      if (vs[i].value == vs[j].value || vs[i].name == vs[j].name) return false;
    }
  }
  return true;
}

struct CheckAll {
  bool ok = true;
  template <class E>
  constexpr void operator()() {
    // Once false, ok stays false whatever enumerations follow.
    ok = ok && variants_are_distinct<E>();
  }
};

constexpr bool all_distinct() {
  CheckAll check;
  // Passed as an lvalue, so the visitor updates this object and not a copy; the result is read
  // from it below.
  for_each_domain_enum(check);
  return check.ok;
}
static_assert(all_distinct(), "two variants of one enumeration share a code or a name");
// Adding or removing an enumeration in enums.def stops the build until this number is changed too.
static_assert(kDomainEnumCount == 40);

template <class E>
struct TextSpelling {
  std::string_view text;
  E value;
};

// The spellings are lower case; the text matches when it equals one after lower-casing (where the
// enumeration asks for it). No trimming, so " 1" matches nothing.
bool matches(std::string_view text, std::string_view spelling, bool lower_case) noexcept {
  if (!lower_case) return text == spelling;
  // Equal lengths are required before the loop, which indexes both texts with the same i.
  if (text.size() != spelling.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the incoming text is lowered, so a capital letter in a spelling would keep it from
    // matching.
    if (ascii_lower(text[i]) != spelling[i]) return false;
  }
  return true;
}

template <class E, std::size_t N>
E parse_text(std::string_view text, const std::array<TextSpelling<E>, N>& spellings, bool lower_case,
             E fallback) noexcept {
  for (const auto& s : spellings) {
    if (matches(text, s.text, lower_case)) return s.value;
  }
  return fallback;
}

}  // namespace

template <>
ConfidenceLevel enum_from_text<ConfidenceLevel>(std::string_view text) noexcept {
  using C = ConfidenceLevel;
  // The digits are exact codes, not thresholds: "44" matches nothing and gives None, whereas
  // parse_confidence_level(44) steps down to High (25).
  static constexpr auto kSpellings = std::to_array<TextSpelling<C>>({
      {"70", C::Max},
      {"max", C::Max},
      {"45", C::VeryHigh},
      {"very_high", C::VeryHigh},
      {"veryhigh", C::VeryHigh},
      {"25", C::High},
      {"high", C::High},
      {"16", C::Moderate},
      {"moderate", C::Moderate},
      {"11", C::Low},
      {"low", C::Low},
      {"9", C::VeryLow},
      {"very_low", C::VeryLow},
      {"verylow", C::VeryLow},
      {"2", C::Min},
      {"min", C::Min},
  });
  return parse_text(text, kSpellings, true, C::None);
}

template <>
UnloadEndRate enum_from_text<UnloadEndRate>(std::string_view text) noexcept {
  using U = UnloadEndRate;
  static constexpr auto kSpellings = std::to_array<TextSpelling<U>>({
      {"0", U::None},
      {"none", U::None},
      {"8", U::Slow},
      {"slow", U::Slow},
      {"24", U::Moderate},
      {"moderate", U::Moderate},
      {"40", U::Fast},
      {"fast", U::Fast},
      {"80", U::Aggressive},
      {"aggressive", U::Aggressive},
  });
  // "FAST" is lowered and gives Fast; "25" is no listed code and gives None, not the nearest rate.
  return parse_text(text, kSpellings, true, U::None);
}

template <>
DisplayUnit enum_from_text<DisplayUnit>(std::string_view text) noexcept {
  using D = DisplayUnit;
  // Code 5 has no text.
  static constexpr auto kSpellings = std::to_array<TextSpelling<D>>({
      {"0", D::Kilograms},
      {"1", D::Pounds},
      {"2", D::Tonnes},
      {"3", D::Bushels},
      {"4", D::CubicMetres},
  });
  // The spellings are digits only, so lower-casing is not needed. "5" ends in the fall-back,
  // Kilograms.
  return parse_text(text, kSpellings, false, D::Kilograms);
}

template <>
DisplayStepResolution enum_from_text<DisplayStepResolution>(std::string_view text) noexcept {
  using D = DisplayStepResolution;
  static constexpr auto kSpellings = std::to_array<TextSpelling<D>>({
      {"1", D::One},
      {"10", D::Ten},
      {"20", D::Twenty},
      {"50", D::Fifty},
      {"100", D::Hundred},
  });
  // The text must be a listed step exactly: "20" gives Twenty, but "25" and "020" give One.
  return parse_text(text, kSpellings, false, D::One);
}

template <>
JoystickType enum_from_text<JoystickType>(std::string_view text) noexcept {
  using J = JoystickType;
  static constexpr auto kSpellings = std::to_array<TextSpelling<J>>({
      {"0", J::None},
      {"1", J::Physical},
      {"2", J::PhysicalAlternate},
      {"3", J::Virtual},
  });
  return parse_text(text, kSpellings, false, J::None);
}

template <>
LoadcellType enum_from_text<LoadcellType>(std::string_view text) noexcept {
  using L = LoadcellType;
  // Code 2 has no text.
  static constexpr auto kSpellings = std::to_array<TextSpelling<L>>({
      {"0", L::CanOpen},
      {"canopen", L::CanOpen},
      {"1", L::J1939},
      {"j1939", L::J1939},
  });
  // "2" gives CanOpen, the same as an unknown text.
  return parse_text(text, kSpellings, true, L::CanOpen);
}

template <>
SteerlockRequestedState enum_from_text<SteerlockRequestedState>(std::string_view text) noexcept {
  using S = SteerlockRequestedState;
  // Each variant has its code, a short word and its full name without separators, so
  // "AutoRequested" matches but "auto_requested" falls back to ManualRequested.
  static constexpr auto kSpellings = std::to_array<TextSpelling<S>>({
      {"0", S::ManualRequested},
      {"manual", S::ManualRequested},
      {"manualrequested", S::ManualRequested},
      {"1", S::LockedRequested},
      {"locked", S::LockedRequested},
      {"lockedrequested", S::LockedRequested},
      {"2", S::AutoRequested},
      {"auto", S::AutoRequested},
      {"autorequested", S::AutoRequested},
  });
  return parse_text(text, kSpellings, true, S::ManualRequested);
}

WheelDirection wheel_direction_from_i8(std::int8_t value) {
  if (value == -1) return WheelDirection::Reverse;
  // Zero counts as unknown as well: it is logged and then shares the Forward return with 1.
  if (value != 1) LOG_WARN("utils::enums", "Unknown WheelDirection: {}", value);
  return WheelDirection::Forward;
}

}  // namespace vardel::utils
