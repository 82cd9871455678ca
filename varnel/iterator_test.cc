/*
 * Checks the user-level Iterator over small in-memory levels: which versions it shows, how it
 * folds merges, turns around, honours limits, prefixes and bounds, samples reads and reports
 * errors. A Fixture parses the levels into a ListStack, whose MergingIter feeds the Iterator;
 * control runs from the Iterator down through Top(), and samples come back through SampleRead. The
 * stack stays reachable from the tests, so they can read seek counts and samples beside the keys
 * and values. A separate test covers the text form of IteratorStats.
 */
#include "varnel/iterator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/merging_iter.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::ListIter;
using tabletest::SpanList;

// Levels of listed points and range deletions, newest first, merged under a user iterator.
class ListStack final : public IterStack {
 public:
  // Entries are text: a.SET.20:new is key, kind, sequence number and value, and
  // e-h:{(#30,RANGEDEL)} is a range deletion from e to h at sequence 30.
  struct Level {
    Level(std::vector<std::string> p, std::vector<std::string> r = {})
        : points(std::move(p)), range_dels(std::move(r)) {}
    std::vector<std::string> points;
    std::vector<std::string> range_dels;
  };
  ListStack(const std::vector<Level>& ls, base::SeqNum snapshot) {
    levels_.resize(ls.size());
    for (size_t i = 0; i < ls.size(); i++) {
      lists.push_back(std::make_unique<ListIter>(ls[i].points));
      spans_.push_back(std::make_unique<SpanList>(ls[i].range_dels));
      // A raw pointer, so lists has to keep each ListIter alive for as long as the merging
      // iterator is in use.
      levels_[i].iter = lists[i].get();
      if (!ls[i].range_dels.empty()) levels_[i].range_del_iter = spans_[i]->NewIter();
    }
    m_.Init(nullptr, &stats_, base::DefaultComparer()->Compare, base::DefaultComparer()->Split,
            levels_);
    m_.SetSnapshot(snapshot);
  }
  base::InternalIterator* Top() override { return &m_; }
  base::InternalIteratorStats* Stats() override { return &stats_; }
  int MergedLevels() override { return int(levels_.size()); }
  int64_t ReadSamplingPeriod() override { return sampling_period; }
  // ">k" for a sample of k reached forward, "<k" backward; repeats of one read count once.
  void SampleRead(std::string_view key, bool forward) override {
    std::string s = (forward ? ">" : "<") + std::string(key);
    // Only neighbours are compared: >a, >a is kept as one entry, while >a, <a, >a stays three.
    if (samples.empty() || samples.back() != s) samples.push_back(std::move(s));
  }

  std::vector<std::unique_ptr<ListIter>> lists;
  int64_t sampling_period = 0;  // before the iterator is made
  std::vector<std::string> samples;

 private:
  std::vector<std::unique_ptr<SpanList>> spans_;
  std::vector<MergingIterLevel> levels_;
  base::InternalIteratorStats stats_;
  // Declared last and so destroyed first, before the lists, spans and stats it was given pointers
  // to.
  MergingIter m_;
};

