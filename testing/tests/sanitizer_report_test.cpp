// labels: unit
// own program: compiled with the sanitizers' checks, as the code under test is (test code is not)
// Undefined behaviour must stop a sanitized test and say where. The ci preset turns UBSan's checks
// into trap instructions, which say nothing by themselves: AddressSanitizer reports the trap with
// its stack only with handle_sigill, which CTest sets for every test (and the processes it starts).
// Built without the sanitizers, there is nothing to check.
#include <gtest/gtest.h>

#include <climits>

namespace {

// Out of line, with its operands read at run time: the overflow happens in a frame of its own.
[[gnu::noinline, maybe_unused]] int sanitized_add(int a, int b) { return a + b; }

TEST(SanitizerReport, SignedOverflowStopsTheProcessAndNamesItsLine) {
#if !defined(__SANITIZE_ADDRESS__)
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

}  // namespace
