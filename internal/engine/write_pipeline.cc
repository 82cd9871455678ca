/*
 * Turns a loaded record and its next state into batch entries, and after the commit brings memory
 * in line with the store. Stage leaves the index changes, the history entry and the stored form in
 * the PendingWrite, where AfterCommit picks them up. A failed Stage may leave some entries in the
 * batch, so the caller must discard it.
 */
#include "internal/engine/write_pipeline.h"

#include <google/protobuf/arena.h>

#include <algorithm>

#include "internal/engine/engine_impl.h"

namespace korvane::engine {

namespace {

struct ArenaRecord {
  explicit ArenaRecord(const google::protobuf::ArenaOptions& o) : arena(o) {}
  google::protobuf::Arena arena;
};

}  // namespace

std::shared_ptr<spb::StoredRecord> NewRecord(size_t fields, size_t bytes) {
  // A small field takes about 100 bytes of arena, its map entry and value together: the first
  // block holds the record in most cases, and later ones the fields that writes add.
  constexpr size_t kMaxFirst = 64 << 10;
  google::protobuf::ArenaOptions o;
  // For example, 10 fields and 1000 bytes give 384 + 960 + 1000 = 2344; 1000 fields already exceed
  // the cap of 65536.
  o.start_block_size = std::min(kMaxFirst, 384 + 96 * fields + bytes);
  o.max_block_size = kMaxFirst;
  auto holder = std::make_shared<ArenaRecord>(o);
  auto* rec = google::protobuf::Arena::CreateMessage<spb::StoredRecord>(&holder->arena);
  // The pointer shares the holder's count but points at the record, so the last reference frees
  // the whole arena and the record is never deleted by itself.
  return std::shared_ptr<spb::StoredRecord>(std::move(holder), rec);
}

Error Engine::Impl::Stage(storage::Batch& b, PendingWrite& w, const StageOptions& opts,
                          std::string& buf) {
  const spb::StoredRecord* before = w.cur.rec.get();
  if (w.Stores()) {
    w.changes = IndexChanges(*w.col, w.key, before != nullptr ? &before->fields() : nullptr,
                             &w.next->fields());
    for (const index::Change& c : w.changes) c.AddToBatch(b);
    if (opts.history != nullptr) {
      // A copy, because one set of options may serve many writes while touched differs for each.
      HistoryOptions h = *opts.history;
      h.touched = w.touched;
      Result<HistoryEntry> hist = history.Record(b, *w.col, w.key, before, w.next.get(),
                                                 opts.exact_history, h, w.cur.cached);
      if (!hist) return hist.error();
      w.hist = *hist;
    }
    if (Error err =
            StoreRecord(b, w.key, before, *w.next, buf, w.cur.stored(), w.touched, &w.stored_as);
        err) {
      return err;
    }
    // The loaded bytes are not needed once re-encoded; a batch of large records would
    // otherwise hold every one of them until its commit.
    w.cur.own = storage::Stored{};
    return Error();
  }
  // A write that changes nothing adds nothing to the batch and still succeeds. Past this line
  // before is not null, as Deletes() requires a loaded record.
  if (!w.Deletes()) return Error();
  w.changes = IndexChanges(*w.col, w.key, &before->fields(), nullptr);
  b.Delete(w.key);
  if (Error err = DeleteExternal(b, w.key, *before); err) return err;
  for (const index::Change& c : w.changes) c.AddToBatch(b);
  if (opts.history != nullptr) {
    HistoryOptions h = *opts.history;
    h.touched = {};
    Result<HistoryEntry> hist =
        history.Record(b, *w.col, w.key, before, nullptr, opts.exact_history, h, nullptr);
    if (!hist) return hist.error();
    w.hist = *hist;
  }
  return Error();
}

Error Engine::Impl::CommitStaged(storage::Batch& b, const TimingPtr& t) {
  Mark(t, kPrepared);
  auto start = platform::sync::Clock::now();
  Error err = Commit(b);
  lat_commit.Record(platform::sync::Clock::now() - start);
  if (!err) Mark(t, kCommitted);
  return err;
}

void Engine::Impl::AfterCommit(std::span<PendingWrite* const> writes, const Error& commit_err,
                               CacheAfter how) {
  // After a failure the loaded entries are evicted, so later reads go to the store; indexes and
  // watchers are left alone.
  if (commit_err) {
    if (cache) {
      for (PendingWrite* w : writes) cache->Evict(w->key);
    }
    return;
  }
  if (cache) {
    for (PendingWrite* w : writes) {
      if (how == CacheAfter::kForget) {
        cache->Evict(w->key);
      } else if (w->Stores()) {
        if (how == CacheAfter::kStoredForm) {
          cache->PutSized(w->cur.cached, w->key, w->next, w->hist.entry, w->hist.n,
                          std::move(w->stored_as));
        } else {
          cache->Put(w->key, w->next, w->hist.entry, w->hist.n);
        }
      } else if (w->Deletes()) {
        // The missing record is cached too, along with its history entry.
        cache->Put(w->key, nullptr, w->hist.entry, w->hist.n);
      }
    }
  }
  // Separate loops, so that with two writes in a batch the first watcher called already finds the
  // cache and indexes updated for both.
  for (PendingWrite* w : writes) {
    for (const index::Change& c : w->changes) c.ApplyInMemory();
  }
  for (PendingWrite* w : writes) {
    if (w->Stores()) {
      Publish(w->col, w->key, w->cur.rec.get(), w->next.get());
    } else if (w->Deletes()) {
      Publish(w->col, w->key, w->cur.rec.get(), nullptr);
    }
  }
}

}  // namespace korvane::engine
