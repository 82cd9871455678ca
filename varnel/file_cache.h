// The file cache: open readers of table and blob files, shared by every reader of a store and,
// when several stores share one FileCache, by those stores too, each through its own handle.
//
// Opening a table reads its footer, meta-index and properties, so readers stay open while the
// cache keeps them. A handle is a store's only way to open table iterators (NewIters), and it
// lends blob readers to value fetchers.
//
// Thread-safety: every operation may run on any thread at once, except that Close of a handle
// follows every other call on it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/genericcache/genericcache.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/blob_file_set.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/iter_options.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/blob/reader.h"
#include "varnel/sstable/block/category_stats.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/filter.h"
#include "varnel/sstable/reader.h"

namespace varnel {

class FileCacheHandle;

// The iterators of one table; any may be absent. The accessors give the shared empty
// iterators for absent members, which must never be owned or closed for real.
struct IterSet {
  std::unique_ptr<base::InternalIterator> point;
  keyspan::FragmentIteratorPtr range_deletion;
  keyspan::FragmentIteratorPtr range_key;

  base::InternalIterator* Point() const;
  keyspan::FragmentIterator* RangeDeletion() const;
  keyspan::FragmentIterator* RangeKey() const;
  // Closes and clears the present iterators; the point iterator's close error.
  [[nodiscard]] platform::Error CloseAll();
};

// What a point read found in one table without opening its point iterator.
struct TablePointGet {
  // kAbsent also when the table's filter excludes the key.
  sstable::PointLookupResult point;
  // The table's range deletions when it has some; the caller closes them.
  keyspan::FragmentIteratorPtr range_deletion;
};

// Which iterators NewIters opens.
enum IterKinds : uint8_t {
  kIterPointKeys = 1,
  kIterRangeDeletions = 2,
  kIterRangeKeys = 4,
};

// What travels with every table opening beside the caller's options.
struct InternalIterOpts {
  bool compaction = false;
  sstable::ReadEnv read_env;
  sstable::BoundLimitedBlockPropertyFilter* bound_limited_filter = nullptr;
  base::ValueFetcher* blob_value_fetcher = nullptr;
  // A point read's key prefix: a table whose filter excludes it opens no point iterator (its
  // range deletions, which may cover older levels, still open).
  std::optional<std::string_view> point_filter_prefix;
};

struct FileCacheMetrics {
  int64_t size = 0;
  int64_t table_count = 0;
  int64_t blob_file_count = 0;
  int64_t hits = 0;
  int64_t misses = 0;
};

// A version's blob files as a value fetcher's mapping. The set must outlive every fetch.
class VersionBlobFiles final : public sstable::blob::FileMapping {
 public:
  explicit VersionBlobFiles(const manifest::BlobFileSet* files = nullptr) : files_(files) {}
  void Reset(const manifest::BlobFileSet* files) { files_ = files; }
  std::optional<base::DiskFileNum> Lookup(base::BlobFileID id) const override {
    return files_ != nullptr ? files_->Lookup(id) : std::nullopt;
  }

 private:
  const manifest::BlobFileSet* files_;
};

// The fetcher of one read or job for values kept in blob files: bound to the blob files of the
// version it reads and to the store's file cache. Close it before the version is released.
// Most reads fetch nothing from blob files: the fetcher and its open-file slots are made at the
// first fetch.
class BlobValueFetcher final : public base::ValueFetcher {
 public:
  BlobValueFetcher() = default;
  BlobValueFetcher(const BlobValueFetcher&) = delete;
  BlobValueFetcher& operator=(const BlobValueFetcher&) = delete;

