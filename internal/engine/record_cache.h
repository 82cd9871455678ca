// The record cache: the last committed state of recently written records (also the knowledge
// that one no longer exists), with its stored form and current history entry, so that reads
// and writes of a hot record skip the store and a write re-encodes only what it changed.
//
// 256 shards by a seeded hash of the record key, each a list with second-chance eviction:
// hits only set a bit, and a write that started from a cached entry takes over its place.
// Entries are immutable once published except for their bit and list membership; the stored
// record inside is shared by every reader and never modified.
//
// Thread-safe; every operation holds one shard mutex and never two.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/catalog/catalog.h"
#include "internal/storage/record_codec.h"
#include "internal/storage/storagepb/storage.pb.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::engine {

namespace spb = ::korvane::storage::v1;

using RecordPtr = std::shared_ptr<const spb::StoredRecord>;
using HistoryPtr = std::shared_ptr<const spb::StoredHistory>;

struct CachedRecord {
  std::string key;
  RecordPtr rec;  // nullptr: the record is known not to exist
  HistoryPtr hist;
  uint64_t hist_n = 0;
  storage::Stored stored;  // empty when the write produced none (deletes, transactions)

  // The second-chance bit; set by hits and stores.
  std::atomic<bool> used{false};
  // Guarded by the shard mutex: whether the entry is in its shard's list, and where.
  bool linked = false;
  std::list<std::shared_ptr<CachedRecord>>::iterator el;
};

using CachedPtr = std::shared_ptr<CachedRecord>;

// Reads a record's current state through the cache; nullptr when it does not exist.
using RecordLoader = std::function<platform::Result<RecordPtr>(std::string_view key)>;

class RecordCache {
 public:
  static constexpr int kShards = 256;

  // n > 0 records in all; each shard holds n / 256 of them, at least 1.
  explicit RecordCache(int n);
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // The entry of key, marked used; nullptr when not cached.
  CachedPtr Get(std::string_view key);
  // Stores the state after a committed write; prev is the entry the write loaded, if any.
  void PutSized(const CachedPtr& prev, std::string_view key, RecordPtr rec, HistoryPtr hist,
                uint64_t hist_n, storage::Stored stored);
  void Put(std::string_view key, RecordPtr rec, HistoryPtr hist, uint64_t hist_n) {
    PutSized(nullptr, key, std::move(rec), std::move(hist), hist_n, storage::Stored{});
  }
  void Evict(std::string_view key);

  int PerShard() const { return per_shard_; }
  int Shard(std::string_view key) const;
  // For tests: the keys of one shard from front to back.
  std::vector<std::string> ShardKeys(int shard);

 private:
  struct Shard_ {
    platform::sync::Mutex mu;
    catalog::StringMap<std::list<CachedPtr>::iterator> m;
    std::list<CachedPtr> lru;
  };

  const uint64_t seed_;
  const int per_shard_;
  std::unique_ptr<Shard_[]> shards_;
};

}  // namespace korvane::engine
