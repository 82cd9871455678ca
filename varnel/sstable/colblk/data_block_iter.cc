/*
 * Walks the rows of one decoded columnar block and rebuilds each row's key, trailer and value into
 * a single KV. InitOnce comes first, then Init or InitMetadata for each block; both end in Bind,
 * which settles once which transforms apply. A seek sets row_, steps over hidden obsolete rows and
 * hands over to DecodeRow, which reuses or rebuilds the KV. Row -1 stands before the block and
 * max_row_ + 1 after it.
 */
#include "varnel/sstable/colblk/data_block_iter.h"

#include <algorithm>

namespace varnel::sstable::colblk {

void DataBlockIter::InitOnce(const KeySchema* schema, const base::Comparer* comparer,
                             block::GetInternalValueForPrefixAndValueHandler* getter) {
  schema_ = schema;
  comparer_ = comparer;
  bytewise_ = comparer->Name == base::DefaultComparer()->Name;
  getter_ = getter;
}

platform::Error DataBlockIter::Init(const DataBlockDecoder* d,
                                    const block::IterTransforms& transforms) {
  if (platform::Error err = schema_->init_key_seeker_metadata(&own_key_seeker_, d); err) {
    d_ = nullptr;
    return err;
  }
  Bind(d, schema_->key_seeker(&own_key_seeker_), transforms);
  return {};
}

void DataBlockIter::InitMetadata(const DataBlockMetadata* md,
                                 const block::IterTransforms& transforms) {
  Bind(&md->decoder, schema_->key_seeker(&md->key_seeker), transforms);
}

void DataBlockIter::Bind(const DataBlockDecoder* d, const KeySeeker* ks,
                         const block::IterTransforms& transforms) {
  d_ = d;
  key_seeker_ = ks;
  const int rows = d->GetBlockDecoder().Rows();
  max_row_ = rows - 1;
  transforms_ = transforms;
  // Hiding is switched on only if the block has an obsolete row, since the search gives the row
  // count when no bit is set; other blocks keep the short paths.
  hide_ = transforms.hide_obsolete_points && d->IsObsolete().SeekSetBitGE(0) < rows;
  no_transforms_ = transforms.synthetic_seq_num == 0 && !hide_ &&
                   transforms.synthetic_prefix_and_suffix.IsUnset();
  // StepKV copies raw column bytes and trailers, so it may run only when no transform changes
  // them.
  step_ = no_transforms_ && ks->StepColumns(&prefixes_, &suffixes_);
  trailers_ = d->Trailers();
  values_ = d->Values();
  is_value_external_ = d->IsValueExternal();
  // The stored maximum is only a capacity hint: it never reaches past what the block could
  // hold, so a damaged one cannot cause a huge allocation.
  const size_t max_key =
      std::min<size_t>(d->MaximumKeyLength(), d->GetBlockDecoder().Data().size());
  key_iter_.Init(transforms.synthetic_prefix_and_suffix.PrefixLen() + max_key +
                     transforms.synthetic_prefix_and_suffix.SuffixLen(),
                 transforms.SyntheticPrefix());
  row_ = -1;
  kv_ = {};
  kv_row_ = kNoRow;
  // With hiding on, a first Next lands on row 0, which equals this point, so SkipObsoleteForward
  // runs and sets the true one even if row 0 is visible.
  next_obsolete_point_ = 0;
}

bool DataBlockIter::IsLowerBound(std::string_view key) const {
  if (transforms_.HasSyntheticPrefix()) {
    const std::string_view p = transforms_.SyntheticPrefix();
    const size_t n = std::min(key.size(), p.size());
    // The synthetic prefix is not stored, so it is compared here and cut off. With prefix "pp",
    // key "pa" is below each row and "pq" above, while "ppb" goes on as "b" and "p" as an empty
    // key.
    if (int c = key.substr(0, n).compare(p.substr(0, n)); c != 0) return c < 0;
    key = key.size() > p.size() ? key.substr(p.size()) : std::string_view();
  }
  return key_seeker_->IsLowerBound(key, transforms_.SyntheticSuffix());
}

int DataBlockIter::SeekCore(std::string_view key) {
  if (transforms_.HasSyntheticPrefix()) {
    const std::string_view p = transforms_.SyntheticPrefix();
    const size_t n = std::min(key.size(), p.size());
    if (int c = key.substr(0, n).compare(p.substr(0, n)); c < 0) {
      return 0;
    } else if (c > 0) {
      return max_row_ + 1;
    }
    key = key.size() > p.size() ? key.substr(p.size()) : std::string_view();
  }
  if (!transforms_.HasSyntheticSuffix()) return key_seeker_->SeekGE(key, row_, 0).first;
  const size_t p = comparer_->Split(key);
  // Search by prefix alone, then compare the suffixes, as all rows of a prefix share the synthetic
  // one. With rows a, b, c and "@5", compared by bytes, "b@3" stays at row 1, but "b@7" sorts
  // after b@5 and moves to the next prefix, row 2.
  auto [n, eq] = key_seeker_->SeekGE(key.substr(0, p), row_, 0);
  if (!eq) return n;
  const std::string_view ks = key.substr(p), s = transforms_.SyntheticSuffix();
  const int c = bytewise_ ? ks.compare(s) : comparer_->ComparePointSuffixes(ks, s);
  if (c > 0) return d_->PrefixChanged().SeekSetBitGE(n + 1);
  return n;
}

bool DataBlockIter::SkipObsoleteForward() {
  row_ = d_->IsObsolete().SeekUnsetBitGE(row_);
  next_obsolete_point_ = d_->IsObsolete().SeekSetBitGE(row_);
  return row_ <= max_row_;
}

void DataBlockIter::SkipObsoleteBackward() {
  row_ = d_->IsObsolete().SeekUnsetBitLE(row_);
  // Callers come here from an obsolete row, so the row after the one found is obsolete. With none
  // found, row_ is -1 and the point is 0.
  next_obsolete_point_ = row_ + 1;
}

base::InternalKV* DataBlockIter::SeekGE(std::string_view key, base::SeekGEFlags) {
  if (d_ == nullptr) return nullptr;
  if (no_transforms_) {
    row_ = key_seeker_->SeekGE(key, row_, 0).first;
    return DecodeRow();
  }
  row_ = SeekCore(key);
  if (hide_) {
    next_obsolete_point_ = d_->IsObsolete().SeekSetBitGE(row_);
    // Past the end both values are the row count, so the max_row_ test is needed to tell that from
    // an obsolete row.
    if (next_obsolete_point_ == row_ && row_ <= max_row_ && !SkipObsoleteForward()) {
      return nullptr;
    }
  }
  return DecodeRow();
}

base::InternalKV* DataBlockIter::SeekLT(std::string_view key, base::SeekLTFlags) {
  if (d_ == nullptr) return nullptr;
  // The row before the first one at or above the key; -1 if the key is at or below them all.
  row_ = (no_transforms_ ? key_seeker_->SeekGE(key, row_, 0).first : SeekCore(key)) - 1;
  if (hide_) {
    next_obsolete_point_ = d_->IsObsolete().SeekSetBitGE(std::max(row_, 0));
    if (row_ >= 0 && d_->IsObsolete().At(row_)) SkipObsoleteBackward();
    if (row_ < 0) return nullptr;
  }
  return DecodeRow();
}

base::InternalKV* DataBlockIter::First() {
  if (d_ == nullptr) return nullptr;
  row_ = 0;
  if (hide_) {
    next_obsolete_point_ = d_->IsObsolete().SeekSetBitGE(0);
    if (next_obsolete_point_ == 0 && max_row_ >= 0 && !SkipObsoleteForward()) return nullptr;
  }
  return DecodeRow();
}

base::InternalKV* DataBlockIter::Last() {
  if (d_ == nullptr) return nullptr;
  row_ = max_row_;
  if (hide_) {
    next_obsolete_point_ = max_row_ + 1;
    if (max_row_ >= 0 && d_->IsObsolete().At(max_row_)) SkipObsoleteBackward();
    if (row_ < 0) return nullptr;
  }
  return DecodeRow();
}

base::InternalKV* DataBlockIter::NextPrefix(std::string_view) {
  if (d_ == nullptr) return nullptr;
  row_ = d_->PrefixChanged().SeekSetBitGE(row_ + 1);
  if (hide_) {
    next_obsolete_point_ = d_->IsObsolete().SeekSetBitGE(row_);
    if (next_obsolete_point_ == row_ && row_ <= max_row_ && !SkipObsoleteForward()) {
      return nullptr;
    }
  }
  return DecodeRow();
}

base::InternalKV* DataBlockIter::Prev() {
  if (d_ == nullptr) return nullptr;
  row_--;
  // Landing on a visible row leaves next_obsolete_point_ valid, because no obsolete row lies
  // between it and the row just left.
  if (hide_ && row_ >= 0 && d_->IsObsolete().At(row_)) {
    SkipObsoleteBackward();
    if (row_ < 0) return nullptr;
  }
  return DecodeRow();
}

base::InternalKV* DataBlockIter::DecodeRow() {
  if (row_ < 0 || row_ > max_row_) return nullptr;
  if (row_ == kv_row_) return &kv_;
  BuildKV();
  return &kv_;
}

void DataBlockIter::BuildKVSlow() {
  uint64_t trailer = trailers_.At(row_);
  if (no_transforms_) {
    kv_.k.user_key = key_seeker_->MaterializeUserKey(&key_iter_, PrevRowForKeyIter(), row_);
  } else {
    if (transforms_.HasSyntheticSuffix()) {
      kv_.k.user_key = key_seeker_->MaterializeUserKeyWithSyntheticSuffix(
          &key_iter_, transforms_.SyntheticSuffix(), PrevRowForKeyIter(), row_);
    } else {
      kv_.k.user_key = key_seeker_->MaterializeUserKey(&key_iter_, PrevRowForKeyIter(), row_);
    }
    if (transforms_.synthetic_seq_num != 0) {
      // The low byte is the kind and stays; the bits above it are replaced. Sequence number 7 over
      // a stored 3 with kind 1 gives 7 * 256 + 1 = 1793.
      trailer = (transforms_.synthetic_seq_num << 8) | (trailer & 0xff);
    }
  }
  kv_.k.trailer = trailer;
  SetValue();
  kv_row_ = row_;
}

platform::Error DataBlockIter::Close() {
  d_ = nullptr;
  key_seeker_ = nullptr;
  step_ = false;
  transforms_ = {};
  kv_ = {};
  kv_row_ = kNoRow;
  row_ = -1;
  return {};
}

}  // namespace varnel::sstable::colblk
