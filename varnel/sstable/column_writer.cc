/*
 * Builds a columnar sstable. Point keys fill a data block; once it is due, the builder compresses
 * it, fixes its file position and queues it. A write task, started by the first batch handed over,
 * writes batches to the layout while building goes on; both sides share slot_, receiver_idle_,
 * queue_closed_ and write_err_ under mu_. Index blocks, spans and value blocks stay in memory
 * until Close, which joins the task and writes them behind the data. Points must arrive in key
 * order, spans in order within their own block, and Metadata is available only once the table is
 * finished.
 */
#include "varnel/sstable/column_writer.h"

#include <algorithm>
#include <chrono>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/colblk/liveness_block.h"
#include "varnel/sstable/rowblk/writer.h"

namespace varnel::sstable {

using platform::Result;
using platform::Unexpected;
using Kind = base::InternalKeyKind;

namespace {

// Neighbouring stored blocks are copied in reads of at most this many bytes.
constexpr uint64_t kCopyReadLimit = 0x40000;

// A batch goes to the write task once it holds this many bytes or blocks. Writing a block is
// little more than a copy into the file's buffers: handed over one by one, the write task's wakes
// cost more than the writes, worst on a busy machine where each wake waits for a processor.
constexpr uint64_t kHandOverBytes = 128 << 10;
constexpr size_t kHandOverBlocks = 32;
// While the write task is still busy, the batch grows instead of its builder waiting, up to
// these bounds (blocks hold 32 KiB buffers however small they are).
constexpr uint64_t kMaxBatchBytes = 1 << 20;
constexpr size_t kMaxBatchBlocks = 64;

// These kinds cover a range of keys and live in blocks of their own, so the point methods refuse
// them.
bool IsSpanKind(Kind k) {
  return k == Kind::kRangeDelete || k == Kind::kRangeKeyDelete || k == Kind::kRangeKeyUnset ||
         k == Kind::kRangeKeySet;
}

// The earlier error stays the main one and the later is attached to it, so the cause is not hidden
// by what follows from it.
platform::Error Join(const platform::Error& first, const platform::Error& later) {
  if (!first) return later;
  if (!later) return first;
  return platform::errors::WithSecondary(first, later);
}

// Called from the initializer list, so that a null writable panics before the layout is built on
// it.
std::unique_ptr<objstorage::Writable> CheckWritable(std::unique_ptr<objstorage::Writable> w) {
  if (w == nullptr) platform::ThrowPanic("varnel: nil writable");
  return w;
}

}  // namespace

// A wrong table format or a null writable panics, while an unknown filter type or a failing
// collector is only stored in err_: the writer still gets built, and Close reports the error.
// Settings are read from opts_, the copy with defaults filled in, not from o.
RawColumnWriter::RawColumnWriter(std::unique_ptr<objstorage::Writable> w, const WriterOptions& o,
                                 base::CPUMeasurer* cpu)
    : comparer_(nullptr),
      opts_(o.EnsureDefaults()),
      points_(opts_.num_deletions_threshold, opts_.deletion_size_ratio_threshold),
      layout_(CheckWritable(std::move(w)), opts_),
      data_checksummer_(opts_.checksum),
      cpu_(cpu) {
  if (opts_.table_format < TableFormat::kVarnelV5) {
    platform::ThrowPanic(
        platform::errors::Format("newColumnarWriter cannot create sstables with %s format",
                                 std::string(String(opts_.table_format)).c_str()));
  }
  comparer_ = opts_.comparer;
  disable_key_order_checks_ = opts_.internal.disable_key_order_checks;
  data_flush_ =
      block::FlushGovernor::Make(opts_.block_size, opts_.block_size_threshold,
                                 opts_.size_class_aware_threshold, opts_.allocator_size_classes);
  index_flush_ =
      block::FlushGovernor::Make(opts_.index_block_size, opts_.block_size_threshold,
                                 opts_.size_class_aware_threshold, opts_.allocator_size_classes);
  data_block_.Init(opts_.key_schema);
  index_block_.Init();
  top_level_index_block_.Init();
  range_del_block_.Init(comparer_->Equal);
  range_key_block_.Init(comparer_->Equal);
  value_checksummer_.Init(opts_.checksum);
  if (!opts_.disable_value_blocks) {
    value_block_ = std::make_unique<valblk::Writer>(data_flush_, layout_.GetCompressor(),
                                                    &value_checksummer_, [](size_t) {});
  }
  if (opts_.filter_policy != base::NoFilterPolicy()) {
    if (opts_.filter_type != base::FilterType::kTableFilter) {
      err_ = platform::errors::Newf("unknown filter type: %s",
                                    base::String(opts_.filter_type).c_str());
    } else {
      filter_ = std::make_unique<TableFilterWriter>(opts_.filter_policy);
    }
  }
  if (platform::Error err =
          collectors_.Init(opts_.block_property_collectors, !opts_.disable_obsolete_collector);
      err) {
    err_ = err;
  }
  props_.property_collector_names = collectors_.Names();
  props_.comparer_name = comparer_->Name;
  props_.compression_name = opts_.compression->name;
  props_.key_schema_name = opts_.key_schema->name;
  props_.merger_name = opts_.merger_name;
  props_.is_strict_obsolete = opts_.is_strict_obsolete;
}

// The write task must be joined before the layout is aborted, since it may still be writing to it.
// Blocks in batch_ were not handed over and are released unwritten.
RawColumnWriter::~RawColumnWriter() {
  CloseQueue();
  DropBlocks(batch_);
  layout_.Abort();
}

// Errors kept here are sticky: CloseInternal finds err_ set and returns before it writes the index
// or finishes the layout.
void RawColumnWriter::SetError(const platform::Error& e) { err_ = Join(err_, e); }

// ---- the write task ----

bool RawColumnWriter::HandOver() {
  const auto now = std::chrono::steady_clock::now();
  build_ns_ += (now - batch_started_).count();
  batch_started_ = now;
  // A full batch makes Send wait for the write task, which bounds the memory held by unwritten
  // blocks.
  const bool full = batch_bytes_ >= kMaxBatchBytes || batch_.size() >= kMaxBatchBlocks;
  // The write task gains little where writing takes a small part of building: the builder
  // writes then, once the task holds nothing (so the order stays), and spares it the wakes.
  const bool write_here = write_ns_.load(std::memory_order_relaxed) * 8 <= build_ns_;
  // The builder writes when writing has taken at most an eighth of the building time: with 80 ms
  // of building, up to 10 ms of writing. Both sums cover the whole table so far, so the choice can
  // change from one batch to the next.
  switch (Send(batch_, full, write_here)) {
    case SendResult::kSent:
      // Send swapped in the empty vector from slot_, so only the byte count is left to reset.
      batch_bytes_ = 0;
      return true;
    // The batch stays with the builder and grows; the next queued block tries again.
    case SendResult::kBusy:
      return true;
    case SendResult::kWriteHere: {
      WriteBlocks(batch_);
      batch_bytes_ = 0;
      const auto done = std::chrono::steady_clock::now();
      write_ns_.fetch_add((done - now).count(), std::memory_order_relaxed);
      // The next batch starts after the write, so this time counts as writing and not as building
      // too.
      batch_started_ = done;
      return true;
    }
    case SendResult::kClosed:
      return false;
  }
  return false;
}

// Offers the batch to the write task through the single slot. receiver_idle_ is true only when the
// slot is empty and the previous batch is written, which is what makes both the swap and a write
// by the builder keep the file order. Without wait, a busy task gives kBusy and leaves the batch
// as it is.
RawColumnWriter::SendResult RawColumnWriter::Send(std::vector<QueuedBlock>& batch, bool wait,
                                                  bool write_here) {
  std::unique_lock<std::mutex> l(mu_);
  if (!wait && !receiver_idle_ && !queue_closed_) return SendResult::kBusy;
  // Blocks only while the write task is still busy with the previous batch.
  sender_cv_.wait(l, [&] { return receiver_idle_ || queue_closed_; });
  // Nobody takes blocks once the table is closed.
  if (queue_closed_) return SendResult::kClosed;
  // Idle: every batch handed over before is written.
  if (write_here) return SendResult::kWriteHere;
  slot_.swap(batch);
  receiver_idle_ = false;
  // The task starts with the first batch it is given, so a small table may need no thread. It
  // needs no notification then: it looks at slot_ before it waits, and gets mu_ once this method
  // returns.
  if (!write_task_.joinable()) {
    write_task_ = std::jthread([this] { DrainWriteQueue(); });
    return SendResult::kSent;
  }
  l.unlock();
  receiver_cv_.notify_one();
  return SendResult::kSent;
}

// Ends the write task and waits for it; a batch already in the slot is written first. Later calls
// return at once, so Close and the destructor may both call it.
void RawColumnWriter::CloseQueue() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (writer_joined_) return;
    queue_closed_ = true;
  }
  receiver_cv_.notify_one();
  sender_cv_.notify_all();
  // Joined without holding mu_, because the task needs that mutex to take its last batch and to
  // see the close.
  if (write_task_.joinable()) write_task_.join();
  std::lock_guard<std::mutex> l(mu_);
  writer_joined_ = true;
}

