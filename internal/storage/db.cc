#include "internal/storage/db.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/storage/paced_fs.h"
#include "internal/storage/settings.h"
#include "internal/storage/timed_fs.h"
#include "internal/storage/wal_spares.h"
#include "internal/storage/warmup.h"
#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/batch.h"
#include "varnel/batchrepr/batchrepr.h"
#include "varnel/compaction_scheduler.h"
#include "varnel/db.h"
#include "varnel/errors.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/iterator.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/writer.h"
#include "varnel/vfs/vfs.h"

namespace korvane::storage {

namespace errors = platform::errors;

const Error& ErrClosed() {
  static const Error e = errors::New("storage: database is closed");
  return e;
}

const Error& ErrNewerVersion() {
  static const Error e =
      errors::New("storage: data directory was written by a newer version of Korvane");
  return e;
}

const Error& ErrNotOnlySets() {
  static const Error e = errors::New("storage: the batch has more than sets");
  return e;
}

// What the engine holds by raw pointer for as long as it is open.
struct EngineHooks {
  EngineHooks(std::shared_ptr<platform::logging::Logger> log, OnFatal on_fatal)
      : logger(std::move(log), on_fatal) {}
  VarnelLogger logger;
  std::shared_ptr<FlushState> flushes = std::make_shared<FlushState>();
};

namespace {

constexpr int64_t kDefaultCacheBytes = int64_t{64} << 20;
constexpr varnel::FormatMajorVersion kFormatMajorVersion = varnel::FormatMajorVersion::kNewest;

// The format marker's key.
const std::string& FormatKey() {
  static const std::string k = keys::Meta("format");
  return k;
}

// Releases an engine batch whose commit is over; a failure to release is a second close of
// the same batch, which this layer never makes.
void CloseBatch(varnel::Batch* b) {
  if (Error err = b->Close(); err)
    platform::Panicf("storage: release a batch: %s", err.Message().c_str());
}

// The walk's error first; the close's rides along as its secondary error.
Error CloseIter(std::unique_ptr<varnel::Iterator> it, Error walk) {
  Error closed = it->Close();
  if (!walk) return closed;
  if (closed) return errors::WithSecondary(walk, closed);
  return walk;
}

// Creates dir and the parents it lacks, then syncs the directory holding each one made: the
// engine makes a new directory durable only when it creates it itself, and a power loss would
// otherwise take the store's files with the directory entry.
Error MkdirAllDurable(varnel::vfs::FS& fs, const std::string& dir) {
  std::vector<std::string> made;
  for (std::string d = dir; !fs.Stat(d); d = fs.PathDir(d)) {
    made.push_back(d);
    if (fs.PathDir(d) == d) break;
  }
  if (Error err = fs.MkdirAll(dir, 0700); err) return err;
  for (const std::string& d : made) {
    auto parent = fs.OpenDir(fs.PathDir(d));
    if (!parent) return parent.error();
    Error err = (*parent)->Sync();
    Error cerr = (*parent)->Close();
    if (err) return errors::Wrapf(err, "sync the directory of %s", d.c_str());
    if (cerr) return cerr;
  }
  return Error();
}

}  // namespace

// The engine's scheduler, granting nothing until released or until a deadline passed. The
// engine keeps picking while held; its periodic grant pass starts the waiting work afterwards.
class CompactionHold final : public varnel::CompactionScheduler, public varnel::DBForCompaction {
 public:
  explicit CompactionHold(std::chrono::milliseconds limit)
      : until_(std::chrono::steady_clock::now() + limit) {}

  void Register(int per_compaction, varnel::DBForCompaction* db) override {
    db_ = db;
    inner_.Register(per_compaction, this);
  }
  std::pair<bool, varnel::base::CompactionGrantHandle*> TrySchedule() override {
    return inner_.TrySchedule();
  }
  void Unregister() override { inner_.Unregister(); }
  void UpdateGetAllowedWithoutPermission() override { inner_.UpdateGetAllowedWithoutPermission(); }

  int GetAllowedWithoutPermission() override {
    if (held_.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() < until_) return 0;
      held_.store(false, std::memory_order_release);
    }
    return db_->GetAllowedWithoutPermission();
  }
  std::pair<bool, varnel::WaitingCompaction> GetWaitingCompaction() override {
    return db_->GetWaitingCompaction();
  }
  bool Schedule(varnel::base::CompactionGrantHandle* handle) override {
    return db_->Schedule(handle);
  }