// "a b " read the other way: "b a ".
std::string Reversed(const std::string& s) {
  // Each entry must end in a space, as Forward and Backward write them. Without the last one find
  // returns npos, j + 1 wraps to 0 and the loop never ends.
  std::vector<std::string> parts;
  for (size_t i = 0, j; i < s.size(); i = j + 1) {
    j = s.find(' ', i);
    parts.push_back(s.substr(i, j - i));
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += *it + " ";
  return out;
}

// Owns the Iterator, which in turn owns the stack; the raw stack pointer is taken before the move
// and serves only while the Iterator lives. The default snapshot of 1000 lies above every sequence
// number in these tests, so it hides none of their entries.
struct Fixture {
  explicit Fixture(const std::vector<ListStack::Level>& ls, base::SeqNum snapshot = 1000,
                   int64_t sampling_period = 0) {
    auto s = std::make_unique<ListStack>(ls, snapshot);
    s->sampling_period = sampling_period;
    stack = s.get();
    Iterator::Parts p;
    p.stack = std::move(s);
    it = std::make_unique<Iterator>(std::move(p));
  }
  // Every test that builds a Fixture thus also checks that Close succeeds, even after calls that
  // failed on purpose.
  ~Fixture() { EXPECT_OK(it->Close()); }

  std::string Cur() {
    if (!it->Valid()) return ".";
    return std::string(it->Key()) + "=" + std::string(it->Value());
  }
  // Takes the result of the positioning call, so Forward(it->First()) collects from there to the
  // end. An error ends the walk just as exhaustion does; tests that care look at Error().
  std::string Forward(bool ok) {
    std::string out;
    for (; ok; ok = it->Next()) out += Cur() + " ";
    return out;
  }
  std::string Backward(bool ok) {
    std::string out;
    for (; ok; ok = it->Prev()) out += Cur() + " ";
    return out;
  }

  ListStack* stack;
  std::unique_ptr<Iterator> it;
};

TEST(Iterator, ShowsTheNewestVisibleVersion) {
  // A newer write in an older level still wins; a deletion hides what is below it; a range
  // deletion over a lower level spares the newer point beside it.
  Fixture f({{{"a.SET.20:new", "c.DEL.21", "f.SET.31:f"}, {"e-h:{(#30,RANGEDEL)}"}},
             {{"a.SET.25:newer", "b.SET.3:b", "c.SET.4:c", "f.SET.5:old"}},
             {{"e.SET.2:e", "g.SET.2:g", "h.SET.2:h"}}});
  // a at 25 beats a at 20 from the level above. The range deletion at 30 hides e and g, both at 2,
  // but not f at 31, nor h, because its end is exclusive.
  EXPECT_EQ(f.Forward(f.it->First()), "a=newer b=b f=f h=h ");
  EXPECT_EQ(f.Backward(f.it->Last()), "h=h f=f b=b a=newer ");
}

TEST(Iterator, FoldsMerges) {
  struct Case {
    std::vector<std::string> points;
    std::string want;
  };
  // Operands join oldest first, so a, b, c gives abc. A SET below them is the base and ends the
  // fold, a DEL ends it without a base, and a SET on top hides the operands under it. The last
  // case has two keys, to show that a fold stops at the next key.
  for (const Case& c : std::vector<Case>{
           {{"k.MERGE.3:c", "k.MERGE.2:b", "k.SET.1:a"}, "k=abc "},
           {{"k.MERGE.3:c", "k.MERGE.2:b", "k.DEL.1"}, "k=bc "},
           {{"k.MERGE.3:c", "k.DEL.2", "k.SET.1:a"}, "k=c "},
           {{"k.SET.3:x", "k.MERGE.2:b", "k.SET.1:a"}, "k=x "},
           {{"j.MERGE.4:j", "k.MERGE.3:c", "k.MERGE.2:b"}, "j=j k=bc "},
       }) {
    Fixture f({ListStack::Level(c.points)});
    EXPECT_EQ(f.Forward(f.it->First()), c.want) << c.points[0];
    // Going backward the versions of a key arrive oldest first, yet the folded value must be the
    // same.
    EXPECT_EQ(f.Backward(f.it->Last()), Reversed(c.want)) << c.points[0];
  }
}

TEST(Iterator, TurnsAroundOnMergedAndPlainKeys) {
  Fixture f({{{"a.SET.1:a", "b.MERGE.3:y", "b.MERGE.2:x", "c.SET.1:c", "d.SET.1:d"}}});
  ASSERT_TRUE(f.it->SeekGE("b"));
  EXPECT_EQ(f.Cur(), "b=xy");
  ASSERT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "c=c");
  ASSERT_TRUE(f.it->Prev());
  EXPECT_EQ(f.Cur(), "b=xy");
  ASSERT_TRUE(f.it->Prev());
  EXPECT_EQ(f.Cur(), "a=a");
  ASSERT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "b=xy");
  // Prev after Next stopped on a merged key (the stack stands past it) steps back twice.
  ASSERT_TRUE(f.it->SeekGE("b"));
  ASSERT_TRUE(f.it->Prev());
  EXPECT_EQ(f.Cur(), "a=a");
  // Running off the end, then back.
  ASSERT_TRUE(f.it->SeekGE("d"));
  EXPECT_FALSE(f.it->Next());
  ASSERT_TRUE(f.it->Prev());
  EXPECT_EQ(f.Cur(), "d=d");
  // Nothing lies before a, so the iterator stands off the front, and Next must return to the first
  // key.
  ASSERT_TRUE(f.it->SeekLT("a") == false);
  ASSERT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "a=a");
}

