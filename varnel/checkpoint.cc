// Checkpoints: the state is captured under the DB mutex with file deletions held off, then the
// files are linked or copied without it.
#include "varnel/checkpoint.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/db_impl.h"
#include "varnel/ingested_flushable.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/options_file.h"
#include "varnel/record/record.h"
#include "varnel/vfs/atomicfs/marker.h"
#include "varnel/vfs/syncing_file.h"
#include "varnel/wal/file_io.h"

namespace varnel {

namespace errors = platform::errors;
using base::DiskFileNum;
using base::FileType;

namespace {

// Directories of a checkpoint hold every byte of a store: owner only, as the store's own.
constexpr uint32_t kDirPerm = 0700;

// The first limit bytes of a file.
class LimitedInput final : public record::Input {
 public:
  LimitedInput(vfs::File* f, int64_t limit) : in_(f), left_(limit) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (left_ <= 0) return size_t{0};
    if (int64_t(p.size()) > left_) p = p.first(size_t(left_));
    Result<size_t> n = in_.Read(p);
    if (n) left_ -= int64_t(*n);
    return n;
  }

 private:
  wal::FileInput in_;
  int64_t left_;
};

// A newest log of at least this size is closed and linked rather than copied: below it, the
// copy costs little more than the close's sync, and a rotation would leave a small memtable to
// flush.
constexpr int64_t kCheckpointRotateLogAt = 1 << 20;

// Runs fn when the scope ends, unless dismissed.
template <class Fn>
class Cleanup {
 public:
  explicit Cleanup(Fn fn) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { fn_(); }

 private:
  Fn fn_;
};

}  // namespace

CheckpointOption WithFlushedWAL() {
  return [](CheckpointOptions* o) { o->flush_wal = true; };
}

CheckpointOption WithTimings(CheckpointTimings* t) {
  return [t](CheckpointOptions* o) { o->timings = t; };
}

bool ExcludeFromCheckpoint(const manifest::TableMetadata& t, const CheckpointOptions& o,
                           const base::Compare& cmp) {
  if (o.restrict_to_spans.empty()) return false;
  for (const CheckpointSpan& s : o.restrict_to_spans) {
    if (t.Overlaps(cmp, base::UserKeyBoundsEndExclusive(s.start, s.end))) return false;
  }
  return true;
}

Result<std::unique_ptr<vfs::File>> MkdirNewAndSyncParents(vfs::FS& fs, const std::string& dir,
                                                          bool* created) {
  *created = false;
  // The nearest parent up to the closest ancestor that exists, which is included.
  static const std::string kCurrent = ".";
  std::vector<std::string> parents;
  for (std::string p = fs.PathDir(dir);; p = fs.PathDir(p)) {
    parents.push_back(p.empty() ? kCurrent : p);
    if (p.empty() || p == kCurrent || fs.PathDir(p) == p) break;
    Result<vfs::FileInfo> st = fs.Stat(p);
    if (st) break;
    if (!errors::IsNotExist(st.error())) return platform::Unexpected(st.error());
  }
  if (Error err = fs.MkdirAll(parents.front(), kDirPerm); err) return platform::Unexpected(err);
  // A plain mkdir: a directory made by another party since the caller looked is theirs.
  if (Error err = fs.Mkdir(dir, kDirPerm); err) return platform::Unexpected(err);
  *created = true;
  for (const std::string& p : parents) {
    Result<std::unique_ptr<vfs::File>> d = fs.OpenDir(p);
    if (!d) return platform::Unexpected(d.error());
    if (Error err = (*d)->Sync(); err) {
      (void)(*d)->Close();
      return platform::Unexpected(err);
    }
    if (Error err = (*d)->Close(); err) return platform::Unexpected(err);
  }
  return fs.OpenDir(dir);
}