  // REQUIRES: the engine is open.
  void Release() {
    if (held_.exchange(false, std::memory_order_acq_rel))
      inner_.UpdateGetAllowedWithoutPermission();
  }

 private:
  const std::chrono::steady_clock::time_point until_;
  std::atomic<bool> held_{true};
  varnel::DBForCompaction* db_ = nullptr;
  varnel::ConcurrencyLimitScheduler inner_;
};

void DB::ReleaseCompactions() {
  Use use(this);
  if (use.open() && hold_ != nullptr) hold_->Release();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& dir, Options opts) {
  const int64_t cache_bytes = opts.cache_bytes > 0 ? opts.cache_bytes : kDefaultCacheBytes;
  // The engine takes its own reference on the cache; ours goes on every way out.
  varnel::cache::Cache* cache = varnel::cache::Cache::New(cache_bytes);
  platform::Defer cache_ref([cache] { cache->Unref(); });

  std::unique_ptr<DB> db(new DB());
  db->dir_ = dir;
  db->logger_ = opts.logger;
  db->hooks_ = std::make_unique<EngineHooks>(opts.logger, opts.on_fatal);
  db->popts_ = std::make_unique<varnel::Options>();
  varnel::Options& po = *db->popts_;
  po.cache = cache;
  po.format_major_version =
      opts.read_only ? varnel::FormatMajorVersion::kDefault : kFormatMajorVersion;
  po.logger = &db->hooks_->logger;
  po.read_only = opts.read_only;
  Tune(&po, cache_bytes, Processors());
  po.event_listener = std::make_shared<varnel::EventListener>(
      StallListener(opts.logger, opts.slow_disk.count() > 0, nullptr, opts.on_flushes_failing,
                    db->hooks_->flushes));
  po.failing_flush_write_limit = opts.failing_flush_write_limit;
  if (opts.hold_compactions.count() > 0 && !opts.read_only) {
    db->hold_ = std::make_shared<CompactionHold>(opts.hold_compactions);
    po.experimental.compaction_scheduler = db->hold_;
  }
  if (opts.engine_options_for_testing) opts.engine_options_for_testing(&po);

  // The file-system layers wrap the base, from the engine down: the slow-disk timer, the flush
  // and compaction pacer, the WAL spares, then the base file system.
  std::shared_ptr<varnel::vfs::FS> fs = opts.fs ? opts.fs : varnel::vfs::Default();
  DiskPlan disk;
  if (!opts.read_only) {
    // The directory is the engine's to create (and to make durable in its parent).
    Result<std::vector<std::string>> entries = fs->List(dir);
    const bool fresh = !entries || entries->empty();
    // A volume whose free space is not known gets the defaults.
    if (Result<varnel::vfs::DiskUsage> du = fs->GetDiskUsage(entries ? dir : fs->PathDir(dir));
        du) {
      Result<DiskPlan> plan = PlanDisk(du->avail_bytes, po.mem_table_size, fresh, dir);
      if (!plan) return platform::Unexpected(plan.error());
      disk = *plan;
    }
    po.wal_preallocate_size = disk.wal_preallocate;
  }
  if (opts.wal_spares && disk.spares && !opts.read_only) {
    if (Error err = MkdirAllDurable(*fs, dir); err) return platform::Unexpected(err);
    db->spares_ = WALSpares::New(fs, dir, static_cast<int64_t>(po.mem_table_size), opts.logger);
    fs = db->spares_;
  }
  std::shared_ptr<Pacer> pacer;
  if (opts.pace_max > 0 && !opts.read_only) {
    pacer = std::make_shared<Pacer>(static_cast<double>(opts.pace_max));
    fs = std::make_shared<PacedFS>(fs, pacer);
  }
  if (opts.slow_disk.count() > 0 && opts.logger != nullptr) {
    fs = std::make_shared<TimedFS>(fs, opts.slow_disk, opts.logger);
  }
  db->fs_ = fs;
  po.fs = fs;

  Result<varnel::DB*> pdb = varnel::Open(dir, &po);
  if (!pdb) {
    if (db->spares_ != nullptr) db->spares_->Stop();
    return platform::Unexpected(errors::Wrap(pdb.error(), "open varnel"));
  }
  db->pdb_ = *pdb;
  // The engine holds its own reference from here on; the options keep no pointer to ours.
  po.cache = nullptr;

  if (pacer != nullptr && 0 < opts.pace_min && opts.pace_min < opts.pace_max) {
    // Stopped by Close before the engine closes, so the metrics never reach a closed engine.
    db->pacing_ = std::make_unique<AdaptivePacing>(pacer, opts.pace_min, opts.pace_max,
                                                   [pdb = db->pdb_] { return pdb->Metrics(); });
  }
  if (db->spares_ != nullptr && opts.warm_up_after_open) {
    platform::sync::MutexLock l(db->warmup_mu_);
    db->warmup_ = std::thread([d = db.get(), size = static_cast<int64_t>(po.mem_table_size)] {
      Error err = WarmMemtables(*d->pdb_, *d->spares_, size, *d->hooks_->flushes, true);
      if (err && d->logger_ != nullptr) {
        d->logger_->Warn("storage: could not prepare the memtable; the first saves may be slower",
                         {platform::logging::Err(err)});
      }
      d->warmup_err_ = err;
    });
  } else if (db->spares_ != nullptr) {
    if (Error err = WarmMemtables(*db->pdb_, *db->spares_, static_cast<int64_t>(po.mem_table_size),
                                  *db->hooks_->flushes);
        err) {
      (void)static_cast<bool>(db->Close());
      return platform::Unexpected(errors::Wrap(err, "storage: prepare the memtable"));
    }
  }

  if (!opts.read_only) {
    // Work files of a bulk import never survive a restart. Left behind they only take space (each
    // import works in a directory of its own), so the store opens and the operator is told.
    if (Error err = fs->RemoveAll(db->ImportDir()); err && opts.logger) {
      opts.logger->Warn(
          "storage: could not remove the work files of an earlier bulk import",
          {platform::logging::Str("dir", db->ImportDir()), platform::logging::Err(err)});
    }
  }
  if (Error err = db->CheckFormat(opts.read_only); err) {
    (void)static_cast<bool>(db->Close());
    return platform::Unexpected(err);
  }
  return db;
}

