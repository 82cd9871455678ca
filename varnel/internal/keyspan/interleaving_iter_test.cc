/*
 * Checks the interleaving iterator against hand-written expectations and then against randomly
 * built models. The in-memory point and span iterators here feed it, and two of them can be made
 * to fail on demand from outside. The fixed tests turn each returned key and the span reported
 * with it into text, so one string comparison covers order, marker kind and span bounds together.
 * The random test builds the merged sequence itself from the same points and spans, then lets the
 * conformance harness compare moves and seeks through an adapter. Text and entries are built
 * before the next move, because returned keys and spans last only until then.
 */
#include "varnel/internal/keyspan/interleaving_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>

#include "platform/testutil/iter_conformance.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/keyspan/testutil_test.h"

namespace varnel::keyspan {
namespace {

using base::InternalKV;

// A point iterator over sorted keys, honouring bounds and prefixes (bytewise prefixes).
class PointIter final : public base::InternalIterator {
 public:
  // Sorting comes before kvs_ is filled, so index i means the same key in both vectors and an
  // index found by searching keys_ can be used on kvs_.
  explicit PointIter(std::vector<std::string> keys) : keys_(std::move(keys)) {
    std::sort(keys_.begin(), keys_.end());
    for (const std::string& k : keys_) {
      kvs_.push_back(InternalKV{base::MakeInternalKey(k, 1, base::InternalKeyKind::kSet),
                                base::InternalValue()});
    }
  }
  platform::Error err;

  platform::Error Close() override { return platform::Error(); }
  void DebugTree(treeprinter::Node tp) override { tp.Child("points"); }
  platform::Error Error() override { return err; }
  InternalKV* First() override { return At(lower_ ? Lower(*lower_) : 0); }
  InternalKV* Last() override {
    // The upper bound is exclusive, so the last usable key is the one just before the first key at
    // or above it. With keys n, o, p and upper bound p, Lower gives 2 and the result is index 1,
    // o.
    return At(upper_ ? Lower(*upper_) - 1 : ptrdiff_t(kvs_.size()) - 1);
  }
  InternalKV* Next() override { return At(std::min<ptrdiff_t>(i_, kvs_.size()) + 1); }
  InternalKV* Prev() override { return At(std::max<ptrdiff_t>(i_, 0) - 1); }
  // This is a plain search for succ, so the result does not depend on where the iterator stood.
  InternalKV* NextPrefix(std::string_view succ) override { return At(Lower(succ)); }
  InternalKV* SeekGE(std::string_view k, base::SeekGEFlags) override { return At(Lower(k)); }
  InternalKV* SeekLT(std::string_view k, base::SeekLTFlags) override { return At(Lower(k) - 1); }
  InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view k,
                           base::SeekGEFlags) override {
    // At has already moved i_ to the key found, even when that key lacks the prefix and nullptr is
    // returned. Later Next and Prev calls step from there and do not check the prefix.
    InternalKV* kv = At(Lower(k));
    if (kv != nullptr && !kv->k.user_key.starts_with(prefix)) return nullptr;
    return kv;
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    lower_ = lower;
    upper_ = upper;
  }
  void SetContext(const base::Context*) override {}
  std::string String() override { return "points"; }

 private:
  ptrdiff_t Lower(std::string_view k) const {
    return std::lower_bound(keys_.begin(), keys_.end(), k) - keys_.begin();
  }
  // Positions -1 and size() stand for before the first and after the last key. i_ is stored before
  // the error and bounds checks, so a move that returns nullptr still counts: with keys a, c and
  // lower bound c, Prev from c returns nullptr at index 0, and Next then returns c again.
  InternalKV* At(ptrdiff_t i) {
    i_ = std::clamp<ptrdiff_t>(i, -1, kvs_.size());
    if (!err.ok() || i_ < 0 || i_ >= ptrdiff_t(kvs_.size())) return nullptr;
    std::string_view k = kvs_[i_].k.user_key;
    if ((lower_ && k < *lower_) || (upper_ && k >= *upper_)) return nullptr;
    return &kvs_[i_];
  }

