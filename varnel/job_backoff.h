// Retry pacing of one kind of background job (flushes, compactions) after failures. Without it
// a job that keeps failing (a full disk, a damaged input) is retried at once, in a hot loop
// that floods the event listener and the log.
//
// After n consecutive failures the next attempt waits initial × 2^(n-1), at most max_delay; a
// success ends the streak. Each streak reports its first failure once and logs at most one line
// per log_interval. Not thread-safe: the DB mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>

namespace varnel {

class JobBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::chrono::nanoseconds initial = std::chrono::milliseconds(100);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
    std::chrono::nanoseconds log_interval = std::chrono::seconds(10);
  };

  // What the caller does about one failure.
  struct Failure {
    // The first of its streak: deliver the background error.
    bool report = false;
    // Log this failure; suppressed failures since the last line were counted.
    bool log = false;
    uint64_t suppressed = 0;
    std::chrono::nanoseconds delay{0};
  };

  JobBackoff() = default;
  explicit JobBackoff(Settings s) : s_(s) {}

  Failure OnFailure(Clock::time_point now);
  void OnSuccess() {
    failures_ = 0;
    suppressed_ = 0;
    next_attempt_ = {};
  }
  // Whether an attempt may start at now.
  bool Ready(Clock::time_point now) const { return failures_ == 0 || now >= next_attempt_; }
  Clock::time_point next_attempt() const { return next_attempt_; }
  uint64_t consecutive_failures() const { return failures_; }

 private:
  Settings s_;
  uint64_t failures_ = 0;
  uint64_t suppressed_ = 0;
  Clock::time_point next_attempt_{};
  Clock::time_point last_log_{};
};

}  // namespace varnel
