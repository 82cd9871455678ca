// Counts of a store's keys over a key range, by kind and by level, with the older versions of
// user keys that the tree still keeps: what an operator reads to see how much of a range is
// garbage waiting for compaction.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/manifest/version.h"

namespace varnel {

class DB;

struct ScanStatisticsOptions {
  // The most bytes of keys and values read per second; 0: no limit, else at least 102400.
  int64_t limit_bytes_per_second = 0;
};

inline constexpr size_t kNumKeyKinds = size_t(base::kInternalKeyKindMax) + 1;

struct KeyStatistics {
  // Point keys in tables of the tree that follow a key of the same user key (older versions
  // kept by the tree), and their user-key bytes plus 8 each.
  int64_t snapshot_pinned_keys = 0;
  uint64_t snapshot_pinned_keys_bytes = 0;
  // Keys visited by kind; the store-wide figures also count one per range-deletion span and
  // one per range key.
  std::array<int64_t, kNumKeyKinds> kinds_count{};
  // Point keys visited whose user key differs from the one before: each user key's newest.
  std::array<int64_t, kNumKeyKinds> latest_kinds_count{};
};

struct LSMKeyStatistics {
  KeyStatistics accumulated;                               // every key seen
  std::array<KeyStatistics, manifest::kNumLevels> levels;  // keys from tables of L0..L6
  uint64_t bytes_read = 0;                                 // key and value bytes visited
};

// Reads every key in [lower, upper) of the store's current state, obsolete versions included,
// and counts them. With a limit, waits (cancelled by ctx, which may be nullptr) so that no more
// key and value bytes than that are read per second, with a burst of 1024. Errors: a limit
// below the minimum ("varnel: ScanStatistics read bandwidth limit %d is below minimum %d"),
// the scan's errors, ctx's error; no statistics then. Panics on a closed store.
[[nodiscard]] platform::Result<LSMKeyStatistics> ScanStatistics(DB* db, base::Context* ctx,
                                                                std::string_view lower,
                                                                std::string_view upper,
                                                                const ScanStatisticsOptions& opts);

}  // namespace varnel
