// Flushes driven by the store: when a flush is due, the flush task and one flush step by step,
// the delayed flush, and the steps that flushes share with compactions (writing a job's data,
// installing its edit, ending the compacting state of its inputs).
#include <algorithm>

#include "platform/errors/errors.h"
#include "varnel/compaction_edit.h"
#include "varnel/compaction_state.h"
#include "varnel/compaction_write.h"
#include "varnel/db_impl.h"
#include "varnel/delete_only.h"
#include "varnel/format_major_version.h"
#include "varnel/ingested_flushable.h"
#include "varnel/move_copy.h"

namespace varnel {

namespace errors = platform::errors;
using base::DiskFileNum;
using Clock = std::chrono::steady_clock;

// --- When a flush is due ---

void DBImpl::MaybeScheduleFlush() {
  // The last queue entry is never flushed, so a queue of one has nothing to do. The flushing flag
  // admits one flush at a time, and the stopping flag keeps new ones from starting during Close.
  mu.mutex.AssertHeld();
  if (mu.compact.flushing || IsClosed() || opts.read_only || mu.mem.queue.size() <= 1 ||
      flush_task.stopping || !PassedFlushThreshold()) {
    return;
  }
  // After failures the next attempt waits; the worker comes back for it.
  if (!flush_task.backoff.Ready(Clock::now())) {
    // The signal makes the worker leave its open-ended wait and sleep until the next attempt is
    // due instead.
    flush_task.retry_pending = true;
    flush_task.cond.Signal();
    return;
  }
  // Set here and not by the worker, so that a second call made before the worker wakes returns at
  // the check above. FlushTaskLocked clears it.
  mu.compact.flushing = true;
  flush_task.start = true;
  // The worker is created by the first flush that is due. It blocks on the DB mutex until the
  // caller lets go.
  if (!flush_task.thread.joinable()) {
    flush_task.thread = std::jthread([this] { FlushWorker(); });
  }
  flush_task.cond.Signal();
}

// One thread runs every flush of the store in turn: at most one runs at a time anyway, and a
// long-lived thread is joined once, at Close.
void DBImpl::FlushWorker() {
  std::unique_lock l(mu.mutex);
  for (;;) {
    // A scheduled flush runs even when stopping: flushing stays set until it has.
    if (flush_task.start) {
      // Cleared before the flush runs, because FlushTaskLocked ends by calling MaybeScheduleFlush,
      // which may set it again. Clearing it afterwards would lose that flush.
      flush_task.start = false;
      FlushTaskLocked();
      continue;
    }
    if (flush_task.stopping) return;
    if (flush_task.retry_pending) {
      const Clock::time_point at = flush_task.backoff.next_attempt();
      if (Clock::now() >= at) {
        // The flag goes first, then all conditions are checked anew. MaybeScheduleFlush sets it
        // again if the attempt still has to wait.
        flush_task.retry_pending = false;
        MaybeScheduleFlush();
        continue;
      }
      // A signal can end this wait early, for a stop or a new start, so the loop looks at every
      // flag again.
      flush_task.cond.WaitUntil(mu.mutex, at);
      continue;
    }
    flush_task.cond.Wait(mu.mutex);
  }
}

// The order matters. Delayed flushes end first, as they can schedule flushes. Then stopping bars
// new ones, the wait lets a scheduled one finish, and the join happens without the mutex, which
// the worker needs in order to exit.
void DBImpl::StopFlushTasks() {
  delayed_flushes.Stop();
  {
    std::lock_guard g(mu.mutex);
    flush_task.stopping = true;
    flush_task.cond.Signal();
    while (mu.compact.flushing) mu.compact.cond.Wait(mu.mutex);
  }
  if (flush_task.thread.joinable()) flush_task.thread.join();
}

// --- The flush task ---

void DBImpl::FlushTaskLocked() {
  const Clock::time_point t0 = Clock::now();
  const std::chrono::nanoseconds idle = t0 - mu.compact.no_ongoing_flush_start_time;
  auto [bytes, err] = Flush1();
  const Clock::time_point t1 = Clock::now();
  if (err) {
    // The backoff decides the delay and also whether this failure is logged or reported, so a long
    // streak of failures does not flood the log or the listener.
    JobBackoff::Failure f = flush_task.backoff.OnFailure(t1);
    flush_task.failures++;
    flush_task.last_error = err;
    flush_failing.store(true, std::memory_order_relaxed);
    if (f.log) {
      opts.logger->Errorf("flush failed (%llu similar failures not logged), retrying in %s: %s",
                          (unsigned long long)f.suppressed,
                          std::to_string(std::chrono::duration<double>(f.delay).count()).c_str(),
                          err.Message().c_str());
    }
    if (f.report && opts.event_listener && opts.event_listener->background_error) {
      opts.event_listener->background_error(err);
    }
  } else {
    flush_task.backoff.OnSuccess();
    flush_task.last_error = {};
    flush_failing.store(false, std::memory_order_relaxed);
  }
  // This must come before MaybeScheduleFlush, which returns at once while the flag is set. The
  // backoff is already updated too, so after a failure that call plans a retry instead of an
  // immediate flush.
  mu.compact.flushing = false;
  mu.compact.no_ongoing_flush_start_time = t1;
  flush_throughput.bytes += bytes;
  flush_throughput.work_duration += t1 - t0;
  flush_throughput.idle_duration += idle;
  MaybeScheduleFlush();
  if (registered_with_scheduler) {
    opts.experimental.compaction_scheduler->UpdateGetAllowedWithoutPermission();
  }
  MaybeScheduleCompaction();
  // Wakes those who wait for flushing to clear, StopFlushTasks among them.
  mu.compact.cond.Broadcast();
}

// Without a picker, the base level is the first level below L0 that holds tables. If levels 1 and
// 2 are empty and 3 is not, the answer is 3; if all levels above the last are empty, it is the
// last.
int DBImpl::FlushBaseLevelLocked() {
  if (CompactionPickerByScore* p = mu.versions->picker(); p != nullptr) return p->GetBaseLevel();
  const manifest::Version* v = mu.versions->CurrentVersion();
  for (int level = 1; level < manifest::kNumLevels - 1; level++) {
    if (!v->levels[size_t(level)].Empty()) return level;
  }
  return manifest::kNumLevels - 1;
}

// Takes a run of entries from the front of the queue, writes or places their tables, installs the
// edit, and only then drops the entries. On failure the queue is untouched, so a later attempt
// finds the same data. Called with the DB mutex held.
std::pair<uint64_t, Error> DBImpl::Flush1() {
  mu.mutex.AssertHeld();
  FlushableList& q = mu.mem.queue;
  size_t n = 0;
  uint64_t input_bytes = 0;
  int64_t input = 0;
  IngestedFlushable* ingested = nullptr;
  if (q.size() > 1) ingested = dynamic_cast<IngestedFlushable*>(q[0]->flushable.get());
  if (ingested != nullptr) {
    // Ingested tables are flushed on their own; they hold no memory.
    n = 1;
    input = int64_t(ingested->Tables().size());
  } else {
    // Stops one short of the end, so q[n] exists below. With four entries of which the third is
    // not ready, n is 2 and the first two are flushed.
    for (; n + 1 < q.size(); n++) {
      // Ingested tables further back wait for their own turn.
      if (dynamic_cast<IngestedFlushable*>(q[n]->flushable.get()) != nullptr) break;
      if (!q[n]->flushable->ReadyForFlush()) break;
      input_bytes += q[n]->flushable->InuseBytes();
    }
    input = int64_t(n);
  }
  if (n == 0) return {0, {}};
  // The log of the oldest entry that stays. The edit records it as the lowest log still needed:
  // flushing logs 5 and 6 with 8 next records 8.
  const DiskFileNum min_unflushed_log_num = q[n]->log_num;
  if (!opts.disable_wal) {
    for (size_t i = 0; i < n; i++) {
      // A flushed entry whose log is not below that number would have its data both in a table and
      // in a log still counted as unflushed.
      if (q[i]->log_num >= min_unflushed_log_num) {
        platform::Panicf(
            "logNum invariant violated: flushing %zu items; %zu:type=%s,logNum=%llu; "
            "%zu:type=%s,logNum=%llu",
            n, i, typeid(*q[i]->flushable).name(), (unsigned long long)q[i]->log_num, n,
            typeid(*q[n]->flushable).name(), (unsigned long long)min_unflushed_log_num);
      }
    }
  }
  // Held by the entries' own references until the flush is over.
  const std::vector<std::shared_ptr<FlushableEntry>> entries(q.begin(),
                                                             q.begin() + std::ptrdiff_t(n));

  Result<std::unique_ptr<TableCompaction>> made = NewFlush(
      opts, mu.versions->CurrentVersion(), mu.versions->l0_organizer(), FlushBaseLevelLocked(),
      entries, TableFormat(),
      [this](JobID job, TableCompaction* tc, sstable::TableFormat f) {
        return DetermineCompactionValueSeparation(job, tc, f);
      },
      time_now());
  if (!made) return {0, made.error()};
  std::unique_ptr<TableCompaction> c = std::move(*made);
  // From here the compaction is registered, so every path below must reach the clearing and the
  // erase further down. The return above comes before this and has nothing to undo.
  c->AddInProgressLocked(this);
  const JobID job_id = NewJobIDLocked();

  FlushInfo info;
  info.job_id = job_id;
  info.input = input;
  info.input_bytes = input_bytes;
  info.ingest = ingested != nullptr;
  const auto& listener = opts.event_listener;
  if (listener && listener->flush_begin) listener->flush_begin(info);
  const auto start = time_now();

  RunResult run;
  Error err;
  if (ingested != nullptr) {
    // The edit is built under the version set's writer role, against the version it applies to.
    IngestCuts cuts;
    err = mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      Result<manifest::VersionEdit> ve = RunIngestFlush(c.get(), &cuts);
      // Taken before the error check, so the end event of a failed flush has a duration as well.
      info.duration = time_now() - start;
      if (!ve) return platform::Unexpected(ve.error());
      run.ve = std::move(*ve);
      const base::Comparer& cmpr = *opts.comparer;
      if (Error e = ValidateVersionEdit(*run.ve, cmpr.ValidateKey ? &cmpr.ValidateKey : nullptr,
                                        cmpr.FormatKey ? cmpr.FormatKey : base::FormatBytes);
          e) {
        return platform::Unexpected(e);
      }
      for (const manifest::NewTableEntry& t : run.ve->new_tables) {
        info.output.push_back(TableInfoOf(*t.meta));
        info.ingest_levels.push_back(t.level);
      }
      run.ve->min_unflushed_log_num = min_unflushed_log_num;
      // Running compactions are cancelled only once the edit is built and valid, so an edit that
      // fails before this point disturbs none of them.
      CancelCompactionsCutLocked(ingested->ExciseSpan(), !run.ve->deleted_tables.empty(), cuts);
      VersionUpdate u;
      u.ve = &*run.ve;
      u.job_id = job_id;
      u.metrics = cuts.metrics;
      u.in_progress_l0_compactions = [this, cp = c.get()] {
        return InProgressL0CompactionsLocked(cp);
      };
      return u;
    });
    if (err) run.ve.reset();  // the tables stay the flushable's: nothing to discard
  } else {
    run = RunCompaction(job_id, c.get());
    err = run.err;
  }
  if (ingested != nullptr) {
    // Installed above, or failed.
  } else if (!err) {
    // Bytes enter L0 through the log: what the flushed memtables' logs held, or, without a
    // log, what the flush wrote.
    auto& slot = c->metrics.per_level[0];
    LevelMetrics& l0 = slot ? *slot : slot.emplace();
    if (opts.disable_wal) {
      l0.table_bytes_in = l0.blob_bytes_flushed + l0.table_bytes_flushed;
    } else {
      // With a log, the bytes in are the sizes of the flushed entries' logs: logs of 3 MB and 5 MB
      // count as 8 MB, whatever the size of the tables written.
      for (const auto& e : entries) l0.table_bytes_in += e->log_size;
    }
    err = InstallVersionEditLocked(job_id, c.get(), &*run.ve, [&]() -> Error {
      info.duration = time_now() - start;
      for (const manifest::NewTableEntry& t : run.ve->new_tables) {
        info.output.push_back(TableInfoOf(*t.meta));
      }
      // Set in the callback, which runs before the edit is applied, so the new tables and the new
      // log limit take effect in one edit.
      run.ve->min_unflushed_log_num = min_unflushed_log_num;
      return {};
    });
  } else {
    info.duration = time_now() - start;
  }
  // Covers a failed write that left an edit and a failed install. A failed ingest flush has
  // dropped its edit above, so its tables are kept.
  if (err && run.ve) DiscardEditOutputsLocked(*run.ve);
  if (!err) {
    cumulative_pinned.count += run.stats.pinned_keys;
    cumulative_pinned.size += run.stats.pinned_bytes;
  }

  // Told whether the flush failed. It runs on both outcomes, as does the erase after it, so a
  // failed flush leaves no compaction marked as running.
  ClearCompactingStateLocked(c.get(), bool(err));
  in_progress.erase(c.get());
  mu.versions->IncrementCompactions(c->kind, 0, 0, err);

  if (!err) {
    // Relies on the front of the queue still being the entries copied above. The read state is
    // rebuilt only after both the version and the queue have changed.
    q.erase(q.begin(), q.begin() + std::ptrdiff_t(n));
    UpdateReadStateLocked(opts.debug_check);
    if (ingested != nullptr) {
      varnel::Metrics& m = mu.versions->metrics;
      m.flush.as_ingest_count++;
      // The edit's first entries are the ingested tables; cut remainders follow them.
      const size_t num_ingested = ingested->Tables().size();
      for (size_t i = 0; i < num_ingested; i++) {
        const manifest::NewTableEntry& t = run.ve->new_tables[i];
        LevelMetrics& lm = m.levels[size_t(t.level)];
        lm.table_bytes_ingested += t.meta->size;
        lm.tables_ingested++;
        m.flush.as_ingest_table_count++;
        m.flush.as_ingest_bytes += t.meta->size;
      }
      UpdateTableStatsLocked(run.ve->new_tables);
    }
    MaybeTransitionSnapshotsToFileOnlyLocked();
  }
  info.err = err;
  // A flush can succeed and write no table. Only the event carries this error: the function still
  // returns success, so no backoff starts.
  if (!err && run.ve->new_tables.empty()) info.err = ErrEmptyTable();
  info.done = true;
  info.total_duration = time_now() - start;
  if (listener && listener->flush_end) listener->flush_end(info);

  if (!err) {
    for (const auto& e : entries) e->ReaderUnrefLocked(true);
  }
  // The compaction lets go of its version before obsolete files are looked for, so that its own
  // reference does not hold them back.
  c->ReleaseVersionLocked();
  c.reset();
  DeleteObsoleteFilesForJobLocked(job_id);
  if (!err) {
    // Closed last, so that whoever waits for an entry to be flushed finds the version, the queue
    // and the events already up to date.
    for (const auto& e : entries) e->flushed.Close();
  }
  return {input_bytes, err};
}

