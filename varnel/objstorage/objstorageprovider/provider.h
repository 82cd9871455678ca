// The object provider: the one Provider of a store, over its directory. It keeps the set of the
// store's tables and blob files in memory, creates, opens and removes them, and makes their
// creation and removal durable with directory syncs.
//
// Remote objects exist only with a remote storage factory, which this system never configures:
// every remote operation answers "remote object support not configured".
//
// Thread-safety: every operation may be called from any thread. The lock is never held across a
// file-system call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "varnel/internal/base/cleaner.h"
#include "varnel/internal/base/logger.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/objstorage/objstorageprovider/readahead.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage::objstorageprovider {

// "remote object support not configured"
const Error& ErrRemoteNotConfigured();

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
  SharedCacheMetrics Metrics() override { return {}; }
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

  void AddMetadata(const ObjectMetadata& meta);
  void RemoveMetadata(DiskFileNum num);
  std::string LocalPath(FileType type, DiskFileNum num) const;

  Error VFSInit();
  Error VFSSync();

  Settings settings_;
  std::unique_ptr<vfs::File> fs_dir_;
  base::DeleteCleaner default_cleaner_;

  std::shared_mutex mu_;
  uint64_t local_objects_change_counter_ = 0;
  uint64_t local_objects_change_counter_synced_ = 0;
  std::map<DiskFileNum, ObjectMetadata> known_objects_;
  std::map<DiskFileNum, int> protected_objects_;
};

}  // namespace varnel::objstorage::objstorageprovider
