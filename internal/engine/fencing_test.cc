// Player writes through the lease guards: single writes, deletes and batched writes are judged
// by the player's lease, not by the record's own fence epoch.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/engine/engine_test_util.h"
#include "internal/lease/manager.h"

namespace korvane::engine {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;
using lease::Caller;

// Runs a lease manager over the fixture's own store and hands it to the engine. The manager's two
// clocks both follow time_, so lease time moves only when a test advances it. The engine's now_ms_
// is separate and stays put.
class FencingTest : public EngineFixture {
 protected:
  // Open calls this after db_ and cat_ exist and before MakeEngine, so leases_ is set when
  // EngineOptions takes its pointer.
  void OpenServices() override {
    lease::Options o;
    o.log = log_;
    o.time = &time_;
    // Starts at the same instant as now_ms_ and adds the manual time passed since base_: after
    // Advance(10s) it reads 1700000010000 ms.
    o.now = [this] {
      return lease::WallClock::time_point(1700000000000ms) + (time_.Now() - base_);
    };
    Result<std::unique_ptr<lease::Manager>> m = lease::Manager::Load(db_.get(), o);
    ASSERT_OK(m);
    leases_ = std::move(*m);
  }
  // The engine gets a bare pointer, so leases_ must outlive it; Close keeps to that by resetting
  // eng_ before it calls CloseServices.
  Options EngineOptions() override {
    Options o = EngineFixture::EngineOptions();
    o.leases = leases_.get();
    return o;
  }
  // Runs before db_ is closed, because the manager was loaded over that store.
  void CloseServices() override { leases_.reset(); }
  // With a wait the call can block until the lease comes free, so the handover tests run it on a
  // thread of its own.
  Result<uint64_t> Acquire(const std::string& player, std::string_view server,
                           std::chrono::nanoseconds wait = 0s) {
    return leases_->Acquire(platform::sync::Context::Background(),
                            Caller{"t-" + std::string(server), false}, lease::Player::From(player),
                            server, server, wait);
  }
  Result<bool> Release(const std::string& player, std::string_view server, uint64_t epoch) {
    return leases_->Release(Caller{"t-" + std::string(server), false}, lease::Player::From(player),
                            server, epoch);
  }
  // Hides testing::Write inside the fixture, which is why the batch below spells out the
  // namespace. An epoch of 0 is a write that claims no lease.
  Error Write(const std::string& player, uint64_t epoch, int64_t coins = 1) {
    return ErrOf(
        eng_->Apply(PlayerRef(player), Ops({Set("coins", Long(coins))}), epoch, std::nullopt));
  }
  // Gives an empty string for success. An error that is not a client error starts with "internal",
  // so it can't match an expected text by accident.
  static std::string Text(const Error& err) {
    if (!err) return "";
    auto e = dberr::As(err);
    return (e ? e->reason : std::string("internal")) + ": " + err.Message();
  }

