/*
 * Runs the rollback service against the fixture's engine through a test coordinator that hands
 * each one-write transaction straight to that engine. A test sets the wall clock with At, writes
 * records with Put, rolls back to a time between those writes, and then compares the reports and
 * the stored values. The clock has to be moved before the write it is meant to date. The
 * coordinator's before hook sits between planning and writing, which is where refusals, racing
 * writers and a cancel are brought in.
 */
#include "internal/rollback/service.h"

#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"

namespace korvane::rollback {
namespace {

using engine::Actor;
using namespace engine::testing;
namespace sync = platform::sync;

// 2023-11-14 23:00:00 UTC in Unix milliseconds; one minute later is the 23:01:00Z that the log
// check in CollectionRollback expects.
constexpr int64_t kH = 1700002800000;
constexpr int64_t kMin = 60000;

// The second string is the name that undone_actors reports. Alice and bob make the changes and
// root runs the rollbacks, so undoing a rollback names root.
const Actor kA{"ta", "alice"};
const Actor kB{"tb", "bob"};
const Actor kAdmin{"tr", "root"};

// Applies a rollback's one write straight to the engine, expecting its version; refuses or
// races on demand.
class EngineCoordinator : public Coordinator {
 public:
  explicit EngineCoordinator(engine::Engine* e) : eng_(e) {}
  Error TransactBy(const Actor& actor, const pb::TransactRequest& req) override {
    // Counted before the hook runs, so the hook sees the number of the current attempt, starting
    // at 1, and refused attempts count too.
    calls++;
    EXPECT_EQ(req.writes_size(), 1);
    EXPECT_EQ(req.transaction_id().size(), 16u);
    const pb::TransactionWrite& w = req.writes(0);
    if (w.ref().has_player()) {
      // For a player record the two operation lists must be equally long; their contents are not
      // compared.
      EXPECT_EQ(w.owner_operations().size(), w.operations().size());
    }
    // An error from the hook returns before the engine is touched, as a refusal would. If the hook
    // changes the record and returns no error, the engine's version check below decides.
    if (before) {
      if (Error err = before(w); err) return err;
    }
    // Both branches pass the planned version on, so a record that changed since planning is
    // refused whether it is to be deleted or written.
    if (w.delete_()) return ErrOf(eng_->DeleteBy(actor, w.ref(), 0, w.expected_version()));
    return ErrOf(eng_->ApplyBy(actor, w.ref(), w.operations(), 0, w.expected_version()));
  }
  std::function<Error(const pb::TransactionWrite&)> before;
  int calls = 0;

 private:
  engine::Engine* eng_;
};

class ServiceTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    now_ms_ = kH;
    coord_ = std::make_unique<EngineCoordinator>(eng_.get());
    log_ = std::make_shared<platform::logging::Recorder>();
    svc_ = std::make_unique<Service>(eng_.get(), coord_.get(), log_);
    // The report clock stands still, so the one-second interval never runs out and reports split
    // on the 100-record limit alone, which makes their number predictable.
    svc_->SetClocks([this] { return now_ms_.load(); }, [] { return sync::Clock::time_point{}; });
  }
  void At(int64_t t) { now_ms_ = t; }
  // No version is expected, so the write lands on whatever version the record has. A failing
  // ASSERT_OK leaves just this helper; the calling test goes on.
  void Put(const Actor& a, const pb::RecordRef& ref, record::Operations ops) {
    ASSERT_OK(eng_->ApplyBy(a, ref, ops, 0, std::nullopt));
  }
  // Gives -1 when the read failed, the record is missing or the field is gone. The tests write no
  // negative values, so -1 can't be mistaken for a stored one.
  int64_t A(const pb::RecordRef& ref) {
    auto r = eng_->Get(ref);
    EXPECT_OK(r);
    if (!r || !r->has_value() || !(*r)->fields().contains("a")) return -1;
    return (*r)->fields().at("a").int_value();
  }
  Error Run(const pb::RollbackRequest& req, std::vector<pb::RollbackProgress>* out,
            const sync::Context& ctx = sync::Context::Background()) {
    return svc_->Run(ctx, kAdmin, req, [&](const pb::RollbackProgress& p) {
      out->push_back(p);
      return Error();
    });
  }
  static pb::RollbackRequest Collection(int64_t t, bool apply) {
    pb::RollbackRequest r;
    r.set_to_time(t);
    r.set_namespace_("game");
    r.set_collection("world");
    r.set_apply(apply);
    return r;
  }
  static pb::RollbackRequest OneRecord(const pb::RecordRef& ref, int64_t t, bool apply) {
    pb::RollbackRequest r;
    r.set_to_time(t);
    *r.mutable_record() = ref;
    r.set_apply(apply);
    return r;
  }

