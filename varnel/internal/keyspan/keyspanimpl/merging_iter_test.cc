/*
 * Checks the merging iterator against hand-written fragments, against its storage and wrapping
 * rules, and against a brute-force model. The fixed cases parse span text into one vector per
 * level, merge one iterator per vector and compare the printed result of each positioning call.
 * The randomized case generates fragmented levels, reads some of them through level iterators over
 * in-memory tables, and hands the merge and the model's expected fragments to a conformance
 * checker. Input spans and buffers are declared ahead of the iterator that reads them, so they are
 * destroyed after it.
 */
#include "varnel/internal/keyspan/keyspanimpl/merging_iter.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "platform/testutil/iter_conformance.h"
#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/internal/keyspan/testutil_test.h"

namespace varnel::keyspanimpl {
namespace {

using keyspan::Cmp;
using keyspan::Full;
using keyspan::ParseSpan;
using keyspan::Span;
using keyspan::SpanResult;
using keyspan::Spans;

// Moves each argument into the vector in order; a braced list would have to copy the pointers,
// because the elements of an initializer list are const.
template <class... P>
std::vector<keyspan::FragmentIteratorPtr> Iters(P... p) {
  std::vector<keyspan::FragmentIteratorPtr> v;
  (v.push_back(std::move(p)), ...);
  return v;
}

// Keeps a merging iterator together with its inputs. Members are destroyed in reverse order, so
// the iterator goes first, then the buffers, then the spans.
struct Merged {
  explicit Merged(std::initializer_list<std::vector<std::string>> levels) {
    for (const auto& texts : levels) {
      auto& l = spans.emplace_back();
      for (const std::string& t : texts) l.push_back(ParseSpan(t));
    }
    // The iterators are made in a second pass, once each level's vector is complete, so none is
    // created over a vector that still grows.
    std::vector<keyspan::FragmentIteratorPtr> iters;
    for (auto& l : spans) iters.push_back(keyspan::NewIter(Cmp(), l));
    it.Init(base::DefaultComparer(), &keyspan::PassThroughTransform(), &bufs, std::move(iters));
  }
  std::deque<std::vector<Span>> spans;
  MergingBuffers bufs;
  MergingIter it;
};

// The levels overlap on b-c, so the boundaries a, b, c and d give three fragments. The middle one
// lists #5 ahead of #3 although #3 belongs to the first level: sequence numbers decide the order,
// not level positions.
TEST(MergingIterTest, FragmentsAtEveryBoundary) {
  Merged m({{"a-c:{(#3,RANGEDEL)}"}, {"b-d:{(#5,RANGEDEL)}"}});
  EXPECT_EQ(keyspan::Forward(&m.it),
            "a-b:{(#3,RANGEDEL)} b-c:{(#5,RANGEDEL) (#3,RANGEDEL)} c-d:{(#5,RANGEDEL)}");
  EXPECT_EQ(keyspan::Backward(&m.it),
            "c-d:{(#5,RANGEDEL)} b-c:{(#5,RANGEDEL) (#3,RANGEDEL)} a-b:{(#3,RANGEDEL)}");
  // bb lies inside b-c, so the seek returns the fragment around it, not the next one to start.
  EXPECT_EQ(Full(m.it.SeekGE("bb")), "b-c:{(#5,RANGEDEL) (#3,RANGEDEL)}");
  // Ends are exclusive: b-c ends at c, which is not after c, so it does not qualify.
  EXPECT_EQ(Full(m.it.SeekGE("c")), "c-d:{(#5,RANGEDEL)}");
  EXPECT_EQ(Full(m.it.SeekGE("b")), "b-c:{(#5,RANGEDEL) (#3,RANGEDEL)}");
  // A fragment that starts at the key itself is passed over, which leaves b-c rather than c-d.
  EXPECT_EQ(Full(m.it.SeekLT("c")), "b-c:{(#5,RANGEDEL) (#3,RANGEDEL)}");
  EXPECT_EQ(Full(m.it.SeekLT("bb")), "b-c:{(#5,RANGEDEL) (#3,RANGEDEL)}");
  // From here the direction changes between calls, so the heap has to be turned around in
  // mid-sequence without skipping or repeating a fragment.
  EXPECT_EQ(Full(m.it.Prev()), "a-b:{(#3,RANGEDEL)}");
  EXPECT_EQ(Full(m.it.Next()), "b-c:{(#5,RANGEDEL) (#3,RANGEDEL)}");
  EXPECT_EQ(Full(m.it.Next()), "c-d:{(#5,RANGEDEL)}");
  EXPECT_EQ(Full(m.it.Prev()), "b-c:{(#5,RANGEDEL) (#3,RANGEDEL)}");

  // Equal bounds in two levels must give one fragment carrying both keys, with no zero-width
  // fragment beside it.
  Merged same({{"a-c:{(#3,RANGEDEL)}"}, {"a-c:{(#5,RANGEKEYSET,t,v)}"}});
  EXPECT_EQ(keyspan::Forward(&same.it), "a-c:{(#5,RANGEKEYSET,t,v) (#3,RANGEDEL)}");
}

TEST(MergingIterTest, GapsAndKeylessSpans) {
  // No level covers b-c here, so the output jumps from b to c without a fragment in between.
  Merged gap({{"a-b:{(#3,RANGEDEL)}", "c-d:{(#3,RANGEDEL)}"}});
  EXPECT_EQ(keyspan::Forward(&gap.it), "a-b:{(#3,RANGEDEL)} c-d:{(#3,RANGEDEL)}");
  // A keyless span still counts as coverage, so the same stretch now comes out as a fragment
  // without keys.
  Merged covered({{"a-b:{(#3,RANGEDEL)}", "c-d:{(#3,RANGEDEL)}"}, {"b-c:{}"}});
  EXPECT_EQ(keyspan::Forward(&covered.it), "a-b:{(#3,RANGEDEL)} b-c:{} c-d:{(#3,RANGEDEL)}");
  // One level ends at the key where the other starts; the two must not be joined into a-c.
  Merged abut({{"a-b:{(#3,RANGEDEL)}"}, {"b-c:{(#4,RANGEDEL)}"}});
  EXPECT_EQ(keyspan::Backward(&abut.it), "b-c:{(#4,RANGEDEL)} a-b:{(#3,RANGEDEL)}");

  // With no levels, and then with levels that hold no spans, each call has to report exhaustion
  // although the heap has no entry.
  Merged none({});
  EXPECT_EQ(Full(none.it.First()), "-");
  EXPECT_EQ(Full(none.it.SeekGE("a")), "-");
  EXPECT_EQ(Full(none.it.SeekLT("a")), "-");
  Merged empty({{}, {}});
  EXPECT_EQ(Full(empty.it.Last()), "-");
  EXPECT_EQ(Full(empty.it.Next()), "-");
}

TEST(MergingIterTest, NextAfterInitAndAfterEmptyFirst) {
  Merged m({{"a-c:{(#3,RANGEDEL)}"}, {"b-d:{(#5,RANGEDEL)}"}});
  // Next on an iterator that was never positioned behaves like First.
  EXPECT_EQ(Full(m.it.Next()), "a-b:{(#3,RANGEDEL)}");

  Spans spans({});
  // The raw pointer is kept to read the call counter; the object itself goes to the merging
  // iterator, so the counter is read before Close.
  keyspan::CountingIter* counting = new keyspan::CountingIter(spans.list);
  MergingBuffers bufs;
  MergingIter it;
  it.Init(base::DefaultComparer(), &keyspan::PassThroughTransform(), &bufs);
  it.AddLevel(keyspan::MakeOwned(counting));
  EXPECT_EQ(Full(it.First()), "-");
  // Taken after the exhausted First, so the equality below shows that Next on an empty merge makes
  // no further call on the level.
  int calls = counting->calls;
  EXPECT_EQ(Full(it.Next()), "-");
  EXPECT_EQ(counting->calls, calls);
  it.Close();
}

TEST(MergingIterTest, LevelStorage) {
  std::vector<Span> one = {ParseSpan("a-b:{(#1,RANGEDEL)}")};
  // 10 is the last size that fits inline, 11 the first that does not.
  for (size_t n : {size_t(10), size_t(11), size_t(25)}) {
    MergingBuffers bufs;
    MergingIter it;
    std::vector<keyspan::FragmentIteratorPtr> iters;
    for (size_t i = 0; i < n; i++) iters.push_back(keyspan::NewIter(Cmp(), one));
    it.Init(base::DefaultComparer(), &keyspan::PassThroughTransform(), &bufs, std::move(iters));
    EXPECT_EQ(it.UsesInlineLevels(), n <= 10);
    it.AddLevel(keyspan::NewIter(Cmp(), one));  // 10 -> 11 moves to the buffers
    EXPECT_FALSE(it.UsesInlineLevels());
    SpanResult r = it.First();
    ASSERT_TRUE(r && *r);
    // The levels hold the same one-key span, so the only fragment has one key per level, 11 for n
    // = 10. A level lost while moving to the buffers would lower the count.
    EXPECT_EQ((*r)->keys.size(), n + 1);
    it.Close();
  }
  MergingBuffers bufs;
  // One byte more than 10 KiB (10240). Clearing the string would keep its capacity, so the check
  // below is on capacity and not on size.
  bufs.buf.assign(10241, 'x');
  bufs.PrepareForReuse();
  EXPECT_LT(bufs.buf.capacity(), 10241u);
}

TEST(MergingIterTest, TransformerAndWrapping) {
  Merged m({{"a-c:{(#12,RANGEDEL) (#3,RANGEDEL)}"}, {"b-d:{(#11,RANGEDEL)}"}});
  keyspan::TransformerFunc visible = keyspan::VisibleTransform(10);
  // Init on an iterator already in use replaces its levels and transformer while the buffers stay
  // the same.
  m.it.Init(base::DefaultComparer(), &visible, &m.bufs,
            Iters(keyspan::NewIter(Cmp(), m.spans[0]), keyspan::NewIter(Cmp(), m.spans[1])));
  // At snapshot 10 the keys #12 and #11 are hidden and #3 remains. c-d loses its only key but is
  // still returned, since filtering keys does not remove fragments.
  EXPECT_EQ(keyspan::Forward(&m.it), "a-b:{(#3,RANGEDEL)} b-c:{(#3,RANGEDEL)} c-d:{}");
  keyspan::TransformerFunc failing([](const keyspan::SuffixCmp&, const Span&, Span*) {
    return platform::errors::New("transform failed");
  });
  int wrapped = 0;
  m.it.Init(base::DefaultComparer(), &failing, &m.bufs, Iters(keyspan::NewIter(Cmp(), m.spans[0])));
  // The level already present is wrapped at once, and the remembered function also wraps the level
  // added next, which makes two calls.
  m.it.WrapChildren([&](keyspan::FragmentIteratorPtr p) {
    wrapped++;
    return p;
  });
  m.it.AddLevel(keyspan::NewIter(Cmp(), m.spans[1]));
  EXPECT_EQ(wrapped, 2);
  EXPECT_EQ(Full(m.it.First()), "error: transform failed");
  EXPECT_EQ(m.it.String(), "merging-keyspan");
  m.it.Close();
  // The buffers outlive wrapped, which the stored function captures by reference, so the function
  // is dropped here.
  m.bufs.wrap_fn = nullptr;
}

TEST(MergingIterTest, DebugTreeShowsTheStack) {
  Merged m({{"a-c:{(#3,RANGEDEL)}"}, {"b-d:{(#5,RANGEDEL)}"}});
  treeprinter::Node root = treeprinter::New();
  m.it.DebugTree(root);
  std::string tree = root.String();
  // Addresses vary; the shape does not.
  std::string shape;
  for (size_t i = 0; i < tree.size(); i++) {
    // Skips from 0x to the closing parenthesis, which is then appended, so Iter(0x12) becomes
    // Iter().
    if (tree.compare(i, 2, "0x") == 0) {
      while (i < tree.size() && tree[i] != ')') i++;
    }
    shape += tree[i];
  }
  EXPECT_EQ(shape,
            "keyspanimpl::MergingIter()\n"
            " \u251c\u2500\u2500 keyspan::Iter()\n"
            " \u2514\u2500\u2500 keyspan::Iter()\n");
}

// Random fragmented levels, some read through level iterators over tables (whose range-key
// gaps appear as keyless spans), compared with the fragments built directly from every
// boundary of every level.
TEST(MergingIterTest, RandomizedAgainstModel) {
  // The whole round, the checker's seed included, is drawn from this generator, so a run can be
  // repeated from one seed.
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 300; round++) {
    int seq = 1;
    // Later levels are added while references to earlier elements are in use; growing a deque at
    // its end leaves those valid, which a vector would not.
    std::deque<std::vector<Span>> levels;              // input spans per level
    std::deque<std::deque<std::vector<Span>>> tables;  // spans per table, for table levels
    std::deque<std::deque<manifest::TablePtr>> metas;
    std::deque<std::vector<manifest::TablePtr>> table_lists;
    std::vector<std::vector<Span>> covering;  // what the model counts as covering
    MergingBuffers bufs;
    MergingIter it;
    it.Init(base::DefaultComparer(), &keyspan::PassThroughTransform(), &bufs);
    std::deque<LevelIter> level_iters;
    int n_levels = 1 + rng() % 4;
    for (int l = 0; l < n_levels; l++) {
      std::vector<Span>& spans = levels.emplace_back();
      // The next start is 0 to 2 letters past the previous end, so spans may touch or leave a gap
      // but never overlap, as the merge requires within a level. The last start is at most o, so
      // the last end is at most r.
      for (char c = 'a' + rng() % 3; c < 'p';) {
        char end = char(c + 1 + rng() % 3);
        std::string text = std::string(1, c) + "-" + std::string(1, end) + ":{";
        // About one span in five stays keyless. Each key takes a new sequence number, so sorting
        // by trailer has just one possible result.
        if (rng() % 5 != 0)
          text +=
              "(#" + std::to_string(seq++) + (rng() % 2 ? ",RANGEKEYSET,t,v)" : ",RANGEKEYDEL)");
        spans.push_back(ParseSpan(text + "}"));
        c = char(end + rng() % 3);
      }
      covering.push_back(spans);
      bool as_tables = rng() % 2 == 0 && !spans.empty();
      if (!as_tables) {
        it.AddLevel(keyspan::NewIter(Cmp(), spans));
        continue;
      }
      auto& ts = tables.emplace_back();
      auto& ms = metas.emplace_back();
      auto& list = table_lists.emplace_back();
      for (size_t i = 0; i < spans.size();) {
        size_t j = std::min(spans.size(), i + 1 + rng() % 3);
        ts.emplace_back(spans.begin() + i, spans.begin() + j);
        manifest::TableMetadata& m = *ms.emplace_back(std::make_shared<manifest::TableMetadata>());
        // Numbers start at 1, so table t finds its spans at ts[t - 1] in the function passed to
        // Init.
        m.table_num = base::TableNum(ms.size());
        m.ExtendRangeKeyBounds(
            Cmp(), base::InternalKey{*spans[i].start, 0},
            base::MakeExclusiveSentinelKey(base::InternalKeyKind::kRangeKeySet, *spans[j - 1].end));
        // The level iterator reports a gap between tables as a keyless span, so the model counts
        // it as covered: tables ending at d and starting at f add d-f. Gaps inside one table are
        // not added.
        if (i > 0 && *spans[i - 1].end < *spans[i].start) {
          covering.back().push_back(Span(*spans[i - 1].end, *spans[i].start));
        }
        i = j;
      }
      list.assign(ms.begin(), ms.end());
      LevelIter& li = level_iters.emplace_back();
      li.Init(
          nullptr, {}, Cmp(),
          [&ts](const base::Context*, const manifest::TableMetadata* t,
                const keyspan::SpanIterOptions&) -> platform::Result<keyspan::FragmentIteratorPtr> {
            return keyspan::NewIter(Cmp(), ts[int(t->table_num) - 1]);
          },
          manifest::NewLevelSliceKeySorted(Cmp(), list).Iter(), manifest::Level(l + 1),
          manifest::KeyType::kRange);
      it.AddLevel(keyspan::Borrow(&li));
    }

    // The model: cut at every boundary; keep fragments covered by some span.
    std::set<std::string> cuts;
    for (const auto& l : covering) {
      for (const Span& s : l) {
        // The set sorts the cuts and drops duplicates, so neighbours in bounds always enclose a
        // non-empty range.
        cuts.insert(std::string(*s.start));
        cuts.insert(std::string(*s.end));
      }
    }
    std::vector<std::string> bounds(cuts.begin(), cuts.end());
    std::vector<platform::testutil::IterEntry> model;
    for (size_t i = 0; i + 1 < bounds.size(); i++) {
      Span frag(bounds[i], bounds[i + 1]);
      bool cov = false;
      for (const auto& l : covering) {
        for (const Span& s : l) {
          // No boundary lies strictly between neighbouring cuts, so a span either contains the
          // whole fragment or misses it; comparing the two ends is enough.
          if (*s.start <= bounds[i] && bounds[i + 1] <= *s.end) {
            cov = true;
            frag.keys.insert(frag.keys.end(), s.keys.begin(), s.keys.end());
          }
        }
      }
      // Coverage decides, not the key count, so a fragment under keyless spans stays in the model.
      if (!cov) continue;
      keyspan::SortKeysByTrailer(frag.keys);
      model.push_back(keyspan::SpanIterUnderTest::Entry(frag));
    }

    keyspan::SpanIterUnderTest adapter(&it);
    platform::testutil::IterConformanceOptions opts;
    opts.seed = rng();
    opts.ops = 80;
    opts.spans = true;
    opts.step_off_the_end = true;
    opts.targets = keyspan::LetterTargets('r');
    ASSERT_TRUE(platform::testutil::CheckIterator(adapter, model, opts));
    // level_iters is declared after the merging iterator and destroyed before it, so the merge is
    // closed here while the borrowed iterators still exist.
    it.Close();
  }
}

}  // namespace
}  // namespace varnel::keyspanimpl
