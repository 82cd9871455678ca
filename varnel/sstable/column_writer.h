// The columnar table writer, for formats (Varnel,v5) and later. Point keys come in strictly
// increasing internal-key order and spans in fragmented order; the writer decides obsolescence
// and value-block moves, cuts data and index blocks by the flush rules, feeds the collectors,
// filter and blob liveness index, and at Close writes the remaining blocks, properties,
// meta-index and footer.
//
// Data blocks are compressed on the caller's task and written in order, in batches of 128 KiB or
// more. Where writing takes a small part of the time building takes (an eighth or less, as
// measured so far), the caller writes each batch itself: a write task would add context switches,
// not parallelism. Otherwise batches go to the writer's own write task, started with the first:
// one wake per batch, at most one batch being written while the next is built, which grows (to
// 1 MiB) rather than its builder waiting. The last batch is written on the caller's task at
// Close, once the write task is done, since the caller would only wait for it.
//
// File order: data blocks | index blocks, then the top-level index | filter | range
// deletions | range keys | value blocks and their index | blob-reference liveness |
// properties | meta-index | footer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filter.h"
#include "varnel/sstable/blob_ref_liveness.h"
#include "varnel/sstable/block/flush_governor.h"
#include "varnel/sstable/block/physical_block.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/colblk/keyspan_block.h"
#include "varnel/sstable/filter.h"
#include "varnel/sstable/layout.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/valblk/valblk.h"

namespace varnel::sstable {

// The CompressionOptions text every table stores.
inline constexpr std::string_view kCompressionOptionsText =
    "window_bits=-14; level=32767; strategy=0; max_dict_bytes=0; zstd_max_train_bytes=0; "
    "enabled=0; ";

class RawColumnWriter final : public RawWriter {
 public:
  // Panics for a format below (Varnel,v5) and for a null writable. cpu is told of the write
  // task's work and must outlive the writer; null means none.
  RawColumnWriter(std::unique_ptr<objstorage::Writable> w, const WriterOptions& opts,
                  base::CPUMeasurer* cpu);
  ~RawColumnWriter() override;
  RawColumnWriter(const RawColumnWriter&) = delete;
  RawColumnWriter& operator=(const RawColumnWriter&) = delete;

  platform::Error Add(const base::InternalKey& key, std::string_view value,
                      bool force_obsolete) override;
  platform::Error AddWithBlobHandle(const base::InternalKey& key, const blob::InlineHandle& h,
                                    uint8_t short_attribute, bool force_obsolete) override;
  platform::Error Close() override;
  int ComparePrev(std::string_view key) const override;
  platform::Error EncodeSpan(const keyspan::Span& span) override;
  platform::Error Error() const override { return err_; }
  uint64_t EstimatedSize() const override;
  platform::Result<const WriterMetadata*> Metadata() const override;
  void SetSnapshotPinnedProperties(uint64_t keys, uint64_t key_size, uint64_t value_size) override;
  platform::Error AddDataBlock(std::string_view data, std::string_view sep,
                               const block::HandleWithProperties& bh) override;
  platform::Error CopyDataBlocks(base::Context* ctx, const std::vector<IndexEntry>& blocks,
                                 objstorage::ReadHandle* rh) override;
  void CopyProperties(const Properties& props) override;
  void SetFilter(std::unique_ptr<FilterWriter> fw) override { filter_ = std::move(fw); }

 private:
  struct Evaluation {
    colblk::KeyComparison kcmp;
    bool is_obsolete = false;
    bool write_to_value_block = false;
  };
  // A block on its way to the write task; owns the memory its physical block views.
  struct QueuedBlock {
    block::PhysicalBlock physical;
    std::unique_ptr<block::TempBuffer> buf;
    std::shared_ptr<const std::string> run;  // a copied run of stored blocks
  };
  struct BufferedIndexBlock {
    int n_entries = 0;
    std::string sep;  // user key; the trailer is the separator sentinel
    std::string properties;
    std::string block;
  };

  platform::Result<Evaluation> EvaluatePoint(const base::InternalKey& key, size_t value_len);
  platform::Error AddPoint(const base::InternalKey& key, size_t value_len, std::string_view stored,
                           block::ValuePrefix prefix, const Evaluation& eval);
  platform::Error FlushDataBlockWithoutNextKey(std::string_view next_user_key);
  platform::Error EnqueueDataBlock(std::string_view block, const base::InternalKey& last_key,
                                   std::string_view sep);
  platform::Error EnqueuePhysicalBlock(QueuedBlock qb, std::string_view sep);
  platform::Error FinishIndexBlock(int rows);
  platform::Error FlushBufferedIndexBlocks();
  platform::Error CloseInternal();
  void SetError(const platform::Error& e);

