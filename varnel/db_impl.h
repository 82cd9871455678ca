// DBImpl: the state of one open store behind the DB handle, shared by every caller on every
// thread from Open to Close.
//
// Most mutable state sits in mu (the DB mutex, which also guards the version list); a few
// counters are atomic so that hot paths read them without it. Fields set by Open are only read
// afterwards until Close releases them.
//
// Lock order: the commit pipeline's mutex, then the DB mutex, then the read-state lock.
//
// The fields of parts still to come (the options record, the version set and its sequence
// numbers, the directory lock, the file cache and its table openers, read states, snapshots,
// size annotators) join this record with those parts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/commit.h"
#include "varnel/db.h"
#include "varnel/event.h"
#include "varnel/file_deletions.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/mem_table.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/record/log_writer.h"
#include "varnel/vfs/vfs.h"
#include "varnel/wal/wal.h"

namespace varnel {

class DBImpl final : public DB {
 public:
  DBImpl() = default;

  // Arenas of memtables currently allocated, and their bytes (metrics).
  std::atomic<int64_t> mem_table_count{0};
  std::atomic<int64_t> mem_table_reserved{0};
  // One released memtable kept for the next memtable of the same arena size.
  std::atomic<MemTable*> mem_table_recycle{nullptr};
  std::atomic<uint64_t> log_size{0};      // bytes of the live log
  std::atomic<uint64_t> log_bytes_in{0};  // bytes handed to the log
  // Last measured free space of the store's disk; the largest value until measured.
  std::atomic<uint64_t> disk_avail_bytes{UINT64_MAX};
  // Throttles the low-disk-space event.
  struct {
    std::mutex mu;
    int64_t last_threshold = 0;
    std::chrono::steady_clock::time_point last_report{};
  } low_disk_space_reporter;

  cache::Handle cache_handle;
  std::string dirname;  // as passed to Open
  base::Compare cmp;
  base::Equal equal;
  base::Split split;
  base::AbbreviatedKey abbreviated_key;
  // Batches whose memtable estimate reaches this are queued as flushable batches:
  // (memtable size - EmptyMemTableSize()) / 2.
  uint64_t large_batch_threshold = 0;
  base::DiskFileNum options_file_num{0};  // zero when read-only
  uint64_t options_file_size = 0;
  std::unique_ptr<objstorage::Provider> obj_provider;
  std::unique_ptr<vfs::File> data_dir;  // synced after renames in the store directory
  std::unique_ptr<CommitPipeline> commit;
  // Opened after the MANIFEST is loaded, before the logs are replayed; closed by Close once
  // its queue is drained.
  std::unique_ptr<CleanupManager> cleanup_manager;
  // Its counters are guarded by mu.
  std::unique_ptr<FileDeletions> file_deletions;
  // The error the store reports once closed; empty while open.
  std::atomic<const Error*> closed{nullptr};
  DoneSignal closed_ch;  // closed by Close; waiting background work watches it
  // Asynchronous compaction-scheduling tasks that iterators start; Close waits for them.
  platform::sync::WaitGroup compaction_schedulers;

  // The DB mutex and what it guards.
  struct Mu {
    platform::sync::Mutex mutex;
    struct {
      std::atomic<uint64_t> vers{0};  // current format major version, read without the mutex
      bool ratcheting = false;
    } format_vers;
    JobID next_job_id = 1;
    struct {
      std::unique_ptr<wal::Manager> manager;
      std::shared_ptr<wal::Writer> writer;
      record::LogWriterMetrics metrics;
    } log;
    struct {
      MemTable* mutable_mem = nullptr;  // owned by its entry, the last of the queue
      FlushableList queue;              // oldest first
      uint64_t next_size = 0;           // arena size of the next memtable
    } mem;
    struct {
      platform::sync::CondVar cond;
      bool flushing = false;
      int compacting_count = 0;
      int downloading_count = 0;
      std::atomic<int32_t> manual_len{0};
      uint64_t manual_id = 0;
      bool reschedule_read_compaction = false;
      std::chrono::nanoseconds duration{0};
      std::chrono::steady_clock::time_point no_ongoing_flush_start_time{};
    } compact;
    struct {
      platform::sync::CondVar cond;
      bool loading = false;
      bool loaded_initial = false;
    } table_stats;
    struct {
      platform::sync::CondVar cond;
      bool validating = false;
    } table_validation;
  } mu;

  problemspans::ByLevel problem_spans;  // for 7 levels
  std::function<std::chrono::system_clock::time_point()> time_now = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::system_clock::time_point opened_at{};
};

}  // namespace varnel
