// The fixed-size byte buffer that holds a memtable's skiplist nodes, keys and values. Several
// skiplists may share one arena. Space is only ever handed out, never given back: the memory
// returns to its owner with the whole arena.
//
// Thread-safety: Alloc may be called concurrently from any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/errors/errors.h"

namespace varnel::arenaskl {

// "allocation failed because arena is full": the memtable is full.
const platform::Error& ErrArenaFull();

class Arena {
 public:
  // Every position inside an arena is a u32 offset, so a longer buffer is cut to this length.
  static constexpr uint64_t kMaxSize = UINT32_MAX;

  // An arena over buf (not owned: the caller keeps it alive and unchanged while the arena and
  // its skiplists are in use). REQUIRES: buf.data() is 4-byte aligned.
  explicit Arena(std::span<uint8_t> buf);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Bytes handed out so far, refused allocations included, clamped to kMaxSize.
  uint32_t Size() const;
  uint32_t Capacity() const { return static_cast<uint32_t>(len_); }

  // Reserves size bytes at a 4-byte-aligned offset, refusing unless size + overflow bytes
  // would fit. A refused allocation still advances the counter by its padded size.
  platform::Result<uint32_t> Alloc(uint32_t size, uint32_t overflow);

  uint8_t* At(uint32_t offset) const { return buf_ + offset; }
  // Offset of p. REQUIRES: p points into the arena (or is null, giving 0).
  uint32_t OffsetOf(const void* p) const {
    return p == nullptr ? 0 : static_cast<uint32_t>(static_cast<const uint8_t*>(p) - buf_);
  }

 private:
  static constexpr uint32_t kAlign = 4;
  // Starts at 1 so that offset 0 is never handed out and can stand for "no node".
  std::atomic<uint64_t> n_{1};
  uint8_t* buf_;
  uint64_t len_;
};

}  // namespace varnel::arenaskl
