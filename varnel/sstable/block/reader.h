// Reading one block of a table or blob file: through the shared block cache (concurrent
// misses of one block coalesce into one file read) or into a caller's buffer pool; the
// trailer is validated, the block decompressed and decoded once into the metadata area that
// sits in front of its bytes in the same buffer:
//
//   [0, 336)      metadata area, owned by the block kind's decoder
//   [336, 336+n)  the block's data (decompressed, trailer dropped)
//
// A block read without a decoder (row blocks, filters, value blocks, metadata blocks) has no
// metadata area: its data starts the buffer, so that the cache spends its bytes on blocks.
// Buffers start 8-byte aligned, so the data does too (the columnar decoders rely on it).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/fifo_semaphore.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/iterator_stats.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/cache/value.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block/category_stats.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/handle.h"

namespace varnel::sstable::block {

inline constexpr size_t kMetadataSize = 336;

// The owner bits (cache::Value::OwnerBits) of a buffer whose block has no metadata area.
inline constexpr uint8_t kBareBlock = 1;

class BufferPool;

// A slot of a buffer pool. Empty when it names no pool.
struct Buf {
  BufferPool* p = nullptr;
  int i = 0;
  bool Valid() const { return p != nullptr; }
  void Release();
};

// The buffers of one job (a compaction): reused across reads, never added to the cache. One
// thread at a time.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  void Init(int initial_capacity);
  Buf Alloc(size_t n);
  // Frees every slot's memory. Panics "Release called on a BufferPool with in-use buffers".
  void Release();
  std::span<uint8_t> Bytes(int i) { return slots_[i].b; }
  cache::Value* SlotValue(int i) const { return slots_[i].v; }
  // Shortens slot i's byte range to its first n bytes.
  void Shrink(int i, size_t n) { slots_[i].b = slots_[i].b.first(n); }
  size_t NumSlotsForTesting() const { return slots_.size(); }
  size_t SlotCapacityForTesting(int i) const { return slots_[i].v ? slots_[i].v->Cap() : 0; }

 private:
  friend struct Buf;
  struct Slot {
    cache::Value* v = nullptr;
    std::span<uint8_t> b;  // set while in use
    bool in_use = false;
  };
  std::vector<Slot> slots_;
  size_t capacity_ = 0;
};

// A read block: a referenced cache value or a pool slot.
class BufferHandle {
 public:
  BufferHandle() = default;
  static BufferHandle FromCache(cache::Value* v) {
    BufferHandle h;
    h.cv_ = v;
    return h;
  }
  // A view of a value that someone else keeps referenced for longer than the handle lives:
  // Release drops no reference.
  static BufferHandle Borrowed(cache::Value* v) {
    BufferHandle h;
    h.cv_ = v;
    h.borrowed_ = true;
    return h;
  }
  static BufferHandle FromPool(Buf b) {
    BufferHandle h;
    h.b_ = b;
    return h;
  }
  bool Valid() const { return cv_ != nullptr || b_.Valid(); }
  // REQUIRES: the block was read with a metadata initialiser (else it panics).
  std::span<uint8_t> BlockMetadata();
  std::string_view BlockData() {
    auto b = Bytes().subspan(MetadataLen());
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Drops the reference or frees the slot.
  void Release();
  cache::Value* CacheValue() const { return cv_; }

 private:
  std::span<uint8_t> Bytes();
  size_t MetadataLen() const;
  cache::Value* cv_ = nullptr;
  bool borrowed_ = false;
  Buf b_;
};

// The environment of one iterator or job.
struct ReadEnv {
  base::InternalIteratorStats* stats = nullptr;
  // The reader's shard of its category's statistics, or none.
  CategoryStatsShard* iter_stats = nullptr;
  BufferPool* buffer_pool = nullptr;
  // When set, every corruption error of a read passes through it.
  std::function<platform::Error(const platform::Error&)> report_corruption;

  void BlockServedFromCache(uint64_t len);
  void BlockRead(uint64_t len, std::chrono::nanoseconds d);
  platform::Error MaybeReportCorruption(const platform::Error& err) const;
};

struct ReaderOptions {
  cache::Handle* cache = nullptr;  // none: every read loads
  base::DiskFileNum file_num{0};
  // Bounds the block loads that run at once across the readers sharing it; none: no bound.
  platform::sync::FifoSemaphore* load_block_sema = nullptr;
};

// Decodes a block into its metadata area; failures must be corruption errors.
using InitMetadataFn =
    std::function<platform::Error(std::span<uint8_t> metadata, std::string_view data)>;

// Reads the blocks of one file. Safe for concurrent reads.
class Reader {
 public:
  void Init(objstorage::Readable* readable, ReaderOptions opts, ChecksumType t) {
    readable_ = readable;
    opts_ = opts;
    checksum_type_ = t;
  }
  platform::Result<BufferHandle> Read(base::Context* ctx, ReadEnv& env, objstorage::ReadHandle* rh,
                                      Handle h, blockkind::Kind k,
                                      const InitMetadataFn& init_metadata);
  cache::Value* GetFromCache(Handle h);
  objstorage::Readable* Readable() const { return readable_; }
  base::DiskFileNum FileNum() const { return opts_.file_num; }
  ChecksumType GetChecksumType() const { return checksum_type_; }
  // Closes the readable once; a second Close does nothing.
  platform::Error Close();

 private:
  platform::Result<BufferHandle> DoRead(base::Context* ctx, ReadEnv& env,
                                        objstorage::ReadHandle* rh, Handle h,
                                        const InitMetadataFn& init_metadata, bool into_pool);

  objstorage::Readable* readable_ = nullptr;
  ReaderOptions opts_;
  ChecksumType checksum_type_ = ChecksumType::kCRC32c;
};

// Reads exactly dst.size() bytes at offset (footers). A file shorter than dst is corruption:
// "varnel: invalid file %s (file size is too small)".
platform::Error ReadRaw(base::Context* ctx, objstorage::Readable* r, objstorage::ReadHandle* rh,
                        base::DiskFileNum file_num, std::span<char> dst, int64_t offset);

}  // namespace varnel::sstable::block
