/*
 * Routes each block operation to one shard and manages the lifetime of the whole cache. A Handle
 * builds a key from its id, the file number and the offset, the key's hash picks the shard, and
 * the shard does the lookup or change. Handles and reservations each hold a reference, and
 * dropping the last one frees the shards and then the cache. On a coalesced miss the caller leaves
 * with a ReadHandle, which it must finish with a value or an error.
 */
#include "varnel/internal/cache/cache.h"

#include <memory>
#include <thread>

#include "platform/sync/processors.h"
#include "varnel/internal/cache/clockpro.h"

namespace varnel::cache {

using platform::Panicf;
namespace {

void AssertValidHandle(HandleID id) {
  if (id == 0) Panicf("varnel: 0 cache handleID is invalid");
}

}  // namespace

std::string String(const Key& k) {
  return platform::errors::Format("%llu/%llu/%llu", static_cast<unsigned long long>(k.id),
                                  static_cast<unsigned long long>(k.file_num),
                                  static_cast<unsigned long long>(k.offset));
}

int ShardCountFor(int64_t size, int procs) {
  int n = 4 * (procs < 1 ? 1 : procs);
  // The division truncates, so the limit is exact: with 8 processors, 128 MiB gives 32 shards of 4
  // MiB, while one byte less gives 4 shards.
  if (n != 4 && size / n < (int64_t{4} << 20)) n = 4;
  return n;
}

Cache* Cache::New(int64_t size) {
  return NewWithShards(size, ShardCountFor(size, platform::sync::ProcessorCount()));
}

Cache* Cache::NewWithShards(int64_t size, int shards, platform::sync::TimeSource* time) {
  if (shards <= 0) Panicf("varnel: cache shard count %d is not positive", shards);
  return new Cache(size, shards, time);
}

Cache::Cache(int64_t size, int shards, platform::sync::TimeSource* time)
    : max_size_(size), num_shards_(shards), shards_(new Shard[shards]) {
  for (int i = 0; i < shards; i++) shards_[i].Init(size / shards, time);
}

Cache::~Cache() { delete[] shards_; }

void Cache::Ref() {
  int64_t v = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  // A result of 1 or less means the count had already reached zero, so the cache was being freed.
  if (v <= 1) Panicf("varnel: inconsistent reference count: %lld", static_cast<long long>(v));
}

void Cache::Unref() {
  // Acquire-release ordering makes the writes of every earlier holder visible to the thread that
  // frees the shards.
  int64_t v = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v < 0) Panicf("varnel: inconsistent reference count: %lld", static_cast<long long>(v));
  if (v > 0) return;
  for (int i = 0; i < num_shards_; i++) shards_[i].Free();
  delete this;
}

