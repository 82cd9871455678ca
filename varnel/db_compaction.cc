// Compaction scheduling: the picking environment, the hand-shake with the compaction
// scheduler, and the settings picks read.
#include <algorithm>

#include "varnel/db_impl.h"

namespace varnel {

PickerOptions MakePickerOptions(const Options& o) {
  PickerOptions p;
  p.comparer = o.comparer.get();
  p.logger = o.logger;
  p.level_multiplier = o.experimental.level_multiplier;
  p.lbase_max_bytes = o.lbase_max_bytes;
  p.l0_compaction_threshold = o.l0_compaction_threshold;
  p.l0_compaction_file_threshold = o.l0_compaction_file_threshold;
  p.l0_compaction_concurrency = o.experimental.l0_compaction_concurrency;
  p.compaction_debt_concurrency = o.experimental.compaction_debt_concurrency;
  if (o.experimental.compaction_garbage_fraction_for_max_concurrency) {
    p.compaction_garbage_fraction_for_max_concurrency =
        o.experimental.compaction_garbage_fraction_for_max_concurrency();
  }
  if (o.compaction_concurrency_range) {
    const auto [lower, upper] = o.compaction_concurrency_range();
    p.concurrency_lower = int(std::max<int64_t>(lower, 1));
    p.concurrency_upper = int(std::max<int64_t>(upper, p.concurrency_lower));
  }
  // The options' 0 means the default; below 0 turns density picks off.
  const double dense = o.experimental.tombstone_dense_compaction_threshold;
  p.tombstone_dense_compaction_threshold = dense == 0 ? 0.1 : dense;
  for (size_t i = 0; i < p.target_file_sizes.size(); i++) {
    p.target_file_sizes[i] = o.target_file_sizes[i];
  }
  if (o.experimental.multi_level_compaction_heuristic) {
    p.multi_level_heuristic = o.experimental.multi_level_compaction_heuristic.get();
  }
  p.disable_elision_only_compactions = o.private_.disable_elision_only_compactions;
  if (o.experimental.value_separation_policy) {
    const ValueSeparationPolicy vs = o.experimental.value_separation_policy();
    if (vs.enabled && vs.target_garbage_ratio > 0) {
      p.blob_target_garbage_ratio = vs.target_garbage_ratio;
    }
  }
  return p;
}

int DBImpl::GetAllowedWithoutPermission() {
  // Relaxed: both are hints that the scheduler re-reads on every granting pass.
  const int backlog = mu.versions->cur_compaction_concurrency.load(std::memory_order_relaxed);
  const int manual_len = mu.compact.manual_len.load(std::memory_order_relaxed);
  int upper = 1;
  if (opts.compaction_concurrency_range) upper = int(opts.compaction_concurrency_range().second);
  return AllowedWithoutPermission(backlog, manual_len, upper);
}

}  // namespace varnel
