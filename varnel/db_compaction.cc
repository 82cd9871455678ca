// Compaction scheduling and the compaction task: the picking environment, the order in which
// kinds of compactions are picked, the hand-shake with the compaction scheduler, and the task
// that runs a compaction, installs its edit and schedules the next one.
#include <algorithm>
#include <optional>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/blob_rewrite.h"
#include "varnel/compaction_edit.h"
#include "varnel/compaction_state.h"
#include "varnel/compaction_write.h"
#include "varnel/db_impl.h"
#include "varnel/delete_only.h"
#include "varnel/move_copy.h"

namespace varnel {

// Copies what the picker needs out of the options. Optional callbacks are called once here, so the
// picker works with the values they gave at this moment; where a callback is unset, the field
// keeps the PickerOptions default.
PickerOptions MakePickerOptions(const Options& o) {
  PickerOptions p;
  p.comparer = o.comparer.get();
  p.logger = o.logger;
  p.level_multiplier = o.experimental.level_multiplier;
  p.lbase_max_bytes = o.lbase_max_bytes;
  p.l0_compaction_threshold = o.l0_compaction_threshold;
  p.l0_compaction_file_threshold = o.l0_compaction_file_threshold;
  p.l0_compaction_concurrency = o.experimental.l0_compaction_concurrency;
  p.compaction_debt_concurrency = o.experimental.compaction_debt_concurrency;
  if (o.experimental.compaction_garbage_fraction_for_max_concurrency) {
    p.compaction_garbage_fraction_for_max_concurrency =
        o.experimental.compaction_garbage_fraction_for_max_concurrency();
  }
  if (o.compaction_concurrency_range) {
    const auto [lower, upper] = o.compaction_concurrency_range();
    // The lower bound is raised to at least 1 and the upper to at least the lower, so the picker
    // gets a usable range: (0, 0) becomes (1, 1) and (3, 2) becomes (3, 3).
    p.concurrency_lower = int(std::max<int64_t>(lower, 1));
    p.concurrency_upper = int(std::max<int64_t>(upper, p.concurrency_lower));
  }
  // The options' 0 means the default; below 0 turns density picks off.
  const double dense = o.experimental.tombstone_dense_compaction_threshold;
  p.tombstone_dense_compaction_threshold = dense == 0 ? 0.1 : dense;
  for (size_t i = 0; i < p.target_file_sizes.size(); i++) {
    p.target_file_sizes[i] = o.target_file_sizes[i];
  }
  if (o.experimental.multi_level_compaction_heuristic) {
    // Borrowed, like the comparer above: the options must outlive the picker that gets these
    // pointers.
    p.multi_level_heuristic = o.experimental.multi_level_compaction_heuristic.get();
  }
  p.disable_elision_only_compactions = o.private_.disable_elision_only_compactions;
  if (o.experimental.value_separation_policy) {
    const ValueSeparationPolicy vs = o.experimental.value_separation_policy();
    if (vs.enabled && vs.target_garbage_ratio > 0) {
      p.blob_target_garbage_ratio = vs.target_garbage_ratio;
    }
  }
  return p;
}

// Gathers what a picker has to know for one scheduling pass. An empty result means the store is
// closed or read-only and nothing may be picked. The environment points into mu.compact and at
// problem_spans, so it is for use while the mutex is held and not for keeping.
std::optional<CompactionEnv> DBImpl::MakeCompactionEnvLocked() {
  if (IsClosed() || opts.read_only) return std::nullopt;
  CompactionEnv env;
  env.disk_avail_bytes = disk_avail_bytes.load(std::memory_order_relaxed);
  // Starts at the maximum so that an empty queue puts no bound on the picker; with entries logged
  // from 90 and from 40 the result is 40.
  env.earliest_unflushed_seq_num = base::kSeqNumMax;
  for (const auto& e : mu.mem.queue) {
    env.earliest_unflushed_seq_num = std::min(env.earliest_unflushed_seq_num, e->log_seq_num);
  }
  env.earliest_snapshot_seq_num = EarliestSnapshotSeqNumLocked();
  env.in_progress_compactions = GetInProgressCompactionInfoLocked(nullptr);
  env.read_compaction_env.reschedule_read_compaction = &mu.compact.reschedule_read_compaction;
  env.read_compaction_env.read_compactions = &mu.compact.read_compactions;
  // A flush that is due counts like one that is running, so read compactions are told of it before
  // it starts.
  env.read_compaction_env.flushing = mu.compact.flushing || PassedFlushThreshold();
  if (!problem_spans.IsEmpty()) env.problem_spans = &problem_spans;
  return env;
}

// Takes no mutex: it reads two atomics and the options. Without a range callback the upper bound
// is 1.
int DBImpl::GetAllowedWithoutPermission() {
  // Relaxed: both are hints that the scheduler re-reads on every granting pass.
  const int backlog = mu.versions->cur_compaction_concurrency.load(std::memory_order_relaxed);
  const int manual_len = mu.compact.manual_len.load(std::memory_order_relaxed);
  int upper = 1;
  if (opts.compaction_concurrency_range) upper = int(opts.compaction_concurrency_range().second);
  return AllowedWithoutPermission(backlog, manual_len, upper);
}

// Chooses between three ways of treating values: keep them all in the tables, carry over the
// references the inputs already hold, or write new blob files. The policy is asked anew for each
// job, so a changed setting takes effect with the next compaction.
std::unique_ptr<compact::ValueSeparation> DBImpl::DetermineCompactionValueSeparation(
    JobID job_id, TableCompaction* c, sstable::TableFormat format) {
  // Shared outputs never reference local blob files.
  if (format < sstable::TableFormat::kVarnelV7 ||
      FormatMajorVersion() < varnel::FormatMajorVersion::kValueSeparation ||
      !opts.experimental.value_separation_policy || c->obj_create_opts.prefer_shared_storage) {
    return std::make_unique<compact::NeverSeparateValues>();
  }
  const ValueSeparationPolicy policy = opts.experimental.value_separation_policy();
  if (!policy.enabled) return std::make_unique<compact::NeverSeparateValues>();
  const BlobFilesChoice choice =
      ShouldWriteBlobFiles(c->IsFlush(), c->inputs, policy.max_blob_reference_depth);
  // No new files are to be written: the outputs go on pointing at the blob files the inputs use,
  // looked up in the version the compaction was picked from, with the reference depth that the
  // choice worked out.
  if (!choice.write_new) {
    return std::make_unique<PreserveBlobReferences>(
        UniqueInputBlobFiles(c->version->blob_files, c->inputs), choice.depth);
  }
  WriteNewBlobFiles::ShortAttributeExtractor extractor;
  // Adapts the user's callback to the type the blob writer wants. The lambda holds a copy of the
  // callback, and an error from it is passed on instead of a made-up attribute.
  if (const sstable::ShortAttributeExtractor& e = opts.experimental.short_attribute_extractor) {
    extractor = [e](std::string_view key, size_t prefix,
                    std::string_view value) -> Result<base::ShortAttribute> {
      Result<uint8_t> a = e(key, int(prefix), value);
      if (!a) return platform::Unexpected(a.error());
      return base::ShortAttribute(*a);
    };
  }
  // Tells the listener about a value the extractor rejected. The captured shared pointer keeps the
  // listener alive as long as the separation object; a missing listener or callback makes this a
  // no-op.
  auto invalid = [l = opts.event_listener](std::string_view key, std::string_view value,
                                           const Error& err) {
    if (!l || !l->possible_api_misuse) return;
    l->possible_api_misuse(PossibleAPIMisuseInfo{
        APIMisuseKind::kInvalidValue, std::string(key),
        platform::errors::Format("callback=ShortAttributeExtractor,value=%s,err=%s",
                                 platform::text::Hex(value).c_str(),
                                 platform::text::Quote(err.Message()).c_str())});
  };
  // An output level below 0 is treated as L0, since the writer options are asked for by level.
  // RunCompaction does the same for tables.
  const int level = std::max(c->OutputLevelNum(), 0);
  return std::make_unique<WriteNewBlobFiles>(
      opts.comparer.get(), [this, job_id, c] { return NewCompactionOutputBlob(job_id, c); },
      std::move(extractor), opts.MakeBlobWriterOptions(level), uint64_t(policy.minimum_size),
      std::move(invalid));
}

// Opens one blob object for a flush or compaction and notes it in c->new_blob_objects. That list
// is what lets RunCompaction find the object again if the job fails before the blob file is
// finished.
Result<WriteNewBlobFiles::NewObject> DBImpl::NewCompactionOutputBlob(JobID job_id,
                                                                     TableCompaction* c) {
  // This runs in the middle of writing, when RunCompaction has released the mutex, so drawing a
  // file number must not depend on holding it.
  const base::DiskFileNum num = mu.versions->GetNextDiskFileNum();
  auto obj = obj_provider->Create(nullptr, base::FileType::kBlob, num, c->obj_create_opts);
  if (!obj) return platform::Unexpected(obj.error());
  // Noted as soon as the object exists, ahead of the listener call and any write, so that a later
  // failure can't leave it out of the clean-up.
  c->new_blob_objects.push_back(obj->meta);
  const std::shared_ptr<EventListener>& l = opts.event_listener;
  if (l && l->blob_file_created) {
    l->blob_file_created(BlobFileCreateInfo{job_id, c->IsFlush() ? "flushing" : "compacting",
                                            obj_provider->Path(obj->meta), num});
  }
  WriteNewBlobFiles::NewObject out;
  out.meta = obj->meta;
  // A compaction's blob bytes are added to its bytes_written metric through a counting wrapper,
  // which points into c->metrics. A flush writes directly and isn't counted, in line with how
  // RunCompaction sets up the table writer.
  out.writable = c->IsFlush() ? std::move(obj->writable)
                              : NewCountingWritable(std::move(obj->writable),
                                                    &c->metrics.bytes_written, nullptr);
  return out;
}

namespace {

// Whether every input table of the plan lies in L0. Such a compaction leaves no problem span
// behind when it fails, so only the back-off keeps it from being retried at once.
// Every blob object a job created, with the records of those it finished; an unfinished one
// gets a record of its own (size 0: nothing counts it yet).
std::vector<compact::OutputBlob> BlobOutputsOf(
    const std::vector<objstorage::ObjectMetadata>& created,
    const std::vector<compact::OutputBlob>& finished) {
  // With objects 7, 8 and 9 created and 7 and 8 finished, the result has the full records of 7 and
  // 8 and a bare one for 9, so all three can be discarded.
  std::vector<compact::OutputBlob> out;
  for (const objstorage::ObjectMetadata& m : created) {
    auto it = std::find_if(finished.begin(), finished.end(), [&](const compact::OutputBlob& b) {
      return b.obj_meta.disk_file_num == m.disk_file_num;
    });
    // A finished entry without metadata is treated as unfinished and gets the substitute record
    // below, because DiscardOutputsLocked skips blobs that have no metadata.
    if (it != finished.end() && it->metadata != nullptr) {
      out.push_back(*it);
      continue;
    }
    compact::OutputBlob b;
    b.obj_meta = m;
    b.metadata = std::make_shared<manifest::PhysicalBlobFile>();
    b.metadata->file_num = m.disk_file_num;
    out.push_back(std::move(b));
  }
  return out;
}

// Levels without files don't count: L0 with three files and an empty L6 gives true, L0 and L4 both
// with files gives false. No files at all gives false too. The back-off code asks this of plans
// and of running compactions, so both are matched to the same back-off.
bool AllInputsInL0(const std::vector<CompactionLevel>& inputs) {
  bool any = false;
  for (const CompactionLevel& l : inputs) {
    if (l.files.Empty()) continue;
    if (l.level != 0) return false;
    any = true;
  }
  return any;
}

// Null means the plan isn't a table compaction, which the back-off check reads as a blob-file
// rewrite.
const std::vector<CompactionLevel>* PlanInputs(const PickedCompaction& pc) {
  const auto* t = dynamic_cast<const PickedTableCompaction*>(&pc);
  return t != nullptr ? &t->inputs : nullptr;
}

}  // namespace

// Lists running compactions for the picker. Flushes are left out, and a caller that is just
// finishing a compaction can exclude it.
std::vector<InProgressCompaction> DBImpl::GetInProgressCompactionInfoLocked(
    const Compaction* exclude) {
  std::vector<InProgressCompaction> out;
  for (Compaction* c : in_progress) {
    if (c == exclude || c->IsFlush()) continue;
    out.push_back(c->Info());
  }
  return out;
}

std::vector<manifest::L0Compaction> DBImpl::InProgressL0CompactionsLocked(
    const Compaction* exclude) {
  std::vector<manifest::L0Compaction> out;
  for (const InProgressCompaction& c : GetInProgressCompactionInfoLocked(exclude)) {
    // version_edit_applied is set by ClearCompactingStateLocked on failure as well as success, so
    // it marks a compaction that no longer claims its inputs, not one that succeeded.
    if (c.version_edit_applied || c.inputs.empty() || c.inputs.front().level != 0) continue;
    // The flag tells a compaction that stays within L0 from one that moves data to a lower level.
    out.push_back(manifest::L0Compaction{c.bounds, c.output_level == 0});
  }
  return out;
}

// Tells whether enough is queued to make a flush due: the ready entries at the front must add up
// to half a memtable. At a memtable size of 64 MB, ready entries of 20 MB and 15 MB pass, since 35
// is at least 32.
bool DBImpl::PassedFlushThreshold() {
  uint64_t n = 0, size = 0;
  // Stops short of the last entry, the one at the tail of the queue; writing the bound as i + 1
  // also keeps an empty queue from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < mu.mem.queue.size(); i++) {
    const FlushableEntry& e = *mu.mem.queue[i];
    // Entries behind one that isn't ready don't count, even if they are ready themselves.
    if (!e.flushable->ReadyForFlush()) break;
    n++;
    // A forced flush counts as a full memtable, so a single forced entry passes the threshold
    // however small it is.
    size += e.flush_forced ? opts.mem_table_size : e.flushable->TotalBytes();
  }
  return n > 0 && size >= opts.mem_table_size / 2;
}

