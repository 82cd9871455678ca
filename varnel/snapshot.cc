/*
 * Keeps read views fixed at a sequence number, together with the store's record of which are open.
 * An ordinary snapshot sits in the store's list until closed, and its reads hand its number to the
 * store's own read calls. An eventually-file-only one starts with such a listed snapshot inside
 * it, or with a pinned version when no memtable overlaps its ranges; the store later swaps the
 * first for the second. Both kinds take one handle reference when created and drop it in Close
 * after releasing the DB mutex, which is locked before a snapshot's own mu_.
 */
#include "varnel/snapshot.h"

#include <algorithm>

#include "varnel/db_impl.h"
#include "varnel/errors.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/scan_internal.h"

namespace varnel {

using platform::Error;
using platform::Result;

// A null db_ marks a closed snapshot or the list's root, and neither needs closing. An open one
// takes the DB mutex here, so its owner must not hold that mutex.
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

Error Snapshot::ScanInternal(ScanInternalOptions opts) {
  CheckOpen();
  return ScanInternalAt(db_, seq_num_, nullptr, std::move(opts));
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

// The list is a ring through root_, so linking and unlinking need no null checks. Giving root_
// this list makes PushBack reject it.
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
  // With list_ null again, a second Remove panics instead of following null links.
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

// With snapshots at 10, 10 and 20, closing one 10 leaves the oldest at 10 and schedules nothing;
// closing the other raises it to 20 and asks for a compaction. The handle reference is left for
// the caller to drop.
void DBImpl::CloseSnapshotLocked(Snapshot* s) {
  mu.mutex.AssertHeld();
  mu.snapshots.Remove(s);
  // Entries only the closed snapshot kept may now be dropped.
  if (const Snapshot* oldest = mu.snapshots.Oldest();
      oldest == nullptr || oldest->SeqNum() > s->SeqNum()) {
    MaybeScheduleCompaction();
  }
  // Tells the destructor that nothing is left to close, so an owner may destroy s while still
  // holding the DB mutex.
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

// --- Eventually-file-only snapshots ---

EventuallyFileOnlySnapshot::EventuallyFileOnlySnapshot(DBImpl* db, base::SeqNum seq,
                                                       std::span<const base::KeyRange> ranges)
    : db_(db), seq_num_(seq) {
  range_bytes_.reserve(ranges.size());
  for (const base::KeyRange& r : ranges) {
    range_bytes_.emplace_back(std::string(r.start.value_or("")), std::string(r.end.value_or("")));
  }
  // The views are built in a second pass, once range_bytes_ has stopped growing: a reallocation
  // would move the strings, and short ones may keep their bytes inside the string object.
  for (const auto& [start, end] : range_bytes_) {
    protected_ranges_.push_back(base::UserKeyBounds{
        std::string_view(start), {std::string_view(end), base::BoundaryKind::kExclusive}});
  }
}

EventuallyFileOnlySnapshot::~EventuallyFileOnlySnapshot() {
  if (!closed_.load(std::memory_order_acquire)) (void)Close();
}

void EventuallyFileOnlySnapshot::CheckOpen() const {
  if (closed_.load(std::memory_order_acquire)) platform::ThrowPanic(ErrClosed().Message());
}

bool EventuallyFileOnlySnapshot::MayOverlap(const FlushableList& entries) const {
  bool overlap = false;
  for (const auto& e : entries) {
    e->flushable->ComputePossibleOverlaps(
        [&](size_t) {
          overlap = true;
          return false;
        },
        protected_ranges_);
    if (overlap) return true;
  }
  return false;
}

// Swaps the ordinary snapshot for v under mu_, so a reader sees one or the other. The handle
// reference stays, since it belongs to the whole snapshot and not to the inner one.
Error EventuallyFileOnlySnapshot::TransitionToFileOnlySnapshot(manifest::Version* v) {
  db_->mu.mutex.AssertHeld();
  std::unique_ptr<Snapshot> old;
  {
    std::lock_guard g(mu_);
    // Close sets closed_ before it takes the DB mutex, so it may be waiting for that mutex now.
    // snap_ is left in place for it to unlink.
    if (closed_.load(std::memory_order_acquire)) {
      v->UnrefLocked();
      return ErrClosed();
    }
    if (snap_ == nullptr) {
      platform::ThrowPanic("varnel: tried to transition an eventually-file-only-snapshot twice");
    }
    vers_ = v;
    old = std::move(snap_);
  }
  db_->CloseSnapshotLocked(old.get());
  return Error();
}

Result<std::unique_ptr<Iterator>> EventuallyFileOnlySnapshot::NewIter(const IterOptions* o) {
  return NewIterWithContext(nullptr, o);
}

Result<std::unique_ptr<Iterator>> EventuallyFileOnlySnapshot::NewIterWithContext(
    base::Context* ctx, const IterOptions* o) {
  CheckOpen();
  std::lock_guard g(mu_);
  // The iterator takes its own reference on the version before mu_ is released.
  SnapshotIterOpts so{.seq_num = seq_num_};
  // Null until the snapshot is file-only; until then the listed inner snapshot keeps the entries
  // this read needs.
  so.version = vers_;
  return db_->NewIterInternal(ctx, nullptr, so, false, o);
}

Error EventuallyFileOnlySnapshot::ScanInternal(ScanInternalOptions opts) {
  CheckOpen();
  manifest::Version* v;
  {
    std::lock_guard g(mu_);
    v = vers_;
    // The scan's own reference: the snapshot may be closed while it runs.
    if (v != nullptr) v->Ref();
  }
  if (v == nullptr) return ScanInternalAt(db_, seq_num_, nullptr, std::move(opts));
  db_->RefHandle();  // the version's last release may queue the deletion of its files
  Error err = ScanInternalAt(db_, seq_num_, v, std::move(opts));
  v->Unref();
  db_->UnrefHandle();
  return err;
}

Result<std::string_view> EventuallyFileOnlySnapshot::Get(std::string_view key,
                                                         std::unique_ptr<Iterator>* closer) {
  Result<std::unique_ptr<Iterator>> r = NewIter(nullptr);
  if (!r) return platform::Unexpected(r.error());
  std::unique_ptr<Iterator> it = std::move(*r);
  auto fail = [&](Error err) -> Result<std::string_view> {
    // The first error wins: one from Close counts only when there was none before it, and no error
    // at all means the key was not found.
    if (Error cerr = it->Close(); !err && cerr) err = cerr;
    return platform::Unexpected(err ? err : ErrNotFound());
  };
  if (!it->SeekPrefixGE(key)) return fail(it->Error());
  // The seek may land on a later key with the same prefix, which is a miss.
  if (!db_->opts.comparer->Equal(it->Key(), key)) return fail(Error());
  // A value that cannot be fetched is the read's failure, not an empty value.
  Result<std::string_view> v = it->ValueAndErr();
  if (!v) return fail(v.error());
  *closer = std::move(it);
  return *v;
}

Error EventuallyFileOnlySnapshot::WaitForFileOnlySnapshot(base::Context* ctx,
                                                          std::chrono::nanoseconds flush_delay) {
  {
    std::lock_guard g(mu_);
    // A file-only snapshot returns at once even when older memtables are still queued, since those
    // do not overlap its ranges.
    if (vers_ != nullptr) return Error();
  }
  DBImpl* d = db_;
  std::unique_lock l(d->mu.mutex);
  auto earliest_unflushed = [&] {
    base::SeqNum e = base::kSeqNumMax;
    for (const auto& entry : d->mu.mem.queue) e = std::min(e, entry->log_seq_num);
    return e;
  };
  // For a snapshot at 100 and memtables starting at 40, 80 and 120, the newest needs no rotation,
  // and 80, the newest one below 100, is marked for flushing. The loop goes on until both 40 and
  // 80 have left the queue. An empty queue gives kSeqNumMax and ends it.
  while (earliest_unflushed() < seq_num_) {
    if (closed_.load(std::memory_order_acquire) || d->IsClosed()) return ErrClosed();
    if (ctx != nullptr && ctx->Done()) return ctx->Err();
    const FlushableList& q = d->mu.mem.queue;
    const std::shared_ptr<FlushableEntry>& newest = q.back();
    if (newest->log_seq_num < seq_num_ && flush_delay > std::chrono::nanoseconds(0)) {
      d->MaybeScheduleDelayedFlush(d->mu.mem.mutable_mem, flush_delay);
    } else if (newest->log_seq_num < seq_num_) {
      // Marking the mutable memtable would not rotate it: rotate it, as a flush request does.
      // The commit pipeline's lock comes before the DB mutex.
      l.unlock();
      // newest refers into the queue, which may change while the mutex is released, so it must not
      // be used after this.
      Result<std::shared_ptr<FlushableEntry>> e = d->AsyncFlushEntry();
      l.lock();
      if (!e) return e.error();
    } else {
      for (auto it = q.rbegin(); it != q.rend(); ++it) {
        if ((*it)->log_seq_num < seq_num_) {
          (*it)->flush_forced = true;
          break;
        }
      }
      d->MaybeScheduleFlush();
    }
    // Bounded, so that a closed snapshot, store or context is noticed without a wake.
    (void)d->mu.compact.cond.WaitUntil(
        d->mu.mutex, platform::sync::Clock::now() + std::chrono::milliseconds(50));
  }
  return Error();
}

Error EventuallyFileOnlySnapshot::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    platform::ThrowPanic(ErrClosed().Message());
  }
  DBImpl* d = db_;
  {
    std::lock_guard g(d->mu.mutex);
    manifest::Version* v = nullptr;
    std::unique_ptr<Snapshot> snap;
    {
      std::lock_guard e(mu_);
      snap = std::move(snap_);
      v = std::exchange(vers_, nullptr);
    }
    // Outside mu_: closing the snapshot may schedule a compaction, and the deletion job may
    // release the DB mutex, which comes before mu_.
    if (snap != nullptr) d->CloseSnapshotLocked(snap.get());
    if (v != nullptr) {
      v->UnrefLocked();
      d->MaybeScheduleObsoleteObjectDeletionLocked();
    }
  }
  d->UnrefHandle();
  return Error();
}

std::unique_ptr<EventuallyFileOnlySnapshot> DBImpl::NewEventuallyFileOnlySnapshot(
    std::span<const base::KeyRange> ranges) {
  CheckOpen();
  const base::Compare& cmp = opts.comparer->Compare;
  // Neighbours may touch but not overlap: in bytewise order, [a,c) then [c,e) passes, while [a,d)
  // then [c,e) panics because d sorts after c.
  for (size_t i = 0; i + 1 < ranges.size(); i++) {
    if (cmp(ranges[i].end.value_or(""), ranges[i + 1].start.value_or("")) > 0) {
      platform::ThrowPanic("varnel: key ranges for eventually-file-only-snapshot not in order");
    }
  }
  std::unique_lock l(mu.mutex);
  // An excise over the ranges that is numbered and not yet published would either cut what the
  // snapshot must read or find it not yet file-only: the snapshot follows the excise instead.
  auto meets_excise = [&] {
    for (const base::KeyRange* span : mu.excises.spans) {
      const base::UserKeyBounds eb = span->UserKeyBounds();
      for (const base::KeyRange& r : ranges) {
        if (r.UserKeyBounds().Overlaps(cmp, eb)) return true;
      }
    }
    return false;
  };
  while (meets_excise()) {
    if (test_hooks.snapshot_waits_for_excise) test_hooks.snapshot_waits_for_excise();
    mu.excises.cond.Wait(mu.mutex);
  }
  // Read only after the waiting is over, since Wait releases the mutex. From here the mutex stays
  // held, so the number, the memtable queue and the current version belong to the same moment.
  const base::SeqNum seq = mu.versions->visible_seq_num.Load();
  std::unique_ptr<EventuallyFileOnlySnapshot> es(new EventuallyFileOnlySnapshot(this, seq, ranges));
  RefHandle();
  if (!es->MayOverlap(mu.mem.queue)) {
    manifest::Version* v = mu.versions->CurrentVersion();
    v->Ref();
    es->vers_ = v;
    return es;
  }
  // The inner snapshot has no handle reference of its own, so it must be closed through
  // CloseSnapshotLocked; Snapshot::Close would drop one too many.
  es->snap_.reset(new Snapshot(this, seq));
  es->snap_->efos_ = es.get();
  mu.snapshots.PushBack(es->snap_.get());
  return es;
}

void DBImpl::MaybeTransitionSnapshotsToFileOnlyLocked() {
  mu.mutex.AssertHeld();
  base::SeqNum earliest = base::kSeqNumMax;
  for (const auto& e : mu.mem.queue) earliest = std::min(earliest, e->log_seq_num);
  mu.snapshots.Each([&](Snapshot* s) {
    EventuallyFileOnlySnapshot* es = s->efos_;
    if (es == nullptr) return;
    if (base::Visible(earliest, s->SeqNum(), base::kSeqNumMax)) {
      FlushableList older;
      // For a snapshot at 100, a memtable starting at 80 is collected and one starting at 100 is
      // not, as it holds nothing the snapshot can see.
      for (const auto& e : mu.mem.queue) {
        if (base::Visible(e->log_seq_num, s->SeqNum(), base::kSeqNumMax)) older.push_back(e);
      }
      if (es->MayOverlap(older)) return;
    }
    // The transition destroys s when it succeeds, so nothing may touch s after the call. Each can
    // go on because it read the next link first.
    manifest::Version* v = mu.versions->CurrentVersion();
    v->Ref();
    // A snapshot closed meanwhile released the version and stays as it is.
    (void)es->TransitionToFileOnlySnapshot(v);
  });
}

}  // namespace varnel