  std::vector<std::string> keys_;
  std::vector<InternalKV> kvs_;
  ptrdiff_t i_ = -1;
  std::optional<std::string_view> lower_, upper_;
};

// A slice iterator whose moves fail while fail is set.
class FailingIter final : public FragmentIterator {
 public:
  explicit FailingIter(std::span<const Span> spans) : it_(Cmp(), spans) {}
  bool fail = false;
  void Close() override {}
  void DebugTree(treeprinter::Node) override {}
  SpanResult First() override { return R(it_.First()); }
  SpanResult Last() override { return R(it_.Last()); }
  SpanResult Next() override { return R(it_.Next()); }
  SpanResult Prev() override { return R(it_.Prev()); }
  SpanResult SeekGE(std::string_view k) override { return R(it_.SeekGE(k)); }
  SpanResult SeekLT(std::string_view k) override { return R(it_.SeekLT(k)); }
  void SetContext(const base::Context*) override {}
  void WrapChildren(const WrapFn&) override {}

 private:
  // The wrapped iterator has already moved when R runs, since its result is the argument. A
  // failing call therefore hides the result but not the change of position.
  SpanResult R(SpanResult r) {
    if (fail) return platform::Unexpected(platform::errors::New("span failure"));
    return r;
  }
  Iter it_;
};

// Records what the mask is told.
class RecordingMask final : public SpanMask {
 public:
  std::vector<std::string> calls;
  std::string hide;  // points with this user key are hidden
  bool SkipPoint(std::string_view k) override { return k == hide; }
  void SpanChanged(const Span* s) override {
    // The bounds are copied into strings because the span is only valid until the iterator's next
    // positioning call, while calls is read after a whole walk.
    calls.push_back(s == nullptr ? "none" : std::string(*s->start) + "-" + std::string(*s->end));
  }
};

// Member order matters: the iterator is declared last and so destroyed first, while the points and
// spans it refers to are still alive.
struct Interleaved {
  Interleaved(std::vector<std::string> points, std::initializer_list<std::string_view> spans,
              InterleavingIterOpts opts = {})
      : point(std::move(points)), spans(spans) {
    // The point iterator gets the same bounds as the interleaving iterator, so neither side offers
    // keys outside them. In the Init call, this-> is needed because the constructor parameter
    // spans hides the member.
    point.SetBounds(opts.lower_bound, opts.upper_bound);
    it.Init(base::DefaultComparer(), &point, NewIter(Cmp(), this->spans.list), opts);
  }
  // "key#seq,KIND" plus " [s-e)" while within a span.
  std::string Fmt(InternalKV* kv) {
    // A null result means either the end or a failure, and only Error() tells them apart.
    if (kv == nullptr) return it.Error() ? "err:" + it.Error().Message() : "-";
    std::string out = kv->k.String();
    if (const Span* s = it.Span())
      out += " [" + std::string(*s->start) + "-" + std::string(*s->end) + ")";
    return out;
  }
  // kv is the result of a positioning call already made, and formatting starts with it. A failure
  // ends the text just as the end of the data does, so tests that expect an error use Fmt on the
  // single result.
  std::string Walk(InternalKV* kv, bool forward) {
    std::string out;
    for (; kv != nullptr; kv = forward ? it.Next() : it.Prev())
      out += (out.empty() ? "" : " | ") + Fmt(kv);
    return out;
  }
  PointIter point;
  Spans spans;
  InterleavingIter it;
};

TEST(InterleavingIterTest, MarkersBetweenPoints) {
  Interleaved t({"a", "b", "d", "f"}, {"c-e:{(#5,RANGEKEYSET,t,v)}"});
  EXPECT_EQ(t.Walk(t.it.First(), true),
            "a#1,SET | b#1,SET | c#inf,RANGEKEYSET [c-e) | d#1,SET [c-e) | f#1,SET");
  EXPECT_EQ(t.Walk(t.it.Last(), false),
            "f#1,SET | d#1,SET [c-e) | c#inf,RANGEKEYSET [c-e) | b#1,SET | a#1,SET");

  // With a point on the span's start key, the marker's larger sequence number puts it first going
  // forward, and therefore last going backward.
  Interleaved same({"c", "d"}, {"c-e:{(#5,RANGEDEL)}"});
  EXPECT_EQ(same.Walk(same.it.First(), true),
            "c#inf,RANGEDEL [c-e) | c#1,SET [c-e) | d#1,SET [c-e)");
  EXPECT_EQ(same.Walk(same.it.Last(), false),
            "d#1,SET [c-e) | c#1,SET [c-e) | c#inf,RANGEDEL [c-e)");

  // A span without keys gives no marker and is not reported either: d lies between c and e, yet
  // its text has no span.
  Interleaved keyless({"a", "d"}, {"c-e:{}"});
  EXPECT_EQ(keyless.Walk(keyless.it.First(), true), "a#1,SET | d#1,SET");
}

TEST(InterleavingIterTest, EndKeys) {
  InterleavingIterOpts opts;
  opts.interleave_end_keys = true;
  Interleaved t({"a", "d", "f"}, {"c-e:{(#5,RANGEDEL)}"}, opts);
  // The end marker stands at e, the exclusive end, and still reports [c-e). The span is dropped
  // only on the step to f.
  EXPECT_EQ(t.Walk(t.it.First(), true),
            "a#1,SET | c#inf,RANGEDEL [c-e) | d#1,SET [c-e) | e#inf,RANGEDEL [c-e) | f#1,SET");
  EXPECT_EQ(t.Walk(t.it.Last(), false),
            "f#1,SET | e#inf,RANGEDEL [c-e) | d#1,SET [c-e) | c#inf,RANGEDEL [c-e) | a#1,SET");
  EXPECT_EQ(t.it.First()->k.trailer, base::MakeTrailer(1, base::InternalKeyKind::kSet));
  InternalKV* marker = t.it.Next();
  // The expected trailer is written out as bits instead of being built with MakeTrailer, so this
  // check does not depend on that helper.
  EXPECT_EQ(marker->k.trailer, 0xFFFFFFFFFFFFFF00ull | 15);
  EXPECT_TRUE(marker->v.InPlaceValue().empty());
}

TEST(InterleavingIterTest, SeekInsideSpanMovesTheStartMarker) {
  Interleaved t({"a", "c", "cc", "d", "dd", "f"}, {"c-e:{(#5,RANGEDEL)}"});
  // The span began at c, before the seek key, so its marker is shown at d to announce it. Only the
  // marker's key moves: the reported bounds stay [c-e), and the point d follows as the next entry.
  EXPECT_EQ(t.Fmt(t.it.SeekGE("d", base::kSeekGEFlagsNone)), "d#inf,RANGEDEL [c-e)");
  EXPECT_EQ(t.Walk(t.it.Next(), true), "d#1,SET [c-e) | dd#1,SET [c-e) | f#1,SET");
  t.it.SeekGE("d", base::kSeekGEFlagsNone);
  // Going back from the moved marker gives the points below d and then the marker again at its
  // real place, c. The moved marker does not replace the real one.
  EXPECT_EQ(t.Walk(t.it.Prev(), false),
            "cc#1,SET [c-e) | c#1,SET [c-e) | c#inf,RANGEDEL [c-e) | a#1,SET");
  // The span found by the last seek is reused for a seek inside it.
  EXPECT_EQ(t.Fmt(t.it.SeekGE("cc", base::kSeekGEFlagsNone)), "cc#inf,RANGEDEL [c-e)");
  // Span ends are exclusive, so a seek to e finds no covering span and goes on to the point f.
  EXPECT_EQ(t.Fmt(t.it.SeekGE("e", base::kSeekGEFlagsNone)), "f#1,SET");
  EXPECT_EQ(t.Fmt(t.it.SeekLT("d", base::kSeekLTFlagsNone)), "cc#1,SET [c-e)");
  // SeekLT is strict for markers too: the one at c has user key c, so the result is a.
  EXPECT_EQ(t.Fmt(t.it.SeekLT("c", base::kSeekLTFlagsNone)), "a#1,SET");
}

TEST(InterleavingIterTest, BoundsCutSpans) {
  InterleavingIterOpts opts;
  opts.lower_bound = "m";
  opts.upper_bound = "p";
  Interleaved t({"n", "o"}, {"a-z:{(#5,RANGEDEL)}"}, opts);
  // The span a-z starts below the lower bound, so its marker appears at the bound m, and the walk
  // backward ends on that same key.
  EXPECT_EQ(t.Walk(t.it.SeekGE("m", base::kSeekGEFlagsNone), true),
            "m#inf,RANGEDEL [m-p) | n#1,SET [m-p) | o#1,SET [m-p)");
  EXPECT_EQ(t.Walk(t.it.SeekLT("p", base::kSeekLTFlagsNone), false),
            "o#1,SET [m-p) | n#1,SET [m-p) | m#inf,RANGEDEL [m-p)");
  // A seek to the upper bound itself yields nothing even though a span covers it.
  EXPECT_EQ(t.Fmt(t.it.SeekGE("p", base::kSeekGEFlagsNone)), "-");

  // After SetBounds the current span is not reused.
  t.it.SetBounds(std::string_view("n"), std::string_view("o"));
  EXPECT_EQ(t.Walk(t.it.SeekGE("n", base::kSeekGEFlagsNone), true),
            "n#inf,RANGEDEL [n-o) | n#1,SET [n-o)");
}

TEST(InterleavingIterTest, PrefixModeCutsToThePrefix) {
  // A span lying entirely after the prefix is not reported.
  Interleaved after({"a1"}, {"c-e:{(#5,RANGEDEL)}"});
  // The span c-e is the next one after the seek key, but it has to stay out of the result because
  // it starts beyond the prefix.
  EXPECT_EQ(after.Fmt(after.it.SeekPrefixGE("a", "a1", base::kSeekGEFlagsNone)), "a1#1,SET");
  EXPECT_EQ(after.Fmt(after.it.Next()), "-");

  Interleaved t({"b", "b1", "c"}, {"a-z:{(#5,RANGEDEL)}"});
  EXPECT_EQ(t.Fmt(t.it.SeekPrefixGE("b", "b", base::kSeekGEFlagsNone)),
            std::string("b#inf,RANGEDEL [b-b") + '\0' + ")");
}

TEST(InterleavingIterTest, Mask) {
  RecordingMask mask;
  InterleavingIterOpts opts;
  opts.mask = &mask;
  Interleaved t({"a", "d", "e", "f"}, {"c-ee:{(#5,RANGEKEYSET,t,v)}"}, opts);
  mask.hide = "d";
  EXPECT_EQ(t.Walk(t.it.First(), true),
            "a#1,SET | c#inf,RANGEKEYSET [c-ee) | e#1,SET [c-ee) | f#1,SET");
  // Told about the span once; none when a seek starts and for points outside spans.
  EXPECT_EQ(mask.calls, (std::vector<std::string>{"none", "none", "c-ee", "none", "none"}));

  // In prefix mode a hidden point ends the iteration instead of moving past the prefix.
  EXPECT_EQ(t.Fmt(t.it.SeekPrefixGE("d", "d", base::kSeekGEFlagsNone)),
            std::string("d#inf,RANGEKEYSET [d-d") + '\0' + ")");
  EXPECT_EQ(t.Fmt(t.it.Next()), "-");
}

TEST(InterleavingIterTest, ErrorsAndMisuse) {
  Interleaved t({"a", "b"}, {"c-e:{(#5,RANGEDEL)}"});
  EXPECT_EQ(t.Fmt(t.it.First()), "a#1,SET");
  t.point.err = platform::errors::New("point failure");
  EXPECT_EQ(t.Fmt(t.it.Next()), "err:point failure");
  t.point.err = platform::Error();
  EXPECT_EQ(t.Fmt(t.it.SeekGE("a", base::kSeekGEFlagsNone)), "a#1,SET");

  // An error of the span iterator ends the iteration until the next absolute positioning.
  Spans spans({"c-e:{(#5,RANGEDEL)}"});
  // The raw pointer is kept to switch failures on and off, while MakeOwned hands the object to the
  // iterator. It may be used only as long as the iterator keeps it.
  FailingIter* failing = new FailingIter(spans.list);
  PointIter points({"a", "d"});
  InterleavingIter it;
  it.Init(base::DefaultComparer(), &points, MakeOwned(failing), {});
  EXPECT_EQ(it.First()->k.user_key, "a");
  EXPECT_EQ(it.Next()->k.user_key, "c");
  EXPECT_EQ(it.Next()->k.user_key, "d");
  failing->fail = true;
  // No points are left after d, so the step has to leave c-e and ask the span iterator for another
  // span, which fails.
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_EQ(it.Error().Message(), "span failure");
  // The error sticks: a further relative move returns nullptr again, and only the seek below
  // clears it.
  EXPECT_EQ(it.Next(), nullptr);
  failing->fail = false;
  EXPECT_EQ(it.SeekGE("a", base::kSeekGEFlagsNone)->k.user_key, "a");
  EXPECT_OK(it.Error());

  // Misuse panics.
  Interleaved m({"a", "d"}, {"c-e:{(#5,RANGEDEL)}"});
  EXPECT_THROW(m.it.Next(), platform::Panic);  // before any positioning
  m.it.SeekGE("c", base::kSeekGEFlagsNone);
  EXPECT_THROW(m.it.NextPrefix("c\x01"), platform::Panic);  // on a span boundary
  m.it.SeekGE("d", base::kSeekGEFlagsNone);
  EXPECT_EQ(m.Fmt(m.it.Next()), "d#1,SET [c-e)");
  EXPECT_EQ(m.Fmt(m.it.NextPrefix("d\x01")), "-");
  // Last stands on the point d and Prev goes back to the marker at c. NextPrefix is then wrong in
  // two ways, on a marker and after a backward move, so the message is compared to show that the
  // direction is what gets reported.
  m.it.Last();
  m.it.Prev();
  try {
    m.it.NextPrefix("z");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "varnel: cannot switch directions with NextPrefix");
  }
  EXPECT_EQ(it.String(), "keyspan-interleaving(\"points\")");
}

}  // namespace
}  // namespace varnel::keyspan

