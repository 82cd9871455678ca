/*
 * Encodes fragmented spans into five columns and iterates over them again. AddSpan appends
 * boundaries and key rows, and Finish lays them out behind a boundary count.
 * InitKeyspanBlockMetadata builds the decoder that KeyspanIter reads. Seeks and steps of the
 * iterator pick a boundary index, GatherForward or GatherBackward steps over one gap if it lands
 * there, and Materialize fills the iterator's single reused span. Between calls the position is
 * just start_bound_index_, the boundary where the current span starts.
 */
#include "varnel/sstable/colblk/keyspan_block.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

namespace {

// Column positions within the block. Finish must encode in this order, or Init would decode the
// wrong column.
constexpr int kColBoundaryUserKeys = 0;
constexpr int kColBoundaryKeyIndexes = 1;
constexpr int kColTrailers = 2;
constexpr int kColSuffixes = 3;
constexpr int kColValues = 4;
constexpr int kKeyspanColumns = 5;

}  // namespace

void KeyspanBlockWriter::Init(base::Equal equal) {
  equal_ = std::move(equal);
  boundary_user_keys_.Init();
  boundary_key_indexes_.Init();
  trailers_.Init();
  suffixes_.Init();
  values_.Init();
  key_count_ = 0;
}

// Keeps equal_, so the writer can take spans again without another Init.
void KeyspanBlockWriter::Reset() {
  boundary_user_keys_.Reset();
  boundary_key_indexes_.Reset();
  trailers_.Reset();
  suffixes_.Reset();
  values_.Reset();
  enc_.Reset();
  key_count_ = 0;
}

// Each boundary's index is the number of keys stored before it. One-key spans [a,b), [b,c), [e,g)
// give boundaries a b c e g with indexes 0 1 2 2 3; the equal indexes of c and e mark the gap.
void KeyspanBlockWriter::AddSpan(const keyspan::Span& s) {
  if (s.keys.empty()) platform::ThrowPanic("keyspan block writer: span without keys");
  const int n = BoundaryCount();
  // An abutting span's start is the previous end, which already carries keyCount.
  if (n == 0 || !equal_(*s.start, boundary_user_keys_.UnsafeGet(n - 1))) {
    // The index is set before the key is put: BoundaryCount() counts stored keys, so after Put it
    // would name the following row.
    boundary_key_indexes_.Set(BoundaryCount(), static_cast<uint64_t>(key_count_));
    boundary_user_keys_.Put(*s.start);
  }
  boundary_key_indexes_.Set(BoundaryCount(), static_cast<uint64_t>(key_count_) + s.keys.size());
  boundary_user_keys_.Put(*s.end);
  for (const keyspan::Key& k : s.keys) {
    trailers_.Set(key_count_, k.trailer);
    suffixes_.Put(k.suffix);
    values_.Put(k.value);
    key_count_++;
  }
}

// The low byte of a trailer is the key kind. Only that byte of the last trailer goes into the
// sentinel; the last key's sequence number does not.
std::pair<base::InternalKey, base::InternalKey> KeyspanBlockWriter::UnsafeBoundaryKeys() const {
  if (key_count_ == 0) return {};
  const base::InternalKeyTrailer first = trailers_.Get(0);
  const base::InternalKeyTrailer last = trailers_.Get(key_count_ - 1);
  return {base::InternalKey{boundary_user_keys_.UnsafeGet(0), first},
          base::MakeExclusiveSentinelKey(base::InternalKeyKind(uint64_t(last) & 0xff),
                                         boundary_user_keys_.UnsafeGet(BoundaryCount() - 1))};
}

std::tuple<std::string_view, std::string_view, base::InternalKeyTrailer>
KeyspanBlockWriter::UnsafeLastSpan() const {
  if (key_count_ == 0) return {};
  const int n = BoundaryCount();
  return {boundary_user_keys_.UnsafeGet(n - 2), boundary_user_keys_.UnsafeGet(n - 1),
          trailers_.Get(key_count_ - 1)};
}

// Threads one offset through the columns in the order Finish encodes them, since a column's size
// is computed from where it starts. An empty block takes 4 + 7 + 5 * 5 = 36 bytes of headers and
// descriptors, plus the trailing byte: 37.
size_t KeyspanBlockWriter::Size() const {
  uint32_t off = HeaderSize(kKeyspanColumns, kKeyspanHeaderSize);
  const int n = BoundaryCount();
  off = boundary_user_keys_.Size(n, off);
  off = boundary_key_indexes_.Size(n, off);
  off = trailers_.Size(key_count_, off);
  off = suffixes_.Size(key_count_, off);
  off = values_.Size(key_count_, off);
  return off + 1;
}

