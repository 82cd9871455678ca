/*
 * Turns seed tables into a compaction plan, or reports that the plan cannot run now. The manual,
 * download and L0 pickers construct a plan with two inputs, fill the start level's files and call
 * SetupInputs, which finds the overlapping output tables, widens the bounds and may grow the start
 * level under a byte limit. Manual and L0-to-base plans then pass through MaybeAddLevel, where a
 * heuristic may replace them with a three-level clone. These steps share the plan's inputs and
 * bounds, so start files must be set first, and a plan whose setup returned false may be half
 * changed and must be dropped.
 */
#include "varnel/picked_compaction.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/errors/errors.h"
#include "varnel/internal/problemspans/problemspans.h"

namespace varnel {

namespace errors = platform::errors;
using manifest::LevelSlice;
using manifest::TableMetadata;
using manifest::TablePtr;

// ---- kinds

std::string String(CompactionKind k) {
  switch (k) {
    case CompactionKind::kDefault:
      return "default";
    case CompactionKind::kFlush:
      return "flush";
    case CompactionKind::kMove:
      return "move";
    case CompactionKind::kCopy:
      return "copy";
    case CompactionKind::kDeleteOnly:
      return "delete-only";
    case CompactionKind::kElisionOnly:
      return "elision-only";
    case CompactionKind::kRead:
      return "read";
    case CompactionKind::kTombstoneDensity:
      return "tombstone-density";
    case CompactionKind::kRewrite:
      return "rewrite";
    case CompactionKind::kIngestedFlushable:
      return "ingested-flushable";
    case CompactionKind::kBlobFileRewrite:
      return "blob-file-rewrite";
  }
  return "?";
}

// Gives the scheduling entry of each kind that can wait. Flush, delete-only and ingested-flushable
// fall to the default and yield no entry, and WaitingCompaction panics on such a kind unless the
// plan is manual, so a new kind that can wait needs a case here.
std::optional<CompactionOptionalAndPriority> CompactionKindPriority(CompactionKind k) {
  switch (k) {
    case CompactionKind::kMove:
      return CompactionOptionalAndPriority{false, 100};
    case CompactionKind::kCopy:
      return CompactionOptionalAndPriority{false, 90};
    case CompactionKind::kDefault:
      return CompactionOptionalAndPriority{false, 80};
    case CompactionKind::kTombstoneDensity:
      return CompactionOptionalAndPriority{true, 60};
    case CompactionKind::kElisionOnly:
      return CompactionOptionalAndPriority{true, 50};
    case CompactionKind::kBlobFileRewrite:
      return CompactionOptionalAndPriority{true, 40};
    case CompactionKind::kRead:
      return CompactionOptionalAndPriority{true, 30};
    case CompactionKind::kRewrite:
      return CompactionOptionalAndPriority{true, 20};
    default:
      return std::nullopt;
  }
}

// ---- settings

uint64_t PickerOptions::TargetFileSize(int output_level, int base_level) const {
  // L0 output has its own slot, 0, and is answered before the base level is looked at, so an
  // intra-L0 plan works with whatever base level it was given.
  if (output_level == 0) return uint64_t(target_file_sizes[0]);
  if (base_level > output_level) {
    platform::Panicf("invalid base level %d (output level %d)", base_level, output_level);
  }
  // Slot 1 belongs to the base level and each deeper level takes the next slot. With base level 3,
  // output level 3 reads slot 1 and output level 5 reads slot 5 - 3 + 1 = 3.
  return uint64_t(target_file_sizes[size_t(output_level - base_level + 1)]);
}

// Caps the bytes a plan may reach by growing: 25 target files, or an equal share of half the free
// disk if that is less. With 64 MB files and an upper concurrency of 4, the first term is 1600 MB;
// 8192 MB free gives 8192 / 2 / 4 = 1024 MB, which wins. A concurrency below 1 counts as 1, which
// also avoids a division by zero.
uint64_t ExpandedCompactionByteSizeLimit(const PickerOptions& opts, uint64_t target_file_size,
                                         uint64_t disk_avail_bytes) {
  uint64_t limit = 25 * target_file_size;
  uint64_t upper = uint64_t(std::max(opts.concurrency_upper, 1));
  return std::min(limit, (disk_avail_bytes / 2) / upper);
}

std::string WriteAmpHeuristic::String() const {
  return errors::Format("wamp(%.2f, %s)", add_propensity_, allow_l0_ ? "true" : "false");
}

// The returned object is a function-local static: it is shared by all callers, lives until program
// exit and must not be deleted. With propensity 0 a third level has to predict a write
// amplification no higher than the two-level plan's, and plans starting in L0 are not extended.
const MultiLevelHeuristic* DefaultMultiLevelHeuristic() {
  static const WriteAmpHeuristic h(0, false);
  return &h;
}

// ---- records

std::string SublevelInfo::String() const {
  return errors::Format("Sublevel %s; Levels %s", sublevel.String().c_str(),
                        slice.String().c_str());
}

std::string CompactionLevel::String() const {
  return errors::Format("Level %d, Files %s", level, files.String().c_str());
}

std::string InProgressCompaction::String() const {
  std::string s;
  int largest_input = -1;
  for (size_t i = 0; i < inputs.size(); i++) {
    if (i > 0) s += " -> ";
    s += errors::Format("L%d", inputs[i].level);
    largest_input = std::max(largest_input, inputs[i].level);
    inputs[i].files.All([&](TableMetadata* t) {
      s += " " + base::String(t->table_num);
      return true;
    });
  }
  // The output level is normally the last input and is already printed by the loop. It is appended
  // when it differs from the deepest input, or when there is a single input: one table rewritten
  // within L6 prints as "L6 000012 -> L6".
  if (output_level != largest_input || inputs.size() == 1) {
    s += errors::Format(" -> L%d", output_level);
  }
  return s;
}

// ---- read-triggered requests

void ReadCompactionQueue::Add(ReadCompaction rc, const base::Compare& cmp) {
  const int n = size_;
  for (int i = 0; i < n; i++) {
    const ReadCompaction* left = &*queue_[size_t(i)];
    const ReadCompaction* right = &rc;
    // Once the pair is ordered by start, one comparison decides the overlap: the later start must
    // not lie past the earlier end. For a queued [c, f] and a new [a, c], left becomes [a, c], and
    // c <= c counts as overlap because both ends are included.
    if (cmp(left->start, right->start) > 0) std::swap(left, right);
    if (cmp(right->start, left->end) <= 0) {
      queue_[size_t(i)].reset();
      size_--;
    }
  }
  ShiftLeft();
  if (size_ == kCapacity) {
    for (int i = 0; i + 1 < kCapacity; i++) queue_[size_t(i)] = std::move(queue_[size_t(i + 1)]);
    queue_[kCapacity - 1] = std::move(rc);
  } else {
    queue_[size_t(size_)] = std::move(rc);
    size_++;
  }
}

// Moves the filled slots to the front and keeps their order, so that slots 0 to size_ - 1 are the
// filled ones, oldest first. It leaves size_ alone; callers adjust the count themselves.
void ReadCompactionQueue::ShiftLeft() {
  size_t w = 0;
  for (size_t r = 0; r < queue_.size(); r++) {
    if (!queue_[r]) continue;
    if (r != w) {
      queue_[w] = std::move(queue_[r]);
      queue_[r].reset();
    }
    w++;
  }
}

// Goes through Add, so a newer request displaces the older ones it overlaps. Combining a full
// queue with two disjoint newer requests pushes out its two oldest.
void ReadCompactionQueue::Combine(const ReadCompactionQueue& newer, const base::Compare& cmp) {
  for (int i = 0; i < newer.size_; i++) Add(*newer.queue_[size_t(i)], cmp);
}

std::optional<ReadCompaction> ReadCompactionQueue::Remove() {
  if (size_ == 0) return std::nullopt;
  std::optional<ReadCompaction> rc = std::move(queue_[0]);
  queue_[0].reset();
  ShiftLeft();
  size_--;
  return rc;
}

// ---- plans

PickedTableCompaction::PickedTableCompaction(const PickerOptions& opts, const manifest::Version* v,
                                             const manifest::L0Organizer* l0, int start_level,
                                             int output_level, int base)
    : base_level(base), version(v), l0_organizer(l0) {
  // Both checks come before TargetFileSize, which subtracts the base level to find its slot and
  // would otherwise work from a meaningless base.
  if (output_level > 0 && base == 0) platform::ThrowPanic("base level cannot be 0");
  if (start_level > 0 && start_level < base) {
    platform::Panicf("invalid compaction: start level %d should not be empty (base level %d)",
                     start_level, base);
  }
  max_output_file_size = opts.TargetFileSize(output_level, base);
  max_overlap_bytes = 10 * max_output_file_size;
  max_read_compaction_bytes = 10 * max_output_file_size;
  // Two inputs exist even when start and output are the same level, as in intra-L0 and download
  // plans. The second then stays without files, and OutputLevel() still names the level written.
  inputs.resize(2);
  inputs[0].level = start_level;
  inputs[1].level = output_level;
}

// An empty slice passes. The callback returns ok, so the walk stops at the first table that is
// compacting or lies in a problem span. A null problem_spans skips only the span test.
bool CanCompactTables(const LevelSlice& tables, int level, problemspans::ByLevel* problem_spans) {
  bool ok = true;
  tables.All([&](TableMetadata* t) {
    if (t->IsCompacting() ||
        (problem_spans != nullptr && problem_spans->Overlaps(level, t->UserKeyBounds()))) {
      ok = false;
    }
    return ok;
  });
  return ok;
}

std::vector<SublevelInfo> GenerateSublevelInfo(const base::Compare& cmp, const LevelSlice& tables) {
  std::map<int64_t, std::vector<TablePtr>> by_sublevel;
  manifest::LevelIterator it = tables.Iter();
  for (TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
    // The iterator yields raw pointers, while the new slices are built from TablePtr values, so
    // the pointer is taken from the underlying tree iterator. The ordered map is what makes the
    // sub-levels come out ascending.
    by_sublevel[t->sub_level].push_back(it.tree_iter().Cur());
  }
  std::vector<SublevelInfo> out;
  out.reserve(by_sublevel.size());
  for (const auto& [n, group] : by_sublevel) {
    manifest::Layer layer = manifest::L0Sublevel(int(std::min<int64_t>(n, INT32_MAX)));
    out.push_back(SublevelInfo{manifest::NewLevelSliceKeySorted(cmp, group), layer});
  }
  return out;
}

bool PickedTableCompaction::SetupInputs(const PickerOptions& opts, uint64_t disk_avail_bytes,
                                        size_t start_index, problemspans::ByLevel* problem_spans) {
  const base::Compare& cmp = opts.Cmp();
  CompactionLevel& start = inputs[start_index];
  // Checked before anything is changed. Later failures return with bounds and output files already
  // updated, so the caller has to discard the plan.
  if (!CanCompactTables(start.files, start.level, problem_spans)) return false;
  bounds = manifest::ExtendKeyRange(cmp, bounds, {start.files});
  CompactionLevel& out = OutputLevel();
  // A plan that stays within one level needs no output search and must not grow here: a download
  // compaction has to keep its single table, and an intra-L0 plan keeps the picker's choice.
  if (start.level != out.level) {
    out.files = version->Overlaps(out.level, bounds);
    if (!CanCompactTables(out.files, out.level, problem_spans)) return false;
    // The output tables may reach past the start tables. Start [d, f] over an output table [b, h]
    // gives bounds [b, h], and this wider range is what Grow uses to look for more start tables.
    bounds = manifest::ExtendKeyRange(cmp, bounds, {out.files});
    const uint64_t max_expanded = ExpandedCompactionByteSizeLimit(
        opts, opts.TargetFileSize(out.level, base_level), disk_avail_bytes);
    // L0 tables can overlap each other, so an L0 candidate is grown through the organizer, which
    // works on its sub-levels. The result is ignored because a refused growth leaves a smaller
    // plan, not a failed one. GrowL0ForBase widens bounds itself, whereas after Grow the caller
    // does it.
    if (lcf && start.level == 0) {
      (void)GrowL0ForBase(cmp, max_expanded);
    } else if (Grow(cmp, bounds, max_expanded, start_index, problem_spans)) {
      bounds = manifest::ExtendKeyRange(cmp, bounds, {start.files});
    }
  }
  // Computed last, because growth may have replaced the start level's files.
  if (start.level == 0) start.l0_sublevel_info = GenerateSublevelInfo(cmp, start.files);
  return true;
}

// Adds start tables that fit within the bounds already being compacted, provided this draws in no
// further output table. Nothing is assigned until every test has passed, so false leaves the plan
// as it was. The caller must extend bounds after true.
bool PickedTableCompaction::Grow(const base::Compare& cmp, const base::UserKeyBounds& b,
                                 uint64_t max_expanded_bytes, size_t start_index,
                                 problemspans::ByLevel* problem_spans) {
  CompactionLevel& start = inputs[start_index];
  const CompactionLevel& out = OutputLevel();
  // Start tables with nothing beneath them can still move down without a rewrite.
  if (out.files.Empty()) return false;
  LevelSlice expanded = version->Overlaps(start.level, b);
  if (!CanCompactTables(expanded, start.level, problem_spans) ||
      expanded.Len() <= start.files.Len()) {
    return false;
  }
  // Growth must stay strictly below the limit; reaching it exactly is refused.
  if (expanded.AggregateSizeSum() + out.files.AggregateSizeSum() >= max_expanded_bytes) {
    return false;
  }
  base::UserKeyBounds new_bounds = manifest::KeyRange(cmp, {expanded, out.files});
  LevelSlice out_again = version->Overlaps(out.level, new_bounds);
  // The new bounds cover all current output tables, so the second lookup can only return the same
  // set or a larger one, and comparing lengths is enough. If an added start table reaches past
  // output tables A and B into C, the lookup finds 3 instead of 2 and growth is refused.
  if (out_again.Len() != out.files.Len() ||
      !CanCompactTables(out_again, out.level, problem_spans)) {
    return false;
  }
  start.files = expanded;
  return true;
}

// Widens an L0 candidate into the gap between the output tables on either side of the plan, so the
// added L0 tables need no more output tables. An invalid key stands for a side with no neighbour.
bool PickedTableCompaction::GrowL0ForBase(const base::Compare& cmp, uint64_t max_expanded_bytes) {
  base::InternalKey smallest_base = base::kInvalidInternalKey;
  base::InternalKey largest_base = base::kInvalidInternalKey;
  const CompactionLevel& out = OutputLevel();
  // With no output tables there is no slice to step out of, so the neighbours are found by seeking
  // from the plan's bounds. Otherwise the first and last output tables are the starting points,
  // and one step outward from each gives the neighbour.
  if (out.files.Empty()) {
    manifest::LevelIterator it = version->levels[size_t(out.level)].Iter();
    if (TableMetadata* t = it.SeekLT(cmp, bounds.start.value_or(std::string_view()))) {
      smallest_base = t->Largest();
    }
    it = version->levels[size_t(out.level)].Iter();
    if (TableMetadata* t = it.SeekGE(cmp, bounds.end.key.value_or(std::string_view()))) {
      largest_base = t->Smallest();
    }
  } else {
    (void)out.files.Reslice([&](manifest::LevelIterator& first, manifest::LevelIterator& last) {
      if (TableMetadata* t = first.Prev()) smallest_base = t->Largest();
      if (TableMetadata* t = last.Next()) largest_base = t->Smallest();
    });
  }
  // The organizer extends the candidate in place, and the size is known only afterwards, so a copy
  // is kept to restore if the grown candidate reaches the limit.
  manifest::L0CompactionFiles saved = lcf->Clone();
  if (!l0_organizer->ExtendL0ForBaseCompactionTo(smallest_base, largest_base, &*lcf)) {
    return false;
  }
  std::vector<TablePtr> kept;
  uint64_t size = 0;
  // files_included is indexed by l0_index. Walking the whole level and keeping the marked tables
  // collects them in the level's own order and adds up their size in the same pass.
  version->levels[0].tree().All([&](const TablePtr& t) {
    size_t i = size_t(t->l0_index);
    if (i < lcf->files_included.size() && lcf->files_included[i]) {
      kept.push_back(t);
      size += t->size;
    }
    return true;
  });
  if (size + out.files.AggregateSizeSum() >= max_expanded_bytes) {
    *lcf = std::move(saved);
    return false;
  }
  StartLevel().files = manifest::NewLevelSliceSeqSorted(kept);
  bounds = manifest::ExtendKeyRange(cmp, bounds, {StartLevel().files, out.files});
  return true;
}

varnel::WaitingCompaction PickedTableCompaction::WaitingCompaction() const {
  // Tested before the kind, so a manual plan uses the manual priority and is not optional,
  // whatever its kind says.
  if (manual_id != 0) return {false, kManualCompactionPriority, score};
  std::optional<CompactionOptionalAndPriority> e = CompactionKindPriority(kind);
  if (!e) platform::Panicf("unexpected compactionKind %s", varnel::String(kind).c_str());
  return {e->optional, e->priority, score};
}

namespace {

uint64_t SizeOf(const CompactionLevel& l) { return l.files.AggregateSizeSum(); }

}  // namespace

// Bytes of all inputs divided by the bytes above the output level. Inputs of 100 and 300 give 400
// / 100 = 4; with a third level of 600 it is 1000 / 400 = 2.5, since the middle level now counts
// as data moved down.
double PickedTableCompaction::PredictedWriteAmp() const {
  uint64_t all = 0, above_output = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    all += SizeOf(inputs[i]);
    if (i + 1 < inputs.size()) above_output += SizeOf(inputs[i]);
  }
  return double(all) / double(above_output);
}

