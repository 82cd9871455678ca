/*
 * Cuts the key space at the start and end keys of the L0 tables into numbered intervals, stacks
 * the tables over them into sub-levels, and answers from these how deep, how busy and how occupied
 * a key range is. Make builds this from a whole L0, while AddL0Files derives a successor when
 * tables were only added on top. The tables themselves carry their interval and sub-level numbers,
 * so either step renumbers state that an earlier object over the same tables also reads.
 * L0Organizer holds the current object and replaces it through PrepareUpdate and then
 * PerformUpdate, tied together by a generation number.
 */
#include "varnel/internal/manifest/l0_sublevels.h"

#include <algorithm>
#include <set>

#include "varnel/internal/base/error.h"

namespace varnel::manifest {

using platform::errors::Format;

// For the same user key, the key of an inclusive end sorts after a plain one. Tables [a-c] and
// [c-e] thus give the keys a, c, c inclusive, e inclusive, and share the interval that holds just
// c. If the first table ended exclusively at c, its end would equal the start of the second and
// they would share nothing.
int IntervalKeyCompare(const base::Compare& cmp, const IntervalKey& a, const IntervalKey& b) {
  if (int c = cmp(a.key, b.key); c != 0) return c;
  if (a.is_inclusive_end_bound == b.is_inclusive_end_bound) return 0;
  return a.is_inclusive_end_bound ? 1 : -1;
}

void L0CompactionFiles::AddFile(TableMetadata* t) {
  // The bit set is indexed by l0_index, so adding a table twice neither lists it twice nor counts
  // its bytes twice.
  if (files_included[size_t(t->l0_index)]) return;
  files_included.MarkBit(size_t(t->l0_index));
  files.push_back(t);
  files_added.push_back(t);
  file_bytes += t->size;
  min_interval_index = std::min(min_interval_index, t->min_interval_index);
  max_interval_index = std::max(max_interval_index, t->max_interval_index);
}

std::string L0CompactionFiles::String() const {
  if (files.empty()) return "";
  return Format("First File Address: %p", static_cast<const void*>(&files[0]));
}

namespace {
IntervalKey StartKeyOf(const TableMetadata& t) { return {t.Smallest().user_key, false}; }
// An exclusive sentinel means that the end key itself lies outside the table, so the key then
// compares equal to the start of a table that begins there.
IntervalKey EndKeyOf(const TableMetadata& t) {
  base::InternalKey l = t.Largest();
  return {l.user_key, !l.IsExclusiveSentinel()};
}
}  // namespace

// A table must start strictly before it ends in interval order. A table holding the single key c
// passes, as c sorts before c inclusive; one that ends exclusively at its own start fails.
// AddFileToSublevels divides by the number of covered intervals and relies on this.
Error L0Sublevels::CheckCoversInterval(const base::Compare& cmp, const TableMetadata& t) {
  if (IntervalKeyCompare(cmp, StartKeyOf(t), EndKeyOf(t)) < 0) return {};
  return base::CorruptionErrorf("varnel: L0 table %s covers no key interval", t.String().c_str());
}

std::vector<L0Sublevels::IntervalKeyTemp> L0Sublevels::KeysOf(
    const std::vector<TableMetadata*>& files) {
  std::vector<IntervalKeyTemp> keys;
  keys.reserve(2 * files.size());
  for (TableMetadata* f : files) {
    keys.push_back({StartKeyOf(*f), f, false});
    keys.push_back({EndKeyOf(*f), f, true});
  }
  return keys;
}

// Gives equal keys one index and writes that index back into the tables. Tables [a-c], [b-d] and
// [x-z] yield six keys, hence intervals 0 to 5: the first table covers 0 and 1, interval 3 is the
// gap between d and x, and 5 starts after z and is empty.
std::vector<IntervalKey> L0Sublevels::SortAndSweep(std::vector<IntervalKeyTemp>* keys) const {
  std::sort(keys->begin(), keys->end(), [&](const IntervalKeyTemp& a, const IntervalKeyTemp& b) {
    return IntervalKeyCompare(cmp_, a.key, b.key) < 0;
  });
  std::vector<IntervalKey> out;
  for (size_t i = 0; i < keys->size();) {
    size_t j = i;
    for (; j < keys->size() && IntervalKeyCompare(cmp_, (*keys)[i].key, (*keys)[j].key) == 0; j++) {
      (*keys)[j].SetFileIntervalIndex(int64_t(out.size()));
    }
    out.push_back((*keys)[i].key);
    i = j;
  }
  return out;
}

Result<std::unique_ptr<L0Sublevels>> L0Sublevels::Make(const LevelMetadata& l0, base::Compare cmp,
                                                       base::FormatKey format_key,
                                                       int64_t flush_split_bytes) {
  std::unique_ptr<L0Sublevels> s(new L0Sublevels);
  s->cmp_ = std::move(cmp);
  s->format_key_ = std::move(format_key);
  s->level_metadata_ = l0;
  std::vector<TableMetadata*> files;
  files.reserve(size_t(l0.Len()));
  s->l0_tables_.reserve(size_t(l0.Len()));
  Error err;
  l0.tree().All([&](const TablePtr& t) {
    // The walk stops at the first bad table, and err keeps its error for the check after the walk.
    err = CheckCoversInterval(s->cmp_, *t);
    if (err) return false;
    // The index is the position in l0_tables_. SliceOf and the bit set in L0CompactionFiles look
    // tables up by it, so the two must stay in step.
    t->l0_index = int64_t(files.size());
    s->l0_tables_.push_back(t);
    files.push_back(t.get());
    return true;
  });
  if (err) return std::unexpected(err);

  std::vector<IntervalKeyTemp> keys = KeysOf(files);
  std::vector<IntervalKey> ik = s->SortAndSweep(&keys);
  s->ordered_intervals_.resize(ik.size());
  for (size_t j = 0; j < ik.size(); j++) {
    FileInterval& iv = s->ordered_intervals_[j];
    iv.index = int64_t(j);
    iv.start_key = ik[j];
    iv.files_min_interval_index = iv.files_max_interval_index = int64_t(j);
  }
  // Needs the interval indexes that SortAndSweep wrote, and needs older tables first: a table with
  // a lower largest_seq_num than one already in its intervals causes a panic.
  for (TableMetadata* f : files) s->AddFileToSublevels(f);
  for (SharedList<TableMetadata*>& lf : s->level_files_) {
    s->SortByMinIntervalIndex(&lf.Mut());
    s->levels_.push_back(s->SliceOf(lf.get()));
  }
  s->CalculateFlushSplitKeys(flush_split_bytes);
  return s;
}

// Puts f one sub-level above the highest table already stacked in any interval it covers, or in
// sub-level 0 if they are all empty. With [d-e] and [a-b] in sub-level 0 and [a-c] in 1, a newer
// [a-e] lands in 2.
void L0Sublevels::AddFileToSublevels(TableMetadata* f) {
  // Checked at build: every table covers at least one interval.
  const int64_t n = f->max_interval_index - f->min_interval_index + 1;
  // The size is spread evenly and the remainder is dropped: 100 bytes over three intervals count
  // 33 in each. AddL0Files repeats this division to take a share back out exactly.
  const uint64_t share = f->size / uint64_t(n);
  file_bytes_ += f->size;
  int64_t sub = 0;
  for (int64_t i = f->min_interval_index; i <= f->max_interval_index; i++) {
    FileInterval& iv = ordered_intervals_[size_t(i)];
    if (!iv.files.empty()) {
      // Tables are appended in age order, so the last one is both the newest and the highest in
      // this interval, and no other needs a look.
      const TableMetadata* last = iv.files.back();
      if (f->largest_seq_num < last->largest_seq_num) {
        platform::ThrowPanic("addFileToSublevels found existing newer file");
      }
      sub = std::max(sub, last->sub_level + 1);
    }
    iv.estimated_bytes += share;
    iv.files_min_interval_index = std::min(iv.files_min_interval_index, f->min_interval_index);
    iv.files_max_interval_index = std::max(iv.files_max_interval_index, f->max_interval_index);
    iv.files.Mut().push_back(f);
  }
  f->sub_level = sub;
  const int64_t count = int64_t(level_files_.size());
  // An existing table has a sub-level below count, so sub is at most count. Anything above would
  // leave a hole in level_files_.
  if (sub > count) {
    platform::ThrowPanic(
        Format("chose a sublevel beyond allowed range of sublevels: %lld vs 0-%lld", (long long)sub,
               (long long)count));
  }
  if (sub == count) level_files_.emplace_back();
  level_files_[size_t(sub)].Mut().push_back(f);
}

// Tables of one sub-level never share an interval, so ordering by first interval is also key
// order, which the slice built from the list needs.
void L0Sublevels::SortByMinIntervalIndex(std::vector<TableMetadata*>* files) const {
  std::sort(files->begin(), files->end(), [](const TableMetadata* a, const TableMetadata* b) {
    return a->min_interval_index < b->min_interval_index;
  });
}

LevelSlice L0Sublevels::SliceOf(const std::vector<TableMetadata*>& files) const {
  std::vector<TablePtr> tables;
  tables.reserve(files.size());
  for (TableMetadata* f : files) tables.push_back(l0_tables_[size_t(f->l0_index)]);
  return NewLevelSliceKeySorted(cmp_, tables);
}

// Returns the added tables in the order of new_l0 if they are exactly its last ones, so that
// AddL0Files can stack them on top. With old tables 1 and 2, an order of 1 3 2 is refused: the
// last table is 2, which was not added, and 3 would have to slip in beneath it.
std::optional<std::vector<TablePtr>> L0Sublevels::CanUseAddL0Files(
    const std::vector<TablePtr>& added, const LevelMetadata& new_l0) const {
  // AddL0Files renumbers the tables for its successor, so this object's intervals no longer match
  // them and cannot serve as a base again.
  if (add_l0_files_called_) return std::nullopt;
  if (l0_tables_.size() + added.size() != size_t(new_l0.Len())) return std::nullopt;
  std::set<uint64_t> nums;
  for (const TablePtr& t : added) nums.insert(uint64_t(t->table_num));
  std::vector<TablePtr> out;
  TableIter it = new_l0.tree().Iter();
  it.Last();
  for (size_t k = 0; k < added.size(); k++, it.Prev()) {
    if (!it.Valid() || nums.count(uint64_t(it.Cur()->table_num)) == 0) return std::nullopt;
    out.push_back(it.Cur());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Merges the start and end keys of the added tables into the old sorted intervals and records in
// old_to_new where each old interval went. Copied old intervals still carry their old index and
// file bounds, which AddL0Files must translate afterwards.
std::vector<FileInterval> L0Sublevels::MergeIntervals(std::vector<IntervalKeyTemp>* keys,
                                                      std::vector<int64_t>* old_to_new) const {
  std::sort(keys->begin(), keys->end(), [&](const IntervalKeyTemp& a, const IntervalKeyTemp& b) {
    return IntervalKeyCompare(cmp_, a.key, b.key) < 0;
  });
  const std::vector<FileInterval>& old = ordered_intervals_;
  std::vector<FileInterval> result;
  result.reserve(old.size() + keys->size());
  old_to_new->assign(old.size(), 0);
  size_t i = 0, j = 0;
  for (;;) {
    // Repeats of the key just handled take the interval pushed last. This has to run before the
    // comparison below, or a repeated key would open a second interval with the same start.
    while (j > 0 && j < keys->size() &&
           IntervalKeyCompare(cmp_, (*keys)[j].key, (*keys)[j - 1].key) == 0) {
      (*keys)[j].SetFileIntervalIndex(int64_t(result.size()) - 1);
      j++;
    }
    if (i >= old.size() && j >= keys->size()) break;
    int c;
    if (i >= old.size()) {
      c = 1;
    } else if (j >= keys->size()) {
      c = -1;
    } else {
      c = IntervalKeyCompare(cmp_, old[i].start_key, (*keys)[j].key);
    }
    // On a tie the old interval is kept and the added key adopts its index, so no interval is
    // split there.
    if (c <= 0) {
      result.push_back(old[i]);
      (*old_to_new)[i] = int64_t(result.size()) - 1;
      i++;
      if (c == 0) {
        (*keys)[j].SetFileIntervalIndex(int64_t(result.size()) - 1);
        j++;
      }
      continue;
    }
    // The estimated bytes are not taken from the split interval; AddL0Files shares them out again
    // once the tables have their new indexes.
    const int64_t pos = int64_t(result.size());
    FileInterval n;
    n.index = pos;
    n.files_min_interval_index = n.files_max_interval_index = pos;
    n.start_key = (*keys)[j].key;
    // A new key splits the interval before it, whose tables cover the whole of it.
    if (!result.empty()) {
      const FileInterval& prev = result.back();
      n.files = prev.files;
      n.is_base_compacting = prev.is_base_compacting;
      n.interval_range_is_base_compacting = prev.interval_range_is_base_compacting;
      n.compacting_file_count = prev.compacting_file_count;
    }
    result.push_back(std::move(n));
    (*keys)[j].SetFileIntervalIndex(pos);
    j++;
  }
  return result;
}

// Builds the successor without sorting all tables again: it merges the intervals, translates the
// indexes of the old tables, then stacks the added ones. The files must be in age order, as
// CanUseAddL0Files returns them.
Result<std::unique_ptr<L0Sublevels>> L0Sublevels::AddL0Files(const std::vector<TablePtr>& files,
                                                             int64_t flush_split_bytes,
                                                             const LevelMetadata& new_l0) {
  if (add_l0_files_called_) platform::ThrowPanic("addL0Files called twice on the same receiver");
  // All tables are checked before anything changes, so an error leaves this object usable.
  for (const TablePtr& f : files) {
    if (Error err = CheckCoversInterval(cmp_, *f); err) return std::unexpected(err);
  }
  add_l0_files_called_ = true;

  std::unique_ptr<L0Sublevels> s(new L0Sublevels);
  s->cmp_ = cmp_;
  s->format_key_ = format_key_;
  s->file_bytes_ = file_bytes_;
  s->levels_ = levels_;
  s->level_files_ = level_files_;
  s->level_metadata_ = new_l0;
  s->l0_tables_.reserve(l0_tables_.size() + files.size());
  s->l0_tables_ = l0_tables_;

  std::vector<TableMetadata*> raw;
  raw.reserve(files.size());
  for (const TablePtr& f : files) raw.push_back(f.get());
  std::vector<IntervalKeyTemp> keys = KeysOf(raw);
  std::vector<int64_t> old_to_new;
  s->ordered_intervals_ = MergeIntervals(&keys, &old_to_new);

  const int64_t last_old = int64_t(ordered_intervals_.size()) - 1;
  for (size_t i = 0; i < ordered_intervals_.size(); i++) {
    const FileInterval& o = ordered_intervals_[i];
    FileInterval& iv = s->ordered_intervals_[size_t(old_to_new[i])];
    iv.index = old_to_new[i];
    iv.files_min_interval_index = old_to_new[size_t(o.files_min_interval_index)];
    // The upper bound goes to just before the interval after the old one, so that pieces split off
    // the last covered interval are included. If intervals 0 and 1 move to 0 and 2, an old bound
    // of 0 becomes 2 - 1 = 1; mapping 0 directly would lose piece 1.
    if (o.files_max_interval_index < last_old && !o.files.empty()) {
      iv.files_max_interval_index = old_to_new[size_t(o.files_max_interval_index + 1)] - 1;
    } else {
      iv.files_max_interval_index = old_to_new[size_t(o.files_max_interval_index)];
    }
  }
  // New intervals that split an old one take over its file bounds.
  int64_t last = 0;
  for (size_t i = 0; i < ordered_intervals_.size(); i++) {
    const int64_t p = old_to_new[i];
    const FileInterval& lv = s->ordered_intervals_[size_t(last)];
    // An occupied interval that was split now has a bound beyond itself, so its pieces inherit the
    // bounds. An empty one still ends at itself, and each piece then gets its own index as both
    // bounds.
    const bool inherit = lv.files_max_interval_index != last;
    const int64_t lmin = lv.files_min_interval_index, lmax = lv.files_max_interval_index;
    for (int64_t j = last + 1; j < p; j++) {
      FileInterval& iv = s->ordered_intervals_[size_t(j)];
      iv.files_min_interval_index = inherit ? lmin : j;
      iv.files_max_interval_index = inherit ? lmax : j;
    }
    last = p;
  }

  for (const TablePtr& tp : l0_tables_) {
    TableMetadata* t = tp.get();
    const int64_t old_min = t->min_interval_index, old_max = t->max_interval_index;
    const int64_t new_min = old_to_new[size_t(old_min)];
    // Uses the same step past the end as the file bounds above. The entry at old_max + 1 exists
    // because a table's end key starts an interval of its own.
    const int64_t new_max = old_to_new[size_t(old_max + 1)] - 1;
    t->min_interval_index = new_min;
    t->max_interval_index = new_max;
    const int64_t old_count = old_max - old_min + 1, new_count = new_max - new_min + 1;
    if (old_count == new_count) continue;
    // A table whose intervals were split spreads its bytes anew. For 100 bytes going from two
    // intervals to three, the two old ones lose 50 and gain 33, and the new piece gains 33 only,
    // since the old share was never counted in it.
    const uint64_t old_share = t->size / uint64_t(old_count);
    const uint64_t new_share = t->size / uint64_t(new_count);
    int64_t j = old_min;
    for (int64_t k = new_min; k <= new_max; k++) {
      FileInterval& iv = s->ordered_intervals_[size_t(k)];
      if (j <= old_max && k == old_to_new[size_t(j)]) {
        iv.estimated_bytes -= old_share;
        j++;
      }
      iv.estimated_bytes += new_share;
    }
  }

  std::vector<int64_t> touched;
  // The added tables come last because AddFileToSublevels extends the file bounds and stacks,
  // which must already use the new numbering.
  for (size_t k = 0; k < files.size(); k++) {
    TableMetadata* f = raw[k];
    f->l0_index = int64_t(l0_tables_.size() + k);
    s->l0_tables_.push_back(files[k]);
    s->AddFileToSublevels(f);
    touched.push_back(f->sub_level);
  }
  // Rising order lets several new sub-levels be appended one after the other: with two slices so
  // far, sub-level 2 must be pushed before 3 can go to its place.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (int64_t sub : touched) {
    SharedList<TableMetadata*>& lf = s->level_files_[size_t(sub)];
    s->SortByMinIntervalIndex(&lf.Mut());
    LevelSlice slice = s->SliceOf(lf.get());
    if (size_t(sub) == s->levels_.size()) {
      s->levels_.push_back(std::move(slice));
    } else {
      s->levels_[size_t(sub)] = std::move(slice);
    }
  }
  s->CalculateFlushSplitKeys(flush_split_bytes);
  return s;
}

// Picks user keys at which a flush may split its output, once the intervals passed since the last
// key hold more than flush_split_bytes per sub-level. With 10 bytes and two sub-levels the limit
// is 20: intervals of 15, 10 and 5 bytes give a split at the start of the third, where the sum is
// 25. A setting of 0 gives no keys.
void L0Sublevels::CalculateFlushSplitKeys(int64_t flush_split_bytes) {
  flush_split_user_keys_.clear();
  const int64_t threshold = flush_split_bytes * int64_t(level_files_.size());
  uint64_t sum = 0;
  for (const FileInterval& iv : ordered_intervals_) {
    // Neighbouring intervals can share a user key and differ only in inclusiveness. The key is
    // then not repeated, and the sum runs on to the next interval.
    if (threshold > 0 && sum > uint64_t(threshold) &&
        (flush_split_user_keys_.empty() || iv.start_key.key != flush_split_user_keys_.back())) {
      flush_split_user_keys_.push_back(iv.start_key.key);
      sum = 0;
    }
    sum += iv.estimated_bytes;
  }
}

// The deepest stack over one interval, which can be lower than the number of sub-levels: [a-b],
// [b-c] and [c-d], added in that order, take three sub-levels, yet no key lies in more than two
// tables.
int L0Sublevels::ReadAmplification() const {
  size_t n = 0;
  for (const FileInterval& iv : ordered_intervals_) n = std::max(n, iv.files.size());
  return int(n);
}

// Depends on the counts set by InitCompactingFileInfo and UpdateStateForStartedCompaction, and is
// only as current as they are.
int L0Sublevels::MaxDepthAfterOngoingCompactions() const {
  int64_t n = 0;
  for (const FileInterval& iv : ordered_intervals_) {
    n = std::max(n, int64_t(iv.files.size()) - iv.compacting_file_count);
  }
  return int(n);
}

// Finds the first interval that starts after k, or at or after k with or_equal. The result is the
// number of intervals if there is none, so callers must not index with it unchecked.
size_t L0Sublevels::SearchIntervals(const IntervalKey& k, bool or_equal) const {
  auto it = std::partition_point(ordered_intervals_.begin(), ordered_intervals_.end(),
                                 [&](const FileInterval& iv) {
                                   int c = IntervalKeyCompare(cmp_, iv.start_key, k);
                                   return or_equal ? c < 0 : c <= 0;
                                 });
  return size_t(it - ordered_intervals_.begin());
}

// The end is the start of the next interval, so i must not be the last one.
base::UserKeyBounds L0Sublevels::IntervalBounds(size_t i) const {
  return base::UserKeyBounds{ordered_intervals_[i].start_key.key,
                             ordered_intervals_[i + 1].start_key.ToEndBoundary()};
}

// Returns whole occupied stretches, which may reach beyond the bounds asked for. With tables [a-c]
// and [b-d], asking for a to b gives a through d: interval 0 leads to 1 by the first table, and 1
// leads on to 2 by the second.
std::vector<base::UserKeyBounds> L0Sublevels::InUseKeyRanges(std::string_view smallest,
                                                             std::string_view largest) const {
  std::vector<base::UserKeyBounds> out;
  // Stepping back from the first interval that starts after smallest gives the one containing it.
  // At 0 there is nothing to step back to, as smallest lies before every interval.
  size_t start = SearchIntervals({smallest, false}, false);
  if (start > 0) start--;
  const size_t end = SearchIntervals({largest, true}, false);
  base::UserKeyBounds* cur = nullptr;
  for (size_t i = start; i < end;) {
    const FileInterval& iv = ordered_intervals_[i];
    if (iv.files.empty()) {
      cur = nullptr;
      i++;
      continue;
    }
    if (cur == nullptr) {
      out.push_back(base::UserKeyBounds{iv.start_key.key, {}});
      cur = &out.back();
    }
    // An occupied interval is never the last, so m + 1 is an interval.
    const size_t m = size_t(iv.files_max_interval_index);
    if (m != i) {
      cur->end = ordered_intervals_[m + 1].start_key.ToEndBoundary();
      // Continues at m and not after it, because another table in m may reach further still and
      // must widen the same range.
      i = m;
    } else {
      cur->end = ordered_intervals_[i + 1].start_key.ToEndBoundary();
      i++;
    }
  }
  return out;
}

// Recomputes the flags and counts from the state stored in the tables, so that state must be set
// before the call.
void L0Sublevels::InitCompactingFileInfo(const std::vector<L0Compaction>& in_progress) {
  for (FileInterval& iv : ordered_intervals_) {
    iv.compacting_file_count = 0;
    iv.is_base_compacting = false;
    iv.interval_range_is_base_compacting = false;
  }
  for (const TablePtr& t : l0_tables_) {
    if (!t->IsCompacting()) continue;
    for (int64_t i = t->min_interval_index; i <= t->max_interval_index; i++) {
      FileInterval& iv = ordered_intervals_[size_t(i)];
      iv.compacting_file_count++;
      if (!t->is_intra_l0_compacting) iv.is_base_compacting = true;
    }
  }
  // A base compaction also claims the intervals inside its bounds that none of its L0 tables
  // cover, so the table flags alone are not enough.
  for (const L0Compaction& c : in_progress) {
    if (c.is_intra_l0) continue;
    const size_t a = SearchIntervals({c.bounds.start.value_or(std::string_view()), false}, true);
    const size_t b = SearchIntervals({c.bounds.end.key.value_or(std::string_view()),
                                      c.bounds.end.kind == base::BoundaryKind::kInclusive},
                                     true);
    for (size_t i = a; i < b; i++) ordered_intervals_[i].is_base_compacting = true;
  }
  // Both file bounds never decrease, so one pass marks each interval at most once.
  int64_t next = 0;
  // Reads one flag and writes the other, so the mark spreads only over the file bounds of a base
  // compacting interval and does not pass on from there.
  for (const FileInterval& iv : ordered_intervals_) {
    if (!iv.is_base_compacting) continue;
    for (int64_t j = std::max(next, iv.files_min_interval_index); j <= iv.files_max_interval_index;
         j++) {
      ordered_intervals_[size_t(j)].interval_range_is_base_compacting = true;
    }
    next = std::max(next, iv.files_max_interval_index + 1);
  }
}

// Adds a new compaction to the existing counts instead of recomputing them. The same inputs passed
// twice would be counted twice, and the inputs must be L0 tables, as their interval indexes are
// used.
Error L0Sublevels::UpdateStateForStartedCompaction(const std::vector<LevelSlice>& inputs,
                                                   bool is_base) {
  int64_t min_idx = INT64_MAX, max_idx = -1;
  for (const LevelSlice& s : inputs) {
    s.All([&](TableMetadata* t) {
      for (int64_t i = t->min_interval_index; i <= t->max_interval_index; i++) {
        ordered_intervals_[size_t(i)].compacting_file_count++;
      }
      min_idx = std::min(min_idx, t->min_interval_index);
      max_idx = std::max(max_idx, t->max_interval_index);
      return true;
    });
  }
  if (is_base) {
    // Takes the whole span between the outermost inputs, including intervals no input covers.
    // Without inputs the start lies above the end and nothing is marked.
    for (int64_t i = min_idx; i <= max_idx; i++) {
      FileInterval& iv = ordered_intervals_[size_t(i)];
      iv.is_base_compacting = true;
      for (int64_t j = iv.files_min_interval_index; j <= iv.files_max_interval_index; j++) {
        ordered_intervals_[size_t(j)].interval_range_is_base_compacting = true;
      }
    }
  }
  return {};
}

std::string L0Sublevels::Describe(bool verbose) const {
  std::string s =
      Format("file count: %zu, sublevels: %zu, intervals: %zu\nflush split keys(%zu): [",
             l0_tables_.size(), level_files_.size(), ordered_intervals_.size(),
             flush_split_user_keys_.size());
  for (size_t i = 0; i < flush_split_user_keys_.size(); i++) {
    if (i > 0) s += ", ";
    s += format_key_(flush_split_user_keys_[i]);
  }
  s += "]\n";
  const size_t num_intervals = ordered_intervals_.size();
  for (size_t sub = level_files_.size(); sub-- > 0;) {
    const std::vector<TableMetadata*>& files = level_files_[sub].get();
    uint64_t bytes = 0;
    int64_t total_width = 0, max_width = 0;
    for (const TableMetadata* f : files) {
      const int64_t w = f->max_interval_index - f->min_interval_index + 1;
      bytes += f->size;
      total_width += w;
      max_width = std::max(max_width, w);
    }
    // A sub-level is created only when a table is put in it, so the division and the access to
    // front and back have a table to work on. The tables are sorted and disjoint, so the last one
    // also has the highest interval.
    s += Format(
        "0.%zu: file count: %zu, bytes: %llu, width (mean, max): %0.1f, %lld, interval range: "
        "[%lld, %lld]\n",
        sub, files.size(), (unsigned long long)bytes, double(total_width) / double(files.size()),
        (long long)max_width, (long long)files.front()->min_interval_index,
        (long long)files.back()->max_interval_index);
    for (const TableMetadata* f : files) {
      if (verbose) s += "\t" + f->String() + "\n";
      const int64_t w = f->max_interval_index - f->min_interval_index + 1;
      // Only a table covering more than a third of the intervals counts as wide: of 100 intervals,
      // 34 qualify and 33 do not. The fraction printed is that of all bytes estimated in its
      // range, not of its own size.
      if (l0_tables_.size() > 50 && uint64_t(w) * 3 > num_intervals) {
        uint64_t est = 0;
        for (int64_t i = f->min_interval_index; i <= f->max_interval_index; i++) {
          est += ordered_intervals_[size_t(i)].estimated_bytes;
        }
        s += Format("wide file: %llu, [%lld, %lld], byte fraction: %f\n",
                    (unsigned long long)uint64_t(f->table_num), (long long)f->min_interval_index,
                    (long long)f->max_interval_index, double(est) / double(file_bytes_));
      }
    }
  }
  size_t compacting = 0;
  for (const TablePtr& t : l0_tables_) compacting += t->IsCompacting();
  s += Format("compacting file count: %zu, base compacting intervals: ", compacting);
  std::string runs;
  bool in_run = false;
  size_t run_start = 0;
  auto close_run = [&](size_t end) {
    if (!runs.empty()) runs += ", ";
    runs += Format("[%zu, %zu]", run_start, end);
    in_run = false;
  };
  for (size_t i = 0; i < num_intervals; i++) {
    const FileInterval& iv = ordered_intervals_[i];
    // Empty intervals neither end a run nor start one, so a printed run can span gaps or end on an
    // empty interval.
    if (iv.files.empty()) continue;
    if (iv.is_base_compacting) {
      if (!in_run) {
        in_run = true;
        run_start = i;
      }
    } else if (in_run) {
      close_run(i - 1);
    }
  }
  if (in_run) close_run(num_intervals - 1);
  s += runs.empty() ? "none" : runs;
  s += "\n";
  return s;
}

L0Organizer::L0Organizer(const base::Comparer& comparer, int64_t flush_split_bytes)
    : cmp_(comparer.Compare),
      format_key_(comparer.FormatKey),
      flush_split_bytes_(flush_split_bytes) {
  level_metadata_ = LevelMetadata::Make(cmp_, 0, {});
  Result<std::unique_ptr<L0Sublevels>> s =
      L0Sublevels::Make(level_metadata_, cmp_, format_key_, flush_split_bytes_);
  l0_sublevels_ = std::move(*s);  // an empty L0 cannot fail
}

// Does the work that can fail and leaves the organizer's members unchanged. The result holds
// either ready sub-levels or a list of tables for PerformUpdate to add.
Result<L0PreparedUpdate> L0Organizer::PrepareUpdate(const std::vector<TablePtr>& added_l0,
                                                    size_t num_deleted_l0,
                                                    const LevelMetadata& new_l0) const {
  L0PreparedUpdate u;
  u.generation = generation_;
  // Without a change in L0 the current sub-levels are handed on, and installing them still
  // advances the generation.
  if (added_l0.empty() && num_deleted_l0 == 0) {
    u.new_sublevels = l0_sublevels_;
    return u;
  }
  // AddL0Files can only add tables, so a deletion leads to a full rebuild.
  if (num_deleted_l0 == 0) {
    if (auto files = l0_sublevels_->CanUseAddL0Files(added_l0, new_l0)) {
      // Checked now, so that installing the update later cannot fail.
      for (const TablePtr& f : *files) {
        if (Error err = L0Sublevels::CheckCoversInterval(cmp_, *f); err) {
          return std::unexpected(err);
        }
      }
      u.add_l0_files = std::move(files);
      return u;
    }
  }
  Result<std::unique_ptr<L0Sublevels>> s =
      L0Sublevels::Make(new_l0, cmp_, format_key_, flush_split_bytes_);
  if (!s) return std::unexpected(s.error());
  u.new_sublevels = std::move(*s);
  return u;
}

// Installs an update prepared against the current generation. Since each install advances it, of
// two updates prepared side by side only the first can be installed; the second panics.
void L0Organizer::PerformUpdate(L0PreparedUpdate prepared, const LevelMetadata& new_l0) {
  if (prepared.generation != generation_) platform::ThrowPanic("invalid L0 update generation");
  level_metadata_ = new_l0;
  generation_++;
  if (prepared.add_l0_files) {
    // The addition is made here and not while preparing because it uses up the current sub-levels:
    // after it they refuse to be extended again.
    Result<std::unique_ptr<L0Sublevels>> s =
        l0_sublevels_->AddL0Files(*prepared.add_l0_files, flush_split_bytes_, level_metadata_);
    if (!s) platform::ThrowPanic(s.error().Message());  // checked by PrepareUpdate
    l0_sublevels_ = std::move(*s);
  } else {
    l0_sublevels_ = std::move(prepared.new_sublevels);
  }
}

void L0Organizer::PerformUpdate(L0PreparedUpdate prepared, Version* v) {
  PerformUpdate(std::move(prepared), v->levels[0]);
  // Must follow the install, so that the version gets the sub-levels that belong to its own L0.
  v->l0_sublevel_files = l0_sublevels_->Levels();
}

namespace {
// The first table of the cursor that ends beyond the boundary: strictly after its key when it
// is inclusive, otherwise after it or inclusively at it.
TableMetadata* SeekGT(LevelIterator* it, const base::Compare& cmp,
                      const base::UserKeyBoundary& boundary) {
  const std::string_view key = boundary.key.value_or(std::string_view());
  // SeekGE already passes a table whose exclusive-sentinel end equals key.
  TableMetadata* t = it->SeekGE(cmp, key);
  if (t != nullptr && boundary.kind == base::BoundaryKind::kInclusive &&
      cmp(t->Largest().user_key, key) == 0) {
    t = it->Next();
  }
  return t;
}
}  // namespace

// Goes down level by level, merging the sorted ranges found so far with the sorted tables of the
// next level. Within a to z, ranges [a, c] and [f, g] and tables [b-f] and [h-i] give [a, g] and
// [h, i]. With both levels 0, the L0 ranges are returned as they are.
std::vector<base::UserKeyBounds> CalculateInuseKeyRanges(
    const std::array<LevelMetadata, kNumLevels>& levels, const L0Organizer& l0, int level,
    int max_level, std::string_view smallest, std::string_view largest, const base::Compare& cmp) {
  std::vector<base::UserKeyBounds> out, in;
  if (level == 0) {
    out = l0.InUseKeyRanges(smallest, largest);
    level = 1;
  }
  const base::UserKeyBounds bounds = base::UserKeyBoundsInclusive(smallest, largest);
  auto start_of = [](const base::UserKeyBounds& b) { return b.start.value_or(std::string_view()); };
  auto end_of = [](const base::UserKeyBounds& b) { return b.end.key.value_or(std::string_view()); };
  for (; level <= max_level; level++) {
    std::swap(in, out);
    out.clear();
    LevelIterator it = levels[size_t(level)].Slice().Overlaps(cmp, bounds).Iter();
    TableMetadata* t;
    // If the first range already reaches back to smallest, tables ending within it cover no
    // further key from smallest on, so they are skipped with one seek.
    if (!in.empty() && cmp(start_of(in[0]), smallest) <= 0) {
      t = SeekGT(&it, cmp, in[0].end);
    } else {
      t = it.First();
    }
    size_t i = 0;
    while (t != nullptr && i < in.size()) {
      // Only a strict gap keeps a table and a range apart. Equal user keys go on to be merged even
      // if the end is exclusive, so ranges that merely touch become one.
      if (cmp(t->Largest().user_key, start_of(in[i])) < 0) {
        out.push_back(t->UserKeyBounds());
        t = it.Next();
        continue;
      }
      if (cmp(end_of(in[i]), t->Smallest().user_key) < 0) {
        out.push_back(in[i++]);
        continue;
      }
      base::UserKeyBounds acc = t->UserKeyBounds();
      if (cmp(start_of(in[i]), start_of(acc)) < 0) acc.start = in[i].start;
      t = it.Next();
      // Each extension can reach a further range or table, so both sides are tried again until
      // neither starts at or before the end of acc.
      for (;;) {
        if (i < in.size() && cmp(start_of(in[i]), end_of(acc)) <= 0) {
          if (in[i].end.CompareUpperBounds(cmp, acc.end) > 0) {
            acc.end = in[i].end;
            // Tables wholly inside the widened range add nothing.
            t = SeekGT(&it, cmp, acc.end);
          }
          i++;
        } else if (t != nullptr && cmp(t->Smallest().user_key, end_of(acc)) <= 0) {
          base::UserKeyBoundary e = t->UserKeyBounds().end;
          if (e.CompareUpperBounds(cmp, acc.end) > 0) acc.end = e;
          t = it.Next();
        } else {
          break;
        }
      }
      out.push_back(acc);
    }
    // The merge stops when one side runs out, so at most one of these two loops adds anything, and
    // the output stays sorted for the next level.
    for (; i < in.size(); i++) out.push_back(in[i]);
    for (; t != nullptr; t = it.Next()) out.push_back(t->UserKeyBounds());
  }
  return out;
}

}  // namespace varnel::manifest
