#pragma once

// ChangeTracker<T>: tells whether a value differs from the one seen last time.
//
//   ChangeTracker<std::vector<bool>> online;
//   if (online.changed(current)) publish(current);
//
// The first call after construction or reset() is always a change. T needs == and copying; the
// value is copied only when it changed. Belongs to one task.

#include <optional>

namespace vardel::utils {

template <class T>
class ChangeTracker {
 public:
  ChangeTracker() = default;

  // False when `value` equals the last value kept; otherwise keeps a copy of it and returns true.
  bool changed(const T& value) {
    if (last_ && *last_ == value) return false;
    last_ = value;
    return true;
  }

  // Forgets the last value, so that the next changed() is true.
  void reset() noexcept { last_.reset(); }

  const std::optional<T>& last() const noexcept { return last_; }

 private:
  std::optional<T> last_;
};

}  // namespace vardel::utils
