// What every table writer shares: its settings (WriterOptions), the operation set of a raw
// table writer (RawWriter) that flushes, compactions and span copies drive with internal keys,
// and the record a finished table reports (WriterMetadata).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/format.h"
#include "varnel/sstable/properties.h"

namespace varnel::sstable {

namespace blob {
struct InlineHandle;
}  // namespace blob

class BlockPropertyCollector;
class FilterWriter;

// Makes one collector for one writer.
using BlockPropertyCollectorConstructor = std::function<std::unique_ptr<BlockPropertyCollector>()>;

// Given (user key, prefix length, value), the short attribute (0-7) kept in the value-prefix
// byte of a value moved out of its data block.
using ShortAttributeExtractor = std::function<platform::Result<uint8_t>(
    std::string_view key, int prefix_len, std::string_view value)>;

// The block cache entries of one table file, which a writer replaces as it writes.
struct CacheOptions {
  cache::Handle* cache_handle = nullptr;  // not owned; may be null
  base::DiskFileNum file_num{0};
};

struct WriterInternalOptions {
  CacheOptions cache_opts;
  bool disable_key_order_checks = false;
};

// Settings of a table writer. A plain value: the comparer, filter policy, compression profile,
// key schema and cache handle it points to must outlive every writer made with it.
struct WriterOptions {
  int block_restart_interval = 0;      // row data blocks: every n-th key stored whole
  int block_size = 0;                  // target bytes of data and value blocks
  int block_size_threshold = 0;        // percent of block_size before a block may end early
  int size_class_aware_threshold = 0;  // the same when allocator size classes are known
  const base::Comparer* comparer = nullptr;
  const block::CompressionProfile* compression = nullptr;
  base::FilterPolicy* filter_policy = nullptr;  // null or the no-filter policy: no filter
  base::FilterType filter_type = base::FilterType::kTableFilter;
  int index_block_size = 0;
  const colblk::KeySchema* key_schema = nullptr;  // columnar formats only
  std::string merger_name;
  TableFormat table_format = TableFormat::kUnspecified;
  // Refuses MERGE keys; set only for tables whose obsolete keys must be exactly known.
  bool is_strict_obsolete = false;
  // Point deletions written to the lowest level hide nothing below them: they are obsolete.
  bool writing_to_lowest_level = false;
  std::vector<BlockPropertyCollectorConstructor> block_property_collectors;
  block::ChecksumType checksum = block::ChecksumType::kNone;
  ShortAttributeExtractor short_attribute_extractor;
  bool disable_value_blocks = false;
  std::vector<int> allocator_size_classes;  // ascending
  WriterInternalOptions internal;
  // A data block with more point deletions than this is tombstone-dense (negative: every one).
  int num_deletions_threshold = 0;
  // A data block whose deleted keys take more than this fraction of it is tombstone-dense.
  float deletion_size_ratio_threshold = 0;
  bool disable_obsolete_collector = false;

  // A copy with the defaults in place of unset values, applied in field-dependency order (the
  // index block size takes the defaulted block size, the key schema the defaulted comparer and
  // format).
  WriterOptions EnsureDefaults() const;
  void SetInternal(CacheOptions cache_opts, bool disable_key_order_checks) {
    internal.cache_opts = cache_opts;
    internal.disable_key_order_checks = disable_key_order_checks;
  }
};

inline constexpr int kDefaultBlockRestartInterval = 16;
inline constexpr int kDefaultBlockSize = 4096;
inline constexpr int kDefaultBlockSizeThreshold = 90;
inline constexpr int kDefaultSizeClassAwareThreshold = 60;
inline constexpr int kDefaultNumDeletionsThreshold = 100;
inline constexpr float kDefaultDeletionSizeRatioThreshold = 0.5f;
inline constexpr int kDefaultKeySchemaBundleSize = 16;
// The default merger's name.
inline constexpr std::string_view kDefaultMergerName = "varnel.concatenate";

// The default key schema of a comparer (bundle size 16), made once per comparer and kept for
// the life of the process. Thread-safe.
const colblk::KeySchema* DefaultKeySchemaFor(const base::Comparer* comparer);

// Key-schema name to key schema.
using KeySchemas = std::map<std::string, const colblk::KeySchema*, std::less<>>;
// Panics "duplicate key schemas with name %q" when two schemas share a name.
KeySchemas MakeKeySchemas(const std::vector<const colblk::KeySchema*>& schemas);
// The package's map: the default comparer's default key schema.
const KeySchemas& DefaultKeySchemas();

// What a finished table reports. Keys view the writer's memory until it is destroyed.
struct WriterMetadata {
  uint64_t size = 0;
  base::InternalKey smallest_point;
  base::InternalKey largest_point;
  base::InternalKey smallest_range_del;
  base::InternalKey largest_range_del;
  base::InternalKey smallest_range_key;
  base::InternalKey largest_range_key;
  bool has_point_keys = false;
  bool has_range_del_keys = false;
  bool has_range_keys = false;
  base::SeqNum smallest_seq_num = ~base::SeqNum{0};
  base::SeqNum largest_seq_num = 0;
  Properties properties;

