// The store's table-statistics task: new tables handed in by flushes and compactions, and a
// scan of the version until every table has statistics, loaded without the DB mutex and
// stored under it.
#include <chrono>

#include "varnel/db_impl.h"

namespace varnel {

namespace {

constexpr size_t kStatsScanBatch = 50;

}  // namespace

void DBImpl::MaybeCollectTableStatsLocked() {
  if (!table_stats_reader) return;
  if (!mu.table_stats.state.ShouldStart(IsClosed(), opts.disable_table_stats,
                                        TableStatsState::Clock::now())) {
    return;
  }
  background_tasks.Start([this] {
    while (CollectTableStats()) {
    }
  });
}

void DBImpl::UpdateTableStatsLocked(const std::vector<manifest::NewTableEntry>& tables) {
  if (mu.table_stats.state.AddNewTables(tables)) MaybeCollectTableStatsLocked();
}

bool DBImpl::CollectTableStats() {
  std::unique_lock l(mu.mutex);
  TableStatsState& st = mu.table_stats.state;
  // A failed scan leaves the next one to this task once its back-off has passed; closing
  // the store ends the wait.
  while (!st.loading && st.pending.empty() && !st.loaded_initial && !IsClosed() &&
         !opts.disable_table_stats && !st.scan_backoff.Ready(TableStatsState::Clock::now())) {
    mu.table_stats.cond.WaitUntil(mu.mutex, st.ScanNotBefore());
  }
  if (!st.ShouldStart(IsClosed(), opts.disable_table_stats, TableStatsState::Clock::now())) {
    return false;
  }
  std::vector<manifest::NewTableEntry> pending = std::move(st.pending);
  st.pending.clear();
  st.loading = true;
  const JobID job_id = NewJobIDLocked();
  const bool was_loaded_initial = st.loaded_initial;
  const uint64_t fmv = mu.format_vers.vers.load(std::memory_order_acquire);
  l.unlock();

  auto report = [this](const Error& err) {
    if (opts.event_listener && opts.event_listener->background_error) {
      opts.event_listener->background_error(err);
    }
  };
  ReadState* rs = LoadReadState();
  const manifest::Version& v = *rs->current();
  StatsPassResult r;
  bool complete;
  const bool scanned = pending.empty();
  if (!scanned) {
    r = LoadNewFileStats(v, pending, *table_stats_reader, fmv, report);
    complete = was_loaded_initial;
  } else {
    r = ScanTableStats(v, kStatsScanBatch, *table_stats_reader, fmv, report);
    complete = !r.more_remain;
  }

  l.lock();
  // The hints and the collected stats point at tables of the version the pass read, which may
  // hold the last reference to them: LiveHints keeps the hints of tables still current, and
  // the stats are stored, before that reference is dropped.
  std::vector<DeleteCompactionHint> hints;
  if (!r.hints.empty() && !opts.private_.disable_delete_only_compactions) {
    hints = LiveHints(*mu.versions->CurrentVersion(), std::move(r.hints));
  }
  const bool any_estimate = ApplyCollectedStats(r.collected, opts.logger);
  rs->UnrefLocked();
  // That may have been the last reference to a version a compaction replaced: its obsolete
  // files go now. The deletion releases the mutex, so the pass still counts as loading until
  // it is done, and a close waits for it (it closes the file cache the deletion evicts from).
  MaybeScheduleObsoleteObjectDeletionLocked();
  st.loading = false;
  if (scanned) st.ScanFinished(r.failures, r.first_err, TableStatsState::Clock::now(), opts.logger);
  if (complete && !st.loaded_initial) {
    st.loaded_initial = true;
    if (opts.event_listener && opts.event_listener->table_stats_loaded) {
      opts.event_listener->table_stats_loaded(TableStatsInfo{job_id});
    }
  }
  mu.table_stats.cond.Broadcast();
  mu.compact.deletion_hints.insert(mu.compact.deletion_hints.end(), hints.begin(), hints.end());
  if (any_estimate || !hints.empty()) MaybeScheduleCompaction();
  // The next pass runs on this task (the caller loops) rather than on a new one.
  const bool more =
      !IsClosed() && !opts.disable_table_stats && (!st.pending.empty() || !st.loaded_initial);
  return more;
}

}  // namespace varnel
