// Random layered data (memtable-like lists and levels of tables) read through the user
// iterator, against an ordered model of what is visible.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/check_levels.h"
#include "varnel/file_cache.h"
#include "varnel/iterator.h"
#include "varnel/level_iter.h"
#include "varnel/merging_iter.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::ListIter;
using tabletest::PrefixComparer;
using tabletest::SpanList;
using tabletest::TableDir;

// Fifteen point keys, a1 to e3, built in ascending order. The checker takes the first byte as a
// key's prefix, so each prefix has three keys.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (char p = 'a'; p <= 'e'; p++) {
      for (char s = '1'; s <= '3'; s++) k.push_back(std::string{p, s});
    }
    return k;
  }();
  return keys;
}

// One point operation. Text() gives the listed form the test iterators parse, such as a1.SET.5:v5.
struct Entry {
  std::string key;
  uint64_t seq;
  std::string kind;  // SET, DEL, SINGLEDEL, MERGE
  std::string value;
  std::string Text() const { return key + "." + kind + "." + std::to_string(seq) + ":" + value; }
};
// A deletion of the half-open range [start, end), written by Text() as a-b:{(#5,RANGEDEL)}.
struct RangeDel {
  std::string start, end;
  uint64_t seq;
  std::string Text() const {
    return start + "-" + end + ":{(#" + std::to_string(seq) + ",RANGEDEL)}";
  }
};
struct LevelData {
  std::vector<Entry> points;
  std::vector<RangeDel> dels;  // non-overlapping, sorted
  bool tables = false;
  // Neighbouring cuts bound one table, half-open: {a, c, f} means a table for [a, c) and one for
  // [c, f). Stays empty for a list level.
  std::vector<std::string> cuts;  // table boundaries (prefix letters) when tables
};

// Everything the stack reads, owned in one place.
class ModelStack final : public IterStack {
 public:
  // Turns each element of data into one merging level, newest first as data is ordered: a list
  // level becomes a point list plus span list, a table level is written out and read through a
  // LevelIter. The merging iterator is initialized last, once every level has its iterators.
  ModelStack(const std::vector<LevelData>& data, base::SeqNum snapshot) {
    fc_ = FileCache::New(1, 1000);
    dir_.comparer = PrefixComparer();
    dir_.block_size = 64;  // several blocks per table
    sstable::ReaderOptions ro;
    ro.comparer = PrefixComparer();
    h_ = fc_->NewHandle(nullptr, dir_.provider.get(), nullptr, ro, nullptr);
    // Sized before the loop because the loop hands out &levels_[i]; growing the vector later would
    // move the elements.
    levels_.resize(data.size());
    level_iters_.resize(data.size());
    level_tables.resize(data.size());
    uint64_t table_num = 1;
    for (size_t i = 0; i < data.size(); i++) {
      const LevelData& d = data[i];
      if (!d.tables) {
        std::vector<std::string> pts, dels;
        for (const Entry& e : d.points) pts.push_back(e.Text());
        for (const RangeDel& r : d.dels) dels.push_back(r.Text());
        lists_.push_back(std::make_unique<ListIter>(pts));
        spans_.push_back(std::make_unique<SpanList>(dels));
        levels_[i].iter = lists_.back().get();
        // A list without range deletions leaves range_del_iter unset instead of supplying an empty
        // iterator.
        if (!dels.empty()) levels_[i].range_del_iter = spans_.back()->NewIter();
        continue;
      }
      std::vector<manifest::TablePtr> tables;
      for (size_t c = 0; c + 1 < d.cuts.size(); c++) {
        const std::string& lo = d.cuts[c];
        const std::string& hi = d.cuts[c + 1];
        std::vector<Entry> pts;
        for (const Entry& e : d.points) {
          // The half-open test puts each key in exactly one table: with cuts a, b, f the key b1
          // goes to [b, f).
          if (e.key >= lo && e.key < hi) pts.push_back(e);
        }
        // Points were generated in random key order; a table is written in key order, with the
        // newest entry of a key first.
        std::sort(pts.begin(), pts.end(), [](const Entry& a, const Entry& b) {
          return a.key != b.key ? a.key < b.key : a.seq > b.seq;
        });
        std::vector<std::string> texts, dels;
        for (const Entry& e : pts) texts.push_back(e.Text());
        for (const RangeDel& r : d.dels) {
          // Only a deletion lying wholly inside the table is written. RandomLevels drops those
          // that cross a cut, so none is lost here.
          if (r.start >= lo && r.end <= hi) dels.push_back(r.Text());
        }
        // An interval that received nothing produces no table and uses up no table number.
        if (texts.empty() && dels.empty()) continue;
        // Row blocks: the columnar key schema would have to be built for this comparer.
        dir_.Write(table_num++, texts, dels, {}, sstable::TableFormat::kVarnelV4);
        tables.push_back(dir_.tables.back());
      }
      // Kept so that CheckModelLevels can build a version out of the same tables.
      level_tables[i] = tables;
      slices_.push_back(manifest::NewLevelSliceKeySorted(PrefixComparer()->Compare, tables));
      auto li = std::make_unique<LevelIter>();
      li->Init(nullptr, IterOptions{}, PrefixComparer(), h_->NewItersFn(), slices_.back().Iter(),
               manifest::Level(int(i) + 1), InternalIterOpts{});
      li->InitRangeDel(&levels_[i]);
      levels_[i].iter = li.get();
      levels_[i].level_iter = li.get();
      level_iters_[i] = std::move(li);
    }
    m_.Init(nullptr, &stats_, PrefixComparer()->Compare, PrefixComparer()->Split, levels_);
    m_.SetSnapshot(snapshot);
  }
  ~ModelStack() override {
    // The destructor body runs before any member is destroyed, so the handle closes while dir_,
    // whose provider it was made with, still exists.
    EXPECT_OK(h_->Close());
    fc_->Unref();
  }
  base::InternalIterator* Top() override { return &m_; }
  base::InternalIteratorStats* Stats() override { return &stats_; }
  FileCacheHandle* Handle() { return h_; }