  void Init(const manifest::BlobFileSet* files, sstable::blob::ReaderProvider* provider,
            sstable::block::ReadEnv env = {}) {
    if (provider == nullptr) platform::ThrowPanic("readerProvider is nil");
    files_.Reset(files);
    provider_ = provider;
    env_ = std::move(env);
    bound_ = true;
  }
  // nullptr until Init.
  base::ValueFetcher* Get() { return bound_ ? this : nullptr; }
  platform::Result<base::FetchedValue> FetchHandle(const base::Context* ctx,
                                                   std::string_view handle,
                                                   base::BlobFileID blob_file_id,
                                                   uint32_t value_len, std::string* buf) override {
    if (!fetcher_) {
      fetcher_.emplace();
      fetcher_->Init(&files_, provider_, env_);
    }
    return fetcher_->FetchHandle(ctx, handle, blob_file_id, value_len, buf);
  }
  // Gives every blob reader back to the file cache; their combined close error.
  [[nodiscard]] platform::Error Close() { return fetcher_ ? fetcher_->Close() : platform::Error(); }

 private:
  VersionBlobFiles files_;
  sstable::blob::ReaderProvider* provider_ = nullptr;
  sstable::block::ReadEnv env_;
  std::optional<sstable::blob::ValueFetcher> fetcher_;
  bool bound_ = false;
};

// The object a corruption was found in: a table, or a blob file known only by its number.
struct CorruptObject {
  const manifest::TableMetadata* table = nullptr;
  base::DiskFileNum blob_file_num{0};
};
// Reports a corruption (the store emits its event) and returns the error to hand on.
using ReportCorruptionFn =
    std::function<platform::Error(const CorruptObject& obj, const platform::Error& err)>;

// The store's table-opening function, as the read path and compactions see it.
using TableNewIters = std::function<platform::Result<IterSet>(
    base::Context* ctx, const manifest::TableMetadata& table, const IterOptions* opts,
    const InternalIterOpts& internal_opts, uint8_t kinds)>;

namespace filecache_internal {

struct Key {
  FileCacheHandle* handle = nullptr;  // the opener; compared by id only
  uint64_t handle_id = 0;
  base::DiskFileNum file_num{0};
  base::FileType file_type = base::FileType::kTable;

  int Shard(int num_shards) const { return static_cast<int>(uint64_t(file_num) % num_shards); }
  friend bool operator==(const Key& a, const Key& b) {
    return a.handle_id == b.handle_id && a.file_num == b.file_num && a.file_type == b.file_type;
  }
};
struct KeyHash {
  size_t operator()(const Key& k) const;
};
struct Value;
using Cache = genericcache::Cache<Key, Value, KeyHash>;

// The value-block reader provider of one table: holds an entry reference while in use.
class ShardReaderProvider final : public sstable::valblk::ReaderProvider {
 public:
  platform::Result<sstable::valblk::ExternalBlockReader*> GetReader(
      const base::Context* ctx) override;
  void Close() override;

 private:
  friend class varnel::FileCacheHandle;
  Cache* c_ = nullptr;
  Key key_;
  std::mutex mu_;
  Cache::ValueRef r_;  // guarded by mu_
  int ref_count_ = 0;  // guarded by mu_
};

struct Value {
  // Releases one entry reference and one handed-out iterator of the handle. It captures only
  // the value, so that copying it into every iterator allocates nothing.
  std::function<void()> close_hook;
  Cache::ValueRef self;
  FileCacheHandle* opener = nullptr;
  // The table reader closes its object but does not own its memory.
  std::unique_ptr<objstorage::Readable> table_object;
  std::unique_ptr<sstable::Reader> table;
  std::unique_ptr<sstable::blob::FileReader> blob;
  bool is_shared = false;
  ShardReaderProvider reader_provider;
};

}  // namespace filecache_internal

// The readers of one read state's tables, pinned while the state lives: a point read of a
// pinned table takes no lock or reference in the file cache, whose lines every reader of the
// table would otherwise write. The state holds its version, whose tables stay in use until it
// lets go, and it releases its pins before its version. One state pins at most a quarter of the
// cache's capacity, so the cache overshoots its bound on open files by at most that much.
//
// Thread-safety: Find and FileCacheHandle::PointGet's offers from any thread at once; Release
// once nobody else uses the pins.
class TablePins {
 public:
  // h may be null: nothing is pinned.
  explicit TablePins(FileCacheHandle* h) : h_(h) {}
  TablePins(const TablePins&) = delete;
  TablePins& operator=(const TablePins&) = delete;
  ~TablePins() { Release(); }