// Output bytes per byte moved into them: 300 under 100 gives 3, and 600 under 100 + 300 gives 1.5.
// If the levels above hold no bytes the result is infinity or NaN, not a trap.
double PickedTableCompaction::OverlappingRatio() const {
  uint64_t above_output = 0;
  for (size_t i = 0; i + 1 < inputs.size(); i++) above_output += SizeOf(inputs[i]);
  return double(SizeOf(inputs.back())) / double(above_output);
}

std::unique_ptr<PickedTableCompaction> PickedTableCompaction::Clone() const {
  auto c = std::unique_ptr<PickedTableCompaction>(new PickedTableCompaction(*this));
  c->manual_id = 0;
  // The member-wise copy still views the source's key bytes. Copying them into the clone's own
  // storage lets the clone outlive the source, which Pick destroys when it chooses the three-level
  // plan.
  c->bounds = bounds.Clone(&c->bounds_storage_);
  for (size_t i = 0; i < inputs.size(); i++) c->inputs[i] = inputs[i].Clone();
  // CompactionLevel::Clone drops the sub-level details, so the start level's are put back. A
  // multi-level setup works from input 1 and would not generate them again.
  c->StartLevel().l0_sublevel_info = StartLevel().l0_sublevel_info;
  return c;
}

std::unique_ptr<PickedTableCompaction> PickedTableCompaction::MaybeAddLevel(
    std::unique_ptr<PickedTableCompaction> pc, const PickerOptions& opts,
    uint64_t disk_avail_bytes) {
  // Recorded ahead of every return and before Pick clones the plan, so whichever plan comes out
  // carries the two-level ratio.
  pc->picker_metrics.single_level_overlapping_ratio = pc->OverlappingRatio();
  if (pc->OutputLevel().level == manifest::kNumLevels - 1) return pc;
  const MultiLevelHeuristic* h = opts.multi_level_heuristic;
  if (h == nullptr || (!h->AllowL0() && pc->StartLevel().level == 0)) return pc;
  const uint64_t limit = ExpandedCompactionByteSizeLimit(
      opts, opts.TargetFileSize(pc->OutputLevel().level, pc->base_level), disk_avail_bytes);
  uint64_t size = 0;
  for (const CompactionLevel& l : pc->inputs) size += SizeOf(l);
  // The two-level plan is measured first: if it already exceeds the limit, a third level could
  // only make it larger, and the clone and its lookups are saved.
  if (size > limit) return pc;
  return h->Pick(std::move(pc), opts, disk_avail_bytes);
}

