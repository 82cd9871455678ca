/*
 * Completes a store's options and derives from them the settings that table readers, table
 * writers, blob writers and the object provider take. EnsureDefaults fills unset fields in
 * numbered steps whose order matters, as later steps read what earlier ones settled: the comparer,
 * the level before, the logger, the listener. The Make methods only read the options, so they are
 * meant to run after it. A slot shared with the file system's health layer lets a listener
 * replaced later still receive slow-disk reports. The rest is key categorization by binary search
 * and the named compression presets.
 */
#include "varnel/options.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/sync/processors.h"
#include "platform/text/text.h"
#include "varnel/internal/base/filter.h"
#include "varnel/picked_compaction.h"
#include "varnel/picker_options.h"
#include "varnel/vfs/disk_health.h"

namespace varnel {

using namespace std::chrono_literals;
namespace block = sstable::block;

const WriteOptions kSync{.sync = true};
const WriteOptions kNoSync{.sync = false};

// Lets the disk-health layer, made once, reach whichever listener the options hold now.
struct ListenerSlot {
  // Guards listener, so Set and Get may run on different threads.
  std::mutex mu;
  std::shared_ptr<EventListener> listener;

  void Set(std::shared_ptr<EventListener> l) {
    std::lock_guard<std::mutex> g(mu);
    listener = std::move(l);
  }
  // Returns a copy of the pointer, which keeps the listener alive for the caller even if Set
  // replaces it right after the lock is released.
  std::shared_ptr<EventListener> Get() {
    std::lock_guard<std::mutex> g(mu);
    return listener;
  }
};

namespace {

// Wraps an object that something else owns. Aliasing an empty shared_ptr gives a pointer that
// compares unequal to null but has no owner count and never deletes p, so p must outlive every
// copy.
template <class T>
std::shared_ptr<T> Unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// A default key schema made for a comparer that is not the built-in one: it keeps the
// comparer alive as long as the schema is referenced.
struct OwnedKeySchema {
  std::shared_ptr<const base::Comparer> comparer;
  sstable::colblk::KeySchema schema;
};

}  // namespace

std::shared_ptr<const sstable::colblk::KeySchema> MakeDefaultKeySchema(
    std::shared_ptr<const base::Comparer> comparer, int bundle_size) {
  // The comparer is matched by address, so a copy of the default comparer takes the path below and
  // gets a schema of its own.
  if (comparer.get() == base::DefaultComparer() &&
      bundle_size == sstable::kDefaultKeySchemaBundleSize) {
    return Unowned(sstable::DefaultKeySchemaFor(comparer.get()));
  }
  auto owned = std::make_shared<OwnedKeySchema>();
  owned->comparer = comparer;
  // The schema is built from the raw comparer pointer, which is why the struct holds the shared
  // one beside it.
  owned->schema = sstable::colblk::DefaultKeySchema(comparer.get(), bundle_size);
  // The result points at the schema member but shares ownership of the whole struct, so the
  // comparer lives as long as the schema does.
  return std::shared_ptr<const sstable::colblk::KeySchema>(owned, &owned->schema);
}

// ---------------------------------------------------------------------------------------------
// Small records

std::string String(IterKeyType t) {
  switch (t) {
    case IterKeyType::kPointsOnly:
      return "points-only";
    case IterKeyType::kRangesOnly:
      return "ranges-only";
    case IterKeyType::kPointsAndRanges:
      return "points-and-ranges";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  platform::Panicf("unknown key type %d", static_cast<int>(t));
}

keyspan::SpanIterOptions IterOptions::SpanIterOptions() const {
  keyspan::SpanIterOptions o;
  o.range_key_filters.assign(range_key_filters.begin(), range_key_filters.end());
  return o;
}

// A null o stands for default iterator options.
keyspan::SpanIterOptions SpanIterOptions(const IterOptions* o) {
  return o == nullptr ? keyspan::SpanIterOptions{} : o->SpanIterOptions();
}

UserKeyCategories::UserKeyCategories(base::Compare cmp, std::vector<UserKeyCategory> categories)
    : categories_(std::move(categories)), cmp_(std::move(cmp)) {
  const size_t n = categories_.size();
  // Bounds must strictly increase, but the last category's bound is neither checked nor read by
  // the lookups: that category takes every key from the bound before it upward. With 3 categories
  // only bounds 0 and 1 are compared.
  for (size_t i = 1; i + 1 < n; i++) {
    if (cmp_(categories_[i - 1].upper_bound, categories_[i].upper_bound) >= 0) {
      platform::ThrowPanic("invalid UserKeyCategories: bounds out of order");
    }
  }
  // Names of ranges are built up front so that CategorizeKeyRange can return a reference. Only
  // entries with j > i are filled, since a range runs from a lower category to a higher one.
  range_names_.assign(n, std::vector<std::string>(n));
  for (size_t i = 0; i < n; i++) {
    for (size_t j = i + 1; j < n; j++) {
      range_names_[i][j] = categories_[i].name + "-" + categories_[j].name;
    }
  }
}

// Finds the first category whose upper bound is above key; bounds are exclusive. With bounds c and
// m before a last category, key c first tests m and moves hi to 1, then tests c, is not below it,
// and lands in category 1. At least one category is required.
const std::string& UserKeyCategories::CategorizeKey(std::string_view key) const {
  size_t lo = 0, hi = categories_.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cmp_(key, categories_[mid].upper_bound) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return categories_[lo].name;
}

const std::string& UserKeyCategories::CategorizeKeyRange(std::string_view start,
                                                         std::string_view end) const {
  const size_t n = categories_.size();
  size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cmp_(start, categories_[mid].upper_bound) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const size_t i = lo;
  // An end equal to the bound already belongs to the next category, so end is treated as a key
  // inside the range.
  if (i == n - 1 || cmp_(end, categories_[i].upper_bound) < 0) return categories_[i].name;
  // Searches only the categories after i, with lo, hi and mid as offsets from i + 1. Since i < n -
  // 1 here, n - i - 2 cannot go below zero. With 3 categories and i = 0, hi starts at 1, the
  // offset of the last one.
  lo = 0;
  hi = n - i - 2;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cmp_(end, categories_[i + 1 + mid].upper_bound) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return range_names_[i][i + 1 + lo];
}

namespace {

// The first profile covers levels 0 to 4, the others levels 5 and 6. In the presets below the name
// matches the profile of level 6.
DBCompressionSettings MakeSettings(std::string name, const char* l0_4, const char* l5,
                                   const char* l6) {
  DBCompressionSettings s;
  s.name = std::move(name);
  for (int i = 0; i < 5; i++) s.levels[i] = block::CompressionProfileByName(l0_4);
  s.levels[5] = block::CompressionProfileByName(l5);
  s.levels[6] = block::CompressionProfileByName(l6);
  return s;
}

}  // namespace

const DBCompressionSettings& NoCompressionSettings() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const DBCompressionSettings s =
      MakeSettings("NoCompression", "NoCompression", "NoCompression", "NoCompression");
  return s;
}
const DBCompressionSettings& FastestCompressionSettings() {
  static const DBCompressionSettings s = MakeSettings("Fastest", "Fastest", "Fastest", "Fastest");
  return s;
}
const DBCompressionSettings& BalancedCompressionSettings() {
  static const DBCompressionSettings s = MakeSettings("Balanced", "Fastest", "Fast", "Balanced");
  return s;
}
const DBCompressionSettings& GoodCompressionSettings() {
  static const DBCompressionSettings s = MakeSettings("Good", "Fastest", "Balanced", "Good");
  return s;
}

// ---------------------------------------------------------------------------------------------
// Defaults

namespace {

// A size equal to the limit is accepted. The level methods check only sizes set explicitly; an
// inherited one was checked at the level that set it.
void CheckBlockSize(int64_t block_size) {
  if (block_size > kMaxLevelBlockSize) {
    platform::Panicf("BlockSize %lld exceeds MaximumRestartOffset",
                     static_cast<long long>(block_size));
  }
}

}  // namespace

void LevelOptions::EnsureL0Defaults() {
  if (block_restart_interval <= 0) block_restart_interval = sstable::kDefaultBlockRestartInterval;
  if (block_size <= 0) {
    block_size = sstable::kDefaultBlockSize;
  } else {
    CheckBlockSize(block_size);
  }
  if (block_size_threshold <= 0) block_size_threshold = sstable::kDefaultBlockSizeThreshold;
  if (!compression) compression = [] { return block::DefaultCompressionProfile(); };
  // This is a real, non-null policy, so the levels below inherit "no filter" as they would any
  // other policy. Setting it explicitly on a lower level likewise stops inheritance there.
  if (filter_policy == nullptr) filter_policy = Unowned(base::NoFilterPolicy());
  // Must follow the block_size default above, whose result it copies.
  if (index_block_size <= 0) index_block_size = block_size;
}

void LevelOptions::EnsureL1PlusDefaults(const LevelOptions& previous) {
  if (block_restart_interval <= 0) block_restart_interval = previous.block_restart_interval;
  if (block_size <= 0) {
    block_size = previous.block_size;
  } else {
    CheckBlockSize(block_size);
  }
  if (block_size_threshold <= 0) block_size_threshold = previous.block_size_threshold;
  if (!compression) compression = previous.compression;
  if (filter_policy == nullptr) filter_policy = previous.filter_policy;
  // The index size comes from the level before, not from this level's block_size: with block_size
  // 4096 at level 0, 32768 at level 1 and no index sizes set, level 1 gets an index size of 4096.
  if (index_block_size <= 0) index_block_size = previous.index_block_size;
}

// Replaces only fields that count as unset, so values the caller chose survive. The file system is
// wrapped only while fs is null, so a repeated call does not add a second health layer.
void Options::EnsureDefaults() {
  // 1.
  if (cache == nullptr && cache_size == 0) cache_size = 8 << 20;
  comparer = base::EnsureDefaults(comparer);
  if (bytes_per_sync <= 0) bytes_per_sync = 512 << 10;
  if (cleaner == nullptr) cleaner = std::make_shared<base::DeleteCleaner>();
  // The 64-bit operand matters: 16 << 30 would overflow int. The result is 16 GiB.
  if (free_space_threshold_bytes == 0) free_space_threshold_bytes = uint64_t{16} << 30;
  if (free_space_timeframe.count() == 0) free_space_timeframe = 10s;
  // Zero means unset here, so a ratio of 0 cannot be asked for. Fields tested with == 0 keep a
  // negative value, while those tested with <= 0 replace it.
  if (obsolete_bytes_max_ratio == 0) obsolete_bytes_max_ratio = 0.2;
  if (obsolete_bytes_timeframe.count() == 0) obsolete_bytes_timeframe = 300s;

  // 2.
  auto& x = experimental;
  // Filling empty functions with constant ones lets later code call them without a check.
  if (!x.disable_ingest_as_flushable) x.disable_ingest_as_flushable = [] { return false; };
  if (x.l0_compaction_concurrency <= 0) x.l0_compaction_concurrency = 10;
  if (x.compaction_debt_concurrency == 0) x.compaction_debt_concurrency = 1 << 30;
  if (!x.compaction_garbage_fraction_for_max_concurrency) {
    x.compaction_garbage_fraction_for_max_concurrency = [] { return 0.4; };
  }
  if (!x.value_separation_policy)
    x.value_separation_policy = [] { return ValueSeparationPolicy{}; };

  // 3. The key schema needs the completed comparer.
  if (key_schema.empty() && key_schemas.empty()) {
    // Skipped when the caller set either field, so a key_schema name given without its entry in
    // key_schemas stays as it is and makes MakeWriterOptions panic.
    auto s = MakeDefaultKeySchema(comparer, sstable::kDefaultKeySchemaBundleSize);
    key_schema = s->name;
    key_schemas.emplace(s->name, std::move(s));
  }

  // 4.
  if (l0_compaction_threshold <= 0) l0_compaction_threshold = 4;
  if (l0_compaction_file_threshold <= 0) l0_compaction_file_threshold = 500;
  if (l0_stop_writes_threshold <= 0) l0_stop_writes_threshold = 12;
  if (lbase_max_bytes <= 0) lbase_max_bytes = 64 << 20;
  if (target_file_sizes[0] <= 0) target_file_sizes[0] = 2 << 20;
  // Must go upward, as each unset size doubles the one before: 2, 4, 8 MiB and so on by default.
  // If only index 1 is set, to 10 MiB, index 2 becomes 20 MiB.
  for (int i = 1; i < kNumLevels; i++) {
    if (target_file_sizes[i] <= 0) target_file_sizes[i] = 2 * target_file_sizes[i - 1];
  }

  // 5. Unset fields are inherited down through all lower levels.
  levels[0].EnsureL0Defaults();
  for (int i = 1; i < kNumLevels; i++) levels[i].EnsureL1PlusDefaults(levels[i - 1]);

  // 6. The listener is completed with the completed logger, on a copy: the caller's listener
  // may be shared by other stores.
  if (logger == nullptr) logger = base::DefaultLogger();
  {
    auto l = event_listener == nullptr ? std::make_shared<EventListener>()
                                       : std::make_shared<EventListener>(*event_listener);
    l->EnsureDefaults(logger);
    event_listener = std::move(l);
    // A file system wrapped earlier reports through the slot, so the slot has to follow the new
    // copy or reports would go on reaching the old listener.
    if (private_.listener_slot != nullptr) private_.listener_slot->Set(event_listener);
  }

  // 7.
  if (max_manifest_file_size == 0) max_manifest_file_size = 128 << 20;
  if (max_open_files == 0) max_open_files = 1000;
  if (mem_table_size == 0) mem_table_size = 4 << 20;
  if (mem_table_stop_writes_threshold <= 0) mem_table_stop_writes_threshold = 2;
  if (merger == nullptr) merger = Unowned(base::DefaultMerger());
  if (!compaction_concurrency_range) {
    compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 1); };
  }
  if (!max_concurrent_downloads) max_concurrent_downloads = [] { return int64_t{1}; };
  if (num_prev_manifest <= 0) num_prev_manifest = 1;
  // An explicit version is kept, even with shared creation enabled; only the default depends on
  // that strategy.
  if (format_major_version == FormatMajorVersion::kDefault) {
    format_major_version = x.create_on_shared != objstorage::remote::CreateOnSharedStrategy::kNone
                               ? FormatMajorVersion::kVirtualTables
                               : FormatMajorVersion::kMinSupported;
  }

  // 8. The slow-disk callback reaches the listener completed above.
  if (fs == nullptr) WithFSDefaults();

  // 9.
  if (flush_split_bytes <= 0) flush_split_bytes = 2 * target_file_sizes[0];

  // 10.
  if (wal_failover != nullptr) wal_failover->failover.EnsureDefaults();

  // 11.
  if (x.level_multiplier <= 0) x.level_multiplier = 10;
  if (x.read_compaction_rate == 0) x.read_compaction_rate = 16000;
  if (x.read_sampling_multiplier == 0) x.read_sampling_multiplier = 16;
  if (x.num_deletions_threshold == 0) {
    x.num_deletions_threshold = sstable::kDefaultNumDeletionsThreshold;
  }
  if (x.deletion_size_ratio_threshold == 0) {
    x.deletion_size_ratio_threshold = sstable::kDefaultDeletionSizeRatioThreshold;
  }
  if (!x.enable_columnar_blocks) x.enable_columnar_blocks = [] { return true; };
  if (x.tombstone_dense_compaction_threshold == 0) x.tombstone_dense_compaction_threshold = 0.1;
  if (x.file_cache_shards <= 0) {
    x.file_cache_shards = platform::sync::ProcessorCount();
  }
  if (x.multi_level_compaction_heuristic == nullptr) {
    x.multi_level_compaction_heuristic = std::make_shared<WriteAmpHeuristic>(0, false);
  }
  if (!x.span_policy_func) {
    x.span_policy_func = [](std::string_view) -> platform::Result<SpanPolicyResult> {
      return SpanPolicyResult{};
    };
  }

  // 12. The first policy met under a name stays.
  for (const LevelOptions& l : levels) {
    // Levels without a real filter add no entry. Levels that inherited one policy meet under the
    // same name and add it once, and an entry the caller had already put in filters is not
    // replaced.
    if (l.filter_policy == nullptr || l.filter_policy.get() == base::NoFilterPolicy()) continue;
    filters.emplace(l.filter_policy->Name(), l.filter_policy);
  }
}

