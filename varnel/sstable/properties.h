// Table properties: the (name, value) pairs a table's properties block stores, and the
// Attributes bit set derived from them that the newest footer carries.
//
// Values: uint64 as an unsigned varint, uint32 as 4 bytes little-endian, bool as the single
// byte "1" (false is never written), strings as their bytes. Entries are sorted bytewise by
// name. Below (Varnel,v7) the block is a row block with one restart point (every key shares its
// prefix with the one before) stored uncompressed; from (Varnel,v7) it is a columnar key/value
// block compressed like the other metadata blocks.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/sstable/format.h"
#include "varnel/sstable/rowblk/writer.h"

namespace varnel::sstable {

// What a table holds, in one word. Stored in the (Varnel,v7) footer and checked on open.
class Attributes {
 public:
  static constexpr uint32_t kValueBlocks = 1;
  static constexpr uint32_t kRangeKeySets = 2;
  static constexpr uint32_t kRangeKeyUnsets = 4;
  static constexpr uint32_t kRangeKeyDels = 8;
  static constexpr uint32_t kRangeDels = 16;
  static constexpr uint32_t kTwoLevelIndex = 32;
  static constexpr uint32_t kBlobValues = 64;
  static constexpr uint32_t kPointKeys = 128;

  constexpr Attributes() = default;
  constexpr explicit Attributes(uint32_t bits) : bits_(bits) {}
  constexpr uint32_t Bits() const { return bits_; }
  constexpr bool Intersects(Attributes o) const { return (bits_ & o.bits_) != 0; }
  constexpr bool Has(Attributes o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr void Add(Attributes o) { bits_ |= o.bits_; }
  // "[ValueBlocks,RangeDels]": the names of the set bits, lowest first; "[]" when none.
  std::string String() const;
  friend constexpr bool operator==(Attributes, Attributes) = default;

 private:
  uint32_t bits_ = 0;
};

// The properties every table statistic and virtual table uses. Fields in stored-name order of
// the property name table (properties.cc).
struct CommonProperties {
  uint64_t num_entries = 0;  // point entries plus range-deletion keys
  uint64_t raw_key_size = 0;
  uint64_t raw_value_size = 0;
  uint64_t raw_point_tombstone_key_size = 0;    // user-key bytes of point deletions
  uint64_t raw_point_tombstone_value_size = 0;  // sizes carried by sized deletions
  uint64_t num_sized_deletions = 0;
  uint64_t num_deletions = 0;  // point and range
  uint64_t num_range_deletions = 0;
  uint64_t num_range_key_dels = 0;
  uint64_t num_range_key_sets = 0;
  uint64_t value_blocks_size = 0;  // value blocks and their index
  uint64_t num_data_blocks = 0;
  uint64_t num_tombstone_dense_blocks = 0;
  std::string compression_name;
  std::string compression_options;

  // Deletions that are not range deletions; 0 rather than wrapping.
  uint64_t NumPointDeletions() const {
    return num_deletions > num_range_deletions ? num_deletions - num_range_deletions : 0;
  }
  // The lines of the common fields alone (see Properties::String).
  std::string String() const;
};

// The named fields, in field order.
enum class PropField : uint8_t {
  kNumEntries,
  kRawKeySize,
  kRawValueSize,
  kRawPointTombstoneKeySize,
  kRawPointTombstoneValueSize,
  kNumSizedDeletions,
  kNumDeletions,
  kNumRangeDeletions,
  kNumRangeKeyDels,
  kNumRangeKeySets,
  kValueBlocksSize,
  kNumDataBlocks,
  kNumTombstoneDenseBlocks,
  kCompressionName,
  kCompressionOptions,
  kComparerName,
  kDataSize,
  kFilterPolicyName,
  kFilterSize,
  kIndexPartitions,
  kIndexSize,
  kIndexType,
  kIsStrictObsolete,
  kKeySchemaName,
  kMergerName,
  kNumMergeOperands,
  kNumRangeKeyUnsets,
  kNumValueBlocks,
  kNumValuesInValueBlocks,
  kNumValuesInBlobFiles,
  kPropertyCollectorNames,
  kRawRangeKeyKeySize,
  kRawRangeKeyValueSize,
  kSnapshotPinnedKeys,
  kSnapshotPinnedKeySize,
  kSnapshotPinnedValueSize,
  kTopLevelIndexSize,
  kCompressionStats,
  kCount,
};
inline constexpr size_t kNumPropFields = static_cast<size_t>(PropField::kCount);

// The stored name of a field ("rocksdb.num.entries", ...).
std::string_view PropertyName(PropField f);

inline constexpr uint32_t kIndexTypeSingleLevel = 0;
inline constexpr uint32_t kIndexTypeTwoLevel = 2;

// The name of the properties block in the meta-index.
inline constexpr std::string_view kPropertiesBlockName = "rocksdb.properties";

// The restart interval of row properties blocks: the first key is the only restart point.
inline constexpr int kPropertiesBlockRestartInterval = 2147483647;

// A table's properties. Belongs to one writer or reader; loaded records are shared read-only.
struct Properties : CommonProperties {
  std::string comparer_name;
  uint64_t data_size = 0;  // data blocks with their trailers
  std::string filter_policy_name;
  uint64_t filter_size = 0;
  uint64_t index_partitions = 0;  // two-level index only
  uint64_t index_size = 0;
  uint32_t index_type = kIndexTypeSingleLevel;
  bool is_strict_obsolete = false;
  std::string key_schema_name;
  std::string merger_name;
  uint64_t num_merge_operands = 0;
  uint64_t num_range_key_unsets = 0;
  uint64_t num_value_blocks = 0;
  uint64_t num_values_in_value_blocks = 0;
  uint64_t num_values_in_blob_files = 0;
  std::string property_collector_names;  // "[a,b]"
  uint64_t raw_range_key_key_size = 0;
  uint64_t raw_range_key_value_size = 0;
  uint64_t snapshot_pinned_keys = 0;
  uint64_t snapshot_pinned_key_size = 0;
  uint64_t snapshot_pinned_value_size = 0;
  uint64_t top_level_index_size = 0;
  std::string compression_stats;
  // Properties of other names (the collectors' table properties).
  std::map<std::string, std::string, std::less<>> user_properties;
  // The named fields that were present in the loaded block.
  std::bitset<kNumPropFields> loaded;