  std::vector<std::vector<manifest::TablePtr>> level_tables;  // of the table levels

 private:
  // Members are destroyed in reverse order: m_ goes first, then the level array, then the
  // iterators and lists it points to, and the table directory last.
  TableDir dir_;
  FileCache* fc_;
  FileCacheHandle* h_;
  std::vector<std::unique_ptr<ListIter>> lists_;
  std::vector<std::unique_ptr<SpanList>> spans_;
  std::vector<manifest::LevelSlice> slices_;
  std::vector<std::unique_ptr<LevelIter>> level_iters_;
  std::vector<MergingIterLevel> levels_;
  base::InternalIteratorStats stats_;
  MergingIter m_;
};

// What the levels show at snapshot: newest first, a range deletion hides everything older.
std::map<std::string, std::string> Visible(const std::vector<LevelData>& data, uint64_t snapshot) {
  // An ordered map, so callers that copy it out get the keys already sorted.
  std::map<std::string, std::string> out;
  for (const std::string& k : Keys()) {
    struct Op {
      uint64_t seq;
      std::string kind, value;
    };
    // Everything that touches k, from all levels. Range deletions covering k join as plain DELs,
    // so one ordering by sequence number settles both kinds.
    std::vector<Op> ops;
    for (const LevelData& d : data) {
      for (const Entry& e : d.points) {
        // The snapshot is exclusive: an entry numbered 7 is seen at snapshot 8 but not at 7.
        if (e.key == k && e.seq < snapshot) ops.push_back({e.seq, e.kind, e.value});
      }
      for (const RangeDel& r : d.dels) {
        if (r.start <= k && k < r.end && r.seq < snapshot) ops.push_back({r.seq, "DEL", ""});
      }
    }
    // RandomLevels gives every operation its own number, so there are no ties to break, and the
    // level an operation came from no longer matters.
    std::sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.seq > b.seq; });
    std::vector<std::string> operands;  // newest first
    std::optional<std::string> base;
    bool ended = false;
    // Walks from newest to oldest, collecting merge operands until the first operation that is not
    // a merge. SET supplies the base value; DEL and SINGLEDEL both end the search without one.
    for (const Op& o : ops) {
      if (o.kind == "MERGE") {
        operands.push_back(o.value);
        continue;
      }
      if (o.kind == "SET") base = o.value;
      ended = true;
      break;
    }
    (void)ended;
    // A key with merges above a deletion is still visible, with just its operands as value; one
    // with neither base nor operands is absent.
    if (!base && operands.empty()) continue;
    std::string v = base.value_or("");
    // Operands are joined oldest first after the base. SET 3, MERGE 5 and MERGE 9 give operands
    // {v9, v5} and base v3, hence v3v5v9.
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) v += *it;
    out[k] = v;
  }
  return out;
}

