/*
 * Chooses the next compaction for one version of the tree. The constructor derives the base level
 * and byte targets from level sizes and running compactions; scores, concurrency and debt are then
 * computed from those. PickAutoScore tries levels from the highest score down, and
 * PickAutoNonScore tries kinds of compaction that no score asks for, in a fixed order. Table plans
 * get their start-level files here, are widened by SetupInputs and are checked against running
 * compactions; a plan that fails is given up for the next candidate or for null.
 */
#include "varnel/compaction_picker.h"

#include <algorithm>
#include <cmath>

#include "platform/errors/errors.h"
#include "varnel/internal/manifest/annotator.h"
#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/table_key_compare.h"

namespace varnel {

using manifest::kNumLevels;
using manifest::LevelFile;
using manifest::LevelIterator;
using manifest::LevelSlice;
using manifest::TableMetadata;

namespace {

constexpr int64_t kNoTarget = INT64_MAX;

// Floats truncated back to an unsigned integer, as the level arithmetic divides.
uint64_t DivTrunc(uint64_t v, int64_t m) { return uint64_t(double(v) / double(m)); }

}  // namespace

// Adds to the table's size the bytes it references and the bytes its deletions are expected to
// free, so tables with many deletions look larger. 10 MB with an estimated 30 MB of deletable data
// counts as 40 MB.
uint64_t TableCompensatedSize(const TableMetadata& t) {
  return t.size + t.EstimatedReferenceSize() + t.stats.point_deletions_bytes_estimate +
         t.stats.range_deletions_bytes_estimate;
}

uint64_t TotalCompensatedSize(const LevelSlice& s) {
  uint64_t sum = 0;
  s.All([&](TableMetadata* t) {
    sum += TableCompensatedSize(*t);
    return true;
  });
  return sum;
}

// The table's even share of the backing file's bytes that no virtual table accounts for. A backing
// of 100 bytes with 40 in use by 3 tables gives 60 / 3 = 20.
uint64_t ResponsibleForGarbageBytes(const manifest::VirtualBackings* vb, const TableMetadata& t) {
  if (!t.is_virtual || vb == nullptr) return 0;
  auto [use_count, virtualized_size] = vb->Usage(t.table_backing->disk_file_num);
  if (use_count == 0) platform::Panicf("%s has zero useCount", t.String().c_str());
  // Signed, so that virtual sizes adding up to more than the backing give a negative number
  // instead of wrapping.
  const int64_t garbage = int64_t(t.table_backing->size) - int64_t(virtualized_size);
  if (garbage <= 0) return 0;
  return uint64_t(garbage) / uint64_t(use_count);
}

// ---- level targets

CompactionPickerByScore::CompactionPickerByScore(
    const PickerOptions& opts, const manifest::Version* vers, LatestVersionState latest,
    const std::vector<InProgressCompaction>& in_progress)
    : opts_(opts), vers_(vers), latest_(latest) {
  InitLevelMaxBytes(in_progress);
}

uint64_t CompactionPickerByScore::LevelSize(int level) const {
  return vers_->levels[size_t(level)].AggregateSize();
}

uint64_t CompactionPickerByScore::LevelDeletionEstimate(int level) const {
  const manifest::LevelMetadata& lm = vers_->levels[size_t(level)];
  return *manifest::PointDeletionBytesSum().LevelAnnotation(lm) +
         *manifest::RangeDeletionBytesSum().LevelAnnotation(lm);
}

// Sets base_level_, the level L0 compacts into, and targets for it and the levels below. With
// multiplier 10, lbase 64 MB and 6400 MB all in L6, bottom is 5760 MB; dividing by ten gives 576
// for L5 and about 57.6 for L4, where the search stops. The growth factor is then sqrt(5760 / 64),
// about 9.49, and the targets are 64, 607 and 5760 MB.
void CompactionPickerByScore::InitLevelMaxBytes(
    const std::vector<InProgressCompaction>& in_progress) {
  const uint64_t m = uint64_t(opts_.level_multiplier);
  const uint64_t lbase = uint64_t(opts_.lbase_max_bytes);
  int first_non_empty = -1;
  uint64_t below_l0 = 0;
  for (int l = 1; l < kNumLevels; l++) {
    const uint64_t s = LevelSize(l);
    if (s == 0) continue;
    if (first_non_empty == -1) first_non_empty = l;
    below_l0 += s;
  }
  // A compaction out of L0 that still runs claims its output level.
  for (const InProgressCompaction& c : in_progress) {
    if (c.output_level == 0 || c.output_level == -1) continue;
    if (c.inputs.empty()) platform::ThrowPanic("varnel: running compaction without inputs");
    if (c.inputs[0].level == 0 && (first_non_empty == -1 || first_non_empty > c.output_level)) {
      first_non_empty = c.output_level;
    }
  }
  // Levels above base_level_ keep this value, as do all levels when nothing lies below L0.
  level_max_bytes_.fill(kNoTarget);
  db_size_bytes_ = below_l0 + LevelSize(0);
  if (below_l0 == 0) {
    // With no data below L0, the bottom level is the base, unless a running compaction out of L0
    // already claims a level.
    base_level_ = first_non_empty == -1 ? kNumLevels - 1 : first_non_empty;
    return;
  }
  const uint64_t bottom = db_size_bytes_ - db_size_bytes_ / m;
  uint64_t current = bottom;
  // Scales the bottom size up the tree to first_non_empty, the deepest base level allowed. From
  // there the base moves up only while its ideal size is above lbase.
  for (int l = kNumLevels - 2; l >= first_non_empty; l--) current = DivTrunc(current, int64_t(m));
  base_level_ = first_non_empty;
  while (base_level_ > 1 && current > lbase) {
    base_level_--;
    current = DivTrunc(current, int64_t(m));
  }
  // One factor for every step from lbase to bottom. With the last level as base there are no
  // steps, and the exponent would divide by zero.
  const double smoothed =
      base_level_ == kNumLevels - 1
          ? 1.0
          : std::pow(double(bottom) / double(lbase), 1.0 / double(kNumLevels - 1 - base_level_));
  double size = double(lbase);
  for (int l = base_level_; l < kNumLevels; l++) {
    if (l > base_level_ && size > 0) size *= smoothed;
    const double r = std::round(size);
    // The constant is 2^63 as a double; converting a value that large to int64_t would be
    // undefined.
    level_max_bytes_[size_t(l)] = r >= 9223372036854775807.0 ? kNoTarget : int64_t(r);
  }
}

// ---- scores

double CalculateL0FillFactor(const manifest::Version* vers, const manifest::L0Organizer* l0,
                             const PickerOptions& opts,
                             const std::vector<InProgressCompaction>& in_progress) {
  // L0 is measured twice and the larger result counts. A depth of 2 left after running compactions
  // against a threshold of 4 gives 1.0; the file count leaves out files that running compactions
  // already take.
  const double by_depth =
      double(2 * l0->MaxDepthAfterOngoingCompactions()) / double(opts.l0_compaction_threshold);
  int64_t count = vers->levels[0].Len();
  for (const InProgressCompaction& c : in_progress) {
    for (const CompactionLevel& in : c.inputs) {
      if (in.level == 0) count -= in.files.Len();
    }
  }
  const double by_count = double(count) / double(opts.l0_compaction_file_threshold);
  return std::max(by_depth, by_count);
}

// Works out the bytes that running compactions will move between levels, so that scores see the
// levels as if those were done and the same excess does not draw a second compaction.
std::array<LevelSizeAdjust, kNumLevels> CompactionPickerByScore::CalculateSizeAdjust(
    const std::vector<InProgressCompaction>& in_progress) const {
  std::array<LevelSizeAdjust, kNumLevels> adjust{};
  for (const InProgressCompaction& c : in_progress) {
    // An applied edit is already visible in the version.
    if (c.version_edit_applied) continue;
    for (const CompactionLevel& in : c.inputs) {
      if (in.level == c.output_level) continue;
      const uint64_t actual = in.files.AggregateSizeSum();
      const uint64_t compensated = TotalCompensatedSize(in.files);
      adjust[size_t(in.level)].out_compensated_bytes += compensated;
      adjust[size_t(in.level)].out_bytes += actual;
      if (c.output_level != -1) adjust[size_t(c.output_level)].in_bytes += actual;
    }
  }
  return adjust;
}

// Returns entries sorted by score, highest first, so a level has to be read from the entry and not
// from its index. A score of zero means no compaction is wanted.
std::array<CandidateLevelInfo, kNumLevels> CompactionPickerByScore::CalculateLevelScores(
    const std::vector<InProgressCompaction>& in_progress) const {
  std::array<CandidateLevelInfo, kNumLevels> c{};
  for (int l = 0; l < kNumLevels; l++) {
    c[size_t(l)].level = l;
    // The bottom entry gets kNumLevels, which is no valid index; the check before the division
    // below and the skip in PickAutoScore keep it from being used.
    c[size_t(l)].output_level = l + 1;
  }
  c[0].fill_factor = c[0].compensated_fill_factor =
      CalculateL0FillFactor(vers_, latest_.l0_organizer, opts_, in_progress);
  c[0].output_level = base_level_;
  const auto adjust = CalculateSizeAdjust(in_progress);
  for (int l = 1; l < kNumLevels; l++) {
    const double target = double(level_max_bytes_[size_t(l)]);
    const uint64_t actual = LevelSize(l) + adjust[size_t(l)].actual();
    c[size_t(l)].fill_factor = double(actual) / target;
    const uint64_t compensated =
        LevelSize(l) + LevelDeletionEstimate(l) + adjust[size_t(l)].compensated();
    c[size_t(l)].compensated_fill_factor = double(compensated) / target;
  }
  for (int l = 0; l < kNumLevels; l++) {
    if (l > 0 && l < base_level_) continue;
    CandidateLevelInfo& e = c[size_t(l)];
    if (e.compensated_fill_factor < 1.0) continue;
    // Deletions help decide whether a level qualifies, through the compensated factor, but the
    // score it is ranked by comes from the uncompensated one.
    double score = e.fill_factor;
    double compensated_score = e.compensated_fill_factor;
    if (l < kNumLevels - 1) {
      // A nearly empty next level makes this level urgent, up to 100 × its fill factor.
      const double next = std::max(0.01, c[size_t(e.output_level)].fill_factor);
      score /= next;
      compensated_score /= next;
    }
    // A level 1.5 times full above one 3.0 times full comes out at 0.5 and gets no score: the
    // fuller level below goes first.
    if (compensated_score < 1.0) continue;
    e.score = score;
  }
  // Comes last because the lookup by output_level above needs index and level to match. Equal
  // scores put the shallower level first.
  std::sort(c.begin(), c.end(), [](const CandidateLevelInfo& a, const CandidateLevelInfo& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.level < b.level;
  });
  return c;
}

// Starts from the lower limit and adds the largest of three needs: L0 depth, debt and garbage.
// With limits 1 and 4, a depth of 20 and an l0_compaction_concurrency of 10, depth alone gives 1 +
// 2 = 3.
int CompactionPickerByScore::GetCompactionConcurrency() const {
  const int lower = opts_.concurrency_lower, upper = opts_.concurrency_upper;
  if (lower >= upper) return upper;
  int64_t by_depth = 0;
  if (opts_.l0_compaction_concurrency > 0) {
    by_depth =
        latest_.l0_organizer->MaxDepthAfterOngoingCompactions() / opts_.l0_compaction_concurrency;
  }
  int64_t by_debt = 0;
  if (opts_.compaction_debt_concurrency != 0) {
    by_debt = int64_t(EstimatedCompactionDebt() / opts_.compaction_debt_concurrency);
  }
  int64_t by_garbage = 0;
  const double f = opts_.compaction_garbage_fraction_for_max_concurrency;
  if (f > 0 && db_size_bytes_ > 0) {
    std::vector<const manifest::LevelMetadata*> levels;
    for (const auto& lm : vers_->levels) levels.push_back(&lm);
    const uint64_t garbage = *manifest::PointDeletionBytesSum().MultiLevelAnnotation(levels) +
                             *manifest::RangeDeletionBytesSum().MultiLevelAnnotation(levels);
    const double g = double(garbage) / double(db_size_bytes_);
    by_garbage = int64_t((g / f) * double(upper - lower));
  }
  const int64_t extra = std::max({by_depth, by_debt, by_garbage, int64_t{0}});
  return int(std::min<int64_t>(int64_t(lower) + extra, upper));
}

// Estimates the bytes to be rewritten until each level is back within its target, carrying the
// excess of one level into the next.
uint64_t CompactionPickerByScore::EstimatedCompactionDebt() const {
  const uint64_t l0 = LevelSize(0);
  uint64_t carried = l0;
  uint64_t debt = 0;
  if (l0 != 0 && LevelSize(base_level_) != 0) debt = l0 + LevelSize(base_level_);
  for (int l = base_level_; l < kNumLevels - 1; l++) {
    const uint64_t size = LevelSize(l) + carried;
    const uint64_t target = uint64_t(level_max_bytes_[size_t(l)]);
    if (size > target) {
      carried = size - target;
      const uint64_t next = LevelSize(l + 1);
      // Each carried byte is written once and pulls in its share of the next level. A size of 200
      // with target 100 above a level of 400 adds 100 * (400 / 200 + 1) = 300.
      if (next != 0) debt += uint64_t(double(carried) * (double(next) / double(size) + 1));
    } else {
      carried = 0;
    }
  }
  return debt;
}

CompactionPickerMetrics CompactionPickerByScore::GetMetrics(
    const std::vector<InProgressCompaction>& in_progress) const {
  CompactionPickerMetrics m;
  for (const CandidateLevelInfo& c : CalculateLevelScores(in_progress)) {
    m.levels[size_t(c.level)] = {c.score, c.fill_factor, c.compensated_fill_factor};
  }
  return m;
}

// ---- picking by score

LevelFile PickCompactionSeedFileLinear(const manifest::Version* vers,
                                       const manifest::VirtualBackings* vb,
                                       const PickerOptions& opts, int level, int output_level,
                                       base::SeqNum earliest_snapshot_seq_num,
                                       problemspans::ByLevel* problem_spans) {
  // Looks for the file that rewrites the fewest output bytes per byte of its own. Both levels are
  // walked once in key order and out_it does not go back. The result is empty if each file is
  // busy, blocked or overlaps a busy or blocked output table.
  const base::Compare& cmp = opts.Cmp();
  LevelIterator out_it = vers->levels[size_t(output_level)].Iter();
  TableMetadata* o = out_it.First();
  LevelIterator it = vers->levels[size_t(level)].Iter();
  uint64_t best = UINT64_MAX;
  LevelFile chosen;
  for (TableMetadata* f = it.First(); f != nullptr; f = it.Next()) {
    if (f->IsCompacting()) continue;
    if (problem_spans != nullptr && problem_spans->Overlaps(level, f->UserKeyBounds())) continue;
    // Output tables that end before f also end before the files after it, so they are left behind
    // for good.
    const base::InternalKey f_smallest = f->Smallest(), f_largest = f->Largest();
    while (o != nullptr && SSTableKeyCompare(cmp, o->Largest(), f_smallest) < 0) o = out_it.Next();
    uint64_t overlap = 0;
    bool skip = false;
    while (o != nullptr && SSTableKeyCompare(cmp, o->Smallest(), f_largest) <= 0) {
      overlap += o->size;
      if (o->IsCompacting() ||
          (problem_spans != nullptr && problem_spans->Overlaps(output_level, o->UserKeyBounds()))) {
        // This output table would have to join the compaction, so f cannot be used at all.
        skip = true;
        break;
      }
      if (output_level == kNumLevels - 1 && o->largest_seq_num < earliest_snapshot_seq_num) {
        // Bytes the output table's own range deletions make obsolete are not rewritten. The
        // estimate may exceed what was summed so far; the overlap stops at zero rather than
        // wrapping into the worst ratio.
        const uint64_t est = o->stats.range_deletions_bytes_estimate;
        overlap = overlap > est ? overlap - est : 0;
      }
      // The output table may also overlap the next table of the level.
      if (SSTableKeyCompare(cmp, o->Largest(), f_largest) > 0) break;
      o = out_it.Next();
    }
    if (skip) continue;
    const uint64_t size =
        std::max<uint64_t>(TableCompensatedSize(*f) + ResponsibleForGarbageBytes(vb, *f), 1);
    // Fixed point with 1024 as one: overlap 300 over size 200 gives 1536, or 1.5. On equal ratios
    // the earlier file is kept.
    const uint64_t ratio = overlap * 1024 / size;
    if (ratio < best) {
      best = ratio;
      chosen = it.Take();
    }
  }
  return chosen;
}

std::unique_ptr<PickedCompaction> CompactionPickerByScore::PickAutoScore(
    const CompactionEnv& env) const {
  auto cands = CalculateLevelScores(env.in_progress_compactions);
  for (CandidateLevelInfo& c : cands) {
    // The entries are sorted, so the rest have no positive score either.
    if (c.score <= 0) break;
    if (c.level == kNumLevels - 1) continue;
    std::unique_ptr<PickedTableCompaction> pc;
    if (c.level == 0) {
      pc = PickL0(env, opts_, vers_, latest_.l0_organizer, base_level_);
    } else {
      c.file =
          PickCompactionSeedFile(vers_, latest_.virtual_backings, opts_, c.level, c.output_level,
                                 env.earliest_snapshot_seq_num, env.problem_spans);
      if (!c.file) continue;
      pc = PickAutoLPositive(env, c);
    }
    // A plan that cannot be set up or clashes with a running compaction gives way to the next
    // level.
    if (!pc || InputRangeAlreadyCompacting(opts_.Cmp(), env, *pc)) continue;
    AddScoresToPickedCompactionMetrics(pc.get(), cands);
    pc->score = c.score;
    return pc;
  }
  return nullptr;
}

void CompactionPickerByScore::AddScoresToPickedCompactionMetrics(
    PickedTableCompaction* pc, const std::array<CandidateLevelInfo, kNumLevels>& cands) const {
  std::array<double, kNumLevels> by_level{};
  for (const CandidateLevelInfo& c : cands) by_level[size_t(c.level)] = c.score;
  pc->picker_metrics.scores.assign(pc->inputs.size(), 0);
  size_t pos = 0;
  for (int l = 0; l < kNumLevels && pos < pc->inputs.size(); l++) {
    // cands is in score order and by_level in level order. The walk fills every score only if
    // inputs lists its levels from shallow to deep.
    if (pc->inputs[pos].level == l) pc->picker_metrics.scores[pos++] = by_level[size_t(l)];
  }
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickAutoLPositive(
    const CompactionEnv& env, const CandidateLevelInfo& cand) const {
  if (cand.level == 0) platform::ThrowPanic("varnel: pickAutoLPositive called for L0");
  auto pc = std::make_unique<PickedTableCompaction>(opts_, vers_, latest_.l0_organizer, cand.level,
                                                    std::min(cand.level + 1, kNumLevels - 1),
                                                    base_level_);
  if (pc->OutputLevel().level != cand.output_level) {
    platform::ThrowPanic("varnel: compaction picked unexpected output level");
  }
  pc->StartLevel().files = cand.file.Slice();
  if (!pc->SetupInputs(opts_, env.disk_avail_bytes, 0, env.problem_spans)) return nullptr;
  return PickedTableCompaction::MaybeAddLevel(std::move(pc), opts_, env.disk_avail_bytes);
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickedCompactionFromCandidateFile(
    const TableMetadata* t, const CompactionEnv& env, int start_level, int output_level,
    CompactionKind kind) const {
  if (t == nullptr || t->IsCompacting()) return nullptr;
  LevelSlice inputs;
  // L0 tables may overlap each other, so those sharing t's key range come along. In deeper levels
  // the slice holds t alone and is found by seeking to its start.
  if (start_level == 0) {
    inputs = vers_->Overlaps(0, t->UserKeyBounds());
  } else {
    LevelIterator it = vers_->levels[size_t(start_level)].Iter();
    for (TableMetadata* f = it.SeekGE(opts_.Cmp(), t->Smallest().user_key); f != nullptr;
         f = it.Next()) {
      if (f == t) {
        inputs = it.Take().Slice();
        break;
      }
      if (opts_.Cmp()(f->Smallest().user_key, t->Largest().user_key) > 0) break;
    }
    if (inputs.Empty()) return nullptr;
  }
  auto pc = std::make_unique<PickedTableCompaction>(opts_, vers_, latest_.l0_organizer, start_level,
                                                    output_level, base_level_);
  pc->kind = kind;
  pc->StartLevel().files = inputs;
  // Filled in by hand because the conflict check comes before SetupInputs here.
  pc->bounds = manifest::KeyRange(opts_.Cmp(), {inputs});
  if (InputRangeAlreadyCompacting(opts_.Cmp(), env, *pc)) return nullptr;
  if (!pc->SetupInputs(opts_, env.disk_avail_bytes, 0, env.problem_spans)) return nullptr;
  return pc;
}

// ---- picking without a score

std::unique_ptr<PickedCompaction> CompactionPickerByScore::PickAutoNonScore(
    const CompactionEnv& env) const {
  if (auto pc = PickTombstoneDensityCompaction(env)) return pc;
  if (auto pc = PickElisionOnlyCompaction(env)) return pc;
  if (auto pc = PickBlobFileRewriteCompaction(env)) return pc;
  if (auto pc = PickReadTriggeredCompaction(env)) return pc;
  // Nothing read-triggered was chosen: the next iterator that hands over requests picks.
  if (env.read_compaction_env.reschedule_read_compaction != nullptr) {
    *env.read_compaction_env.reschedule_read_compaction = true;
  }
  if (vers_->stats.marked_for_compaction > 0) {
    if (auto pc = PickRewriteCompaction(env)) return pc;
  }
  return nullptr;
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickTombstoneDensityCompaction(
    const CompactionEnv& env) const {
  const double threshold = opts_.tombstone_dense_compaction_threshold;
  if (threshold <= 0) return nullptr;
  // Holds the nearest non-empty level below l, or the bottom level if there is none. It is updated
  // after l has been looked at, so a file is not compared with its own level.
  int last = kNumLevels - 1;
  const TableMetadata* cand = nullptr;
  int cand_level = -1;
  for (int l = kNumLevels - 2; l >= 0; l--) {
    vers_->levels[size_t(l)].All([&](TableMetadata* f) {
      if (f->IsCompacting() || !f->StatsValid() || f->size == 0 ||
          f->stats.tombstone_dense_blocks_ratio < threshold) {
        return true;
      }
      const uint64_t overlap = vers_->Overlaps(last, f->UserKeyBounds()).AggregateSizeSum();
      // Too much to rewrite for such a file: 10 MB above 500 MB has a ratio of 50 and is passed
      // over.
      if (double(overlap) / double(f->size) > 40.0) return true;
      if (cand == nullptr ||
          f->stats.tombstone_dense_blocks_ratio > cand->stats.tombstone_dense_blocks_ratio) {
        cand = f;
        cand_level = l;
      }
      return true;
    });
    // A deeper level's candidate is preferred over a shallower one's.
    if (cand != nullptr) break;
    if (!vers_->levels[size_t(l)].Empty()) last = l;
  }
  if (cand == nullptr) return nullptr;
  const int out =
      cand_level == 0 ? std::min(base_level_, kNumLevels - 1) : std::min(cand_level + 1, 6);
  return PickedCompactionFromCandidateFile(cand, env, cand_level, out,
                                           CompactionKind::kTombstoneDensity);
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickElisionOnlyCompaction(
    const CompactionEnv& env) const {
  if (opts_.disable_elision_only_compactions) return nullptr;
  const TableMetadata* cand =
      *manifest::ElisionCandidatePicker().LevelAnnotation(vers_->levels[kNumLevels - 1]);
  // Tombstones can go only once each open snapshot is newer than the whole table.
  if (cand == nullptr || cand->largest_seq_num >= env.earliest_snapshot_seq_num) return nullptr;
  return PickedCompactionFromCandidateFile(cand, env, kNumLevels - 1, kNumLevels - 1,
                                           CompactionKind::kElisionOnly);
}

std::unique_ptr<PickedCompaction> CompactionPickerByScore::PickBlobFileRewriteCompaction(
    const CompactionEnv& env) const {
  if (latest_.blob_files == nullptr) return nullptr;
  manifest::BlobRewriteHeuristicStats hs;
  const manifest::AggregateBlobFileStats agg = latest_.blob_files->Stats(&hs);
  if (hs.count_files_eligible == 0 && hs.count_files_too_recent == 0) return nullptr;
  if (opts_.blob_target_garbage_ratio >= 1.0) return nullptr;
  const double garbage =
      double(agg.value_size - agg.referenced_value_size) / double(agg.value_size);
  // With 100 bytes of values and 60 referenced, garbage is 0.4. The negated test also turns away
  // the NaN that 0 / 0 gives when there are no value bytes.
  if (!(garbage > opts_.blob_target_garbage_ratio)) return nullptr;
  for (const InProgressCompaction& c : env.in_progress_compactions) {
    if (c.kind == CompactionKind::kBlobFileRewrite) return nullptr;
  }
  std::optional<manifest::BlobFileMetadata> file = latest_.blob_files->ReplacementCandidate();
  if (!file) return nullptr;
  auto pc = std::make_unique<PickedBlobFileCompaction>();
  pc->vers = vers_;
  pc->file = *file;
  pc->referencing_tables = latest_.blob_files->ReferencingTables(file->file_id);
  return pc;
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickReadTriggeredCompaction(
    const CompactionEnv& env) const {
  const ReadCompactionEnv& r = env.read_compaction_env;
  if (r.flushing || r.read_compactions == nullptr) return nullptr;
  // Remove takes the request off the queue, so one that yields no plan is dropped, not retried.
  while (std::optional<ReadCompaction> rc = r.read_compactions->Remove()) {
    if (auto pc = PickReadTriggeredCompactionHelper(*rc, env)) return pc;
  }
  return nullptr;
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickReadTriggeredCompactionHelper(
    const ReadCompaction& rc, const CompactionEnv& env) const {
  LevelSlice inputs = vers_->Overlaps(rc.level, base::UserKeyBoundsInclusive(rc.start, rc.end));
  bool found = false;
  inputs.All([&](TableMetadata* t) {
    found = t->table_num == rc.table_num;
    return !found;
  });
  // The table was compacted away since the request was queued.
  if (!found) return nullptr;
  const int out = std::min(rc.level == 0 ? base_level_ : rc.level + 1, kNumLevels - 1);
  auto pc = std::make_unique<PickedTableCompaction>(opts_, vers_, latest_.l0_organizer, rc.level,
                                                    out, base_level_);
  pc->StartLevel().files = inputs;
  if (!pc->SetupInputs(opts_, env.disk_avail_bytes, 0, env.problem_spans)) return nullptr;
  if (InputRangeAlreadyCompacting(opts_.Cmp(), env, *pc)) return nullptr;
  pc->kind = CompactionKind::kRead;
  const uint64_t out_size = vers_->Overlaps(pc->OutputLevel().level, pc->bounds).AggregateSizeSum();
  if (out_size > pc->max_read_compaction_bytes) return nullptr;
  // Allows up to 35 bytes of output-level data per input byte: 10 MB of input may meet 350 MB at
  // most.
  if (out_size > 35 * inputs.AggregateSizeSum()) return nullptr;
  return pc;
}

std::unique_ptr<PickedTableCompaction> CompactionPickerByScore::PickRewriteCompaction(
    const CompactionEnv& env) const {
  if (vers_->stats.marked_for_compaction == 0) return nullptr;
  // Deepest level first; a candidate that is busy or cannot be set up lets the next level up try.
  // The table is rewritten within its own level.
  for (int l = kNumLevels - 1; l >= 0; l--) {
    const TableMetadata* cand =
        *manifest::RewriteCandidatePicker().LevelAnnotation(vers_->levels[size_t(l)]);
    if (cand == nullptr) continue;
    if (auto pc = PickedCompactionFromCandidateFile(cand, env, l, l, CompactionKind::kRewrite)) {
      return pc;
    }
  }
  return nullptr;
}

}  // namespace varnel
