/*
 * Runs the coordinator against an engine and a lease manager while the test plays the game
 * servers. Online takes a lease and opens the holder's event stream, Start runs the transaction on
 * a second thread, Next takes the PREPARE from the stream, and an Answer handed to Prepared lets
 * that thread finish. Results are read after the join. time_ moves only when a test advances it
 * and drives the prepare timeout and the age of decisions; now_ms_ is a separate clock, used to
 * expire the engine's stored transactions.
 */
#include "internal/coord/coordinator.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "internal/engine/engine_test_util.h"
#include "internal/lease/manager.h"

namespace korvane::coord {
namespace {

using dberr::Kind;
using namespace engine::testing;
using Outcomes = pb::GetTransactionOutcomeResponse;

// With owner left empty, the write counts as one without owner operations and nobody is asked
// about it. Epoch and conditions are left for the test to add.
pb::TransactionWrite TW(pb::RecordRef ref, record::Operations ops = {},
                        record::Operations owner = {}) {
  pb::TransactionWrite w;
  *w.mutable_ref() = std::move(ref);
  *w.mutable_operations() = std::move(ops);
  *w.mutable_owner_operations() = std::move(owner);
  return w;
}

// The condition field >= v; with v at 1000 a record holding 10 coins does not meet it.
pb::Condition AtLeast(std::string_view field, int64_t v) {
  pb::Condition c;
  c.set_field(std::string(field));
  c.set_comparison(pb::COMPARISON_GREATER_OR_EQUAL);
  *c.mutable_value() = Long(v);
  return c;
}

// Echoes the ids that Prepared matches on and agrees to the change. Operations, epoch and expected
// version stay unset until the test fills them in; holder is a parameter so that a test can name
// the wrong one.
pb::PreparedRequest Answer(const pb::LeaseEvent& ev, const std::string& holder) {
  pb::PreparedRequest a;
  a.set_holder_id(holder);
  a.set_transaction_id(ev.transaction_id());
  a.set_write_index(ev.write_index());
  a.set_prepare_id(ev.prepare_id());
  a.set_ok(true);
  return a;
}

// The engine and the coordinator share one lease manager, so the epoch that Online returns is the
// one the engine checks writes against.
class CoordTest : public engine::testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    lease::Options o;
    Result<std::unique_ptr<lease::Manager>> m = lease::Manager::Load(db_.get(), o);
    ASSERT_OK(m);
    leases_ = std::move(*m);
    engine::Options eo = EngineOptions();
    eo.leases = leases_.get();
    eng_ = OpenEngine(std::move(eo));
    ASSERT_NE(eng_, nullptr);
    // The manual time source lets the timeout and expiry tests run without waiting for real
    // seconds.
    coord_ =
        std::make_unique<Coordinator>(eng_.get(), leases_.get(), log_, kPrepareTimeout, &time_);
  }
  void TearDown() override {
    // The coordinator goes first because it keeps plain pointers to the engine and the lease
    // manager. The streams are stopped while the manager that opened them still exists.
    coord_.reset();
    for (auto& [h, w] : streams_) w.Stop();
    streams_.clear();
    eng_.reset();
    leases_.reset();
    EngineFixture::TearDown();
  }
  // A token of its own for each holder, so that a test can answer for h1 with the token of h2.
  static std::string Token(const std::string& holder) { return "tok-" + holder; }
  // The player's lease for holder, with an open event stream unless told otherwise.
  uint64_t Online(int player, const std::string& holder, bool stream = true) {
    Result<uint64_t> e =
        leases_->Acquire(platform::sync::Context::Background(), lease::Caller{Token(holder)},
                         lease::Player::From(Player(player)), holder, holder, {});
    EXPECT_OK(e);
    // A holder gets one stream however many players it has. Without a stream the lease exists but
    // sends to the holder fail.
    if (stream && streams_.count(holder) == 0) {
      Result<lease::Watching> w = leases_->Watch(lease::Caller{Token(holder)}, holder, holder);
      EXPECT_OK(w);
      if (w) streams_.emplace(holder, std::move(*w));
    }
    return e ? *e : 0;
  }
  // The next event on the holder's stream, waiting for it.
  pb::LeaseEvent Next(const std::string& holder) {
    std::optional<lease::Event> ev =
        streams_.at(holder).Queue->Receive(platform::sync::Context::Background());
    EXPECT_TRUE(ev && ev->message != nullptr);
    // An empty event is returned after a failed expectation, so callers need no null check.
    return ev && ev->message ? *ev->message : pb::LeaseEvent();
  }
  // Counts what is queued now, without waiting. Zero shows that nothing was sent only once the
  // transaction has returned, since the coordinator sends on the caller's thread.
  size_t Pending(const std::string& holder) { return streams_.at(holder).Queue->Size(); }
  int64_t Coins(int player) {
    Result<std::optional<pb::Record>> r = eng_->Get(PlayerRef(Player(player)));
    EXPECT_OK(r);
    // A missing record gives -1, which a test can tell from a balance of 0.
    if (!r || !r->has_value()) return -1;
    return (*r)->fields().at("coins").long_value();
  }
  // Runs the transaction on a thread of its own, as a request thread would.
  std::thread Start(pb::TransactRequest req, Result<engine::TransactResult>* out) {
    // The thread owns its copy of the request but writes through out, so out must outlive the
    // thread and be read only after the join.
    return std::thread([this, req = std::move(req), out] { *out = coord_->Transact(req); });
  }

