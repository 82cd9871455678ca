// The storage engine's view of its write-ahead logs: names, the logs found when a store opens,
// replay record by record, creation (or recycling) of the log of each new memtable, the list of
// live logs, and the logs that are no longer needed.
//
// A log is identified by its number (NumWAL). Its contents may be spread over several files,
// its segments (LogNameIndex 0, 1, ...), when failover moves writing between a primary and a
// secondary directory; without a secondary every log is one file, "%06d.log".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/base/logger.h"
#include "varnel/record/log_writer.h"
#include "varnel/vfs/vfs.h"

namespace varnel::wal {

using platform::Error;
using platform::Result;

// A log's number, one of the engine's disk file numbers. Prints as "%06d".
enum class NumWAL : uint64_t {};
std::string String(NumWAL n);

// Index of a segment within a logical log, 0 for the first. Prints as "%03d".
using LogNameIndex = uint32_t;
std::string IndexString(LogNameIndex i);

// "%06d.log", or "%06d-%03d.log" for a non-zero index.
std::string MakeLogFilename(NumWAL num, LogNameIndex index);

struct ParsedLogName {
  NumWAL num{};
  LogNameIndex index = 0;
  bool ok = false;
};
// The inverse of MakeLogFilename; ok is false for any other name.
ParsedLogName ParseLogFilename(std::string_view name);

// A directory that holds logs. The zero Dir (no file system, no name) means none.
struct Dir {
  std::shared_ptr<vfs::FS> fs;
  std::string dirname;
  bool IsZero() const { return fs == nullptr && dirname.empty(); }
  friend bool operator==(const Dir& a, const Dir& b) {
    return a.fs == b.fs && a.dirname == b.dirname;
  }
};

struct Segment {
  LogNameIndex log_name_index = 0;
  Dir dir;
  std::string String() const;  // "(dir,index)"
};

class Reader;

// One log with its segments, sorted by index.
struct LogicalLog {
  NumWAL num{};
  std::vector<Segment> segments;

  size_t NumSegments() const { return segments.size(); }
  // The segment's file system and path.
  std::pair<std::shared_ptr<vfs::FS>, std::string> SegmentLocation(size_t i) const;
  // Sum of the sizes of every segment file.
  Result<uint64_t> PhysicalSize() const;
  // A reader of the log's records, segment after segment; no file is opened yet.
  std::unique_ptr<Reader> OpenForRead() const;
  std::string String() const;  // "000012: {(db,000)}"
};

// Logical logs sorted by number, without duplicates.
class Logs : public std::vector<LogicalLog> {
 public:
  using std::vector<LogicalLog>::vector;
  // The log of that number, or nullptr.
  const LogicalLog* Get(NumWAL num) const;
};

// Where a record was read in a logical log.
struct Offset {
  std::string physical_file;
  int64_t physical = 0;
  int64_t previous_files_bytes = 0;
  std::string String() const;
};

// A log file the engine may delete.
struct DeletableLog {
  std::shared_ptr<vfs::FS> fs;
  std::string path;
  NumWAL num_wal{};
  uint64_t approx_file_size = 0;
};

// Reported for every log file created (or recycled).
struct CreateInfo {
  int job_id = 0;
  std::string path;
  bool is_secondary = false;
  NumWAL num{};
  base::DiskFileNum recycled_file_num{0};  // 0 when no file was reused
  Error err;
};

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void LogCreated(const CreateInfo& info) = 0;
};

// A committer's request for durability: it has raised Done by one and waits on it; Err receives
// the sync's result before Done is released. Done null: no sync.
struct SyncOptions {
  platform::sync::WaitGroup* done = nullptr;
  Error* err = nullptr;
  // The committer waits on Done next, blocking on nothing else first: its wait may then sync an
  // idle log on its own thread, so the write need not wake the log's sync thread.
  bool waits_at_once = false;
};

// Keeps a record's bytes alive while a writer may still have to write them again.
class RefCount {
 public:
  virtual ~RefCount() = default;
  virtual void Ref() = 0;
  virtual void Unref() = 0;
};

struct FailoverStats {
  int64_t dir_switch_count = 0;
  std::chrono::nanoseconds primary_write_duration{0};
  std::chrono::nanoseconds secondary_write_duration{0};
  record::LatencyHistogram* failover_write_and_sync_latency = nullptr;
};

struct Stats {
  int64_t obsolete_file_count = 0;
  uint64_t obsolete_file_size = 0;
  int64_t live_file_count = 0;
  uint64_t live_file_size = 0;
  FailoverStats failover;
};

// Settings of failover; zero fields take the defaults.
struct FailoverOptions {
  std::chrono::nanoseconds primary_dir_probe_interval{0};       // 1 s
  std::chrono::nanoseconds healthy_probe_latency_threshold{0};  // 25 ms
  std::chrono::nanoseconds healthy_interval{0};                 // 15 s
  std::chrono::nanoseconds unhealthy_sampling_interval{0};      // 100 ms
  // (latency threshold, failover enabled); default (100 ms, true).
  std::function<std::pair<std::chrono::nanoseconds, bool>()> unhealthy_operation_latency_threshold;
  std::chrono::nanoseconds elevated_write_stall_threshold_lag{0};  // 60 s
  // The clock of the monitor and of the latencies it samples; null: the steady clock.
  std::shared_ptr<platform::sync::TimeSource> time_source;

