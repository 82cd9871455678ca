/*
 * Serves a committed batch's records in internal-key order straight from the batch's encoded
 * bytes. New walks the records once, notes where each key lies, and sorts the notes as points,
 * range deletions and range keys; the last two are then fragmented with the help of the same
 * iterator class that later serves the points. A point's key is put together at read time from its
 * kind byte, its key bytes and the base sequence number plus its index, whereas fragments hold
 * finished trailers. The base must therefore be in place, from the batch header or through
 * SetSeqNum, before readers get iterators.
 */
#include "varnel/flushable_batch.h"

#include <algorithm>

#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/fragmenter.h"
#include "varnel/internal/rangekey/rangekey.h"

namespace varnel {

namespace errors = platform::errors;
using base::InternalKeyKind;

namespace {

// The entry's value, or nullopt when the record is damaged.
std::optional<std::string_view> EntryValue(std::string_view data, const FlushableBatchEntry& e) {
  if (e.offset >= data.size()) return std::nullopt;
  const auto kind = static_cast<InternalKeyKind>(data[e.offset]);
  // Tested before the kind is used, so that a byte above the known kinds counts as damage.
  if (static_cast<uint8_t>(kind) > static_cast<uint8_t>(base::kInternalKeyKindMax)) {
    return std::nullopt;
  }
  // An excise's second string is its span's end, not a value.
  if (!batchrepr::KindCarriesValue(kind) || kind == InternalKeyKind::kExcise) {
    return std::string_view();
  }
  // The value's string starts right after the key. For a one-letter key in the first record,
  // key_start is 14 and key_end is 15, so decoding begins at byte 15.
  auto d = batchrepr::DecodeStr(data.substr(e.key_end));
  if (!d) return std::nullopt;
  return d->str;
}

}  // namespace

Result<std::shared_ptr<FlushableBatch>> FlushableBatch::New(const Batch& batch,
                                                            const base::Comparer* comparer) {
  std::shared_ptr<FlushableBatch> b(new FlushableBatch());
  b->comparer_ = comparer;
  b->data_ = batch.data();
  b->capacity_ = batch.Capacity();
  b->offsets_.reserve(batch.Count());
  // Read before the range lists are fragmented, because their trailers are built from seq_num_
  // plus index. A batch without a number leaves 0 here, and SetSeqNum adds the base to the
  // fragments later.
  if (!b->data_.empty()) b->seq_num_ = batch.SeqNum();
  std::vector<FlushableBatchEntry> range_dels, range_keys;
  if (b->data_.size() > batchrepr::kHeaderLen) {
    batchrepr::Reader r = batch.Reader();
    uint32_t k = 0;
    for (;;) {
      // Taken before Next moves the reader: the total size less the unread rest is the position of
      // the coming record's kind byte. With one record of 100 bytes after the 12-byte header this
      // is 112 - 100 = 12.
      const uint32_t offset = static_cast<uint32_t>(b->data_.size() - r.rest().size());
      auto e = r.Next();
      if (!e) return platform::Unexpected(e.error());
      if (!e->has_value()) break;
      const batchrepr::Entry& ent = **e;
      // These defaults serve an empty key: the kind byte is at offset, its length byte at offset +
      // 1, so the key would start and end at offset + 2. The pointer arithmetic below is kept for
      // non-empty keys, since an empty view need not point into data_.
      FlushableBatchEntry fe{offset, k, offset + 2, offset + 2};
      if (!ent.key.empty()) {
        fe.key_start = static_cast<uint32_t>(ent.key.data() - b->data_.data());
        fe.key_end = fe.key_start + static_cast<uint32_t>(ent.key.size());
      }
      switch (ent.kind) {
        case InternalKeyKind::kLogData:
          // Goes on to the next record past the k++ below, so the records after it keep indexes
          // without a gap.
          continue;  // takes no number
        case InternalKeyKind::kDelete:
        case InternalKeyKind::kSet:
        case InternalKeyKind::kMerge:
        case InternalKeyKind::kSingleDelete:
        case InternalKeyKind::kSetWithDelete:
        case InternalKeyKind::kDeleteSized:
          b->offsets_.push_back(fe);
          break;
        case InternalKeyKind::kRangeDelete:
          range_dels.push_back(fe);
          break;
        case InternalKeyKind::kRangeKeyDelete:
        case InternalKeyKind::kRangeKeyUnset:
        case InternalKeyKind::kRangeKeySet:
          range_keys.push_back(fe);
          break;
        default:
          return platform::Unexpected(errors::Wrapf(ErrInvalidBatch(), "unrecognized kind %s",
                                                    base::KindString(ent.kind).c_str()));
      }
      // k counts the numbered records before this one, so a count of 5 admits indexes 0 to 4. A
      // higher index would take a sequence number beyond those the batch's count covers.
      if (k >= batch.Count()) {
        return platform::Unexpected(errors::AssertionFailedf(
            "varnel: batch entry index %u ≥ batch.count %u", k, batch.Count()));
      }
      k++;
    }
  }
  const std::string_view data = b->data_;
  // Offsets differ between records, so this is a total order and an unstable sort is enough. A
  // later record also has the higher index: key a at indexes 1 and 2 with base 100 sorts as a#102,
  // a#101, newest first.
  const auto less = [&](const FlushableBatchEntry& x, const FlushableBatchEntry& y) {
    const int c = comparer->Compare(data.substr(x.key_start, x.key_end - x.key_start),
                                    data.substr(y.key_start, y.key_end - y.key_start));
    return c != 0 ? c < 0 : x.offset > y.offset;  // the later record first
  };
  std::sort(b->offsets_.begin(), b->offsets_.end(), less);
  std::sort(range_dels.begin(), range_dels.end(), less);
  std::sort(range_keys.begin(), range_keys.end(), less);

  // Reads the list through a temporary iterator and appends the fragments to out. The list must be
  // sorted by now, because the fragmenter takes spans by ascending start key. Without decode, the
  // entry's key is the span's start and its value the span's end; range keys are unpacked by
  // rangekey::Decode instead.
  auto fragment = [&](const std::vector<FlushableBatchEntry>& list, SpanList* out,
                      bool decode) -> Error {
    if (list.empty()) return {};
    keyspan::Fragmenter frag;
    frag.cmp = comparer->Compare;
    frag.format = comparer->FormatKey;
    frag.emit = [&](keyspan::Span s) { out->push_back(std::move(s)); };
    FlushableBatchIter it(b.get(), list, std::nullopt, std::nullopt);
    for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) {
      if (decode) {
        auto s = rangekey::Decode(kv->k, kv->InPlaceValue());
        if (!s) return s.error();
        frag.Add(*s);
      } else {
        frag.Add(keyspan::Span(kv->k.user_key, kv->InPlaceValue(), {keyspan::Key(kv->k.trailer)}));
      }
    }
    // Current still returns an entry when its value is damaged, so reaching the end of the loop
    // does not prove that the values were readable.
    if (Error err = it.Error(); err) return err;
    // Emits what the fragmenter still holds back; without it the last spans would be missing from
    // out.
    frag.Finish();
    return {};
  };
  if (Error err = fragment(range_dels, b->tombstones_.get(), false); err) {
    return platform::Unexpected(err);
  }
  if (Error err = fragment(range_keys, b->range_keys_.get(), true); err) {
    return platform::Unexpected(err);
  }
  return b;
}