Handle Cache::NewHandle() {
  Ref();
  // Ids only need to be distinct: relaxed.
  return Handle(this, id_alloc_.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::function<void()> Cache::Reserve(int64_t n) {
  // Rounds up, so the shards together lend at least n bytes: 401 over 4 shards takes 101 from
  // each.
  const int64_t per_shard = (n + num_shards_ - 1) / num_shards_;
  for (int i = 0; i < num_shards_; i++) shards_[i].Reserve(per_shard);
  // The reservation keeps the cache alive: a memtable a leaked iterator frees after its store
  // closed gives its reservation back to a cache nothing else references any more.
  Ref();
  // Shared, because copies of the returned std::function must agree on whether the reservation was
  // released.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, per_shard, released] {
    // Tested before the cache is touched, since the first call may have freed it.
    if (released->exchange(true, std::memory_order_relaxed)) {
      Panicf("varnel: cache reservation already released");
    }
    for (int i = 0; i < num_shards_; i++) shards_[i].Reserve(-per_shard);
    // Comes last, as it may delete the cache whose shards the loop uses.
    Unref();
  };
}

cache::Metrics Cache::Metrics() const {
  cache::Metrics m;
  // Shards are read one after another, so under concurrent use the totals are not a single
  // snapshot.
  for (int i = 0; i < num_shards_; i++) {
    int64_t size, count;
    shards_[i].SizeAndCount(&size, &count);
    m.size += size;
    m.count += count;
    m.hits += shards_[i].Hits();
    m.misses += shards_[i].Misses();
  }
  return m;
}

int64_t Cache::Size() const {
  int64_t size = 0;
  for (int i = 0; i < num_shards_; i++) size += shards_[i].Size();
  return size;
}

Shard& Cache::ShardOf(const Key& k) const {
  const uint64_t h = KeyHash(k);
  // Scales the hash's upper 32 bits to a shard index below num_shards_. With 4 shards, upper bits
  // 0xC0000000 give 3.
  return shards_[((h >> 32) * static_cast<uint64_t>(num_shards_)) >> 32];
}

Shard& Cache::ShardAt(int i) const { return shards_[i]; }

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Close();
    cache_ = std::exchange(o.cache_, nullptr);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Key Handle::MakeKey(base::DiskFileNum file_num, uint64_t offset) const {
  // A closed, moved-from or default handle has id 0, so this panics before callers dereference the
  // null cache_.
  AssertValidHandle(id_);
  return Key{id_, static_cast<uint64_t>(file_num), offset};
}

Value* Handle::Get(base::DiskFileNum file_num, uint64_t offset) {
  const Key k = MakeKey(file_num, offset);
  return cache_->ShardOf(k).GetWithMaybeReadEntry(k, nullptr);
}

ReadResult Handle::GetWithReadHandle(base::Context* ctx, base::DiskFileNum file_num,
                                     uint64_t offset, size_t tail_hint) {
  const Key k = MakeKey(file_num, offset);
  ReadEntry* re = nullptr;
  bool claimed = false;
  ReadResult r;
  if (Value* v = cache_->ShardOf(k).GetWithMaybeReadEntry(k, &re, &claimed, tail_hint);
      v != nullptr) {
    r.value = v;
    r.cache_hit = true;
    return r;
  }
  if (claimed) {
    // The first to miss reads; nothing was lost to failed reads before it.
    re->StartClaimedRead();
    r.read_handle = ReadHandle(re);
    return r;
  }
  ReadEntry::WaitResult w = re->WaitForReadPermissionOrHandle(ctx);
  r.error_duration = w.error_duration;
  // Neither value nor error means this caller now has the turn to read, and the entry passes to
  // the ReadHandle instead of being unreferenced below.
  if (w.v == nullptr && !w.err) {
    r.read_handle = ReadHandle(re);
    return r;
  }
  re->UnrefAndTryRemoveFromMap();
  r.value = w.v;
  r.err = std::move(w.err);
  return r;
}

void Handle::Set(base::DiskFileNum file_num, uint64_t offset, Value* v) {
  const Key k = MakeKey(file_num, offset);
  cache_->ShardOf(k).Set(k, v);
}

void Handle::Delete(base::DiskFileNum file_num, uint64_t offset) {
  const Key k = MakeKey(file_num, offset);
  cache_->ShardOf(k).Delete(k);
}

void Handle::EvictFile(base::DiskFileNum file_num) {
  AssertValidHandle(id_);
  const int n = cache_->NumShards();
  for (int i = 0; i < n; i++) {
    cache_->ShardAt(i).EvictFile(id_, static_cast<uint64_t>(file_num));
  }
}

void Handle::Close() {
  if (cache_ == nullptr) return;
  // Clears the handle before dropping its reference, so a repeated Close returns early.
  cache::Cache* c = std::exchange(cache_, nullptr);
  id_ = 0;
  c->Unref();
}

void ReadHandle::SetReadValue(Value* v) {
  if (entry_ == nullptr) Panicf("varnel: read handle holds no read");
  // Emptying the handle first makes a second completion panic.
  std::exchange(entry_, nullptr)->SetReadValue(v);
}

void ReadHandle::SetReadError(const platform::Error&) {
  if (entry_ == nullptr) Panicf("varnel: read handle holds no read");
  std::exchange(entry_, nullptr)->SetReadError();
}

}  // namespace varnel::cache
