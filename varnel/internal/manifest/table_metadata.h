// Table metadata: one sorted table as a version holds it (number, size, sequence numbers, key
// bounds kept apart for point and range keys, the backing file, blob references, statistics,
// compaction state and L0 bookkeeping), the backing file behind one or more tables, and blob
// file metadata.
//
// Memory and holders: tables, backings and physical blob files live in std::shared_ptr; the
// counted references (Ref/Unref) say who holds them logically. Whoever drops a backing's or a
// blob file's last counted reference hands it to an ObsoleteFilesSet; nothing is deleted on the
// spot.
//
// Thread-safety: once a table is in a version, only the atomics, the compaction state and the
// L0 fields change (the latter two under the DB mutex); everything else is read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/sstable/virtual/virtual.h"

namespace varnel::manifest {

using platform::Error;
using platform::Result;

// Which keys of a table are meant. Range deletions count as point keys.
enum class KeyType : int8_t {
  kAny = 0,
  kPoint = 1,
  kRange = 2,
};

// The level a set of tables belongs to: a level, an L0 sub-level, or the ingested tables held
// as a flushable.
struct Layer {
  uint8_t kind = 0;
  uint16_t value = 0;
  static constexpr uint8_t kLevel = 1;
  static constexpr uint8_t kL0Sublevel = 2;
  static constexpr uint8_t kFlushableIngests = 3;
  // "L%d", "L0.%d", "flushable-ingests" or "unknown".
  std::string String() const;
  bool IsSet() const { return kind != 0; }
  bool IsL0Sublevel() const { return kind == kL0Sublevel; }
  bool IsFlushableIngests() const { return kind == kFlushableIngests; }
  friend bool operator==(const Layer&, const Layer&) = default;
};
// Panic "invalid level" unless 0 <= level <= 6, "invalid sublevel" unless 0 <= sublevel <= 65535.
inline Layer Level(int level) {
  if (level < 0 || level > 6) platform::ThrowPanic("invalid level");
  return Layer{Layer::kLevel, uint16_t(level)};
}
inline Layer L0Sublevel(int sublevel) {
  if (sublevel < 0 || sublevel > 65535) platform::ThrowPanic("invalid sublevel");
  return Layer{Layer::kL0Sublevel, uint16_t(sublevel)};
}
inline Layer FlushableIngestsLayer() { return Layer{Layer::kFlushableIngests, 0}; }

// A smallest and a largest internal key packed into one string. Keys handed out stay valid
// until the bounds are changed or destroyed.
class InternalKeyBounds {
 public:
  InternalKeyBounds() = default;
  InternalKeyBounds(const base::InternalKey& smallest, const base::InternalKey& largest) {
    SetInternalKeyBounds(smallest, largest);
  }
  void SetInternalKeyBounds(const base::InternalKey& smallest, const base::InternalKey& largest);
  void SetSmallest(const base::InternalKey& k);
  void SetLargest(const base::InternalKey& k);
  std::string_view SmallestUserKey() const { return std::string_view(data_).substr(0, separator_); }
  std::string_view LargestUserKey() const { return std::string_view(data_).substr(separator_); }
  base::InternalKey Smallest() const { return {SmallestUserKey(), smallest_trailer_}; }
  base::InternalKey Largest() const { return {LargestUserKey(), largest_trailer_}; }
  base::UserKeyBounds UserKeyBounds() const {
    return base::UserKeyBoundsFromInternal(Smallest(), Largest());
  }

 private:
  std::string data_;
  size_t separator_ = 0;
  base::InternalKeyTrailer smallest_trailer_ = 0, largest_trailer_ = 0;
};

// The physical file behind one or more tables.
struct TableBacking {
  base::DiskFileNum disk_file_num{0};
  uint64_t size = 0;
  // Tables using it that are themselves referenced, plus one while the virtual-backing set
  // tracks it.
  std::atomic<int32_t> refs{0};

  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  // The new count.
  int32_t Unref() { return refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  bool IsUnused() const { return refs.load(std::memory_order_acquire) == 0; }
  // Panics (assertion) "backing %s must have positive refcount (refs=%d)".
  void MustHaveRefs() const;
};

// The file that currently holds a blob file's values.
struct PhysicalBlobFile {
  base::DiskFileNum file_num{0};
  uint64_t size = 0;
  uint64_t value_size = 0;
  uint64_t creation_time = 0;
  std::atomic<int32_t> refs{0};

  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  int32_t Unref() { return refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // "%s size:[%d (%s)] vals:[%d (%s)]"
  std::string String() const;
};

// Receives the files whose last reference went away.
class ObsoleteFilesSet {
 public:
  virtual ~ObsoleteFilesSet() = default;
  virtual void AddBacking(std::shared_ptr<TableBacking> b) = 0;
  virtual void AddBlob(std::shared_ptr<PhysicalBlobFile> b) = 0;
};
// Drops everything.
ObsoleteFilesSet& IgnoreObsoleteFiles();
// Panics (assertion): a release that must not free anything freed a file.
ObsoleteFilesSet& AssertNoObsoleteFiles();

// A blob file's stable identity and its current physical file.
struct BlobFileMetadata {
  base::BlobFileID file_id{0};
  std::shared_ptr<PhysicalBlobFile> physical;

