// The settings of a store.
//
// Options is a plain record that the embedding program fills before Open. A field left at
// its zero value (an absent pointer or callable counts as zero) takes the default named in
// its comment; where that default is a constant it already sits in the initializer, and
// EnsureDefaults fills what derives from other fields. Open completes its own copy (Clone),
// checks it with Validate and records it in the store's OPTIONS file; the caller's record is
// never changed.
//
// Settings given as callables are asked on every use, so the embedding program may change
// them while the store is open. They are called from many engine threads at once and must be
// thread-safe. After Open returns the engine only reads its copy, so a completed record may
// be read concurrently without locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/fifo_semaphore.h"
#include "varnel/event.h"
#include "varnel/format_major_version.h"
#include "varnel/internal/base/cleaner.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/iter_options.h"
#include "varnel/objstorage/objstorageprovider/provider.h"
#include "varnel/objstorage/objstorageprovider/readahead.h"
#include "varnel/objstorage/remote/remote.h"
#include "varnel/sstable/blob/writer.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/format.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/reader.h"
#include "varnel/vfs/vfs.h"
#include "varnel/wal/wal.h"

namespace varnel {

class DB;
class FileCache;
class Lock;
class CompactionScheduler;
struct ListenerSlot;
class MultiLevelHeuristic;  // picker_options.h

inline constexpr int kNumLevels = 7;

// The settings of one commit.
struct WriteOptions {
  // The commit returns only once its log write is synced.
  bool sync = false;
  // When set, called on the committing thread once the batch's place in the commit order is
  // fixed (every later commit is numbered, logged and published after it), before the commit
  // returns. From then on the commit either completes or stops the process.
  const std::function<void()>* queued = nullptr;
};
// Shared, never-changed values for callers that need not build their own.
extern const WriteOptions kSync;
extern const WriteOptions kNoSync;
// Whether a commit with these options waits for its sync; a commit without options does.
inline bool GetSync(const WriteOptions* o) { return o == nullptr || o->sync; }

// Whether and how large values move to blob files. The zero policy separates nothing.
struct ValueSeparationPolicy {
  bool enabled = false;
  int64_t minimum_size = 0;  // smallest value moved to a blob file
  int64_t max_blob_reference_depth = 0;
  std::chrono::nanoseconds rewrite_minimum_age{0};
  double target_garbage_ratio = 0;
};

// How compactions treat output tables that start inside a key span.
struct SpanPolicy {
  // "Fastest" compression instead of the level's profile, unless that is "NoCompression".
  bool prefer_fast_compression = false;
  // Tables are written without value blocks.
  bool disable_value_separation_by_suffix = false;
  // 1: values are never separated into blob files; otherwise the compaction's own policy.
  uint8_t value_storage_policy = 0;
  bool IsZero() const {
    return !prefer_fast_compression && !disable_value_separation_by_suffix &&
           value_storage_policy == 0;
  }
};
// The policy for the span starting at the key, and its exclusive end (empty: the end of the
// key space).
struct SpanPolicyResult {
  SpanPolicy policy;
  std::string end_key;
};
using SpanPolicyFunc = std::function<platform::Result<SpanPolicyResult>(std::string_view key)>;

// One named range of user keys; the range ends before upper_bound.
struct UserKeyCategory {
  std::string name;
  std::string upper_bound;
};

// Names ranges of user keys, to label compactions by the kinds of keys they touch.
// Immutable once built; safe for concurrent use.
class UserKeyCategories {
 public:
  UserKeyCategories() = default;
  // The bounds must rise from one category to the next; the last bound is not consulted (the
  // last category runs to the end of the key space). Panics "invalid UserKeyCategories:
  // bounds out of order" otherwise. A range from category i to category j is named "name_i-
  // name_j".
  UserKeyCategories(base::Compare cmp, std::vector<UserKeyCategory> categories);

  int Len() const { return static_cast<int>(categories_.size()); }
  // REQUIRES: Len() > 0.
  const std::string& CategorizeKey(std::string_view key) const;
  const std::string& CategorizeKeyRange(std::string_view start, std::string_view end) const;

