/*
 * Checks the compaction iterator against expected output in text form. Points turns short entry
 * texts into an input stream, and RunIter builds a configuration from a Case, drains the iterator
 * and writes keys, flags, callback reports and the final error into one string. Because callbacks
 * write to the same string as the keys, the comparison also fixes when they fire. The table covers
 * the rules kind by kind; the tests after it look at error classes, statistics and custom mergers.
 */
#include "varnel/internal/compact/iterator.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/internal/keyspan/iter.h"

namespace varnel::compact {
namespace {

using base::InternalKeyKind;

// A point iterator over "key.KIND.seq[:value]" entries, given in the order they are yielded.
class Points final : public base::InternalIterator {
 public:
  // The first colon starts the value, so a value may hold further colons or raw bytes. In what
  // comes before, the first dot ends the key and the last one starts the sequence number. Entries
  // are not sorted, which lets a test supply a broken order.
  explicit Points(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      std::string def = e, value;
      if (size_t colon = e.find(':'); colon != std::string::npos) {
        def = e.substr(0, colon);
        value = e.substr(colon + 1);
      }
      size_t d1 = def.find('.'), d2 = def.rfind('.');
      keys_.push_back(def.substr(0, d1));
      values_.push_back(value);
      trailers_.push_back(base::MakeTrailer(base::ParseSeqNum(def.substr(d2 + 1)),
                                            base::ParseKind(def.substr(d1 + 1, d2 - d1 - 1))));
    }
  }
  platform::Error Close() override { return {}; }
  void DebugTree(treeprinter::Node) override {}
  platform::Error Error() override { return {}; }
  base::InternalKV* First() override { return At(0); }
  base::InternalKV* Last() override { return At(keys_.size() - 1); }
  base::InternalKV* Next() override { return At(pos_ + 1); }
  base::InternalKV* NextPrefix(std::string_view) override { return Next(); }
  base::InternalKV* Prev() override { return At(pos_ - 1); }
  // A linear search by plain string comparison; it gives the first match in list order and
  // therefore assumes sorted entries.
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags) override {
    for (size_t i = 0; i < keys_.size(); i++) {
      if (keys_[i] >= key) return At(i);
    }
    return At(keys_.size());
  }
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags) override {
    for (size_t i = keys_.size(); i-- > 0;) {
      if (keys_[i] < key) return At(i);
    }
    // The position before the first entry is the largest size_t: At returns null for it, and a
    // following Next wraps round to index 0.
    return At(size_t(-1));
  }
  base::InternalKV* SeekPrefixGE(std::string_view, std::string_view key,
                                 base::SeekGEFlags f) override {
    return SeekGE(key, f);
  }
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
  void SetContext(const base::Context*) override {}
  std::string String() override { return "points"; }

 private:
  base::InternalKV* At(size_t i) {
    // Stored before the range check, so the position also holds past either end.
    pos_ = i;
    if (i >= keys_.size()) return nullptr;
    kv_.k = base::InternalKey{keys_[i], trailers_[i]};
    kv_.v = base::InternalValue::MakeInPlace(values_[i]);
    return &kv_;
  }
  std::deque<std::string> keys_, values_;
  std::vector<base::InternalKeyTrailer> trailers_;
  size_t pos_ = 0;
  base::InternalKV kv_;
};

// Encodes the size a DELSIZED declares as its value, in the varint form that DeleteSizedNext
// decodes. The size has to count the user key as well as the value.
std::string Sized(size_t n) {
  std::string s;
  base::AppendUvarint(&s, n);
  return s;
}

// One run and its expected text. The table fills it by position, so a new field belongs at the end
// with a default, as in_use has, or the existing rows shift.
struct Case {
  const char* name;
  std::vector<std::string> points;
  std::vector<std::string> range_dels;  // span texts
  std::vector<std::string> range_keys;
  std::vector<base::SeqNum> snapshots;
  bool elide_everything = false;
  bool bottommost = false;
  std::string want;
  // When set, tombstones may be elided only outside these ranges of the lower levels.
  std::vector<base::UserKeyBounds> in_use = {};
};