std::string_view KeyspanBlockWriter::Finish() {
  const int n = BoundaryCount();
  enc_.Init(Size(),
            Header{kBlockVersion, static_cast<uint16_t>(kKeyspanColumns),
                   static_cast<uint32_t>(key_count_)},
            kKeyspanHeaderSize);
  // The block header's row count covers the three key columns only, so the boundary count needs
  // its own field for the decoder to size the first two.
  block::StoreLE32(enc_.Data(), static_cast<uint32_t>(n));
  enc_.Encode(n, &boundary_user_keys_);
  enc_.Encode(n, &boundary_key_indexes_);
  enc_.Encode(key_count_, &trailers_);
  enc_.Encode(key_count_, &suffixes_);
  enc_.Encode(key_count_, &values_);
  return enc_.Finish();
}

std::string KeyspanBlockWriter::String() const {
  const int n = BoundaryCount();
  std::string s = errors::Format("size=%zu:\n", Size());
  s += "0: user keys:      ";
  boundary_user_keys_.WriteDebug(&s, n);
  s += "\n1: start indices:  ";
  boundary_key_indexes_.WriteDebug(&s, n);
  s += "\n2: trailers:       ";
  trailers_.WriteDebug(&s, key_count_);
  s += "\n3: suffixes:       ";
  suffixes_.WriteDebug(&s, key_count_);
  s += "\n4: values:         ";
  values_.WriteDebug(&s, key_count_);
  s += "\n";
  return s;
}

// Checks the block's shape: column count, row counts and column types. Index values and key order
// are left to KeyspanIter, which checks them for the spans it visits.
platform::Error KeyspanDecoder::Init(std::string_view data) {
  if (platform::Error err = d_.Init(data, kKeyspanHeaderSize); err) return err;
  if (d_.GetHeader().columns != kKeyspanColumns) {
    return errors::Newf("keyspan block has %d columns; expected %d", d_.GetHeader().columns,
                        kKeyspanColumns);
  }
  const uint32_t boundaries = block::LoadLE32(data.data());
  // Every key and every boundary of a block takes at least one byte of it, so larger counts
  // are damage (and would overflow the row arithmetic).
  if (boundaries > data.size() || d_.GetHeader().rows > data.size()) {
    return errors::Newf("keyspan block of %zu bytes claims %u boundaries and %u keys", data.size(),
                        boundaries, d_.GetHeader().rows);
  }
  boundary_keys_count_ = static_cast<int>(boundaries);
  const int rows = d_.Rows();
  auto bk = DecodeColumn<RawBytes>(d_, kColBoundaryUserKeys, boundary_keys_count_, DataType::kBytes,
                                   DecodeRawBytes);
  if (!bk) return bk.error();
  auto bi = DecodeColumn<UnsafeUints>(d_, kColBoundaryKeyIndexes, boundary_keys_count_,
                                      DataType::kUint, DecodeUnsafeUints);
  if (!bi) return bi.error();
  auto tr = DecodeColumn<UnsafeUints>(d_, kColTrailers, rows, DataType::kUint, DecodeUnsafeUints);
  if (!tr) return tr.error();
  auto sf = DecodeColumn<RawBytes>(d_, kColSuffixes, rows, DataType::kBytes, DecodeRawBytes);
  if (!sf) return sf.error();
  auto vs = DecodeColumn<RawBytes>(d_, kColValues, rows, DataType::kBytes, DecodeRawBytes);
  if (!vs) return vs.error();
  // The column views are assigned only after all five have decoded, so a failure cannot leave a
  // mix of old and new ones.
  boundary_keys_ = *bk;
  boundary_key_indices_ = *bi;
  trailers_ = *tr;
  suffixes_ = *sf;
  values_ = *vs;
  return {};
}

platform::Error InitKeyspanBlockMetadata(std::span<uint8_t> metadata, std::string_view data) {
  if (metadata.size() < sizeof(KeyspanDecoder)) {
    return errors::AssertionFailedf("metadata area of %zu bytes is too small", metadata.size());
  }
  auto* d = new (metadata.data()) KeyspanDecoder();
  if (platform::Error err = d->Init(data); err) {
    // Puts an empty decoder back, so the metadata area keeps no views into a block that was
    // refused.
    new (metadata.data()) KeyspanDecoder();
    return base::CorruptionErrorf("error initializing keyspan block metadata: %s",
                                  err.Message().c_str());
  }
  return {};
}

