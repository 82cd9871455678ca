/*
 * Keeps one map from file number to object metadata and uses it to send each operation to a local
 * file in the store directory or to the remote code. Open fills the map from the directory listing
 * and then sets up the remote side. Creating or removing an object updates the map and either
 * raises a change counter (local) or adds to a catalog batch (remote); a later Sync makes such
 * changes durable. mu_ guards the maps, counters and batch, and directory syncs run outside it.
 */
#include "varnel/objstorage/objstorageprovider/provider.h"

#include <mutex>

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/objstorage/objstorageprovider/remote_obj_name.h"
#include "varnel/vfs/syncing_file.h"

namespace varnel::objstorage::objstorageprovider {

namespace errors = platform::errors;

const Error& ErrRemoteNotConfigured() {
  // Built once, on the first call, and shared by all callers.
  static const Error e = errors::New("remote object support not configured");
  return e;
}

Result<std::unique_ptr<ObjectProvider>> ObjectProvider::Open(Settings settings) {
  Result<std::unique_ptr<vfs::File>> dir = settings.fs->OpenDir(settings.fs_dir_name);
  if (!dir) return platform::Unexpected(dir.error());
  if (!settings.local.readahead_config) {
    settings.local.readahead_config = std::make_shared<ReadaheadConfig>();
  }
  std::unique_ptr<ObjectProvider> p(new ObjectProvider(std::move(settings)));
  // Handed over before the init steps, so that Close releases the directory when one of them
  // fails.
  p->fs_dir_ = std::move(*dir);
  if (Error err = p->VFSInit(); err) {
    (void)p->Close();
    return platform::Unexpected(err);
  }
  if (Error err = p->RemoteInit(); err) {
    (void)p->Close();
    return platform::Unexpected(err);
  }
  return p;
}

ObjectProvider::~ObjectProvider() {
  // Acts when Close was not called before; Close resets the pointer.
  if (fs_dir_) (void)fs_dir_->Close();
}

Error ObjectProvider::VFSInit() {
  std::vector<std::string> listing;
  // A listing the caller already has saves reading the directory again.
  if (settings_.fs_dir_initial_listing) {
    listing = *settings_.fs_dir_initial_listing;
  } else {
    Result<std::vector<std::string>> l = settings_.fs->List(settings_.fs_dir_name);
    if (!l) return errors::Wrap(l.error(), "varnel: could not list store directory");
    listing = std::move(*l);
  }
  std::unique_lock lock(mu_);
  for (const std::string& name : listing) {
    base::ParsedFilename f = base::ParseFilename(*settings_.fs, name);
    // Names that do not parse, and files of other types, stay out of the map.
    if (!f.ok || (f.type != FileType::kTable && f.type != FileType::kBlob)) continue;
    ObjectMetadata meta;
    meta.disk_file_num = f.num;
    meta.file_type = f.type;
    // Stored directly, not through AddMetadata: that would lock mu_ a second time, and it would
    // count files that already exist as unsynced changes.
    known_objects_[f.num] = meta;
  }
  return {};
}

Error ObjectProvider::CheckpointState(vfs::FS& fs, const std::string& dir,
                                      std::span<const DiskFileNum> file_nums) {
  std::unique_lock lock(mu_);
  for (DiskFileNum n : file_nums) {
    if (!known_objects_.contains(n)) {
      return errors::Wrapf(errors::NotExist(), "file %s unknown to the objstorage provider",
                           base::String(n).c_str());
    }
    // Counted per object, so that this protection adds to one held by a backing handle.
    protected_objects_[n]++;
  }
  // Released first, so that other calls need not wait while the catalog is written out.
  lock.unlock();
  if (!catalog_) return {};
  // The caller's file system outlives the call; the catalog only borrows it.
  return catalog_->Checkpoint(std::shared_ptr<vfs::FS>(std::shared_ptr<vfs::FS>(), &fs), dir);
}

Error ObjectProvider::Close() {
  // The directory is closed even when this fails, but the error from here is the one returned.
  Error err = SharedClose();
  if (fs_dir_) {
    Error derr = fs_dir_->Close();
    if (!err) err = derr;
    // Makes a second Close skip the directory, and lets VFSSync see that the provider is closed.
    fs_dir_.reset();
  }
  return err;
}

std::string ObjectProvider::LocalPath(FileType type, DiskFileNum num) const {
  return base::MakeFilepath(*settings_.fs, settings_.fs_dir_name, type, num);
}

Result<CreateResult> ObjectProvider::Create(base::Context*, FileType type, DiskFileNum num,
                                            const CreateOptions& opts) {
  // The strategy's levels are not consulted here: whatever is not kNone permits a shared object,
  // and the caller's preference decides. When shared creation fails, the error is returned and no
  // local file is tried.
  if (opts.prefer_shared_storage &&
      settings_.remote.create_on_shared != remote::CreateOnSharedStrategy::kNone) {
    Result<CreateResult> r =
        SharedCreate(type, num, settings_.remote.create_on_shared_locator, opts);
    if (!r) {
      return platform::Unexpected(
          errors::Wrapf(r.error(), "creating object %s", base::String(num).c_str()));
    }
    AddMetadata(r->meta);
    return r;
  }
  vfs::DiskWriteCategory category = opts.write_category.empty()
                                        ? std::string(vfs::kWriteCategoryUnspecified)
                                        : opts.write_category;
  Result<std::unique_ptr<vfs::File>> f = settings_.fs->Create(LocalPath(type, num), category);
  if (!f) {
    return platform::Unexpected(
        errors::Wrapf(f.error(), "creating object %s", base::String(num).c_str()));
  }
  vfs::SyncingFileOptions so;
  so.no_sync_on_close = settings_.no_sync_on_close;
  so.bytes_per_sync = settings_.bytes_per_sync;
  CreateResult r;
  r.writable = NewFileWritable(vfs::NewSyncingFile(std::move(*f), so));
  r.meta.disk_file_num = num;
  r.meta.file_type = type;
  // Registered before the first byte is written. The writable has no link to the provider, so
  // ending it leaves the map as it is; Remove takes the object out.
  AddMetadata(r.meta);
  return r;
}

bool ObjectProvider::IsNotExistError(const Error& err) const { return errors::IsNotExist(err); }

Result<ObjectMetadata> ObjectProvider::LinkOrCopyFromLocal(base::Context* ctx, vfs::FS& src_fs,
                                                           const std::string& src_path,
                                                           FileType dst_type, DiskFileNum dst_num,
                                                           const CreateOptions& opts) {
  bool shared = opts.prefer_shared_storage &&
                settings_.remote.create_on_shared != remote::CreateOnSharedStrategy::kNone;
  // A link needs source and target in one file system, which is judged by comparing the pointers.
  // A different file system object, or a shared target, goes through the byte copy below.
  if (!shared && &src_fs == settings_.fs.get()) {
    vfs::SyncingFileOptions so;
    so.no_sync_on_close = settings_.no_sync_on_close;
    so.bytes_per_sync = settings_.bytes_per_sync;
    // The wrapper gives a file that has to be copied the same sync settings as one made by Create.
    std::shared_ptr<vfs::FS> syncing = vfs::NewSyncingFS(settings_.fs, so);
    if (Error err = vfs::LinkOrCopy(*syncing, src_path, LocalPath(dst_type, dst_num)); err) {
      return platform::Unexpected(err);
    }
    ObjectMetadata meta;
    meta.disk_file_num = dst_num;
    meta.file_type = dst_type;
    // Here the object becomes known once its file is complete, whereas Create registers it up
    // front.
    AddMetadata(meta);
    return meta;
  }
  // Tests the same options again, so it picks shared or local storage the same way, and it
  // registers the object.
  Result<CreateResult> c = Create(ctx, dst_type, dst_num, opts);
  if (!c) return platform::Unexpected(c.error());
  Result<std::unique_ptr<vfs::File>> src = src_fs.Open(src_path, {&vfs::SequentialReadsOption()});
  if (!src) {
    c->writable->Abort();
    return platform::Unexpected(src.error());
  }
  std::vector<char> buf(64 << 10);
  Error err;
  for (;;) {
    vfs::IOResult r = (*src)->Read(buf);
    // Bytes are written before the error is looked at, since a read may return its last data
    // together with the end of file.
    if (r.n > 0) {
      if (err = c->writable->Write(std::string_view(buf.data(), r.n)); err) break;
    }
    if (r.err) {
      // The end of the file is the normal way out and leaves err empty.
      if (!errors::Is(r.err, errors::EOF_())) err = r.err;
      break;
    }
  }
  (void)(*src)->Close();
  if (err) {
    c->writable->Abort();
    return platform::Unexpected(err);
  }
  // Reached when the whole source was written. Finish or Abort is called on each path, not both.
  if (err = c->writable->Finish(); err) return platform::Unexpected(err);
  return c->meta;
}

std::vector<ObjectMetadata> ObjectProvider::List() {
  std::shared_lock lock(mu_);
  std::vector<ObjectMetadata> out;
  out.reserve(known_objects_.size());
  // Nothing is sorted here: the ascending order comes from the map's own iteration.
  for (const auto& [num, meta] : known_objects_) out.push_back(meta);
  return out;
}

Result<ObjectMetadata> ObjectProvider::Lookup(FileType type, DiskFileNum num) {
  std::shared_lock lock(mu_);
  auto it = known_objects_.find(num);
  if (it == known_objects_.end()) {
    return platform::Unexpected(
        errors::Wrapf(errors::NotExist(), "file %s (type %s) unknown to the objstorage provider",
                      base::String(num).c_str(), base::String(type).c_str()));
  }
  // Tables and blob files share one number space, so a known number of the other type is a broken
  // assumption of the caller, not a missing object.
  if (it->second.file_type != type) {
    return platform::Unexpected(errors::AssertionFailedf(
        "file %s type mismatch (known type %s, expected type %s)", base::String(num).c_str(),
        base::String(it->second.file_type).c_str(), base::String(type).c_str()));
  }
  // Returned as a copy, which stays valid once the lock is released.
  return it->second;
}

Result<std::unique_ptr<Readable>> ObjectProvider::OpenForReading(base::Context* ctx, FileType type,
                                                                 DiskFileNum num,
                                                                 const OpenOptions& opts) {
  Result<ObjectMetadata> meta = Lookup(type, num);
  if (!meta) {
    return platform::Unexpected(opts.must_exist ? base::MarkCorruptionError(meta.error())
                                                : meta.error());
  }
  if (meta->IsRemote()) {
    Result<std::unique_ptr<Readable>> r = RemoteOpenForReading(ctx, *meta, opts);
    // Unlike a missing local file, a missing remote object is marked as corruption whatever
    // must_exist says. It is marked as not existing too, so that IsNotExistError recognises it.
    if (!r && meta->remote.storage && meta->remote.storage->IsNotExistError(r.error())) {
      return platform::Unexpected(
          base::MarkCorruptionError(errors::Mark(r.error(), errors::NotExist())));
    }
    return r;
  }
  std::string path = LocalPath(type, num);
  Result<std::unique_ptr<vfs::File>> f = settings_.fs->Open(path, {&vfs::RandomReadsOption()});
  if (!f) {
    Error err = f.error();
    if (opts.must_exist && errors::IsNotExist(err)) {
      err = base::MarkCorruptionError(base::AddDetailsToNotExistError(*settings_.fs, path, err));
    }
    return platform::Unexpected(err);
  }
  // Receives the file back when no readable could be made, so that it can be closed here.
  std::unique_ptr<vfs::File> back;
  Result<std::unique_ptr<FileReadable>> r = FileReadable::New(
      std::move(*f), settings_.fs.get(), settings_.local.readahead_config, path, &back);
  if (!r) {
    if (back) (void)back->Close();
    return platform::Unexpected(r.error());
  }
  return std::unique_ptr<Readable>(std::move(*r));
}

std::string ObjectProvider::Path(const ObjectMetadata& meta) {
  if (meta.IsRemote()) return RemotePath(meta.remote.locator, RemoteObjectName(meta));
  return LocalPath(meta.file_type, meta.disk_file_num);
}

Error ObjectProvider::Remove(FileType type, DiskFileNum num) {
  Result<ObjectMetadata> meta = Lookup(type, num);
  if (!meta) return meta.error();
  Error err;
  if (meta->IsRemote()) {
    err = SharedUnref(*meta);
    // The storage has its own form of this error; the mark turns it into the one tested below.
    if (err && meta->remote.storage && meta->remote.storage->IsNotExistError(err)) {
      err = errors::Mark(err, errors::NotExist());
    }
  } else {
    base::Cleaner* cleaner = settings_.fs_cleaner ? settings_.fs_cleaner.get() : &default_cleaner_;
    err = cleaner->Clean(*settings_.fs, type, LocalPath(type, num));
  }
  // On other failures the metadata stays, so the removal can be tried again. An object already
  // gone is forgotten, yet the caller still gets the not-exist error.
  if (err && !errors::IsNotExist(err)) {
    return errors::Wrapf(err, "removing object %s", base::String(num).c_str());
  }
  RemoveMetadata(num);
  return err;
}

Result<int64_t> ObjectProvider::Size(const ObjectMetadata& meta) {
  if (meta.IsRemote()) {
    // A remote object can be measured when a storage factory is configured and its own store is
    // open.
    if (!settings_.remote.storage_factory || !meta.remote.storage) {
      return platform::Unexpected(ErrRemoteNotConfigured());
    }
    return meta.remote.storage->Size(RemoteObjectName(meta));
  }
  Result<vfs::FileInfo> info = settings_.fs->Stat(LocalPath(meta.file_type, meta.disk_file_num));
  if (!info) return platform::Unexpected(info.error());
  return info->Size();
}

Error ObjectProvider::Sync() {
  Error err = VFSSync();
  // Runs even when the local sync failed; the local error takes precedence.
  Error serr = SharedSync();
  return err ? err : serr;
}

// Syncs the store directory when local objects came or went since the last sync. The counter is
// read before syncing, so a change that arrives meanwhile is not taken as durable: with counter 5
// and synced 3, a file created during the sync raises the counter to 6, synced becomes 5, and the
// next call syncs again.
Error ObjectProvider::VFSSync() {
  uint64_t counter;
  {
    std::shared_lock lock(mu_);
    if (local_objects_change_counter_synced_ >= local_objects_change_counter_) return {};
    counter = local_objects_change_counter_;
  }
  if (!fs_dir_) return errors::Closed();
  if (Error err = fs_dir_->Sync(); err) return err;
  std::unique_lock lock(mu_);
  // A concurrent call may have stored a higher value, which must not be lowered.
  if (counter > local_objects_change_counter_synced_) {
    local_objects_change_counter_synced_ = counter;
  }
  return {};
}

void ObjectProvider::AddMetadata(const ObjectMetadata& meta) {
  std::unique_lock lock(mu_);
  AddMetadataLocked(meta);
}

// REQUIRES: mu_ is held exclusively.
void ObjectProvider::AddMetadataLocked(const ObjectMetadata& meta) {
  known_objects_[meta.disk_file_num] = meta;
  if (!meta.IsRemote()) {
    // Tells the next VFSSync that the directory has to be synced.
    local_objects_change_counter_++;
    return;
  }
  catalog_batch_.AddObject(remoteobjcat::RemoteObjectMetadata{
      .file_num = meta.disk_file_num,
      .file_type = meta.file_type,
      .creator_id = meta.remote.creator_id,
      .creator_file_num = meta.remote.creator_file_num,
      .cleanup_method = meta.remote.cleanup_method,
      .locator = meta.remote.locator,
      .custom_object_name = meta.remote.custom_object_name,
  });
  if (meta.IsExternal()) {
    // One external object may be held under several numbers, so each key keeps a list.
    external_objects_[{meta.remote.locator, meta.remote.custom_object_name}].push_back(
        meta.disk_file_num);
  }
}

void ObjectProvider::RemoveMetadata(DiskFileNum num) {
  std::unique_lock lock(mu_);
  auto it = known_objects_.find(num);
  if (it == known_objects_.end()) return;
  // Taken out before the erase, which invalidates the iterator; the fields are still needed below.
  const ObjectMetadata meta = std::move(it->second);
  known_objects_.erase(it);
  if (!meta.IsRemote()) {
    local_objects_change_counter_++;
    return;
  }
  catalog_batch_.DeleteObject(num);
  if (meta.IsExternal()) {
    auto e = external_objects_.find({meta.remote.locator, meta.remote.custom_object_name});
    if (e != external_objects_.end()) {
      std::erase(e->second, num);
      // Dropping the empty list keeps a key in the index just as long as some number refers to it.
      if (e->second.empty()) external_objects_.erase(e);
    }
  }
}

void ObjectProvider::ProtectObject(DiskFileNum num) {
  std::unique_lock lock(mu_);
  protected_objects_[num]++;
}

void ObjectProvider::UnprotectObject(DiskFileNum num) {
  std::unique_lock lock(mu_);
  auto it = protected_objects_.find(num);
  // Releasing an object that is not protected does nothing.
  if (it == protected_objects_.end()) return;
  // The last release erases the entry, so the count does not stay behind at zero.
  if (it->second < 2) {
    protected_objects_.erase(it);
  } else {
    it->second--;
  }
}

bool ObjectProvider::IsProtected(DiskFileNum num) {
  std::unique_lock lock(mu_);
  auto it = protected_objects_.find(num);
  return it != protected_objects_.end() && it->second > 0;
}

}  // namespace varnel::objstorage::objstorageprovider
