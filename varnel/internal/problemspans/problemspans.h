// Key ranges of an LSM level that recently caused trouble (a failed compaction), each with an
// expiration time, so that compaction picking can steer around them for a while. Nothing is
// stored on disk; a span goes away when it expires or is excised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/key_bounds.h"

namespace varnel::problemspans {

// A monotonic clock reading in nanoseconds.
using Clock = std::function<int64_t()>;
// The process's monotonic clock.
int64_t MonotonicNow();

// The problem spans of one level. Not safe for concurrent use (ByLevel guards its sets).
class Set {
 public:
  void Init(base::Compare cmp) { InitForTesting(std::move(cmp), MonotonicNow); }
  void InitForTesting(base::Compare cmp, Clock now_fn);

  // Marks the bounds as a problem for duration; a span that is still live only ever gets a
  // later expiry.
  void Add(const base::UserKeyBounds& bounds, std::chrono::nanoseconds duration);
  // Whether the bounds overlap a live span (one expiring strictly after now).
  bool Overlaps(const base::UserKeyBounds& bounds);
  // Forgets the problems of every key in the bounds.
  void Excise(const base::UserKeyBounds& bounds);
  bool IsEmpty();
  // The number of live spans (maximal ranges with the same expiry).
  int Len();
  // One line per live span: "[a, c)  expires in: 29.5s"; "<empty>" when there is none.
  std::string String();

 private:
  // A position on the key axis: a key, or just after it.
  struct Endpoint {
    std::string key;
    bool after = false;
  };
  struct Region {
    Endpoint start, end;  // start inclusive, end exclusive, in endpoint order
    int64_t expires = 0;  // a clock reading; 0 none
  };
  int CompareEndpoints(const Endpoint& a, const Endpoint& b) const;
  // The bounds as [start, end) over endpoints; empty when start is not before end.
  std::pair<Endpoint, Endpoint> ToRegion(const base::UserKeyBounds& bounds) const;
  // Sets the expiry of every key in [s, e) to f(its current expiry), then drops expired
  // regions and joins abutting ones with equal times.
  void Update(const Endpoint& s, const Endpoint& e, const std::function<int64_t(int64_t)>& f);
  // Drops regions that have expired at now_ and joins what then abuts.
  void Normalize();
  void Tick() { now_ = now_fn_(); }

  base::Compare cmp_;
  Clock now_fn_;
  int64_t now_ = 0;
  std::vector<Region> regions_;  // sorted, disjoint
};

// Problem spans for every level of the LSM. Safe for concurrent use.
class ByLevel {
 public:
  void Init(int num_levels, base::Compare cmp) {
    InitForTesting(num_levels, std::move(cmp), MonotonicNow);
  }
  void InitForTesting(int num_levels, base::Compare cmp, Clock now_fn);

  void Add(int level, const base::UserKeyBounds& bounds, std::chrono::nanoseconds duration);
  bool Overlaps(int level, const base::UserKeyBounds& bounds);
  bool IsEmpty();
  // Removes the bounds from every level.
  void Excise(const base::UserKeyBounds& bounds);
  int Len();
  // "L%d:\n" and that level's lines indented by two blanks, for every non-empty level;
  // "<empty>" when there is nothing.
  std::string String();

 private:
  // True only when every level is known to hold no live span, so that readers answer without
  // locking. Written under mu_; a stale read can only miss a span being added concurrently.
  std::atomic<bool> empty_{false};
  platform::sync::Mutex mu_;
  std::vector<Set> levels_;
};

}  // namespace varnel::problemspans
