#include "varnel/objstorage/objstorageprovider/provider.h"

#include <mutex>

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/vfs/syncing_file.h"

namespace varnel::objstorage::objstorageprovider {

namespace errors = platform::errors;

const Error& ErrRemoteNotConfigured() {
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
  p->fs_dir_ = std::move(*dir);
  if (Error err = p->VFSInit(); err) {
    (void)p->Close();
    return platform::Unexpected(err);
  }
  // Remote objects come to life only with a storage factory; none is configured here, so
  // nothing further is opened.
  return p;
}

ObjectProvider::~ObjectProvider() {
  if (fs_dir_) (void)fs_dir_->Close();
}

Error ObjectProvider::VFSInit() {
  std::vector<std::string> listing;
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
    if (!f.ok || (f.type != FileType::kTable && f.type != FileType::kBlob)) continue;
    ObjectMetadata meta;
    meta.disk_file_num = f.num;
    meta.file_type = f.type;
    known_objects_[f.num] = meta;
  }
  return {};
}

Result<std::vector<ObjectMetadata>> ObjectProvider::AttachRemoteObjects(
    const std::vector<RemoteObjectToAttach>&) {
  return platform::Unexpected(ErrRemoteNotConfigured());
}

Error ObjectProvider::CheckpointState(vfs::FS&, const std::string&,
                                      std::span<const DiskFileNum> file_nums) {
  std::unique_lock lock(mu_);
  for (DiskFileNum n : file_nums) {
    if (!known_objects_.contains(n)) {
      return errors::Wrapf(errors::NotExist(), "file %s unknown to the objstorage provider",
                           base::String(n).c_str());
    }
    protected_objects_[n]++;
  }
  return {};
}

Error ObjectProvider::Close() {
  Error err;
  if (fs_dir_) {
    err = fs_dir_->Close();
    fs_dir_.reset();
  }
  return err;
}

std::string ObjectProvider::LocalPath(FileType type, DiskFileNum num) const {
  return base::MakeFilepath(*settings_.fs, settings_.fs_dir_name, type, num);
}

Result<CreateResult> ObjectProvider::Create(base::Context*, FileType type, DiskFileNum num,
                                            const CreateOptions& opts) {
  if (opts.prefer_shared_storage &&
      settings_.remote.create_on_shared != remote::CreateOnSharedStrategy::kNone) {
    return platform::Unexpected(
        errors::Wrapf(ErrRemoteNotConfigured(), "creating object %s", base::String(num).c_str()));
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
  AddMetadata(r.meta);
  return r;
}

Result<objstorage::RemoteObjectBacking> ObjectProvider::CreateExternalObjectBacking(
    const remote::Locator&, const std::string&) {
  return platform::Unexpected(ErrRemoteNotConfigured());
}

std::vector<DiskFileNum> ObjectProvider::GetExternalObjects(const remote::Locator&,
                                                            const std::string&) {
  return {};
}

bool ObjectProvider::IsNotExistError(const Error& err) const { return errors::IsNotExist(err); }

// Without a creator ID of its own every shared object would be foreign; none can be known here.
bool ObjectProvider::IsSharedForeign(const ObjectMetadata& meta) { return meta.IsShared(); }

Result<ObjectMetadata> ObjectProvider::LinkOrCopyFromLocal(base::Context* ctx, vfs::FS& src_fs,
                                                           const std::string& src_path,
                                                           FileType dst_type, DiskFileNum dst_num,
                                                           const CreateOptions& opts) {
  bool shared = opts.prefer_shared_storage &&
                settings_.remote.create_on_shared != remote::CreateOnSharedStrategy::kNone;
  if (!shared && &src_fs == settings_.fs.get()) {
    vfs::SyncingFileOptions so;
    so.no_sync_on_close = settings_.no_sync_on_close;
    so.bytes_per_sync = settings_.bytes_per_sync;
    std::shared_ptr<vfs::FS> syncing = vfs::NewSyncingFS(settings_.fs, so);
    if (Error err = vfs::LinkOrCopy(*syncing, src_path, LocalPath(dst_type, dst_num)); err) {
      return platform::Unexpected(err);
    }
    ObjectMetadata meta;
    meta.disk_file_num = dst_num;
    meta.file_type = dst_type;
    AddMetadata(meta);
    return meta;
  }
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
    if (r.n > 0) {
      if (err = c->writable->Write(std::string_view(buf.data(), r.n)); err) break;
    }
    if (r.err) {
      if (!errors::Is(r.err, errors::EOF_())) err = r.err;
      break;
    }
  }
  (void)(*src)->Close();
  if (err) {
    c->writable->Abort();
    return platform::Unexpected(err);
  }
  if (err = c->writable->Finish(); err) return platform::Unexpected(err);
  return c->meta;
}