// Wraps whatever fs is set, so a second direct call would put another layer around the first.
void Options::WithFSDefaults() {
  if (fs == nullptr) fs = vfs::Default();
  if (private_.listener_slot == nullptr) private_.listener_slot = std::make_shared<ListenerSlot>();
  private_.listener_slot->Set(event_listener);
  // The callback holds the slot weakly, so the file system does not keep the listener alive. Once
  // the slot's last owner is gone, lock() returns null and the report is dropped.
  std::weak_ptr<ListenerSlot> slot = private_.listener_slot;
  auto [wrapped, closer] =
      vfs::WithDiskHealthChecks(fs, 5s, nullptr, [slot](const vfs::DiskSlowInfo& info) {
        auto s = slot.lock();
        if (s == nullptr) return;
        // Get has released the slot's mutex by the time it returns, so disk_slow runs unlocked and
        // may itself lead to Set without deadlock.
        auto l = s->Get();
        if (l != nullptr && l->disk_slow) l->disk_slow(info);
      });
  fs = std::move(wrapped);
  private_.fs_closer = std::move(closer);
}

void Options::AddEventListener(const EventListener& l) {
  if (event_listener != nullptr) {
    // Builds a new combined listener instead of changing the current one, which other options may
    // share.
    event_listener = std::make_shared<EventListener>(TeeEventListener(l, *event_listener));
  } else {
    event_listener = std::make_shared<EventListener>(l);
  }
  if (private_.listener_slot != nullptr) private_.listener_slot->Set(event_listener);
}

