/*
 * Serves reads of remote objects from fixed-size blocks kept in local files. ReadAt asks Get,
 * which splits the range at sharding-block boundaries and hands each piece to the shard that
 * ShardIndex picks. What is missing is read from the remote reader and, outside compactions,
 * queued for the workers, which store it through Set. tasks_mu_ guards the queue and each shard
 * has a mutex for its map and lists; neither is held during file or remote I/O. Close joins the
 * workers before it closes the files.
 */
#include "varnel/objstorage/sharedcache/shared_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace varnel::objstorage::sharedcache {

namespace errors = platform::errors;

namespace {

struct LogicalBlockID {
  uint64_t file_num;
  int64_t cache_block_idx;
  bool operator==(const LogicalBlockID&) const = default;
};

using Clock = std::chrono::steady_clock;

void ObserveSince(base::ExponentialHistogram& h, Clock::time_point start) {
  h.Observe(
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
}

struct LogicalBlockIDHash {
  size_t operator()(const LogicalBlockID& id) const {
    // The multiplication spreads file numbers over the word before the index is mixed in; a bare
    // XOR would give file 1 block 2 and file 2 block 1 the same value, 3.
    return std::hash<uint64_t>()(id.file_num * 0x9e3779b97f4a7c15ull ^
                                 uint64_t(id.cache_block_idx));
  }
};

}  // namespace

// One cache file with its mapping, LRU ring and free list. File reads and writes run outside the
// mutex, guarded by the block's lock count (readers) or -1 (the writer).
class Cache::Shard {
 public:
  Shard(Cache* cache, std::unique_ptr<vfs::File> file, int64_t size_in_blocks)
      : cache_(cache), file_(std::move(file)), blocks_(size_t(size_in_blocks)) {
    for (int64_t i = 0; i < size_in_blocks; i++) {
      blocks_[size_t(i)].next = free_head_;
      free_head_ = i;
    }
  }

  Error Close() { return file_->Close(); }

  // Reads the blocks of [offset, offset + p.size()) that the shard holds, up to the first
  // missing one; returns the bytes found.
  Result<size_t> Get(uint64_t file_num, std::span<char> p, int64_t offset) {
    const int64_t bs = cache_->block_size_;
    size_t found = 0;
    bool first = true;
    int blocks_read = 0;
    while (found < p.size()) {
      int64_t idx;
      {
        std::lock_guard l(mu_);
        auto it = where_.find({file_num, (offset + int64_t(found)) >> cache_->block_size_bits_});
        // A block under write counts as missing. Stopping here keeps the result a contiguous
        // prefix, so the caller can fetch the rest with one remote read.
        if (it == where_.end() || blocks_[size_t(it->second)].lock == -1) return found;
        idx = it->second;
        // Taken under the same lock as the lookup: a count above 0 keeps Set from evicting the
        // block while its bytes are read outside the mutex.
        blocks_[size_t(idx)].lock++;
        MoveToFrontLocked(idx);
      }
      int64_t file_off = idx * bs;
      int64_t usable = bs;
      if (first) {
        // Only the first block can start in the middle. Offset 4136 with 4096-byte blocks gives
        // rem 40, so the read begins 40 bytes into the cache block and 4056 are usable.
        const int64_t rem = offset & (bs - 1);
        file_off += rem;
        usable -= rem;
        first = false;
      }
      const size_t n = std::min(size_t(usable), p.size() - found);
      const Clock::time_point start = Clock::now();
      vfs::IOResult r = file_->ReadAt(p.subspan(found, n), file_off);
      ObserveSince(cache_->m_.disk_read_latency, start);
      // Dropped before the error check, or a failed read would leave the block pinned against
      // eviction.
      DropReadLock(idx);
      if (r.err) return platform::Unexpected(r.err);
      if (++blocks_read == 2) cache_->m_.multi_block_reads.fetch_add(1, std::memory_order_relaxed);
      found += n;
    }
    return found;
  }

