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

#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/iter_options.h"
#include "varnel/iterator.h"

namespace varnel {

class DBImpl;
class SnapshotList;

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
  void PushBack(Snapshot* s);
  // Panics "varnel: cannot remove snapshot list root node" for the root and "varnel: snapshot
  // list is inconsistent" for a snapshot of another list.
  void Remove(Snapshot* s);

 private:
  Snapshot root_{nullptr, 0};
};

}  // namespace varnel