void FlushableBatch::SetSeqNum(base::SeqNum seq) {
  // 0 stands for "not numbered yet", so a batch whose header already held a number panics on the
  // first call too.
  if (seq_num_ != 0) {
    platform::Panicf("varnel: flushableBatch.seqNum already set: %llu",
                     static_cast<unsigned long long>(seq_num_));
  }
  seq_num_ = seq;
  for (SpanList* list : {tombstones_.get(), range_keys_.get()}) {
    for (keyspan::Span& s : *list) {
      // The sequence number sits above the low 8 bits, which hold the kind. A tombstone at index 3
      // with base 50 goes from sequence number 3 to 53 and keeps its kind. Points need no such
      // pass, because KeyAt adds the base when it reads.
      for (keyspan::Key& k : s.keys)
        k.trailer = (((k.trailer >> 8) + seq) << 8) | (k.trailer & 0xff);
    }
  }
}

void FlushableBatch::AdoptData(std::string data) {
  // Compares the address and not the contents: data_ refers to the bytes by pointer, so an equal
  // copy elsewhere would not keep the viewed bytes alive.
  if (data.data() != data_.data() || data.size() != data_.size()) {
    platform::ThrowPanic("varnel: flushable batch adopts a buffer it does not view");
  }
  owned_ = std::move(data);
}

void FlushableBatch::ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                                             std::span<const base::UserKeyBounds> bounds) {
  ComputePossibleOverlapsGenericImpl(this, comparer_->Compare, fn, bounds);
}