// Runs the iterator and prints what it yields, one entry a line: the key, "=value" for SET-like
// kinds, the span for boundaries, flags and callbacks; the error last.
std::string RunIter(const Case& c, IterStats* stats = nullptr,
                    std::function<platform::Result<std::unique_ptr<base::ValueMerger>>(
                        std::string_view, std::string_view)>
                        merge = nullptr) {
  std::vector<keyspan::Span> rd, rk;
  for (const auto& s : c.range_dels) rd.push_back(keyspan::ParseSpan(s));
  for (const auto& s : c.range_keys) rk.push_back(keyspan::ParseSpan(s));
  std::string out;
  IterConfig cfg;
  cfg.comparer = base::DefaultComparer();
  // A null function selects the default merger, which the constructor fills in.
  cfg.merge = std::move(merge);
  cfg.snapshots = Snapshots(c.snapshots);
  if (c.elide_everything) {
    cfg.tombstone_elision = TombstoneElision::ElideEverything();
    cfg.range_key_elision = TombstoneElision::ElideEverything();
  }
  // Comes after the elide-everything setting and so replaces it when a case sets both.
  if (!c.in_use.empty()) {
    cfg.tombstone_elision = TombstoneElision::InUseRanges(c.in_use);
    cfg.range_key_elision = TombstoneElision::InUseRanges(c.in_use);
  }
  cfg.is_bottommost_data_layer = c.bottommost;
  // Callbacks run inside Next, before it returns the key concerned, so their line stands ahead of
  // that key's line. If the key is dropped, the callback's line is the only trace of it.
  cfg.ineffectual_single_delete_callback = [&](std::string_view k) {
    out += "ineffectual(" + std::string(k) + ")\n";
  };
  cfg.nondeterministic_single_delete_callback = [&](std::string_view k) {
    out += "nondeterministic(" + std::string(k) + ")\n";
  };
  cfg.missized_delete_callback = [&](std::string_view k, uint64_t elided, uint64_t expected) {
    out += "missized(" + std::string(k) + "," + std::to_string(elided) + "," +
           std::to_string(expected) + ")\n";
  };
  const base::Compare cmp = base::DefaultComparer()->Compare;
  // An empty list is passed as null, so that the iterator runs without that interleaving layer.
  Iter it(std::make_unique<Points>(c.points),
          c.range_dels.empty() ? nullptr : keyspan::NewIter(cmp, rd),
          c.range_keys.empty() ? nullptr : keyspan::NewIter(cmp, rk), std::move(cfg));
  for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) {
    out += kv->k.String();
    // The span has to be printed before the next call, which may overwrite it.
    if (base::IsRangeKindSentinel(kv->Kind())) {
      out += " " + it.Span()->String();
    } else if (kv->Kind() != InternalKeyKind::kDelete &&
               kv->Kind() != InternalKeyKind::kSingleDelete) {
      // A DELSIZED prints its value too, so a matched size shows up as an equals sign with nothing
      // after it.
      out += "=" + std::string(kv->InPlaceValue());
    }
    if (it.SnapshotPinned()) out += " pinned";
    if (it.ForceObsoleteDueToRangeDel()) out += " force-obsolete";
    out += "\n";
  }
  if (stats != nullptr) *stats = it.Stats();
  // The prefix tells damaged data from a broken invariant. Keys yielded before the error stay in
  // the output, which shows how far the iterator got.
  if (platform::Error err = it.Close(); err) {
    out += std::string(base::IsCorruptionError(err) ? "corruption: " : "error: ") + err.Message() +
           "\n";
  }
  return out;
}