// Only blocks compressed here own a temporary buffer. Copied blocks have none and keep their
// shared read buffer alive until the vector is cleared.
void RawColumnWriter::DropBlocks(std::vector<QueuedBlock>& blocks) {
  for (QueuedBlock& qb : blocks) {
    if (qb.buf != nullptr) block::TempBuffer::Release(std::move(qb.buf));
  }
  blocks.clear();
}

// Runs on the write task, or on the builder when the task is idle or joined, so two calls do not
// overlap. The mutex is held only to read or set write_err_, not during the writes, so the builder
// can look at the slot meanwhile.
void RawColumnWriter::WriteBlocks(std::vector<QueuedBlock>& blocks) {
  bool failed;
  {
    std::lock_guard<std::mutex> l(mu_);
    failed = static_cast<bool>(write_err_);
  }
  // After a failed write the table is lost: later blocks are released unwritten, so the first
  // error stays the cause and nothing lands behind a gap.
  for (QueuedBlock& qb : blocks) {
    if (!failed) {
      Result<block::Handle> h = layout_.WritePrecompressedDataBlock(qb.physical);
      if (!h) {
        failed = true;
        std::lock_guard<std::mutex> l(mu_);
        write_err_ = h.error();
      }
    }
    if (qb.buf != nullptr) block::TempBuffer::Release(std::move(qb.buf));
  }
  blocks.clear();
}

