#include "varnel/objstorage/objstorageprovider/vfs_readable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "varnel/internal/base/recycled.h"

namespace varnel::objstorage::objstorageprovider {

Result<std::unique_ptr<FileReadable>> FileReadable::New(std::unique_ptr<vfs::File> file,
                                                        vfs::FS* fs,
                                                        std::shared_ptr<ReadaheadConfig> config,
                                                        std::string filename,
                                                        std::unique_ptr<vfs::File>* file_back) {
  Result<vfs::FileInfo> info = file->Stat();
  if (!info) {
    *file_back = std::move(file);
    return platform::Unexpected(info.error());
  }
  std::unique_ptr<FileReadable> r(new FileReadable());
  r->file_ = std::move(file);
  r->size_ = info->Size();
  r->readahead_config_ = std::move(config);
  r->filename_ = std::move(filename);
  r->fs_ = fs;
  return r;
}

FileReadable::~FileReadable() {
  if (file_) (void)file_->Close();
}

Error FileReadable::Close() {
  if (!file_) return platform::errors::Closed();
  Error err = file_->Close();
  file_.reset();
  return err;
}

Error FileReadable::ReadAt(base::Context*, std::span<char> p, int64_t offset) {
  return file_->ReadAt(p, offset).err;
}

std::unique_ptr<ReadHandle> FileReadable::NewReadHandle(ReadBeforeSize) {
  auto h = std::make_unique<VFSReadHandle>();
  h->Init(this);
  return h;
}

namespace {

// Trivially destructible, so that it stays usable while the thread's other objects are
// destroyed: n < 0 once the reaper has run, and buffers freed then go to the heap.
struct KeptBuffers {
  static constexpr int kKeep = 2;
  void* p[kKeep];
  int n;
};
thread_local KeptBuffers kept_buffers{};

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Under AddressSanitizer buffers come from the heap, so that a use after free still reports.
void* MapBuffer(size_t n) {
  if (!base::kPoolFreedMemory) return ::operator new(n);
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without it the pages fault in as the first fill writes them.
  (void)madvise(p, n, MADV_POPULATE_WRITE);
  return p;
}

void UnmapBuffer(void* p, size_t n) {
  if (!base::kPoolFreedMemory) {
    ::operator delete(p, n);
    return;
  }
  munmap(p, n);
}

struct BufferReaper {
  bool armed = false;
  ~BufferReaper() {
    KeptBuffers& k = kept_buffers;
    while (k.n > 0) UnmapBuffer(k.p[--k.n], sizeof(ReadaheadBuffer));
    k.n = -1;
  }
};
thread_local BufferReaper buffer_reaper;

}  // namespace

void* ReadaheadBuffer::operator new(size_t n) {
  KeptBuffers& k = kept_buffers;
  if (base::kPoolFreedMemory && k.n > 0) return k.p[--k.n];
  return MapBuffer(n);
}

void ReadaheadBuffer::operator delete(void* p, size_t n) {
  KeptBuffers& k = kept_buffers;
  if (base::kPoolFreedMemory && k.n >= 0 && k.n < KeptBuffers::kKeep) {
    if (!buffer_reaper.armed) buffer_reaper.armed = true;  // the first use constructs it
    k.p[k.n++] = p;
    return;
  }
  UnmapBuffer(p, n);
}

VFSReadHandle::~VFSReadHandle() {
  if (sequential_file_) (void)sequential_file_->Close();
}

void VFSReadHandle::Init(FileReadable* r) {
  r_ = r;
  state_ = ReadaheadState(kMaxReadaheadSize);
  mode_ = r->readahead_config_->Speculative();
  sequential_file_.reset();
  buf_len_ = 0;
  buf_used_ = 0;
  shrink_ = 0;
  last_offset_ = last_end_ = -1;
}

Error VFSReadHandle::Close() {
  Error err;
  if (sequential_file_) err = sequential_file_->Close();
  sequential_file_.reset();
  DropBuffer();
  shrink_ = 0;
  last_offset_ = last_end_ = -1;
  r_ = nullptr;
  state_ = ReadaheadState();
  mode_ = ReadaheadMode::kNoReadahead;
  return err;
}

void VFSReadHandle::DropBuffer() {
  buf_.reset();
  buf_offset_ = 0;
  buf_len_ = 0;
  buf_used_ = 0;
}

bool VFSReadHandle::Fill(vfs::File* f, int64_t offset, int64_t n) {
  if (!buf_) buf_.reset(new ReadaheadBuffer);
  buf_len_ = 0;
  vfs::IOResult res = f->ReadAt(std::span<char>(buf_->bytes, size_t(n)), offset);
  // A failed fill is not this read's failure: the read itself, made again without the buffer,
  // reports what is wrong with the bytes it wants.
  if (res.err) return false;
  buf_offset_ = offset;
  buf_len_ = n;
  buf_used_ = 0;
  return true;
}

Error VFSReadHandle::ReadAt(base::Context*, std::span<char> p, int64_t offset) {
  vfs::File* f = r_->file_.get();
  int64_t ahead = 0;  // bytes to read ahead from offset, this read's included
  if (sequential_file_) {
    f = sequential_file_.get();
    // A read that steps forward from the last one refills the buffer; a jump back or far ahead
    // is read on its own.
    if (!Buffered(offset, p.size()) &&
        (last_end_ < 0 || (offset >= last_offset_ && offset <= last_end_ + kMaxReadaheadSize))) {
      ahead = kMaxReadaheadSize;
    }
    last_offset_ = offset;
    last_end_ = offset + int64_t(p.size());
  } else if (mode_ != ReadaheadMode::kNoReadahead) {
    ahead = state_.MaybeReadahead(offset, int64_t(p.size()));
    if (ahead > 0 && mode_ == ReadaheadMode::kFadviseSequential && ahead >= kMaxReadaheadSize) {
      SwitchToOSReadahead();
      if (sequential_file_) f = sequential_file_.get();
    }
  }
  ahead = std::min(ahead, r_->size_ - offset);
  if (ahead > int64_t(p.size())) {
    // The blocks that the cache still holds, or that other readers of the file load first, are
    // never read here: a window mostly unused halves the next one, a window mostly used (or
    // none) doubles it back up to what the readahead asks for.
    if (buf_len_ == 0 || buf_used_ * 2 >= buf_len_) {
      shrink_ = std::max(shrink_ - 1, 0);
    } else {
      shrink_ = std::min(shrink_ + 1, kMaxShrink);
    }
    ahead >>= shrink_;
    buf_len_ = 0;
  }
  if (ahead > int64_t(p.size())) {
    if (!Fill(f, offset, ahead)) {
      DropBuffer();
    } else if (!sequential_file_ && shrink_ == 0) {
      // The next window is on its way while this one is used; the operating system does the
      // same for a sequential-reads file.
      (void)f->Prefetch(offset + ahead, state_.size);  // a hint; the read decides the result
    }
  }
  if (Buffered(offset, p.size())) {
    std::memcpy(p.data(), buf_->bytes + (offset - buf_offset_), p.size());
    buf_used_ += int64_t(p.size());
    return {};
  }
  return f->ReadAt(p, offset).err;
}

void VFSReadHandle::RecordCacheHit(base::Context*, int64_t offset, int64_t size) {
  if (!sequential_file_ && mode_ != ReadaheadMode::kNoReadahead) {
    (void)state_.RecordCacheHit(offset, size);
  }
}

void VFSReadHandle::SetupForCompaction() {
  mode_ = r_->readahead_config_->Informed();
  if (mode_ == ReadaheadMode::kFadviseSequential) SwitchToOSReadahead();
}

void VFSReadHandle::SwitchToOSReadahead() {
  if (sequential_file_) return;
  Result<std::unique_ptr<vfs::File>> f =
      r_->fs_->Open(r_->filename_, {&vfs::SequentialReadsOption()});
  // On failure reads keep using the shared file.
  if (f) sequential_file_ = std::move(*f);
}

ReadHandle* UsePreallocatedReadHandle(Readable& r, ReadBeforeSize read_before_size,
                                      PreallocatedReadHandle* rh,
                                      std::unique_ptr<ReadHandle>* owned) {
  // FileReadable is final: comparing the dynamic type is exact, and cheaper than a cast on a
  // path that every table iterator takes twice.
  if (typeid(r) == typeid(FileReadable)) {
    rh->handle.Init(static_cast<FileReadable*>(&r));
    return &rh->handle;
  }
  *owned = r.NewReadHandle(read_before_size);
  return owned->get();
}

namespace {

class FileBufferedWritable final : public Writable {
 public:
  explicit FileBufferedWritable(std::unique_ptr<vfs::File> file) : file_(std::move(file)) {
    buf_.reserve(kBufSize);
  }
  ~FileBufferedWritable() override { Abort(); }

