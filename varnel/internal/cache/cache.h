// The block cache: blocks of table and blob files kept in memory so that repeated reads need no
// disk access and no decompression.
//
// One Cache is bounded in bytes and split into shards, each running the CLOCK-Pro replacement
// policy, with concurrent misses of one block read once. One cache may serve several stores:
// every store takes its own Handle, whose non-zero id is part of every key (id, file number,
// offset), so stores never see each other's blocks.
//
// Ownership: a Cache is reference counted (Ref/Unref, 1 at creation); the last Unref frees every
// shard and the cache itself. Each Handle holds one reference until Close. Values handed out by
// lookups carry one reference for the caller (see value.h).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/cache/block_map.h"
#include "varnel/internal/cache/value.h"

namespace varnel::cache {

class Shard;
struct ReadEntry;
class Handle;

// "%d/%d/%d": id, file number, offset.
std::string String(const Key& k);

struct Metrics {
  int64_t size = 0;   // bytes of resident blocks
  int64_t count = 0;  // entries in the shards' maps, test entries included
  int64_t hits = 0;
  int64_t misses = 0;
};

// The shard count New uses for a cache of size bytes in a process that may use procs
// processors at once: 4 per processor, but 4 when each shard would hold less than 4 MiB.
int ShardCountFor(int64_t size, int procs);

class Cache {
 public:
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A cache of size bytes with ShardCountFor(size, processors of this process) shards, holding
  // one reference.
  static Cache* New(int64_t size);
  // REQUIRES: shards > 0. Each shard gets size / shards bytes; the remainder is unused. time
  // measures how long failed reads took; it outlives the cache.
  static Cache* NewWithShards(
      int64_t size, int shards,
      platform::sync::TimeSource* time = platform::sync::TimeSource::Real());

  void Ref();
  // The last reference frees every shard, releasing all cached values, and the cache.
  void Unref();

  // A handle with a new id (the first is 1); it holds a reference on the cache until Close.
  Handle NewHandle();

  // Lends ceil(n / shards) bytes of every shard's capacity (evicting at once if needed) until
  // the returned function is called; calling it twice panics. The reservation holds a
  // reference on the cache until then.
  [[nodiscard]] std::function<void()> Reserve(int64_t n);

  cache::Metrics Metrics() const;
  int64_t MaxSize() const { return max_size_; }
  // Bytes of resident blocks.
  int64_t Size() const;
  int NumShards() const { return num_shards_; }

  // The shard of a key: a multiply-and-shift of the key hash.
  Shard& ShardOf(const Key& k) const;
  Shard& ShardAt(int i) const;

 private:
  Cache(int64_t size, int shards, platform::sync::TimeSource* time);
  ~Cache();

  std::atomic<int64_t> refs_{1};
  const int64_t max_size_;
  std::atomic<uint64_t> id_alloc_{0};
  const int num_shards_;
  Shard* shards_;
};

// The outcome of Handle::GetWithReadHandle.
class ReadHandle {
 public:
  ReadHandle() = default;
  ReadHandle(ReadHandle&& o) noexcept : entry_(std::exchange(o.entry_, nullptr)) {}
  ReadHandle& operator=(ReadHandle&& o) noexcept {
    entry_ = std::exchange(o.entry_, nullptr);
    return *this;
  }

  // Whether the holder has the permission to read the block. It must then call exactly one of
  // SetReadValue and SetReadError.
  bool Valid() const { return entry_ != nullptr; }

  // Caches the block and hands it to every waiter. REQUIRES: v holds exactly one reference, the
  // caller's, which the caller keeps.
  void SetReadValue(Value* v);
  // Gives the turn to read to one waiter, if any. The error is not kept.
  void SetReadError(const platform::Error& err);

 private:
  friend class Handle;
  explicit ReadHandle(ReadEntry* e) : entry_(e) {}
  ReadEntry* entry_ = nullptr;
};

struct ReadResult {
  // The block, with one reference for the caller; nullptr when the caller is to read it or the
  // wait ended with an error.
  Value* value = nullptr;
  // Valid when the caller holds the permission to read.
  ReadHandle read_handle;
  // Time other participants spent in failed reads of this block.
  std::chrono::nanoseconds error_duration{0};
  bool cache_hit = false;
  // The context's error when it ended the wait.
  platform::Error err;
};

// One store's view of the cache. Movable, not copyable; destruction closes it.
class Handle {
 public:
  Handle() = default;
  Handle(Handle&& o) noexcept
      : cache_(std::exchange(o.cache_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  Handle& operator=(Handle&& o) noexcept;
  ~Handle() { Close(); }

  cache::Cache* Cache() const { return cache_; }
  HandleID ID() const { return id_; }

  // The block with one reference for the caller, or nullptr.
  Value* Get(base::DiskFileNum file_num, uint64_t offset);
  // The lookup that coalesces concurrent misses: exactly one participant at a time gets the
  // permission to read, the others wait for its value (or its failure). ctx may be nullptr.
  // tail_hint: the block's likely length in the cache, whose last line a hit starts fetching
  // (0: none).
  ReadResult GetWithReadHandle(base::Context* ctx, base::DiskFileNum file_num, uint64_t offset,
                               size_t tail_hint = 0);
  // Inserts or replaces the block. REQUIRES: v holds exactly one reference, the caller's, which
  // the caller keeps; the cache takes its own. A block larger than its shard is not cached.
  void Set(base::DiskFileNum file_num, uint64_t offset, Value* v);
  void Delete(base::DiskFileNum file_num, uint64_t offset);
  // Drops every block of this handle's file from every shard.
  void EvictFile(base::DiskFileNum file_num);

  // Drops the cache reference. Idempotent.
  void Close();

 private:
  friend class Cache;
  Handle(cache::Cache* c, HandleID id) : cache_(c), id_(id) {}
  Key MakeKey(base::DiskFileNum file_num, uint64_t offset) const;

  cache::Cache* cache_ = nullptr;
  HandleID id_ = 0;
};

}  // namespace varnel::cache
