/*
 * Grants each record key to one taker at a time and lets a write pass the key on before it has
 * finished. A key hashes to a shard, whose map leads to a chain of lock objects for keys with the
 * same hash. AcquireHeld finds or makes the object and sets its flag; the release paths clear the
 * flag, wake a waiter and drop a reference, and the last reference recycles the object. The tail
 * left by HandOn carries the unfinished write to the next taker, which either waits for it
 * (Acquire) or receives it (Chained).
 */
#include "internal/engine/record_locks.h"

#include <algorithm>

#include "internal/engine/hash.h"

namespace korvane::engine {

RecordLocks::RecordLocks(uint64_t seed)
    : seed_(seed), shards_(std::make_unique<Shard[]>(kShards)) {}

RecordLocks::~RecordLocks() {
  for (int i = 0; i < kShards; i++) {
    for (Lock* l : shards_[i].free) delete l;
    for (auto& [h, head] : shards_[i].m) {
      for (Lock* l = head; l != nullptr;) {
        Lock* n = l->next;
        delete l;
        l = n;
      }
    }
  }
}

// The low byte of the hash gives 0 to 255, one value per shard: a hash of 0x1234 lands in shard
// 52. AcquireHeld must pick the shard the same way.
int RecordLocks::ShardOf(std::string_view key) const {
  return static_cast<int>(SeededHash(seed_, key) & 0xff);
}

void InFlight::Finish(platform::Error err) {
  platform::sync::MutexLock l(mu_);
  done_ = true;
  err_ = std::move(err);
  cv_.Broadcast();
}

bool InFlight::Finished() {
  platform::sync::MutexLock l(mu_);
  return done_;
}

platform::Error InFlight::Wait() {
  platform::sync::MutexLock l(mu_);
  cv_.Wait(mu_, [&] { return done_; });
  return err_;
}

RecordLocks::Held RecordLocks::Acquire(std::string_view key) {
  std::shared_ptr<InFlight> prev;
  Held h = AcquireHeld(key, &prev);
  // The flag is already set here, so no later write can be handed on while this one is awaited.
  if (prev != nullptr) {
    // The holder's own lock does not stop the write in flight from finishing.
    (void)prev->Wait();
    h.lock->tail.reset();
  }
  return h;
}

RecordLocks::Chained RecordLocks::LockChained(std::string_view key) { return Chained(*this, key); }

RecordLocks::Chained::Chained(RecordLocks& locks, std::string_view key)
    : locks_(&locks), held_(locks.AcquireHeld(key, &prev_)) {}

RecordLocks::Held RecordLocks::AcquireHeld(std::string_view key, std::shared_ptr<InFlight>* prev) {
  uint64_t h = SeededHash(seed_, key);
  int si = static_cast<int>(h & 0xff);
  Shard& s = shards_[si];
  Lock* lock = nullptr;
  {
    platform::sync::MutexLock l(s.mu);
    Lock*& head = s.m[h];
    for (Lock* c = head; c != nullptr; c = c->next) {
      if (c->key == key) {
        lock = c;
        break;
      }
    }
    if (lock == nullptr) {
      if (!s.free.empty()) {
        lock = s.free.back();
        s.free.pop_back();
      } else {
        lock = new Lock;
      }
      lock->key.assign(key);
      lock->next = head;
      head = lock;
    }
    // Counted before the wait, which lets go of the shard mutex: otherwise a release could recycle
    // the object for another key under a sleeping waiter.
    lock->refs++;
    while (lock->held) lock->cv.Wait(s.mu);
    lock->held = true;
  }
  if (lock->tail != nullptr) {
    if (lock->tail->Finished()) {
      lock->tail.reset();
    } else {
      *prev = lock->tail;
    }
  }
  return Held{si, h, lock};
}

void RecordLocks::Release(const Held& held) {
  Lock* lock = held.lock;
  Shard& s = shards_[held.shard];
  platform::sync::MutexLock l(s.mu);
  lock->held = false;
  if (lock->refs > 1) lock->cv.Signal();
  Unref(s, held);
}

void RecordLocks::Unref(Shard& s, const Held& held) {
  Lock* lock = held.lock;
  if (--lock->refs > 0) return;
  auto it = s.m.find(held.hash);
  // With a chain A, B, C, removing A makes B the head, while removing B links A to C; the map
  // entry goes only with its last lock.
  if (it->second == lock) {
    if (lock->next == nullptr) {
      s.m.erase(it);
    } else {
      it->second = lock->next;
    }
  } else {
    Lock* p = it->second;
    while (p->next != lock) p = p->next;
    p->next = lock->next;
  }
  lock->key.clear();
  lock->next = nullptr;
  lock->tail.reset();
  if (s.free.size() < kMaxFree) {
    s.free.push_back(lock);
  } else {
    delete lock;
  }
}

RecordLocks::Guard RecordLocks::LockOne(std::string_view key) {
  std::vector<Held> held;
  held.push_back(Acquire(key));
  return Guard(this, std::move(held));
}

RecordLocks::Guard RecordLocks::LockAll(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // A repeated key would make this call wait for itself: b, a, b becomes a, b.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Held> held;
  held.reserve(keys.size());
  for (const std::string& k : keys) held.push_back(Acquire(k));
  return Guard(this, std::move(held));
}

RecordLocks::Chained::~Chained() {
  if (mine_ == nullptr) {
    locks_->Release(held_);
    return;
  }
  if (!mine_->Finished()) {
    mine_->Finish(platform::errors::New("engine: a write of the record did not complete"));
  }
  Shard& s = locks_->shards_[held_.shard];
  platform::sync::MutexLock l(s.mu);
  locks_->Unref(s, held_);
}

void RecordLocks::Chained::HandOn(std::shared_ptr<InFlight> mine) {
  Lock* lock = held_.lock;
  // Set before the flag is cleared, so the next taker is sure to see this write.
  lock->tail = mine;
  mine_ = std::move(mine);
  Shard& s = locks_->shards_[held_.shard];
  platform::sync::MutexLock l(s.mu);
  // The holder's reference stays as the pin.
  lock->held = false;
  if (lock->refs > 1) lock->cv.Signal();
}

void RecordLocks::Guard::Release() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) locks_->Release(*it);
  held_.clear();
}

size_t RecordLocks::FreeCount(int shard) {
  Shard& s = shards_[shard];
  platform::sync::MutexLock l(s.mu);
  return s.free.size();
}

}  // namespace korvane::engine
