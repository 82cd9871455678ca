/*
 * Reads row blocks: prefix-compressed entries, followed by an array of 4-byte restart offsets and
 * a 4-byte count. Iter binds to a block in Init, and its moves then follow one path: set offset_,
 * let ReadEntry rebuild the stored key in full_key_, split off the trailer in DecodeKey, apply the
 * suffix transform and build the value in Emit. Entries can be decoded forwards only, so SeekLT,
 * Last and Prev walk a restart run from its start and cache the entries passed, which Prev then
 * pops. Damage is kept in err_ and the move returns null. RawIter is the plain forward reader,
 * without transforms or hidden entries.
 */
#include "varnel/sstable/rowblk/iter.h"

#include <cstring>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/block/varint.h"
#include "varnel/sstable/rowblk/writer.h"

namespace varnel::sstable::rowblk {

using block::GetUvarint32;
using block::LoadLE32;
using block::LoadLE64;

namespace {

// The bit shares the trailer's low byte with the kind, so it has to be masked off before a kind is
// compared.
constexpr uint8_t kObsoleteBit = 0x40;

// Decodes the three lengths of an entry at p, bounded by end. Returns the start of the key
// bytes, or nullptr when the lengths do not decode or the entry runs past end.
inline const char* DecodeEntryHeader(const char* p, const char* end, uint32_t* shared,
                                     uint32_t* unshared, uint32_t* value_len) {
  // Fast path: when the OR of the three bytes is below 0x80, each is a complete one-byte varint.
  // Bytes 0, 9, 1 give shared 0, unshared 9 and value length 1.
  if (end - p >= 3 && (static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) |
                       static_cast<uint8_t>(p[2])) < 0x80) {
    *shared = static_cast<uint8_t>(p[0]);
    *unshared = static_cast<uint8_t>(p[1]);
    *value_len = static_cast<uint8_t>(p[2]);
    p += 3;
  } else {
    if ((p = GetUvarint32(p, end, shared)) == nullptr) return nullptr;
    if ((p = GetUvarint32(p, end, unshared)) == nullptr) return nullptr;
    if ((p = GetUvarint32(p, end, value_len)) == nullptr) return nullptr;
  }
  // The sum is taken in 64 bits so two large lengths cannot wrap around. The shared length is not
  // checked here; it depends on the previous key, which the ReadEntry methods know.
  if (uint64_t{*unshared} + *value_len > static_cast<uint64_t>(end - p)) return nullptr;
  return p;
}

// Finds where the entries stop by counting back from the block's end. A 30-byte block with 2
// restarts gives 30 - 8 - 4 = 18, so entries fill bytes 0 to 17. The outputs are written on
// success only.
platform::Error ReadRestartCount(std::string_view block, int64_t* restarts, int32_t* n) {
  if (block.size() < 4) {
    return base::CorruptionErrorf("varnel/table: invalid table (block of %zu bytes is too short)",
                                  block.size());
  }
  const uint32_t count = LoadLE32(block.data() + block.size() - 4);
  if (count == 0) {
    return base::CorruptionErrorf("varnel/table: invalid table (block has no restart points)");
  }
  // The array and the count itself must fit in the block, and the count must fit the signed type
  // it is narrowed to.
  if ((uint64_t{count} + 1) * 4 > block.size() || count > INT32_MAX) {
    return base::CorruptionErrorf(
        "varnel/table: invalid table (block of %zu bytes has %u restart points)", block.size(),
        count);
  }
  *n = static_cast<int32_t>(count);
  *restarts = static_cast<int64_t>(block.size()) - 4 * int64_t{count} - 4;
  return {};
}

}  // namespace