Options Options::Clone() const {
  Options n = *this;
  // EnsureDefaults completes the failover options in place, so a clone sharing them would change
  // the original's too. Other members held by shared_ptr, such as the cache, remain shared.
  if (wal_failover != nullptr) n.wal_failover = std::make_shared<WALFailoverOptions>(*wal_failover);
  return n;
}

// f is not called here but each time a level's compression function runs, so a changed result
// reaches writers made afterwards. All levels share one copy of f, including any state it carries.
void Options::ApplyCompressionSettings(std::function<DBCompressionSettings()> f) {
  auto shared = std::make_shared<std::function<DBCompressionSettings()>>(std::move(f));
  for (int i = 0; i < kNumLevels; i++) {
    levels[i].compression = [shared, i] { return (*shared)().levels[i]; };
  }
}

// Sizes are counted from the base level, which uses index 1; level 0 uses index 0. With base level
// 3, output level 5 gives index 5 - 3 + 1 = 3, or 16 MiB under the defaults. A nonzero output
// level above the base level in the tree, such as 2 here, panics.
int64_t Options::TargetFileSize(int output_level, int base_level) const {
  if (output_level == 0) return target_file_sizes[0];
  if (output_level < base_level) {
    platform::Panicf("invalid base level %d (output level %d)", base_level, output_level);
  }
  return target_file_sizes[output_level - base_level + 1];
}