// Releases the inputs of a compaction that has ended, with rollback set when its edit wasn't
// installed. The L0 bookkeeping is then rebuilt from the compactions that still run, and the
// cached pick is dropped, because it was chosen while these files were taken.
void DBImpl::ClearCompactingStateLocked(TableCompaction* c, bool rollback) {
  // Set before the list of L0 compactions is rebuilt, so that other callers that list running
  // compactions also pass over this one until Compact erases it.
  c->version_edit_applied = true;
  ClearInputsCompacting(c->inputs, c->OutputLevelNum(), c->kind, rollback);
  VersionSet& vs = *mu.versions;
  vs.LogLock();
  vs.l0_organizer().InitCompactingFileInfo(InProgressL0CompactionsLocked(c));
  vs.LogUnlockAndInvalidatePickedCompactionCache();
}

// Hands files that no version refers to over to the deletion machinery. The tables and their sizes
// are parallel lists. Objects are registered as zombies first and then queued as obsolete; Compact
// starts the deletion itself after the job has run.
void DBImpl::DiscardOutputsLocked(const std::vector<objstorage::ObjectMetadata>& tables,
                                  const std::vector<uint64_t>& table_sizes,
                                  const std::vector<compact::OutputBlob>& blobs) {
  manifest::ObsoleteFiles obsolete;
  for (size_t i = 0; i < tables.size(); i++) {
    // These tables never entered a version, so a backing record is made up here just to carry the
    // number and size.
    auto b = std::make_shared<manifest::TableBacking>();
    b->disk_file_num = tables[i].disk_file_num;
    b->size = table_sizes[i];
    mu.versions->AddZombieTable(tables[i], table_sizes[i]);
    obsolete.table_backings.push_back(std::move(b));
  }
  for (const compact::OutputBlob& b : blobs) {
    if (b.metadata == nullptr) continue;
    mu.versions->AddZombieBlob(b.obj_meta, b.metadata->size);
    obsolete.blob_files.push_back(b.metadata);
  }
  mu.versions->AddObsoleteLocked(obsolete);
}

