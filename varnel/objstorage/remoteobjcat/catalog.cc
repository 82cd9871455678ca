/*
 * Keeps a set of remote objects and one creator ID in memory and logs each change to a file. Open
 * finds the current file through a marker, replays its records and hands the caller a sorted copy.
 * SetCreatorID and ApplyBatch check a change, write and sync it, and only then change memory, so a
 * failed write leaves the map as it was. When no file is open or the log has grown too long, a
 * write first starts a new file with a snapshot.
 */
#include "varnel/objstorage/remoteobjcat/catalog.h"

#include <algorithm>
#include <cstring>

#include "platform/crc32c/crc32c.h"
#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::objstorage::remoteobjcat {

namespace errors = platform::errors;

namespace {

// These numbers are stored in catalog files, so a changed value makes existing files unreadable.
// The last two are valid only inside a new object, where 0 ends the list.
enum : uint64_t {
  kTagNewObject = 1,
  kTagDeletedObject = 2,
  kTagCreatorID = 3,
  kTagNewObjectLocator = 4,
  kTagNewObjectCustomName = 5,
};

const Error& ErrCorruptCatalog() {
  static const Error e =
      base::MarkCorruptionError(errors::New("varnel: corrupt remote object catalog"));
  return e;
}

void PutString(std::string* b, std::string_view s) {
  base::AppendUvarint(b, s.size());
  b->append(s);
}

// Reads one record's fields; nothing is read past its end.
class Decoder {
 public:
  explicit Decoder(std::string_view buf) : buf_(buf) {}
  bool Done() const { return buf_.empty(); }
  // Takes seven bits from each byte, lowest group first, until a byte below 0x80. Bytes AC 02 give
  // 44 + (2 << 7) = 300. On failure neither *v nor the buffer changes.
  Error Uvarint(uint64_t* v) {
    uint64_t x = 0;
    for (unsigned i = 0; i < 10; i++) {
      if (i >= buf_.size()) return ErrCorruptCatalog();
      const uint8_t b = uint8_t(buf_[i]);
      // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits.
      if (i == 9 && b > 1) return ErrCorruptCatalog();
      x |= uint64_t(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        buf_.remove_prefix(i + 1);
        *v = x;
        return {};
      }
    }
    return ErrCorruptCatalog();
  }
  Error String(std::string* s) {
    uint64_t n = 0;
    if (Error err = Uvarint(&n); err) return err;
    // Checked before the copy, so a damaged length neither reads past the record nor asks for a
    // huge string.
    if (n > buf_.size()) return ErrCorruptCatalog();
    s->assign(buf_.data(), n);
    buf_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view buf_;
};

// The file holds these numbers and not the FileType values; Decode has the reverse mapping, and
// the two must change together.
Result<uint64_t> ObjectTypeOf(FileType t) {
  switch (t) {
    case FileType::kTable:
      return 1;
    case FileType::kBlob:
      return 2;
    default:
      return platform::Unexpected(errors::Newf("unknown object type for file type %d", int(t)));
  }
}

// Whether a legacy chunk with a correct checksum starts at pos.
bool ValidChunkAt(std::string_view data, size_t pos) {
  const size_t block_end =
      std::min(data.size(), (pos / record::kBlockSize + 1) * size_t(record::kBlockSize));
  if (pos + record::kLegacyHeaderSize > block_end) return false;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(data.data() + pos);
  const size_t len = size_t(h[4]) | size_t(h[5]) << 8;
  const uint8_t type = h[6];
  if (type < uint8_t(record::ChunkPosition::kFull) ||
      type > uint8_t(record::ChunkPosition::kLast)) {
    return false;
  }
  // The length may itself be damaged, so it must fit in the block before the checksum reads that
  // many bytes.
  if (pos + record::kLegacyHeaderSize + len > block_end) return false;
  // The checksum covers the type byte and the payload, hence 1 + len. The stored form is that CRC
  // rotated right by 15 bits plus a constant, so the same steps come before the comparison.
  uint32_t c = platform::crc32c::Value(h + 6, 1 + len);
  c = ((c >> 15) | (c << 17)) + 0xa282ead8u;
  uint32_t want;
  std::memcpy(&want, h, 4);  // little-endian machine
  return c == want;
}

// Whether the log holds damage that a valid chunk follows. Catalog files only grow by appends,
// each record synced, so such damage lies in synced data: it is corruption, never a torn tail.
bool DamageBeforeValidChunk(std::string_view data) {
  // Steps over valid chunks until the first position that is not one; whether a valid chunk
  // follows that position decides the result. Empty or undamaged data gives false.
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t block_end = (pos / record::kBlockSize + 1) * size_t(record::kBlockSize);
    if (block_end - pos < size_t(record::kLegacyHeaderSize)) {
      pos = block_end;
      continue;
    }
    if (ValidChunkAt(data, pos)) {
      const uint8_t* h = reinterpret_cast<const uint8_t*>(data.data() + pos);
      pos += record::kLegacyHeaderSize + (size_t(h[4]) | size_t(h[5]) << 8);
      continue;
    }
    // Damage at pos: look behind it in its block, then at the start of every later block (where
    // the writer always begins a chunk).
    for (size_t q = pos + 1; q < std::min(block_end, data.size()); q++) {
      if (ValidChunkAt(data, q)) return true;
    }
    for (size_t q = block_end; q < data.size(); q += record::kBlockSize) {
      if (ValidChunkAt(data, q)) return true;
    }
    return false;
  }
  return false;
}

// Feeds a string to the record reader without copying it, so the string must outlive the reader.
// At the end Read returns 0 with no error.
class StringInput final : public record::Input {
 public:
  explicit StringInput(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), s_.size());
    if (n > 0) std::memcpy(p.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace

std::string MakeCatalogFilename(uint64_t iter) {
  return errors::Format("%s-%06llu", std::string(Catalog::kCatalogFilenameBase).c_str(),
                        (unsigned long long)iter);
}

Error VersionEdit::Encode(std::string* out) const {
  out->reserve(out->size() + new_objects.size() * 100 + deleted_objects.size() * 20 + 20);
  for (const RemoteObjectMetadata& m : new_objects) {
    Result<uint64_t> t = ObjectTypeOf(m.file_type);
    if (!t) return t.error();
    base::AppendUvarint(out, kTagNewObject);
    base::AppendUvarint(out, uint64_t(m.file_num));
    base::AppendUvarint(out, *t);
    base::AppendUvarint(out, uint64_t(m.creator_id));
    base::AppendUvarint(out, uint64_t(m.creator_file_num));
    base::AppendUvarint(out, uint64_t(m.cleanup_method));
    if (!m.locator.empty()) {
      base::AppendUvarint(out, kTagNewObjectLocator);
      PutString(out, m.locator);
    }
    if (!m.custom_object_name.empty()) {
      base::AppendUvarint(out, kTagNewObjectCustomName);
      PutString(out, m.custom_object_name);
    }
    // Written even when no sub-field came before it, since Decode reads sub-fields until it meets
    // 0.
    base::AppendUvarint(out, 0);
  }
  for (DiskFileNum n : deleted_objects) {
    base::AppendUvarint(out, kTagDeletedObject);
    base::AppendUvarint(out, uint64_t(n));
  }
  // An unset ID is left out so that replaying the record keeps the ID set by an earlier one.
  if (IsSet(creator_id)) {
    base::AppendUvarint(out, kTagCreatorID);
    base::AppendUvarint(out, uint64_t(creator_id));
  }
  return {};
}

// Appends as it goes, so after an error the edit may hold part of the record; LoadFromCatalogFile
// decodes each record into a fresh edit and applies it only on success.
Error VersionEdit::Decode(std::string_view rec) {
  Decoder d(rec);
  while (!d.Done()) {
    uint64_t tag = 0, v = 0;
    if (Error err = d.Uvarint(&tag); err) return err;
    switch (tag) {
      case kTagNewObject: {
        RemoteObjectMetadata m;
        uint64_t type = 0, creator = 0, creator_num = 0, cleanup = 0;
        for (uint64_t* f : {&v, &type, &creator, &creator_num, &cleanup}) {
          if (Error err = d.Uvarint(f); err) return err;
        }
        m.file_num = DiskFileNum{v};
        if (type == 1) {
          m.file_type = FileType::kTable;
        } else if (type == 2) {
          m.file_type = FileType::kBlob;
        } else {
          return base::MarkCorruptionError(
              errors::Newf("unknown object type %llu", (unsigned long long)type));
        }
        m.creator_id = CreatorID{creator};
        m.creator_file_num = DiskFileNum{creator_num};
        // A method that does not exist would make the object undeletable or deleted wrongly.
        if (cleanup > uint64_t(SharedCleanupMethod::kNone)) {
          return base::CorruptionErrorf("unknown cleanup method %llu", (unsigned long long)cleanup);
        }
        m.cleanup_method = SharedCleanupMethod(cleanup);
        for (;;) {
          uint64_t sub = 0;
          if (Error err = d.Uvarint(&sub); err) return err;
          if (sub == 0) break;
          Error err;
          if (sub == kTagNewObjectLocator) {
            err = d.String(&m.locator);
          } else if (sub == kTagNewObjectCustomName) {
            err = d.String(&m.custom_object_name);
          } else {
            return base::CorruptionErrorf("unknown newObject tag %llu", (unsigned long long)sub);
          }
          if (err) return err;
        }
        new_objects.push_back(std::move(m));
        break;
      }
      case kTagDeletedObject:
        if (Error err = d.Uvarint(&v); err) return err;
        deleted_objects.push_back(DiskFileNum{v});
        break;
      case kTagCreatorID:
        if (Error err = d.Uvarint(&v); err) return err;
        creator_id = CreatorID{v};
        break;
      default:
        return base::CorruptionErrorf("unknown tag %llu", (unsigned long long)tag);
    }
  }
  return {};
}

Batch Batch::Copy() const {
  Batch b;
  b.edit_.new_objects = edit_.new_objects;
  b.edit_.deleted_objects = edit_.deleted_objects;
  return b;
}

void Batch::Append(const Batch& other) {
  edit_.new_objects.insert(edit_.new_objects.end(), other.edit_.new_objects.begin(),
                           other.edit_.new_objects.end());
  edit_.deleted_objects.insert(edit_.deleted_objects.end(), other.edit_.deleted_objects.begin(),
                               other.edit_.deleted_objects.end());
}

// The catalog file as the record writer's output; owns the file.
class Catalog::FileOutput final : public record::Output {
 public:
  explicit FileOutput(std::unique_ptr<vfs::File> f) : f_(std::move(f)) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    vfs::IOResult r =
        f_->Write(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    if (r.err) return platform::Unexpected(r.err);
    return r.n;
  }
  Error Sync() { return f_->Sync(); }
  Error Close() { return f_->Close(); }

 private:
  std::unique_ptr<vfs::File> f_;
};

Result<std::unique_ptr<Catalog>> Catalog::Open(std::shared_ptr<vfs::FS> fs, std::string dirname,
                                               CatalogContents* contents) {
  std::unique_ptr<Catalog> c(new Catalog(fs, std::move(dirname)));
  Result<atomicfs::LocatedMarker> m =
      atomicfs::LocateMarker(fs, c->dirname_, std::string(kMarkerName));
  if (!m) return platform::Unexpected(m.error());
  c->marker_ = std::move(m->marker);
  c->catalog_filename_ = m->value;
  // An empty marker value means that there is no catalog yet: nothing is loaded or removed, and
  // the caller gets an empty one.
  if (!c->catalog_filename_.empty()) {
    Error err = c->LoadFromCatalogFile(c->catalog_filename_);
    // Runs only after a successful load, so an open that fails to read the catalog removes
    // nothing.
    if (!err) err = c->marker_->RemoveObsolete();
    if (err) {
      (void)c->marker_->Close();
      c->marker_.reset();
      return platform::Unexpected(err);
    }
  }
  contents->creator_id = c->creator_id_;
  contents->objects.clear();
  for (const auto& [num, meta] : c->objects_) contents->objects.push_back(meta);
  std::sort(contents->objects.begin(), contents->objects.end(),
            [](const auto& a, const auto& b) { return a.file_num < b.file_num; });
  return c;
}

Catalog::Catalog(std::shared_ptr<vfs::FS> fs, std::string dirname)
    : fs_(std::move(fs)), dirname_(std::move(dirname)) {}

Catalog::~Catalog() {
  if (catalog_file_) (void)catalog_file_->Close();
}

// Replays one file into creator_id_ and objects_. Called from Open before the catalog is shared,
// which is why ApplyLocked runs here without mu_.
Error Catalog::LoadFromCatalogFile(const std::string& filename) {
  const std::string path = fs_->PathJoin({dirname_, filename});
  auto could_not_open = [&](const Error& cause) {
    return errors::Wrapf(cause, "varnel: could not open remote object catalog file %s for DB %s",
                         platform::text::Quote(filename).c_str(),
                         platform::text::Quote(dirname_).c_str());
  };
  Result<std::unique_ptr<vfs::File>> f = fs_->Open(path, {});
  if (!f) return could_not_open(f.error());
  // Catalog files are small: read the whole file, bounded by its size.
  std::string data;
  Error read_err;
  if (Result<vfs::FileInfo> st = (*f)->Stat(); !st) {
    read_err = st.error();
  } else {
    data.resize(size_t(st->Size()));
    vfs::IOResult r = (*f)->ReadAt(data, 0);
    if (r.err && !errors::Is(r.err, errors::EOF_())) read_err = r.err;
    data.resize(r.n);
  }
  (void)(*f)->Close();
  auto loading = [&](const Error& cause) {
    return errors::Wrapf(cause, "varnel: error when loading remote object catalog file %s",
                         platform::text::Quote(filename).c_str());
  };
  if (read_err) return loading(read_err);

  StringInput in(data);
  record::Reader reader(&in, 0);
  for (;;) {
    Result<record::SingleReader> r = reader.Next();
    std::string rec;
    Error err = r ? r->ReadAll(&rec) : r.error();
    // End of file from Next is the normal end of the log. The same error from ReadAll came inside
    // a record and is treated as damage below.
    if (errors::Is(err, errors::EOF_()) && !r) break;
    if (err) {
      if (errors::Is(err, record::ErrZeroedChunk()) || errors::Is(err, record::ErrInvalidChunk()) ||
          errors::Is(err, record::ErrUnexpectedEOF()) || errors::Is(err, errors::EOF_())) {
        // A torn tail ends the log; damage that valid chunks follow does not.
        if (DamageBeforeValidChunk(data)) return loading(base::MarkCorruptionError(err));
        break;
      }
      return loading(err);
    }
    VersionEdit e;
    // A record that arrives whole but does not decode fails the open, even when it is the last
    // one.
    if (Error derr = e.Decode(rec); derr) return loading(derr);
    ApplyLocked(e);
  }
  return {};
}

// Additions come before deletions, so a batch that adds 30 and deletes 30 ends without it; the
// other order would keep it. The caller holds mu_ or has the catalog to itself.
void Catalog::ApplyLocked(const VersionEdit& e) {
  if (IsSet(e.creator_id)) creator_id_ = e.creator_id;
  for (const RemoteObjectMetadata& m : e.new_objects) objects_[uint64_t(m.file_num)] = m;
  for (DiskFileNum n : e.deleted_objects) objects_.erase(uint64_t(n));
}

Error Catalog::SetCreatorID(CreatorID id) {
  if (!IsSet(id)) return errors::AssertionFailedf("attempt to unset CreatorID");
  std::lock_guard l(mu_);
  if (IsSet(creator_id_)) {
    if (id == creator_id_) return {};
    return errors::AssertionFailedf("attempt to change CreatorID from %s to %s",
                                    String(creator_id_).c_str(), String(id).c_str());
  }
  VersionEdit e;
  e.creator_id = id;
  if (Error err = WriteToCatalogFileLocked(e); err) {
    return errors::Wrap(err, "varnel: could not write to remote object catalog");
  }
  creator_id_ = id;
  return {};
}

// The checks, the write and the change in memory share one hold of mu_, so no other batch can make
// the checks stale before the edit is logged.
Error Catalog::ApplyBatch(const Batch& b) {
  std::lock_guard l(mu_);
  const VersionEdit& e = b.edit();
  std::unordered_map<uint64_t, bool> added;
  for (const RemoteObjectMetadata& m : e.new_objects) {
    if (objects_.contains(uint64_t(m.file_num)) ||
        !added.emplace(uint64_t(m.file_num), true).second) {
      return errors::AssertionFailedf("adding existing object %s",
                                      base::String(m.file_num).c_str());
    }
  }
  for (DiskFileNum n : e.deleted_objects) {
    // An object added by this same batch may be deleted by it. Deleting one number twice also
    // passes, and the second erase does nothing.
    if (!objects_.contains(uint64_t(n)) && !added.contains(uint64_t(n))) {
      return errors::AssertionFailedf("deleting non-existent object %s", base::String(n).c_str());
    }
  }
  if (Error err = WriteToCatalogFileLocked(e); err) {
    return errors::Wrap(err, "varnel: could not write to remote object catalog");
  }
  ApplyLocked(e);
  return {};
}

// Writes one edit, first starting a new file if needed. objects_ does not hold the edit yet, so a
// snapshot taken here leaves it out and the edit follows as its own record.
Error Catalog::WriteToCatalogFileLocked(const VersionEdit& e) {
  // Counted before the check, so the edit about to be written helps decide the rotation. A creator
  // ID alone counts as 0.
  rotation_helper_.AddRecord(int64_t(e.new_objects.size() + e.deleted_objects.size()));
  const int64_t snapshot_size = int64_t(objects_.size());
  // With no file open a new one is started, so a file from an earlier open is never appended to.
  // Otherwise both the 1 MiB size and the helper's count must call for it.
  const bool rotate = !catalog_file_ || (catalog_rec_writer_->Size() >= (1 << 20) &&
                                         rotation_helper_.ShouldRotate(snapshot_size));
  if (rotate) {
    if (catalog_file_) {
      if (Error err = CloseCatalogFileLocked(); err) return err;
    }
    if (Error err = CreateNewCatalogFileLocked(); err) return err;
    rotation_helper_.Rotate(snapshot_size);
  }
  std::string buf;
  if (Error err = e.Encode(&buf); err) return err;
  Result<int64_t> w = catalog_rec_writer_->WriteRecord(buf);
  Error err = w ? catalog_rec_writer_->Flush() : w.error();
  if (!err) err = catalog_file_->Sync();
  if (err) {
    // The writer's error sticks, and the file may hold part of the edit: the next write starts
    // a new file from the catalog in memory, which the failed edit never reached.
    (void)CloseCatalogFileLocked();
  }
  return err;
}

// Closes both even if the first fails. The writer holds a plain pointer to the file object, so it
// is destroyed first. Both members end up empty whatever the result, so the next write starts a
// new file.
Error Catalog::CloseCatalogFileLocked() {
  Error err = catalog_rec_writer_->Close();
  Error ferr = catalog_file_->Close();
  catalog_rec_writer_.reset();
  catalog_file_.reset();
  return err ? err : ferr;
}

// The order guards against a crash: snapshot synced, then marker moved, then old file removed.
// Moving the marker earlier could name an incomplete file; removing the old file earlier could
// leave the marker naming none.
Error Catalog::CreateNewCatalogFileLocked() {
  if (catalog_file_) return errors::AssertionFailedf("catalogFile already open");
  const std::string filename = MakeCatalogFilename(marker_->NextIter());
  const std::string path = fs_->PathJoin({dirname_, filename});
  Result<std::unique_ptr<vfs::File>> f = fs_->Create(path, "varnel-manifest");
  if (!f) return f.error();
  auto out = std::make_unique<FileOutput>(std::move(*f));
  auto w = std::make_unique<record::Writer>(out.get());

  VersionEdit snapshot;
  snapshot.creator_id = creator_id_;
  for (const auto& [num, meta] : objects_) snapshot.new_objects.push_back(meta);
  std::string buf;
  Error err = snapshot.Encode(&buf);
  if (!err) {
    Result<int64_t> r = w->WriteRecord(buf);
    if (!r) err = r.error();
  }
  if (!err) err = w->Flush();
  if (!err) err = out->Sync();
  if (!err) {
    if (Error merr = marker_->Move(filename); merr) err = errors::Wrap(merr, "moving marker");
  }
  if (err) {
    (void)w->Close();
    (void)out->Close();
    (void)fs_->Remove(path);
    return err;
  }
  // The marker no longer names the old file, so a failed removal costs only space and its error is
  // dropped.
  if (!catalog_filename_.empty()) {
    (void)fs_->Remove(fs_->PathJoin({dirname_, catalog_filename_}));
  }
  // Moving the unique_ptr leaves the FileOutput at the same address, so the pointer inside the
  // writer stays valid.
  catalog_file_ = std::move(out);
  catalog_rec_writer_ = std::move(w);
  catalog_filename_ = filename;
  return {};
}

// Holds mu_ for the whole copy so that no edit is appended and no rotation removes the file
// meanwhile. With no catalog file yet there is nothing to copy, and dir gets no marker.
Error Catalog::Checkpoint(std::shared_ptr<vfs::FS> fs, const std::string& dir) {
  std::lock_guard l(mu_);
  if (catalog_filename_.empty()) return {};
  Error err = vfs::CopyAcrossFS(*fs_, fs_->PathJoin({dirname_, catalog_filename_}), *fs,
                                fs->PathJoin({dir, catalog_filename_}));
  if (err) return err;
  Result<atomicfs::LocatedMarker> m = atomicfs::LocateMarker(fs, dir, std::string(kMarkerName));
  if (!m) return m.error();
  err = m->marker->Move(catalog_filename_);
  Error cerr = m->marker->Close();
  return err ? err : cerr;
}

// Takes no lock. Both members are reset, so a second call does nothing and succeeds. If both
// closes fail, the marker's error leads and the file's goes along as secondary.
Error Catalog::Close() {
  Error err;
  if (marker_) {
    err = marker_->Close();
    marker_.reset();
  }
  if (catalog_file_) {
    Error ferr = CloseCatalogFileLocked();
    if (err && ferr) {
      err = errors::WithSecondary(err, ferr);
    } else if (ferr) {
      err = ferr;
    }
  }
  return err;
}

}  // namespace varnel::objstorage::remoteobjcat
