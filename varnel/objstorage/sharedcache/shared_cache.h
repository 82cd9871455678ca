// The shared on-disk cache of remote objects: recently read pieces of remote objects kept in a
// fixed set of local files ("SHARED-CACHE-%03d", one per shard), so that repeated reads need no
// remote request. Space is managed in cache blocks with an LRU order per shard; misses are read
// from the object and written into the cache afterwards by background write tasks. Nothing of
// the mapping is stored: every Open starts empty.
//
// A block being written is invisible to readers, and a block whose write failed goes back to the
// free list, so a read never returns bytes of an incomplete write.
//
// Thread-safety: ReadAt and GetMetrics may be called concurrently; Close once, after them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "varnel/internal/base/histogram.h"
#include "varnel/internal/base/logger.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage::sharedcache {

using Metrics = SharedCacheMetrics;

class Cache {
 public:
  // block_size must be a power of 2 of at least 1024 that divides sharding_block_size; the
  // cache holds at least sharding_block_size bytes per shard.
  [[nodiscard]] static Result<std::unique_ptr<Cache>> Open(
      std::shared_ptr<vfs::FS> fs, base::Logger* logger, const std::string& dir, int64_t block_size,
      int64_t sharding_block_size, int64_t size_bytes, int num_shards);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Fills p with the object's bytes at offset, from the cache and from reader. Compaction reads
  // do not fill the cache. A read that reaches past object_size fails.
  [[nodiscard]] Error ReadAt(base::Context* ctx, DiskFileNum file_num, std::span<char> p,
                             int64_t offset, int64_t object_size, remote::ObjectReader* reader,
                             bool for_compaction);
  Metrics GetMetrics() const;
  // Stops the write tasks (queued writes are dropped) and closes the cache files.
  [[nodiscard]] Error Close();

  // Waits until every queued write has been done; for tests and benchmarks.
  void WaitForWritesForTesting();

 private:
  class Shard;
  struct WriteTask {
    DiskFileNum file_num;
    std::string p;
    int64_t offset;
  };

  Cache() = default;
  size_t ShardIndex(DiskFileNum file_num, int64_t offset) const;
  Result<size_t> Get(DiskFileNum file_num, std::span<char> p, int64_t offset);
  Error Set(DiskFileNum file_num, std::string_view p, int64_t offset);
  void StartWorkers(int n);
  void StopWorkers();
  void WorkerLoop();

  std::vector<std::unique_ptr<Shard>> shards_;
  int block_size_bits_ = 0;
  int64_t block_size_ = 0;
  int64_t sharding_block_size_ = 0;
  base::Logger* logger_ = nullptr;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;       // a task was queued, or stopping
  std::condition_variable tasks_room_cv_;  // a task was taken, or done
  std::deque<WriteTask> tasks_;
  size_t tasks_cap_ = 0;
  int tasks_running_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;

  struct Counters {
    std::atomic<int64_t> count{0}, total_reads{0}, multi_shard_reads{0}, multi_block_reads{0},
        reads_with_full_hit{0}, reads_with_partial_hit{0}, reads_with_no_hit{0}, evictions{0},
        write_back_failures{0};
    // 50 buckets from 1 ms to 10 s; queueing waits from 1 µs.
    base::ExponentialHistogram get_latency{1e6, 1e10, 50}, disk_read_latency{1e6, 1e10, 50},
        queue_put_latency{1e3, 1e10, 50}, put_latency{1e6, 1e10, 50},
        disk_write_latency{1e6, 1e10, 50};
  } m_;
};

}  // namespace varnel::objstorage::sharedcache