  // Writes p, whose offset is a multiple of the block size, block by block.
  Error Set(uint64_t file_num, std::string_view p, int64_t offset) {
    const int64_t bs = cache_->block_size_;
    for (size_t done = 0; done < p.size(); done += size_t(bs)) {
      const LogicalBlockID id{file_num, (offset + int64_t(done)) >> cache_->block_size_bits_};
      int64_t idx;
      {
        std::lock_guard l(mu_);
        // Also true while another worker is still writing this block. Two readers that miss the
        // same block queue two tasks, and the later one skips it here.
        if (where_.contains(id)) continue;
        if (free_head_ != -1) {
          idx = free_head_;
          free_head_ = blocks_[size_t(idx)].next;
          cache_->m_.count.fetch_add(1, std::memory_order_relaxed);
        } else {
          idx = -1;
          if (lru_head_ != -1) {
            // From the least recently used towards the front.
            for (int64_t b = blocks_[size_t(lru_head_)].prev;; b = blocks_[size_t(b)].prev) {
              if (blocks_[size_t(b)].lock == 0) {
                idx = b;
                break;
              }
              if (b == lru_head_) break;
            }
          }
          if (idx == -1) return errors::New("no block to evict so skipping write to cache");
          UnlinkLocked(idx);
          where_.erase(blocks_[size_t(idx)].logical);
          cache_->m_.evictions.fetch_add(1, std::memory_order_relaxed);
        }
        PushFrontLocked(idx);
        where_[id] = idx;
        blocks_[size_t(idx)].logical = id;
        // Entered in the map while marked -1: readers see a miss, other writers see the block as
        // present, and eviction passes over it until the write ends.
        blocks_[size_t(idx)].lock = -1;
      }
      const size_t n = std::min(size_t(bs), p.size() - done);
      const Clock::time_point start = Clock::now();
      vfs::IOResult r = file_->WriteAt(p.substr(done, n), idx * bs);
      ObserveSince(cache_->m_.disk_write_latency, start);
      std::lock_guard l(mu_);
      if (r.err || r.n != n) {
        // The block never becomes readable: back to the free list.
        where_.erase(id);
        UnlinkLocked(idx);
        blocks_[size_t(idx)].lock = 0;
        blocks_[size_t(idx)].next = free_head_;
        free_head_ = idx;
        // Right after an eviction too: that left count unchanged, and now the old block is gone
        // without a new one.
        cache_->m_.count.fetch_sub(1, std::memory_order_relaxed);
        return r.err ? r.err : errors::New("short write to cache");
      }
      blocks_[size_t(idx)].lock = 0;
    }
    return {};
  }

 private:
  // State of the cache block at the same index in the file. A block is in the LRU ring or on the
  // free list, so both can use next.
  struct BlockState {
    int64_t lock = 0;  // 0 idle, n > 0 read by n readers, -1 being written
    LogicalBlockID logical{0, 0};
    int64_t next = -1, prev = -1;
  };

  void DropReadLock(int64_t idx) {
    std::lock_guard l(mu_);
    blocks_[size_t(idx)].lock--;
  }
  // The LRU order is a circular list; a block that is its own next is the last one. Requires mu_
  // and a block in the ring.
  void UnlinkLocked(int64_t idx) {
    BlockState& b = blocks_[size_t(idx)];
    if (b.next == idx) {
      lru_head_ = -1;
    } else {
      blocks_[size_t(b.prev)].next = b.next;
      blocks_[size_t(b.next)].prev = b.prev;
      if (lru_head_ == idx) lru_head_ = b.next;
    }
    b.next = b.prev = -1;
  }
  // Inserts between the tail, which is head.prev, and the old head: pushing 3 onto the ring 1, 2
  // gives 3, 1, 2.
  void PushFrontLocked(int64_t idx) {
    BlockState& b = blocks_[size_t(idx)];
    if (lru_head_ == -1) {
      b.next = b.prev = idx;
    } else {
      BlockState& head = blocks_[size_t(lru_head_)];
      b.next = lru_head_;
      b.prev = head.prev;
      blocks_[size_t(head.prev)].next = idx;
      head.prev = idx;
    }
    lru_head_ = idx;
  }
  void MoveToFrontLocked(int64_t idx) {
    if (lru_head_ == idx) return;
    UnlinkLocked(idx);
    PushFrontLocked(idx);
  }