TEST(Iterator, RepeatedSeeksReuseThePosition) {
  Fixture f({{{"a.SET.1:a", "c.SET.1:c", "e.SET.1:e"}}});
  ListIter* l = f.stack->lists[0].get();
  ASSERT_TRUE(f.it->SeekGE("b"));
  int seeks = l->seeks;
  // The seek to b landed on c, so no key lies between b and c and the same entry answers this
  // seek. The unchanged counter shows that the list was not asked again.
  ASSERT_TRUE(f.it->SeekGE("c"));  // answered by the current position
  EXPECT_EQ(l->seeks, seeks);
  EXPECT_EQ(f.Cur(), "c=c");
  // Equal bounds keep the no-op; other bounds force a seek.
  f.it->SetBounds(std::nullopt, std::nullopt);
  // SetBounds leaves the iterator unpositioned even when the bounds are the same; only the
  // position underneath survives for the next seek.
  EXPECT_FALSE(f.it->Valid());
  ASSERT_TRUE(f.it->SeekGE("c"));
  EXPECT_EQ(l->seeks, seeks);
  f.it->SetBounds("b", "z");
  ASSERT_TRUE(f.it->SeekGE("c"));
  EXPECT_EQ(l->seeks, seeks + 1);
}

TEST(Iterator, LimitsPauseAndResume) {
  Fixture f({{{"a.SET.1:a", "b.DEL.2", "c.SET.1:c", "e.SET.1:e"}}});
  // b is deleted and the next live key, c, is not below the exclusive limit c, so the iterator
  // pauses instead of yielding it.
  EXPECT_EQ(f.it->SeekGEWithLimit("b", "c"), IterValidityState::kAtLimit);
  ListIter* l = f.stack->lists[0].get();
  int seeks = l->seeks;
  // A seek at or before the paused entry resumes from it.
  EXPECT_EQ(f.it->SeekGEWithLimit("b", std::nullopt), IterValidityState::kValid);
  EXPECT_EQ(l->seeks, seeks);
  EXPECT_EQ(f.Cur(), "c=c");
  // The next key, e, lies past d. The pause does not consume it, so the following call without a
  // limit yields e.
  EXPECT_EQ(f.it->NextWithLimit("d"), IterValidityState::kAtLimit);
  EXPECT_EQ(f.it->NextWithLimit(std::nullopt), IterValidityState::kValid);
  EXPECT_EQ(f.Cur(), "e=e");
  // The entry before e is c, which lies below d, so the backward seek pauses there and Prev
  // without a limit then shows c.
  EXPECT_EQ(f.it->SeekLTWithLimit("e", "d"), IterValidityState::kAtLimit);
  EXPECT_EQ(f.it->PrevWithLimit(std::nullopt), IterValidityState::kValid);
  EXPECT_EQ(f.Cur(), "c=c");
}

TEST(Iterator, PrefixAndBoundErrors) {
  Fixture f({{{"a.SET.1:a", "b.SET.1:b"}}});
  ASSERT_TRUE(f.it->SeekPrefixGE("a"));
  EXPECT_FALSE(f.it->Next());  // the whole key is the prefix
  EXPECT_FALSE(f.it->NextWithLimit("z") == IterValidityState::kValid);
  EXPECT_EQ(f.it->Error().Message(), "cannot use limit with prefix iteration");
  // A new positioning call clears the earlier error, so each failure can be provoked in turn on
  // one iterator.
  ASSERT_TRUE(f.it->SeekPrefixGE("b"));
  EXPECT_FALSE(f.it->Prev());
  EXPECT_EQ(f.it->Error().Message(), "varnel: unsupported reverse prefix iteration");
  f.it->SetBounds("b", std::nullopt);
  // A key below the lower bound b is refused with an error, not moved up to the bound.
  EXPECT_FALSE(f.it->SeekPrefixGE("a"));
  EXPECT_EQ(f.it->Error().Message(),
            "varnel: SeekPrefixGE supplied with key outside of lower bound");
  ASSERT_TRUE(f.it->First());
  EXPECT_OK(f.it->Error());
}

