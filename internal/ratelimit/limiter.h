// A keyed token-bucket limiter that refuses instead of waiting: each key (a client address, a
// token and address) has its own bucket, made full on the key's first use.
//
// Memory is bounded: past MaxKeys buckets, new keys share one overflow bucket until a sweep
// drops the buckets that are full again (a full bucket carries no information). Sweeps run at
// most once a minute, or when the cap is reached.
//
// Thread-safety: safe for concurrent use. Keys are spread over shards, each with its own mutex,
// held for a map lookup and a few float operations; a sweep at the cap takes every shard in
// turn. The cap counts the buckets of all shards together, the overflow bucket included.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sync/sync.h"

namespace korvane::ratelimit {

// Tokens added per second (0 or less: unlimited) and the bucket's capacity.
struct Limit {
  double rate = 0;
  double burst = 0;
};

// rate n, burst max(2n, 1).
Limit PerSecond(uint32_t n);

// The answer of Allow and Blocked: whether the call may go on, and if not how long until it
// may (at least 1 ms).
struct Decision {
  bool ok = true;
  std::chrono::nanoseconds wait{0};
};

class Limiter {
 public:
  static constexpr int kDefaultMaxKeys = 200000;
  // The key of the shared overflow bucket: a zero byte and "overflow", which no caller's key
  // can equal since callers' keys are texts.
  static constexpr std::string_view kOverflowKey{"\0overflow", 9};

  // max_keys: the most buckets kept under their own key (0 or less: 200000). time: the clock
  // the buckets refill by; nullptr means the steady clock.
  explicit Limiter(int max_keys = 0, platform::sync::TimeSource* time = nullptr);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one token from the key's bucket (or the overflow bucket when the cap is reached) if it
  // holds at least one; a limit with rate 0 or less allows at once and makes no bucket. Every
  // call sets the bucket's rate and burst to its limit.
  Decision Allow(std::string_view key, Limit limit) { return Allow(key, limit, Now()); }
  // Whether the key's own bucket holds less than one token now (ok false); changes nothing and
  // never consults the overflow bucket.
  Decision Blocked(std::string_view key) { return Blocked(key, Now()); }
  // The same at a time the caller read from Now(), so that one reading serves several calls.
  Decision Allow(std::string_view key, Limit limit, platform::sync::Clock::time_point now);
  Decision Blocked(std::string_view key, platform::sync::Clock::time_point now);
  // The limiter's clock.
  platform::sync::Clock::time_point Now() const { return time_->Now(); }
  // The number of buckets, the overflow bucket included.
  size_t Len() const;

 private:
  struct Bucket {
    double tokens;
    platform::sync::Clock::time_point last;
    double rate;
    double burst;
  };
  // Keys carry their hash, which picks the shard too, so that a call hashes its key once.
  struct Key {
    size_t hash;
    std::string text;
  };
  struct KeyView {
    size_t hash;
    std::string_view text;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return k.hash; }
    size_t operator()(const KeyView& k) const { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };
  using Map = std::unordered_map<Key, Bucket, Hash, Equal>;

  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    platform::sync::Mutex mu;
    Map buckets;
  };

  static KeyView ViewOf(std::string_view key) {
    return KeyView{std::hash<std::string_view>()(key), key};
  }
  Shard& ShardOf(const KeyView& key) { return shards_[key.hash % kShards]; }
  // Takes one token from b at now under limit. REQUIRES: b's shard mutex is held.
  static Decision Take(Bucket& b, Limit limit, platform::sync::Clock::time_point now);
  // Counts one more bucket unless the cap is reached.
  bool Reserve();
  // Drops the full buckets of s. REQUIRES: s.mu is held.
  void Sweep(Shard& s, platform::sync::Clock::time_point now);
  // Sweeps everywhere when a minute has passed since the last such sweep (or marks the first
  // call's time). REQUIRES: no shard mutex is held.
  void SweepWhenDue(platform::sync::Clock::time_point now);
  // Sweeps every shard, taking their mutexes one at a time. REQUIRES: no shard mutex is held.
  void SweepAll(platform::sync::Clock::time_point now);

  const size_t max_keys_;
  platform::sync::TimeSource* const time_;
  std::array<Shard, kShards> shards_;
  // When full buckets were last dropped everywhere, in ticks of the clock; kNotStarted before
  // the first Allow. The caller that moves it sweeps.
  static constexpr int64_t kNotStarted = INT64_MIN;
  std::atomic<int64_t> last_sweep_{kNotStarted};
  // Buckets of all shards. Changed under the mutex of the shard that gains or loses one, so it
  // never exceeds the cap; read without one for Len and the cap check of Reserve.
  std::atomic<size_t> buckets_{0};
};

}  // namespace korvane::ratelimit