  platform::sync::ManualTimeSource time_;
  // Initialized from time_, so it has to stay declared after it.
  const platform::sync::Clock::time_point base_ = time_.Now();
  std::shared_ptr<platform::logging::Recorder> log_ =
      std::make_shared<platform::logging::Recorder>();
  std::unique_ptr<lease::Manager> leases_;
};

// Sends one table of lease states and write epochs down four write paths and expects the same
// answer from each, so a path that skipped the lease check would show up as a difference.
TEST_F(FencingTest, SingleBatchedAndDeletedWritesAreJudgedByTheLease) {
  // kHeld leaves A holding the lease, kReleased has A take it and give it back, and kOther goes on
  // to let B acquire it.
  enum class State { kNever, kHeld, kReleased, kOther };
  struct Case {
    State state;
    int epoch;  // 0, 1: the first holder's epoch, 2: another epoch
    // e is A's epoch, or 0 if A never acquired; f is the owner's epoch when the write is sent; w
    // is the epoch that the write carries.
    std::function<std::string(uint64_t e, uint64_t f, uint64_t w)> want;
  };
  auto online = [](uint64_t, uint64_t, uint64_t) {
    return std::string(
        "PLAYER_ONLINE: this player is online on A, which owns their data until "
        "they leave; try again after that");
  };
  auto released = [](uint64_t, uint64_t, uint64_t w) {
    return "STALE_EPOCH: write rejected: the lease for epoch " + std::to_string(w) +
           " was released";
  };
  auto owned = [](uint64_t, uint64_t f, uint64_t w) {
    return "STALE_EPOCH: write rejected: B owns this player now (epoch " + std::to_string(f) +
           ", write had " + std::to_string(w) + ")";
  };
  auto accepted = [](uint64_t, uint64_t, uint64_t) { return std::string(); };
  // In the kNever case with epoch 2, e is 0 and the write carries 1000, an epoch this player never
  // had; it is refused with the same text as a released one.
  const Case cases[] = {
      {State::kNever, 0, accepted},    {State::kNever, 2, released},
      {State::kHeld, 0, online},       {State::kHeld, 1, accepted},
      {State::kReleased, 0, accepted}, {State::kReleased, 1, released},
      {State::kOther, 1, owned},
  };
  // Four rounds over fresh players: single writes, one batched call, deletes, and
  // transactions whose second write is the player's.
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    std::vector<ApplyWrite> batch;
    std::vector<std::string> want;
    std::vector<std::string> players;
    for (size_t i = 0; i < std::size(cases); i++) {
      const Case& c = cases[i];
      // Numbers don't repeat across rounds (round 2, case 3 gives 204), so no lease or record
      // carries over from an earlier round.
      std::string p = Player(static_cast<int>(round * 100 + i + 1));
      uint64_t e = 0;
      if (c.state != State::kNever) {
        Result<uint64_t> r = Acquire(p, "A");
        ASSERT_OK(r);
        e = *r;
      }
      // The record's own fence epoch becomes e; only the lease decides from here on.
      ASSERT_OK(Write(p, e));
      if (c.state == State::kReleased || c.state == State::kOther) {
        ASSERT_EQ(Release(p, "A", e), true);
      }
      if (c.state == State::kOther) {
        ASSERT_OK(Acquire(p, "B"));
      }
      uint64_t w = c.epoch == 0 ? 0 : c.epoch == 1 ? e : e + 1000;
      // Read after the last lease change, so in the kOther case this is B's epoch and not A's.
      uint64_t f = leases_->Owner(lease::Player::From(p)).Epoch;
      want.push_back(c.want(e, f, w));
      players.push_back(p);
      // The setup write stored 1 and this one stores 7, so the final value tells whether it was
      // applied.
      batch.push_back(testing::Write(PlayerRef(p), Ops({Set("coins", Long(7))})));
      batch.back().epoch = w;
    }
    std::vector<std::string> got;
    if (round == 0) {
      for (const ApplyWrite& w : batch) got.push_back(Text(Write(w.ref.player(), w.epoch, 7)));
    } else if (round == 1) {
      // Accepted and refused writes share this call: the call itself must succeed, and each
      // refusal shows only in its own outcome.
      Result<std::vector<ApplyOutcome>> outs = eng_->ApplyMany(Actor{}, batch);
      ASSERT_OK(outs);
      for (const ApplyOutcome& o : *outs) {
        EXPECT_EQ(o.result.has_value(), !o.err);
        got.push_back(Text(o.err));
      }
    } else if (round == 3) {
      // Each case gets its own transaction: first a global record, which no player's lease covers,
      // then the player's write.
      for (size_t i = 0; i < batch.size(); i++) {
        pb::TransactRequest req;
        pb::TransactionWrite* g = req.add_writes();
        *g->mutable_ref() = IDRef("g" + std::to_string(i));
        *g->mutable_operations() = Ops({Set("n", Int(1))});
        pb::TransactionWrite* pw = req.add_writes();
        *pw->mutable_ref() = batch[i].ref;
        *pw->mutable_operations() = batch[i].ops;
        pw->set_epoch(batch[i].epoch);
        Result<TransactResult> r = eng_->Transact(req);
        std::string text = Text(ErrOf(r));
        if (!r) {
          // The player's write is the second of the two: 2 in the error's write field, 1 in the
          // message's tag. The tag is cut out so that the text compares with the shared table.
          EXPECT_EQ(dberr::As(r.error())->write, 2);
          const std::string tag = "write 1: ";
          size_t at = text.find(tag);
          EXPECT_NE(at, std::string::npos) << text;
          if (at != std::string::npos) text.erase(at, tag.size());
        }
        got.push_back(text);
        Result<std::optional<pb::Record>> g_rec = eng_->Get(IDRef("g" + std::to_string(i)));
        ASSERT_OK(g_rec);
        // The global write comes first and is valid by itself, so finding its record after a
        // refusal would mean half a transaction was stored.
        EXPECT_EQ(g_rec->has_value(), r.has_value()) << i;
      }
    } else {
      for (const ApplyWrite& w : batch) {
        Result<bool> d = eng_->Delete(w.ref, w.epoch, std::nullopt);
        // An accepted delete must also report true, since the setup write made sure there was a
        // record to remove.
        EXPECT_TRUE(!d || *d);
        got.push_back(Text(ErrOf(d)));
      }
    }
    EXPECT_EQ(got, want);
    // Accepted writes took effect, refused ones did not.
    for (size_t i = 0; i < players.size(); i++) {
      Result<std::optional<pb::Record>> r = eng_->Get(PlayerRef(players[i]));
      ASSERT_OK(r);
      bool applied = want[i].empty();
      if (round == 2) {
        EXPECT_EQ(r->has_value(), !applied) << i;
      } else {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->fields().at("coins").long_value(), applied ? 7 : 1) << i;
      }
    }
  }
}