  std::shared_ptr<platform::logging::Recorder> log_ =
      std::make_shared<platform::logging::Recorder>();
  std::unique_ptr<lease::Manager> leases_;
  std::map<std::string, lease::Watching> streams_;
  platform::sync::ManualTimeSource time_;
  std::unique_ptr<Coordinator> coord_;
};

// Without owner operations, without a lease manager, or for offline players, the engine runs
// the plain request and nobody is asked.
TEST_F(CoordTest, NoOwnersAsked) {
  const uint64_t e1 = Online(1, "h1");
  pb::TransactRequest plain;
  pb::TransactionWrite w = TW(PlayerRef(Player(1)), Ops({Set("coins", Long(1))}));
  // Player 1 is online, so a plain write has to carry the lease's epoch itself. Having no owner
  // operations, it makes the coordinator ask nobody.
  w.set_epoch(e1);
  *plain.add_writes() = w;
  plain.set_transaction_id(std::string(16, 'a'));
  ASSERT_OK(coord_->Transact(plain));
  // No lease manager: the request goes to the engine as it is, owner operations included, and the
  // engine runs the plain ones.
  Coordinator off(eng_.get(), nullptr, nullptr);
  pb::TransactRequest owned;
  *owned.add_writes() =
      TW(PlayerRef(Player(3)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(100))}));
  owned.set_transaction_id(std::string(16, 'b'));
  ASSERT_OK(off.Transact(owned));
  pb::TransactRequest offline;
  *offline.add_writes() =
      TW(PlayerRef(Player(2)), Ops({Set("coins", Long(5))}), Ops({Set("coins", Long(500))}));
  offline.set_transaction_id(std::string(16, 'c'));
  ASSERT_OK(coord_->Transact(offline));
  // Plain and owner amounts differ, 5 against 500 for player 2 and 1 against 100 for player 3, so
  // the balances show which operations ran.
  EXPECT_EQ(Coins(1), 1);
  EXPECT_EQ(Coins(2), 5);
  EXPECT_EQ(Coins(3), 1);
  EXPECT_EQ(Pending("h1"), 0u);
  for (char c : {'a', 'b', 'c'}) {
    Result<std::optional<engine::StoredOutcome>> st = eng_->TransactionVersions(std::string(16, c));
    ASSERT_OK(st);
    ASSERT_TRUE(st->has_value());
    // The empty prepare id is how the store shows that no owner took part.
    EXPECT_EQ((*st)->prepare_id, "");
  }
  // The stored outcome is the caller's request, owner operations included.
  Result<engine::TransactResult> again = coord_->Transact(offline);
  ASSERT_OK(again);
  EXPECT_TRUE(again->already_committed);
}

