// Reading blob files: the reader of one open file, and the value fetcher that resolves handles
// through a few cached readers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/lazy_value.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/sstable/blob/blocks.h"
#include "varnel/sstable/blob/footer.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/block/reader.h"

namespace varnel::sstable::blob {

// Storage for a read handle that its user owns, so that setting one up allocates nothing for
// local files.
struct ReadHandleStorage {
  objstorage::objstorageprovider::PreallocatedReadHandle prealloc;
  std::unique_ptr<objstorage::ReadHandle> owned;
};

// What the value fetcher needs of an open blob file. Safe for concurrent use.
class ValueReader {
 public:
  virtual ~ValueReader() = default;
  virtual block::Handle IndexHandle() const = 0;
  // A read handle over the file in *storage (nullptr: reads go to the file directly). Valid
  // until *storage is reset; close it first.
  virtual objstorage::ReadHandle* InitReadHandle(ReadHandleStorage* storage) = 0;
  virtual platform::Result<block::BufferHandle> ReadIndexBlock(base::Context* ctx,
                                                               block::ReadEnv& env,
                                                               objstorage::ReadHandle* rh) = 0;
  virtual platform::Result<block::BufferHandle> ReadValueBlock(base::Context* ctx,
                                                               block::ReadEnv& env,
                                                               objstorage::ReadHandle* rh,
                                                               block::Handle h) = 0;
};

// Lends open blob files out (the engine's file cache). The close function given with a reader
// gives it back.
class ReaderProvider {
 public:
  virtual ~ReaderProvider() = default;
  struct Lent {
    ValueReader* reader = nullptr;
    std::function<void()> close;
  };
  virtual platform::Result<Lent> GetValueReader(base::Context* ctx, base::DiskFileNum num) = 0;
};

// The disk file number under which a blob file is stored now.
class FileMapping {
 public:
  virtual ~FileMapping() = default;
  virtual std::optional<base::DiskFileNum> Lookup(base::BlobFileID id) const = 0;
};

struct FileReaderOptions {
  block::ReaderOptions reader;
};

// One open blob file. Reads are safe to run concurrently, each through its own read handle.
class FileReader final : public ValueReader {
 public:
  // Reads and checks the footer. Takes the readable; on failure it is closed.
  static platform::Result<std::unique_ptr<FileReader>> New(base::Context* ctx,
                                                           std::unique_ptr<objstorage::Readable> r,
                                                           FileReaderOptions opts);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Closes the readable once; later calls do nothing.
  [[nodiscard]] platform::Error Close();

  block::Handle IndexHandle() const override { return footer_.index_handle; }
  objstorage::ReadHandle* InitReadHandle(ReadHandleStorage* storage) override;
  platform::Result<block::BufferHandle> ReadIndexBlock(base::Context* ctx, block::ReadEnv& env,
                                                       objstorage::ReadHandle* rh) override;
  platform::Result<block::BufferHandle> ReadValueBlock(base::Context* ctx, block::ReadEnv& env,
                                                       objstorage::ReadHandle* rh,
                                                       block::Handle h) override;
  const FileFooter& Footer() const { return footer_; }
  // A description of the file: the virtual block mapping, then each physical block with its
  // values.
  platform::Result<std::string> Layout(base::Context* ctx);

 private:
  FileReader() = default;

  std::unique_ptr<objstorage::Readable> readable_;
  block::Reader r_;
  FileFooter footer_;
};

// Resolves blob handles to values through up to five open blob files, each with its index block
// and its current value block kept loaded. One thread at a time.
class ValueFetcher final : public base::ValueFetcher {
 public:
  ValueFetcher() = default;
  ~ValueFetcher() override;
  ValueFetcher(const ValueFetcher&) = delete;
  ValueFetcher& operator=(const ValueFetcher&) = delete;

  // Panics "readerProvider is nil" without a provider. Both must outlive the fetcher.
  void Init(const FileMapping* mapping, ReaderProvider* provider, block::ReadEnv env);

  // handle: the handle's suffix. The value is a view into a block the fetcher holds, valid
  // until the next fetch or Close; never caller-owned. A value whose length differs from
  // value_len is an assertion failure.
  platform::Result<base::FetchedValue> FetchHandle(const base::Context* ctx,
                                                   std::string_view handle,
                                                   base::BlobFileID blob_file_id,
                                                   uint32_t value_len, std::string* buf) override;
  platform::Result<std::string_view> Fetch(base::Context* ctx, base::BlobFileID blob_file_id,
                                           BlockID block_id, BlockValueID value_id);
  // Gives back every reader; the first failure, with later ones attached.
  [[nodiscard]] platform::Error Close();

 private:
  struct Slot {
    base::BlobFileID blob_file_id{0};
    base::DiskFileNum disk_file_num{0};
    ValueReader* r = nullptr;
    std::function<void()> close;
    ReadHandleStorage rh_storage;
    objstorage::ReadHandle* rh = nullptr;
    uint64_t last_fetch_count = 0;
    block::BufferHandle index_block;  // valid once loaded
    struct {
      bool loaded = false;
      BlockID virtual_id = 0;
      uint32_t value_id_offset = 0;
      uint32_t physical_index = 0;
      block::BufferHandle h;
    } current;

    platform::Error Close();
    platform::Result<std::string_view> GetUnsafeValue(base::Context* ctx, block::ReadEnv& env,
                                                      base::BlobFileID f, BlockID b,
                                                      BlockValueID i);
  };
  static constexpr int kSlots = 5;

  platform::Result<std::string_view> Retrieve(base::Context* ctx, base::BlobFileID f,
                                              uint32_t value_len, BlockID b, BlockValueID i);

  const FileMapping* mapping_ = nullptr;
  ReaderProvider* provider_ = nullptr;
  block::ReadEnv env_;
  uint64_t fetch_count_ = 0;
  std::array<Slot, kSlots> slots_;
};

}  // namespace varnel::sstable::blob