// A bad restart count is rejected before a field is written, leaving the previous binding as it
// was; a bad first key is found after the fields were replaced. has_value_prefix_ and get_value_
// are not touched here.
platform::Error Iter::Init(const base::Comparer* comparer, std::string_view block,
                           const block::IterTransforms& transforms) {
  int64_t restarts;
  int32_t n;
  if (platform::Error err = ReadRestartCount(block, &restarts, &n); err) return err;
  transforms_ = transforms;
  // These point into the comparer, which therefore has to outlive the binding.
  split_ = &comparer->Split;
  cmp_ = &comparer->Compare;
  // The bytewise order compares inline, without the indirect call.
  bytewise_ = comparer->Name == base::DefaultComparer()->Name;
  restarts_ = restarts;
  num_restarts_ = n;
  data_ = block.data();
  data_len_ = block.size();
  err_ = {};
  // With this pair of offsets, Next on a fresh iterator reads the first entry and Prev finds
  // nothing.
  offset_ = -1;
  next_offset_ = 0;
  // The synthetic prefix permanently occupies the front of full_key_. Shared lengths in the block
  // do not count it, so prefix_len is added wherever they are applied.
  full_key_.assign(transforms_.SyntheticPrefix());
  val_ = {};
  key_ = {};
  ClearCache();
  synth_suffix_buf_.clear();
  first_user_key_ = {};
  if (restarts_ > 0) {
    uint32_t shared, unshared, value_len;
    const char* k = DecodeEntryHeader(data_, data_ + restarts_, &shared, &unshared, &value_len);
    if (k == nullptr) {
      return base::CorruptionErrorf("varnel/table: invalid firstKey in block");
    }
    if (shared != 0) {
      return base::CorruptionErrorf("first key in block must have zero shared length");
    }
    // An internal key ends in an 8-byte trailer, so a shorter one cannot be split into user key
    // and trailer.
    if (unshared < 8) return base::CorruptionErrorf("varnel/table: invalid firstKey in block");
    first_user_key_ = std::string_view(k, unshared - 8);
    if (transforms_.HasSyntheticPrefix()) {
      first_user_key_with_prefix_buf_.assign(transforms_.SyntheticPrefix());
      first_user_key_with_prefix_buf_.append(first_user_key_);
      first_user_key_ = first_user_key_with_prefix_buf_;
    }
  }
  return {};
}

base::InternalKV* Iter::Corrupt(const char* what, int64_t off) {
  // The first error is kept, since later ones may just follow from it. Null is returned so that
  // callers can pass the result straight on.
  if (err_.ok()) {
    err_ = base::CorruptionErrorf("varnel/table: corrupt block: %s at offset %lld", what,
                                  static_cast<long long>(off));
  }
  PastEnd();
  ClearCache();
  return nullptr;
}

// Needs full_key_ to hold the previous entry's key, or just the synthetic prefix when offset_ is a
// restart. With prefix "p/" and shared 3, the first 5 bytes stay and the unshared bytes are
// appended.
bool Iter::ReadEntry() {
  uint32_t shared, unshared, value_len;
  const char* k =
      DecodeEntryHeader(data_ + offset_, data_ + restarts_, &shared, &unshared, &value_len);
  const size_t prefix_len = transforms_.synthetic_prefix_and_suffix.PrefixLen();
  // At a restart full_key_ holds the prefix alone, so a nonzero shared length is refused there
  // too.
  if (k == nullptr || shared > full_key_.size() - prefix_len) {
    Corrupt("invalid entry", offset_);
    return false;
  }
  full_key_.resize(shared + prefix_len);
  full_key_.append(k, unshared);
  // With nothing carried over, the key can be viewed directly in the block. full_key_ is filled
  // all the same, because the next entry may share bytes with it.
  if (shared + prefix_len > 0) {
    key_ = full_key_;
  } else {
    key_ = std::string_view(k, unshared);
  }
  val_ = std::string_view(k + unshared, value_len);
  next_offset_ = (k + unshared + value_len) - data_;
  return true;
}

bool Iter::DecodeLengths(int64_t off, uint32_t* shared, uint32_t* unshared, uint32_t* value_len,
                         const char** key_ptr) {
  *key_ptr = DecodeEntryHeader(data_ + off, data_ + restarts_, shared, unshared, value_len);
  if (*key_ptr == nullptr) {
    Corrupt("invalid entry", off);
    return false;
  }
  return true;
}

