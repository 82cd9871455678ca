// The engine's event callbacks and the records they receive.
//
// The store's options carry one EventListener, completed before the store opens, so that
// every callback is set while the engine runs. Callbacks run on whichever task raises the
// event (commits, flushes, compactions, the cleanup task, readers), possibly several at once:
// they must be safe for concurrent calls and return quickly. Write-stall, flush, compaction
// and table-statistics events are raised with the DB mutex held, so their callbacks must not
// call into the store.
//
// Every record prints as one line: String gives the plain text, SafeFormat the redactable
// text in which values that may hold user data sit between the markers ‹ and ›.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/internal/redact/redact.h"
#include "varnel/vfs/disk_health.h"

namespace varnel {

// The number of one background job (flush, compaction, ingestion, deletion); all events of
// one job carry the same number.
using JobID = int64_t;

enum class FormatMajorVersion : uint64_t;

// One table in an event.
struct TableInfo {
  base::TableNum file_num{0};
  uint64_t size = 0;
  base::InternalKey smallest;
  base::InternalKey largest;
  base::SeqNum smallest_seq_num = 0;
  base::SeqNum largest_seq_num = 0;
  manifest::BlobReferences blob_references;
};

// The table numbers, six digits at least, separated by single spaces.
std::string FormatFileNums(const std::vector<TableInfo>& tables);

// A table or blob file found corrupt by a read.
struct DataCorruptionInfo {
  std::string path;
  bool is_remote = false;
  std::string locator;  // empty for local objects
  // The user keys the object covers; absent start and end when unknown (blob files).
  std::optional<std::string> bounds_start;
  std::optional<std::string> bounds_end;
  base::BoundaryKind bounds_end_kind = base::BoundaryKind::kExclusive;
  platform::Error details;  // carries the hint "path: <path>"