// Cleans up after an edit that was built but not installed. It has to tell files the job wrote
// from files the edit merely mentions, since deleting the latter would destroy data the current
// version still uses.
void DBImpl::DiscardEditOutputsLocked(const manifest::VersionEdit& ve) {
  std::vector<objstorage::ObjectMetadata> metas;
  std::vector<uint64_t> sizes;
  for (const manifest::NewTableEntry& nt : ve.new_tables) {
    // A moved table stays where the previous version has it.
    const bool moved =
        std::any_of(ve.deleted_tables.begin(), ve.deleted_tables.end(),
                    [&](const auto& d) { return d.first.file_num == nt.meta->table_num; });
    if (moved) continue;
    // A virtual table is a view onto a backing file that other tables may share, so its backing
    // isn't treated as an output.
    if (nt.meta->is_virtual) continue;
    Result<objstorage::ObjectMetadata> m =
        obj_provider->Lookup(base::FileType::kTable, nt.meta->table_backing->disk_file_num);
    // An object the provider can't find is passed over; the clean-up goes on with the rest.
    if (!m) continue;
    metas.push_back(*m);
    sizes.push_back(nt.meta->table_backing->size);
  }
  std::vector<compact::OutputBlob> blobs;
  for (const manifest::BlobFileMetadata& b : ve.new_blob_files) {
    Result<objstorage::ObjectMetadata> m =
        obj_provider->Lookup(base::FileType::kBlob, b.physical->file_num);
    if (!m) continue;
    blobs.push_back(compact::OutputBlob{{}, *m, b.physical});
  }
  DiscardOutputsLocked(metas, sizes, blobs);
}

