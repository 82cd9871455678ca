// Record and collection watches: the writing thread tells every watcher of a committed change
// while it still holds the record's lock, so a record watch's first state and the changes
// after it neither miss nor double a write.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"

namespace korvane::engine {

using platform::Unexpected;

namespace {

thread_local bool in_watcher = false;

struct WatcherScope {
  WatcherScope() { in_watcher = true; }
  ~WatcherScope() { in_watcher = false; }
};

void Remove(WatcherSet& set, const std::shared_ptr<WatcherEntry>& w, bool* removed) {
  auto it = std::find(set.begin(), set.end(), w);
  if (it == set.end()) return;
  set.erase(it);
  *removed = true;
}

}  // namespace

void AssertNotInWatcher() {
#ifndef NDEBUG
  if (in_watcher) platform::Panicf("engine: a watcher may not write or (un)register watches");
#endif
}

Result<CancelFunc> Engine::WatchRecord(const pb::RecordRef& ref, Watcher fn) {
  AssertNotInWatcher();
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  Impl* impl = impl_.get();
  RecordLocks::Guard lock = impl->locks.LockOne(r->key);
  Result<RecordPtr> rec = impl->Load(r->key);
  if (!rec) return Unexpected(rec.error());
  auto w = std::make_shared<WatcherEntry>();
  w->fn = std::move(fn);
  {
    std::unique_lock l(impl->watch.mu);
    impl->watch.records[r->key].push_back(w);
    impl->watch.count.fetch_add(1, std::memory_order_seq_cst);
  }
  Change c;
  c.collection = r->col;
  c.ref = &ref;
  std::optional<pb::Record> record;
  if (*rec != nullptr) {
    record = ToRecord(ref, **rec);
    c.record = &*record;
    c.after = &(*rec)->fields();
  }
  {
    WatcherScope scope;
    w->fn(c);
  }
  std::string key = r->key;
  return CancelFunc([impl, w, key] {
    AssertNotInWatcher();
    std::unique_lock l(impl->watch.mu);
    auto it = impl->watch.records.find(key);
    if (it == impl->watch.records.end()) return;
    bool removed = false;
    Remove(it->second, w, &removed);
    if (it->second.empty()) impl->watch.records.erase(it);
    if (removed) impl->watch.count.fetch_sub(1, std::memory_order_seq_cst);
  });
}

Result<CancelFunc> Engine::WatchCollection(std::string_view ns, std::string_view collection,
                                           Watcher fn) {
  AssertNotInWatcher();
  Result<CollectionPtr> c = impl_->CollectionFor(ns, collection);
  if (!c) return Unexpected(c.error());
  Impl* impl = impl_.get();
  auto w = std::make_shared<WatcherEntry>();
  w->fn = std::move(fn);
  std::pair<uint32_t, uint32_t> ck{(*c)->NamespaceID, (*c)->ID};
  {
    std::unique_lock l(impl->watch.mu);
    impl->watch.colls[ck].push_back(w);
    impl->watch.count.fetch_add(1, std::memory_order_seq_cst);
  }
  return CancelFunc([impl, w, ck] {
    AssertNotInWatcher();
    std::unique_lock l(impl->watch.mu);
    auto it = impl->watch.colls.find(ck);
    if (it == impl->watch.colls.end()) return;
    bool removed = false;
    Remove(it->second, w, &removed);
    if (it->second.empty()) impl->watch.colls.erase(it);
    if (removed) impl->watch.count.fetch_sub(1, std::memory_order_seq_cst);
  });
}

void Engine::Impl::Publish(const CollectionPtr& col, std::string_view key,
                           const spb::StoredRecord* before, const spb::StoredRecord* after) {
  // Seq_cst pairs with the registration's increment: a record watch registers under the record
  // lock this writer holds, so its count is seen here; a collection watch needs no start point.
  if (watch.count.load(std::memory_order_seq_cst) == 0) return;
  std::shared_lock l(watch.mu);
  const WatcherSet* rec_set = nullptr;
  const WatcherSet* coll_set = nullptr;
  if (auto it = watch.records.find(key); it != watch.records.end()) {
    rec_set = &it->second;
  }
  if (auto it = watch.colls.find({col->NamespaceID, col->ID}); it != watch.colls.end()) {
    coll_set = &it->second;
  }
  // Watchers of other records and collections cost this write no event.
  if (rec_set == nullptr && coll_set == nullptr) return;
  // Every key this is called with was just built for a record of col: one that does not split
  // means the key layout and the write path disagree, and no watcher could be told right.
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) platform::Panicf("engine: a written record key does not split");
  pb::RecordRef ref = RefFor(*col, parts->suffix);
  Change c;
  c.collection = col;
  c.ref = &ref;
  c.before = before != nullptr ? &before->fields() : nullptr;
  std::optional<pb::Record> record;
  if (after != nullptr) {
    record = ToRecord(ref, *after);
    c.record = &*record;
    c.after = &after->fields();
  }
  WatcherScope scope;
  if (rec_set != nullptr) {
    for (const auto& w : *rec_set) w->fn(c);
  }
  if (coll_set != nullptr) {
    for (const auto& w : *coll_set) w->fn(c);
  }
}

}  // namespace korvane::engine
