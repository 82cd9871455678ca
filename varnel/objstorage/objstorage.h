// How the engine sees the files that hold table and value data: objects. Sorted tables (file
// type kTable) and blob files (kBlob) are created, opened, looked up, listed and removed through
// a Provider; read through a Readable (shared by all readers of one object) and per-reader
// ReadHandles; written through a Writable.
//
// Objects are local files, or shared/external objects in a remote store when one is configured.
// The contracts below hold whatever the object's kind.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/base/histogram.h"
#include "varnel/objstorage/remote/remote.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage {

using base::DiskFileNum;
using base::FileType;
using platform::Error;
using platform::Result;

// The identity of a store that creates shared objects; 0 means not set. Prints as "%d".
enum class CreatorID : uint64_t {};
inline bool IsSet(CreatorID id) { return id != CreatorID{0}; }
std::string String(CreatorID id);

// How a shared object is cleaned up.
enum class SharedCleanupMethod : uint8_t {
  // Every store using the object keeps a marker object beside it; the object goes with the
  // last marker.
  kRefTracking = 0,
  // The engine never deletes the object (always the case for external objects).
  kNone = 1,
};

// The description of one object; a plain value, copied freely.
struct ObjectMetadata {
  DiskFileNum disk_file_num{0};
  FileType file_type = FileType::kTable;
  struct RemoteInfo {
    // For a shared object: the creator of the object and the number it gave it.
    CreatorID creator_id{0};
    DiskFileNum creator_file_num{0};
    // For an external object: its name in the remote store.
    std::string custom_object_name;
    SharedCleanupMethod cleanup_method = SharedCleanupMethod::kRefTracking;
    remote::Locator locator;
    // The open store for locator; never persisted.
    std::shared_ptr<remote::Storage> storage;
    bool Empty() const;
    // The fields one by one, for assertion messages.
    std::string String() const;
  } remote;

  bool IsShared() const { return IsSet(remote.creator_id); }
  bool IsExternal() const { return !remote.custom_object_name.empty(); }
  bool IsRemote() const { return IsShared() || IsExternal(); }
  // Panics when the fields contradict each other.
  void AssertValid() const;
};

struct CreateOptions {
  // The caller would like the object in shared storage, when that is configured.
  bool prefer_shared_storage = false;
  SharedCleanupMethod shared_cleanup_method = SharedCleanupMethod::kRefTracking;
  // Empty means "unspecified".
  vfs::DiskWriteCategory write_category;
};

struct OpenOptions {
  // The object is referenced by the current version: a missing one is corruption.
  bool must_exist = false;
};

// Bytes before its first read that a new read handle may fetch with that read (remote handles).
using ReadBeforeSize = int64_t;
inline constexpr ReadBeforeSize kNoReadBefore = 0;

// Reading through one reader's handle. Owned by that reader; not shared between threads.
// REQUIRES: closed before the Readable it came from.
class ReadHandle {
 public:
  virtual ~ReadHandle() = default;
  [[nodiscard]] virtual Error Close() = 0;
  // Fills the whole buffer or fails; reading past the end is a failure.
  [[nodiscard]] virtual Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) = 0;
  // A block at [offset, offset+size) was served by the block cache without a read.
  virtual void RecordCacheHit(base::Context* ctx, int64_t offset, int64_t size) = 0;
  // The object will now be read once from start to end.
  virtual void SetupForCompaction() = 0;
};

// An open object, shared by all its readers; ReadAt may run on many threads at once.
class Readable {
 public:
  virtual ~Readable() = default;
  [[nodiscard]] virtual Error Close() = 0;
  // Fills the whole buffer or fails; reading past the end is a failure.
  [[nodiscard]] virtual Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) = 0;
  // The size fixed when the object was opened.
  virtual int64_t Size() const = 0;
  virtual std::unique_ptr<ReadHandle> NewReadHandle(ReadBeforeSize read_before_size) = 0;
};

// The writer of a new object. Exactly one of Finish or Abort ends it; it is not used after.
class Writable {
 public:
  virtual ~Writable() = default;
  [[nodiscard]] virtual Error Write(std::string_view p) = 0;
  // Writes out what is buffered, makes it durable and releases the file.
  [[nodiscard]] virtual Error Finish() = 0;
  // Abandons the write and releases the file.
  virtual void Abort() = 0;
};

// Describes a remote object so that another store can attach it.
using RemoteObjectBacking = std::string;

class RemoteObjectBackingHandle {
 public:
  virtual ~RemoteObjectBackingHandle() = default;
  virtual void Close() = 0;
  // The backing, or an error after Close.
  [[nodiscard]] virtual Result<RemoteObjectBacking> Get() = 0;
};

struct RemoteObjectToAttach {
  DiskFileNum file_num{0};  // the number the attaching store gives the object
  FileType file_type = FileType::kTable;
  RemoteObjectBacking backing;
};