// Loop of the write task: take the batch from the slot, write it outside the mutex, repeat. It
// returns only when the queue is closed and the slot is empty.
void RawColumnWriter::DrainWriteQueue() {
  if (cpu_ != nullptr) cpu_->MeasureCPU(1);
  std::vector<QueuedBlock> blocks;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (slot_.empty() && !queue_closed_) {
        // Set only after the previous WriteBlocks has returned; Send takes this flag as proof that
        // every earlier batch is in the layout.
        receiver_idle_ = true;
        sender_cv_.notify_one();
        receiver_cv_.wait(l, [&] { return !slot_.empty() || queue_closed_; });
      }
      // A batch handed over before the close is still written.
      if (slot_.empty()) return;
      // WriteBlocks left blocks empty, so the swap empties the slot and passes the vector's memory
      // back for the builder's next batch.
      blocks.swap(slot_);
    }
    const auto start = std::chrono::steady_clock::now();
    WriteBlocks(blocks);
    write_ns_.fetch_add((std::chrono::steady_clock::now() - start).count(),
                        std::memory_order_relaxed);
    if (cpu_ != nullptr) cpu_->MeasureCPU(1);
  }
}

// ---- point keys ----

Result<RawColumnWriter::Evaluation> RawColumnWriter::EvaluatePoint(const base::InternalKey& key,
                                                                   size_t value_len) {
  // Compares the key with the one before it and settles three things: whether the order holds,
  // whether the key is obsolete and whether its value goes to a value block. It changes no state,
  // so the callers update prev_trailer_ and prev_obsolete_ only after it succeeds.
  Evaluation e;
  e.kcmp = data_block_.GetKeyWriter()->ComparePrev(key.user_key);
  // The first point key has no predecessor, so prev_trailer_ means nothing yet and the rest does
  // not apply.
  if (!meta_.has_point_keys) return e;
  const Kind k = key.Kind();
  switch (k) {
    case Kind::kDelete:
    case Kind::kSet:
    case Kind::kMerge:
    case Kind::kSingleDelete:
    case Kind::kSetWithDelete:
    case Kind::kDeleteSized:
      break;
    default:
      return Unexpected(
          platform::errors::Newf("unexpected key kind %s", base::KindString(k).c_str()));
  }
  const Kind prev_kind = base::TrailerKind(prev_trailer_);
  const bool same_user_key = e.kcmp.user_key_comparison == 0;
  // An older version of a user key is hidden by the newer one before it, unless that one is a
  // MERGE, which still needs the older value. So after a#9 SET, a#7 is obsolete; after a#9 MERGE
  // it is not, unless the MERGE was obsolete itself. At the lowest level a point tombstone has
  // nothing below it to delete.
  e.is_obsolete = (same_user_key && (prev_obsolete_ || prev_kind != Kind::kMerge)) ||
                  (opts_.writing_to_lowest_level &&
                   (k == Kind::kDelete || k == Kind::kSingleDelete || k == Kind::kDeleteSized));
  // Versions of one user key must come with falling trailers, so newest first; an equal trailer is
  // a duplicate and fails as well.
  if (!disable_key_order_checks_ &&
      (e.kcmp.user_key_comparison < 0 || (same_user_key && key.trailer >= prev_trailer_))) {
    // The previous user key is rebuilt from the block only for the message; the normal path
    // compares without it.
    std::string prev_user;
    data_block_.GetKeyWriter()->MaterializeKey(&prev_user, data_block_.Rows() - 1);
    const base::InternalKey prev{prev_user, prev_trailer_};
    return Unexpected(platform::errors::Newf(
        "varnel: keys must be added in strictly increasing order: %s, %s",
        prev.Pretty(comparer_->FormatKey).c_str(), key.Pretty(comparer_->FormatKey).c_str()));
  }
  // Only a non-empty SET that follows a SET with the same prefix is moved out, typically an older
  // version that few reads want. The newest version stays in the data block next to its key.
  e.write_to_value_block = !opts_.disable_value_blocks && value_block_ != nullptr &&
                           e.kcmp.PrefixEqual() && prev_kind == Kind::kSet && k == Kind::kSet &&
                           value_len > 0;
  return e;
}

platform::Error RawColumnWriter::Add(const base::InternalKey& key, std::string_view value,
                                     bool force_obsolete) {
  const Kind k = key.Kind();
  if (k == Kind::kMerge && opts_.is_strict_obsolete) {
    return platform::errors::New("MERGE not supported in a strict-obsolete sstable");
  }
  if (IsSpanKind(k)) {
    return platform::errors::Newf("%s must be added through EncodeSpan",
                                  base::KindString(k).c_str());
  }
  Result<Evaluation> eval = EvaluatePoint(key, value.size());
  if (!eval) return eval.error();
  // Updated after EvaluatePoint, which reads the previous key's values. A forced obsolete flag is
  // kept too, so the older versions of this user key that follow become obsolete with it.
  prev_trailer_ = key.trailer;
  prev_obsolete_ = force_obsolete || eval->is_obsolete;
  eval->is_obsolete = prev_obsolete_;
  const bool same_prefix = eval->kcmp.PrefixEqual();
  if (eval->write_to_value_block) {
    const valblk::Handle vh = value_block_->AddValue(value);
    const size_t n = valblk::EncodeHandle(tmp_, vh);
    uint8_t attr = 0;
    if (opts_.short_attribute_extractor) {
      Result<uint8_t> a =
          opts_.short_attribute_extractor(key.user_key, eval->kcmp.prefix_len, value);
      if (!a) return a.error();
      attr = *a;
    }
    // The block stores the encoded handle, while the original length goes along separately for the
    // properties. The view into tmp_ must be used up before the next handle is encoded there.
    return AddPoint(key, value.size(), std::string_view(tmp_, n),
                    block::ValueBlockHandlePrefix(same_prefix, attr), *eval);
  }
  // The value stays in the block, so the stored bytes are the value itself.
  return AddPoint(key, value.size(), value,
                  block::InPlaceValuePrefix(same_prefix && !value.empty()), *eval);
}