Error DB::CheckFormat(bool read_only) {
  Result<std::optional<std::string>> v = Get(FormatKey());
  if (!v) return v.error();
  if (v->has_value()) {
    const std::string& m = **v;
    if (m.size() != 1) {
      return errors::Newf("storage: corrupt format marker %s", platform::text::Hex(m).c_str());
    }
    const int n = static_cast<unsigned char>(m[0]);
    if (n > kFormatVersion) {
      return errors::WrapWithMessage(
          ErrNewerVersion(),
          platform::errors::Format("%s (format %d, this binary supports up to %d)",
                                   ErrNewerVersion().Message().c_str(), n, kFormatVersion));
    }
    if (n == kFormatVersion || read_only) return {};
  } else if (read_only) {
    return errors::New("storage: not a Korvane database (no format marker)");
  }
  Batch b = NewBatch();
  b.Set(FormatKey(), std::string(1, char(kFormatVersion)));
  return b.Commit();
}

DB::~DB() {
  if (pdb_ != nullptr) (void)static_cast<bool>(Close());
}

Error DB::WaitWarmedUp() {
  platform::sync::MutexLock l(warmup_mu_);
  if (warmup_.joinable()) warmup_.join();
  return warmup_err_;
}

Error DB::Close() {
  // The warm-up uses the engine without the handle's lock.
  (void)static_cast<bool>(WaitWarmedUp());
  std::unique_lock g(mu_);
  if (closed_) return {};
  closed_ = true;
  {
    std::unique_lock s(syncs_mu_);
    syncs_cv_.wait(s, [&] { return syncs_ == 0; });
  }
  if (pacing_ != nullptr) pacing_->Stop();
  Error err = pdb_->Close();
  pdb_ = nullptr;
  // After the engine: it creates no log file any more, and a fill under way ends at its next
  // chunk.
  if (spares_ != nullptr) spares_->Stop();
  return err;
}

Result<std::optional<std::string>> DB::Get(std::string_view key) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  return GetLocked(key, nullptr);
}

Result<std::optional<std::string>> DB::GetLocked(std::string_view key, varnel::Snapshot* snap) {
  std::unique_ptr<varnel::Iterator> closer;
  Result<std::string_view> v = snap != nullptr ? snap->Get(key, &closer) : pdb_->Get(key, &closer);
  if (!v) {
    if (errors::Is(v.error(), varnel::ErrNotFound())) return std::optional<std::string>();
    return platform::Unexpected(v.error());
  }
  std::string out(*v);
  if (Error err = closer->Close(); err) return platform::Unexpected(err);
  return std::optional<std::string>(std::move(out));
}

