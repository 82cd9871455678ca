/*
 * Checks how a compaction's input tables change state and how its failures are remembered. Tables
 * built by T go into hand-made levels. The first test drives them through MarkInputsCompacting and
 * ClearInputsCompacting, which must alternate. The second records errors into per-level problem
 * spans and moves a fake clock to watch them expire.
 */
#include "varnel/compaction_state.h"

#include <gtest/gtest.h>

#include "varnel/internal/base/error.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Both bounds are inclusive SET keys at sequence number 1, so T(2, "m", "p") covers "n".
manifest::TablePtr T(int num, const char* a, const char* b) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, 1, InternalKeyKind::kSet),
                          MakeInternalKey(b, 1, InternalKeyKind::kSet));
  return t;
}

TEST(CompactionState, MarksAndClears) {
  auto a = T(1, "a", "b"), b = T(2, "a", "c");
  std::vector<CompactionLevel> in{
      CompactionLevel{3, manifest::NewLevelSliceKeySorted(Cmp(), {a}), {}},
      CompactionLevel{4, manifest::NewLevelSliceKeySorted(Cmp(), {b}), {}}};
  MarkInputsCompacting(in, 4, nullptr);
  EXPECT_TRUE(a->IsCompacting() && b->IsCompacting());
  // Tables already marked panic here, so two compactions cannot claim the same input.
  EXPECT_THROW(MarkInputsCompacting(in, 4, nullptr), platform::Panic);

  // A successful kDefault run ends in kCompacted; a second clear then panics because the tables
  // are no longer marked as compacting.
  ClearInputsCompacting(in, 4, CompactionKind::kDefault, false);
  EXPECT_EQ(a->compaction_state, manifest::CompactionState::kCompacted);
  EXPECT_THROW(ClearInputsCompacting(in, 4, CompactionKind::kDefault, false), platform::Panic);

  // A rollback and a move leave the tables ready for the next compaction.
  a->compaction_state = b->compaction_state = manifest::CompactionState::kNotCompacting;
  // The second pass can mark the tables again just because the first pass's clear took them out of
  // the compacting state.
  for (auto [kind, rollback] :
       {std::pair{CompactionKind::kDefault, true}, std::pair{CompactionKind::kMove, false}}) {
    MarkInputsCompacting(in, 4, nullptr);
    ClearInputsCompacting(in, 4, kind, rollback);
    EXPECT_EQ(a->compaction_state, manifest::CompactionState::kNotCompacting);
  }
}

TEST(CompactionState, FailuresBecomeProblemSpansBelowL0) {
  int64_t now = std::chrono::nanoseconds(std::chrono::hours(1)).count();
  auto advance = [&](std::chrono::nanoseconds d) { now += d.count(); };
  problemspans::ByLevel spans;
  // The clock lambda captures now by reference, so each advance is seen by spans without a real
  // wait.
  spans.InitForTesting(7, Cmp(), [&] { return now; });
  std::vector<CompactionLevel> in{
      CompactionLevel{0, manifest::NewLevelSliceKeySorted(Cmp(), {T(1, "a", "b")}), {}},
      CompactionLevel{3, manifest::NewLevelSliceKeySorted(Cmp(), {T(2, "m", "p")}), {}}};
  RecordCompactionError(&spans, in, base::CorruptionErrorf("bad block"));
  // The L0 input a-b gets no span, although it took part in the same failed compaction as the L3
  // table.
  EXPECT_FALSE(spans.Overlaps(0, base::UserKeyBoundsInclusive("a", "b")));
  EXPECT_TRUE(spans.Overlaps(3, base::UserKeyBoundsInclusive("n", "n")));
  advance(std::chrono::minutes(4));
  EXPECT_TRUE(spans.Overlaps(3, base::UserKeyBoundsInclusive("n", "n")));
  // Six minutes after the error the span is gone, while it still held at four, so its life ends
  // somewhere between.
  advance(std::chrono::minutes(2));
  EXPECT_FALSE(spans.Overlaps(3, base::UserKeyBoundsInclusive("n", "n")));

  // A plain error is no corruption: 31 seconds later nothing overlaps "n", far sooner than the
  // four minutes the corruption span outlasted.
  RecordCompactionError(&spans, in, platform::errors::New("disk full"));
  advance(std::chrono::seconds(31));
  EXPECT_FALSE(spans.Overlaps(3, base::UserKeyBoundsInclusive("n", "n")));
}

}  // namespace
}  // namespace varnel