  // The pinned reader of t, or nullptr.
  const filecache_internal::Value* Find(const manifest::TableMetadata* t) const;
  // Gives every pin back to the file cache.
  void Release();

 private:
  friend class FileCacheHandle;
  static constexpr size_t kSlots = 512;  // a power of two
  static constexpr size_t kProbes = 16;
  struct Slot {
    std::atomic<const manifest::TableMetadata*> table{nullptr};  // set by the offer that claims it
    std::atomic<const filecache_internal::Value*> value{nullptr};  // published once ref is set
    filecache_internal::Cache::ValueRef ref;
  };
  static size_t Home(const manifest::TableMetadata* t) {
    return size_t((reinterpret_cast<uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull >> 32);
  }
  // Takes ref over for t; false (ref untouched) when t is pinned already or no slot is left.
  bool Offer(const manifest::TableMetadata* t, filecache_internal::Cache::ValueRef& ref,
             int64_t limit);

  FileCacheHandle* const h_;
  std::atomic<Slot*> slots_{nullptr};  // made by the first offer
  std::atomic<int64_t> count_{0};
};

// Open readers of any number of stores. Reference counted: the creator and every handle hold
// one; the last Unref closes the shards.
class FileCache {
 public:
  // Panics "varnel: cannot create a file cache of size 0" / "... with 0 shards".
  static FileCache* New(int shards, int64_t size);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  void Ref();
  void Unref();

  // A store's handle; it holds a reference on this cache and, through a block-cache handle of
  // its own, on block_cache (null: blocks are not cached) until it is freed. provider and
  // logger must outlive the handle and every iterator it hands out.
  FileCacheHandle* NewHandle(cache::Cache* block_cache, objstorage::Provider* provider,
                             base::Logger* logger, const sstable::ReaderOptions& reader_opts,
                             ReportCorruptionFn report_corruption);

 private:
  friend class FileCacheHandle;
  FileCache() = default;
  ~FileCache() = default;

  std::atomic<int64_t> refs_{1};
  int64_t capacity_ = 0;
  std::atomic<int64_t> sstables_{0};
  std::atomic<int64_t> blob_files_{0};
  filecache_internal::Cache c_;
};

// A cache to hand to several stores through their options: the pointer holds the creator's
// reference, which its last copy drops; each store's handle holds its own.
std::shared_ptr<FileCache> NewFileCache(int shards, int64_t size);

// One store's view of a FileCache. Made by NewHandle; freed by itself once Close has run and
// the last iterator or blob reader it handed out is closed, so an iterator leaked past Close
// stays safe to close later.
class FileCacheHandle final : public sstable::blob::ReaderProvider {
 public:
  FileCacheHandle(const FileCacheHandle&) = delete;
  FileCacheHandle& operator=(const FileCacheHandle&) = delete;

  // Opens the asked kinds of iterators of a table. opts may be null (no bounds, no filters).
  // The point iterator holds the table's reader until it is closed; everything else in the
  // set must be closed before the handle is.
  platform::Result<IterSet> NewIters(base::Context* ctx, const manifest::TableMetadata& table,
                                     const IterOptions* opts, const InternalIterOpts& internal,
                                     uint8_t kinds);
  // A point read's visit of one table without its point iterator: the range deletions, the
  // filter (asked for prefix), then the table's own lookup of key at seq_num; a found set's
  // value is copied into *value. kUnsupported, with nothing opened, for tables the lookup does
  // not serve (virtual, with a synthetic prefix or suffix, or with blob references): read
  // those through NewIters.
  // With pins (may be null), the table's reader is taken from them, and one found in the cache
  // is offered to them.
  platform::Result<TablePointGet> PointGet(base::Context* ctx, const manifest::TableMetadata& table,
                                           std::string_view key, std::string_view prefix,
                                           base::SeqNum seq_num, std::string* value,
                                           TablePins* pins = nullptr);
  // NewIters as the store's table-opening function.
  TableNewIters NewItersFn();
  // Only the range keys or only the range deletions of a table; the (borrowed) empty span
  // iterator when the table has none.
  platform::Result<keyspan::FragmentIteratorPtr> NewRangeKeyIter(
      base::Context* ctx, const manifest::TableMetadata& table);
  platform::Result<keyspan::FragmentIteratorPtr> NewRangeDelIter(
      base::Context* ctx, const manifest::TableMetadata& table);