// Appending a level turns the former output level into the middle one, and setup then runs from
// index 1 to find what the middle tables overlap below. The new level number is read before
// push_back because OutputLevel() means the last input. The plan's bounds already cover the start
// level and are only extended.
bool PickedTableCompaction::SetupMultiLevelCandidate(const PickerOptions& opts,
                                                     uint64_t disk_avail_bytes) {
  CompactionLevel added;
  added.level = OutputLevel().level + 1;
  inputs.push_back(std::move(added));
  return SetupInputs(opts, disk_avail_bytes, 1, nullptr);
}

// Tries the third level on a clone, so the original is intact whenever the attempt fails or is too
// large. With write amplification 4 for two levels and 2.5 for three, the clone wins at propensity
// 0; equal values also favour it. A propensity of 0.5 would accept up to 4.5.
std::unique_ptr<PickedTableCompaction> WriteAmpHeuristic::Pick(
    std::unique_ptr<PickedTableCompaction> pc, const PickerOptions& opts,
    uint64_t disk_avail_bytes) const {
  std::unique_ptr<PickedTableCompaction> multi = pc->Clone();
  if (!multi->SetupMultiLevelCandidate(opts, disk_avail_bytes)) return pc;
  const uint64_t limit = ExpandedCompactionByteSizeLimit(
      opts, opts.TargetFileSize(multi->OutputLevel().level, multi->base_level), disk_avail_bytes);
  uint64_t size = 0;
  for (const CompactionLevel& l : multi->inputs) size += SizeOf(l);
  if (size >= limit) return pc;
  // Taken now because multi may be moved from just below. It is stored on the chosen plan even
  // when the two-level one wins.
  const double ratio = multi->OverlappingRatio();
  // A comparison with NaN (0/0) is false and keeps the two-level plan.
  std::unique_ptr<PickedTableCompaction> chosen =
      multi->PredictedWriteAmp() <= pc->PredictedWriteAmp() + add_propensity_ ? std::move(multi)
                                                                              : std::move(pc);
  chosen->picker_metrics.multi_level_overlapping_ratio = ratio;
  return chosen;
}