void DBImpl::DeleteObsoleteFilesForJobLocked(JobID job_id) {
  // While Open still replays, its own scan deletes what the flushes left.
  if (file_deletions) file_deletions->DeleteObsoleteFilesLocked(job_id);
}

// Builds the edit for one ingested flushable: a level for each table, then the excise, then the
// splits. It runs inside the version update of Flush1 and returns with the DB mutex held, though
// it lets go of it during overlap reads.
Result<manifest::VersionEdit> DBImpl::RunIngestFlush(TableCompaction* c, IngestCuts* cuts) {
  mu.mutex.AssertHeld();
  // The cast below and the table count used by Flush1 both depend on there being exactly one
  // flushable.
  if (c->flush.flushables.size() != 1) {
    platform::ThrowPanic("varnel: ingestedFlushable must be flushed one at a time.");
  }
  const auto* f = static_cast<const IngestedFlushable*>(c->flush.flushables[0]->flushable.get());
  const base::Comparer* cmp = opts.comparer.get();
  const manifest::Version* v = mu.versions->CurrentVersion();
  const int base_level = FlushBaseLevelLocked();
  const bool suggest_split = IngestSplitSuggested();
  const base::KeyRange excise = f->ExciseSpan();
  const std::vector<RunningCompactionBounds> running = RunningTableCompactionsLocked();
  OverlapChecker checker(cmp, new_iters, opts.logger, v);
  manifest::VersionEdit ve;
  std::vector<IngestSplitFile> splits;
  for (const manifest::TablePtr& t : f->Tables()) {
    // A table wholly inside the excise span needs no overlap check, since the excise clears that
    // span of older data. It goes straight to the last level.
    if (excise.Valid() && excise.Contains(cmp->Compare, t->Smallest()) &&
        excise.Contains(cmp->Compare, t->Largest())) {
      ve.new_tables.push_back({manifest::kNumLevels - 1, t});
      continue;
    }
    // The writer role keeps v current; the tables' reads need not hold the DB mutex.
    mu.mutex.unlock();
    Result<overlap::WithLSM> o = checker.DetermineLSMOverlap(nullptr, t->UserKeyBounds());
    mu.mutex.lock();
    if (!o) return platform::Unexpected(o.error());
    Result<TargetLevel> tl =
        IngestTargetLevel(cmp->Compare, *o, base_level, running, *t, suggest_split);
    if (!tl) return platform::Unexpected(tl.error());
    ve.new_tables.push_back({tl->level, t});
    // The table shares its level with an existing file that spans its place. That file is noted
    // with the level and split once all tables have theirs.
    if (tl->split_file != nullptr) {
      manifest::TablePtr split = CurrentTableLocked(tl->level, tl->split_file);
      if (!split) platform::ThrowPanic("varnel: split table is not in the current version");
      splits.push_back({t, std::move(split), tl->level});
    }
  }
  // The excise and the splits come after the loop so that the ingested tables stay the first
  // entries of new_tables, which Flush1 counts on for its metrics.
  if (excise.Valid()) {
    if (Error e = ExciseLocked(excise, ExciseBoundsPolicy::kDetermined, &ve, cuts); e) {
      return platform::Unexpected(e);
    }
  }
  if (!splits.empty()) {
    if (Error e = IngestSplitLocked(&ve, splits, cuts); e) return platform::Unexpected(e);
  }
  return ve;
}