// Does the work of one compaction and returns either an edit or an error; installing the edit is
// left to Compact1. The mutex is held on entry and on return but released around the long-running
// work. Each kind that needs no merging returns from the switch, and the others go on to the
// general write path below it.
DBImpl::RunResult DBImpl::RunCompaction(JobID job_id, TableCompaction* c) {
  mu.mutex.AssertHeld();
  RunResult out;
  if (c->Cancelled()) {
    out.err = ErrCancelledCompaction();
    return out;
  }
  // Taken under the mutex: a snapshot opened later sees none of the inputs' keys as newer.
  const compact::Snapshots snapshots(SnapshotSeqNumsLocked());
  // The reverse of a lock guard: it releases the mutex for a scope and takes it back on every way
  // out, early returns included.
  struct Relock {
    platform::sync::Mutex& mu;
    explicit Relock(platform::sync::Mutex& m) : mu(m) { mu.unlock(); }
    ~Relock() { mu.lock(); }
  };
  // A compaction that only moves or copies tables: its edit, with the new tables counted in the
  // output level's metrics (as moved, or as compacted from the start level's tables), or its
  // error.
  auto tables_only = [&](Result<manifest::VersionEdit> ve, bool moved) {
    if (!ve) {
      out.err = ve.error();
      return std::move(out);
    }
    // emplace starts the output level's metrics afresh, so nothing may be recorded for that level
    // before this point.
    LevelMetrics& m = c->metrics.per_level[size_t(c->OutputLevelNum())].emplace();
    if (!moved) {
      // Bytes read are counted from the start level's tables for a copy; a move reads no table
      // data and leaves this at zero.
      manifest::LevelIterator it = c->StartLevel().files.Iter();
      for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
        m.table_bytes_in += t->size;
      }
    }
    for (const manifest::NewTableEntry& nt : ve->new_tables) {
      (moved ? m.table_bytes_moved : m.table_bytes_compacted) += nt.meta->size;
      (moved ? m.tables_moved : m.tables_compacted)++;
    }
    out.ve = std::move(*ve);
    return std::move(out);
  };
  switch (c->kind) {
    case CompactionKind::kDeleteOnly: {
      DeleteOnlyExcise excise;
      if (c->delete_only.excise_enabled) {
        // The excise environment is built in the capture, while the mutex is still held; the calls
        // to the lambda come later, with the mutex released.
        excise = [env = NewExciseEnv()](const base::UserKeyBounds& bounds,
                                        const manifest::TablePtr& t, int level) {
          return ExciseTable(env, bounds, t, level, ExciseBoundsPolicy::kDetermined);
        };
      }
      {
        Relock r(mu.mutex);
        Result<DeleteOnlyResult> res =
            RunDeleteOnlyCompaction(cmp, c->inputs, c->delete_only.hints, snapshots,
                                    c->delete_only.excise_enabled, excise, &c->metrics.per_level);
        if (res) {
          out.ve = std::move(res->ve);
          c->annotations.insert(c->annotations.end(), res->annotations.begin(),
                                res->annotations.end());
        } else {
          out.err = res.error();
        }
        CalculateDiskAvailableBytes();
      }
      return out;
    }
    case CompactionKind::kMove: {
      // Unlike the other kinds handled here, a move runs without giving up the mutex.
      return tables_only(RunMoveCompaction(c->inputs, &c->cancel), /*moved=*/true);
    }
    case CompactionKind::kCopy: {
      CopyEnv env;
      env.comparer = opts.comparer.get();
      env.provider = obj_provider.get();
      env.fs = opts.fs.get();
      env.next_file_num = [vs = mu.versions.get()] { return vs->GetNextDiskFileNum(); };
      env.prefer_shared = c->obj_create_opts.prefer_shared_storage;
      env.cancel = &c->cancel;
      env.file_cache = file_cache;
      env.reader_opts = opts.MakeReaderOptions();
      env.writer_opts = opts.MakeWriterOptions(c->OutputLevelNum(), TableFormat());
      // Declared after env, and released by its destructor once the return value is complete, so
      // the copying and the metrics in tables_only both run without the mutex. They touch just
      // this job's own state.
      Relock r(mu.mutex);
      return tables_only(RunCopyCompaction(env, c->inputs), /*moved=*/false);
    }
    case CompactionKind::kIngestedFlushable:
      platform::Panicf("varnel: runCompaction cannot handle compactionKindIngestedFlushable.");
    default:
      break;
  }

  // Lives outside the unlocked block because the statistics and the error are read after the mutex
  // is held again.
  compact::Result result;
  {
    // Comes first in the block so that it is destroyed last: the iterators and the blob fetcher
    // are gone before the mutex is taken back.
    Relock r(mu.mutex);
    // Values in blob files are fetched when the outputs rewrite them; closed before the
    // version can go.
    BlobValueFetcher blob_fetcher;
    if (c->version != nullptr) blob_fetcher.Init(&c->version->blob_files, file_cache);
    InternalIterOpts internal;
    // Marks the reads as belonging to a compaction for the iterators built below.
    internal.compaction = true;
    internal.blob_value_fetcher = blob_fetcher.Get();
    Result<std::unique_ptr<CompactionInputs>> inputs = c->NewInputIters(new_iters, internal);
    if (!inputs) {
      result.err = inputs.error();
    } else {
      CompactionWriteEnv env;
      env.job_id = job_id;
      env.is_flush = c->IsFlush();
      env.comparer = opts.comparer.get();
      if (opts.merger) {
        env.merge = [m = opts.merger](std::string_view key, std::string_view value) {
          return m->Merge(key, value);
        };
      }
      env.provider = obj_provider.get();
      env.next_file_num = [vs = mu.versions.get()] { return vs->GetNextDiskFileNum(); };
      env.writer_opts = opts.MakeWriterOptions(c->OutputLevelNum() < 0 ? 0 : c->OutputLevelNum(),
                                               c->table_format);
      env.create_opts = c->obj_create_opts;
      env.cancel = &c->cancel;
      // A flush leaves both fields at their defaults, so its bytes aren't counted and its outputs
      // aren't split at span ends.
      if (!env.is_flush) {
        env.bytes_written = &c->metrics.bytes_written;
        // Compaction outputs end at span ends, so that keyspaces the embedder keeps apart stay
        // in tables of their own.
        env.span_policy = opts.experimental.span_policy_func;
      }
      // Held as a shared pointer and captured by value below, so the listener lives at least as
      // long as the callbacks.
      const std::shared_ptr<EventListener> l = opts.event_listener;
      if (l && l->table_created) {
        env.table_created = [l](JobID job, const std::string& reason, const std::string& path,
                                base::DiskFileNum num) {
          l->table_created(TableCreateInfo{job, reason, path, num});
        };
      }
      if (l && l->possible_api_misuse) env.possible_api_misuse = l->possible_api_misuse;

      CompactionWriteInputs in;
      in.points = std::move((*inputs)->points);
      in.range_dels = std::move((*inputs)->range_dels);
      in.range_keys = std::move((*inputs)->range_keys);
      in.snapshots = snapshots;
      in.del_elision = c->del_elision;
      in.range_key_elision = c->range_key_elision;
      in.runner.bounds = c->Bounds();
      in.runner.l0_limits = c->flush.l0_limits;
      in.runner.grandparents = c->grandparents;
      in.runner.max_overlap_bytes = c->max_overlap_bytes;
      in.runner.target_file_size = c->max_output_file_size;
      NoopGrantHandle noop;
      in.runner.grant_handle = c->grant_handle != nullptr ? c->grant_handle : &noop;
      // Without a callback the values stay in the tables.
      std::unique_ptr<compact::ValueSeparation> vs =
          c->get_value_separation ? c->get_value_separation(job_id, c, c->table_format)
                                  : std::make_unique<compact::NeverSeparateValues>();
      result = CompactAndWrite(env, std::move(in), vs.get());
      // The fetcher is closed before the edit is built, so a failed close stops the compaction
      // from being installed. An earlier write error is kept, as it is the likelier cause.
      if (Error err = blob_fetcher.Close(); err && !result.err) result.err = err;
      if (!result.err) {
        CompactionEditParams p;
        p.comparer = opts.comparer.get();
        p.inputs = c->inputs;
        p.output_level = c->OutputLevelNum();
        p.is_flush = c->IsFlush();
        p.largest_seq_num_absolute = c->InputLargestSeqNumAbsolute();
        p.metrics = &c->metrics.per_level;
        Result<manifest::VersionEdit> ve = MakeCompactionVersionEdit(p, result);
        if (ve) {
          out.ve = std::move(*ve);
        } else {
          result.err = ve.error();
        }
      }
    }
    // Reached by errors from opening inputs, writing, closing the fetcher and building the edit
    // alike. In the last two cases complete tables exist, and they are discarded as well.
    if (result.err) {
      std::vector<objstorage::ObjectMetadata> metas;
      std::vector<uint64_t> sizes;
      for (const compact::OutputTable& t : result.tables) {
        metas.push_back(t.obj_meta);
        sizes.push_back(t.writer_meta.meta.size);
      }
      // The mutex is free here because of Relock. The guard must end with this block: if it were
      // still held when Relock's destructor locks, the thread would wait for itself.
      std::lock_guard g(mu.mutex);
      // Blobs come from the list of created objects and not just from the result, so that
      // half-written ones go too.
      DiscardOutputsLocked(metas, sizes, BlobOutputsOf(c->new_blob_objects, result.blobs));
      // With no edit left, Compact1 doesn't discard the same outputs a second time.
      out.ve.reset();
    }
    CalculateDiskAvailableBytes();
  }
  out.stats = result.stats;
  out.err = result.err;
  return out;
}