std::string PickedTableCompaction::String() const {
  const int out = OutputLevel().level;
  if (out > 0 && base_level == 0) platform::ThrowPanic("base level cannot be 0");
  // The same slot number that TargetFileSize uses: 0 for L0, 1 for the base level, and 3 for
  // output level 5 with base level 3.
  const int adjusted = out == 0 ? 0 : out - base_level + 1;
  std::string in;
  for (size_t i = 0; i < inputs.size(); i++) in += (i ? " " : "") + inputs[i].String();
  std::string sub;
  for (size_t i = 0; i < StartLevel().l0_sublevel_info.size(); i++) {
    sub += (i ? " " : "") + StartLevel().l0_sublevel_info[i].String();
  }
  return errors::Format(
      "Score=%f, Kind=%s, AdjustedOutputLevel=%d, maxOutputFileSize=%llu, "
      "maxReadCompactionBytes=%llu, bounds=%s, version=%s, inputs=[%s], startlevel=%s, "
      "outputLevel=%s, l0SublevelInfo=[%s], lcf=%s",
      score, varnel::String(kind).c_str(), adjusted, (unsigned long long)max_output_file_size,
      (unsigned long long)max_read_compaction_bytes, bounds.String().c_str(),
      version->String().c_str(), in.c_str(), StartLevel().String().c_str(),
      OutputLevel().String().c_str(), sub.c_str(), lcf ? lcf->String().c_str() : "<nil>");
}

