#pragma once

// Parameter definitions: a parameter is one Redis key (its name) holding the JSON text of a typed
// value. Parameter<T> fixes the name, the value type T and the persistence; ParameterRaw is the
// type-erased view that generic code (watchers, the catalogue) handles. The catalogue
// (catalogue.def) defines one constant per parameter in vardel::parameter_store::params and the
// sorted table PARAMETER_CATALOGUE that lookup_parameter searches.
//
// Value encoding (encode/decode): bool, i32 and u32 as JSON literals; f32 in the shortest form that
// reads back to the same f32, NaN and infinities as null (and null reads back as NaN, for single
// values and list elements alike); text as a JSON string; lists as arrays; enumerations by their
// name or code form (domain/enums.hpp); farm records as their objects (domain/farm_objects.hpp).
// Decoding takes the whole text as one value: text after it is an error.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/enums.hpp"
#include "domain/farm_objects.hpp"
#include "formats/json.hpp"

namespace vardel::parameter_store {

enum class Persistence : std::uint8_t {
  Live = 0,             // a write has no effect beyond the write
  Stored = 1,           // every write is also passed to the stored-parameter hook
  Microcontroller = 2,  // defined; no parameter has it
};

constexpr std::string_view persistence_name(Persistence p) noexcept {
  switch (p) {
    case Persistence::Live:
      return "Live";
    case Persistence::Stored:
      return "Stored";
    case Persistence::Microcontroller:
      return "Microcontroller";
  }
  return "Live";
}

// ---- value type names (shown in debug texts only) -----------------------------------------------

template <class T>
struct ValueTypeName;

template <>
struct ValueTypeName<bool> {
  static constexpr std::string_view value = "bool";
};
template <>
struct ValueTypeName<float> {
  static constexpr std::string_view value = "f32";
};
template <>
struct ValueTypeName<std::int32_t> {
  static constexpr std::string_view value = "i32";
};
template <>
struct ValueTypeName<std::uint32_t> {
  static constexpr std::string_view value = "u32";
};
template <>
struct ValueTypeName<std::string> {
  static constexpr std::string_view value = "text";
};
template <utils::DomainEnum E>
struct ValueTypeName<E> {
  static constexpr std::string_view value = utils::EnumTraits<E>::name;
};
template <class T>
requires requires { T::kTypeName; }
struct ValueTypeName<T> {
  static constexpr std::string_view value = T::kTypeName;
};
template <class T>
struct ValueTypeName<std::vector<T>> {
 private:
  static constexpr std::string_view kPrefix = "list<";
  static constexpr std::string_view kInner = ValueTypeName<T>::value;
  static constexpr auto kStorage = [] {
    std::array<char, kPrefix.size() + kInner.size() + 1> text{};
    auto out = std::copy(kPrefix.begin(), kPrefix.end(), text.begin());
    out = std::copy(kInner.begin(), kInner.end(), out);
    *out = '>';
    return text;
  }();

 public:
  static constexpr std::string_view value{kStorage.data(), kStorage.size()};
};

// ---- value encoding ---------------------------------------------------------------------------

// The JSON codec of parameter values: the shared codecs, except that an f32 (alone or in a list)
// also reads null, as NaN. Our own writers store a NaN or an infinity as null, so a reader that
// refused null would fail on every such value that a program wrote.
template <class T>
struct ParameterCodec {
  static std::expected<T, utils::JsonError> read(const utils::Json& v) { return utils::JsonCodec<T>::read(v); }
  static void write(std::string& out, const T& value) { utils::JsonCodec<T>::write(out, value); }
};

template <>
struct ParameterCodec<float> {
  static std::expected<float, utils::JsonError> read(const utils::Json& v) {
    if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
    return utils::JsonCodec<float>::read(v);
  }
  static void write(std::string& out, float value) { utils::append_f32(out, value); }
};

template <>
struct ParameterCodec<std::vector<float>> {
  static std::expected<std::vector<float>, utils::JsonError> read(const utils::Json& v) {
    if (!v.is_array()) return std::unexpected(utils::json_errors::invalid_type(v, "a sequence"));
    std::vector<float> result;
    result.reserve(v.size());
    std::size_t index = 0;
    for (const auto& element : v) {
      auto item = ParameterCodec<float>::read(element);
      if (!item) return std::unexpected(std::move(item.error()).at_index(index));
      result.push_back(*item);
      ++index;
    }
    return result;
  }
  static void write(std::string& out, const std::vector<float>& value) {
    utils::JsonCodec<std::vector<float>>::write(out, value);
  }
};

// ---- definitions --------------------------------------------------------------------------------

// The type-erased view of a parameter. Two views are equal exactly when their names are equal
// (byte for byte); persistence and type are not compared.
class ParameterRaw {
 public:
  constexpr ParameterRaw(std::string_view name, Persistence persistence, std::string_view type_name) noexcept
      : name_(name), persistence_(persistence), type_name_(type_name) {}

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr Persistence persistence() const noexcept { return persistence_; }
  constexpr std::string_view type_name() const noexcept { return type_name_; }