 private:
  std::vector<UserKeyCategory> categories_;
  base::Compare cmp_;
  std::vector<std::vector<std::string>> range_names_;  // [i][j] for i < j
};

// The compression profiles of every level of a store.
struct DBCompressionSettings {
  std::string name;
  std::array<const sstable::block::CompressionProfile*, kNumLevels> levels{};
};
// "NoCompression", "Fastest", "Balanced", "Good".
const DBCompressionSettings& NoCompressionSettings();
const DBCompressionSettings& FastestCompressionSettings();
const DBCompressionSettings& BalancedCompressionSettings();
const DBCompressionSettings& GoodCompressionSettings();

using CompressionFunc = std::function<const sstable::block::CompressionProfile*()>;

// Table-writing settings of one level. Every zero field is inherited: level 0 takes the
// constants below, levels 1 to 6 the completed value of the level before.
struct LevelOptions {
  // Keys between restart points in row blocks. Level 0: 16.
  int64_t block_restart_interval = 0;
  // Target size of data blocks. Level 0: 4096. Above 2^31 - 1 EnsureDefaults panics.
  int64_t block_size = 0;
  // Percent of block_size from which a block is finished when the next entry would take it
  // past block_size. Level 0: 90.
  int64_t block_size_threshold = 0;
  // The compression profile of new tables, asked for every table. Level 0: "Snappy".
  CompressionFunc compression;
  // The filter written into tables. Level 0: the no-filter policy ("none"). Not owned when
  // it is a built-in policy.
  std::shared_ptr<base::FilterPolicy> filter_policy;
  // Where the filter lives: one filter for the whole table ("table").
  base::FilterType filter_type = base::FilterType::kTableFilter;
  // Target size of index blocks. Level 0: its own block_size; levels 1 to 6: the index
  // block size of the level before (not their own block size).
  int64_t index_block_size = 0;

  void EnsureL0Defaults();
  void EnsureL1PlusDefaults(const LevelOptions& previous);
};

// A secondary log directory the store fails over to when the primary one is slow.
struct WALFailoverOptions {
  wal::Dir secondary;
  // The failover tuning; EnsureDefaults fills its zero fields (1 s probe interval, 25 ms
  // healthy latency, 15 s healthy interval, 100 ms sampling, (100 ms, true) latency
  // threshold, 60 s elevated-stall lag).
  wal::FailoverOptions failover;
};

// How Parse resolves names the OPTIONS file gives that are not built in. Every hook is
// optional; a hook's error ends the parse.
struct ParseHooks {
  std::function<platform::Result<std::shared_ptr<base::Cleaner>>(std::string_view name)>
      new_cleaner;
  std::function<platform::Result<std::shared_ptr<const base::Comparer>>(std::string_view name)>
      new_comparer;
  std::function<platform::Result<std::shared_ptr<base::FilterPolicy>>(std::string_view name)>
      new_filter_policy;
  std::function<platform::Result<std::shared_ptr<const sstable::colblk::KeySchema>>(
      std::string_view name)>
      new_key_schema;
  std::function<platform::Result<std::shared_ptr<const base::Merger>>(std::string_view name)>
      new_merger;
  // Given "Section.key" and the value of a line that names nothing known: true to ignore it.
  std::function<bool(std::string_view qualified_name, std::string_view value)> skip_unknown;
};

// A directory that may hold logs of an earlier run which the settings no longer cover. Rides
// as a detail on the error CheckCompatibility returns.
struct MissingWALRecoveryDirError : platform::ErrorDetail {
  std::string dir;         // resolved
  std::string extra_info;  // the settings that were consulted
  // "directory %q may contain relevant WALs but is not in WALRecoveryDirs%s".
  std::string Message() const;
};

struct Options {
  // Table and other non-log files are synced in the background every this many bytes.
  // Values <= 0: 512 KiB.
  int64_t bytes_per_sync = 512 << 10;