// --- The delayed flush ---

void DBImpl::MaybeScheduleDelayedFlush(MemTable* mem, std::chrono::nanoseconds delay) {
  mu.mutex.AssertHeld();
  std::shared_ptr<FlushableEntry> entry;
  for (const auto& e : mu.mem.queue) {
    if (e->flushable.get() == mem) entry = e;
  }
  // Nothing to do when the memtable has left the queue or its flush is already forced.
  if (!entry || entry->flush_forced) return;
  const Clock::time_point deadline = Clock::now() + delay;
  // Only an earlier deadline replaces the one set. With one due in 5 seconds, a request for 9 is
  // dropped, while a request for 2 starts a second timer and leaves the first running.
  if (entry->delayed_flush_forced_at != Clock::time_point{} &&
      deadline > entry->delayed_flush_forced_at) {
    return;
  }
  entry->delayed_flush_forced_at = deadline;
  // A weak reference, so that a pending timer does not keep a flushed memtable in memory.
  std::weak_ptr<FlushableEntry> weak = entry;
  delayed_flushes.Start([this, weak, mem, deadline](std::stop_token st) {
    // Close stops the wait; a flushed entry has nothing left to do when the time comes.
    if (!platform::sync::Stopper::SleepUntil(st, deadline)) return;
    std::shared_ptr<FlushableEntry> e = weak.lock();
    if (!e || e->flushed.Closed()) return;
    // Replacing the mutable memtable must not run alongside a commit, so the commit mutex is held
    // too, taken before the DB mutex.
    std::lock_guard pg(commit->mu());
    std::lock_guard g(mu.mutex);
    if (IsClosed()) return;
    // A memtable that still takes writes has to be rotated out before it can be flushed. One
    // already rotated only needs its flush forced.
    if (mu.mem.mutable_mem == mem) {
      if (Error err = MakeRoomForWrite(nullptr); err) {
        opts.logger->Errorf("delayed flush: %s", err.Message().c_str());
      }
    } else {
      e->flush_forced = true;
    }
    MaybeScheduleFlush();
  });
}

