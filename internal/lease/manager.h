// Player leases: which game server owns a player, with epochs that never repeat, handovers
// between servers, expiry of holders that stopped renewing, one event stream per holder, and
// the write guards that admit or refuse each player write by its epoch.
//
// A holder is a game server, named by a holder id and carrying a display name. Each holder id
// belongs to the access token that first uses it in this process; holder operations of any
// other token are refused (an admin caller may act for any holder). Holders rebuilt at start
// from stored leases belong to no token until their first call.
//
// Every lease change is persisted under the player's lease key, synced before it is
// acknowledged, so after a crash every acknowledged holder still holds and older epochs stay
// fenced out. Epochs come from a block reserved ahead in the store ("lease/ceiling", synced), so
// a restart never hands one out twice.
//
// Locks: 256 stripe locks (a player's by its UUID's last byte), writer-preferring, then one
// mutex over all in-memory state. Acquisition, release and Fence take the player's stripe
// exclusively; the write guards take their stripes shared unless an expired lease has to be
// freed, and hold them while the guarded write runs. Stripes are always taken in ascending
// order and never while the mutex is held. Waits for a handover hold no lock.
//
// Thread-safety: every member may be called from any number of threads at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/storage/db.h"
#include "korvane/v1/lease.pb.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::lease {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;
using WallClock = std::chrono::system_clock;

inline constexpr int kStripes = 256;
inline constexpr size_t kEventQueue = 1024;
inline constexpr std::chrono::seconds kMaxWait{30};
inline constexpr uint64_t kReserveBlock = uint64_t{1} << 20;
inline constexpr uint64_t kRestoreGap = uint64_t{1} << 32;
inline constexpr std::chrono::milliseconds kDefaultTTL{10000};

// A player's 16-byte UUID.
struct Player {
  std::array<uint8_t, 16> b{};

  // REQUIRES: uuid.size() == 16.
  static Player From(std::string_view uuid);
  std::string_view View() const { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
  std::string String() const { return std::string(View()); }
  // 32 lower-case hex digits.
  std::string Hex() const;
  int Stripe() const { return b[15]; }
  friend bool operator==(const Player&, const Player&) = default;
};

struct PlayerHash {
  size_t operator()(const Player& p) const;
};

// The player and epoch of one player write.
struct Fence {
  Player player;
  uint64_t epoch = 0;
};

// Who calls a holder operation: the access token's id, or an admin, who may act for any holder.
struct Caller {
  std::string token_id;
  bool admin = false;
  // The server itself: acts for any holder.
  static Caller Server() { return Caller{"", true}; }
};

// One event of a holder's stream. Events the manager makes itself carry no message; relayed
// events carry the whole message, delivered unchanged.
struct Event {
  pb::LeaseEvent::Kind kind = pb::LeaseEvent::KIND_UNSPECIFIED;
  Player player;
  std::string requested_by;
  std::shared_ptr<const pb::LeaseEvent> message;
};

// A bounded mailbox of events: offers never block (a full queue drops the event), receives wait.
// Never closed: a stream ends by its own context.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kEventQueue) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when the queue is full.
  bool Offer(Event e);
  // The next event, or nullopt once ctx is done.
  std::optional<Event> Receive(const platform::sync::Context& ctx);
  // The next event without waiting.
  std::optional<Event> TryReceive();
  size_t Size();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};
using EventQueuePtr = std::shared_ptr<EventQueue>;

struct OwnerInfo {
  std::string HolderID;
  std::string HolderName;
  bool ConfirmsJoin = false;
  bool Joined = false;
  std::chrono::nanoseconds JoinedFor{0};
};

struct Owned {
  std::string HolderID;
  std::string HolderName;
  uint64_t Epoch = 0;
  bool IsOwned = false;
};

struct Renewed {
  std::vector<Player> Lost;      // lost since the last renew, each reported once
  std::vector<Player> Handover;  // held players another server asked for
};

struct Watching {
  EventQueuePtr Queue;
  // Detaches the queue unless a later Watch of the same holder replaced it. Call before the
  // manager goes.
  std::function<void()> Stop;
};

// Where an index of a guarded batch went wrong: the refused or unfreeable fence, or -1.
struct Guarded {
  int Index = -1;
  Error Err;
};