  void SetSmallestPointKey(base::InternalKey k) {
    smallest_point = k;
    has_point_keys = true;
  }
  void SetLargestPointKey(base::InternalKey k) {
    largest_point = k;
    has_point_keys = true;
  }
  void SetSmallestRangeDelKey(base::InternalKey k) {
    smallest_range_del = k;
    has_range_del_keys = true;
  }
  void SetLargestRangeDelKey(base::InternalKey k) {
    largest_range_del = k;
    has_range_del_keys = true;
  }
  void SetSmallestRangeKey(base::InternalKey k) {
    smallest_range_key = k;
    has_range_keys = true;
  }
  void SetLargestRangeKey(base::InternalKey k) {
    largest_range_key = k;
    has_range_keys = true;
  }
  // Lowers or raises the sequence-number bounds to cover seq.
  void UpdateSeqNum(base::SeqNum seq) {
    if (seq < smallest_seq_num) smallest_seq_num = seq;
    if (seq > largest_seq_num) largest_seq_num = seq;
  }
};

// One entry of a table's index as span copying moves it: the data block's separator and its
// handle with block properties (views into the caller's arena).
struct IndexEntry {
  std::string_view sep;
  block::HandleWithProperties bh;
};

// A table writer fed with internal keys. One task at a time; after Close only Metadata and
// Error are meaningful.
class RawWriter {
 public:
  virtual ~RawWriter() = default;

  // One point key (DEL, SET, MERGE, SINGLEDEL, SETWITHDEL, DELSIZED), in strictly increasing
  // internal-key order; force_obsolete marks it obsolete whatever the writer decides.
  [[nodiscard]] virtual platform::Error Add(const base::InternalKey& key, std::string_view value,
                                            bool force_obsolete) = 0;
  // A point key whose value lives in a blob file.
  [[nodiscard]] virtual platform::Error AddWithBlobHandle(const base::InternalKey& key,
                                                          const blob::InlineHandle& h,
                                                          uint8_t short_attribute,
                                                          bool force_obsolete) = 0;
  // Finishes and writes the table, or aborts the output object on failure.
  [[nodiscard]] virtual platform::Error Close() = 0;
  // The order of key against the last point key added (positive when key is greater).
  virtual int ComparePrev(std::string_view key) const = 0;
  // One fragmented range-deletion or range-key span.
  [[nodiscard]] virtual platform::Error EncodeSpan(const keyspan::Span& span) = 0;
  // The sticky error.
  [[nodiscard]] virtual platform::Error Error() const = 0;
  virtual uint64_t EstimatedSize() const = 0;
  // "varnel: writer is not closed" before Close.
  [[nodiscard]] virtual platform::Result<const WriterMetadata*> Metadata() const = 0;
  virtual void SetSnapshotPinnedProperties(uint64_t keys, uint64_t key_size,
                                           uint64_t value_size) = 0;

  // Span copying: one whole (uncompressed) data block with its index entry.
  [[nodiscard]] virtual platform::Error AddDataBlock(std::string_view data, std::string_view sep,
                                                     const block::HandleWithProperties& bh) = 0;
  // Span copying: stored data blocks moved byte for byte from the source file.
  [[nodiscard]] virtual platform::Error CopyDataBlocks(base::Context* ctx,
                                                       const std::vector<IndexEntry>& blocks,
                                                       objstorage::ReadHandle* rh) = 0;
  // Span copying: the source table's properties.
  virtual void CopyProperties(const Properties& props) = 0;
  // Span copying: the filter writer to use instead of the writer's own.
  virtual void SetFilter(std::unique_ptr<FilterWriter> fw) = 0;
};

// "varnel: writer is closed": the sticky error of a successfully closed writer.
const platform::Error& ErrWriterClosed();
// "varnel: writer is not closed".
const platform::Error& ErrWriterNotClosed();

}  // namespace varnel::sstable