// ---------------------------------------------------------------------------------------------
// Derived settings

sstable::ReaderOptions Options::MakeReaderOptions() const {
  sstable::ReaderOptions r;
  // The semaphore, comparer, schemas and filters go in as raw pointers, so the objects these
  // options own must outlive any reader using the result.
  r.reader_options.load_block_sema = load_block_sema.get();
  r.comparer = comparer.get();
  if (merger != nullptr) r.merger_name = merger->Name;
  for (const auto& [name, s] : key_schemas) r.key_schemas.emplace(name, s.get());
  for (const auto& [name, f] : filters) r.filters.emplace(name, f.get());
  return r;
}

// level must be a valid index into levels. As with readers, the comparer, filter policy and key
// schema are passed as raw pointers and must outlive the writer.
sstable::WriterOptions Options::MakeWriterOptions(int level, sstable::TableFormat format) const {
  sstable::WriterOptions w;
  w.table_format = format;
  w.comparer = comparer.get();
  if (merger != nullptr) w.merger_name = merger->Name;
  w.block_property_collectors = block_property_collectors;
  if (format >= sstable::TableFormat::kVarnelV3) {
    w.short_attribute_extractor = experimental.short_attribute_extractor;
    // The flag needs both a new enough format and the last level; older formats leave it unset
    // whatever the level.
    if (format >= sstable::TableFormat::kVarnelV4 && level == kNumLevels - 1) {
      w.writing_to_lowest_level = true;
    }
  }
  const LevelOptions& l = levels[level];
  w.block_restart_interval = static_cast<int>(l.block_restart_interval);
  w.block_size = static_cast<int>(l.block_size);
  w.block_size_threshold = static_cast<int>(l.block_size_threshold);
  // The function is evaluated now, so this writer keeps the profile even if the setting changes
  // later.
  if (l.compression) w.compression = l.compression();
  w.filter_policy = l.filter_policy.get();
  w.filter_type = l.filter_type;
  w.index_block_size = static_cast<int>(l.index_block_size);
  if (!key_schema.empty()) {
    auto it = key_schemas.find(key_schema);
    if (it == key_schemas.end()) {
      platform::ThrowPanic("invalid schema " + platform::text::Quote(key_schema));
    }
    w.key_schema = it->second.get();
  }
  w.allocator_size_classes = allocator_size_classes;
  w.num_deletions_threshold = static_cast<int>(experimental.num_deletions_threshold);
  w.deletion_size_ratio_threshold = experimental.deletion_size_ratio_threshold;
  return w;
}

