// Snapshot: a read view of a store fixed at a sequence number. Reads through it see exactly
// what was visible when it was taken, however much is written afterwards; while it is open,
// flushes and compactions keep every entry it can see.
//
//   std::unique_ptr<Snapshot> s = db->NewSnapshot();
//   Result<std::string_view> v = s->Get("key", &closer);
//   Error err = s->Close();
//
// Ownership: the caller owns the snapshot; Close releases its place in the store (the
// destructor closes it when Close was not called). It must be closed before the store's Close,
// which otherwise reports "leaked snapshots: ...".
//
// Thread-safety: reads may run on any number of threads at once; Close follows them all.
// Reading through or closing a closed snapshot stops the process with ErrClosed().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/iter_options.h"
#include "varnel/iterator.h"

namespace varnel {

class DBImpl;
class EventuallyFileOnlySnapshot;
struct ScanInternalOptions;
class SnapshotList;
namespace manifest {
class Version;
}

class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // As DB::Get and DB::NewIter, at the snapshot's sequence number.
  platform::Result<std::string_view> Get(std::string_view key, std::unique_ptr<Iterator>* closer);
  platform::Result<std::unique_ptr<Iterator>> NewIter(const IterOptions* o);
  platform::Result<std::unique_ptr<Iterator>> NewIterWithContext(base::Context* ctx,
                                                                 const IterOptions* o);
  // As the store's ScanInternal (scan_internal.h), at the snapshot's sequence number.
  [[nodiscard]] platform::Error ScanInternal(ScanInternalOptions opts);
  // Entries numbered below this are visible.
  base::SeqNum SeqNum() const { return seq_num_; }

  [[nodiscard]] platform::Error Close();

 private:
  friend class DBImpl;
  friend class SnapshotList;
  Snapshot(DBImpl* db, base::SeqNum seq) : db_(db), seq_num_(seq) {}
  void CheckOpen() const;

  DBImpl* db_;  // null once closed
  base::SeqNum seq_num_;
  EventuallyFileOnlySnapshot* efos_ = nullptr;  // the one this snapshot serves, if any
  SnapshotList* list_ = nullptr;
  Snapshot* prev_ = nullptr;
  Snapshot* next_ = nullptr;
};

// The open snapshots of a store, oldest first; appended under the DB mutex with the visible
// sequence number read under it, so their numbers never decrease along the list.
// REQUIRES: the DB mutex is held for every call.
class SnapshotList {
 public:
  SnapshotList();
  SnapshotList(const SnapshotList&) = delete;
  SnapshotList& operator=(const SnapshotList&) = delete;

  bool Empty() const { return root_.next_ == &root_; }
  int Count() const;
  // The oldest snapshot; nullptr when empty.
  const Snapshot* Oldest() const { return Empty() ? nullptr : root_.next_; }
  // The open snapshots' sequence numbers in ascending order.
  std::vector<base::SeqNum> SeqNums() const;
  // Calls fn with each snapshot, oldest first; fn may remove the snapshot it is given.
  template <class Fn>
  void Each(const Fn& fn) {
    for (Snapshot* s = root_.next_; s != &root_;) {
      Snapshot* next = s->next_;
      fn(s);
      s = next;
    }
  }
  void PushBack(Snapshot* s);
  // Panics "varnel: cannot remove snapshot list root node" for the root and "varnel: snapshot
  // list is inconsistent" for a snapshot of another list.
  void Remove(Snapshot* s);

 private:
  Snapshot root_{nullptr, 0};
};

// A snapshot of some key ranges that starts as an ordinary snapshot and becomes a view of the
// store's tables alone (a pinned version) once no unflushed memtable that may hold entries
// older than it overlaps those ranges. From then on it holds back no compaction. Reads outside
// the protected ranges are not guaranteed to see the snapshot's state once it is file-only.
//
// Ownership and thread-safety as for Snapshot. Reading through or closing a closed one stops
// the process with ErrClosed().
class EventuallyFileOnlySnapshot {
 public:
  EventuallyFileOnlySnapshot(const EventuallyFileOnlySnapshot&) = delete;
  EventuallyFileOnlySnapshot& operator=(const EventuallyFileOnlySnapshot&) = delete;
  ~EventuallyFileOnlySnapshot();

  // As Snapshot::Get: a value that cannot be fetched is that error, never an empty value.
  platform::Result<std::string_view> Get(std::string_view key, std::unique_ptr<Iterator>* closer);
  platform::Result<std::unique_ptr<Iterator>> NewIter(const IterOptions* o);
  platform::Result<std::unique_ptr<Iterator>> NewIterWithContext(base::Context* ctx,
                                                                 const IterOptions* o);
  // Waits until the snapshot is file-only, flushing what it depends on: after flush_delay
  // when it is positive, at once otherwise. Errors: ErrClosed() when the snapshot or the
  // store closes meanwhile, the context's error once ctx (may be null) is done, and a failure
  // to rotate the memtable.
  [[nodiscard]] platform::Error WaitForFileOnlySnapshot(base::Context* ctx,
                                                        std::chrono::nanoseconds flush_delay);
  // As Snapshot::ScanInternal; once file-only, over the pinned version and no memtable.
  [[nodiscard]] platform::Error ScanInternal(ScanInternalOptions opts);
  base::SeqNum SeqNum() const { return seq_num_; }

  [[nodiscard]] platform::Error Close();

 private:
  friend class DBImpl;
  EventuallyFileOnlySnapshot(DBImpl* db, base::SeqNum seq, std::span<const base::KeyRange> ranges);
  void CheckOpen() const;
  // Whether any of entries may hold keys of the protected ranges.
  bool MayOverlap(const FlushableList& entries) const;
  // REQUIRES: the DB mutex. Takes over the reference on v; ErrClosed() once closed (v is
  // released then).
  [[nodiscard]] platform::Error TransitionToFileOnlySnapshot(manifest::Version* v);

  DBImpl* db_;
  const base::SeqNum seq_num_;
  std::vector<std::pair<std::string, std::string>> range_bytes_;
  std::vector<base::UserKeyBounds> protected_ranges_;  // views of range_bytes_, in key order
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;              // after the DB mutex
  std::unique_ptr<Snapshot> snap_;     // set while not file-only, linked into the store's list
  manifest::Version* vers_ = nullptr;  // set once file-only
};

}  // namespace varnel
