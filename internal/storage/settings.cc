/*
 * Decides how the storage layer runs the engine and what it hears from it. Tune fills in options
 * from the cache size and processor count, and PlanDisk works out from the free space given to it
 * whether to refuse, run lean or run normally. VarnelLogger and the callbacks of StallListener
 * turn the engine's reports into log lines. Those callbacks share their state through shared
 * pointers they hold themselves, so it lives on after StallListener returns.
 */
#include "internal/storage/settings.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/text/text.h"
#include "varnel/bloom/bloom.h"
#include "varnel/errors.h"
#include "varnel/options.h"
#include "varnel/sstable/block/compressor.h"

namespace korvane::storage {

namespace logging = platform::logging;

// Counts the processors this thread may run on, not those of the machine. The call fails if the
// kernel's mask does not fit cpu_set_t; the answer is then 1, and it is never less.
int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void Tune(varnel::Options* o, int64_t cache_bytes, int processors) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  // A cache of 512 MiB gives memtables of 64 MiB; below 128 MiB of cache the floor applies, from 1
  // GiB on the ceiling.
  o->mem_table_size = uint64_t(std::clamp(cache_bytes / 8, 16 * kMiB, 128 * kMiB));
  o->mem_table_stop_writes_threshold = 4;
  o->l0_compaction_threshold = 4;
  o->l0_stop_writes_threshold = 1000;
  o->lbase_max_bytes = 64 * kMiB;
  int64_t size = 32 * kMiB;
  for (int64_t& t : o->target_file_sizes) {
    t = size;
    // The levels get 32, 64, 128 and 256 MiB, then 256 MiB for the rest.
    size = std::min(size * 2, 256 * kMiB);
  }
  // Compactions end their output tables at span ends, so the change log (keyspace 08), which
  // is appended at one end and trimmed at the other, lives in tables of its own.
  o->experimental.span_policy_func =
      [](std::string_view key) -> platform::Result<varnel::SpanPolicyResult> {
    varnel::SpanPolicyResult r;
    // A key below 08 has its span end at 08, and one that begins with 08 at 09. Later keys leave
    // end_key as constructed.
    if (key < std::string_view("\x08", 1)) {
      r.end_key = std::string("\x08", 1);
    } else if (key < std::string_view("\x09", 1)) {
      r.end_key = std::string("\x09", 1);
    }
    return r;
  };
  o->experimental.tombstone_dense_compaction_threshold = -1;
  // Leaves one processor out, within 1 to 4: 1 gives 1, 3 gives 2, 8 gives 4. The upper end thus
  // never falls below the lower end of 1.
  const int64_t upper = std::min(std::max(processors - 1, 1), 4);
  o->compaction_concurrency_range = [upper] { return std::pair<int64_t, int64_t>(1, upper); };
  auto bloom = std::make_shared<varnel::bloom::FilterPolicy>(10);
  const auto* fastest = varnel::sstable::block::CompressionProfileByName("Fastest");
  const auto* balanced = varnel::sstable::block::CompressionProfileByName("Balanced");
  for (int i = 0; i < varnel::kNumLevels; i++) {
    varnel::LevelOptions& l = o->levels[i];
    l.filter_policy = bloom;
    l.filter_type = varnel::base::FilterType::kTableFilter;
    const auto* profile = i == varnel::kNumLevels - 1 ? balanced : fastest;
    // Captures the pointer by value, since the function is called after this loop is gone.
    l.compression = [profile] { return profile; };
  }
}

Result<DiskPlan> PlanDisk(uint64_t avail, uint64_t memtable, bool fresh, std::string_view dir) {
  constexpr uint64_t kNoPreallocateBelow = uint64_t{64} << 20;
  // Only creating a store is refused. An existing one still opens with less and gets the lean plan
  // below.
  if (fresh && avail < kMinFreeToCreate) {
    return platform::Unexpected(platform::errors::Newf(
        "storage: too little free disk space to create a store in %.*s (%s free, at least %s "
        "needed)",
        static_cast<int>(dir.size()), dir.data(),
        platform::text::HumanBytes(static_cast<int64_t>(avail)).c_str(),
        platform::text::HumanBytes(static_cast<int64_t>(kMinFreeToCreate)).c_str()));
  }
  DiskPlan p;
  // With a memtable of 64 MiB the default plan needs 1 GiB free. At 512 MiB there are no spares
  // and the log preallocates 32 MiB; below 64 MiB it preallocates nothing.
  if (avail >= 16 * memtable) return p;
  p.spares = false;
  p.wal_preallocate = avail < kNoPreallocateBelow ? 0 : static_cast<int64_t>(avail / 16);
  return p;
}

namespace {

// The engine's own errors already begin with the prefix; its other lines do not.
std::string Prefixed(std::string_view msg) {
  constexpr std::string_view kPrefix = "varnel: ";
  if (msg.starts_with(kPrefix)) return std::string(msg);
  return std::string(kPrefix) + std::string(msg);
}

}  // namespace

