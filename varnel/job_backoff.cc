/*
 * Turns each failure into a delay and a choice to report or log it.
 */
#include "varnel/job_backoff.h"

#include <algorithm>

namespace varnel {

JobBackoff::Failure JobBackoff::OnFailure(Clock::time_point now) {
  Failure f;
  failures_++;
  f.report = failures_ == 1;
  std::chrono::nanoseconds d = s_.initial;
  // Stopping at the cap bounds d in long streaks: the tenth delay, 51.2 s, becomes 30 s.
  for (uint64_t i = 1; i < failures_ && d < s_.max_delay; i++) d *= 2;
  f.delay = std::min(d, s_.max_delay);
  next_attempt_ = now + f.delay;
  if (f.report || now - last_log_ >= s_.log_interval) {
    f.log = true;
    f.suppressed = suppressed_;
    suppressed_ = 0;
    last_log_ = now;
  } else {
    suppressed_++;
  }
  return f;
}

}  // namespace varnel
