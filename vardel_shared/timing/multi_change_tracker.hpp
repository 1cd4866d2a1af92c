#pragma once

// MultiChangeTracker: a ChangeTracker per key, for optional text values (an absent value is a value
// of its own: a change from text to absent, or back, counts).
//
//   if (tracker.changed("WEIGHT_EMA", value_text)) write_line(...);
//
// The key and value are copied only when they changed. Belongs to one task.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vardel::utils {

class MultiChangeTracker {
 public:
  MultiChangeTracker() = default;

  // True (and the value is kept) when `key` is new or its kept value differs from `value`.
  bool changed(std::string_view key, std::optional<std::string_view> value);

  std::size_t size() const noexcept { return last_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> last_;
};

}  // namespace vardel::utils
