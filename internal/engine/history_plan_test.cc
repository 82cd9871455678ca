// Rollback planning and the search for changed records.
#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;

constexpr int64_t kH = 1700002800000;
constexpr int64_t kMin = 60000;

// Ids and names differ on purpose of the checks: the token filter takes an id such as "ta", while
// the expected actors are names.
const Actor kA{"ta", "alice"};
const Actor kB{"tb", "bob"};

class PlanTest : public EngineFixture {
 protected:
  void SetUp() override {
    now_ms_ = kH;  // history starts when the engine opens
    EngineFixture::SetUp();
  }
  // Sets the clock for the writes that follow; it does not move by itself.
  void At(int64_t t) { now_ms_ = t; }
  void Put(const Actor& a, const pb::RecordRef& ref, record::Operations ops) {
    ASSERT_OK(eng_->ApplyBy(a, ref, ops, 0, std::nullopt));
  }
  // A failed plan is reported and replaced by an empty one, so the remaining checks still run.
  RollbackPlan Plan(const pb::RecordRef& ref, int64_t t, RollbackFilter f = {}) {
    Result<RollbackPlan> p = eng_->PlanRollback(ref, t, f);
    EXPECT_OK(p);
    return p ? *p : RollbackPlan{};
  }
};

// "field=value" for sets, "-field" for unsets, "delete".
std::vector<std::string> OpsText(const RollbackPlan& p) {
  std::vector<std::string> out;
  for (const pb::Operation& op : p.ops) {
    out.push_back(op.has_set() ? op.field() + "=" + std::to_string(op.set().int_value())
                               : "-" + op.field());
  }
  // A deletion is a flag of the plan and not one of its operations, so it is added as a text of
  // its own.
  if (p.deletes) out.push_back("delete");
  return out;
}

std::vector<std::string> ActorNames(const RollbackPlan& p) {
  std::vector<std::string> out;
  for (const Actor& a : p.actors) out.push_back(a.name);
  return out;
}

