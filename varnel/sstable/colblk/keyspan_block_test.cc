/*
 * Builds keyspan blocks from lists of TestSpan, loads them into pool buffers and compares what the
 * iterator returns with the list. Both sides are rendered to text by the two Str overloads, which
 * must keep the same format; the model's version applies the transforms on its own. Further tests
 * patch or cut the encoded bytes and check which error appears, and whether it comes from loading
 * or from the iterator.
 */
#include "varnel/sstable/colblk/keyspan_block.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::colblk {
namespace {

using base::InternalKeyKind;

// Owns its strings. The keyspan::Span made by ToSpan views them, so the TestSpan must outlive it.
struct TestSpan {
  std::string start, end;
  std::vector<std::tuple<uint64_t, std::string, std::string>> keys;
};

keyspan::Span ToSpan(const TestSpan& t) {
  keyspan::Span s(t.start, t.end);
  for (auto& [tr, suf, val] : t.keys) s.keys.emplace_back(tr, suf, val);
  return s;
}

// Keeps three outcomes apart: an error, the null span at either end, and a real span.
std::string Str(const keyspan::SpanResult& r) {
  if (!r) return "error: " + r.error().Message();
  if (*r == nullptr) return "none";
  const keyspan::Span& s = **r;
  std::string out = std::string(*s.start) + "-" + std::string(*s.end) + ":";
  for (const keyspan::Key& k : s.keys) {
    out +=
        " " + std::to_string(k.trailer) + "/" + std::string(k.suffix) + "/" + std::string(k.value);
  }
  return out;
}

// Renders the span as the iterator should return it under the transforms. A seq of 0 leaves
// trailers alone, and the synthetic suffix replaces only suffixes that are not empty, as in
// Materialize.
std::string Str(const TestSpan* t, std::string_view prefix = {}, uint64_t seq = 0,
                std::string_view suffix = {}) {
  if (t == nullptr) return "none";
  std::string out = std::string(prefix) + t->start + "-" + std::string(prefix) + t->end + ":";
  for (auto& [tr, suf, val] : t->keys) {
    const uint64_t trailer = seq == 0 ? tr : base::MakeTrailer(seq, InternalKeyKind(tr & 0xff));
    const std::string_view sf = !suffix.empty() && !suf.empty() ? suffix : std::string_view(suf);
    out += " " + std::to_string(trailer) + "/" + std::string(sf) + "/" + val;
  }
  return out;
}

const base::Compare& Cmp() {
  // Static because iterators keep a pointer to the comparison function.
  static const base::Compare c = base::DefaultComparer()->Compare;
  return c;
}

// A block held as a table reader holds it: decoded into the metadata area of a pool buffer.
struct Loaded {
  block::BufferPool pool;
  keyspan::FragmentIteratorPtr it;

