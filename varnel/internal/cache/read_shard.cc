#include <mutex>
#include <vector>

#include "varnel/internal/cache/clockpro.h"

namespace varnel::cache {

using platform::Panicf;
namespace {

constexpr size_t kReadEntryPoolSize = 64;

struct ReadEntryPool {
  std::vector<ReadEntry*> entries;
  ~ReadEntryPool() {
    for (ReadEntry* e : entries) delete e;
  }
};
thread_local ReadEntryPool read_entry_pool;

ReadEntry* NewReadEntry(ReadShard* rs, const Key& k) {
  auto& pool = read_entry_pool.entries;
  ReadEntry* e;
  if (!pool.empty()) {
    e = pool.back();
    pool.pop_back();
  } else {
    e = new ReadEntry();
  }
  e->read_shard = rs;
  e->key = k;
  e->ref_count = 1;
  return e;
}

void FreeReadEntry(ReadEntry* e) {
  e->read_shard = nullptr;
  e->key = Key{};
  e->v = nullptr;
  e->is_reading = e->ch_exists = e->ch_signal = e->ch_closed = false;
  e->error_duration = std::chrono::nanoseconds(0);
  e->read_start = {};
  e->ref_count = 0;
  auto& pool = read_entry_pool.entries;
  if (pool.size() >= kReadEntryPoolSize) {
    delete e;
    return;
  }
  pool.push_back(e);
}

}  // namespace

void ReadShard::Init(Shard* shard, platform::sync::TimeSource* time) {
  shard_ = shard;
  time_ = time;
  read_map_.Init(16, manual::Purpose::kNone, 0);
}

ReadEntry* ReadShard::AcquireReadEntry(const Key& k, bool* claimed) {
  std::lock_guard lk(mu_);
  if (ReadEntry* e = read_map_.Get(k); e != nullptr) {
    if (e->ref_count <= 0) Panicf("invalid reference count");
    e->ref_count++;
    return e;
  }
  ReadEntry* e = NewReadEntry(this, k);
  if (claimed != nullptr) {
    // Nobody else holds the entry before it is in the map, and joiners come through mu_: the
    // creator takes the turn without the entry's own lock.
    e->is_reading = true;
    *claimed = true;
  }
  read_map_.Put(k, e);
  return e;
}

size_t ReadShard::Len() {
  std::lock_guard lk(mu_);
  return read_map_.Len();
}

int32_t ReadShard::Participants(const Key& k) {
  std::lock_guard lk(mu_);
  ReadEntry* e = read_map_.Get(k);
  return e == nullptr ? 0 : e->ref_count;
}

ReadEntry::WaitResult ReadEntry::WaitForReadPermissionOrHandle(base::Context* ctx) {
  uint64_t wake_id = 0;
  bool wake_registered = false;
  std::optional<platform::sync::Clock::time_point> deadline;
  WaitResult r;
  {
    std::unique_lock lk(mu);
    for (;;) {
      if (v != nullptr) {
        v->Acquire();
        r.v = v;
        r.error_duration = error_duration;
        break;
      }
      if (!is_reading) {
        is_reading = true;
        // A signal left by a failed reader when nobody waited is this turn; drop it.
        if (ch_exists) ch_signal = false;
        read_start = read_shard->time()->Now();
        r.error_duration = error_duration;
        break;
      }
      ch_exists = true;
      if (ctx != nullptr && !wake_registered) {
        // The context's cancellation wakes this wait. Registering may run the callback at once,
        // and the callback takes mu: register unlocked, then look at the state again.
        lk.unlock();
        wake_id = ctx->AfterFunc([this] {
          std::lock_guard g(mu);
          cv.notify_all();
        });
        deadline = ctx->Deadline();
        wake_registered = true;
        lk.lock();
        continue;
      }
      bool ctx_done = false;
      while (!ch_closed && !ch_signal && !(ctx_done = ctx != nullptr && ctx->Done())) {
        if (deadline) {
          cv.wait_until(lk, *deadline);
        } else {
          cv.wait(lk);
        }
      }
      if (ch_closed) {
        if (v == nullptr) Panicf("value is nil");
        v->Acquire();
        r.v = v;
        r.error_duration = error_duration;
        break;
      }
      if (ctx_done) {
        // Leave a pending signal to another waiter: a cancelled caller does not take the turn.
        r.error_duration = error_duration;
        r.err = ctx->Err();
        break;
      }
      ch_signal = false;  // the previous reader failed: try to become the reader
    }
  }
  if (wake_registered) ctx->StopAfterFunc(wake_id);
  return r;
}

void ReadEntry::StartClaimedRead() { read_start = read_shard->time()->Now(); }

void ReadEntry::SetReadValue(Value* value) {
  // First into the shard, so that from here on new lookups find the block there.
  read_shard->shard()->Set(key, value);
  ReadShard* rs = read_shard;
  {
    // A reader alone in the entry leaves it at once: no one waits for the value, and a later
    // miss finds the block in the shard instead of the entry.
    std::unique_lock lk(rs->mu_);
    if (ref_count == 1) {
      if (!is_reading) Panicf("isReading is false");
      ref_count = 0;
      rs->read_map_.Erase(key);
      lk.unlock();
      FreeReadEntry(this);
      return;
    }
  }
  {
    std::lock_guard lk(mu);
    value->Acquire();
    if (v != nullptr) Panicf("value already set");
    v = value;
    if (!is_reading) Panicf("isReading is false");
    is_reading = false;
    if (ch_exists) {
      ch_closed = true;
      cv.notify_all();
    }
  }
  UnrefAndTryRemoveFromMap();
}

void ReadEntry::SetReadError() {
  {
    std::lock_guard lk(mu);
    if (!is_reading) Panicf("isReading is false");
    is_reading = false;
    if (ch_exists) {
      if (ch_signal) Panicf("channel is not empty");
      ch_signal = true;
      // Every waiter looks, since a cancelled one leaves the signal to the others; the first
      // live one takes it.
      cv.notify_all();
    }
    error_duration += std::chrono::duration_cast<std::chrono::nanoseconds>(
        read_shard->time()->Now() - read_start);
  }
  UnrefAndTryRemoveFromMap();
}

void ReadEntry::UnrefAndTryRemoveFromMap() {
  ReadShard* rs = read_shard;
  {
    std::lock_guard lk(rs->mu_);
    ref_count--;
    if (ref_count > 0) return;
    if (ref_count < 0) Panicf("invalid reference count");
    rs->read_map_.Erase(key);
  }
  Release(v);
  FreeReadEntry(this);
}

}  // namespace varnel::cache
