// Readahead that follows one reader's pattern of block reads. Point reads get none; a forward
// walk gets prefetches doubling from 64 KiB to a maximum; a read that jumps back, or further than
// one maximum past the run, starts a new run.
#pragma once

#include <atomic>
#include <cstdint>

namespace varnel::objstorage::objstorageprovider {

// 0 no readahead; 1 prefetch requests; 2 prefetch requests that give way to the operating
// system's sequential readahead once the maximum is reached.
enum class ReadaheadMode : uint8_t {
  kNoReadahead = 0,
  kFadviseRandom = 1,
  kFadviseSequential = 2,
};

// The readahead modes of a provider's read handles: the informed mode (used once a reader declares
// a compaction read) and the speculative mode (every new handle). Read and written atomically.
class ReadaheadConfig {
 public:
  ReadaheadConfig() { Set(ReadaheadMode::kFadviseSequential, ReadaheadMode::kFadviseSequential); }
  void Set(ReadaheadMode informed, ReadaheadMode speculative) {
    // Relaxed: the modes are hints; no other memory is published with them.
    value_.store(uint32_t(informed) | uint32_t(speculative) << 8, std::memory_order_relaxed);
  }
  ReadaheadMode Informed() const {
    return ReadaheadMode(value_.load(std::memory_order_relaxed) & 0xff);
  }
  ReadaheadMode Speculative() const {
    return ReadaheadMode((value_.load(std::memory_order_relaxed) >> 8) & 0xff);
  }
  uint32_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_;
};

inline constexpr int64_t kInitialReadaheadSize = 64 << 10;
inline constexpr int64_t kMaxReadaheadSize = 256 << 10;

struct ReadaheadState {
  int64_t num_reads = 0;
  int64_t max_readahead_size = kMaxReadaheadSize;
  int64_t size = kInitialReadaheadSize;
  int64_t prev_size = 0;
  int64_t limit = 0;

  explicit ReadaheadState(int64_t max_size = kMaxReadaheadSize) : max_readahead_size(max_size) {}

  // A read of n bytes at offset: the readahead size to issue, 0 for none.
  int64_t MaybeReadahead(int64_t offset, int64_t n) { return Step(offset, n, true); }
  // A block at offset served from the cache.
  int64_t RecordCacheHit(int64_t offset, int64_t n) { return Step(offset, n, false); }

 private:
  int64_t Step(int64_t offset, int64_t n, bool readahead);
};

}  // namespace varnel::objstorage::objstorageprovider