  void Ref() const { physical->Ref(); }
  // Panics (assertion) "varnel: refs for blob file %s equal to %d" below zero.
  void Unref(ObsoleteFilesSet& obsolete) const;
  // "B%06d physical:{%s}"
  std::string String() const;
};

struct BlobReference {
  base::BlobFileID file_id{0};
  uint64_t value_size = 0;
  // value_size × physical size / physical value size; filled when a version takes the table.
  uint64_t estimated_physical_size = 0;
  friend bool operator==(const BlobReference&, const BlobReference&) = default;
};

// A table's references in its own order; a value names its blob file by index here.
class BlobReferences : public std::vector<BlobReference> {
 public:
  using std::vector<BlobReference>::vector;
  // REQUIRES: id < size().
  base::BlobFileID BlobFileIDByID(uint32_t id) const { return (*this)[id].file_id; }
  std::optional<uint32_t> IDByBlobFileID(base::BlobFileID file_id) const;
};

enum class CompactionState : uint8_t {
  kNotCompacting = 0,
  kCompacting = 1,
  kCompacted = 2,
};
// "NotCompacting", "Compacting", "Compacted"; panics "varnel: unknown compaction state %d".
std::string String(CompactionState s);

struct TableStats {
  uint64_t num_entries = 0;
  uint64_t num_deletions = 0;
  uint64_t num_range_key_sets = 0;
  uint64_t point_deletions_bytes_estimate = 0;
  uint64_t range_deletions_bytes_estimate = 0;
  uint64_t value_blocks_size = 0;
  std::string compression_type;  // the profile name of the table's properties
  double tombstone_dense_blocks_ratio = 0;
  uint64_t raw_key_size = 0;
  uint64_t raw_value_size = 0;
};

// What the table reader of a virtual table is restricted to.
struct VirtualReaderParams {
  std::string lower_user_key, upper_user_key;
  base::InternalKeyTrailer lower_trailer = 0, upper_trailer = 0;
  base::TableNum file_num{0};
  base::InternalKey Lower() const { return {lower_user_key, lower_trailer}; }
  base::InternalKey Upper() const { return {upper_user_key, upper_trailer}; }
};

// A prefix and a suffix that readers put on every key of a virtual table.
struct SyntheticPrefixAndSuffix {
  std::string prefix, suffix;
  bool HasPrefix() const { return !prefix.empty(); }
  bool HasSuffix() const { return !suffix.empty(); }
};

// One table.
class TableMetadata {
 public:
  TableMetadata() = default;
  TableMetadata(const TableMetadata&) = delete;
  TableMetadata& operator=(const TableMetadata&) = delete;

  std::atomic<int64_t> allowed_seeks{0};
  std::shared_ptr<TableBacking> table_backing;
  int64_t init_allowed_seeks = 0;
  base::TableNum table_num{0};
  uint64_t size = 0;
  int64_t creation_time = 0;
  base::SeqNum largest_seq_num_absolute = 0;
  base::SeqNum smallest_seq_num = 0;
  base::SeqNum largest_seq_num = 0;
  InternalKeyBounds point_key_bounds;  // meaningful when has_point_keys
  std::optional<InternalKeyBounds> range_key_bounds;
  BlobReferences blob_references;
  int64_t blob_reference_depth = 0;
  TableStats stats;  // read only after StatsValid()
  int64_t sub_level = 0;
  int64_t l0_index = 0;
  int64_t min_interval_index = 0;
  int64_t max_interval_index = 0;
  bool is_intra_l0_compacting = false;
  CompactionState compaction_state = CompactionState::kNotCompacting;
  bool marked_for_compaction = false;
  bool has_point_keys = false;
  bool has_range_keys = false;
  bool is_virtual = false;
  std::optional<VirtualReaderParams> virtual_params;
  // What the table reader of a virtual table restricts its reads to; its keys view the strings
  // of virtual_params, and both are set together, once.
  sstable::virtual_::VirtualReaderParams virtual_reader_params;
  SyntheticPrefixAndSuffix synthetic_prefix_and_suffix;

