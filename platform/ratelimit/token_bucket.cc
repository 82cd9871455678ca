#include "platform/ratelimit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace platform::ratelimit {

using sync::Clock;

TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = Refilled(tokens_, rate_, burst_, now - last_);
  last_ = now;
}

std::optional<Clock::duration> TokenBucket::TryTake(double n, Clock::time_point now) {
  Refill(now);
  // More than the burst can never be held: a full bucket grants it and goes into debt.
  const double needed = std::min(n, burst_);
  if (tokens_ >= needed) {
    tokens_ -= n;
    return std::nullopt;
  }
  const double seconds = (needed - tokens_) / rate_;
  // At least one tick, so that a caller never spins on a wait that rounds to zero.
  return std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
      Clock::duration(1));
}

Error TokenBucket::Wait(const sync::Context& ctx, double n) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::duration> d = TryTake(n, now);
    if (!d) return {};
    if (ctx.WaitUntil(now + *d)) return ctx.Err();
  }
}

}  // namespace platform::ratelimit