// Takes a table compaction from start to end: run it, check the edit, install it, release the
// inputs, report. Later steps depend on err, which the first failing step sets; the steps after
// that skip their work, but the inputs are released and the listener told in either case.
Error DBImpl::Compact1(TableCompaction* c, JobID job_id) {
  mu.mutex.AssertHeld();
  const std::shared_ptr<EventListener> l = opts.event_listener;
  CompactionInfo info = c->MakeInfo(job_id);
  if (l && l->compaction_begin) l->compaction_begin(info);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = RunCompaction(job_id, c);
  info.annotations.insert(info.annotations.end(), c->annotations.begin(), c->annotations.end());
  info.duration = std::chrono::steady_clock::now() - start;
  Error err = r.err;
  if (!err) {
    // A key the validator rejects comes from stored data: the job fails, the store keeps the
    // version it has.
    err = ValidateVersionEdit(*r.ve,
                              opts.comparer->ValidateKey ? &opts.comparer->ValidateKey : nullptr,
                              opts.comparer->FormatKey);
  }
  if (!err) {
    // The lambda supplies the update at the moment of installation, which may be well after the
    // run finished. That is why cancellation is tested once more: something that removed the input
    // tables meanwhile must win over this edit.
    err = mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      if (c->Cancelled()) return std::unexpected(ErrCancelledCompaction());
      // Names the compaction whose edit is going in; it is reset right after the call whether that
      // succeeded or not.
      installing_compaction = c;
      VersionUpdate u;
      // Points into r, which stays in this frame until the update has returned.
      u.ve = &*r.ve;
      u.job_id = job_id;
      u.metrics = c->metrics.per_level;
      // Excludes c because its inputs leave the version with this very edit, so L0 should no
      // longer count it as running.
      u.in_progress_l0_compactions = [this, c] { return InProgressL0CompactionsLocked(c); };
      return u;
    });
    installing_compaction = nullptr;
  }
  // r.ve is set only if the run itself succeeded, so this covers a rejected or uninstalled edit; a
  // failed run has cleaned up already.
  if (err && r.ve) DiscardEditOutputsLocked(*r.ve);
  info.done = true;
  info.err = err;
  if (!err) {
    for (const manifest::NewTableEntry& nt : r.ve->new_tables) {
      info.output.tables.push_back(TableInfoOf(*nt.meta));
    }
  }
  // Comes after the version update, so the inputs stay marked as taken until they are either gone
  // from the version or handed back by the rollback.
  ClearCompactingStateLocked(c, bool(err));
  mu.versions->IncrementCompactions(c->kind, c->ExtraLevel() != nullptr ? 1 : 0,
                                    c->metrics.bytes_written.load(std::memory_order_relaxed), err);
  // Counted from when the compaction was created, so it includes the wait for the task to start,
  // whereas duration covers the run alone.
  info.total_duration = std::chrono::system_clock::now() - c->metrics.began_at;
  if (l && l->compaction_end) l->compaction_end(info);
  if (!err) {
    // Readers move to the new version only when there is one; after a failure the read state and
    // table statistics are left as they were.
    UpdateReadStateLocked(opts.debug_check);
    UpdateTableStatsLocked(r.ve->new_tables);
  }
  return err;
}

// Maps a running compaction to the back-off that governs retries: one for table compactions that
// read from L0 alone, one for blob-file rewrites. Null for the rest, such as L0 into a level with
// overlapping files. PickAnyCompactionLocked makes the same choice for plans, and the two must
// agree or a failure would hold back the wrong kind.
JobBackoff* DBImpl::BackoffOfLocked(const Compaction* c) {
  if (const auto* tc = dynamic_cast<const TableCompaction*>(c)) {
    return AllInputsInL0(tc->inputs) ? &mu.compact.l0_backoff : nullptr;
  }
  if (dynamic_cast<const BlobFileRewriteCompaction*>(c) != nullptr) {
    return &mu.compact.blob_rewrite_backoff;
  }
  return nullptr;
}

