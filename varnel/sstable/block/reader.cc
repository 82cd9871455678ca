/*
 * Loads single blocks of one file and tracks who owns their bytes. Read looks in the cache first
 * when there is one; on a miss DoRead checks the handle against the file size, takes a semaphore
 * unit, reads, validates, decompresses and decodes. The result is a BufferHandle over a cache
 * value or a BufferPool slot. Both are backed by a cache::Value, whose owner bits tell whether a
 * metadata area precedes the data. Handles must be released before their pool, and loads must end
 * before Close.
 */
#include "varnel/sstable/block/reader.h"

#include <algorithm>
#include <chrono>

#include "platform/defer/defer.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/compressor.h"

namespace varnel::sstable::block {

namespace errors = platform::errors;
using Clock = std::chrono::steady_clock;

BufferPool::~BufferPool() {
  for (Slot& s : slots_) {
    if (s.v != nullptr) cache::Value::Free(s.v);
  }
}

void BufferPool::Init(int initial_capacity) {
  slots_.clear();
  slots_.reserve(initial_capacity);
  capacity_ = initial_capacity;
}

// Takes the first free slot whose memory holds n bytes. Failing that, a pool at capacity replaces
// the memory of its last free slot; otherwise a slot is appended, so the pool grows past capacity_
// when all slots are in use. With capacity 2 and two free 10-byte slots, Alloc(100) reallocates
// slot 1.
Buf BufferPool::Alloc(size_t n) {
  int last_free = -1;
  for (size_t i = 0; i < slots_.size(); i++) {
    Slot& s = slots_[i];
    if (s.in_use) continue;
    if (s.v != nullptr && s.v->Cap() >= n) {
      s.v->Truncate(n);
      s.v->SetOwnerBits(0);
      s.b = s.v->RawBuffer();
      s.in_use = true;
      return Buf{this, static_cast<int>(i)};
    }
    last_free = static_cast<int>(i);
  }
  if (slots_.size() >= capacity_ && last_free >= 0) {
    Slot& s = slots_[last_free];
    if (s.v != nullptr) cache::Value::Free(s.v);
    s.v = cache::Value::Alloc(n);
    s.b = s.v->RawBuffer();
    s.in_use = true;
    return Buf{this, last_free};
  }
  Slot s;
  s.v = cache::Value::Alloc(n);
  s.b = s.v->RawBuffer();
  s.in_use = true;
  slots_.push_back(s);
  return Buf{this, static_cast<int>(slots_.size() - 1)};
}

void BufferPool::Release() {
  for (Slot& s : slots_) {
    if (s.in_use) platform::ThrowPanic("Release called on a BufferPool with in-use buffers");
  }
  for (Slot& s : slots_) {
    if (s.v != nullptr) cache::Value::Free(s.v);
  }
  slots_.clear();
}

// Keeps the slot's memory for a later Alloc. Clearing p makes a second Release of this Buf do
// nothing.
void Buf::Release() {
  if (p == nullptr) return;
  p->slots_[i].in_use = false;
  p->slots_[i].b = {};
  p = nullptr;
  i = 0;
}

std::span<uint8_t> BufferHandle::Bytes() {
  if (cv_ != nullptr) return cv_->RawBuffer();
  if (b_.Valid()) return b_.p->Bytes(b_.i);
  return {};
}

// The layout travels with the buffer in its owner bits, so a cache hit finds where the data starts
// without knowing how the block was first read.
size_t BufferHandle::MetadataLen() const {
  const cache::Value* v = cv_ != nullptr ? cv_ : b_.Valid() ? b_.p->SlotValue(b_.i) : nullptr;
  return v == nullptr || (v->OwnerBits() & kBareBlock) != 0 ? 0 : kMetadataSize;
}

std::span<uint8_t> BufferHandle::BlockMetadata() {
  if (MetadataLen() == 0) [[unlikely]] {
    platform::Panicf("varnel: block has no metadata area (read without a metadata initialiser)");
  }
  return Bytes().first(kMetadataSize);
}

void BufferHandle::Release() {
  if (cv_ != nullptr && !borrowed_) cv_->Release();
  cv_ = nullptr;
  borrowed_ = false;
  b_.Release();
}

void ReadEnv::BlockServedFromCache(uint64_t len) {
  if (stats != nullptr) {
    stats->block_bytes += len;
    stats->block_bytes_in_cache += len;
  }
  if (iter_stats != nullptr) iter_stats->Accumulate(len, len, 0);
}

void ReadEnv::BlockRead(uint64_t len, std::chrono::nanoseconds d) {
  if (stats != nullptr) {
    stats->block_bytes += len;
    stats->block_read_duration += d.count();
  }
  if (iter_stats != nullptr) iter_stats->Accumulate(len, 0, d.count());
}

platform::Error ReadEnv::MaybeReportCorruption(const platform::Error& err) const {
  if (report_corruption && base::IsCorruptionError(err)) return report_corruption(err);
  return err;
}

namespace {

// A buffer of the pool or a new cache value, and how to give it back on failure.
struct Alloced {
  cache::Value* v = nullptr;
  Buf b;
  std::span<uint8_t> bytes;
  void Release() {
    if (v != nullptr) cache::Value::Free(v);
    v = nullptr;
    b.Release();
  }
  void Truncate(size_t n) {
    if (v != nullptr) {
      v->Truncate(n);
      bytes = v->RawBuffer();
    } else {
      b.p->Shrink(b.i, n);
      bytes = bytes.first(n);
    }
  }
  BufferHandle Handle() {
    return v != nullptr ? BufferHandle::FromCache(v) : BufferHandle::FromPool(b);
  }
};

// A buffer of md + n bytes; md is 0 (a bare block) or kMetadataSize. An empty bare block
// still takes a byte, so that it has a buffer to carry its mark.
Alloced AllocBuf(size_t md, size_t n, BufferPool* pool) {
  Alloced a;
  cache::Value* v;
  const size_t len = std::max<size_t>(md + n, 1);
  if (pool != nullptr) {
    a.b = pool->Alloc(len);
    a.bytes = pool->Bytes(a.b.i);
    v = pool->SlotValue(a.b.i);
  } else {
    v = a.v = cache::Value::Alloc(len);
    a.bytes = a.v->RawBuffer();
  }
  // A reused slot may have held the other layout, so the bits are set on each allocation; a stale
  // mark would make BlockData start at the wrong byte.
  v->SetOwnerBits(md == 0 ? kBareBlock : 0);
  if (len != md + n) a.Truncate(md + n);
  return a;
}

}  // namespace

platform::Result<BufferHandle> Reader::DoRead(base::Context* ctx, ReadEnv& env,
                                              objstorage::ReadHandle* rh, Handle h,
                                              const InitMetadataFn& init_metadata, bool into_pool) {
  BufferPool* pool = into_pool ? env.buffer_pool : nullptr;
  const uint64_t size = static_cast<uint64_t>(readable_->Size());
  // Each subtraction is guarded by the test before it, so a huge offset or length can't wrap
  // around. In a 100-byte file, offset 90 with length 20 fails on 20 > 10, before 100 - 90 - 20 is
  // computed.
  if (h.offset > size || h.length > size - h.offset || size - h.offset - h.length < kTrailerLen) {
    return platform::Unexpected(base::CorruptionErrorf(
        "varnel: file %s: block %llu/%llu beyond the file's %lld bytes",
        base::String(opts_.file_num).c_str(), static_cast<unsigned long long>(h.offset),
        static_cast<unsigned long long>(h.length), static_cast<long long>(readable_->Size())));
  }
  if (opts_.load_block_sema != nullptr) {
    if (platform::Error err = opts_.load_block_sema->Acquire(ctx); err) {
      return platform::Unexpected(err);
    }
  }
  // The unit is held for the whole load, decompression and decoding included.
  platform::Defer unit([s = opts_.load_block_sema] {
    if (s != nullptr) s->Release();
  });
  const size_t md = init_metadata ? kMetadataSize : 0;
  Alloced a = AllocBuf(md, h.length + kTrailerLen, pool);
  auto dst = a.bytes.subspan(md);
  std::span<char> cdst(reinterpret_cast<char*>(dst.data()), dst.size());
  const auto start = Clock::now();
  platform::Error err =
      rh != nullptr ? rh->ReadAt(ctx, cdst, h.offset) : readable_->ReadAt(ctx, cdst, h.offset);
  if (err) {
    a.Release();
    return platform::Unexpected(err);
  }
  // Counted before the checksum is validated, so a corrupt block counts as read too. The time
  // covers neither the wait for the semaphore nor the decompression.
  env.BlockRead(h.length, Clock::now() - start);
  std::string_view stored(cdst.data(), cdst.size());
  if (platform::Error err = ValidateChecksum(checksum_type_, stored, h); err) {
    a.Release();
    return platform::Unexpected(
        errors::Wrapf(err, "varnel: file %s", base::String(opts_.file_num).c_str()));
  }
  const auto indicator = static_cast<CompressionIndicator>(stored[h.length]);
  // Drops the trailer: a 13-byte block keeps 336 + 13 = 349 bytes with a decoder and 13 without.
  a.Truncate(md + h.length);
  if (indicator != CompressionIndicator::kNone) {
    auto n = DecompressedLen(indicator, stored.substr(0, h.length));
    if (!n) {
      a.Release();
      return platform::Unexpected(n.error());
    }
    // The first buffer is still in use here, so with a pool a compressed block holds two slots
    // until it is decompressed.
    Alloced d = AllocBuf(md, *n, pool);
    auto out = d.bytes.subspan(md);
    platform::Error derr =
        DecompressInto(indicator, stored.substr(0, h.length),
                       std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
    // The compressed input is a view of this buffer, so it can go only after DecompressInto has
    // read it.
    a.Release();
    if (derr) {
      d.Release();
      return platform::Unexpected(derr);
    }
    // Alloced has no destructor: the copy hands the buffer on, and d must not be released after
    // it.
    a = d;
  }
  if (init_metadata) {
    auto data = a.bytes.subspan(md);
    // Decoding comes before Read publishes the value, so other readers find the metadata filled
    // in, and a block that fails to decode is not cached.
    if (platform::Error err = init_metadata(
            a.bytes.first(kMetadataSize),
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        err) {
      a.Release();
      return platform::Unexpected(err);
    }
  }
  return a.Handle();
}

platform::Result<BufferHandle> Reader::Read(base::Context* ctx, ReadEnv& env,
                                            objstorage::ReadHandle* rh, Handle h, blockkind::Kind,
                                            const InitMetadataFn& init_metadata) {
  auto hit = [&](cache::Value* v) {
    if (rh != nullptr) rh->RecordCacheHit(ctx, h.offset, h.length + kTrailerLen);
    env.BlockServedFromCache(h.length);
    return BufferHandle::FromCache(v);
  };
  auto fail = [&](const platform::Error& err) -> platform::Result<BufferHandle> {
    return platform::Unexpected(env.MaybeReportCorruption(err));
  };
  if (opts_.cache != nullptr && env.buffer_pool == nullptr) {
    // Stored uncompressed, the cached block is as long as its handle says.
    const size_t tail = (init_metadata ? kMetadataSize : 0) + h.length;
    cache::ReadResult r = opts_.cache->GetWithReadHandle(ctx, opts_.file_num, h.offset, tail);
    if (r.err) return fail(r.err);
    if (r.value != nullptr) {
      if (r.cache_hit) return hit(r.value);
      // Another reader's load delivered this value while the call waited. It counts neither as a
      // hit nor as a read.
      return BufferHandle::FromCache(r.value);
    }
    // This caller has to do the load, and either outcome is passed to the read handle. That gets
    // the error as DoRead made it; report_corruption changes only what this call returns.
    auto loaded = DoRead(ctx, env, rh, h, init_metadata, false);
    if (!loaded) {
      r.read_handle.SetReadError(loaded.error());
      return fail(loaded.error());
    }
    r.read_handle.SetReadValue(loaded->CacheValue());
    return loaded;
  }
  // With a pool the cache is only looked up: a hit returns a cache value, not a slot, and a miss
  // is loaded into the pool without entering the cache.
  if (opts_.cache != nullptr) {
    if (cache::Value* v = opts_.cache->Get(opts_.file_num, h.offset); v != nullptr) return hit(v);
  }
  auto loaded = DoRead(ctx, env, rh, h, init_metadata, env.buffer_pool != nullptr);
  if (!loaded) return fail(loaded.error());
  return loaded;
}

cache::Value* Reader::GetFromCache(Handle h) {
  return opts_.cache == nullptr ? nullptr : opts_.cache->Get(opts_.file_num, h.offset);
}

platform::Error Reader::Close() {
  if (readable_ == nullptr) return {};
  platform::Error err = readable_->Close();
  // Cleared even when closing failed, so the error is returned once and a later Close reports
  // success.
  readable_ = nullptr;
  return err;
}

// Unlike DoRead, this validates no checksum, takes no semaphore unit and records no statistics.
platform::Error ReadRaw(base::Context* ctx, objstorage::Readable* r, objstorage::ReadHandle* rh,
                        base::DiskFileNum file_num, std::span<char> dst, int64_t offset) {
  if (r->Size() < static_cast<int64_t>(dst.size())) {
    return base::CorruptionErrorf("varnel: invalid file %s (file size is too small)",
                                  base::String(file_num).c_str());
  }
  platform::Error err = rh != nullptr ? rh->ReadAt(ctx, dst, offset) : r->ReadAt(ctx, dst, offset);
  if (err) return errors::Wrap(err, "varnel: invalid file (could not read footer)");
  return {};
}

}  // namespace varnel::sstable::block