  Cache* cache_;
  std::unique_ptr<vfs::File> file_;
  // Guards where_, blocks_ and both list heads, but not file_.
  std::mutex mu_;
  std::unordered_map<LogicalBlockID, int64_t, LogicalBlockIDHash> where_;
  std::vector<BlockState> blocks_;
  // lru_head_ is the most recently used block and its prev the least; -1 means an empty list.
  int64_t lru_head_ = -1, free_head_ = -1;
};

Result<std::unique_ptr<Cache>> Cache::Open(std::shared_ptr<vfs::FS> fs, base::Logger* logger,
                                           const std::string& dir, int64_t block_size,
                                           int64_t sharding_block_size, int64_t size_bytes,
                                           int num_shards) {
  // Settings, not invariants: refused with an error rather than a stop.
  if (block_size <= 0 || !std::has_single_bit(uint64_t(block_size))) {
    return platform::Unexpected(
        errors::Newf("blockSize %lld is not a power of 2", (long long)block_size));
  }
  if (block_size < 1024 || sharding_block_size <= 0 || sharding_block_size % block_size != 0) {
    return platform::Unexpected(errors::Newf("invalid block size %lld (must divide %lld)",
                                             (long long)block_size,
                                             (long long)sharding_block_size));
  }
  if (num_shards <= 0)
    return platform::Unexpected(errors::Newf("invalid shard count %d", num_shards));
  std::unique_ptr<Cache> c(new Cache());
  c->block_size_ = block_size;
  c->block_size_bits_ = std::countr_zero(uint64_t(block_size));
  c->sharding_block_size_ = sharding_block_size;
  c->logger_ = logger;
  // Blocks per shard, rounded down. A size of 1 with 3 shards and 16384-byte sharding blocks is
  // raised to 49152, which gives each shard 4 blocks of 4096.
  const int64_t blocks =
      std::max(size_bytes, sharding_block_size * num_shards) / num_shards / block_size;
  for (int i = 0; i < num_shards; i++) {
    const std::string path = fs->PathJoin({dir, errors::Format("SHARED-CACHE-%03d", i)});
    Result<std::unique_ptr<vfs::File>> f = fs->OpenReadWrite(path, "unspecified", {});
    Error err = f ? (*f)->Preallocate(0, blocks * block_size) : f.error();
    if (err) {
      if (f) (void)(*f)->Close();
      (void)c->Close();
      return platform::Unexpected(err);
    }
    c->shards_.push_back(std::make_unique<Shard>(c.get(), std::move(*f), blocks));
  }
  // Started last: the workers use shards_ without a lock, which works because it does not change
  // again until Close has joined them.
  c->StartWorkers(4 * num_shards);
  return c;
}

// m_ is declared after workers_ and so is destroyed first; joining here keeps a worker from
// touching the counters after that.
Cache::~Cache() { StopWorkers(); }

// Neighbouring sharding blocks of a file get successive hash values, which spreads a long read
// over the shards, while the cache blocks inside one sharding block stay together.
size_t Cache::ShardIndex(DiskFileNum file_num, int64_t offset) const {
  const uint64_t h =
      uint64_t(file_num) * 1099511628211ull + uint64_t(offset / sharding_block_size_);
  return size_t(h % shards_.size());
}

Error Cache::ReadAt(base::Context* ctx, DiskFileNum file_num, std::span<char> p, int64_t offset,
                    int64_t object_size, remote::ObjectReader* reader, bool for_compaction) {
  m_.total_reads.fetch_add(1, std::memory_order_relaxed);
  if (offset >= object_size) return errors::EOF_();
  // Blocks past the object's end hold zeros, never its bytes.
  if (int64_t(p.size()) > object_size - offset) return errors::UnexpectedEOF();
  const Clock::time_point get_start = Clock::now();
  Result<size_t> found = Get(file_num, p, offset);
  ObserveSince(m_.get_latency, get_start);
  if (!found) return found.error();
  if (*found == p.size()) {
    m_.reads_with_full_hit.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  (*found > 0 ? m_.reads_with_partial_hit : m_.reads_with_no_hit)
      .fetch_add(1, std::memory_order_relaxed);
  // After a partial hit offset is on a block boundary, because Get stops only at a missing block:
  // 8000 bytes at 4136 with just the first block cached find 4056 and go on at 8192.
  p = p.subspan(*found);
  offset += int64_t(*found);
  if (for_compaction) return reader->ReadAt(ctx, p, offset);

  const int64_t start = offset & ~(block_size_ - 1);
  const int64_t skip = offset - start;
  // Widens the range to whole blocks, as Set expects: 100 bytes at 4136 give start 4096, skip 40
  // and len 4096.
  const int64_t len = (int64_t(p.size()) + skip + block_size_ - 1) & ~(block_size_ - 1);
  std::string buf(size_t(len), '\0');
  // The last block of an object may be short: for size 200000 and start 196608 only 3392 bytes are
  // read, and the rest of buf stays zero.
  const int64_t n = std::min(len, object_size - start);
  if (Error err = reader->ReadAt(ctx, std::span(buf.data(), size_t(n)), start); err) return err;
  std::memcpy(p.data(), buf.data() + skip, p.size());
  {
    const Clock::time_point queue_start = Clock::now();
    std::unique_lock l(tasks_mu_);
    tasks_room_cv_.wait(l, [&] { return stopping_ || tasks_.size() < tasks_cap_; });
    ObserveSince(m_.queue_put_latency, queue_start);
    if (stopping_) return {};
    tasks_.push_back(WriteTask{file_num, std::move(buf), start});
  }
  tasks_cv_.notify_one();
  return {};
}

Result<size_t> Cache::Get(DiskFileNum file_num, std::span<char> p, int64_t offset) {
  size_t found = 0;
  bool multi = false;
  while (found < p.size()) {
    const int64_t o = offset + int64_t(found);
    // End of the sharding block that holds o. With 16384-byte sharding blocks, 20000 bytes at
    // 10000 split into 6384 and 13616.
    const int64_t piece_end = (o / sharding_block_size_ + 1) * sharding_block_size_;
    const size_t n = std::min(p.size() - found, size_t(piece_end - o));
    if (found > 0 && !multi) {
      multi = true;
      m_.multi_shard_reads.fetch_add(1, std::memory_order_relaxed);
    }
    Result<size_t> got =
        shards_[ShardIndex(file_num, o)]->Get(uint64_t(file_num), p.subspan(found, n), o);
    if (!got) return platform::Unexpected(got.error());
    found += *got;
    // A short piece means a missing block; later pieces may be cached, but using them would leave
    // a hole in the prefix.
    if (*got < n) break;
  }
  return found;
}

// Splits like Get, so that a block is looked up in the shard it was written to.
Error Cache::Set(DiskFileNum file_num, std::string_view p, int64_t offset) {
  for (size_t done = 0; done < p.size();) {
    const int64_t o = offset + int64_t(done);
    const int64_t piece_end = (o / sharding_block_size_ + 1) * sharding_block_size_;
    const size_t n = std::min(p.size() - done, size_t(piece_end - o));
    if (Error err = shards_[ShardIndex(file_num, o)]->Set(uint64_t(file_num), p.substr(done, n), o);
        err) {
      return err;
    }
    done += n;
  }
  return {};
}

void Cache::StartWorkers(int n) {
  tasks_cap_ = size_t(4 * n);
  for (int i = 0; i < n; i++) workers_.emplace_back([this] { WorkerLoop(); });
}

void Cache::WorkerLoop() {
  for (;;) {
    WriteTask t;
    {
      std::unique_lock l(tasks_mu_);
      tasks_cv_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      t = std::move(tasks_.front());
      tasks_.pop_front();
      // Raised under the lock that pops the task, so WaitForWritesForTesting cannot see an empty
      // queue and no running task while this write is pending.
      tasks_running_++;
    }
    tasks_room_cv_.notify_one();
    const Clock::time_point start = Clock::now();
    Error err = Set(t.file_num, t.p, t.offset);
    ObserveSince(m_.put_latency, start);
    if (err) {
      m_.write_back_failures.fetch_add(1, std::memory_order_relaxed);
      if (logger_) {
        logger_->LogError("writing back to cache after miss failed: " + err.Message());
      }
    }
    {
      std::lock_guard l(tasks_mu_);
      tasks_running_--;
    }
    tasks_room_cv_.notify_all();
  }
}

void Cache::WaitForWritesForTesting() {
  std::unique_lock l(tasks_mu_);
  tasks_room_cv_.wait(l, [&] { return stopping_ || (tasks_.empty() && tasks_running_ == 0); });
}

// A worker finishes the write in hand before it sees stopping_. The two notifications release idle
// workers and readers held at a full queue.
void Cache::StopWorkers() {
  {
    std::lock_guard l(tasks_mu_);
    stopping_ = true;
    tasks_.clear();
  }
  tasks_cv_.notify_all();
  tasks_room_cv_.notify_all();
  workers_.clear();  // joins
}

// The counters are loaded one by one, so during concurrent reads they need not belong to one
// moment. count includes blocks still being written.
Metrics Cache::GetMetrics() const {
  Metrics r;
  r.count = m_.count.load(std::memory_order_relaxed);
  r.size = r.count * block_size_;
  r.total_reads = m_.total_reads.load(std::memory_order_relaxed);
  r.multi_shard_reads = m_.multi_shard_reads.load(std::memory_order_relaxed);
  r.multi_block_reads = m_.multi_block_reads.load(std::memory_order_relaxed);
  r.reads_with_full_hit = m_.reads_with_full_hit.load(std::memory_order_relaxed);
  r.reads_with_partial_hit = m_.reads_with_partial_hit.load(std::memory_order_relaxed);
  r.reads_with_no_hit = m_.reads_with_no_hit.load(std::memory_order_relaxed);
  r.evictions = m_.evictions.load(std::memory_order_relaxed);
  r.write_back_failures = m_.write_back_failures.load(std::memory_order_relaxed);
  r.get_latency = m_.get_latency.Snapshot();
  r.disk_read_latency = m_.disk_read_latency.Snapshot();
  r.queue_put_latency = m_.queue_put_latency.Snapshot();
  r.put_latency = m_.put_latency.Snapshot();
  r.disk_write_latency = m_.disk_write_latency.Snapshot();
  return r;
}

Error Cache::Close() {
  StopWorkers();
  Error first;
  for (auto& s : shards_) {
    if (Error err = s->Close(); err && !first) first = err;
  }
  shards_.clear();
  return first;
}

}  // namespace varnel::objstorage::sharedcache
