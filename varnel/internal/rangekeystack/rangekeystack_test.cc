/*
 * Builds small stacks over in-memory spans and compares what the outermost iterator returns with
 * expected text. The Stack helper parses one list of spans per level, calls Init and then adds the
 * levels; Walk runs the iterator forward from First. The tests cover joining, snapshot visibility,
 * bounds and an unrecognized kind, and also call ShouldDefragment and NewLevelIter directly.
 */
#include "varnel/internal/rangekeystack/rangekeystack.h"

#include <gtest/gtest.h>

#include <deque>

#include "varnel/internal/keyspan/iter.h"

namespace varnel::rangekeystack {
namespace {

using keyspan::ParseSpan;
using keyspan::Span;
using keyspan::SpanResult;

std::string Walk(keyspan::FragmentIterator* it) {
  std::string out;
  // r is false on an error and *r is null at the end. Both stop the loop, so the error test calls
  // First itself.
  for (SpanResult r = it->First(); r && *r; r = it->Next())
    out += (out.empty() ? "" : " ") + (*r)->String();
  return out;
}

struct Stack {
  Stack(std::initializer_list<std::vector<std::string>> levels, base::SeqNum snapshot,
        bool internal_keys) {
    for (const auto& texts : levels) {
      auto& l = spans.emplace_back();
      for (const std::string& t : texts) l.push_back(ParseSpan(t));
    }
    it = config.Init(base::DefaultComparer(), snapshot, std::nullopt, std::nullopt, nullptr,
                     nullptr, internal_keys, &bufs);
    for (auto& l : spans) config.AddLevel(keyspan::NewIter(base::DefaultComparer()->Compare, l));
  }
  // Members are destroyed in reverse order, so the spans and buffers outlive the configuration
  // that uses them. A deque keeps references to earlier levels valid while more are appended.
  std::deque<std::vector<Span>> spans;
  Buffers bufs;
  UserIteratorConfig config;
  keyspan::FragmentIterator* it;
};

TEST(RangeKeyStackTest, UserViewJoinsEqualSets) {
  // [a,b) and [b,c) set suffix t to v; [b,c) also has an older, shadowed t.
  Stack s({{"a-b:{(#5,RANGEKEYSET,t,v)}", "b-c:{(#6,RANGEKEYSET,t,v) (#2,RANGEKEYSET,t,old)}"},
           {"c-d:{(#4,RANGEKEYDEL)}", "d-e:{(#7,RANGEKEYUNSET,u) (#3,RANGEKEYSET,u,x)}"}},
          base::kSeqNumMax, false);
  // The joined span keeps the first fragment's keys; the RANGEKEYDEL-only and unset fragments
  // show no keys and are never joined.
  EXPECT_EQ(Walk(s.it), "a-c:{(#5,RANGEKEYSET,t,v)} c-d:{} d-e:{}");
}

TEST(RangeKeyStackTest, InternalViewAndSnapshot) {
  // The unset hides #3 but is itself shown, since the internal view keeps unsets and deletes.
  Stack internal({{"a-b:{(#7,RANGEKEYUNSET,u) (#3,RANGEKEYSET,u,x)}"}}, base::kSeqNumMax, true);
  EXPECT_EQ(Walk(internal.it), "a-b:{(#7,RANGEKEYUNSET,u)}");

  // Keys at or above the snapshot are ignored, unless they belong to a batch.
  Stack snap({{"a-b:{(#7,RANGEKEYUNSET,u) (#3,RANGEKEYSET,u,x)}"}}, 7, false);
  EXPECT_EQ(Walk(snap.it), "a-b:{(#3,RANGEKEYSET,u,x)}");
  // Sequence number 3 is not below snapshot 2, yet the batch key is visible whatever the snapshot.
  Stack batch({{"a-b:{(#b1,RANGEKEYSET,u,y) (#3,RANGEKEYSET,u,x)}"}}, 2, false);
  EXPECT_EQ(Walk(batch.it),
            "a-b:{(#" + std::to_string(base::kSeqNumBatchBit | 1) + ",RANGEKEYSET,u,y)}");
}

TEST(RangeKeyStackTest, ShouldDefragmentRules) {
  Buffers bufs;
  UserIteratorConfig c;
  c.Init(base::DefaultComparer(), base::kSeqNumMax, std::nullopt, std::nullopt, nullptr, nullptr,
         false, &bufs);
  const base::Compare& sc = base::DefaultComparer()->CompareRangeSuffixes;
  Span a = ParseSpan("a-b:{(#5,RANGEKEYSET,t,v)}"), b = ParseSpan("b-c:{(#9,RANGEKEYSET,t,v)}");
  // ParseSpan does not mark keys as suffix ordered, so the mark that ShouldDefragment insists on
  // is set by hand.
  a.keys_order = b.keys_order = keyspan::KeysOrder::kSuffixOrder;
  EXPECT_TRUE(c.ShouldDefragment(sc, a, b));
  Span other = ParseSpan("b-c:{(#9,RANGEKEYSET,t,w)}");
  other.keys_order = keyspan::KeysOrder::kSuffixOrder;
  EXPECT_FALSE(c.ShouldDefragment(sc, a, other));
  EXPECT_FALSE(c.ShouldDefragment(sc, Span("a", "b"), Span("b", "c")));
  // One key on each side gets this past the size check, so the missing suffix order mark is what
  // panics.
  Span trailer_ordered = ParseSpan("b-c:{(#9,RANGEKEYSET,t,v)}");
  EXPECT_THROW(c.ShouldDefragment(sc, a, trailer_ordered), platform::Panic);

  // Seven embedded level iterators, then new ones.
  std::vector<keyspanimpl::LevelIter*> its;
  for (int i = 0; i < 8; i++) its.push_back(c.NewLevelIter());
  // An address inside c's own bytes proves that the iterator is a member and not a separate
  // allocation.
  auto embedded = [&](const void* p) {
    return p >= static_cast<const void*>(&c) &&
           p < static_cast<const void*>(reinterpret_cast<const char*>(&c) + sizeof(c));
  };
  for (int i = 0; i < 7; i++) EXPECT_TRUE(embedded(its[i]));
  EXPECT_FALSE(embedded(its[7]));
}

TEST(RangeKeyStackTest, BoundsStopTheStackWithoutCutting) {
  std::vector<Span> spans = {ParseSpan("a-b:{(#5,RANGEKEYSET,t,v)}"),
                             ParseSpan("b-d:{(#6,RANGEKEYSET,t,v)}"),
                             ParseSpan("e-f:{(#7,RANGEKEYSET,t,v)}")};
  Buffers bufs;
  UserIteratorConfig c;
  keyspan::FragmentIterator* it = c.Init(base::DefaultComparer(), base::kSeqNumMax, std::nullopt,
                                         std::string_view("c"), nullptr, nullptr, false, &bufs);
  c.AddLevel(keyspan::NewIter(base::DefaultComparer()->Compare, spans));
  // The upper bound c falls inside [b,d), which is returned whole and joined to [a,b); [e,f)
  // starts past the bound and is left out.
  EXPECT_EQ(Walk(it), "a-d:{(#5,RANGEKEYSET,t,v)}");
  c.SetBounds(std::string_view("e"), std::nullopt);
  SpanResult r = it->SeekGE("e");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->String(), "e-f:{(#7,RANGEKEYSET,t,v)}");
  // The iterators work in bufs, so the stack is closed before the buffers are trimmed.
  it->Close();
  bufs.PrepareForReuse();
}

TEST(RangeKeyStackTest, UnknownKindIsCorruption) {
  Stack s({{"a-b:{(#5,RANGEDEL)}"}}, base::kSeqNumMax, false);
  SpanResult r = s.it->First();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "varnel: unrecognized range key kind RANGEDEL");
}

}  // namespace
}  // namespace varnel::rangekeystack