Error CopyCheckpointOptions(vfs::FS& fs, const std::string& src, const std::string& dst) {
  std::string text;
  {
    Result<std::unique_ptr<vfs::File>> f = fs.Open(src);
    if (!f) return f.error();
    char buf[4096];
    for (;;) {
      vfs::IOResult r = (*f)->Read(buf);
      text.append(buf, r.n);
      if (r.err) {
        if (errors::Is(r.err, errors::EOF_())) break;
        (void)(*f)->Close();
        return r.err;
      }
      if (r.n == 0) break;
    }
    if (Error err = (*f)->Close(); err) return err;
  }

  constexpr std::string_view kWALFailover = "WAL Failover";
  std::string out;
  auto line = [&](size_t start, size_t end) {
    return std::string_view(text).substr(start, end - start);
  };
  OptionsVisitors v;
  v.comment = [&](size_t start, size_t end, std::string_view) {
    out.append(line(start, end));
    return Error();
  };
  v.section = [&](size_t start, size_t end, std::string_view section) {
    if (section == kWALFailover) out.append("# ");
    out.append(line(start, end));
    return Error();
  };
  v.key = [&](size_t start, size_t end, std::string_view section, std::string_view,
              std::string_view) {
    if (section == kWALFailover) out.append("# ");
    out.append(line(start, end));
    return Error();
  };
  if (Error err = ParseOptions(text, v); err) return err;

  Result<std::unique_ptr<vfs::File>> f =
      fs.Create(dst, std::string(vfs::kWriteCategoryUnspecified));
  if (!f) return f.error();
  if (vfs::IOResult r = (*f)->Write(out); r.err) {
    (void)(*f)->Close();
    return r.err;
  }
  Error sync_err = (*f)->Sync();
  Error close_err = (*f)->Close();
  if (sync_err) return close_err ? errors::WithSecondary(sync_err, close_err) : sync_err;
  return close_err;
}

Error WriteCheckpointManifest(
    const std::shared_ptr<vfs::FS>& fs, const std::string& src_dir, const std::string& dst_dir,
    DiskFileNum manifest_num, int64_t manifest_size,
    const std::map<manifest::DeletedTableEntry, manifest::TablePtr>& excluded_tables,
    const std::vector<DiskFileNum>& removed_backings,
    const std::map<manifest::DeletedBlobFileEntry, std::shared_ptr<manifest::PhysicalBlobFile>>&
        removed_blob_files) {
  const std::string name = base::MakeFilename(FileType::kManifest, manifest_num);
  {
    Result<std::unique_ptr<vfs::File>> src =
        fs->Open(fs->PathJoin({src_dir, name}), {&vfs::SequentialReadsOption()});
    if (!src) return src.error();
    platform::Defer close_src([f = src->get()] { (void)f->Close(); });
    Result<std::unique_ptr<vfs::File>> dst =
        fs->Create(fs->PathJoin({dst_dir, name}), std::string(vfs::kWriteCategoryUnspecified));
    if (!dst) return dst.error();
    wal::FileOutput out(std::move(*dst));
    platform::Defer close_dst([&out] { (void)out.Close(); });

    LimitedInput in(src->get(), manifest_size);
    record::Reader r(&in, 0);
    record::Writer w(&out);
    for (;;) {
      Result<record::SingleReader> rec = r.Next();
      if (!rec) {
        if (errors::Is(rec.error(), errors::EOF_())) break;
        return rec.error();
      }
      std::string body;
      if (Error err = rec->ReadAll(&body); err) return err;
      Result<int64_t> n = w.WriteRecord(body);
      if (!n) return n.error();
    }
    // Whatever the store has dropped since the capture must not be named by the copy.
    if (!excluded_tables.empty() || !removed_backings.empty() || !removed_blob_files.empty()) {
      manifest::VersionEdit ve;
      ve.deleted_tables = excluded_tables;
      ve.removed_backing_tables = removed_backings;
      ve.deleted_blob_files = removed_blob_files;
      std::string body;
      if (Error err = ve.Encode(&body); err) return err;
      Result<int64_t> n = w.WriteRecord(body);
      if (!n) return n.error();
    }
    if (Error err = w.Close(); err) return err;
    if (Error err = out.Sync(); err) return err;
    if (Error err = out.Close(); err) return err;
  }
  return atomicfs::CreateFirstMarkerUnsynced(*fs, dst_dir, "manifest", name);
}

