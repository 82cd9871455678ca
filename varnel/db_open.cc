// Opening a store: directory preparation and checks, the directory lock, the MANIFEST, the
// replay of the logs, the first log and OPTIONS file of this open.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/db_impl.h"
#include "varnel/flushable_batch.h"
#include "varnel/ingested_flushable.h"
#include "varnel/internal/arenaskl/arena.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/objstorage/objstorageprovider/provider.h"
#include "varnel/record/record.h"

namespace varnel {

namespace errors = platform::errors;
using base::DiskFileNum;
using base::FileType;

namespace {

// Only a name that begins with this placeholder is resolved, as ResolveStorePath shows; anywhere
// else in a name it stays literal text.
constexpr std::string_view kStorePath = "{store_path}";
// Store, log and failover directories hold every byte of the store: owner only.
constexpr uint32_t kDirPerm = 0700;

std::string Quote(const std::string& s) { return platform::text::Quote(s); }

// Wraps err and leaves its own message alone; the text travels beside it as a detail.
Error WithDetailText(const Error& err, std::string text) {
  return errors::WithDetail(err, std::make_shared<base::DetailText>(std::move(text)));
}

// With dirname "/data/db", the name "{store_path}/wal" becomes "/data/db/wal". A name without the
// placeholder is returned unchanged and is not taken as relative to the store.
std::string ResolveStorePath(const std::string& name, const std::string& dirname) {
  if (name.starts_with(kStorePath)) return dirname + name.substr(kStorePath.size());
  return name;
}

// Creates dir and its missing parents, syncs each parent whose entries changed, and returns
// an open handle on dir.
Result<std::unique_ptr<vfs::File>> MkdirAllAndSyncParents(vfs::FS& fs, const std::string& dir) {
  // Filled from the innermost directory outwards. For /a/b/c where only /a exists it ends as
  // /a/b/c, /a/b, so the reverse walk below syncs /a first and then /a/b.
  std::vector<std::string> missing;
  std::string d = dir;
  for (;;) {
    Result<vfs::FileInfo> st = fs.Stat(d);
    if (st) break;
    // Only "does not exist" lets the climb go on. Another failure, such as a permission error,
    // says nothing about whether the directory is there and ends the call.
    if (!errors::IsNotExist(st.error())) return platform::Unexpected(st.error());
    missing.push_back(d);
    std::string parent = fs.PathDir(d);
    // The climb ends at the root, whose parent is itself, or at a relative name that has no parent
    // left.
    if (parent == d || parent.empty()) break;
    d = parent;
  }
  if (Error err = fs.MkdirAll(dir, kDirPerm); err) return platform::Unexpected(err);
  // The parent of each created directory, innermost last: its new entry must be durable.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string parent = fs.PathDir(*it);
    if (parent == *it) continue;
    // An empty parent means the directory was named relative to the working directory, so "."
    // holds the new entry.
    Result<std::unique_ptr<vfs::File>> p = fs.OpenDir(parent.empty() ? "." : parent);
    if (!p) return platform::Unexpected(p.error());
    Error err = (*p)->Sync();
    // The handle is closed even when the sync failed, and the sync's error is the one reported
    // first.
    Error cerr = (*p)->Close();
    if (err) return platform::Unexpected(err);
    if (cerr) return platform::Unexpected(cerr);
  }
  return fs.OpenDir(dir);
}

// The resolved log directory, and an open handle on the data directory that is kept for later
// directory syncs.
struct PreparedDirs {
  std::string wal_dirname;
  std::unique_ptr<vfs::File> data_dir;
};

// A writable open creates the data, log and failover directories as needed. A read-only open
// creates nothing, so for it a missing data or log directory is an error.
Result<PreparedDirs> PrepareAndOpenDirs(const std::string& dirname, const Options& opts) {
  PreparedDirs out;
  out.wal_dirname = opts.wal_dir.empty() ? dirname : ResolveStorePath(opts.wal_dir, dirname);
  vfs::FS& fs = *opts.fs;
  if (!opts.read_only) {
    // The handle serves here only to prove that the directory opens; the data directory is opened
    // again below for keeping.
    auto make = [](vfs::FS& f, const std::string& d) -> Error {
      Result<std::unique_ptr<vfs::File>> h = MkdirAllAndSyncParents(f, d);
      if (!h) return h.error();
      return (*h)->Close();
    };
    // The data directory comes first, because the log and failover directories may lie inside it
    // through the placeholder.
    if (Error err = make(fs, dirname); err) return platform::Unexpected(err);
    if (out.wal_dirname != dirname) {
      if (Error err = make(fs, out.wal_dirname); err) return platform::Unexpected(err);
    }
    if (opts.wal_failover) {
      const wal::Dir& s = opts.wal_failover->secondary;
      // A secondary without a file system of its own lives on the store's.
      vfs::FS& sfs = s.fs ? *s.fs : fs;
      if (Error err = make(sfs, ResolveStorePath(s.dirname, dirname)); err) {
        return platform::Unexpected(err);
      }
    }
  }
  Result<std::unique_ptr<vfs::File>> d = fs.OpenDir(dirname);
  if (!d) {
    // Only a read-only open can meet a directory that was never created, so the plain "does not
    // exist" message is limited to it.
    if (opts.read_only && errors::IsNotExist(d.error())) {
      return platform::Unexpected(
          errors::Newf("varnel: database %s does not exist", Quote(dirname).c_str()));
    }
    return platform::Unexpected(d.error());
  }
  out.data_dir = std::move(*d);
  // Checks now that the log directory can be opened, so that a wrong path fails here and not later
  // in the middle of the open. A writable open has already done this while creating it.
  if (opts.read_only && out.wal_dirname != dirname) {
    Result<std::unique_ptr<vfs::File>> w = fs.OpenDir(out.wal_dirname);
    if (!w) {
      (void)out.data_dir->Close();
      return platform::Unexpected(w.error());
    }
    (void)(*w)->Close();
  }
  return out;
}

Error CheckForLegacyFormatVersion1(const std::vector<std::string>& listing,
                                   const std::string& dirname) {
  // Called only when no format-version marker was found; in that case a file named CURRENT is the
  // trace of the old format.
  if (std::find(listing.begin(), listing.end(), "CURRENT") != listing.end()) {
    return errors::Newf(
        "varnel: database %s was written in format major version 1, which is no longer "
        "supported",
        Quote(dirname).c_str());
  }
  return {};
}

// A store whose "manifest" marker is missing (its directory's sync lost in a power cut) still
// holds its data; a fresh MANIFEST would open it as an empty store over that data. A MANIFEST
// alone is what a creation leaves that failed before its marker was written: that directory
// is created anew.
Error CheckForLostManifestMarker(const vfs::FS& fs, const std::vector<std::string>& listing,
                                 bool fmv_found, const std::string& dirname) {
  std::vector<std::string> found;
  if (fmv_found) found.push_back("a format-version marker");
  std::vector<std::string> files;
  // Set by tables and blob files only. A MANIFEST is listed in the message but does not count as
  // data.
  bool data = false;
  for (const std::string& name : listing) {
    const base::ParsedFilename p = base::ParseFilename(fs, name);
    // Names that are not store files are ignored, so foreign files in the directory never block an
    // open.
    if (!p.ok) continue;
    if (p.type == FileType::kTable || p.type == FileType::kBlob) data = true;
    if (p.type == FileType::kManifest || p.type == FileType::kTable || p.type == FileType::kBlob) {
      files.push_back(name);
    }
  }
  // With neither a version marker nor a table or blob file there is nothing to lose, and the
  // caller goes on to create a store.
  if (!fmv_found && !data) return {};
  std::sort(files.begin(), files.end());
  constexpr size_t kNamed = 8;
  // The names are sorted so that the message does not depend on listing order, and cut at kNamed:
  // ten files give the first eight and then "and 2 more files".
  for (size_t i = 0; i < files.size() && i < kNamed; i++) found.push_back(files[i]);
  std::string what;
  for (const std::string& f : found) what += (what.empty() ? "" : ", ") + f;
  if (files.size() > kNamed) what += errors::Format(" and %zu more files", files.size() - kNamed);
  return base::CorruptionErrorf("varnel: database %s has no manifest marker but holds %s",
                                Quote(dirname).c_str(), what.c_str());
}

// Compares the size of each local table file with the size the MANIFEST recorded. It collects the
// failures instead of stopping at the first, so one open reports them all. Contents are not read.
Error CheckConsistency(manifest::Version* v, objstorage::Provider* provider) {
  std::vector<Error> errs;
  std::unordered_set<DiskFileNum> seen;
  for (int level = 0; level < manifest::kNumLevels; level++) {
    v->levels[level].All([&](manifest::TableMetadata* t) {
      const auto& b = t->table_backing;
      // Several tables can share one backing file, which is checked once, at the first table that
      // names it.
      if (!seen.insert(b->disk_file_num).second) return true;
      Result<objstorage::ObjectMetadata> meta =
          provider->Lookup(FileType::kTable, b->disk_file_num);
      // Remote objects are skipped: their size is not asked for.
      if (meta && meta->IsRemote()) return true;
      // A failed lookup takes the same path as a failed size query, so a file missing from the
      // provider is reported with its level and number too.
      Result<int64_t> size =
          meta ? provider->Size(*meta) : Result<int64_t>(platform::Unexpected(meta.error()));
      if (!size) {
        errs.push_back(
            errors::Wrapf(size.error(), "L%d: %s", level, base::String(b->disk_file_num).c_str()));
      } else if (uint64_t(*size) != b->size) {
        errs.push_back(errors::Newf(
            "L%d: %s: object size mismatch (%s): %lld (disk) != %llu (MANIFEST)", level,
            base::String(b->disk_file_num).c_str(), provider->Path(*meta).c_str(), (long long)*size,
            (unsigned long long)b->size));
      }
      return true;
    });
  }
  // With nothing collected the joined error is empty, which the caller reads as success.
  return JoinErrors(errs);
}

// The text of the OPTIONS file at path, read whole.
Result<std::string> ReadOptionsFile(vfs::FS& fs, const std::string& path) {
  Result<std::unique_ptr<vfs::File>> f = fs.Open(path);
  if (!f) return platform::Unexpected(f.error());
  std::string text;
  char buf[4096];
  for (;;) {
    vfs::IOResult r = (*f)->Read(std::span<char>(buf, sizeof(buf)));
    // The bytes are appended before the error is looked at, because a read may return its last
    // bytes together with the end of file.
    text.append(buf, r.n);
    if (errors::Is(r.err, errors::EOF_())) break;
    if (r.err) {
      (void)(*f)->Close();
      return platform::Unexpected(r.err);
    }
    // A read that gives neither bytes nor an error ends the loop, which would otherwise spin
    // forever.
    if (r.n == 0) break;
  }
  if (Error err = (*f)->Close(); err) return platform::Unexpected(err);
  return text;
}

// Writes text as the OPTIONS file numbered num, atomically: a synced temporary file renamed
// into place, then the directory synced. A failure leaves no temporary file behind when it can
// be removed (a later writable open removes any that is left).
Error WriteOptionsFile(vfs::FS& fs, vfs::File& dir, const std::string& dirname, DiskFileNum num,
                       std::string_view text) {
  const std::string tmp = base::MakeFilepath(fs, dirname, FileType::kTemp, num);
  Result<std::unique_ptr<vfs::File>> f =
      fs.Create(tmp, std::string(vfs::kWriteCategoryUnspecified));
  if (!f) return f.error();
  // Used for failures up to and including the rename. The result of the removal is ignored so that
  // the caller gets the error that mattered.
  auto discard = [&](Error err) {
    (void)fs.Remove(tmp);
    return err;
  };
  Error err = (*f)->Write(text).err;
  // The contents must be durable before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (!err) err = (*f)->Sync();
  if (err) {
    if (Error cerr = (*f)->Close(); cerr) err = errors::WithSecondary(err, cerr);
    return discard(err);
  }
  if (Error cerr = (*f)->Close(); cerr) return discard(cerr);
  if (Error rerr = fs.Rename(tmp, base::MakeFilepath(fs, dirname, FileType::kOptions, num)); rerr) {
    return discard(rerr);
  }
  // Makes the rename itself durable. If this sync fails, the file already stands under its final
  // name and is left there.
  return dir.Sync();
}

}  // namespace