  platform::Error Load(std::string_view b, const block::FragmentIterTransforms& t = {}) {
    pool.Init(1);
    block::Buf buf = pool.Alloc(block::kMetadataSize + b.size());
    block::BufferHandle h = block::BufferHandle::FromPool(buf);
    // The block's bytes start right after the metadata area, where BlockData expects them. They
    // have to be in place before the decoder is built, as its columns view them.
    std::memcpy(h.BlockMetadata().data() + block::kMetadataSize, b.data(), b.size());
    if (platform::Error err = InitKeyspanBlockMetadata(h.BlockMetadata(), h.BlockData()); err) {
      // No iterator exists yet to own the handle, so it is released here; the destructor then
      // finds it null and skips Close.
      h.Release();
      return err;
    }
    it = NewKeyspanIter(&Cmp(), h, t);
    return {};
  }
  // The iterator gives its buffer back before the pool is released.
  ~Loaded() {
    if (it) it->Close();
    it.reset();
    pool.Release();
  }
};

// Runs Init each time, so one writer can build several blocks in a test. The result is copied out
// because the view from Finish ends with the writer's next change. Size is read first to check
// that it predicts the encoded length.
std::string Build(KeyspanBlockWriter* w, const std::vector<TestSpan>& spans) {
  w->Init(base::DefaultComparer()->Equal);
  for (const TestSpan& t : spans) w->AddSpan(ToSpan(t));
  const size_t size = w->Size();
  std::string b(w->Finish());
  EXPECT_EQ(size, b.size());
  return b;
}

TEST(KeyspanBlock, EmptyBlock) {
  KeyspanBlockWriter w;
  const std::string b = Build(&w, {});
  // 4 bytes of boundary count, 7 of block header, 5 descriptors of 5 bytes and the trailing byte.
  EXPECT_EQ(b.size(), 37u);
  EXPECT_EQ(w.UnsafeBoundaryKeys().first.user_key, "");
  Loaded l;
  ASSERT_OK(l.Load(b));
  for (auto r : {l.it->First(), l.it->Last(), l.it->Next(), l.it->Prev(), l.it->SeekGE("a"),
                 l.it->SeekLT("a")}) {
    EXPECT_EQ(Str(r), "none");
  }
}

TEST(KeyspanBlock, GapsAndAbuttingSpans) {
  const uint64_t del = base::MakeTrailer(5, InternalKeyKind::kRangeDelete);
  KeyspanBlockWriter w;
  const std::string b = Build(
      &w, {{"a", "b", {{del, "", ""}}}, {"b", "c", {{del, "", ""}}}, {"e", "g", {{del, "", ""}}}});
  EXPECT_EQ(w.KeyCount(), 3);
  // a, b, c, e, g: b is shared, the gap [c, e) has no keys.
  EXPECT_NE(w.String().find("0: user keys:      bytes: 5 rows set"), std::string::npos);
  auto [smallest, largest] = w.UnsafeBoundaryKeys();
  EXPECT_EQ(smallest.user_key, "a");
  EXPECT_EQ(smallest.trailer, del);
  EXPECT_EQ(largest.user_key, "g");
  // The sentinel has all sequence number bits set above the kind, here 15, instead of the last
  // key's sequence number 5.
  EXPECT_EQ(largest.trailer, ~uint64_t{0xff} | 15);
  auto [ls, le, lt] = w.UnsafeLastSpan();
  EXPECT_EQ(ls, "e");
  EXPECT_EQ(le, "g");
  EXPECT_EQ(lt, del);

  Loaded l;
  ASSERT_OK(l.Load(b));
  const std::string d = " " + std::to_string(del) + "//";
  EXPECT_EQ(Str(l.it->SeekGE("d")), "e-g:" + d);  // inside the gap
  EXPECT_EQ(Str(l.it->SeekLT("d")), "b-c:" + d);
  EXPECT_EQ(Str(l.it->SeekGE("c")), "e-g:" + d);  // a boundary that starts the gap
  EXPECT_EQ(Str(l.it->SeekLT("e")), "b-c:" + d);  // a boundary that ends the gap
  EXPECT_EQ(Str(l.it->SeekGE("b")), "b-c:" + d);
  // Walks off both ends and back. After "none" at the front, Next must return the first span
  // again, and after "none" at the back, Prev must return the last.
  EXPECT_EQ(Str(l.it->Prev()), "a-b:" + d);
  EXPECT_EQ(Str(l.it->Prev()), "none");
  EXPECT_EQ(Str(l.it->Next()), "a-b:" + d);
  EXPECT_EQ(Str(l.it->Next()), "b-c:" + d);
  EXPECT_EQ(Str(l.it->Next()), "e-g:" + d);
  EXPECT_EQ(Str(l.it->Next()), "none");
  EXPECT_EQ(Str(l.it->Prev()), "e-g:" + d);
  EXPECT_EQ(Str(l.it->SeekGE("g")), "none");
  EXPECT_EQ(Str(l.it->SeekLT("a")), "none");
}

// Random blocks against a list of spans, with and without transforms.
TEST(KeyspanBlock, RandomAgainstModel) {
  // The fixed seed repeats the same rounds on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 60; round++) {
    std::vector<std::string> bounds;
    // One letter repeated one to three times allows only 26 * 3 = 78 keys, so the queries below
    // often hit a boundary exactly.
    for (int i = 0; i < 40; i++) bounds.push_back(std::string(1 + rng() % 3, 'a' + rng() % 26));
    std::sort(bounds.begin(), bounds.end());
    // Duplicates must go, or a span could start and end at the same key.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<TestSpan> spans;
    for (size_t i = 0; i + 1 < bounds.size(); i++) {
      // A gap is left only where the previous span ends, which rules out two in a row and one at
      // the start. A skipped last interval adds no boundary, so there is none at the end either.
      if (!spans.empty() && spans.back().end == bounds[i] && rng() % 3 == 0) continue;  // a gap
      TestSpan t{bounds[i], bounds[i + 1], {}};
      const int n = 1 + rng() % 4;
      for (int k = 0; k < n; k++) {
        const bool set = rng() % 2;
        // Sequence numbers fall from 1000 as k grows, giving the newest-first order that
        // Materialize demands. Some set keys get no suffix, to check that the synthetic one is not
        // added to them.
        t.keys.emplace_back(base::MakeTrailer(1000 - k, set ? InternalKeyKind::kRangeKeySet
                                                            : InternalKeyKind::kRangeKeyDelete),
                            set && rng() % 2 ? "@" + std::to_string(k) : "",
                            set ? "v" + std::to_string(k) : "");
      }
      spans.push_back(t);
    }
    KeyspanBlockWriter w;
    const std::string b = Build(&w, spans);

    block::FragmentIterTransforms t;
    std::string prefix, suffix;
    // Rounds cycle through no transform, a synthetic sequence number, and a synthetic prefix with
    // suffix.
    if (round % 3 == 1) t.synthetic_seq_num = 7;
    if (round % 3 == 2) {
      prefix = "pp";
      suffix = "@9";
      t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make(prefix, suffix);
    }
    Loaded l;
    ASSERT_OK(l.Load(b, t));
    auto model = [&](const TestSpan* s) { return Str(s, prefix, t.synthetic_seq_num, suffix); };
    // Walk both ways.
    std::vector<std::string> fwd, bwd;
    // An error ends the loop just as the end of the block does, and then shows up as a list
    // shorter than want.
    for (auto r = l.it->First(); r && *r; r = l.it->Next()) fwd.push_back(Str(r));
    for (auto r = l.it->Last(); r && *r; r = l.it->Prev()) bwd.insert(bwd.begin(), Str(r));
    std::vector<std::string> want;
    for (const TestSpan& s : spans) want.push_back(model(&s));
    ASSERT_EQ(fwd, want);
    ASSERT_EQ(bwd, want);
    for (int q = 0; q < 100; q++) {
      std::string key = std::string(1 + rng() % 3, 'a' + rng() % 26);
      if (!prefix.empty()) {
        const int r = rng() % 6;
        // Aims at each prefix case in SearchBoundary: "a..." sorts before "pp", "q..." after it,
        // and "p" is shorter than it. Half of the queries carry the full prefix and reach the
        // binary search.
        key = r == 0 ? "a" + key : r == 1 ? "q" + key : r == 2 ? "p" : prefix + key;
      }
      const TestSpan* ge = nullptr;
      const TestSpan* lt = nullptr;
      for (const TestSpan& s : spans) {
        // States what the seeks mean: ge is the first span ending after key, lt the last one
        // starting before it. A span that contains key can be both.
        if (ge == nullptr && Cmp()(prefix + s.end, key) > 0) ge = &s;
        if (Cmp()(prefix + s.start, key) < 0) lt = &s;
      }
      ASSERT_EQ(Str(l.it->SeekGE(key)), model(ge)) << key;
      if (ge != nullptr && ge != &spans.back()) {
        ASSERT_EQ(Str(l.it->Next()), model(ge + 1));
      }
      ASSERT_EQ(Str(l.it->SeekLT(key)), model(lt)) << key;
      if (lt != nullptr && lt != &spans.front()) {
        ASSERT_EQ(Str(l.it->Prev()), model(lt - 1));
      }
    }
  }
}

