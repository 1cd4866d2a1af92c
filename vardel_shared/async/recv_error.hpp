#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vardel::async