void VarnelLogger::LogInfo(std::string_view msg) {
  if (log_) log_->Debug(Prefixed(msg));
}

void VarnelLogger::LogError(std::string_view msg) {
  if (log_) log_->Error(Prefixed(msg));
}

void VarnelLogger::LogFatal(std::string_view msg) {
  std::string text = Prefixed(msg);
  if (on_fatal_ == OnFatal::kThrow) {
    // Logged first, because the throw below moves the text away.
    if (log_) log_->Error(text);
    platform::ThrowPanic(std::move(text));
  }
  // A failed log write or sync hits every committing thread at once: one line is enough, and
  // the process must not run its exit handlers or static destructors with the engine's
  // threads still going. The lines are written straight to their descriptor, so nothing
  // buffered is lost.
  static std::atomic<bool> ending{false};
  // The exchange returns false to exactly one thread, which logs and ends the process.
  if (!ending.exchange(true, std::memory_order_acq_rel)) {
    if (log_) log_->Error(text);
    ::_exit(1);
  }
  // The other threads must not return into the engine after a fatal error. pause comes back after
  // a handled signal, hence the loop.
  for (;;) ::pause();
}

namespace {

int64_t UnixSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The callbacks keep the bare time pointer, so a time source passed in must outlive the listener.
// Logger and flush state are shared with them.
varnel::EventListener StallListener(std::shared_ptr<logging::Logger> logger, bool events,
                                    platform::sync::TimeSource* time,
                                    std::function<void(bool failing)> on_flushes_failing,
                                    std::shared_ptr<FlushState> flushes) {
  if (time == nullptr) time = platform::sync::TimeSource::Real();
  auto stall = std::make_shared<StallState>();
  varnel::EventListener l;
  l.write_stall_begin = [logger, stall, time](const varnel::WriteStallBeginInfo& info) {
    {
      std::lock_guard g(stall->mu);
      stall->start = time->Now();
    }
    if (logger) {
      logger->Warn("the disk cannot keep up with the writes; writes are held back",
                   {logging::Str("reason", info.reason)});
    }
  };
  l.write_stall_end = [logger, stall, time] {
    platform::sync::Clock::duration held;
    {
      // The lock covers only the shared start time; the logging happens after it is released.
      std::lock_guard g(stall->mu);
      held = time->Now() - stall->start;
    }
    if (logger) {
      auto ms = std::chrono::round<std::chrono::milliseconds>(held);
      logger->Warn("writes go on again", {logging::Dur("held_back", ms)});
    }
  };
  // The engine's default for corruption is fatal, and the same block would be read again after
  // a restart: report it and let the read's error reach its caller instead.
  auto corruption_limit = std::make_shared<logging::PerSecondLimit>(10);
  l.data_corruption = [logger, corruption_limit](const varnel::DataCorruptionInfo& info) {
    // Repeated reads of one bad block could flood the log, so at most 10 lines a second pass.
    if (logger && corruption_limit->Allow(UnixSecond())) {
      logger->Error("storage: data corruption", {logging::Str("event", info.String())});
    }
  };
  // A caller that passes its own state can read there whether flushes fail and the last error;
  // otherwise the state is private to the callback.
  if (flushes == nullptr) flushes = std::make_shared<FlushState>();
  const bool log_events = events && logger != nullptr;
  l.flush_end = [logger, flushes, time, on_flushes_failing,
                 log_events](const varnel::FlushInfo& info) {
    if (log_events) logger->Info("storage event", {logging::Str("event", info.String())});
    // A flush that ends with ErrEmptyTable counts as a success.
    const bool failed = info.err && !platform::errors::Is(info.err, varnel::ErrEmptyTable());
    const auto now = time->Now();
    bool changed = false;
    {
      std::lock_guard g(flushes->mu);
      if (failed != flushes->failing) {
        flushes->failing = failed;
        changed = true;
      }
      flushes->last_error = failed ? info.err : platform::Error();
      // The first failure after a success is logged at once, further ones only when
      // kFlushFailureLogEvery has passed since the last line.
      if (failed && (changed || now - flushes->logged >= kFlushFailureLogEvery)) {
        flushes->logged = now;
        if (logger) {
          logger->Error("flushes to disk fail; writes that wait for one are refused",
                        {logging::Err(info.err)});
        }
      } else if (changed && logger) {
        logger->Info("flushes to disk succeed again");
      }
    }
    // Called after the lock is released, so the callback may take the same mutex, and only when
    // the state flips, not for each flush.
    if (changed && on_flushes_failing) on_flushes_failing(failed);
  };
  if (log_events) {
    // One generic lambda serves six events, as each info type has String(). flush_end is not among
    // them because its callback above logs the event itself.
    auto event = [logger](const auto& info) {
      logger->Info("storage event", {logging::Str("event", info.String())});
    };
    l.flush_begin = event;
    l.compaction_end = event;
    l.table_deleted = event;
    l.wal_created = event;
    l.wal_deleted = event;
    l.manifest_created = event;
  }
  return l;
}

}  // namespace korvane::storage
