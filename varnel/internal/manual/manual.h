// Counted buffers: memory of the block cache and memtable arenas whose live bytes the
// engine reports in its metrics, one counter per purpose. Counters are updated atomically
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel::manual {

// What a buffer is for. The engine uses kBlockCacheMap, kBlockCacheData and kMemTable.
enum class Purpose : uint8_t {
  kNone = 0,
  kBlockCacheMap = 1,
  kBlockCacheEntry = 2,
  kBlockCacheData = 3,
  kMemTable = 4,
};
inline constexpr size_t kNumPurposes = 5;

// A buffer of n zeroed bytes. A plain handle: the owner frees it once with Free.
class Buf {
 public:
  Buf() = default;
  uint8_t* Data() const { return data_; }
  uint64_t Len() const { return n_; }
  std::span<uint8_t> Slice() const { return std::span<uint8_t>(data_, n_); }

 private:
  friend Buf New(Purpose, uint64_t);
  friend void Free(Purpose, Buf);
  Buf(uint8_t* d, uint64_t n) : data_(d), n_(n) {}
  uint8_t* data_ = nullptr;
  uint64_t n_ = 0;
};

// n == 0 gives an empty buffer and counts nothing.
Buf New(Purpose purpose, uint64_t n);
// REQUIRES: purpose is the one b was allocated with.
void Free(Purpose purpose, Buf b);

// Counts n bytes allocated or freed elsewhere for purpose, for buffers that live inside a larger
// allocation of their owner (a cached block with its header).
void RecordAlloc(Purpose purpose, uint64_t n);
void RecordFree(Purpose purpose, uint64_t n);

struct Metrics {
  std::array<uint64_t, kNumPurposes> in_use_bytes{};
};
Metrics GetMetrics();

}  // namespace varnel::manual
