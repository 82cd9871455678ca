/*
 * Keeps blocks in a clock ring bounded by bytes: Set links an entry before the hot hand, and Evict
 * turns the cold hand, which drives the hot and test hands, until hot plus cold bytes are below
 * the target. The map, the ring and the file rings hold the same entries; MetaAdd and MetaDel
 * change them together under the mutex, and their callers keep the counters. Removed values pass
 * through Drop into the current epoch's limbo when the WriteLock ends, and are released after the
 * unlock once no lookup can hold them.
 */
#include "varnel/internal/cache/clockpro.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/random/random.h"

namespace varnel::cache {

using platform::Panicf;

const char* String(EntryType t) {
  switch (t) {
    case EntryType::kTest:
      return "test";
    case EntryType::kCold:
      return "cold";
    case EntryType::kHot:
      return "hot";
  }
  return "unknown";
}

// The new reference is taken first, so setting the value already held cannot bring its count to
// zero. The old one goes at once, without regard to lookups: a value still in the map must leave
// through Shard::Drop.
void Entry::SetValue(Value* v) {
  if (v != nullptr) v->Acquire();
  Value* old = val;
  val = v;
  Release(old);
}

namespace {

constexpr size_t kEntryAllocCacheSize = 128;

// Free entries per thread: entries are made and dropped under a shard's lock, so a shared pool
// would add a second point of contention there.
struct EntryAllocCache {
  std::vector<Entry*> entries;
  ~EntryAllocCache() {
    for (Entry* e : entries) delete e;
  }
};
thread_local EntryAllocCache entry_alloc_cache;

void LinkBefore(Entry* e, Entry* before) {
  e->prev = before->prev;
  e->next = before;
  before->prev->next = e;
  before->prev = e;
}

void Unlink(Entry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
}

void LinkFileBefore(Entry* e, Entry* before) {
  e->file_prev = before->file_prev;
  e->file_next = before;
  before->file_prev->file_next = e;
  before->file_prev = e;
}

void UnlinkFile(Entry* e) {
  e->file_prev->file_next = e->file_next;
  e->file_next->file_prev = e->file_prev;
  e->file_next = e->file_prev = e;
}

}  // namespace

Entry* NewEntry(const Key& k, int64_t size) {
  auto& pool = entry_alloc_cache.entries;
  Entry* e;
  if (!pool.empty()) {
    e = pool.back();
    pool.pop_back();
  } else {
    e = new Entry();
  }
  e->key = k;
  e->size = size;
  return e;
}

void FreeEntry(Entry* e) {
  e->SetValue(nullptr);
  e->key = Key{};
  e->next = e->prev = e->file_next = e->file_prev = e;
  e->size = 0;
  e->ptype = EntryType::kCold;
  auto& pool = entry_alloc_cache.entries;
  if (pool.size() >= kEntryAllocCacheSize) {
    delete e;
    return;
  }
  if (pool.capacity() == 0) pool.reserve(kEntryAllocCacheSize);
  pool.push_back(e);
}

namespace {
std::atomic<uint32_t> next_slot{0};

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

int ReaderSlots::SlotIndex() {
  // One number per thread for all shards. They wrap: the 17th thread gets 16 % 16 = 0 and shares
  // slot 0 with the first, which the atomic counters allow.
  thread_local const int index =
      static_cast<int>(next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots);
  return index;
}

bool ReaderSlots::TryAdvance() {
  const uint64_t e = epoch_.load(std::memory_order_relaxed);
  // E+1 and E-1 have the same parity: at epoch 6 this is counter 1, where the lookups of epoch 5
  // are announced. One that is still there stops the advance; a later writer tries again.
  const int q = static_cast<int>((e + 1) & 1);
  // seq_cst loads, against the lookups' announcements (see Enter).
  for (const Slot& s : slots_) {
    if (s.n[q].load(std::memory_order_seq_cst) != 0) return false;
  }
  epoch_.store(e + 1, std::memory_order_seq_cst);
  return true;
}

int64_t ReaderSlots::Hits() const {
  int64_t n = 0;
  for (const Slot& s : slots_) n += s.hits.load(std::memory_order_relaxed);
  return n;
}

int64_t ReaderSlots::Misses() const {
  int64_t n = 0;
  for (const Slot& s : slots_) n += s.misses.load(std::memory_order_relaxed);
  return n;
}

namespace {
// Values and map storage dropped under a shard's mutex are released after it, by the thread
// that dropped them.
thread_local std::vector<Value*> release_scratch;
thread_local std::vector<manual::Buf> retired_scratch;
}  // namespace

Shard::WriteLock::WriteLock(Shard* s) : s_(s) { s_->mu_.lock(); }

Shard::WriteLock::~WriteLock() {
  std::vector<Value*>& drop = release_scratch;
  std::vector<manual::Buf>& retired = retired_scratch;
  Limbo& now = s_->limbo_[s_->readers_.Epoch() & 1];
  now.values.insert(now.values.end(), s_->dropped_.begin(), s_->dropped_.end());
  s_->dropped_.clear();
  std::vector<manual::Buf>& maps = s_->blocks_.Retired();
  now.maps.insert(now.maps.end(), maps.begin(), maps.end());
  maps.clear();
  // Two advances release what was just dropped, when no lookup is in the way.
  for (int i = 0; i < 2; i++) {
    // From epoch 4, with the new drops in limbo_[0], the first pass empties limbo_[1] and moves to
    // 5; the second picks (5 + 1) & 1 = 0, the list just filled. The choice must come before
    // TryAdvance, which changes the epoch.
    Limbo& prev = s_->limbo_[(s_->readers_.Epoch() + 1) & 1];
    if (prev.values.empty() && prev.maps.empty() && now.values.empty() && now.maps.empty()) break;
    if (!s_->readers_.TryAdvance()) break;
    drop.insert(drop.end(), prev.values.begin(), prev.values.end());
    prev.values.clear();
    retired.insert(retired.end(), prev.maps.begin(), prev.maps.end());
    prev.maps.clear();
  }
  s_->mu_.unlock();
  for (Value* v : drop) v->Release();
  drop.clear();
  s_->blocks_.FreeRetired(&retired);
}

void Shard::Init(int64_t capacity, platform::sync::TimeSource* time) {
  max_size_ = capacity;
  cold_target_ = capacity;
  blocks_.Init(16, manual::Purpose::kBlockCacheMap, platform::random::Uint64());
  files_.Init(16, manual::Purpose::kBlockCacheMap, platform::random::Uint64());
  read_shard.Init(this, time);
}

namespace {

// Lock-free probes tried before a lookup that keeps overlapping changes takes the mutex.
constexpr int kLookupAttempts = 4;

void MarkReferenced(Value* v) {
  // Written only when clear, so hot blocks do not bounce the line between readers more than
  // their reference counts do.
  if (!v->Referenced()) v->SetReferenced(true);
}

}  // namespace

Value* Shard::GetWithMaybeReadEntry(const Key& k, ReadEntry** read_entry, bool* claimed,
                                    size_t tail_hint) {
  Value* v = nullptr;
  bool answered = false;
  // One announcement covers all attempts and must precede the first probe: a writer that does not
  // see it may release what the probe finds.
  const ReaderSlots::Token token = readers_.Enter();
  for (int attempt = 0; attempt < kLookupAttempts; attempt++) {
    bool found;
    Value* found_val;
    if (blocks_.Lookup(k, &found, &found_val)) {
      if (found_val != nullptr) {
        // Alive: the cache's reference is released only after this lookup leaves.
        v = found_val;
        // A block's reader starts at its end (the restart points): that line's miss then
        // overlaps the count's instead of following it. A wrong hint only wastes the fetch.
        if (tail_hint > 0) __builtin_prefetch(v->HintedByte(tail_hint - 1));
        v->Acquire();
        MarkReferenced(v);
      }
      answered = true;
      break;
    }
    SpinPause();
  }
  ReaderSlots::Leave(token);
  if (v == nullptr && (read_entry != nullptr || !answered)) {
    // A miss joins the block's in-flight read under the mutex: a read that finishes meanwhile
    // has either put its block in the map or not yet left the read entry.
    std::lock_guard lk(mu_);
    if (Entry* e = blocks_.Get(k); e != nullptr && e->val != nullptr) {
      v = e->val;
      v->Acquire();
      MarkReferenced(v);
    } else if (read_entry != nullptr) {
      *read_entry = read_shard.AcquireReadEntry(k, claimed);
    }
  }
  if (v != nullptr) {
    token.slot->hits.fetch_add(1, std::memory_order_relaxed);
  } else {
    token.slot->misses.fetch_add(1, std::memory_order_relaxed);
  }
  return v;
}

void Shard::Set(const Key& k, Value* v) {
  if (int32_t refs = v->Refs(); refs != 1) {
    Panicf("varnel: Value has already been added to the cache: refs=%d", refs);
  }
  WriteLock lk(this);
  const int64_t len = static_cast<int64_t>(v->Len());
  Entry* e = blocks_.Get(k);
  if (e != nullptr && e->val != nullptr) {
    v->Acquire();
    // Entry::SetValue would release the old block at once, while a lookup may still be taking its
    // reference. The map is repointed before the WriteLock files the old block, so later lookups
    // cannot find it.
    Drop(std::exchange(e->val, v));
    blocks_.SetValue(k, v);
    v->SetReferenced(true);
    const int64_t delta = len - e->size;
    if (e->ptype == EntryType::kHot) {
      size_hot_ += delta;
    } else {
      size_cold_ += delta;
    }
    e->size = len;
    Evict();
  } else if (e != nullptr) {
    // A test entry: the block was evicted too early, so it comes back hot and the shard keeps
    // more cold bytes from now on.
    size_test_ -= e->size;
    count_test_--;
    // Taken out and added anew, the entry moves to the place before the hot hand. MetaDel does not
    // touch the counters, hence the lines above.
    Drop(MetaDel(e));
    e->size = len;
    // With a target of 1000 and a cold target of 950, a block of 100 gives min(1050, 1000) = 1000;
    // more would make the hot share negative.
    cold_target_ = std::min(cold_target_ + len, TargetSize());
    v->SetReferenced(false);
    e->SetValue(v);
    e->ptype = EntryType::kHot;
    if (MetaAdd(k, e)) {
      size_hot_ += len;
      count_hot_++;
    } else {
      // Too large for the shard and never in the map, so FreeEntry may release the entry's
      // reference directly.
      FreeEntry(e);
    }
  } else {
    e = NewEntry(k, len);
    e->SetValue(v);
    if (MetaAdd(k, e)) {
      size_cold_ += len;
      count_cold_++;
    } else {
      FreeEntry(e);
    }
  }
  CheckConsistency();
}

bool Shard::MetaAdd(const Key& k, Entry* e) {
  // Room is made before e is counted: at 990 of 1000 bytes nothing goes, and a block of 100 brings
  // the shard to 1090 until the next Evict.
  Evict();
  if (e->size > TargetSize()) return false;
  blocks_.Put(k, e, e->val);
  if (hand_hot_ == nullptr) {
    hand_hot_ = hand_cold_ = hand_test_ = e;
  } else {
    LinkBefore(e, hand_hot_);
  }
  // Where the two hands share a place, the cold hand steps back onto e and examines the newest
  // entry next.
  if (hand_cold_ == hand_hot_) hand_cold_ = hand_cold_->prev;
  const Key fk = FileKey(k);
  if (Entry* f = files_.Get(fk); f != nullptr) {
    LinkFileBefore(e, f);
  } else {
    files_.Put(fk, e);
  }
  return true;
}

Value* Shard::MetaDel(Entry* e) {
  Value* v = e->val;
  e->val = nullptr;  // the cache's reference passes to the caller
  blocks_.Erase(e->key);
  // Hands step back because RunHandTest moves on afterwards: in a ring A, B, C with B deleted, its
  // hand goes to A and then to C, skipping nothing.
  if (e == hand_hot_) hand_hot_ = hand_hot_->prev;
  if (e == hand_cold_) hand_cold_ = hand_cold_->prev;
  if (e == hand_test_) hand_test_ = hand_test_->prev;
  if (e->next == e) {
    hand_hot_ = hand_cold_ = hand_test_ = nullptr;
  } else {
    Unlink(e);
  }
  const Key fk = FileKey(e->key);
  if (e->file_next == e) {
    files_.Erase(fk);
  } else {
    Entry* next = e->file_next;
    UnlinkFile(e);
    files_.Put(fk, next);
  }
  return v;
}

Value* Shard::MetaEvict(Entry* e) {
  switch (e->ptype) {
    case EntryType::kHot:
      size_hot_ -= e->size;
      count_hot_--;
      break;
    case EntryType::kCold:
      size_cold_ -= e->size;
      count_cold_--;
      break;
    case EntryType::kTest:
      size_test_ -= e->size;
      count_test_--;
      break;
  }
  Value* v = MetaDel(e);
  FreeEntry(e);
  return v;
}

void Shard::Evict() {
  // A step may free nothing, as when it turns a used cold block hot. TargetSize is at least 1, so
  // a shard with no bytes left ends the loop.
  while (size_hot_ + size_cold_ >= TargetSize() && hand_cold_ != nullptr) {
    RunHandCold(count_cold_, size_cold_);
  }
}

void Shard::RunHandCold(int64_t count_cold, int64_t size_cold) {
  if (count_cold != count_cold_ || size_cold != size_cold_) {
    Panicf("runHandCold: cold count and size are %lld, %lld, arguments are %lld and %lld",
           static_cast<long long>(count_cold_), static_cast<long long>(size_cold_),
           static_cast<long long>(count_cold), static_cast<long long>(size_cold));
  }
  Entry* e = hand_cold_;
  if (e->ptype == EntryType::kCold) {
    if (e->val->Referenced()) {
      e->val->SetReferenced(false);
      e->ptype = EntryType::kHot;
      size_cold_ -= e->size;
      count_cold_--;
      size_hot_ += e->size;
      count_hot_++;
    } else {
      Drop(std::exchange(e->val, nullptr));
      // The key stays in the map with a null value, so lookups miss but Set can recognise the
      // block's return. The test hand may delete this very entry next, so e must not be used after
      // the loop.
      blocks_.SetValue(e->key, nullptr);
      e->ptype = EntryType::kTest;
      size_cold_ -= e->size;
      count_cold_--;
      size_test_ += e->size;
      count_test_++;
      while (TargetSize() < size_test_ && hand_test_ != nullptr) RunHandTest();
    }
  }
  // The test hand may have emptied the ring. The loop below keeps hot bytes under the target less
  // the cold target: in a new shard of 1000 that is 0, so even 0 hot bytes keep the hot hand
  // moving until a test entry, say of 100, expires and lifts the bound to 100.
  if (hand_cold_ != nullptr) hand_cold_ = hand_cold_->next;
  while (size_hot_ >= TargetSize() - cold_target_ && hand_hot_ != nullptr) RunHandHot();
}

void Shard::RunHandHot() {
  // The test hand goes first where the two meet. It may delete the entry under both or empty the
  // ring, so hand_hot_ is read again after it.
  if (hand_test_ == hand_hot_ && hand_test_ != nullptr) {
    RunHandTest();
    if (hand_hot_ == nullptr) return;
  }
  Entry* e = hand_hot_;
  if (e->ptype == EntryType::kHot) {
    if (e->val->Referenced()) {
      e->val->SetReferenced(false);
    } else {
      e->ptype = EntryType::kCold;
      size_hot_ -= e->size;
      count_hot_--;
      size_cold_ += e->size;
      count_cold_++;
    }
  }
  hand_hot_ = hand_hot_->next;
}

void Shard::RunHandTest() {
  // The cold hand judges a shared entry before the test hand passes it. RunHandCold can call back
  // into this method and leave the ring empty, hence the check after it.
  if (size_cold_ > 0 && hand_cold_ == hand_test_ && hand_cold_ != nullptr) {
    if (count_cold_ == 0) {
      Panicf("varnel: mismatch %lld cold size, %lld cold count", static_cast<long long>(size_cold_),
             static_cast<long long>(count_cold_));
    }
    RunHandCold(count_cold_, size_cold_);
    if (hand_test_ == nullptr) return;
  }
  Entry* e = hand_test_;
  if (e->ptype == EntryType::kTest) {
    size_test_ -= e->size;
    count_test_--;
    // The opposite of a return in Set: an entry that expires unused lowers the cold target by its
    // size, stopping at 0, as 50 less 80 does.
    cold_target_ = std::max<int64_t>(cold_target_ - e->size, 0);
    Drop(MetaDel(e));
    FreeEntry(e);
  }
  if (hand_test_ != nullptr) hand_test_ = hand_test_->next;
}

void Shard::Delete(const Key& k) {
  {
    const ReaderSlots::Token token = readers_.Enter();
    bool found = true;
    Value* v;
    // An answer that overlapped a change is not trusted: take the mutex then.
    const bool answered = blocks_.Lookup(k, &found, &v);
    ReaderSlots::Leave(token);
    if (answered && !found) return;
  }
  WriteLock lk(this);
  if (Entry* e = blocks_.Get(k); e != nullptr) {
    Drop(MetaEvict(e));
    CheckConsistency();
  }
}

// Twelve entries go in runs of 5, 5 and 2, with the mutex free in between for other threads.
void Shard::EvictFile(HandleID id, uint64_t file_num) {
  while (EvictFileRun(id, file_num)) std::this_thread::yield();
}

bool Shard::EvictFileRun(HandleID id, uint64_t file_num) {
  constexpr int kBatch = 5;
  int evicted = 0;
  WriteLock lk(this);
  Entry* e = files_.Get(Key{id, file_num, 0});
  if (e == nullptr) return false;
  for (;;) {
    // Reached again only when another entry remains, so true promises more work; a file of exactly
    // 5 ends with false.
    if (evicted == kBatch) return true;
    Entry* next = e->file_next;
    const bool last = next == e;
    Drop(MetaEvict(e));
    evicted++;
    if (last) {
      CheckConsistency();
      return false;
    }
    e = next;
  }
}

void Shard::Free() {
  std::lock_guard lk(mu_);
  while (hand_hot_ != nullptr) {
    Entry* e = hand_hot_;
    // Released without Drop or an epoch: no lookup may be running now. The counters are left
    // stale, as the shard ends here.
    Release(MetaDel(e));
    FreeEntry(e);
  }
  for (Limbo& l : limbo_) {
    for (Value* v : l.values) v->Release();
    l.values.clear();
    blocks_.FreeRetired(&l.maps);
  }
  blocks_.Close();
  files_.Close();
}

void Shard::Reserve(int64_t bytes) {
  WriteLock lk(this);
  reserved_size_ += bytes;
  // Reserving 300 of 1000 cuts a cold target of 1000 to 700. Negative bytes give room back, but
  // the cold target is not raised with it.
  if (cold_target_ > TargetSize()) cold_target_ = TargetSize();
  Evict();
  CheckConsistency();
}

int64_t Shard::Size() {
  std::lock_guard lk(mu_);
  return size_hot_ + size_cold_;
}

// The count includes test entries, whose bytes are not in the size.
void Shard::SizeAndCount(int64_t* size, int64_t* count) {
  std::lock_guard lk(mu_);
  *size = size_hot_ + size_cold_;
  *count = static_cast<int64_t>(blocks_.Len());
}

Shard::State Shard::GetState() {
  std::lock_guard lk(mu_);
  return State{max_size_,  reserved_size_, cold_target_, size_hot_,     size_cold_,  size_test_,
               count_hot_, count_cold_,    count_test_,  blocks_.Len(), files_.Len()};
}

bool Shard::EntryTypeOf(const Key& k, EntryType* t) {
  std::lock_guard lk(mu_);
  Entry* e = blocks_.Get(k);
  if (e == nullptr) return false;
  *t = e->ptype;
  return true;
}

// REQUIRES: mu_ is held. Compares the totals without walking the ring: bytes with no entries
// panic, entries with no bytes pass.
void Shard::CheckConsistency() {
  if (size_hot_ < 0 || size_cold_ < 0 || size_test_ < 0 || count_hot_ < 0 || count_cold_ < 0 ||
      count_test_ < 0) {
    Panicf(
        "varnel: unexpected negative: %lld (%lld bytes) hot, %lld (%lld bytes) cold, %lld (%lld "
        "bytes) test",
        static_cast<long long>(count_hot_), static_cast<long long>(size_hot_),
        static_cast<long long>(count_cold_), static_cast<long long>(size_cold_),
        static_cast<long long>(count_test_), static_cast<long long>(size_test_));
  }
  auto mismatch = [](const char* what, int64_t size, int64_t count) {
    if (size > 0 && count == 0) {
      Panicf("varnel: mismatch %lld %s size, %lld %s count", static_cast<long long>(size), what,
             static_cast<long long>(count), what);
    }
  };
  mismatch("hot", size_hot_, count_hot_);
  mismatch("cold", size_cold_, count_cold_);
  mismatch("test", size_test_, count_test_);
}

}  // namespace varnel::cache