// An online owner is asked, its answer is what commits, and every asked owner hears the
// outcome; Outcome follows the attempt from PENDING to the stored transaction.
TEST_F(CoordTest, OwnerAnswersAndOutcomes) {
  // Puts the record at version 1 with 10 coins, the version the owner's answer names as its base.
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1)), Ops({Set("coins", Long(10))}), 0, {}));
  const uint64_t epoch = Online(1, "h1");
  pb::TransactRequest req;
  // Three different changes are in play: -1 plain, -5 asked of the owner and -7 in its answer.
  // Only the last may reach the record.
  pb::TransactionWrite w =
      TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(-1))}), Ops({Inc("coins", Long(-5))}));
  *w.add_conditions() = AtLeast("coins", 1000);  // dropped: the owner gives a version
  *req.add_writes() = w;
  *req.add_writes() = TW(IDRef("log"), Ops({Set("n", Int(1))}));
  const std::string id(16, 't');
  req.set_transaction_id(id);

  Result<engine::TransactResult> res;
  std::thread t = Start(req, &res);
  // Once the PREPARE has arrived the round is in running_, and it stays there until the answer
  // below, so PENDING can be checked without a race.
  pb::LeaseEvent prep = Next("h1");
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
  a.set_epoch(epoch);
  a.set_expected_version(1);
  coord_->Prepared(Token("h1"), a);
  t.join();
  ASSERT_OK(res);
  // 10 - 7 = 3. The caller's condition of at least 1000 coins would have failed, so the commit
  // also shows that the expected version replaced it.
  EXPECT_EQ(Coins(1), 3);
  EXPECT_EQ(res->results[0].version(), 2u);
  pb::LeaseEvent out = Next("h1");
  EXPECT_EQ(out.kind(), pb::LeaseEvent::KIND_OUTCOME);
  EXPECT_TRUE(out.committed());
  EXPECT_EQ(out.version(), 2u);
  EXPECT_EQ(out.write_index(), 0u);
  EXPECT_EQ(out.player(), Player(1));
  EXPECT_EQ(out.prepare_id(), prep.prepare_id());

  o = coord_->Outcome(id, prep.prepare_id());
  ASSERT_OK(o);
  // The versions follow the order of the writes: the player's record went from 1 to 2 and the log
  // record is new at 1.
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
  EXPECT_TRUE(again->already_committed);
  // Neither a PREPARE nor a second OUTCOME went out for the retry.
  EXPECT_EQ(Pending("h1"), 0u);
}

// Answers that are not the asked owner's are dropped: the attempt waits for the real one.
TEST_F(CoordTest, ForeignAnswersIgnored) {
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1)), Ops({Set("coins", Long(10))}), 0, {}));
  const uint64_t epoch = Online(1, "h1");
  // Gives h2 a lease and a token of its own, so the answers below come from a known holder that
  // was not asked.
  Online(2, "h2");
  pb::TransactRequest req;
  *req.add_writes() =
      TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
  Result<engine::TransactResult> res;
  std::thread t = Start(req, &res);
  pb::LeaseEvent prep = Next("h1");
  EXPECT_EQ(prep.transaction_id().size(), 16u);  // a request without an id got one

  // All four wrong answers are refusals. Had one been taken, the round would have ended at once,
  // so the commit further down shows that each was dropped.
  pb::PreparedRequest forged = Answer(prep, "h1");
  forged.set_ok(false);
  forged.set_refusal_message("no");
  coord_->Prepared(Token("h2"), forged);  // the right holder and prepare id, another token
  EXPECT_EQ(log_->Count("prepare answer from another token"), 1u);
  // Here token and holder agree with each other, but the write was asked of h1, so the comparison
  // with the round's holders drops it.
  pb::PreparedRequest wrong_holder = Answer(prep, "h2");
  wrong_holder.set_ok(false);
  coord_->Prepared(Token("h2"), wrong_holder);
  // The request has one write, at index 0, so index 1 is not among the writes asked about.
  pb::PreparedRequest wrong_write = Answer(prep, "h1");
  wrong_write.set_write_index(1);
  wrong_write.set_ok(false);
  coord_->Prepared(Token("h1"), wrong_write);
  // Everything fits except the prepare id, which belongs to no running round.
  pb::PreparedRequest no_round = Answer(prep, "h1");
  no_round.set_prepare_id(std::string(16, 'z'));
  no_round.set_ok(false);
  coord_->Prepared(Token("h1"), no_round);

  pb::PreparedRequest real = Answer(prep, "h1");
  *real.add_operations() = Inc("coins", Long(30));
  real.set_epoch(epoch);
  coord_->Prepared(Token("h1"), real);
  t.join();
  ASSERT_OK(res);
  // 10 + 30 = 40; the caller's own increment of 1 would have given 11.
  EXPECT_EQ(Coins(1), 40);
  Result<Outcomes> o = coord_->Outcome(prep.transaction_id(), prep.prepare_id());
  ASSERT_OK(o);
  EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_COMMITTED);
}

