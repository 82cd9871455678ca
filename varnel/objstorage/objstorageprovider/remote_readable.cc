#include "varnel/objstorage/objstorageprovider/remote_readable.h"

#include <algorithm>
#include <cstring>

#include "varnel/internal/base/error.h"

namespace varnel::objstorage::objstorageprovider {

namespace errors = platform::errors;

RemoteReadable::RemoteReadable(std::unique_ptr<remote::ObjectReader> reader, int64_t size,
                               DiskFileNum file_num, sharedcache::Cache* cache,
                               std::shared_ptr<remote::Storage> storage)
    : reader_(std::move(reader)),
      size_(size),
      file_num_(file_num),
      cache_(cache),
      storage_(std::move(storage)) {}

RemoteReadable::~RemoteReadable() {
  if (reader_) (void)reader_->Close();
}

Error RemoteReadable::Close() {
  if (!reader_) return errors::Closed();
  Error err = reader_->Close();
  reader_.reset();
  return err;
}

Error RemoteReadable::ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) {
  return ReadInternal(ctx, p, offset, false);
}

Error RemoteReadable::ReadInternal(base::Context* ctx, std::span<char> p, int64_t offset,
                                   bool for_compaction) {
  if (!reader_) return errors::Closed();
  Error err = cache_
                  ? cache_->ReadAt(ctx, file_num_, p, offset, size_, reader_.get(), for_compaction)
                  : reader_->ReadAt(ctx, p, offset);
  // The object was referenced, so its disappearance is damage, not a missing file.
  if (err && storage_->IsNotExistError(err)) return base::MarkCorruptionError(err);
  return err;
}

std::unique_ptr<ReadHandle> RemoteReadable::NewReadHandle(ReadBeforeSize read_before_size) {
  return std::make_unique<RemoteReadHandle>(this, read_before_size);
}

Error RemoteReadHandle::Close() {
  buf_.clear();
  buf_offset_ = 0;
  return {};
}

Error RemoteReadHandle::ReadToBuffer(base::Context* ctx, int64_t offset, int64_t n) {
  buf_offset_ = offset;
  buf_.resize(size_t(n));
  Error err = readable_->ReadInternal(ctx, buf_, offset, for_compaction_);
  if (err) buf_.clear();
  return err;
}

Error RemoteReadHandle::ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) {
  // The first read may fetch bytes before it too (a table's footer read takes the index and
  // properties with it).
  int64_t before = 0;
  if (read_before_size_ > 0) {
    if (int64_t(p.size()) < read_before_size_) {
      before = std::min(offset, read_before_size_ - int64_t(p.size()));
    }
    read_before_size_ = 0;
  }
  int64_t readahead =
      for_compaction_ ? kCompactionReadaheadSize : state_.MaybeReadahead(offset, int64_t(p.size()));
  if (before > 0) {
    if (Error err = ReadToBuffer(ctx, offset - before, before + int64_t(p.size())); err) return err;
    std::memcpy(p.data(), buf_.data() + before, p.size());
    return {};
  }
  // A fresh readahead that reaches past the buffer refills it from here: serving this read from
  // the buffer would drop the readahead, and the rest of the run would go block by block.
  const bool refill =
      readahead > int64_t(p.size()) && offset + readahead > buf_offset_ + int64_t(buf_.size());
  if (!refill && !buf_.empty() && offset >= buf_offset_ &&
      offset < buf_offset_ + int64_t(buf_.size())) {
    const size_t n = std::min(size_t(buf_offset_ + int64_t(buf_.size()) - offset), p.size());
    std::memcpy(p.data(), buf_.data() + (offset - buf_offset_), n);
    if (n == p.size()) return {};
    p = p.subspan(n);
    offset += int64_t(n);
    readahead -= int64_t(n);
  }
  if (int64_t(p.size()) >= readahead)
    return readable_->ReadInternal(ctx, p, offset, for_compaction_);
  readahead = std::min(readahead, readable_->Size() - offset);
  if (readahead <= 0) return errors::EOF_();
  // A read that runs past the end cannot be served from a buffer cut at the end: let the read
  // itself report it.
  if (readahead < int64_t(p.size()))
    return readable_->ReadInternal(ctx, p, offset, for_compaction_);
  if (Error err = ReadToBuffer(ctx, offset, readahead); err) return err;
  std::memcpy(p.data(), buf_.data(), p.size());
  return {};
}

void RemoteReadHandle::RecordCacheHit(base::Context*, int64_t offset, int64_t size) {
  if (!for_compaction_) (void)state_.RecordCacheHit(offset, size);
  if (read_before_size_ > 0) read_before_size_ = 0;
}

}  // namespace varnel::objstorage::objstorageprovider