// The starting states are written at minute 0 and the changes at minutes 2, 4 and 6. Each plan
// goes back to minute 1, and one table checks its operations, actors, flags and version.
TEST_F(PlanTest, Plans) {
  pb::RecordRef g = IDRef("g");
  pb::RecordRef pl = PlayerRef(Player(1));
  Put(kA, g, Ops({Set("a", Int(1)), Set("b", Int(1))}));
  Put(kA, IDRef("gone"), Ops({Set("a", Int(1)), Set("b", Int(2))}));
  Put(kA, IDRef("same"), Ops({Set("a", Int(1))}));
  Put(kA, IDRef("back"), Ops({Set("a", Int(1))}));
  At(kH + 2 * kMin);
  // Lies after the starting writes and before all others, so it falls inside no entry and the
  // plans aim at exactly the starting states.
  const int64_t t = kH + kMin;
  Put(kA, g, Ops({Set("a", Int(2))}));
  At(kH + 4 * kMin);
  // Overlaps alice's change of a, changes b, and adds c. Undoing this entry gives a=2, b=1 and no
  // c; undoing alice's then gives a=1.
  Put(kB, g, Ops({Set("a", Int(3)), Set("b", Int(5)), Set("c", Int(1))}));
  Put(kA, pl, Ops({Set("x", Int(1)), Set("y", Int(2))}));
  Put(kA, IDRef("new"), Ops({Set("x", Int(1))}));
  // Leaves no present record, which is why its plan is expected to have version 0 and to set both
  // fields again.
  ASSERT_OK(eng_->DeleteBy(kB, IDRef("gone"), 0, std::nullopt));
  Put(kB, IDRef("back"), Ops({Set("a", Int(2))}));
  At(kH + 6 * kMin);
  // The value is the same as at minute 0, so the plan has no operation but still names both
  // actors, the newer one first.
  Put(kA, IDRef("back"), Ops({Set("a", Int(1))}));

  struct Case {
    const char* name;
    pb::RecordRef ref;
    RollbackFilter filter;
    std::vector<std::string> ops;
    std::vector<std::string> actors;
    bool removed, restored;
    uint64_t version;
  } cases[] = {
      {"whole", g, {}, {"a=1", "b=1", "-c"}, {"bob", "alice"}, false, false, 3},
      {"fields", g, {{"b"}, ""}, {"b=1"}, {"bob"}, false, false, 3},
      // alice only changed a, but restoring a also undoes bob's later change of it.
      {"token", g, {{}, "ta"}, {"a=1"}, {"bob", "alice"}, false, false, 3},
      {"created after, global", IDRef("new"), {}, {"delete"}, {"alice"}, true, false, 1},
      {"created after, player", pl, {}, {"-x", "-y"}, {"alice"}, true, false, 1},
      {"deleted after", IDRef("gone"), {}, {"a=1", "b=2"}, {"bob"}, false, true, 0},
      {"changed and changed back", IDRef("back"), {}, {}, {"alice", "bob"}, false, false, 3},
      {"unchanged", IDRef("same"), {}, {}, {}, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RollbackPlan p = Plan(c.ref, t, c.filter);
    EXPECT_EQ(OpsText(p), c.ops);
    EXPECT_EQ(ActorNames(p), c.actors);
    EXPECT_EQ(p.removed, c.removed);
    EXPECT_EQ(p.restored, c.restored);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.Empty(), c.ops.empty());
    // A deletion has one change per field but the single text "delete", so the two counts are
    // compared only for plans that do not remove the record.
    EXPECT_EQ(p.changes.size(), c.removed ? p.changes.size() : c.ops.size());
  }
  RollbackPlan whole = Plan(g, t);
  ASSERT_EQ(whole.changes.size(), 3u);
  // Changes are sorted by field name, so a and b come first. The field c was added after the time:
  // it has a value before the rollback and none after it.
  EXPECT_EQ(whole.changes[2].field(), "c");
  EXPECT_EQ(whole.changes[2].before().int_value(), 1);
  EXPECT_FALSE(whole.changes[2].has_after());
  // The emptied player record lists a change for each of its two fields, x and y.
  EXPECT_EQ(Plan(pl, t).changes.size(), 2u);

  // Bad field names and times before history are refused.
  Result<RollbackPlan> bad = eng_->PlanRollback(g, t, RollbackFilter{{"bad name"}, ""});
  EXPECT_FALSE(bad);
  // One millisecond before the engine first opened, where history starts.
  Result<RollbackPlan> early = eng_->PlanRollback(g, kH - 1, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(dberr::As(early.error())->reason, "HISTORY_UNAVAILABLE");
}

// Checks that a record is visited once however many marks it has, that other collections stay out,
// and that the visitor can stop the search.
TEST_F(PlanTest, ChangedSince) {
  ASSERT_OK(cat_->Ensure("game", "aa", pb::COLLECTION_KIND_GLOBAL, nullptr));
  ASSERT_OK(cat_->Ensure("game", "zz", pb::COLLECTION_KIND_GLOBAL, nullptr));
  // Marks of other collections lie between this one's.
  Put(kA, IDRef("x", "aa"), Ops({Set("a", Int(1))}));
  Put(kA, IDRef("x", "zz"), Ops({Set("a", Int(1))}));
  Put(kA, IDRef("r1"), Ops({Set("a", Int(1))}));
  // One hour on, so r1 gets a mark in a second hour.
  At(kH + 3600000);
  Put(kA, IDRef("r1"), Ops({Set("a", Int(2))}));
  Put(kA, IDRef("r2"), Ops({Set("a", Int(2))}));
  // r1's first hour is downsampled: it then has marks in both tiers.
  At(kH + 8 * 24 * 3600000LL);
  ASSERT_OK(eng_->CompactHistory(platform::sync::Context::Background()).err);
  // Written after the compaction, so these two marks are in the fresh tier.
  Put(kA, IDRef("r3"), Ops({Set("a", Int(2))}));
  Put(kA, IDRef("r1"), Ops({Set("a", Int(3))}));

  std::vector<std::string> seen;
  ASSERT_OK(eng_->ChangedSince("game", "world", kH, [&](const pb::RecordRef& ref) {
    EXPECT_EQ(ref.collection(), "world");
    seen.push_back(ref.id());
    return Error();
  }));
  // Visits come in the order of tiers and hours, not of ids. After sorting, the comparison still
  // fails if a record was visited twice.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3"}));

  // The visitor's own error must come back from the search, and no second record may be visited
  // after it, though three would match.
  Error stop = platform::errors::New("enough");
  int visits = 0;
  Error err = eng_->ChangedSince("game", "world", kH, [&](const pb::RecordRef&) {
    visits++;
    return stop;
  });
  EXPECT_TRUE(platform::errors::Is(err, stop));
  EXPECT_EQ(visits, 1);
  // A collection that does not exist must give an error, since an empty result would look like no
  // changes.
  EXPECT_TRUE(eng_->ChangedSince("game", "nope", kH, [](const pb::RecordRef&) { return Error(); }));
}

}  // namespace
}  // namespace korvane::engine
