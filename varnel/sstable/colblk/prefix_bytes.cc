/*
 * Stores sorted strings with their common prefixes factored out, then searches and replays them.
 * Put gathers strings whole and keeps running sizes for the last two row counts, so Size and
 * Finish can take all rows or all but the last; prefixes are cut out only in Finish.
 * DecodePrefixBytes checks a column and yields a PrefixBytes, which Search probes without
 * rebuilding strings, while SetAt and then SetNext rebuild rows in an iterator's buffer.
 */
#include "varnel/sstable/colblk/prefix_bytes.h"

#include <algorithm>
#include <cstring>

#include "varnel/internal/base/comparer.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

// Leaves both slice indexes at 0, so SetAt must place the iterator before SetNext can move it.
void PrefixBytesIter::Init(size_t max_len, std::string_view synthetic_prefix) {
  if (buf_.size() < max_len) buf_.resize(max_len);
  char* b = Room(synthetic_prefix.size());
  CopyKeyBytes(b, synthetic_prefix.data(), synthetic_prefix.size());
  len_ = synthetic_prefix.size();
  synthetic_prefix_len_ = synthetic_prefix.size();
  shared_and_bundle_prefix_len_ = len_;
  offset_index_ = 0;
  next_bundle_offset_index_ = 0;
}

void PrefixBytesIter::Grow(size_t n) { buf_.resize(std::max(n, 2 * buf_.size())); }

platform::Result<PrefixBytes> DecodePrefixBytes(std::string_view buf, uint32_t offset, int rows,
                                                uint32_t* end) {
  if (rows == 0) return platform::Unexpected(errors::New("empty PrefixBytes"));
  if (offset >= buf.size()) {
    return platform::Unexpected(errors::Newf("prefixbytes at offset %u outside the block", offset));
  }
  PrefixBytes p;
  p.shift_ = static_cast<uint8_t>(buf[offset]);
  // Checked before BundleCountFor shifts an int by it, as shifting by 32 or more is undefined.
  if (p.shift_ >= 32) {
    return platform::Unexpected(errors::Newf("prefixbytes bundle shift %u out of range", p.shift_));
  }
  p.rows_ = rows;
  // Summed in 64 bits: with one-row bundles there are as many bundles as rows, and the sum could
  // overflow an int.
  const int64_t slices = int64_t{rows} + p.BundleCountFor(rows);
  if (slices > INT32_MAX / 2) {
    return platform::Unexpected(errors::Newf("prefixbytes of %d rows is too large", rows));
  }
  auto raw = DecodeRawBytes(buf, offset + 1, static_cast<int>(slices), end);
  if (!raw) return platform::Unexpected(raw.error());
  p.raw_ = *raw;
  p.shared_prefix_len_ = p.raw_.Offsets(0).first;
  return p;
}

// Walks back over a run of duplicates to the row that holds their suffix. It stops at the bundle's
// first row, where an empty suffix is real: that string equals the bundle prefix.
std::string_view PrefixBytes::RowSuffix(int r) const {
  int j = RowSuffixIndex(r);
  const int first = BundleOffsetIndexForRow(r) + 1;
  std::string_view s = raw_.At(j);
  while (s.empty() && j > first) s = raw_.At(--j);
  return s;
}

std::string PrefixBytes::At(int r) const {
  std::string s(SharedPrefix());
  s.append(RowBundlePrefix(r));
  s.append(RowSuffix(r));
  return s;
}