void KeyspanIter::Init(const base::Compare* cmp, const KeyspanDecoder* d,
                       const block::FragmentIterTransforms& transforms) {
  r_ = d;
  cmp_ = cmp;
  transforms_ = transforms;
  no_transforms_ = transforms.NoTransforms();
  span_.Reset();
  if (span_.keys.capacity() < 2) span_.keys.reserve(2);
  // -1 stands before the first span, so Next right after Init acts like First.
  start_bound_index_ = -1;
  if (transforms.HasSyntheticPrefix()) {
    // The prefix is written once here; Materialize cuts the buffers back to it and appends each
    // boundary.
    start_key_buf_.assign(transforms.SyntheticPrefix());
    end_key_buf_.assign(transforms.SyntheticPrefix());
  }
}

keyspan::FragmentIteratorPtr NewKeyspanIter(const base::Compare* cmp, block::BufferHandle h,
                                            const block::FragmentIterTransforms& transforms) {
  auto it = std::make_unique<KeyspanIter>();
  it->handle_ = h;
  it->Init(cmp, reinterpret_cast<const KeyspanDecoder*>(it->handle_.BlockMetadata().data()),
           transforms);
  return keyspan::Own(std::move(it));
}

// The destructor calls this again after an explicit Close, so every step must tolerate repetition.
// The span is cleared because its views point into the released block.
void KeyspanIter::Close() {
  handle_.Release();
  r_ = nullptr;
  span_.Reset();
  start_bound_index_ = -1;
}

void KeyspanIter::DebugTree(treeprinter::Node tp) {
  tp.Childf("colblk::KeyspanIter(%p)", static_cast<const void*>(this));
}

