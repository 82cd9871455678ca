// Failover of the write-ahead log between a primary and a secondary directory.
//
// A monitor samples how long the current segment's write or sync has been running and the last
// error of its file operations; when they stall or fail it moves writing to the other directory.
// While writing is on the secondary, a prober measures the primary with test writes, and the
// monitor moves writing back once the primary is healthy again.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/wal/failover_writer.h"
#include "varnel/wal/wal.h"

namespace varnel::wal {

// Measures a directory with test writes of a file while enabled; keeps the last 128 durations.
class DirProber {
 public:
  static constexpr int kHistory = 128;
  static constexpr std::chrono::hours kFailedProbe{24};

  void Init(std::shared_ptr<vfs::FS> fs, std::string filename, std::chrono::nanoseconds interval,
            platform::sync::Stopper* stopper, TimeSource* ts, std::function<void()> iteration_hook);
  // (mean, max) of the probes covering span; 24 h each while fewer probes were made.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> GetMeanMax(
      std::chrono::nanoseconds span);
  void Enable() { Send(Command::kEnable); }
  void Disable() { Send(Command::kDisable); }
  void Stop() { Send(Command::kClose); }

 private:
  enum class Command { kEnable, kDisable, kClose };
  void Send(Command c);
  void ProbeLoop(std::stop_token st);
  std::chrono::nanoseconds Probe();

  std::shared_ptr<vfs::FS> fs_;
  std::string filename_;
  std::chrono::nanoseconds interval_{0};
  TimeSource* ts_ = nullptr;
  std::string buf_;
  std::function<void()> iteration_for_testing_;

  std::mutex cmd_mu_;
  std::condition_variable_any cmd_cv_;
  std::deque<Command> commands_;

  std::mutex mu_;
  std::array<std::chrono::nanoseconds, kHistory> history_{};
  int64_t first_probe_index_ = 0;
  int64_t next_probe_index_ = 0;
};

struct FailoverMonitorOptions {
  std::array<DirAndFileHandle, 2> dirs;  // 0 primary, 1 secondary
  FailoverOptions failover;
  platform::sync::Stopper* stopper = nullptr;
};

class FailoverMonitor {
 public:
  explicit FailoverMonitor(FailoverMonitorOptions opts);
  // Makes the log's writer in the directory in use. REQUIRES: no writer is set.
  void NewWriter(const std::function<SwitchableWriter*(const DirAndFileHandle&)>& make);
  void NoWriter();
  bool ElevateWriteStallThresholdForFailover();
  // (switch count, time written on the primary, time written on the secondary).
  std::tuple<int64_t, std::chrono::nanoseconds, std::chrono::nanoseconds> Stats();

 private:
  void MonitorLoop(std::stop_token st);
  void AccumulateDurationLocked(Clock::time_point now);

  FailoverMonitorOptions opts_;
  DirProber prober_;
  std::mutex mu_;
  int dir_index_ = 0;
  std::optional<Clock::time_point> last_fail_back_time_;
  SwitchableWriter* writer_ = nullptr;
  int64_t dir_switch_count_ = 0;
  Clock::time_point last_accumulate_into_durations_;
  std::chrono::nanoseconds primary_write_duration_{0};
  std::chrono::nanoseconds secondary_write_duration_{0};
};

class FailoverManager final : public Manager {
 public:
  FailoverManager() = default;
  ~FailoverManager() override;

  Error Init(const Options& o, const Logs& initial) override;
  Result<std::shared_ptr<Writer>> Create(NumWAL num, int job_id) override;
  Logs List() override;
  Result<std::vector<DeletableLog>> Obsolete(NumWAL min_unflushed, bool no_recycle) override;
  bool ElevateWriteStallThresholdForFailover() override;
  wal::Stats Stats() override;
  Error Close() override;
  LogRecycler* RecyclerForTesting() override { return nullptr; }

 private:
  Result<std::pair<std::unique_ptr<vfs::File>, uint64_t>> LogCreator(const DirAndFileHandle& dir,
                                                                     NumWAL num, LogNameIndex index,
                                                                     LatencyAndErrorRecorder* r,
                                                                     int job_id);
  void WriterClosed(LogicalLogWithSizesEtc log);

  Options opts_;
  std::vector<DeletableLog> initial_obsolete_;
  std::array<std::shared_ptr<vfs::File>, 2> dir_handles_;
  platform::sync::Stopper stopper_;
  std::unique_ptr<FailoverMonitor> monitor_;
  std::mutex mu_;
  std::vector<LogicalLogWithSizesEtc> closed_wals_;
  std::shared_ptr<FailoverWriter> ww_;
  LogRecycler recycler_;
  std::mutex recycler_peek_pop_mu_;
  bool closed_ = false;
};

}  // namespace varnel::wal
