/*
 * Builds a blob file from values on the owner's thread and writes its value blocks on a second
 * thread. Values gather in values_; Flush compresses them, fixes the block's file offset and hands
 * the result over through pending_, and DrainWriteQueue writes it and adds its handle to index_.
 * Close flushes the rest, joins the thread, then writes the index block and the footer itself. A
 * failed block write is held in write_err_ until Close reports it.
 */
#include "varnel/sstable/blob/writer.h"

#include "varnel/sstable/block/blockkind/blockkind.h"

namespace varnel::sstable::blob {

namespace errors = platform::errors;

namespace {
const platform::Error& ErrWriterClosed() {
  static const platform::Error err = errors::New("blob: writer closed");
  return err;
}
// The CPU measurer's kind for the blob writer's thread.
constexpr uint8_t kBlobWriterCPU = 2;
}  // namespace

std::string FileWriterStats::String() const {
  return errors::Format(
      "{BlockCount: %u, ValueCount: %u, UncompressedValueBytes: %llu, FileLen: %llu}", block_count,
      value_count, static_cast<unsigned long long>(uncompressed_value_bytes),
      static_cast<unsigned long long>(file_len));
}

FileWriter::FileWriter(base::DiskFileNum file_num, std::unique_ptr<objstorage::Writable> w,
                       FileWriterOptions opts)
    : file_num_(file_num), w_(std::move(w)) {
  if (opts.compression == nullptr) opts.compression = block::DefaultCompressionProfile();
  if (opts.checksum_type == block::ChecksumType::kNone) {
    opts.checksum_type = block::ChecksumType::kCRC32c;
  }
  if (opts.flush_governor.IsZero()) {
    opts.flush_governor = block::FlushGovernor::MakeNoSizeClasses(4096, 90);
  }
  values_.Init();
  index_.Init();
  flush_gov_ = opts.flush_governor;
  checksummer_.Init(opts.checksum_type);
  compressor_ = block::MakeCompressor(*opts.compression);
  cpu_measurer_ = opts.cpu_measurer != nullptr ? opts.cpu_measurer : &noop_measurer_;
  // Started last, because the thread uses index_ and cpu_measurer_, which must be set up by then.
  writer_ = std::jthread([this] { DrainWriteQueue(); });
}

FileWriter::~FileWriter() {
  if (w_ == nullptr) return;
  // The join comes before Abort so that no block write is still running on w_. Values in the open
  // block are dropped.
  CloseQueue();
  w_->Abort();
  w_.reset();
}

Handle FileWriter::AddValue(std::string_view v) {
  const int64_t s = OpenBlockSize();
  if (flush_gov_.ShouldFlush(s, s + static_cast<int64_t>(v.size()))) Flush();
  // Built after the possible flush, which changes both numbers: if block 0 is flushed, this value
  // becomes value 0 of block 1.
  Handle h{base::BlobFileID{static_cast<uint64_t>(file_num_)}, static_cast<uint32_t>(v.size()),
           stats_.block_count, static_cast<BlockValueID>(values_.Count())};
  Append(v);
  return h;
}

void FileWriter::Append(std::string_view v) {
  stats_.value_count++;
  stats_.uncompressed_value_bytes += v.size();
  values_.AddValue(v);
}

void FileWriter::AddEmpty() {
  stats_.value_count++;
  values_.AddValue({});
}

uint64_t FileWriter::EstimatedSize() const {
  // The open block counts at its size before compression. With 2 blocks in 8000 bytes and 100
  // bytes open, this is 8000 + 100 + 4 * 3 + 48 = 8160.
  return stats_.file_len + OpenBlockSize() + 4 * (uint64_t{stats_.block_count} + 1) + 48;
}

void FileWriter::Flush() {
  if (values_.Count() == 0) platform::ThrowPanic("no values to flush");
  auto [buf, pb] = block::CompressAndChecksumToTempBuffer(
      values_.Finish(), block::blockkind::kBlobValue, &compressor_, &checksummer_);
  // Offsets are fixed here, before the write: blocks of 3000 and 2000 bytes with trailers start at
  // 0 and 3000, and file_len becomes 5000.
  const uint64_t offset = stats_.file_len;
  stats_.block_count++;
  stats_.file_len += pb.LengthWithTrailer();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.has_value(); });
    pending_.emplace(QueuedBlock{std::move(pb), std::move(buf), offset});
    cv_.notify_all();
    // Ends when the block is taken, not when it is written, so the owner can fill the next block
    // meanwhile. A further Flush waits here until the running write is over.
    cv_.wait(lock, [&] { return !pending_.has_value(); });
  }
  values_.Reset();
}