// Two game servers share a player through handover, expiry and a restart.
TEST_F(FencingTest, TwoServersThroughHandoverExpiryAndRestart) {
  const std::string p = Player(42);
  const lease::Player lp = lease::Player::From(p);
  Result<uint64_t> a1 = Acquire(p, "A");
  ASSERT_OK(a1);
  ASSERT_OK(Write(p, *a1, 10));
  // Opened before B asks, so that the handover request lands in this queue.
  Result<lease::Watching> wa = leases_->Watch(Caller{"t-A", false}, "A", "A");
  ASSERT_OK(wa);

  // B asks; A hears of it, releases, and B wins with a new epoch.
  Result<uint64_t> b1;
  {
    // The thread joins at the end of the block, so b1 is read only after Acquire has returned.
    std::jthread b([&] { b1 = Acquire(p, "B", 30s); });
    // Once B sleeps on the manual clock its request has been made, so the TryReceive below needs
    // no waiting of its own.
    time_.WaitForSleepers(1);
    std::optional<lease::Event> ev = wa->Queue->TryReceive();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, pb::LeaseEvent::KIND_HANDOVER_REQUESTED);
    EXPECT_EQ(ev->requested_by, "B");
    ASSERT_EQ(Release(p, "A", *a1), true);
  }
  ASSERT_OK(b1);
  EXPECT_GT(*b1, *a1);
  EXPECT_EQ(Text(Write(p, *a1)), "STALE_EPOCH: write rejected: B owns this player now (epoch " +
                                     std::to_string(*b1) + ", write had " + std::to_string(*a1) +
                                     ")");
  ASSERT_OK(Write(p, *b1, 20));

  // B stops renewing; A waits for it and takes over 1 ms after the expiry.
  Result<lease::Watching> wb = leases_->Watch(Caller{"t-B", false}, "B", "B");
  ASSERT_OK(wb);
  Result<uint64_t> a2;
  {
    std::jthread a([&] { a2 = Acquire(p, "A", 30s); });
    time_.WaitForSleepers(1);
    // Taking this event off the queue leaves the loss as the next one to be received.
    ASSERT_TRUE(wb->Queue->TryReceive().has_value());  // the handover request
    // B's lease runs out at 10 s. A must be asleep again before the last millisecond is added, or
    // the step could pass before A waits for it.
    time_.Advance(10s);
    time_.WaitForSleepers(1);
    time_.Advance(1ms);
  }
  ASSERT_OK(a2);
  EXPECT_GT(*a2, *b1);
  std::optional<lease::Event> lost = wb->Queue->TryReceive();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->kind, pb::LeaseEvent::KIND_LOST);
  // B learns of its loss a second way: the renewal succeeds as a call but lists the player under
  // Lost.
  Result<lease::Renewed> rb = leases_->Renew(Caller{"t-B", false}, "B");
  ASSERT_OK(rb);
  EXPECT_EQ(rb->Lost, std::vector<lease::Player>{lp});
  EXPECT_EQ(Text(Write(p, *b1)), "STALE_EPOCH: write rejected: A owns this player now (epoch " +
                                     std::to_string(*a2) + ", write had " + std::to_string(*b1) +
                                     ")");
  ASSERT_OK(Write(p, *a2, 30));
  wa->Stop();
  wb->Stop();

  // After a restart: the stored holder is live for one ttl with its epoch, and every epoch
  // handed out is above the stored ceiling of before.
  Result<std::optional<std::string>> ceiling = db_->Get(keys::Meta("lease/ceiling"));
  ASSERT_OK(ceiling);
  // Taken before Close, while the store can still be read; the number is the value's first eight
  // bytes.
  const uint64_t old_ceiling = keys::Uint64At(**ceiling, 0);
  Close();
  // time_ belongs to the fixture, so these 9 s pass for the leases even though no manager is
  // running.
  time_.Advance(9s);
  Open();
  lease::Owned o = leases_->Owner(lp);
  EXPECT_TRUE(o.IsOwned);
  EXPECT_EQ(o.HolderName, "A");
  EXPECT_EQ(o.Epoch, *a2);
  ASSERT_OK(Write(p, *a2, 40));
  // A player without a lease gets a new epoch at once, while A still holds the other one.
  Result<uint64_t> fresh = Acquire(Player(43), "B");
  ASSERT_OK(fresh);
  EXPECT_GT(*fresh, old_ceiling);
  time_.Advance(10s);
  EXPECT_FALSE(leases_->Owner(lp).IsOwned);
  Result<uint64_t> b2 = Acquire(p, "B");
  ASSERT_OK(b2);
  EXPECT_GT(*b2, old_ceiling);
  Result<std::optional<pb::Record>> r = eng_->Get(PlayerRef(p));
  ASSERT_OK(r);
  // 40 is the last accepted write; the refused ones in between left no trace.
  EXPECT_EQ((*r)->fields().at("coins").long_value(), 40);
}