  // The block cache shared by all readers of the store, not owned: the caller keeps its
  // reference for as long as the options are used. Absent: Open makes one of cache_size
  // bytes and releases it at Close.
  cache::Cache* cache = nullptr;
  // Size of the cache Open makes: 8 MiB when neither cache nor cache_size is set.
  int64_t cache_size = 0;

  // Bounds the block reads from files that run at once; absent: no bound.
  std::shared_ptr<platform::sync::FifoSemaphore> load_block_sema;

  // What becomes of obsolete files. Absent: DeleteCleaner ("delete").
  std::shared_ptr<base::Cleaner> cleaner;

  struct {
    // Read-ahead of local files; absent: the provider's default.
    std::shared_ptr<objstorage::objstorageprovider::ReadaheadConfig> readahead_config;
  } local;

  // The order of user keys; its name is recorded and must match on reopen. Absent: the
  // bytewise comparer "leveldb.BytewiseComparator".
  std::shared_ptr<const base::Comparer> comparer;

  // Run on the store whenever a new read state is installed; an error is fatal.
  std::function<platform::Error(DB*)> debug_check;

  // Commits are not written to the write-ahead log.
  bool disable_wal = false;
  // Open fails when the store exists, when it does not, or when it holds any data.
  bool error_if_exists = false;
  bool error_if_not_exists = false;
  bool error_if_not_pristine = false;

  // The event callbacks. Absent: a listener whose unset callbacks take the defaults (the
  // background error is logged, data corruption is fatal).
  std::shared_ptr<EventListener> event_listener;

  struct Experimental {
    // Every this many non-compacting L0 tables in the deepest L0 interval allow one more
    // concurrent compaction. Values <= 0: 10.
    int64_t l0_compaction_concurrency = 10;
    // Every this many bytes of estimated compaction debt allow one more concurrent
    // compaction. 0: 1 GiB.
    uint64_t compaction_debt_concurrency = 1 << 30;
    // The share of the store's bytes that deletions are estimated to free at which the most
    // concurrent compactions are allowed; <= 0: not used. Absent: 0.4.
    std::function<double()> compaction_garbage_fraction_for_max_concurrency;
    // Whether ingestion may split an ingested table. Absent: no.
    std::function<bool()> ingest_split;
    // A table added to a version starts with max(100, size / this) allowed seeks before a
    // read-triggered compaction. 0: 16000.
    int64_t read_compaction_rate = 16000;
    // Scales the distance in bytes between an iterator's sampled reads. 0: 16.
    int64_t read_sampling_multiplier = 16;
    // A data block with more deletions than this is tombstone-dense. 0: 100.
    int64_t num_deletions_threshold = 100;
    // A data block whose deleted bytes exceed this share of it is tombstone-dense. 0: 0.5.
    float deletion_size_ratio_threshold = 0.5f;
    // The share of tombstone-dense blocks at which a table is compacted for its density;
    // < 0: off. 0: 0.1.
    double tombstone_dense_compaction_threshold = 0.1;
    // Shards of a file cache made by Open. Values <= 0: the processors of the process.
    int64_t file_cache_shards = 0;
    // Ingested tables are validated after ingestion.
    bool validate_on_ingest = false;
    // Size ratio between consecutive levels. Values <= 0: 10.
    int64_t level_multiplier = 10;
    // Absent: WriteAmpHeuristic with propensity 0, L0 not allowed.
    std::shared_ptr<const MultiLevelHeuristic> multi_level_compaction_heuristic;
    // Whether columnar table formats may be written. Absent: yes.
    std::function<bool()> enable_columnar_blocks;
    // Whether table formats with value blocks may be written. Absent: no.
    std::function<bool()> enable_value_blocks;
    // Extracts a value's short attribute for value blocks.
    sstable::ShortAttributeExtractor short_attribute_extractor;
    // Whether ingestion may not queue ingested tables as a flushable. Absent: false.
    std::function<bool()> disable_ingest_as_flushable;
    // Makes the remote (shared) object storage; absent: none.
    std::shared_ptr<objstorage::remote::StorageFactory> remote_storage;
    // Which new tables go to shared storage; kNone: none.
    objstorage::remote::CreateOnSharedStrategy create_on_shared =
        objstorage::remote::CreateOnSharedStrategy::kNone;
    // Where new shared objects go.
    objstorage::remote::Locator create_on_shared_locator;
    // Size of the local cache of shared objects.
    int64_t secondary_cache_size_bytes = 0;
    // Whether delete-only compactions may excise parts of tables. Absent: no.
    std::function<bool()> enable_delete_only_compaction_excises;
    // Grants compaction slots. Absent: Open installs a concurrency-limit scheduler.
    std::shared_ptr<CompactionScheduler> compaction_scheduler;
    // Named key ranges that label compactions; empty: no labels.
    UserKeyCategories user_key_categories;
    // Whether and how large values move to blob files. Absent: the zero policy (never).
    std::function<ValueSeparationPolicy()> value_separation_policy;
    // The policy of the key span starting at a key. Absent: the zero policy everywhere.
    SpanPolicyFunc span_policy_func;
  } experimental;