platform::Error RawColumnWriter::AddWithBlobHandle(const base::InternalKey& key,
                                                   const blob::InlineHandle& h,
                                                   uint8_t short_attribute, bool force_obsolete) {
  if (opts_.table_format < TableFormat::kVarnelV6) {
    platform::Error e = platform::errors::Newf("varnel: blob value handles are not supported in %s",
                                               std::string(String(opts_.table_format)).c_str());
    // An unsupported format is made sticky and fails the table's Close, while a refused kind below
    // is only returned and leaves the table usable.
    SetError(e);
    return e;
  }
  const Kind k = key.Kind();
  if (k == Kind::kMerge) return platform::errors::New("MERGE does not support blob value handles");
  if (IsSpanKind(k)) {
    return platform::errors::Newf("%s must be added through EncodeSpan",
                                  base::KindString(k).c_str());
  }
  Result<Evaluation> eval = EvaluatePoint(key, h.preface.value_len);
  if (!eval) return eval.error();
  prev_trailer_ = key.trailer;
  prev_obsolete_ = force_obsolete || eval->is_obsolete;
  eval->is_obsolete = prev_obsolete_;
  const size_t n = h.Encode(tmp_);
  if (platform::Error err =
          AddPoint(key, h.preface.value_len, std::string_view(tmp_, n),
                   block::BlobValueHandlePrefix(eval->kcmp.PrefixEqual(), short_attribute), *eval);
      err) {
    return err;
  }
  props_.num_values_in_blob_files++;
  // Recorded only after the key is in the table, so a refused key does not count as a live value
  // of the blob file.
  return blob_liveness_.AddLiveValue(h.preface.reference_id, h.suffix.block_id, h.suffix.value_id,
                                     h.preface.value_len);
}

platform::Error RawColumnWriter::AddPoint(const base::InternalKey& key, size_t value_len,
                                          std::string_view stored, block::ValuePrefix prefix,
                                          const Evaluation& eval) {
  // The key is added first and the size checked afterwards, because its real cost is known only
  // once it is encoded. If the block should have ended before it, the block is finished without
  // its last row and the key is added again to the empty block. r > 0 makes sure that a finished
  // block holds at least one row.
  const int r = data_block_.Rows();
  data_block_.Add(key, stored, prefix, eval.kcmp, eval.is_obsolete);
  // No block is finished before it reaches the low watermark: until then its exact size is
  // not needed, and a cheap bound shows it is not there yet.
  const bool was_below_low = pending_below_low_;
  pending_below_low_ =
      static_cast<int64_t>(data_block_.SizeUpperBound()) < data_flush_.LowWatermark();
  const int64_t s = pending_below_low_ ? 0 : static_cast<int64_t>(data_block_.Size());
  // While the block was below the low watermark, pending_data_block_size_ was kept at 0 and is no
  // exact size, so it can neither feed ShouldFlush nor be passed to Finish. The key that crosses
  // the mark therefore stays in the block, and the earliest flush comes with the key after it.
  if (r > 0 && !was_below_low && data_flush_.ShouldFlush(pending_data_block_size_, s)) {
    if (platform::Error err = FlushDataBlockWithoutNextKey(key.user_key); err) {
      SetError(err);
      return err;
    }
    // Against the now empty block the key shares nothing.
    const colblk::KeyComparison kcmp = data_block_.GetKeyWriter()->ComparePrev(key.user_key);
    data_block_.Add(key, stored, prefix, kcmp, eval.is_obsolete);
    pending_data_block_size_ = static_cast<int64_t>(data_block_.Size());
    // The exact size was just taken, so the next key may be judged against it even if this block
    // is still small.
    pending_below_low_ = false;
  } else {
    pending_data_block_size_ = s;
  }

  const Kind k = key.Kind();
  const bool is_handle = !block::IsInPlaceValue(prefix);
  // Collectors get an empty value for SET kinds and for every handle, so they cannot depend on
  // where a value is stored. Other kinds pass on their stored bytes.
  const std::string_view collected =
      (k == Kind::kSet || k == Kind::kSetWithDelete || is_handle) ? std::string_view() : stored;
  // This comes after a possible flush, whose FinishDataBlock must sum up the finished block alone.
  // Moved above it, the key would count in the properties of the block before its own.
  if (platform::Error err = collectors_.AddPointKey(key, collected, eval.is_obsolete); err) {
    SetError(err);
    return err;
  }
  // Only the prefix enters the filter, so lookups must probe it with the prefix as well.
  if (filter_ != nullptr) filter_->AddKey(key.user_key.substr(0, eval.kcmp.prefix_len));

  meta_.UpdateSeqNum(key.SeqNum());
  if (!meta_.has_point_keys) {
    // The bytes are cloned into a buffer of the writer, as the caller's key need not outlive this
    // call.
    meta_.SetSmallestPointKey(key.Clone(&smallest_point_buf_));
  }

  const uint64_t ulen = key.user_key.size();
  props_.num_entries++;
  uint64_t delsized_size = 0;
  if (k == Kind::kDeleteSized && !stored.empty()) {
    const size_t n = base::GetUvarint(stored.data(), stored.data() + stored.size(), &delsized_size);
    // The whole value must be one uvarint, the size of the deleted entry; trailing bytes fail too.
    // An empty value is allowed and counts as size 0.
    if (n == 0 || n != stored.size()) {
      return platform::errors::Newf("%s key's value (%s) does not parse as uvarint", "DELSIZED",
                                    platform::text::Hex(stored).c_str());
    }
  }
  points_.Add(&props_, k, ulen, value_len, delsized_size);
  return {};
}

