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

int RecordLocks::ShardOf(std::string_view key) const {
  return static_cast<int>(SeededHash(seed_, key) & 0xff);
}

RecordLocks::Held RecordLocks::Acquire(std::string_view key) {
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
    lock->refs++;
    while (lock->held) lock->cv.Wait(s.mu);
    lock->held = true;
  }
  return Held{si, h, lock};
}

void RecordLocks::Release(const Held& held) {
  Lock* lock = held.lock;
  Shard& s = shards_[held.shard];
  platform::sync::MutexLock l(s.mu);
  lock->held = false;
  if (--lock->refs > 0) {
    lock->cv.Signal();
    return;
  }
  auto it = s.m.find(held.hash);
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
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Held> held;
  held.reserve(keys.size());
  for (const std::string& k : keys) held.push_back(Acquire(k));
  return Guard(this, std::move(held));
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