std::unique_ptr<base::InternalIterator> FlushableBatch::NewIter(const IterOptions* opts) {
  return std::make_unique<FlushableBatchIter>(this, offsets_,
                                              opts ? opts->lower_bound : std::nullopt,
                                              opts ? opts->upper_bound : std::nullopt);
}

std::unique_ptr<base::InternalIterator> FlushableBatch::NewFlushIter(const IterOptions*) {
  // Bounds in the options are left out on purpose of the flush, which has to write the whole
  // batch.
  return std::make_unique<FlushFlushableBatchIter>(this, offsets_, std::nullopt, std::nullopt);
}

keyspan::FragmentIteratorPtr FlushableBatch::NewRangeDelIter(const IterOptions*) {
  // Null tells the caller that there are no range deletions, so the result must be tested before
  // use.
  if (tombstones_->empty()) return nullptr;
  return NewSharedSpansIter(comparer_->Compare, tombstones_);
}

keyspan::FragmentIteratorPtr FlushableBatch::NewRangeKeyIter(const IterOptions*) {
  if (range_keys_->empty()) return nullptr;
  return NewSharedSpansIter(comparer_->Compare, range_keys_);
}

// --- FlushableBatchIter ---

FlushableBatchIter::FlushableBatchIter(const FlushableBatch* batch,
                                       std::span<const FlushableBatchEntry> offsets,
                                       std::optional<std::string_view> lower,
                                       std::optional<std::string_view> upper)
    : batch_(batch), data_(batch->data_), offsets_(offsets), lower_(lower), upper_(upper) {}

base::InternalKey FlushableBatchIter::KeyAt(ptrdiff_t i) const {
  const FlushableBatchEntry& e = offsets_[i];
  const auto kind = static_cast<InternalKeyKind>(data_[e.offset]);
  return base::InternalKey{data_.substr(e.key_start, e.key_end - e.key_start),
                           base::MakeTrailer(batch_->seq_num_ + e.index, kind)};
}

base::InternalKV* FlushableBatchIter::Current() {
  // Fills the iterator's single kv_, so the next positioning call overwrites the entry a caller
  // still holds. index_ must be in range. On a damaged record the entry comes back with an empty
  // value, and the failure shows in Error().
  kv_.k = KeyAt(index_);
  std::optional<std::string_view> v = EntryValue(data_, offsets_[index_]);
  if (!v) err_ = ErrCorruptedBatch();
  kv_.v = base::InternalValue::MakeInPlace(v.value_or(std::string_view()));
  return &kv_;
}

