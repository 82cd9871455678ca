/*
 * Drives the lease manager through a real store and a clock that moves only when a test advances
 * it, so expiry and deadlines fall at exact instants. Calls that wait run on their own threads.
 * Such a test first waits until the expected number of sleepers is parked on the clock, then
 * advances, releases or cancels; moving the clock earlier would start the wait from the wrong
 * time. Results are read only after the thread's scope or join has ended, and refusals are matched
 * by code and full text.
 */
#include "internal/lease/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "internal/lease/internal.h"
#include "internal/lease/lease_test_util.h"
#include "internal/storage/codec/codec.h"
#include "platform/text/text.h"

namespace korvane::lease {
namespace {

using namespace testing;  // NOLINT

// Takes whatever is queued without waiting, so a second call on the same queue shows only events
// offered since the first. Tests use that to discard events they have already accounted for.
std::vector<Event> Drain(EventQueue& q) {
  std::vector<Event> out;
  while (std::optional<Event> e = q.TryReceive()) out.push_back(std::move(*e));
  return out;
}

TEST_F(LeaseFixture, AcquireReacquireAndRelease) {
  Result<uint64_t> e = Acquire(P(1), "A");
  ASSERT_OK(e);
  EXPECT_EQ(*e, 1u);
  // The holder acquiring again keeps its epoch and writes nothing.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("no writes wanted"); });
  EXPECT_EQ(Acquire(P(1), "A"), 1u);
  // The injected commit failure has to go before the release and take-back below, which must
  // persist their changes.
  db_->SetCommitFailureForTesting(nullptr);
  EXPECT_TRUE(IsRefusal(ErrOf(Acquire(P(1), "")), "INVALID_OPERATION", "holder id is required"));

  // A wait of 0 on a held player still asks for the handover, then fails at once.
  Watching a = Watch("A");
  EXPECT_TRUE(IsRefusal(ErrOf(Acquire(P(1), "B")), "OWNED_ELSEWHERE",
                        "player is still owned by A, which did not hand it over in time"));
  std::vector<Event> ev = Drain(*a.Queue);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, pb::LeaseEvent::KIND_HANDOVER_REQUESTED);
  EXPECT_EQ(ev[0].requested_by, "B");
  ASSERT_OK(Renew("A"));
  // A pending request is listed by every Renew while the lease is held, even though B has already
  // given up; a lost lease, by contrast, is reported once.
  EXPECT_EQ(Renew("A")->Handover, std::vector<Player>{P(1)});

  // Wrong epoch, wrong holder and a player without a lease each give false, not an error, and
  // leave A's lease in place for the matching release that follows.
  EXPECT_EQ(Release(P(1), "A", 2), false);
  EXPECT_EQ(Release(P(1), "B", 1), false);
  EXPECT_EQ(Release(P(2), "A", 1), false);
  EXPECT_EQ(Release(P(1), "A", 1), true);
  EXPECT_FALSE(m_->Owner(P(1)).IsOwned);
  EXPECT_TRUE(Renew("A")->Handover.empty());
  // The failed acquire undid its registration: a take-back is not held back by it.
  EXPECT_EQ(TakeBack(P(1), "C"), 2u);
  a.Stop();
}

TEST_F(LeaseFixture, HandoverGoesToOneOfTwoWaiters) {
  // The ttl must outlast the 30 s wait below. With a 10 s ttl the winner's own lease would run out
  // during the advance and the loser could take over as well.
  Restart(60s);
  Result<uint64_t> ea = Acquire(P(1), "A");
  ASSERT_OK(ea);
  Watching a = Watch("A");
  Result<uint64_t> rb, rc;
  {
    auto b = Async([&] { rb = Acquire(P(1), "B", 30s); });
    // B has to be parked before C starts; otherwise either could be the first to ask, and the name
    // in the handover request would be a matter of chance.
    time_.WaitForSleepers(1);
    auto c = Async([&] { rc = Acquire(P(1), "C", 30s); });
    time_.WaitForSleepers(2);
    // Only the first acquirer asks for the handover.
    std::vector<Event> ev = Drain(*a.Queue);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].requested_by, "B");
    EXPECT_EQ(Release(P(1), "A", *ea), true);
    // One wins at once; the other waits again, for the new holder, until its deadline.
    time_.WaitForSleepers(1);
    time_.Advance(30s);
  }
  // Which waiter wakes first is left open, so the test only demands exactly one winner and works
  // out its name from the results.
  ASSERT_NE(rb.has_value(), rc.has_value());
  Result<uint64_t>& won = rb ? rb : rc;
  Result<uint64_t>& lost = rb ? rc : rb;
  // Compared with A's epoch and not a literal, because the restart moved the counter on to a new
  // block.
  EXPECT_EQ(*won, *ea + 1);
  std::string winner = rb ? "B" : "C";
  EXPECT_TRUE(
      IsRefusal(lost.error(), "OWNED_ELSEWHERE",
                "player is still owned by " + winner + ", which did not hand it over in time"));
  EXPECT_EQ(m_->Owner(P(1)).HolderName, winner);
  a.Stop();
}