  // The write task and its one-slot hand-over of a batch.
  void DrainWriteQueue();
  // Writes batch_ here, hands it to the write task, or (while the task is busy and the batch
  // below its bound) keeps it growing. False once the queue is closed.
  bool HandOver();
  enum class SendResult { kSent, kBusy, kWriteHere, kClosed };
  // Gives the batch to the write task once it is idle (starting it for the first batch) and
  // returns without waiting for it to run. Without wait, kBusy while the task still writes the
  // previous batch; with write_here, kWriteHere once it is idle instead of handing over. The
  // batch is untouched unless sent.
  SendResult Send(std::vector<QueuedBlock>& batch, bool wait, bool write_here);
  // Writes blocks in order until one fails, recording the first error in write_err_; the rest
  // are released unwritten. Runs on the write task, or on the caller's once the task is done.
  void WriteBlocks(std::vector<QueuedBlock>& blocks);
  // Releases the blocks unwritten.
  static void DropBlocks(std::vector<QueuedBlock>& blocks);
  void CloseQueue();

  const base::Comparer* comparer_;
  WriterMetadata meta_;
  WriterOptions opts_;
  platform::Error err_;
  block::FlushGovernor data_flush_;
  block::FlushGovernor index_flush_;
  BlockPropertyCollectors collectors_;
  BlockPropertiesEncoder props_encoder_;
  Properties props_;
  colblk::DataBlockEncoder data_block_;
  PointKeyCounter points_;
  colblk::IndexBlockWriter index_block_;
  colblk::IndexBlockWriter top_level_index_block_;
  colblk::KeyspanBlockWriter range_del_block_;
  colblk::KeyspanBlockWriter range_key_block_;
  std::unique_ptr<valblk::Writer> value_block_;
  block::Checksummer value_checksummer_;
  BlobRefValueLivenessWriter blob_liveness_;
  std::unique_ptr<FilterWriter> filter_;
  base::InternalKeyTrailer prev_trailer_ = 0;
  bool prev_obsolete_ = false;
  int64_t pending_data_block_size_ = 0;  // exact unless pending_below_low_
  bool pending_below_low_ = false;       // the open block is below the low watermark
  int64_t index_block_size_ = 0;
  uint64_t queued_data_size_ = 0;
  std::vector<BufferedIndexBlock> partitions_;
  uint64_t partition_size_sum_ = 0;
  bool any_index_block_finished_ = false;
  LayoutWriter layout_;
  block::Checksummer data_checksummer_;
  std::string smallest_point_buf_;
  std::string last_key_buf_;
  std::string separator_buf_;
  std::string range_del_bounds_buf_;
  std::string range_key_bounds_buf_;
  char tmp_[120];
  bool disable_key_order_checks_ = false;
  base::CPUMeasurer* cpu_;

  // Blocks built since the last hand-over, in file order, and their bytes (caller only).
  std::vector<QueuedBlock> batch_;
  uint64_t batch_bytes_ = 0;
  // Time spent building batches (caller only) and writing them (either side), which decides
  // where the next batch is written.
  std::chrono::steady_clock::time_point batch_started_ = std::chrono::steady_clock::now();
  int64_t build_ns_ = 0;
  std::atomic<int64_t> write_ns_{0};

  // Guards slot_, receiver_idle_, queue_closed_ and write_err_ between the caller and the
  // write task.
  std::mutex mu_;
  std::condition_variable receiver_cv_;  // the write task waits for a batch or the close
  std::condition_variable sender_cv_;    // the caller waits for the write task to be idle
  std::vector<QueuedBlock> slot_;        // a batch handed over, not yet taken
  // The write task waits with nothing in hand: a batch given now is the only one it holds.
  // Also true before the task starts.
  bool receiver_idle_ = true;
  bool queue_closed_ = false;
  bool writer_joined_ = false;
  platform::Error write_err_;  // the first failed write; later blocks are dropped unwritten
  std::jthread write_task_;
};

}  // namespace varnel::sstable
