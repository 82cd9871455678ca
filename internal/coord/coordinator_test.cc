#include "internal/coord/coordinator.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "internal/engine/engine_test_util.h"

namespace korvane::coord {
namespace {

using dberr::Kind;
using namespace engine::testing;
using Outcomes = pb::GetTransactionOutcomeResponse;

// Leases of the test: owners and open streams set by hand, events collected in one queue.
class FakeLeases : public Leases {
 public:
  std::optional<std::string> Owner(std::string_view player) override {
    MutexLock l(mu_);
    auto it = owners_.find(std::string(player));
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }
  bool Send(std::string_view holder, const pb::LeaseEvent& ev) override {
    MutexLock l(mu_);
    if (streams_.count(std::string(holder)) == 0) return false;
    events_.emplace_back(std::string(holder), ev);
    cv_.Broadcast();
    return true;
  }
  bool ActsFor(std::string_view holder, std::string_view token) override {
    MutexLock l(mu_);
    auto it = tokens_.find(std::string(holder));
    return it != tokens_.end() && it->second == token;
  }

  void Online(const std::string& player, const std::string& holder, bool stream = true) {
    MutexLock l(mu_);
    owners_[player] = holder;
    tokens_[holder] = "tok-" + holder;
    if (stream) streams_.insert(holder);
  }
  // The next event sent, waiting for it.
  std::pair<std::string, pb::LeaseEvent> Next() {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] { return !events_.empty(); });
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  size_t Pending() {
    MutexLock l(mu_);
    return events_.size();
  }

 private:
  using MutexLock = platform::sync::MutexLock;
  platform::sync::Mutex mu_;
  platform::sync::CondVar cv_;
  std::map<std::string, std::string> owners_;
  std::set<std::string> streams_;
  std::map<std::string, std::string> tokens_;
  std::deque<std::pair<std::string, pb::LeaseEvent>> events_;
};

pb::TransactionWrite TW(pb::RecordRef ref, record::Operations ops = {},
                        record::Operations owner = {}) {
  pb::TransactionWrite w;
  *w.mutable_ref() = std::move(ref);
  *w.mutable_operations() = std::move(ops);
  *w.mutable_owner_operations() = std::move(owner);
  return w;
}

pb::Condition AtLeast(std::string_view field, int64_t v) {
  pb::Condition c;
  c.set_field(std::string(field));
  c.set_comparison(pb::COMPARISON_GREATER_OR_EQUAL);
  *c.mutable_value() = Long(v);
  return c;
}

pb::PreparedRequest Answer(const pb::LeaseEvent& ev, const std::string& holder) {
  pb::PreparedRequest a;
  a.set_holder_id(holder);
  a.set_transaction_id(ev.transaction_id());
  a.set_write_index(ev.write_index());
  a.set_prepare_id(ev.prepare_id());
  a.set_ok(true);
  return a;
}

class CoordTest : public engine::testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    coord_ = std::make_unique<Coordinator>(eng_.get(), &leases_, nullptr, kPrepareTimeout, &time_);
  }
  void TearDown() override {
    coord_.reset();
    EngineFixture::TearDown();
  }
  int64_t Coins(int player) {
    Result<std::optional<pb::Record>> r = eng_->Get(PlayerRef(Player(player)));
    EXPECT_OK(r);
    if (!r || !r->has_value()) return -1;
    return (*r)->fields().at("coins").long_value();
  }
  // Runs the transaction on a thread of its own, as a request thread would.
  std::thread Start(pb::TransactRequest req, Result<engine::TransactResult>* out) {
    return std::thread([this, req = std::move(req), out] { *out = coord_->Transact(req); });
  }

  FakeLeases leases_;
  platform::sync::ManualTimeSource time_;
  std::unique_ptr<Coordinator> coord_;
};

