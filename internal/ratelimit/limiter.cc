#include "internal/ratelimit/limiter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/ratelimit/token_bucket.h"

namespace korvane::ratelimit {

using platform::sync::Clock;
using std::chrono::nanoseconds;

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(60);
constexpr nanoseconds kMinWait = std::chrono::milliseconds(1);

// How long until a bucket at level refills to one token: truncated to whole nanoseconds, never
// below 1 ms. A level that is not a number (a caller's NaN limit) waits the minimum rather than
// an undefined time; a wait beyond a century is capped there.
nanoseconds WaitFor(double level, double rate) {
  const double ns = (1 - level) / rate * 1e9;
  if (!(ns >= static_cast<double>(kMinWait.count()))) return kMinWait;
  constexpr double kMaxNs = 100.0 * 365 * 24 * 3600 * 1e9;
  return nanoseconds(static_cast<int64_t>(std::min(ns, kMaxNs)));
}

}  // namespace

Limit PerSecond(uint32_t n) {
  const double r = static_cast<double>(n);
  return Limit{r, std::max(2 * r, 1.0)};
}

Limiter::Limiter(int max_keys, platform::sync::TimeSource* time)
    : max_keys_(max_keys <= 0 ? kDefaultMaxKeys : static_cast<size_t>(max_keys)),
      time_(time != nullptr ? time : platform::sync::TimeSource::Real()) {}

bool Limiter::Reserve() {
  // Relaxed: the count orders no other memory; each bucket's own state is under its shard's
  // mutex.
  size_t n = buckets_.load(std::memory_order_relaxed);
  while (n < max_keys_) {
    if (buckets_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void Limiter::Sweep(Shard& s, Clock::time_point now) {
  s.mu.AssertHeld();
  const size_t removed = std::erase_if(s.buckets, [now](const auto& kv) {
    const Bucket& b = kv.second;
    return platform::ratelimit::Refilled(b.tokens, b.rate, b.burst, now - b.last) >= b.burst;
  });
  buckets_.fetch_sub(removed, std::memory_order_relaxed);
}

void Limiter::SweepAll(Clock::time_point now) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    Sweep(s, now);
  }
  last_sweep_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void Limiter::SweepWhenDue(Clock::time_point now) {
  // Relaxed: the time only elects the caller that sweeps; the buckets are under their mutexes.
  int64_t last = last_sweep_.load(std::memory_order_relaxed);
  const int64_t ticks = now.time_since_epoch().count();
  if (last == kNotStarted) {
    last_sweep_.compare_exchange_strong(last, ticks, std::memory_order_relaxed);
    return;
  }
  if (Clock::duration(ticks - last) < kSweepEvery) return;
  if (last_sweep_.compare_exchange_strong(last, ticks, std::memory_order_relaxed)) SweepAll(now);
}

Decision Limiter::Take(Bucket& b, Limit limit, Clock::time_point now) {
  b.rate = limit.rate;
  b.burst = limit.burst;
  if (now > b.last) {
    b.tokens = platform::ratelimit::Refilled(b.tokens, b.rate, b.burst, now - b.last);
    b.last = now;
  }
  if (!(b.tokens >= 1)) return Decision{false, WaitFor(b.tokens, b.rate)};
  b.tokens -= 1;
  return Decision{};
}

Decision Limiter::Allow(std::string_view text, Limit limit, Clock::time_point now) {
  if (!(limit.rate > 0)) return Decision{};
  const KeyView key = ViewOf(text);
  const Bucket full{limit.burst, now, limit.rate, limit.burst};
  Shard& s = ShardOf(key);
  SweepWhenDue(now);
  std::unique_lock lock(s.mu);
  if (auto it = s.buckets.find(key); it != s.buckets.end()) return Take(it->second, limit, now);
  if (!Reserve()) {
    // At the cap: drop the full buckets everywhere, then look again, since another caller may
    // have made this key's bucket meanwhile.
    lock.unlock();
    SweepAll(now);
    lock.lock();
    if (auto it = s.buckets.find(key); it != s.buckets.end()) return Take(it->second, limit, now);
    if (!Reserve()) {
      lock.unlock();
      const KeyView overflow = ViewOf(kOverflowKey);
      Shard& o = ShardOf(overflow);
      std::lock_guard olock(o.mu);
      auto it = o.buckets.find(overflow);
      if (it == o.buckets.end()) {
        // The one bucket beyond the cap.
        buckets_.fetch_add(1, std::memory_order_relaxed);
        it = o.buckets.emplace(Key{overflow.hash, std::string(kOverflowKey)}, full).first;
      }
      return Take(it->second, limit, now);
    }
  }
  return Take(s.buckets.emplace(Key{key.hash, std::string(text)}, full).first->second, limit, now);
}

Decision Limiter::Blocked(std::string_view text, Clock::time_point now) {
  const KeyView key = ViewOf(text);
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.buckets.find(key);
  if (it == s.buckets.end() || !(it->second.rate > 0)) return Decision{};
  const Bucket& b = it->second;
  const double level = platform::ratelimit::Refilled(b.tokens, b.rate, b.burst, now - b.last);
  if (level >= 1) return Decision{};
  return Decision{false, WaitFor(level, b.rate)};
}

size_t Limiter::Len() const { return buckets_.load(std::memory_order_relaxed); }

}  // namespace korvane::ratelimit