  // Runs fn with the table's cached reader and a read environment for it.
  [[nodiscard]] platform::Error WithReader(
      base::Context* ctx, const sstable::block::ReadEnv& env, const manifest::TableMetadata& table,
      const std::function<platform::Error(sstable::Reader*, const sstable::ReadEnv&)>& fn);
  platform::Result<uint64_t> EstimateSize(const manifest::TableMetadata& table,
                                          std::string_view lower, std::string_view upper);
  platform::Result<sstable::Properties> GetTableProperties(const manifest::TableMetadata& table);
  // blob::ReaderProvider: the blob file's reader; the close function gives it back.
  platform::Result<Lent> GetValueReader(base::Context* ctx, base::DiskFileNum num) override;

  // Drops a file's reader and its cached blocks. Panics when the file is in use.
  void Evict(base::DiskFileNum num, base::FileType type);
  FileCacheMetrics Metrics(sstable::FilterMetrics* filter_metrics = nullptr) const;
  // Point iterators and blob readers handed out and not yet closed (pins not counted).
  int64_t IterCount() const;
  sstable::block::CategoryStatsCollector* SSTStatsCollector() { return &sst_stats_; }

  // "leaked iterators: %d" when iterators are still open (nothing is evicted then); otherwise
  // evicts every file of this handle. Either way the handle may be freed once this returns
  // and its last iterator is closed: do not use it afterwards.
  [[nodiscard]] platform::Error Close();

 private:
  friend class FileCache;
  friend class TablePins;
  using Key = filecache_internal::Key;
  using Value = filecache_internal::Value;
  using ValueRef = filecache_internal::Cache::ValueRef;

  FileCacheHandle(FileCache* fc, cache::Cache* block_cache, objstorage::Provider* provider,
                  base::Logger* logger, const sstable::ReaderOptions& reader_opts,
                  ReportCorruptionFn report_corruption);
  ~FileCacheHandle() = default;

  static platform::Error InitValue(base::Context* ctx, const Key& key, ValueRef ref);
  static void ReleaseValue(FileCache* fc, Value* v);
  platform::Result<ValueRef> FindTable(base::Context* ctx, const manifest::TableMetadata& table);
  platform::Result<ValueRef> FindBlob(base::Context* ctx, base::DiskFileNum num);
  Key MakeKey(base::DiskFileNum num, base::FileType type) { return Key{this, id_, num, type}; }
  platform::Result<std::unique_ptr<base::InternalIterator>> NewPointIter(
      base::Context* ctx, ValueRef ref, const manifest::TableMetadata& table,
      const IterOptions* opts, InternalIterOpts& internal);
  // Drops one hold on the handle; the last evicts its files and frees it.
  void Release();
  cache::Handle* BlockCache() { return block_cache_.Cache() != nullptr ? &block_cache_ : nullptr; }

  FileCache* const file_cache_;
  const uint64_t id_;
  base::Logger* const logger_;
  cache::Handle block_cache_;  // unset without a block cache
  objstorage::Provider* const provider_;
  sstable::FilterMetricsTracker filter_metrics_;
  sstable::ReaderOptions reader_opts_;
  sstable::block::CategoryStatsCollector sst_stats_;
  const ReportCorruptionFn report_corruption_;
  // One for the store until Close, plus one per iterator or blob reader handed out and one per
  // pinned table.
  std::atomic<int64_t> holds_{1};
  std::atomic<int64_t> pins_{0};
  // Point reads served by pins, which the cache's own hits do not see; one line per thread.
  struct alignas(64) PinnedHits {
    std::atomic<int64_t> n{0};
  };
  std::array<PinnedHits, 16> pinned_hits_;
};

}  // namespace varnel
