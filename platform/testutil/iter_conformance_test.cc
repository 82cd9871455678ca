/*
 * Runs the conformance harness on iterators whose behaviour is known beforehand, so that its
 * verdict can be checked both ways. A vector-backed iterator passes when faithful and must fail
 * with each of five faults switched on, under the same seed and options. A subclass of it watches
 * whether the bytes behind earlier bounds change before the next SetBounds. A separate span
 * iterator passes under span rules and must fail when the same entries are compared as points.
 */
#include "platform/testutil/iter_conformance.h"

#include <gtest/gtest.h>

namespace platform::testutil {
namespace {

// A sorted-vector iterator with the harness's semantics, into which one fault can be put.
enum class Fault {
  kNone,
  kSeekGEPastEqual,
  kPrevAfterExhaustedForward,
  kIgnoresUpperBound,
  kPrefixSkipsVersion,
  kNextPrefixStopsInPrefix
};

// Positions index v_, the entries of all_ that lie within the bounds, and run from -1 (before the
// first) to End() (after the last); At turns both extremes into nullopt. Keeping them apart lets
// Next from -1 reach the first entry and Prev from End() the last, which step_off_the_end relies
// on.
class VectorIter : public IterUnderTest {
 public:
  VectorIter(std::vector<IterEntry> all, Fault f) : all_(std::move(all)), f_(f) { Filter(); }
  IterPos First() override {
    prefix_.reset();
    return At(pos_ = 0);
  }
  IterPos Last() override {
    prefix_.reset();
    return At(pos_ = End() - 1);
  }
  IterPos Next() override {
    if (pos_ < End()) pos_++;
    // pos_ has already moved onto the entry outside the prefix. Since keys are sorted, later calls
    // to Next stay exhausted as well.
    if (prefix_ && pos_ < End() && v_[pos_].key.substr(0, 1) != *prefix_) return std::nullopt;
    return At(pos_);
  }
  IterPos Prev() override {
    // With 11 entries and pos_ at 11, the two decrements land on 9 instead of 10.
    if (f_ == Fault::kPrevAfterExhaustedForward && pos_ == End()) pos_--;  // skips one
    if (pos_ >= 0) pos_--;
    return At(pos_);
  }
  IterPos NextPrefix(std::string_view succ) override {
    const ptrdiff_t from = pos_;
    while (pos_ < End() && v_[pos_].key < succ) pos_++;
    // From the first a1 (index 0) with succ "a\xff", the scan above stops at b1 (index 3); the
    // fault returns index 1, still within prefix "a".
    if (f_ == Fault::kNextPrefixStopsInPrefix) pos_ = from + 1;
    // The max forces at least one step forward, even when succ is not beyond the current key.
    return At(pos_ = std::max(pos_, from + 1));
  }
  IterPos SeekGE(std::string_view t, bool) override {
    prefix_.reset();
    pos_ = 0;
    // For target "b1" the faithful test stops at index 3, the newer b1; the faulty one passes both
    // versions and stops at b3, index 5.
    while (pos_ < End() && (f_ == Fault::kSeekGEPastEqual ? v_[pos_].key <= t : v_[pos_].key < t))
      pos_++;
    return At(pos_);
  }
  IterPos SeekLT(std::string_view t) override {
    prefix_.reset();
    pos_ = End() - 1;
    while (pos_ >= 0 && v_[pos_].key >= t) pos_--;
    return At(pos_);
  }
  IterPos SeekPrefixGE(std::string_view prefix, std::string_view t, bool hint) override {
    IterPos p = SeekGE(t, hint);
    // Set after SeekGE, which clears prefix_; in the other order Next would not be confined to the
    // prefix.
    prefix_ = std::string(prefix);
    // Seeking "b1" then yields its "#1" entry instead of "#2".
    if (f_ == Fault::kPrefixSkipsVersion && p && pos_ + 1 < End() && v_[pos_ + 1].key == p->key)
      p = At(++pos_);
    if (p && p->key.substr(0, 1) != prefix) return std::nullopt;
    return p;
  }
  void SetBounds(std::optional<std::string_view> lo, std::optional<std::string_view> hi) override {
    // The bounds are copied into strings, so this iterator does not depend on how long the
    // caller's bytes live.
    lo_ = lo ? std::optional<std::string>(*lo) : std::nullopt;
    hi_ = hi && f_ != Fault::kIgnoresUpperBound ? std::optional<std::string>(*hi) : std::nullopt;
    Filter();
  }

