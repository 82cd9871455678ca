/*
 * Tests the engine's change log through its public calls: each test writes records, then checks
 * which change numbers a reader gets and where a follower may resume. Separate tests cover
 * trimming, the gap left by a restore, damaged entries, bulk import and blocking waits. Tests that
 * alter the store directly call Reopen before looking again, so that a new engine takes its
 * numbering from what is stored.
 */
#include <gtest/gtest.h>

#include <limits>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;

class ChangesTest : public EngineFixture {
 protected:
  // Makes n separate Apply calls, so each record gets a change number and a stored log value of
  // its own, unlike a batch through ApplyMany.
  void WriteN(int n, std::string_view prefix = "c") {
    for (int i = 0; i < n; i++) {
      ASSERT_OK(eng_->Apply(IDRef(std::string(prefix) + std::to_string(i)), Ops({Set("a", Int(i))}),
                            0, std::nullopt));
    }
  }
};

TEST_F(ChangesTest, GroupsAndReads) {
  ASSERT_OK(eng_->Apply(IDRef("a"), Ops({Set("x", Int(1)), Unset("y")}), 0, std::nullopt));
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 3; i++)
    ws.push_back(Write(IDRef("b" + std::to_string(i)), Ops({Set("x", Int(i))})));
  // The three writes take numbers 2 to 4, after the 1 of the first Apply; the Delete that follows
  // takes 5.
  ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
  ASSERT_OK(eng_->Delete(IDRef("a"), 0, std::nullopt));
  EXPECT_EQ(*eng_->LatestChange(), 5u);

  Result<std::vector<pb::ChangeEvent>> all = eng_->ChangesAfter(0, 100);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ((*all)[i].sequence(), i + 1);
  EXPECT_EQ((*all)[0].ref().id(), "a");
  EXPECT_EQ((*all)[0].version(), 1u);
  EXPECT_EQ((*all)[0].fields().at("x").int_value(), 1);
  // The record never had a field y, yet its Unset is still reported as removed.
  ASSERT_EQ((*all)[0].removed_size(), 1);
  EXPECT_EQ((*all)[0].removed(0), "y");
  // Index 2 holds number 3, the second write of the batch.
  EXPECT_EQ((*all)[2].ref().id(), "b1");
  EXPECT_TRUE((*all)[4].deleted());
  // A delete's event carries version 0 and no fields.
  EXPECT_EQ((*all)[4].version(), 0u);
  EXPECT_EQ((*all)[4].fields_size(), 0);

  // The batch is one value: under number 2, numbers 2 to 4.
  Result<std::vector<storage::KV>> kvs =
      db_->Scan(keys::ChangePrefix(), keys::PrefixEnd(keys::ChangePrefix()), 0);
  ASSERT_OK(kvs);
  // Five changes make three stored values, under the numbers 1, 2 and 5.
  ASSERT_EQ(kvs->size(), 3u);
  EXPECT_EQ((*kvs)[1].key, keys::Change(2));

  // Inside the group only its later changes; nothing after the durable number; max 0 nothing.
  Result<std::vector<pb::ChangeEvent>> mid = eng_->ChangesAfter(2, 2);
  ASSERT_OK(mid);
  ASSERT_EQ(mid->size(), 2u);
  EXPECT_EQ((*mid)[0].sequence(), 3u);
  EXPECT_EQ((*mid)[1].sequence(), 4u);
  EXPECT_TRUE(eng_->ChangesAfter(5, 10)->empty());
  EXPECT_TRUE(eng_->ChangesAfter(0, 0)->empty());
}

TEST_F(ChangesTest, StartAfterTrimming) {
  WriteN(9, "old");
  // The nine old changes are now 1000 ms old and the new ones 0 ms, so a limit of 999 ms removes
  // exactly numbers 1 to 9.
  now_ms_ += 1000;
  WriteN(3, "new");
  Result<uint64_t> removed = eng_->ExpireChanges(std::chrono::milliseconds(999));
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 9u);
  EXPECT_EQ(*eng_->OldestChange(), 10u);
  // The log holds 10 to 12. A follower at 9 missed nothing, while one at 5 lost 6 to 9, so it is
  // moved to 9 with a reset. 13 is above the latest number and is reset to 12. With now set, the
  // start is 12 whatever from says. 0 is accepted as it stands, without a reset, though 1 to 9 are
  // gone.
  struct Case {
    uint64_t from;
    bool now;
    uint64_t start;
    bool reset;
  } cases[] = {{0, false, 0, false},   {5, false, 9, true},   {9, false, 9, false},
               {11, false, 11, false}, {13, false, 12, true}, {3, true, 12, false}};
  for (const Case& c : cases) {
    Result<ChangesStartResult> r = eng_->ChangesStart(c.from, c.now);
    ASSERT_OK(r);
    EXPECT_EQ(r->start, c.start) << c.from;
    EXPECT_EQ(r->reset, c.reset) << c.from;
  }
  // A value with one change younger than the cutoff stops trimming.
  now_ms_ += 1000;
  // All three remaining changes are past the limit, but only 10 and 11 go: the newest value stays.
  EXPECT_EQ(*eng_->ExpireChanges(std::chrono::milliseconds(500)), 2u);
}

// Trimming the whole log keeps its newest value, so a restart numbers on above it and
// followers never see a number twice.
TEST_F(ChangesTest, ExpiringEverythingKeepsTheNumbering) {
  WriteN(3);
  now_ms_ += 10;
  // A limit of 0 ms covers all three changes, which are 10 ms old; number 3 survives, so the write
  // after the restart gets 4.
  ASSERT_OK(eng_->ExpireChanges(std::chrono::milliseconds(0)));
  Reopen();
  Result<ApplyResult> r = eng_->Apply(IDRef("after"), Ops({Set("a", Int(1))}), 0, std::nullopt);
  ASSERT_OK(r);
  EXPECT_EQ(*eng_->LatestChange(), 4u);
  EXPECT_EQ(*eng_->OldestChange(), 3u);
}