// Returns the index of the first boundary at or after key, or the boundary count if there is none,
// and whether it equals key.
std::pair<int, bool> KeyspanIter::SearchBoundary(std::string_view key) const {
  const int count = r_->BoundaryKeysCount();
  if (transforms_.HasSyntheticPrefix()) {
    const std::string_view p = transforms_.SyntheticPrefix();
    const size_t n = std::min(key.size(), p.size());
    const int c = std::memcmp(key.data(), p.data(), n);
    // A key that sorts before the prefix, or is a shorter part of it, precedes every boundary.
    // With prefix "pp", "a" and "p" give 0, "q" gives the count, and "ppx" is searched as "x".
    if (c < 0 || (c == 0 && key.size() < p.size())) return {0, false};
    if (c > 0) return {count, false};
    key.remove_prefix(p.size());
  }
  int lo = 0, hi = count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = (*cmp_)(key, r_->BoundaryKey(mid));
    if (c == 0) return {mid, true};
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

// Reads boundaries i and i + 1, so i must lie in [0, count - 2].
bool KeyspanIter::NonEmpty(int i) const {
  return r_->BoundaryKeyIndex(i) < r_->BoundaryKeyIndex(i + 1);
}

// Finds the first span ending after key. With boundaries a b c e g, "d" gives n = 3, inexact, so
// the search starts at 2, the gap [c,e), and moves on to [e,g). An exact "g" gives 4, which starts
// no span.
keyspan::SpanResult KeyspanIter::SeekGE(std::string_view key) {
  auto [n, exact] = SearchBoundary(key);
  return GatherForward(exact ? n : std::max(n - 1, 0));
}

// Finds the last span starting before key; n - 1 is the last smaller boundary whether or not the
// match is exact. With a b c e g, "e" gives 3 - 1 = 2, a gap, hence [b,c). The cap at count - 2
// keeps keys past the end on the last span.
keyspan::SpanResult KeyspanIter::SeekLT(std::string_view key) {
  auto [n, exact] = SearchBoundary(key);
  return GatherBackward(std::min(r_->BoundaryKeysCount() - 2, n - 1));
}

keyspan::SpanResult KeyspanIter::First() { return GatherForward(0); }
keyspan::SpanResult KeyspanIter::Last() { return GatherBackward(r_->BoundaryKeysCount() - 2); }
keyspan::SpanResult KeyspanIter::Next() { return GatherForward(start_bound_index_ + 1); }
keyspan::SpanResult KeyspanIter::Prev() {
  // Stopping at -1 means that repeated Prev calls at the front still leave the first span one Next
  // away.
  return GatherBackward(std::max(start_bound_index_ - 1, -1));
}

keyspan::SpanResult KeyspanIter::GatherForward(int i) {
  const int count = r_->BoundaryKeysCount();
  start_bound_index_ = i;
  if (i >= count - 1) return nullptr;
  if (!NonEmpty(i)) {
    // No boundary follows the end of this empty span, so testing the next one would read past the
    // index column.
    if (i + 2 == count) {
      return platform::Unexpected(base::CorruptionErrorf("keyspan block has empty span at end"));
    }
    start_bound_index_ = ++i;
    if (!NonEmpty(i)) {
      return platform::Unexpected(
          base::CorruptionErrorf("keyspan block has consecutive empty spans"));
    }
  }
  return Materialize(i);
}

keyspan::SpanResult KeyspanIter::GatherBackward(int i) {
  start_bound_index_ = i;
  if (i < 0) return nullptr;
  if (NonEmpty(i)) return Materialize(i);
  if (i == 0) {
    return platform::Unexpected(
        base::CorruptionErrorf("keyspan block has empty span at beginning"));
  }
  // Stores the index of the span returned, not of the gap, so the next step starts from the right
  // place.
  start_bound_index_ = --i;
  if (NonEmpty(i)) return Materialize(i);
  return platform::Unexpected(base::CorruptionErrorf("keyspan block has consecutive empty spans"));
}

keyspan::SpanResult KeyspanIter::Materialize(int i) {
  const uint32_t s = r_->BoundaryKeyIndex(i), e = r_->BoundaryKeyIndex(i + 1);
  // Callers have checked s < e, so bounding e alone keeps all rows in range and the resize below
  // positive.
  if (e > static_cast<uint32_t>(r_->KeyCount())) {
    return platform::Unexpected(base::CorruptionErrorf(
        "keyspan block span %d has keys [%u, %u) beyond its %d keys", i, s, e, r_->KeyCount()));
  }
  span_.start = r_->BoundaryKey(i);
  span_.end = r_->BoundaryKey(i + 1);
  span_.keys_order = keyspan::KeysOrder::kTrailerOrder;
  span_.keys.resize(e - s);
  for (uint32_t j = s; j < e; j++) {
    keyspan::Key& k = span_.keys[j - s];
    const int row = static_cast<int>(j);
    k.trailer = r_->Trailer(row);
    k.suffix = r_->Suffix(row);
    k.value = r_->Value(row);
    // Readers of spans rely on the newest key coming first.
    if (j > s && k.trailer > span_.keys[j - s - 1].trailer) {
      return platform::Unexpected(
          base::CorruptionErrorf("keyspan block span %d has keys out of trailer order", i));
    }
  }
  if (no_transforms_) return &span_;
  // Runs after the order check, which needs the stored trailers: afterwards all keys share one
  // sequence number.
  if (transforms_.synthetic_seq_num != 0) {
    for (keyspan::Key& k : span_.keys) {
      k.trailer = base::MakeTrailer(transforms_.synthetic_seq_num, k.Kind());
    }
  }
  if (transforms_.HasSyntheticSuffix()) {
    for (keyspan::Key& k : span_.keys) {
      switch (k.Kind()) {
        case base::InternalKeyKind::kRangeKeySet:
          // A key set without a suffix keeps none; only an existing suffix is replaced.
          if (!k.suffix.empty()) k.suffix = transforms_.SyntheticSuffix();
          break;
        case base::InternalKeyKind::kRangeKeyDelete:
          break;
        default:
          return platform::Unexpected(
              errors::AssertionFailedf("synthetic suffix not supported with key kind %s",
                                       base::KindString(k.Kind()).c_str()));
      }
    }
  }
  if (transforms_.HasSyntheticPrefix()) {
    const size_t p = transforms_.SyntheticPrefix().size();
    start_key_buf_.resize(p);
    start_key_buf_.append(*span_.start);
    end_key_buf_.resize(p);
    end_key_buf_.append(*span_.end);
    // The views are taken after both appends, because an append may move its buffer.
    span_.start = start_key_buf_;
    span_.end = end_key_buf_;
  }
  return &span_;
}

}  // namespace varnel::sstable::colblk