// Builds two to four levels, index 0 being the newest and always a list. On return *max_seq is one
// past the highest number used.
std::vector<LevelData> RandomLevels(std::mt19937& rng, uint64_t* max_seq) {
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  const std::vector<std::string> ends = {"a", "a2", "b", "b3", "c", "c2",
                                         "d", "d1", "e", "e3", "f"};
  int n = 2 + int(pick(3));
  std::vector<LevelData> levels(n);
  uint64_t seq = 1;
  for (int i = n - 1; i >= 0; i--) {  // oldest first, so newer levels hold newer numbers
    LevelData& d = levels[i];
    // About two thirds of the levels below the first are tables, so a list may also end up beneath
    // a table level.
    d.tables = i > 0 && pick(3) != 0;
    if (d.tables) {
      // The outer cuts a and f are fixed and enclose every key; each inner cut is a coin toss,
      // which gives one to five intervals.
      d.cuts = {"a"};
      for (const char* c : {"b", "c", "d", "e"}) {
        if (pick(2) == 0) d.cuts.push_back(c);
      }
      d.cuts.push_back("f");
    }
    int ops = 3 + int(pick(20));
    for (int j = 0; j < ops; j++) {
      size_t r = pick(100);
      if (r < 12) {
        std::string s = ends[pick(ends.size())], e = ends[pick(ends.size())];
        // An unusable range is dropped without a retry and without using a number, so a level can
        // hold fewer than ops operations.
        if (s >= e) continue;
        if (d.tables) {
          // A table's deletions stay inside it.
          auto hi = std::upper_bound(d.cuts.begin(), d.cuts.end(), s);
          // hi is the first cut after s, the end of the interval holding s. With cuts a, b, f, the
          // range a2 to b3 has hi = b and is dropped; a2 to b is kept.
          if (hi == d.cuts.end() || e > *hi) continue;
        }
        bool overlaps = false;
        // Half-open ranges that merely touch, such as a-b and b-c, do not count as overlapping.
        for (const RangeDel& o : d.dels) overlaps |= s < o.end && o.start < e;
        if (overlaps) continue;
        d.dels.push_back({s, e, seq++});
        continue;
      }
      const char* kind = r < 50 ? "SET" : r < 65 ? "DEL" : r < 70 ? "SINGLEDEL" : "MERGE";
      // The value embeds the sequence number, so a wrong value in a failure names the entry it
      // came from.
      d.points.push_back({Keys()[pick(Keys().size())], seq, kind, "v" + std::to_string(seq)});
      seq++;
    }
    std::sort(d.dels.begin(), d.dels.end(),
              [](const RangeDel& a, const RangeDel& b) { return a.start < b.start; });
  }
  *max_seq = seq;
  return levels;
}

// The model's position: on visible[i], or in the gap before visible[i].
struct Pos {
  // With at false, i may equal visible_.size(), the gap after the last key; i == 0 is the gap
  // before the first.
  bool at = false;
  size_t i = 0;
};

// Drives the iterator with random calls and predicts each outcome from visible_ and pos_.
// Operations compute the expected index, compare through Expect or LimitResult, then move pos_ to
// match. data and rng are held by reference and must outlive the checker.
class Checker {
 public:
  Checker(std::mt19937& rng, const std::vector<LevelData>& data, uint64_t snapshot)
      : rng_(rng), data_(data), snapshot_(snapshot) {
    Iterator::Parts p;
    p.stack = std::make_unique<ModelStack>(data, snapshot);
    p.comparer = PrefixComparer();
    it_ = std::make_unique<Iterator>(std::move(p));
    SetModelBounds(std::nullopt, std::nullopt);
  }
  ~Checker() { EXPECT_OK(it_->Close()); }

  // Picks operations by weight. Relative steps need a position, so the first call, and the one
  // after a bounds change or a step in prefix mode, is an absolute seek. Stopping at the first
  // failure leaves the failing call at the end of the log.
  void Run(int ops) {
    bool positioned = false, prefix = false;
    for (int n = 0; n < ops && !::testing::Test::HasFailure(); n++) {
      size_t r = pick(100);
      if (!positioned || r < 35) {
        Absolute(&prefix);
        positioned = true;
      } else if (prefix) {
        // Prefix mode allows a single Next, after which the model gives up its position and the
        // next round seeks afresh.
        Step(true, std::nullopt);
        positioned = false;
      } else if (r < 80) {
        Step(pick(2) == 0, pick(4) == 0 ? std::optional(Key()) : std::nullopt);
      } else if (r < 88) {
        NextPrefix();
      } else {
        SetBounds();
        positioned = false;
      }
      log_ += "\n";
    }
  }
  std::string Log() const { return log_; }

