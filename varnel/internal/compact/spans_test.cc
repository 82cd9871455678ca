/*
 * Checks tombstone elision, stripe lookup, the span compactors and the cutting of spans at a
 * table's end. Spans are parsed from text and compared as text, so an expectation shows bounds,
 * sequence numbers and kinds together. The splitting test swaps the real table writer for a
 * recorder that can also be told to fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/compact/snapshots.h"
#include "varnel/internal/compact/tombstone_elision.h"
#include "varnel/sstable/options.h"

namespace varnel::compact {
namespace {

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

TEST(TombstoneElision, InUseRanges) {
  EXPECT_EQ(TombstoneElision::NoElision().String(), "elide nothing");
  EXPECT_TRUE(TombstoneElision::ElideEverything().ElidesEverything());
  EXPECT_EQ(TombstoneElision::ElideEverything().String(), "elide everything");

  const TombstoneElision e = TombstoneElision::InUseRanges(
      {base::UserKeyBoundsInclusive("c", "f"), base::UserKeyBoundsEndExclusive("m", "p")});
  EXPECT_EQ(e.String(), "[c, f] [m, p)");
  PointTombstoneElider points;
  points.Init(Cmp(), e);
  std::string got;
  // One elider takes the keys in ascending order. f is kept because [c, f] includes its end, while
  // p is elided because [m, p) does not.
  for (const char* k : {"b", "c", "f", "g", "m", "p"}) {
    got += std::string(k) + (points.ShouldElide(k) ? "+" : "-");
  }
  EXPECT_EQ(got, "b+c-f-g+m-p+");
  // The position never moves back.
  EXPECT_TRUE(points.ShouldElide("c"));

  RangeTombstoneElider ranges;
  ranges.Init(Cmp(), e);
  // Overlap decides here: a-d meets [c, f]. The span f0-m fits the gap because its own end is
  // exclusive, whereas f0-m0 contains m and must stay.
  EXPECT_FALSE(ranges.ShouldElide("a", "d"));
  EXPECT_TRUE(ranges.ShouldElide("f0", "m"));
  EXPECT_FALSE(ranges.ShouldElide("f0", "m0"));

  PointTombstoneElider none;
  TombstoneElision nothing = TombstoneElision::NoElision();
  none.Init(Cmp(), nothing);
  EXPECT_FALSE(none.ShouldElide("z"));
}

TEST(Snapshots, Stripes) {
  // Two snapshots make three stripes. The sequence numbers 10 and 20 test the edges, where a key
  // equal to a snapshot moves up a stripe.
  Snapshots s({10, 20});
  struct {
    base::SeqNum seq;
    size_t idx;
    base::SeqNum bound;
  } cases[] = {
      {5, 0, 10}, {10, 1, 20}, {15, 1, 20}, {20, 2, base::kSeqNumMax}, {99, 2, base::kSeqNumMax}};
  for (const auto& c : cases) {
    auto [idx, bound] = s.IndexAndSeqNum(c.seq);
    EXPECT_EQ(idx, c.idx) << c.seq;
    EXPECT_EQ(bound, c.bound) << c.seq;
  }
  // Without snapshots the whole history is stripe 0.
  EXPECT_EQ(Snapshots().IndexAndSeqNum(7).first, 0u);
}

// Runs a single span through a fresh compactor, so no elider position leaks between expectations.
// The result is turned into text while in is still alive, since out views its bytes. A span with
// no keys left comes back as an empty string.
std::string CompactRangeDels(const char* span, std::vector<base::SeqNum> snaps,
                             TombstoneElision e) {
  Snapshots s(std::move(snaps));
  RangeDelSpanCompactor c(Cmp(), &s, &e);
  keyspan::Span in = keyspan::ParseSpan(span), out;
  c.Compact(in, &out);
  return out.Empty() ? "" : out.String();
}

std::string CompactRangeKeys(const char* span, std::vector<base::SeqNum> snaps,
                             TombstoneElision e) {
  Snapshots s(std::move(snaps));
  RangeKeySpanCompactor c(Cmp(), base::DefaultComparer()->CompareRangeSuffixes, &s, &e);
  keyspan::Span in = keyspan::ParseSpan(span), out;
  c.Compact(in, &out);
  return out.Empty() ? "" : out.String();
}

TEST(SpanCompactors, KeepWhatEachStripeNeeds) {
  const auto none = TombstoneElision::NoElision();
  const auto all = TombstoneElision::ElideEverything();
  // With a snapshot at 10, #15 and #12 share the upper stripe and #5 lies alone in stripe 0.
  // Without one, all three share stripe 0 and #15 covers the rest.
  const char* rd = "a-c:{(#15,RANGEDEL) (#12,RANGEDEL) (#5,RANGEDEL)}";
  EXPECT_EQ(CompactRangeDels(rd, {}, none), "a-c:{(#15,RANGEDEL)}");
  EXPECT_EQ(CompactRangeDels(rd, {}, all), "");
  EXPECT_EQ(CompactRangeDels(rd, {10}, none), "a-c:{(#15,RANGEDEL) (#5,RANGEDEL)}");
  // Even when everything may be elided, #15 stays, because it lies above the snapshot. Only #5
  // goes.
  EXPECT_EQ(CompactRangeDels(rd, {10}, all), "a-c:{(#15,RANGEDEL)}");
  // #10 equals the snapshot and so belongs to the stripe above it. It therefore does not absorb
  // #5.
  EXPECT_EQ(CompactRangeDels("a-c:{(#10,RANGEDEL) (#5,RANGEDEL)}", {10}, none),
            "a-c:{(#10,RANGEDEL) (#5,RANGEDEL)}");

  // The three keys touch different things: an unset of @1, a set of @2 and an older deletion.
  // Coalescing keeps them all, so what disappears below is the work of elision.
  const char* rk = "a-c:{(#15,RANGEKEYUNSET,@1) (#5,RANGEKEYSET,@2,v) (#4,RANGEKEYDEL)}";
  // All keys form the last group here, so the unset and the deletion are dropped and the set
  // survives.
  EXPECT_EQ(CompactRangeKeys(rk, {}, all), "a-c:{(#5,RANGEKEYSET,@2,v)}");
  // The snapshot puts the unset in a group with older keys beneath it, which protects it. The
  // deletion is in the last group and still goes.
  EXPECT_EQ(CompactRangeKeys(rk, {10}, all), "a-c:{(#15,RANGEKEYUNSET,@1) (#5,RANGEKEYSET,@2,v)}");
  EXPECT_EQ(CompactRangeKeys(rk, {10}, none),
            "a-c:{(#15,RANGEKEYUNSET,@1) (#5,RANGEKEYSET,@2,v) (#4,RANGEKEYDEL)}");
  // Within one stripe the newest key of a suffix wins.
  EXPECT_EQ(CompactRangeKeys("a-c:{(#6,RANGEKEYSET,@1,new) (#5,RANGEKEYSET,@1,old)}", {}, none),
            "a-c:{(#6,RANGEKEYSET,@1,new)}");
}

// Records the spans it is given; every other operation is unused here.
class SpanRecorder final : public sstable::RawWriter {
 public:
  // Holds text rather than spans, so the record stays valid after SplitAndEncodeSpan resets or
  // moves the span it passed in.
  std::vector<std::string> spans;
  // Unset, it tests false and EncodeSpan succeeds. Once set, each EncodeSpan returns it and
  // records nothing.
  platform::Error fail;
  platform::Error EncodeSpan(const keyspan::Span& s) override {
    if (fail) return fail;
    spans.push_back(s.String());
    return {};
  }
  platform::Error Add(const base::InternalKey&, std::string_view, bool) override { return {}; }
  platform::Error AddWithBlobHandle(const base::InternalKey&, const sstable::blob::InlineHandle&,
                                    uint8_t, bool) override {
    return {};
  }
  platform::Error Close() override { return {}; }
  int ComparePrev(std::string_view) const override { return 1; }
  platform::Error Error() const override { return {}; }
  uint64_t EstimatedSize() const override { return 0; }
  platform::Result<const sstable::WriterMetadata*> Metadata() const override { return nullptr; }
  void SetSnapshotPinnedProperties(uint64_t, uint64_t, uint64_t) override {}
  platform::Error AddDataBlock(std::string_view, std::string_view,
                               const sstable::block::HandleWithProperties&) override {
    return {};
  }
  platform::Error CopyDataBlocks(base::Context*, const std::vector<sstable::IndexEntry>&,
                                 objstorage::ReadHandle*) override {
    return {};
  }
  void CopyProperties(const sstable::Properties&) override {}
  void SetFilter(std::unique_ptr<sstable::FilterWriter>) override {}
};

TEST(SplitAndEncodeSpan, CutsAtTheSplitKey) {
  // The span b-f is split at every position that matters. No key, or f (its exclusive end), writes
  // it whole; b and a write nothing; d writes b-d and leaves d-f.
  struct {
    std::optional<std::string_view> split;
    std::vector<std::string> written;
    std::string left;
  } cases[] = {
      {std::nullopt, {"b-f:{(#5,RANGEDEL)}"}, ""},
      {"f", {"b-f:{(#5,RANGEDEL)}"}, ""},
      {"b", {}, "b-f:{(#5,RANGEDEL)}"},
      {"a", {}, "b-f:{(#5,RANGEDEL)}"},
      {"d", {"b-d:{(#5,RANGEDEL)}"}, "d-f:{(#5,RANGEDEL)}"},
  };
  for (const auto& c : cases) {
    SpanRecorder w;
    keyspan::Span s = keyspan::ParseSpan("b-f:{(#5,RANGEDEL)}");
    // After a cut at d, the start of s views this buffer, so it must outlive the comparison with
    // c.left.
    std::string buf;
    ASSERT_OK(SplitAndEncodeSpan(Cmp(), &s, c.split, &w, &buf));
    EXPECT_EQ(w.spans, c.written) << c.split.value_or("none");
    EXPECT_EQ(s.Empty() ? "" : s.String(), c.left) << c.split.value_or("none");
  }
  SpanRecorder w;
  w.fail = platform::errors::New("disk full");
  keyspan::Span s = keyspan::ParseSpan("b-f:{(#5,RANGEDEL)}");
  std::string buf;
  // Splitting at d makes the head b-d the first write, so this covers the error path of a cut
  // span, not of a whole one.
  EXPECT_EQ(SplitAndEncodeSpan(Cmp(), &s, "d", &w, &buf).Message(), "disk full");
}

}  // namespace
}  // namespace varnel::compact
