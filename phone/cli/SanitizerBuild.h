// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// runtimes keep shadow memory and quarantine in a process's anonymous memory
// (ThreadSanitizer alone: 18 MiB at rest). A compile-time fact, the same for
// every translation unit of one build.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVELWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVELWICK_SANITIZED 1
#endif
#endif

#ifdef RAVELWICK_SANITIZED
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