struct Options {
  // Lease time-to-live, and the liveness one Renew grants.
  std::chrono::milliseconds ttl = kDefaultTTL;
  // Warnings about expiries and takeovers; absent: none.
  std::shared_ptr<platform::logging::Logger> log;
  // The wall clock every lease decision reads; absent: the system clock.
  std::function<WallClock::time_point()> now;
  // The clock acquirers wait on; absent: the steady clock. Tests move both together.
  platform::sync::TimeSource* time = nullptr;
};

class Manager {
 public:
  // Reads the epoch counters and every stored lease, gives each stored holder one ttl to renew
  // and reserves a fresh block of epochs. db must outlive the manager. Errors: "lease: corrupt
  // key %x", "lease: %x: %w", "lease: corrupt %s %x", "lease: reserve epochs: %w", the store's.
  static Result<std::unique_ptr<Manager>> Load(storage::DB* db, Options opts);

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::chrono::milliseconds TTL() const { return ttl_; }

  // Acquires the player's lease for the holder, waiting up to wait (at most 30 s, bounded by
  // ctx) for the current holder to hand it over or expire; the first other server to ask sends
  // the holder a handover request. Returns the lease's epoch. Refusals: INVALID_OPERATION
  // "holder id is required", OWNED_ELSEWHERE, PERMISSION_DENIED.
  Result<uint64_t> Acquire(const platform::sync::Context& ctx, const Caller& caller,
                           const Player& player, std::string_view holder_id,
                           std::string_view holder_name, std::chrono::nanoseconds wait);
  // As Acquire, but never asks for a handover and never takes a free player another server is
  // waiting for; the current holder taking back its own lease waits instead.
  Result<uint64_t> TakeBack(const platform::sync::Context& ctx, const Caller& caller,
                            const Player& player, std::string_view holder_id,
                            std::string_view holder_name, std::chrono::nanoseconds wait);
  // Frees the lease when the holder holds it with that epoch; false (no error) otherwise.
  // Release, Renew, Watch, ConfirmsJoins and Joined refuse with PERMISSION_DENIED a caller
  // that may not act for the holder, as CheckHolder does.
  Result<bool> Release(const Caller& caller, const Player& player, std::string_view holder_id,
                       uint64_t epoch);
  // Extends every lease of the holder by one ttl.
  Result<Renewed> Renew(const Caller& caller, std::string_view holder_id);
  // Opens the holder's event stream, replacing an earlier one, and re-sends its pending
  // handover requests.
  Result<Watching> Watch(const Caller& caller, std::string_view holder_id,
                         std::string_view holder_name);
  [[nodiscard]] Error ConfirmsJoins(const Caller& caller, std::string_view holder_id,
                                    std::string_view holder_name);
  // Records the player's join on the holder's server; false unless the holder holds the live
  // lease with that epoch.
  Result<bool> Joined(const Caller& caller, const Player& player, std::string_view holder_id,
                      uint64_t epoch);
  // PERMISSION_DENIED unless the caller may act for the holder (binding it on first use).
  [[nodiscard]] Error CheckHolder(const Caller& caller, std::string_view holder_id);

  std::optional<OwnerInfo> OwnerOf(const Player& player);
  Owned Owner(const Player& player);
  // Live leases.
  int Online();
  // Holders with an open stream or a renew that still lasts.
  int Servers();
  // Tells the holder that the player is expected to switch to target; false when nobody holds
  // the player, target already does, or the holder has no open stream.
  bool Expect(const Player& player, std::string_view target);
  // Relays a whole event to the holder's stream; false when it has none or the queue is full.
  bool Send(std::string_view holder_id, const pb::LeaseEvent& message);