// Without owner operations, without a lease manager, or for offline players, the engine runs
// the plain request and nobody is asked.
TEST_F(CoordTest, NoOwnersAsked) {
  leases_.Online(Player(1), "h1");
  pb::TransactRequest plain;
  *plain.add_writes() = TW(PlayerRef(Player(1)), Ops({Set("coins", Long(1))}));
  plain.set_transaction_id(std::string(16, 'a'));
  ASSERT_OK(coord_->Transact(plain));
  Coordinator off(eng_.get(), nullptr, nullptr);
  pb::TransactRequest owned;
  *owned.add_writes() =
      TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(100))}));
  owned.set_transaction_id(std::string(16, 'b'));
  ASSERT_OK(off.Transact(owned));
  pb::TransactRequest offline;
  *offline.add_writes() =
      TW(PlayerRef(Player(2)), Ops({Set("coins", Long(5))}), Ops({Set("coins", Long(500))}));
  offline.set_transaction_id(std::string(16, 'c'));
  ASSERT_OK(coord_->Transact(offline));
  EXPECT_EQ(Coins(1), 2);
  EXPECT_EQ(Coins(2), 5);
  EXPECT_EQ(leases_.Pending(), 0u);
  for (char c : {'a', 'b', 'c'}) {
    Result<std::optional<engine::StoredOutcome>> st = eng_->TransactionVersions(std::string(16, c));
    ASSERT_OK(st);
    ASSERT_TRUE(st->has_value());
    EXPECT_EQ((*st)->PrepareID, "");
  }
  // The stored outcome is the caller's request, owner operations included.
  Result<engine::TransactResult> again = coord_->Transact(offline);
  ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyCommitted);
  EXPECT_EQ(leases_.Pending(), 0u);
}

// An online owner is asked, its answer is what commits, and every asked owner hears the
// outcome; Outcome follows the attempt from PENDING to the stored transaction.
TEST_F(CoordTest, OwnerAnswersAndOutcomes) {
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1)), Ops({Set("coins", Long(10))}), 0, {}));
  leases_.Online(Player(1), "h1");
  pb::TransactRequest req;
  pb::TransactionWrite w =
      TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(-1))}), Ops({Inc("coins", Long(-5))}));
  *w.add_conditions() = AtLeast("coins", 1000);  // dropped: the owner gives a version
  *req.add_writes() = w;
  *req.add_writes() = TW(IDRef("log"), Ops({Set("n", Int(1))}));
  const std::string id(16, 't');
  req.set_transaction_id(id);

  Result<engine::TransactResult> res;
  std::thread t = Start(req, &res);
  auto [holder, prep] = leases_.Next();
  EXPECT_EQ(holder, "h1");
  EXPECT_EQ(prep.kind(), pb::LeaseEvent::KIND_PREPARE);
  EXPECT_EQ(prep.player(), Player(1));
  EXPECT_EQ(prep.transaction_id(), id);
  EXPECT_EQ(prep.write_index(), 0u);
  EXPECT_EQ(prep.ref().player(), Player(1));
  ASSERT_EQ(prep.operations_size(), 1);
  EXPECT_EQ(prep.operations(0).increment().long_value(), -5);
  ASSERT_EQ(prep.conditions_size(), 1);
  EXPECT_EQ(prep.prepare_id().size(), 16u);
  Result<Outcomes> o = coord_->Outcome(id, prep.prepare_id());
  ASSERT_OK(o);
  EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_PENDING);

  pb::PreparedRequest a = Answer(prep, "h1");
  *a.add_operations() = Inc("coins", Long(-7));
  a.set_epoch(0);
  a.set_expected_version(1);
  coord_->Prepared("tok-h1", a);
  t.join();
  ASSERT_OK(res);
  EXPECT_EQ(Coins(1), 3);
  EXPECT_EQ(res->Results[0].version(), 2u);
  auto [h2, out] = leases_.Next();
  EXPECT_EQ(h2, "h1");
  EXPECT_EQ(out.kind(), pb::LeaseEvent::KIND_OUTCOME);
  EXPECT_TRUE(out.committed());
  EXPECT_EQ(out.version(), 2u);
  EXPECT_EQ(out.write_index(), 0u);
  EXPECT_EQ(out.prepare_id(), prep.prepare_id());

  o = coord_->Outcome(id, prep.prepare_id());
  ASSERT_OK(o);
  EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_COMMITTED);
  EXPECT_EQ(std::vector<uint64_t>(o->versions().begin(), o->versions().end()),
            (std::vector<uint64_t>{2, 1}));
  // After the decision is forgotten, only the prepare id that committed is found.
  time_.Advance(kDecisionTTL);
  o = coord_->Outcome(id, prep.prepare_id());
  ASSERT_OK(o);
  EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_COMMITTED);
  EXPECT_EQ(o->versions_size(), 2);
  for (std::string other : {std::string(16, 'x'), std::string()}) {
    o = coord_->Outcome(id, other);
    ASSERT_OK(o);
    EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_ABORTED);
  }

  // A retry of the committed id is answered from the store without asking anyone.
  Result<engine::TransactResult> again = coord_->Transact(req);
  ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyCommitted);
  EXPECT_EQ(leases_.Pending(), 0u);
}

