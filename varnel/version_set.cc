/*
 * Holds the store's current set of tables and blob files in memory and logs each change to it in
 * the MANIFEST. Create starts a log from a snapshot, Load replays one into a single version, and
 * UpdateVersionLocked logs an edit and then installs the version it leads to. Writers take turns
 * through LogLock, since the mutex is released during file writes. Files that leave the latest
 * version wait in zombie sets until the last version using them is released, and then move to the
 * obsolete lists.
 */
#include "varnel/version_set.h"

#include <algorithm>
#include <mutex>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/errors.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/manifest/bulk_version_edit.h"

namespace varnel {

namespace errors = platform::errors;
using base::DiskFileNum;
using base::FileType;
using manifest::BulkVersionEdit;
using manifest::Version;
using manifest::VersionEdit;

namespace {

constexpr const char* kManifestMarker = "manifest";
constexpr const char* kManifestWriteCategory = "varnel-manifest";
// Below this format major version the MANIFEST may not record table backings.
constexpr uint64_t kFormatVirtualBackings = 16;

// Tables over all levels, the measure of snapshot size that the rotation decision is given.
int64_t TableCount(const Version& v) {
  int64_t n = 0;
  for (const auto& l : v.levels) n += l.Len();
  return n;
}

// Whether a whole legacy chunk that begins a record (full or first) starts anywhere after
// `after` in data. Behind damage chunk starts are unknown, so every position is tried; the
// CRC makes a chance match negligible.
bool RecordStartFollows(const std::string& data, size_t after) {
  // Starting one past `after` keeps the damaged record from being found as its own successor.
  for (size_t p = after + 1; p + record::kLegacyHeaderSize <= data.size(); p++) {
    size_t block_end = (p / record::kBlockSize + 1) * record::kBlockSize;
    // A chunk lies within one block, so a header that would cross the block's end cannot be real.
    if (p + record::kLegacyHeaderSize > block_end) continue;
    auto* b = reinterpret_cast<const uint8_t*>(data.data()) + p;
    uint8_t type = b[6];
    // Full and first chunks begin a record. Middle and last chunks do not count, as they may
    // belong to the damaged record itself.
    if (type != record::kLegacyFullChunk && type != record::kLegacyFullChunk + 1) continue;
    // The header is little-endian: checksum in bytes 0 to 3, payload length in 4 and 5, type in 6.
    size_t len = size_t(b[4]) | size_t(b[5]) << 8;
    size_t end = p + record::kLegacyHeaderSize + len;
    if (end > block_end || end > data.size()) continue;
    uint32_t crc =
        uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // The checksum covers the type byte and the payload, hence len + 1 bytes from offset 6.
    if (record::MaskedCRC(std::span(b + 6, len + 1)) == crc) return true;
  }
  return false;
}

Result<std::string> ReadWhole(vfs::File* f) {
  Result<vfs::FileInfo> st = f->Stat();
  if (!st) return platform::Unexpected(st.error());
  std::string data(size_t(st->Size()), '\0');
  if (data.empty()) return data;
  vfs::IOResult r = f->ReadAt(std::span(data.data(), data.size()), 0);
  // End of file is no failure here: the data is cut to the bytes that were read.
  if (r.err && !errors::Is(r.err, errors::EOF_())) return platform::Unexpected(r.err);
  data.resize(r.n);
  return data;
}

// The checks of one edit that replay makes besides folding it: an edit that fails them is never
// written, since the store could not open again after it.
Error CheckComparer(const VersionEdit& ve, const base::Comparer& cmp) {
  // An edit may leave the name empty, which passes; only a name that is present has to match.
  if (!ve.comparer_name.empty() && ve.comparer_name != cmp.Name) {
    return errors::Newf("comparer name from file %s != comparer name from Options %s",
                        platform::text::Quote(ve.comparer_name).c_str(),
                        platform::text::Quote(cmp.Name).c_str());
  }
  return {};
}

// Stored metadata is checked before anything divides by it or trusts its order.
Error CheckNewBlobFiles(const VersionEdit& ve) {
  for (const manifest::BlobFileMetadata& b : ve.new_blob_files) {
    if (b.physical->value_size == 0) {
      return base::CorruptionErrorf("blob file %s has a value size of 0",
                                    base::String(b.file_id).c_str());
    }
  }
  return {};
}

// REQUIRES: every new table has its backing (at replay: after the fold).
Error CheckNewTables(const VersionEdit& ve, const base::Comparer& cmp) {
  for (const manifest::NewTableEntry& nt : ve.new_tables) {
    if (Error e = nt.meta->Validate(cmp.Compare, cmp.FormatKey); e) return e;
  }
  return {};
}

}  // namespace

Result<CurrentManifest> FindCurrentManifest(std::shared_ptr<vfs::FS> fs, const std::string& dirname,
                                            const std::vector<std::string>& listing) {
  Result<atomicfs::LocatedMarker> m =
      atomicfs::LocateMarkerInListing(fs, dirname, kManifestMarker, listing);
  if (!m) return platform::Unexpected(m.error());
  CurrentManifest out;
  out.marker = std::move(m->marker);
  // An empty marker value means there is no MANIFEST yet. The marker is still handed back, with
  // found left false, so that the caller can pass it on for a first one.
  if (m->value.empty()) return out;
  base::ParsedFilename p = base::ParseFilename(*fs, m->value);
  if (!p.ok) {
    return platform::Unexpected(base::CorruptionErrorf("varnel: MANIFEST name %s is malformed",
                                                       platform::text::Quote(m->value).c_str()));
  }
  out.manifest_num = p.num;
  out.found = true;
  return out;
}

VersionSet::~VersionSet() {
  // Versions still linked (readers gone) drop their files here without deleting anything.
  if (mu_ == nullptr) return;
  // A null mutex means Init never ran, and then no versions are linked. Otherwise the list is
  // changed only under the lock.
  std::lock_guard g(*mu_);
  while (!versions_.Empty()) {
    Version* v = versions_.Back();
    // The callback would put files on this object's obsolete lists while it is being destroyed, so
    // it is removed first.
    v->deleted = nullptr;
    versions_.Remove(v);
    delete v;
  }
}

void VersionSet::Init(std::string dirname, objstorage::Provider* provider, VersionSetOptions opts,
                      std::unique_ptr<atomicfs::Marker> marker, std::function<uint64_t()> fmv,
                      platform::sync::Mutex* mu) {
  opts.EnsureDefaults();
  dirname_ = std::move(dirname);
  provider_ = provider;
  opts_ = std::move(opts);
  // Read from opts_ after the defaults are filled in and the options moved, as the parameter is no
  // longer usable.
  fs_ = opts_.fs;
  cmp_ = opts_.comparer;
  mu_ = mu;
  versions_.Init(mu);
  manifest_marker_ = std::move(marker);
  format_major_version_ = std::move(fmv);
  l0_organizer_ = std::make_unique<manifest::L0Organizer>(*cmp_, opts_.flush_split_bytes);
  // Numbering starts at 1, which leaves 0 free to mean that no file number is set.
  next_file_num_.store(1, std::memory_order_relaxed);
}

bool VersionSet::IsLocalTable(DiskFileNum n) {
  // Without a provider every file counts as local.
  return provider_ == nullptr || objstorage::IsLocalTable(*provider_, n);
}
bool VersionSet::IsLocalBlob(DiskFileNum n) {
  return provider_ == nullptr || objstorage::IsLocalBlobFile(*provider_, n);
}

void VersionSet::ReportManifestCreated(JobID job_id, DiskFileNum num, const Error& err) {
  if (opts_.event_listener == nullptr || !opts_.event_listener->manifest_created) return;
  ManifestCreateInfo info;
  info.job_id = job_id;
  info.path = base::MakeFilepath(*fs_, dirname_, FileType::kManifest, num);
  info.file_num = num;
  info.err = err;
  opts_.event_listener->manifest_created(info);
}

Error VersionSet::Create(JobID job_id, std::string dirname, objstorage::Provider* provider,
                         VersionSetOptions opts, std::unique_ptr<atomicfs::Marker> marker,
                         std::function<uint64_t()> format_major_version,
                         manifest::BlobRewriteHeuristic heuristic, platform::sync::Mutex* mu) {
  Init(std::move(dirname), provider, std::move(opts), std::move(marker),
       std::move(format_major_version), mu);
  blob_files_.Init(nullptr, std::move(heuristic));
  {
    // Append changes the version list and so needs the mutex; the file work below runs without it.
    std::lock_guard g(*mu_);
    Append(manifest::NewInitialVersion(cmp_));
  }
  // Taken before the snapshot is built, so the next file number recorded there is already past the
  // MANIFEST's own.
  manifest_file_num_ = GetNextDiskFileNum();
  Error err = CreateManifest(versions_.Back(), manifest_file_num_, min_unflushed_log_num_,
                             next_file_num(), {});
  if (!err) {
    // The order matters: the marker may name the new MANIFEST only once its contents are flushed
    // and synced. Moved earlier, a crash could leave the store pointing at an incomplete file.
    if (Error e = manifest_->Flush(); e)
      opts_.logger->Fatalf("MANIFEST flush failed: %s", e.Message().c_str());
    if (Error e = manifest_file_->Sync(); e)
      opts_.logger->Fatalf("MANIFEST sync failed: %s", e.Message().c_str());
    std::string name = base::MakeFilename(FileType::kManifest, manifest_file_num_);
    if (Error e = manifest_marker_->Move(name); e) {
      opts_.logger->Fatalf("MANIFEST set current failed: %s", e.Message().c_str());
    }
  }
  // Reported for success and for a failed creation alike, with err telling them apart.
  ReportManifestCreated(job_id, manifest_file_num_, err);
  return err;
}

Error VersionSet::Load(std::string dirname, objstorage::Provider* provider, VersionSetOptions opts,
                       DiskFileNum manifest_num, std::unique_ptr<atomicfs::Marker> marker,
                       std::function<uint64_t()> format_major_version,
                       manifest::BlobRewriteHeuristic heuristic, platform::sync::Mutex* mu) {
  Init(std::move(dirname), provider, std::move(opts), std::move(marker),
       std::move(format_major_version), mu);
  manifest_file_num_ = manifest_num;
  BulkVersionEdit bve;
  bve.all_added_tables.emplace();

  std::string base_name = base::MakeFilename(FileType::kManifest, manifest_num);
  std::string path = base::MakeFilepath(*fs_, dirname_, FileType::kManifest, manifest_num);
  auto quoted = [](const std::string& s) { return platform::text::Quote(s); };
  Result<std::unique_ptr<vfs::File>> f = fs_->Open(path, {&vfs::SequentialReadsOption()});
  if (!f) {
    return errors::Wrapf(f.error(), "varnel: could not open manifest file %s for DB %s",
                         quoted(base_name).c_str(), quoted(dirname_).c_str());
  }
  std::unique_ptr<vfs::File> file = std::move(*f);
  // Declared after file, so it runs before the file is destroyed, on each way out of this
  // function.
  platform::Defer close_file([f = file.get()] { (void)f->Close(); });
  // Until the first update rotates it, the loaded file is the live MANIFEST: a checkpoint
  // copies this much of it.
  if (Result<vfs::FileInfo> st = file->Stat(); st) loaded_manifest_size_ = st->Size();

  base::SeqNum seq = log_seq_num.Load();
  {
    wal::FileInput in(file.get());
    record::Reader r(&in, 0);
    for (;;) {
      // Taken before reading, so that damage is reported and searched from where the bad record
      // starts.
      int64_t record_start = r.Offset();
      std::string rec;
      Error err;
      Result<record::SingleReader> sr = r.Next();
      if (!sr) {
        err = sr.error();
      } else {
        err = sr->ReadAll(&rec);
      }
      if (err) {
        if (errors::Is(err, errors::EOF_())) break;
        // Other errors, such as a failed read, say nothing about where the log ends, so they stop
        // the load.
        if (!record::IsInvalidRecord(err)) {
          return errors::Wrapf(err, "varnel: error when loading manifest file %s",
                               quoted(base_name).c_str());
        }
        // A torn final record is where the last write stopped. Damage with valid records
        // behind it is not: ending there would drop committed edits and let the obsolete-file
        // scan delete the tables they added.
        Result<std::string> data = ReadWhole(file.get());
        if (!data) {
          return errors::Wrapf(data.error(), "varnel: error when loading manifest file %s",
                               quoted(base_name).c_str());
        }
        size_t start = size_t(record_start);
        // Too few bytes left in a block for a header are padding, and the record really starts in
        // the next block. With 5 bytes left, for instance, the search must begin from there.
        if (record::kBlockSize - start % record::kBlockSize < size_t(record::kLegacyHeaderSize)) {
          start = (start / record::kBlockSize + 1) * record::kBlockSize;
        }
        if (RecordStartFollows(*data, start)) {
          return base::MarkCorruptionError(errors::Wrapf(
              err,
              "varnel: manifest file %s for DB %s is damaged at offset %lld before later records",
              quoted(base_name).c_str(), quoted(dirname_).c_str(), (long long)record_start));
        }
        // Nothing valid follows, so replay keeps the edits read so far and drops the torn one.
        break;
      }
      VersionEdit ve;
      if (Error e = ve.Decode(rec); e) {
        // A record that decodes as invalid ends the replay just as a torn one does; other decode
        // errors fail the load.
        if (record::IsInvalidRecord(e)) break;
        return e;
      }
      if (Error e = CheckComparer(ve, *cmp_); e) {
        return errors::Wrapf(e, "varnel: manifest file %s for DB %s", quoted(base_name).c_str(),
                             quoted(dirname_).c_str());
      }
      if (Error e = CheckNewBlobFiles(ve); e) {
        return errors::Wrapf(e, "varnel: manifest file %s", quoted(base_name).c_str());
      }
      // Edits are folded into one bulk edit and applied once at the end, instead of building a
      // version for each.
      if (Error e = bve.Accumulate(ve); e) return e;
      // After the fold, which gives virtual tables their backings.
      if (Error e = CheckNewTables(ve, *cmp_); e) {
        return errors::Wrapf(e, "varnel: manifest file %s", quoted(base_name).c_str());
      }
      // Zero in these fields means that the edit does not set them, so the value from an earlier
      // edit stands.
      if (uint64_t(ve.min_unflushed_log_num) != 0)
        min_unflushed_log_num_ = ve.min_unflushed_log_num;
      if (ve.next_file_num != 0) next_file_num_.store(ve.next_file_num, std::memory_order_relaxed);
      // The edit stores the last number used, so the next is one higher, but at least 10: a stored
      // 41 gives 42 and a stored 3 gives 10.
      if (ve.last_seq_num != 0) seq = std::max<base::SeqNum>(ve.last_seq_num + 1, 10);
    }
  }
  log_seq_num.Store(seq);

  // Both values are still as Init left them, so no edit has set either one; an empty file ends up
  // here.
  if (uint64_t(min_unflushed_log_num_) == 0 && next_file_num() <= 1) {
    return base::CorruptionErrorf("varnel: malformed manifest file %s for DB %s",
                                  quoted(base_name).c_str(), quoted(dirname_).c_str());
  }
  // New files must be numbered above the oldest unflushed log: log 12 with a next number of 9
  // raises it to 13.
  if (uint64_t(min_unflushed_log_num_) >= next_file_num()) {
    next_file_num_.store(uint64_t(min_unflushed_log_num_) + 1, std::memory_order_relaxed);
  }
  // The edit after a rotation records the next number from before the new MANIFEST took its
  // own; the first update after this load rotates and must not take the live file's number.
  MarkFileNumUsed(manifest_num);

  // Backings go in before the tables, because a virtual table is registered against its backing.
  for (const auto& [n, b] : bve.added_file_backing) virtual_backings_.AddAndRef(b);
  for (const auto& level : bve.added_tables) {
    for (const auto& [n, t] : level) {
      if (t->is_virtual) virtual_backings_.AddTable(*t);
    }
  }
  // The fold covers the whole history, so its base is an empty version.
  auto empty = manifest::NewInitialVersion(cmp_);
  Result<std::unique_ptr<Version>> v = bve.Apply(*empty, opts_.read_compaction_rate);
  if (!v) return v.error();
  std::vector<manifest::TablePtr> added_l0;
  for (const auto& [n, t] : bve.added_tables[0]) added_l0.push_back(t);
  Result<manifest::L0PreparedUpdate> l0 =
      l0_organizer_->PrepareUpdate(added_l0, bve.deleted_tables[0].size(), (*v)->levels[0]);
  if (!l0) return l0.error();
  l0_organizer_->PerformUpdate(std::move(*l0), v->get());
  // No compaction can be running yet, so the list of those in progress is empty.
  l0_organizer_->InitCompactingFileInfo({});
  blob_files_.Init(&bve, std::move(heuristic));
  // Replay worked on state not yet shared through the version list; the lock is needed from here.
  std::lock_guard g(*mu_);
  Append(std::move(*v));
  return {};
}

// Makes v the current version. The mutex must be held, since this can release the old version and
// file its obsolete files.
void VersionSet::Append(std::unique_ptr<Version> v) {
  // The list takes the first reference itself, so an earlier one would mean that the version is
  // already in use.
  if (v->Refs() != 0) platform::ThrowPanic("varnel: version should be unreferenced");
  Version* p = v.release();
  // The parked plan and the old picker point into the version that stops being current.
  picked_compaction_cache.Invalidate();
  picker_.reset();
  // If no reader holds the old version, this drops its last reference and its callback runs at
  // once. Its files must therefore be in the zombie sets before Append is called.
  if (!versions_.Empty()) versions_.Back()->UnrefLocked();
  // Uses the locked variant because the mutex is already held when the list's reference is
  // dropped; AddObsolete would lock it a second time.
  p->deleted = [this](manifest::ObsoleteFiles o) { AddObsoleteLocked(o); };
  p->Ref();
  versions_.PushBack(p);
  // Until EnablePicker has stored its options, versions are installed without a picker.
  if (picker_opts_)
    BuildPicker(in_progress_ ? in_progress_() : std::vector<InProgressCompaction>{});
}

void VersionSet::EnablePicker(PickerOptions opts,
                              std::function<std::vector<InProgressCompaction>()> in_progress) {
  picker_opts_ = std::move(opts);
  in_progress_ = std::move(in_progress);
  // Builds for the version that is already current, so Create or Load must have run. Later
  // versions get theirs from Append.
  BuildPicker({});
}

void VersionSet::BuildPicker(const std::vector<InProgressCompaction>& in_progress) {
  // The picker gets pointers to this object's live state rather than copies, so it must not
  // outlive the set.
  LatestVersionState latest;
  latest.l0_organizer = l0_organizer_.get();
  latest.virtual_backings = &virtual_backings_;
  latest.blob_files = &blob_files_;
  picker_ = std::make_unique<CompactionPickerByScore>(*picker_opts_, versions_.Back(), latest,
                                                      in_progress);
  // Refreshed with every picker, so the published value follows the current version.
  cur_compaction_concurrency.store(picker_->GetCompactionConcurrency(), std::memory_order_relaxed);
}

// Takes the writer role, with the mutex held. The role is separate from the mutex so that it can
// be kept while the mutex is released for file writes. The wait is a loop because another writer
// may take the role before this one wakes.
void VersionSet::LogLock() {
  while (writing_) writer_cond_.Wait(*mu_);
  writing_ = true;
}

void VersionSet::LogUnlock() {
  if (!writing_) opts_.logger->Fatalf("MANIFEST not locked for writing");
  writing_ = false;
  // Waking one waiter is enough, as only one can take the role.
  writer_cond_.Signal();
}

void VersionSet::MarkFileNumUsed(DiskFileNum n) {
  uint64_t want = uint64_t(n) + 1;
  uint64_t cur = next_file_num_.load(std::memory_order_relaxed);
  // Only ever raises the counter: marking 7 turns 5 into 8 and leaves 12 alone. A failed exchange
  // reloads cur, so a concurrent increase is seen before the next try.
  while (cur < want && !next_file_num_.compare_exchange_weak(cur, want)) {
  }
}

void VersionSet::CloseManifest() {
  // The record writer goes first, because it writes through a pointer to the file.
  if (manifest_) (void)manifest_->Close();
  if (manifest_file_) (void)manifest_file_->Close();
  manifest_.reset();
  manifest_file_.reset();
}

// Writes the state of cur as the first record of a new MANIFEST and makes that file the one being
// written. The record is neither flushed nor synced here, and the marker is not moved: both are
// left to the caller.
Error VersionSet::CreateManifest(
    const Version* cur, DiskFileNum num, DiskFileNum min_unflushed, uint64_t next_file_num,
    const std::vector<std::shared_ptr<manifest::TableBacking>>& backings) {
  std::string path = base::MakeFilepath(*fs_, dirname_, FileType::kManifest, num);
  Result<std::unique_ptr<vfs::File>> f = fs_->Create(path, kManifestWriteCategory);
  if (!f) return f.error();
  auto file = std::make_unique<wal::FileOutput>(std::move(*f));
  auto w = std::make_unique<record::Writer>(file.get());
  // Removes the partial file. The members are replaced only at the end, so after a failure the
  // previous MANIFEST is still open.
  auto fail = [&](const Error& err) {
    (void)w->Close();
    (void)file->Close();
    (void)fs_->Remove(path);
    return err;
  };

  // One edit holding the full state, so that replay of the new file needs none of the older ones.
  VersionEdit snap;
  snap.comparer_name = cmp_->Name;
  snap.min_unflushed_log_num = min_unflushed;
  snap.next_file_num = next_file_num;
  snap.created_backing_tables = backings;
  snap.new_blob_files = blob_files_.Metadatas();
  for (int level = 0; level < manifest::kNumLevels; level++) {
    cur->levels[level].tree().All([&](const manifest::TablePtr& t) {
      snap.new_tables.push_back({level, t, DiskFileNum(0)});
      return true;
    });
  }
  std::string rec;
  if (Error err = snap.Encode(&rec); err) return fail(err);
  if (Result<int64_t> r = w->WriteRecord(rec); !r) return fail(r.error());

  // The old log is closed only once the new one has taken its snapshot.
  CloseManifest();
  manifest_file_ = std::move(file);
  manifest_ = std::move(w);
  return {};
}

// Logs the edit and prepares the version it leads to, without installing it. Runs without the
// mutex, so it relies on the writer role to keep cur and the blob file set from changing under it.
Result<VersionSet::Written> VersionSet::WriteEdit(
    const Version* cur, VersionEdit* ve, JobID job_id, bool rotate, DiskFileNum new_num,
    const std::vector<std::shared_ptr<manifest::TableBacking>>& backings) {
  auto fail = [](const Error& err, const char* what) {
    return platform::Unexpected(errors::Wrap(err, what));
  };
  // Checked before any write, so an edit the format does not allow leaves no trace in the log.
  if (format_major_version_ && format_major_version_() < kFormatVirtualBackings &&
      !ve->created_backing_tables.empty()) {
    return platform::Unexpected(errors::AssertionFailedf(
        "MANIFEST cannot contain virtual sstable records due to format major version"));
  }
  if (rotate) {
    // The snapshot describes cur, without the edit; the edit follows as the next record. Replaying
    // both gives the new version.
    if (Error err = CreateManifest(cur, new_num, min_unflushed_log_num_, next_file_num(), backings);
        err) {
      ReportManifestCreated(job_id, new_num, err);
      return fail(err, "MANIFEST create failed");
    }
  }
  // Comes after the snapshot, which must list the blob files from before this edit, or replay
  // would meet the same change twice. It comes before the fold and the encoding because it may
  // alter the edit.
  if (Error err = blob_files_.ApplyAndUpdateVersionEdit(ve); err) {
    return fail(err, "MANIFEST blob files apply and update failed");
  }
  BulkVersionEdit bve;
  if (Error err = bve.Accumulate(*ve); err) return fail(err, "MANIFEST accumulate failed");
  // The version is built before the edit is written, so an edit that cannot be applied is not
  // logged.
  Result<std::unique_ptr<Version>> v = bve.Apply(*cur, opts_.read_compaction_rate);
  if (!v) return fail(v.error(), "MANIFEST apply failed");
  std::vector<manifest::TablePtr> added_l0;
  size_t deleted_l0 = 0;
  for (const auto& nt : ve->new_tables) {
    if (nt.level == 0) added_l0.push_back(nt.meta);
  }
  // The comparison adds 1 for each table deleted from L0 and 0 for the rest.
  for (const auto& [entry, t] : ve->deleted_tables) deleted_l0 += entry.level == 0;
  Result<manifest::L0PreparedUpdate> l0 =
      l0_organizer_->PrepareUpdate(added_l0, deleted_l0, (*v)->levels[0]);
  if (!l0) return fail(l0.error(), "MANIFEST apply failed");

  std::string rec;
  if (Error err = ve->Encode(&rec); err) return fail(err, "MANIFEST write failed");
  Result<record::SingleWriter> sw = manifest_->Next();
  if (!sw) return fail(sw.error(), "MANIFEST next record write failed");
  if (Result<size_t> r = sw->Write(rec); !r) return fail(r.error(), "MANIFEST write failed");
  // Flush hands the record to the file and Sync makes it durable. The marker follows last, so the
  // new MANIFEST becomes current only with both snapshot and edit on disk.
  if (Error err = manifest_->Flush(); err) return fail(err, "MANIFEST flush failed");
  if (Error err = manifest_file_->Sync(); err) return fail(err, "MANIFEST sync failed");
  if (rotate) {
    if (Error err = manifest_marker_->Move(base::MakeFilename(FileType::kManifest, new_num)); err) {
      return fail(err, "MANIFEST set current failed");
    }
    ReportManifestCreated(job_id, new_num, Error());
  }
  return Written{std::move(*v), std::move(*l0)};
}

// The caller holds the mutex and has it again on return, but it is released in between while the
// edit is written. Other state it guards may have changed by then.
Error VersionSet::UpdateVersionLocked(const std::function<Result<VersionUpdate>()>& update) {
  mu_->AssertHeld();
  // Waiting for the role can release the mutex, so update runs only afterwards and builds its edit
  // on the version that is then current.
  LogLock();
  // Gives the role back on every way out, errors and exceptions included, if it is still held.
  platform::Defer unlock([this] {
    if (writing_) LogUnlockAndInvalidatePickedCompactionCache();
  });

  Result<VersionUpdate> u = update();
  if (!u) return u.error();
  // A null edit means there is nothing to change: no record is written and the version stays.
  if (u->ve == nullptr) return {};
  VersionEdit* ve = u->ve;
  if (!writing_) opts_.logger->Fatalf("MANIFEST not locked for writing");
  // Refused before anything changes or is written: the next open would refuse it.
  for (Error err :
       {CheckComparer(*ve, *cmp_), CheckNewBlobFiles(*ve), CheckNewTables(*ve, *cmp_)}) {
    if (err) return errors::Wrap(err, "varnel: version edit refused");
  }
  // The log number may not go back and must already have been handed out. With a current value of
  // 5 and a next file number of 9, an edit may carry 5 to 8, while 4 or 9 panics. Zero leaves it
  // unchanged.
  if (uint64_t(ve->min_unflushed_log_num) != 0 &&
      (ve->min_unflushed_log_num < min_unflushed_log_num_ ||
       uint64_t(ve->min_unflushed_log_num) >= next_file_num())) {
    platform::Panicf("varnel: inconsistent versionEdit minUnflushedLogNum %llu",
                     (unsigned long long)ve->min_unflushed_log_num);
  }
  ve->next_file_num = next_file_num();
  base::SeqNum seq = log_seq_num.Load();
  if (seq == 0)
    opts_.logger->Fatalf("logSeqNum must be a positive integer: %llu", (unsigned long long)seq);
  // The counter holds the next number to assign, so the last one used is one less; Load adds the 1
  // back. The check for zero keeps this from wrapping around.
  ve->last_seq_num = seq - 1;

  rotation_helper_.AddRecord(int64_t(ve->deleted_tables.size() + ve->new_tables.size()));
  int64_t tables_now = TableCount(*versions_.Back());
  // After Load no MANIFEST is open for writing, so the first update always starts a new one.
  bool rotate = u->force_manifest_rotation || !manifest_;
  if (!rotate) {
    rotate = ShouldRotateManifest(manifest_->Size(), opts_.max_manifest_file_size, rotation_helper_,
                                  tables_now);
  }
  DiskFileNum new_num{0};
  int64_t prev_manifest_size = 0;
  std::vector<std::shared_ptr<manifest::TableBacking>> backings;
  if (rotate) {
    new_num = GetNextDiskFileNum();
    // Read now, since the old writer is closed when the new MANIFEST is created.
    prev_manifest_size = manifest_ ? manifest_->Size() : 0;
    // Collected before the edit's own backings are added below, because the snapshot must show the
    // state before the edit.
    backings = virtual_backings_.Backings();
  }

  // Backings that leave the latest version, and the virtual backings for the edit.
  std::vector<ObjectInfo> zombie_backings;
  std::vector<std::shared_ptr<manifest::TableBacking>> removed_virtual;
  {
    // Files that stay in use although a table over them is deleted. A table moved from level 3 to
    // level 4 appears as both deleted and new, and a physical table turned into virtual ones lives
    // on as their backing; neither may become a zombie.
    std::unordered_set<uint64_t> in_use;
    for (const manifest::NewTableEntry& nt : ve->new_tables) {
      if (!nt.meta->is_virtual) in_use.insert(uint64_t(nt.meta->table_backing->disk_file_num));
    }
    for (const auto& b : ve->created_backing_tables) in_use.insert(uint64_t(b->disk_file_num));
    for (const auto& [entry, t] : ve->deleted_tables) {
      // Virtual tables share their backing, so deleting one does not show that the file is free.
      // The count in virtual_backings_ decides that below.
      if (t->is_virtual) continue;
      const auto& b = t->table_backing;
      if (!in_use.contains(uint64_t(b->disk_file_num))) {
        zombie_backings.push_back({{b->disk_file_num, b->size}, IsLocalTable(b->disk_file_num)});
      }
    }
    // New backings come first, so that the tables added next find them. Deleted tables follow, and
    // only then can the unused backings be told.
    for (const auto& b : ve->created_backing_tables) virtual_backings_.AddAndRef(b);
    for (const manifest::NewTableEntry& nt : ve->new_tables) {
      if (nt.meta->is_virtual) virtual_backings_.AddTable(*nt.meta);
    }
    for (const auto& [entry, t] : ve->deleted_tables) {
      if (t->is_virtual) virtual_backings_.RemoveTable(*t);
    }
    // The list is worked out here from what is unused after the edit; entries already in it are
    // discarded.
    ve->removed_backing_tables.clear();
    for (const auto& b : virtual_backings_.Unused()) {
      ve->removed_backing_tables.push_back(b->disk_file_num);
      zombie_backings.push_back({{b->disk_file_num, b->size}, IsLocalTable(b->disk_file_num)});
      // The reference is kept until the edit is logged, so the file cannot become obsolete before
      // then.
      removed_virtual.push_back(b);
      virtual_backings_.Remove(b->disk_file_num);
    }
  }

  // Only the holder of the writer role appends versions, so cur stays current meanwhile.
  const Version* cur = versions_.Back();
  Result<Written> v;
  mu_->unlock();
  try {
    v = WriteEdit(cur, ve, u->job_id, rotate, new_num, backings);
  } catch (...) {
    // The mutex is taken back before the exception leaves, because the deferred unlock and the
    // caller both expect it to be held.
    mu_->lock();
    throw;
  }
  mu_->lock();
  if (!v) {
    // The backings have already changed in memory and the log may hold part of the record, so a
    // failure here is fatal and not something to retry.
    opts_.logger->Fatalf("%s", v.error().Message().c_str());
    return v.error();
  }

  if (rotate) rotation_helper_.Rotate(tables_now);
  // Must come before Append, which may build a picker that reads the organizer.
  l0_organizer_->PerformUpdate(std::move(v->l0_update), v->version.get());
  l0_organizer_->InitCompactingFileInfo(u->in_progress_l0_compactions
                                            ? u->in_progress_l0_compactions()
                                            : std::vector<manifest::L0Compaction>{});
  // Zombies are entered before the references below are dropped and before Append, as either can
  // make a file obsolete, and AddObsoleteLocked then takes it out of these sets.
  for (const ObjectInfo& z : zombie_backings) zombie_tables_.Add(z);
  for (const auto& [entry, physical] : ve->deleted_blob_files) {
    uint64_t size = physical ? physical->size : 0;
    zombie_blobs_.Add({{entry.file_num, size}, IsLocalBlob(entry.file_num)});
  }
  for (const auto& b : removed_virtual) {
    // Zero means that no version still uses the backing, so it is obsolete now. Otherwise it
    // follows when the last such version is released.
    if (b->Unref() == 0) {
      manifest::ObsoleteFiles o;
      o.table_backings.push_back(b);
      AddObsoleteLocked(o);
    }
  }
  Append(std::move(v->version));
  for (int i = 0; i < manifest::kNumLevels; i++) {
    // Levels without metrics for this job are null and skipped.
    if (u->metrics[size_t(i)]) metrics.levels[size_t(i)].Add(*u->metrics[size_t(i)]);
  }
  if (uint64_t(ve->min_unflushed_log_num) != 0) min_unflushed_log_num_ = ve->min_unflushed_log_num;
  // The replaced MANIFEST becomes obsolete only now, when the marker already names the new one.
  if (rotate) {
    if (uint64_t(manifest_file_num_) != 0) {
      ObsoleteFile f;
      f.file_type = FileType::kManifest;
      f.fs = fs_;
      f.path = base::MakeFilepath(*fs_, dirname_, FileType::kManifest, manifest_file_num_);
      f.file_num = manifest_file_num_;
      f.file_size = uint64_t(prev_manifest_size);
      f.is_local = true;
      obsolete_.manifests.push_back(std::move(f));
    }
    manifest_file_num_ = new_num;
  }
  return {};
}

void VersionSet::IncrementCompactions(CompactionKind kind, int extra_levels, uint64_t bytes_written,
                                      const Error& err) {
  mu_->AssertHeld();
  // Flushes have a counter of their own and leave the compaction counts alone, whatever err says.
  if (kind == CompactionKind::kFlush || kind == CompactionKind::kIngestedFlushable) {
    metrics.flush.count++;
    return;
  }
  auto& c = metrics.compact;
  c.count++;
  if (err) {
    // A cancelled compaction is counted apart from failed ones, together with the bytes it had
    // written. Both still count in the total and under their kind.
    if (platform::errors::Is(err, ErrCancelledCompaction())) {
      c.cancelled_count++;
      c.cancelled_bytes += int64_t(bytes_written);
    } else {
      c.failed_count++;
    }
  }
  switch (kind) {
    case CompactionKind::kDefault:
      c.default_count++;
      break;
    case CompactionKind::kMove:
      c.move_count++;
      break;
    case CompactionKind::kCopy:
      c.copy_count++;
      break;
    case CompactionKind::kDeleteOnly:
      c.delete_only_count++;
      break;
    case CompactionKind::kElisionOnly:
      c.elision_only_count++;
      break;
    case CompactionKind::kRead:
      c.read_count++;
      break;
    case CompactionKind::kTombstoneDensity:
      c.tombstone_density_count++;
      break;
    case CompactionKind::kRewrite:
      c.rewrite_count++;
      break;
    case CompactionKind::kBlobFileRewrite:
      c.blob_file_rewrite_count++;
      break;
    default:
      break;
  }
  // Counted besides the kind, so one compaction can appear in both.
  if (extra_levels > 0) c.multi_level_count++;
}

// Moves files from the zombie sets to the obsolete lists. Each must have been added as a zombie
// before, since its size and locality come from that entry. The mutex must be held.
void VersionSet::AddObsoleteLocked(const manifest::ObsoleteFiles& files) {
  if (files.Count() == 0) return;
  std::vector<ObsoleteFile> tables, blobs;
  for (const auto& b : files.table_backings) {
    tables.push_back(
        zombie_tables_.Extract(b->disk_file_num).AsObsoleteFile(fs_, FileType::kTable, dirname_));
  }
  for (const auto& b : files.blob_files) {
    blobs.push_back(
        zombie_blobs_.Extract(b->file_num).AsObsoleteFile(fs_, FileType::kBlob, dirname_));
  }
  obsolete_.tables = MergeObsoleteFiles(std::move(obsolete_.tables), std::move(tables));
  obsolete_.blobs = MergeObsoleteFiles(std::move(obsolete_.blobs), std::move(blobs));
}

// For callers that do not hold the mutex; those that do must use the locked variant.
void VersionSet::AddObsolete(const manifest::ObsoleteFiles& files) {
  std::lock_guard g(*mu_);
  AddObsoleteLocked(files);
}

void VersionSet::AddLiveFileNums(std::unordered_set<DiskFileNum>& live) const {
  const Version* root = versions_.Root();
  // The list is circular around a root that is not a version itself, so the walk ends on getting
  // back to it. Older versions count as well, since readers may still use their files.
  for (const Version* v = root->Next(); v != root; v = v->Next()) {
    for (const auto& l : v->levels) {
      l.All([&](manifest::TableMetadata* t) {
        // The number of the backing, not of the table, names the file on disk; virtual tables can
        // share one.
        live.insert(t->table_backing->disk_file_num);
        return true;
      });
    }
    v->blob_files.All([&](const manifest::BlobFileMetadata& b) {
      live.insert(b.physical->file_num);
      return true;
    });
  }
  // Adds virtual backings whether or not a table in a listed version uses them.
  for (DiskFileNum n : virtual_backings_.DiskFileNums()) live.insert(n);
}

// Closes everything even after an error and returns the first one. The writer goes before its
// file, as closing it may still write. The members are then reset, so a second call finds nothing
// left to close.
Error VersionSet::Close() {
  Error err;
  if (manifest_) err = manifest_->Close();
  if (manifest_file_) {
    Error e = manifest_file_->Close();
    if (!err) err = e;
  }
  manifest_.reset();
  manifest_file_.reset();
  if (manifest_marker_) {
    Error e = manifest_marker_->Close();
    if (!err) err = e;
    manifest_marker_.reset();
  }
  return err;
}

}  // namespace varnel