void DBImpl::HandleCompactFailureLocked(Compaction* c, const Error& err) {
  // Cancellation isn't a fault of the data or the disk, so it leaves no problem span, no back-off
  // and no report to the listener.
  if (platform::errors::Is(err, ErrCancelledCompaction())) {
    opts.logger->Infof("%s", err.Message().c_str());
    return;
  }
  c->RecordError(&problem_spans, err);
  if (JobBackoff* b = BackoffOfLocked(c)) {
    const JobBackoff::Failure f = b->OnFailure(JobBackoff::Clock::now());
    if (f.log) {
      opts.logger->Errorf(
          "%s failed (%llu failures not logged); next attempt in %s: %s",
          b == &mu.compact.l0_backoff ? "compaction out of L0" : "blob-file rewrite",
          (unsigned long long)f.suppressed,
          platform::errors::Format("%.1fs", std::chrono::duration<double>(f.delay).count()).c_str(),
          err.Message().c_str());
    }
    // While a kind keeps failing, the back-off decides which failures reach the listener. Kinds
    // without a back-off report each one.
    if (!f.report) return;
  }
  if (opts.event_listener && opts.event_listener->background_error) {
    opts.event_listener->background_error(err);
  }
}

// The body of the background task: runs the compaction, undoes the bookkeeping of its launch,
// returns the grant and looks for more work. It owns the compaction until it returns.
void DBImpl::Compact(std::unique_ptr<Compaction> c, std::shared_ptr<CompactionDone> done) {
  base::CompactionGrantHandle* grant = c->GrantHandle();
  {
    std::unique_lock l(mu.mutex);
    const JobID job_id = NewJobIDLocked();
    Error err = c->Execute(job_id, this);
    // Runs after failures too, as that is when discarded outputs are waiting to be deleted.
    if (file_deletions) file_deletions->DeleteObsoleteFilesLocked(job_id);
    if (done) done->Send(err);
    if (err) {
      HandleCompactFailureLocked(c.get(), err);
    } else if (JobBackoff* b = BackoffOfLocked(c.get())) {
      b->OnSuccess();
    }
    // Must mirror the launch: downloads raised downloading_count, everything else
    // compacting_count.
    if (c->IsDownload()) {
      mu.compact.downloading_count--;
    } else {
      mu.compact.compacting_count--;
    }
    // Erased before the next scheduling pass, which would otherwise still see these inputs and
    // bounds as busy.
    in_progress.erase(c.get());
    mu.compact.duration += std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - c->BeganAt());
  }
  // Called with the mutex released: a scheduler that responds by calling GetWaitingCompaction or
  // Schedule needs that mutex.
  if (grant != nullptr) grant->Done();
  std::lock_guard g(mu.mutex);
  // A finished compaction may have made room or created new work, so the next pass starts here;
  // waiters are woken after it and see the updated counts.
  MaybeScheduleCompaction();
  mu.compact.cond.Broadcast();
}

// The caller must already have raised the matching count and added c to the running set, since
// Compact takes both back when it ends.
void DBImpl::StartCompactionTaskLocked(std::unique_ptr<Compaction> c,
                                       std::shared_ptr<CompactionDone> done) {
  // The task owns the record; a std::function must be copyable, so it travels as a pointer.
  Compaction* raw = c.release();
  background_tasks.Start(
      [this, raw, done = std::move(done)] { Compact(std::unique_ptr<Compaction>(raw), done); });
}

// Serves manual requests strictly from the front. A request with nothing to do is completed and
// the next one is tried; one that has to wait blocks those behind it, which keeps them in order.
std::unique_ptr<PickedCompaction> DBImpl::PickManualCompactionLocked(const CompactionEnv& env) {
  CompactionPickerByScore* picker = mu.versions->picker();
  while (!mu.compact.manual.empty()) {
    ManualCompactionRequest& m = *mu.compact.manual.front();
    ManualPick p =
        NewPickedManualCompaction(mu.versions->CurrentVersion(), &mu.versions->l0_organizer(),
                                  picker->opts(), env, picker->GetBaseLevel(), &m.pick);
    // The request stays in the queue for now, as the plan may still be refused a grant.
    // RunPickedCompactionLocked removes it by id once the plan really starts.
    if (p.pc) return std::move(p.pc);
    if (p.retry_later) {
      m.pick.retries++;
      return nullptr;
    }
    // Nothing to do: done at once.
    m.done->Send({});
    // m refers to the front element, so it can't be used after this; the waiter has been told
    // above.
    mu.compact.manual.pop_front();
    // Kept equal to the queue length so that GetAllowedWithoutPermission can read it without the
    // mutex.
    mu.compact.manual_len.store(int32_t(mu.compact.manual.size()), std::memory_order_relaxed);
  }
  return nullptr;
}

