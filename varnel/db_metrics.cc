// The store's metrics: the running record of the version set, completed from the components
// at call time (the log manager and cleanup before the DB mutex, the version and queues under
// it, the caches after it).
#include "varnel/db_impl.h"
#include "varnel/internal/manifest/annotator.h"
#include "varnel/metrics.h"

namespace varnel {

// Gathers the figures into a private copy, so additions made here don't build up from one call to
// the next. The parts are read at different moments, so the result isn't a single snapshot of the
// store.
varnel::Metrics DBImpl::Metrics() {
  // Qualified because inside the class the plain name means this method.
  varnel::Metrics m;
  wal::Stats ws;
  if (mu.log.manager) ws = mu.log.manager->Stats();
  {
    std::unique_lock l(mu.mutex);
    m = mu.versions->metrics;
    // Held: taking the MANIFEST writer's role below waits with the DB mutex released, and a
    // version installed meanwhile would free this one.
    manifest::Version* v = mu.versions->CurrentVersion();
    v->Ref();

    // The live shape of each level comes from the current version itself.
    for (int i = 0; i < manifest::kNumLevels; i++) {
      const manifest::LevelMetadata& lm = v->levels[i];
      LevelMetrics& out = m.levels[i];
      out.tables_count = lm.Len();
      out.tables_size = int64_t(lm.TableSize());
      out.virtual_tables_count = lm.num_virtual();
      out.virtual_tables_size = lm.virtual_table_size();
      out.estimated_references_size = lm.EstimatedReferenceSize();
      // L0 gets 0 here and is counted sublevel by sublevel just below. A deeper level is 1 if it
      // holds tables and 0 if not.
      out.sublevels = (i > 0 && !lm.Empty()) ? 1 : 0;
    }
    v->AllLevelsAndSublevels([&](manifest::Layer layer, const manifest::LevelSlice&) {
      if (layer.IsL0Sublevel()) m.levels[0].sublevels++;
      return true;
    });

    // Without a picker, the debt and the level scores keep the values copied from the running
    // record.
    if (CompactionPickerByScore* p = mu.versions->picker(); p != nullptr) {
      m.compact.estimated_debt = p->EstimatedCompactionDebt();
      // Flushes take memtables, not a level's tables: the level scores leave them out.
      CompactionPickerMetrics pm = p->GetMetrics(GetInProgressCompactionInfoLocked(nullptr));
      for (int i = 0; i < manifest::kNumLevels; i++) {
        m.levels[i].score = pm.levels[i].score;
        m.levels[i].fill_factor = pm.levels[i].fill_factor;
        m.levels[i].compensated_fill_factor = pm.levels[i].compensated_fill_factor;
      }
    }
    m.compact.in_progress_bytes = mu.versions->atomic_in_progress_bytes.load();
    m.compact.num_in_progress = mu.compact.compacting_count + mu.compact.downloading_count;
    m.compact.marked_files = int(v->stats.marked_for_compaction);
    m.compact.duration = mu.compact.duration;
    const auto now = time_now();
    // Adds the time spent so far by compactions still running: with 40 s on record and one that
    // began 5 s ago, the result is 45 s. Flushes are left out.
    for (Compaction* c : in_progress) {
      if (!c->IsFlush()) {
        m.compact.duration +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - c->BeganAt());
      }
    }
    m.compact.num_problem_spans = problem_spans.Len();

    for (const auto& e : mu.mem.queue) m.mem_table.size += e->flushable->TotalBytes();
    m.mem_table.count = int64_t(mu.mem.queue.size());
    // Memtables still counted by the store that have left the queue: 5 counted with 3 queued gives
    // 2. Both subtractions need the queue's figures computed just above.
    m.mem_table.zombie_count = mem_table_count.load() - m.mem_table.count;
    m.mem_table.zombie_size = uint64_t(mem_table_reserved.load()) - m.mem_table.size;

    // These come from ws, read before the mutex was taken, so they may lag slightly behind the
    // queue's figures.
    m.wal.obsolete_files = ws.obsolete_file_count;
    m.wal.obsolete_physical_size = ws.obsolete_file_size;
    m.wal.files = ws.live_file_count;
    m.wal.physical_size = ws.live_file_size;
    m.wal.bytes_in = log_bytes_in.load(std::memory_order_relaxed);
    m.wal.size = log_size.load(std::memory_order_relaxed);
    // The last queue entry is skipped because log_size, stored just above, stands for the newest
    // log. Writing the test as i + 1 < size also keeps an empty queue from wrapping an unsigned
    // subtraction.
    for (size_t i = 0; i + 1 < mu.mem.queue.size(); i++) m.wal.size += mu.mem.queue[i]->log_size;
    // Uses the WAL size just completed, so it must follow the loop.
    m.wal.bytes_written = m.levels[0].table_bytes_in + m.wal.size;
    m.wal.failover = ws.failover;

    const ZombieObjects& zt = mu.versions->zombie_tables();
    m.table.zombie_count = zt.Count();
    m.table.zombie_size = zt.TotalSize();
    std::tie(m.table.local.zombie_count, m.table.local.zombie_size) = zt.LocalStats();
    const ZombieObjects& zb = mu.versions->zombie_blobs();
    m.blob_files.zombie_count = uint64_t(zb.Count());
    m.blob_files.zombie_size = zb.TotalSize();
    std::tie(m.blob_files.local.zombie_count, m.blob_files.local.zombie_size) = zb.LocalStats();

    // Queued for the cleanup task and not yet deleted.
    const ObsoleteObjectStats pending = file_deletions->PendingStatsLocked();
    // Added rather than assigned, because the copied record may already carry obsolete counts of
    // its own.
    m.table.local.obsolete_count += pending.tables_local.count;
    m.table.local.obsolete_size += pending.tables_local.size;
    m.table.obsolete_count += int64_t(pending.tables_all.count);
    m.table.obsolete_size += pending.tables_all.size;
    m.blob_files.local.obsolete_count += pending.blob_files_local.count;
    m.blob_files.local.obsolete_size += pending.blob_files_local.size;
    m.blob_files.obsolete_count += pending.blob_files_all.count;
    m.blob_files.obsolete_size += pending.blob_files_all.size;

    m.options_file_size = options_file_size;

    // Range keys have their own list of levels, so the range key count must be asked of that one.
    // Both vectors point into v and rely on the reference taken above.
    std::vector<const manifest::LevelMetadata*> levels, range_key_levels;
    for (int i = 0; i < manifest::kNumLevels; i++) {
      levels.push_back(&v->levels[i]);
      range_key_levels.push_back(&v->range_key_levels[i]);
    }
    m.keys.range_key_sets_count =
        *manifest::RangeKeySetCounter().MultiLevelAnnotation(range_key_levels);
    m.keys.tombstone_count = *manifest::DeletionCounter().MultiLevelAnnotation(levels);
    m.table.garbage.point_deletions_bytes_estimate =
        *manifest::PointDeletionBytesSum().MultiLevelAnnotation(levels);
    m.table.garbage.range_deletions_bytes_estimate =
        *manifest::RangeDeletionBytesSum().MultiLevelAnnotation(levels);

    // Under the MANIFEST writer's role: no edit is half written.
    mu.versions->LogLock();
    m.manifest_file_size = uint64_t(mu.versions->manifest_size());
    std::tie(m.table.backing_table_count, m.table.backing_table_size) =
        mu.versions->virtual_backings().Stats();
    manifest::BlobRewriteHeuristicStats heuristic;
    const manifest::AggregateBlobFileStats bs = mu.versions->blob_files().Stats(&heuristic);
    m.blob_files.live_count = bs.count;
    m.blob_files.live_size = bs.physical_size;
    m.blob_files.value_size = bs.value_size;
    m.blob_files.referenced_value_size = bs.referenced_value_size;
    mu.versions->LogUnlock();

    m.log_writer.fsync_latency = mu.log.fsync_latency.Counts();
    m.log_writer.fsync_latency_count = mu.log.fsync_latency.Count();
    m.log_writer.fsync_latency_sum = mu.log.fsync_latency.Sum();
    m.log_writer.metrics.Merge(mu.log.metrics);
    m.flush.num_in_progress = mu.compact.flushing ? 1 : 0;
    m.flush.write_throughput.bytes = int64_t(flush_throughput.bytes);
    m.flush.write_throughput.work_duration = flush_throughput.work_duration.count();
    m.flush.write_throughput.idle_duration = flush_throughput.idle_duration.count();

    for (int i = 0; i < manifest::kNumLevels; i++) {
      // Reads the pinned v, not the current version, so these figures match the level counts taken
      // before the wait.
      const manifest::LevelMetadata& lm = v->levels[i];
      if (lm.Empty()) continue;
      m.levels[i].additional.value_blocks_size =
          *manifest::ValueBlockBytesSum().LevelAnnotation(lm);
      const manifest::CompressionTypes ct = *manifest::CompressionCounter().LevelAnnotation(lm);
      m.table.compressed_count_snappy += int64_t(ct.snappy);
      m.table.compressed_count_zstd += int64_t(ct.zstd);
      m.table.compressed_count_minlz += int64_t(ct.minlz);
      m.table.compressed_count_none += int64_t(ct.none);
      m.table.compressed_count_unknown += int64_t(ct.unknown);
    }
    m.table.pending_stats_collection_count = int64_t(mu.table_stats.state.pending.size());
    m.table.initial_stats_collection_complete = mu.table_stats.state.loaded_initial;
    // The Locked form, as the DB mutex is held. If this was the last reference, the version's
    // files may now be unused, so the deletion check has to come after it.
    v->UnrefLocked();
    // A compaction may have replaced the version while the MANIFEST writer's role was awaited.
    MaybeScheduleObsoleteObjectDeletionLocked();
  }

  // The DB mutex is free from here on. A missing cache or provider leaves the copied values in
  // place.
  if (cache::Cache* c = cache_handle.Cache(); c != nullptr) m.block_cache = c->Metrics();
  if (file_cache != nullptr) {
    sstable::FilterMetrics fm;
    // One call fills both records: fc by return value and fm through the pointer.
    FileCacheMetrics fc = file_cache->Metrics(&fm);
    m.file_cache.size = fc.size;
    m.file_cache.table_count = fc.table_count;
    m.file_cache.blob_file_count = fc.blob_file_count;
    m.file_cache.hits = fc.hits;
    m.file_cache.misses = fc.misses;
    m.filter.hits = fm.hits;
    m.filter.misses = fm.misses;
    m.table_iters = file_cache->IterCount();
    m.category_stats = file_cache->SSTStatsCollector()->GetStats();
  }
  if (obj_provider) m.secondary_cache_metrics = obj_provider->Metrics();
  m.uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(time_now() - opened_at);
  m.manual_memory = manual::GetMetrics().in_use_bytes;
  return m;
}

}  // namespace varnel