// Answers that are not the asked owner's are dropped: the attempt waits for the real one.
TEST_F(CoordTest, ForeignAnswersIgnored) {
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1)), Ops({Set("coins", Long(10))}), 0, {}));
  leases_.Online(Player(1), "h1");
  leases_.Online(Player(2), "h2");
  pb::TransactRequest req;
  *req.add_writes() =
      TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
  Result<engine::TransactResult> res;
  std::thread t = Start(req, &res);
  auto [holder, prep] = leases_.Next();
  EXPECT_EQ(prep.transaction_id().size(), 16u);  // a request without an id got one

  pb::PreparedRequest forged = Answer(prep, "h1");
  forged.set_ok(false);
  forged.set_refusal_message("no");
  coord_->Prepared("tok-h2", forged);  // the right holder, another token
  pb::PreparedRequest wrong_holder = Answer(prep, "h2");
  wrong_holder.set_ok(false);
  coord_->Prepared("tok-h2", wrong_holder);
  pb::PreparedRequest wrong_write = Answer(prep, "h1");
  wrong_write.set_write_index(1);
  wrong_write.set_ok(false);
  coord_->Prepared("tok-h1", wrong_write);
  pb::PreparedRequest no_round = Answer(prep, "h1");
  no_round.set_prepare_id(std::string(16, 'z'));
  no_round.set_ok(false);
  coord_->Prepared("tok-h1", no_round);

  pb::PreparedRequest real = Answer(prep, "h1");
  *real.add_operations() = Inc("coins", Long(30));
  coord_->Prepared("tok-h1", real);
  t.join();
  ASSERT_OK(res);
  EXPECT_EQ(Coins(1), 40);
  Result<Outcomes> o = coord_->Outcome(prep.transaction_id(), prep.prepare_id());
  ASSERT_OK(o);
  EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_COMMITTED);
}