  Error Write(std::string_view p) override {
    if (err_) return err_;
    if (buf_.size() + p.size() <= kBufSize) {
      buf_.append(p);
      return {};
    }
    size_t fill = kBufSize - buf_.size();
    buf_.append(p.substr(0, fill));
    p.remove_prefix(fill);
    if (Error err = Flush(); err) return err;
    if (p.size() >= kBufSize) {
      // A large remainder goes to the file directly.
      if (Error err = file_->Write(p).err; err) return err_ = err;
      return {};
    }
    buf_.append(p);
    return {};
  }

  Error Finish() override {
    Error err = Flush();
    if (!err) err = file_->Sync();
    Error cerr = file_->Close();
    file_.reset();
    buf_.clear();
    return err ? err : cerr;
  }

  // The object is given up: a failing close has nothing left to lose. After Finish the file
  // is already closed.
  void Abort() override {
    if (file_) (void)static_cast<bool>(file_->Close());
    file_.reset();
    buf_.clear();
  }

 private:
  static constexpr size_t kBufSize = 4096;

  Error Flush() {
    if (err_) return err_;
    if (buf_.empty()) return {};
    if (Error err = file_->Write(buf_).err; err) return err_ = err;
    buf_.clear();
    return {};
  }

  std::unique_ptr<vfs::File> file_;
  std::string buf_;
  Error err_;  // sticks once a write to the file failed
};

}  // namespace

std::unique_ptr<Writable> NewFileWritable(std::unique_ptr<vfs::File> file) {
  return std::make_unique<FileBufferedWritable>(std::move(file));
}

}  // namespace varnel::objstorage::objstorageprovider