namespace varnel::keyspan {
namespace {

// Drives the interleaving iterator through the conformance harness. An entry is a point or a
// span's start marker (before the points of its key), with the span covering it. A SeekGE into
// a span yields the span's marker moved to the seek key, which is no entry of the model: the
// adapter checks it there and steps past it, by Next or (every other time) by Prev and Next, so
// that both ways out of a moved marker are compared with the model.
class InterleavedUnderTest final : public platform::testutil::IterUnderTest {
 public:
  using IterEntry = platform::testutil::IterEntry;
  using IterPos = platform::testutil::IterPos;

  InterleavedUnderTest(InterleavingIter* it, std::function<const Span*(std::string_view)> covering)
      : it_(it), covering_(std::move(covering)) {}

  // The model and the adapter both build entries here, so they match exactly when key, marker or
  // point, and span bounds agree.
  static IterEntry Entry(std::string_view key, bool marker, const Span* s) {
    return IterEntry{std::string(key), "", (marker ? "#inf,RANGEDEL" : "#1,SET") + Bounds(s)};
  }
  static std::string Bounds(const Span* s) {
    if (s == nullptr) return "";
    return " [" + std::string(*s->start) + "-" + std::string(*s->end) + ")";
  }

  IterPos First() override { return Pos(it_->First()); }
  IterPos Last() override { return Pos(it_->Last()); }
  IterPos Next() override { return Pos(it_->Next()); }
  IterPos Prev() override { return Pos(it_->Prev()); }
  IterPos SeekGE(std::string_view t, bool try_next) override {
    InternalKV* kv = it_->SeekGE(
        t, try_next ? base::kSeekGEFlagsNone.EnableTrySeekUsingNext() : base::kSeekGEFlagsNone);
    // A marker on its span's own start is an ordinary entry of the model and is returned as it is.
    // For span c-e, SeekGE("c") ends here, while SeekGE("d") gives a marker at d and goes on to
    // the checks below.
    if (kv == nullptr || !IsMarker(kv) || it_->Span() == nullptr ||
        kv->k.user_key == *it_->Span()->start) {
      return Pos(kv);
    }
    EXPECT_EQ(kv->k.user_key, t) << "a moved marker stands at the seek key";
    EXPECT_EQ(Bounds(it_->Span()), Bounds(covering_(t)))
        << "SeekGE(" << t << ") yields the covering span";
    // The first moved marker is left by Next alone, the second by Prev and Next, and so on in
    // turn. Prev cannot run off the front, because the span's real start marker lies before the
    // seek key. Both ways must end on the first model entry at or after t.
    if (moved_++ % 2 == 1) it_->Prev();
    return Pos(it_->Next());
  }
  IterPos SeekLT(std::string_view t) override {
    return Pos(it_->SeekLT(t, base::kSeekLTFlagsNone));
  }
  platform::Error Err() override { return it_->Error(); }