TEST(KeyspanBlock, SyntheticSuffixRefusesOtherKinds) {
  KeyspanBlockWriter w;
  const std::string b =
      Build(&w, {{"a", "b", {{base::MakeTrailer(3, InternalKeyKind::kRangeDelete), "", ""}}}});
  // The block itself is sound, so loading succeeds. The refusal comes when the first span is
  // materialized, as an assertion failure and not as corruption, because the transform does not
  // fit the key kind.
  block::FragmentIterTransforms t;
  t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make("", "@1");
  Loaded l;
  ASSERT_OK(l.Load(b, t));
  auto r = l.it->First();
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::errors::IsAssertionFailure(r.error()));
  EXPECT_EQ(r.error().Message(), "synthetic suffix not supported with key kind RANGEDEL");
}

// Damaged blocks: the boundary key indexes rewritten in place, and truncations.
TEST(KeyspanBlock, DamageIsCorruption) {
  const uint64_t del = base::MakeTrailer(5, InternalKeyKind::kRangeDelete);
  KeyspanBlockWriter w;
  // Boundaries a, b, c; indexes 0, 1, 2 as one-byte values right after the encoding byte.
  const std::string good = Build(&w, {{"a", "b", {{del, "", ""}}}, {"b", "c", {{del, "", ""}}}});
  // Skips the boundary count (4), block header (7), first descriptor (5) and the second one's type
  // byte (1) to reach the offset of the index column.
  const uint32_t col1 = block::LoadLE32(good.data() + 4 + 7 + 5 + 1);
  // An encoding byte of 1 means one byte per value, so index k sits at col1 + 1 + k.
  ASSERT_EQ(good[col1], 1);
  struct Case {
    int index;
    char value;
    bool forward;
    std::string want;
  } cases[] = {
      {2, 1, true, "keyspan block has empty span at end"},
      {0, 1, false, "keyspan block has empty span at beginning"},
      {2, 100, true, "keyspan block span 1 has keys [1, 100) beyond its 2 keys"},
  };
  // The indexes 0 1 2 become 0 1 1, then 1 1 2, then 0 1 100. Loading accepts all three, and the
  // span on the undamaged side still reads; the error comes on the step into the damaged one.
  for (const Case& c : cases) {
    std::string b = good;
    b[col1 + 1 + c.index] = c.value;
    Loaded l;
    ASSERT_OK(l.Load(b));
    auto r = c.forward ? l.it->First() : l.it->Last();
    ASSERT_TRUE(r && *r);
    r = c.forward ? l.it->Next() : l.it->Prev();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCorruptionError(r.error()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  {
    // Keys stored oldest first, as a damaged or foreign writer might leave them.
    const uint64_t older = base::MakeTrailer(3, InternalKeyKind::kRangeDelete);
    std::string b =
        Build(&w, {{"a", "b", {{del, "", ""}}}, {"b", "c", {{older, "", ""}, {del, "", ""}}}});
    Loaded l;
    ASSERT_OK(l.Load(b));
    ASSERT_OK(l.it->First());  // the span before is sound
    // Both calls land on span 1, whose trailers rise from sequence number 3 to 5.
    for (auto r : {l.it->SeekGE("bb"), l.it->Last()}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::IsCorruptionError(r.error()));
      EXPECT_EQ(r.error().Message(), "keyspan block span 1 has keys out of trailer order");
    }
  }
  {
    // Two gaps in a row: [a, b) [c, d) [e, f) with the middle span emptied.
    std::string b = Build(
        &w,
        {{"a", "b", {{del, "", ""}}}, {"c", "d", {{del, "", ""}}}, {"e", "f", {{del, "", ""}}}});
    const uint32_t c1 = block::LoadLE32(b.data() + 4 + 7 + 5 + 1);
    b[c1 + 1 + 3] = 1;  // boundaries a b c d e f, indexes 0 1 1 2 2 3 -> 0 1 1 1 2 3
    Loaded l;
    ASSERT_OK(l.Load(b));
    // "bb" falls in the gap [b,c), keys [1,1). The single step forward reaches [c,d), now [1,1) as
    // well, and the iterator gives up.
    auto r = l.it->SeekGE("bb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "keyspan block has consecutive empty spans");
  }
  // 0 and 3 bytes cannot hold the boundary count, 11 ends right after the block header, and the
  // last length lacks only the trailing byte.
  for (size_t n : {size_t{0}, size_t{3}, size_t{11}, good.size() - 1}) {
    Loaded l;
    platform::Error err = l.Load(good.substr(0, n));
    ASSERT_TRUE(err) << n;
    EXPECT_TRUE(base::IsCorruptionError(err));
    // rfind from position 0 tests that the message starts with this text.
    EXPECT_EQ(err.Message().rfind("error initializing keyspan block metadata: ", 0), 0u);
  }
  {
    std::string b = good;
    block::StoreLE32(b.data(), 0x7fffffff);  // a boundary count no block could hold
    Loaded l;
    EXPECT_TRUE(l.Load(b));
  }
}

}  // namespace
}  // namespace varnel::sstable::colblk