TEST_F(LeaseFixture, AHolderThatStopsRenewingIsTakenOver) {
  ASSERT_OK(Acquire(P(1), "A"));
  Watching a = Watch("A");
  Result<uint64_t> rb;
  {
    auto b = Async([&] { rb = Acquire(P(1), "B", 30s); });
    time_.WaitForSleepers(1);
    // Throws away B's handover request, so that the later drain holds the LOST event alone.
    Drain(*a.Queue);
    time_.Advance(10s);  // expired now, but the acquirer's timer is 1 ms later
    time_.WaitForSleepers(1);
    // At exactly 10 s the lease already counts as expired for readers, while B still sleeps until
    // 10.001 s. Expiry is judged by the clock and needs nobody to free the lease first.
    EXPECT_EQ(m_->Owner(P(1)).IsOwned, false);
    time_.Advance(1ms);
  }
  ASSERT_OK(rb);
  EXPECT_EQ(*rb, 2u);
  std::vector<Event> ev = Drain(*a.Queue);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, pb::LeaseEvent::KIND_LOST);
  EXPECT_EQ(ev[0].requested_by, "B");
  Result<Renewed> r = Renew("A");
  ASSERT_OK(r);
  EXPECT_EQ(r->Lost, std::vector<Player>{P(1)});
  EXPECT_TRUE(Renew("A")->Lost.empty());  // reported once
  // A takeover is logged once, with the old holder, the new one and the new epoch, not the epoch
  // that expired.
  ASSERT_EQ(log_->Count("lease taken over after expiry"), 1u);
  auto line = log_->With("lease taken over after expiry")[0];
  EXPECT_EQ(line.Get("from"), "A");
  EXPECT_EQ(line.Get("to"), "B");
  EXPECT_EQ(line.Get("epoch"), "2");
  EXPECT_EQ(line.Get("player"), P(1).Hex());
  a.Stop();
}

TEST_F(LeaseFixture, RenewKeepsAnExpiredLeaseNobodyTouched) {
  ASSERT_OK(Acquire(P(1), "A"));
  time_.Advance(15s);
  EXPECT_FALSE(m_->Owner(P(1)).IsOwned);
  // At 15 s the lease is 5 s past its ttl, but no acquirer or guard has freed it, so Renew revives
  // it under the same epoch 1.
  ASSERT_OK(Renew("A"));
  Owned o = m_->Owner(P(1));
  EXPECT_TRUE(o.IsOwned);
  EXPECT_EQ(o.Epoch, 1u);
  EXPECT_EQ(m_->Online(), 1);
  EXPECT_EQ(m_->Servers(), 1);
  // An unknown holder renews nothing and is not created.
  Result<Renewed> r = Renew("nobody");
  ASSERT_OK(r);
  EXPECT_TRUE(r->Lost.empty());
  EXPECT_EQ(m_->Servers(), 1);
}

