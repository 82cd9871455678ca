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

void Limiter::Sweep(Clock::time_point now) {
  mu_.AssertHeld();
  std::erase_if(buckets_, [now](const auto& kv) {
    const Bucket& b = kv.second;
    return platform::ratelimit::Refilled(b.tokens, b.rate, b.burst, now - b.last) >= b.burst;
  });
  last_sweep_ = now;
}

Decision Limiter::Allow(std::string_view key, Limit limit) {
  if (!(limit.rate > 0)) return Decision{};
  const Clock::time_point now = time_->Now();
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    last_sweep_ = now;
  }
  if (now - last_sweep_ >= kSweepEvery) Sweep(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    std::string_view use = key;
    if (buckets_.size() >= max_keys_) {
      Sweep(now);
      if (buckets_.size() >= max_keys_) {
        use = kOverflowKey;
        it = buckets_.find(use);
      }
    }
    if (it == buckets_.end()) {
      it = buckets_.emplace(std::string(use), Bucket{limit.burst, now, limit.rate, limit.burst})
               .first;
    }
  }
  Bucket& b = it->second;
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

Decision Limiter::Blocked(std::string_view key) {
  const Clock::time_point now = time_->Now();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end() || !(it->second.rate > 0)) return Decision{};
  const Bucket& b = it->second;
  const double level = platform::ratelimit::Refilled(b.tokens, b.rate, b.burst, now - b.last);
  if (level >= 1) return Decision{};
  return Decision{false, WaitFor(level, b.rate)};
}

size_t Limiter::Len() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace korvane::ratelimit
