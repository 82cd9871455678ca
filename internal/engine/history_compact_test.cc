// History retention: downsampling folds, removal, damaged keys and stopping.
#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"
#include "internal/engine/history_impl.h"
#include "internal/storage/codec/codec.h"

namespace korvane::engine {
namespace {

using namespace testing;

constexpr int64_t kH = 1700002800000;  // an hour boundary
constexpr int64_t kMin = 60000;
constexpr int64_t kDay = 24 * 3600000LL;

const Actor kA{"ta", "alice"};
const Actor kB{"tb", "bob"};

// Runs the engine on a clock the test sets, and reads stored entries and marks straight from the
// database to check what retention wrote.
class CompactTest : public EngineFixture {
 protected:
  void SetUp() override {
    // Set before the engine opens. Writes made without a call to At therefore fall in the hour
    // before kH.
    now_ms_ = kH - 3600000;  // history starts when the engine opens
    EngineFixture::SetUp();
  }
  void At(int64_t t) { now_ms_ = t; }
  void Put(const Actor& a, const pb::RecordRef& ref, record::Operations ops) {
    ASSERT_OK(eng_->ApplyBy(a, ref, ops, 0, std::nullopt));
  }
  // Entry numbers as the history page gives them, newest first.
  std::vector<uint64_t> Numbers(const pb::RecordRef& ref) {
    Result<HistoryPage> p = eng_->History(ref, 0, 0, 1000);
    EXPECT_OK(p);
    std::vector<uint64_t> out;
    if (p) {
      for (const auto& e : p->entries) out.push_back(e.entry());
    }
    return out;
  }
  // Reads the entry past the engine, so the stored flags and prior values show; nullopt when the
  // key is gone.
  std::optional<spb::StoredHistory> Stored(const pb::RecordRef& ref, uint64_t n) {
    CollectionPtr c = cat_->Lookup(ref.namespace_(), ref.collection());
    Result<std::optional<std::string>> v =
        db_->Get(keys::HistoryEntry(c->NamespaceID, c->ID, ref.id(), n));
    EXPECT_OK(v);
    if (!v || !v->has_value()) return std::nullopt;
    spb::StoredHistory e;
    EXPECT_OK(storage::Decode(**v, e));
    return e;
  }
  std::string Mark(uint8_t tier, int64_t hour, const pb::RecordRef& ref) {
    CollectionPtr c = cat_->Lookup(ref.namespace_(), ref.collection());
    return *keys::HistoryHour(tier, hour, keys::Record(c->NamespaceID, c->ID, ref.id()));
  }
  // An absent key and a failed read both give nullopt, but the failed read also fails the test.
  std::optional<std::string> Value(const std::string& key) {
    Result<std::optional<std::string>> v = db_->Get(key);
    EXPECT_OK(v);
    return v ? *v : std::nullopt;
  }
  CompactCounts Compact() { return eng_->CompactHistory(platform::sync::Context::Background()); }
};

// One record's life in one hour, downsampled after a week and removed after a month.
TEST_F(CompactTest, DownsampleThenRemove) {
  pb::RecordRef r = IDRef("r");
  Put(kA, r, Ops({Set("a", Int(0))}));  // entry 1, the hour before
  At(kH);
  // Writes two minutes apart each get an entry of their own, so the numbers are known before any
  // folding.
  Put(kA, r, Ops({Set("a", Int(1))}));  // 2 } one writer, contiguous versions: one group
  At(kH + 2 * kMin);
  Put(kA, r, Ops({Set("a", Int(2)), Set("b", Int(1))}));  // 3 }
  At(kH + 4 * kMin);
  Put(kA, r, Ops({Set("a", Int(3))}));  // 4 }
  At(kH + 6 * kMin);
  Put(kB, r, Ops({Set("a", Int(4))}));  // 5 } another writer
  At(kH + 8 * kMin);
  Put(kB, r, Ops({Set("a", Int(5))}));  // 6 }
  At(kH + 10 * kMin);
  ASSERT_OK(eng_->DeleteBy(kB, r, 0, std::nullopt));  // 7, exact
  At(kH + 12 * kMin);
  Put(kB, r, Ops({Set("a", Int(6))}));  // 8 } a creation starts a group
  At(kH + 14 * kMin);
  Put(kB, r, Ops({Set("a", Int(7))}));  // 9 }
  // The same time is asked again after the fold, to show what detail is lost.
  Result<engine::At> before_fold = eng_->GetAt(r, kH + 3 * kMin);
  ASSERT_OK(before_fold);
  EXPECT_EQ(before_fold->record->fields().at("a").int_value(), 2);

  // With a week's retention the cut-off is kH plus one day, so both hours are folded; the month is
  // not over, so nothing is removed.
  At(kH + 8 * kDay);
  CompactCounts c = Compact();
  ASSERT_OK(c.err);
  // Entries 3 and 4 fold into 2, 6 into 5 and 9 into 8, which leaves five of the nine.
  EXPECT_EQ(c.merged, 4);
  EXPECT_EQ(c.removed, 0);
  EXPECT_EQ(Numbers(r), (std::vector<uint64_t>{8, 7, 5, 2, 1}));
  std::optional<spb::StoredHistory> g = Stored(r, 2);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->downsampled());
  EXPECT_EQ(g->first_ms(), kH);
  EXPECT_EQ(g->last_ms(), kH + 4 * kMin);
  EXPECT_EQ(g->from_version(), 1u);
  EXPECT_EQ(g->to_version(), 4u);
  EXPECT_EQ(g->writes(), 3u);
  // The three folded entries had a=0, a=1 and a=2 as prior values; the first one wins.
  EXPECT_EQ(g->before().at("a").int_value(), 0) << "the oldest prior value stays";
  ASSERT_EQ(g->absent_before_size(), 1);
  EXPECT_EQ(g->absent_before(0), "b");
  EXPECT_FALSE(Stored(r, 7)->downsampled()) << "exact entries are left as they are";
  EXPECT_TRUE(Stored(r, 1)->downsampled()) << "a group of one is flagged too";
  EXPECT_FALSE(Value(Mark(keys::kTierFresh, kH, r)).has_value());
  // The new mark names group 8, the newest entry left, and not 9, which was folded away.
  EXPECT_EQ(Value(Mark(keys::kTierDownsampled, kH, r)), hist::U64(8));
  EXPECT_EQ(Value(Mark(keys::kTierDownsampled, kH - 3600000, r)), hist::U64(1));
  // A time inside the folded entry now answers the moment before it.
  Result<engine::At> inside = eng_->GetAt(r, kH + 3 * kMin);
  ASSERT_OK(inside);
  // Entry 2 now spans kH to four minutes later, so a time within it gets the state just before kH,
  // where a was 0.
  EXPECT_EQ(inside->as_of, kH - 1);
  EXPECT_EQ(inside->record->fields().at("a").int_value(), 0);
  // This time lies between the end of group 5 and the deletion, so the answer is still precise.
  Result<engine::At> later = eng_->GetAt(r, kH + 9 * kMin);
  ASSERT_OK(later);
  EXPECT_EQ(later->record->fields().at("a").int_value(), 5);