// Narrows by block prefix, then by the bundles' first rows, then within one bundle. With bundles
// of 4 and rows apple, apply, apply, the key apply leaves y after the block prefix appl. Bundle 0
// starts with e, below y, so its rows from 1 on are searched; the probe at row 2 is empty, steps
// back to row 1 and matches, giving (1, true).
std::pair<int, bool> PrefixBytes::Search(std::string_view key) const {
  const std::string_view bp = SharedPrefix();
  const size_t n = std::min(key.size(), bp.size());
  if (int c = key.substr(0, n).compare(bp.substr(0, n));
      c < 0 || (c == 0 && key.size() < bp.size())) {
    return {0, false};
  } else if (c > 0) {
    return {rows_, false};
  }
  const std::string_view k = key.substr(bp.size());
  const int s = BundleSize();
  const int bundles = BundleCount();
  int lo = 0, hi = bundles;
  bool equal = false;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const int j = mid * (s + 1);
    // A bundle's prefix and its first suffix are adjacent in the data, so one slice spans both
    // without a copy.
    const std::string_view first = raw_.Slice(raw_.Offsets(j).first, raw_.Offsets(j + 1).second);
    const int c = base::BytewiseCompare(k, first);
    if (c <= 0) {
      equal = c == 0;
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == 0) return {0, equal};
  // Bundle b starts below the key and bundle lo, if it exists, does not. The answer is therefore a
  // later row of b or the first row of lo, which equal describes at this point.
  const int b = lo - 1;
  const std::string_view bprefix = BundlePrefix(b);
  // The key is above b's first row yet lacks the prefix all of b shares, so it is above the whole
  // bundle.
  if (!k.starts_with(bprefix)) {
    if (lo < bundles) return {lo * s, equal};
    return {rows_, false};
  }
  const std::string_view ks = k.substr(bprefix.size());
  const int rows_in_bundle = std::min(s, rows_ - b * s);
  const int base = b * (s + 1) + 1;  // slice of the bundle's row 0
  // If no row of b reaches the key, lo2 ends at rows_in_bundle, which is the next bundle's first
  // row or rows_, and equal keeps the first loop's result.
  int lo2 = 1, hi2 = rows_in_bundle;
  while (lo2 < hi2) {
    const int mid = lo2 + (hi2 - lo2) / 2;
    int r = mid;
    std::string_view suffix = raw_.At(base + r);
    while (suffix.empty() && r >= lo2) {
      if (--r < lo2) break;
      suffix = raw_.At(base + r);
    }
    // The run of duplicates began before lo2, at a row already known to be below the key, so mid
    // is below it too.
    if (r < lo2) {
      lo2 = mid + 1;
      continue;
    }
    const int c = base::BytewiseCompare(ks, suffix);
    if (c <= 0) {
      equal = c == 0;
      // Taking r rather than mid makes a run of duplicates yield its first row.
      hi2 = r;
    } else {
      lo2 = mid + 1;
    }
  }
  const int row = b * s + lo2;
  if (row < rows_) return {row, equal};
  return {rows_, false};
}

// With bundles of 4, row 5 has prefix slice 5, suffix slice 7 and next bundle slice 10. A
// duplicate still gets its own slice index, since SetNext steps on from there.
void PrefixBytes::SetAt(PrefixBytesIter* it, int r) const {
  const int bp = BundleOffsetIndexForRow(r);
  it->offset_index_ = RowSuffixIndex(r);
  SetKey(it, raw_.At(bp), RowSuffix(r));
  it->next_bundle_offset_index_ = bp + BundleSize() + 1;
}

// SetNext has already moved the index onto the new bundle's prefix slice; one more step reaches
// its first suffix.
void PrefixBytes::SetNextBundle(PrefixBytesIter* it) const {
  const std::string_view bundle = raw_.At(it->offset_index_);
  it->offset_index_++;
  SetKey(it, bundle, raw_.At(it->offset_index_));
  it->next_bundle_offset_index_ += BundleSize() + 1;
}

// Records where the suffix starts, so that SetNext can overwrite just the tail for later rows of
// the bundle.
void PrefixBytes::SetKey(PrefixBytesIter* it, std::string_view bundle,
                         std::string_view suffix) const {
  const std::string_view shared = SharedPrefix();
  size_t at = it->synthetic_prefix_len_;
  char* b = it->Room(at + shared.size() + bundle.size() + suffix.size());
  CopyKeyBytes(b + at, shared.data(), shared.size());
  at += shared.size();
  CopyKeyBytes(b + at, bundle.data(), bundle.size());
  at += bundle.size();
  it->shared_and_bundle_prefix_len_ = at;
  CopyKeyBytes(b + at, suffix.data(), suffix.size());
  it->len_ = at + suffix.size();
}

void PrefixBytesBuilder::Init(int bundle_size) {
  if (bundle_size <= 0 || (bundle_size & (bundle_size - 1)) != 0) {
    platform::Panicf("prefixbytes bundle size %d is not a power of 2", bundle_size);
  }
  bundle_size_ = bundle_size;
  shift_ = std::countr_zero(static_cast<unsigned>(bundle_size));
  max_shared_ = 65535;
  Reset();
}

