#pragma once

// VARDEL_ASAN_CHECKS is defined when this unit is compiled with AddressSanitizer's checks. GCC says
// so by __SANITIZE_ADDRESS__, clang 16 only by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VARDEL_ASAN_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARDEL_ASAN_CHECKS 1
#endif
#endif