// A server whose only attempt was refused holds nothing, so it is no connected server; the id
// is still its token's.
TEST_F(LeaseFixture, ARefusedAcquireBindsTheHolderWithoutMakingItAServer) {
  ASSERT_OK(Acquire(P(1), "A"));
  // Servers() counts holders with an open stream or a renew that still lasts, so A renews here to
  // be the one connected server.
  ASSERT_OK(Renew("A"));
  EXPECT_TRUE(IsRefusal(ErrOf(Acquire(P(1), "B")), "OWNED_ELSEWHERE",
                        "player is still owned by A, which did not hand it over in time"));
  EXPECT_TRUE(IsRefusal(ErrOf(TakeBack(P(1), "C")), "OWNED_ELSEWHERE",
                        "player is still owned by A, which did not hand it over in time"));
  for (const char* h : {"B", "C"}) {
    // B and C hold no record, so this Renew succeeds with nothing to report and does not make them
    // count. Their ids were bound by the refused attempts above, which is why another token is
    // turned away below.
    Result<Renewed> r = Renew(h);
    ASSERT_OK(r);
    EXPECT_TRUE(r->Lost.empty() && r->Handover.empty()) << h;
    EXPECT_TRUE(IsRefusal(m_->CheckHolder(Token("t-other"), h), "PERMISSION_DENIED",
                          "holder \"" + std::string(h) + "\" belongs to another token"));
  }
  EXPECT_EQ(m_->Servers(), 1);
  // Once B is granted a lease it has a holder record, and the same Renew that changed nothing
  // before now raises the count to 2.
  ASSERT_OK(Acquire(P(2), "B"));
  ASSERT_OK(Renew("B"));
  EXPECT_EQ(m_->Servers(), 2);
}

TEST_F(LeaseFixture, TakeBacks) {
  ASSERT_OK(Acquire(P(1), "A"));
  // The holder's own take-back does not renew: it waits and fails naming itself.
  {
    Result<uint64_t> r;
    auto t = Async([&] { r = TakeBack(P(1), "A", 5s); });
    time_.WaitForSleepers(1);
    time_.Advance(5s);
    // The result is read inside the thread's own scope, so the join has to be explicit.
    t.join();
    EXPECT_TRUE(IsRefusal(ErrOf(r), "OWNED_ELSEWHERE",
                          "player is still owned by A, which did not hand it over in time"));
  }
  // A free (expired) player another server waits for is not taken back until that server gives
  // up. B waits until 500 µs after the expiry; A expired at 10 s.
  Result<uint64_t> rb, rc;
  // Starting at 5 s, B's deadline is 10.0005 s, which falls between the expiry at 10 s and the
  // 10.001 s at which B would wake to take the expired lease.
  auto b = Async([&] { rb = Acquire(P(1), "B", 5s + 500us); });
  time_.WaitForSleepers(1);
  time_.Advance(5s);  // 10 s since A acquired: expired, B's timer is at +1 ms
  time_.WaitForSleepers(1);
  // The player is free by now; the different message shows that B's waiting, not A's lease, is
  // what holds C back.
  EXPECT_TRUE(IsRefusal(ErrOf(TakeBack(P(1), "C")), "OWNED_ELSEWHERE",
                        "another server is waiting for this player"));
  auto c = Async([&] { rc = TakeBack(P(1), "C", 30s); });
  time_.WaitForSleepers(2);
  // Reaches B's deadline, and B fails although the lease has expired. The clock is not moved
  // again, so C gets in because B stopped waiting, long before its own 30 s are up.
  time_.Advance(500us);
  b.join();
  c.join();
  EXPECT_TRUE(IsRefusal(ErrOf(rb), "OWNED_ELSEWHERE",
                        "player is still owned by A, which did not hand it over in time"));
  ASSERT_OK(rc);
  EXPECT_EQ(*rc, 2u);
  EXPECT_EQ(m_->Owner(P(1)).HolderName, "C");
}