  // The same pass again finds nothing to do.
  c = Compact();
  ASSERT_OK(c.err);
  EXPECT_EQ(c.merged + c.removed, 0);

  At(kH + 31 * kDay);
  c = Compact();
  ASSERT_OK(c.err);
  // The earlier hour's mark removes entry 1, and the mark of 8 removes 2, 5, 7 and 8.
  EXPECT_EQ(c.removed, 5);
  EXPECT_TRUE(Numbers(r).empty());
  Put(kB, r, Ops({Set("a", Int(8))}));
  EXPECT_EQ(Numbers(r), (std::vector<uint64_t>{10})) << "numbers are never reused";
  Result<engine::At> gone = eng_->GetAt(r, kH);
  ASSERT_FALSE(gone);
  EXPECT_EQ(dberr::As(gone.error())->reason, "HISTORY_UNAVAILABLE");
}

TEST_F(CompactTest, EqualRetentionsRemoveWithoutDownsampling) {
  HistoryPolicy p;
  // Equal retentions turn downsampling off, so fresh hours are removed directly.
  p.retention = p.downsampled = std::chrono::hours(24 * 7);
  opts_.history = p;
  RestartEngine();
  pb::RecordRef r = IDRef("r");
  Put(kA, r, Ops({Set("a", Int(0))}));
  Put(kB, r, Ops({Set("a", Int(1))}));
  At(kH + 2 * kDay);
  // This hour is later than the cut-off of kH plus one day, so entry 3 must survive.
  Put(kB, r, Ops({Set("a", Int(2))}));
  At(kH + 8 * kDay);
  CompactCounts c = Compact();
  ASSERT_OK(c.err);
  EXPECT_EQ(c.merged, 0);
  // Two actors made entries 1 and 2 in one hour, and that hour's single mark removes both.
  EXPECT_EQ(c.removed, 2);
  EXPECT_EQ(Numbers(r), (std::vector<uint64_t>{3}));
}

// A malformed mark and an entry that does not decode are skipped, reported and logged; the
// records behind them are still handled.
TEST_F(CompactTest, DamagedKeysAreSkipped) {
  auto log = std::make_shared<platform::logging::Recorder>();
  opts_.history_log = log;
  RestartEngine();
  for (const char* id : {"a", "b", "c"}) Put(kA, IDRef(id), Ops({Set("x", Int(1))}));
  CollectionPtr col = cat_->Lookup("game", "world");
  storage::Batch b = db_->NewBatch();
  // Seven bytes where a mark holds eight: the key still parses and only the value is refused.
  b.Set(Mark(keys::kTierFresh, kH - 3600000, IDRef("a")), "1234567");
  // Only b's entry is damaged, its mark is intact. Removal works by key and never decodes the
  // entry.
  b.Set(keys::HistoryEntry(col->NamespaceID, col->ID, "b", 1), std::string("\x01\xff", 2));
  ASSERT_OK(b.Commit());

  HistoryPolicy p;
  p.retention = p.downsampled = std::chrono::hours(24);
  opts_.history = p;
  RestartEngine();
  At(kH + 2 * kDay);
  CompactCounts c = Compact();
  // The entry of a stays, because its mark could not say how far to remove.
  EXPECT_EQ(c.removed, 2) << "b's damaged entry is removed with its hour, c as usual";
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err.Message(),
            "engine: corrupt history hour mark " +
                platform::text::Hex(Mark(keys::kTierFresh, kH - 3600000, IDRef("a"))));
  EXPECT_EQ(log->Count("damaged history skipped"), 1u);
  EXPECT_EQ(log->With("damaged history skipped")[0].Get("corruption"), "true");
  EXPECT_TRUE(Numbers(IDRef("c")).empty());

