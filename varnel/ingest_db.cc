// The ingest operation of the store: load and link outside the locks, take sequence numbers in
// commit order, then either install the tables with one version edit or, when unflushed writes
// overlap them, queue them above those writes as a flushable made durable by a log record.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "platform/defer/defer.h"
#include "varnel/batch.h"
#include "varnel/batchrepr/batchrepr.h"
#include "varnel/db_impl.h"
#include "varnel/errors.h"
#include "varnel/ingest.h"
#include "varnel/ingested_flushable.h"
#include "varnel/internal/base/error.h"

namespace varnel {

namespace errors = platform::errors;
using base::SeqNum;
using platform::Unexpected;

// Keeps only success or failure. A caller that needs byte counts or the number of tables that met
// unflushed writes uses IngestWithStats.
Error DBImpl::Ingest(const std::vector<std::string>& paths) {
  Result<IngestOperationStats> r = IngestWithStats(paths);
  return r ? Error{} : r.error();
}

Result<IngestOperationStats> DBImpl::IngestWithStats(const std::vector<std::string>& paths) {
  CheckOpen();
  if (opts.read_only) return Unexpected(ErrReadOnly());
  IngestArgs a;
  a.local = paths;
  return IngestInternal(a);
}

// Refuses missing remote storage with an error before any number is allocated. The format version
// is left to IngestInternal, which checks it for external files and for their synthetic prefixes
// and suffixes.
Result<IngestOperationStats> DBImpl::IngestExternalFiles(const std::vector<ExternalFile>& files) {
  CheckOpen();
  if (opts.read_only) return Unexpected(ErrReadOnly());
  if (!opts.experimental.remote_storage) {
    return Unexpected(
        errors::New("varnel: cannot ingest external files without shared storage configured"));
  }
  IngestArgs a;
  a.external = files;
  return IngestInternal(a);
}

Result<IngestOperationStats> DBImpl::IngestAndExcise(const std::vector<std::string>& paths,
                                                     std::string_view start, std::string_view end) {
  return IngestAndExcise(paths, {}, {}, start, end);
}

// Both bounds must be bare prefixes: Split returns the length of the part before the suffix, so a
// bound passes only if that is its whole length. If Split gives 1 for a three-byte key, the key is
// refused. A suffixed bound would let the excise cut between keys that share one prefix.
Result<IngestOperationStats> DBImpl::IngestAndExcise(const std::vector<std::string>& paths,
                                                     const std::vector<SharedSSTMeta>& shared,
                                                     const std::vector<ExternalFile>& external,
                                                     std::string_view start, std::string_view end) {
  CheckOpen();
  if (opts.read_only) return Unexpected(ErrReadOnly());
  const base::Comparer* c = opts.comparer.get();
  if (c->Split && c->Split(start) != start.size()) {
    return Unexpected(errors::New("IngestAndExcise called with suffixed start key"));
  }
  if (c->Split && c->Split(end) != end.size()) {
    return Unexpected(errors::New("IngestAndExcise called with suffixed end key"));
  }
  const uint64_t fmv = mu.format_vers.vers.load(std::memory_order_relaxed);
  if (fmv < uint64_t(FormatMajorVersion::kVirtualTables)) {
    return Unexpected(
        errors::Newf("store has format major version %d; IngestAndExcise requires at least %d",
                     int(fmv), int(FormatMajorVersion::kVirtualTables)));
  }
  IngestArgs a;
  a.local = paths;
  a.shared = shared;
  a.external = external;
  a.excise_span = base::KeyRange{start, end};
  a.excise_policy = ExciseBoundsPolicy::kDetermined;
  return IngestInternal(a);
}

// Runs the ingestion path with no files, so the excise still takes one sequence number and goes
// through the same overlap, flush and version-edit steps. Only the bounds policy differs from the
// one IngestAndExcise passes.
Error DBImpl::Excise(std::string_view start, std::string_view end) {
  CheckOpen();
  if (opts.read_only) return ErrReadOnly();
  const base::Comparer* c = opts.comparer.get();
  if (c->Split && c->Split(start) != start.size()) {
    return errors::New("Excise called with suffixed start key");
  }
  if (c->Split && c->Split(end) != end.size()) {
    return errors::New("Excise called with suffixed end key");
  }
  const uint64_t fmv = mu.format_vers.vers.load(std::memory_order_relaxed);
  if (fmv < uint64_t(FormatMajorVersion::kVirtualTables)) {
    return errors::Newf("store has format major version %d; Excise requires at least %d", int(fmv),
                        int(FormatMajorVersion::kVirtualTables));
  }
  IngestArgs a;
  a.excise_span = base::KeyRange{start, end};
  a.excise_policy = ExciseBoundsPolicy::kDeterminedIfLocal;
  Result<IngestOperationStats> r = IngestInternal(a);
  return r ? Error{} : r.error();
}

namespace {

// The shallowest level L0 compacts into, as the current version's picker sees it; without a
// picker (a read-only store) the shallowest non-empty level, L6 in an empty store.
int BaseLevelLocked(DBImpl* d) {
  if (CompactionPickerByScore* p = d->mu.versions->picker(); p != nullptr) {
    return p->GetBaseLevel();
  }
  const manifest::Version* v = d->mu.versions->CurrentVersion();
  for (int level = 1; level < manifest::kNumLevels; level++) {
    if (!v->levels[level].Empty()) return level;
  }
  return manifest::kNumLevels - 1;
}

}  // namespace

// Builds the queue entry for both a live ingestion and log replay. An excise takes seq itself and
// the tables follow from seq + 1; with seq 100, an excise and two tables, the tables get 101 and
// 102. HandleIngestAsFlushable has already stamped the same numbers, so there the loop repeats
// them, while on replay it is the first stamping.
Result<std::shared_ptr<FlushableEntry>> DBImpl::NewIngestedFlushableEntry(
    const std::vector<manifest::TablePtr>& tables, SeqNum seq, base::DiskFileNum log_num,
    const base::KeyRange& excise) {
  const base::Comparer* c = opts.comparer.get();
  SeqNum s = excise.Valid() ? seq + 1 : seq;
  for (const manifest::TablePtr& t : tables) {
    if (Error e = SetSeqNumInMetadata(t.get(), s++, c->Compare, c->FormatKey); e) {
      return Unexpected(e);
    }
  }
  auto f = std::make_shared<IngestedFlushable>(tables, c, new_iters, excise, seq);
  auto e = NewFlushableEntry(f, log_num, seq);
  // The entry should be flushed without waiting for the memory pressure that makes an ordinary
  // memtable due.
  e->flush_forced = true;
  // The tables are files and reserve no memtable memory, so there is nothing to give back.
  e->release_mem_accounting = [] {};
  // The entry holds one reference on each table, released by unref_files. These are taken after
  // the last step that can return an error, so a failed stamping leaks none.
  for (const manifest::TablePtr& t : tables) t->Ref();
  VersionSet* vs = mu.versions.get();
  // With delete_files false the references are dropped into a sink that ignores the result, so
  // nothing is queued for deletion. Otherwise tables whose last reference goes are collected first
  // and handed to the version set in one call. The locked flag must tell the truth about the DB
  // mutex, since it picks the variant that expects it held.
  e->unref_files = [tables, vs](bool locked, bool delete_files) {
    manifest::ObsoleteFiles obsolete;
    for (const manifest::TablePtr& t : tables) {
      t->Unref(delete_files ? static_cast<manifest::ObsoleteFilesSet&>(obsolete)
                            : manifest::IgnoreObsoleteFiles());
    }
    if (obsolete.Count() == 0) return;
    if (locked) {
      vs->AddObsoleteLocked(obsolete);
    } else {
      vs->AddObsolete(obsolete);
    }
  };
  return e;
}

// Makes the ingestion durable with one log record, then queues the tables above the present
// memtables. Expects the DB mutex held but releases it during the log write. On return *logged
// tells the caller whether the record exists: once it does, the linked files must stay even if an
// error follows, because replay will open them.
Error DBImpl::HandleIngestAsFlushable(const std::vector<manifest::TablePtr>& tables, SeqNum seq,
                                      const base::KeyRange& excise, bool* logged) {
  mu.mutex.AssertHeld();
  // Stamp and validate before anything is logged: a logged record must never name files that
  // a failure afterwards removes again.
  const base::Comparer* c = opts.comparer.get();
  const SeqNum first_table_seq = excise.Valid() ? seq + 1 : seq;
  for (size_t i = 0; i < tables.size(); i++) {
    if (Error e =
            SetSeqNumInMetadata(tables[i].get(), first_table_seq + i, c->Compare, c->FormatKey);
        e) {
      return e;
    }
  }
  Batch* b = NewBatch();
  platform::Defer close_batch([b] { (void)b->Close(); });
  // The record carries the excise first and then one entry per table in stamping order. Replay
  // relies on that order to give each table the number it has here.
  if (excise.Valid()) {
    if (Error e = b->Excise(*excise.start, *excise.end); e) return e;
  }
  for (const manifest::TablePtr& t : tables) {
    if (Error e = b->IngestSST(t->table_num); e) return e;
  }
  // Replay starts its numbering from the batch's sequence number, so it must be the same seq the
  // tables were stamped from.
  b->SetSeqNum(seq);

  // From the log's creation to the queueing, only this call knows of the tables.
  mu.mem.ingests_being_logged.push_back(&tables);
  platform::Defer unlist([this, &tables] { std::erase(mu.mem.ingests_being_logged, &tables); });
  base::DiskFileNum log_num = mu.mem.queue.back()->log_num;
  if (!opts.disable_wal) {
    // The ingestion gets a log of its own: this rotation ends the log of the writes below it, and
    // the one further down ends the log holding the record. Whoever rotates must store the
    // finished log's size in the entry that log belongs to, here the current tail of the queue.
    auto [new_log, prev_size] = RotateWAL();
    mu.mem.queue.back()->log_size = prev_size;
    // The write does I/O, so it runs without the DB mutex. The lock is taken again before the
    // error check, because the callers and the deferred unlisting both expect it held.
    mu.mutex.unlock();
    Error err = commit->DirectWrite(b);
    mu.mutex.lock();
    if (err) {
      opts.logger->Fatalf("%s", err.Message().c_str());
      return err;
    }
    log_num = new_log;
  }
  *logged = true;

  Result<std::shared_ptr<FlushableEntry>> entry =
      NewIngestedFlushableEntry(tables, seq, log_num, excise);
  if (!entry) return entry.error();
  // The batch count covers the excise as well as the tables. With seq 100, an excise and two
  // tables, the count is 3 and the next memtable starts at 103.
  const SeqNum next_seq = seq + b->Count();
  base::DiskFileNum next_log = mu.mem.queue.back()->log_num;
  if (!opts.disable_wal) {
    auto [n, size] = RotateWAL();
    next_log = n;
    (*entry)->log_size = size;
  }
  mu.versions->metrics.ingest.count++;
  MemTable* prev = mu.mem.mutable_mem;
  // The entry must be pushed before the memtable is rotated. Rotation then queues the new mutable
  // memtable behind it, so later writes lie above the tables and earlier ones below.
  mu.mem.queue.push_back(*entry);
  RotateMemtable(next_log, next_seq, prev, 0);
  // Reads go through the read state, so the queued tables become readable only once it is rebuilt
  // from the changed queue.
  UpdateReadStateLocked(opts.debug_check);
  MaybeScheduleFlush();
  return {};
}

// Rebuilds the queue entry from a log record written by HandleIngestAsFlushable. The record holds
// table numbers only, so each table is opened and loaded again for its metadata. A malformed
// record, an unreadable file or a table without keys fails the replay instead of leaving out part
// of an acknowledged ingestion.
Result<std::shared_ptr<FlushableEntry>> DBImpl::ReplayIngestedFlushable(Batch* b,
                                                                        base::DiskFileNum log_num) {
  mu.mutex.AssertHeld();
  std::vector<base::TableNum> nums;
  std::optional<std::pair<std::string, std::string>> excise_copy;
  batchrepr::Reader r = b->Reader();
  for (uint32_t i = 0; i < b->Count(); i++) {
    auto rec = r.Next();
    if (!rec) return Unexpected(rec.error());
    if (!*rec) return Unexpected(base::CorruptionErrorf("varnel: invalid batch key kind"));
    const auto kind = (*rec)->kind;
    if (kind == base::InternalKeyKind::kExcise) {
      if (excise_copy) {
        return Unexpected(
            base::CorruptionErrorf("varnel: multiple excise spans in a single batch"));
      }
      excise_copy.emplace(std::string((*rec)->key), std::string((*rec)->value.value_or("")));
      continue;
    }
    if (kind != base::InternalKeyKind::kIngestSST) {
      return Unexpected(base::CorruptionErrorf("varnel: invalid batch key kind"));
    }
    std::string_view k = (*rec)->key;
    uint64_t n = 0;
    int shift = 0;
    size_t used = 0;
    bool ok = false;
    // Decodes the table number as a varint: seven bits per byte, lowest group first, with the high
    // bit set on all but the last byte. The bytes AC 02 give 44 + (2 << 7) = 300. An empty key, a
    // missing last byte, trailing bytes or more than ten bytes leave ok false and count as
    // corruption.
    while (used < k.size() && shift < 64) {
      const uint8_t byte = uint8_t(k[used++]);
      n |= uint64_t(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) {
        ok = used == k.size();
        break;
      }
    }
    if (!ok)
      return Unexpected(base::CorruptionErrorf("varnel: ingest sstable file num is invalid"));
    nums.push_back(base::TableNum(n));
  }
  // The batch must end exactly where its count says; a further record means the header and the
  // body disagree.
  if (auto extra = r.Next(); extra && *extra) {
    return Unexpected(base::CorruptionErrorf("varnel: invalid number of entries in batch"));
  }

  const uint64_t fmv = mu.format_vers.vers.load(std::memory_order_relaxed);
  std::vector<manifest::TablePtr> tables;
  keyspan::Span last;
  for (base::TableNum n : nums) {
    Result<std::unique_ptr<objstorage::Readable>> rd = obj_provider->OpenForReading(
        nullptr, base::FileType::kTable, base::DiskFileNum(uint64_t(n)), objstorage::OpenOptions{});
    if (!rd) {
      return Unexpected(
          errors::Wrap(rd.error(), "varnel: error when opening flushable ingest files"));
    }
    // The empty validator has no comparer and so accepts any range key from one table to the next.
    // Only the end of the last table's range key is checked, after the loop.
    Result<IngestLoad1Result> lr = IngestLoad1(nullptr, opts, fmv, std::move(*rd), &cache_handle, n,
                                               RangeKeyIngestValidator{});
    if (!lr) {
      return Unexpected(
          errors::Wrap(lr.error(), "varnel: error when loading flushable ingest files"));
    }
    if (!lr->table) {
      return Unexpected(base::CorruptionErrorf("varnel: couldn't load all files in WAL entry"));
    }
    tables.push_back(std::move(lr->table));
    last = std::move(lr->last_range_key);
  }
  const base::Comparer* c = opts.comparer.get();
  // A range key whose end carries a suffix is expected to continue in the next table. After the
  // last table there is none, so such an end breaks an invariant and is reported as an assertion
  // failure.
  if (last.Valid() && c->Split && c->Split(*last.end) < last.end->size()) {
    return Unexpected(errors::AssertionFailedf(
        "varnel: last ingest sstable has suffixed range key end %s",
        (c->FormatKey ? c->FormatKey(*last.end) : base::FormatBytes(*last.end)).c_str()));
  }
  if (tables.size() + (excise_copy ? 1 : 0) != b->Count()) {
    return Unexpected(base::CorruptionErrorf("varnel: couldn't load all files in WAL entry"));
  }
  base::KeyRange excise;
  if (excise_copy) excise = base::KeyRange{excise_copy->first, excise_copy->second};
  return NewIngestedFlushableEntry(tables, b->SeqNum(), log_num, excise);
}

// Lets an external file reuse a backing the store already has for the same object, taking the
// first known one. Protection is taken under the same mutex hold as the lookup, so the backing
// cannot be dropped between the two. Files with no match keep a null backing, which
// IngestAttachRemote then fills.
void DBImpl::FindExistingBackingsForExternalObjects(std::vector<IngestExternalMeta>& tables) {
  std::lock_guard g(mu.mutex);
  manifest::VirtualBackings& vb = mu.versions->virtual_backings();
  for (IngestExternalMeta& m : tables) {
    for (base::DiskFileNum n :
         obj_provider->GetExternalObjects(m.external.locator, m.external.obj_name)) {
      std::shared_ptr<manifest::TableBacking> b = vb.Get(n);
      if (!b) continue;
      vb.Protect(n);
      m.used_existing_backing = true;
      // A virtual table must not claim more bytes than its backing holds, so its size is capped.
      // This has to come before the attach, which moves b away.
      if (b->size < m.table->size) m.table->size = b->size;
      m.table->AttachVirtualBacking(std::move(b));
      break;
    }
  }
}

void DBImpl::IngestUnprotectExternalBackings(const IngestLoadResult& lr) {
  std::lock_guard g(mu.mutex);
  // The flag pairs each Protect with one Unprotect. Tables given a new backing, or none because an
  // earlier step failed, are passed over.
  for (const IngestExternalMeta& m : lr.external_tables) {
    if (m.used_existing_backing) {
      mu.versions->virtual_backings().Unprotect(m.table->table_backing->disk_file_num);
    }
  }
}

// Gives every shared and external table a remote object to read from. Shared objects are pushed
// first and in order, so attached[i] belongs to shared_tables[i] in the sizing loop below.
// External files follow, reusing a backing from the store, then one made earlier in this call, and
// only then creating a new one.
Error DBImpl::IngestAttachRemote(JobID job_id, IngestLoadResult& lr) {
  if (lr.shared_tables.empty() && lr.external_tables.empty()) return {};
  const base::Comparer* c = opts.comparer.get();
  std::vector<objstorage::RemoteObjectToAttach> objs;
  for (const IngestSharedMeta& m : lr.shared_tables) {
    Result<objstorage::RemoteObjectBacking> backing = m.shared.backing->Get();
    if (!backing) return backing.error();
    objs.push_back(
        {m.table->table_backing->disk_file_num, base::FileType::kTable, std::move(*backing)});
  }
  FindExistingBackingsForExternalObjects(lr.external_tables);
  std::map<std::pair<std::string, std::string>, std::shared_ptr<manifest::TableBacking>> made;
  for (IngestExternalMeta& m : lr.external_tables) {
    if (m.table->table_backing) continue;
    const std::pair<std::string, std::string> key{m.external.locator, m.external.obj_name};
    // Several external files may be slices of one object. They share a single backing, whose size
    // grows by each slice: slices of 10 and 20 bytes give a backing of 30. The object is then
    // attached once, under the first slice's number.
    if (auto it = made.find(key); it != made.end()) {
      it->second->size += m.table->size;
      m.table->AttachVirtualBacking(it->second);
      continue;
    }
    Result<objstorage::RemoteObjectBacking> backing =
        obj_provider->CreateExternalObjectBacking(m.external.locator, m.external.obj_name);
    if (!backing) return backing.error();
    auto b = std::make_shared<manifest::TableBacking>();
    // The new backing takes the table's own number. IngestApply depends on this equality to tell a
    // backing made here from a reused one and to record it in the version edit exactly once.
    b->disk_file_num = base::DiskFileNum(uint64_t(m.table->table_num));
    b->size = m.table->size == 0 ? 1 : m.table->size;
    m.table->AttachVirtualBacking(b);
    made[key] = b;
    objs.push_back({b->disk_file_num, base::FileType::kTable, std::move(*backing)});
  }
  // Checked only now because an external table has no backing until the loop above, and before the
  // attach so that a bad table fails without attaching objects.
  for (const IngestExternalMeta& m : lr.external_tables) {
    if (Error e = m.table->Validate(c->Compare, c->FormatKey); e) return e;
  }
  Result<std::vector<objstorage::ObjectMetadata>> attached =
      obj_provider->AttachRemoteObjects(objs);
  if (!attached) return attached.error();
  for (size_t i = 0; i < lr.shared_tables.size(); i++) {
    const objstorage::ObjectMetadata& meta = (*attached)[i];
    // Another store's object is sized by what the description says; our own we can ask.
    if (!meta.IsShared() || obj_provider->IsSharedForeign(meta)) continue;
    Result<int64_t> size = obj_provider->Size(meta);
    if (!size) return size.error();
    lr.shared_tables[i].table->table_backing->size = *size == 0 ? 1 : uint64_t(*size);
  }
  if (opts.event_listener && opts.event_listener->table_created) {
    for (const objstorage::ObjectMetadata& meta : *attached) {
      TableCreateInfo info;
      info.job_id = job_id;
      info.reason = "ingesting";
      info.path = obj_provider->Path(meta);
      info.file_num = meta.disk_file_num;
      opts.event_listener->table_created(info);
    }
  }
  return {};
}

// Runs one ingestion from checks to statistics. Files are loaded, linked and synced before
// sequence numbers are taken, which keeps slow I/O out of the commit path. prepare then looks for
// unflushed writes that overlap and picks the route, and apply installs the tables unless prepare
// has already queued them. On failure the linked copies are removed, unless a log record names
// them.
Result<IngestOperationStats> DBImpl::IngestInternal(const IngestArgs& args) {
  const base::Comparer* c = opts.comparer.get();
  const uint64_t fmv = mu.format_vers.vers.load(std::memory_order_relaxed);
  if (!args.shared.empty() && !opts.experimental.remote_storage) {
    platform::ThrowPanic("cannot ingest shared sstables with nil SharedStorage");
  }
  if ((args.excise_span.Valid() || !args.shared.empty() || !args.external.empty()) &&
      fmv < uint64_t(FormatMajorVersion::kVirtualTables)) {
    return Unexpected(errors::New(
        "varnel: format major version too old for excise, shared or external sstable ingestion"));
  }
  if (fmv < uint64_t(FormatMajorVersion::kSyntheticAffixes)) {
    for (const ExternalFile& e : args.external) {
      if (!e.synthetic_prefix.empty()) {
        return Unexpected(
            errors::New("varnel: format major version too old for synthetic prefix ingestion"));
      }
      if (!e.synthetic_suffix.empty()) {
        return Unexpected(
            errors::New("varnel: format major version too old for synthetic suffix ingestion"));
      }
    }
  }
  // Each file gets a number in the order local, shared, external, the order in which IngestLoad
  // assigns them. Numbers drawn for an ingestion that fails, or for tables left out as empty, are
  // simply not used.
  std::vector<base::TableNum> nums;
  for (size_t i = 0; i < args.local.size() + args.shared.size() + args.external.size(); i++) {
    nums.push_back(mu.versions->GetNextTableNum());
  }
  const JobID job_id = NewJobID();

  Result<IngestLoadResult> loaded =
      IngestLoad(nullptr, opts, fmv, args.local, args.shared, args.external, &cache_handle, nums);
  if (!loaded) return Unexpected(loaded.error());
  IngestLoadResult& lr = *loaded;
  const base::KeyRange& excise = args.excise_span;
  // Empty tables are dropped during loading, so there may be nothing left to ingest. With an
  // excise the work goes on, since removing the span is a task in itself.
  if (lr.FileCount() == 0 && !excise.Valid()) return IngestOperationStats{};
  if (Error e = IngestSortAndVerify(c->Compare, lr, excise); e) return Unexpected(e);
  if (Error e = IngestLinkLocal(nullptr, job_id, opts, obj_provider.get(), lr.local_tables); e) {
    return Unexpected(e);
  }
  auto cleanup = [&] {
    if (Error cerr = IngestCleanup(obj_provider.get(), lr.local_tables); cerr) {
      opts.logger->Errorf("ingest cleanup failed: %s", cerr.Message().c_str());
    }
  };
  // Reused backings stay protected until the ingestion is over, whatever its outcome.
  platform::Defer unprotect([this, &lr] { IngestUnprotectExternalBackings(lr); });
  if (Error e = IngestAttachRemote(job_id, lr); e) {
    cleanup();
    return Unexpected(e);
  }
  if (Error e = obj_provider->Sync(); e) {
    // Linked copies that no version or log record names would only take space.
    cleanup();
    return Unexpected(e);
  }

  // Carries results from prepare to apply and on to the final bookkeeping. mem is a memtable on
  // which this ingestion holds a writer reference, overlap_entry the newest queued entry that
  // meets the new tables or the excise, and ve the installed edit, set only when the version
  // update succeeded.
  struct State {
    Error err;
    MemTable* mem = nullptr;
    std::shared_ptr<FlushableEntry> overlap_entry;
    std::unordered_set<uint64_t> overlap_tables;
    bool as_flushable = false;
    bool logged = false;
    std::optional<manifest::VersionEdit> ve;
  } st;
  const std::vector<manifest::TablePtr> tables = lr.Tables();

  // Drops the writer reference on the paths that do not reach IngestApply. If it was the last one,
  // the memtable may have been waiting for it, so a flush is scheduled. It locks the DB mutex
  // itself and must not be called with it held.
  auto unref_mem = [&] {
    if (st.mem != nullptr && st.mem->WriterUnref()) {
      std::lock_guard g(mu.mutex);
      MaybeScheduleFlush();
    }
    st.mem = nullptr;
  };

  // Registers the excise, finds the unflushed entries that meet this ingestion, and chooses
  // between installing directly, queueing above them, or flushing them first.
  auto prepare = [&](SeqNum seq) {
    std::vector<base::UserKeyBounds> bounds;
    // The tables' bounds come first, so an index below tables.size() in the overlap callback names
    // a table. Higher indexes stand for the excise span or a snapshot's protected range and count
    // as an overlap without marking any table.
    for (const manifest::TablePtr& t : tables) bounds.push_back(t->UserKeyBounds());
    if (excise.Valid()) bounds.push_back(excise.UserKeyBounds());
    std::lock_guard g(mu.mutex);
    if (excise.Valid()) mu.excises.spans.push_back(&excise);
    // An older eventually-file-only snapshot over the span must become file-only before the
    // excise applies, or it would read the span without what the excise removes: the memtables
    // that keep it from being file-only, over any of its ranges, are flushed first.
    if (excise.Valid()) {
      const base::UserKeyBounds span = excise.UserKeyBounds();
      mu.snapshots.Each([&](Snapshot* s) {
        const EventuallyFileOnlySnapshot* es = s->efos_;
        // A snapshot taken after seq already sees the excise and needs no flush on its account.
        if (es == nullptr || base::Visible(seq, s->SeqNum(), base::kSeqNumMax)) return;
        for (const base::UserKeyBounds& r : es->protected_ranges_) {
          if (r.Overlaps(c->Compare, span)) {
            bounds.insert(bounds.end(), es->protected_ranges_.begin(), es->protected_ranges_.end());
            return;
          }
        }
      });
    }
    // Walks from the newest entry to the oldest, so the first overlap found is the newest one. The
    // walk continues into older entries because each may add further tables to overlap_tables.
    for (auto it = mu.mem.queue.rbegin(); it != mu.mem.queue.rend(); ++it) {
      const std::shared_ptr<FlushableEntry>& e = *it;
      e->flushable->ComputePossibleOverlaps(
          [&](size_t i) {
            if (!st.overlap_entry) st.overlap_entry = e;
            if (i < tables.size()) st.overlap_tables.insert(uint64_t(tables[i]->table_num));
            return true;
          },
          bounds);
    }
    if (!st.overlap_entry) {
      // With no overlap the tables can be installed at once, but newer writes to the same keys may
      // already be entering the mutable memtable. The reference keeps it from being flushed first,
      // which would put newer keys in a level before the older ingested ones are placed.
      st.mem = mu.mem.mutable_mem;
      st.mem->WriterRef();
      return;
    }
    bool as_flushable = fmv >= uint64_t(FormatMajorVersion::kMinSupported);
    if (as_flushable) {
      // Queueing lengthens the flushable queue by at least one entry, so it is allowed only while
      // the queue is below the length that stops writes, or while log failover raises that limit.
      as_flushable =
          int64_t(mu.mem.queue.size()) < opts.mem_table_stop_writes_threshold ||
          (mu.log.manager != nullptr && mu.log.manager->ElevateWriteStallThresholdForFailover());
    }
    if (as_flushable && opts.experimental.disable_ingest_as_flushable) {
      as_flushable = !opts.experimental.disable_ingest_as_flushable();
    }
    // Shared and external tables wait for the flush instead, as does an excise in a format that
    // log one. Without a log the queued tables would have no durable record until their
    // flush, so an acknowledged ingestion could vanish in a crash: flush first, then apply.
    if (!lr.shared_tables.empty() || !lr.external_tables.empty() || opts.disable_wal) {
      as_flushable = false;
    }
    if (excise.Valid() && fmv < uint64_t(FormatMajorVersion::kExciseBatches)) {
      as_flushable = false;
    }
    if (as_flushable) {
      st.as_flushable = true;
      st.err = HandleIngestAsFlushable(tables, seq, excise, &st.logged);
      return;
    }
    // If the overlap is in the mutable memtable, that memtable must be rotated out before it can
    // be flushed. The reference below then lands on its successor. Held on the memtable apply
    // waits for, it would block that flush and the wait would not end.
    if (st.overlap_entry == mu.mem.queue.back()) {
      if (Error e = MakeRoomForWrite(nullptr); e) {
        st.err = e;
        return;
      }
    }
    st.mem = mu.mem.mutable_mem;
    st.mem->WriterRef();
    st.overlap_entry->flush_forced = true;
    MaybeScheduleFlush();
  };

  // Finishes a direct installation. It stamps the tables, waits for overlapping writes to reach a
  // level so that the tables can be placed above them, and installs the version edit. After an
  // error or a queued ingestion it only drops whatever reference is held.
  auto apply = [&](SeqNum seq) {
    const SeqNum first = seq;
    if (test_hooks.before_ingest_apply) test_hooks.before_ingest_apply();
    if (st.err || st.as_flushable) {
      unref_mem();
      return;
    }
    if (excise.Valid()) seq++;
    if (Error e = IngestUpdateSeqNum(c->Compare, c->FormatKey, seq, lr); e) {
      st.err = e;
      unref_mem();
      return;
    }
    // Waits without the DB mutex, which the flush needs in order to finish.
    if (st.overlap_entry) st.overlap_entry->flushed.Wait();
    if (excise.Valid()) {
      // Published before the cut version is: a read that finds the span cut must also see the
      // ingested tables, while one on the older state reads it whole. Nothing else holds these
      // numbers, and every earlier one is already visible.
      const SeqNum want = first + uint64_t(lr.FileCount()) + 1;
      for (SeqNum cur = mu.versions->visible_seq_num.Load();
           cur < want && !mu.versions->visible_seq_num.CompareAndSwap(cur, want);
           cur = mu.versions->visible_seq_num.Load()) {
      }
    }
    Result<manifest::VersionEdit> ve = IngestApply(job_id, lr, st.mem, excise, args.excise_policy);
    st.mem = nullptr;  // the apply dropped the reference
    if (test_hooks.after_ingest_apply) test_hooks.after_ingest_apply();
    if (!ve) {
      st.err = ve.error();
      return;
    }
    st.ve = std::move(*ve);
  };

  // The excise uses a sequence number of its own below those of the tables, so the ingested keys
  // are newer than the removal and survive it.
  const uint32_t count = uint32_t(lr.FileCount() + (excise.Valid() ? 1 : 0));
  commit->ingest_sem()->acquire();
  commit->AllocateSeqNum(count, prepare, apply);
  commit->ingest_sem()->release();
  if (excise.Valid()) {
    // The list holds a pointer to this call's span, so it must be erased before returning. The
    // broadcast wakes threads waiting for the excise to finish, on failure as well as success.
    std::lock_guard g(mu.mutex);
    std::erase(mu.excises.spans, &excise);
    mu.excises.cond.Broadcast();
  }

  if (st.err) {
    // Once the record is logged, a restart opens the linked files by number, so they stay in place
    // even after an error.
    if (!st.logged) cleanup();
  } else {
    // The store has its own link or copy by now. Failing to remove an original wastes space but
    // does not undo the ingestion, so it is logged and not returned.
    for (const std::string& p : args.local) {
      if (Error e = opts.fs->Remove(p); e) {
        opts.logger->Errorf("ingest failed to remove original file: %s", e.Message().c_str());
      }
    }
  }

  IngestOperationStats stats;
  // An ingestion without tables, such as a plain excise, sends no table_ingested event.
  if (lr.FileCount() == 0) {
    if (st.err) return Unexpected(st.err);
    return stats;
  }
  TableIngestInfo info;
  info.job_id = job_id;
  info.err = st.err;
  info.flushable = st.as_flushable;
  info.global_seq_num = lr.Tables().front()->smallest_seq_num;
  if (st.ve) {
    for (const manifest::NewTableEntry& nt : st.ve->new_tables) {
      info.tables.push_back({TableInfoOf(*nt.meta), nt.level});
      stats.bytes += nt.meta->size;
      if (nt.level == 0) stats.approx_ingested_into_l0_bytes += nt.meta->size;
      if (st.overlap_tables.contains(uint64_t(nt.meta->table_num))) {
        stats.memtable_overlapping_files++;
      }
    }
  } else if (st.as_flushable && !st.err) {
    // Queued tables have no level until their flush, so the event gives -1. The L0 bytes are an
    // estimate that counts only the tables which met unflushed writes.
    for (const manifest::TablePtr& t : tables) {
      info.tables.push_back({TableInfoOf(*t), -1});
      stats.bytes += t->size;
      if (st.overlap_tables.contains(uint64_t(t->table_num))) {
        stats.approx_ingested_into_l0_bytes += t->size;
        stats.memtable_overlapping_files++;
      }
    }
  }
  if (opts.event_listener && opts.event_listener->table_ingested) {
    opts.event_listener->table_ingested(info);
  }
  if (st.err) return Unexpected(st.err);
  return stats;
}

// Splitting cuts an existing table into virtual ones, so the option takes effect only in a format
// that has them.
bool DBImpl::IngestSplitSuggested() const {
  return opts.experimental.ingest_split && opts.experimental.ingest_split() &&
         mu.format_vers.vers.load(std::memory_order_relaxed) >=
             uint64_t(FormatMajorVersion::kVirtualTables);
}

// Lists the compactions whose output level is known. Flushes are left out, and so are those with a
// negative output level, which write to no level. Requires the DB mutex.
std::vector<RunningCompactionBounds> DBImpl::RunningTableCompactionsLocked() const {
  std::vector<RunningCompactionBounds> running;
  for (Compaction* rc : in_progress) {
    if (rc->IsFlush()) continue;
    InProgressCompaction info = rc->Info();
    if (info.output_level >= 0) running.push_back({info.output_level, info.bounds});
  }
  return running;
}

// Chooses a level for each table and installs them all in one version edit, together with any
// excise and splits, so readers see either none or all of it. The edit is declared outside the
// callback because the update keeps a pointer to it and the metrics below read it afterwards.
Result<manifest::VersionEdit> DBImpl::IngestApply(JobID job_id, const IngestLoadResult& lr,
                                                  MemTable* mem, const base::KeyRange& excise,
                                                  ExciseBoundsPolicy policy) {
  const base::Comparer* c = opts.comparer.get();
  std::unique_lock l(mu.mutex);
  manifest::VersionEdit ve;
  Error err = mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
    // The writer reference is released only inside the version update. A flush that this sets free
    // has to wait its turn to change the version, so its newer keys are installed after the
    // ingested tables and not before them.
    if (mem != nullptr && mem->WriterUnref()) MaybeScheduleFlush();
    const manifest::Version* v = mu.versions->CurrentVersion();
    OverlapChecker checker(c, new_iters, opts.logger, v);
    const bool suggest_split = IngestSplitSuggested();
    const int base_level = BaseLevelLocked(this);
    const std::vector<RunningCompactionBounds> running = RunningTableCompactionsLocked();
    std::vector<IngestSplitFile> splits;
    bool check_inputs = false;
    IngestCuts cuts;
    const size_t num_local = lr.local_tables.size();
    const size_t num_shared = lr.shared_tables.size();
    const std::vector<manifest::TablePtr> tables = lr.Tables();
    for (size_t i = 0; i < tables.size(); i++) {
      const manifest::TablePtr& t = tables[i];
      const bool shared = i >= num_local && i < num_local + num_shared;
      const bool external = i >= num_local + num_shared;
      // A backing that first appears here is recorded by this edit.
      if (shared || (external && t->table_backing->disk_file_num ==
                                     base::DiskFileNum(uint64_t(t->table_num)))) {
        ve.created_backing_tables.push_back(t->table_backing);
      }
      int level;
      if (shared) {
        level = lr.shared_tables[i - num_local].shared.level;
        if (level < kSharedLevelsStart) {
          platform::Panicf(
              "cannot slot a shared file higher than the highest shared level: %d < %d", level,
              kSharedLevelsStart);
        }
      } else if (external && lr.external_levels_set) {
        level = lr.external_tables[i - num_local - num_shared].external.level;
      } else if (excise.Valid() && excise.Contains(c->Compare, t->Smallest()) &&
                 excise.Contains(c->Compare, t->Largest())) {
        // Below the shared levels' reach when this ingestion fills them.
        level = num_shared == 0 && !lr.external_levels_set ? manifest::kNumLevels - 1
                : base_level > kSharedLevelsStart - 1      ? 0
                                                           : kSharedLevelsStart - 1;
      } else {
        // The overlap check reads table files, so the DB mutex is released around it. The version
        // it examines must remain current meanwhile, which holds because this runs inside the
        // version update.
        l.unlock();
        Result<overlap::WithLSM> o = checker.DetermineLSMOverlap(nullptr, t->UserKeyBounds());
        l.lock();
        if (!o) return Unexpected(o.error());
        Result<TargetLevel> tl =
            IngestTargetLevel(c->Compare, *o, base_level, running, *t, suggest_split);
        if (!tl) return Unexpected(tl.error());
        level = tl->level;
        if (tl->split_file != nullptr) {
          // The level choice returns a bare pointer, exchanged here for a counted handle that
          // keeps the table alive until the split. Failing to find it would mean the version
          // changed under the update, hence the panic.
          manifest::TablePtr split = CurrentTableLocked(level, tl->split_file);
          if (!split) platform::ThrowPanic("varnel: split table is not in the current version");
          // A running compaction already has this table as input, and the split would take the
          // table away from it. The flag makes the cancelling step below look at compaction inputs
          // too.
          if (split->IsCompacting()) check_inputs = true;
          splits.push_back({t, std::move(split), level});
        }
      }
      ve.new_tables.push_back(
          {level, t, shared || external ? t->table_backing->disk_file_num : base::DiskFileNum(0)});
    }
    if (excise.Valid()) {
      // The excise and the splits add to the edit only after the ingested tables are in it, so the
      // first FileCount() entries of new_tables are the ingested ones. The level metrics below
      // depend on that.
      if (Error e = ExciseLocked(excise, policy, &ve, &cuts); e) return Unexpected(e);
    }
    if (!splits.empty()) {
      if (Error e = IngestSplitLocked(&ve, splits, &cuts); e) return Unexpected(e);
    }
    // Cuts replace tables that running compactions may be reading or writing over, so the affected
    // ones are cancelled before the edit is applied.
    if (excise.Valid() || !splits.empty()) CancelCompactionsCutLocked(excise, check_inputs, cuts);
    VersionUpdate u;
    u.ve = &ve;
    u.job_id = job_id;
    u.metrics = cuts.metrics;
    return u;
  });
  if (err) return Unexpected(err);
  varnel::Metrics& m = mu.versions->metrics;
  m.ingest.count++;
  for (size_t i = 0; i < lr.FileCount(); i++) {
    LevelMetrics& lm = m.levels[ve.new_tables[i].level];
    lm.table_bytes_ingested += ve.new_tables[i].meta->size;
    lm.tables_ingested++;
  }
  UpdateReadStateLocked(opts.debug_check);
  if (file_deletions) file_deletions->DeleteObsoleteFilesLocked(job_id);
  UpdateTableStatsLocked(ve.new_tables);
  MaybeScheduleCompaction();
  MaybeValidateSSTablesLocked(ve.new_tables);
  return ve;
}

}  // namespace varnel
