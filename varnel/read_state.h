// A read state: the current version and the queue of flushables as they stood when the state
// was published, pinned together. A reader loads the store's current state (one shared lock
// and one atomic add, never the DB mutex) and reads from it; every table of its version and
// every memtable of its queue stays alive until the reader releases it. The write side
// publishes a new state whenever the version or the queue changes; the old one lives on until
// its last holder lets go.
//
// Thread-safety: Ref/Unref from any thread; Unref must not be called with the DB mutex held
// (the version's last reference takes it), UnrefLocked only with it held.
#pragma once

#include <atomic>
#include <cstdint>

#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/manifest/version.h"

namespace varnel {

class DBImpl;

class ReadState {
 public:
  // Takes one reference on current and one reader reference on every entry of memtables.
  // REQUIRES: the DB mutex is held.
  ReadState(DBImpl* db, manifest::Version* current, FlushableList memtables);
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;

  DBImpl* db() const { return db_; }
  manifest::Version* current() const { return current_; }
  // Oldest first, the mutable memtable last.
  const FlushableList& memtables() const { return memtables_; }
  int32_t refs() const { return refcnt_.load(std::memory_order_relaxed); }
  // The readers of the version's tables that point reads pinned; let go before the version.
  TablePins* pins() { return &pins_; }

  void Ref() { refcnt_.fetch_add(1, std::memory_order_relaxed); }
  // The last reference releases the version and the memtables and asks the store to delete
  // what became obsolete; the state is then destroyed.
  void Unref();
  // As Unref, for callers holding the DB mutex; it schedules no deletion.
  void UnrefLocked();

 private:
  ~ReadState() = default;
  // Whether this call dropped the last reference.
  bool DropRef();

  DBImpl* const db_;
  std::atomic<int32_t> refcnt_{1};  // the store's slot counts as one
  manifest::Version* const current_;
  const FlushableList memtables_;
  TablePins pins_;
};

}  // namespace varnel