// ---- conflicts

bool InputRangeAlreadyCompacting(const base::Compare& cmp, const CompactionEnv& env,
                                 const PickedTableCompaction& pc) {
  for (const CompactionLevel& l : pc.inputs) {
    if (!CanCompactTables(l.files, l.level, nullptr)) return true;
  }
  // L0 output is exempt from the range test below, as tables in L0 may overlap each other.
  if (pc.inputs.size() < 2 || pc.OutputLevel().level == 0) return false;
  for (const InProgressCompaction& c : env.in_progress_compactions) {
    // The tables a running compaction will write are not in this version, so marks on existing
    // tables cannot reveal them. Comparing bounds keeps two compactions from writing overlapping
    // ranges into one level.
    if (c.output_level == pc.OutputLevel().level && c.bounds.Overlaps(cmp, pc.bounds)) return true;
  }
  return false;
}

bool ConflictsWithInProgress(const ManualCompaction& manual, int output_level,
                             const std::vector<InProgressCompaction>& in_progress,
                             const base::Compare& cmp) {
  // True when the level is one the manual request reads or writes and the key ranges meet, ends
  // included. A request for [c, m] touches [m, p], because m <= m.
  auto touches = [&](int level, std::string_view smallest, std::string_view largest) {
    return (level == manual.level || level == output_level) && cmp(manual.start, largest) <= 0 &&
           cmp(smallest, manual.end) <= 0;
  };
  for (const InProgressCompaction& c : in_progress) {
    // The end of a running compaction's bounds counts as included, whatever its kind.
    if (touches(c.output_level, c.bounds.start.value_or(std::string_view()),
                c.bounds.end.key.value_or(std::string_view()))) {
      return true;
    }
    for (const CompactionLevel& l : c.inputs) {
      // Without tables there is no first or last one to take keys from.
      if (l.files.Empty()) continue;
      manifest::LevelIterator it = l.files.Iter();
      std::string_view smallest = it.First()->Smallest().user_key;
      std::string_view largest = it.Last()->Largest().user_key;
      if (touches(l.level, smallest, largest)) return true;
    }
  }
  return false;
}