TEST_F(FencingTest, AfterRestoreRefusesEveryOlderEpoch) {
  const std::string p = Player(7);
  Result<uint64_t> e = Acquire(p, "A");
  ASSERT_OK(e);
  ASSERT_OK(Write(p, *e));
  // AfterRestore works on the bare store, so the engine and manager are shut first and the store
  // is opened and closed again around it.
  Close();
  {
    Result<std::unique_ptr<storage::DB>> db = storage::DB::Open(dir_.Join("db"), {});
    ASSERT_OK(db);
    Result<uint64_t> n = lease::AfterRestore(db->get());
    ASSERT_OK(n);
    EXPECT_EQ(*n, 1u);
    ASSERT_OK((*db)->Close());
  }
  Open();
  // A never released this lease, yet its epoch is now refused as a released one, and a write
  // without an epoch goes through.
  EXPECT_EQ(Text(Write(p, *e)), "STALE_EPOCH: write rejected: the lease for epoch " +
                                    std::to_string(*e) + " was released");
  ASSERT_OK(Write(p, 0));
  Result<uint64_t> again = Acquire(p, "A");
  ASSERT_OK(again);
  // New epochs start more than 2^32 higher: if e were 5, the next would be above 4294967301.
  EXPECT_GT(*again, *e + (uint64_t{1} << 32));
  // This refusal must leave the record in place for the delete with the new epoch that follows.
  EXPECT_FALSE(eng_->Delete(PlayerRef(p), *e, std::nullopt));
  EXPECT_OK(eng_->Delete(PlayerRef(p), *again, std::nullopt));
}

}  // namespace
}  // namespace korvane::engine