  // 1 point keys, 2 range keys.
  static constexpr uint8_t kBoundTypePoint = 1;
  static constexpr uint8_t kBoundTypeRange = 2;
  bool bounds_set = false;
  uint8_t bound_type_smallest = 0;
  uint8_t bound_type_largest = 0;

  // Counted holders. The first Ref also references the backing; the last Unref releases it
  // and hands it to obsolete when that was its last reference.
  void Ref();
  void Unref(ObsoleteFilesSet& obsolete);
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }

  void InitPhysicalBacking();
  void InitVirtualBacking(base::DiskFileNum num, uint64_t size);
  void AttachVirtualBacking(std::shared_ptr<TableBacking> backing);
  void ValidateVirtual(const TableMetadata& created_from) const;
  TableMetadata* PhysicalMeta();
  TableMetadata* VirtualMeta();

  // Widen the bounds of one key kind, then the overall bounds. Chain.
  TableMetadata& ExtendPointKeyBounds(const base::Compare& cmp, const base::InternalKey& smallest,
                                      const base::InternalKey& largest);
  TableMetadata& ExtendRangeKeyBounds(const base::Compare& cmp, const base::InternalKey& smallest,
                                      const base::InternalKey& largest);

  bool HasPointKeys() const { return has_point_keys; }
  bool HasRangeKeys() const { return has_range_keys; }
  const InternalKeyBounds& PointKeyBounds() const { return point_key_bounds; }
  // REQUIRES: HasRangeKeys().
  const InternalKeyBounds& RangeKeyBounds() const { return *range_key_bounds; }

  // The overall bounds.
  base::InternalKey Smallest() const;
  base::InternalKey Largest() const;
  base::UserKeyBounds UserKeyBounds() const;
  base::UserKeyBounds UserKeyBoundsByType(KeyType type) const;
  // The bound of the key type, and whether the table has keys of it. Panics "unrecognized key
  // type".
  std::pair<base::InternalKey, bool> SmallestBound(KeyType type) const;
  std::pair<base::InternalKey, bool> LargestBound(KeyType type) const;
  bool ContainsKeyType(KeyType type) const;
  bool Overlaps(const base::Compare& cmp, const base::UserKeyBounds& bounds) const;
  bool ContainedWithinSpan(const base::Compare& cmp, std::string_view start,
                           std::string_view end) const;
  // The bounds-marker byte of the MANIFEST, or a corruption error.
  Result<uint8_t> BoundsMarker() const;

  base::SeqNum SyntheticSeqNum() const {
    return smallest_seq_num == largest_seq_num ? smallest_seq_num : 0;
  }
  uint64_t EstimatedReferenceSize() const;
  bool IsCompacting() const { return compaction_state == CompactionState::kCompacting; }
  bool StatsValid() const { return stats_valid_.load(std::memory_order_acquire); }
  // Also advances StatsGeneration().
  void StatsMarkValid();

  // Consistency of the metadata; a corruption error on the first failed check.
  Error Validate(const base::Compare& cmp, const base::FormatKey& format_key) const;

  // "%s:[%s-%s]"
  std::string String() const;
  std::string DebugString(const base::FormatKey& format_key, bool verbose) const;

  // L0 order: largest, then smallest sequence number, then table number.
  int CmpSeqNum(const TableMetadata& b) const;
  // Levels 1-6: the overall smallest internal keys.
  int CmpSmallestKey(const TableMetadata& b, const base::Compare& cmp) const;

 private:
  void ExtendOverall(const base::Compare& cmp, uint8_t type, const base::InternalKey& smallest,
                     const base::InternalKey& largest);

  std::atomic<bool> stats_valid_{false};
  std::atomic<int32_t> refs_{0};
};

using TablePtr = std::shared_ptr<TableMetadata>;

// Grows whenever a table's statistics become valid. An aggregate over tables some of whose
// statistics are missing holds for as long as the generation it was computed under; read the
// generation before the tables.
uint64_t StatsGeneration();

}  // namespace varnel::manifest