std::vector<ObjectMetadata> ObjectProvider::List() {
  std::shared_lock lock(mu_);
  std::vector<ObjectMetadata> out;
  out.reserve(known_objects_.size());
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
  if (it->second.file_type != type) {
    return platform::Unexpected(errors::AssertionFailedf(
        "file %s type mismatch (known type %s, expected type %s)", base::String(num).c_str(),
        base::String(it->second.file_type).c_str(), base::String(type).c_str()));
  }
  return it->second;
}

Result<std::unique_ptr<Readable>> ObjectProvider::OpenForReading(base::Context*, FileType type,
                                                                 DiskFileNum num,
                                                                 const OpenOptions& opts) {
  Result<ObjectMetadata> meta = Lookup(type, num);
  if (!meta) {
    return platform::Unexpected(opts.must_exist ? base::MarkCorruptionError(meta.error())
                                                : meta.error());
  }
  if (meta->IsRemote()) return platform::Unexpected(ErrRemoteNotConfigured());
  std::string path = LocalPath(type, num);
  Result<std::unique_ptr<vfs::File>> f = settings_.fs->Open(path, {&vfs::RandomReadsOption()});
  if (!f) {
    Error err = f.error();
    if (opts.must_exist && errors::IsNotExist(err)) {
      err = base::MarkCorruptionError(base::AddDetailsToNotExistError(*settings_.fs, path, err));
    }
    return platform::Unexpected(err);
  }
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
  if (meta.IsRemote()) {
    return meta.remote.locator + ":" +
           (meta.IsExternal() ? meta.remote.custom_object_name
                              : base::MakeFilename(meta.file_type, meta.disk_file_num));
  }
  return LocalPath(meta.file_type, meta.disk_file_num);
}

Result<std::unique_ptr<RemoteObjectBackingHandle>> ObjectProvider::RemoteObjectBacking(
    const ObjectMetadata&) {
  return platform::Unexpected(ErrRemoteNotConfigured());
}

Error ObjectProvider::Remove(FileType type, DiskFileNum num) {
  Result<ObjectMetadata> meta = Lookup(type, num);
  if (!meta) return meta.error();
  if (meta->IsRemote()) return ErrRemoteNotConfigured();
  base::Cleaner* cleaner = settings_.fs_cleaner ? settings_.fs_cleaner.get() : &default_cleaner_;
  Error err = cleaner->Clean(*settings_.fs, type, LocalPath(type, num));
  if (err && !errors::IsNotExist(err)) {
    return errors::Wrapf(err, "removing object %s", base::String(num).c_str());
  }
  RemoveMetadata(num);
  return err;
}

Error ObjectProvider::SetCreatorID(CreatorID) { return ErrRemoteNotConfigured(); }

Result<int64_t> ObjectProvider::Size(const ObjectMetadata& meta) {
  if (meta.IsRemote()) return platform::Unexpected(ErrRemoteNotConfigured());
  Result<vfs::FileInfo> info = settings_.fs->Stat(LocalPath(meta.file_type, meta.disk_file_num));
  if (!info) return platform::Unexpected(info.error());
  return info->Size();
}

Error ObjectProvider::Sync() { return VFSSync(); }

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
  if (counter > local_objects_change_counter_synced_) {
    local_objects_change_counter_synced_ = counter;
  }
  return {};
}

void ObjectProvider::AddMetadata(const ObjectMetadata& meta) {
  std::unique_lock lock(mu_);
  known_objects_[meta.disk_file_num] = meta;
  if (!meta.IsRemote()) local_objects_change_counter_++;
}

void ObjectProvider::RemoveMetadata(DiskFileNum num) {
  std::unique_lock lock(mu_);
  auto it = known_objects_.find(num);
  if (it == known_objects_.end()) return;
  bool local = !it->second.IsRemote();
  known_objects_.erase(it);
  if (local) local_objects_change_counter_++;
}

void ObjectProvider::ProtectObject(DiskFileNum num) {
  std::unique_lock lock(mu_);
  protected_objects_[num]++;
}

void ObjectProvider::UnprotectObject(DiskFileNum num) {
  std::unique_lock lock(mu_);
  auto it = protected_objects_.find(num);
  if (it == protected_objects_.end()) return;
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