TEST_F(ChangesTest, RestoreGap) {
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 100; i++)
    ws.push_back(Write(IDRef("r" + std::to_string(i)), Ops({Set("a", Int(i))})));
  ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
  // The old engine goes before its log is changed underneath it; Reopen then starts one that reads
  // the gap.
  eng_.reset();
  ASSERT_OK(ChangeLogAfterRestore(db_.get()));
  Reopen();
  const uint64_t gap = uint64_t{1} << 40;
  // The gap counts at once, before any new write: the batch ended at 100, so the latest number is
  // already 100 plus 2^40.
  EXPECT_EQ(*eng_->LatestChange(), 100 + gap);
  // The gap's start missed nothing; a number inside it was never this store's.
  struct Case {
    uint64_t from;
    uint64_t start;
    bool reset;
  } cases[] = {{0, 0, false},
               {50, 50, false},
               {100, 100 + gap, false},
               {150, 100 + gap, true},
               {99 + gap, 100 + gap, true},
               {100 + gap, 100 + gap, false}};
  // 50 lies among the restored numbers and resumes where it was. 100 was the last of them, so it
  // jumps to the gap's end without a reset, while 150 and 99 + gap lie inside the gap and are
  // reset.
  for (const Case& c : cases) {
    Result<ChangesStartResult> r = eng_->ChangesStart(c.from, false);
    ASSERT_OK(r);
    EXPECT_EQ(r->start, c.start) << c.from;
    EXPECT_EQ(r->reset, c.reset) << c.from;
  }
  ASSERT_OK(eng_->Apply(IDRef("n"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(100 + gap, 10);
  ASSERT_OK(evs);
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0].sequence(), 101 + gap);

  // A corrupt gap stops every use of the log.
  storage::Batch b = db_->NewBatch();
  // The error below repeats these five bytes as ten hex digits.
  b.Set(keys::Meta("changes/restore-gap"), "short");
  ASSERT_OK(b.Commit());
  Reopen();
  Result<uint64_t> latest = eng_->LatestChange();
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "engine: corrupt change log gap 73686f7274");
  EXPECT_FALSE(eng_->Apply(IDRef("n"), Ops({Set("a", Int(1))}), 0, std::nullopt));
}

// A number at the top of the space (only damage puts one there) must not make the next write
// wrap to numbers followers already read: the log refuses, and so does a restore's gap.
TEST_F(ChangesTest, NumbersNeverWrapAtTheTopOfTheirSpace) {
  ASSERT_OK(eng_->Apply(IDRef("a"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  spb::StoredChange c;
  c.set_namespace_("game");
  c.set_collection("world");
  c.set_key("a");
  c.set_version(2);
  // The entry itself is well formed, so the number in its key is the only thing left to refuse.
  Result<std::string> entry = storage::EncodeChange(c);
  ASSERT_OK(entry);
  // Only two numbers remain above this one before the counter would wrap to 0.
  const uint64_t top = std::numeric_limits<uint64_t>::max() - 2;
  storage::Batch b = db_->NewBatch();
  b.Set(keys::Change(top), *entry);
  ASSERT_OK(b.Commit());
  Reopen();
  const std::string msg =
      "engine: corrupt change log: number " + std::to_string(top) + " leaves no room for more";
  Result<uint64_t> latest = eng_->LatestChange();
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), msg);
  Result<ApplyResult> w = eng_->Apply(IDRef("a"), Ops({Set("a", Int(2))}), 0, std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), msg);
  eng_.reset();
  platform::Error err = ChangeLogAfterRestore(db_.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), msg);
}

TEST_F(ChangesTest, ImportIsOneMissedEvent) {
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 3000; i++)
    ws.push_back(Write(IDRef("i" + std::to_string(i)), Ops({Set("a", Int(i))})));
  Result<std::vector<ApplyOutcome>> outs = eng_->Import(Actor{}, ws);
  ASSERT_OK(outs);
  for (const ApplyOutcome& o : *outs) ASSERT_TRUE(o.result.has_value());
  Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(0, 10);
  ASSERT_OK(evs);
  // All 3000 writes share change number 1 and one event, marked missed, that names the collection
  // but no record. A follower learns that the collection changed, not which records did.
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_TRUE((*evs)[0].missed());
  EXPECT_EQ((*evs)[0].ref().collection(), "world");
  EXPECT_EQ((*evs)[0].ref().key_case(), pb::RecordRef::KEY_NOT_SET);
  EXPECT_EQ(*eng_->LatestChange(), 1u);
}

TEST_F(ChangesTest, WaitForChanges) {
  auto ctx = platform::sync::Context::WithTimeout(platform::sync::Context::Background(),
                                                  std::chrono::minutes(1));
  // The write may commit before or after the wait below begins; both orders must end the wait. The
  // one-minute limit makes a lost wake-up fail the test instead of hanging it.
  std::thread w([&] { EXPECT_OK(eng_->Apply(IDRef("w"), Ops({Set("a", Int(1))}), 0, {})); });
  EXPECT_OK(eng_->WaitForChanges(ctx, 0));
  w.join();
  auto cancelled = platform::sync::Context::WithCancel(platform::sync::Context::Background());
  cancelled.Cancel();
  // Number 1 is the latest, so nothing but the cancelled context can end this wait.
  EXPECT_TRUE(
      platform::errors::Is(eng_->WaitForChanges(cancelled, 1), platform::errors::Canceled()));
}

}  // namespace
}  // namespace korvane::engine
