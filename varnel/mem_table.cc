/*
 * Keeps committed writes in skiplists that share one arena and serves them to readers and to
 * flush. A batch goes through Prepare, which reserves space and takes a writer reference, then
 * Apply, which sends each record to the skiplist for its kind. Range deletions and range keys are
 * read through a KeySpanCache, which Apply invalidates after its inserts and the next reader
 * fills. WriterUnref drops the batch's reference, and at zero the memtable is ready for flush.
 */
#include "varnel/mem_table.h"

#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/fragmenter.h"
#include "varnel/internal/rangekey/rangekey.h"

namespace varnel {

using base::InternalKeyKind;

void KeySpanCache::Init(const base::Comparer* cmp, arenaskl::Skiplist* skl,
                        ConstructSpan construct) {
  count_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> l(mu_);
    frags_.reset();
  }
  cmp_ = cmp;
  skl_ = skl;
  construct_ = std::move(construct);
}

void KeySpanCache::Invalidate(uint32_t n) {
  // The sum orders racing batches. If they add 2 and 3 spans, one sees 2 and the other 5; should 5
  // be published first, the batch with 2 leaves it in place. The later add also acquires the
  // earlier one's inserts, so a set made for 5 covers both.
  const uint32_t new_count = count_.fetch_add(n, std::memory_order_acq_rel) + n;
  std::lock_guard<std::mutex> l(mu_);
  // A concurrent invalidation already covers these spans.
  if (frags_ && frags_->count >= new_count) return;
  // A new set replaces the old one instead of clearing it, because readers may still hold the old
  // list.
  frags_ = std::make_shared<Frags>();
  frags_->count = new_count;
}

std::shared_ptr<const SpanList> KeySpanCache::Get() {
  std::shared_ptr<Frags> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = frags_;
  }
  if (!f) return nullptr;
  // Runs outside the mutex, so a long build does not block Invalidate. The first reader of this
  // set builds it, and others wait here and then share the result.
  std::call_once(f->once, [&] {
    keyspan::Fragmenter frag;
    frag.cmp = cmp_->Compare;
    frag.format = cmp_->FormatKey;
    frag.emit = [&](keyspan::Span s) { f->spans.push_back(std::move(s)); };
    std::unique_ptr<arenaskl::Iterator> it = skl_->NewIter(std::nullopt, std::nullopt);
    for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
      Result<keyspan::Span> s = construct_(*kv);
      if (!s) platform::ThrowPanic(s.error().Message());
      frag.Add(*s);
    }
    (void)it->Close();
    frag.Finish();
  });
  // Aliasing: the list keeps its fragment set alive.
  return std::shared_ptr<const SpanList>(f, &f->spans);
}

void MemTable::Init(const MemTableOptions& o) {
  // Gives back an arena still held from earlier use before the fields are overwritten.
  Free();
  comparer_ = o.comparer;
  log_seq_num_ = o.log_seq_num;
  release_accounting_reservation_ = o.release_accounting_reservation;
  writer_refs_.store(1, std::memory_order_relaxed);
  arena_buf_ = o.arena_buf;
  if (arena_buf_.Len() == 0) {
    if (o.size == 0) platform::ThrowPanic("varnel: memtable without a size");
    arena_buf_ = manual::New(manual::Purpose::kMemTable, o.size);
  }
  arena_ = std::make_unique<arenaskl::Arena>(arena_buf_.Slice());
  skl_ = std::make_unique<arenaskl::Skiplist>(arena_.get(), comparer_->Compare);
  range_del_skl_ = std::make_unique<arenaskl::Skiplist>(arena_.get(), comparer_->Compare);
  range_key_skl_ = std::make_unique<arenaskl::Skiplist>(arena_.get(), comparer_->Compare);
  // A range deletion is stored with its start as the key and its end as the value; the trailer
  // carries the sequence number and kind.
  tombstones_.Init(
      comparer_, range_del_skl_.get(), [](const base::InternalKV& kv) -> Result<keyspan::Span> {
        return keyspan::Span(kv.k.user_key, kv.InPlaceValue(), {keyspan::Key(kv.k.trailer)});
      });
  range_keys_.Init(comparer_, range_key_skl_.get(),
                   [](const base::InternalKV& kv) -> Result<keyspan::Span> {
                     return rangekey::Decode(kv.k, kv.InPlaceValue());
                   });
  // Starts from what the three empty skiplists already occupy, so that space is not offered to
  // batches.
  reserved_ = arena_->Size();
}

void MemTable::Free() {
  // An empty buffer marks a freed memtable. It makes a second call, or one after TakeArena, do
  // nothing, so the reservation is released once.
  if (arena_buf_.Len() == 0) return;
  if (release_accounting_reservation_) release_accounting_reservation_();
  release_accounting_reservation_ = nullptr;
  // The skiplists point into the arena and the arena into the buffer, so they go in that order.
  skl_.reset();
  range_del_skl_.reset();
  range_key_skl_.reset();
  arena_.reset();
  manual::Free(manual::Purpose::kMemTable, arena_buf_);
  arena_buf_ = manual::Buf();
}

// Tears down like Free but returns the buffer instead of releasing it. On a freed memtable the
// result is empty, which makes Init allocate.
manual::Buf MemTable::TakeArena() {
  manual::Buf b = arena_buf_;
  if (release_accounting_reservation_) release_accounting_reservation_();
  release_accounting_reservation_ = nullptr;
  skl_.reset();
  range_del_skl_.reset();
  range_key_skl_.reset();
  arena_.reset();
  arena_buf_ = manual::Buf();
  return b;
}