  // Deletions minus range deletions, wrapping (a table's own counts never make it negative).
  uint64_t NumPointDeletions() const { return num_deletions - num_range_deletions; }
  uint64_t NumRangeKeys() const {
    return num_range_key_dels + num_range_key_sets + num_range_key_unsets;
  }

  // The entries to store for format f, sorted by name: the user properties, overridden by the
  // built-in ones, plus the compatibility entries of LevelDB and (RocksDB,v2) tables.
  std::vector<std::pair<std::string, std::string>> AccumulateProps(TableFormat f) const;
  // Adds every entry to a row block writer made with kPropertiesBlockRestartInterval.
  [[nodiscard]] platform::Error SaveToRowWriter(TableFormat f, rowblk::Writer* w) const;
  // Adds every entry but one with an empty name to a columnar key/value block writer (any type
  // with AddKV(key, value)).
  template <typename KVWriter>
  void SaveToColWriter(TableFormat f, KVWriter* w) const {
    for (const auto& [name, value] : AccumulateProps(f)) {
      if (!name.empty()) w->AddKV(name, value);
    }
  }

  // Takes over p for a table that copies p's data blocks: the index and the collectors'
  // properties are the new table's own.
  void CopyFrom(const Properties& p) {
    *this = p;
    user_properties.clear();
    index_partitions = 0;
    top_level_index_size = 0;
    index_size = 0;
    index_type = kIndexTypeSingleLevel;
  }
  void SetSnapshotPinned(uint64_t keys, uint64_t key_size, uint64_t value_size) {
    snapshot_pinned_keys = keys;
    snapshot_pinned_key_size = key_size;
    snapshot_pinned_value_size = value_size;
  }

  // Loading: Reset, then LoadEntry for each stored pair in block order. Never fails: unknown
  // names become user properties and malformed numbers read as 0. Nothing keeps a view of the
  // given bytes.
  void LoadEntry(std::string_view name, std::string_view value);
  void Load(const std::vector<std::pair<std::string_view, std::string_view>>& entries);
  // Loads the entries of a row properties block; fails only when the block does not decode.
  [[nodiscard]] platform::Error LoadFromRowBlock(std::string_view block);
  // Loads the entries of a columnar properties block; a block that does not decode is a
  // corruption error.
  [[nodiscard]] platform::Error LoadFromColumnarBlock(std::string_view block);

  // One "name: value\n" line per non-zero or loaded field, then the user properties sorted by
  // name ("hex:" and lower-case hex for a value that is not printable ASCII).
  std::string String() const;

  // The common properties scaled to a virtual table of size bytes over a backing table of
  // backing_size bytes (counts rounded up, so a non-zero count stays non-zero).
  CommonProperties GetScaledProperties(uint64_t backing_size, uint64_t size) const;

  Attributes ToAttributes() const;
};

// A table writer's count of its point keys in the table's properties, and of the data blocks
// dense with point tombstones.
class PointKeyCounter {
 public:
  PointKeyCounter(int num_deletions_threshold, float deletion_size_ratio_threshold)
      : num_deletions_threshold_(num_deletions_threshold),
        deletion_size_ratio_threshold_(deletion_size_ratio_threshold) {}
  // Counts one key (num_entries aside); delsized_size is the size a DELSIZED key's value names.
  void Add(Properties* p, base::InternalKeyKind kind, uint64_t user_key_len, uint64_t value_len,
           uint64_t delsized_size);
  // Counts the data block just finished if it is tombstone-dense, and starts the next block.
  void FinishBlock(Properties* p, size_t block_len);

 private:
  int num_deletions_threshold_;
  float deletion_size_ratio_threshold_;
  int block_num_deletions_ = 0;
  uint64_t block_deletion_size_ = 0;
};

}  // namespace varnel::sstable
