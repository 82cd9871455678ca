// The one write pipeline of the record engine. Every path that changes records (a single
// apply or delete, batched writes, transactions, purges) loads each record under its lock into
// a PendingWrite, stages it into the call's batch with Impl::Stage, commits the batch through
// Impl::CommitStaged, and hands the outcome to Impl::AfterCommit, which brings the record
// cache, the in-memory index entries and the watchers in line with the store in that order.
// Only the locking, the checks and the refusals belong to the paths themselves. A single apply
// commits its batch in two steps instead (visible, then synced), handing its record lock on in
// between (record_locks.h): writes of one hot record then share sync rounds.
//
// Included by the engine's sources through engine_impl.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/engine/record_cache.h"
#include "internal/engine/record_history.h"
#include "internal/index/manager.h"
#include "internal/storage/codec/record_codec.h"

namespace korvane::engine {

// A new empty record on an arena of its own, sized for about `fields` fields and `bytes` of
// their encoding: copying, decoding and freeing a record then take a few allocations instead
// of several per field.
std::shared_ptr<spb::StoredRecord> NewRecord(size_t fields, size_t bytes);

// The state a load hands to a write.
struct Loaded {
  RecordPtr rec;        // nullptr when the record does not exist
  storage::Stored own;  // the stored form read from the store
  CachedPtr cached;
  bool exists() const { return rec != nullptr; }
  // A cached entry's stored form is used in place: reads need no copy of it.
  const storage::Stored& stored() const { return cached != nullptr ? cached->stored : own; }
};

// One record's write from its load to its publication. The path fills the reference, the load
// and the change under the record's lock; Stage fills the rest.
struct PendingWrite {
  CollectionPtr col;
  std::string key;
  Loaded cur;  // the record as loaded under its lock
  // The state to store; nullptr when the write deletes the record or changes nothing.
  std::shared_ptr<spb::StoredRecord> next;
  bool erase = false;                // delete the record (a no-op when it does not exist)
  std::vector<std::string> touched;  // the fields the operations named
  // Filled by Stage.
  std::vector<index::Change> changes;
  HistoryEntry hist;
  storage::Stored stored_as;  // the stored form written, when next was stored

  // Whether the write changes the record: a store, a deletion of a record that exists, or
  // neither (a write that only tests, or deletes nothing).
  bool Stores() const { return next != nullptr; }
  bool Deletes() const { return next == nullptr && erase && cur.exists(); }
};

struct StageOptions {
  // The history to record; nullptr records none (a purge erases the history itself).
  const HistoryOptions* history = nullptr;
  // An entry of its own for each write instead of a merge into a recent one (transactions).
  bool exact_history = false;
};

// How AfterCommit leaves the record cache on success.
enum class CacheAfter {
  kStoredForm,  // the new state with the stored form it was written in, replacing the loaded one
  kStateOnly,   // the new state without a stored form
  kForget,      // nothing: the record's cached history is gone with it (purges)
};

}  // namespace korvane::engine
