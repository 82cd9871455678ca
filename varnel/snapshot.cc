#include "varnel/snapshot.h"

#include "varnel/db_impl.h"
#include "varnel/errors.h"

namespace varnel {

using platform::Error;
using platform::Result;

Snapshot::~Snapshot() {
  if (db_ != nullptr) (void)Close();
}

void Snapshot::CheckOpen() const {
  if (db_ == nullptr) platform::ThrowPanic(ErrClosed().Message());
}

Result<std::string_view> Snapshot::Get(std::string_view key, std::unique_ptr<Iterator>* closer) {
  CheckOpen();
  return db_->GetInternal(key, nullptr, &seq_num_, closer);
}

Result<std::unique_ptr<Iterator>> Snapshot::NewIter(const IterOptions* o) {
  return NewIterWithContext(nullptr, o);
}

Result<std::unique_ptr<Iterator>> Snapshot::NewIterWithContext(base::Context* ctx,
                                                               const IterOptions* o) {
  CheckOpen();
  return db_->NewIterInternal(ctx, nullptr, SnapshotIterOpts{.seq_num = seq_num_}, false, o);
}

Error Snapshot::Close() {
  CheckOpen();
  DBImpl* d = db_;
  {
    std::lock_guard g(d->mu.mutex);
    d->CloseSnapshotLocked(this);
  }
  d->UnrefHandle();
  return Error();
}

SnapshotList::SnapshotList() {
  root_.prev_ = &root_;
  root_.next_ = &root_;
  root_.list_ = this;
}

int SnapshotList::Count() const {
  int n = 0;
  for (const Snapshot* s = root_.next_; s != &root_; s = s->next_) n++;
  return n;
}

std::vector<base::SeqNum> SnapshotList::SeqNums() const {
  std::vector<base::SeqNum> out;
  for (const Snapshot* s = root_.next_; s != &root_; s = s->next_) out.push_back(s->seq_num_);
  return out;
}

void SnapshotList::PushBack(Snapshot* s) {
  if (s->list_ != nullptr) platform::ThrowPanic("varnel: snapshot already in list");
  s->list_ = this;
  s->prev_ = root_.prev_;
  s->next_ = &root_;
  s->prev_->next_ = s;
  root_.prev_ = s;
}

void SnapshotList::Remove(Snapshot* s) {
  if (s == &root_) platform::ThrowPanic("varnel: cannot remove snapshot list root node");
  if (s->list_ != this) platform::ThrowPanic("varnel: snapshot list is inconsistent");
  s->prev_->next_ = s->next_;
  s->next_->prev_ = s->prev_;
  s->prev_ = nullptr;
  s->next_ = nullptr;
  s->list_ = nullptr;
}

// --- The store's side ---

std::unique_ptr<Snapshot> DBImpl::NewSnapshot() {
  CheckOpen();
  std::lock_guard g(mu.mutex);
  // Read under the mutex, so the list's numbers never decrease.
  std::unique_ptr<Snapshot> s(new Snapshot(this, mu.versions->visible_seq_num.Load()));
  mu.snapshots.PushBack(s.get());
  RefHandle();
  return s;
}

void DBImpl::CloseSnapshotLocked(Snapshot* s) {
  mu.mutex.AssertHeld();
  mu.snapshots.Remove(s);
  // Entries only the closed snapshot kept may now be dropped.
  if (const Snapshot* oldest = mu.snapshots.Oldest();
      oldest == nullptr || oldest->SeqNum() > s->SeqNum()) {
    MaybeScheduleCompaction();
  }
  s->db_ = nullptr;
}

std::vector<base::SeqNum> DBImpl::SnapshotSeqNumsLocked() const {
  mu.mutex.AssertHeld();
  return mu.snapshots.SeqNums();
}

base::SeqNum DBImpl::EarliestSnapshotSeqNumLocked() const {
  mu.mutex.AssertHeld();
  const Snapshot* s = mu.snapshots.Oldest();
  return s != nullptr ? s->SeqNum() : base::SeqNum(UINT64_MAX);
}

}  // namespace varnel
