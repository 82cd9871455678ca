/*
 * Tests the fragmenter through a harness that parses spans from text, adds them and records the
 * text of each emitted fragment. The tests compare complete outputs, look at what is emitted while
 * spans are still being added, and check the panics for input out of order or after Finish.
 */
#include "varnel/internal/keyspan/fragmenter.h"

#include <gtest/gtest.h>

#include <deque>

namespace varnel::keyspan {
namespace {

// Fragments spans written in the text form and returns the fragments' texts.
struct Harness {
  // The emit function captures this, so a Harness must stay where it was built; a copy's
  // fragmenter would write into the original's out_.
  Harness() {
    f_.cmp = base::DefaultComparer()->Compare;
    f_.format = base::DefaultComparer()->FormatKey;
    f_.emit = [this](Span s) { out_.push_back(s.String()); };
  }
  void Add(std::string_view text) {
    inputs_.push_back(ParseSpan(text));
    f_.Add(inputs_.back());
  }
  std::string PanicOf(std::string_view text) {
    try {
      Add(text);
    } catch (const platform::Panic& p) {
      return p.message;
    }
    return "";
  }

  Fragmenter f_;
  // A deque leaves existing elements in place on push_back, which a growing vector would not.
  std::deque<Span> inputs_;  // fragments borrow the added spans' bytes
  std::vector<std::string> out_;
};

TEST(FragmenterTest, Examples) {
  // The keyless span in the fifth case still cuts: b-d is split at c although both halves carry
  // the same key. Spans whose end is not after their start produce nothing.
  struct Case {
    std::vector<std::string_view> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"a-e:{(#5,RANGEDEL)}", "c-g:{(#3,RANGEDEL)}", "c-d:{(#4,RANGEDEL)}"},
       {"a-c:{(#5,RANGEDEL)}", "c-d:{(#5,RANGEDEL) (#4,RANGEDEL) (#3,RANGEDEL)}",
        "d-e:{(#5,RANGEDEL) (#3,RANGEDEL)}", "e-g:{(#3,RANGEDEL)}"}},
      {{"a-c:{(#2,RANGEDEL)}", "a-c:{(#1,RANGEDEL)}"}, {"a-c:{(#2,RANGEDEL) (#1,RANGEDEL)}"}},
      {{"b-b:{(#2,RANGEDEL)}", "c-a:{(#2,RANGEDEL)}"}, {}},
      {{"a-z:{(#2,RANGEDEL)}", "b-c:{(#1,RANGEDEL)}"},
       {"a-b:{(#2,RANGEDEL)}", "b-c:{(#2,RANGEDEL) (#1,RANGEDEL)}", "c-z:{(#2,RANGEDEL)}"}},
      {{"a-c:{}", "b-d:{(#4,RANGEKEYSET,t,v)}"},
       {"a-b:{}", "b-c:{(#4,RANGEKEYSET,t,v)}", "c-d:{(#4,RANGEKEYSET,t,v)}"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Harness t;
    for (std::string_view s : c.in) t.Add(s);
    t.f_.Finish();
    EXPECT_EQ(t.out_, c.want);
  }
}

TEST(FragmenterTest, EmitsDuringAdd) {
  Harness h;
  auto& f_ = h.f_;
  auto& out_ = h.out_;
  auto Add = [&](std::string_view t) { h.Add(t); };
  Add("a-e:{(#5,RANGEDEL)}");
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(f_.Start(), "a");
  Add("c-g:{(#3,RANGEDEL)}");
  EXPECT_EQ(out_, std::vector<std::string>{"a-c:{(#5,RANGEDEL)}"});
  EXPECT_EQ(f_.Start(), "c");
  // The piece c-e ends at the cut and c-g is divided by it, so both keys land in one fragment and
  // e-g remains.
  f_.Truncate("e");
  EXPECT_EQ(out_.back(), "c-e:{(#5,RANGEDEL) (#3,RANGEDEL)}");
  EXPECT_EQ(f_.Start(), "e");
  f_.Finish();
  EXPECT_EQ(out_.back(), "e-g:{(#3,RANGEDEL)}");
  EXPECT_TRUE(f_.Empty());
}

TEST(FragmenterTest, BrokenInvariantsPanic) {
  Harness h;
  auto& f_ = h.f_;
  auto Add = [&](std::string_view t) { h.Add(t); };
  auto PanicOf = [&](std::string_view t) { return h.PanicOf(t); };
  Add("b-z:{(#1,RANGEDEL)}");
  EXPECT_EQ(PanicOf("a-c:{(#1,RANGEDEL)}"), "varnel: keys must be added in order: b > a");
  Add("c-d:{(#1,RANGEDEL)}");  // emits up to c
  EXPECT_EQ(PanicOf("b-e:{(#1,RANGEDEL)}"), "varnel: start key (b) < flushed key (c)");
  // An empty span that starts too early breaks the invariant as well.
  EXPECT_EQ(PanicOf("b-b:{}"), "varnel: start key (b) < flushed key (c)");
  // The rejected spans left the pending pieces alone, so adding in order still works.
  Add("c-e:{(#1,RANGEDEL)}");
  Span suffix_ordered = ParseSpan("d-e:{}");
  suffix_ordered.keys_order = KeysOrder::kSuffixOrder;
  EXPECT_THROW(f_.Add(suffix_ordered), platform::Panic);
  f_.Finish();
  EXPECT_EQ(PanicOf("x-y:{}"), "varnel: span fragmenter already finished");
  EXPECT_THROW(f_.Finish(), platform::Panic);
}

}  // namespace
}  // namespace varnel::keyspan