// Each case exercises one rule. In the snapshot case, with a snapshot at 4, SET #5 is alone in the
// newer stripe and keeps its number, because zeroing is limited to stripe 0. SET #3 heads stripe
// 0, so it becomes #0 and is pinned, and SET #2 is dropped beneath it.
TEST(CompactionIter, Table) {
  // The key a and the value vvv make 1 + 3 = 4, encoded as the single byte 04. The case with
  // trailing bytes adds an x, hence the hex text 0478 in its error.
  const std::string size_ok = Sized(std::string("a").size() + std::string("vvv").size());
  // In the case with in-use ranges, b loses its DEL and value, since b lies outside c to f. DEL
  // #12 at d is newer than the range deletion at 9 and is written. The SINGLEDEL and SET at e
  // cancel out even though e is in use. The span from g is reduced to nothing, yet it still
  // removes g#1.
  const std::vector<Case> cases = {
      {"no snapshots keep the newest",
       {"a.SET.5:x", "a.SET.3:y", "b.DEL.4", "b.SET.2:z"},
       {},
       {},
       {},
       false,
       false,
       "a#5,SET=x\nb#4,DEL\n"},
      {"SET over DEL", {"a.SET.5:x", "a.DEL.3"}, {}, {}, {}, false, false, "a#5,SETWITHDEL=x\n"},
      {"SET over DEL bottommost",
       {"a.SET.5:x", "a.DEL.3"},
       {},
       {},
       {},
       false,
       true,
       "a#0,SETWITHDEL=x\n"},
      {"snapshot stripes",
       {"a.SET.5:x", "a.SET.3:y", "a.SET.2:z"},
       {},
       {},
       {4},
       false,
       true,
       "a#5,SET=x\na#0,SET=y pinned\n"},
      {"DEL elided in stripe 0",
       {"a.DEL.5", "a.SET.3:y", "b.SET.1:z"},
       {},
       {},
       {},
       true,
       false,
       "b#1,SET=z\n"},
      {"DEL elidable above a snapshot",
       {"a.DEL.5", "a.SET.3:y"},
       {},
       {},
       {4},
       true,
       false,
       "a#5,DEL pinned\na#3,SET=y pinned\n"},
      {"SINGLEDEL over SET",
       {"a.SINGLEDEL.5", "a.SET.3:y", "b.SET.1:z"},
       {},
       {},
       {},
       false,
       false,
       "b#1,SET=z\n"},
      {"SINGLEDEL over DEL",
       {"a.SINGLEDEL.5", "a.DEL.3"},
       {},
       {},
       {},
       false,
       false,
       "ineffectual(a)\na#5,DEL\n"},
      {"SINGLEDEL over SET over SET",
       {"a.SINGLEDEL.5", "a.SET.3:y", "a.SET.2:z"},
       {},
       {},
       {},
       false,
       false,
       "nondeterministic(a)\na#2,SET=z\n"},
      {"SINGLEDEL elided over nothing",
       {"a.SINGLEDEL.5", "b.SET.1:z"},
       {},
       {},
       {},
       true,
       false,
       "ineffectual(a)\nb#1,SET=z\n"},
      {"DELSIZED of the right size",
       {"a.DELSIZED.5:" + size_ok, "a.SET.3:vvv"},
       {},
       {},
       {},
       false,
       false,
       "a#5,DELSIZED=\n"},
      {"DELSIZED of the wrong size",
       {"a.DELSIZED.5:" + Sized(9), "a.SET.3:vvv"},
       {},
       {},
       {},
       false,
       false,
       "missized(a,4,9)\na#5,DEL\n"},
      {"DELSIZED with trailing bytes",
       {"a.DELSIZED.5:" + size_ok + "x", "a.SET.3:vvv"},
       {},
       {},
       {},
       false,
       false,
       "corruption: DELSIZED holds invalid value: 0478\n"},
      {"MERGE folds into its SET",
       {"a.MERGE.7:3", "a.MERGE.6:2", "a.SET.5:1"},
       {},
       {},
       {},
       false,
       false,
       "a#7,SET=123\n"},
      {"MERGE folds bottommost",
       {"a.MERGE.7:3", "a.SET.5:1"},
       {},
       {},
       {},
       false,
       true,
       "a#0,SET=13\n"},
      {"MERGE over DEL",
       {"a.MERGE.7:3", "a.DEL.5"},
       {},
       {},
       {},
       false,
       false,
       "a#7,SETWITHDEL=3\n"},
      {"MERGE without base bottommost",
       {"a.MERGE.7:3", "a.MERGE.6:2"},
       {},
       {},
       {},
       false,
       true,
       "a#0,SET=23\n"},
      {"range deletion covers older keys",
       {"a.SET.12:x", "b.SET.5:y", "c.SET.4:z"},
       {"a-c:{(#10,RANGEDEL)}"},
       {},
       {},
       false,
       false,
       "a#inf,RANGEDEL a-c:{(#10,RANGEDEL)}\na#12,SET=x\nc#4,SET=z\n"},
      {"range deletion hidden by a snapshot",
       {"b.SET.5:y"},
       {"a-c:{(#15,RANGEDEL)}"},
       {},
       {10},
       false,
       false,
       "a#inf,RANGEDEL a-c:{(#15,RANGEDEL)}\nb#5,SET=y pinned force-obsolete\n"},
      {"range deletion elided",
       {"b.SET.5:y", "d.SET.1:w"},
       {"a-c:{(#15,RANGEDEL) (#4,RANGEDEL)}"},
       {},
       {},
       true,
       false,
       "d#1,SET=w\n"},
      {"range deletions per stripe",
       {},
       {"a-c:{(#15,RANGEDEL) (#12,RANGEDEL) (#5,RANGEDEL)}"},
       {},
       {10},
       false,
       false,
       "a#inf,RANGEDEL a-c:{(#15,RANGEDEL) (#5,RANGEDEL)}\n"},
      // A lower level still holds [c, f): the tombstones there (the DEL at d, the range
      // deletion from c) stay, or the values beneath them come back; b and [g, h) go.
      {"tombstones kept inside in-use ranges",
       {"b.DEL.6", "b.SET.3:y", "d.DEL.12", "d.SET.2:w", "e.SINGLEDEL.5", "e.SET.4:x", "g.SET.1:z"},
       {"c-d0:{(#9,RANGEDEL)}", "g-h:{(#9,RANGEDEL)}"},
       {},
       {},
       false,
       false,
       "c#inf,RANGEDEL c-d0:{(#9,RANGEDEL)}\nd#12,DEL\n",
       {base::UserKeyBoundsEndExclusive("c", "f")}},
      {"range-key tombstones elided in the last stripe",
       {},
       {},
       {"a-c:{(#5,RANGEKEYSET,@5,v) (#4,RANGEKEYUNSET,@3)}"},
       {},
       true,
       false,
       "a#inf,RANGEKEYSET a-c:{(#5,RANGEKEYSET,@5,v)}\n"},
      {"LOGDATA",
       {"a.SET.5:x", "b.LOGDATA.4"},
       {},
       {},
       {},
       false,
       false,
       "a#5,SET=x\ncorruption: invalid internal key kind: 3\n"},
      // Range kinds stored among point keys are damage, not span boundaries.
      {"RANGEDEL among point keys",
       {"a.RANGEDEL.5:b"},
       {},
       {},
       {},
       false,
       false,
       "corruption: invalid internal key kind: 15\n"},
      {"RANGEDEL within a stripe",
       {"a.SET.5:x", "a.RANGEDEL.3:b"},
       {},
       {},
       {},
       false,
       false,
       "corruption: invalid internal key kind: 15\n"},
      {"out of order",
       {"a.SET.3:x", "a.SET.5:y"},
       {},
       {},
       {},
       false,
       false,
       "error: varnel: invariant violation: a#3,SET and a#5,SET out of order\n"},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the rows share this one check.
    EXPECT_EQ(RunIter(c), c.want) << c.name;
  }
}