// ---- manual and download picks

ManualPick NewPickedManualCompaction(const manifest::Version* version,
                                     const manifest::L0Organizer* l0_organizer,
                                     const PickerOptions& opts, const CompactionEnv& env,
                                     int base_level, ManualCompaction* manual) {
  const base::Compare& cmp = opts.Cmp();
  int expected_output = base_level;
  if (manual->level > 0) {
    // The base level moved below the requested level since it was queued: nothing is there.
    if (manual->level < base_level) return {};
    expected_output = manual->level + 1;
  }
  // Asked before any table lookup: a running compaction may still be moving tables into or out of
  // the range, so an empty overlap found now would not prove that the request is finished.
  if (ConflictsWithInProgress(*manual, expected_output, env.in_progress_compactions, cmp)) {
    return {nullptr, true};
  }
  int output_level = manual->level == 0 ? base_level : manual->level + 1;
  output_level = std::min(output_level, manifest::kNumLevels - 1);
  auto pc = std::make_unique<PickedTableCompaction>(opts, version, l0_organizer, manual->level,
                                                    output_level, base_level);
  pc->manual_id = manual->id;
  manual->output_level = output_level;
  pc->StartLevel().files =
      version->Overlaps(manual->level, base::UserKeyBoundsInclusive(manual->start, manual->end));
  if (pc->StartLevel().files.Empty()) return {};
  if (!pc->SetupInputs(opts, env.disk_avail_bytes, 0, nullptr)) return {nullptr, true};
  pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), opts, env.disk_avail_bytes);
  if (!pc) return {};
  // An extended plan still serves the request: its outcome must reach the waiting caller, or a
  // plan that keeps failing is picked again at once for ever.
  pc->manual_id = manual->id;
  // A plan with three inputs writes one level deeper than requested, which is allowed; a two-input
  // plan has to write exactly the expected level.
  if (pc->OutputLevel().level != expected_output && pc->inputs.size() < 3) {
    platform::ThrowPanic("varnel: compaction picked unexpected output level");
  }
  if (InputRangeAlreadyCompacting(cmp, env, *pc)) return {nullptr, true};
  return {std::move(pc), false};
}

