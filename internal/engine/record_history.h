// The history of records: the entry every write adds to its own batch (a merge into the
// record's recent entry where the policy allows), the walk over a record's entries newest
// first, and retention, which downsamples and removes what the policy no longer keeps.
//
// Owns where history began and its counters; reads records and takes record locks through the
// engine's, given at construction. Thread-safe: a write's calls run under its record lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/engine/engine.h"
#include "internal/engine/record_cache.h"
#include "internal/engine/record_locks.h"
#include "internal/keys/keys.h"
#include "internal/storage/db.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::engine {

struct HistoryOptions {
  std::span<const std::string> touched;
  const Actor* actor = nullptr;
  std::string_view transaction_id;
  bool lookup_head = false;
};

struct HistoryEntry {
  HistoryPtr entry;
  uint64_t n = 0;
};

// Where a record's history stands, as a write finds it.
struct HistoryHead {
  uint64_t n = 0;  // 0: no history
  int64_t last_ms = 0;
  int64_t merge_until_ms = 0;  // 0: takes no merges
  std::string actor;
  bool from_head_key = false;
};

// A record's newest entry as stored, with the values that a dirty head keeps in the record
// instead (its last time, version and write count). base is shared and never changed.
struct HeadEntryView {
  HistoryPtr base;
  bool overlay = false;
  int64_t last_ms = 0;
  uint64_t to_version = 0;
  uint32_t writes = 0;

  int64_t LastMs() const { return overlay ? last_ms : base->last_ms(); }
  uint64_t ToVersion() const { return overlay ? to_version : base->to_version(); }
  uint32_t Writes() const { return overlay ? writes : base->writes(); }
  // A private copy with the overlay applied.
  std::shared_ptr<spb::StoredHistory> Copy() const;
};

class RecordHistory {
 public:
  // What the history needs of the engine. now_ms and stopping are the engine's own, read at
  // each use (a test may replace the clock); cache may be null; load reads a record's current
  // state, its caller holding the record lock.
  struct Deps {
    storage::DB* db = nullptr;
    const std::function<int64_t()>* now_ms = nullptr;
    RecordCache* cache = nullptr;
    RecordLocks* locks = nullptr;
    RecordLoader load;
    const std::atomic<bool>* stopping = nullptr;
    std::shared_ptr<platform::logging::Logger> log;  // damaged keys met by retention; may be null
  };

  RecordHistory(Deps deps, const HistoryPolicy& policy);
  RecordHistory(const RecordHistory&) = delete;
  RecordHistory& operator=(const RecordHistory&) = delete;

  // Starts history in a new store, or reads where it began. Before the engine serves only.
  [[nodiscard]] Error Open();

  // The earliest time, Unix ms, for which history is complete.
  Result<int64_t> AvailableSince();
  // HISTORY_UNAVAILABLE for a time before AvailableSince.
  [[nodiscard]] Error CheckTime(int64_t t_ms);

  // Adds the history of one write to b and fills the head members of after. Callers hold the
  // record lock of key. exact forces an entry of its own (transactions); after is nullptr for
  // a delete; cached is the cache entry the write started from, if any.
  Result<HistoryEntry> Record(storage::Batch& b, const Collection& col, std::string_view key,
                              const spb::StoredRecord* before, spb::StoredRecord* after, bool exact,
                              const HistoryOptions& opts, const CachedPtr& cached);

  // Visits the entries numbered below `below` (0: all), newest first, the dirty head's values
  // overlaid, until visit returns false. Callers hold the record lock.
  [[nodiscard]] Error Below(const keys::RecordParts& parts, uint64_t below,
                            const spb::StoredRecord* current,
                            const std::function<bool(spb::StoredHistory&, uint64_t)>& visit);

  // Calls visit with the key suffix of every record of col with history in or after the hour
  // of t; visit's first error ends the search and is returned. HISTORY_UNAVAILABLE as
  // CheckTime.
  [[nodiscard]] Error ChangedSince(const Collection& col, int64_t t_ms,
                                   const std::function<Error(std::string_view suffix)>& visit);

  // One retention pass; ends early, without error, once stop is done or the engine stops.
  CompactCounts Compact(const platform::sync::Context& stop);

  const HistoryPolicy& policy() const { return policy_; }

  // Store reads made by writes to find a head or its entry (for tests).
  uint64_t HeadReads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  struct Pass;

  Result<HistoryHead> HeadOf(const keys::RecordParts& parts, std::string_view key,
                             const spb::StoredRecord* current);
  Result<std::optional<HeadEntryView>> HeadEntry(const keys::RecordParts& parts,
                                                 std::string_view key, uint64_t n,
                                                 const spb::StoredRecord* current,
                                                 const CachedPtr& cached);
  Result<HistoryPtr> Merge(storage::Batch& b, const keys::RecordParts& parts, std::string_view key,
                           const HistoryHead& head, const spb::StoredRecord& current,
                           spb::StoredRecord& next, std::span<const std::string> touched, int64_t h,
                           const CachedPtr& cached);

  Pass CompactTier(uint8_t tier, int64_t through, bool downsample,
                   const platform::sync::Context& stop);
  Result<int64_t> DownsampleHour(const std::string& record_key, int64_t hour, uint64_t n,
                                 std::string_view mark_key);
  Result<int64_t> RemoveThrough(const std::string& record_key, uint64_t n,
                                std::string_view mark_key);
  void NoteDamage(std::string_view key, const Error& err);

  int64_t Now() const { return (*deps_.now_ms)(); }

  const Deps deps_;
  const HistoryPolicy policy_;
  int64_t since_ms_ = 0;  // set by Open
  bool heads_ = false;    // the store has a head key for every deletion since history began
  // Set by deletions, read by head look-ups without a lock; only ever turns on.
  std::atomic<bool> any_head_keys_{false};
  std::atomic<uint64_t> reads_{0};
  platform::logging::PerSecondLimit damage_limit_{10};
};

}  // namespace korvane::engine
