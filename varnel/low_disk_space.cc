/*
 * Picks the lowest threshold the free space has reached, then lets ShouldReport decide under the
 * mutex whether the listener hears of it.
 */
#include "varnel/low_disk_space.h"

namespace varnel {

namespace {
constexpr int64_t kThresholds[] = {10, 5, 3, 2, 1};
constexpr std::chrono::minutes kRepeatAfter{30};
}  // namespace

void LowDiskSpaceReporter::Report(uint64_t avail_bytes, uint64_t total_bytes,
                                  const EventListener* listener, std::chrono::nanoseconds now) {
  int64_t threshold = 0;
  // The thresholds descend, so the last one passed is the tightest: 4000 free of 100000 gives
  // 400000, within 10 and 5 percent (1000000 and 500000) but above 3 percent (300000), so 5 is
  // kept.
  for (int64_t t : kThresholds) {
    if (avail_bytes * 100 > total_bytes * uint64_t(t)) break;
    threshold = t;
  }
  if (threshold == 0) return;
  if (now.count() == 0) {
    now = std::chrono::steady_clock::now().time_since_epoch();
    if (now.count() == 0) now = std::chrono::nanoseconds(1);  // zero means never
  }
  if (!ShouldReport(threshold, now)) return;
  if (listener != nullptr && listener->low_disk_space) {
    listener->low_disk_space(LowDiskSpaceInfo{avail_bytes, total_bytes, threshold});
  }
}

bool LowDiskSpaceReporter::ShouldReport(int64_t t, std::chrono::nanoseconds now) {
  std::lock_guard l(mu_);
  if (t >= last_notice_threshold_ && last_notice_time_.count() != 0 &&
      now - last_notice_time_ < kRepeatAfter) {
    return false;
  }
  // Written only when a report is due, so suppressed readings do not extend the wait.
  last_notice_threshold_ = t;
  last_notice_time_ = now;
  return true;
}

}  // namespace varnel