  // --- Write guards ---
  // Runs fn while the player's stripe is held, when the write epoch is valid for the player's
  // lease (an expired lease is freed first); otherwise returns the refusal (PLAYER_ONLINE,
  // STALE_EPOCH) without running fn.
  [[nodiscard]] Error Guard(const Player& player, uint64_t epoch, const std::function<Error()>& fn);
  // Judges every fence and runs fn with one slot per fence (empty: accepted, else Guard's
  // refusal) under the stripes of all of them. Index >= 0: the fence whose expired lease could not
  // be freed; fn did not run.
  Guarded GuardEach(std::span<const lease::Fence> fences,
                    const std::function<Error(std::span<const Error> slots)>& fn);
  // Runs fn only when every fence is accepted; Index is the first refused fence and Err its
  // refusal (PLAYER_ONLINE, STALE_EPOCH). With no
  // fences fn runs under no lock.
  Guarded GuardAll(std::span<const lease::Fence> fences, const std::function<Error()>& fn);
  // Runs fn under the player's exclusive stripe when nobody holds the player's lease (an
  // expired one is freed first); PLAYER_ONLINE otherwise.
  [[nodiscard]] Error Fence(const Player& player, const std::function<Error()>& fn);

  // Threads waiting for a player's stripe that another holds, so that a test can tell a call
  // has blocked.
  int StripeWaitersForTesting() const;

 private:
  struct Signal;
  struct State;
  struct Holder;
  struct Attempt;
  struct WriteState;
  class Stripes;
  class StripeLock;
  class StripeSet;

  Manager(storage::DB* db, Options opts);

  WallClock::time_point Now() const;
  Result<uint64_t> AcquireAs(const platform::sync::Context& ctx, const Caller& caller,
                             const Player& player, std::string_view holder_id,
                             std::string_view holder_name, std::chrono::nanoseconds wait,
                             bool take_back);
  Attempt TryAcquire(const Caller& caller, const Player& player, std::string_view holder_id,
                     std::string_view holder_name, bool take_back, bool& registered);
  void StopWaiting(const Player& player);

  // REQUIRES: mu_ held.
  State& StateLocked(const Player& player);
  State* FindLocked(const Player& player);
  Holder& HolderLocked(std::string_view id, std::string_view name);
  Holder* FindHolderLocked(std::string_view id);
  // Binds an unbound id to the caller's token when bind is set or the holder has a record.
  Error BindLocked(const Caller& caller, std::string_view id, bool bind);
  bool LiveLocked(const State& s, WallClock::time_point t);
  WallClock::time_point ExpiresLocked(const State& s);
  void NotifyLocked(State& s);
  bool SendLocked(Holder& h, Event e);
  void GrantedLocked(State& s, bool& registered);
  Result<uint64_t> NextEpochLocked();
  Error ReserveLocked();
  // Frees an expired lease (new epoch, LOST to the old holder). REQUIRES: mu_ held through l and
  // the player's stripe held exclusively.
  Result<State*> FreeExpiredLocked(std::unique_lock<platform::sync::Mutex>& l, const Player& player,
                                   WallClock::time_point t);
  WriteState WriteStateLocked(std::unique_lock<platform::sync::Mutex>& l, bool exclusive,
                              WallClock::time_point t, const Player& player);
  // Writes the lease record, synced, with mu_ released for the write; the stripe stays held.
  Error PersistUnlocked(std::unique_lock<platform::sync::Mutex>& l, const Player& player,
                        uint64_t epoch, std::string_view holder_id, std::string_view holder_name,
                        int64_t acquired_ms);

  storage::DB* const db_;
  const std::chrono::milliseconds ttl_;
  std::shared_ptr<platform::logging::Logger> log_;
  std::function<WallClock::time_point()> now_;
  platform::sync::TimeSource* const time_;
  std::unique_ptr<Stripes> stripes_;

  platform::sync::Mutex mu_;
  std::unordered_map<Player, State, PlayerHash> leases_;  // under mu_
  std::unordered_map<std::string, Holder> holders_;       // under mu_
  // Holder id -> the access token it belongs to. Apart from the holder records, so that a
  // refused acquisition binds the id without making its server count as connected.
  std::unordered_map<std::string, std::string> tokens_;  // under mu_
  uint64_t floor_ = 0;                                   // under mu_
  uint64_t last_ = 0;                                    // under mu_
  uint64_t ceiling_ = 0;                                 // under mu_
};

// Frees every lease of a restored store and raises the epoch floor 2^32 above every epoch it
// holds, so that no epoch handed out before the restore is valid again. Run before the server
// opens the store. Returns the number of lease records reset. Errors: "lease: %x: %w" (nothing
// rewritten), "lease: reset after restore: %w" (earlier batches stay), the store's.
Result<uint64_t> AfterRestore(storage::DB* db);

}  // namespace korvane::lease
