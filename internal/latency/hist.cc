/*
 * Reads a histogram of durations whose bucket bounds rise by 1 microsecond up to 8, then in eight
 * equal steps per doubling. Most readers copy the atomic buckets through Load and compute from
 * that copy, so one answer is consistent with itself. Describe takes several copies, so its
 * figures may differ slightly while counts change.
 */
#include "internal/latency/hist.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "platform/text/text.h"

namespace korvane::latency {
namespace {

// The most whole microseconds that still fit in int64 nanoseconds.
constexpr uint64_t kMaxMicros = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;

}  // namespace

uint64_t Hist::UpperMicros(int i) {
  if (i <= 7) return static_cast<uint64_t>(i) + 1;
  uint64_t mult = static_cast<uint64_t>(i % 8) + 9;
  // Bucket 8 gives 9 << 0 = 9, bucket 15 gives 16, and bucket 16 gives 9 << 1 = 18.
  int shift = i / 8 - 1;
  // mult < 2^5, so the product fits while shift < 59; beyond, or above the limit, saturate.
  if (shift >= 59 || (mult << shift) > kMaxMicros) return kMaxMicros;
  return mult << shift;
}

std::chrono::nanoseconds Hist::Upper(int i) {
  uint64_t us = UpperMicros(i);
  if (us >= kMaxMicros) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(us) * 1000);
}

std::array<uint64_t, kBuckets> Hist::Load() const {
  std::array<uint64_t, kBuckets> out;
  for (int i = 0; i < kBuckets; i++) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

uint64_t Hist::Count() const {
  uint64_t total = 0;
  for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
  return total;
}

std::pair<std::chrono::nanoseconds, uint64_t> Hist::Quantile(double q) const {
  std::array<uint64_t, kBuckets> counts = Load();
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  if (total == 0) return {std::chrono::nanoseconds(0), 0};
  double t = q * static_cast<double>(total);
  // Converting a negative double to unsigned is undefined, hence the clamp.
  uint64_t target = t <= 0 ? 0 : static_cast<uint64_t>(t);
  uint64_t running = 0;
  for (int i = 0; i < kBuckets; i++) {
    running += counts[i];
    // With 4 samples, q = 0.5 targets 2 and stops where the running count reaches 3. For q = 1 the
    // target equals the total, so the second test picks the last non-empty bucket.
    if (target < running || (running == total && counts[i] != 0)) return {Upper(i), total};
  }
  return {std::chrono::nanoseconds(0), total};
}

std::string Hist::Describe(std::string_view name) const {
  auto q = [&](double v) { return platform::text::FormatDuration(Quantile(v).first.count()); };
  char head[64];
  std::snprintf(head, sizeof head, ": %" PRIu64, Count());
  std::string out(name);
  out += head;
  out += ", p50 < " + q(0.5) + ", p90 < " + q(0.9) + ", p99 < " + q(0.99) + ", p99.9 < " +
         q(0.999) + "\n";
  return out;
}

std::string Hist::Buckets(std::string_view name) const {
  std::string out(name);
  out += " buckets:";
  std::array<uint64_t, kBuckets> counts = Load();
  for (int i = 0; i < kBuckets; i++) {
    if (counts[i] == 0) continue;
    // Two 20-digit numbers, a space, a colon and the terminator need 43 bytes.
    char item[48];
    std::snprintf(item, sizeof item, " %" PRIu64 ":%" PRIu64, UpperMicros(i), counts[i]);
    out += item;
  }
  out += "\n";
  return out;
}

std::vector<Bucket> Hist::Snapshot() const {
  std::vector<Bucket> out;
  std::array<uint64_t, kBuckets> counts = Load();
  for (int i = 0; i < kBuckets; i++) {
    if (counts[i] != 0) out.push_back(Bucket{Upper(i), counts[i]});
  }
  return out;
}

}  // namespace korvane::latency
