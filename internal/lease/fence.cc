// The write guards: a player write's epoch is judged against the player's lease under the
// player's stripe, which stays held while the write runs, so no acquisition, release or
// takeover can slip in between the judgement and the commit.
#include <algorithm>
#include <limits>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/lease/internal.h"
#include "internal/storage/codec/codec.h"
#include "platform/text/text.h"

namespace korvane::lease {

using dberr::Kind;
using platform::Unexpected;
using platform::text::Hex;
namespace logging = platform::logging;

namespace {

// The owner of a player's lease, copied under the manager's mutex.
struct OwnerSnapshot {
  // The defaults describe a player without a state; an empty id, not a zero epoch, is what marks a
  // lease as free.
  uint64_t epoch = 0;
  std::string id;
  std::string name;
};

// Epoch 0 marks a write made without a lease, which passes only while nobody holds the player. Any
// other epoch must equal the current holder's. On a free lease even the stored epoch is refused:
// after a release at epoch 5, a write with 5 is stale.
Error CheckEpoch(uint64_t write_epoch, const OwnerSnapshot& o) {
  auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  if (!o.id.empty()) {
    if (write_epoch == 0) {
      return dberr::New(Kind::FailedPrecondition, "PLAYER_ONLINE",
                        "this player is online on %s, which owns their data until they leave; "
                        "try again after that",
                        o.name.c_str());
    }
    if (write_epoch != o.epoch) {
      return dberr::New(Kind::FailedPrecondition, "STALE_EPOCH",
                        "write rejected: %s owns this player now (epoch %llu, write had %llu)",
                        o.name.c_str(), ull(o.epoch), ull(write_epoch));
    }
    return Error();
  }
  if (write_epoch == 0) return Error();
  return dberr::New(Kind::FailedPrecondition, "STALE_EPOCH",
                    "write rejected: the lease for epoch %llu was released", ull(write_epoch));
}

}  // namespace

// ---- stripes

int& Manager::Stripes::Top() {
  // The highest stripe this thread holds, or -1. It is one variable per thread, shared by all
  // Stripes objects, so the order check spans them too.
  thread_local int top = -1;
  return top;
}

// Stripes are taken in strictly ascending order, so two threads cannot each wait for a stripe the
// other holds. A thread holding stripe 5 panics on 5 as well as on 3. The guards take the
// manager's mutex while holding a stripe, so taking a stripe under the mutex would reverse that
// order and could deadlock.
void Manager::Stripes::Lock(int s, bool exclusive) {
  if (mu_->HeldByCaller()) platform::Panicf("lease: stripe %d taken under the manager's mutex", s);
  if (s <= Top()) platform::Panicf("lease: stripe %d taken after stripe %d", s, Top());
  // The attempt without waiting comes first so that blocked_ counts only threads that did not get
  // the stripe at once.
  if (exclusive ? !locks_[s].try_lock() : !locks_[s].try_lock_shared()) {
    blocked_.fetch_add(1);
    if (exclusive) {
      locks_[s].lock();
    } else {
      locks_[s].lock_shared();
    }
    blocked_.fetch_sub(1);
  }
  Top() = s;
}

// Leaves Top() as it is; the lock objects put back the value from before they locked, since only
// they know it.
void Manager::Stripes::Unlock(int s, bool exclusive) {
  if (exclusive) {
    locks_[s].unlock();
  } else {
    locks_[s].unlock_shared();
  }
}

int Manager::StripeWaitersForTesting() const { return stripes_->Blocked(); }

// Top() is saved before Lock raises it. Because the destructor restores that value, nested stripe
// locks must end in the reverse order of their creation.
Manager::StripeLock::StripeLock(Stripes& s, int stripe, bool exclusive)
    : s_(s), stripe_(stripe), exclusive_(exclusive), prev_top_(Stripes::Top()) {
  s_.Lock(stripe_, exclusive_);
}

Manager::StripeLock::~StripeLock() {
  s_.Unlock(stripe_, exclusive_);
  Stripes::Top() = prev_top_;
}

// The shared lock is given up before the exclusive one is taken, so leases may change in between
// and whatever was judged earlier must be judged again. Top() has to drop first, or Lock would
// panic on the very stripe just released.
void Manager::StripeLock::Upgrade() {
  s_.Unlock(stripe_, exclusive_);
  Stripes::Top() = prev_top_;
  exclusive_ = true;
  s_.Lock(stripe_, true);
}

// The stripes must come sorted and without duplicates, or Lock panics on the first one out of
// order.
Manager::StripeSet::StripeSet(Stripes& s, std::vector<int> stripes, bool exclusive)
    : s_(s), stripes_(std::move(stripes)), exclusive_(exclusive), prev_top_(Stripes::Top()) {
  LockAll();
}

Manager::StripeSet::~StripeSet() { UnlockAll(); }

void Manager::StripeSet::LockAll() {
  for (int st : stripes_) s_.Lock(st, exclusive_);
}

void Manager::StripeSet::UnlockAll() {
  for (int st : stripes_) s_.Unlock(st, exclusive_);
  Stripes::Top() = prev_top_;
}

// The whole set is released before any stripe is retaken: keeping the higher ones while waiting
// for a lower one would break the ascending order.
void Manager::StripeSet::Upgrade() {
  UnlockAll();
  exclusive_ = true;
  LockAll();
}

// ---- freeing expired leases

Result<Manager::State*> Manager::FreeExpiredLocked(std::unique_lock<platform::sync::Mutex>& l,
                                                   const Player& player, WallClock::time_point t) {
  // Yields null for a player without a state, and the state unchanged if it is free or still live.
  // A lease is expired from the very instant of its expiry: t equal to it frees the lease.
  State* s = FindLocked(player);
  if (s == nullptr || s->holder.empty() || t < ExpiresLocked(*s)) return s;
  // Freeing takes a fresh epoch of its own. If that or the write to storage fails, the error
  // returns before the lease's fields in memory are touched.
  Result<uint64_t> epoch = NextEpochLocked();
  if (!epoch) return Unexpected(epoch.error());
  // Synced like an acquisition: a lost free would revive the holder that was told it lost the
  // player.
  if (Error err = PersistUnlocked(l, player, *epoch, "", "", 0); err) {
    return Unexpected(err);
  }
  // The holder's entry may be gone; the lease is then freed all the same, with nobody to tell.
  if (Holder* old = FindHolderLocked(s->holder); old != nullptr) {
    old->players.erase(player);
    old->handover.erase(player);
    old->lost.push_back(player);
    SendLocked(*old, Event{pb::LeaseEvent::KIND_LOST, player, "", nullptr});
  }
  // Logged ahead of the clearing below, because the line names the old holder.
  if (log_) {
    log_->Warn("lease expired without renewal; the player is free again",
               {logging::Str("player", player.Hex()), logging::Str("holder", s->holder_name),
                logging::Uint("epoch", *epoch)});
  }
  s->epoch = *epoch;
  s->holder.clear();
  s->holder_name.clear();
  s->handover_by.clear();
  s->joined_at = WallClock::time_point();
  NotifyLocked(*s);
  return s;
}

// Finds the state a write is judged against. A free or live lease is returned as it is. An expired
// one must be freed first, which needs the stripe exclusively; with a shared stripe the answer is
// retry, and the caller upgrades and asks again.
Manager::WriteState Manager::WriteStateLocked(std::unique_lock<platform::sync::Mutex>& l,
                                              bool exclusive, WallClock::time_point t,
                                              const Player& player) {
  State* s = FindLocked(player);
  if (s == nullptr || s->holder.empty() || LiveLocked(*s, t)) return WriteState{s, false, {}};
  if (!exclusive) return WriteState{nullptr, true, {}};
  Result<State*> freed = FreeExpiredLocked(l, player, t);
  if (!freed) return WriteState{nullptr, false, freed.error()};
  return WriteState{*freed, false, {}};
}

// ---- guards

Error Manager::Guard(const Player& player, uint64_t epoch, const std::function<Error()>& fn) {
  StripeLock stripe(*stripes_, player.Stripe(), false);
  OwnerSnapshot owner;
  auto judge = [&](bool exclusive) {
    // The mutex covers only the judgement; the copied owner stays valid afterwards because the
    // stripe is still held.
    std::unique_lock<platform::sync::Mutex> l(mu_);
    WriteState ws = WriteStateLocked(l, exclusive, Now(), player);
    if (ws.state != nullptr)
      owner = OwnerSnapshot{ws.state->epoch, ws.state->holder, ws.state->holder_name};
    return ws;
  };
  WriteState ws = judge(false);
  if (ws.retry) {
    // The holder may have renewed or released while the stripe was let go, so the second judgement
    // reads the clock and the lease afresh.
    stripe.Upgrade();
    ws = judge(true);
  }
  if (ws.err) return ws.err;
  if (Error err = CheckEpoch(epoch, owner); err) return err;
  return fn();
}

// Judges each fence and hands the refusals to fn, which runs even if all are refused. An Index of
// 0 or more means that fence's expired lease could not be freed and fn did not run; otherwise
// Index is -1 and the error is fn's own.
Guarded Manager::GuardEach(std::span<const lease::Fence> fences,
                           const std::function<Error(std::span<const Error> slots)>& fn) {
  // Players may share stripes: 7, 3, 7 becomes 3, 7, as the lock order demands.
  std::vector<int> order;
  order.reserve(fences.size());
  for (const lease::Fence& f : fences) order.push_back(f.player.Stripe());
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  StripeSet stripes(*stripes_, std::move(order), false);
  std::vector<OwnerSnapshot> owners(fences.size());
  auto pass = [&](bool exclusive) -> Guarded {
    std::unique_lock<platform::sync::Mutex> l(mu_);
    WallClock::time_point now = Now();
    for (size_t i = 0; i < fences.size(); i++) {
      WriteState ws = WriteStateLocked(l, exclusive, now, fences[i].player);
      if (ws.err) return Guarded{static_cast<int>(i), ws.err};
      // -2 stays inside this method: the exclusive pass frees expired leases instead of asking for
      // a retry.
      if (ws.retry) return Guarded{-2, {}};
      // Overwritten even when there is no state, so nothing copied by a shared pass that broke off
      // midway survives into the second.
      owners[i] = ws.state != nullptr
                      ? OwnerSnapshot{ws.state->epoch, ws.state->holder, ws.state->holder_name}
                      : OwnerSnapshot{};
    }
    return Guarded{};
  };
  Guarded g = pass(false);
  if (g.Index == -2) {
    stripes.Upgrade();
    g = pass(true);
  }
  if (g.Index >= 0) return g;
  std::vector<Error> slots(fences.size());
  for (size_t i = 0; i < fences.size(); i++) slots[i] = CheckEpoch(fences[i].epoch, owners[i]);
  return Guarded{-1, fn(slots)};
}

// All or nothing: the first refused fence keeps fn from running, and its position becomes Index.
// GuardEach reports -1 for a refusal returned from the callback, so refused is kept apart to tell
// it from an error of fn.
Guarded Manager::GuardAll(std::span<const lease::Fence> fences, const std::function<Error()>& fn) {
  if (fences.empty()) return Guarded{-1, fn()};
  int refused = -1;
  Guarded g = GuardEach(fences, [&](std::span<const Error> slots) -> Error {
    for (size_t i = 0; i < slots.size(); i++) {
      if (slots[i]) {
        refused = static_cast<int>(i);
        return slots[i];
      }
    }
    return fn();
  });
  if (refused >= 0) g.Index = refused;
  return g;
}

// Exclusive from the start, so it waits for guarded writes under way on the stripe and can free an
// expired lease without an upgrade. The stripe stays held until fn returns.
Error Manager::Fence(const Player& player, const std::function<Error()>& fn) {
  StripeLock stripe(*stripes_, player.Stripe(), true);
  {
    std::unique_lock<platform::sync::Mutex> l(mu_);
    Result<State*> s = FreeExpiredLocked(l, player, Now());
    if (!s) return s.error();
    if (*s != nullptr && !(*s)->holder.empty()) {
      return dberr::New(Kind::FailedPrecondition, "PLAYER_ONLINE",
                        "this player is online on %s; they must leave first",
                        (*s)->holder_name.c_str());
    }
  }
  return fn();
}

// ---- stored counters and leases

Result<Counters> LoadCounters(storage::DB* db) {
  Counters c;
  // A counter that was never stored keeps its default; one of the wrong size is an error.
  for (auto [name, out] : {std::pair{kFloorName, &c.floor}, std::pair{kCeilingName, &c.ceiling}}) {
    Result<std::optional<std::string>> v = db->Get(keys::Meta(name));
    if (!v) return Unexpected(v.error());
    if (!*v) continue;
    if ((*v)->size() != 8) {
      std::string n(name), h = Hex(**v);
      return Unexpected(platform::errors::Newf("lease: corrupt %s %s", n.c_str(), h.c_str()));
    }
    *out = keys::Uint64At(**v, 0);
  }
  return c;
}

Error ScanLeases(storage::DB* db,
                 const std::function<Error(const Player&, const spb::StoredLease&)>& fn) {
  std::string start = keys::LeasePrefix();
  const std::string end = *keys::PrefixEnd(start);
  for (;;) {
    Result<std::vector<storage::KV>> page = db->Scan(start, end, kScanPage);
    if (!page) return page.error();
    for (const storage::KV& kv : *page) {
      // One leading byte, then the 16 bytes that make the player.
      if (kv.key.size() != 17) {
        std::string h = Hex(kv.key);
        return platform::errors::Newf("lease: corrupt key %s", h.c_str());
      }
      spb::StoredLease rec;
      if (Error err = storage::Decode(kv.value, rec); err) {
        return platform::errors::Wrap(err, "lease: " + Hex(kv.key));
      }
      if (Error err = fn(Player::From(std::string_view(kv.key).substr(1)), rec); err) return err;
    }
    // A short page is the last one. If the leases fill the final page exactly, one more scan
    // returns an empty page and ends the loop before back() is called.
    if (page->size() < static_cast<size_t>(kScanPage)) return Error();
    // The last key plus a zero byte is the smallest key above it, so the next page neither repeats
    // nor skips a lease.
    start = page->back().key;
    start.push_back('\0');
  }
}

// Frees every stored lease and lifts the epochs kRestoreGap above the highest one found in
// counters or leases; returns the number of leases. Only storage changes, so a Manager loaded
// earlier does not see it.
Result<uint64_t> AfterRestore(storage::DB* db) {
  Result<Counters> c = LoadCounters(db);
  if (!c) return Unexpected(c.error());
  uint64_t top = std::max(c->floor, c->ceiling);
  std::vector<Player> players;
  Error err = ScanLeases(db, [&](const Player& p, const spb::StoredLease& rec) {
    top = std::max(top, rec.epoch());
    players.push_back(p);
    return Error();
  });
  if (err) return Unexpected(err);
  // Subtracting from the maximum keeps the test itself from wrapping, and leaves room for a
  // reserve block above the new floor.
  if (top > std::numeric_limits<uint64_t>::max() - kRestoreGap - kReserveBlock) {
    return Unexpected(
        platform::errors::New("lease: reset after restore: the epoch space is used up"));
  }
  spb::StoredLease free;
  free.set_epoch(top + kRestoreGap);
  Result<std::string> v = storage::Encode(free);
  if (!v) return Unexpected(v.error());
  for (size_t i = 0; i < players.size(); i += kScanPage) {
    storage::Batch b = db->NewBatch();
    for (size_t j = i; j < std::min(players.size(), i + kScanPage); j++) {
      b.Set(keys::Lease(players[j].View()), *v);
    }
    if (Error err = b.Commit(); err) {
      return Unexpected(platform::errors::Wrap(err, "lease: reset after restore"));
    }
  }
  // If a run breaks off before this point, a repeat finds the raised epochs among the leases and
  // goes higher still, so epochs do not fall back.
  storage::Batch b = db->NewBatch();
  std::string floor;
  keys::PutUint64(floor, top + kRestoreGap);
  b.Set(keys::Meta(kFloorName), floor);
  if (Error err = b.Commit(); err) return Unexpected(err);
  return static_cast<uint64_t>(players.size());
}

}  // namespace korvane::lease
