#pragma once

// Peak heap use of a piece of code, for the memory bounds of the input readers:
//
//   vardel::testing::HeapPeak peak;          // starts measuring from the bytes in use now
//   auto tree = parse_json(text);
//   EXPECT_LT(peak.peak_bytes(), 64u << 20);  // the most that was in use at once, above the start
//
// It counts every C++ allocation (operator new/delete, which std containers, std::string and the
// JSON library use) by replacing the global operators. Include this header in exactly one source
// file of a test program (each test program is one file), and only in test programs.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vardel::testing::heap_peak_detail {
inline std::atomic<std::size_t> in_use{0};
inline std::atomic<std::size_t> peak{0};

// Each block carries its size in front, so that delete knows what it gives back.
inline constexpr std::size_t kHeader = alignof(std::max_align_t);

inline void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kHeader;
}

inline void release(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  in_use.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}
}  // namespace vardel::testing::heap_peak_detail

void* operator new(std::size_t size) { return vardel::testing::heap_peak_detail::allocate(size); }
void* operator new[](std::size_t size) { return vardel::testing::heap_peak_detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vardel::testing::heap_peak_detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vardel::testing::heap_peak_detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { vardel::testing::heap_peak_detail::release(p); }
void operator delete[](void* p) noexcept { vardel::testing::heap_peak_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { vardel::testing::heap_peak_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { vardel::testing::heap_peak_detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vardel::testing::heap_peak_detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vardel::testing::heap_peak_detail::release(p); }

namespace vardel::testing {

class HeapPeak {
 public:
  HeapPeak() noexcept : start_(heap_peak_detail::in_use.load()) { heap_peak_detail::peak.store(start_); }
  // The most bytes in use at once since construction, above what was in use then.
  std::size_t peak_bytes() const noexcept {
    const std::size_t p = heap_peak_detail::peak.load();
    return p > start_ ? p - start_ : 0;
  }

 private:
  std::size_t start_;
};

}  // namespace vardel::testing