// Finishes all rows but the last, which is the key that made the block too large and which
// AddPoint adds again. pending_data_block_size_ is the exact size before that row, so it matches
// the rows finished here.
platform::Error RawColumnWriter::FlushDataBlockWithoutNextKey(std::string_view next_user_key) {
  auto [b, last] =
      data_block_.Finish(data_block_.Rows() - 1, static_cast<size_t>(pending_data_block_size_));
  points_.FinishBlock(&props_, b.size());
  separator_buf_.clear();
  comparer_->Separator(&separator_buf_, last.user_key, next_user_key);
  // b and last view the block's memory, so the block must be enqueued before the Reset below.
  platform::Error err = EnqueueDataBlock(b, last, separator_buf_);
  data_block_.Reset();
  pending_data_block_size_ = 0;
  pending_below_low_ = false;
  return err;
}

// Compression runs here on the builder's thread and puts the result in a buffer of its own, which
// lets the caller reset the data block while the write is still to come.
platform::Error RawColumnWriter::EnqueueDataBlock(std::string_view b,
                                                  const base::InternalKey& last_key,
                                                  std::string_view sep) {
  // Every finished block overwrites the largest key, so after the last block it is the table's
  // largest. The buffer keeps its bytes after the data block is reset.
  last_key_buf_.assign(last_key.user_key);
  meta_.SetLargestPointKey(base::InternalKey{last_key_buf_, last_key.trailer});
  auto [buf, pb] = block::CompressAndChecksumToTempBuffer(
      b, block::blockkind::kSSTableData, layout_.GetCompressor(), &data_checksummer_);
  // The separator may view the block's own memory; keep a copy through the hand-over.
  const std::string sep_copy(sep);
  return EnqueuePhysicalBlock(QueuedBlock{std::move(pb), std::move(buf), nullptr}, sep_copy);
}

// Gives the block its handle before it is written: the offset is the sum of all queued blocks with
// their trailers. Blocks stored in 1000 and 500 bytes get offset 0 and offset 1000 plus one
// trailer. This holds only if blocks are written in queue order, from the start of the file and
// with nothing between them, so no other block may reach the layout before the last data block.
platform::Error RawColumnWriter::EnqueuePhysicalBlock(QueuedBlock qb, std::string_view sep) {
  const block::Handle h{queued_data_size_, qb.physical.LengthWithoutTrailer()};
  queued_data_size_ += qb.physical.LengthWithTrailer();
  batch_bytes_ += qb.physical.LengthWithTrailer();
  batch_.push_back(std::move(qb));
  if (batch_bytes_ >= kHandOverBytes || batch_.size() >= kHandOverBlocks) {
    // The queue is closed, so nobody will write these blocks; they are released and the sticky
    // error is returned if there is one.
    if (!HandOver()) {
      DropBlocks(batch_);
      batch_bytes_ = 0;
      return err_ ? err_ : ErrWriterClosed();
    }
  }

  Result<std::string_view> p = collectors_.FinishDataBlock(&props_encoder_);
  if (!p) return p.error();
  // As with data blocks, the entry is added first; if the index block is then due, it is finished
  // with the r rows before this one, and the entry starts the next index block.
  const int r = index_block_.AddBlockHandle(sep, h, *p);
  const int64_t s = static_cast<int64_t>(index_block_.Size());
  if (r > 0 && index_flush_.ShouldFlush(index_block_size_, s)) {
    // Finishing the index block reuses the encoder.
    const std::string props(*p);
    const std::string sep_copy(sep);
    if (platform::Error err = FinishIndexBlock(r); err) return err;
    index_block_.AddBlockHandle(sep_copy, h, props);
    index_block_size_ = static_cast<int64_t>(index_block_.Size());
  } else {
    index_block_size_ = s;
  }
  // Must follow a possible FinishIndexBlock: the new data block belongs to the index block that
  // now holds its entry, not to the one just finished.
  collectors_.AddPrevDataBlockToIndexBlock();
  return {};
}

// Keeps the finished index block in memory, because the file may take no index block before the
// last data block. Everything is copied out, since the Reset below reuses the memory.
platform::Error RawColumnWriter::FinishIndexBlock(int rows) {
  Result<std::string_view> p = collectors_.FinishIndexBlock(&props_encoder_);
  platform::Error err = p ? platform::Error() : p.error();
  if (!err) {
    BufferedIndexBlock b;
    b.n_entries = rows;
    // The last separator becomes this block's key in the top-level index. It is read before
    // Finish; a table without rows has none.
    if (rows > 0) b.sep.assign(index_block_.UnsafeSeparator(rows - 1));
    b.properties.assign(*p);
    b.block.assign(index_block_.Finish(rows));
    // Counts the block, its trailer and its separator in the top-level index, for EstimatedSize.
    partition_size_sum_ += b.block.size() + b.sep.size() + block::kTrailerLen;
    partitions_.push_back(std::move(b));
    any_index_block_finished_ = true;
  }
  index_block_.Reset();
  return err;
}