size_t FlushableBatchIter::Search(std::string_view key) const {
  // The search key sorts before every entry of its user key.
  const auto cmp = batch_->comparer_->Compare;
  // Finds the first entry whose user key is not below key, or size when there is none. With the
  // sorted keys "", a, a, b, a search for a narrows hi from 4 to 2 to 1, then lo rises to 1: the
  // newest a.
  size_t lo = 0, hi = offsets_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cmp(KeyAt(mid).user_key, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

base::InternalKV* FlushableBatchIter::SeekGE(std::string_view key, base::SeekGEFlags) {
  err_ = platform::Error();
  index_ = static_cast<ptrdiff_t>(Search(key));
  if (index_ >= static_cast<ptrdiff_t>(offsets_.size())) return nullptr;
  base::InternalKV* kv = Current();
  // The upper bound is exclusive. Parking index_ at size makes a following Next return nullptr.
  // The lower bound is not tested here, so the caller must not seek below it.
  if (upper_ && batch_->comparer_->Compare(kv->k.user_key, *upper_) >= 0) {
    index_ = static_cast<ptrdiff_t>(offsets_.size());
    return nullptr;
  }
  return kv;
}

base::InternalKV* FlushableBatchIter::SeekPrefixGE(std::string_view prefix, std::string_view key,
                                                   base::SeekGEFlags flags) {
  base::InternalKV* kv = SeekGE(key, flags);
  if (kv == nullptr) return nullptr;
  const base::Comparer* c = batch_->comparer_;
  // Without a Split function the whole user key counts as the prefix. A mismatch returns nullptr
  // but leaves index_ on the entry found.
  if ((c->Split ? c->Split.Prefix(kv->k.user_key) : kv->k.user_key) != prefix) return nullptr;
  return kv;
}

base::InternalKV* FlushableBatchIter::SeekLT(std::string_view key, base::SeekLTFlags) {
  err_ = platform::Error();
  // The entry before the first one at or above key is the last one below it. If Search gives 0,
  // index_ becomes -1, the position before the first entry; this is why the index is signed.
  index_ = static_cast<ptrdiff_t>(Search(key)) - 1;
  if (index_ < 0) return nullptr;
  base::InternalKV* kv = Current();
  if (lower_ && batch_->comparer_->Compare(kv->k.user_key, *lower_) < 0) {
    index_ = -1;
    return nullptr;
  }
  return kv;
}

base::InternalKV* FlushableBatchIter::First() {
  err_ = platform::Error();
  if (offsets_.empty()) return nullptr;
  index_ = 0;
  base::InternalKV* kv = Current();
  // Tests the upper bound alone; a caller with a lower bound starts with SeekGE on that bound.
  if (upper_ && batch_->comparer_->Compare(kv->k.user_key, *upper_) >= 0) {
    index_ = static_cast<ptrdiff_t>(offsets_.size());
    return nullptr;
  }
  return kv;
}

base::InternalKV* FlushableBatchIter::Last() {
  err_ = platform::Error();
  if (offsets_.empty()) return nullptr;
  index_ = static_cast<ptrdiff_t>(offsets_.size()) - 1;
  base::InternalKV* kv = Current();
  if (lower_ && batch_->comparer_->Compare(kv->k.user_key, *lower_) < 0) {
    index_ = -1;
    return nullptr;
  }
  return kv;
}

base::InternalKV* FlushableBatchIter::Next() {
  // Tested before the increment, so repeated calls at the end keep returning nullptr and index_
  // does not run past size.
  if (index_ == static_cast<ptrdiff_t>(offsets_.size())) return nullptr;
  index_++;
  if (index_ == static_cast<ptrdiff_t>(offsets_.size())) return nullptr;
  base::InternalKV* kv = Current();
  if (upper_ && batch_->comparer_->Compare(kv->k.user_key, *upper_) >= 0) {
    index_ = static_cast<ptrdiff_t>(offsets_.size());
    return nullptr;
  }
  return kv;
}

base::InternalKV* FlushableBatchIter::Prev() {
  if (index_ < 0) return nullptr;
  index_--;
  if (index_ < 0) return nullptr;
  base::InternalKV* kv = Current();
  if (lower_ && batch_->comparer_->Compare(kv->k.user_key, *lower_) < 0) {
    index_ = -1;
    return nullptr;
  }
  return kv;
}

base::InternalKV* FlushableBatchIter::NextPrefix(std::string_view succ_key) {
  // Done as a fresh binary search over all the entries, not as steps from the current position.
  return SeekGE(succ_key, base::kSeekGEFlagsNone);
}

void FlushableBatchIter::DebugTree(treeprinter::Node tp) {
  tp.Child(base::DebugNodeText("varnel::FlushableBatchIter", this));
}

// Repeats the base class's walk without its bound tests; Current and the sorted offsets are shared
// with it.
base::InternalKV* FlushFlushableBatchIter::First() {
  err_ = platform::Error();
  if (offsets_.empty()) return nullptr;
  index_ = 0;
  return Current();
}

base::InternalKV* FlushFlushableBatchIter::Next() {
  if (index_ == static_cast<ptrdiff_t>(offsets_.size())) return nullptr;
  index_++;
  if (index_ == static_cast<ptrdiff_t>(offsets_.size())) return nullptr;
  return Current();
}

base::InternalKV* FlushFlushableBatchIter::Prev() {
  // Overridden to panic because the base class's working version would otherwise be inherited.
  platform::ThrowPanic("varnel: Prev unimplemented");
}
base::InternalKV* FlushFlushableBatchIter::NextPrefix(std::string_view) {
  platform::ThrowPanic("varnel: NextPrefix unimplemented");
}
base::InternalKV* FlushFlushableBatchIter::SeekGE(std::string_view, base::SeekGEFlags) {
  platform::ThrowPanic("varnel: SeekGE unimplemented");
}
base::InternalKV* FlushFlushableBatchIter::SeekLT(std::string_view, base::SeekLTFlags) {
  platform::ThrowPanic("varnel: SeekLT unimplemented");
}
base::InternalKV* FlushFlushableBatchIter::SeekPrefixGE(std::string_view, std::string_view,
                                                        base::SeekGEFlags) {
  platform::ThrowPanic("varnel: SeekPrefixGE unimplemented");
}

}  // namespace varnel
