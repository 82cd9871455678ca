// Choosing the L0 tables of a compaction over the sub-levels and intervals of L0Sublevels.
#include <algorithm>

#include "varnel/internal/base/file_num.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/problemspans/problemspans.h"

namespace varnel::manifest {

namespace {

constexpr uint64_t kSizeRuleMinBytes = 100 << 20;
constexpr uint64_t kSizeRuleMaxBytes = 500 << 20;
constexpr double kSizeRuleRatio = 1.5;

struct IntervalAndScore {
  int64_t interval = 0;
  int64_t score = 0;
};

// The sort is not stable, so intervals of equal score come out in no particular order.
void SortByDecreasingScore(std::vector<IntervalAndScore>* v) {
  std::sort(v->begin(), v->end(),
            [](const IntervalAndScore& a, const IntervalAndScore& b) { return a.score > b.score; });
}

// Counts only tables still free to be picked: 6 tables of which 2 are compacting give a depth of
// 4.
int64_t Depth(const FileInterval& iv) {
  return int64_t(iv.files.size()) - iv.compacting_file_count;
}

// Whether growing from accepted to c ends the stacking: past 100 MiB, growth by more than half
// or beyond 500 MiB is not taken once the accepted candidate reaches the minimum depth.
bool SizeRuleStops(const L0CompactionFiles& accepted, const L0CompactionFiles& c,
                   int min_compaction_depth) {
  // With 80 MiB accepted, growing to 110 MiB is a ratio of 1.375 and goes on, while 130 MiB is
  // 1.625 and stops. Growing from 20 to 90 MiB goes on despite the ratio, being under the 100 MiB
  // threshold.
  return accepted.seed_interval_stack_depth_reduction >= min_compaction_depth &&
         c.file_bytes > kSizeRuleMinBytes &&
         (double(c.file_bytes) / double(accepted.file_bytes) > kSizeRuleRatio ||
          c.file_bytes > kSizeRuleMaxBytes);
}

// Derives the bits from the file list alone, so the two agree whatever the bit set held before.
void RebuildIncluded(L0CompactionFiles* c) {
  c->files_included.ClearAllBits();
  for (const TableMetadata* t : c->files) c->files_included.MarkBit(size_t(t->l0_index));
}

// The first table of the sub-level whose max interval is at least min.
size_t FirstEndingAtOrAfter(const std::vector<TableMetadata*>& files, int64_t min) {
  return size_t(
      std::partition_point(files.begin(), files.end(),
                           [&](const TableMetadata* t) { return t->max_interval_index < min; }) -
      files.begin());
}

}  // namespace

// Scores the intervals, then tries them from the best down and returns the first candidate whose
// key range is free of compacting base tables. Returns nothing if each seed fails.
std::optional<L0CompactionFiles> L0Sublevels::PickBaseCompaction(
    base::Logger* logger, int min_compaction_depth, const LevelSlice& base_files, int base_level,
    problemspans::ByLevel* problem_spans) const {
  std::vector<IntervalAndScore> scored;
  const int64_t sublevels = int64_t(level_files_.size());
  // The last entry only supplies the end key of the interval before it, so it is not scored.
  for (size_t i = 0; i + 1 < ordered_intervals_.size(); i++) {
    const FileInterval& iv = ordered_intervals_[i];
    const int64_t depth = Depth(iv);
    if (iv.is_base_compacting || depth < min_compaction_depth) continue;
    if (problem_spans != nullptr && problem_spans->Overlaps(base_level, IntervalBounds(i))) {
      continue;
    }
    // The depth cannot exceed the number of sub-levels, so the bonus ranks intervals clear of
    // running base compactions first. With 5 sub-levels, a clear interval of depth 2 scores 7, and
    // one of depth 5 inside such a range scores 5.
    scored.push_back(
        {int64_t(i), iv.interval_range_is_base_compacting ? depth : depth + sublevels});
  }
  SortByDecreasingScore(&scored);

  std::vector<bool> considered(ordered_intervals_.size());
  for (const IntervalAndScore& s : scored) {
    if (considered[size_t(s.interval)]) continue;
    const FileInterval& iv = ordered_intervals_[size_t(s.interval)];
    // The lowest, and so oldest, table of the interval. A minimum depth of at least 1 ensures that
    // the list is not empty.
    TableMetadata* seed = iv.files[0];
    // Marks all intervals under the seed, so that it is not tried again from a neighbouring one.
    for (int64_t i = seed->min_interval_index; i <= seed->max_interval_index; i++) {
      considered[size_t(i)] = true;
    }
    if (seed->IsCompacting()) {
      // Intervals with a base compaction were filtered out above, so a seed compacting for any
      // reason but an intra-L0 compaction contradicts the bookkeeping and is logged.
      if (!seed->is_intra_l0_compacting && logger != nullptr) {
        logger->Errorf(
            "%s",
            ("seed file " + base::String(seed->table_num) + " should not be compacting").c_str());
      }
      continue;
    }
    std::optional<L0CompactionFiles> c =
        BaseCompactionUsingSeed(seed, s.interval, min_compaction_depth);
    if (!c) continue;

    // A base table in the candidate's key range that is being compacted rules it out.
    const IntervalKey& end = ordered_intervals_[size_t(c->max_interval_index + 1)].start_key;
    LevelIterator it = base_files.Iter();
    bool conflict = false;
    for (TableMetadata* t =
             it.SeekGE(cmp_, ordered_intervals_[size_t(c->min_interval_index)].start_key.key);
         t != nullptr; t = it.Next()) {
      const int r = cmp_(t->Smallest().user_key, end.key);
      // A base table starting exactly at the end key lies outside the candidate, unless the end
      // key is an inclusive bound. For an end at "m", a table starting at "m" matters only in the
      // inclusive case.
      if (r > 0 || (r == 0 && !end.is_inclusive_end_bound)) break;
      if (t->IsCompacting()) {
        conflict = true;
        break;
      }
    }
    if (!conflict) return c;
  }
  return std::nullopt;
}

// Grows a candidate upwards through the seed interval, one table at a time, and remembers the last
// one that was complete. Yields nothing if that one does not reach the minimum depth.
std::optional<L0CompactionFiles> L0Sublevels::BaseCompactionUsingSeed(
    TableMetadata* f, int64_t interval, int min_compaction_depth) const {
  L0CompactionFiles c;
  c.files_included = BitSet(l0_tables_.size());
  c.seed_interval = interval;
  c.seed_interval_min_level = 0;
  c.min_interval_index = f->min_interval_index;
  c.max_interval_index = f->max_interval_index;
  c.AddFile(f);

  std::optional<L0CompactionFiles> accepted;
  const FileInterval& iv = ordered_intervals_[size_t(interval)];
  for (TableMetadata* t : iv.files) {
    c.seed_interval_stack_depth_reduction++;
    c.seed_interval_max_level = t->sub_level;
    c.AddFile(t);
    bool ok = true;
    // All overlapping tables below t must come along. They hold older data, which would otherwise
    // stay in L0 above newer data moved to the base level.
    for (int64_t s = t->sub_level - 1; s >= 0 && ok; s--) {
      ok = ExtendFiles(s, base::kSeqNumMax, &c);
    }
    // A compacting table blocks this step and any higher one, but the candidate accepted before it
    // still stands.
    if (!ok) break;
    if (accepted && SizeRuleStops(*accepted, c, min_compaction_depth)) break;
    accepted = c;
  }
  if (accepted && accepted->seed_interval_stack_depth_reduction >= min_compaction_depth) {
    RebuildIncluded(&*accepted);
    return accepted;
  }
  return std::nullopt;
}

// Adds the tables of one sub-level that overlap the candidate's intervals. Returns false on
// meeting a compacting table, possibly after adding some, so the caller must then drop c and fall
// back on its accepted copy.
bool L0Sublevels::ExtendFiles(int64_t sublevel, base::SeqNum earliest_unflushed,
                              L0CompactionFiles* c) const {
  const std::vector<TableMetadata*>& files = level_files_[size_t(sublevel)].get();
  for (size_t i = FirstEndingAtOrAfter(files, c->min_interval_index); i < files.size(); i++) {
    TableMetadata* t = files[i];
    // The limit is read again on each pass, so a range widened by a table just added takes effect
    // within the same call.
    if (t->min_interval_index > c->max_interval_index) return true;
    if (t->IsCompacting()) return false;
    // Tables too new to take are passed over without failing the candidate. Base compactions pass
    // the maximum sequence number to turn this limit off.
    if (t->largest_seq_num >= earliest_unflushed) continue;
    c->AddFile(t);
  }
  return true;
}

// Works like the base picker but seeds from the top of the stack, and never looks at the base
// level.
std::optional<L0CompactionFiles> L0Sublevels::PickIntraL0Compaction(
    base::SeqNum earliest_unflushed, int min_compaction_depth,
    problemspans::ByLevel* problem_spans) const {
  std::vector<IntervalAndScore> scored;
  for (size_t i = 0; i + 1 < ordered_intervals_.size(); i++) {
    const int64_t depth = Depth(ordered_intervals_[i]);
    if (depth < min_compaction_depth) continue;
    if (problem_spans != nullptr && problem_spans->Overlaps(0, IntervalBounds(i))) continue;
    scored.push_back({int64_t(i), depth});
  }
  SortByDecreasingScore(&scored);

  std::vector<bool> considered(ordered_intervals_.size());
  for (const IntervalAndScore& s : scored) {
    if (considered[size_t(s.interval)]) continue;
    const FileInterval& iv = ordered_intervals_[size_t(s.interval)];
    TableMetadata* seed = nullptr;
    int64_t depth = s.score;
    for (size_t k = iv.files.size(); k-- > 0;) {
      TableMetadata* t = iv.files[k];
      if (t->IsCompacting()) break;
      // Done for tables passed over as too new as well, so their intervals are not tried later
      // either.
      for (int64_t i = t->min_interval_index; i <= t->max_interval_index; i++) {
        considered[size_t(i)] = true;
      }
      if (t->largest_seq_num < earliest_unflushed) {
        seed = t;
        break;
      }
      // Each table passed over costs one level of depth. With a depth of 4 and a minimum of 3, one
      // such table is tolerated and the second ends the search.
      if (--depth < min_compaction_depth) break;
    }
    if (seed == nullptr) continue;
    if (auto c = IntraL0CompactionUsingSeed(seed, s.interval, earliest_unflushed,
                                            min_compaction_depth)) {
      return c;
    }
  }
  return std::nullopt;
}

// The mirror image of the base case: the candidate grows from the seed down to older tables, and
// for each one the sub-levels above it are searched for overlapping tables.
std::optional<L0CompactionFiles> L0Sublevels::IntraL0CompactionUsingSeed(
    TableMetadata* f, int64_t interval, base::SeqNum earliest_unflushed,
    int min_compaction_depth) const {
  L0CompactionFiles c;
  c.files_included = BitSet(l0_tables_.size());
  c.seed_interval = interval;
  c.seed_interval_max_level = int64_t(level_files_.size()) - 1;
  c.min_interval_index = f->min_interval_index;
  c.max_interval_index = f->max_interval_index;
  c.is_intra_l0 = true;
  c.earliest_unflushed_seq_num = earliest_unflushed;
  c.AddFile(f);

  const std::vector<TableMetadata*>& files = ordered_intervals_[size_t(interval)].files.get();
  size_t p = files.size();
  // Finds f in the stack. If it were absent, p would wrap around, p + 1 would be 0 and the loop
  // below would not run, giving no candidate.
  while (p-- > 0 && files[p] != f) {
  }
  std::optional<L0CompactionFiles> accepted;
  const int64_t top = int64_t(level_files_.size()) - 1;
  for (size_t k = p + 1; k-- > 0;) {
    TableMetadata* t = files[k];
    if (t->IsCompacting()) break;
    c.seed_interval_stack_depth_reduction++;
    c.seed_interval_min_level = t->sub_level;
    c.AddFile(t);
    bool ok = true;
    // Goes up to the top sub-level, not just to the seed, because a table added lower down can
    // widen the range beneath others.
    for (int64_t s = t->sub_level + 1; s <= top && ok; s++) {
      ok = ExtendFiles(s, earliest_unflushed, &c);
    }
    if (!ok) break;
    if (accepted && SizeRuleStops(*accepted, c, min_compaction_depth)) break;
    accepted = c;
  }
  if (accepted && accepted->seed_interval_stack_depth_reduction >= min_compaction_depth) {
    // The bits must be right before the extension, which reads them to tell which tables are
    // already in. Its result is ignored because the candidate stands whether or not anything was
    // added.
    RebuildIncluded(&*accepted);
    (void)ExtendCandidateToRectangle(accepted->min_interval_index, accepted->max_interval_index,
                                     &*accepted, false);
    return accepted;
  }
  return std::nullopt;
}

// Widens c to the intervals strictly between two base-level keys, where a key of invalid kind
// means no limit on that side. Returns whether any table was added.
bool L0Sublevels::ExtendL0ForBaseCompactionTo(const base::InternalKey& smallest,
                                              const base::InternalKey& largest,
                                              L0CompactionFiles* c) const {
  const int64_t n = int64_t(ordered_intervals_.size());
  // The first interval starting at or after (or_equal) / after key, by user key alone: the
  // end-bound flag is chosen so that a start key equal to key sorts to the wanted side.
  auto first_at_or_after = [&](std::string_view key, bool or_equal) {
    return int64_t(SearchIntervals({key, !or_equal}, or_equal));
  };
  int64_t first = 0;
  if (smallest.Kind() != base::InternalKeyKind::kInvalid) {
    // An ordinary smallest key occupies its user key, so the first interval must start after it. A
    // range-deletion sentinel stops short of the key, so an interval may start right there.
    const bool sentinel = smallest.trailer ==
                          base::MakeTrailer(base::kSeqNumMax, base::InternalKeyKind::kRangeDelete);
    first = first_at_or_after(smallest.user_key, sentinel);
  }
  int64_t last = n - 1;
  if (largest.Kind() != base::InternalKeyKind::kInvalid) {
    const int64_t q = first_at_or_after(largest.user_key, true);
    // Interval q - 1 starts before largest but may reach it, so the last one clear of it is q - 2.
    // With starts a, e, k, p and largest g, q is 2 and only interval 0 remains. If no start
    // reaches largest, q equals n and the last entry is taken.
    last = q < n ? q - 2 : q - 1;
  }
  if (last < first) return false;
  return ExtendCandidateToRectangle(first, last, c, true);
}

// Fills the interval range with further tables, one sub-level at a time, without adding any that
// sticks out of it. The range only shrinks along the way, so a table left out in one sub-level
// also keeps out those stacked on it in the sub-levels visited later.
bool L0Sublevels::ExtendCandidateToRectangle(int64_t min_interval, int64_t max_interval,
                                             L0CompactionFiles* c, bool is_base) const {
  c->pre_extension_min_interval = c->min_interval_index;
  c->pre_extension_max_interval = c->max_interval_index;
  // The range must cover what c already spans, or its own tables would count as sticking out.
  min_interval = std::min(min_interval, c->min_interval_index);
  max_interval = std::max(max_interval, c->max_interval_index);

  std::vector<int64_t> order;
  // Base compactions go from the oldest sub-level up, and intra-L0 ones from the newest down, each
  // ending at the seed's limit.
  if (is_base) {
    for (int64_t s = 0; s <= c->seed_interval_max_level; s++) order.push_back(s);
  } else {
    for (int64_t s = int64_t(level_files_.size()) - 1; s >= c->seed_interval_min_level; s--) {
      order.push_back(s);
    }
  }
  bool added = false;
  for (int64_t sub : order) {
    const std::vector<TableMetadata*>& files = level_files_[size_t(sub)].get();
    const size_t from = FirstEndingAtOrAfter(files, min_interval);
    int64_t first_inside = -1, last_inside = -1;
    for (size_t i = from; i < files.size() && files[i]->min_interval_index <= max_interval; i++) {
      const TableMetadata* t = files[i];
      const bool inside =
          t->min_interval_index >= min_interval && t->max_interval_index <= max_interval;
      // A table crossing an edge pushes that edge past itself. For the range 2..9, a table over
      // 0..3 moves the minimum to 4, and one over 8..12 moves the maximum to 7.
      if (t->min_interval_index < min_interval) min_interval = t->max_interval_index + 1;
      if (t->max_interval_index > max_interval) max_interval = t->min_interval_index - 1;
      if (inside) {
        if (first_inside < 0) first_inside = int64_t(i);
        last_inside = int64_t(i);
      }
    }
    // Tables crossing the edges have used up the range. What was added in earlier sub-levels
    // remains.
    if (min_interval > max_interval) break;
    if (first_inside < 0) continue;

    // Of the runs of tables not being compacted, prefer one holding a table already in c, then
    // the longest, then the earliest.
    int64_t chosen_start = -1, chosen_end = -1;
    bool chosen_has_included = false;
    int64_t run_start = -1;
    bool run_has_included = false;
    // Closes the open run, if there is one, and keeps it if it beats the choice so far. With
    // tables 0 to 6 inside, table 2 compacting and none in c yet, the runs are 0..1 and 3..6 and
    // the second wins. Once a run with an included table is chosen, nothing replaces it.
    auto end_run = [&](int64_t run_end) {
      if (run_start < 0) return;
      if (!chosen_has_included && (chosen_start < 0 || run_has_included ||
                                   run_end - run_start > chosen_end - chosen_start)) {
        chosen_start = run_start;
        chosen_end = run_end;
        chosen_has_included = run_has_included;
      }
      run_start = -1;
      run_has_included = false;
    };
    for (int64_t i = first_inside; i <= last_inside; i++) {
      const TableMetadata* t = files[size_t(i)];
      if (t->IsCompacting()) {
        end_run(i - 1);
        continue;
      }
      if (run_start < 0) run_start = i;
      if (c->files_included[size_t(t->l0_index)]) run_has_included = true;
    }
    end_run(last_inside);
    // All tables inside are compacting, so nothing can be stacked past this sub-level.
    if (chosen_start < 0) break;
    // Tables left out beside the chosen run narrow the range to just past the nearest one, for the
    // sub-levels still to come.
    if (chosen_start > first_inside) {
      min_interval = files[size_t(chosen_start - 1)]->max_interval_index + 1;
    }
    if (chosen_end < last_inside) {
      max_interval = files[size_t(chosen_end + 1)]->min_interval_index - 1;
    }
    for (int64_t i = chosen_start; i <= chosen_end; i++) {
      TableMetadata* t = files[size_t(i)];
      if (t->IsCompacting()) {
        platform::ThrowPanic("expected " + base::String(t->table_num) + " to not be compacting");
      }
      // Too new for an intra-L0 compaction, as in ExtendFiles; the range is not narrowed for it.
      if (!is_base && t->largest_seq_num >= c->earliest_unflushed_seq_num) continue;
      // Tables already in c are not added twice, and do not count as growth in the result.
      if (!c->files_included[size_t(t->l0_index)]) {
        c->AddFile(t);
        added = true;
      }
    }
  }
  return added;
}

}  // namespace varnel::manifest
