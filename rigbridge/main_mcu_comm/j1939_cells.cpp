/*
 * Keeps a map of serial to address for publishing beside a serial-sorted list that remembers who
 * answered. An answer refreshes both, while an aging tick clears the answered marks and drops
 * unmarked cells from the map only.
 */
#include "rigbridge/main_mcu_comm/j1939_cells.hpp"

#include <algorithm>
#include <cstddef>

namespace vardel::rigbridge::main_mcu_comm {

void J1939Cells::answered(std::uint32_t serial, std::uint8_t address) {
  known_[serial] = address;
  const auto heard = ++answers_;
  auto at = std::lower_bound(seen_.begin(), seen_.end(), serial,
                             [](const Seen& entry, std::uint32_t key) { return entry.serial < key; });
  if (at != seen_.end() && at->serial == serial) {
    at->answered = true;
    at->heard = heard;
    return;
  }
  // Positions, not iterators, across the erase: it invalidates every iterator from the erased
  // entry on, `at` among them.
  auto place = static_cast<std::size_t>(at - seen_.begin());
  if (seen_.size() >= kMaxJ1939Cells) {
    const auto oldest = static_cast<std::size_t>(
        std::min_element(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) { return a.heard < b.heard; }) -
        seen_.begin());
    // The evicted cell leaves the map too, or the map could outgrow the list.
    known_.erase(seen_[oldest].serial);
    seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(oldest));
    // Erasing an entry ahead of the insertion place shifts it: with place 10 and oldest 3, the new
    // entry belongs at 9.
    if (oldest < place) --place;
  }
  seen_.insert(seen_.begin() + static_cast<std::ptrdiff_t>(place), Seen{.serial = serial, .answered = true, .heard = heard});
}

bool J1939Cells::age() {
  bool stale = false;
  for (Seen& entry : seen_) {
    if (entry.answered) {
      entry.answered = false;
      continue;
    }
    known_.erase(entry.serial);
    stale = true;
  }
  return stale;
}

}  // namespace vardel::rigbridge::main_mcu_comm
