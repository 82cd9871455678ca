/*
 * Implements the one-shot signal, the reference counting of queued flushables and the overlap test
 * run through their iterators. An entry starts with the queue's reference; readers add and drop
 * theirs, and whoever drops the last one gives back the memory and then releases any files. The
 * overlap test asks the point keys first and the spans only if those miss.
 */
#include "varnel/flushable.h"

#include "platform/errors/errors.h"
#include "varnel/context_wait.h"

namespace varnel {

// The flag changes under the mutex, so a waiter that has just found it false cannot miss the
// wakeup. Closing again is harmless.
void DoneSignal::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool DoneSignal::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

void DoneSignal::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate returns at once if the signal is already closed and ignores spurious wakeups.
  cv_.wait(l, [&] { return closed_; });
}

bool DoneSignal::Wait(base::Context* ctx) {
  std::unique_lock<std::mutex> l(mu_);
  return WaitWithContext(ctx, l, cv_, [&] { return closed_; });
}

void FlushableEntry::ReaderRef() {
  const int32_t v = reader_refs.fetch_add(1, std::memory_order_relaxed) + 1;
  // A result of 1 or less means the count was already zero or below, so the entry had been
  // released and cannot be revived.
  if (v <= 1) platform::Panicf("varnel: inconsistent reference count: %d", v);
}

void FlushableEntry::ReaderUnref(bool delete_files) { ReaderUnrefHelper(false, delete_files); }
void FlushableEntry::ReaderUnrefLocked(bool delete_files) { ReaderUnrefHelper(true, delete_files); }

void FlushableEntry::ReaderUnrefHelper(bool locked, bool delete_files) {
  // acq_rel: every reader's use happens before the release of the memory.
  const int32_t v = reader_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v < 0) platform::Panicf("varnel: inconsistent reference count: %d", v);
  if (v != 0) return;
  // An entry must have this callback set before its last reference goes; NewFlushableEntry leaves
  // it empty.
  if (!release_mem_accounting)
    platform::ThrowPanic("varnel: memtable reservation already released");
  // Moved out and cleared before it runs, so it can run only once and the entry no longer holds
  // what it captured.
  std::function<void()> release = std::move(release_mem_accounting);
  release_mem_accounting = nullptr;
  release();
  if (unref_files) std::exchange(unref_files, nullptr)(locked, delete_files);
}

std::shared_ptr<FlushableEntry> NewFlushableEntry(std::shared_ptr<Flushable> f,
                                                  base::DiskFileNum log_num,
                                                  base::SeqNum log_seq_num) {
  auto e = std::make_shared<FlushableEntry>();
  e->flushable = std::move(f);
  e->log_num = log_num;
  e->log_seq_num = log_seq_num;
  return e;
}

namespace {

// Seeks to the first key at or after the start; the range overlaps if that key is still within the
// end. A null result may hide an error, so it is checked before answering no.
Result<bool> OverlapPoint(const base::Compare& cmp, const base::UserKeyBounds& b,
                          base::InternalIterator* it) {
  base::InternalKV* kv = it->SeekGE(b.start.value_or(std::string_view()), base::kSeekGEFlagsNone);
  if (kv == nullptr) {
    if (Error err = it->Error(); err) return platform::Unexpected(err);
    return false;
  }
  return b.end.IsUpperBoundForInternalKey(cmp, kv->k);
}

// Steps over spans that carry no keys until one counts or starts past the end. For bounds [b, d),
// a span starting at d does not overlap.
Result<bool> OverlapSpans(const base::Compare& cmp, const base::UserKeyBounds& b,
                          keyspan::FragmentIterator* it) {
  keyspan::SpanResult s = it->SeekGE(b.start.value_or(std::string_view()));
  for (;;) {
    if (!s) return platform::Unexpected(s.error());
    if (*s == nullptr) return false;
    if (!b.end.IsUpperBoundFor(cmp, *(*s)->start)) return false;
    if (!(*s)->Empty()) return true;
    s = it->Next();
  }
}

}  // namespace

void ComputePossibleOverlapsGenericImpl(Flushable* f, const base::Compare& cmp,
                                        const std::function<bool(size_t)>& fn,
                                        std::span<const base::UserKeyBounds> bounds) {
  // One set of iterators serves all bounds, since each check begins with its own seek.
  std::unique_ptr<base::InternalIterator> points = f->NewIter(nullptr);
  keyspan::FragmentIteratorPtr dels = f->NewRangeDelIter(nullptr);
  keyspan::FragmentIteratorPtr keys = f->NewRangeKeyIter(nullptr);
  for (size_t i = 0; i < bounds.size(); i++) {
    // An error counts as a possible overlap: the caller then waits for the flush.
    bool overlap = OverlapPoint(cmp, bounds[i], points.get()).value_or(true);
    if (!overlap && dels) overlap = OverlapSpans(cmp, bounds[i], dels.get()).value_or(true);
    if (!overlap && keys) overlap = OverlapSpans(cmp, bounds[i], keys.get()).value_or(true);
    if (overlap && !fn(i)) break;
  }
  if (Error err = points->Close(); err) platform::ThrowPanic(err.Message());
  if (dels) dels->Close();
  if (keys) keys->Close();
}

}  // namespace varnel