// An owner that answers with an epoch the lease refuses as PLAYER_ONLINE is asked again, at
// most three times in all.
TEST_F(CoordTest, PlayerOnlineRetries) {
  const uint64_t epoch = Online(1, "h1");
  pb::TransactRequest req;
  *req.add_writes() = TW(IDRef("side"), Ops({Inc("n", Int(1))}));
  *req.add_writes() =
      TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
  // good_at is the attempt answered with the right epoch. No attempt has number 0, so that pass
  // uses up all three.
  for (int good_at : {2, 0}) {
    SCOPED_TRACE(good_at);
    Result<engine::TransactResult> res;
    std::thread t = Start(req, &res);
    std::set<std::string> prepare_ids;
    for (int attempt = 1; attempt <= kMaxAttempts; attempt++) {
      pb::LeaseEvent prep = Next("h1");
      ASSERT_EQ(prep.kind(), pb::LeaseEvent::KIND_PREPARE);
      prepare_ids.insert(prep.prepare_id());
      pb::PreparedRequest a = Answer(prep, "h1");
      *a.add_operations() = Inc("coins", Long(1));
      // Epoch 0 does not match the live lease, so the engine refuses the final transaction and the
      // coordinator starts another round.
      a.set_epoch(attempt == good_at ? epoch : 0);
      coord_->Prepared(Token("h1"), a);
      // Each round's outcome has to be taken off the stream before the next PREPARE can be read.
      pb::LeaseEvent out = Next("h1");
      EXPECT_EQ(out.committed(), attempt == good_at);
      if (attempt == good_at) break;
    }
    t.join();
    // One prepare id per round: three when all fail, two when the second commits.
    EXPECT_EQ(prepare_ids.size(), good_at == 0 ? 3u : 2u);
    if (good_at == 0) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(dberr::Is(res.error(), "PLAYER_ONLINE"));
      // The player's write is at index 1 and the error counts from 1, hence 2. That number also
      // lets TransactBy see that the refused write has owner operations.
      EXPECT_EQ(dberr::As(res.error())->write, 2);
    } else {
      ASSERT_OK(res);
    }
    // The first pass ran under a generated id, the second uses one set by the caller, so retries
    // are covered for both.
    req.set_transaction_id(std::string(16, 'r'));
  }
  // Five rounds ran and one committed, so the refused ones added nothing.
  EXPECT_EQ(Coins(1), 1);
  EXPECT_EQ(Pending("h1"), 0u);
}