std::unique_ptr<PickedTableCompaction> PickDownloadCompaction(
    const manifest::Version* version, const manifest::L0Organizer* l0_organizer,
    const PickerOptions& opts, const CompactionEnv& env, int base_level, CompactionKind kind,
    int level, const TablePtr& table) {
  // Null means the table cannot be compacted at present. The kind is checked only after this, so
  // an invalid kind panics only for a table that is not compacting.
  if (table->IsCompacting()) return nullptr;
  if (kind != CompactionKind::kCopy && kind != CompactionKind::kRewrite) {
    platform::ThrowPanic("invalid download/rewrite compaction kind");
  }
  auto pc = std::make_unique<PickedTableCompaction>(opts, version, l0_organizer, level, level,
                                                    base_level);
  pc->kind = kind;
  pc->StartLevel().files = manifest::NewLevelSliceKeySorted(opts.Cmp(), {table});
  if (!pc->SetupInputs(opts, env.disk_avail_bytes, 0, nullptr)) return nullptr;
  if (pc->OutputLevel().level != level) {
    platform::ThrowPanic("varnel: download compaction picked unexpected output level");
  }
  // SetupInputs looks at the table's own mark; this also catches a running compaction that writes
  // an overlapping range into the same level below L0.
  if (InputRangeAlreadyCompacting(opts.Cmp(), env, *pc)) return nullptr;
  return pc;
}

