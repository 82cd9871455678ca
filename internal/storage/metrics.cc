// The storage layer's view of the engine's metrics.
#include "varnel/metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "internal/storage/db.h"
#include "internal/storage/metrics.h"
#include "platform/text/text.h"
#include "varnel/db.h"

namespace korvane::storage {

namespace {

using std::chrono::nanoseconds;

// Also stands in as the bound of the syncs above the last bucket and caps their sum, so that a
// duration built here cannot wrap to a negative one.
constexpr nanoseconds kLongest = nanoseconds::max();

// A bucket bound in nanoseconds as a duration; one at or above 2^63 ns is the
// longest.
nanoseconds Bound(double ns) {
  // The comparison is negated so that a NaN takes this branch too. Converting a double outside the
  // range of int64_t is undefined, so the test has to come before the cast; 2^63 itself is exact
  // as a double.
  if (!(ns < 9223372036854775808.0)) return kLongest;
  return nanoseconds(int64_t(ns));
}

std::string Dur(nanoseconds d) { return platform::text::FormatDuration(d.count()); }

// The engine's per-bucket counts as cumulative counts of its bounded buckets.
std::vector<uint64_t> Cumulative(const varnel::Metrics& m) {
  // The engine's histogram may carry one more slot than there are bounds, for the samples above
  // the last. Taking the smaller size leaves that slot out and keeps each index valid for both
  // vectors.
  const size_t n =
      std::min(m.log_writer.fsync_latency.size(), varnel::WALSyncLatencyBuckets().size());
  std::vector<uint64_t> out(n);
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    // Counts of 0, 3, 0, 1 become 0, 3, 3, 4.
    sum += m.log_writer.fsync_latency[i];
    out[i] = sum;
  }
  return out;
}

// The bound of the first bucket whose cumulative count reaches q of the
// samples; 0 when none.
nanoseconds BucketAt(const std::vector<uint64_t>& cum, uint64_t count, double q) {
  // With 4 samples, q = 0.5 asks for 2 and stops at the first bucket whose cumulative count is 2
  // or more; q = 0.9 asks for 3.6, so it needs all 4.
  const double target = q * double(count);
  for (size_t i = 0; i < cum.size(); i++) {
    if (double(cum[i]) >= target) return Bound(varnel::WALSyncLatencyBuckets()[i]);
  }
  return nanoseconds(0);
}

// A plain cast would turn -5 into a number just below 2^64.
uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : uint64_t(v); }

}  // namespace

Stats StatsOf(const varnel::Metrics& m) {
  Stats s;
  s.cache_bytes = NonNegative(m.block_cache.size);
  s.cache_hits = NonNegative(m.block_cache.hits);
  s.cache_misses = NonNegative(m.block_cache.misses);
  s.compaction_debt_bytes = m.compact.estimated_debt;
  // Without a histogram the sync figures stay as constructed, while the cache and debt figures
  // above are already filled in.
  if (m.log_writer.fsync_latency.empty()) return s;
  const std::vector<uint64_t> cum = Cumulative(m);
  uint64_t prev = 0;
  for (size_t i = 0; i < cum.size(); i++) {
    // The difference to the bucket before gives back the bucket's own count: 0, 3, 3, 4 yields an
    // entry of 3 and one of 1, and none for the buckets that add nothing.
    if (cum[i] > prev) {
      s.wal_syncs.push_back({Bound(varnel::WALSyncLatencyBuckets()[i]), cum[i] - prev});
    }
    prev = cum[i];
  }
  // prev is now the number of syncs within the bounds. The comparison also keeps the unsigned
  // subtraction from wrapping should the total be the smaller one.
  if (m.log_writer.fsync_latency_count > prev) {
    s.wal_syncs.push_back({kLongest, m.log_writer.fsync_latency_count - prev});
  }
  // The limit is applied while the sum is still unsigned; a larger value would turn negative in
  // the cast.
  s.wal_sync_total = nanoseconds(
      int64_t(std::min<uint64_t>(m.log_writer.fsync_latency_sum, uint64_t(kLongest.count()))));
  return s;
}

