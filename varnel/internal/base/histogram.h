// Latency histograms with exponentially spaced buckets: a fixed set of upper bounds growing by a
// constant factor from a first to a last bound, plus one bucket for everything above the last.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace varnel::base {

// A copy of a histogram's counts at one moment.
struct HistogramSnapshot {
  // Bucket i counts observations v with upper_bounds[i-1] < v <= upper_bounds[i]; the bucket
  // after the last bound counts the rest, so counts has one more entry than upper_bounds.
  std::vector<double> upper_bounds;
  std::vector<uint64_t> counts;
  uint64_t count = 0;
  double sum = 0;
};

// Safe for concurrent Observe and Snapshot; a snapshot taken during observations may count an
// observation in count before its bucket (each counter is exact on its own).
class ExponentialHistogram {
 public:
  // n bounds from first to last (both > 0, n >= 2).
  ExponentialHistogram(double first, double last, int n)
      : bounds_(size_t(n)), buckets_(new std::atomic<uint64_t>[size_t(n) + 1]) {
    const double factor = std::pow(last / first, 1.0 / double(n - 1));
    for (int i = 0; i < n; i++) bounds_[size_t(i)] = first * std::pow(factor, double(i));
    bounds_.back() = last;  // exact, whatever the rounding of pow
    for (int i = 0; i <= n; i++) buckets_[size_t(i)].store(0, std::memory_order_relaxed);
  }
  ExponentialHistogram(const ExponentialHistogram&) = delete;
  ExponentialHistogram& operator=(const ExponentialHistogram&) = delete;

  void Observe(double v) {
    const size_t i = size_t(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    // Relaxed: the counters are statistics; no other memory is published with them.
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }

  HistogramSnapshot Snapshot() const {
    HistogramSnapshot s;
    s.upper_bounds = bounds_;
    s.counts.resize(bounds_.size() + 1);
    for (size_t i = 0; i <= bounds_.size(); i++) {
      s.counts[i] = buckets_[i].load(std::memory_order_relaxed);
    }
    s.count = count_.load(std::memory_order_relaxed);
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

}  // namespace varnel::base
