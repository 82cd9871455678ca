// Internal scans: every internal key of a store between two user keys, at one sequence number,
// handed to caller-supplied visitors as stored (sequence numbers and kinds kept): point keys,
// range-deletion spans and range-key spans. Tables of the lowest levels that live on shared or
// external storage can be handed over whole, as table descriptions cut to the bounds, instead
// of being read key by key; this is how a key range is exported to another store.
//
// A visitor runs on the scanning thread, one call at a time. The keys, values and span bounds
// it receives are valid only until it returns; a range-key list is the visitor's own copy. A
// visitor's error ends the scan and is returned unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/db.h"
#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/lazy_value.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/iter_options.h"
#include "varnel/objstorage/objstorage.h"

namespace varnel {

// Where a point key of a scan came from.
struct IteratorLevel {
  enum Kind : uint8_t { kUnknown = 0, kLSMLevel = 1, kFlushable = 2 };
  Kind kind = kUnknown;
  int64_t flushable_index = 0;  // kFlushable: position in the memtable queue, oldest 0
  int64_t level = 0;            // kLSMLevel: 0 to 6
  int64_t sublevel = 0;         // kLSMLevel, level 0: the L0 sub-level
};

// A table on shared storage, cut to a scan's bounds. Keys own their bytes.
struct SharedSSTMeta {
  std::shared_ptr<objstorage::RemoteObjectBackingHandle> backing;  // the holder closes it
  base::InternalKey smallest, largest;
  base::InternalKey smallest_range_key, largest_range_key;  // empty user key: none
  base::InternalKey smallest_point_key, largest_point_key;  // empty user key: none
  uint8_t level = 0;
  uint64_t size = 0;  // the bytes inside the bounds, never 0
  base::TableNum table_num{0};

  SharedSSTMeta() = default;
  SharedSSTMeta(const SharedSSTMeta& o) { *this = o; }
  SharedSSTMeta& operator=(const SharedSSTMeta& o);
  // Copies of the table's bounds, size and number; backing and level left empty.
  void CloneFromFileMeta(const manifest::TableMetadata& t);
  // Points key at a copy of k's user key owned by this description.
  void Set(base::InternalKey* key, const base::InternalKey& k);

