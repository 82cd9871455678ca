// Pacing of the deletion of local tables and blob files.
//
// Deleting many large files at once can stall the disk for every reader and writer of the
// volume, so the cleanup task spaces deletions out at a target byte rate. The rate rises when
// deletions are queued faster than the target, when free space runs low, and when obsolete bytes
// pile up against live data; a target of 0 turns pacing off.
//
// Times are readings of a monotonic clock in nanoseconds since a fixed origin.
//
// Thread-safety: ReportDeletion and PacingDelay may be called from different threads; the
// history has its own lock. PacingDelay calls the info function, which may take the DB mutex,
// so it must be called with no lock held (the cleanup task does so).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace varnel {

// The pacing settings of the store's options.
struct DeletionPacingOptions {
  static constexpr uint64_t kDefaultFreeSpaceThresholdBytes = uint64_t{16} << 30;
  static constexpr std::chrono::nanoseconds kDefaultFreeSpaceTimeframe = std::chrono::seconds(10);
  static constexpr double kDefaultObsoleteBytesMaxRatio = 0.2;
  static constexpr std::chrono::nanoseconds kDefaultObsoleteBytesTimeframe =
      std::chrono::seconds(300);

  // Below this much free disk space the rate rises.
  uint64_t free_space_threshold_bytes = kDefaultFreeSpaceThresholdBytes;
  // Bytes per second; 0: no pacing.
  int64_t target_byte_deletion_rate = 0;
  // The time in which the shortfall of free space should be deleted.
  std::chrono::nanoseconds free_space_timeframe = kDefaultFreeSpaceTimeframe;
  // Above this ratio of obsolete to live bytes the rate rises.
  double obsolete_bytes_max_ratio = kDefaultObsoleteBytesMaxRatio;
  // The time in which the excess obsolete bytes should be deleted.
  std::chrono::nanoseconds obsolete_bytes_timeframe = kDefaultObsoleteBytesTimeframe;

  // Zero settings take their defaults; a zero target rate stays 0.
  void EnsureDefaults();
};

// The store's figures, fetched afresh for every paced file.
struct DeletionPacerInfo {
  uint64_t free_bytes = 0;      // free bytes of the store's volume
  uint64_t obsolete_bytes = 0;  // bytes of obsolete tables not yet queued for deletion
  uint64_t live_bytes = 0;      // bytes of live data
};

class DeletionPacer {
 public:
  // Bytes queued for deletion over a sliding window: a ring of 100 buckets, cleared lazily as
  // time moves on.
  class History {
   public:
    static constexpr int kBuckets = 100;
    void Init(int64_t start_time, std::chrono::nanoseconds timeframe);
    void Add(int64_t now, int64_t value);
    int64_t Sum(int64_t now);

   private:
    int64_t Epoch(int64_t t) const { return (t - start_time_) / epoch_duration_; }
    void Advance(int64_t now);

    int64_t epoch_duration_ = 1;
    int64_t start_time_ = 0;
    int64_t curr_epoch_ = 0;
    std::array<int64_t, kBuckets> val_{};
    int64_t sum_ = 0;
  };

  static constexpr std::chrono::nanoseconds kHistoryTimeframe = std::chrono::minutes(5);

  DeletionPacer(int64_t now, const DeletionPacingOptions& opts,
                std::function<DeletionPacerInfo()> get_info);
  DeletionPacer(const DeletionPacer&) = delete;
  DeletionPacer& operator=(const DeletionPacer&) = delete;

  // Bytes of a cleanup job that need pacing, counted when the job is queued.
  void ReportDeletion(int64_t now, uint64_t bytes);
  // Seconds that deleting bytes should take; 0: no waiting.
  double PacingDelay(int64_t now, uint64_t bytes);

 private:
  const uint64_t free_space_threshold_;
  const std::chrono::nanoseconds free_space_timeframe_;
  const double obsolete_bytes_max_ratio_;
  const std::chrono::nanoseconds obsolete_bytes_timeframe_;
  std::mutex mu_;
  History history_;  // guarded by mu_
  const int64_t target_byte_deletion_rate_;
  const std::function<DeletionPacerInfo()> get_info_;
};

}  // namespace varnel