Result<std::vector<KV>> DB::Scan(std::optional<std::string_view> start,
                                 std::optional<std::string_view> end, int limit) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  return ScanLocked(start, end, limit, false);
}

Result<std::vector<KV>> DB::ScanReverse(std::optional<std::string_view> start,
                                        std::optional<std::string_view> end, int limit) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  return ScanLocked(start, end, limit, true);
}

Result<std::vector<KV>> DB::ScanLocked(std::optional<std::string_view> start,
                                       std::optional<std::string_view> end, int limit, bool reverse,
                                       varnel::Snapshot* snap) {
  varnel::IterOptions io;
  io.lower_bound = start;
  io.upper_bound = end;
  Result<std::unique_ptr<varnel::Iterator>> r =
      snap != nullptr ? snap->NewIter(&io) : pdb_->NewIter(&io);
  if (!r) return platform::Unexpected(r.error());
  std::unique_ptr<varnel::Iterator> it = std::move(*r);
  std::vector<KV> out;
  // The iterator is closed explicitly on every way out: one left open pins its version, so
  // obsolete tables stay on disk and the engine's Close reports it as leaked.
  for (bool valid = reverse ? it->Last() : it->First(); valid;
       valid = reverse ? it->Prev() : it->Next()) {
    Result<std::string_view> v = it->ValueAndErr();
    if (!v) return platform::Unexpected(CloseIter(std::move(it), v.error()));
    out.push_back(KV{std::string(it->Key()), std::string(*v)});
    if (limit > 0 && int(out.size()) >= limit) break;
  }
  Error walk = it->Error();
  if (Error err = CloseIter(std::move(it), walk); err) return platform::Unexpected(err);
  return out;
}

Result<int> DB::ScanKeys(std::string_view start, std::string_view end, int limit,
                         const std::function<Error(std::string_view key)>& fn) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  varnel::IterOptions io;
  io.lower_bound = start;
  io.upper_bound = end;
  Result<std::unique_ptr<varnel::Iterator>> r = pdb_->NewIter(&io);
  if (!r) return platform::Unexpected(r.error());
  std::unique_ptr<varnel::Iterator> it = std::move(*r);
  int n = 0;
  for (bool valid = it->First(); valid && (limit <= 0 || n < limit); valid = it->Next()) {
    n++;
    if (Error err = fn(it->Key()); err) return platform::Unexpected(CloseIter(std::move(it), err));
  }
  Error walk = it->Error();
  if (Error err = CloseIter(std::move(it), walk); err) return platform::Unexpected(err);
  return n;
}

Error DB::ScanEach(std::optional<std::string_view> start, std::optional<std::string_view> end,
                   const std::function<Error(std::string_view key, std::string_view value)>& fn) {
  Use use(this);
  if (!use.open()) return ErrClosed();
  varnel::IterOptions io;
  io.lower_bound = start;
  io.upper_bound = end;
  Result<std::unique_ptr<varnel::Iterator>> r = pdb_->NewIter(&io);
  if (!r) return r.error();
  std::unique_ptr<varnel::Iterator> it = std::move(*r);
  for (bool valid = it->First(); valid; valid = it->Next()) {
    Result<std::string_view> v = it->ValueAndErr();
    if (!v) return CloseIter(std::move(it), v.error());
    if (Error err = fn(it->Key(), *v); err) return CloseIter(std::move(it), err);
  }
  Error walk = it->Error();
  return CloseIter(std::move(it), walk);
}

Result<std::optional<std::string>> DB::Last(std::optional<std::string_view> lower,
                                            std::optional<std::string_view> upper) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  varnel::IterOptions io;
  io.lower_bound = lower;
  io.upper_bound = upper;
  Result<std::unique_ptr<varnel::Iterator>> r = pdb_->NewIter(&io);
  if (!r) return platform::Unexpected(r.error());
  std::unique_ptr<varnel::Iterator> it = std::move(*r);
  std::optional<std::string> key;
  if (it->Last()) key = std::string(it->Key());
  Error walk = it->Error();
  if (Error err = CloseIter(std::move(it), walk); err) return platform::Unexpected(err);
  return key;
}

std::unique_ptr<Snapshot> DB::NewSnapshot() {
  return std::unique_ptr<Snapshot>(new Snapshot(this));
}

Snapshot::Snapshot(DB* db) : db_(db) {
  db_->mu_.lock_shared();
  open_ = !db_->closed_;
  if (open_) snap_ = db_->pdb_->NewSnapshot();
}