// ---- L0

namespace {

std::unique_ptr<PickedTableCompaction> NewPickedCompactionFromL0(
    manifest::L0CompactionFiles lcf, const PickerOptions& opts, const manifest::Version* version,
    const manifest::L0Organizer* l0_organizer, int base_level, bool is_base) {
  auto pc = std::make_unique<PickedTableCompaction>(opts, version, l0_organizer, 0,
                                                    is_base ? base_level : 0, base_level);
  std::vector<TablePtr> files;
  files.reserve(lcf.files.size());
  // The candidate lists raw pointers, so each owning TablePtr is fetched through its L0 index.
  // This loop must finish before lcf is moved into the plan.
  for (TableMetadata* t : lcf.files) files.push_back(l0_organizer->sublevels().Table(t->l0_index));
  pc->StartLevel().files = manifest::NewLevelSliceSeqSorted(files);
  pc->lcf = std::move(lcf);
  return pc;
}

}  // namespace

std::unique_ptr<PickedTableCompaction> PickL0(const CompactionEnv& env, const PickerOptions& opts,
                                              const manifest::Version* version,
                                              const manifest::L0Organizer* l0_organizer,
                                              int base_level) {
  std::optional<manifest::L0CompactionFiles> lcf = l0_organizer->PickBaseCompaction(
      opts.logger, 1, version->levels[size_t(base_level)].Slice(), base_level, env.problem_spans);
  if (lcf) {
    auto pc =
        NewPickedCompactionFromL0(std::move(*lcf), opts, version, l0_organizer, base_level, true);
    // A base candidate that fails setup is dropped, and control falls through to the intra-L0
    // attempt, so blocked base-level tables do not rule out work within L0.
    if (pc->SetupInputs(opts, env.disk_avail_bytes, 0, env.problem_spans)) {
      if (pc->StartLevel().files.Empty()) {
        opts.logger->Errorf(
            "%s", platform::errors::AssertionFailedf("empty compaction chosen").Message().c_str());
      }
      return PickedTableCompaction::MaybeAddLevel(std::move(pc), opts, env.disk_avail_bytes);
    }
  }
  lcf = l0_organizer->PickIntraL0Compaction(env.earliest_unflushed_seq_num, 4, env.problem_spans);
  if (!lcf) return nullptr;
  auto pc =
      NewPickedCompactionFromL0(std::move(*lcf), opts, version, l0_organizer, base_level, false);
  if (!pc->SetupInputs(opts, env.disk_avail_bytes, 0, env.problem_spans)) return nullptr;
  if (pc->StartLevel().files.Empty()) opts.logger->Fatalf("empty compaction chosen");
  // An intra-L0 compaction of one table gains nothing.
  if (pc->StartLevel().files.Len() < 2) return nullptr;
  // Sets bounds to exactly the key range of the chosen tables, the only data an intra-L0 plan
  // reads.
  pc->bounds = manifest::KeyRange(opts.Cmp(), {pc->StartLevel().files});
  return pc;
}

}  // namespace varnel
