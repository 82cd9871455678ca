/*
 * Adds up iterator counters and renders them as one line of text. Merge folds one set of counters
 * into another, and String prints the totals, leaving out the optional parts that have nothing to
 * report.
 */
#include "varnel/internal/base/iterator_stats.h"

#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "varnel/internal/humanize/humanize.h"

namespace varnel::base {

// Plain field-by-field sums, with from left unchanged. A counter without a line here would be
// missing from merged totals.
void InternalIteratorStats::Merge(const InternalIteratorStats& from) {
  block_bytes += from.block_bytes;
  block_bytes_in_cache += from.block_bytes_in_cache;
  block_read_duration += from.block_read_duration;
  key_bytes += from.key_bytes;
  value_bytes += from.value_bytes;
  point_count += from.point_count;
  points_covered_by_range_tombstones += from.points_covered_by_range_tombstones;
  separated_point_value.count += from.separated_point_value.count;
  separated_point_value.value_bytes += from.separated_point_value.value_bytes;
  separated_point_value.value_bytes_fetched += from.separated_point_value.value_bytes_fetched;
}

std::string InternalIteratorStats::String() const {
  auto bytes = [](uint64_t n) { return humanize::ByteUnits.Uint64(n).String(); };
  auto count = [](uint64_t n) { return humanize::CountUnits.Uint64(n).String(); };
  std::string s = "blocks: " + bytes(block_bytes_in_cache) + " cached";
  // block_bytes includes the cached bytes, so the difference is what was not cached. With 100
  // total and 60 cached, 40 are reported; a non-zero read time alone also brings up this part.
  if (block_bytes != block_bytes_in_cache || block_read_duration != 0) {
    s += ", " + bytes(block_bytes - block_bytes_in_cache) + " not cached (read time: " +
         platform::text::FormatDuration(static_cast<int64_t>(block_read_duration)) + ")";
  }
  s += "; points: " + count(point_count);
  if (points_covered_by_range_tombstones != 0) {
    s += "(" + count(points_covered_by_range_tombstones) + " tombstoned)";
  }
  s += " (" + bytes(key_bytes) + " keys, " + bytes(value_bytes) + " values)";
  // Only the count decides here: with a count of zero, the separated byte totals are not printed.
  if (separated_point_value.count != 0) {
    s += "; separated: " + count(separated_point_value.count) + " (" +
         bytes(separated_point_value.value_bytes) + ", " +
         bytes(separated_point_value.value_bytes_fetched) + " fetched)";
  }
  return s;
}

}  // namespace varnel::base
