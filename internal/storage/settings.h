// How the storage layer tunes the engine for this system's load (small values in synced
// batches on every request, a change log appended at one end and trimmed at the other), how the
// engine's log lines reach the server's log, and which engine events the server hears of.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/storage/db.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"
#include "varnel/event.h"
#include "varnel/internal/base/logger.h"

namespace varnel {
struct Options;
}

namespace korvane::storage {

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

// The engine's event listener of this system. Write stalls are timed and, with a logger,
// warned of ("the disk cannot keep up with the writes; writes are held back" with reason,
// "writes go on again" with held_back). With events and a logger, flushes, compactions and file
// events are logged as "storage event" at info level. Data corruption found by a read is logged
// as "storage: data corruption" at error level, at most 10 lines a second, and the read's error
// reaches its caller: a damaged block is the caller's error, not a stop of the server. Every
// other callback keeps the engine's default.
//
// The callbacks run with the DB mutex held: they only log. time may be null: the steady clock.
varnel::EventListener StallListener(std::shared_ptr<platform::logging::Logger> log, bool events,
                                    platform::sync::TimeSource* time = nullptr);

}  // namespace korvane::storage
