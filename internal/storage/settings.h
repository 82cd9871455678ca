// How the storage layer tunes the engine for this system's load (small values in synced
// batches on every request, a change log appended at one end and trimmed at the other), how the
// engine's log lines reach the server's log, and which engine events the server hears of.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/storage/db.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"
#include "varnel/event.h"
#include "varnel/internal/base/logger.h"

namespace varnel {
struct Options;
}

namespace korvane::storage {

using platform::Result;

// The processors this process may run on (its affinity mask), at least 1.
int Processors();

// Sets the engine options this system tunes, for a block cache of cache_bytes and a scheduler
// running on processors threads: memtables of cache_bytes / 8 within [16 MiB, 128 MiB], write
// stalls at 4 memtables, L0 compactions from 4 tables and write stops only at 1000, a 64 MiB
// base level, tables of 32 MiB at L0 doubling per level up to 256 MiB, spans that end at the
// change-log keyspace 08 and at 09, no tombstone-dense compactions, compaction concurrency 1 to
// min(max(processors - 1, 1), 4), a 10-bit bloom filter per table, "Fastest" compression above
// L6 and "Balanced" at L6.
void Tune(varnel::Options* o, int64_t cache_bytes, int processors);

// How much of the disk the store reserves ahead, from the free space of its volume. A log file
// is reserved ahead to about a memtable and a spare log of a memtable is kept ready (with a
// warm-up flush at open): on a small disk these would take the room that the first flush needs,
// and it would fail for ever.
struct DiskPlan {
  bool spares = true;
  // The engine's wal_preallocate_size: < 0 its default, 0 none.
  int64_t wal_preallocate = -1;
};

// Below this much free space a new store is not created: its first files and first table would
// not fit.
inline constexpr uint64_t kMinFreeToCreate = uint64_t{8} << 20;

// The plan for avail free bytes and memtables of memtable bytes: spares only with at least 16
// memtables free; a log reserved ahead to its default with at least 16 memtables free, to a
// sixteenth of the free space with less, and not at all below 64 MiB free. For a new store
// (fresh) below kMinFreeToCreate, the error "storage: too little free disk space to create a
// store in DIR (FREE free, at least MIN needed)".
Result<DiskPlan> PlanDisk(uint64_t avail, uint64_t memtable, bool fresh, std::string_view dir);

// The engine's logger over the server's: every line is the engine's text beginning "varnel: "
// (added when the engine's text lacks it); informational lines at debug level, errors at error
// level. A fatal line is logged as an error, then on_fatal decides. Without a logger nothing is
// written (a fatal line still throws or exits).
class VarnelLogger final : public varnel::base::Logger {
 public:
  explicit VarnelLogger(std::shared_ptr<platform::logging::Logger> log,
                        OnFatal on_fatal = OnFatal::kThrow)
      : log_(std::move(log)), on_fatal_(on_fatal) {}
  void LogInfo(std::string_view msg) override;
  void LogError(std::string_view msg) override;
  [[noreturn]] void LogFatal(std::string_view msg) override;

 private:
  std::shared_ptr<platform::logging::Logger> log_;
  const OnFatal on_fatal_;
};

// When the current write stall began. Shared by the two stall callbacks.
struct StallState {
  std::mutex mu;
  platform::sync::Clock::time_point start{};
};

// Whether flushes fail, and when that was last logged. Shared by the flush callbacks and
// whoever waits for a flush.
struct FlushState {
  std::mutex mu;
  bool failing = false;
  platform::Error last_error;  // of the failing streak's latest flush
  platform::sync::Clock::time_point logged{};
};

// How often a streak of failing flushes is logged again.
inline constexpr std::chrono::minutes kFlushFailureLogEvery{1};

// The engine's event listener of this system. Write stalls are timed and, with a logger,
// warned of ("the disk cannot keep up with the writes; writes are held back" with reason,
// "writes go on again" with held_back). With events and a logger, flushes, compactions and file
// events are logged as "storage event" at info level. Data corruption found by a read is logged
// as "storage: data corruption" at error level, at most 10 lines a second, and the read's error
// reaches its caller: a damaged block is the caller's error, not a stop of the server. Every
// other callback keeps the engine's default.
//
// A failed flush (a full disk) is logged as the error "flushes to disk fail; writes that wait
// for one are refused" with err when a streak begins and at most once a minute while it lasts;
// the first success after it as "flushes to disk succeed again". on_flushes_failing, when set,
// hears each change (true: flushes began to fail; false: one succeeded again).
//
// The callbacks run with the DB mutex held: they only log and set flags. time may be null: the
// steady clock.
varnel::EventListener StallListener(std::shared_ptr<platform::logging::Logger> log, bool events,
                                    platform::sync::TimeSource* time = nullptr,
                                    std::function<void(bool failing)> on_flushes_failing = {},
                                    std::shared_ptr<FlushState> flushes = nullptr);

}  // namespace korvane::storage