// Two versions with the same sequence number are as wrong as rising ones, because the order must
// be strict. The table shows the message; this test pins down the error class.
TEST(CompactionIter, OutOfOrderIsAnAssertionFailure) {
  IterConfig cfg;
  cfg.comparer = base::DefaultComparer();
  Iter it(std::make_unique<Points>(std::vector<std::string>{"a.SET.3:x", "a.SET.3:y"}), nullptr,
          nullptr, std::move(cfg));
  // The first SET is already saved when the lookahead finds the second. SetNext then returns null
  // instead of the saved key, so nothing is yielded from a stream known to be broken.
  EXPECT_EQ(it.First(), nullptr);
  // Points closes without an error, so what comes back here is the one recorded during the
  // iteration.
  platform::Error err = it.Close();
  EXPECT_TRUE(platform::errors::IsAssertionFailure(err)) << err.Message();
}

TEST(CompactionIter, MissizedCountAndDeletingMerger) {
  IterStats stats;
  // Key a declares 9 over a value of size 4. Key b declares 1 but meets a DEL, so its size is
  // never matched. The expected text in the struct stays empty because the checks below compare
  // with their own.
  Case c{"",    {"a.DELSIZED.5:" + Sized(9), "a.SET.3:vvv", "b.DELSIZED.4:" + Sized(1), "b.DEL.3"},
         {},    {},
         {},    false,
         false, ""};
  // A size that no value matched is reported as 0,0, not with the declared 1. Both keys turn into
  // DEL, which needs no size.
  EXPECT_EQ(RunIter(c, &stats), "missized(a,4,9)\na#5,DEL\nmissized(b,0,0)\nb#4,DEL\n");
  // Counts both forms, the wrong size and the unmatched one.
  EXPECT_EQ(stats.count_missized_dels, 2u);

  // A merger whose result deletes the key writes nothing for the stripe, not even the base
  // value it consumed.
  class Deleting final : public base::DeletableValueMerger {
   public:
    // Not reached in this test: the iterator recognises the deletable type and calls
    // DeletableFinish instead.
    platform::Result<std::string_view> Finish(bool) override { return std::string_view(); }
    platform::Error MergeNewer(std::string_view) override { return {}; }
    platform::Error MergeOlder(std::string_view) override { return {}; }
    // The true marks the key as deleted, which makes Merge report kDeleted and the empty value go
    // unused.
    platform::Result<Result> DeletableFinish(bool) override { return Result{{}, true}; }
  };
  auto merge = [](std::string_view,
                  std::string_view) -> platform::Result<std::unique_ptr<base::ValueMerger>> {
    return std::unique_ptr<base::ValueMerger>(new Deleting());
  };
  // The MERGE takes SET #5 as its base and stops there, with SET #4 still ahead in the stripe. If
  // that rest were not skipped after the deletion, a#4 would reappear in the output.
  Case m{"", {"a.MERGE.7:x", "a.SET.5:y", "a.SET.4:z", "b.SET.1:w"}, {}, {}, {}, false, false, ""};
  EXPECT_EQ(RunIter(m, nullptr, merge), "b#1,SET=w\n");

  // Fails when the merger is created, so the iterator never steps beyond a#7.
  auto failing = [](std::string_view,
                    std::string_view) -> platform::Result<std::unique_ptr<base::ValueMerger>> {
    return platform::Unexpected(platform::errors::New("bad operand"));
  };
  // The plain error comes out marked as corruption with its text unchanged. Key b is missing
  // because an error ends the whole iteration, not just the key that caused it.
  EXPECT_EQ(RunIter(m, nullptr, failing), "corruption: bad operand\n");
}

}  // namespace
}  // namespace varnel::compact
