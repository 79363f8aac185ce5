#pragma once
// KOVA_ASAN is defined when AddressSanitizer instruments the build (GCC spells
// the check one way, clang another).
#if defined(__SANITIZE_ADDRESS__)
#define KOVA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_ASAN 1
#endif
#endif