Snapshot::~Snapshot() {
  // A snapshot's close fails only when it was closed already, which nothing here does.
  if (snap_ != nullptr) (void)static_cast<bool>(snap_->Close());
  db_->mu_.unlock_shared();
}

Result<std::optional<std::string>> Snapshot::Get(std::string_view key) {
  if (!open_) return platform::Unexpected(ErrClosed());
  return db_->GetLocked(key, snap_.get());
}

Result<std::vector<KV>> Snapshot::Scan(std::optional<std::string_view> start,
                                       std::optional<std::string_view> end, int limit) {
  if (!open_) return platform::Unexpected(ErrClosed());
  return db_->ScanLocked(start, end, limit, false, snap_.get());
}

Batch DB::NewBatch() {
  Use use(this);
  if (!use.open()) return Batch(this, nullptr);
  return Batch(this, pdb_->NewBatch());
}

Error DB::Checkpoint(const std::string& dir) {
  Use use(this);
  if (!use.open()) return ErrClosed();
  return errors::Wrap(pdb_->Checkpoint(dir, {varnel::WithFlushedWAL()}), "storage: checkpoint");
}

std::string DB::ImportDir() const { return fs_->PathJoin({dir_, "import"}); }

Result<TableWriter> DB::NewTableWriter(const std::string& path) {
  Use use(this);
  if (!use.open()) return platform::Unexpected(ErrClosed());
  Result<std::unique_ptr<varnel::vfs::File>> f = fs_->Create(path, "korvane-import");
  if (!f) return platform::Unexpected(f.error());
  varnel::sstable::WriterOptions wo = popts_->MakeWriterOptions(6, pdb_->TableFormat());
  wo.block_size = 32768;
  wo.compression = varnel::sstable::block::CompressionProfileByName("Fastest");
  auto w = std::make_unique<varnel::sstable::Writer>(
      varnel::objstorage::objstorageprovider::NewFileWritable(std::move(*f)), wo);
  return TableWriter(std::move(w), path);
}

Error DB::Ingest(const std::vector<std::string>& paths) {
  Use use(this);
  if (!use.open()) return ErrClosed();
  return errors::Wrap(pdb_->Ingest(paths), "storage: ingest");
}

void DB::SetCommitFailureForTesting(std::function<Error(bool sync)> fn) {
  std::unique_lock g(mu_);
  commit_failure_ = std::move(fn);
}

void DB::SetSyncFailureForTesting(std::function<Error()> fn) {
  std::unique_lock g(mu_);
  sync_failure_ = std::move(fn);
}

// --- SyncedCommit ---