void PrefixBytesBuilder::Reset() {
  if (data_.capacity() > 0x80000) {
    std::string().swap(data_);
  } else {
    data_.clear();
  }
  n_keys_ = 0;
  offsets_.clear();
  completed_bundle_len_ = 0;
  sizings_[0] = sizings_[1] = Sizing();
}

// Each bundle takes a slot in offsets_ for its prefix, and each row one for its end in data_. With
// bundles of 4, apple, apply, apply give data_ appleapply and offsets_ 0, 0, 5, 10, 10; the
// compressed length goes 5, then 10 - 4 = 6, then stays 6.
void PrefixBytesBuilder::Put(std::string_view key, int shared_int) {
  const int n = n_keys_;
  const uint32_t len = static_cast<uint32_t>(key.size());
  const uint32_t shared = static_cast<uint32_t>(shared_int);
  const Sizing& prev = sizings_[(n + 1) % 2];
  Sizing& cur = sizings_[n % 2];
  if (n == 0) {
    AddOffset(0);
    AddOffset(0);
    data_.append(key);
    AddOffset(static_cast<uint32_t>(data_.size()));
    const uint32_t p = std::min(max_shared_, len);
    cur = Sizing{0, 3, p, len, 1, p, 1, len, 0};
  } else if (n % bundle_size_ == 0) {
    // The old bundle's prefix length is final only now, so its placeholder slot is filled: the
    // bundle's start in data_ plus that length.
    offsets_[prev.current_bundle_prefix_offset] =
        offsets_[prev.current_bundle_prefix_offset - 1] + prev.current_bundle_prefix_len;
    completed_bundle_len_ +=
        prev.current_bundle_distinct_len -
        (prev.current_bundle_distinct_keys - 1) * prev.current_bundle_prefix_len;
    Sizing next;
    next.last_key_off = static_cast<uint32_t>(data_.size());
    next.offset_count = static_cast<int>(offsets_.size()) + 2;
    next.block_prefix_len = std::min(shared, prev.block_prefix_len);
    next.current_bundle_distinct_len = len;
    next.current_bundle_distinct_keys = 1;
    // A lone string is its own bundle prefix, up to max_shared_; later rows can only shorten it.
    next.current_bundle_prefix_len = std::min(max_shared_, len);
    next.current_bundle_prefix_offset = static_cast<int>(offsets_.size());
    // The block prefix is stored once, so each bundle after the first saves its length.
    next.compressed_data_len = completed_bundle_len_ + len -
                               next.block_prefix_len * static_cast<uint32_t>(n / bundle_size_);
    cur = next;
    data_.append(key);
    AddOffset(0);
    AddOffset(static_cast<uint32_t>(data_.size()));
  } else if (shared == len) {
    // A repeat adds just a slot with the same end. At a bundle's start the branch above wins and
    // stores the string again, so no bundle needs another's suffix.
    cur = prev;
    cur.offset_count++;
    AddOffset(offsets_.back());
  } else {
    Sizing next;
    next.last_key_off = static_cast<uint32_t>(data_.size());
    next.offset_count = prev.offset_count + 1;
    next.block_prefix_len = std::min(shared, prev.block_prefix_len);
    next.current_bundle_prefix_len = std::min(shared, prev.current_bundle_prefix_len);
    next.current_bundle_distinct_len = prev.current_bundle_distinct_len + len;
    next.current_bundle_distinct_keys = prev.current_bundle_distinct_keys + 1;
    next.current_bundle_prefix_offset = prev.current_bundle_prefix_offset;
    next.compressed_data_len =
        completed_bundle_len_ + next.current_bundle_distinct_len -
        next.current_bundle_prefix_len * static_cast<uint32_t>(prev.current_bundle_distinct_keys) -
        next.block_prefix_len * static_cast<uint32_t>(n / bundle_size_);
    cur = next;
    data_.append(key);
    AddOffset(static_cast<uint32_t>(data_.size()));
  }
  n_keys_++;
  cur.offset_width = ByteWidth(cur.compressed_data_len);
}