TEST_F(LeaseFixture, WaitsAreCappedAndCancellable) {
  Restart(1h);
  ASSERT_OK(Acquire(P(1), "A"));
  Result<uint64_t> r;
  {
    // The 24 h request is cut to the 30 s maximum, so advancing 30 s ends it. The one-hour ttl
    // keeps A's lease live throughout, which leaves the cap as the only way out.
    auto t = Async([&] { r = Acquire(P(1), "B", 24h); });
    time_.WaitForSleepers(1);
    time_.Advance(30s);
  }
  EXPECT_TRUE(IsRefusal(ErrOf(r), "OWNED_ELSEWHERE",
                        "player is still owned by A, which did not hand it over in time"));
  platform::sync::Context ctx =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  {
    auto t = Async([&] { r = m_->Acquire(ctx, Token("t-B"), P(1), "B", "B", 30s); });
    time_.WaitForSleepers(1);
    // Cancelling ends the wait with the clock standing still, and the caller gets the ordinary
    // OWNED_ELSEWHERE refusal, not a separate cancellation error.
    ctx.Cancel();
  }
  EXPECT_TRUE(IsRefusal(ErrOf(r), "OWNED_ELSEWHERE",
                        "player is still owned by A, which did not hand it over in time"));
}

TEST_F(LeaseFixture, WatchExpectSendAndJoins) {
  ASSERT_OK(Acquire(P(1), "A"));
  Watching first = Watch("A");
  Watching second = Watch("A");
  first.Stop();  // replaced already: detaches nothing
  EXPECT_TRUE(m_->Expect(P(1), "B"));
  // False because A already holds the player; the next call is false because nobody holds P(2).
  // Neither queues an event, which the count of two below confirms.
  EXPECT_FALSE(m_->Expect(P(1), "A"));
  EXPECT_FALSE(m_->Expect(P(2), "B"));
  pb::LeaseEvent prepare;
  prepare.set_kind(pb::LeaseEvent::KIND_PREPARE);
  prepare.set_player(P(1).String());
  prepare.set_transaction_id("tx");
  EXPECT_TRUE(m_->Send("A", prepare));
  EXPECT_FALSE(m_->Send("nobody", prepare));
  EXPECT_TRUE(Drain(*first.Queue).empty());
  std::vector<Event> ev = Drain(*second.Queue);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, pb::LeaseEvent::KIND_SWITCH_EXPECTED);
  EXPECT_EQ(ev[0].requested_by, "B");
  EXPECT_EQ(ev[1].kind, pb::LeaseEvent::KIND_PREPARE);
  ASSERT_NE(ev[1].message, nullptr);
  EXPECT_EQ(ev[1].message->transaction_id(), "tx");
  // A full queue drops events without blocking.
  for (size_t i = 0; i < kEventQueue + 5; i++) m_->Expect(P(1), "B");
  EXPECT_EQ(second.Queue->Size(), kEventQueue);
  second.Stop();
  // A still holds the player, but with its stream detached there is nowhere to deliver the event.
  EXPECT_FALSE(m_->Expect(P(1), "B"));

  ASSERT_OK(m_->ConfirmsJoins(Token("t-A"), "A", "A"));
  EXPECT_EQ(m_->Joined(Token("t-A"), P(1), "A", 2), false);
  EXPECT_EQ(m_->Joined(Token("t-A"), P(1), "A", 1), true);
  time_.Advance(2s);
  EXPECT_EQ(m_->Joined(Token("t-A"), P(1), "A", 1), true);  // the first confirmation counts
  std::optional<OwnerInfo> o = m_->OwnerOf(P(1));
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->ConfirmsJoin);
  EXPECT_TRUE(o->Joined);
  // Measured from the first confirmation. Had the second call, made at 2 s, replaced it, this
  // would be 0.
  EXPECT_EQ(o->JoinedFor, 2s);
}