// --- WAL replay ---

Result<DBImpl::ReplayResult> DBImpl::ReplayWAL(JobID job_id, const wal::LogicalLog& ll,
                                               bool strict) {
  // Turns one log into entries on the flush queue, in commit order. The first record of a batch
  // picks its route: a logged ingestion becomes an entry of its own, a large batch becomes a
  // flushable batch, and the others go into memtables. The mutex is held because the queue and the
  // mutable memtable change throughout.
  mu.mutex.AssertHeld();
  ReplayResult res;
  const DiskFileNum log_num = DiskFileNum(uint64_t(ll.num));
  std::unique_ptr<wal::Reader> rr = ll.OpenForRead();
  // Closes the reader on every way out, including the many error returns. It is declared after the
  // reader, so it runs before the reader is destroyed.
  platform::Defer close_reader([r = rr.get()] { (void)r->Close(); });

  MemTable* mem = nullptr;
  std::shared_ptr<FlushableEntry> entry;
  wal::Offset offset;
  // The log position at which the previous memtable was sealed; flush_mem subtracts it to get each
  // memtable's share of the log.
  int64_t last_flush_offset = 0;
  uint64_t keys = 0, batches = 0;

  // Seals the current memtable, if there is one, and leaves the next write to start another. Only
  // a writable open marks the entry for a forced flush, since a read-only one must not write
  // tables.
  auto flush_mem = [&] {
    if (mem == nullptr) return;
    mem->WriterUnref();
    if (mu.mem.mutable_mem == mem) mu.mem.mutable_mem = nullptr;
    if (!opts.read_only) entry->flush_forced = true;
    const int64_t merged = offset.physical + offset.previous_files_bytes;
    // The log bytes read since the last seal. If one memtable is sealed at offset 4096 and the
    // next at 10240, the second gets 6144. The offset counts earlier physical files of the same
    // logical log, and the result is kept from going below zero.
    entry->log_size = uint64_t(std::max<int64_t>(0, merged - last_flush_offset));
    last_flush_offset = merged;
    mem = nullptr;
    entry = nullptr;
  };
  // Starts a memtable only when a batch needs one, with that batch's sequence number as its first.
  // It goes to the back of the queue at once, so the queue stays in the order of the writes.
  auto ensure_mem = [&](base::SeqNum seq) {
    if (mem != nullptr) return;
    std::tie(mem, entry) = NewMemTable(log_num, seq, 0);
    mu.mem.mutable_mem = mem;
    mu.mem.queue.push_back(entry);
  };
  // A read-only replay goes on filling the memtable left by the log before.
  if (mu.mem.mutable_mem != nullptr) {
    mem = mu.mem.mutable_mem;
    entry = mu.mem.queue.back();
    if (!opts.read_only) flush_mem();  // each log gets memtables of its own
  }

  // Captures the offset by reference, so the detail names the position reached when the failure
  // happens.
  auto fail = [&](const Error& err) {
    return platform::Unexpected(
        WithDetailText(err, errors::Format("replaying wal %llu, offset %s",
                                           (unsigned long long)ll.num, offset.String().c_str())));
  };

  Batch b;
  b.set_db(this);
  // The writer starts a new log after every logged ingestion, so nothing may follow one: a
  // record after it is damage, and dropping it would lose a write without a word.
  bool after_ingestion = false;
  for (;;) {
    std::string_view rec;
    Error err = rr->NextRecord(&rec, &offset);
    if (err) {
      if (errors::Is(err, errors::EOF_())) break;
      // A log that breaks off in mid-record is what a crash during a write leaves. That is
      // accepted as the end only when the caller did not ask for strict reading.
      if (errors::Is(err, record::ErrUnexpectedEOF()) && !strict) break;
      // A cut-off record in a strict log, or a damaged chunk in any log, is marked as corruption.
      // Other errors, such as a failed read, are passed on without that mark.
      if (errors::Is(err, record::ErrUnexpectedEOF()) ||
          errors::Is(err, record::ErrInvalidChunk()) || errors::Is(err, record::ErrZeroedChunk())) {
        return fail(
            errors::Wrap(base::MarkCorruptionError(err), "varnel: error when replaying WAL"));
      }
      return fail(errors::Wrap(err, "varnel: error when replaying WAL"));
    }
    if (after_ingestion) {
      return fail(
          base::CorruptionErrorf("varnel: corrupt wal %s: a record follows a logged ingestion",
                                 wal::String(ll.num).c_str()));
    }
    // The header holds the sequence number and count used below, so a shorter record cannot be a
    // batch.
    if (rec.size() < batchrepr::kHeaderLen) {
      return fail(base::CorruptionErrorf("varnel: corrupt wal %s (offset %s)",
                                         wal::String(ll.num).c_str(), offset.String().c_str()));
    }
    // Any record that reaches this point is a write not yet in a table, which is enough to make
    // the store not pristine.
    if (opts.error_if_not_pristine) {
      return fail(WithDetailText(ErrDBNotPristine(),
                                 errors::Format("location: %s", Quote(dirname).c_str())));
    }
    if (Error e = b.SetRepr(std::string(rec)); e) return fail(e);
    const base::SeqNum seq = b.SeqNum();
    const uint32_t n = b.Count();
    // One past the last number the batch used: a batch at 120 with 3 entries uses 120 to 122 and
    // gives 123, the next number to assign.
    res.max_seq_num = seq + n;
    keys += n;
    batchrepr::Reader r = b.Reader();
    auto first = r.Next();
    // A batch without entries ends at once and is not an error; it goes on to the memtable path.
    // Other decoding errors end the replay.
    if (!first && !errors::Is(first.error(), errors::EOF_())) return fail(first.error());
    batches++;
    if (first && *first &&
        ((*first)->kind == base::InternalKeyKind::kIngestSST ||
         (*first)->kind == base::InternalKeyKind::kExcise)) {
      // Earlier writes must stand before the ingestion in the queue, so the memtable that holds
      // them is sealed first.
      flush_mem();
      Result<std::shared_ptr<FlushableEntry>> e = ReplayIngestedFlushable(&b, log_num);
      if (!e) return fail(e.error());
      res.ingested.push_back(*e);
      mu.mem.queue.push_back(std::move(*e));
      after_ingestion = true;
      b.Reset();
      b.set_db(this);
      continue;
    }
    // A batch this large would take up too much of a memtable, so it becomes a queue entry itself.
    // The current memtable is sealed first to keep the commit order.
    if (b.MemTableSize() >= large_batch_threshold) {
      flush_mem();
      Result<std::shared_ptr<FlushableBatch>> fb = FlushableBatch::New(b, opts.comparer.get());
      if (!fb) return fail(fb.error());
      (*fb)->AdoptData(b.TakeData());  // numbered from the batch's header
      auto e = NewFlushableEntry(*fb, log_num, seq);
      // Nothing reserved; the bytes go with the entry's last reference.
      e->release_mem_accounting = [] {};
      mu.mem.queue.push_back(std::move(e));
    } else {
      ensure_mem(seq);
      Error perr = mem->Prepare(&b);
      // A full memtable is sealed and the batch tried again in a new one. Batches that reach this
      // branch are below the large-batch threshold, about half of a full-size memtable.
      while (errors::Is(perr, arenaskl::ErrArenaFull())) {
        flush_mem();
        ensure_mem(seq);
        perr = mem->Prepare(&b);
      }
      if (perr) return fail(perr);
      if (Error e = mem->Apply(&b, seq); e) return fail(e);
      // Gives back the writer reference that the successful Prepare took. The memtable's own
      // reference is dropped later, by flush_mem.
      mem->WriterUnref();
    }
    // The batch object is reused for the next record, and the reset makes it necessary to attach
    // the store again.
    b.Reset();
    b.set_db(this);
  }
  opts.logger->Infof(
      "[JOB %lld] WAL %s stopped reading at offset: %s; replayed %llu keys in %llu "
      "batches",
      (long long)job_id, ll.String().c_str(), offset.String().c_str(), (unsigned long long)keys,
      (unsigned long long)batches);
  // A writable open seals the last memtable so that it can be flushed before new writes are
  // accepted. A read-only open leaves it in place for the next log or for reads.
  if (!opts.read_only) flush_mem();
  return res;
}

