/*
 * Counts the keys of a range by running ScanInternal with visitors that add to one
 * LSMKeyStatistics. Points are counted store-wide and, when they come from a table, under its
 * level too; spans are counted store-wide only. The point visitor tells old versions from new by
 * comparing each user key with the previous one, so it relies on the scan delivering equal user
 * keys next to each other.
 */
#include "varnel/scan_statistics.h"

#include <optional>
#include <string>

#include "platform/ratelimit/token_bucket.h"
#include "varnel/db_impl.h"
#include "varnel/scan_internal.h"

namespace varnel {

namespace {

constexpr int64_t kMinLimitBytesPerSecond = 100 << 10;
constexpr double kBurst = 1024;
constexpr uint64_t kTrailerLen = 8;

}  // namespace

platform::Result<LSMKeyStatistics> ScanStatistics(DB* db, base::Context* ctx,
                                                  std::string_view lower, std::string_view upper,
                                                  const ScanStatisticsOptions& opts) {
  LSMKeyStatistics stats;
  std::optional<platform::ratelimit::TokenBucket> bucket;
  if (opts.limit_bytes_per_second != 0) {
    // A negative limit is rejected here as well; only 0 turns limiting off.
    if (opts.limit_bytes_per_second < kMinLimitBytesPerSecond) {
      return platform::Unexpected(platform::errors::Newf(
          "varnel: ScanStatistics read bandwidth limit %lld is below minimum %lld",
          (long long)opts.limit_bytes_per_second, (long long)kMinLimitBytesPerSecond));
    }
    bucket.emplace(double(opts.limit_bytes_per_second), kBurst, platform::sync::Clock::now());
  }
  const base::Comparer* cmp = static_cast<DBImpl*>(db)->opts.comparer.get();

  ScanInternalOptions so;
  so.iter_options.key_types = IterKeyType::kPointsAndRanges;
  so.iter_options.lower_bound = lower;
  so.iter_options.upper_bound = upper;
  // Without this the scan would yield one point per user key, leaving no older versions to count.
  so.include_obsolete_keys = true;

  // The previous point key's user key; the scan starts with an empty one.
  std::string prev;
  so.visit_point_key = [&](const base::InternalKey& k, const base::LazyValue& v,
                           const IteratorLevel& level) -> platform::Error {
    const bool eq = cmp->Equal(prev, k.user_key);
    const size_t kind = size_t(k.Kind());
    KeyStatistics* l = nullptr;
    if (level.kind == IteratorLevel::kLSMLevel) l = &stats.levels[size_t(level.level)];
    // Only a table's key can count as pinned. With a#3 in the memtable and a#2 and a#1 in L6, the
    // two in L6 count, and neither is a latest key of L6.
    if (l != nullptr && eq) {
      l->snapshot_pinned_keys++;
      l->snapshot_pinned_keys_bytes += k.user_key.size() + kTrailerLen;
      stats.accumulated.snapshot_pinned_keys++;
      stats.accumulated.snapshot_pinned_keys_bytes += k.user_key.size() + kTrailerLen;
    }
    // Memtable keys have no level, so the levels can add up to less than the accumulated figures.
    if (l != nullptr) l->kinds_count[kind]++;
    if (!eq) {
      if (l != nullptr) l->latest_kinds_count[kind]++;
      stats.accumulated.latest_kinds_count[kind]++;
    }
    stats.accumulated.kinds_count[kind]++;
    // Copied after the comparison above, for the next visit to compare against.
    prev.assign(k.user_key);
    stats.bytes_read += k.user_key.size() + kTrailerLen + v.Len();
    return {};
  };
  so.visit_range_del = [&](std::string_view start, std::string_view end,
                           base::SeqNum) -> platform::Error {
    // The visitor is given no level, so a range deletion shows up in the accumulated counts alone.
    stats.accumulated.kinds_count[size_t(base::InternalKeyKind::kRangeDelete)]++;
    stats.bytes_read += start.size() + end.size();
    return {};
  };
  so.visit_range_key = [&](std::string_view start, std::string_view end,
                           std::vector<keyspan::Key> keys) -> platform::Error {
    stats.bytes_read += start.size() + end.size();
    for (const keyspan::Key& key : keys) {
      stats.accumulated.kinds_count[size_t(key.Kind())]++;
      stats.bytes_read += key.suffix.size() + key.value.size();
    }
    return {};
  };
  if (bucket) {
    static const base::Context kBackground = base::Context::Background();
    const base::Context& wait_ctx = ctx != nullptr ? *ctx : kBackground;
    // Captures the bucket and wait_ctx by reference, which works because the scan finishes before
    // this function returns. A point is charged the same bytes that visit_point_key adds to
    // bytes_read.
    so.rate_limit_func = [&](const base::InternalKey& k,
                             const base::LazyValue& v) -> platform::Error {
      return bucket->Wait(wait_ctx, double(k.user_key.size() + kTrailerLen + v.Len()));
    };
  }
  if (platform::Error err = ScanInternal(db, std::move(so)); err) return platform::Unexpected(err);
  return stats;
}

}  // namespace varnel