TEST_F(LeaseFixture, HolderIdsBelongToTheirFirstToken) {
  ASSERT_OK(Acquire(P(1), "A"));  // token t-A
  const Caller other = Token("t-B");
  const std::string msg = "holder \"A\" belongs to another token";
  auto ctx = platform::sync::Context::Background();
  EXPECT_TRUE(
      IsRefusal(ErrOf(m_->Acquire(ctx, other, P(1), "A", "A", 0s)), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(
      IsRefusal(ErrOf(m_->TakeBack(ctx, other, P(1), "A", "A", 0s)), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(IsRefusal(ErrOf(m_->Release(other, P(1), "A", 1)), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(IsRefusal(ErrOf(m_->Renew(other, "A")), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(IsRefusal(ErrOf(m_->Watch(other, "A", "A")), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(IsRefusal(m_->ConfirmsJoins(other, "A", "A"), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(IsRefusal(ErrOf(m_->Joined(other, P(1), "A", 1)), "PERMISSION_DENIED", msg));
  EXPECT_TRUE(IsRefusal(m_->CheckHolder(other, "A"), "PERMISSION_DENIED", msg));
  auto refused = dberr::As(m_->CheckHolder(other, "A"));
  EXPECT_EQ(refused->kind, dberr::Kind::PermissionDenied);
  EXPECT_TRUE(m_->Owner(P(1)).IsOwned);
  // An admin acts for any holder without binding it.
  EXPECT_OK(m_->CheckHolder(Caller::Server(), "A"));
  EXPECT_OK(m_->CheckHolder(Caller::Server(), "fresh"));
  // Succeeds only because the admin's call just before left "fresh" unbound; this call then binds
  // it to t-B.
  EXPECT_OK(m_->CheckHolder(other, "fresh"));

  // After a restart stored holders are unbound until their first call.
  Restart();
  // The first caller after the restart claims the stored holder, even with a token that was
  // refused before, and the earlier token t-A is now the one shut out.
  EXPECT_OK(m_->Renew(other, "A"));
  EXPECT_TRUE(IsRefusal(ErrOf(Renew("A")), "PERMISSION_DENIED", msg));
}

TEST_F(LeaseFixture, RestartKeepsEpochsAboveTheCeilingAndHoldersLiveForOneTTL) {
  ASSERT_OK(Acquire(P(1), "A"));
  ASSERT_OK(Acquire(P(2), "B"));
  ASSERT_EQ(Release(P(2), "B", 2), true);
  auto stored_ceiling = [&] {
    auto v = db_->Get(keys::Meta(kCeilingName));
    EXPECT_OK(v);
    return keys::Uint64At(**v, 0);
  };
  EXPECT_EQ(stored_ceiling(), kReserveBlock);
  time_.Advance(9s);
  Restart();
  // Each load reserves a further block: the ceiling goes from 1048576 to 2097152, although only
  // epochs 1 and 2 of the first block were handed out.
  EXPECT_EQ(stored_ceiling(), 2 * kReserveBlock);
  // A's lease came back with one fresh ttl, although its own expiry had nearly passed.
  time_.Advance(9s);
  Owned o = m_->Owner(P(1));
  EXPECT_TRUE(o.IsOwned);
  EXPECT_EQ(o.HolderName, "A");
  EXPECT_EQ(o.Epoch, 1u);
  Result<uint64_t> e = Acquire(P(3), "C");
  ASSERT_OK(e);
  // The rest of the first block is skipped, making the next epoch 1048577, so nothing handed out
  // before the restart can come up again.
  EXPECT_EQ(*e, kReserveBlock + 1);
  time_.Advance(1s);
  EXPECT_FALSE(m_->Owner(P(1)).IsOwned);

  // The stored record, read by protoc from its schema.
  auto v = db_->Get(keys::Lease(P(3).View()));
  ASSERT_OK(v);
  // The test needs KORVANE_SOURCE_DIR set in its environment, since protoc reads the schema from
  // the source tree.
  const std::string src = std::getenv("KORVANE_SOURCE_DIR");
  std::string in = dir_.Join("lease.in"), out = dir_.Join("lease.out");
  {
    std::ofstream f(in, std::ios::binary);
    // The stored value has one byte in front of the encoded message; protoc gets only what follows
    // it.
    f << (*v)->substr(1);
  }
  std::string cmd = std::string(KORVANE_PROTOC) + " -I '" + src +
                    "/internal/storage/storagepb' -I '" + src +
                    "/proto' --decode=korvane.storage.v1.StoredLease storage.proto < '" + in +
                    "' > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  EXPECT_NE(ss.str().find("epoch: " + std::to_string(kReserveBlock + 1)), std::string::npos)
      << ss.str();
  EXPECT_NE(ss.str().find("holder_id: \"C\""), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("acquired_at_ms: "), std::string::npos) << ss.str();
}

TEST_F(LeaseFixture, LoadRefusesDamage) {
  struct Case {
    std::string key, value, msg;
  };
  // One byte short of a 16-byte player UUID, so the key matches the lease prefix but names no
  // player.
  const std::string short_key = keys::LeasePrefix() + std::string(15, 'p');
  // The two counters are 8 bytes long, so 7 and 9 bytes are both refused. An empty msg means that
  // only the start of the error is compared, as the rest comes from the decoder.
  const Case cases[] = {
      {short_key, "\x01", "lease: corrupt key " + platform::text::Hex(short_key)},
      {keys::Lease(P(1).View()), "\x01\xff", ""},
      {keys::Meta(kFloorName), "1234567", "lease: corrupt lease/floor 31323334353637"},
      {keys::Meta(kCeilingName), "123456789", "lease: corrupt lease/ceiling 313233343536373839"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Restart();
    storage::Batch b = db_->NewBatch();
    b.Set(c.key, c.value);
    ASSERT_OK(b.Commit());
    // The fixture's manager goes first, so that the one loaded here is alone on the store.
    // Restart() at the top of the next round brings it back.
    m_.reset();
    Result<std::unique_ptr<Manager>> m = Manager::Load(db_.get(), Options{});
    ASSERT_FALSE(m);
    if (!c.msg.empty()) {
      EXPECT_EQ(m.error().Message(), c.msg);
    } else {
      EXPECT_EQ(m.error().Message().rfind("lease: " + platform::text::Hex(c.key) + ": ", 0), 0u)
          << m.error().Message();
    }
    // The damaged key has to be removed, or the next round's Restart() would fail on it.
    b = db_->NewBatch();
    b.Delete(c.key);
    ASSERT_OK(b.Commit());
  }
}

// Counters or records at the top of the epoch space (only damage puts them there) must not wrap
// into epochs handed out before: the manager refuses to load, and a restore refuses to reset.
TEST_F(LeaseFixture, EpochsNeverWrapAtTheTopOfTheirSpace) {
  // This is 2^64 - 4. Adding a block of 2^20 would wrap round to 1048572, and adding the restore
  // gap of 2^32 to 4294967292, both far below epochs already in use.
  const uint64_t top = std::numeric_limits<uint64_t>::max() - 3;
  std::string v;
  keys::PutUint64(v, top);
  spb::StoredLease rec;
  rec.set_epoch(top);
  Result<std::string> lease_value = storage::Encode(rec);
  ASSERT_OK(lease_value);
  struct Case {
    std::string key, value;
  };
  // The same value is tried as ceiling, as floor and as the epoch of a stored lease, because each
  // of the three has to hold new epochs above itself.
  for (const Case& c : {Case{keys::Meta(kCeilingName), v}, Case{keys::Meta(kFloorName), v},
                        Case{keys::Lease(P(7).View()), *lease_value}}) {
    SCOPED_TRACE(c.key);
    Restart();
    m_.reset();
    storage::Batch b = db_->NewBatch();
    b.Set(c.key, c.value);
    ASSERT_OK(b.Commit());
    Result<std::unique_ptr<Manager>> m = Manager::Load(db_.get(), Options{});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "lease: reserve epochs: the epoch space is used up");
    Result<uint64_t> n = AfterRestore(db_.get());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "lease: reset after restore: the epoch space is used up");
    // Both refusals must come before anything is written: the stored bytes are still exactly those
    // put in.
    auto kept = db_->Get(c.key);
    ASSERT_OK(kept);
    EXPECT_EQ(**kept, c.value);
    b = db_->NewBatch();
    b.Delete(c.key);
    ASSERT_OK(b.Commit());
  }
}

}  // namespace
}  // namespace korvane::lease