sstable::blob::FileWriterOptions Options::MakeBlobWriterOptions(int level) const {
  const LevelOptions& l = levels[level];
  sstable::blob::FileWriterOptions o;
  // Blob files take the compression and block sizes of the given level, like its tables, while the
  // checksum type is fixed.
  if (l.compression) o.compression = l.compression();
  o.checksum_type = block::ChecksumType::kCRC32c;
  o.flush_governor =
      block::FlushGovernor::Make(l.block_size, static_cast<int>(l.block_size_threshold),
                                 sstable::kDefaultSizeClassAwareThreshold, allocator_size_classes);
  return o;
}

objstorage::objstorageprovider::Settings Options::MakeObjStorageProviderSettings(
    const std::string& dirname) const {
  objstorage::objstorageprovider::Settings s;
  s.logger = logger;
  // Passed as it stands, so WithFSDefaults has to run first if the provider's file operations are
  // to go through the health checks.
  s.fs = fs;
  s.fs_dir_name = dirname;
  s.fs_cleaner = cleaner;
  s.no_sync_on_close = no_sync_on_close;
  s.bytes_per_sync = bytes_per_sync;
  s.local.readahead_config = local.readahead_config;
  s.remote.storage_factory = experimental.remote_storage;
  s.remote.create_on_shared = experimental.create_on_shared;
  s.remote.create_on_shared_locator = experimental.create_on_shared_locator;
  s.remote.cache_size_bytes = experimental.secondary_cache_size_bytes;
  return s;
}

}  // namespace varnel