 private:
  size_t pick(size_t n) { return size_t(rng_() % n); }
  std::string Key() {
    static const std::vector<std::string> extra = {"", "a", "b", "b2", "c", "d3", "e", "f", "z"};
    // A third of the time the key comes from a list with edge cases: the empty string, bare
    // prefixes that sort before their keys, and f and z beyond every key.
    if (pick(3) == 0) return extra[pick(extra.size())];
    return Keys()[pick(Keys().size())];
  }

  // Recomputes the visible keys from the data and cuts them to [lower, upper), so the index
  // arithmetic elsewhere needs no bound checks. It leaves pos_ stale; callers must reposition.
  void SetModelBounds(std::optional<std::string> lower, std::optional<std::string> upper) {
    lower_ = std::move(lower);
    upper_ = std::move(upper);
    visible_.clear();
    for (auto& [k, v] : Visible(data_, snapshot_)) {
      if ((lower_ && k < *lower_) || (upper_ && k >= *upper_)) continue;
      visible_.push_back({k, v});
    }
  }
  // Number of visible keys below k, which is also the gap index of k; visible_.size() when there
  // are none at or after it.
  size_t FirstGE(const std::string& k) const {
    size_t i = 0;
    while (i < visible_.size() && visible_[i].first < k) i++;
    return i;
  }

  std::string Got() {
    if (!it_->Valid()) return ".";
    return std::string(it_->Key()) + "=" + std::string(it_->Value());
  }
  // No index, or one past the end, means the iterator must be invalid, shown as a dot. Running off
  // the end must not leave an error either. pos_ is left to the caller.
  void Expect(std::optional<size_t> i, const std::string& what) {
    std::string want =
        i && *i < visible_.size() ? visible_[*i].first + "=" + visible_[*i].second : ".";
    std::string got = Got();
    log_ += what + " -> " + got;
    EXPECT_OK(it_->Error()) << what;
    EXPECT_EQ(got, want) << what << "\n" << log_;
  }
  void Land(size_t i) { pos_ = i < visible_.size() ? Pos{true, i} : Pos{false, visible_.size()}; }

  void Absolute(bool* prefix) {
    *prefix = false;
    prefix_.reset();
    size_t r = pick(6);
    std::string k = Key();
    if (r == 0) {
      it_->First();
      Expect(0, "First");
      Land(0);
    } else if (r == 1) {
      it_->Last();
      Expect(visible_.empty() ? std::nullopt : std::optional(visible_.size() - 1), "Last");
      if (visible_.empty())
        pos_ = Pos{false, 0};
      else
        pos_ = Pos{true, visible_.size() - 1};
    } else if (r == 2) {
      it_->SeekGE(k);
      size_t i = FirstGE(std::max(k, lower_.value_or("")));
      Expect(i, "SeekGE(" + k + ")");
      Land(i);
    } else if (r == 3) {
      it_->SeekLT(k);
      std::string c = upper_ && *upper_ < k ? *upper_ : k;
      // The key wanted is the one just before the first key at or after c: with b1 and c2 visible,
      // SeekLT(c) has i = 1 and lands on index 0, b1. When i is 0 nothing lies below.
      size_t i = FirstGE(c);
      Expect(i == 0 ? std::nullopt : std::optional(i - 1), "SeekLT(" + k + ")");
      pos_ = i == 0 ? Pos{false, 0} : Pos{true, i - 1};
    } else if (r == 4) {
      // A prefix seek is tried only with a non-empty key inside the bounds; other draws fall back
      // to First so that the round still ends positioned.
      if (k.empty() || (lower_ && k < *lower_) || (upper_ && k >= *upper_)) {
        it_->First();
        Expect(0, "First");
        Land(0);
        return;
      }
      it_->SeekPrefixGE(k);
      size_t i = FirstGE(k);
      // The next key counts only if it shares the prefix: with a1, b1 and c1 visible,
      // SeekPrefixGE(b2) finds c1 and must report nothing.
      bool same = i < visible_.size() && visible_[i].first[0] == k[0];
      Expect(same ? std::optional(i) : std::nullopt, "SeekPrefixGE(" + k + ")");
      prefix_ = k.substr(0, 1);
      pos_ = Pos{same, i};
      *prefix = true;
    } else {
      std::string limit = Key();
      bool fwd = pick(2) == 0;
      IterValidityState s = fwd ? it_->SeekGEWithLimit(k, limit) : it_->SeekLTWithLimit(k, limit);
      std::string c =
          fwd ? std::max(k, lower_.value_or("")) : (upper_ && *upper_ < k ? *upper_ : k);
      LimitResult(
          fwd, FirstGE(c), limit, s,
          std::string(fwd ? "SeekGEWithLimit(" : "SeekLTWithLimit(") + k + "," + limit + ")");
    }
  }