platform::Error RawColumnWriter::FlushBufferedIndexBlocks() {
  // Finishes the rows left over. A table without data blocks passes here too and gets one empty
  // index block, so there is at least one partition below.
  if (index_block_.Rows() > 0 || !any_index_block_finished_) {
    if (platform::Error err = FinishIndexBlock(index_block_.Rows()); err) return err;
  }
  // Counted afresh, so values already in the properties do not add in.
  props_.index_size = 0;
  props_.num_data_blocks = 0;
  // A single partition is itself the index, and a top level would only add a read.
  if (partitions_.size() == 1) {
    Result<block::Handle> h = layout_.WriteIndexBlock(partitions_[0].block);
    if (!h) return h.error();
    props_.index_size = h->length;
    props_.num_data_blocks = partitions_[0].n_entries;
    props_.index_type = kIndexTypeSingleLevel;
    return {};
  }
  for (const BufferedIndexBlock& b : partitions_) {
    Result<block::Handle> h = layout_.WriteIndexBlock(b.block);
    if (!h) return h.error();
    props_.index_size += h->length;
    props_.num_data_blocks += b.n_entries;
    top_level_index_block_.AddBlockHandle(b.sep, *h, b.properties);
  }
  // Written last, so the footer names it.
  Result<block::Handle> h =
      layout_.WriteIndexBlock(top_level_index_block_.Finish(top_level_index_block_.Rows()));
  if (!h) return h.error();
  props_.top_level_index_size = h->length;
  props_.index_size += h->length;
  props_.index_type = kIndexTypeTwoLevel;
  props_.index_partitions = partitions_.size();
  return {};
}

// ---- spans ----

platform::Error RawColumnWriter::EncodeSpan(const keyspan::Span& span) {
  // Spans may come between point keys, since each kind has its own block in memory and is written
  // only by Close. The first key's kind selects the block; for range keys every key's kind is
  // checked, as one span may mix set, unset and delete.
  if (span.Empty()) return {};
  for (const keyspan::Key& k : span.keys) meta_.UpdateSeqNum(k.SeqNum());
  const std::string_view start = span.start.value_or(std::string_view());
  const std::string_view end = span.end.value_or(std::string_view());
  colblk::KeyspanBlockWriter* blk;
  if (span.keys[0].Kind() == Kind::kRangeDelete) {
    blk = &range_del_block_;
  } else {
    blk = &range_key_block_;
    for (const keyspan::Key& k : span.keys) {
      const Kind kind = k.Kind();
      if (kind != Kind::kRangeKeyDelete && kind != Kind::kRangeKeyUnset &&
          kind != Kind::kRangeKeySet) {
        platform::Error e = platform::errors::Newf("varnel: invalid range key type: %s",
                                                   base::KindString(kind).c_str());
        SetError(e);
        return e;
      }
    }
  }

  if (!disable_key_order_checks_ && blk->KeyCount() > 0) {
    auto [last_start, last_end, last_trailer] = blk->UnsafeLastSpan();
    auto order_err = [&] {
      return platform::errors::Newf(
          "varnel: keys must be added in order: %s-%s:{(#%s)}, %s",
          comparer_->FormatKey(last_start).c_str(), comparer_->FormatKey(last_end).c_str(),
          base::TrailerString(last_trailer).c_str(), span.Pretty(comparer_->FormatKey).c_str());
    };
    // Spans with the same bounds may follow each other if the first trailer does not rise.
    if (comparer_->Equal(last_start, start) && comparer_->Equal(last_end, end)) {
      if (last_trailer < span.keys[0].trailer) {
        // The span is still added; the table's Close fails with the error.
        SetError(order_err());
      }
    } else if (comparer_->Compare(last_end, start) > 0) {
      platform::Error e = order_err();
      SetError(e);
      return e;
    }
  }

  if (blk == &range_del_block_) {
    props_.raw_key_size += start.size() + end.size();
    // Range deletions count as entries and deletions of the table, while range keys have counts of
    // their own and leave num_entries alone.
    props_.num_entries += span.keys.size();
    props_.num_deletions += span.keys.size();
    props_.num_range_deletions += span.keys.size();
  } else {
    props_.raw_range_key_key_size += start.size() + end.size();
    for (const keyspan::Key& k : span.keys) {
      props_.raw_range_key_value_size += k.value.size();
      switch (k.Kind()) {
        case Kind::kRangeKeyDelete:
          props_.num_range_key_dels++;
          break;
        case Kind::kRangeKeyUnset:
          props_.num_range_key_unsets++;
          break;
        default:
          props_.num_range_key_sets++;
          break;
      }
    }
    // Only range keys reach the collectors here; range deletions do not. A failing collector
    // returns before the span is added to its block.
    if (platform::Error err = collectors_.AddRangeKeys(span); err) return err;
  }
  blk->AddSpan(span);
  return {};
}

// ---- close ----

platform::Error RawColumnWriter::Close() {
  // Calling Close again on a finished table writes nothing and returns ErrWriterClosed, which the
  // first successful call leaves in err_.
  if (layout_.IsFinished()) return err_;
  platform::Error err = CloseInternal();
  value_block_.reset();
  // CloseInternal has already joined the write task on its way, so nothing else uses the layout
  // here.
  layout_.Abort();
  CloseQueue();
  if (err) {
    err_ = err;
    return err;
  }
  err_ = ErrWriterClosed();
  return {};
}

