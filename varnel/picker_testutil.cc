/*
 * Turns a text drawing of an LSM tree into a version with table metadata, statistics and an L0
 * organizer, and renders pickers and plans as short text that tests can compare. The constructor
 * parses every line first, then builds the version's levels, then the organizer, which needs the
 * finished L0 level. The table objects are shared with the version, so a state set through the
 * fixture is visible to plans, but the organizer must be refreshed after such a change. Malformed
 * table lines and unknown attributes or table numbers panic.
 */
#include "varnel/picker_testutil.h"

#include <cstdlib>
#include <sstream>

#include "platform/errors/errors.h"

namespace varnel::testutil {

namespace errors = platform::errors;
using manifest::TableMetadata;
using manifest::TablePtr;

namespace {

// Reads a number with an optional binary suffix: 10M gives 10485760. Parsing as a floating-point
// number also allows fractions, so 1.5K gives 1536. Empty text throws from std::stod.
uint64_t ParseSize(std::string_view v) {
  uint64_t mult = 1;
  // The zero character stands in for empty text, since back() on an empty view is undefined.
  switch (v.empty() ? '\0' : v.back()) {
    case 'K':
      mult = uint64_t{1} << 10;
      break;
    case 'M':
      mult = uint64_t{1} << 20;
      break;
    case 'G':
      mult = uint64_t{1} << 30;
      break;
  }
  if (mult != 1) v.remove_suffix(1);
  return uint64_t(std::stod(std::string(v)) * double(mult));
}

// Cuts at the first c only. Without one, the second half is empty, which lets a bare word such as
// "compacting" pass as a key without a value. Both halves point into the argument's text.
std::pair<std::string_view, std::string_view> Split(std::string_view s, char c) {
  size_t i = s.find(c);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

}  // namespace

// A level header such as L5 applies to the table lines after it. A table line such as "4: a-c)
// seq=3-7 size=2M" gives number, key range and attributes; a closing parenthesis makes the end key
// exclusive.
PickerFixture::PickerFixture(std::string_view text) {
  const base::Compare& cmp = opts.Cmp();
  std::vector<std::vector<TablePtr>> levels(manifest::kNumLevels);
  // Stays negative until the first header, so that a table line before any header panics.
  int level = -1;
  int64_t marked = 0;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    if (!(words >> w)) continue;
    if (w[0] == 'L' && w.find(':') == std::string::npos) {
      level = std::stoi(w.substr(1));
      continue;
    }
    if (level < 0 || w.back() != ':') platform::ThrowPanic("bad fixture line: " + line);
    auto t = std::make_shared<TableMetadata>();
    // std::stoi stops at the colon, so "12:" gives 12.
    const int num = std::stoi(w);
    t->table_num = base::TableNum(num);
    t->size = 1 << 20;
    // By default a table's sequence number is its own number, so higher-numbered tables are newer.
    // Tests of L0 stacking and of flushed tables count on this.
    base::SeqNum s0 = base::SeqNum(num), s1 = base::SeqNum(num);
    std::string range;
    words >> range;
    std::string a(Split(range, '-').first), b(Split(range, '-').second);
    bool sentinel = !b.empty() && b.back() == ')';
    if (sentinel) b.pop_back();
    while (words >> w) {
      auto [k, v] = Split(w, '=');
      if (k == "size") {
        t->size = ParseSize(v);
      } else if (k == "seq") {
        auto [x, y] = Split(v, '-');
        s0 = std::stoull(std::string(x));
        // A single value such as seq=5 sets both ends of the range to 5.
        s1 = y.empty() ? s0 : std::stoull(std::string(y));
      } else if (k == "compacting") {
        t->compaction_state = manifest::CompactionState::kCompacting;
      } else if (k == "marked") {
        t->marked_for_compaction = true;
        marked++;
      } else if (k == "entries") {
        t->stats.num_entries = std::stoull(std::string(v));
        // One statistic is enough to mark the whole set valid, with the others left at their
        // defaults. Tables without such attributes are not marked here.
        t->StatsMarkValid();
      } else if (k == "dels") {
        t->stats.num_deletions = std::stoull(std::string(v));
        t->StatsMarkValid();
      } else if (k == "point-del-est") {
        t->stats.point_deletions_bytes_estimate = ParseSize(v);
        t->StatsMarkValid();
      } else if (k == "range-del-est") {
        t->stats.range_deletions_bytes_estimate = ParseSize(v);
        t->StatsMarkValid();
      } else if (k == "tombstone-dense") {
        t->stats.tombstone_dense_blocks_ratio = std::stod(std::string(v));
        t->StatsMarkValid();
      } else {
        platform::ThrowPanic("bad fixture attribute: " + w);
      }
    }
    t->smallest_seq_num = s0;
    t->largest_seq_num = t->largest_seq_num_absolute = s1;
    // Key bytes must outlive the metadata's views: ExtendPointKeyBounds copies them.
    t->ExtendPointKeyBounds(
        cmp, base::MakeInternalKey(a, s1, base::InternalKeyKind::kSet),
        sentinel ? base::MakeExclusiveSentinelKey(base::InternalKeyKind::kRangeDelete, b)
                 : base::MakeInternalKey(b, s0, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    levels[size_t(level)].push_back(t);
    // The number is the lookup key and must be unique in the text: with a duplicate, Ptr would
    // find the first table while level_of_ kept the last level.
    tables_.push_back(t);
    level_of_[num] = level;
  }
  version_ = manifest::NewInitialVersion(opts.comparer);
  // Levels without tables are built too, so code can visit every level.
  for (int l = 0; l < manifest::kNumLevels; l++) {
    version_->levels[size_t(l)] = manifest::LevelMetadata::Make(cmp, l, levels[size_t(l)]);
  }
  version_->stats.marked_for_compaction = marked;
  l0_ = std::make_unique<manifest::L0Organizer>(*opts.comparer, 0);
  // The organizer is given the same tables as the version's L0, and that level must exist by now
  // because the update reads it.
  auto u = l0_->PrepareUpdate(levels[0], 0, version_->levels[0]);
  if (!u) platform::ThrowPanic(u.error().Message());
  l0_->PerformUpdate(std::move(*u), version_.get());
  // Comes after the tables are in place, so tables marked as compacting in the text are counted
  // from the start.
  l0_->InitCompactingFileInfo({});
}

// Gives back the levels' references to their tables. Files that become obsolete are ignored, as
// the fixture creates only metadata.
PickerFixture::~PickerFixture() {
  for (auto& lm : version_->levels) lm.Release(manifest::IgnoreObsoleteFiles());
}

TableMetadata* PickerFixture::operator[](int num) const { return Ptr(num).get(); }

// An unknown number panics, so a typing error in a test shows at once and not as a null table.
TablePtr PickerFixture::Ptr(int num) const {
  for (const TablePtr& t : tables_) {
    if (int(t->table_num) == num) return t;
  }
  platform::ThrowPanic(errors::Format("no table %d", num));
}

void PickerFixture::SetCompacting(std::initializer_list<int> nums, bool compacting) {
  for (int n : nums) {
    (*this)[n]->compaction_state = compacting ? manifest::CompactionState::kCompacting
                                              : manifest::CompactionState::kNotCompacting;
  }
  // The organizer keeps its own view of compacting L0 tables, so it is rebuilt after each change
  // of state.
  l0_->InitCompactingFileInfo({});
}

// Uses the options and running compactions as they stand at the call, so a test must set them
// first.
CompactionPickerByScore PickerFixture::Picker() const {
  return CompactionPickerByScore(opts, version_.get(), LatestVersionState{l0_.get()},
                                 env.in_progress_compactions);
}

// Only describes a running compaction: the tables are not marked, which takes a separate
// SetCompacting call. At least one start table is required, since the first one gives the start
// level.
InProgressCompaction PickerFixture::Running(std::initializer_list<int> start_tables,
                                            int output_level,
                                            std::initializer_list<int> output_tables) const {
  InProgressCompaction c;
  c.output_level = output_level;
  std::vector<TablePtr> s, o;
  for (int n : start_tables) s.push_back(Ptr(n));
  for (int n : output_tables) o.push_back(Ptr(n));
  const int start_level = LevelOf(*start_tables.begin());
  c.inputs.push_back({start_level,
                      start_level == 0 ? manifest::NewLevelSliceSeqSorted(s)
                                       : manifest::NewLevelSliceKeySorted(opts.Cmp(), s),
                      {}});
  // Added even when there are no output tables, so inputs[1] exists for the bounds below.
  c.inputs.push_back({output_level, manifest::NewLevelSliceKeySorted(opts.Cmp(), o), {}});
  c.bounds = manifest::KeyRange(opts.Cmp(), {c.inputs[0].files, c.inputs[1].files});
  return c;
}

std::string LevelTargets(const CompactionPickerByScore& p) {
  std::string s = errors::Format("base=%d", p.GetBaseLevel());
  for (int l = 0; l < manifest::kNumLevels; l++) {
    // INT64_MAX marks a level without a target, and such levels are left out of the text.
    if (p.LevelMaxBytes()[size_t(l)] == INT64_MAX) continue;
    s += errors::Format(" L%d=%lld", l, (long long)p.LevelMaxBytes()[size_t(l)]);
  }
  return s;
}

std::string Scores(const CompactionPickerByScore& p,
                   const std::vector<InProgressCompaction>& running) {
  std::string s;
  for (const CandidateLevelInfo& c : p.CalculateLevelScores(running)) {
    // Stops at the first score that is not positive, so it counts on the highest scores coming
    // first.
    if (c.score <= 0) break;
    s += errors::Format("%sL%d:%.2f", s.empty() ? "" : " ", c.level, c.score);
  }
  return s.empty() ? "none" : s;
}

// Null prints as "none", and a compaction that is not a table compaction prints just its kind.
// Table plans borrow the text of InProgressCompaction, so both read alike, as in "default L5
// 000001 -> L6 000003".
std::string Plan(const PickedCompaction* pc) {
  if (pc == nullptr) return "none";
  auto* t = dynamic_cast<const PickedTableCompaction*>(pc);
  if (t == nullptr) return String(pc->Kind());
  InProgressCompaction info;
  info.inputs = t->inputs;
  info.output_level = t->OutputLevel().level;
  return String(t->kind) + " " + info.String();
}

}  // namespace varnel::testutil