std::string MetricsTextOf(const varnel::Metrics& m) {
  std::string out;
  if (!m.log_writer.fsync_latency.empty()) {
    const uint64_t count = m.log_writer.fsync_latency_count;
    const std::vector<uint64_t> cum = Cumulative(m);
    out += "wal fsyncs: " + std::to_string(count);
    // The mean divides by the count, so an idle log prints the count alone.
    if (count != 0) {
      out += ", mean " + Dur(nanoseconds(int64_t(m.log_writer.fsync_latency_sum / count)));
      for (double q : {0.5, 0.9, 0.99, 0.999}) {
        out += ", p" + platform::text::FormatFloat(100 * q) + " <= " + Dur(BucketAt(cum, count, q));
      }
    }
    out += '\n';
    for (size_t i = 0; i < cum.size(); i++) {
      // Only the leading empty buckets are skipped. A later bucket without syncs of its own still
      // prints the count carried up to it.
      if (cum[i] == 0) continue;
      out += "  fsync <= " + Dur(Bound(varnel::WALSyncLatencyBuckets()[i])) + ": " +
             std::to_string(cum[i]) + "\n";
      // Lines after this one would repeat the same number. With syncs above the last bound the
      // count is not reached, and the lines run to the end.
      if (cum[i] == count) break;
    }
  }
  const auto& lw = m.log_writer.metrics;
  auto gauge = [](const varnel::base::GaugeSampleMetric& g) {
    return "{sampleSum:" + std::to_string(g.SampleSum()) + " count:" + std::to_string(g.Count()) +
           "}";
  };
  // The empty line at the end separates these lines from the engine's report, which follows
  // unchanged.
  out += "wal pending buffer: " + gauge(lw.pending_buffer_len) +
         ", sync queue: " + gauge(lw.sync_queue_len) +
         ", write throughput: {Bytes:" + std::to_string(lw.write_throughput.bytes) +
         " WorkDuration:" + Dur(nanoseconds(lw.write_throughput.work_duration)) +
         " IdleDuration:" + Dur(nanoseconds(lw.write_throughput.idle_duration)) + "}\n\n";
  out += m.String();
  return out;
}

// A closed store answers with default figures instead of an error; pdb_ is touched only after the
// open check, here and in the methods below.
Stats DB::Stats() {
  Use use(this);
  if (!use.open()) return {};
  return StatsOf(pdb_->Metrics());
}

std::string DB::MetricsText() {
  Use use(this);
  if (!use.open()) return "closed\n";
  return MetricsTextOf(pdb_->Metrics());
}

uint64_t DB::TableBytes() {
  Use use(this);
  if (!use.open()) return 0;
  return NonNegative(pdb_->Metrics().Total().tables_size);
}

// Pools the tables of all levels and walks them by smallest key, cutting where the bytes passed so
// far reach the next share. Four tables of 10 bytes at a, b, c and d in 2 parts give one cut, at
// c, where 20 × 2 reaches 40 × 1. The first table is never a cut, as nothing lies before it.
Result<std::vector<std::string>> DB::SplitKeys(int parts) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  auto levels = pdb_->SSTables({});
  if (!levels) return platform::Unexpected(levels.error());
  std::vector<std::pair<std::string, uint64_t>> tables;
  uint64_t total = 0;
  for (const auto& level : *levels) {
    for (const varnel::SSTableInfo& t : level) {
      tables.emplace_back(t.smallest_user_key, t.size);
      total += t.size;
    }
  }
  std::sort(tables.begin(), tables.end());
  std::vector<std::string> out;
  // With a total of 0 the test below would hold at the very first table.
  if (parts <= 1 || total == 0) return out;
  uint64_t sum = 0;
  for (const auto& [key, size] : tables) {
    // A key is a cut once the tables before it hold the next share of the bytes.
    if (sum * static_cast<uint64_t>(parts) >= total * (out.size() + 1) &&
        (out.empty() || out.back() < key) && static_cast<int>(out.size()) < parts - 1) {
      // Cuts are strictly ascending, so tables sharing a smallest key give one cut at most. A
      // large table can use up several shares at once, so there may be fewer than parts - 1 cuts.
      out.push_back(key);
    }
    sum += size;
  }
  return out;
}

std::pair<uint64_t, uint64_t> DB::WrittenBytes() {
  Use use(this);
  if (!use.open()) return {0, 0};
  // Both figures come from one snapshot, so they describe the same moment.
  const varnel::Metrics m = pdb_->Metrics();
  const varnel::LevelMetrics t = m.Total();
  return {m.wal.bytes_written, t.table_bytes_flushed + t.table_bytes_compacted +
                                   t.blob_bytes_flushed + t.blob_bytes_compacted};
}

Error DB::CompactAll() {
  Use use(this);
  if (!use.open()) return ErrClosed();
  // The start key is built by length because a "\x00" literal would convert to an empty string.
  return pdb_->Compact(nullptr, std::string(1, '\x00'), std::string(1, '\xff'), true);
}

}  // namespace korvane::storage