Error DBImpl::Checkpoint(const std::string& dest_dir, const std::vector<CheckpointOption>& o) {
  CheckOpen();
  CheckpointOptions copts;
  for (const CheckpointOption& f : o) f(&copts);

  CheckpointTimings ignored;
  CheckpointTimings& timings = copts.timings ? *copts.timings : ignored;
  timings = {};
  auto last = std::chrono::steady_clock::now();
  // Charges the time since the previous step to this one.
  auto step = [&last](std::chrono::nanoseconds* d) {
    const auto now = std::chrono::steady_clock::now();
    *d += now - last;
    last = now;
  };

  vfs::FS& store_fs = *opts.fs;
  if (Result<vfs::FileInfo> st = store_fs.Stat(dest_dir); st) {
    return errors::FromErrno(EEXIST, "checkpoint", dest_dir);
  } else if (!errors::IsNotExist(st.error())) {
    return st.error();
  }
  // A large newest log is not copied: the memtable is rotated, which closes its log (the writer
  // hands every record to the file and syncs it), and the closed log is linked like any other
  // while the memtable flushes in the background. The close writes only what the store had not
  // yet written back, where a copy would write the whole log again.
  auto rotate_large_log = [this]() -> Result<bool> {
    auto worth_it = [this] {
      mu.mutex.AssertHeld();
      const std::shared_ptr<wal::Writer>& w = mu.log.writer;
      // A writer that cannot tell its size belongs to a manager whose closed logs are copied.
      if (!w || w->AppendedSize() < kCheckpointRotateLogAt) return false;
      // A commit about to stall holds the pipeline's lock until a flush makes room, and the
      // rotation would wait for it too (the conditions of MaybeInduceWriteStall).
      uint64_t queued = 0;
      for (const auto& e : mu.mem.queue) queued += e->flushable->TotalBytes();
      return queued < uint64_t(opts.mem_table_stop_writes_threshold) * opts.mem_table_size &&
             mu.versions->l0_organizer().ReadAmplification() < opts.l0_stop_writes_threshold;
    };
    {
      std::lock_guard g(mu.mutex);
      if (!worth_it()) return false;
    }
    std::lock_guard pg(commit->mu());
    std::lock_guard g(mu.mutex);
    if (!worth_it()) return false;
    if (Error err = MakeRoomForWrite(nullptr); err) return platform::Unexpected(err);
    return true;
  };
  bool rotated = false;
  if (!opts.read_only && !opts.disable_wal) {
    Result<bool> r = rotate_large_log();
    if (!r) return r.error();
    rotated = *r;
  }
  step(&timings.rotation);

  // The barrier: every record acknowledged before the call must lie below the log sizes the
  // capture takes. The copies are synced, so the store's own log need not be: it is enough
  // that its writer handed the records it holds to the file. A synced empty record does it
  // for a writer that cannot tell its sizes, or one that does not get there in time.
  //
  // Not under the commit pipeline's lock, which a commit holds through a write stall: the
  // appended size is published before a commit is acknowledged, and the writer in mu.log is
  // replaced only once its predecessor is closed, so a record acknowledged before the call lies
  // in the writer read here or in a closed log.
  auto log_written = [this] {
    std::shared_ptr<wal::Writer> w;
    int64_t appended = -1;
    {
      std::lock_guard g(mu.mutex);
      w = mu.log.writer;
      if (w) appended = w->AppendedSize();
    }
    if (appended < 0) return false;
    w->StartFlush();
    // Usually a write call away; at worst the writer is in the middle of a sync.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; w->FlushedSize() < appended; i++) {
      if (i < 100) {
        std::this_thread::yield();
      } else if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    return true;
  };
  // After a rotation every record acknowledged before the call is in a closed log.
  if (copts.flush_wal && !opts.disable_wal && !rotated && !log_written()) {
    if (Error err = LogData({}, &kSync); err) return err;
  }
  step(&timings.wal_barrier);

  // The capture.
  manifest::Version* current = nullptr;
  uint64_t format_vers = 0;
  DiskFileNum manifest_num{0};
  int64_t manifest_size = 0;
  DiskFileNum options_num{0};
  std::unordered_set<DiskFileNum> virtual_backings;
  std::vector<manifest::BlobFileMetadata> blob_files;
  wal::Logs logs;
  // Beside each log, the bytes of it known written at the capture (nullopt: the whole file).
  std::vector<std::optional<wal::Manager::WrittenSize>> log_sizes;
  // Whether the store will never reuse the files of the closed logs, which are then linked.
  bool link_closed_logs = false;
  std::vector<DiskFileNum> ingested_backings;
  std::unique_lock l(mu.mutex);
  file_deletions->DisableLocked();
  Cleanup enable([this] {
    std::lock_guard g(mu.mutex);
    file_deletions->EnableLocked();
  });
  mu.versions->LogLock();
  current = mu.versions->CurrentVersion();
  format_vers = mu.format_vers.vers.load(std::memory_order_relaxed);
  manifest_num = mu.versions->manifest_file_num();
  manifest_size = mu.versions->manifest_size();
  options_num = options_file_num;
  for (DiskFileNum n : mu.versions->virtual_backings().DiskFileNums()) virtual_backings.insert(n);
  blob_files = mu.versions->blob_files().Metadatas();
  // Taken after the barrier above: every record acknowledged before the call lies below the
  // sizes, and what the logs gain later belongs to writes after the capture.
  if (mu.log.manager) log_sizes = mu.log.manager->ListWithWrittenSizes(&logs);
  std::optional<wal::NumWAL> newest_closed;
  for (size_t j = 0; j < log_sizes.size(); j++) {
    if (log_sizes[j] && log_sizes[j]->closed) newest_closed = logs[j].num;
  }
  // Before deletions are enabled again, which is when an obsolete log may be reused.
  if (newest_closed) link_closed_logs = mu.log.manager->KeepFromReuse(*newest_closed);
  logs.insert(logs.end(), mu.log.replayed.begin(), mu.log.replayed.end());
  log_sizes.resize(logs.size());
  // Ingested tables still queued above the memtables are named only by their log record,
  // which the checkpoint's logs replay: their files must come along.
  for (const std::shared_ptr<FlushableEntry>& e : mu.mem.queue) {
    if (const auto* f = dynamic_cast<const IngestedFlushable*>(e->flushable.get()); f) {
      for (const manifest::TablePtr& t : f->Tables()) {
        ingested_backings.push_back(t->table_backing->disk_file_num);
      }
    }
  }
  // So are those of an ingestion between its log's creation and its queueing: its record may
  // lie below the size the copy of its log takes.
  for (const std::vector<manifest::TablePtr>* tables : mu.mem.ingests_being_logged) {
    for (const manifest::TablePtr& t : *tables) {
      ingested_backings.push_back(t->table_backing->disk_file_num);
    }
  }
  current->Ref();
  mu.versions->LogUnlock();
  l.unlock();
  step(&timings.capture);
  Cleanup unref([this, current] {
    current->Unref();
    MaybeScheduleObsoleteObjectDeletion();
  });

  std::shared_ptr<vfs::FS> fs =
      vfs::NewSyncingFS(opts.fs, vfs::SyncingFileOptions{.no_sync_on_close = opts.no_sync_on_close,
                                                         .bytes_per_sync = opts.bytes_per_sync});
  std::unique_ptr<vfs::File> dir;
  bool created = false;
  Error err;
  Cleanup remove([&] {
    if (dir) (void)dir->Close();
    if (err && created) (void)fs->RemoveAll(dest_dir);
  });
  auto fail = [&](Error e) -> Error {
    err = std::move(e);
    return err;
  };
  // For the table walk, whose visitor returns whether to go on.
  auto stop = [&](Error e) {
    err = std::move(e);
    return false;
  };

  Result<std::unique_ptr<vfs::File>> d = MkdirNewAndSyncParents(*fs, dest_dir, &created);
  if (!d) return fail(d.error());
  dir = std::move(*d);

  step(&timings.dirs);

  std::vector<DiskFileNum> remote_objects;
  auto link = [&](FileType type, DiskFileNum num) -> Error {
    Result<objstorage::ObjectMetadata> meta = obj_provider->Lookup(type, num);
    if (!meta) return meta.error();
    if (meta->IsRemote()) {
      remote_objects.push_back(num);
      return {};
    }
    const std::string src = base::MakeFilepath(store_fs, dirname, type, num);
    return vfs::LinkOrCopy(*fs, src, fs->PathJoin({dest_dir, fs->PathBase(src)}));
  };

  std::map<manifest::DeletedTableEntry, manifest::TablePtr> excluded;
  std::set<base::BlobFileID> handled_blobs;
  std::unordered_set<DiskFileNum> linked_backings;
  for (int level = 0; level < manifest::kNumLevels && !err; level++) {
    current->levels[level].All([&](manifest::TableMetadata* t) {
      if (ExcludeFromCheckpoint(*t, copts, cmp)) {
        excluded[{level, t->table_num}] = nullptr;
        return true;
      }
      for (const manifest::BlobReference& ref : t->blob_references) {
        if (!handled_blobs.insert(ref.file_id).second) continue;
        std::shared_ptr<manifest::PhysicalBlobFile> phys =
            current->blob_files.LookupPhysical(ref.file_id);
        if (!phys) {
          return stop(errors::Newf("blob file %s not found", base::String(ref.file_id).c_str()));
        }
        if (Error e = link(FileType::kBlob, phys->file_num); e) return stop(e);
      }
      const DiskFileNum backing = t->table_backing->disk_file_num;
      if (t->is_virtual && !linked_backings.insert(backing).second) return true;
      if (Error e = link(FileType::kTable, backing); e) return stop(e);
      return true;
    });
  }
  if (err) return err;

  std::vector<DiskFileNum> removed_backings;
  for (DiskFileNum n : virtual_backings) {
    if (!linked_backings.contains(n)) removed_backings.push_back(n);
  }
  for (DiskFileNum n : ingested_backings) {
    if (Error e = link(FileType::kTable, n); e) return fail(e);
  }
  step(&timings.tables);
  std::map<manifest::DeletedBlobFileEntry, std::shared_ptr<manifest::PhysicalBlobFile>>
      removed_blobs;
  if (handled_blobs.size() < blob_files.size()) {
    for (const manifest::BlobFileMetadata& b : blob_files) {
      if (!handled_blobs.contains(b.file_id))
        removed_blobs[{b.file_id, b.physical->file_num}] = b.physical;
    }
  }
  // The small files are written and synced on a thread of their own while the logs are
  // copied: their syncs would otherwise wait for one another and for the copies.
  auto write_small_files = [&]() -> Error {
    if (options_num != DiskFileNum(0)) {
      const std::string src =
          base::MakeFilepath(store_fs, dirname, FileType::kOptions, options_num);
      if (Error e = CopyCheckpointOptions(*fs, src, fs->PathJoin({dest_dir, fs->PathBase(src)}));
          e) {
        return e;
      }
    }
    // The markers' entries, as every other, become durable with the directory's one sync at
    // the end: until the call returns, the directory is no checkpoint.
    if (Error e = atomicfs::CreateFirstMarkerUnsynced(
            *fs, dest_dir, "format-version",
            errors::Format("%03llu", (unsigned long long)format_vers));
        e) {
      return e;
    }
    return WriteCheckpointManifest(fs, dirname, dest_dir, manifest_num, manifest_size, excluded,
                                   removed_backings, removed_blobs);
  };
  auto copy_logs = [&]() -> Error {
    if (!remote_objects.empty()) {
      if (Error e = obj_provider->CheckpointState(*fs, dest_dir, remote_objects); e) return e;
    }
    // The newest log is copied: the store keeps appending to it. A closed log is linked when
    // the store has promised never to reuse its file, since nothing writes to it again.
    for (size_t j = 0; j < logs.size(); j++) {
      const wal::LogicalLog& ll = logs[j];
      if (log_sizes[j] && ll.NumSegments() == 1) {
        auto [seg_fs, path] = ll.SegmentLocation(0);
        const std::string dst = fs->PathJoin({dest_dir, fs->PathBase(path)});
        timings.log_count++;
        if (log_sizes[j]->closed && link_closed_logs && &*seg_fs == opts.fs.get()) {
          Error e = fs->Link(path, dst);
          if (!e) {
            timings.logs_linked++;
            continue;
          }
          if (errors::IsExist(e) || errors::IsNotExist(e)) return e;
          // Not linkable (another device): copied.
        }
        // Only the part below the size its writer had reached at the capture: it holds every
        // record the checkpoint promises; later records and a recycled file's old contents
        // stay out.
        timings.log_bytes += log_sizes[j]->size;
        if (Error e = vfs::CopyAcrossFS(*seg_fs, path, *fs, dst, log_sizes[j]->size); e) return e;
        continue;
      }
      for (size_t i = 0; i < ll.NumSegments(); i++) {
        auto [seg_fs, path] = ll.SegmentLocation(i);
        timings.log_count++;
        if (Error e =
                vfs::CopyAcrossFS(*seg_fs, path, *fs, fs->PathJoin({dest_dir, fs->PathBase(path)}));
            e) {
          return e;
        }
      }
    }
    return {};
  };
  {
    Error small_err;
    std::thread small([&] { small_err = write_small_files(); });
    Error logs_err = copy_logs();
    step(&timings.logs);
    small.join();
    step(&timings.manifest);
    if (logs_err) {
      return fail(small_err ? errors::WithSecondary(logs_err, small_err) : logs_err);
    }
    if (small_err) return fail(small_err);
  }
  // A failed sync leaves the entries unknown: it is the call's error even when the close works.
  Error sync_err = dir->Sync();
  Error close_err = dir->Close();
  dir.reset();
  step(&timings.dir_sync);
  if (sync_err) return fail(close_err ? errors::WithSecondary(sync_err, close_err) : sync_err);
  if (close_err) return fail(close_err);
  return {};
}

}  // namespace varnel