// --- Open ---

namespace {

// What Open acquired, given back in reverse when it fails.
struct OpenState {
  // Ownership moves from these fields into the store as the open proceeds, and each moved field is
  // left empty. Whatever is still set here is what Fail must release itself.
  std::string dirname;
  Options opts;
  std::unique_ptr<vfs::File> data_dir;
  std::shared_ptr<Lock> lock;
  // True only while this struct, and not the store, must release the lock.
  bool lock_held = false;
  std::unique_ptr<atomicfs::Marker> fmv_marker;
  std::unique_ptr<atomicfs::Marker> manifest_marker;
  // Set only when the open made the cache itself. A cache supplied through the options is never
  // released here.
  cache::Cache* created_cache = nullptr;
  FileCache* created_file_cache = nullptr;
  DBImpl* db = nullptr;

  // Works at whatever point the open stopped. Without a store object it only releases the loose
  // fields; with one it first stops background work, then closes the parts that others depend on
  // last.
  void Fail() {
    if (db != nullptr) {
      DBImpl* d = std::exchange(db, nullptr);
      // Before anything is freed: the scheduler must no longer call the store.
      if (d->registered_with_scheduler) {
        d->opts.experimental.compaction_scheduler->Unregister();
        d->registered_with_scheduler = false;
      }
      // Waited for without the mutex, as is the joining of the background tasks below, so that
      // work which needs the mutex can finish.
      d->compaction_schedulers.Wait();
      d->StopFlushTasks();
      {
        // Compactions and statistics scans that Open started see the close and end before
        // what they use is freed.
        std::unique_lock l(d->mu.mutex);
        // An error that already closed the store is kept. The closed mark is set before the
        // broadcasts, so that woken waiters find it.
        if (!d->IsClosed()) d->closed.store(new Error(ErrClosed()), std::memory_order_release);
        if (!d->closed_ch.Closed()) d->closed_ch.Close();
        d->mu.compact.cond.Broadcast();
        d->mu.table_stats.cond.Broadcast();
        d->WaitForBackgroundWorkLocked();
        while (d->mu.table_stats.state.loading) d->mu.table_stats.cond.Wait(d->mu.mutex);
      }
      d->background_tasks.JoinAll();
      {
        std::lock_guard g(d->mu.mutex);
        if (d->mu.log.manager) (void)d->mu.log.manager->Close();
        d->mu.log.writer.reset();
        // The read state and the queue entries hold references to memtables, so they are given up
        // before the version set is closed.
        if (d->read_state.val) std::exchange(d->read_state.val, nullptr)->UnrefLocked();
        for (const auto& e : d->mu.mem.queue) e->ReaderUnrefLocked(false);
        d->mu.mem.queue.clear();
        // A memtable kept for reuse is in no queue entry, so nothing else would free it.
        if (MemTable* m = d->mem_table_recycle.exchange(nullptr); m) d->FreeMemTable(m);
        if (d->mu.versions) (void)d->mu.versions->Close();
      }
      // The file cache handle and the cleanup manager were both built on the object provider, so
      // they are closed before it.
      if (d->file_cache != nullptr) (void)std::exchange(d->file_cache, nullptr)->Close();
      if (d->cleanup_manager) d->cleanup_manager->Close();
      if (d->obj_provider) (void)d->obj_provider->Close();
      d->cache_handle.Close();
      if (d->mu.format_vers.marker) (void)d->mu.format_vers.marker->Close();
      if (d->data_dir) (void)d->data_dir->Close();
      // The lock is taken out of the store so that it outlives it. Releasing it last keeps another
      // open from starting while this one still has files open.
      std::shared_ptr<Lock> l = std::move(d->file_lock);
      d->file_lock = nullptr;
      d->UnrefHandle();
      if (l) (void)l->Close();
    }
    if (created_file_cache) std::exchange(created_file_cache, nullptr)->Unref();
    if (created_cache) std::exchange(created_cache, nullptr)->Unref();
    if (fmv_marker) (void)fmv_marker->Close();
    if (manifest_marker) (void)manifest_marker->Close();
    if (lock && lock_held) (void)lock->Close();
    lock = nullptr;
    if (data_dir) (void)data_dir->Close();
  }
};

Result<DB*> OpenInternal(OpenState& st);

}  // namespace