// Say capacity is 1000 with 100 in use, and a batch reserves 300: 600 remain. If it really used
// 240, the call after its reference is dropped resets the sum to 340 and returns 660.
uint32_t MemTable::AvailBytes() {
  // With no batch in flight, the exact use replaces the sum of over-estimates.
  if (writer_refs_.load(std::memory_order_acquire) == 1) reserved_ = arena_->Size();
  const uint32_t cap = arena_->Capacity();
  return reserved_ >= cap ? 0 : cap - reserved_;
}

Error MemTable::Prepare(Batch* b) {
  const uint32_t avail = AvailBytes();
  // Checked before anything changes. It also keeps the size within 32 bits, so the cast below
  // loses nothing.
  if (b->MemTableSize() > avail) return arenaskl::ErrArenaFull();
  reserved_ += static_cast<uint32_t>(b->MemTableSize());
  // Held until the batch is applied, so the memtable cannot become ready for flush while records
  // are still going in.
  WriterRef();
  return {};
}

Error MemTable::Apply(Batch* b, base::SeqNum seq) {
  if (seq < log_seq_num_) {
    return base::CorruptionErrorf(
        "varnel: batch seqnum %llu is less than memtable creation "
        "seqnum %llu",
        static_cast<unsigned long long>(seq), static_cast<unsigned long long>(log_seq_num_));
  }
  arenaskl::Inserter ins;
  uint32_t tombstones = 0, range_keys = 0;
  batchrepr::Reader r = b->Reader();
  for (;;) {
    auto e = r.Next();
    if (!e) return e.error();
    if (!e->has_value()) break;
    const batchrepr::Entry& ent = **e;
    const base::InternalKey ikey = base::MakeInternalKey(ent.key, seq, ent.kind);
    const std::string_view value = ent.value.value_or(std::string_view());
    Error err;
    switch (ent.kind) {
      case InternalKeyKind::kRangeDelete:
        err = range_del_skl_->Add(ikey, value);
        tombstones++;
        break;
      case InternalKeyKind::kRangeKeySet:
      case InternalKeyKind::kRangeKeyUnset:
      case InternalKeyKind::kRangeKeyDelete:
        err = range_key_skl_->Add(ikey, value);
        range_keys++;
        break;
      case InternalKeyKind::kLogData:
        continue;  // takes no sequence number
      case InternalKeyKind::kIngestSST:
      case InternalKeyKind::kExcise:
        platform::ThrowPanic(
            "varnel: cannot apply ingested sstable or excise kind keys to memtable");
      default:
        err = ins.Add(skl_.get(), ikey, value);
    }
    if (err) return err;
    seq++;
  }
  // A batch at 100 holding a set, a log data record and a delete uses 100 and 101 and ends at 102,
  // so its count must be 2.
  const base::SeqNum want = b->SeqNum() + b->Count();
  if (seq != want) {
    return base::CorruptionErrorf("varnel: inconsistent batch count: %llu vs %llu",
                                  static_cast<unsigned long long>(seq),
                                  static_cast<unsigned long long>(want));
  }
  // Invalidated only after the inserts, so that fragments built from the new set include all of
  // this batch's spans.
  if (tombstones > 0) tombstones_.Invalidate(tombstones);
  if (range_keys > 0) range_keys_.Invalidate(range_keys);
  return {};
}

void MemTable::WriterRef() {
  const int32_t v = writer_refs_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // A result of 1 means the count had already reached zero, when the memtable may be flushing and
  // must take no new writer.
  if (v <= 1) platform::Panicf("varnel: inconsistent reference count: %d", v);
}

bool MemTable::WriterUnref() {
  const int32_t v = writer_refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v < 0) platform::Panicf("varnel: inconsistent reference count: %d", v);
  return v == 0;
}

// Compares with the size of an empty memtable, not zero, since the skiplists take arena space
// before any record is added.
bool MemTable::Empty() const { return arena_->Size() == EmptyMemTableSize(); }

uint64_t MemTable::InuseBytes() { return arena_->Size() - EmptyMemTableSize(); }

void MemTable::ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                                       std::span<const base::UserKeyBounds> bounds) {
  ComputePossibleOverlapsGenericImpl(this, comparer_->Compare, fn, bounds);
}

// Null options mean no bounds on either side.
std::unique_ptr<base::InternalIterator> MemTable::NewIter(const IterOptions* opts) {
  return skl_->NewIter(opts ? opts->lower_bound : std::nullopt,
                       opts ? opts->upper_bound : std::nullopt);
}

std::unique_ptr<base::InternalIterator> MemTable::NewFlushIter(const IterOptions*) {
  return skl_->NewFlushIter();
}

// The iterator is handed the shared list, so a later batch's invalidation does not disturb one
// already open.
keyspan::FragmentIteratorPtr MemTable::NewRangeDelIter(const IterOptions*) {
  std::shared_ptr<const SpanList> spans = tombstones_.Get();
  if (!spans) return nullptr;
  return NewSharedSpansIter(comparer_->Compare, std::move(spans));
}

keyspan::FragmentIteratorPtr MemTable::NewRangeKeyIter(const IterOptions*) {
  std::shared_ptr<const SpanList> spans = range_keys_.Get();
  if (!spans) return nullptr;
  return NewSharedSpansIter(comparer_->Compare, std::move(spans));
}

}  // namespace varnel