// Counters of the shared on-disk cache of remote objects; all zero when there is none.
struct SharedCacheMetrics {
  int64_t size = 0;
  int64_t count = 0;
  int64_t total_reads = 0;
  int64_t multi_shard_reads = 0;
  int64_t multi_block_reads = 0;
  int64_t reads_with_full_hit = 0;
  int64_t reads_with_partial_hit = 0;
  int64_t reads_with_no_hit = 0;
  int64_t evictions = 0;
  int64_t write_back_failures = 0;
  // Latencies in nanoseconds: lookups in the cache, reads of the cache files, waits to queue a
  // write-back, write-backs, and writes of the cache files.
  base::HistogramSnapshot get_latency;
  base::HistogramSnapshot disk_read_latency;
  base::HistogramSnapshot queue_put_latency;
  base::HistogramSnapshot put_latency;
  base::HistogramSnapshot disk_write_latency;
};

struct CreateResult {
  std::unique_ptr<Writable> writable;
  ObjectMetadata meta;
};

// The objects of one store. Safe for concurrent use from any thread.
class Provider {
 public:
  virtual ~Provider() = default;

  // Registers remote objects described by backings from other stores.
  [[nodiscard]] virtual Result<std::vector<ObjectMetadata>> AttachRemoteObjects(
      const std::vector<RemoteObjectToAttach>& objs) = 0;
  // Every listed object must be known; they stay protected from remote deletion for the
  // provider's life. With remote storage the remote catalog is copied into dir.
  [[nodiscard]] virtual Error CheckpointState(vfs::FS& fs, const std::string& dir,
                                              std::span<const DiskFileNum> file_nums) = 0;
  [[nodiscard]] virtual Error Close() = 0;
  // A new object, known to the provider from this moment (before Finish).
  [[nodiscard]] virtual Result<CreateResult> Create(base::Context* ctx, FileType type,
                                                    DiskFileNum num, const CreateOptions& opts) = 0;
  [[nodiscard]] virtual Result<objstorage::RemoteObjectBacking> CreateExternalObjectBacking(
      const remote::Locator& locator, const std::string& object_name) = 0;
  // The numbers under which this store holds that external object; empty when none.
  virtual std::vector<DiskFileNum> GetExternalObjects(const remote::Locator& locator,
                                                      const std::string& object_name) = 0;
  // Whether err says that a local file does not exist.
  virtual bool IsNotExistError(const Error& err) const = 0;
  // Whether meta is a shared object created by another store.
  virtual bool IsSharedForeign(const ObjectMetadata& meta) = 0;
  // Makes an existing local file a new object of the store, by hard link when possible.
  [[nodiscard]] virtual Result<ObjectMetadata> LinkOrCopyFromLocal(
      base::Context* ctx, vfs::FS& src_fs, const std::string& src_path, FileType dst_type,
      DiskFileNum dst_num, const CreateOptions& opts) = 0;
  // Every known object, by DiskFileNum ascending.
  virtual std::vector<ObjectMetadata> List() = 0;
  // The known object; an unknown number gives an error for which IsNotExistError is true.
  [[nodiscard]] virtual Result<ObjectMetadata> Lookup(FileType type, DiskFileNum num) = 0;
  virtual SharedCacheMetrics Metrics() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Readable>> OpenForReading(
      base::Context* ctx, FileType type, DiskFileNum num, const OpenOptions& opts) = 0;
  // A printable location: the file path of a local object.
  virtual std::string Path(const ObjectMetadata& meta) = 0;
  // A backing for one of this store's remote objects, protected until the handle is closed.
  [[nodiscard]] virtual Result<std::unique_ptr<RemoteObjectBackingHandle>> RemoteObjectBacking(
      const ObjectMetadata& meta) = 0;
  // Deletes the object and forgets it.
  [[nodiscard]] virtual Error Remove(FileType type, DiskFileNum num) = 0;
  // Fixes this store's creator ID once (remote storage only).
  [[nodiscard]] virtual Error SetCreatorID(CreatorID id) = 0;
  [[nodiscard]] virtual Result<int64_t> Size(const ObjectMetadata& meta) = 0;
  // Makes the creation and removal of objects durable.
  [[nodiscard]] virtual Error Sync() = 0;
};

// Copies [offset, offset+length) of in to out through one 256 KiB buffer. Neither finishes nor
// aborts out; the first read or write error is returned as is.
[[nodiscard]] Error Copy(base::Context* ctx, ReadHandle& in, Writable& out, uint64_t offset,
                         uint64_t length);

// Lookup errors count as false.
bool IsLocalTable(Provider& p, DiskFileNum num);
bool IsLocalBlobFile(Provider& p, DiskFileNum num);
bool IsExternalTable(Provider& p, DiskFileNum num);

// A handle without state of its own over a readable: ReadAt forwards, Close leaves the readable
// open, the hints do nothing. REQUIRES: r outlives the handle.
class NoopReadHandle final : public ReadHandle {
 public:
  explicit NoopReadHandle(Readable* r) : r_(r) {}
  Error Close() override { return {}; }
  Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override {
    return r_->ReadAt(ctx, p, offset);
  }
  void RecordCacheHit(base::Context*, int64_t, int64_t) override {}
  void SetupForCompaction() override {}

 private:
  Readable* r_;
};

}  // namespace varnel::objstorage