 private:
  void Filter() {
    v_.clear();
    for (auto& e : all_)
      if ((!lo_ || e.key >= *lo_) && (!hi_ || e.key < *hi_)) v_.push_back(e);
    pos_ = -1;
  }
  ptrdiff_t End() const { return static_cast<ptrdiff_t>(v_.size()); }
  IterPos At(ptrdiff_t i) const {
    if (i < 0 || i >= End()) return std::nullopt;
    return v_[i];
  }
  std::vector<IterEntry> all_, v_;
  Fault f_;
  ptrdiff_t pos_ = -1;
  std::optional<std::string> lo_, hi_, prefix_;
};

std::vector<IterEntry> Entries() {
  std::vector<IterEntry> out;
  for (std::string k : {"a1", "a2", "b1", "b3", "c", "d5", "d6", "e"}) {
    out.push_back({k, "", "#2"});
    // Versions of a key stand newest first, giving eleven entries over eight keys. The one-letter
    // keys c and e are their own prefix.
    if (k.back() == '1' || k == "d6") out.push_back({k, "", "#1"});  // older versions
  }
  return out;
}

TEST(IterConformanceTest, AFaithfulIteratorPassesAndEachFaultIsCaught) {
  IterConformanceOptions opts;
  opts.seed = 5;
  opts.ops = 3000;
  opts.bounds = true;
  opts.split = [](std::string_view k) { return std::min<size_t>(k.size(), 1); };
  // "a1" gives "a\xff", which sorts after "a2" and before "b1".
  opts.next_prefix = [](std::string_view k) { return std::string(k.substr(0, 1)) + "\xff"; };
  opts.step_off_the_end = true;
  VectorIter good(Entries(), Fault::kNone);
  EXPECT_TRUE(CheckIterator(good, Entries(), opts));
  for (Fault f :
       {Fault::kSeekGEPastEqual, Fault::kPrevAfterExhaustedForward, Fault::kIgnoresUpperBound,
        Fault::kPrefixSkipsVersion, Fault::kNextPrefixStopsInPrefix}) {
    VectorIter bad(Entries(), f);
    ::testing::AssertionResult r = CheckIterator(bad, Entries(), opts);
    EXPECT_FALSE(r) << static_cast<int>(f);
    // Failing is not enough: the message must also contain the harness's "want " text.
    EXPECT_NE(std::string(r.message()).find("want "), std::string::npos) << r.message();
  }
}

// An iterator may compare its new bounds with the previous ones: their bytes must still be
// what they were while SetBounds runs.
TEST(IterConformanceTest, PreviousBoundsStayReadableThroughTheNextSetBounds) {
  struct Checking : VectorIter {
    using VectorIter::VectorIter;
    void SetBounds(std::optional<std::string_view> lo,
                   std::optional<std::string_view> hi) override {
      // Compares before overwriting: seen still views the previous call's bytes, while copy holds
      // what they were then. Absent bounds are skipped, as on the first call.
      for (int i : {0, 1}) {
        if (seen[i] && *seen[i] != copy[i]) changed++;
      }
      seen[0] = lo, seen[1] = hi;
      copy[0] = lo.value_or(""), copy[1] = hi.value_or("");
      VectorIter::SetBounds(lo, hi);
    }
    std::optional<std::string_view> seen[2];
    std::string copy[2];
    int changed = 0;
  } it(Entries(), Fault::kNone);
  IterConformanceOptions opts;
  opts.seed = 3;
  opts.bounds = true;
  EXPECT_TRUE(CheckIterator(it, Entries(), opts));
  EXPECT_EQ(it.changed, 0);
}

TEST(IterConformanceTest, SpansSeekByTheirEnds) {
  // [a,c) [c,e) [g,k): SeekGE("d") lands on [c,e), SeekLT("d") too; SeekGE("f") on [g,k).
  std::vector<IterEntry> spans = {{"a", "c", ""}, {"c", "e", ""}, {"g", "k", ""}};
  struct SpanIter : IterUnderTest {
    std::vector<IterEntry> s;
    ptrdiff_t i = -1;
    IterPos At() { return i >= 0 && i < 3 ? IterPos(s[i]) : std::nullopt; }
    IterPos First() override { return i = 0, At(); }
    IterPos Last() override { return i = 2, At(); }
    IterPos Next() override { return i = std::min<ptrdiff_t>(i + 1, 3), At(); }
    IterPos Prev() override { return i = std::max<ptrdiff_t>(i - 1, -1), At(); }
    IterPos SeekGE(std::string_view t, bool) override {
      // A span ending exactly at t is passed over because ends are exclusive: SeekGE("c") skips
      // [a,c) and lands on [c,e).
      for (i = 0; i < 3 && s[i].end <= t; i++) {
      }
      return At();
    }
    IterPos SeekLT(std::string_view t) override {
      for (i = 2; i >= 0 && s[i].key >= t; i--) {
      }
      return At();
    }
  } it;
  it.s = spans;
  IterConformanceOptions as_spans;
  as_spans.seed = 2;
  as_spans.spans = true;
  as_spans.step_off_the_end = true;
  EXPECT_TRUE(CheckIterator(it, spans, as_spans));
  // For a target just after "c", point rules expect the next key, g, but this iterator still
  // returns [c,e).
  as_spans.spans = false;
  EXPECT_FALSE(CheckIterator(it, spans, as_spans));  // compared as points, SeekGE differs
}

}  // namespace
}  // namespace platform::testutil
