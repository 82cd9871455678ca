/*
 * Builds, decodes and searches index blocks kept as four parallel columns. The writer adds one
 * entry per row to each column, and Finish encodes them in the order in which the decoder fetches
 * them by number. A decoder sits either in a cached block's metadata area or inside the iterator;
 * InitHandle and Init bind to these, and both end in InitWithDecoder. Binding leaves the iterator
 * before the first row, so a seek or a step has to come before a read.
 */
#include "varnel/sstable/colblk/index_block.h"

#include <algorithm>
#include <new>

#include "varnel/internal/base/error.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

namespace {
// SizeFor, Finish and IndexBlockDecoder::Init each handle the columns one by one, numbered 0 to 3,
// and have to change together with this count.
constexpr int kIndexColumns = 4;
}  // namespace

void IndexBlockWriter::Init() {
  separators_.Init();
  offsets_.Init();
  lengths_.Init();
  block_properties_.Init();
  rows_ = 0;
}

void IndexBlockWriter::Reset() {
  separators_.Reset();
  offsets_.Reset();
  lengths_.Reset();
  block_properties_.Reset();
  rows_ = 0;
  enc_.Reset();
}

int IndexBlockWriter::AddBlockHandle(std::string_view separator, block::Handle handle,
                                     std::string_view props) {
  const int row = rows_;
  separators_.Put(separator);
  offsets_.Set(row, handle.offset);
  lengths_.Set(row, handle.length);
  block_properties_.Put(props);
  rows_++;
  return row;
}

std::string_view IndexBlockWriter::UnsafeSeparator(int row) const {
  if (rows_ == 0) return {};
  return separators_.UnsafeGet(row);
}

size_t IndexBlockWriter::SizeFor(int rows) const {
  // Sizes chain: each column takes the offset where it begins and returns the one where it ends,
  // so the order is that of Finish. The byte added last is the closing 0x00.
  uint32_t off = HeaderSize(kIndexColumns, 0);
  off = separators_.Size(rows, off);
  off = offsets_.Size(rows, off);
  off = lengths_.Size(rows, off);
  off = block_properties_.Size(rows, off);
  return off + 1;
}

std::string_view IndexBlockWriter::Finish(int rows) {
  // With 5 rows, Finish(4) leaves out the last one and Finish(6) panics.
  if (rows < 0 || rows > rows_) {
    platform::Panicf("index block writer: Finish(%d) with %d rows", rows, rows_);
  }
  enc_.Init(
      SizeFor(rows),
      Header{kBlockVersion, static_cast<uint16_t>(kIndexColumns), static_cast<uint32_t>(rows)}, 0);
  enc_.Encode(rows, &separators_);
  enc_.Encode(rows, &offsets_);
  enc_.Encode(rows, &lengths_);
  enc_.Encode(rows, &block_properties_);
  return enc_.Finish();
}

platform::Error IndexBlockDecoder::Init(std::string_view data) {
  if (platform::Error err = bd_.Init(data, 0); err) return err;
  auto s = bd_.GetRawBytes(0);
  if (!s) return s.error();
  auto o = bd_.Uints(1);
  if (!o) return o.error();
  auto l = bd_.Uints(2);
  if (!l) return l.error();
  auto p = bd_.GetRawBytes(3);
  if (!p) return p.error();
  // Columns are stored only once all four have decoded, so a failure replaces none of them, though
  // bd_ may have changed by then.
  separators_ = *s;
  offsets_ = *o;
  lengths_ = *l;
  block_props_ = *p;
  return {};
}

platform::Error InitIndexBlockMetadata(std::span<uint8_t> metadata, std::string_view data) {
  // An assertion failure rather than corruption: the size comes from the caller and says nothing
  // about the block.
  if (metadata.size() < sizeof(IndexBlockDecoder)) {
    return errors::AssertionFailedf("metadata area of %zu bytes is too small", metadata.size());
  }
  auto* d = new (metadata.data()) IndexBlockDecoder();
  if (platform::Error err = d->Init(data); err) {
    // Puts a default decoder back, so that the area does not keep one whose header was read but
    // whose columns were not.
    new (metadata.data()) IndexBlockDecoder();
    return base::CorruptionErrorf("error initializing index block metadata: %s",
                                  err.Message().c_str());
  }
  return {};
}

platform::Error IndexIter::Init(const base::Comparer* cmp, std::string_view data,
                                const block::IterTransforms& transforms) {
  h_.Release();
  alloc_decoder_ = IndexBlockDecoder();
  if (platform::Error err = alloc_decoder_.Init(data); err) {
    alloc_decoder_ = IndexBlockDecoder();
    Invalidate();
    row_ = -1;
    return base::CorruptionErrorf("error initializing index block: %s", err.Message().c_str());
  }
  InitWithDecoder(cmp, &alloc_decoder_, transforms);
  return {};
}

platform::Error IndexIter::InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                      const block::IterTransforms& transforms) {
  h_.Release();
  h_ = h;
  // d_ points into the buffer that h_ holds, so it is usable only until h_ is released.
  InitWithDecoder(cmp, reinterpret_cast<const IndexBlockDecoder*>(h_.BlockMetadata().data()),
                  transforms);
  return {};
}

void IndexIter::InitWithDecoder(const base::Comparer* cmp, const IndexBlockDecoder* d,
                                const block::IterTransforms& transforms) {
  compare_ = &cmp->Compare;
  split_ = &cmp->Split;
  d_ = d;
  n_ = d->Rows();
  row_ = -1;
  synthetic_prefix_and_suffix_ = transforms.synthetic_prefix_and_suffix;
  // The comparer is matched by name, so a copy of the default one qualifies too; whatever bears
  // that name must order keys by bytes.
  plain_bytewise_ =
      synthetic_prefix_and_suffix_.IsUnset() && cmp->Name == base::DefaultComparer()->Name;
}

std::string_view IndexIter::SeparatorAt(int row) {
  std::string_view s = d_->Separator(row);
  if (synthetic_prefix_and_suffix_.IsUnset()) return s;
  key_buf_.assign(synthetic_prefix_and_suffix_.Prefix());
  // A replacement suffix displaces the stored one: d@1 with @9 becomes d@9. Without one the key
  // stays whole. The result lives in key_buf_, which the next call overwrites.
  if (synthetic_prefix_and_suffix_.HasSuffix()) {
    key_buf_.append(s.substr(0, std::min((*split_)(s), s.size())));
  } else {
    key_buf_.append(s);
  }
  key_buf_.append(synthetic_prefix_and_suffix_.Suffix());
  return key_buf_;
}

std::string_view IndexIter::Separator() { return SeparatorAt(row_); }

bool IndexIter::SeekGE(std::string_view key) {
  // Rows before lo are below key, rows from hi on are not. With b, d, f and key c, mid 1 gives hi
  // = 1, then mid 0 gives lo = 1: row 1. A key past f ends at row 3, from where Prev reaches the
  // last row.
  int lo = 0, hi = n_;
  if (plain_bytewise_) {
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (base::BytewiseCompare(key, d_->Separator(mid)) <= 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    row_ = lo;
    return lo < n_;
  }
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if ((*compare_)(key, SeparatorAt(mid)) <= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  row_ = lo;
  return lo < n_;
}

platform::Error IndexIter::Close() {
  h_.Release();
  d_ = nullptr;
  // With no rows Valid is false whatever row_ still holds.
  n_ = 0;
  synthetic_prefix_and_suffix_ = block::SyntheticPrefixAndSuffix();
  return {};
}

}  // namespace varnel::sstable::colblk
