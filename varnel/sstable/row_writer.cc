/*
 * Builds a sorted table in the row block format, from ordered keys or from blocks that already
 * exist. Point keys collect in one open data block; when the flush rule fires, the block is
 * compressed and written, and an index entry is added under a separator key. Range deletions and
 * range keys gather in blocks of their own until Close, which writes the remaining blocks, the
 * properties and the footer in a fixed order. Input has to arrive in key order. Failures kept in
 * err_ stop later additions, and a successful Close leaves a closed error there.
 */
#include "varnel/sstable/row_writer.h"

#include <algorithm>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/internal/rangedel/rangedel.h"
#include "varnel/sstable/block/physical_block.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/filter.h"

namespace varnel::sstable {

namespace {

using base::InternalKeyKind;
using platform::Error;
using platform::Unexpected;

// Serves as the exclusive upper bound of the range deletions in CloseInternal, so AddTombstone
// refuses a real tombstone that carries this trailer.
constexpr base::InternalKeyTrailer kRangeDelSentinel =
    base::MakeTrailer(base::kSeqNumMax, InternalKeyKind::kRangeDelete);
// Given to separators that callers supply as bare user keys in AddDataBlock and CopyDataBlocks;
// separators made from point keys get their trailer from Separator or Successor instead.
constexpr base::InternalKeyTrailer kSeparatorTrailer =
    base::MakeTrailer(base::kSeqNumMax, InternalKeyKind::kSeparator);

// Lengths are narrowed to 32 bits, so n has to fit in a uint32_t. A length of 127 takes 1 byte and
// 128 takes 2.
size_t UvarintLen32(size_t n) { return base::UvarintLen(static_cast<uint32_t>(n)); }

// The flush rule of row blocks.
bool ShouldFlush(size_t key_len, size_t value_len, int restart_interval, size_t estimated,
                 int num_entries, const block::FlushGovernor& g) {
  // An empty block is never flushed, so an entry larger than the target size still gets a block to
  // itself.
  if (num_entries == 0) return false;
  // Computes the block size if the entry were added without any key sharing. With estimated 1000,
  // key 20, value 100 and 16 entries at interval 16, the entry opens a new restart, so after is
  // 1000+20+100+4+4+1+1 = 1130; with 17 entries it is 1126. restart_interval must not be zero,
  // because it is a divisor.
  size_t after = estimated + key_len + value_len + (num_entries % restart_interval == 0 ? 4 : 0) +
                 4 + UvarintLen32(key_len) + UvarintLen32(value_len);
  // The governor sees the size both without and with the new entry, so it can weigh closing the
  // block now against letting it grow.
  return g.ShouldFlush(static_cast<int64_t>(estimated), static_cast<int64_t>(after));
}

std::string FormatInternal(const base::Comparer* cmp, const base::InternalKey& k) {
  return k.Pretty(cmp->FormatKey);
}

// The returned key is built over buf, which must stay alive and unchanged for as long as the key
// is used. Each bound kept in meta_ therefore has its own member buffer.
base::InternalKey CloneInto(const base::InternalKey& k, std::string* buf) {
  buf->assign(k.user_key);
  return base::InternalKey{*buf, k.trailer};
}

}  // namespace

// nil_writable_ has to be read from w before layout_ takes w by move. Members initialise in
// declaration order, so the class must keep nil_writable_ declared ahead of layout_.
RawRowWriter::RawRowWriter(std::unique_ptr<objstorage::Writable> w, const WriterOptions& opts)
    : nil_writable_(w == nullptr),
      layout_(std::move(w), opts),
      cmp_(opts.comparer),
      format_(opts.table_format),
      is_strict_obsolete_(opts.is_strict_obsolete),
      writing_to_lowest_level_(opts.writing_to_lowest_level),
      restart_interval_(opts.block_restart_interval),
      disable_key_order_checks_(opts.internal.disable_key_order_checks),
      data_buf_(opts.checksum),
      short_attribute_extractor_(opts.short_attribute_extractor),
      points_(opts.num_deletions_threshold, opts.deletion_size_ratio_threshold) {
  // An unusable format panics, while the bad options checked further down only set err_. The
  // constructor cannot return an error, so the caller meets those at the first Add or at Close.
  if (format_ > TableFormat::kVarnelV4 || format_ == TableFormat::kUnspecified) {
    platform::Panicf("newRowWriter cannot create sstables with %s format",
                     sstable::String(format_).data());
  }
  data_flush_ =
      block::FlushGovernor::Make(opts.block_size, opts.block_size_threshold,
                                 opts.size_class_aware_threshold, opts.allocator_size_classes);
  index_flush_ =
      block::FlushGovernor::Make(opts.index_block_size, opts.block_size_threshold,
                                 opts.size_class_aware_threshold, opts.allocator_size_classes);
  data_block_.restart_interval = restart_interval_;
  // An interval of 1 makes every entry a restart point, so keys in the index and range blocks are
  // stored whole and a search can land on any entry.
  index_block_.restart_interval = 1;
  range_del_block_.restart_interval = 1;
  range_key_block_.restart_interval = 1;
  top_level_index_block_.restart_interval = 1;
  // A null value_block_writer_ is how the rest of the class knows that values stay in the data
  // block. data_flush_ must be set before this point because the writer is given it here.
  if (format_ >= TableFormat::kVarnelV3 && !opts.disable_value_blocks) {
    value_block_writer_ = std::make_unique<valblk::Writer>(
        data_flush_, layout_.GetCompressor(), &data_buf_.checksummer,
        [this](size_t n) { data_written_size_ += n; });
  }
  // EncodeSpan hands range key spans to the encoder, which passes the encoded keys back through
  // this callback; AddRangeKey thus does the order checks and the counting.
  range_key_encoder_.emit = [this](const base::InternalKey& k, std::string_view v) {
    return AddRangeKey(k, v);
  };
  props_.comparer_name = cmp_->Name;
  props_.compression_name = opts.compression != nullptr ? opts.compression->name : "";
  props_.merger_name = opts.merger_name;
  props_.property_collector_names = "[]";
  if (nil_writable_) {
    err_ = platform::errors::New("varnel: nil writable");
    return;
  }
  // A LevelDB footer cannot name a checksum type: every reader checks its blocks with CRC-32C.
  if (format_ == TableFormat::kLevelDB && opts.checksum != block::ChecksumType::kCRC32c) {
    err_ = platform::errors::Newf(
        "varnel: the LevelDB table format supports only the crc32c checksum, not %s",
        block::ChecksumTypeString(opts.checksum).value_or("unknown").data());
    return;
  }
  // Both a null policy and NoFilterPolicy leave filter_ null, which AddPoint and CloseInternal
  // test before they touch the filter.
  if (opts.filter_policy != nullptr && opts.filter_policy != base::NoFilterPolicy()) {
    if (opts.filter_type != base::FilterType::kTableFilter) {
      err_ = platform::errors::Newf("unknown filter type: %s", "unknown");
      return;
    }
    filter_ = std::make_unique<TableFilterWriter>(opts.filter_policy);
  }
  // Row tables mark obsolete keys only from (Varnel,v4).
  const bool with_obsolete = format_ == TableFormat::kVarnelV4 && !opts.disable_obsolete_collector;
  if (platform::Error err = collectors_.Init(opts.block_property_collectors, with_obsolete); err) {
    err_ = err;
    return;
  }
  props_.property_collector_names = collectors_.Names();
}

// Close also calls Abort, even after success, so Abort has to tolerate repeated calls and a layout
// that is already finished.
RawRowWriter::~RawRowWriter() { layout_.Abort(); }

platform::Error RawRowWriter::Add(const base::InternalKey& key, std::string_view value,
                                  bool force_obsolete) {
  // The first recorded error is returned for every later key, and after a successful Close this is
  // the writer-closed error.
  if (err_) return err_;
  switch (key.Kind()) {
    case InternalKeyKind::kRangeDelete:
      return AddTombstone(key, value);
    case InternalKeyKind::kRangeKeyDelete:
    case InternalKeyKind::kRangeKeyUnset:
    case InternalKeyKind::kRangeKeySet:
      err_ = platform::errors::New(
          "varnel: range keys must be added via one of the RangeKey* functions");
      return err_;
    default:
      return AddPoint(key, value, force_obsolete);
  }
}

// Row tables have no way to store a blob handle. The error is recorded, not just returned, so
// Close fails as well.
platform::Error RawRowWriter::AddWithBlobHandle(const base::InternalKey&, const blob::InlineHandle&,
                                                uint8_t, bool) {
  SetErr(platform::errors::Newf("varnel: blob value handles are not supported in %s",
                                sstable::String(format_).data()));
  return err_;
}

// Used by formats before (Varnel,v3), which have no value blocks or value prefixes, so the only
// work is the order check and the default Decision is returned. The check compares against the
// open data block and is skipped when that block is empty.
platform::Result<RawRowWriter::Decision> RawRowWriter::DecisionV2(const base::InternalKey& key) {
  const base::InternalKeyTrailer prev = last_point_.trailer;
  last_point_.trailer = key.trailer;
  if (!disable_key_order_checks_ && data_block_.EntryCount() > 0) {
    const base::InternalKey last = data_block_.CurKey();
    const int c = cmp_->Compare(last.user_key, key.user_key);
    // For equal user keys the trailer must strictly fall, so newer entries come first: a#5 then
    // a#3 passes, while a#3 then a#5, or a#3 twice, is refused.
    if (c > 0 || (c == 0 && prev <= key.trailer)) {
      return Unexpected(platform::errors::Newf(
          "varnel: keys must be added in strictly increasing order: %s, %s",
          FormatInternal(cmp_, base::InternalKey{last.user_key, prev}).c_str(),
          FormatInternal(cmp_, key).c_str()));
    }
  }
  return Decision{};
}

// Compares the key with the previous point key to decide three things at once: whether it is
// obsolete, whether it is a SET sharing the previous SET's prefix, and whether its value moves to
// a value block. It replaces last_point_ with the new key's details, so the caller must read the
// old ones first.
platform::Result<RawRowWriter::Decision> RawRowWriter::DecisionV3(const base::InternalKey& key,
                                                                  size_t value_len) {
  const PointKeyInfo prev = last_point_;
  // The obsolete flag starts false and AddPoint fills it in afterwards, once the format and
  // force_obsolete have been taken into account.
  last_point_ = {key.trailer, key.user_key.size(), cmp_->Split(key.user_key), false};
  if (!meta_.has_point_keys) return Decision{};
  std::string_view prev_user_key;
  if (data_block_.EntryCount() > 0) {
    prev_user_key = data_block_.CurUserKey();
  } else if (!largest_point_buf_.empty() || meta_.has_point_keys) {
    // The open block is empty right after a flush: the last key is the flushed block's.
    prev_user_key = largest_point_buf_;
  }
  const InternalKeyKind prev_kind = base::TrailerKind(prev.trailer);
  const InternalKeyKind kind = key.Kind();
  const bool both_sets = prev_kind == InternalKeyKind::kSet && kind == InternalKeyKind::kSet;
  int cmp_prefix = 0, cmp_user = 0;
  // For two SETs the prefix and the suffix are compared separately, so one pass yields both the
  // full order and whether the prefixes match. Other pairs need only the full order.
  if (both_sets) {
    const size_t pp = std::min(prev.prefix_len, prev_user_key.size());
    cmp_prefix =
        cmp_->Compare(prev_user_key.substr(0, pp), key.user_key.substr(0, last_point_.prefix_len));
    cmp_user = cmp_prefix == 0
                   ? cmp_->ComparePointSuffixes(prev_user_key.substr(pp),
                                                key.user_key.substr(last_point_.prefix_len))
                   : cmp_prefix;
  } else {
    cmp_user = cmp_->Compare(prev_user_key, key.user_key);
  }
  switch (kind) {
    case InternalKeyKind::kDelete:
    case InternalKeyKind::kSet:
    case InternalKeyKind::kMerge:
    case InternalKeyKind::kSingleDelete:
    case InternalKeyKind::kSetWithDelete:
    case InternalKeyKind::kDeleteSized:
      break;
    default:
      platform::Panicf("unexpected key kind %s", base::KindString(kind).c_str());
  }
  const bool is_del = kind == InternalKeyKind::kDelete || kind == InternalKeyKind::kSingleDelete ||
                      kind == InternalKeyKind::kDeleteSized;
  Decision d;
  // A key is obsolete if a newer entry for the same user key hides it. A MERGE does not hide what
  // follows, because it still needs the older operand: after c#9 MERGE, c#8 SET is live, but c#7
  // after that SET is obsolete. If the MERGE was itself obsolete, so is the key below it. At the
  // lowest level a delete has nothing left to hide, so it is obsolete too.
  d.is_obsolete = (cmp_user == 0 && (prev.is_obsolete || prev_kind != InternalKeyKind::kMerge)) ||
                  (writing_to_lowest_level_ && is_del);
  if (!disable_key_order_checks_ &&
      (cmp_user > 0 || (cmp_user == 0 && prev.trailer <= key.trailer))) {
    return Unexpected(platform::errors::Newf(
        "varnel: keys must be added in strictly increasing order: %s, %s",
        FormatInternal(cmp_, base::InternalKey{prev_user_key, prev.trailer}).c_str(),
        FormatInternal(cmp_, key).c_str()));
  }
  if (!both_sets) return d;
  d.set_has_same_prefix = cmp_prefix == 0;
  // Only the later SETs of a prefix are moved out. If the comparer splits before '@' and sorts a@5
  // ahead of a@3, the value of a@5 stays in the data block and that of a@3 goes to a value block.
  // Empty values stay, as a handle would be larger than the value.
  d.write_to_value_block = d.set_has_same_prefix && value_len > 0 && value_block_writer_ != nullptr;
  return d;
}

// Decides how the value is stored, closes the open block if the entry would overfill it, then
// feeds collectors, filter, block and counters. The flush has to come between the decision and the
// rest, so that everything after it applies to the block that will hold the key.
platform::Error RawRowWriter::AddPoint(const base::InternalKey& key, std::string_view value,
                                       bool force_obsolete) {
  if (is_strict_obsolete_ && key.Kind() == InternalKeyKind::kMerge) {
    return platform::errors::New("MERGE not supported in a strict-obsolete sstable");
  }
  const bool v3 = format_ >= TableFormat::kVarnelV3;
  size_t max_shared = key.user_key.size();
  platform::Result<Decision> d;
  if (!v3) {
    d = DecisionV2(key);
  } else {
    // Read before DecisionV3 overwrites last_point_, so this is the previous key's prefix length.
    // Key sharing is limited to that prefix: after a@5 with prefix length 1, at most 1 byte is
    // shared.
    max_shared = last_point_.prefix_len;
    d = DecisionV3(key, value.size());
  }
  if (!d) return d.error();
  // Only (Varnel,v4) can store the obsolete mark. In older formats the flag stays false even when
  // the caller forces it.
  const bool is_obsolete = format_ == TableFormat::kVarnelV4 && (d->is_obsolete || force_obsolete);
  last_point_.is_obsolete = is_obsolete;
  const bool add_prefix = v3 && key.Kind() == InternalKeyKind::kSet;
  std::string_view stored = value;
  // From (Varnel,v3) a SET has one extra prefix byte ahead of its value, which the flush estimate
  // must include.
  size_t stored_len = value.size() + (add_prefix ? 1 : 0);
  uint8_t prefix = 0;
  if (d->write_to_value_block) {
    const valblk::Handle vh = value_block_writer_->AddValue(value);
    char buf[16];
    const size_t n = valblk::EncodeHandle(buf, vh);
    value_buf_.assign(buf, n);
    // stored now refers to value_buf_, so that buffer must not change until the entry has been
    // added to data_block_.
    stored = value_buf_;
    stored_len = n + 1;
    uint8_t attr = 0;
    if (short_attribute_extractor_) {
      // last_point_ already describes the current key here, so prefix_len is this key's own prefix
      // length. The extractor gets the real value, not the handle.
      auto a =
          short_attribute_extractor_(key.user_key, static_cast<int>(last_point_.prefix_len), value);
      if (!a) return a.error();
      attr = *a;
    }
    prefix = block::ValueBlockHandlePrefix(d->set_has_same_prefix, attr);
  } else if (add_prefix) {
    prefix = block::InPlaceValuePrefix(d->set_has_same_prefix);
  }
  // The 8 bytes are the key's encoded trailer. The size tested is the stored one, so a large value
  // moved to a value block counts only as its handle.
  if (ShouldFlushData(key.user_key.size() + 8, stored_len)) {
    if (platform::Error err = Flush(&key); err) {
      SetErr(err);
      return err_;
    }
  }
  // From (Varnel,v3) collectors see SETs without their values, which may live in value blocks.
  const std::string_view collected = add_prefix ? std::string_view() : value;
  // Runs after any flush. Called earlier, it would add this key to the properties of the block
  // that was just closed, which does not contain it.
  if (platform::Error err = collectors_.AddPointKey(key, collected, is_obsolete); err) {
    SetErr(err);
    return err_;
  }
  // Only the prefix goes into the filter, so lookups have to probe it with a prefix as well.
  if (filter_ != nullptr) filter_->AddKey(cmp_->Split.Prefix(key.user_key));
  if (platform::Error err = data_block_.AddWithOptionalValuePrefix(
          key, is_obsolete, stored, max_shared, add_prefix, prefix, d->set_has_same_prefix);
      err) {
    return err;
  }
  meta_.UpdateSeqNum(key.SeqNum());
  // Keys arrive in order, so the first point key is the smallest one. DecisionV3 relies on
  // has_point_keys being false until here to recognise the first key.
  if (!meta_.has_point_keys) meta_.SetSmallestPointKey(CloneInto(key, &smallest_point_buf_));
  // DecisionV3 reads this copy of the last user key when a flush has emptied the block.
  largest_point_buf_.assign(key.user_key);
  props_.num_entries++;
  uint64_t delsized_size = 0;
  // A DELSIZED with an empty value is accepted and counted with size 0; a non-empty value must
  // hold a uvarint.
  if (key.Kind() == InternalKeyKind::kDeleteSized && !value.empty() &&
      base::GetUvarint(value.data(), value.data() + value.size(), &delsized_size) == 0) {
    SetErr(platform::errors::Newf("%s key's value (%s) does not parse as uvarint", "DELSIZED",
                                  platform::text::Hex(value).c_str()));
    return err_;
  }
  // The counters get the length of the original value, even if only a handle was stored.
  points_.Add(&props_, key.Kind(), key.user_key.size(), value.size(), delsized_size);
  return {};
}

bool RawRowWriter::ShouldFlushData(size_t key_len, size_t value_len) const {
  return ShouldFlush(key_len, value_len, restart_interval_, data_block_.EstimatedSize(),
                     data_block_.EntryCount(), data_flush_);
}

// The index value is taken as a flat 20 bytes, so block properties are not counted. A 10-byte
// separator adds 18+20+4+4+1+1 = 48 bytes to the estimate.
bool RawRowWriter::ShouldFlushIndex(size_t sep_user_key_len) const {
  const size_t est = index_block_.EntryCount() == 0 ? 4 : index_block_.EstimatedSize();
  return ShouldFlush(sep_user_key_len + 8, 20, 1, est, index_block_.EntryCount(), index_flush_);
}

// Closes the open data block. next is the key about to be added and is needed to pick a separator;
// it is not written here.
platform::Error RawRowWriter::Flush(const base::InternalKey* next) {
  const base::InternalKey last = data_block_.CurKey();
  // The key is copied out so that it no longer depends on data_block_, which is finished while the
  // key is still in use.
  std::string last_buf(last.user_key);
  platform::Error err = FinishAndWriteDataBlock(base::InternalKey{last_buf, last.trailer}, next);
  data_block_.Reset();
  data_block_.restart_interval = restart_interval_;
  return err;
}

// Turns the open block into a written block plus an index entry. The block must be written first,
// since the index entry stores the handle that the write returns.
platform::Error RawRowWriter::FinishAndWriteDataBlock(const base::InternalKey& last,
                                                      const base::InternalKey* next) {
  auto props = collectors_.FinishDataBlock(&data_props_enc_);
  if (!props) return props.error();
  const std::string_view block = data_block_.Finish();
  points_.FinishBlock(&props_, block.size());
  block::PhysicalBlock pb =
      block::CompressAndChecksum(&data_buf_.data_buf, block, block::blockkind::kSSTableData,
                                 layout_.GetCompressor(), &data_buf_.checksummer);
  auto h = layout_.WritePrecompressedDataBlock(pb);
  if (!h) return h.error();
  data_written_size_ += pb.LengthWithTrailer();
  sep_buf_.clear();
  // The index key has to be at or after last and before next, and may be shorter than both:
  // between apple and cherry, a bytewise comparer can use b. The final block has no next key, so
  // any key at or after last will do.
  const base::InternalKey sep =
      next != nullptr ? last.Separator(cmp_->Compare, cmp_->Separator, &sep_buf_, *next)
                      : last.Successor(cmp_->Compare, cmp_->Successor, &sep_buf_);
  std::string sep_copy(sep.user_key);
  return AddIndexEntry(base::InternalKey{sep_copy, sep.trailer}, *h, *props);
}

// Closes the open index block and keeps it in memory as a partition; WriteTwoLevelIndex writes it
// at Close. The entry count and last separator must be read before Finish and Reset.
void RawRowWriter::CutPartition(std::string_view props) {
  two_level_index_ = true;
  Partition p;
  p.n_entries = static_cast<uint64_t>(index_block_.EntryCount());
  index_block_.CurKey().AppendEncoded(&p.sep);
  p.properties.assign(props);
  p.block.assign(index_block_.Finish());
  index_partitions_size_sum_ += p.block.size();
  index_partitions_.push_back(std::move(p));
  index_block_.Reset();
  index_block_.restart_interval = 1;
}

platform::Error RawRowWriter::AddIndexEntry(const base::InternalKey& sep, const block::Handle& h,
                                            std::string_view props) {
  // LevelDB tables always keep a single index block, however large it gets.
  if (format_ != TableFormat::kLevelDB && ShouldFlushIndex(sep.user_key.size())) {
    // The open index block becomes a partition of a two-level index; the data block being
    // indexed already belongs to the next one.
    auto index_props = collectors_.FinishIndexBlock(&index_props_enc_);
    if (!index_props) return index_props.error();
    CutPartition(*index_props);
  }
  // An index value is the handle's varints followed directly by the encoded block properties.
  index_value_buf_.clear();
  h.AppendVarints(&index_value_buf_);
  index_value_buf_.append(props);
  platform::Error err = index_block_.Add(sep, index_value_buf_);
  // Called after any cut, so the data block's properties count towards the index block that now
  // holds its entry.
  collectors_.AddPrevDataBlockToIndexBlock();
  return err;
}

// Writes the partitions in order, then a top-level block that maps each partition's last separator
// to its handle and properties.
platform::Error RawRowWriter::WriteTwoLevelIndex() {
  auto last_props = collectors_.FinishIndexBlock(&index_props_enc_);
  if (!last_props) return last_props.error();
  // The open index block becomes the last partition. It is not empty, because AddIndexEntry adds
  // an entry straight after each cut.
  CutPartition(*last_props);
  // Copied-in properties carry the source's count, not this table's.
  props_.num_data_blocks = 0;
  for (const Partition& p : index_partitions_) {
    // Each index entry stands for one data block, so partitions of 3 and 2 entries give 5 data
    // blocks.
    props_.num_data_blocks += p.n_entries;
    props_.index_size += p.block.size();
    auto h = layout_.WriteIndexBlock(p.block);
    if (!h) return h.error();
    std::string value;
    h->AppendVarints(&value);
    value.append(p.properties);
    if (platform::Error err = top_level_index_block_.Add(base::DecodeInternalKey(p.sep), value);
        err) {
      return err;
    }
  }
  props_.index_partitions = index_partitions_.size();
  props_.top_level_index_size = top_level_index_block_.EstimatedSize();
  props_.index_size += props_.top_level_index_size + block::kTrailerLen;
  auto h = layout_.WriteIndexBlock(top_level_index_block_.Finish());
  if (!h) return h.error();
  return {};
}

// Tombstones must arrive as fragments: two either cover exactly the same range or do not overlap.
// [a,c)#5, [a,c)#3, [c,e)#4 is accepted, while [b,d) after [a,c) is refused.
platform::Error RawRowWriter::AddTombstone(const base::InternalKey& key, std::string_view end) {
  if (!disable_key_order_checks_ && range_del_block_.EntryCount() > 0) {
    const base::InternalKey prev = range_del_block_.CurKey();
    const std::string_view prev_end = range_del_block_.CurValue();
    const int c = cmp_->Compare(prev.user_key, key.user_key);
    if (c > 0) {
      SetErr(platform::errors::Newf("varnel: keys must be added in order: %s, %s",
                                    FormatInternal(cmp_, prev).c_str(),
                                    FormatInternal(cmp_, key).c_str()));
      return err_;
    }
    auto span_text = [this](const base::InternalKey& k, std::string_view e) {
      return keyspan::Span(k.user_key, e, {keyspan::Key(k.trailer)}).Pretty(cmp_->FormatKey);
    };
    if (c == 0) {
      if (cmp_->Compare(prev_end, end) != 0) {
        SetErr(platform::errors::Newf("varnel: overlapping tombstones must be fragmented: %s vs %s",
                                      span_text(prev, prev_end).c_str(),
                                      span_text(key, end).c_str()));
        return err_;
      }
      // Tombstones over the same range go from newest to oldest, and a repeated sequence number is
      // an error.
      if (prev.SeqNum() <= key.SeqNum()) {
        SetErr(platform::errors::Newf(
            "varnel: keys must be added in strictly increasing order: %s, %s",
            FormatInternal(cmp_, prev).c_str(), FormatInternal(cmp_, key).c_str()));
        return err_;
      }
    } else if (cmp_->Compare(prev_end, key.user_key) > 0) {
      SetErr(platform::errors::Newf("varnel: overlapping tombstones must be fragmented: %s vs %s",
                                    span_text(prev, prev_end).c_str(),
                                    span_text(key, end).c_str()));
      return err_;
    }
  }
  if (key.trailer == kRangeDelSentinel) {
    SetErr(platform::errors::Newf("varnel: cannot add range delete sentinel: %s",
                                  FormatInternal(cmp_, key).c_str()));
    return err_;
  }
  meta_.UpdateSeqNum(key.SeqNum());
  if (props_.num_range_deletions == 0) {
    meta_.SetSmallestRangeDelKey(CloneInto(key, &smallest_rd_buf_));
  }
  props_.num_entries++;
  props_.num_deletions++;
  props_.num_range_deletions++;
  props_.raw_key_size += key.user_key.size() + 8;
  props_.raw_value_size += end.size();
  // Fragments do not overlap and come in order, so the last end key is also the largest.
  // CloseInternal uses it as the upper bound.
  last_rd_end_.assign(end);
  return range_del_block_.Add(key, end);
}

// Reached through the range key encoder's callback. It applies the same fragment rule as
// AddTombstone, but the end key has to be decoded from the value first.
platform::Error RawRowWriter::AddRangeKey(const base::InternalKey& key, std::string_view value) {
  if (!disable_key_order_checks_ && range_key_block_.EntryCount() > 0) {
    const base::InternalKey prev = range_key_block_.CurKey();
    auto prev_end = rangekey::DecodeEndKey(prev.Kind(), range_key_block_.CurValue());
    if (!prev_end)
      platform::Panicf("varnel: undecodable range key end: %s", prev_end.error().Message().c_str());
    auto end = rangekey::DecodeEndKey(key.Kind(), value);
    if (!end) {
      SetErr(end.error());
      return err_;
    }
    if (base::InternalCompare(cmp_->Compare, prev, key) >= 0) {
      SetErr(platform::errors::Newf(
          "varnel: range keys starts must be added in increasing order: %s, %s",
          FormatInternal(cmp_, prev).c_str(), FormatInternal(cmp_, key).c_str()));
      return err_;
    }
    const int c = cmp_->Compare(prev.user_key, key.user_key);
    // With different starts, the previous range must end at or before the new start; with equal
    // starts, both ends must match.
    if ((c != 0 && cmp_->Compare(prev_end->first, key.user_key) > 0) ||
        (c == 0 && cmp_->Compare(prev_end->first, end->first) != 0)) {
      SetErr(platform::errors::Newf("varnel: overlapping range keys must be fragmented: %s, %s",
                                    FormatInternal(cmp_, prev).c_str(),
                                    FormatInternal(cmp_, key).c_str()));
      return err_;
    }
  }
  meta_.UpdateSeqNum(key.SeqNum());
  if (!meta_.has_range_keys) meta_.SetSmallestRangeKey(CloneInto(key, &smallest_rk_buf_));
  props_.raw_range_key_key_size += key.user_key.size() + 8;
  props_.raw_range_key_value_size += value.size();
  switch (key.Kind()) {
    case InternalKeyKind::kRangeKeyDelete:
      props_.num_range_key_dels++;
      break;
    case InternalKeyKind::kRangeKeyUnset:
      props_.num_range_key_unsets++;
      break;
    case InternalKeyKind::kRangeKeySet:
      props_.num_range_key_sets++;
      break;
    default:
      platform::Panicf("varnel: invalid range key type: %s", base::KindString(key.Kind()).c_str());
  }
  return range_key_block_.Add(key, value);
}

// Sends a span to the range deletion block or the range key block according to its first key. A
// span must not mix the two.
platform::Error RawRowWriter::EncodeSpan(const keyspan::Span& span) {
  if (err_) return err_;
  if (span.Empty()) return {};
  if (span.keys[0].Kind() == InternalKeyKind::kRangeDelete) {  // no collector sees these
    // All kinds are checked before anything is added, so a mixed span is refused without leaving
    // some of its tombstones in the block.
    for (const keyspan::Key& k : span.keys) {
      if (k.Kind() != InternalKeyKind::kRangeDelete) {
        return base::CorruptionErrorf("varnel: rangedel.Encode cannot encode %s key",
                                      base::KindString(k.Kind()).c_str());
      }
    }
    for (const keyspan::Key& k : span.keys) {
      if (platform::Error err = AddTombstone(base::InternalKey{*span.start, k.trailer}, *span.end);
          err) {
        return err;
      }
    }
    return {};
  }
  if (platform::Error err = collectors_.AddRangeKeys(span); err) return err;
  return range_key_encoder_.Encode(span);
}

// A positive result means key sorts after the last point key added. An empty block also gives +1,
// so the first key counts as a step forward.
int RawRowWriter::ComparePrev(std::string_view key) const {
  if (data_block_.EntryCount() == 0) return +1;
  return cmp_->Compare(key, data_block_.CurUserKey());
}

// Adds what is already written to the blocks still in memory. An empty block counts as 4 bytes, so
// the four open blocks add 16 before any key arrives. The filter, the properties and the footer
// are left out.
uint64_t RawRowWriter::EstimatedSize() const {
  auto est = [](const rowblk::Writer& w) -> uint64_t {
    return w.EntryCount() == 0 ? 4 : w.EstimatedSize();
  };
  return data_written_size_ + (value_block_writer_ ? value_block_writer_->Size() : 0) +
         index_partitions_size_sum_ + est(data_block_) + est(index_block_) + est(range_del_block_) +
         est(range_key_block_);
}

// The bounds and properties are complete only once the layout is finished. The pointer refers to a
// member, so it is valid only while the writer lives.
platform::Result<const WriterMetadata*> RawRowWriter::Metadata() const {
  if (!layout_.IsFinished()) return Unexpected(ErrWriterNotClosed());
  return &meta_;
}

void RawRowWriter::SetSnapshotPinnedProperties(uint64_t keys, uint64_t key_size,
                                               uint64_t value_size) {
  props_.SetSnapshotPinned(keys, key_size, value_size);
}

// Adds a block that is already built but not compressed. Its keys are not looked at: the caller
// supplies the separator and block properties, and the index uses the handle of the new write, not
// the one in bh.
platform::Error RawRowWriter::AddDataBlock(std::string_view data, std::string_view sep,
                                           const block::HandleWithProperties& bh) {
  if (err_) return err_;
  block::PhysicalBlock pb =
      block::CompressAndChecksum(&data_buf_.data_buf, data, block::blockkind::kSSTableData,
                                 layout_.GetCompressor(), &data_buf_.checksummer);
  auto h = layout_.WritePrecompressedDataBlock(pb);
  if (!h) {
    SetErr(h.error());
    return err_;
  }
  data_written_size_ += pb.LengthWithTrailer();
  if (platform::Error err = AddIndexEntry(base::InternalKey{sep, kSeparatorTrailer}, *h, bh.props);
      err) {
    SetErr(err);
  }
  return err_;
}

// Copies a run of blocks in their stored form, without decompressing them, then indexes each at
// its new position. The entries must be in offset order, as the first and last ones define the
// span.
platform::Error RawRowWriter::CopyDataBlocks(base::Context* ctx,
                                             const std::vector<IndexEntry>& blocks,
                                             objstorage::ReadHandle* rh) {
  if (err_) return err_;
  if (blocks.empty()) return {};
  const uint64_t start = blocks.front().bh.handle.offset;
  const uint64_t end =
      blocks.back().bh.handle.offset + blocks.back().bh.handle.length + block::kTrailerLen;
  if (end < start) {
    SetErr(platform::errors::AssertionFailedf("invalid intersecting span for CopySpan [%lu, %lu)",
                                              static_cast<unsigned long>(start),
                                              static_cast<unsigned long>(end)));
    return err_;
  }
  auto base = layout_.CopyRawDataBlocks(ctx, rh, blocks);
  if (!base) {
    SetErr(base.error());
    return err_;
  }
  data_written_size_ += end - start;
  for (const IndexEntry& e : blocks) {
    // Every block keeps its distance from the start of the span. If the span began at 1000 and is
    // copied to 400, the block at 1500 gets offset 900.
    const block::Handle h{*base + (e.bh.handle.offset - start), e.bh.handle.length};
    if (platform::Error err =
            AddIndexEntry(base::InternalKey{e.sep, kSeparatorTrailer}, h, e.bh.props);
        err) {
      SetErr(err);
      return err_;
    }
  }
  return {};
}

void RawRowWriter::CopyProperties(const Properties& p) { props_.CopyFrom(p); }

// A repeated call returns the error of the first failed Close, or the writer-closed error if the
// first one succeeded. The value block writer and the layout are released on both paths.
platform::Error RawRowWriter::Close() {
  if (closed_ && err_) return err_;
  platform::Error err = CloseInternal();
  if (value_block_writer_) value_block_writer_->Release();
  value_block_writer_.reset();
  layout_.Abort();
  if (err) {
    SetErr(err);
    closed_ = true;
    return err_;
  }
  closed_ = true;
  err_ = ErrWriterClosed();
  return {};
}

// Writes everything still in memory. The order matters: sizes and counts go into props_ as each
// part is written, so the properties block has to come after all the others.
platform::Error RawRowWriter::CloseInternal() {
  if (err_) return err_;
  const bool has_data = data_block_.EntryCount() > 0;
  if (has_data) meta_.SetLargestPointKey(CloneInto(data_block_.CurKey(), &largest_point_buf_));
  // If the index already has entries, for example from copied blocks, and no point key is pending,
  // no extra block is written.
  if (has_data || index_block_.EntryCount() == 0) {
    // A table always has a data block, possibly an empty one.
    base::InternalKey last = data_block_.CurKey();
    if (!has_data) last = base::InternalKey{{}, 0xbf};
    std::string last_buf(last.user_key);
    if (platform::Error err =
            FinishAndWriteDataBlock(base::InternalKey{last_buf, last.trailer}, nullptr);
        err) {
      return err;
    }
    data_block_.Reset();
  }
  // Taken before the filter and index are written, so it covers only what the layout holds up to
  // the end of the data blocks.
  props_.data_size = layout_.Offset();
  if (filter_ != nullptr) {
    auto h = layout_.WriteFilterBlock(filter_.get());
    if (!h) return h.error();
    props_.filter_policy_name = filter_->PolicyName();
    props_.filter_size = h->length;
  }
  if (two_level_index_) {
    props_.index_type = kIndexTypeTwoLevel;
    if (platform::Error err = WriteTwoLevelIndex(); err) return err;
  } else {
    props_.index_type = kIndexTypeSingleLevel;
    props_.index_size = index_block_.EstimatedSize() + block::kTrailerLen;
    props_.num_data_blocks = static_cast<uint64_t>(index_block_.EntryCount());
    auto h = layout_.WriteIndexBlock(index_block_.Finish());
    if (!h) return h.error();
  }
  if (props_.num_range_deletions > 0) {
    // The end key is exclusive. At equal user keys the highest sequence number sorts first, so for
    // [a,c) the bound at c sorts ahead of a real key such as c#7, which stays outside the table's
    // range.
    meta_.SetLargestRangeDelKey(
        CloneInto(base::InternalKey{last_rd_end_, kRangeDelSentinel}, &largest_rd_buf_));
    auto h = layout_.WriteRangeDeletionBlock(range_del_block_.Finish());
    if (!h) return h.error();
  }
  if (props_.NumRangeKeys() > 0) {
    const base::InternalKey last = range_key_block_.CurKey();
    auto end = rangekey::DecodeEndKey(last.Kind(), range_key_block_.CurValue());
    if (!end) return end.error();
    // Range key ends are exclusive too, so the bound gets the maximum sequence number but keeps
    // the kind of the last key.
    meta_.SetLargestRangeKey(
        CloneInto(base::InternalKey{end->first, base::MakeTrailer(base::kSeqNumMax, last.Kind())},
                  &largest_rk_buf_));
    auto h = layout_.WriteRangeKeyBlock(range_key_block_.Finish());
    if (!h) return h.error();
  }
  if (value_block_writer_ != nullptr) {
    auto r = value_block_writer_->Finish(&layout_, layout_.Offset());
    if (!r) return r.error();
    props_.num_value_blocks = r->second.num_value_blocks;
    props_.num_values_in_value_blocks = r->second.num_values_in_value_blocks;
    props_.value_blocks_size = r->second.value_blocks_and_index_size;
  }
  // User properties brought in through CopyProperties are kept as they are; the collectors fill
  // them only when there are none.
  if (props_.user_properties.empty() && !collectors_.Empty()) {
    std::map<std::string, std::string, std::less<>> user;
    if (platform::Error err = collectors_.FinishTable(&user); err) return err;
    props_.user_properties = std::move(user);
  }
  rowblk::Writer pw;
  pw.restart_interval = kPropertiesBlockRestartInterval;
  props_.compression_options =
      "window_bits=-14; level=32767; strategy=0; max_dict_bytes=0; zstd_max_train_bytes=0; "
      "enabled=0; ";
  if (platform::Error err = props_.SaveToRowWriter(format_, &pw); err) return err;
  if (auto h = layout_.WritePropertiesBlock(pw.Finish()); !h) return h.error();
  auto size = layout_.Finish();
  if (!size) return size.error();
  meta_.size = *size;
  meta_.properties = props_;
  // Runs last because the checks need the final counts, including those for value blocks.
  return AssertFormatCompatibility();
}

// Confirms that the table uses no feature newer than its declared format; a (Varnel,v3) table with
// a sized deletion, for instance, gets an error that names (Varnel,v4) as the minimum.
platform::Error RawRowWriter::AssertFormatCompatibility() const {
  auto check = [this](bool cond, TableFormat min, const char* what) -> platform::Error {
    if (cond && format_ < min) {
      return platform::errors::Newf(
          "table format version %s is less than the minimum required version %s for %s",
          sstable::String(format_).data(), sstable::String(min).data(), what);
    }
    return {};
  };
  if (platform::Error e = check(!collectors_.Empty(), TableFormat::kVarnelV1, "block properties");
      e)
    return e;
  if (platform::Error e = check(props_.NumRangeKeys() > 0, TableFormat::kVarnelV2, "range keys"); e)
    return e;
  if (platform::Error e =
          check(props_.num_value_blocks > 0 || props_.num_values_in_value_blocks > 0 ||
                    props_.value_blocks_size > 0,
                TableFormat::kVarnelV3, "value blocks");
      e) {
    return e;
  }
  return check(props_.num_sized_deletions > 0, TableFormat::kVarnelV4, "sized deletion tombstones");
}

}  // namespace varnel::sstable
