// Reading remote objects: the readable shared by every reader of one object (through the shared
// on-disk cache when there is one) and the per-reader handle, which fetches ahead into a buffer
// of its own so that a forward walk over small blocks makes few remote requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "varnel/objstorage/objstorage.h"
#include "varnel/objstorage/objstorageprovider/readahead.h"
#include "varnel/objstorage/remote/remote.h"
#include "varnel/objstorage/sharedcache/shared_cache.h"

namespace varnel::objstorage::objstorageprovider {

// The largest readahead of a remote handle, and what a compaction read asks for at a time.
inline constexpr int64_t kMaxRemoteReadaheadSize = 1 << 20;
inline constexpr int64_t kCompactionReadaheadSize = 8 << 20;

class RemoteReadable final : public Readable {
 public:
  // cache may be null. The store is kept for its not-exist test (and alive while reading).
  RemoteReadable(std::unique_ptr<remote::ObjectReader> reader, int64_t size, DiskFileNum file_num,
                 sharedcache::Cache* cache, std::shared_ptr<remote::Storage> storage);
  ~RemoteReadable() override;

  Error Close() override;
  Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override;
  int64_t Size() const override { return size_; }
  std::unique_ptr<ReadHandle> NewReadHandle(ReadBeforeSize read_before_size) override;

  // Reads through the cache when there is one; a not-exist answer of the store is corruption.
  Error ReadInternal(base::Context* ctx, std::span<char> p, int64_t offset, bool for_compaction);

 private:
  std::unique_ptr<remote::ObjectReader> reader_;
  int64_t size_;
  DiskFileNum file_num_;
  sharedcache::Cache* cache_;
  std::shared_ptr<remote::Storage> storage_;
};

// One reader's handle on a remote readable. Not shared between threads.
class RemoteReadHandle final : public ReadHandle {
 public:
  RemoteReadHandle(RemoteReadable* r, ReadBeforeSize read_before_size)
      : readable_(r), read_before_size_(read_before_size), state_(kMaxRemoteReadaheadSize) {}

  Error Close() override;
  Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override;
  void RecordCacheHit(base::Context* ctx, int64_t offset, int64_t size) override;
  void SetupForCompaction() override { for_compaction_ = true; }

 private:
  // Fills the buffer with [offset, offset+n); empties it on failure.
  Error ReadToBuffer(base::Context* ctx, int64_t offset, int64_t n);

  RemoteReadable* readable_;
  ReadBeforeSize read_before_size_;
  ReadaheadState state_;
  std::string buf_;  // object bytes from buf_offset_
  int64_t buf_offset_ = 0;
  bool for_compaction_ = false;
};

}  // namespace varnel::objstorage::objstorageprovider
