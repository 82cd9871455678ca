// Sleeping on a 32-bit word, for the few structures whose waiters must sleep without the
// spinning and yielding that the library's atomic wait does first, and that wake exactly the
// waiters they choose.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace platform::sync {

// Blocks while *word == expected; may return spuriously, so callers loop on their predicate.
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Wakes up to n waiters of word. The word's memory need not be alive any more: the kernel only
// uses its address, and a waiter that finds it reused sees its predicate unchanged and sleeps
// again.
inline void FutexWake(std::atomic<uint32_t>* word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

inline void FutexWakeAll(std::atomic<uint32_t>* word) { FutexWake(word, INT_MAX); }

}  // namespace platform::sync