// Looks for work in a fixed order: automatic picks by score, then manual requests, then the
// remaining automatic picks. With automatic compactions disabled just the manual ones are left.
// *deferred becomes true if some plan was passed over for its back-off, which matters to callers
// when nothing is returned.
std::unique_ptr<PickedCompaction> DBImpl::PickAnyCompactionLocked(const CompactionEnv& env,
                                                                  bool* deferred) {
  CompactionPickerByScore* picker = mu.versions->picker();
  if (picker == nullptr) return nullptr;
  const JobBackoff::Clock::time_point now = JobBackoff::Clock::now();
  const auto backing_off = [&](const PickedCompaction& p) {
    // Somebody is waiting for a manual compaction, so it goes ahead regardless of earlier
    // failures.
    if (p.ManualID() != 0) return false;
    const std::vector<CompactionLevel>* in = PlanInputs(p);
    const JobBackoff* b = in == nullptr        ? &mu.compact.blob_rewrite_backoff
                          : AllInputsInL0(*in) ? &mu.compact.l0_backoff
                                               : nullptr;
    return b != nullptr && !b->Ready(now);
  };
  // A plan whose kind backs off after failures waits, and the picker goes on to its next
  // candidate: the plan counts as running in what the following picks see, so that one failing
  // compaction holds back no other. The caller asks again once the back-off has passed.
  std::optional<CompactionEnv> passed_over;
  const auto pick = [&](auto&& from) {
    std::unique_ptr<PickedCompaction> pc;
    // Bounds the number of plans passed over, so a picker that keeps offering plans that must wait
    // can't hold the mutex forever.
    for (int i = 0; i < manifest::kNumLevels; i++) {
      pc = from(passed_over ? *passed_over : env);
      if (!pc || !backing_off(*pc)) return pc;
      *deferred = true;
      // The environment is copied only when a first plan is put off. The copy outlives this call
      // of pick, so the non-score pass also sees the plans the score pass put off; manual picks
      // get the unchanged env.
      if (!passed_over) passed_over = env;
      InProgressCompaction running;
      if (const auto* t = dynamic_cast<const PickedTableCompaction*>(pc.get())) {
        running.kind = t->kind;
        running.inputs = t->inputs;
        running.output_level = t->OutputLevel().level;
        running.bounds = t->bounds;
      } else {
        running.kind = CompactionKind::kBlobFileRewrite;
      }
      passed_over->in_progress_compactions.push_back(std::move(running));
    }
    return std::unique_ptr<PickedCompaction>();
  };
  std::unique_ptr<PickedCompaction> pc;
  if (!opts.disable_automatic_compactions) {
    pc = pick([&](const CompactionEnv& e) { return picker->PickAutoScore(e); });
  }
  if (!pc) pc = PickManualCompactionLocked(env);
  if (!pc && !opts.disable_automatic_compactions) {
    pc = pick([&](const CompactionEnv& e) { return picker->PickAutoNonScore(e); });
  }
  return pc;
}

// Turns a plan into a running task. The cases that need a slot have been granted one by now, and
// the grant travels with the compaction until Compact hands it back.
void DBImpl::RunPickedCompactionLocked(std::unique_ptr<PickedCompaction> pc,
                                       base::CompactionGrantHandle* grant) {
  std::shared_ptr<CompactionDone> done;
  if (const uint64_t id = pc->ManualID(); id != 0) {
    auto it = std::find_if(mu.compact.manual.begin(), mu.compact.manual.end(),
                           [id](const auto& m) { return m->pick.id == id; });
    // A manual plan's request stays queued until it is started here, so a missing id means the
    // bookkeeping is broken.
    if (it == mu.compact.manual.end()) {
      platform::Panicf("did not find manual compaction with id %llu", (unsigned long long)id);
    }
    // Copied out first, because erasing the entry may destroy the request; the task signals it
    // when done.
    done = (*it)->done;
    mu.compact.manual.erase(it);
    mu.compact.manual_len.store(int32_t(mu.compact.manual.size()), std::memory_order_relaxed);
  }
  mu.compact.compacting_count++;
  if (const auto* bpc = dynamic_cast<const PickedBlobFileCompaction*>(pc.get())) {
    auto c =
        std::make_unique<BlobFileRewriteCompaction>(*bpc, grant, std::chrono::system_clock::now());
    c->AddInProgressLocked(this);
    StartCompactionTaskLocked(std::move(c), std::move(done));
    return;
  }
  // What isn't a blob-file plan is taken to be a table plan without a check, so a new kind of plan
  // needs its own branch above.
  const auto& tpc = static_cast<const PickedTableCompaction&>(*pc);
  std::unique_ptr<TableCompaction> c =
      NewCompaction(tpc, opts, std::chrono::system_clock::now(), obj_provider.get(), grant,
                    TableFormat(), [this](JobID job, TableCompaction* tc, sstable::TableFormat f) {
                      return DetermineCompactionValueSeparation(job, tc, f);
                    });
  c->AddInProgressLocked(this);
  StartCompactionTaskLocked(std::move(c), std::move(done));
}

// Starts the download of one table and returns what to wait on, or null if it can't start now: the
// table is being compacted, there is no picker, or no plan came out. The task then has to try
// again.
std::shared_ptr<CompactionDone> DBImpl::TryLaunchDownloadForFileLocked(
    const manifest::Version* v, const CompactionEnv& env, DownloadSpanTask* task, int level,
    const manifest::TablePtr& t) {
  mu.mutex.AssertHeld();
  if (t->IsCompacting()) return nullptr;
  CompactionPickerByScore* picker = mu.versions->picker();
  if (picker == nullptr) return nullptr;
  // Downloading through the backing file copies it as it is; otherwise the table is rewritten.
  const CompactionKind kind =
      task->span.via_backing_file_download ? CompactionKind::kCopy : CompactionKind::kRewrite;
  std::unique_ptr<PickedTableCompaction> pc = PickDownloadCompaction(
      v, &mu.versions->l0_organizer(), picker->opts(), env, picker->GetBaseLevel(), kind, level, t);
  if (!pc) return nullptr;
  task->num_launched++;
  auto done = std::make_shared<CompactionDone>();
  // Downloads take no grant of the scheduler: max_concurrent_downloads bounds them instead.
  std::unique_ptr<TableCompaction> c =
      NewCompaction(*pc, opts, std::chrono::system_clock::now(), obj_provider.get(), nullptr,
                    TableFormat(), [this](JobID job, TableCompaction* tc, sstable::TableFormat f) {
                      return DetermineCompactionValueSeparation(job, tc, f);
                    });
  // Has to be set before the task starts, as Compact uses it to choose which count to lower.
  c->is_download = true;
  mu.compact.downloading_count++;
  c->AddInProgressLocked(this);
  StartCompactionTaskLocked(std::move(c), done);
  return done;
}