TEST(Iterator, SamplesPositionedReadsWithTheirDirection) {
  const std::vector<ListStack::Level> ls{{{"a.SET.1:x", "b.SET.1:y"}}, {{"c.SET.1:z"}}};
  auto walk = [](Iterator* it) {
    EXPECT_TRUE(it->First());
    EXPECT_TRUE(it->Next());
    EXPECT_TRUE(it->Last());
    EXPECT_TRUE(it->Prev());
    EXPECT_FALSE(it->SeekGE("d"));  // nothing read, nothing sampled
  };
  // A period below every read's size samples each one.
  Fixture every(ls, 1000, 1);
  walk(every.it.get());
  EXPECT_EQ(every.stack->samples, (std::vector<std::string>{">a", ">b", "<c", "<b"}));
  // One for each of the two levels, though each key lives in only one of them.
  EXPECT_EQ(every.it->Metrics().read_amp, 2);
  // Off, and a period far above what is read: a new iterator's first read is not taken for
  // granted.
  for (int64_t period : {int64_t{0}, int64_t{1} << 30}) {
    Fixture f(ls, 1000, period);
    walk(f.it.get());
    EXPECT_TRUE(f.stack->samples.empty()) << period;
  }
}

TEST(IteratorStats, String) {
  // Index 0 holds the calls made on the iterator and index 1 the internal ones, printed as
  // "internal". The step counts show the scaling: 1500 prints as 1.5K and 2000000 as 2.0M.
  auto stats = [](int64_t fs0, int64_t fs1, int64_t rs0, int64_t rs1) {
    IteratorStats s;
    s.forward_seek_count[0] = fs0;
    s.forward_seek_count[1] = fs1;
    s.reverse_seek_count[0] = rs0;
    s.reverse_seek_count[1] = rs1;
    s.forward_step_count[0] = 1500;
    s.forward_step_count[1] = 2000000;
    return s;
  };
  IteratorStats with_internal = stats(1, 1, 0, 0);
  with_internal.internal_stats.point_count = 7;
  IteratorStats with_range_keys = stats(1, 1, 0, 0);
  with_range_keys.range_key_stats = {3, 10, 2};
  // One nonzero reverse count, here only the internal one, is enough to split the steps into fwd
  // and rev.
  IteratorStats step_back = stats(1, 1, 0, 0);
  step_back.reverse_step_count[1] = 4;
  struct {
    IteratorStats s;
    std::string want;
  } cases[] = {
      {stats(2, 3, 0, 0), "seeked 2 times (3 internal); stepped 1.5K times (2.0M internal)"},
      {stats(2, 3, 1, 0),
       "seeked 3 times (2 fwd/1 rev, internal: 3 fwd/0 rev); stepped 1.5K times (2.0M internal)"},
      {step_back,
       "seeked 1 times (1 internal); stepped 1.5K times (1.5K fwd/0 rev, internal: 2.0M fwd/4 "
       "rev)"},
      {with_internal,
       "seeked 1 times (1 internal); stepped 1.5K times (2.0M internal); blocks: 0B cached; "
       "points: 7 (0B keys, 0B values)"},
      {with_range_keys,
       "seeked 1 times (1 internal); stepped 1.5K times (2.0M internal), range keys: 3, "
       "contained points: 10 (2 skipped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want);
}

TEST(Iterator, UnknownKindIsCorruption) {
  Fixture f({{{"a.SET.1:a", "b.SEPARATOR.2"}}}, 1000);
  // False alone could also mean that no key was found; Error() tells the two apart.
  EXPECT_FALSE(f.it->SeekGE("b"));
  EXPECT_TRUE(base::IsCorruptionError(f.it->Error())) << f.it->Error().Message();
  EXPECT_EQ(f.it->Error().Message(), "varnel: invalid internal key kind: 17");
  // a is a plain SET, so First succeeds: the bad entry fails the reads that have to interpret it,
  // not the whole iterator.
  ASSERT_TRUE(f.it->First());
}

}  // namespace
}  // namespace varnel