platform::Error RawColumnWriter::CloseInternal() {
  // The last block is finished with all its rows. There is no next key to separate it from, so its
  // index key is a successor of its last key.
  if (data_block_.Rows() > 0) {
    auto [b, last] = data_block_.Finish(data_block_.Rows(), data_block_.Size());
    points_.FinishBlock(&props_, b.size());
    separator_buf_.clear();
    comparer_->Successor(&separator_buf_, last.user_key);
    // An error is kept rather than returned, so that the write task is still joined below.
    SetError(EnqueueDataBlock(b, last, separator_buf_));
    data_block_.Reset();
    pending_data_block_size_ = 0;
  }
  CloseQueue();
  // The write task is done: the last batch is written here, behind everything it wrote.
  WriteBlocks(batch_);
  batch_bytes_ = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The builder's own error takes precedence; a failed write shows up here at the latest. Any
    // sticky error ends the work at this point, before the table gets an index or footer.
    if (!err_) err_ = write_err_;
  }
  if (err_) return err_;
  // The index holds offsets worked out before the writes. If the sums differ, its handles point to
  // wrong places, so the table must not be finished.
  if (queued_data_size_ != layout_.Offset()) {
    platform::ThrowPanic(
        platform::errors::Format("varnel: %llu of queued data blocks but layout offset is %llu",
                                 static_cast<unsigned long long>(queued_data_size_),
                                 static_cast<unsigned long long>(layout_.Offset())));
  }
  // Taken while the layout holds only data blocks; everything written below is left out.
  props_.data_size = layout_.Offset();

  if (platform::Error err = FlushBufferedIndexBlocks(); err) return err;
  if (filter_ != nullptr) {
    Result<block::Handle> h = layout_.WriteFilterBlock(filter_.get());
    if (!h) return h.error();
    props_.filter_policy_name = filter_->PolicyName();
    props_.filter_size = h->length;
  }
  if (range_del_block_.KeyCount() > 0) {
    props_.num_range_deletions = range_del_block_.KeyCount();
    auto [smallest, largest] = range_del_block_.UnsafeBoundaryKeys();
    // Both keys are copied into one buffer, because the block's memory does not last as long as
    // the metadata. The views are taken only after the second append, which may move the buffer.
    range_del_bounds_buf_.assign(smallest.user_key);
    range_del_bounds_buf_.append(largest.user_key);
    const std::string_view b(range_del_bounds_buf_);
    meta_.SetSmallestRangeDelKey({b.substr(0, smallest.user_key.size()), smallest.trailer});
    meta_.SetLargestRangeDelKey({b.substr(smallest.user_key.size()), largest.trailer});
    Result<block::Handle> h = layout_.WriteRangeDeletionBlock(range_del_block_.Finish());
    if (!h) return h.error();
  }
  if (range_key_block_.KeyCount() > 0) {
    auto [smallest, largest] = range_key_block_.UnsafeBoundaryKeys();
    // Copied in the same way as the range deletion bounds, into a separate buffer so that both
    // pairs stay valid.
    range_key_bounds_buf_.assign(smallest.user_key);
    range_key_bounds_buf_.append(largest.user_key);
    const std::string_view b(range_key_bounds_buf_);
    meta_.SetSmallestRangeKey({b.substr(0, smallest.user_key.size()), smallest.trailer});
    meta_.SetLargestRangeKey({b.substr(smallest.user_key.size()), largest.trailer});
    Result<block::Handle> h = layout_.WriteRangeKeyBlock(range_key_block_.Finish());
    if (!h) return h.error();
  }
  if (value_block_ != nullptr) {
    // Value blocks are written only now, as the offsets of the data blocks leave no room between
    // them.
    auto r = value_block_->Finish(&layout_, layout_.Offset());
    if (!r) return r.error();
    props_.num_value_blocks = r->second.num_value_blocks;
    props_.num_values_in_value_blocks = r->second.num_values_in_value_blocks;
    props_.value_blocks_size = r->second.value_blocks_and_index_size;
  }
  if (blob_liveness_.NumReferences() > 0) {
    colblk::ReferenceLivenessBlockEncoder enc;
    enc.Init();
    const std::vector<std::string> rows = blob_liveness_.Rows();
    // Row i describes the blob file with reference id i, so the order of the rows must be kept.
    for (size_t i = 0; i < rows.size(); i++) {
      enc.AddReferenceLiveness(static_cast<uint32_t>(i), rows[i]);
    }
    Result<block::Handle> h = layout_.WriteBlobRefIndexBlock(enc.Finish());
    if (!h) return h.error();
  }
  // User properties already present, for instance from CopyProperties, are kept and the collectors
  // are not asked.
  if (props_.user_properties.empty()) {
    if (platform::Error err = collectors_.FinishTable(&props_.user_properties); err) return err;
  }
  // Read before the properties block is written, since the text is stored in that block.
  props_.compression_stats = layout_.GetCompressor()->Stats().String();
  props_.compression_options = std::string(kCompressionOptionsText);

  Result<block::Handle> ph;
  // Formats before kVarnelV7 store the properties in a row block, later ones in a columnar
  // key-value block, and those also hand the table's attributes to the layout. Both must come
  // after all other properties are set.
  if (opts_.table_format < TableFormat::kVarnelV7) {
    rowblk::Writer w;
    w.restart_interval = kPropertiesBlockRestartInterval;
    if (platform::Error err = props_.SaveToRowWriter(opts_.table_format, &w); err) return err;
    ph = layout_.WritePropertiesBlock(w.Finish());
  } else {
    colblk::KeyValueBlockWriter w;
    w.Init();
    props_.SaveToColWriter(opts_.table_format, &w);
    ph = layout_.WritePropertiesBlock(w.Finish(w.Rows()));
    layout_.SetAttributes(props_.ToAttributes());
  }
  if (!ph) return ph.error();
  // Finishing the layout yields the final file size, which can therefore stand only in the
  // metadata and not in the properties block.
  Result<uint64_t> size = layout_.Finish();
  if (!size) return size.error();
  meta_.size = *size;
  meta_.properties = props_;
  return {};
}

