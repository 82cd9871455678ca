// The table writer of the row-block formats: LevelDB, (RocksDB,v2) and (Varnel,v1) to
// (Varnel,v4). Point keys are cut into data blocks by the flush rule; from (Varnel,v3) older
// versions of a key prefix move into value blocks, from (Varnel,v4) obsolete keys are marked;
// the index becomes two-level once an index block fills. Blocks are compressed and written on
// the caller's thread, in key order; the first write error sticks.
//
// One thread at a time. On every failure Close gives the output object up unfinished.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/rangekey/rangekey.h"
#include "varnel/sstable/block/flush_governor.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/layout.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/rowblk/writer.h"
#include "varnel/sstable/valblk/valblk.h"

namespace varnel::sstable {

class RawRowWriter final : public RawWriter {
 public:
  // REQUIRES: opts has its defaults applied and a row-block format.
  RawRowWriter(std::unique_ptr<objstorage::Writable> w, const WriterOptions& opts);
  ~RawRowWriter() override;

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
  struct PointKeyInfo {
    base::InternalKeyTrailer trailer = 0;
    size_t user_key_len = 0;
    size_t prefix_len = 0;
    bool is_obsolete = false;
  };
  struct Decision {
    bool set_has_same_prefix = false;
    bool write_to_value_block = false;
    bool is_obsolete = false;
  };
  struct Partition {
    uint64_t n_entries = 0;
    std::string sep;  // the encoded internal key
    std::string properties;
    std::string block;
  };

  platform::Error AddPoint(const base::InternalKey& key, std::string_view value,
                           bool force_obsolete);
  platform::Result<Decision> DecisionV2(const base::InternalKey& key);
  platform::Result<Decision> DecisionV3(const base::InternalKey& key, size_t value_len);
  platform::Error AddTombstone(const base::InternalKey& key, std::string_view end);
  platform::Error AddRangeKey(const base::InternalKey& key, std::string_view value);
  bool ShouldFlushData(size_t key_len, size_t value_len) const;
  bool ShouldFlushIndex(size_t sep_user_key_len) const;
  // Finishes the open data block and writes it, with next (or none at Close) for its separator.
  platform::Error Flush(const base::InternalKey* next);
  // Finishes the open data block, with its collected properties, and writes it.
  platform::Error FinishAndWriteDataBlock(const base::InternalKey& last,
                                          const base::InternalKey* next);
  // The index entry of a written data block; cuts an index partition first when it is full.
  platform::Error AddIndexEntry(const base::InternalKey& sep, const block::Handle& h,
                                std::string_view props);
  // The open index block becomes a partition with the given properties.
  void CutPartition(std::string_view props);
  platform::Error WriteTwoLevelIndex();
  platform::Error CloseInternal();
  platform::Error AssertFormatCompatibility() const;
  void SetErr(const platform::Error& e) {
    if (!err_) err_ = e;
  }

  const bool nil_writable_;
  LayoutWriter layout_;
  WriterMetadata meta_;
  platform::Error err_;
  block::FlushGovernor data_flush_;
  block::FlushGovernor index_flush_;
  const base::Comparer* cmp_;
  TableFormat format_;
  bool is_strict_obsolete_;
  bool writing_to_lowest_level_;
  int restart_interval_;
  bool disable_key_order_checks_;
  bool two_level_index_ = false;
  rowblk::Writer data_block_;
  rowblk::Writer index_block_;
  rowblk::Writer range_del_block_;
  rowblk::Writer range_key_block_;
  rowblk::Writer top_level_index_block_;
  BlockBuf data_buf_;
  Properties props_;
  std::unique_ptr<FilterWriter> filter_;
  BlockPropertyCollectors collectors_;
  BlockPropertiesEncoder data_props_enc_;
  BlockPropertiesEncoder index_props_enc_;
  std::vector<Partition> index_partitions_;
  uint64_t index_partitions_size_sum_ = 0;
  rangekey::Encoder range_key_encoder_;
  uint64_t data_written_size_ = 0;  // written data blocks, each with its trailer
  PointKeyInfo last_point_;
  ShortAttributeExtractor short_attribute_extractor_;
  std::unique_ptr<valblk::Writer> value_block_writer_;
  PointKeyCounter points_;
  // Copies of keys the metadata refers to.
  std::string smallest_point_buf_, largest_point_buf_, smallest_rd_buf_, largest_rd_buf_,
      smallest_rk_buf_, largest_rk_buf_;
  std::string value_buf_;
  std::string sep_buf_;
  std::string index_value_buf_;
  std::string props_buf_;
  std::string last_rd_end_;
  bool closed_ = false;
};

}  // namespace varnel::sstable