  // gap: the gap the search starts from (the candidate is visible[gap] forward,
  // visible[gap-1] backward).
  void LimitResult(bool fwd, size_t gap, const std::string& limit, IterValidityState s,
                   const std::string& what) {
    // The key an unlimited move would reach; the limit then only decides whether the iterator may
    // stop on it.
    std::optional<size_t> cand = fwd ? (gap < visible_.size() ? std::optional(gap) : std::nullopt)
                                     : (gap > 0 ? std::optional(gap - 1) : std::nullopt);
    log_ += what + " -> " + std::to_string(int(s)) + " " + Got();
    EXPECT_OK(it_->Error()) << what;
    // The limit is exclusive going forward and inclusive going backward: b2 with limit b2 is out
    // of reach for a forward move but valid for a backward one.
    bool before_limit =
        cand && (fwd ? visible_[*cand].first < limit : visible_[*cand].first >= limit);
    if (before_limit) {
      ASSERT_EQ(s, IterValidityState::kValid) << what << "\n" << log_;
      Expect(cand, "");
      pos_ = Pos{true, *cand};
      return;
    }
    if (cand) {
      ASSERT_EQ(s, IterValidityState::kAtLimit) << what << "\n" << log_;
    } else {
      // With no key left, stopping at the limit and being exhausted are both acceptable; only a
      // valid position is wrong.
      ASSERT_NE(s, IterValidityState::kValid) << what << "\n" << log_;
    }
    // A paused iterator stays in the gap, so the skipped key comes next. With a1, b2 and c1
    // visible, SeekGEWithLimit(b, b2) pauses at gap 1 and a following Next must return b2.
    pos_ = Pos{false, gap};
  }

  void Step(bool fwd, std::optional<std::string> limit) {
    // pos_ is not advanced here, as Run forces an absolute seek afterwards. Leaving the prefix
    // ends iteration even if later keys exist.
    if (prefix_) {
      it_->Next();
      size_t i = pos_.at ? pos_.i + 1 : pos_.i;
      bool same = i < visible_.size() && visible_[i].first.substr(0, 1) == *prefix_;
      Expect(same ? std::optional(i) : std::nullopt, "Next (prefix)");
      prefix_.reset();
      return;
    }
    // On visible[2], Next goes to 3 and Prev to 1. In the gap before visible[2], Next goes to 2
    // and Prev still to 1.
    size_t gap_next = pos_.at ? pos_.i + 1 : pos_.i;  // Next's candidate
    size_t gap_prev = pos_.i;                         // Prev's candidate is visible[gap_prev-1]
    if (limit) {
      IterValidityState s = fwd ? it_->NextWithLimit(*limit) : it_->PrevWithLimit(*limit);
      LimitResult(fwd, fwd ? gap_next : gap_prev, *limit, s,
                  std::string(fwd ? "NextWithLimit(" : "PrevWithLimit(") + *limit + ")");
      return;
    }
    if (fwd) {
      it_->Next();
      Expect(gap_next, "Next");
      Land(gap_next);
    } else {
      it_->Prev();
      Expect(gap_prev == 0 ? std::nullopt : std::optional(gap_prev - 1), "Prev");
      pos_ = gap_prev == 0 ? Pos{false, 0} : Pos{true, gap_prev - 1};
    }
  }

  // Does nothing from a gap, since there is no current prefix to skip.
  void NextPrefix() {
    if (!pos_.at) return;
    bool ok = it_->NextPrefix();
    // An upper bound longer than the one-byte prefix, such as c2, could cut through a prefix, and
    // the call must be refused with an error. First then has to clear that error, which Expect
    // verifies.
    if (upper_ && upper_->size() > 1) {
      log_ += "NextPrefix -> refused";
      EXPECT_FALSE(ok);
      EXPECT_TRUE(it_->Error().Message().starts_with("NextPrefix not permitted with upper bound"))
          << it_->Error().Message();
      // The failed step leaves no position; a seek follows.
      it_->First();
      Expect(0, " First");
      Land(0);
      return;
    }
    // Skips the keys sharing the current first byte: from a1 in a1, a3, b2 the target is index 2.
    size_t i = pos_.i + 1;
    while (i < visible_.size() && visible_[i].first[0] == visible_[pos_.i].first[0]) i++;
    Expect(i, "NextPrefix");
    Land(i);
  }

