#include "varnel/internal/arenaskl/arena.h"

#include <algorithm>

namespace varnel::arenaskl {

const platform::Error& ErrArenaFull() {
  static const platform::Error err =
      platform::errors::New("allocation failed because arena is full");
  return err;
}

Arena::Arena(std::span<uint8_t> buf)
    : buf_(buf.data()), len_(std::min<uint64_t>(buf.size(), kMaxSize)) {
  if (reinterpret_cast<uintptr_t>(buf_) % kAlign != 0) {
    platform::Panicf("arena buffer is not %u-byte aligned", kAlign);
  }
}

uint32_t Arena::Size() const {
  // Relaxed: a statistic; it orders nothing.
  return static_cast<uint32_t>(std::min<uint64_t>(n_.load(std::memory_order_relaxed), kMaxSize));
}

platform::Result<uint32_t> Arena::Alloc(uint32_t size, uint32_t overflow) {
  // The early check keeps a full arena's counter from wrapping under endless retries.
  if (n_.load(std::memory_order_relaxed) > len_) return platform::Unexpected(ErrArenaFull());
  // Relaxed: the counter only hands out disjoint ranges; the bytes are published to readers
  // by the skiplist's release stores, not through the counter.
  const uint64_t padded = uint64_t{size} + kAlign - 1;
  const uint64_t old = n_.fetch_add(padded, std::memory_order_relaxed);
  if (old + padded + overflow > len_) return platform::Unexpected(ErrArenaFull());
  return static_cast<uint32_t>((old + kAlign - 1) & ~uint64_t{kAlign - 1});
}

}  // namespace varnel::arenaskl