SyncedCommit::SyncedCommit(SyncedCommit&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      b_(std::exchange(o.b_, nullptr)),
      sync_failure_(std::move(o.sync_failure_)) {}

SyncedCommit& SyncedCommit::operator=(SyncedCommit&& o) noexcept {
  if (this != &o) {
    (void)Wait();
    db_ = std::exchange(o.db_, nullptr);
    b_ = std::exchange(o.b_, nullptr);
    sync_failure_ = std::move(o.sync_failure_);
  }
  return *this;
}

SyncedCommit::~SyncedCommit() { (void)Wait(); }

Error SyncedCommit::Wait() {
  if (b_ == nullptr) return Error();
  varnel::Batch* b = std::exchange(b_, nullptr);
  DB* db = std::exchange(db_, nullptr);
  Error err = b->SyncWait();
  if (err) {
    db->hooks_->logger.LogFatal("fatal commit error: " + err.Message());
  }
  if (sync_failure_) err = sync_failure_();
  CloseBatch(b);
  {
    std::lock_guard g(db->syncs_mu_);
    if (--db->syncs_ == 0) db->syncs_cv_.notify_all();
  }
  return err;
}

// --- Batch ---

Batch::Batch(Batch&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      b_(std::exchange(o.b_, nullptr)),
      err_(std::move(o.err_)) {}

Batch& Batch::operator=(Batch&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::exchange(o.db_, nullptr);
    b_ = std::exchange(o.b_, nullptr);
    err_ = std::move(o.err_);
  }
  return *this;
}

Batch::~Batch() { Release(); }

void Batch::Release() {
  if (b_ != nullptr) CloseBatch(std::exchange(b_, nullptr));
  (void)static_cast<bool>(err_);
  err_ = Error();
}

void Batch::Set(std::string_view key, std::string_view value) {
  if (b_ == nullptr) return;
  if (Error err = b_->Set(key, value); err && !err_) err_ = err;
}

void Batch::Delete(std::string_view key) {
  if (b_ == nullptr) return;
  if (Error err = b_->Delete(key); err && !err_) err_ = err;
}

void Batch::DeleteRange(std::string_view start, std::string_view end) {
  if (b_ == nullptr) return;
  if (Error err = b_->DeleteRange(start, end); err && !err_) err_ = err;
}

bool Batch::Empty() const { return b_ == nullptr || b_->Empty(); }

Error Batch::Commit() { return CommitWith(true); }
Error Batch::CommitNoSync() { return CommitWith(false); }

Error Batch::CommitWith(bool sync) {
  if (b_ == nullptr) return ErrClosed();
  varnel::Batch* b = std::exchange(b_, nullptr);
  Error err = std::exchange(err_, Error());
  {
    DB::Use use(db_);
    if (!use.open()) {
      err = ErrClosed();
    } else if (!err && db_->commit_failure_) {
      err = db_->commit_failure_(sync);
    }
    if (!err) err = db_->pdb_->Apply(b, sync ? &varnel::kSync : &varnel::kNoSync);
  }
  if (errors::Is(err, varnel::ErrFlushFailing())) {
    err = dberr::New(dberr::Kind::Unavailable, "DISK_FULL", "the disk is full: %s",
                     err.Message().c_str());
  }
  CloseBatch(b);
  return err;
}

Result<SyncedCommit> Batch::CommitVisible(const std::function<void()>* queued) {
  if (b_ == nullptr) return platform::Unexpected(ErrClosed());
  varnel::Batch* b = std::exchange(b_, nullptr);
  Error err = std::exchange(err_, Error());
  // Close waits for the commit's sync, counted before the shared lock is left: it must not pull
  // the engine from under a pending sync.
  db_->mu_.lock_shared();
  if (db_->closed_) {
    err = ErrClosed();
  } else if (!err && db_->commit_failure_) {
    err = db_->commit_failure_(true);
  }
  if (!err) {
    varnel::WriteOptions o{.sync = true, .queued = queued};
    err = db_->pdb_->ApplyNoSyncWait(b, &o);
  }
  if (err) {
    db_->mu_.unlock_shared();
    if (errors::Is(err, varnel::ErrFlushFailing())) {
      err = dberr::New(dberr::Kind::Unavailable, "DISK_FULL", "the disk is full: %s",
                       err.Message().c_str());
    }
    CloseBatch(b);
    return platform::Unexpected(err);
  }
  {
    std::lock_guard g(db_->syncs_mu_);
    db_->syncs_++;
  }
  std::function<Error()> sync_failure = db_->sync_failure_;
  db_->mu_.unlock_shared();
  return SyncedCommit(db_, b, std::move(sync_failure));
}

void Batch::Discard() { Release(); }

Error Batch::Append(Batch& other) {
  Error err;
  if (b_ == nullptr || other.b_ == nullptr) {
    err = ErrClosed();
  } else if (other.err_) {
    err = other.err_;
  } else {
    err = b_->Apply(*other.b_);
  }
  other.Release();
  if (err && !err_ && b_ != nullptr && !errors::Is(err, ErrClosed())) err_ = err;
  return err;
}

void Batch::Reset() {
  if (b_ == nullptr) return;
  b_->Reset();
  (void)static_cast<bool>(err_);
  err_ = Error();
}

Error Batch::Sets(
    const std::function<Error(std::string_view key, std::string_view value)>& fn) const {
  if (b_ == nullptr) return ErrClosed();
  varnel::batchrepr::Reader r = varnel::batchrepr::Read(b_->Repr());
  for (;;) {
    Result<std::optional<varnel::batchrepr::Entry>> e = r.Next();
    if (!e) return e.error();
    if (!e->has_value()) return {};
    if ((*e)->kind != varnel::base::InternalKeyKind::kSet) return ErrNotOnlySets();
    if (Error err = fn((*e)->key, (*e)->value.value_or(std::string_view())); err) return err;
  }
}

// --- TableWriter ---

TableWriter::TableWriter(std::unique_ptr<varnel::sstable::Writer> w, std::string path)
    : w_(std::move(w)), path_(std::move(path)) {}
TableWriter::TableWriter(TableWriter&&) noexcept = default;
TableWriter& TableWriter::operator=(TableWriter&&) noexcept = default;
TableWriter::~TableWriter() = default;

Error TableWriter::Set(std::string_view key, std::string_view value) {
  n_++;
  return w_->Set(key, value);
}

Error TableWriter::Close() { return w_->Close(); }

}  // namespace korvane::storage
