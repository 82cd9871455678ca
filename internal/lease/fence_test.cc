/*
 * Checks the write guards on a clock the tests move by hand. A table sets up each lease state on
 * its own player and puts the same writes through GuardEach and Guard, expecting equal answers.
 * Further cases follow an expired lease being freed, the index GuardAll reports, Fence on an
 * online player, and an acquisition held up by a running write. The last one resets the epochs in
 * storage and reloads the manager to see old epochs refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/lease/internal.h"
#include "internal/lease/lease_test_util.h"

namespace korvane::lease {
namespace {

using namespace testing;  // NOLINT

// The lease states a write meets, each set up on its own player.
enum class Lease { kNever, kHeld, kReleased, kAcquiredByOther, kExpired };
// What the write carries: no epoch, the first holder's, or one 1000 above it that nobody was
// given. A player never leased has no first epoch, so that pair is left out of the table.
enum class Epoch { kZero, kFirst, kOther };

class FenceTest : public LeaseFixture {};

TEST_F(FenceTest, EveryLeaseStateAgainstEveryWriteEpoch) {
  // e: the first holder's epoch, f: the current holder's, w: the write's.
  using Msg = std::function<std::string(uint64_t e, uint64_t f, uint64_t w)>;
  auto online = [](std::string who) {
    return [who](uint64_t, uint64_t, uint64_t) {
      return "PLAYER_ONLINE: this player is online on " + who +
             ", which owns their data until they leave; try again after that";
    };
  };
  auto released = [](uint64_t, uint64_t, uint64_t w) {
    return "STALE_EPOCH: write rejected: the lease for epoch " + std::to_string(w) +
           " was released";
  };
  // The message quotes the current holder's epoch f beside the write's, so after a takeover it
  // shows B's epoch and not A's.
  auto owned = [](std::string who) {
    return [who](uint64_t, uint64_t f, uint64_t w) {
      return "STALE_EPOCH: write rejected: " + who + " owns this player now (epoch " +
             std::to_string(f) + ", write had " + std::to_string(w) + ")";
    };
  };
  struct Case {
    Lease lease;
    Epoch epoch;
    Msg msg;  // empty: accepted
  };
  const Case cases[] = {
      {Lease::kNever, Epoch::kZero, {}},
      {Lease::kNever, Epoch::kOther, released},
      {Lease::kHeld, Epoch::kZero, online("A")},
      {Lease::kHeld, Epoch::kFirst, {}},
      {Lease::kHeld, Epoch::kOther, owned("A")},
      {Lease::kReleased, Epoch::kZero, {}},
      {Lease::kReleased, Epoch::kFirst, released},
      {Lease::kAcquiredByOther, Epoch::kZero, online("B")},
      {Lease::kAcquiredByOther, Epoch::kFirst, owned("B")},
      {Lease::kAcquiredByOther, Epoch::kOther, owned("B")},
      // A holder that stopped renewing: the guard frees the lease first, then judges.
      {Lease::kExpired, Epoch::kZero, {}},
      {Lease::kExpired, Epoch::kFirst, released},
  };
  std::vector<lease::Fence> fences;
  std::vector<uint64_t> first;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    Player p = P(static_cast<int>(i) + 1);
    uint64_t e = 0;
    // Expiring leases go to X, a holder of their own, because a renewal by A or B would keep them
    // alive.
    if (c.lease != Lease::kNever) {
      Result<uint64_t> r = Acquire(p, c.lease == Lease::kExpired ? "X" : "A");
      ASSERT_OK(r);
      e = *r;
    }
    if (c.lease == Lease::kReleased || c.lease == Lease::kAcquiredByOther) {
      ASSERT_EQ(Release(p, "A", e), true);
    }
    if (c.lease == Lease::kAcquiredByOther) {
      ASSERT_OK(Acquire(p, "B"));
    }
    first.push_back(e);
    fences.push_back(lease::Fence{p, c.epoch == Epoch::kZero    ? 0
                                     : c.epoch == Epoch::kFirst ? e
                                                                : e + 1000});
  }
  // X stops renewing; A and B renew.
  time_.Advance(9s);
  ASSERT_OK(Renew("A"));
  ASSERT_OK(Renew("B"));
  // Leases here last ten seconds. X is now 11 s past its acquisition, while A and B renewed 2 s
  // ago.
  time_.Advance(2s);
  auto text = [](const Error& err) {
    if (!err) return std::string();
    return dberr::As(err)->reason + ": " + err.Message();
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Read before any guard runs, while B's epoch is in place; the expired cases do not use f, so
    // it does not matter that their leases are yet to be freed.
    uint64_t f = m_->Owner(fences[i].player).Epoch;
    want.push_back(cases[i].msg ? cases[i].msg(first[i], f, fences[i].epoch) : "");
  }
  std::vector<std::string> got_each;
  Guarded g = m_->GuardEach(fences, [&](std::span<const Error> slots) {
    for (const Error& s : slots) got_each.push_back(text(s));
    return Error();
  });
  // Refusals were handed to the callback, which returned no error, so the index stays -1 although
  // several slots were refused.
  EXPECT_EQ(g.Index, -1);
  EXPECT_OK(g.Err);
  EXPECT_EQ(got_each, want);
  // One line for each of the two expired cases, both freed by the single GuardEach call. The Guard
  // calls below meet them already free and must still give the same answers.
  EXPECT_EQ(log_->Count("lease expired without renewal; the player is free again"), 2u);
  for (size_t i = 0; i < fences.size(); i++) {
    SCOPED_TRACE(i);
    bool ran = false;
    Error err = m_->Guard(fences[i].player, fences[i].epoch, [&] {
      ran = true;
      return Error();
    });
    EXPECT_EQ(text(err), want[i]);
    EXPECT_EQ(ran, want[i].empty());
  }
}

// Ten seconds is the exact instant of expiry, which already counts as expired.
TEST_F(FenceTest, AGuardFreesAnExpiredLeaseFirst) {
  ASSERT_OK(Acquire(P(1), "A"));
  Watching a = Watch("A");
  time_.Advance(10s);
  EXPECT_OK(m_->Guard(P(1), 0, [] { return Error(); }));
  // The event is queued before Guard returns, so it is taken without waiting.
  std::optional<Event> e = a.Queue->TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, pb::LeaseEvent::KIND_LOST);
  EXPECT_EQ(e->requested_by, "");
  EXPECT_EQ(Renew("A")->Lost, std::vector<Player>{P(1)});
  auto line = log_->With("lease expired without renewal; the player is free again");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Get("holder"), "A");
  // A's acquisition took epoch 1 and the free took 2.
  EXPECT_EQ(line[0].Get("epoch"), "2");
  EXPECT_EQ(m_->Owner(P(1)).IsOwned, false);
  // The freed lease's new epoch is what a release leaves: a write with it is refused.
  EXPECT_TRUE(IsRefusal(m_->Guard(P(1), 1, [] { return Error(); }), "STALE_EPOCH",
                        "write rejected: the lease for epoch 1 was released"));
  a.Stop();
}

TEST_F(FenceTest, GuardAllStopsAtTheFirstRefusal) {
  ASSERT_OK(Acquire(P(3), "A"));
  // Players 1 and 2 share a stripe: it is taken once (twice would break the lock order check).
  std::vector<lease::Fence> fences = {{P(1, 7), 0}, {P(2, 7), 0}, {P(3), 0}, {P(4), 0}};
  bool ran = false;
  Guarded g = m_->GuardAll(fences, [&] {
    ran = true;
    return Error();
  });
  // The index counts from zero in the caller's order: player 3, the only one held, is the third
  // fence.
  EXPECT_EQ(g.Index, 2);
  EXPECT_TRUE(IsRefusal(g.Err, "PLAYER_ONLINE",
                        "this player is online on A, which owns their data until they leave; "
                        "try again after that"));
  EXPECT_FALSE(ran);
  // With the held player gone all fences pass, so the callback runs and its own error comes back
  // with index -1, distinct from a refusal.
  fences.erase(fences.begin() + 2);
  g = m_->GuardAll(fences, [&] {
    ran = true;
    return platform::errors::New("fn failed");
  });
  EXPECT_EQ(g.Index, -1);
  EXPECT_EQ(g.Err.Message(), "fn failed");
  EXPECT_TRUE(ran);
  ran = false;
  g = m_->GuardAll({}, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(g.Index, -1);
}

TEST_F(FenceTest, FenceRefusesAnOnlinePlayer) {
  ASSERT_OK(Acquire(P(1), "A"));
  bool ran = false;
  auto fn = [&] {
    ran = true;
    return Error();
  };
  EXPECT_TRUE(IsRefusal(m_->Fence(P(1), fn), "PLAYER_ONLINE",
                        "this player is online on A; they must leave first"));
  EXPECT_FALSE(ran);
  // Nobody released the lease; Fence itself frees it once it has expired, and then runs the
  // function.
  time_.Advance(10s);
  EXPECT_OK(m_->Fence(P(1), fn));
  EXPECT_TRUE(ran);
}

// Players 1 and 2 differ but share stripe 9, so what the acquirer waits for is the stripe, not a
// lease.
TEST_F(FenceTest, AnAcquisitionWaitsForAGuardedWriteOnItsStripe) {
  std::atomic<bool> committed{false};
  std::atomic<bool> in_write{false};
  std::atomic<bool> finish{false};
  Result<uint64_t> acquired;
  auto writer = Async([&] {
    // The write stays inside the guard until finish is set, holding the stripe shared; that is
    // enough to keep out an acquisition, which needs it exclusively.
    EXPECT_OK(m_->Guard(P(1, 9), 0, [&] {
      in_write = true;
      while (!finish) std::this_thread::yield();
      committed = true;
      return Error();
    }));
  });
  while (!in_write) std::this_thread::yield();
  auto acquirer = Async([&] {
    acquired = Acquire(P(2, 9), "A");
    // Acquire may return only after the guarded write has ended, so committed must be set by now.
    EXPECT_TRUE(committed.load());
  });
  // The acquirer must be found waiting for the stripe the guarded write holds.
  auto give_up = std::chrono::steady_clock::now() + 20s;
  // The time limit makes a missing wait fail the expectation below instead of hanging the test.
  while (m_->StripeWaitersForTesting() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(m_->StripeWaitersForTesting(), 1) << "the acquirer never waited for the stripe";
  EXPECT_FALSE(acquired.has_value() && *acquired != 0);
  // Must come before the joins: the writer spins until it sees this, and the acquirer waits for
  // the writer.
  finish = true;
  writer.join();
  acquirer.join();
  EXPECT_OK(acquired);
}

TEST_F(FenceTest, AfterRestoreMovesEveryEpochBeyondTheOldOnes) {
  // No leases: only the floor is written.
  db_->SetCommitFailureForTesting(nullptr);
  Result<uint64_t> n = AfterRestore(db_.get());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u);
  auto floor = [&] {
    auto v = db_->Get(keys::Meta(kFloorName));
    EXPECT_OK(v);
    return keys::Uint64At(**v, 0);
  };
  // No lease was counted, so the highest epoch found, kReserveBlock, came from the stored
  // counters; the gap is added on top.
  EXPECT_EQ(floor(), kReserveBlock + kRestoreGap);

  Restart();
  Result<uint64_t> e = Acquire(P(1), "A");
  ASSERT_OK(e);
  ASSERT_OK(Acquire(P(2), "B"));
  // The manager goes before the reset, because its leases in memory would not follow the change in
  // storage.
  m_.reset();
  n = AfterRestore(db_.get());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  Restart();
  uint64_t f = floor();
  // Player 2 acquired later and so has a higher epoch than e. The highest epoch found is therefore
  // above e, and the floor lies more than the gap beyond it.
  EXPECT_GT(f, *e + kRestoreGap);
  // Every lease is free with the floor's epoch; an old epoch is refused as released, and once
  // someone holds the player again, as owned by them.
  Owned o = m_->Owner(P(1));
  EXPECT_FALSE(o.IsOwned);
  EXPECT_TRUE(
      IsRefusal(m_->Guard(P(1), *e, [] { return Error(); }), "STALE_EPOCH",
                "write rejected: the lease for epoch " + std::to_string(*e) + " was released"));
  // The new holder's epoch comes from above the floor, so it cannot equal one given out before the
  // reset.
  Result<uint64_t> again = Acquire(P(1), "C");
  ASSERT_OK(again);
  EXPECT_GT(*again, f);
  EXPECT_TRUE(IsRefusal(m_->Guard(P(1), *e, [] { return Error(); }), "STALE_EPOCH",
                        "write rejected: C owns this player now (epoch " + std::to_string(*again) +
                            ", write had " + std::to_string(*e) + ")"));
  // A new player's state starts at the floor too.
  EXPECT_OK(m_->Guard(P(9), 0, [] { return Error(); }));
}

}  // namespace
}  // namespace korvane::lease