  std::unique_ptr<EngineCoordinator> coord_;
  std::shared_ptr<platform::logging::Recorder> log_;
  // Declared after the coordinator and so destroyed before it, since the service keeps a plain
  // pointer to it.
  std::unique_ptr<Service> svc_;
};

// Each case starts with nothing but a to_time equal to the current clock, and its edit then makes
// the request break a rule. The messages are compared too, so a request refused for another reason
// fails the test.
TEST_F(ServiceTest, Refusals) {
  pb::RecordRef rec = IDRef("x");
  struct Case {
    const char* name;
    std::function<void(pb::RollbackRequest&)> edit;
    const char* msg;
  } cases[] = {
      {"record and player",
       [&](pb::RollbackRequest& r) {
         *r.mutable_record() = rec;
         r.set_player(Player(1));
       },
       "name exactly one of: a record, a player, or a collection (namespace and collection)"},
      {"only a namespace", [](pb::RollbackRequest& r) { r.set_namespace_("game"); },
       "name exactly one of: a record, a player, or a collection (namespace and collection)"},
      {"player and collection",
       [](pb::RollbackRequest& r) {
         r.set_player(Player(1));
         r.set_collection("players");
       },
       "to roll back one collection of a player, name the record instead"},
      {"no time",
       [&](pb::RollbackRequest& r) {
         *r.mutable_record() = rec;
         // Zero is what an unset protobuf integer reads as, so it has to mean a missing time and
         // not a rollback to 1970.
         r.set_to_time(0);
       },
       "to_time is missing"},
      {"future",
       [&](pb::RollbackRequest& r) {
         *r.mutable_record() = rec;
         // One millisecond past the clock, which SetUp left at kH.
         r.set_to_time(kH + 1);
       },
       "to_time is in the future"},
      {"collection without namespace", [](pb::RollbackRequest& r) { r.set_collection("world"); },
       "a collection rollback needs the namespace"},
      {"record with namespace",
       [&](pb::RollbackRequest& r) {
         *r.mutable_record() = rec;
         r.set_namespace_("game");
       },
       "a record rollback names its collection in the record reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::RollbackRequest req;
    req.set_to_time(kH);
    c.edit(req);
    std::vector<pb::RollbackProgress> sent;
    EXPECT_TRUE(
        IsClientError(Run(req, &sent), dberr::Kind::InvalidArgument, "INVALID_OPERATION", c.msg));
    EXPECT_TRUE(sent.empty());
  }
  // Field names and player keys are checked as everywhere else.
  pb::RollbackRequest bad = OneRecord(rec, kH, false);
  bad.add_fields("no good");
  std::vector<pb::RollbackProgress> sent;
  EXPECT_TRUE(Run(bad, &sent));
  // The bad field name and the record are taken out so that the malformed player key is the one
  // thing left to refuse; otherwise the earlier error would hide it.
  bad.clear_fields();
  bad.clear_record();
  bad.set_player("short");
  EXPECT_TRUE(Run(bad, &sent));
  EXPECT_TRUE(sent.empty());
}

// 250 of 255 records changed after the time: the dry run reports them in batches and changes
// nothing; applied, each is back at its state then; the rollback itself can be rolled back.
TEST_F(ServiceTest, CollectionRollback) {
  // All 255 records are written at kH, before the target time of one minute later. The second loop
  // changes r0 to r249 at two minutes, so r250 to r254 already have their old state.
  for (int i = 0; i < 255; i++) Put(kA, IDRef("r" + std::to_string(i)), Ops({Set("a", Int(i))}));
  const int64_t t = kH + kMin;
  At(kH + 2 * kMin);
  for (int i = 0; i < 250; i++) {
    Put(i % 2 ? kB : kA, IDRef("r" + std::to_string(i)), Ops({Set("a", Int(1000 + i))}));
  }
  At(kH + 3 * kMin);

  std::vector<pb::RollbackProgress> dry;
  ASSERT_OK(Run(Collection(t, false), &dry));
  // 250 changes make reports of 100, 100 and 50; the last one carries the remainder together with
  // done and the totals.
  ASSERT_EQ(dry.size(), 3u);
  EXPECT_EQ(dry[0].records_size(), 100);
  EXPECT_EQ(dry[1].records_size(), 100);
  EXPECT_EQ(dry[2].records_size(), 50);
  EXPECT_TRUE(dry[2].done());
  EXPECT_FALSE(dry[0].done() || dry[1].done());
  // The five unchanged records are counted as checked but not as records to change.
  EXPECT_EQ(dry[2].records_checked(), 255u);
  EXPECT_EQ(dry[2].records_to_change(), 250u);
  EXPECT_EQ(dry[2].records_changed(), 0u);
  EXPECT_EQ(std::vector<std::string>(dry[2].undone_actors().begin(), dry[2].undone_actors().end()),
            (std::vector<std::string>{"alice", "bob"}));
  for (const auto& p : dry) {
    for (const pb::RecordRollback& r : p.records()) {
      // The number is read back from the id, so the check doesn't depend on the order of the
      // reports. For r17, before is the present value 1017 and after is the 17 it would return to.
      int i = std::stoi(r.ref().id().substr(1));
      ASSERT_EQ(r.fields_size(), 1);
      EXPECT_EQ(r.fields(0).before().int_value(), 1000 + i);
      EXPECT_EQ(r.fields(0).after().int_value(), i);
    }
  }
  EXPECT_EQ(A(IDRef("r7")), 1007) << "a dry run writes nothing";
  EXPECT_EQ(coord_->calls, 0);

  std::vector<pb::RollbackProgress> applied;
  ASSERT_OK(Run(Collection(t, true), &applied));
  EXPECT_EQ(applied.back().records_changed(), 250u);
  EXPECT_EQ(applied.back().records_failed(), 0u);
  for (int i = 0; i < 255; i++) ASSERT_EQ(A(IDRef("r" + std::to_string(i))), i);
  EXPECT_EQ(log_->Count("rollback applied"), 1u);
  EXPECT_EQ(log_->With("rollback applied")[0].Get("to"), "2023-11-14T23:01:00Z");

  At(kH + 5 * kMin);
  std::vector<pb::RollbackProgress> undo;
  // The rollback wrote at exactly three minutes, so one millisecond earlier is the last moment at
  // which r0 to r249 still held 1000 and up.
  ASSERT_OK(Run(Collection(kH + 3 * kMin - 1, true), &undo));
  EXPECT_EQ(undo.back().records_changed(), 250u);
  EXPECT_EQ(undo.back().undone_actors(0), "root");
  for (int i = 0; i < 250; i++) ASSERT_EQ(A(IDRef("r" + std::to_string(i))), 1000 + i);
}

TEST_F(ServiceTest, PlayerAcrossCollections) {
  // A second player collection in another namespace, to show that a player rollback isn't bound to
  // one namespace.
  ASSERT_OK(cat_->Ensure("other", "stats", pb::COLLECTION_KIND_PLAYER, nullptr));
  Put(kA, PlayerRef(Player(1)), Ops({Set("a", Int(1))}));
  At(kH + 2 * kMin);
  pb::RecordRef stats;
  stats.set_namespace_("other");
  stats.set_collection("stats");
  stats.set_player(Player(1));
  // The first write of this record comes at two minutes, after the target time of one minute, so
  // its state then was empty. The other record existed at kH with the value 1.
  Put(kA, stats, Ops({Set("a", Int(2))}));
  Put(kA, PlayerRef(Player(1)), Ops({Set("a", Int(3))}));
  pb::RollbackRequest req;
  req.set_to_time(kH + kMin);
  req.set_player(Player(1));
  req.set_apply(true);
  std::vector<pb::RollbackProgress> sent;
  ASSERT_OK(Run(req, &sent));
  // Two records stay far below the limit of 100, so the final report is the only one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].records_checked(), 2u);
  ASSERT_EQ(sent[0].records_size(), 2);
  EXPECT_EQ(sent[0].records(0).ref().namespace_(), "game");
  EXPECT_TRUE(sent[0].records(1).removed());
  EXPECT_EQ(A(PlayerRef(Player(1))), 1);
  auto emptied = eng_->Get(stats);
  ASSERT_OK(emptied);
  ASSERT_TRUE(emptied->has_value()) << "player records are emptied, not deleted";
  EXPECT_TRUE((*emptied)->fields().empty());
}

TEST_F(ServiceTest, Retries) {
  pb::RecordRef r = IDRef("r");
  Put(kA, r, Ops({Set("a", Int(1))}));
  At(kH + 2 * kMin);
  Put(kA, r, Ops({Set("a", Int(2))}));
  At(kH + 3 * kMin);
  auto refuse = [&](int n) {
    coord_->calls = 0;
    // The hook outlives this call of refuse, so n is captured by value. Because calls starts again
    // at 0, attempts 1 to n are refused and attempt n + 1 passes.
    coord_->before = [this, n](const pb::TransactionWrite&) {
      if (coord_->calls > n) return Error();
      return dberr::New(dberr::Kind::Aborted, "VERSION_MISMATCH",
                        "record is at version 9, expected 2");
    };
  };
  std::vector<pb::RollbackProgress> sent;
  // Eight refusals use up the eight attempts. The run itself still succeeds, and the failure shows
  // in the count, the record's error and the log.
  refuse(8);
  ASSERT_OK(Run(OneRecord(r, kH + kMin, true), &sent));
  EXPECT_EQ(coord_->calls, 8);
  EXPECT_EQ(sent.back().records_failed(), 1u);
  EXPECT_EQ(sent.back().records(0).error(), "VERSION_MISMATCH: record is at version 9, expected 2");
  EXPECT_EQ(log_->Count("rollback of a record failed"), 1u);
  EXPECT_EQ(log_->With("rollback of a record failed")[0].Get("ref"), "game.world r");

  // Seven refusals leave one attempt, so the eighth call is the one that writes.
  refuse(7);
  sent.clear();
  ASSERT_OK(Run(OneRecord(r, kH + kMin, true), &sent));
  EXPECT_EQ(coord_->calls, 8);
  EXPECT_EQ(sent.back().records_changed(), 1u);
  EXPECT_EQ(A(r), 1);

  // A writer that gets in between planning and writing: the expected version catches it, the
  // record is planned again, and the result is the rollback's, never a mix.
  At(kH + 4 * kMin);
  Put(kB, r, Ops({Set("a", Int(5)), Set("b", Int(5))}));
  At(kH + 5 * kMin);
  int raced = 0;
  // On the first attempt bob's write moves the version on after the plan was made, and the engine
  // refuses the planned write. The second attempt meets no race, hence raced ends at 2.
  coord_->before = [&](const pb::TransactionWrite& w) {
    if (raced++ == 0) {
      EXPECT_OK(eng_->ApplyBy(kB, w.ref(), Ops({Set("a", Int(6)), Set("b", Int(6))}), 0, {}));
    }
    return Error();
  };
  sent.clear();
  // The target is one millisecond after the successful rollback above, when a was 1 and b didn't
  // exist. A mix would show as a 5 or 6 in a, or as a b left behind.
  ASSERT_OK(Run(OneRecord(r, kH + 3 * kMin + 1, true), &sent));
  EXPECT_EQ(raced, 2);
  EXPECT_EQ(sent.back().records_changed(), 1u);
  auto now = eng_->Get(r);
  ASSERT_OK(now);
  EXPECT_EQ((*now)->fields().at("a").int_value(), 1);
  EXPECT_FALSE((*now)->fields().contains("b"));

  // Cancelled while waiting to retry.
  At(kH + 6 * kMin);
  Put(kB, r, Ops({Set("a", Int(7))}));
  At(kH + 7 * kMin);
  sync::Context ctx = sync::Context::WithCancel(sync::Context::Background());
  coord_->before = [&](const pb::TransactionWrite&) {
    ctx.Cancel();
    return dberr::New(dberr::Kind::Aborted, "VERSION_MISMATCH", "raced");
  };
  sent.clear();
  // The cancel comes during the first write, so the refusal is followed by a wait on a context
  // that is already done. With its single record handled, the run returns no error and reports the
  // record as failed.
  ASSERT_OK(Run(OneRecord(r, kH + 6 * kMin - 1, true), &sent, ctx));
  EXPECT_EQ(sent.back().records_failed(), 1u);
  EXPECT_EQ(sent.back().records(0).error(), "cancelled");
}

TEST_F(ServiceTest, SendErrorEndsTheRun) {
  for (int i = 0; i < 150; i++) Put(kA, IDRef("r" + std::to_string(i)), Ops({Set("a", Int(i))}));
  At(kH + 2 * kMin);
  // Here r0 gets the 0 it already had, so 149 records differ from their earlier state: enough to
  // fill one report of 100 and leave a second one due.
  for (int i = 0; i < 150; i++) Put(kA, IDRef("r" + std::to_string(i)), Ops({Set("a", Int(0))}));
  Error gone = platform::errors::New("client went away");
  int sends = 0;
  Error err = svc_->Run(sync::Context::Background(), kAdmin, Collection(kH + kMin, false),
                        [&](const pb::RollbackProgress&) {
                          sends++;
                          return gone;
                        });
  EXPECT_TRUE(platform::errors::Is(err, gone));
  // A run that went on after the failed send would have sent the remaining records and counted 2.
  EXPECT_EQ(sends, 1);
  // The key's last two bytes are 01 and 02; the leading zero bytes must be printed in full to keep
  // the 8-4-4-4-12 form.
  EXPECT_EQ(Describe(PlayerRef(Player(0x0102))),
            "game.players player 00000000-0000-0000-0000-000000000102");
}

}  // namespace
}  // namespace korvane::rollback