// Every way an attempt fails before the engine runs it: tagged with the write, decided as
// aborted and reported to every asked owner; nothing is written.
TEST_F(CoordTest, OwnerFailures) {
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1)), Ops({Set("coins", Long(10))}), 0, {}));
  leases_.Online(Player(1), "h1");
  leases_.Online(Player(2), "h2", /*stream=*/false);
  leases_.Online(Player(3), "h3");
  auto req = [](int player) {
    pb::TransactRequest r;
    *r.add_writes() = TW(IDRef("side"), Ops({Set("n", Int(1))}));
    *r.add_writes() =
        TW(PlayerRef(Player(player)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
    return r;
  };

  // No open stream: refused at once; the other asked owner hears the abort.
  pb::TransactRequest two = req(2);
  *two.add_writes() =
      TW(PlayerRef(Player(3)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
  Result<engine::TransactResult> res = coord_->Transact(two);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsClientError(res.error(), Kind::FailedPrecondition, "OWNER_UNAVAILABLE",
                            "write 1: the player is online on a server that cannot be reached "
                            "right now; nothing was changed"));
  EXPECT_EQ(dberr::As(res.error())->write, 2);
  // h3 may or may not have been asked before h2 failed; whatever it got ends in an abort.
  while (leases_.Pending() > 0) {
    auto [h, ev] = leases_.Next();
    EXPECT_EQ(h, "h3");
    if (ev.kind() == pb::LeaseEvent::KIND_OUTCOME) {
      EXPECT_FALSE(ev.committed());
    }
  }

  struct Case {
    const char* name;
    std::function<void(const pb::LeaseEvent&)> owner;
    const char* reason;
    const char* msg;
  } cases[] = {
      {"refused without a reason",
       [&](const pb::LeaseEvent& ev) {
         pb::PreparedRequest a = Answer(ev, "h1");
         a.set_ok(false);
         a.set_refusal_message("the player is trading");
         coord_->Prepared("tok-h1", a);
       },
       "REFUSED_BY_OWNER", "write 1: the player is trading"},
      {"refused with a reason",
       [&](const pb::LeaseEvent& ev) {
         pb::PreparedRequest a = Answer(ev, "h1");
         a.set_ok(false);
         a.set_refusal_reason("PLAYER_NOT_LOADED");
         a.set_refusal_message("not loaded yet");
         coord_->Prepared("tok-h1", a);
       },
       "PLAYER_NOT_LOADED", "write 1: not loaded yet"},
      {"silent owner",
       [&](const pb::LeaseEvent&) {
         time_.WaitForSleepers(1);
         time_.Advance(kPrepareTimeout - std::chrono::milliseconds(1));
         EXPECT_EQ(leases_.Pending(), 0u);  // still waiting
         time_.Advance(std::chrono::milliseconds(1));
       },
       "OWNER_UNAVAILABLE",
       "write 1: the server the player is online on did not answer in time; nothing was "
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<engine::TransactResult> r;
    std::thread t = Start(req(1), &r);
    auto [h, prep] = leases_.Next();
    c.owner(prep);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsClientError(r.error(), Kind::FailedPrecondition, c.reason, c.msg));
    EXPECT_EQ(dberr::As(r.error())->write, 2);
    auto [h2, out] = leases_.Next();
    EXPECT_EQ(out.kind(), pb::LeaseEvent::KIND_OUTCOME);
    EXPECT_FALSE(out.committed());
    EXPECT_EQ(out.version(), 0u);
    Result<Outcomes> o = coord_->Outcome(prep.transaction_id(), prep.prepare_id());
    ASSERT_OK(o);
    EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_ABORTED);
  }
  EXPECT_EQ(Coins(1), 10);
  Result<std::optional<pb::Record>> side = eng_->Get(IDRef("side"));
  ASSERT_OK(side);
  EXPECT_FALSE(side->has_value());
}

// An engine refusal of the final transaction aborts the attempt. A decision is answered for
// 120 s; after that only the stored transaction answers.
TEST_F(CoordTest, EngineRefusalAndDecisionExpiry) {
  leases_.Online(Player(1), "h1");
  auto round = [&](const std::string& id, std::optional<uint64_t> expected,
                   Result<engine::TransactResult>* res) {
    pb::TransactRequest req;
    *req.add_writes() =
        TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
    req.set_transaction_id(id);
    std::thread t = Start(req, res);
    auto [h, prep] = leases_.Next();
    pb::PreparedRequest a = Answer(prep, "h1");
    *a.add_operations() = Set("coins", Long(1));
    if (expected) a.set_expected_version(*expected);
    coord_->Prepared("tok-h1", a);
    t.join();
    EXPECT_EQ(leases_.Next().second.kind(), pb::LeaseEvent::KIND_OUTCOME);
    return prep.prepare_id();
  };
  Result<engine::TransactResult> res;
  const std::string refused = round(std::string(16, 'e'), 4, &res);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsClientError(res.error(), Kind::Aborted, "VERSION_MISMATCH",
                            "write 0: record is at version 0, expected 4"));
  const std::string id(16, 'f');
  const std::string committed = round(id, std::nullopt, &res);
  ASSERT_OK(res);

  // The stored transaction expires; the decision still answers until 120 s have passed.
  now_ms_ += int64_t{25} * 60 * 60 * 1000;
  ASSERT_OK(eng_->ExpireTransactions());
  ASSERT_FALSE(eng_->TransactionVersions(id)->has_value());
  struct Step {
    std::chrono::milliseconds advance;
    Outcomes::Outcome want;
  } steps[] = {{kDecisionTTL - std::chrono::milliseconds(1), Outcomes::OUTCOME_COMMITTED},
               {std::chrono::milliseconds(1), Outcomes::OUTCOME_ABORTED}};
  for (const Step& s : steps) {
    time_.Advance(s.advance);
    Result<Outcomes> o = coord_->Outcome(id, committed);
    ASSERT_OK(o);
    EXPECT_EQ(o->outcome(), s.want);
    o = coord_->Outcome(std::string(16, 'e'), refused);
    ASSERT_OK(o);
    EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_ABORTED);
  }
}

}  // namespace
}  // namespace korvane::coord