void Iter::DecodeKey() {
  const size_t n = key_.size();
  // A key too short for a trailer is surfaced as the invalid key, not treated as damage.
  if (n < 8) {
    ikv_.k = base::kInvalidInternalKey;
    hidden_ = false;
    return;
  }
  const uint64_t t = LoadLE64(key_.data() + n - 8);
  ikv_.k.user_key = key_.substr(0, n - 8);
  if (transforms_.synthetic_seq_num != 0) {
    // The mask keeps the kind and drops both the obsolete bit and the old sequence number: low
    // byte 0x41 with override 9 gives trailer 0x901.
    ikv_.k.trailer = (transforms_.synthetic_seq_num << 8) | (t & 0xbf);
  } else {
    ikv_.k.trailer = t & ~uint64_t{kObsoleteBit};
  }
  // This tests the stored trailer, as the bit has already been cleared from the one in ikv_.
  hidden_ = (t & kObsoleteBit) != 0 && transforms_.hide_obsolete_points;
}

// Builds the replaced key in a separate buffer. key_ and full_key_ keep the stored suffix, because
// the next entry's shared bytes refer to the stored key.
void Iter::MaybeReplaceSuffix() {
  if (!transforms_.HasSyntheticSuffix() || ikv_.k.user_key.empty()) return;
  const size_t n = (*split_)(ikv_.k.user_key);
  synth_suffix_buf_.assign(ikv_.k.user_key.substr(0, n));
  synth_suffix_buf_.append(transforms_.SyntheticSuffix());
  ikv_.k.user_key = synth_suffix_buf_;
}

bool Iter::BuildValue() {
  // Only SET values carry the prefix byte, and only in blocks flagged for it; other values are
  // passed on whole. An empty SET value in such a block lacks the byte and makes Emit report
  // corruption.
  if (has_value_prefix_ && ikv_.k.Kind() == base::InternalKeyKind::kSet) {
    if (val_.empty()) return false;
    const auto p = static_cast<block::ValuePrefix>(val_[0]);
    if (get_value_ != nullptr && !block::IsInPlaceValue(p)) {
      ikv_.v = get_value_->GetInternalValueForPrefixAndValueHandle(val_);
    } else {
      ikv_.v = base::InternalValue::MakeInPlace(val_.substr(1));
    }
  } else {
    ikv_.v = base::InternalValue::MakeInPlace(val_);
  }
  return true;
}

base::InternalKV* Iter::Emit() {
  if (!BuildValue()) return Corrupt("missing value prefix", offset_);
  return &ikv_;
}

// Returns restart i's entry offset, or -1 after recording corruption. The position has been reset
// by then, so callers just return null. The mask removes the flag that shares the word with the
// offset.
int64_t Iter::RestartOffset(int32_t i) {
  const int64_t off = LoadLE32(data_ + restarts_ + 4 * int64_t{i}) & kRestartOffsetMask;
  // Every restart point starts an entry; only an empty block's single one lies at the end.
  if (off > restarts_ || (off == restarts_ && restarts_ > 0)) {
    Corrupt("restart point beyond the entries", restarts_ + 4 * int64_t{i});
    return -1;
  }
  return off;
}

bool Iter::RestartHasSamePrefix(int32_t i) const {
  return (LoadLE32(data_ + restarts_ + 4 * int64_t{i}) & kSetHasSameKeyPrefixRestartMask) != 0;
}

namespace {

// Blocks read at random are rarely in the processor's caches: fetching the few restart keys
// of a data block at once turns the binary search's dependent misses into one wait.
constexpr int32_t kPrefetchRestarts = 4;
constexpr int64_t kPrefetchIntervalBytes = 4096;

// Rounds down to a 64-byte line so the first partial line is included: address 70 with n = 100
// fetches the lines at 64 and 128.
inline void PrefetchLines(const char* p, int64_t n) {
  const char* end = p + n;
  for (p = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63}); p < end;
       p += 64) {
    __builtin_prefetch(p);
  }
}

}  // namespace

