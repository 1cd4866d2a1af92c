/*
 * Looks each key up without building a string first and rewrites its entry only on a difference.
 */
#include "timing/multi_change_tracker.hpp"

namespace vardel::utils {

bool MultiChangeTracker::changed(std::string_view key, std::optional<std::string_view> value) {
  const auto it = last_.find(key);
  if (it == last_.end()) {
    last_.emplace(std::string(key), value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    return true;
  }
  auto& kept = it->second;
  // Two absent values are equal; checking presence first keeps *kept from being read when empty.
  if (kept.has_value() == value.has_value() && (!value || *kept == *value)) return false;
  if (value) {
    kept.emplace(*value);
  } else {
    kept.reset();
  }
  return true;
}

}  // namespace vardel::utils