  void SetBounds() {
    std::optional<std::string> lo, hi;
    if (pick(2) == 0) lo = Key();
    if (pick(2) == 0) hi = Key();
    // Keeps lower at or below upper; equal bounds are allowed and leave nothing visible.
    if (lo && hi && *lo > *hi) std::swap(lo, hi);
    it_->SetBounds(lo, hi);
    log_ += "SetBounds(" + lo.value_or("-") + "," + hi.value_or("-") + ")";
    SetModelBounds(lo, hi);
  }

  std::mt19937& rng_;
  const std::vector<LevelData>& data_;
  uint64_t snapshot_;
  std::unique_ptr<Iterator> it_;
  // prefix_ is set only while the iterator is in prefix mode, from SeekPrefixGE until its Next or
  // the next absolute call.
  std::optional<std::string> lower_, upper_, prefix_;
  std::vector<std::pair<std::string, std::string>> visible_;
  Pos pos_;
  std::string log_;
};

// Prints the whole input for the failure trace, so that a mismatch can be worked through by hand.
std::string Describe(const std::vector<LevelData>& levels, uint64_t snapshot) {
  std::string s = "snapshot " + std::to_string(snapshot) + "\n";
  for (size_t i = 0; i < levels.size(); i++) {
    s += "level " + std::to_string(i) + (levels[i].tables ? " (tables)" : "") + ":";
    for (const Entry& e : levels[i].points) s += " " + e.Text();
    for (const RangeDel& r : levels[i].dels) s += " " + r.Text();
    s += "\n";
  }
  return s;
}

// The same data as a store for the level checks: lists as memtables, table levels as levels
// 1 to n. Data whose lists come after table levels has no such shape and is skipped.
void CheckModelLevels(const std::vector<LevelData>& data, uint64_t snapshot) {
  bool seen_tables = false;
  for (const LevelData& d : data) {
    if (!d.tables && seen_tables) return;
    seen_tables |= d.tables;
  }
  // Declared before the sources and the version, so it is destroyed after them and the tables and
  // handle they use stay alive.
  ModelStack stack(data, snapshot);
  CheckLevelsSources src;
  src.comparer = PrefixComparer();
  src.new_iters = stack.Handle()->NewItersFn();
  src.seq_num = snapshot;
  manifest::Version version;
  version.cmp = PrefixComparer();
  int level = 1;
  // Counts down so that the memtables are queued oldest first, the newest last; testing i-- > 0
  // avoids unsigned wraparound.
  for (size_t i = data.size(); i-- > 0;) {
    if (data[i].tables) continue;
    std::vector<std::string> pts, dels;
    for (const Entry& e : data[i].points) pts.push_back(e.Text());
    for (const RangeDel& r : data[i].dels) dels.push_back(r.Text());
    src.mem.push_back(NewFlushableEntry(std::make_shared<tabletest::ListFlushable>(pts, dels),
                                        base::DiskFileNum{1}, 1));
  }
  for (size_t i = 0; i < data.size(); i++) {
    if (!data[i].tables) continue;
    // Table levels are renumbered from 1 without gaps, still newest to oldest, whatever their
    // index in data.
    version.levels[level] =
        manifest::LevelMetadata::Make(PrefixComparer()->Compare, level, stack.level_tables[i]);
    level++;
  }
  src.version = &version;
  EXPECT_OK(CheckLevels(src, nullptr));
  manifest::ObsoleteFiles obsolete;
  for (auto& l : version.levels) l.Release(obsolete);
}

TEST(IteratorModel, MatchesTheModel) {
  for (uint32_t seed = 1; seed <= 300 && !::testing::Test::HasFailure(); seed++) {
    std::mt19937 rng(seed);
    uint64_t max_seq = 0;
    std::vector<LevelData> levels = RandomLevels(rng, &max_seq);
    // Half the runs read everything. Otherwise the snapshot lies in 1 to max_seq: with numbers 1
    // to 40 used, max_seq is 41, snapshot 1 shows nothing and 41 shows all.
    uint64_t snapshot = rng() % 2 == 0 ? base::kSeqNumMax : 1 + rng() % max_seq;
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + Describe(levels, snapshot));
    Checker c(rng, levels, snapshot);
    c.Run(60);
    CheckModelLevels(levels, snapshot);
  }
}

}  // namespace
}  // namespace varnel
