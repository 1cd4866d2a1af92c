#pragma once

// UntilClosed: a select source over one whose value is std::optional<V> with nullopt for "closed"
// (a parameter-store watcher handle, a receiver), that gives the values and, once the inner source
// has reported closure, is never ready again. A closed source is then left out of the wait instead
// of winning every select (and being polled) over and over.
//
//   async::UntilClosed settings(*watch);
//   auto r = co_await async::select(async::SelectPolicy::FixedPriority, settings, runner);
//   case 0: use(std::get<0>(r));   // V, never "closed"

#include <optional>
#include <utility>

#include "async/waiter.hpp"

namespace vardel::async {

template <class Source>
class UntilClosed {
 public:
  explicit UntilClosed(Source& source) : source_(source) {}

  using select_value = typename Source::select_value::value_type;
  std::optional<select_value> select_poll() {
    if (closed_) return std::nullopt;
    auto got = source_.select_poll();
    if (!got) return std::nullopt;
    if (!*got) {
      closed_ = true;
      return std::nullopt;
    }
    return std::move(**got);
  }
  std::optional<Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(Waiter& waiter) {
    if (closed_) return;
    source_.select_attach(waiter);
    attached_ = true;
  }
  void select_detach() noexcept {
    if (attached_) source_.select_detach();
    attached_ = false;
  }

 private:
  Source& source_;
  bool closed_ = false;
  bool attached_ = false;
};

}  // namespace vardel::async