// Returns the first restart whose stored user key is at or after k, num_restarts_ if there is
// none, or -1 on damage. For restart keys b, d, f and k = "d" the result is 1. k must come without
// the synthetic prefix, and suffix replacement is not considered.
int32_t Iter::SearchRestarts(std::string_view k) {
  int32_t lo = 0, hi = num_restarts_;
  if (hi <= kPrefetchRestarts) {
    for (int32_t i = 0; i < hi; i++) {
      __builtin_prefetch(data_ +
                         (LoadLE32(data_ + restarts_ + 4 * int64_t{i}) & kRestartOffsetMask));
    }
  }
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int64_t off = RestartOffset(mid);
    if (off < 0) return -1;
    uint32_t shared, unshared, value_len;
    const char* kp;
    if (!DecodeLengths(off, &shared, &unshared, &value_len, &kp)) return -1;
    std::string_view uk;
    // Restart entries share no bytes, so the unshared part is the whole key. One too short for a
    // trailer compares as an empty user key.
    if (unshared >= 8) uk = std::string_view(kp, unshared - 8);
    if (Cmp(k, uk) <= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Records positions in cached_buf_ rather than pointers, since appending may move the buffer.
// Values stay in the block and are kept as offsets into it.
void Iter::CacheEntry() {
  const uint32_t start = static_cast<uint32_t>(cached_buf_.size());
  cached_buf_.append(key_);
  cached_.push_back(BlockEntry{offset_, start, static_cast<uint32_t>(cached_buf_.size()),
                               val_.data() - data_, static_cast<uint32_t>(val_.size())});
}

base::InternalKV* Iter::SeekGE(std::string_view key, base::SeekGEFlags) {
  err_ = {};
  if (restarts_ <= 0) {
    PastEnd();
    return nullptr;
  }
  if (transforms_.HasSyntheticPrefix()) {
    const std::string_view prefix = transforms_.SyntheticPrefix();
    // A key without the prefix sorts before or after the whole block, and one comparison tells
    // which. With prefix "p/", key "a" gives the first entry and "z" gives the end.
    if (!key.starts_with(prefix)) {
      if (Cmp(first_user_key_, key) >= 0) return First();
      PastEnd();
      return nullptr;
    }
  }
  return SeekGEInternal(key);
}

base::InternalKV* Iter::SeekGEInternal(std::string_view key) {
  ClearCache();
  const std::string_view search = key.substr(transforms_.synthetic_prefix_and_suffix.PrefixLen());
  const int32_t lo = SearchRestarts(search);
  if (lo < 0) return nullptr;
  // The scan starts one run before the restart found, since entries inside that run may already
  // reach the key. With restart keys a, f, k and search key g, lo is 2 and the scan starts at f.
  offset_ = 0;
  if (lo > 0 && (offset_ = RestartOffset(lo - 1)) < 0) return nullptr;
  if (offset_ >= restarts_) {
    PastEnd();
    return nullptr;
  }
  {
    // The key lies in this restart interval: fetch it whole rather than a line per step.
    int64_t end = restarts_;
    // This bound serves the prefetch alone, so an implausible offset falls back to the end of the
    // entries instead of raising an error.
    if (lo < num_restarts_) {
      end = LoadLE32(data_ + restarts_ + 4 * int64_t{lo}) & kRestartOffsetMask;
      if (end > restarts_ || end < offset_) end = restarts_;
    }
    PrefetchLines(data_ + offset_, std::min<int64_t>(end - offset_, kPrefetchIntervalBytes));
  }
  full_key_.resize(transforms_.synthetic_prefix_and_suffix.PrefixLen());
  // Entries before the key are stepped over by their keys alone: only the one found has its
  // value built.
  for (;;) {
    if (!ReadEntry()) return nullptr;
    DecodeKey();
    if (!hidden_) {
      MaybeReplaceSuffix();
      // Unlike the restart search, this compares the transformed key with the caller's full key.
      if (Cmp(ikv_.k.user_key, key) >= 0) return Emit();
    }
    offset_ = next_offset_;
    if (offset_ >= restarts_) {
      PastEnd();
      return nullptr;
    }
  }
}

// Scans forward from the run before the first restart at or after the key, caching what it passes.
// It ends on the last entry before stop, or steps back with Prev once an entry reaches the key.
base::InternalKV* Iter::SeekLT(std::string_view key, base::SeekLTFlags) {
  err_ = {};
  if (restarts_ <= 0) {
    BeforeStart();
    return nullptr;
  }
  if (transforms_.HasSyntheticPrefix()) {
    const std::string_view prefix = transforms_.SyntheticPrefix();
    if (!key.starts_with(prefix)) {
      if (Cmp(first_user_key_, key) < 0) return Last();
      BeforeStart();
      return nullptr;
    }
  }
  ClearCache();
  const std::string_view search = key.substr(transforms_.synthetic_prefix_and_suffix.PrefixLen());
  const int32_t lo = SearchRestarts(search);
  if (lo < 0) return nullptr;
  if (lo == 0) {
    // The stored first key is not below the search key, but its replaced suffix may make it so.
    if (transforms_.HasSyntheticSuffix()) {
      base::InternalKV* kv = First();
      if (kv != nullptr && Cmp(kv->k.user_key, key) < 0) return kv;
      if (!err_.ok()) return nullptr;
    }
    BeforeStart();
    return nullptr;
  }
  if ((offset_ = RestartOffset(lo - 1)) < 0) return nullptr;
  int64_t stop = restarts_;
  if (lo < num_restarts_) {
    if ((stop = RestartOffset(lo)) < 0) return nullptr;
    if (transforms_.HasSyntheticSuffix()) {
      const int64_t saved = offset_;
      // Probes restart lo under its replaced suffix. If it is now below the key, the scan starts
      // there and stop moves one restart on; otherwise the saved offset is restored.
      offset_ = stop;
      if (offset_ < restarts_) {
        if (!ReadEntry()) return nullptr;
        DecodeKey();
        MaybeReplaceSuffix();
        if (Cmp(ikv_.k.user_key, key) < 0) {
          // The suffix replacement moved restart lo's key below the search key.
          if (lo + 1 < num_restarts_) {
            if ((stop = RestartOffset(lo + 1)) < 0) return nullptr;
          } else {
            stop = restarts_;
          }
        } else {
          offset_ = saved;
        }
      } else {
        offset_ = saved;
      }
      // The probe left restart lo's key in full_key_; the scan must begin with the prefix alone.
      full_key_.resize(transforms_.synthetic_prefix_and_suffix.PrefixLen());
    }
  }
  if (offset_ >= restarts_) {
    // An empty run: nothing precedes stop.
    BeforeStart();
    return nullptr;
  }
  for (;;) {
    if (!ReadEntry()) return nullptr;
    DecodeKey();
    MaybeReplaceSuffix();
    if (Cmp(ikv_.k.user_key, key) >= 0) return Prev();
    if (next_offset_ >= stop) {
      // Hidden entries are cached like others; Prev is what skips them.
      if (hidden_) return Prev();
      return Emit();
    }
    CacheEntry();
    offset_ = next_offset_;
  }
}

base::InternalKV* Iter::First() {
  err_ = {};
  BeforeStart();
  offset_ = 0;
  if (restarts_ <= 0) {
    PastEnd();
    return nullptr;
  }
  ClearCache();
  full_key_.resize(transforms_.synthetic_prefix_and_suffix.PrefixLen());
  if (!ReadEntry()) return nullptr;
  DecodeKey();
  // A hidden first entry hands over to Next, which goes on to the first visible one.
  if (hidden_) return Next();
  MaybeReplaceSuffix();
  return Emit();
}

base::InternalKV* Iter::Last() {
  err_ = {};
  ClearCache();
  // An invalidated iterator has no restart array to read the last run from.
  if (num_restarts_ <= 0) {
    PastEnd();
    return nullptr;
  }
  if ((offset_ = RestartOffset(num_restarts_ - 1)) < 0) return nullptr;
  if (offset_ >= restarts_) {
    PastEnd();
    return nullptr;
  }
  full_key_.resize(transforms_.synthetic_prefix_and_suffix.PrefixLen());
  if (!ReadEntry()) return nullptr;
  // Walks the last run to its final entry, caching the earlier ones so that following Prev calls
  // need no decoding.
  while (next_offset_ < restarts_) {
    CacheEntry();
    offset_ = next_offset_;
    if (!ReadEntry()) return nullptr;
  }
  DecodeKey();
  if (hidden_) return Prev();
  MaybeReplaceSuffix();
  return Emit();
}

base::InternalKV* Iter::Next() {
  if (!cached_buf_.empty()) {
    // The current key came from the backward cache: the next entry's shared bytes are taken
    // from it.
    full_key_.assign(key_);
    // This has to follow the copy, because key_ is a view into the buffer being cleared.
    ClearCache();
  }
  for (;;) {
    offset_ = next_offset_;
    if (offset_ < 0 || offset_ >= restarts_) {
      if (offset_ >= restarts_) PastEnd();
      return nullptr;
    }
    if (!ReadEntry()) return nullptr;
    DecodeKey();
    if (hidden_) continue;
    MaybeReplaceSuffix();
    return Emit();
  }
}

// Pops the cache while it lasts. When it is empty, the run holding the entry before offset_ is
// decoded again and its earlier entries are cached.
base::InternalKV* Iter::Prev() {
  for (;;) {
    while (!cached_.empty()) {
      const BlockEntry e = cached_.back();
      cached_.pop_back();
      // The entry being left becomes the next one, so a change of direction resumes correctly.
      next_offset_ = offset_;
      offset_ = e.offset;
      val_ = std::string_view(data_ + e.val_start, e.val_size);
      key_ = std::string_view(cached_buf_).substr(e.key_start, e.key_end - e.key_start);
      DecodeKey();
      if (hidden_) continue;
      MaybeReplaceSuffix();
      return Emit();
    }
    ClearCache();
    const int64_t target = offset_;
    if (target <= 0) {
      BeforeStart();
      return nullptr;
    }
    // The first restart at or after target; the entry before target lies in the run before.
    int32_t lo = 0, hi = num_restarts_;
    // With restarts at 0, 40 and 90 and target 90, lo ends at 2, so decoding starts from restart 1
    // at offset 40.
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      const int64_t off = RestartOffset(mid);
      if (off < 0) return nullptr;
      if (off < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    offset_ = 0;
    if (lo > 0 && (offset_ = RestartOffset(lo - 1)) < 0) return nullptr;
    full_key_.resize(transforms_.synthetic_prefix_and_suffix.PrefixLen());
    if (!ReadEntry()) return nullptr;
    while (next_offset_ < target) {
      CacheEntry();
      offset_ = next_offset_;
      if (!ReadEntry()) return nullptr;
    }
    // The walk must land exactly on target; overshooting means the entry lengths disagree with the
    // position held before.
    if (next_offset_ != target) return Corrupt("entry overlaps the next entry", offset_);
    DecodeKey();
    // The outer loop then takes the earlier entries of this run from the cache just filled.
    if (hidden_) continue;
    MaybeReplaceSuffix();
    return Emit();
  }
}

base::InternalKV* Iter::NextPrefix(std::string_view succ) {
  if (has_value_prefix_) return NextPrefixV3(succ);
  // Three plain steps are tried before paying for a full seek.
  for (int i = 0; i < 3; i++) {
    base::InternalKV* kv = Next();
    if (kv == nullptr || Cmp(kv->k.user_key, succ) >= 0) return kv;
  }
  return SeekGE(succ);
}

// Moves to the next key prefix using the flag in each SET value's prefix byte, which tells whether
// the entry has the same prefix as the one before. Most skipped entries need neither a rebuilt key
// nor a comparison.
base::InternalKV* Iter::NextPrefixV3(std::string_view succ) {
  if (!cached_buf_.empty()) {
    full_key_.assign(key_);
    ClearCache();
  }
  bool prev_is_set = ikv_.k.Kind() == base::InternalKeyKind::kSet;
  int skipped = 0;
  int compared = 0;
  bool jumped = false;
  const size_t prefix_len = transforms_.synthetic_prefix_and_suffix.PrefixLen();
  for (;;) {
    offset_ = next_offset_;
    if (offset_ < 0 || offset_ >= restarts_) {
      if (offset_ >= restarts_) PastEnd();
      return nullptr;
    }
    uint32_t shared, unshared, value_len;
    const char* kp;
    if (!DecodeLengths(offset_, &shared, &unshared, &value_len, &kp)) return nullptr;
    next_offset_ = (kp + unshared + value_len) - data_;
    const char* vp = kp + unshared;
    uint8_t kind = static_cast<uint8_t>(base::InternalKeyKind::kInvalid);
    if (shared + unshared >= 8) {
      // The kind byte is the first of the trailer's 8 bytes.
      const int64_t kind_at = int64_t{shared} + unshared - 8;
      // The kind byte may lie in the shared part. With shared 12 and unshared 9 it is byte 13 of
      // the key, so kp[1]; with unshared 3 it is byte 7 and comes from full_key_.
      if (kind_at >= shared) {
        kind = static_cast<uint8_t>(kp[kind_at - shared]);
      } else if (kind_at + prefix_len < full_key_.size()) {
        kind = static_cast<uint8_t>(full_key_[kind_at + prefix_len]);
      }
      kind &= static_cast<uint8_t>(~kObsoleteBit);
    }
    if (kind == static_cast<uint8_t>(base::InternalKeyKind::kSet) && value_len > 0 &&
        block::SetHasSamePrefix(static_cast<block::ValuePrefix>(*vp))) {
      // Same prefix as the key before: skip it without building its key. fullKey keeps the
      // last built key, which still holds every byte the next built entry may share.
      if (++skipped > 16) {
        // More than 16 skips trigger one jump along the restart array; if as many follow after
        // that, a seek finishes the job.
        if (jumped) return SeekGE(succ);
        int32_t lo = 0, hi = num_restarts_;
        while (lo < hi) {
          const int32_t mid = lo + (hi - lo) / 2;
          const int64_t off = RestartOffset(mid);
          if (off < 0) return nullptr;
          if (off < next_offset_) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        int32_t m = lo;
        while (m < num_restarts_ && RestartHasSamePrefix(m)) m++;
        // Restarts lo to m - 1 are flagged as having the same prefix. Reading the last of them
        // sets next_offset_ just behind it, and the loop resumes there.
        if (m > lo) {
          if ((offset_ = RestartOffset(m - 1)) < 0) return nullptr;
          full_key_.resize(prefix_len);
          if (!ReadEntry()) return nullptr;
        }
        skipped = 0;
        jumped = true;
      }
      continue;
    }
    // Past an entry that is not a SET the flag no longer proves a change of prefix, so keys are
    // compared with succ from here on.
    if (kind != static_cast<uint8_t>(base::InternalKeyKind::kSet)) prev_is_set = false;
    if (!ReadEntry()) return nullptr;
    DecodeKey();
    MaybeReplaceSuffix();
    if (prev_is_set || Cmp(ikv_.k.user_key, succ) >= 0) {
      if (hidden_) return Next();
      return Emit();
    }
    // The third compared key still below succ switches to a seek.
    if (++compared == 3) return SeekGE(succ);
  }
}

// With a replaced suffix, the first key's order within its prefix is unknown from the stored
// bytes. Just the part before the suffix is compared, and it must be strictly greater: "d" bounds
// "c" but not "d".
bool Iter::IsLowerBound(std::string_view key) const {
  if (transforms_.HasSyntheticSuffix()) {
    return Cmp(first_user_key_.substr(0, (*split_)(first_user_key_)), key) > 0;
  }
  return Cmp(first_user_key_, key) >= 0;
}

void Iter::Invalidate() {
  ClearCache();
  offset_ = -1;
  next_offset_ = 0;
  // Zero restarts_ makes First and the seeks find nothing, and zero num_restarts_ does the same
  // for Last, so the dropped data is not read.
  restarts_ = 0;
  num_restarts_ = 0;
  data_ = nullptr;
  data_len_ = 0;
}

// The result is success even after damage, and err_ is cleared, so Error has to be read before
// closing. The value settings are reset as well and must be set again for the next use.
platform::Error Iter::Close() {
  Invalidate();
  key_ = {};
  val_ = {};
  ikv_ = {};
  first_user_key_ = {};
  get_value_ = nullptr;
  has_value_prefix_ = false;
  transforms_ = {};
  err_ = {};
  return {};
}

void Iter::DebugTree(treeprinter::Node tp) const { tp.Childf("rowblk::Iter(%p)", this); }

// Moves the iterator itself, so the caller's position is lost, and entries hidden by the
// transforms are not listed.
void Iter::Describe(treeprinter::Node tp, const DescribeKV& fmt) {
  for (base::InternalKV* kv = First(); kv != nullptr; kv = Next()) {
    KVEncoding enc;
    for (int32_t i = 0; i < num_restarts_; i++) {
      if ((LoadLE32(data_ + restarts_ + 4 * int64_t{i}) & kRestartOffsetMask) == offset_) {
        enc.is_restart = true;
      }
    }
    enc.offset = offset_;
    enc.length = static_cast<int32_t>(next_offset_ - offset_);
    uint32_t s = 0, u = 0, v = 0;
    // Iter does not keep the three lengths, so the header is decoded a second time for the dump.
    DecodeEntryHeader(data_ + offset_, data_ + restarts_, &s, &u, &v);
    enc.key_shared = s;
    enc.key_unshared = u;
    enc.value_len = v;
    std::string line;
    fmt(&line, kv->k, val_, enc);
    tp.Child(line);
  }
  treeprinter::Node r = tp.Child("restart points");
  for (int32_t i = 0; i < num_restarts_; i++) {
    r.Childf("%05lld [restart %u]", static_cast<long long>(restarts_ + 4 * int64_t{i}),
             LoadLE32(data_ + restarts_ + 4 * int64_t{i}));
  }
}

// Checks the restart count only; the first key is not examined until it is read.
platform::Error RawIter::Init(std::string_view block) {
  if (platform::Error err = ReadRestartCount(block, &restarts_, &num_restarts_); err) return err;
  data_ = block.data();
  key_.clear();
  key_.reserve(256);
  val_ = {};
  offset_ = -1;
  next_offset_ = 0;
  err_ = {};
  return {};
}

bool RawIter::ReadEntry(KVEncoding* enc) {
  uint32_t shared, unshared, value_len;
  const char* k =
      DecodeEntryHeader(data_ + offset_, data_ + restarts_, &shared, &unshared, &value_len);
  if (k == nullptr || shared > key_.size()) {
    err_ = base::CorruptionErrorf("varnel/table: corrupt block: invalid entry at offset %lld",
                                  static_cast<long long>(offset_));
    // Placing both offsets at the end makes a following Next return false instead of retrying the
    // damaged entry.
    offset_ = next_offset_ = restarts_;
    return false;
  }
  key_.resize(shared);
  key_.append(k, unshared);
  val_ = std::string_view(k + unshared, value_len);
  next_offset_ = (k + unshared + value_len) - data_;
  if (enc != nullptr) {
    enc->offset = offset_;
    enc->length = static_cast<int32_t>(next_offset_ - offset_);
    enc->key_shared = shared;
    enc->key_unshared = unshared;
    enc->value_len = value_len;
  }
  return true;
}

bool RawIter::First() {
  err_ = {};
  offset_ = 0;
  key_.clear();
  if (offset_ >= restarts_) return false;
  return ReadEntry();
}

bool RawIter::Next() {
  offset_ = next_offset_;
  if (offset_ < 0 || offset_ >= restarts_) return false;
  return ReadEntry();
}

// Stops early when fn returns false. The key view lasts for that call only, as the next entry is
// built in the same buffer. Damage also ends the walk and is left in err_.
void RawIter::All(const std::function<bool(std::string_view, std::string_view)>& fn) {
  for (bool ok = First(); ok; ok = Next()) {
    if (!fn(key_, val_)) return;
  }
}

void RawIter::Describe(treeprinter::Node tp, const DescribeKV& fmt) {
  err_ = {};
  key_.clear();
  for (offset_ = 0; offset_ < restarts_; offset_ = next_offset_) {
    KVEncoding enc;
    // A damaged entry ends the listing, but the restart points below are still printed.
    if (!ReadEntry(&enc)) break;
    for (int32_t i = 0; i < num_restarts_; i++) {
      if ((LoadLE32(data_ + restarts_ + 4 * int64_t{i}) & kRestartOffsetMask) == offset_) {
        enc.is_restart = true;
      }
    }
    std::string line;
    fmt(&line, Key(), val_, enc);
    if (enc.is_restart) line += " [restart]";
    tp.Child(line);
  }
  treeprinter::Node r = tp.Child("restart points");
  // Prints the stored words unmasked, so a restart with the same-prefix flag shows it as part of
  // the number.
  for (int32_t i = 0; i < num_restarts_; i++) {
    r.Childf("%05lld [restart %u]", static_cast<long long>(restarts_ + 4 * int64_t{i}),
             LoadLE32(data_ + restarts_ + 4 * int64_t{i}));
  }
}

}  // namespace varnel::sstable::rowblk