  // Downsampling meets the undecodable entry and goes on as well.
  Put(kA, IDRef("d"), Ops({Set("x", Int(1))}));
  Put(kA, IDRef("e"), Ops({Set("x", Int(1))}));
  b = db_->NewBatch();
  // Without this, a's mark would be met first and its error returned in place of d's.
  b.Delete(Mark(keys::kTierFresh, kH - 3600000, IDRef("a")));
  b.Set(keys::HistoryEntry(col->NamespaceID, col->ID, "d", 1), std::string("\x01\xff", 2));
  ASSERT_OK(b.Commit());
  // The default policy downsamples after a week, so at ten days the hour of d and e, two days
  // after kH, is due for folding.
  opts_.history = HistoryPolicy{};
  RestartEngine();
  At(kH + 10 * kDay);
  c = Compact();
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(c.err.Message().starts_with("engine: history entry ")) << c.err.Message();
  // The mark of e sorts behind d's in the same hour, so the flag shows that the pass went on after
  // the error.
  EXPECT_TRUE(Stored(IDRef("e"), 1)->downsampled());
}

TEST_F(CompactTest, StopEndsThePass) {
  for (const char* id : {"a", "b", "c"}) Put(kA, IDRef(id), Ops({Set("x", Int(1))}));
  HistoryPolicy p;
  p.retention = p.downsampled = std::chrono::hours(24);
  opts_.history = p;
  RestartEngine();
  At(kH + 2 * kDay);
  platform::sync::Context stop =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  // Shutdown arrives while the first record's step commits.
  db_->SetCommitFailureForTesting([&](bool) {
    stop.Cancel();
    return Error();
  });
  CompactCounts c = eng_->CompactHistory(stop);
  db_->SetCommitFailureForTesting(nullptr);
  ASSERT_OK(c.err);
  // The first record's step finishes and is counted; the check before the next mark then ends the
  // pass without an error.
  EXPECT_EQ(c.removed, 1);
  c = Compact();
  ASSERT_OK(c.err);
  // The first mark went with its entry, so only the other two records are left to handle.
  EXPECT_EQ(c.removed, 2) << "a later pass does the rest";
}

}  // namespace
}  // namespace korvane::engine
