// Writing a blob file: values fill value blocks in memory; finished blocks are compressed and
// checksummed on the owner's thread and written, in order, by the writer's own write thread,
// so one block is written while the next fills. Close writes the index block and the footer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors/errors.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/filter.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/blob/blocks.h"
#include "varnel/sstable/blob/footer.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/block/flush_governor.h"
#include "varnel/sstable/block/physical_block.h"

namespace varnel::sstable::blob {

struct FileWriterOptions {
  // Unset: the "Snappy" profile. Must outlive the writer.
  const block::CompressionProfile* compression = nullptr;
  // kNone: CRC-32C.
  block::ChecksumType checksum_type = block::ChecksumType::kCRC32c;
  // The zero governor: 4096-byte blocks, finished from 3687 bytes on.
  block::FlushGovernor flush_governor;
  // Told of the write thread's work (kind 2). Unset: nothing is told. Must outlive the writer.
  base::CPUMeasurer* cpu_measurer = nullptr;
};

struct FileWriterStats {
  uint32_t block_count = 0;  // value blocks
  uint32_t value_count = 0;  // values, with the empty placeholders of a rewrite
  uint64_t uncompressed_value_bytes = 0;
  uint64_t file_len = 0;
  // "{BlockCount: %d, ValueCount: %d, UncompressedValueBytes: %d, FileLen: %d}".
  std::string String() const;
  friend bool operator==(const FileWriterStats&, const FileWriterStats&) = default;
};

class FileRewriter;

// Writes one blob file. The owner's operations run on one thread at a time.
class FileWriter {
 public:
  // Starts the write thread.
  FileWriter(base::DiskFileNum file_num, std::unique_ptr<objstorage::Writable> w,
             FileWriterOptions opts);
  // A writer not closed is closed and its file aborted.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Write errors never surface here: they are kept for Close.
  Handle AddValue(std::string_view v);
  // The file's length if it were closed now.
  uint64_t EstimatedSize() const;
  // Finishes the file. After the first failed block write no later block is written and Close
  // aborts the file and returns that error; failures writing the index block, the footer or
  // finishing the file abort it too. A second Close returns "blob: writer closed" after success,
  // or the first Close's error.
  platform::Result<FileWriterStats> Close();

 private:
  friend class FileRewriter;
  struct QueuedBlock {
    block::PhysicalBlock block;
    std::unique_ptr<block::TempBuffer> buf;
    uint64_t offset = 0;
  };

  void Flush();
  void DrainWriteQueue();
  void CloseQueue();
  // The open block's encoded size, 0 when it holds no value.
  uint32_t OpenBlockSize() const { return values_.Size(); }
  void AddEmpty();
  void Append(std::string_view v);

  const base::DiskFileNum file_num_;
  std::unique_ptr<objstorage::Writable> w_;
  platform::Error err_;
  ValueBlockEncoder values_;
  IndexBlockEncoder index_;
  FileWriterStats stats_;
  block::FlushGovernor flush_gov_;
  block::Checksummer checksummer_;
  block::Compressor compressor_;
  base::NoopCPUMeasurer noop_measurer_;
  base::CPUMeasurer* cpu_measurer_;
  std::string index_buf_;

  // The write queue holds no block of its own: a sender waits until the write thread took
  // its block.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<QueuedBlock> pending_;
  bool queue_closed_ = false;
  platform::Error write_err_;  // guarded by mu_; read by the owner after the join
  std::jthread writer_;
};

}  // namespace varnel::sstable::blob