std::string_view PrefixBytesBuilder::UnsafeGet(int i) const {
  const Sizing& s = sizings_[i % 2];
  if (i == n_keys_ - 1) return std::string_view(data_).substr(s.last_key_off);
  if (i == n_keys_ - 2) {
    const uint32_t t = sizings_[(i + 1) % 2].last_key_off;
    // Equal starts mean the last string repeats this one, so both run to the end of data_.
    if (t == s.last_key_off) return std::string_view(data_).substr(s.last_key_off);
    return std::string_view(data_).substr(s.last_key_off, t - s.last_key_off);
  }
  platform::Panicf("UnsafeGet(%d) called on PrefixBytes with %d keys", i, n_keys_);
}

uint32_t PrefixBytesBuilder::Size(int rows, uint32_t offset) const {
  if (rows == 0) return offset;
  if (rows != n_keys_ && rows != n_keys_ - 1) {
    platform::Panicf("PrefixBytes has accumulated %d keys, asked to Size %d", n_keys_, rows);
  }
  const Sizing& sz = sizings_[(rows - 1) % 2];
  const uint32_t w = sz.offset_width;
  // Must agree with Finish. The strings traced at Put, with 1-byte offsets from offset 0, take 2 +
  // 5 + 6 = 13 bytes.
  return (w > 0 ? Align(offset + 2, w) : offset + 2) + w * sz.offset_count + sz.compressed_data_len;
}

uint32_t PrefixBytesBuilder::Finish(int, int rows, uint32_t offset, char* buf) {
  if (rows == 0) return offset;
  if (rows != n_keys_ && rows != n_keys_ - 1) {
    platform::Panicf("PrefixBytes has accumulated %d keys, asked to Finish %d", n_keys_, rows);
  }
  const Sizing& sz = sizings_[(rows - 1) % 2];
  const int w = sz.offset_width;
  buf[offset] = static_cast<char>(shift_);
  buf[offset + 1] = static_cast<char>(UintEncoding::Make(w, false).Byte());
  if (w == 0) return offset + 2;
  const uint32_t q = Align(offset + 2, w);
  std::memset(buf + offset + 2, 0, q - offset - 2);
  char* offs = buf + q;
  char* out = offs + static_cast<size_t>(w) * sz.offset_count;
  // Copies the low w bytes of v, which relies on a little-endian machine.
  auto put = [&](int i, uint32_t v) { std::memcpy(offs + static_cast<size_t>(i) * w, &v, w); };
  uint32_t c = 0;
  // Three equal offsets leave the bundle prefix and suffix empty, so the block prefix is the whole
  // string, even beyond max_shared_.
  if (rows == 1) {
    const uint32_t len = offsets_[2];
    std::memcpy(out, data_.data(), len);
    put(0, len);
    put(1, len);
    put(2, len);
    c = len;
  } else {
    const uint32_t bp = sz.block_prefix_len;
    std::memcpy(out, data_.data(), bp);
    c = bp;
    put(0, c);
    // Here e is the end in data_ of the strings consumed and f the bundle prefix length to skip in
    // each. The strings traced at Put come out as appley with offsets 4, 4, 5, 6, 6.
    uint32_t e = 0, f = 0;
    // Each bundle: its prefix's slot, then one slot per row.
    for (int i = 1; i < sz.offset_count;) {
      // The last bundle's slot may still hold Put's placeholder 0, so its prefix length comes from
      // the Sizing.
      const uint32_t p =
          i == sz.current_bundle_prefix_offset ? sz.current_bundle_prefix_len : offsets_[i] - e;
      std::memcpy(out + c, data_.data() + e + bp, p - bp);
      c += p - bp;
      put(i, c);
      f = p;
      const int bundle_end = std::min(i + 1 + bundle_size_, sz.offset_count);
      for (i++; i < bundle_end; i++) {
        const uint32_t end = offsets_[i];
        if (end != e) {
          std::memcpy(out + c, data_.data() + e + f, end - e - f);
          c += end - e - f;
          e = end;
        }
        put(i, c);
      }
    }
  }
  // The offset width was chosen from the planned length, so the bytes written must match it.
  if (c != sz.compressed_data_len) {
    platform::Panicf("wrote %u, expected %u", c, sz.compressed_data_len);
  }
  return static_cast<uint32_t>(out - buf) + c;
}

void PrefixBytesBuilder::WriteDebug(std::string* w, int) const {
  *w += errors::Format("prefixbytes(%d): %d keys", bundle_size_, n_keys_);
}

}  // namespace varnel::sstable::colblk
