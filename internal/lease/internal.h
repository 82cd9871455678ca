// The lease manager's in-memory records, its stripe locks and the readers of stored leases and
// epoch counters. Included by the lease package's sources and tests only.
#pragma once

#include <atomic>
#include <vector>

#include "internal/lease/manager.h"
#include "internal/storage/storagepb/storage.pb.h"

namespace korvane::lease {

namespace spb = ::korvane::storage::v1;

inline constexpr std::string_view kFloorName = "lease/floor";
inline constexpr std::string_view kCeilingName = "lease/ceiling";
inline constexpr int kScanPage = 10000;

// A one-shot signal: firing wakes every waiter at once. A lease change fires the current one and
// installs a fresh one.
struct Manager::Signal {
  std::stop_source src;
  void Fire() { src.request_stop(); }
  std::stop_token Token() const { return src.get_token(); }
};

struct Manager::State {
  uint64_t epoch = 0;
  std::string holder;  // empty: free
  std::string holder_name;
  WallClock::time_point expires{};
  std::string handover_by;  // the first server that asked for this holding
  int waiting = 0;          // acquire calls registered as waiting
  std::shared_ptr<Signal> changed = std::make_shared<Signal>();
  WallClock::time_point joined_at{};  // zero: not confirmed
};

struct Manager::Holder {
  std::string id;
  std::string name;
  WallClock::time_point until{};  // liveness granted by the last Renew
  std::unordered_set<Player, PlayerHash> players;
  std::vector<Player> lost;
  std::unordered_map<Player, std::string, PlayerHash> handover;  // player -> requester's name
  EventQueuePtr events;
  int watch_generation = 0;
  bool confirms_joins = false;
};

// The outcome of one try: success with an epoch, a failure, or a wait on a change signal until
// a time, reporting a holder name.
struct Manager::Attempt {
  bool done = false;
  uint64_t epoch = 0;
  Error err;
  std::shared_ptr<Signal> changed;
  WallClock::time_point until{};
  std::string report;

  static Attempt Done(uint64_t epoch) { return Attempt{true, epoch, Error(), nullptr, {}, ""}; }
  static Attempt Failed(Error err) { return Attempt{false, 0, std::move(err), nullptr, {}, ""}; }
  static Attempt Wait(std::shared_ptr<Signal> s, WallClock::time_point until,
                      std::string_view report) {
    return Attempt{false, 0, Error(), std::move(s), until, std::string(report)};
  }
};

struct Manager::WriteState {
  State* state = nullptr;
  bool retry = false;
  Error err;
};

// The 256 stripe locks. Taking them checks the lock order (ascending stripes, never while the
// manager's mutex is held by the same thread), so a break shows in every test.
class Manager::Stripes {
 public:
  explicit Stripes(const platform::sync::Mutex* mu) : mu_(mu) {}

  void Lock(int s, bool exclusive);
  void Unlock(int s, bool exclusive);
  // The highest stripe the calling thread holds, or -1; what Unlock restores is the caller's.
  static int& Top();
  // Threads waiting for a stripe held by another.
  int Blocked() const { return blocked_.load(); }

 private:
  const platform::sync::Mutex* mu_;
  std::array<platform::sync::RWMutex, kStripes> locks_;
  std::atomic<int> blocked_{0};
};

// One stripe, held until destroyed.
class Manager::StripeLock {
 public:
  StripeLock(Stripes& s, int stripe, bool exclusive);
  ~StripeLock();
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;
  // Releases the stripe and takes it again exclusively.
  void Upgrade();

 private:
  Stripes& s_;
  const int stripe_;
  bool exclusive_;
  int prev_top_;
};

// Several stripes, distinct and ascending, held until destroyed.
class Manager::StripeSet {
 public:
  StripeSet(Stripes& s, std::vector<int> stripes, bool exclusive);
  ~StripeSet();
  StripeSet(const StripeSet&) = delete;
  StripeSet& operator=(const StripeSet&) = delete;
  void Upgrade();

 private:
  void LockAll();
  void UnlockAll();
  Stripes& s_;
  const std::vector<int> stripes_;
  bool exclusive_;
  int prev_top_;
};

struct Counters {
  uint64_t floor = 0;
  uint64_t ceiling = 0;
};
// "lease/floor" and "lease/ceiling"; missing keys read as 0. Errors: "lease: corrupt %s %x".
Result<Counters> LoadCounters(storage::DB* db);

// Calls fn for every stored lease in key order. Errors: "lease: corrupt key %x", "lease: %x: %w",
// the store's, fn's.
[[nodiscard]] Error ScanLeases(
    storage::DB* db, const std::function<Error(const Player&, const spb::StoredLease&)>& fn);

}  // namespace korvane::lease
