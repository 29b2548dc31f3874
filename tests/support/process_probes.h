#pragma once

// What a test can see of its own process through /proc, and a wait for what it expects to see.

#include <chrono>
#include <functional>
#include <string_view>

// 1 in a ThreadSanitizer build, whose shadow memory a test of this process's own memory would
// measure too.
#if defined(__SANITIZE_THREAD__)  // GCC
#define TESSARY_THREAD_SANITIZER 1
#elif defined(__has_feature)  // clang
#if __has_feature(thread_sanitizer)
#define TESSARY_THREAD_SANITIZER 1
#endif
#endif

// The same for AddressSanitizer, whose quarantine keeps freed memory for a while, so that a peak
// measured under it holds buffers the program has released.
#if defined(__SANITIZE_ADDRESS__)  // GCC
#define TESSARY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define TESSARY_ADDRESS_SANITIZER 1
#endif
#endif

namespace tessary::testing {

// True when this process has no child left, reaped or not.
bool noChildLeft();

// How many threads of this process carry `name` as the kernel keeps it (at most 15 bytes).
int threadsNamed(std::string_view name);

// How many descriptors this process has open.
int openDescriptors();

// Polls `condition` every few milliseconds until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tessary::testing
