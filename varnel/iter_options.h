// Settings that travel with one iterator: bounds, key kinds, filters and range-key masking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel {

// The kinds of keys an iterator shows.
enum class IterKeyType : int8_t {
  kPointsOnly = 0,
  kRangesOnly = 1,
  kPointsAndRanges = 2,
};
// "points-only", "ranges-only", "points-and-ranges"; panics "unknown key type %d" otherwise.
std::string String(IterKeyType t);

// A block-property filter told the suffix of the range key currently masking points, so
// that blocks whose points that range key hides entirely can be skipped.
class BlockPropertyFilterMask : public base::BlockPropertyFilter {
 public:
  [[nodiscard]] virtual platform::Error SetSuffix(std::string_view suffix) = 0;
};

// Masking of point keys by range keys with suffixes.
struct RangeKeyMasking {
  // Present (even empty): a range key with a suffix at or above this one hides the older
  // points within its span that carry a suffix below the range key's. Requires
  // IterKeyType::kPointsAndRanges.
  std::optional<std::string> suffix{};
  // Optional: a filter that lets the iterator skip blocks that the current mask hides whole.
  // Called once per iterator; the filter must live as long as the iterator.
  std::function<BlockPropertyFilterMask*()> filter{};
};

struct IterOptions {
  // Keys k with lower_bound <= k < upper_bound; absent bounds do not limit. The bytes belong
  // to the caller and must outlive the iterator (or the next SetBounds).
  std::optional<std::string_view> lower_bound{};
  std::optional<std::string_view> upper_bound{};
  // Optional: point keys for which it returns true are stepped over.
  std::function<bool(std::string_view user_key)> skip_point{};
  // Let point (range-key) iteration skip tables and blocks whose properties do not match.
  // Not owned; they must outlive the iterator.
  std::vector<base::BlockPropertyFilter*> point_key_filters{};
  std::vector<base::BlockPropertyFilter*> range_key_filters{};
  IterKeyType key_types = IterKeyType::kPointsOnly;
  RangeKeyMasking range_key_masking{};
  // Reads only data already in tables, leaving out the memtables. Not for iterators over
  // batches or snapshots.
  bool only_read_guaranteed_durable = false;
  // Consult the filter blocks of level-6 tables too (skipped by default: most keys looked up
  // there exist).
  bool use_l6_filters = false;
  // The block-read category the iterator's reads are counted under.
  uint8_t category = 0;
  // Prints the range-key stack while iterating (debugging).
  bool debug_range_key_stack = false;

  // Set by the engine, not by callers.
  base::Logger* logger = nullptr;
  manifest::Layer layer{};  // the level an iterator over one level reports
  bool disable_lazy_combined_iteration = false;
  // The sequence number the iterator reads at, so table readers know which obsolete points
  // they may hide.
  base::SeqNum snapshot_for_hide_obsolete_points = 0;

  // The span-iterator settings: the range-key filters.
  keyspan::SpanIterOptions SpanIterOptions() const;
};

// The bounds of o, empty when o is null.
inline std::optional<std::string_view> GetLowerBound(const IterOptions* o) {
  return o == nullptr ? std::nullopt : o->lower_bound;
}
inline std::optional<std::string_view> GetUpperBound(const IterOptions* o) {
  return o == nullptr ? std::nullopt : o->upper_bound;
}
// No filters when o is null.
keyspan::SpanIterOptions SpanIterOptions(const IterOptions* o);

}  // namespace varnel
