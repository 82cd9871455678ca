// Turns readings of the store volume's free space into rare LowDiskSpace events: one when free
// space first falls to a threshold (10, 5, 3, 2 or 1 percent), at once when it falls under a
// lower one, and otherwise again only 30 minutes after the last report.
//
// Thread-safety: safe for concurrent use; the listener is called without the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "varnel/event.h"

namespace varnel {

class LowDiskSpaceReporter {
 public:
  // now: a monotonic reading; the steady clock's when zero.
  void Report(uint64_t avail_bytes, uint64_t total_bytes, const EventListener* listener,
              std::chrono::nanoseconds now = {});
  // Whether threshold t is reported at now; records the report when it is.
  bool ShouldReport(int64_t t, std::chrono::nanoseconds now);

 private:
  std::mutex mu_;
  int64_t last_notice_threshold_ = 0;
  std::chrono::nanoseconds last_notice_time_{0};  // zero: never
};

}  // namespace varnel
