/*
 * Each shard pairs a map from key to list node with a list whose back is examined first for
 * eviction. A store builds its entry before locking, then either takes over the node of the entry
 * it replaces or joins the front and evicts until the shard fits. The linked flag tells a later
 * store whether the entry it started from still owns its node.
 */
#include "internal/engine/record_cache.h"

#include "internal/engine/hash.h"

namespace korvane::engine {

RecordCache::RecordCache(int n)
    : seed_(NewSeed()),
      per_shard_(n < kShards ? 1 : n / kShards),
      shards_(std::make_unique<Shard_[]>(kShards)) {}

int RecordCache::Shard(std::string_view key) const {
  // The mask yields 0 to 255, so it must change together with kShards.
  return static_cast<int>(SeededHash(seed_, key) & 0xff);
}

CachedPtr RecordCache::Get(std::string_view key) {
  Shard_& s = shards_[Shard(key)];
  platform::sync::MutexLock l(s.mu);
  auto it = s.m.find(key);
  if (it == s.m.end()) return nullptr;
  const CachedPtr& e = *it->second;
  // Relaxed: the bit is a hint for eviction, which reads it under the shard mutex.
  e->used.store(true, std::memory_order_relaxed);
  return e;
}

void RecordCache::PutSized(const CachedPtr& prev, std::string_view key, RecordPtr rec,
                           HistoryPtr hist, uint64_t hist_n, storage::Stored stored) {
  auto e = std::make_shared<CachedRecord>();
  e->key = std::string(key);
  e->rec = std::move(rec);
  e->hist = std::move(hist);
  e->hist_n = hist_n;
  e->stored = std::move(stored);

  // Evicted entries die after the shard is unlocked: freeing a record is most of an eviction's
  // cost, and the writers of a shard would queue behind it.
  std::list<CachedPtr> evicted;
  CachedPtr replaced;
  Shard_& s = shards_[Shard(key)];
  platform::sync::MutexLock l(s.mu);
  // Reuses the old entry's node, so the map's iterator stays valid and needs no update; this
  // requires both entries to have the same key.
  auto take_place = [&](CachedRecord& old) {
    e->el = old.el;
    e->linked = true;
    old.linked = false;
    replaced = std::move(*e->el);
    *e->el = e;
    e->used.store(true, std::memory_order_relaxed);
  };
  // An entry evicted or replaced since it was loaded is unlinked and its el is stale, so the map
  // decides instead.
  if (prev != nullptr && prev->linked) {
    take_place(*prev);
    return;
  }
  if (auto it = s.m.find(e->key); it != s.m.end()) {
    take_place(**it->second);
    return;
  }
  s.lru.push_front(e);
  e->el = s.lru.begin();
  e->linked = true;
  s.m.emplace(e->key, e->el);
  // Ends because each pass over a marked entry clears its bit, and hits cannot set it again while
  // the mutex is held. The new entry is spared even when unmarked.
  while (static_cast<int>(s.lru.size()) > per_shard_) {
    auto back = std::prev(s.lru.end());
    CachedRecord& b = **back;
    if (b.used.load(std::memory_order_relaxed) || *back == e) {
      b.used.store(false, std::memory_order_relaxed);
      s.lru.splice(s.lru.begin(), s.lru, back);
      continue;
    }
    b.linked = false;
    s.m.erase(b.key);
    evicted.splice(evicted.end(), s.lru, back);
  }
}

void RecordCache::Evict(std::string_view key) {
  CachedPtr gone;  // freed after the unlock
  Shard_& s = shards_[Shard(key)];
  platform::sync::MutexLock l(s.mu);
  auto it = s.m.find(key);
  if (it == s.m.end()) return;
  gone = std::move(*it->second);
  gone->linked = false;
  // The list node goes first, since its iterator is read from the map entry.
  s.lru.erase(it->second);
  s.m.erase(it);
}

std::vector<std::string> RecordCache::ShardKeys(int shard) {
  Shard_& s = shards_[shard];
  platform::sync::MutexLock l(s.mu);
  std::vector<std::string> out;
  for (const CachedPtr& e : s.lru) out.push_back(e->key);
  return out;
}

}  // namespace korvane::engine
