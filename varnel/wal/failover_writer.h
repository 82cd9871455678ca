// The Writer of one logical log when a secondary log directory is configured.
//
// The log is written as a series of segments, one LogWriter each, and writing can move to a new
// segment in another directory at any time without failing or losing a commit: every record is
// first put in an in-memory queue and leaves it only when a sync that covers it has succeeded;
// a new segment first gets every record still queued. Replay skips the records that appear in
// two segments.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/record/log_writer.h"
#include "varnel/wal/wal.h"

namespace varnel::wal {

using Clock = std::chrono::steady_clock;

using platform::sync::TimeSource;

// A directory and an open handle of it, for syncing it.
struct DirAndFileHandle {
  Dir dir;
  std::shared_ptr<vfs::File> file;
};

// The output of one segment's LogWriter: times every write, sync and file operation and keeps the
// last error, for the failover monitor.
class LatencyAndErrorRecorder final : public record::Output,
                                      public record::Syncer,
                                      public record::Closer {
 public:
  void SetTimeSource(TimeSource* ts) { ts_ = ts; }
  void SetFile(std::unique_ptr<vfs::File> f) { f_ = std::move(f); }
  void WriteStart();
  void WriteEnd(const Error& err);
  // How long the running operation has been running (0 when none) and the last error.
  std::pair<std::chrono::nanoseconds, Error> OngoingLatencyOrError();

  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error Sync() override;
  Error Close() override;

 private:
  TimeSource* ts_ = nullptr;
  std::atomic<int64_t> ongoing_operation_start_{0};
  std::mutex err_mu_;
  Error error_;  // never cleared
  std::unique_ptr<vfs::File> f_;
};

// Makes the file of one segment: (file, initial size).
using LogCreator = std::function<Result<std::pair<std::unique_ptr<vfs::File>, uint64_t>>(
    const DirAndFileHandle& dir, NumWAL num, LogNameIndex index, LatencyAndErrorRecorder* r,
    int job_id)>;

struct SegmentWithSizeEtc {
  Segment segment;
  uint64_t approx_file_size = 0;
  bool synchronously_closed = false;
};

struct LogicalLogWithSizesEtc {
  NumWAL num{};
  std::vector<SegmentWithSizeEtc> segments;
};

struct FailoverWriterOpts {
  NumWAL wn{};
  base::Logger* logger = nullptr;
  TimeSource* time_source = nullptr;
  int job_id = 0;
  LogCreator log_creator;
  bool no_sync_on_close = false;
  int64_t bytes_per_sync = 0;
  std::function<int64_t()> preallocate_size;
  record::DurationFunc min_sync_interval;
  record::LatencyHistogram* fsync_latency = nullptr;
  record::QueueSemaphore* queue_sem_chan = nullptr;
  platform::sync::Stopper* stopper = nullptr;
  record::LatencyHistogram* failover_write_and_sync_latency = nullptr;  // required
  std::function<void(LogicalLogWithSizesEtc)> writer_closed;
  std::function<void(class FailoverWriter*)> writer_created_for_test;
  std::function<bool()> write_wal_sync_offsets;
};

// What the failover monitor drives.
class SwitchableWriter {
 public:
  virtual ~SwitchableWriter() = default;
  virtual std::pair<std::chrono::nanoseconds, Error> OngoingLatencyOrErrorForCurDir() = 0;
  virtual Error SwitchToNewDir(const DirAndFileHandle& dir) = 0;
};

// The records not yet covered by a successful sync. One producer (the writing thread); pops come
// from the flush threads of the segments.
class RecordQueue {
 public:
  struct Entry {
    std::span<const uint8_t> p;
    std::shared_ptr<const std::string> owned;  // a copy when no RefCount keeps p alive
    SyncOptions opts;
    RefCount* ref = nullptr;
    int64_t write_start = 0;  // nanoseconds of the monotonic clock; 0 when no sync was asked
  };
  struct PushResult {
    uint32_t index;
    record::LogWriter* writer;
    int64_t last_log_size;
  };
  using Rewrite = std::function<int64_t(uint32_t tail, std::vector<Entry>& entries)>;

  explicit RecordQueue(record::LatencyHistogram* latency);

  PushResult Push(Entry e, int64_t last_log_size, record::LogWriter* last_writer);
  // Releases the entries up to index; returns the number of sync requests released.
  int Pop(uint32_t index, const Error& err);
  // Releases every entry: (records, sync requests).
  std::pair<int, int> PopAll(const Error& err);
  void SnapshotAndSwitchWriter(record::LogWriter* writer, const Rewrite& rewrite);
  // The index the next push gets.
  uint32_t Head() const {
    return static_cast<uint32_t>(head_tail_.load(std::memory_order_acquire) >> 32);
  }
  size_t BufferLenForTesting();

 private:
  platform::sync::RWMutex mu_;
  std::atomic<uint64_t> head_tail_{0};
  std::mutex consumer_mu_;
  std::vector<Entry> buffer_;
  uint32_t last_tail_observed_by_producer_ = 0;
  record::LogWriter* writer_ = nullptr;
  int64_t last_log_size_ = 0;
  record::LatencyHistogram* latency_;
};

class FailoverWriter final : public Writer, public SwitchableWriter {
 public:
  static constexpr int kMaxSegments = 10;

  FailoverWriter(FailoverWriterOpts opts, const DirAndFileHandle& first_dir);
  // Waits for the writer's background tasks.
  ~FailoverWriter() override;

  Result<int64_t> WriteRecord(std::span<const uint8_t> p, SyncOptions opts, RefCount* ref) override;
  Result<int64_t> Close() override;
  record::LogWriterMetrics Metrics() override;

  std::pair<std::chrono::nanoseconds, Error> OngoingLatencyOrErrorForCurDir() override;
  Error SwitchToNewDir(const DirAndFileHandle& dir) override;

  LogicalLogWithSizesEtc GetLog();
  RecordQueue& QueueForTesting() { return q_; }

 private:
  struct Slot {
    std::unique_ptr<LatencyAndErrorRecorder> r;
    std::unique_ptr<record::LogWriter> w;  // destroyed before r, its output
    Error create_error;
    DirAndFileHandle dir;
    uint64_t approx_file_size = 0;
    bool synchronously_closed = false;
  };
  struct LastWriterState {
    int index = -1;
    bool closed = false;
    Error err;
    record::LogWriterMetrics metrics;
  };

  void RunAsync(std::function<void()> fn);
  void MakeSegment(int i, DirAndFileHandle dir);
  void DoneSyncCallback(record::PendingSyncIndex idx, const Error& err);
  Result<int64_t> CloseInternal();

  FailoverWriterOpts opts_;
  RecordQueue q_;

  std::mutex mu_;
  Slot writers_[kMaxSegments];
  std::condition_variable cond_;
  int next_writer_index_ = 0;
  bool closed_ = false;
  record::LogWriterMetrics metrics_;
  LastWriterState last_writer_state_;
  // Segments made after they were superseded; closed unused.
  std::vector<std::unique_ptr<record::LogWriter>> abandoned_;

  // Writing thread only.
  struct {
    record::LogWriter* latest_writer_in_write_record = nullptr;
    int64_t latest_log_size_in_write_record = 0;
    int64_t offset = 0;
    bool not_estimated_offset = false;
  } logical_offset_;

  platform::sync::WaitGroup tasks_;
  std::mutex own_threads_mu_;
  std::vector<std::thread> own_threads_;
};

}  // namespace varnel::wal
