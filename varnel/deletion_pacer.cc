/*
 * Turns a file size into the seconds its deletion should take, from the bytes reported lately and
 * the store's figures at the time of the call. Reports go into a ring of time buckets with a
 * running sum; a delay starts from the higher of the recent and the target rate and adds the
 * larger of two extra rates. Threads share the ring under mu_, and it is brought up to date on
 * each access, with no timer.
 */
#include "varnel/deletion_pacer.h"

#include <algorithm>

namespace varnel {

namespace {

double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

// PacingDelay divides by both timeframes and the constructor copies settings unchanged, so zeros
// must be replaced before a pacer is built.
void DeletionPacingOptions::EnsureDefaults() {
  if (free_space_threshold_bytes == 0) free_space_threshold_bytes = kDefaultFreeSpaceThresholdBytes;
  if (free_space_timeframe.count() == 0) free_space_timeframe = kDefaultFreeSpaceTimeframe;
  if (obsolete_bytes_max_ratio == 0) obsolete_bytes_max_ratio = kDefaultObsoleteBytesMaxRatio;
  if (obsolete_bytes_timeframe.count() == 0) {
    obsolete_bytes_timeframe = kDefaultObsoleteBytesTimeframe;
  }
}

void DeletionPacer::History::Init(int64_t start_time, std::chrono::nanoseconds timeframe) {
  *this = History{};
  // Five minutes give buckets of 3 s. The minimum of 1 ns keeps Epoch from dividing by zero for
  // tiny timeframes.
  epoch_duration_ = std::max<int64_t>(1, timeframe.count() / kBuckets);
  start_time_ = start_time;
}

void DeletionPacer::History::Advance(int64_t now) {
  int64_t epoch = Epoch(now);
  if (epoch - curr_epoch_ >= kBuckets) {
    // Every bucket has aged out: one pass instead of one step per elapsed epoch.
    val_.fill(0);
    sum_ = 0;
    curr_epoch_ = epoch;
    return;
  }
  // The bucket being entered still holds the bytes of 100 epochs ago, so they leave the sum before
  // it is reused. A time before the current epoch moves nothing and counts in the current bucket.
  while (curr_epoch_ < epoch) {
    curr_epoch_++;
    int64_t& v = val_[static_cast<size_t>(curr_epoch_ % kBuckets)];
    sum_ -= v;
    v = 0;
  }
}

void DeletionPacer::History::Add(int64_t now, int64_t value) {
  Advance(now);
  val_[static_cast<size_t>(curr_epoch_ % kBuckets)] += value;
  sum_ += value;
}

int64_t DeletionPacer::History::Sum(int64_t now) {
  Advance(now);
  return sum_;
}

DeletionPacer::DeletionPacer(int64_t now, const DeletionPacingOptions& opts,
                             std::function<DeletionPacerInfo()> get_info)
    : free_space_threshold_(opts.free_space_threshold_bytes),
      free_space_timeframe_(opts.free_space_timeframe),
      obsolete_bytes_max_ratio_(opts.obsolete_bytes_max_ratio),
      obsolete_bytes_timeframe_(opts.obsolete_bytes_timeframe),
      target_byte_deletion_rate_(opts.target_byte_deletion_rate),
      get_info_(std::move(get_info)) {
  history_.Init(now, kHistoryTimeframe);
}

void DeletionPacer::ReportDeletion(int64_t now, uint64_t bytes) {
  std::lock_guard lock(mu_);
  history_.Add(now, static_cast<int64_t>(bytes));
}

double DeletionPacer::PacingDelay(int64_t now, uint64_t bytes) {
  // A negative target is as meaningless as no target; it would make the delay negative.
  if (target_byte_deletion_rate_ <= 0) return 0;

  double recent_rate;
  {
    // Held only for the history, and released before get_info_ runs, since that may take other
    // locks.
    std::lock_guard lock(mu_);
    recent_rate = static_cast<double>(history_.Sum(now)) / Seconds(kHistoryTimeframe);
  }
  double rate = std::max(recent_rate, static_cast<double>(target_byte_deletion_rate_));

  DeletionPacerInfo info = get_info_();
  double extra = 0;
  // The comparison also keeps the unsigned subtraction from wrapping.
  if (info.free_bytes <= free_space_threshold_) {
    extra = static_cast<double>(free_space_threshold_ - info.free_bytes) /
            Seconds(free_space_timeframe_);
  }
  // Avoids dividing by zero below, and waives the delay even when free space is low.
  if (info.live_bytes == 0) return 0;
  double live = static_cast<double>(info.live_bytes);
  double ratio = static_cast<double>(info.obsolete_bytes) / live;
  if (ratio >= obsolete_bytes_max_ratio_) {
    // Turns the excess ratio back into bytes: 0.3 against 0.2 with 100 GiB live is 10 GiB, spread
    // over 300 s.
    double r = (ratio - obsolete_bytes_max_ratio_) * live / Seconds(obsolete_bytes_timeframe_);
    extra = std::max(extra, r);
  }
  // The target is at least 1 here, so an empty history cannot make the rate zero.
  return static_cast<double>(bytes) / (rate + extra);
}

}  // namespace varnel
