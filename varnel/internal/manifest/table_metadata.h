// Table metadata and the level slices of a version: the tables of one level or L0 sub-level in
// key order, with a cursor that can skip tables holding no keys of one type.
//
// Metadata is immutable once a version refers to it and may be read by any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"

namespace varnel::manifest {

// Which keys of a table an iterator looks at. Range deletions count as point keys.
enum class KeyType : uint8_t {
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
};
inline Layer Level(int level) { return Layer{Layer::kLevel, uint16_t(level)}; }
inline Layer L0Sublevel(int sublevel) { return Layer{Layer::kL0Sublevel, uint16_t(sublevel)}; }
inline Layer FlushableIngestsLayer() { return Layer{Layer::kFlushableIngests, 0}; }

// The smallest and largest internal keys of some of a table's keys; owns their bytes.
class KeyBounds {
 public:
  KeyBounds() = default;
  KeyBounds(const base::InternalKey& smallest, const base::InternalKey& largest)
      : smallest_key_(smallest.user_key),
        largest_key_(largest.user_key),
        smallest_trailer_(smallest.trailer),
        largest_trailer_(largest.trailer) {}
  base::InternalKey Smallest() const { return {smallest_key_, smallest_trailer_}; }
  base::InternalKey Largest() const { return {largest_key_, largest_trailer_}; }
  std::string_view SmallestUserKey() const { return smallest_key_; }
  // Exclusive when Largest() is an exclusive sentinel.
  std::string_view LargestUserKey() const { return largest_key_; }
  base::UserKeyBounds UserKeyBounds() const {
    return base::UserKeyBoundsFromInternal(Smallest(), Largest());
  }

 private:
  std::string smallest_key_, largest_key_;
  base::InternalKeyTrailer smallest_trailer_ = 0, largest_trailer_ = 0;
};

// One table of a version.
class TableMetadata {
 public:
  base::TableNum table_num{0};

  // The bounds of the point keys (range deletions included) and of the range keys; the
  // table's overall bounds cover both. cmp orders user keys.
  void ExtendPointKeyBounds(const base::Compare& cmp, const base::InternalKey& smallest,
                            const base::InternalKey& largest);
  void ExtendRangeKeyBounds(const base::Compare& cmp, const base::InternalKey& smallest,
                            const base::InternalKey& largest);

  bool HasPointKeys() const { return point_key_bounds_.has_value(); }
  bool HasRangeKeys() const { return range_key_bounds_.has_value(); }
  // REQUIRES: HasPointKeys() (HasRangeKeys()).
  const KeyBounds& PointKeyBounds() const { return *point_key_bounds_; }
  const KeyBounds& RangeKeyBounds() const { return *range_key_bounds_; }
  // Bounds of all keys. REQUIRES: the table has keys.
  const KeyBounds& Bounds() const { return bounds_; }
  base::UserKeyBounds UserKeyBounds() const { return bounds_.UserKeyBounds(); }
  // The bounds of one key type's keys; empty bounds when the table has none of that type.
  base::UserKeyBounds UserKeyBoundsByType(KeyType type) const;
  // The bounds of one key type, or of all keys for nullopt; nullptr when there are none.
  const KeyBounds* BoundsOf(std::optional<KeyType> type) const;

 private:
  static void Extend(const base::Compare& cmp, std::optional<KeyBounds>* b,
                     const base::InternalKey& smallest, const base::InternalKey& largest);

  std::optional<KeyBounds> point_key_bounds_;
  std::optional<KeyBounds> range_key_bounds_;
  KeyBounds bounds_;
};

// A cursor over the tables of one level slice, in key order, optionally restricted to tables
// holding keys of one type. Each positioning call returns the table it stands on, or nullptr.
// After running off the end, Prev returns the last table again; after running off the start,
// Next returns the first.
class LevelIterator {
 public:
  LevelIterator() = default;
  explicit LevelIterator(std::span<const TableMetadata* const> tables) : tables_(tables) {}

  // A copy whose positioning calls skip tables that hold no keys of type.
  LevelIterator Filter(KeyType type) const {
    LevelIterator it = *this;
    it.filter_ = type;
    return it;
  }

  const TableMetadata* First();
  const TableMetadata* Last();
  const TableMetadata* Next();
  const TableMetadata* Prev();
  // The first table whose largest bound (of the filtered key type) is at or after key; an
  // exclusive sentinel at key does not count.
  const TableMetadata* SeekGE(const base::Compare& cmp, std::string_view key);
  // The last table whose smallest bound (of the filtered key type) is before key.
  const TableMetadata* SeekLT(const base::Compare& cmp, std::string_view key);

 private:
  bool Passes(ptrdiff_t i) const;
  const TableMetadata* At(ptrdiff_t i) {
    index_ = i;
    return i >= 0 && i < ptrdiff_t(tables_.size()) ? tables_[i] : nullptr;
  }
  const TableMetadata* Forward(ptrdiff_t i);
  const TableMetadata* Backward(ptrdiff_t i);

  std::span<const TableMetadata* const> tables_;
  std::optional<KeyType> filter_;
  ptrdiff_t index_ = -1;  // -1 before the first table, size() after the last
};

// The tables of one level or sub-level in key order (not overlapping). The slice refers to a
// list owned by the version, which outlives it.
class LevelSlice {
 public:
  LevelSlice() = default;
  explicit LevelSlice(std::span<const TableMetadata* const> tables) : tables_(tables) {}
  LevelIterator Iter() const { return LevelIterator(tables_); }
  size_t Len() const { return tables_.size(); }
  bool Empty() const { return tables_.empty(); }

 private:
  std::span<const TableMetadata* const> tables_;
};

// The table set of one level.
class LevelMetadata {
 public:
  LevelMetadata() = default;
  explicit LevelMetadata(std::vector<const TableMetadata*> tables) : tables_(std::move(tables)) {}
  LevelSlice Slice() const { return LevelSlice(tables_); }

 private:
  std::vector<const TableMetadata*> tables_;
};

inline constexpr int kNumLevels = 7;

// One state of the store's tables. Metadata is owned elsewhere and outlives the version.
struct Version {
  std::vector<LevelSlice> l0_sublevel_files;  // in the order the version lists them
  std::array<LevelMetadata, kNumLevels> levels;
};

}  // namespace varnel::manifest