  // Test hooks; nothing in the system sets them.
  std::function<void()> monitor_iteration_for_testing;
  std::function<void()> prober_iteration_for_testing;
  std::function<void(int dir_index)> monitor_state_for_testing;
  std::function<void(int index)> log_writer_created_for_testing;

  void EnsureDefaults();
};

struct Options {
  Dir primary;
  Dir secondary;  // zero: none
  NumWAL min_unflushed_wal_num{};
  int max_num_recyclable_logs = 0;
  bool no_sync_on_close = false;
  int64_t bytes_per_sync = 0;
  std::function<int64_t()> preallocate_size;
  record::DurationFunc min_sync_interval;
  record::LatencyHistogram* fsync_latency = nullptr;
  record::QueueSemaphore* queue_sem_chan = nullptr;
  base::Logger* logger = nullptr;
  EventListener* event_listener = nullptr;
  FailoverOptions failover_options;
  record::LatencyHistogram* failover_write_and_sync_latency = nullptr;
  std::function<bool()> write_wal_sync_offsets;

  std::vector<Dir> Dirs() const;
};

// Writes one logical log. Called by one thread at a time (the commit pipeline).
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the logical size of the log.
  virtual Result<int64_t> Close() = 0;
  virtual record::LogWriterMetrics Metrics() = 0;
  // Appends one record; returns the logical size of the log after it.
  virtual Result<int64_t> WriteRecord(std::span<const uint8_t> p, SyncOptions opts,
                                      RefCount* ref) = 0;
  // For a log of one file: the logical size of the records appended so far, published once
  // WriteRecord returns, and how much of it was handed to the file, which readers of the file
  // see; both only grow and may be read from any thread. -1: the writer cannot tell.
  virtual int64_t AppendedSize() const { return -1; }
  virtual int64_t FlushedSize() const { return -1; }
  // Has what was appended handed to the file soon, without a sync; any thread.
  virtual void StartFlush() {}
};

// Reads one logical log record by record.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error Close() = 0;
  // The next batch record and where it was read; *record stays valid until the next call.
  // errors::EOF_() after the last record.
  virtual Error NextRecord(std::string_view* record, Offset* offset) = 0;
};

// Keeps at most `limit` obsolete logs for reuse. Safe for concurrent use once limit and the
// minimum number are set.
class LogRecycler {
 public:
  void Init(int limit) { limit_ = limit; }
  NumWAL MinRecycleLogNum() const { return min_recycle_log_num_; }
  void SetMinRecycleLogNum(NumWAL n) { min_recycle_log_num_ = n; }
  // Whether the log is kept (or was seen before).
  bool Add(base::FileInfo log);
  // The oldest kept log.
  std::optional<base::FileInfo> Peek();
  // Removes the oldest kept log, which must carry that number.
  Error Pop(base::DiskFileNum num);
  std::pair<int, uint64_t> Stats();
  std::vector<base::DiskFileNum> LogNumsForTesting();

 private:
  int limit_ = 0;
  NumWAL min_recycle_log_num_{};
  std::mutex mu_;
  std::vector<base::FileInfo> logs_;
  base::DiskFileNum max_log_num_{};
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Closes the current writer, if any, and the manager's directory handles.
  virtual Error Close() = 0;
  // The log of a new memtable. REQUIRES: the previous writer is closed.
  virtual Result<std::shared_ptr<Writer>> Create(NumWAL num, int job_id) = 0;
  virtual bool ElevateWriteStallThresholdForFailover() = 0;
  // The live logs made by this manager.
  virtual Logs List() = 0;
  // How much of a live log is known written when the list is taken: every record acknowledged
  // by then lies below size, and the bytes below it are never rewritten.
  struct WrittenSize {
    int64_t size = 0;
    // Its writer closed cleanly: the file is synced, its records end with the end-of-log
    // trailer, and nothing writes to it again unless it is reused for a later log.
    bool closed = false;
  };
  // List, and beside each log its written size. nullopt: not known (a log of several files),
  // so a copy takes the files whole.
  virtual std::vector<std::optional<WrittenSize>> ListWithWrittenSizes(Logs* logs) {
    *logs = List();
    return std::vector<std::optional<WrittenSize>>(logs->size());
  }
  // Logs numbered up to num are deleted once obsolete, never reused for a later log: another
  // directory links their files. false: the manager cannot promise it.
  virtual bool KeepFromReuse(NumWAL num) {
    (void)num;
    return false;
  }
  // Logs numbered below min_unflushed leave the live list; returns those to delete (the rest
  // are kept for reuse unless no_recycle).
  virtual Result<std::vector<DeletableLog>> Obsolete(NumWAL min_unflushed, bool no_recycle) = 0;
  virtual LogRecycler* RecyclerForTesting() = 0;
  virtual wal::Stats Stats() = 0;
  virtual Error Init(const Options& o, const Logs& initial) = 0;
};

// The standalone manager without a secondary directory, else the failover manager.
Result<std::unique_ptr<Manager>> Init(const Options& o, const Logs& initial);

// Gathers the logs of directory listings.
class FileAccumulator {
 public:
  // Whether the name is a log name; a second segment with the same index is an error.
  Result<bool> MaybeAccumulate(const std::shared_ptr<vfs::FS>& fs, const std::string& dirname,
                               std::string_view name);
  Logs Finish() { return std::move(wals_); }

 private:
  Logs wals_;
};

// Lists each directory and gathers its logs.
Result<Logs> Scan(const std::vector<Dir>& dirs);

}  // namespace varnel::wal
