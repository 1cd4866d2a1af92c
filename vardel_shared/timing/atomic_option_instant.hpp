#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vardel::utils {

// An instant that may be absent, shared between two threads without a lock: one 64-bit atomic word
// holds the nanoseconds from `base` (the creation instant) to the stored instant, all bits set
// meaning "empty". The SPI thread publishes its last events here for the runtime thread to read.
class AtomicOptionInstant {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // The word that stands for "nothing stored yet".
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  // base = now (monotonic clock), nothing stored.
  AtomicOptionInstant() noexcept;
  // A given base: for callers that keep their own time line (a test clock).
  explicit AtomicOptionInstant(Instant base) noexcept;

  AtomicOptionInstant(const AtomicOptionInstant&) = delete;
  AtomicOptionInstant& operator=(const AtomicOptionInstant&) = delete;

  // Nothing when nothing was stored, else base plus the stored offset. A release or acq_rel
  // ordering makes no sense for a load and stops the program.
  std::optional<Instant> load(std::memory_order order) const noexcept;

  // Stores the instant; one earlier than base is stored as base. An acquire, consume or acq_rel
  // ordering makes no sense for a store and stops the program.
  void store(Instant instant, std::memory_order order) noexcept;

  Instant base() const noexcept { return base_; }

 private:
  Instant base_;
  std::atomic<std::uint64_t> value_{kEmpty};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace vardel::utils
