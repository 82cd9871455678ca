/*
 * Grants each player to one holder at a time under an epoch that rises with every new grant, and
 * stores each grant and release so that it outlives a restart. Load rebuilds the maps from the
 * store; Acquire and TakeBack then repeat TryAcquire, sleeping on the player's change signal
 * between tries, while a release or a grant fires that signal. Grants and releases take the
 * player's stripe exclusively, then mu_, and let go of mu_ around the lease's commit, so memory
 * changes after the store has accepted the record. Methods ending in Locked expect mu_ to be held.
 * Renewals, watches, waiters and token bindings live in memory alone.
 */
#include "internal/lease/manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/lease/internal.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/storagepb/storage.pb.h"
#include "platform/defer/defer.h"
#include "platform/text/text.h"

namespace korvane::lease {

using dberr::Kind;
using platform::Unexpected;
using platform::sync::Context;
using platform::text::Hex;
using platform::text::Quote;
namespace logging = platform::logging;
namespace spb = ::korvane::storage::v1;

namespace {

int64_t UnixMillis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- Player, events

Player Player::From(std::string_view uuid) {
  // Input longer than the array is cut; shorter input leaves the remaining bytes as Player's
  // constructor set them.
  Player p;
  std::copy_n(uuid.data(), std::min(uuid.size(), p.b.size()), p.b.begin());
  return p;
}

std::string Player::Hex() const { return platform::text::Hex(View()); }

size_t PlayerHash::operator()(const Player& p) const {
  // memcpy reads the halves without alignment demands. Multiplying one half before the XOR keeps a
  // player with two equal halves from always hashing to 0.
  uint64_t a, c;
  std::memcpy(&a, p.b.data(), 8);
  std::memcpy(&c, p.b.data() + 8, 8);
  // UUIDs are random already; mixing the halves is enough.
  return static_cast<size_t>((a ^ (c * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL);
}

// Never waits for room: a full queue refuses the event and returns false. The manager calls this
// under mu_, so blocking here would stall every other lease call.
bool EventQueue::Offer(Event e) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::TryReceive() {
  std::lock_guard<std::mutex> l(mu_);
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// Returns the next event, or nothing once ctx is done. The callback notifies while holding mu_, so
// a cancellation can't slip in between the ctx.Done() check and the wait and leave the reader
// asleep.
std::optional<Event> EventQueue::Receive(const Context& ctx) {
  uint64_t id = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::optional<Event> out;
  {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<platform::sync::Clock::time_point> deadline = ctx.Deadline();
    for (;;) {
      // The queue is checked before ctx, so an event already queued is still delivered after a
      // cancellation.
      if (!q_.empty()) {
        out = std::move(q_.front());
        q_.pop_front();
        break;
      }
      if (ctx.Done()) break;
      if (deadline) {
        cv_.wait_until(l, *deadline);
      } else {
        cv_.wait(l);
      }
    }
  }
  // mu_ is released by now, so a callback that is just running can take it and finish.
  if (id != 0) ctx.StopAfterFunc(id);
  return out;
}

size_t EventQueue::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return q_.size();
}

// ---- construction and loading

Manager::Manager(storage::DB* db, Options opts)
    : db_(db),
      ttl_(opts.ttl.count() > 0 ? opts.ttl : kDefaultTTL),
      log_(std::move(opts.log)),
      now_(opts.now ? std::move(opts.now) : [] { return WallClock::now(); }),
      time_(opts.time != nullptr ? opts.time : platform::sync::TimeSource::Real()),
      stripes_(std::make_unique<Stripes>(&mu_)) {}

// Defined here because Stripes is complete only in this package's internal header, and a
// unique_ptr needs the complete type to destroy it.
Manager::~Manager() = default;

WallClock::time_point Manager::Now() const { return now_(); }

// Any unreadable counter or record, or a failed reservation, fails the whole load; no partly
// filled manager is returned.
Result<std::unique_ptr<Manager>> Manager::Load(storage::DB* db, Options opts) {
  std::unique_ptr<Manager> m(new Manager(db, std::move(opts)));
  Result<Counters> c = LoadCounters(db);
  if (!c) return Unexpected(c.error());
  std::unique_lock<platform::sync::Mutex> l(m->mu_);
  m->floor_ = c->floor;
  // The stored ceiling counts as used up, since epochs below it may have been handed out without a
  // record to show it. With floor 3, ceiling 1000 and highest record 990, the first new epoch is
  // 1001.
  m->last_ = std::max(c->floor, c->ceiling);
  const WallClock::time_point now = m->Now();
  Error err = ScanLeases(db, [&](const Player& p, const spb::StoredLease& rec) {
    m->last_ = std::max(m->last_, rec.epoch());
    State& s = m->leases_[p];
    s.epoch = rec.epoch();
    s.holder = rec.holder_id();
    s.holder_name = rec.holder_name();
    if (!s.holder.empty()) {
      // Every stored holder gets one full ttl to renew after a restart.
      s.expires = now + m->ttl_;
      // The recreated holder has no renewal yet, so until its first Renew the expiry set above is
      // what keeps the lease live.
      m->HolderLocked(s.holder, s.holder_name).players.insert(p);
    }
    return Error();
  });
  if (err) return Unexpected(err);
  // A record may lie above the stored ceiling; the next block has to start after the highest
  // number seen.
  m->ceiling_ = m->last_;
  if (Error err = m->ReserveLocked(); err) return Unexpected(err);
  return m;
}

// ---- small shared steps

Manager::State& Manager::StateLocked(const Player& player) {
  // Creates the entry if the player is unknown, starting at the floor epoch; FindLocked is the
  // lookup that adds nothing.
  auto [it, inserted] = leases_.try_emplace(player);
  if (inserted) it->second.epoch = floor_;
  return it->second;
}

Manager::State* Manager::FindLocked(const Player& player) {
  auto it = leases_.find(player);
  return it == leases_.end() ? nullptr : &it->second;
}

Manager::Holder& Manager::HolderLocked(std::string_view id, std::string_view name) {
  auto it = holders_.find(std::string(id));
  if (it == holders_.end()) {
    it = holders_.emplace(std::string(id), Holder{}).first;
    it->second.id = std::string(id);
  }
  // An empty name leaves the known one in place.
  if (!name.empty()) it->second.name = std::string(name);
  return it->second;
}

Manager::Holder* Manager::FindHolderLocked(std::string_view id) {
  auto it = holders_.find(std::string(id));
  return it == holders_.end() ? nullptr : &it->second;
}

// Ties a holder id to the first token that uses it and refuses other tokens from then on. With
// bind false, an unbound id is tied only if the holder is already known: after a restart, the
// first token to renew a loaded holder claims it, while an unknown id passes without leaving an
// entry. Admin callers pass and bind nothing.
Error Manager::BindLocked(const Caller& caller, std::string_view id, bool bind) {
  if (caller.admin) return Error();
  auto it = tokens_.find(std::string(id));
  if (it == tokens_.end()) {
    if (bind || FindHolderLocked(id) != nullptr) tokens_.emplace(std::string(id), caller.token_id);
    return Error();
  }
  if (it->second == caller.token_id) return Error();
  std::string q = Quote(id);
  return dberr::New(Kind::PermissionDenied, "PERMISSION_DENIED",
                    "holder %s belongs to another token", q.c_str());
}

Error Manager::CheckHolder(const Caller& caller, std::string_view holder_id) {
  platform::sync::MutexLock l(mu_);
  return BindLocked(caller, holder_id, true);
}

// The later of the lease's own expiry and the holder's last renewal counts, so one Renew extends
// all of a holder's leases without touching them. With a ttl of 10 s, a lease acquired at 0 s and
// a Renew at 6 s give 16 s.
WallClock::time_point Manager::ExpiresLocked(const State& s) {
  Holder* h = FindHolderLocked(s.holder);
  if (h == nullptr) return s.expires;
  return std::max(s.expires, h->until);
}

// The expiry instant itself is no longer live.
bool Manager::LiveLocked(const State& s, WallClock::time_point t) {
  return !s.holder.empty() && t < ExpiresLocked(s);
}

// A fired signal stays fired, so it must be replaced, or later waiters would wake at once and
// spin. Earlier waiters keep the old one alive through their shared pointer.
void Manager::NotifyLocked(State& s) {
  s.changed->Fire();
  s.changed = std::make_shared<Signal>();
}

// False means no watch is open or its queue is full. Handover requests and losses are also
// recorded in the Holder, so Renew still reports them when the event is dropped.
bool Manager::SendLocked(Holder& h, Event e) {
  if (h.events == nullptr) return false;
  return h.events->Offer(std::move(e));
}

// Clearing the flag stops the cleanup in AcquireAs from lowering the count a second time.
void Manager::GrantedLocked(State& s, bool& registered) {
  if (!registered) return;
  s.waiting--;
  registered = false;
}

// Stores a higher ceiling before any epoch under it is used, so a crash can skip numbers but not
// repeat them.
Error Manager::ReserveLocked() {
  // Only damaged counters or records come this close; wrapping would hand out old epochs again.
  if (ceiling_ > std::numeric_limits<uint64_t>::max() - kReserveBlock) {
    return platform::errors::New("lease: reserve epochs: the epoch space is used up");
  }
  const uint64_t next = ceiling_ + kReserveBlock;
  storage::Batch b = db_->NewBatch();
  std::string v;
  keys::PutUint64(v, next);
  b.Set(keys::Meta(kCeilingName), v);
  if (Error err = b.Commit(); err) return platform::errors::Wrap(err, "lease: reserve epochs");
  // Raised only after the commit; after a failure the next call tries the same block again.
  ceiling_ = next;
  return Error();
}

// Epochs up to and including ceiling_ may be used: with both at 1000, a new block is reserved
// first and 1001 is returned. If storing the lease then fails, the number is skipped, not reused.
Result<uint64_t> Manager::NextEpochLocked() {
  if (last_ >= ceiling_) {
    if (Error err = ReserveLocked(); err) return Unexpected(err);
  }
  return ++last_;
}

// Call with l locked and the player's stripe held exclusively; l is locked again on every return.
// Calls that take mu_ alone, such as Renew or Owner, can run during the commit and still see the
// old state, so callers look up the Holder afterwards rather than before.
Error Manager::PersistUnlocked(std::unique_lock<platform::sync::Mutex>& l, const Player& player,
                               uint64_t epoch, std::string_view holder_id,
                               std::string_view holder_name, int64_t acquired_ms) {
  spb::StoredLease rec;
  rec.set_epoch(epoch);
  rec.set_holder_id(std::string(holder_id));
  rec.set_holder_name(std::string(holder_name));
  rec.set_acquired_at_ms(acquired_ms);
  Result<std::string> v = storage::Encode(rec);
  if (!v) return platform::errors::Wrap(v.error(), "lease: store");
  // The stripe, held exclusively, keeps the player's state ours while mu_ is released.
  l.unlock();
  storage::Batch b = db_->NewBatch();
  b.Set(keys::Lease(player.View()), *v);
  Error err = b.Commit();
  l.lock();
  if (err) return platform::errors::Wrap(err, "lease: store");
  return Error();
}

// ---- acquiring

Result<uint64_t> Manager::Acquire(const Context& ctx, const Caller& caller, const Player& player,
                                  std::string_view holder_id, std::string_view holder_name,
                                  std::chrono::nanoseconds wait) {
  return AcquireAs(ctx, caller, player, holder_id, holder_name, wait, false);
}

// Unlike Acquire, this neither asks the current holder for a handover nor registers as waiting,
// and it yields to acquirers that did.
Result<uint64_t> Manager::TakeBack(const Context& ctx, const Caller& caller, const Player& player,
                                   std::string_view holder_id, std::string_view holder_name,
                                   std::chrono::nanoseconds wait) {
  return AcquireAs(ctx, caller, player, holder_id, holder_name, wait, true);
}

Result<uint64_t> Manager::AcquireAs(const Context& ctx, const Caller& caller, const Player& player,
                                    std::string_view holder_id, std::string_view holder_name,
                                    std::chrono::nanoseconds wait, bool take_back) {
  using platform::sync::Clock;
  if (holder_id.empty()) {
    return Unexpected(
        dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "holder id is required"));
  }
  // A negative wait becomes 0, which still gets one full try.
  wait = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0), kMaxWait);
  Clock::time_point deadline = time_->Now() + wait;
  if (std::optional<Clock::time_point> d = ctx.Deadline(); d) {
    // The context's deadline is on the steady clock; the waits are on time_.
    deadline = std::min(deadline, time_->Now() + (*d - Clock::now()));
  }
  // Lives across tries, so a call is counted as waiting once however often it wakes. The cleanup
  // covers every exit without a grant.
  bool registered = false;
  platform::Defer cleanup([&] {
    if (registered) StopWaiting(player);
  });
  for (;;) {
    Attempt a = TryAcquire(caller, player, holder_id, holder_name, take_back, registered);
    if (a.err) return Unexpected(a.err);
    if (a.done) return a.epoch;
    // An empty report comes from a take-back held up by waiting acquirers rather than by a live
    // holder.
    auto owned_elsewhere = [&] {
      if (take_back && a.report.empty()) {
        return dberr::New(Kind::FailedPrecondition, "OWNED_ELSEWHERE",
                          "another server is waiting for this player");
      }
      return dberr::New(Kind::FailedPrecondition, "OWNED_ELSEWHERE",
                        "player is still owned by %s, which did not hand it over in time",
                        a.report.c_str());
    };
    Clock::time_point now = time_->Now();
    if (ctx.Done() || now >= deadline) return Unexpected(owned_elsewhere());
    // a.until is wall time while the sleep runs on time_, so the remaining span is carried over.
    // The extra millisecond makes up for rounding and lands past the expiry: 2500 ms left gives a
    // wake after 2501 ms.
    Clock::time_point wake = now + std::chrono::duration_cast<Clock::duration>(a.until - Now()) +
                             std::chrono::milliseconds(1);
    std::stop_source woken;
    // If the signal fired after TryAcquire let go of mu_, the callback runs right here, so that
    // change isn't missed.
    std::stop_callback on_change(a.changed->Token(), [&] { woken.request_stop(); });
    uint64_t cancel = ctx.AfterFunc([&] { woken.request_stop(); });
    (void)time_->SleepUntil(woken.get_token(), std::min(wake, deadline));
    if (cancel != 0) ctx.StopAfterFunc(cancel);
    // A change or the holder's expiry tries again; the deadline or a cancellation ends it.
    if (ctx.Done() || (!woken.stop_requested() && time_->Now() >= deadline)) {
      return Unexpected(owned_elsewhere());
    }
  }
}

// Makes one try and never sleeps for the lease; a Wait result carries the signal and the time
// worth waiting for. The signal is picked up under mu_ together with the state it belongs to.
Manager::Attempt Manager::TryAcquire(const Caller& caller, const Player& player,
                                     std::string_view id, std::string_view name, bool take_back,
                                     bool& registered) {
  StripeLock stripe(*stripes_, player.Stripe(), true);
  std::unique_lock<platform::sync::Mutex> l(mu_);
  if (Error err = BindLocked(caller, id, true); err) return Attempt::Failed(err);
  State& s = StateLocked(player);
  WallClock::time_point now = Now();
  bool live = LiveLocked(s, now);
  // An id that already holds the lease keeps its epoch, even past expiry if nobody took it over,
  // and nothing is written to the store.
  if (s.holder == id) {
    // The holder taking back its own lease does not renew it: it waits like anyone else.
    if (take_back) return Attempt::Wait(s.changed, now + kMaxWait, s.holder_name);
    // No signal is fired here: waiters wake at the old expiry, find the lease live and sleep until
    // the new one.
    s.expires = now + ttl_;
    GrantedLocked(s, registered);
    return Attempt::Done(s.epoch);
  }
  if (take_back) {
    if (live) return Attempt::Wait(s.changed, ExpiresLocked(s), s.holder_name);
    // The lease is free or expired, but a registered acquirer goes first. Its grant or its
    // withdrawal fires the signal.
    if (s.waiting >= 1) return Attempt::Wait(s.changed, now + kMaxWait, "");
  } else if (live) {
    if (!registered) {
      s.waiting++;
      registered = true;
    }
    // One request per holding: later waiters only wait. The entry in h->handover lets Renew and a
    // newly opened Watch repeat the request.
    if (s.handover_by.empty()) {
      s.handover_by = std::string(name);
      if (Holder* h = FindHolderLocked(s.holder); h != nullptr) {
        h->handover[player] = std::string(name);
        SendLocked(
            *h, Event{pb::LeaseEvent::KIND_HANDOVER_REQUESTED, player, std::string(name), nullptr});
      }
    }
    return Attempt::Wait(s.changed, ExpiresLocked(s), s.holder_name);
  }

  Result<uint64_t> epoch = NextEpochLocked();
  if (!epoch) return Attempt::Failed(epoch.error());
  // Synced: an acquisition lost in a crash would hand the player back to the holder it was
  // taken from, whose writes under its older epoch would be accepted again.
  if (Error err = PersistUnlocked(l, player, *epoch, id, name, UnixMillis(now)); err) {
    // Memory still shows the state from before this try, and registered stays as it was, so
    // AcquireAs withdraws the waiting entry.
    return Attempt::Failed(err);
  }
  // A holder still named here had expired when this try checked it.
  if (!s.holder.empty()) {
    if (Holder* old = FindHolderLocked(s.holder); old != nullptr) {
      old->players.erase(player);
      old->handover.erase(player);
      // Kept until the old holder's next Renew, so it learns of the loss even without a watch.
      old->lost.push_back(player);
      SendLocked(*old, Event{pb::LeaseEvent::KIND_LOST, player, std::string(name), nullptr});
    }
    if (log_) {
      log_->Warn("lease taken over after expiry",
                 {logging::Str("player", player.Hex()), logging::Str("from", s.holder_name),
                  logging::Str("to", name), logging::Uint("epoch", *epoch)});
    }
  }
  s.epoch = *epoch;
  s.holder = std::string(id);
  s.holder_name = std::string(name);
  // The clock is read again because the commit took time; the new holder gets a full ttl from
  // here.
  s.expires = Now() + ttl_;
  // Clearing this lets the next waiter that wakes ask the new holder for a handover.
  s.handover_by.clear();
  s.joined_at = WallClock::time_point();
  HolderLocked(id, name).players.insert(player);
  GrantedLocked(s, registered);
  NotifyLocked(s);
  return Attempt::Done(*epoch);
}

// Withdraws a registered acquirer that gave up. The signal matters to take-backs, which may be
// sleeping until the count drops to zero.
void Manager::StopWaiting(const Player& player) {
  platform::sync::MutexLock l(mu_);
  State& s = StateLocked(player);
  s.waiting--;
  NotifyLocked(s);
}

// ---- releasing, renewing, watching

Result<bool> Manager::Release(const Caller& caller, const Player& player,
                              std::string_view holder_id, uint64_t epoch) {
  // Returns false unless holder and epoch both match the current holding. If a server held epoch
  // 7, lost it and now holds 9, a late release of 7 leaves 9 alone.
  StripeLock stripe(*stripes_, player.Stripe(), true);
  std::unique_lock<platform::sync::Mutex> l(mu_);
  if (Error err = BindLocked(caller, holder_id, false); err) return Unexpected(err);
  State* s = FindLocked(player);
  if (s == nullptr || s->holder.empty() || s->holder != holder_id || s->epoch != epoch) {
    return false;
  }
  // The record is kept with its epoch and an empty holder, so Load sees a free lease and the epoch
  // still counts. On a store error the lease stays held.
  if (Error err = PersistUnlocked(l, player, s->epoch, "", "", 0); err) {
    return Unexpected(err);
  }
  if (Holder* h = FindHolderLocked(holder_id); h != nullptr) {
    h->players.erase(player);
    h->handover.erase(player);
  }
  s->holder.clear();
  s->holder_name.clear();
  s->handover_by.clear();
  s->joined_at = WallClock::time_point();
  NotifyLocked(*s);
  return true;
}

Result<Renewed> Manager::Renew(const Caller& caller, std::string_view holder_id) {
  platform::sync::MutexLock l(mu_);
  Holder* h = FindHolderLocked(holder_id);
  // An unknown holder gets an empty answer, and no token is bound to its id.
  if (h == nullptr) return Renewed{};
  if (Error err = BindLocked(caller, holder_id, false); err) return Unexpected(err);
  // Also brings back leases that had expired but that nobody has taken over.
  h->until = Now() + ttl_;
  Renewed out;
  // Losses are reported once, by the swap. Handover requests are repeated at each Renew until the
  // lease is released or taken over.
  out.Lost.swap(h->lost);
  out.Handover.reserve(h->handover.size());
  for (const auto& [p, by] : h->handover) out.Handover.push_back(p);
  return out;
}

Result<Watching> Manager::Watch(const Caller& caller, std::string_view holder_id,
                                std::string_view holder_name) {
  platform::sync::MutexLock l(mu_);
  if (Error err = BindLocked(caller, holder_id, true); err) return Unexpected(err);
  Holder& h = HolderLocked(holder_id, holder_name);
  auto q = std::make_shared<EventQueue>();
  // A new watch replaces the previous one; the old queue stays readable but gets no further
  // events.
  h.events = q;
  const int gen = ++h.watch_generation;
  // Requests made before this watch opened are replayed, so a reconnecting holder sees them
  // without waiting for a Renew.
  for (const auto& [p, by] : h.handover) {
    q->Offer(Event{pb::LeaseEvent::KIND_HANDOVER_REQUESTED, p, by, nullptr});
  }
  std::string id(holder_id);
  // The returned function ends the watch, but only its own: closing watch 1 after watch 2 opened
  // finds generation 2 and leaves it running. It captures the manager's pointer, so it must not be
  // called after the manager is destroyed.
  return Watching{q, [this, id, gen] {
                    platform::sync::MutexLock l(mu_);
                    Holder* h = FindHolderLocked(id);
                    if (h != nullptr && h->watch_generation == gen) h->events = nullptr;
                  }};
}

Error Manager::ConfirmsJoins(const Caller& caller, std::string_view holder_id,
                             std::string_view holder_name) {
  platform::sync::MutexLock l(mu_);
  if (Error err = BindLocked(caller, holder_id, true); err) return err;
  // Kept in memory only, so after a restart it reads false until the holder calls again.
  HolderLocked(holder_id, holder_name).confirms_joins = true;
  return Error();
}

Result<bool> Manager::Joined(const Caller& caller, const Player& player, std::string_view holder_id,
                             uint64_t epoch) {
  platform::sync::MutexLock l(mu_);
  if (Error err = BindLocked(caller, holder_id, false); err) return Unexpected(err);
  State* s = FindLocked(player);
  if (s == nullptr || s->holder != holder_id || s->epoch != epoch || !LiveLocked(*s, Now())) {
    return false;
  }
  // The first confirmation sets the time; repeats return true without moving it. A new grant or a
  // release resets it to zero.
  if (s->joined_at == WallClock::time_point()) s->joined_at = Now();
  return true;
}

// ---- queries

std::optional<OwnerInfo> Manager::OwnerOf(const Player& player) {
  platform::sync::MutexLock l(mu_);
  // One reading serves both the liveness check and JoinedFor, so the two can't disagree.
  WallClock::time_point now = Now();
  State* s = FindLocked(player);
  if (s == nullptr || !LiveLocked(*s, now)) return std::nullopt;
  OwnerInfo o;
  o.HolderID = s->holder;
  o.HolderName = s->holder_name;
  if (Holder* h = FindHolderLocked(s->holder); h != nullptr) o.ConfirmsJoin = h->confirms_joins;
  o.Joined = s->joined_at != WallClock::time_point();
  if (o.Joined) o.JoinedFor = now - s->joined_at;
  return o;
}

Owned Manager::Owner(const Player& player) {
  platform::sync::MutexLock l(mu_);
  State* s = FindLocked(player);
  // An expired lease reads as unowned, although its state names the old holder until someone takes
  // it.
  if (s == nullptr || !LiveLocked(*s, Now())) return Owned{};
  return Owned{s->holder, s->holder_name, s->epoch, true};
}

int Manager::Online() {
  platform::sync::MutexLock l(mu_);
  WallClock::time_point now = Now();
  int n = 0;
  for (const auto& [id, h] : holders_) {
    for (const Player& p : h.players) {
      State* s = FindLocked(p);
      // The holder comparison keeps a player from being counted under anyone but the current
      // holder.
      if (s != nullptr && s->holder == id && LiveLocked(*s, now)) n++;
    }
  }
  return n;
}

// Counts holders with an open watch or an unexpired Renew. One that has merely acquired a lease,
// or was loaded from the store, is not counted yet.
int Manager::Servers() {
  platform::sync::MutexLock l(mu_);
  WallClock::time_point now = Now();
  int n = 0;
  for (const auto& [id, h] : holders_) {
    if (h.events != nullptr || h.until > now) n++;
  }
  return n;
}

bool Manager::Expect(const Player& player, std::string_view target) {
  platform::sync::MutexLock l(mu_);
  State* s = FindLocked(player);
  if (s == nullptr || !LiveLocked(*s, Now())) return false;
  // Switching to the server that already has the player is no switch. An empty target passes and
  // is sent as it is.
  if (!target.empty() && target == s->holder_name) return false;
  Holder* h = FindHolderLocked(s->holder);
  if (h == nullptr) return false;
  // True means the event was queued, not that the holder has acted on it.
  return SendLocked(
      *h, Event{pb::LeaseEvent::KIND_SWITCH_EXPECTED, player, std::string(target), nullptr});
}

bool Manager::Send(std::string_view holder_id, const pb::LeaseEvent& message) {
  // Copied before mu_ is taken, so a large message doesn't lengthen the time the lock is held.
  auto msg = std::make_shared<const pb::LeaseEvent>(message);
  platform::sync::MutexLock l(mu_);
  Holder* h = FindHolderLocked(holder_id);
  if (h == nullptr) return false;
  return SendLocked(*h, Event{message.kind(), Player::From(message.player()), "", std::move(msg)});
}

}  // namespace korvane::lease