 private:
  // Points in these tests have sequence number 1, so the maximum one identifies a marker.
  static bool IsMarker(const InternalKV* kv) { return kv->k.SeqNum() == base::kSeqNumMax; }
  IterPos Pos(InternalKV* kv) {
    if (kv == nullptr) return std::nullopt;
    return Entry(kv->k.user_key, IsMarker(kv), it_->Span());
  }
  InterleavingIter* it_;
  std::function<const Span*(std::string_view)> covering_;
  int moved_ = 0;
};

TEST(InterleavingIterTest, RandomizedAgainstModel) {
  // The generator takes GoogleTest's own seed, so running with the same seed repeats the same
  // points, spans and operations.
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  auto letter = [&](int n) { return std::string(1, char('a' + rng() % n)); };
  for (int round = 0; round < 200; round++) {
    std::vector<std::string> points;
    // Keys are a letter from a to p, some followed by 1, so that points fall inside spans as well
    // as on their boundaries.
    for (int i = int(rng() % 12); i > 0; i--) points.push_back(letter(16) + (rng() % 2 ? "1" : ""));
    std::sort(points.begin(), points.end());
    // Duplicates would put two equal entries into the model. Removing them this way relies on the
    // sort just before.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<Span> spans;
    // Spans are made in rising order and never overlap, as Iter requires. Each is one to three
    // letters wide, and the next starts at its end or one letter later: from a with width 3 the
    // span is a-d, and the next begins at d or e. About a third are left out to make wider gaps,
    // and some are keyless.
    for (char c = 'a'; c < 'q';) {
      char end = char(c + 1 + rng() % 3);
      if (rng() % 3 != 0) {
        spans.push_back(ParseSpan(std::string(1, c) + "-" + std::string(1, end) +
                                  (rng() % 4 == 0 ? ":{}" : ":{(#5,RANGEDEL)}")));
      }
      c = char(end + rng() % 2);
    }
    // At most one span can match, since they do not overlap. The pointer returned leads into
    // spans, so that vector must not change once this is in use.
    auto covering = [&](std::string_view k) -> const Span* {
      for (const Span& s : spans) {
        if (!s.keys.empty() && *s.start <= k && k < *s.end) return &s;
      }
      return nullptr;
    };
    std::vector<std::pair<std::string, bool>> keys;  // (key, marker)
    for (const Span& s : spans) {
      if (!s.keys.empty()) keys.emplace_back(std::string(*s.start), true);
    }
    for (const std::string& p : points) keys.emplace_back(p, false);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      // At equal keys the marker comes first, since true is ordered before false here, matching
      // the order in which the iterator yields them.
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<platform::testutil::IterEntry> model;
    for (const auto& [k, marker] : keys) {
      model.push_back(InterleavedUnderTest::Entry(k, marker, covering(k)));
    }

    PointIter point(points);
    InterleavingIter it;
    // The span iterator refers to the vector's elements without copying them, so spans has to live
    // and stay unchanged until the round ends.
    it.Init(base::DefaultComparer(), &point, NewIter(Cmp(), spans), {});
    InterleavedUnderTest adapter(&it, covering);
    platform::testutil::IterConformanceOptions opts;
    opts.seed = rng();
    opts.ops = 60;
    opts.step_off_the_end = true;
    opts.targets = LetterTargets('r');
    ASSERT_TRUE(platform::testutil::CheckIterator(adapter, model, opts));
    ASSERT_OK(it.Close());
  }
}

}  // namespace
}  // namespace varnel::keyspan
