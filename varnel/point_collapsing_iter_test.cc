/*
 * Runs the collapsing iterator over small in-memory inputs and compares what it yields, written
 * out as text. PointIter turns a line of keys into a sorted point source, and Fixture joins it
 * with parsed range-deletion spans under the iterator being tested. Walk then drains that iterator
 * into one string, which the tests match against a literal. Besides plain scans, the tests cover
 * seeks, a failing child, kinds that end the scan and moves that panic.
 */
#include "varnel/point_collapsing_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/iter.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::InternalKV;

const base::Comparer* Cmp() { return base::DefaultComparer(); }

// A point iterator over keys written "a#10,SET", sorted as the merging iterator yields them.
class PointIter final : public base::InternalIterator {
 public:
  // Tokens are split at white space, and each must hold both '#' and ','. In "a#10,SET" they sit
  // at 1 and 4, giving the key "a", the two characters "10" and the kind "SET".
  explicit PointIter(std::string_view text) {
    std::istringstream in{std::string(text)};
    for (std::string tok; in >> tok;) {
      size_t hash = tok.find('#'), comma = tok.find(',');
      keys_.push_back(tok.substr(0, hash));
      kvs_.push_back(InternalKV{
          base::MakeInternalKey(keys_.back(),
                                base::ParseSeqNum(tok.substr(hash + 1, comma - hash - 1)),
                                base::ParseKind(tok.substr(comma + 1))),
          base::InternalValue::MakeInPlace("v")});
    }
    // Must come before the sort: keys_[i] belongs to kvs_[i] only while both are in input order.
    for (size_t i = 0; i < kvs_.size(); i++) kvs_[i].k.user_key = keys_[i];
    std::sort(kvs_.begin(), kvs_.end(), [](const InternalKV& a, const InternalKV& b) {
      return base::InternalCompare(Cmp()->Compare, a.k, b.k) < 0;
    });
  }
  // A test sets this in mid-scan; from then on every move returns null and Error reports it.
  platform::Error err;

  platform::Error Close() override { return err; }
  void DebugTree(treeprinter::Node tp) override { tp.Child("points"); }
  platform::Error Error() override { return err; }
  InternalKV* First() override { return At(0); }
  InternalKV* Next() override { return At(i_ + 1); }
  // Lands on the newest version of the first user key not below k, as versions are sorted newest
  // first. A k beyond the last key gives i == size, which At turns into null.
  InternalKV* SeekGE(std::string_view k, base::SeekGEFlags) override {
    size_t i = 0;
    while (i < kvs_.size() && kvs_[i].k.user_key < k) i++;
    return At(i);
  }
  // The prefix is not used as a filter, so keys beyond it would be returned as well.
  InternalKV* SeekPrefixGE(std::string_view, std::string_view k, base::SeekGEFlags f) override {
    return SeekGE(k, f);
  }
  // The iterator being tested panics on these four moves itself and does not forward them.
  InternalKV* Last() override { return nullptr; }
  InternalKV* Prev() override { return nullptr; }
  InternalKV* NextPrefix(std::string_view) override { return nullptr; }
  InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override { return nullptr; }
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
  void SetContext(const base::Context*) override {}
  std::string String() override { return "points"; }

 private:
  // The index is stored even when nothing is returned, so a Next after the end stays past the end.
  // The pointer stays good because kvs_ does not change after construction.
  InternalKV* At(size_t i) {
    i_ = i;
    if (err || i_ >= kvs_.size()) return nullptr;
    return &kvs_[i_];
  }
  // A deque, because push_back leaves its existing strings in place and the user keys are views
  // into them.
  std::deque<std::string> keys_;
  std::vector<InternalKV> kvs_;
  size_t i_ = 0;
};

struct Fixture {
  Fixture(std::string_view points_text, const std::vector<std::string_view>& span_texts,
          base::SeqNum snapshot)
      : points(points_text) {
    for (std::string_view t : span_texts) spans.push_back(keyspan::ParseSpan(t));
    it.Init(Cmp(), &merger, snapshot);
    it.iter().Init(Cmp(), &points, keyspan::NewIter(Cmp()->Compare, spans), {});
  }
  // The result is dropped because a test may leave points.err set; failures are checked through
  // Error instead.
  ~Fixture() { (void)it.Close(); }