  // Filter policies that table readers recognise by name. EnsureDefaults adds every level's
  // policy that is not the no-filter policy.
  std::map<std::string, std::shared_ptr<base::FilterPolicy>, std::less<>> filters;

  // When positive, a memtable that received range deletions (range keys) is flushed at the
  // latest this long after the batch was applied. 0: never forced.
  std::chrono::nanoseconds flush_delay_delete_range{0};
  std::chrono::nanoseconds flush_delay_range_key{0};

  // Flush output is split into several L0 tables from this size on. Values <= 0: twice
  // target_file_sizes[0].
  int64_t flush_split_bytes = 0;

  // The format a new store is created at; an existing store at a lower version is raised to
  // it when opened for writing. 0: 13, or 16 when create_on_shared is set.
  FormatMajorVersion format_major_version = FormatMajorVersion::kDefault;

  // The file system. Absent: the operating system's, behind disk-health checks.
  std::shared_ptr<vfs::FS> fs;

  // The schema columnar tables are written with, and the schemas available for reading.
  // Both empty: the comparer's default schema "DefaultKeySchema(<comparer>,16)".
  std::string key_schema;
  std::map<std::string, std::shared_ptr<const sstable::colblk::KeySchema>, std::less<>> key_schemas;

  // A lock on the store directory taken beforehand, which Open uses instead of its own.
  std::shared_ptr<Lock> lock;

  // L0's fill factor for compaction scoring is the larger of 2 x (deepest L0 interval) /
  // l0_compaction_threshold and (L0 tables) / l0_compaction_file_threshold, counting tables
  // not being compacted. Values <= 0: 500 and 4.
  int64_t l0_compaction_file_threshold = 500;
  int64_t l0_compaction_threshold = 4;
  // Writes stall while the deepest L0 interval holds at least this many tables. <= 0: 12.
  int64_t l0_stop_writes_threshold = 12;
  // Target size of the base level. Values <= 0: 64 MiB.
  int64_t lbase_max_bytes = 64 << 20;

  // Target size of output tables, as TargetFileSize indexes them. Element 0 <= 0: 2 MiB;
  // element i <= 0: twice element i - 1.
  std::array<int64_t, kNumLevels> target_file_sizes{2 << 20};

  std::array<LevelOptions, kNumLevels> levels{};

  // Where the engine logs, not owned. Absent: standard error.
  base::Logger* logger = nullptr;
  // The logger with tracing used by block reads, not owned. Absent: Open wraps logger with a
  // tracer that does nothing.
  base::LoggerAndTracer* logger_and_tracer = nullptr;