// Turns collected deletion hints into a compaction that drops tables, and tells whether one was
// started. It asks the scheduler for no grant and instead checks the number of running compactions
// against the upper bound: at an upper bound of 3, it holds off while three are running.
bool DBImpl::TryScheduleDeleteOnlyCompactionLocked() {
  if (opts.private_.disable_delete_only_compactions || opts.disable_automatic_compactions ||
      mu.compact.deletion_hints.empty()) {
    return false;
  }
  int upper = 1;
  if (opts.compaction_concurrency_range) upper = int(opts.compaction_concurrency_range().second);
  if (mu.compact.compacting_count >= upper) return false;
  manifest::Version* v = mu.versions->CurrentVersion();
  const compact::Snapshots snapshots(SnapshotSeqNumsLocked());
  const bool excise = FormatMajorVersion() >= FormatMajorVersion::kVirtualTables &&
                      opts.experimental.enable_delete_only_compaction_excises &&
                      opts.experimental.enable_delete_only_compaction_excises();
  // The hints are moved out for the check, so the unresolved ones must be put back right after it,
  // before any return, or they would be lost. Resolved ones leave the list even when they yield no
  // input tables.
  CheckedDeleteHints r =
      CheckDeleteCompactionHints(cmp, *v, std::move(mu.compact.deletion_hints), snapshots, excise);
  mu.compact.deletion_hints = std::move(r.unresolved);
  const bool any = std::any_of(r.inputs.begin(), r.inputs.end(),
                               [](const CompactionLevel& l) { return !l.files.Empty(); });
  if (!any) return false;
  std::unique_ptr<TableCompaction> c =
      NewDeleteOnlyCompaction(opts, v, std::move(r.inputs), std::chrono::system_clock::now(),
                              std::move(r.resolved), excise);
  mu.compact.compacting_count++;
  c->AddInProgressLocked(this);
  // Nobody waits for a delete-only compaction, hence no completion to signal.
  StartCompactionTaskLocked(std::move(c), nullptr);
  return true;
}

// Starts whatever can run now: delete-only work, then downloads, then picked compactions for as
// long as the scheduler grants them. A plan without a grant is cached for GetWaitingCompaction and
// Schedule. It is called whenever state that affects picking has changed, with the mutex held.
void DBImpl::MaybeScheduleCompaction() {
  mu.mutex.AssertHeld();
  if (IsClosed() || opts.read_only || mu.versions == nullptr) return;
  VersionSet& vs = *mu.versions;
  vs.LogLock();
  // The log lock is held for the whole pass and released on each of the returns below.
  platform::Defer unlock([&vs] { vs.LogUnlock(); });
  std::optional<CompactionEnv> env = MakeCompactionEnvLocked();
  if (!env) return;
  if (TryScheduleDeleteOnlyCompactionLocked()) {
    // The list in env was taken before the launch. Without a refresh, later picks could choose
    // files that have just been claimed; the cached plan is dropped for the same reason.
    env->in_progress_compactions = GetInProgressCompactionInfoLocked(nullptr);
    vs.picked_compaction_cache.Invalidate();
  }
  if (!mu.compact.downloads.empty() &&
      TryScheduleDownloadCompactionsLocked(&*env, opts.max_concurrent_downloads())) {
    env->in_progress_compactions = GetInProgressCompactionInfoLocked(nullptr);
    vs.picked_compaction_cache.Invalidate();
  }
  // A plan or a request to pick is already pending, and the scheduler will fetch it through
  // GetWaitingCompaction or Schedule.
  if (vs.picked_compaction_cache.IsWaiting()) return;
  for (;;) {
    bool deferred = false;
    std::unique_ptr<PickedCompaction> pc = PickAnyCompactionLocked(*env, &deferred);
    if (!pc) {
      // The periodic granter asks again once the back-off has passed.
      if (deferred) vs.picked_compaction_cache.Add(nullptr);
      return;
    }
    // Both the mutex and the log lock are held during this call, so the scheduler must not call
    // back into GetWaitingCompaction or Schedule from it.
    auto [granted, grant] = opts.experimental.compaction_scheduler->TrySchedule();
    if (!granted) {
      vs.picked_compaction_cache.Add(std::move(pc));
      return;
    }
    RunPickedCompactionLocked(std::move(pc), grant);
    // The next round must see the compaction just started. With two free slots and three plans,
    // two rounds launch and the third leaves its plan in the cache.
    env->in_progress_compactions = GetInProgressCompactionInfoLocked(nullptr);
  }
}

// Lets the scheduler ask whether this store wants a slot and how urgently. Nothing is started; a
// plan picked here is cached, so that Schedule can run it if the grant follows.
std::pair<bool, WaitingCompaction> DBImpl::GetWaitingCompaction() {
  std::lock_guard g(mu.mutex);
  if (IsClosed()) return {false, {}};
  VersionSet& vs = *mu.versions;
  vs.LogLock();
  platform::Defer unlock([&vs] { vs.LogUnlock(); });
  if (!vs.picked_compaction_cache.IsWaiting()) return {false, {}};
  // Waiting without a plan happens after a back-off, when MaybeScheduleCompaction adds a null
  // entry, so the pick is made now against the current state.
  if (vs.picked_compaction_cache.Peek() == nullptr) {
    std::optional<CompactionEnv> env = MakeCompactionEnvLocked();
    bool deferred = false;
    std::unique_ptr<PickedCompaction> pc = env ? PickAnyCompactionLocked(*env, &deferred) : nullptr;
    if (!pc) {
      // With a plan still backing off the waiting mark stays, so the scheduler asks again later.
      // Otherwise there is no work and the mark goes.
      if (!deferred) vs.picked_compaction_cache.SetNotWaiting();
      return {false, {}};
    }
    vs.picked_compaction_cache.Add(std::move(pc));
  }
  return {true, vs.picked_compaction_cache.Peek()->WaitingCompaction()};
}

// The scheduler offers a slot. True means a compaction has taken the grant and will call Done on
// it when it ends; false means the grant wasn't used.
bool DBImpl::Schedule(base::CompactionGrantHandle* grant) {
  std::lock_guard g(mu.mutex);
  if (IsClosed()) return false;
  VersionSet& vs = *mu.versions;
  vs.LogLock();
  platform::Defer unlock([&vs] { vs.LogUnlock(); });
  if (!vs.picked_compaction_cache.IsWaiting()) return false;
  // Takes the cached plan if there is one. If not, a new one is picked on the spot, with the same
  // rule for the waiting mark as in GetWaitingCompaction.
  std::unique_ptr<PickedCompaction> pc = vs.picked_compaction_cache.GetForRunning();
  if (!pc) {
    std::optional<CompactionEnv> env = MakeCompactionEnvLocked();
    bool deferred = false;
    pc = env ? PickAnyCompactionLocked(*env, &deferred) : nullptr;
    if (!pc) {
      if (!deferred) vs.picked_compaction_cache.SetNotWaiting();
      return false;
    }
  }
  RunPickedCompactionLocked(std::move(pc), grant);
  return true;
}

}  // namespace varnel
