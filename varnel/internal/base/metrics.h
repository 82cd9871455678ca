// Small metric records the engine aggregates across operations.
#pragma once

#include <cstdint>

namespace varnel::base {

// Bytes moved, with the time spent working and idle (nanoseconds).
struct ThroughputMetric {
  int64_t bytes = 0;
  int64_t work_duration = 0;
  int64_t idle_duration = 0;

  void Merge(const ThroughputMetric& x) {
    bytes += x.bytes;
    work_duration += x.work_duration;
    idle_duration += x.idle_duration;
  }
  void Subtract(const ThroughputMetric& x) {
    bytes -= x.bytes;
    work_duration -= x.work_duration;
    idle_duration -= x.idle_duration;
  }
  // Bytes per second of work. With no time recorded there is no rate: 0.
  int64_t PeakRate() const { return Per(work_duration); }
  // Bytes per second of work and idle time. With no time recorded: 0.
  int64_t Rate() const { return Per(work_duration + idle_duration); }
  // Share of the time spent working.
  double Utilization() const {
    if (work_duration == 0) return 0;
    return static_cast<double>(work_duration) / static_cast<double>(work_duration + idle_duration);
  }

 private:
  int64_t Per(int64_t nanos) const {
    if (bytes == 0 || nanos <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(bytes) / (static_cast<double>(nanos) / 1e9));
  }
};

// The mean of sampled values.
class GaugeSampleMetric {
 public:
  void AddSample(int64_t v) {
    sample_sum_ += v;
    count_++;
  }
  void Merge(const GaugeSampleMetric& x) {
    sample_sum_ += x.sample_sum_;
    count_ += x.count_;
  }
  void Subtract(const GaugeSampleMetric& x) {
    sample_sum_ -= x.sample_sum_;
    count_ -= x.count_;
  }
  double Mean() const {
    return count_ == 0 ? 0 : static_cast<double>(sample_sum_) / static_cast<double>(count_);
  }
  int64_t SampleSum() const { return sample_sum_; }
  int64_t Count() const { return count_; }

 private:
  int64_t sample_sum_ = 0;
  int64_t count_ = 0;
};

}  // namespace varnel::base