  // The version set starts a new MANIFEST past this size. 0: 128 MiB.
  int64_t max_manifest_file_size = 128 << 20;
  // Budget of open files; a file cache made by Open holds max(64, this - 10) readers.
  // 0: 1000.
  int64_t max_open_files = 1000;
  // Capacity of one memtable. 0: 4 MiB.
  uint64_t mem_table_size = 4 << 20;
  // Writes stall while the queued memtables hold this many times mem_table_size. <= 0: 2.
  int64_t mem_table_stop_writes_threshold = 2;
  // How long a write waits for room in the memtables while the latest flush failed (a full
  // disk) before it is refused with the flush's error, marked ErrFlushFailing(); the refused
  // write is not committed. <= 0: it waits for as long as the flushes fail. Writes already in
  // the commit pipeline when the first flush fails wait for a flush to succeed.
  std::chrono::nanoseconds failing_flush_write_limit = std::chrono::seconds(5);
  // Bytes reserved ahead on the disk for a write-ahead log as it grows; 0: none; < 0: the
  // memtable size and a tenth of it (a log holds about one memtable). Less on a small disk.
  int64_t wal_preallocate_size = -1;

  // The merge operator; its name is recorded and must match on reopen. Absent:
  // "varnel.concatenate".
  std::shared_ptr<const base::Merger> merger;

  // The baseline and the most concurrent compactions. Absent: (1, 1).
  std::function<std::pair<int64_t, int64_t>()> compaction_concurrency_range;
  // The most download compactions at once. Absent: 1.
  std::function<int64_t()> max_concurrent_downloads;

  // Compactions are never picked on their own.
  bool disable_automatic_compactions = false;
  // Open skips its check of the version read from the MANIFEST.
  bool disable_consistency_check = false;
  // No background collection of table statistics.
  bool disable_table_stats = false;
  // Files are not synced when closed.
  bool no_sync_on_close = false;

  // How many MANIFESTs older than the current one stay on disk. Values <= 0: 1.
  int64_t num_prev_manifest = 1;

  // No writes, flushes, compactions or format changes.
  bool read_only = false;

  // A table-reader cache shared by several stores. Absent: Open makes one with
  // experimental.file_cache_shards shards.
  std::shared_ptr<FileCache> file_cache;

  // Run by every table writer.
  std::vector<sstable::BlockPropertyCollectorConstructor> block_property_collectors;

  // Log files are synced in the background every this many bytes; 0: never in the
  // background.
  int64_t wal_bytes_per_sync = 0;
  // Directory of the write-ahead logs; may begin with "{store_path}". Empty: the store
  // directory.
  std::string wal_dir;
  // Failover to a secondary log directory; absent: none.
  std::shared_ptr<WALFailoverOptions> wal_failover;
  // Further directories that may hold logs to replay at open.
  std::vector<wal::Dir> wal_recovery_dirs;
  // When present, the least time between two syncs of the log.
  std::function<std::chrono::nanoseconds()> wal_min_sync_interval;

  // Obsolete files are deleted at this many bytes per second; 0: unpaced.
  int64_t target_byte_deletion_rate = 0;
  // Deletion pacing is lifted when free space falls below this threshold within the time
  // frame (0: 16 GiB, 10 s), or when obsolete bytes exceed this share of the live bytes
  // within the time frame (exactly 0: 0.2; 0: 300 s).
  uint64_t free_space_threshold_bytes = uint64_t{16} << 30;
  std::chrono::nanoseconds free_space_timeframe = std::chrono::seconds(10);
  double obsolete_bytes_max_ratio = 0.2;
  std::chrono::nanoseconds obsolete_bytes_timeframe = std::chrono::seconds(300);

  // Flushes and compactions write under the category "sql-row-spill".
  bool enable_sql_row_spill_metrics = false;

  // Allocator size classes (ascending) that table and blob writers fit block sizes to.
  std::vector<int> allocator_size_classes;

  struct {
    // A log directory of an earlier open that the settings no longer name is logged instead
    // of refused.
    bool allow_missing_wal_dirs = false;
  } unsafe;

