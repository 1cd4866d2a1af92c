// labels: unit
// own program: compiled with the sanitizers' checks, as the code under test is (test code is not)
// Undefined behaviour must stop a sanitized test and say where. The ci preset turns UBSan's checks
// into trap instructions, which say nothing by themselves: AddressSanitizer reports the trap with
// its stack only with handle_sigill, which CTest sets for every test (and the processes it starts).
// A use of memory freed a few MiB of frees ago must be reported too, with the stacks of its allocation
// and its free deep enough to reach the code that made them: the check a smaller quarantine or a
// shorter malloc context in the tests' ASAN_OPTIONS (to save their CPU) must keep.
// Built without the sanitizers, there is nothing to check.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>

#include "vardel_shared/asan_checks.hpp"

namespace {

// Out of line, with its operands read at run time: the overflow happens in a frame of its own.
[[gnu::noinline, maybe_unused]] int sanitized_add(int a, int b) { return a + b; }

TEST(SanitizerReport, SignedOverflowStopsTheProcessAndNamesItsLine) {
#if !defined(VARDEL_ASAN_CHECKS)
  GTEST_SKIP() << "not a sanitized build";
#else
  volatile int big = INT_MAX;
  // UBSan's own message names the file first; a trap's report names it in the stack.
  EXPECT_DEATH((void)sanitized_add(big, 1),
               "sanitizer_report_test\\.cpp:[0-9]+:[0-9]+: runtime error: signed integer overflow"
               "|AddressSanitizer: ILL .*sanitizer_report_test\\.cpp:[0-9]+")
      << "a trap is reported only with ASAN_OPTIONS=handle_sigill=1 (CTest sets it)";
#endif
}

// A block freed in a frame of its own, a few calls below the test, as a program frees what it held.
[[gnu::noinline, maybe_unused]] char* freed_block() {
  char* block = new char[64];
  delete[] block;
  return block;
}
[[gnu::noinline, maybe_unused]] char* freed_two_calls_down() { return freed_block(); }
[[gnu::noinline, maybe_unused]] char* freed_three_calls_down() { return freed_two_calls_down(); }

TEST(SanitizerReport, UseAfterFreeSeveralMegabytesOfFreesLaterIsReportedWithBothStacks) {
#if !defined(VARDEL_ASAN_CHECKS)
  GTEST_SKIP() << "not a sanitized build";
#else
  EXPECT_DEATH(
      {
        char* stale = freed_three_calls_down();
        // 8 MiB freed since, in blocks of the usual sizes: what a busy program frees between the
        // release of an object and a late read through a pointer that outlived it.
        for (std::size_t size = 64; size <= 64 * 1024; size *= 4) {
          for (std::size_t freed = 0; freed < 2 * 1024 * 1024; freed += size) {
            char* volatile other = new char[size];
            delete[] other;
          }
        }
        volatile char read = stale[0];
        (void)read;
      },
      "heap-use-after-free"
      ".*freed by thread T0 here:.*freed_block.*freed_two_calls_down.*freed_three_calls_down"
      ".*previously allocated by thread T0 here:.*freed_block.*freed_two_calls_down.*freed_three_calls_down")
      << "the quarantine must hold a block through several MiB of later frees, the stacks reach its callers";
#endif
}

}  // namespace