// ---- the rest of the operation set ----

int RawColumnWriter::ComparePrev(std::string_view key) const {
  // With no row to compare with, any key counts as greater.
  if (data_block_.Rows() == 0) return 1;
  return const_cast<colblk::DataBlockEncoder&>(data_block_)
      .GetKeyWriter()
      ->ComparePrev(key)
      .user_key_comparison;
}

uint64_t RawColumnWriter::EstimatedSize() const {
  // Uses the queued size and not the layout's offset, because the write task may be moving the
  // layout at this moment. The open data and index blocks count with their uncompressed size, so
  // the estimate can lie above the final size.
  uint64_t s = queued_data_size_ + FooterSize(opts_.table_format) + partition_size_sum_ +
               data_block_.Size() + static_cast<uint64_t>(index_block_size_);
  if (value_block_ != nullptr) s += value_block_->Size();
  if (range_del_block_.KeyCount() > 0) s += range_del_block_.Size();
  if (range_key_block_.KeyCount() > 0) s += range_key_block_.Size();
  return s;
}

Result<const WriterMetadata*> RawColumnWriter::Metadata() const {
  if (!layout_.IsFinished()) return Unexpected(ErrWriterNotClosed());
  // The pointer is into the writer and is valid only as long as the writer lives.
  return &meta_;
}

void RawColumnWriter::SetSnapshotPinnedProperties(uint64_t keys, uint64_t key_size,
                                                  uint64_t value_size) {
  props_.SetSnapshotPinned(keys, key_size, value_size);
}

// Takes an uncompressed, complete block and queues it directly, past data_block_. Key bounds,
// entry counts and the filter are not updated, and the given properties are ignored. Rows still
// pending in data_block_ would land behind this block, so the two ways of adding data should not
// be mixed.
platform::Error RawColumnWriter::AddDataBlock(std::string_view data, std::string_view sep,
                                              const block::HandleWithProperties&) {
  auto [buf, pb] = block::CompressAndChecksumToTempBuffer(
      data, block::blockkind::kSSTableData, layout_.GetCompressor(), &data_checksummer_);
  return EnqueuePhysicalBlock(QueuedBlock{std::move(pb), std::move(buf), nullptr}, sep);
}

// Copies stored blocks without decompressing them, joining neighbours into one read. Offsets must
// rise from block to block, and gaps between them are read along. With blocks of 100000 bytes back
// to back, a run takes two, as the third would end beyond 262144; a single block larger than the
// limit still gets a run of its own.
platform::Error RawColumnWriter::CopyDataBlocks(base::Context* ctx,
                                                const std::vector<IndexEntry>& blocks,
                                                objstorage::ReadHandle* rh) {
  size_t i = 0;
  while (i < blocks.size()) {
    const uint64_t start = blocks[i].bh.handle.offset;
    size_t j = i + 1;
    uint64_t end = start + blocks[i].bh.handle.length + block::kTrailerLen;
    while (j < blocks.size()) {
      const uint64_t next_end =
          blocks[j].bh.handle.offset + blocks[j].bh.handle.length + block::kTrailerLen;
      if (next_end - start > kCopyReadLimit) break;
      end = next_end;
      j++;
    }
    // Each queued block shares ownership of the run, because the blocks are written after this
    // loop has moved on; the memory goes with the last of them.
    auto run = std::make_shared<std::string>(end - start, '\0');
    if (platform::Error err =
            rh->ReadAt(ctx, std::span<char>(run->data(), run->size()), static_cast<int64_t>(start));
        err) {
      // Sticky: a table missing the run must not be finished by a later Close.
      SetError(err);
      return err_;
    }
    for (size_t k = i; k < j; k++) {
      const block::Handle h = blocks[k].bh.handle;
      const std::string_view stored = std::string_view(*run).substr(h.offset - start, h.length);
      block::Trailer t;
      // The stored trailer is taken over with the bytes, so the checksum is not computed again.
      std::copy_n(run->data() + (h.offset - start) + h.length, block::kTrailerLen, t.begin());
      if (platform::Error err = EnqueuePhysicalBlock(
              QueuedBlock{block::PhysicalBlock(stored, t), nullptr, run}, blocks[k].sep);
          err) {
        return err;
      }
    }
    i = j;
  }
  return {};
}

// If the copy brings user properties, CloseInternal keeps them; sizes and index counts are set
// again there from what was written.
void RawColumnWriter::CopyProperties(const Properties& props) { props_.CopyFrom(props); }

}  // namespace varnel::sstable