 private:
  std::string bufs_[6];
  std::string* BufOf(const base::InternalKey* key);
};

// Orders shared table descriptions by level, lowest first.
void SortSharedByLevel(std::vector<SharedSSTMeta>* tables);

// ExternalFile (db.h): a table on external storage, here clamped to a scan's bounds.

struct ScanInternalOptions {
  // The bounds of the scan (lower inclusive, upper exclusive) and its read category.
  IterOptions iter_options;
  uint8_t category = 0;
  std::function<platform::Error(const base::InternalKey& key, const base::LazyValue& value,
                                const IteratorLevel& level)>
      visit_point_key;
  // Once per range-deletion span, with its newest sequence number.
  std::function<platform::Error(std::string_view start, std::string_view end, base::SeqNum seq_num)>
      visit_range_del;
  // Once per range-key span; the keys carry their kinds with sequence number 0.
  std::function<platform::Error(std::string_view start, std::string_view end,
                                std::vector<keyspan::Key> keys)>
      visit_range_key;
  // Receive the shared (external) tables of the lowest levels instead of their keys. At most
  // one of the two; either needs both bounds.
  std::function<platform::Error(const SharedSSTMeta& table)> visit_shared_file;
  std::function<platform::Error(const ExternalFile& table)> visit_external_file;
  // Visit every internal key, also those shadowed or deleted; otherwise at most one point key
  // per user key, and MERGE and SINGLEDEL keys end the scan with an error.
  bool include_obsolete_keys = false;
  // Called at every position before its visitor.
  std::function<platform::Error(const base::InternalKey& key, const base::LazyValue& value)>
      rate_limit_func;
};

// What a scan reads. The caller pins the memtables and the version (a read state or a
// snapshot's version) and keeps them, the file cache handle and the provider alive until the
// scan returns.
struct ScanReadEnv {
  const base::Comparer* comparer = nullptr;
  const base::Merger* merger = nullptr;  // nullptr: the default merger
  FlushableList memtables;               // oldest first
  manifest::Version* version = nullptr;
  FileCacheHandle* file_cache = nullptr;
  objstorage::Provider* provider = nullptr;
  // Keys at or above it are invisible.
  base::SeqNum seq_num = base::kSeqNumMax;
  base::Logger* logger = nullptr;
  base::Context* ctx = nullptr;
};

class DB;
class ScanInternalIterator;

// ScanInternal over a store's current state: a fresh read state at the visible sequence
// number, released when the scan returns. Panics with the closed error on a closed store.
[[nodiscard]] platform::Error ScanInternal(DB* db, ScanInternalOptions opts);

// ScanInternal at seq_num (a snapshot's): over version alone when it is given (the caller
// holds a reference on it until the scan returns), else over a fresh read state.
[[nodiscard]] platform::Error ScanInternalAt(DB* db, base::SeqNum seq_num,
                                             manifest::Version* version, ScanInternalOptions opts);

// Builds the scan's iterators over env and walks them. Errors: a construction error (a table
// lookup or a range-key table that cannot be opened), a table hand-over or visitor error, an
// error of the walk; "lower and upper bounds must be specified in skip-shared iteration mode"
// when a table visitor is given without both bounds; "cannot provide both a shared-file and
// external-file visitor".
[[nodiscard]] platform::Error ScanInternal(const ScanReadEnv& env, ScanInternalOptions opts);

// The scan proper over an iterator already built.
[[nodiscard]] platform::Error ScanInternalImpl(std::optional<std::string_view> lower,
                                               std::optional<std::string_view> upper,
                                               ScanInternalIterator* iter,
                                               const ScanInternalOptions& opts);

// The iterator an internal scan walks: internal point keys (at most one per user key unless
// obsolete keys are included), range-deletion span starts and range-key span starts, forward
// only, leaving out the tables handed to a table visitor.
class ScanInternalIterator {
 public:
  static platform::Result<std::unique_ptr<ScanInternalIterator>> New(const ScanReadEnv& env,
                                                                     ScanInternalOptions opts);
  ~ScanInternalIterator();
  ScanInternalIterator(const ScanInternalIterator&) = delete;
  ScanInternalIterator& operator=(const ScanInternalIterator&) = delete;

  base::InternalKV* SeekGE(std::string_view key);
  base::InternalKV* First();
  base::InternalKV* Next();
  platform::Error Error();
  // Releases the iterators; errors met while closing are dropped.
  void Close();

  // The range-key span the iterator stands in (internal keys), or nullptr.
  const keyspan::Span* RangeKeySpan() const;
  // The range-deletion span of the point layer, or nullptr.
  const keyspan::Span* RangeDelSpan() const;
  // Where the current point key came from.
  IteratorLevel CurrentLevel() const;

  const ScanReadEnv& env() const { return env_; }

 private:
  struct Stack;
  ScanInternalIterator(const ScanReadEnv& env, ScanInternalOptions opts);
  platform::Error Build();

  ScanReadEnv env_;
  ScanInternalOptions opts_;
  std::string bounds_buf_;
  std::unique_ptr<Stack> stack_;
  base::InternalKV* kv_ = nullptr;
  bool closed_ = false;
};

// The skip level of a scan: the first level whose tables a table visitor may receive (5 with
// a shared-file visitor, 6 with only an external-file visitor, 7 without).
int ScanSkipLevel(const ScanInternalOptions& o);

// The descriptions of tables handed over whole. truncate_shared's skip is true when the table
// holds no key inside the bounds.
struct TruncatedShared {
  SharedSSTMeta meta;
  bool skip = false;
};
platform::Result<TruncatedShared> TruncateSharedFile(const ScanReadEnv& env, std::string_view lower,
                                                     std::string_view upper, int level,
                                                     const manifest::TableMetadata& table,
                                                     const objstorage::ObjectMetadata& obj);
platform::Result<ExternalFile> TruncateExternalFile(const ScanReadEnv& env, std::string_view lower,
                                                    std::string_view upper, int level,
                                                    const manifest::TableMetadata& table,
                                                    const objstorage::ObjectMetadata& obj);

}  // namespace varnel