void FileWriter::DrainWriteQueue() {
  cpu_measurer_->MeasureCPU(kBlobWriterCPU);
  for (;;) {
    QueuedBlock b;
    bool failed;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_.has_value() || queue_closed_; });
      // A closed queue ends the thread only once nothing is pending, so a block already handed
      // over is still processed.
      if (!pending_.has_value()) return;
      b = std::move(*pending_);
      pending_.reset();
      failed = static_cast<bool>(write_err_);
      cv_.notify_all();
    }
    // After a failed write the file is lost: later blocks would land at wrong offsets, so
    // they are released unwritten and kept out of the index.
    if (!failed) {
      auto n = b.block.WriteTo(*w_);
      cpu_measurer_->MeasureCPU(kBlobWriterCPU);
      if (!n) {
        std::lock_guard lock(mu_);
        write_err_ = n.error();
      } else {
        index_.AddBlockHandle(block::Handle{b.offset, b.block.LengthWithoutTrailer()});
      }
    }
    block::TempBuffer::Release(std::move(b.buf));
  }
}

void FileWriter::CloseQueue() {
  {
    std::lock_guard lock(mu_);
    queue_closed_ = true;
  }
  cv_.notify_all();
  // After the join the owner can read write_err_ and index_ without the lock.
  if (writer_.joinable()) writer_.join();
}

platform::Result<FileWriterStats> FileWriter::Close() {
  if (w_ == nullptr) return platform::Unexpected(err_);
  if (values_.Count() > 0) Flush();
  CloseQueue();
  auto fail = [&](const platform::Error& err) {
    w_->Abort();
    w_.reset();
    err_ = err;
    return platform::Unexpected(err);
  };
  if (write_err_) return fail(write_err_);
  if (static_cast<int>(stats_.block_count) != index_.CountBlocks()) {
    platform::Panicf("block count mismatch: %u vs %d", stats_.block_count, index_.CountBlocks());
  }
  if (stats_.block_count == 0) platform::ThrowPanic("no blocks written");

  const std::string_view index_block = index_.Finish();
  block::PhysicalBlock pb = block::CopyAndChecksum(
      &index_buf_, index_block, block::blockkind::kMetadata, &compressor_, &checksummer_);
  if (auto n = pb.WriteTo(*w_); !n) return fail(n.error());
  FileFooter footer;
  footer.checksum = checksummer_.Type();
  // file_len still counts just the value blocks, so it is where the index block starts.
  footer.index_handle = block::Handle{stats_.file_len, index_block.size()};
  footer.original_file_num = file_num_;
  char buf[kFooterLength];
  footer.Encode(buf);
  if (platform::Error err = w_->Write(std::string_view(buf, kFooterLength)); err) return fail(err);
  if (platform::Error err = w_->Finish(); err) {
    // Finish released the file whether or not it failed: nothing is left to abort.
    w_.reset();
    err_ = err;
    return platform::Unexpected(err);
  }

  FileWriterStats stats = stats_;
  stats.file_len += index_block.size() + block::kTrailerLen + kFooterLength;
  values_.Reset();
  index_.Reset();
  w_.reset();
  stats_ = FileWriterStats{};
  err_ = ErrWriterClosed();
  return stats;
}

}  // namespace varnel::sstable::blob