// --- Steps shared with compactions ---

Error DBImpl::InstallVersionEditLocked(JobID job_id, Compaction* c, manifest::VersionEdit* ve,
                                       const std::function<Error()>& under_writer_lock) {
  mu.mutex.AssertHeld();
  const base::Comparer& cmpr = *opts.comparer;
  // Checked before the version update starts, so an edit with a rejected key leaves the version as
  // it was.
  if (Error err = ValidateVersionEdit(*ve, cmpr.ValidateKey ? &cmpr.ValidateKey : nullptr,
                                      cmpr.FormatKey ? cmpr.FormatKey : base::FormatBytes);
      err) {
    return err;
  }
  return mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
    // The callback may still complete the edit, as Flush1 does with the log number. An error from
    // it ends the update before the edit is handed over.
    if (under_writer_lock) {
      if (Error err = under_writer_lock(); err) return platform::Unexpected(err);
    }
    VersionUpdate u;
    u.ve = ve;
    u.job_id = job_id;
    // Only table compactions carry per-level metrics; for other kinds the update's metrics stay at
    // their default.
    if (auto* tc = dynamic_cast<TableCompaction*>(c); tc != nullptr)
      u.metrics = tc->metrics.per_level;
    u.in_progress_l0_compactions = [this, c] { return InProgressL0CompactionsLocked(c); };
    return u;
  });
}

}  // namespace varnel
