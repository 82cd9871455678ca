/*
 * Slows the engine's flush and compaction writes to a rate that follows its backlog.
 * PacedFS::Create wraps such a file in a PacedFile, which asks the shared Pacer before each write
 * to the file below. The Pacer turns bytes into time on a single timeline, next_, guarded by its
 * mutex. Meanwhile the ticker of AdaptivePacing reads the metrics, lets PacePressure reduce them
 * to one number and sets the rate, which applies from the next Wait on.
 */
#include "internal/storage/paced_fs.h"

#include <algorithm>

namespace korvane::storage {

using platform::sync::Clock;
using varnel::vfs::File;
using varnel::vfs::IOResult;

namespace {

constexpr double kBurstBytes = 1 << 20;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Pacer::Pacer(double bytes_per_sec, platform::sync::TimeSource* time)
    : time_(time != nullptr ? time : platform::sync::TimeSource::Real()),
      bytes_per_sec_(bytes_per_sec) {}

bool Pacer::Wait(int64_t n, std::stop_token st) {
  Clock::time_point t;
  Clock::duration delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = time_->Now();
    // Limits the credit for idle time. At 1 MiB/s, after an hour without writes, next_ moves up to
    // one second ago, so 1 MiB passes without a sleep and the next byte waits.
    Clock::time_point floor = t - Seconds(kBurstBytes / bytes_per_sec_);
    if (next_ < floor) next_ = floor;
    // The slot stays taken even if a stop cuts the sleep short.
    next_ += Seconds(static_cast<double>(n) / bytes_per_sec_);
    delay = next_ - t;
  }
  // Outside the lock, so that other writers reserve their slots behind this one meanwhile.
  if (delay <= Clock::duration::zero()) return true;
  return time_->SleepUntil(st, t + delay);
}

void Pacer::SetRate(double bytes_per_sec) {
  std::lock_guard<std::mutex> lock(mu_);
  bytes_per_sec_ = bytes_per_sec;
}

double Pacer::Rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_per_sec_;
}

Result<std::unique_ptr<File>> PacedFS::Create(const std::string& name,
                                              const varnel::vfs::DiskWriteCategory& category) {
  auto f = wrapped()->Create(name, category);
  // An error from below goes back as it is, like an unpaced file.
  if (!f || (category != kFlushWriteCategory && category != kCompactionWriteCategory)) return f;
  return std::unique_ptr<File>(std::make_unique<PacedFile>(std::move(*f), pacer_));
}

IOResult PacedFile::Write(std::string_view data) {
  size_t total = 0;
  while (total < data.size()) {
    std::string_view chunk = data.substr(total, kChunk);
    pacer_->Wait(static_cast<int64_t>(chunk.size()));
    IOResult r = wrapped().Write(chunk);
    // Counted before the error check, so that a partly written chunk shows in the result.
    total += r.n;
    written_ += static_cast<int64_t>(r.n);
    if (r.err) return {total, r.err};
  }
  // Once per Write, not per chunk: the engine's range sync waits for the range to reach the disk.
  if (!no_range_) {
    Result<bool> full = wrapped().SyncTo(written_);
    // A failed range sync only loses the smoothing; the final sync reports real trouble.
    if (!full || *full) no_range_ = true;
  }
  return {total, Error()};
}

IOResult PacedFile::WriteAt(std::string_view data, int64_t offset) {
  pacer_->Wait(static_cast<int64_t>(data.size()));
  return wrapped().WriteAt(data, offset);
}

double PacePressure(const varnel::Metrics& m) {
  double mem = static_cast<double>(m.mem_table.count) - 2;
  double l0 = (static_cast<double>(m.levels[0].sublevels) - 4) / 3;
  double debt = static_cast<double>(m.compact.estimated_debt) / static_cast<double>(1ull << 30);
  // One memtable, 5 sub-levels and 0.75 GiB of debt give the largest of -1, 1/3 and 0.75, so 0.75.
  return std::clamp(std::max({mem, l0, debt}), 0.0, 1.0);
}

AdaptivePacing::AdaptivePacing(std::shared_ptr<Pacer> pacer, int64_t min, int64_t max,
                               std::function<varnel::Metrics()> metrics,
                               platform::sync::TimeSource* time)
    : ticker_(
          kPeriod,
          [pacer = std::move(pacer), min, max, metrics = std::move(metrics)] {
            double p = PacePressure(metrics());
            pacer->SetRate(static_cast<double>(min) + p * static_cast<double>(max - min));
          },
          time) {}

}  // namespace korvane::storage
