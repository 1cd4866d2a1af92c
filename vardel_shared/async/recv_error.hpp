#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace vardel::async {

// Why a channel gave no value: Empty (only from the try_ operations: nothing there yet), Closed
// (every sender is gone and everything sent has been received), Lagged (broadcast only: the receiver
// fell behind and `missed` values were overwritten before it read them; it goes on with the oldest
// value still kept).
struct RecvError {
  enum class Kind : std::uint8_t { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t missed = 0;

  static RecvError empty() noexcept { return {Kind::Empty, 0}; }
  static RecvError closed() noexcept { return {Kind::Closed, 0}; }
  static RecvError lagged(std::uint64_t missed_values) noexcept { return {Kind::Lagged, missed_values}; }

  bool is_empty() const noexcept { return kind == Kind::Empty; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }

  // "channel empty", "channel closed", "channel lagged by {missed}"
  std::string text() const {
    switch (kind) {
      case Kind::Empty:
        return "channel empty";
      case Kind::Closed:
        return "channel closed";
      case Kind::Lagged:
        return "channel lagged by " + std::to_string(missed);
    }
    return "channel error";
  }

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// A try_ result of a channel whose select value is std::optional<T> with nullopt meaning closed
// (queue, watch): the outer nullopt (not ready) when the channel was only empty.
template <class T>
std::optional<std::optional<T>> closable_select_value(std::expected<T, RecvError> value) {
  std::optional<std::optional<T>> ready;
  // emplace() builds the inner value in place: copying a disengaged optional<T> into the outer one
  // trips GCC 12's -Wmaybe-uninitialized.
  if (value) {
    ready.emplace(std::in_place, std::move(*value));
  } else if (value.error().is_closed()) {
    ready.emplace();
  }
  return ready;
}

}  // namespace vardel::async