// Runs the open and undoes it when it returns an error or throws. The options are cloned, so
// defaults and changes made on the way never reach the caller's object; null means default
// options.
Result<DB*> Open(const std::string& dirname, const Options* in) {
  OpenState st;
  st.dirname = dirname;
  st.opts = in != nullptr ? in->Clone() : Options();
  Result<DB*> r;
  try {
    r = OpenInternal(st);
  } catch (...) {
    st.Fail();
    throw;
  }
  if (!r) st.Fail();
  return r;
}

namespace {

// Checks the directory under its lock, loads or creates the version set, replays the logs, flushes
// what they held, and only then starts a new log and removes obsolete files. It returns at the
// first error and releases little itself, because Open calls Fail.
Result<DB*> OpenInternal(OpenState& st) {
  Options& opts = st.opts;
  const std::string& dirname = st.dirname;
  opts.EnsureDefaults();
  if (!opts.experimental.compaction_scheduler) {
    opts.experimental.compaction_scheduler = std::make_shared<ConcurrencyLimitScheduler>();
  }
  if (Error err = opts.Validate(); err) return platform::Unexpected(err);
  std::unique_ptr<base::LoggerWithNoopTracer> tracer;
  // A combined logger and tracer takes the place of the plain logger. Otherwise the plain logger
  // is wrapped, and the wrapper is handed to the store below so that the raw pointer in the
  // options stays valid.
  if (opts.logger_and_tracer != nullptr) {
    opts.logger = opts.logger_and_tracer;
  } else {
    tracer = std::make_unique<base::LoggerWithNoopTracer>(opts.logger);
    opts.logger_and_tracer = tracer.get();
  }

  Result<PreparedDirs> dirs = PrepareAndOpenDirs(dirname, opts);
  if (!dirs) {
    return platform::Unexpected(
        errors::Wrapf(dirs.error(), "error opening database at %s", Quote(dirname).c_str()));
  }
  st.data_dir = std::move(dirs->data_dir);

  // A lock supplied by the caller must be for this very directory, and this open takes its own
  // reference to it. Without one the directory is locked here.
  if (opts.lock) {
    if (Error err = opts.lock->PathMatches(dirname); err) return platform::Unexpected(err);
    if (Error err = opts.lock->RefForOpen(); err) return platform::Unexpected(err);
    st.lock = opts.lock;
  } else {
    Result<std::shared_ptr<Lock>> l = LockDirectory(dirname, *opts.fs);
    if (!l) return platform::Unexpected(l.error());
    st.lock = std::move(*l);
  }
  st.lock_held = true;

  // Listed after the lock is held, so the checks below do not judge a directory that another open
  // of the store is still changing.
  Result<std::vector<std::string>> listing = opts.fs->List(dirname);
  if (!listing) return platform::Unexpected(listing.error());

  Result<FormatVersionLookup> fmv = LookupFormatMajorVersion(opts.fs, dirname, *listing);
  if (!fmv) return platform::Unexpected(fmv.error());
  st.fmv_marker = std::move(fmv->marker);
  FormatMajorVersion version = fmv->version;
  const bool fmv_found = version != FormatMajorVersion::kDefault;
  if (!fmv_found) {
    if (Error err = CheckForLegacyFormatVersion1(*listing, dirname); err) {
      return platform::Unexpected(err);
    }
    // A new store starts at the oldest supported version, or at the one with virtual tables when
    // objects are to be created on shared storage. The ratchet near the end raises it if the
    // options ask for more.
    version =
        opts.experimental.create_on_shared != objstorage::remote::CreateOnSharedStrategy::kNone
            ? FormatMajorVersion::kVirtualTables
            : FormatMajorVersion::kMinSupported;
    // Without a version marker the directory is treated as new. If live files or logged writes
    // then turn up, the open fails instead of giving that data a guessed version.
    opts.error_if_not_pristine = true;
  }

  Result<CurrentManifest> cur = FindCurrentManifest(opts.fs, dirname, *listing);
  if (!cur) {
    return platform::Unexpected(
        errors::Wrapf(cur.error(), "varnel: database %s", Quote(dirname).c_str()));
  }
  st.manifest_marker = std::move(cur->marker);
  if (!cur->found) {
    if (Error err = CheckForLostManifestMarker(*opts.fs, *listing, fmv_found, dirname); err) {
      return platform::Unexpected(err);
    }
  }

  // A read-only open must leave the directory as it found it, old marker files included.
  if (!opts.read_only) {
    if (Error err = st.fmv_marker->RemoveObsolete(); err) return platform::Unexpected(err);
    if (Error err = st.manifest_marker->RemoveObsolete(); err) return platform::Unexpected(err);
  }

  cache::Cache* cache = opts.cache;
  if (cache == nullptr) {
    cache = cache::Cache::New(opts.cache_size);
    st.created_cache = cache;
  }

  auto* d = new DBImpl();
  st.db = d;
  d->cache_handle = cache->NewHandle();
  d->dirname = dirname;
  d->opts = opts;
  d->logger_and_tracer = std::move(tracer);
  if (d->logger_and_tracer) d->opts.logger_and_tracer = d->logger_and_tracer.get();
  d->cmp = opts.comparer->Compare;
  d->equal = opts.comparer->Equal;
  d->split = opts.comparer->Split;
  d->abbreviated_key = opts.comparer->AbbreviatedKey;
  // Half of what a full-size memtable can hold beyond its fixed overhead. With 1,001,000 bytes and
  // an overhead of 1,000, batches of 500,000 bytes or more get a queue entry of their own.
  d->large_batch_threshold = (opts.mem_table_size - EmptyMemTableSize()) / 2;
  // From here the store owns the lock. Clearing both the pointer and the flag keeps Fail from
  // releasing it twice.
  d->file_lock = std::exchange(st.lock, nullptr);
  st.lock_held = false;
  d->data_dir = std::move(st.data_dir);
  d->mu.versions = std::make_unique<VersionSet>();
  d->wal_event_listener.l = opts.event_listener;

  // The commit pipeline works on the version set's own counters through these pointers, so the
  // version set must exist before it and stay in place while it runs.
  CommitEnv env;
  env.log_seq_num = &d->mu.versions->log_seq_num;
  env.visible_seq_num = &d->mu.versions->visible_seq_num;
  env.apply = [d](Batch* b, MemTable* m) { return d->CommitApply(b, m); };
  env.write = [d](Batch* b, platform::sync::WaitGroup* wg, Error* e) {
    return d->CommitWrite(b, wg, e);
  };
  d->commit = std::make_unique<CommitPipeline>(std::move(env));

  d->mu.next_job_id = 1;
  // Memtables start small: a configured 64 MiB gives a first size of 256 KiB, while a configured
  // 128 KiB stays at 128 KiB.
  d->mu.mem.next_size = std::min<uint64_t>(opts.mem_table_size, 256 << 10);
  d->mu.compact.no_ongoing_flush_start_time = std::chrono::steady_clock::now();
  d->mu.versions->log_seq_num.Store(base::SeqNum(10));
  d->mu.format_vers.vers.store(uint64_t(version), std::memory_order_release);
  d->mu.format_vers.marker = std::move(st.fmv_marker);
  d->opened_at = d->time_now();

  std::unique_lock l(d->mu.mutex);
  const JobID job_id = d->NewJobIDLocked();

  objstorage::objstorageprovider::Settings ps = opts.MakeObjStorageProviderSettings(dirname);
  ps.fs_dir_initial_listing = *listing;
  Result<std::unique_ptr<objstorage::objstorageprovider::ObjectProvider>> prov =
      objstorage::objstorageprovider::ObjectProvider::Open(std::move(ps));
  if (!prov) return platform::Unexpected(prov.error());
  d->obj_provider = std::move(*prov);

  FileCache* fc = opts.file_cache.get();
  if (fc == nullptr) {
    // Ten files are left out of the cache's share and the capacity never goes below 64: a limit of
    // 1000 gives 990, and a limit of 50 gives 64.
    fc = FileCache::New(int(opts.experimental.file_cache_shards),
                        std::max<int64_t>(64, opts.max_open_files - 10));
    st.created_file_cache = fc;
  }
  d->file_cache = fc->NewHandle(cache, d->obj_provider.get(), opts.logger_and_tracer,
                                opts.MakeReaderOptions(), d->CorruptionReporter());
  d->new_iters = d->file_cache->NewItersFn();
  d->table_stats_reader =
      std::make_unique<FileCacheStatsReader>(d->file_cache, opts.comparer.get());
  d->table_new_range_key_iter = [h = d->file_cache](const base::Context* ctx,
                                                    const manifest::TableMetadata* t,
                                                    const keyspan::SpanIterOptions&) {
    return h->NewRangeKeyIter(const_cast<base::Context*>(ctx), *t);
  };

  VersionSetOptions vo;
  vo.fs = opts.fs;
  vo.comparer = opts.comparer.get();
  vo.logger = opts.logger;
  vo.event_listener = opts.event_listener.get();
  vo.max_manifest_file_size = opts.max_manifest_file_size;
  vo.read_compaction_rate = opts.experimental.read_compaction_rate;
  vo.flush_split_bytes = opts.flush_split_bytes;
  auto fmv_fn = [d] { return d->mu.format_vers.vers.load(std::memory_order_acquire); };
  // Blob files younger than the policy's minimum age are not rewritten.
  manifest::BlobRewriteHeuristic blob_heuristic;
  if (opts.experimental.value_separation_policy) {
    blob_heuristic.minimum_age = opts.experimental.value_separation_policy().rewrite_minimum_age;
  }
  l.unlock();  // the version set takes the DB mutex itself
  if (cur->found) {
    if (opts.error_if_exists) {
      return platform::Unexpected(
          errors::Wrapf(ErrDBAlreadyExists(), "dirname=%s", Quote(dirname).c_str()));
    }
    if (Error err = d->mu.versions->Load(dirname, d->obj_provider.get(), vo, cur->manifest_num,
                                         std::move(st.manifest_marker), fmv_fn, blob_heuristic,
                                         &d->mu.mutex);
        err) {
      return platform::Unexpected(err);
    }
    // Any file the loaded version still names makes the store not pristine. Writes that exist only
    // in the logs are caught later, by the replay.
    if (opts.error_if_not_pristine) {
      std::unordered_set<DiskFileNum> live;
      l.lock();
      d->mu.versions->AddLiveFileNums(live);
      l.unlock();
      if (!live.empty()) {
        return platform::Unexpected(
            errors::Wrapf(ErrDBNotPristine(), "dirname=%s", Quote(dirname).c_str()));
      }
    }
  } else {
    // A read-only open cannot create a store, so a missing one is an error for it whatever the
    // other options say.
    if (opts.error_if_not_exists || opts.read_only) {
      return platform::Unexpected(
          errors::Wrapf(ErrDBDoesNotExist(), "dirname=%s", Quote(dirname).c_str()));
    }
    if (Error err = d->mu.versions->Create(job_id, dirname, d->obj_provider.get(), vo,
                                           std::move(st.manifest_marker), fmv_fn, blob_heuristic,
                                           &d->mu.mutex);
        err) {
      return platform::Unexpected(err);
    }
  }
  l.lock();
  VersionSet& vs = *d->mu.versions;
  d->problem_spans.Init(manifest::kNumLevels, d->cmp);
  vs.EnablePicker(MakePickerOptions(d->opts),
                  [d] { return d->GetInProgressCompactionInfoLocked(d->installing_compaction); });

  // This memtable has no log yet. If no log is replayed it stays the mutable one and gets its log
  // number further down; otherwise the replay seals it.
  if (!opts.read_only) {
    auto [mem, entry] = d->NewMemTable(DiskFileNum(0), vs.log_seq_num.Load(), 0);
    d->mu.mem.mutable_mem = mem;
    d->mu.mem.queue.push_back(std::move(entry));
  }

  wal::Options wo;
  wo.primary = wal::Dir{opts.fs, dirs->wal_dirname};
  wo.min_unflushed_wal_num = wal::NumWAL(uint64_t(vs.min_unflushed_log_num()));
  // One more than the number of memtables at which writes stop: a threshold of 2 allows 3
  // recyclable logs.
  wo.max_num_recyclable_logs = int(opts.mem_table_stop_writes_threshold + 1);
  wo.no_sync_on_close = opts.no_sync_on_close;
  wo.bytes_per_sync = opts.wal_bytes_per_sync;
  wo.preallocate_size = [d] { return d->WALPreallocateSize(); };
  wo.min_sync_interval = opts.wal_min_sync_interval;
  wo.fsync_latency = &d->mu.log.fsync_latency;
  wo.queue_sem_chan = d->commit->log_sync_queue_sem();
  wo.logger = opts.logger;
  wo.event_listener = &d->wal_event_listener;
  // Asked through a callback and not fixed here, because the format version can still rise, even
  // later in this open.
  wo.write_wal_sync_offsets = [d] {
    return d->mu.format_vers.vers.load(std::memory_order_acquire) >=
           uint64_t(FormatMajorVersion::kWALSyncOffsets);
  };
  if (opts.wal_failover) {
    wo.secondary = opts.wal_failover->secondary;
    if (!wo.secondary.fs) wo.secondary.fs = opts.fs;
    wo.secondary.dirname = ResolveStorePath(wo.secondary.dirname, dirname);
    wo.failover_options = opts.wal_failover->failover;
  }
  std::vector<wal::Dir> wal_dirs = wo.Dirs();
  // Recovery directories are only scanned for logs to replay. They are not among the directories
  // the log manager is given to write to.
  for (const wal::Dir& rd : opts.wal_recovery_dirs) {
    wal_dirs.push_back(wal::Dir{rd.fs ? rd.fs : opts.fs, ResolveStorePath(rd.dirname, dirname)});
  }
  Result<wal::Logs> logs = wal::Scan(wal_dirs);
  if (!logs) return platform::Unexpected(logs.error());
  opts.logger->Infof("Found %d WALs", int(logs->size()));
  for (const wal::LogicalLog& ll : *logs) opts.logger->Infof("  - %s", ll.String().c_str());
  Result<std::unique_ptr<wal::Manager>> mgr = wal::Init(wo, *logs);
  if (!mgr) return platform::Unexpected(mgr.error());
  d->mu.log.manager = std::move(*mgr);

  CleanupManagerOptions co;
  co.logger = opts.logger;
  if (opts.event_listener) co.event_listener = *opts.event_listener;
  co.cleaner = opts.cleaner;
  co.pacing.target_byte_deletion_rate = opts.target_byte_deletion_rate;
  co.pacing.free_space_threshold_bytes = opts.free_space_threshold_bytes;
  co.pacing.free_space_timeframe = opts.free_space_timeframe;
  co.pacing.obsolete_bytes_max_ratio = opts.obsolete_bytes_max_ratio;
  co.pacing.obsolete_bytes_timeframe = opts.obsolete_bytes_timeframe;
  d->cleanup_manager = OpenCleanupManager(std::move(co), d->obj_provider.get(),
                                          [d] { return GetDeletionPacerInfo(*d); });

  if (cur->found && !opts.disable_consistency_check) {
    if (Error err = CheckConsistency(vs.CurrentVersion(), d->obj_provider.get()); err) {
      return platform::Unexpected(err);
    }
  }

  std::optional<DiskFileNum> prev_options;
  std::string prev_options_name;
  for (const std::string& name : *listing) {
    base::ParsedFilename p = base::ParseFilename(*opts.fs, name);
    if (!p.ok) continue;
    // Every numbered file counts, even one the MANIFEST does not know, such as a leftover of a
    // crash. Otherwise a new file could be given a name already on disk.
    vs.MarkFileNumUsed(p.num);
    if (p.type == FileType::kOptions && (!prev_options || p.num > *prev_options)) {
      prev_options = p.num;
      prev_options_name = name;
    }
    // Temporary files are what unfinished writes left behind. The holder of the lock can remove
    // them, but a read-only open leaves them alone.
    if (p.type == FileType::kTemp || p.type == FileType::kOldTemp) {
      if (!opts.read_only) {
        if (Error err = opts.fs->Remove(opts.fs->PathJoin({dirname, name})); err) {
          return platform::Unexpected(err);
        }
      }
    }
  }
  // Logs may lie outside the listed directory, so their numbers are taken from the scan. The last
  // log stands for all, which relies on the scan returning them in ascending order.
  if (!logs->empty()) vs.MarkFileNumUsed(DiskFileNum(uint64_t(logs->back().num)));
  // Covers objects that the directory listing does not show, such as remote ones.
  for (const objstorage::ObjectMetadata& m : d->obj_provider->List()) {
    vs.MarkFileNumUsed(m.disk_file_num);
  }

  // Only the newest OPTIONS file is compared, and before any log is replayed, so incompatible
  // options stop the open before it writes tables.
  if (prev_options) {
    const std::string path = opts.fs->PathJoin({dirname, prev_options_name});
    Result<std::string> text = ReadOptionsFile(*opts.fs, path);
    if (!text) return platform::Unexpected(text.error());
    // The message stays the check's own; which file it read rides along as a detail.
    if (Error err = opts.CheckCompatibility(dirname, *text); err) {
      return platform::Unexpected(WithDetailText(err, "options file: " + path));
    }
  }

  for (size_t i = 0; i < logs->size(); i++) {
    const wal::LogicalLog& ll = (*logs)[i];
    // Everything in a log below this number is already in tables, and replaying it would apply
    // those writes a second time.
    if (uint64_t(ll.num) < uint64_t(vs.min_unflushed_log_num())) continue;
    // Every log except the last is read strictly. With three logs the first two must end cleanly,
    // and only the third may break off where a crash cut its final write.
    Result<DBImpl::ReplayResult> r = d->ReplayWAL(job_id, ll, i + 1 < logs->size());
    if (!r) return platform::Unexpected(r.error());
    // Only ever raised: the MANIFEST may already record a higher number than an old log reaches.
    if (r->max_seq_num > vs.log_seq_num.Load()) vs.log_seq_num.Store(r->max_seq_num);
    if (opts.read_only) d->mu.log.replayed.push_back(ll);
  }
  // A writable replay seals its last memtable, and a read-only open without logs never made one.
  // Either way the store needs one before it can serve reads.
  if (d->mu.mem.mutable_mem == nullptr) {
    auto [mem, entry] = d->NewMemTable(vs.GetNextDiskFileNum(), vs.log_seq_num.Load(), 0);
    d->mu.mem.mutable_mem = mem;
    d->mu.mem.queue.push_back(std::move(entry));
  }
  // Everything replayed becomes readable at once; with a lower value the recovered writes would
  // stay hidden from reads.
  vs.visible_seq_num.Store(vs.log_seq_num.Load());

  // The granter takes the DB mutex through the store's callbacks.
  l.unlock();
  opts.experimental.compaction_scheduler->Register(2, d);
  d->registered_with_scheduler = true;
  l.lock();

  if (!opts.read_only) {
    d->MaybeScheduleFlush();
    // Replayed memtables are forced to flush; a failed flush ends the wait with its error
    // (the data stays in the logs for the next open).
    while (d->mu.compact.flushing) d->mu.compact.cond.Wait(d->mu.mutex);
    // The new log is created only after the recovered data was flushed without failure.
    if (d->flush_task.failures > 0) return platform::Unexpected(d->flush_task.last_error);
    const DiskFileNum new_log = vs.GetNextDiskFileNum();
    Result<std::shared_ptr<wal::Writer>> w =
        d->mu.log.manager->Create(wal::NumWAL(uint64_t(new_log)), int(job_id));
    if (!w) return platform::Unexpected(w.error());
    d->mu.log.writer = std::move(*w);
    // The mutable memtable is at the back of the queue and has so far carried a placeholder
    // number. It must name the log that will hold its writes, as that number tells which logs are
    // still needed.
    d->mu.mem.queue.back()->log_num = new_log;
  }

  d->UpdateReadStateLocked(opts.debug_check);

  if (!opts.read_only) {
    FormatVersionRatchet rt = d->FormatVersionRatchetLocked();
    if (uint64_t(opts.format_major_version) > uint64_t(version)) {
      // Each step moves the marker, so a new store needs no marker of its starting version.
      if (Error err = RatchetFormatMajorVersionLocked(rt, opts.format_major_version); err) {
        return platform::Unexpected(err);
      }
    } else if (!fmv_found) {
      if (Error err = WriteFormatVersionMarker(rt.marker, version); err) {
        return platform::Unexpected(err);
      }
    }
  }

  // Each writable open records its options in a new file, after the format version has settled.
  // The number and size are kept, and the number is passed on so that the file deletions know the
  // current file.
  if (!opts.read_only) {
    const DiskFileNum num = vs.GetNextDiskFileNum();
    const std::string text = d->opts.String();
    if (Error err = WriteOptionsFile(*opts.fs, *d->data_dir, dirname, num, text); err) {
      return platform::Unexpected(err);
    }
    d->options_file_num = num;
    d->options_file_size = text.size();
  }

  FileDeletionsOptions fo;
  fo.fs = opts.fs;
  fo.dirname = dirname;
  fo.num_prev_manifest = int(opts.num_prev_manifest);
  fo.cleaner = opts.cleaner;
  fo.options_file_num = d->options_file_num;
  d->file_deletions =
      std::make_unique<FileDeletions>(fo, d, d->cleanup_manager.get(), d->obj_provider.get());
  if (!opts.read_only) {
    // Listed again because the first listing is stale: since then the open may have removed
    // temporary files and written tables, a log and an OPTIONS file.
    Result<std::vector<std::string>> again = opts.fs->List(dirname);
    if (!again) return platform::Unexpected(again.error());
    // Logged ingestions own their tables until flushed: no version names them yet.
    std::vector<DiskFileNum> ingest_backings;
    for (const auto& e : d->mu.mem.queue) {
      if (auto* f = dynamic_cast<IngestedFlushable*>(e->flushable.get()); f != nullptr) {
        for (const auto& t : f->Tables())
          ingest_backings.push_back(t->table_backing->disk_file_num);
      }
    }
    d->file_deletions->ScanObsoleteFilesLocked(*again, ingest_backings);
    d->file_deletions->DeleteObsoleteFilesLocked(job_id);
  }

  // Background work starts only now, with recovery finished and obsolete files dealt with. The
  // mutex is still held, so these tasks cannot enter the store's locked state before the open lets
  // go.
  d->CalculateDiskAvailableBytes();
  if (!opts.read_only) d->MaybeCollectTableStatsLocked();
  d->MaybeScheduleFlush();
  d->MaybeScheduleCompaction();
  l.unlock();
  // Gives up only the references the open took by creating the caches; caches supplied by the
  // caller are not touched.
  if (st.created_file_cache) std::exchange(st.created_file_cache, nullptr)->Unref();
  if (st.created_cache) std::exchange(st.created_cache, nullptr)->Unref();
  // The store now belongs to the caller, and Fail can no longer tear it down.
  st.db = nullptr;
  return static_cast<DB*>(d);
}

}  // namespace

}  // namespace varnel
