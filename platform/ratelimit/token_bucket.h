// A token bucket: tokens accrue at a fixed rate up to a burst, and a caller takes some before
// each unit of work, waiting while the bucket holds too few.
//
// A request larger than the burst is granted once the bucket is full and leaves it in debt,
// which later requests wait off: the long-run rate holds without refusing any request.
//
// Not safe for concurrent use.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace platform::ratelimit {

// The level of a bucket holding tokens after elapsed at rate, capped at burst. Time that went
// backwards (or did not move) adds nothing.
inline double Refilled(double tokens, double rate, double burst, sync::Clock::duration elapsed) {
  if (elapsed <= sync::Clock::duration::zero()) return tokens;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) +
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) /
          1e9;
  return std::min(burst, tokens + rate * seconds);
}

class TokenBucket {
 public:
  // rate tokens per second (> 0), at most burst (> 0) held; full at now.
  TokenBucket(double rate, double burst, sync::Clock::time_point now);

  // Takes n tokens when the bucket can grant them at now and returns nothing; otherwise takes
  // none and returns how long until it can.
  std::optional<sync::Clock::duration> TryTake(double n, sync::Clock::time_point now);

  // Takes n tokens, waiting (on the steady clock) until they are granted. Returns ctx's error,
  // having taken nothing, when ctx ends first.
  [[nodiscard]] Error Wait(const sync::Context& ctx, double n);

 private:
  void Refill(sync::Clock::time_point now);

  double rate_;
  double burst_;
  double tokens_;
  sync::Clock::time_point last_;
};

}  // namespace platform::ratelimit