// Every way an attempt fails before the engine runs it: tagged with the write, decided as
// aborted and reported to every asked owner; nothing is written.
TEST_F(CoordTest, OwnerFailures) {
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1)), Ops({Set("coins", Long(10))}), 0, {}));
  Online(1, "h1");
  // h2 holds the lease of player 2 but has no stream, which makes the PREPARE fail at once.
  Online(2, "h2", /*stream=*/false);
  Online(3, "h3");
  // The player's write comes second, after one that needs no owner. The message therefore says
  // write 1, while the error's write field, counting from 1, says 2.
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
  EXPECT_EQ(log_->Count("could not send transaction outcome"), 1u);  // h2 has no stream
  // Accepts a PREPARE ahead of the outcome and checks only what the outcome says.
  while (Pending("h3") > 0) {
    pb::LeaseEvent ev = Next("h3");
    if (ev.kind() == pb::LeaseEvent::KIND_OUTCOME) {
      EXPECT_FALSE(ev.committed());
    }
  }

  struct Case {
    const char* name;
    // Plays the game server once the PREPARE has arrived: it answers, or lets time pass.
    std::function<void(const pb::LeaseEvent&)> owner;
    const char* reason;
    const char* msg;
  } cases[] = {
      {"refused without a reason",
       [&](const pb::LeaseEvent& ev) {
         pb::PreparedRequest a = Answer(ev, "h1");
         a.set_ok(false);
         a.set_refusal_message("the player is trading");
         coord_->Prepared(Token("h1"), a);
       },
       "REFUSED_BY_OWNER", "write 1: the player is trading"},
      {"refused with a reason",
       [&](const pb::LeaseEvent& ev) {
         pb::PreparedRequest a = Answer(ev, "h1");
         a.set_ok(false);
         a.set_refusal_reason("PLAYER_NOT_LOADED");
         a.set_refusal_message("not loaded yet");
         coord_->Prepared(Token("h1"), a);
       },
       "PLAYER_NOT_LOADED", "write 1: not loaded yet"},
      {"silent owner",
       [&](const pb::LeaseEvent&) {
         // The PREPARE is sent before the timer is created, so the test waits for the timer first.
         // Time advanced earlier would not count towards the timeout.
         time_.WaitForSleepers(1);
         // 1999 ms leave the round waiting, and one more millisecond reaches the 2 s timeout.
         time_.Advance(kPrepareTimeout - std::chrono::milliseconds(1));
         EXPECT_EQ(Pending("h1"), 0u);  // still waiting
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
    pb::LeaseEvent prep = Next("h1");
    c.owner(prep);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsClientError(r.error(), Kind::FailedPrecondition, c.reason, c.msg));
    EXPECT_EQ(dberr::As(r.error())->write, 2);
    pb::LeaseEvent out = Next("h1");
    EXPECT_EQ(out.kind(), pb::LeaseEvent::KIND_OUTCOME);
    EXPECT_FALSE(out.committed());
    // An aborted outcome carries no version, and the unset field reads as 0.
    EXPECT_EQ(out.version(), 0u);
    Result<Outcomes> o = coord_->Outcome(prep.transaction_id(), prep.prepare_id());
    ASSERT_OK(o);
    EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_ABORTED);
  }
  // The balance is unchanged and the side record was never created, so a failed round also holds
  // back the write no owner was asked about.
  EXPECT_EQ(Coins(1), 10);
  Result<std::optional<pb::Record>> side = eng_->Get(IDRef("side"));
  ASSERT_OK(side);
  EXPECT_FALSE(side->has_value());
}

// An engine refusal of the final transaction aborts the attempt. A decision is answered for
// 120 s; after that only the stored transaction answers.
TEST_F(CoordTest, EngineRefusalAndDecisionExpiry) {
  const uint64_t epoch = Online(1, "h1");
  // Runs one full transaction with the owner's answer and returns its prepare id. Without expected
  // the answer names no version, and the caller's conditions, here none, apply.
  auto round = [&](const std::string& id, std::optional<uint64_t> expected,
                   Result<engine::TransactResult>* res) {
    pb::TransactRequest req;
    *req.add_writes() =
        TW(PlayerRef(Player(1)), Ops({Inc("coins", Long(1))}), Ops({Inc("coins", Long(1))}));
    req.set_transaction_id(id);
    std::thread t = Start(req, res);
    pb::LeaseEvent prep = Next("h1");
    pb::PreparedRequest a = Answer(prep, "h1");
    *a.add_operations() = Set("coins", Long(1));
    a.set_epoch(epoch);
    if (expected) a.set_expected_version(*expected);
    coord_->Prepared(Token("h1"), a);
    t.join();
    EXPECT_EQ(Next("h1").kind(), pb::LeaseEvent::KIND_OUTCOME);
    return prep.prepare_id();
  };
  Result<engine::TransactResult> res;
  // The player has no record yet, so it is at version 0, and an answer based on version 4 is
  // refused by the engine, not by the owner.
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
  // The advances add up: 119,999 ms after the decision it still answers, and at 120,000 ms it
  // counts as absent. With the store empty too, the answer turns to ABORTED.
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
    // ABORTED at both steps for different reasons: first from the recorded decision, then because
    // the store has nothing under this prepare id.
    o = coord_->Outcome(std::string(16, 'e'), refused);
    ASSERT_OK(o);
    EXPECT_EQ(o->outcome(), Outcomes::OUTCOME_ABORTED);
  }
}

}  // namespace
}  // namespace korvane::coord