  // A span start carries no ordinary sequence number and is written like "a#inf,RANGEDEL".
  static std::string Str(const InternalKV* kv) {
    if (kv == nullptr) return ".";
    if (kv->k.IsExclusiveSentinel() || kv->SeqNum() == base::kSeqNumMax) {
      return std::string(kv->k.user_key) + "#inf," + base::KindString(kv->Kind());
    }
    return std::string(kv->k.user_key) + "#" + std::to_string(kv->SeqNum()) + "," +
           base::KindString(kv->Kind());
  }
  // Every entry from kv on, and a trailing "." once exhausted.
  std::string Walk(InternalKV* kv) {
    std::string out;
    // Each entry is written before Next, which ends its validity. A failure also ends in ".", so
    // only Error tells it from plain exhaustion.
    for (; kv != nullptr; kv = it.Next()) out += Str(kv) + " ";
    return out + ".";
  }

  PointIter points;
  std::vector<keyspan::Span> spans;
  base::Merger merger;
  // Declared last and so destroyed first, as it refers to the members above.
  PointCollapsingIter it;
};

TEST(PointCollapsingIter, NewestVisiblePointPerUserKey) {
  struct Case {
    const char* name;
    const char* points;
    std::vector<std::string_view> spans;
    // Where it is 100, it lies above every sequence number of the case, so all its deletions are
    // visible.
    base::SeqNum snapshot;
    const char* want;
  };
  // In the case with snapshot 35, the deletion at 40 is invisible and the one at 12 decides: b#20
  // and d#30 survive, c#10 goes with c#2, and b#15 goes merely as an older version. The batch case
  // expects a deletion far above its snapshot of 5 to cover a#10 all the same.
  const Case cases[] = {
      {"older versions dropped", "a#10,SET a#5,SET b#3,SET", {}, 100, "a#10,SET b#3,SET ."},
      {"older merge and single delete never read",
       "a#10,SET a#5,MERGE a#4,SINGLEDEL",
       {},
       100,
       "a#10,SET ."},
      {"tombstones yielded",
       "a#8,DEL a#3,SET b#4,DELSIZED b#2,SET c#1,SETWITHDEL",
       {},
       100,
       "a#8,DEL b#4,DELSIZED c#1,SETWITHDEL ."},
      {"range deletion below the newest point",
       "a#10,SET a#5,SET",
       {"a-b:{(#7,RANGEDEL)}"},
       100,
       "a#inf,RANGEDEL a#10,SET ."},
      {"range deletion above every point",
       "a#10,SET a#5,SET b#1,SET",
       {"a-b:{(#12,RANGEDEL)}"},
       100,
       "a#inf,RANGEDEL b#1,SET ."},
      {"range deletion at the snapshot is invisible",
       "a#10,SET a#5,SET",
       {"a-b:{(#12,RANGEDEL)}"},
       12,
       "a#inf,RANGEDEL a#10,SET ."},
      {"newest visible range deletion decides",
       "b#20,SET b#15,SET c#10,SET c#2,SET d#30,SET",
       {"a-e:{(#40,RANGEDEL) (#12,RANGEDEL) (#3,RANGEDEL)}"},
       35,
       "a#inf,RANGEDEL b#20,SET d#30,SET ."},
      {"batch range deletion covers",
       "a#10,SET",
       {"a-b:{(#36028797018963968,RANGEDEL)}"},
       5,
       "a#inf,RANGEDEL ."},
      {"keys past the span's end are not covered",
       "a#1,SET b#1,SET c#1,SET",
       {"a-c:{(#9,RANGEDEL)}"},
       100,
       "a#inf,RANGEDEL c#1,SET ."},
      {"span starting inside the points",
       "a#5,SET b#5,SET b#4,SET c#6,SET",
       {"b-c:{(#6,RANGEDEL)}", "c-d:{(#6,RANGEDEL)}"},
       100,
       "a#5,SET b#inf,RANGEDEL c#inf,RANGEDEL c#6,SET ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.points, c.spans, c.snapshot);
    EXPECT_EQ(f.Walk(f.it.First()), c.want);
  }
}

TEST(PointCollapsingIter, SeeksAndSpans) {
  // The deletion at 7 lies between b#10 and b#5, so b survives through its newest version.
  Fixture f("a#9,SET b#10,SET b#5,SET c#3,SET c#2,DEL", {"b-c:{(#7,RANGEDEL)}"}, 100);
  // A seek into a user key yields its span start first, then its newest point.
  InternalKV* kv = f.it.SeekGE("b", base::kSeekGEFlagsNone);
  EXPECT_EQ(Fixture::Str(kv), "b#inf,RANGEDEL");
  ASSERT_NE(f.it.Span(), nullptr);
  EXPECT_EQ(*f.it.Span()->start, "b");
  EXPECT_EQ(Fixture::Str(f.it.Next()), "b#10,SET");
  EXPECT_EQ(Fixture::Str(f.it.Next()), "c#3,SET");
  // The span ends at c, exclusive, so none is current once the scan stands on c#3.
  EXPECT_EQ(f.it.Span(), nullptr);
  EXPECT_EQ(f.Walk(f.it.SeekPrefixGE("c", "c", base::kSeekGEFlagsNone)), "c#3,SET .");
  EXPECT_EQ(f.Walk(f.it.SeekGE("d", base::kSeekGEFlagsNone)), ".");
  // A seek after exhaustion starts afresh.
  EXPECT_EQ(f.Walk(f.it.First()), "a#9,SET b#inf,RANGEDEL b#10,SET c#3,SET .");
  EXPECT_OK(f.it.Error());
}

TEST(PointCollapsingIter, ChildErrorReported) {
  Fixture f("a#1,SET b#1,SET", {}, 100);
  EXPECT_EQ(Fixture::Str(f.it.First()), "a#1,SET");
  // Set while b#1 is still to come, so the null from Next means failure, not the end. The iterator
  // has no error of its own and passes on the child's.
  f.points.err = platform::errors::New("boom");
  EXPECT_EQ(f.it.Next(), nullptr);
  EXPECT_EQ(f.it.Error().Message(), "boom");
}

TEST(PointCollapsingIter, UninterpretableKindsAreErrors) {
  struct Case {
    const char* points;
    std::vector<std::string_view> spans;
    const char* message;
    bool corruption;
  };
  const Case cases[] = {
      {"a#5,MERGE", {}, "cannot process merge key in point collapsing iterator", false},
      {"a#5,SINGLEDEL", {}, "cannot process singledel key in point collapsing iterator", false},
      {"a#5,SINGLEDEL",
       {"a-b:{(#9,RANGEDEL)}"},
       "cannot process singledel key in point collapsing iterator",
       false},
      {"a#5,RANGEKEYSET", {}, "unexpected kind: 21", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    // The extra b#1 gives the later seek a good key to land on behind the bad one.
    Fixture f(std::string(c.points) + " b#1,SET", c.spans, 100);
    InternalKV* kv = f.it.First();
    // In the covered case First returns the span start, and the SINGLEDEL is met only one step
    // later.
    if (kv != nullptr && kv->Kind() == InternalKeyKind::kRangeDelete) kv = f.it.Next();
    EXPECT_EQ(kv, nullptr) << Fixture::Str(kv);
    EXPECT_EQ(f.it.Error().Message(), c.message);
    EXPECT_EQ(base::IsCorruptionError(f.it.Error()), c.corruption);
    EXPECT_EQ(f.it.Next(), nullptr);  // the error stays
    // A seek past the key clears it.
    EXPECT_EQ(Fixture::Str(f.it.SeekGE("b", base::kSeekGEFlagsNone)), "b#1,SET");
    EXPECT_OK(f.it.Error());
  }
}

TEST(PointCollapsingIter, UnsupportedMovesStop) {
  Fixture f("a#1,SET", {}, 100);
  for (auto move : std::initializer_list<std::function<void()>>{
           [&] { f.it.SeekLT("a", base::kSeekLTFlagsNone); }, [&] { f.it.Last(); },
           [&] { f.it.Prev(); }, [&] { f.it.NextPrefix("b"); }}) {
    try {
      move();
      // Reached only if the move returned normally; the loop still tries the remaining moves.
      ADD_FAILURE() << "no stop";
    } catch (const platform::Panic& p) {
      EXPECT_EQ(p.message, "unimplemented");
    }
  }
}

}  // namespace
}  // namespace varnel