  // The engine's own switches; tests set them.
  struct Private {
    bool disable_delete_only_compactions = false;
    bool disable_elision_only_compactions = false;
    bool disable_lazy_combined_iteration = false;
    // Deleting obsolete files waits for the cleaner.
    bool testing_always_wait_for_cleanup = false;
    // The disk-health layer WithFSDefaults installed; closed with the store.
    std::shared_ptr<vfs::Closer> fs_closer;
    // The listener the disk-health layer reports slow operations to: the one event_listener
    // named when the options were last completed or a listener was added.
    std::shared_ptr<ListenerSlot> listener_slot;
  } private_;

  // Completes every unset field. Idempotent. Panics "BlockSize %d exceeds
  // MaximumRestartOffset" when a level's block size is above 2^31 - 1.
  void EnsureDefaults();
  // Puts the file system (the operating system's when none is set) behind disk-health checks
  // that report slow operations to the listener's disk_slow.
  void WithFSDefaults();
  // Adds l beside the listener already set: each event goes to l first.
  void AddEventListener(const EventListener& l);
  // A copy that can be completed without touching this record. The failover settings are
  // copied; maps, lists, pointers and callables stay shared.
  Options Clone() const;
  // Every level takes its profile from what f returns, asked for every table.
  void ApplyCompressionSettings(std::function<DBCompressionSettings()> f);
  // Target size of tables written to output_level when the base level is base_level. Panics
  // "invalid base level %d (output level %d)" when output_level is below base_level (other
  // than 0).
  int64_t TargetFileSize(int output_level, int base_level) const;

  // Every broken rule, one line each, in one error; none on success. REQUIRES: completed.
  [[nodiscard]] platform::Error Validate() const;

  // The text of the OPTIONS file. REQUIRES: completed.
  std::string String() const;
  // Fills the record from the text of an OPTIONS file. Ends at the first error; the record
  // then keeps what the earlier lines set.
  [[nodiscard]] platform::Error Parse(std::string_view text, const ParseHooks* hooks = nullptr);
  // Whether a store whose previous OPTIONS file holds text may open with these settings: the
  // same comparer and merger, and every log directory it recorded still covered.
  [[nodiscard]] platform::Error CheckCompatibility(const std::string& store_dir,
                                                   std::string_view text) const;
  // Whether a log directory recorded by an earlier run (may begin with "{store_path}"; empty:
  // the store directory) is still one the store reads logs from. Not covered: an error with a
  // MissingWALRecoveryDirError detail, unless unsafe.allow_missing_wal_dirs (then logged).
  [[nodiscard]] platform::Error CheckWALDir(const std::string& store_dir, std::string_view recorded,
                                            std::string_view context) const;

  // Table reader settings; the cache settings are left for the file cache to fill. The
  // pointers in it point into this record, which must outlive it.
  sstable::ReaderOptions MakeReaderOptions() const;
  // Table writer settings for a level (0 to 6) and format. Panics "invalid schema %q" when
  // key_schema names no schema of key_schemas.
  sstable::WriterOptions MakeWriterOptions(int level, sstable::TableFormat format) const;
  sstable::blob::FileWriterOptions MakeBlobWriterOptions(int level) const;
  objstorage::objstorageprovider::Settings MakeObjStorageProviderSettings(
      const std::string& dirname) const;
};

// The comparer's default key schema, "DefaultKeySchema(<comparer>,<bundle size>)"; it keeps
// the comparer alive. REQUIRES: bundle_size is a power of two.
std::shared_ptr<const sstable::colblk::KeySchema> MakeDefaultKeySchema(
    std::shared_ptr<const base::Comparer> comparer, int bundle_size);

// The smallest memtable Validate accepts: far above an empty memtable's arena, so that every
// memtable holds real batches and the large-batch threshold stays positive.
inline constexpr uint64_t kMinMemTableSize = 32 << 10;
// The largest block size a level may have: restart offsets are 31-bit.
inline constexpr int64_t kMaxLevelBlockSize = 2147483647;
// The exclusive upper bound of the memtable size.
inline constexpr uint64_t kMaxMemTableSize = 0xFFFFFFFF;

}  // namespace varnel
