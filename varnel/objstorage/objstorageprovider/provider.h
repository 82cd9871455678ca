// The object provider: the one Provider of a store, over its directory. It keeps the set of the
// store's tables and blob files in memory, creates, opens and removes them, and makes their
// creation and removal durable with directory syncs.
//
// Remote objects exist only with a remote storage factory, which this system never configures;
// without one every remote operation answers "remote object support not configured". With one,
// the provider keeps a catalog of its remote objects in the store directory (written by Sync),
// creates shared objects when asked and configured to, and keeps one reference marker beside
// every shared object it uses with reference tracking: an object goes when the last store's
// marker goes. External objects are never deleted.
//
// Thread-safety: every operation may be called from any thread. The lock is never held across a
// local file-system call; catalog syncs are serialised by a mutex taken before the lock, and run
// outside it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "varnel/internal/base/cleaner.h"
#include "varnel/internal/base/logger.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/objstorage/objstorageprovider/readahead.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/objstorage/remoteobjcat/catalog.h"
#include "varnel/objstorage/sharedcache/shared_cache.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage::objstorageprovider {

// "remote object support not configured"
const Error& ErrRemoteNotConfigured();
// "remote object support not available: remote creator ID not yet set"
const Error& ErrCreatorIDNotSet();

struct Settings {
  base::Logger* logger = nullptr;
  std::shared_ptr<vfs::FS> fs;
  std::string fs_dir_name;
  // The listing already read by the opener; listed afresh when absent.
  std::optional<std::vector<std::string>> fs_dir_initial_listing;
  // nullptr: the file is deleted.
  std::shared_ptr<base::Cleaner> fs_cleaner;
  bool no_sync_on_close = false;
  int64_t bytes_per_sync = 512 << 10;
  struct {
    // A fresh default (both modes 2) when absent.
    std::shared_ptr<ReadaheadConfig> readahead_config;
  } local;
  struct {
    std::shared_ptr<remote::StorageFactory> storage_factory;
    remote::CreateOnSharedStrategy create_on_shared = remote::CreateOnSharedStrategy::kNone;
    remote::Locator create_on_shared_locator;
    int64_t cache_size_bytes = 0;
    int64_t cache_block_size = 0;
    int64_t sharding_block_size = 0;
    int64_t cache_shard_count = 0;
  } remote;
};

class ObjectProvider final : public Provider {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ObjectProvider>> Open(Settings settings);
  ~ObjectProvider() override;
  ObjectProvider(const ObjectProvider&) = delete;
  ObjectProvider& operator=(const ObjectProvider&) = delete;

  Result<std::vector<ObjectMetadata>> AttachRemoteObjects(
      const std::vector<RemoteObjectToAttach>& objs) override;
  Error CheckpointState(vfs::FS& fs, const std::string& dir,
                        std::span<const DiskFileNum> file_nums) override;
  Error Close() override;
  Result<CreateResult> Create(base::Context* ctx, FileType type, DiskFileNum num,
                              const CreateOptions& opts) override;
  Result<objstorage::RemoteObjectBacking> CreateExternalObjectBacking(
      const remote::Locator& locator, const std::string& object_name) override;
  std::vector<DiskFileNum> GetExternalObjects(const remote::Locator& locator,
                                              const std::string& object_name) override;
  bool IsNotExistError(const Error& err) const override;
  bool IsSharedForeign(const ObjectMetadata& meta) override;
  Result<ObjectMetadata> LinkOrCopyFromLocal(base::Context* ctx, vfs::FS& src_fs,
                                             const std::string& src_path, FileType dst_type,
                                             DiskFileNum dst_num,
                                             const CreateOptions& opts) override;
  std::vector<ObjectMetadata> List() override;
  Result<ObjectMetadata> Lookup(FileType type, DiskFileNum num) override;
  SharedCacheMetrics Metrics() override;
  Result<std::unique_ptr<Readable>> OpenForReading(base::Context* ctx, FileType type,
                                                   DiskFileNum num,
                                                   const OpenOptions& opts) override;
  std::string Path(const ObjectMetadata& meta) override;
  Result<std::unique_ptr<RemoteObjectBackingHandle>> RemoteObjectBacking(
      const ObjectMetadata& meta) override;
  Error Remove(FileType type, DiskFileNum num) override;
  Error SetCreatorID(CreatorID id) override;
  Result<int64_t> Size(const ObjectMetadata& meta) override;
  Error Sync() override;

  // Protection from remote deletion; counted.
  void ProtectObject(DiskFileNum num);
  void UnprotectObject(DiskFileNum num);
  bool IsProtected(DiskFileNum num);

  const std::shared_ptr<ReadaheadConfig>& readahead_config() const {
    return settings_.local.readahead_config;
  }

 private:
  explicit ObjectProvider(Settings settings) : settings_(std::move(settings)) {}

  class SharedWritable;
  class BackingHandle;

  void AddMetadata(const ObjectMetadata& meta);
  void AddMetadataLocked(const ObjectMetadata& meta);
  void RemoveMetadata(DiskFileNum num);
  std::string LocalPath(FileType type, DiskFileNum num) const;

  Error VFSInit();
  Error VFSSync();

  // The remote side; each is a no-op or a "not configured" answer without a storage factory.
  Error RemoteInit();
  void SetCreatorIDOnce(CreatorID id);
  Error SharedCheckInitialized() const;
  Result<CreateResult> SharedCreate(FileType type, DiskFileNum num, const remote::Locator& locator,
                                    const CreateOptions& opts);
  Error SharedCreateRef(const ObjectMetadata& meta);
  Error SharedUnref(const ObjectMetadata& meta);
  Result<std::unique_ptr<Readable>> RemoteOpenForReading(base::Context* ctx,
                                                         const ObjectMetadata& meta,
                                                         const OpenOptions& opts);
  Result<std::shared_ptr<remote::Storage>> EnsureStorage(const remote::Locator& locator);
  Result<std::shared_ptr<remote::Storage>> EnsureStorageLocked(const remote::Locator& locator);
  Error SharedSync();
  Error SharedClose();
  void LogInfo(const std::string& msg);

  Settings settings_;
  std::unique_ptr<vfs::File> fs_dir_;
  base::DeleteCleaner default_cleaner_;

  std::shared_mutex mu_;
  uint64_t local_objects_change_counter_ = 0;
  uint64_t local_objects_change_counter_synced_ = 0;
  std::map<DiskFileNum, ObjectMetadata> known_objects_;
  std::map<DiskFileNum, int> protected_objects_;

  // Remote state guarded by mu_: catalog edits not yet written, the open store of each
  // locator, and the numbers under which this store holds each external object.
  remoteobjcat::Batch catalog_batch_;
  std::map<remote::Locator, std::shared_ptr<remote::Storage>> storage_objects_;
  std::map<remote::ObjectKey, std::vector<DiskFileNum>> external_objects_;

  // Remote subsystem; empty without a storage factory.
  std::unique_ptr<remoteobjcat::Catalog> catalog_;
  std::mutex catalog_sync_mu_;  // taken before mu_, never after
  std::unique_ptr<sharedcache::Cache> cache_;
  // The creator ID is set once; initialized_ publishes it (release), readers test it (acquire)
  // before reading creator_id_.
  std::once_flag creator_once_;
  std::atomic<bool> initialized_{false};
  CreatorID creator_id_{0};
};

}  // namespace varnel::objstorage::objstorageprovider