  // Parameter { name: "MCU_RESET", persistence: Live, type_name: "bool" }
  std::string debug() const;

  constexpr bool operator==(const ParameterRaw& other) const noexcept { return name_ == other.name_; }

 private:
  std::string_view name_;
  Persistence persistence_;
  std::string_view type_name_;
};

// A constant definition of one parameter. The name must outlive every use (the definitions are
// program constants built from string literals).
template <class T>
class Parameter {
 public:
  using value_type = T;

  constexpr Parameter(std::string_view name, Persistence persistence) noexcept
      : name_(name), persistence_(persistence) {}

  constexpr std::string_view name() const noexcept { return name_; }
  constexpr Persistence persistence() const noexcept { return persistence_; }
  static constexpr std::string_view type_name() noexcept { return ValueTypeName<T>::value; }
  constexpr ParameterRaw raw() const noexcept { return ParameterRaw(name_, persistence_, type_name()); }
  std::string debug() const { return raw().debug(); }

  // The JSON text stored under the key. Never fails (a non-finite f32 is written as null).
  static std::string encode(const T& value) {
    std::string out;
    ParameterCodec<T>::write(out, value);
    return out;
  }

  // The value in a stored text: exactly one JSON value of type T.
  static std::expected<T, utils::JsonError> decode(std::string_view text) {
    if constexpr (!std::is_same_v<T, float> && !std::is_same_v<T, std::vector<float>>) {
      return utils::from_json_text<T>(text);  // the same codec, through the shared reader's direct path
    } else {
      if constexpr (std::is_same_v<T, float>) {
        // A number, as almost every stored f32 is; null (NaN) and the errors take the way below.
        if (auto number = utils::from_json_text<float>(text)) return number;
      }
      auto tree = utils::parse_json(text);
      if (!tree) return std::unexpected(std::move(tree.error()));
      return ParameterCodec<T>::read(*tree);
    }
  }
  static std::expected<T, utils::JsonError> decode_value(const utils::Json& value) {
    return ParameterCodec<T>::read(value);
  }

  // The value as a JSON tree (what the stored-parameter hook receives); null if it cannot be built.
  static utils::Json to_json_value(const T& value) {
    auto tree = utils::parse_json(encode(value));
    return tree ? std::move(*tree) : utils::Json(nullptr);
  }

  template <class U>
  constexpr bool operator==(const Parameter<U>& other) const noexcept {
    return name_ == other.name();
  }
  constexpr bool operator==(const ParameterRaw& other) const noexcept { return name_ == other.name(); }

 private:
  std::string_view name_;
  Persistence persistence_;
};

// ---- the catalogue --------------------------------------------------------------------------------

// One constant per parameter, named after it: params::FOLD_ANGLE_MAX is a Parameter<float>.
namespace params {
#define VARDEL_PARAMETER(Name, Type, Persist) inline constexpr Parameter<Type> Name{#Name, Persistence::Persist};
#include "parameter_store/catalogue.def"
#undef VARDEL_PARAMETER
}  // namespace params

inline constexpr std::size_t kCatalogueSize = 0
#define VARDEL_PARAMETER(Name, Type, Persist) +1
#include "parameter_store/catalogue.def"
#undef VARDEL_PARAMETER
    ;

namespace catalogue_detail {
constexpr std::array<ParameterRaw, kCatalogueSize> sorted_catalogue() {
  std::array<ParameterRaw, kCatalogueSize> table{
#define VARDEL_PARAMETER(Name, Type, Persist) params::Name.raw(),
#include "parameter_store/catalogue.def"
#undef VARDEL_PARAMETER
  };
  std::ranges::sort(table, {}, &ParameterRaw::name);
  return table;
}
}  // namespace catalogue_detail

// Every parameter's view, sorted by name (byte order), names unique.
inline constexpr std::array<ParameterRaw, kCatalogueSize> PARAMETER_CATALOGUE = catalogue_detail::sorted_catalogue();

// The catalogue's view of the parameter named exactly `key` (no case folding, no trimming, no
// prefix match), or nothing. Pure, allocation-free, callable from any thread.
std::optional<ParameterRaw> lookup_parameter(std::string_view key) noexcept;

}  // namespace vardel::parameter_store
