// Which sanitizer this program is built with (gcc names them with macros,
// clang with __has_feature).
#pragma once

#if defined(__has_feature)
#define ORVAN_HAS_FEATURE(x) __has_feature(x)
#else
#define ORVAN_HAS_FEATURE(x) 0
#endif

namespace orvan::test {

#if defined(__SANITIZE_ADDRESS__) || ORVAN_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || ORVAN_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace orvan::test
