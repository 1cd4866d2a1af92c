#include "timing/atomic_option_instant.hpp"

#include <cstdio>
#include <cstdlib>

namespace vardel::utils {

namespace {

[[noreturn]] void stop_program(const char* message) noexcept {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

AtomicOptionInstant::AtomicOptionInstant() noexcept : base_(Clock::now()) {}

AtomicOptionInstant::AtomicOptionInstant(Instant base) noexcept : base_(base) {}

std::optional<AtomicOptionInstant::Instant> AtomicOptionInstant::load(std::memory_order order) const noexcept {
  if (order == std::memory_order_release || order == std::memory_order_acq_rel) {
    stop_program("AtomicOptionInstant::load: there is no such thing as a release load");
  }
  const std::uint64_t offset = value_.load(order);
  if (offset == kEmpty) {
    return std::nullopt;
  }
  // A stored offset came from a non-negative difference of two instants, so it fits the duration.
  return base_ + Clock::duration(static_cast<Clock::duration::rep>(offset));
}

void AtomicOptionInstant::store(Instant instant, std::memory_order order) noexcept {
  if (order == std::memory_order_acquire || order == std::memory_order_consume || order == std::memory_order_acq_rel) {
    stop_program("AtomicOptionInstant::store: there is no such thing as an acquire store");
  }
  std::uint64_t offset = 0;
  if (instant > base_) {
    // Both instants are signed 64-bit nanosecond counts; the difference fits in 64 unsigned bits.
    offset = static_cast<std::uint64_t>(instant.time_since_epoch().count()) -
             static_cast<std::uint64_t>(base_.time_since_epoch().count());
  }
  if (offset >= kEmpty) {
    stop_program("AtomicOptionInstant cannot store values more than 584 years since construction!");
  }
  value_.store(offset, order);
}

}  // namespace vardel::utils