  // A view of the bounds, valid while the record lives unchanged.
  base::UserKeyBounds Bounds() const;
  void SetBounds(const base::UserKeyBounds& b);
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

// Rides on the error a read returns for a corrupt object, carrying the record its
// data_corruption event reported: errors::FindDetail<CorruptionDetail>(err)->info. The carrier
// error's message is kCorruptionDetailCarrier.
struct CorruptionDetail : platform::ErrorDetail {
  explicit CorruptionDetail(DataCorruptionInfo i) : info(std::move(i)) {}
  DataCorruptionInfo info;
};
inline constexpr const char* kCorruptionDetailCarrier = "<corruption detail carrier>";

// One level of a compaction.
struct LevelInfo {
  int64_t level = 0;
  std::vector<TableInfo> tables;
  double score = 0;  // when the compaction was picked; 0 when not scored
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct BlobFileCreateInfo {
  JobID job_id = 0;
  std::string reason;  // "flushing" or "compacting"
  std::string path;
  base::DiskFileNum file_num{0};
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

// The shape shared by the file creation and deletion records. Err is empty on success.
struct FileEventInfo {
  JobID job_id = 0;
  // The file's path; "<nil>" for an object that could not be looked up.
  std::string path;
  base::DiskFileNum file_num{0};
  platform::Error err;
};
struct BlobFileDeleteInfo : FileEventInfo {
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};
struct ManifestCreateInfo : FileEventInfo {
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};
struct ManifestDeleteInfo : FileEventInfo {
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};
struct TableDeleteInfo : FileEventInfo {
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};
struct WALDeleteInfo : FileEventInfo {
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct BlobFileInfo {
  base::BlobFileID blob_file_id{0};  // survives rewrites
  base::DiskFileNum disk_file_num{0};
  uint64_t size = 0;
  uint64_t value_size = 0;
};

struct BlobFileRewriteInfo {
  JobID job_id = 0;
  BlobFileInfo input;
  BlobFileInfo output;  // set at the end
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds total_duration{0};
  bool done = false;
  platform::Error err;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct CompactionInfo {
  JobID job_id = 0;
  // The compaction kind ("default", "move", ...), "download," in front for downloads.
  std::string reason;
  // The input levels in order; an empty entry for the output level follows when no input
  // comes from it.
  std::vector<LevelInfo> input;
  LevelInfo output;  // level 6 for a compaction without one; tables filled at the end
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds total_duration{0};
  bool done = false;
  platform::Error err;
  double single_level_overlapping_ratio = 0;
  double multi_level_overlapping_ratio = 0;
  // "multilevel" when input has more than two entries, then tags added while running.
  std::vector<std::string> annotations;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct FlushInfo {
  JobID job_id = 0;
  std::string reason;  // not printed
  int64_t input = 0;   // memtables flushed, or tables of an ingested flushable
  uint64_t input_bytes = 0;
  std::vector<TableInfo> output;
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds total_duration{0};
  bool ingest = false;
  std::vector<int64_t> ingest_levels;  // per output table, for an ingest flush
  bool done = false;
  platform::Error err;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct DownloadSpan {
  std::string start_key;
  std::string end_key;
  bool via_backing_file_download = false;
};

struct DownloadInfo {
  JobID job_id = 0;
  std::vector<DownloadSpan> spans;
  std::chrono::nanoseconds duration{0};
  int64_t download_compactions_launched = 0;
  int64_t restart_count = 0;
  bool done = false;
  platform::Error err;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct TableCreateInfo {
  JobID job_id = 0;
  std::string reason;  // "flushing", "compacting" or "ingesting"
  std::string path;
  base::DiskFileNum file_num{0};
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct TableIngestInfo {
  struct Table {
    TableInfo info;
    int64_t level = 0;  // -1 when ingested as a flushable
  };
  JobID job_id = 0;
  std::vector<Table> tables;
  base::SeqNum global_seq_num = 0;
  bool flushable = false;
  platform::Error err;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct TableStatsInfo {
  JobID job_id = 0;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct TableValidatedInfo {
  JobID job_id = 0;
  std::shared_ptr<const manifest::TableMetadata> meta;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct WALCreateInfo {
  JobID job_id = 0;
  std::string path;
  base::DiskFileNum file_num{0};
  base::DiskFileNum recycled_file_num{0};  // 0: a fresh file
  platform::Error err;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct WriteStallBeginInfo {
  // "memtable count limit reached" or "L0 file count limit exceeded".
  std::string reason;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct LowDiskSpaceInfo {
  uint64_t avail_bytes = 0;
  uint64_t total_bytes = 0;
  int64_t percent_threshold = 0;  // 10, 5, 3, 2 or 1
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

// Signs that a caller broke a write contract.
enum class APIMisuseKind : uint8_t {
  kIneffectualSingleDelete = 0,
  kNondeterministicSingleDelete = 1,
  kMissizedDelete = 2,
  kInvalidValue = 3,
};
// "ineffectual SINGLEDEL", "nondeterministic SINGLEDEL", "missized DELSIZED", "invalid
// value", else "unknown".
std::string String(APIMisuseKind k);

struct PossibleAPIMisuseInfo {
  APIMisuseKind kind = APIMisuseKind::kIneffectualSingleDelete;
  std::string user_key;  // a copy owned by the record
  // Redactable text with its own markers; empty for kinds 0 and 1.
  std::string extra_info;
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct EventListener {
  std::function<void(const platform::Error&)> background_error;
  std::function<void(const BlobFileCreateInfo&)> blob_file_created;
  std::function<void(const BlobFileDeleteInfo&)> blob_file_deleted;
  std::function<void(const BlobFileRewriteInfo&)> blob_file_rewrite_begin;
  std::function<void(const BlobFileRewriteInfo&)> blob_file_rewrite_end;
  std::function<void(const DataCorruptionInfo&)> data_corruption;
  std::function<void(const CompactionInfo&)> compaction_begin;
  std::function<void(const CompactionInfo&)> compaction_end;
  std::function<void(const vfs::DiskSlowInfo&)> disk_slow;
  std::function<void(const FlushInfo&)> flush_begin;
  std::function<void(const FlushInfo&)> flush_end;
  std::function<void(const DownloadInfo&)> download_begin;
  std::function<void(const DownloadInfo&)> download_end;
  std::function<void(FormatMajorVersion)> format_upgrade;
  std::function<void(const ManifestCreateInfo&)> manifest_created;
  std::function<void(const ManifestDeleteInfo&)> manifest_deleted;
  std::function<void(const TableCreateInfo&)> table_created;
  std::function<void(const TableDeleteInfo&)> table_deleted;
  std::function<void(const TableIngestInfo&)> table_ingested;
  std::function<void(const TableStatsInfo&)> table_stats_loaded;
  std::function<void(const TableValidatedInfo&)> table_validated;
  std::function<void(const WALCreateInfo&)> wal_created;
  std::function<void(const WALDeleteInfo&)> wal_deleted;
  std::function<void(const WriteStallBeginInfo&)> write_stall_begin;
  std::function<void()> write_stall_end;
  std::function<void(const LowDiskSpaceInfo&)> low_disk_space;
  std::function<void(const PossibleAPIMisuseInfo&)> possible_api_misuse;

  // Fills every unset callback. With a logger, a background error is logged as
  // "background error: <message>" and data corruption goes to the logger's fatal call with
  // the record's text; without one, and for every other callback, the default does nothing.
  // The logger must outlive the listener.
  void EnsureDefaults(base::Logger* logger);
};

// A complete listener whose every callback calls first's and then second's, each side
// completed without a logger (so an unset side does nothing).
EventListener TeeEventListener(EventListener first, EventListener second);

}  // namespace varnel
