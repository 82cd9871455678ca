// Local objects: the readable shared by every reader of one file, the per-reader handle with its
// readahead, and the buffered writable of new files.
#pragma once

#include <memory>
#include <string>

#include "varnel/objstorage/objstorage.h"
#include "varnel/objstorage/objstorageprovider/readahead.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage::objstorageprovider {

class FileReadable;

// The bytes a handle read ahead. A freed one is kept by its thread for the next handle (at most
// two per thread), so that a scan does not fault in a fresh buffer; a fresh one is mapped with
// its pages faulted in by one call, not one fault per page as the first read fills it.
struct ReadaheadBuffer {
  char bytes[kMaxReadaheadSize];
  static void* operator new(size_t n);
  static void operator delete(void* p, size_t n);
};

// The read handle of a local file: readahead by prefetch requests, or a second handle on the
// file opened for sequential reads. One reader's; not shared between threads.
//
// What the readahead asks for is read at once into the handle's buffer, by one read, and the
// blocks of the run are copied out of it: a system call per block costs more than the copy. The
// prefetch request goes to the window after it. Windows shrink while most of their bytes go
// unused (the cache held those blocks). In sequential mode each read that continues past
// the buffer refills it with the maximum. Tables
// do not change once written, so the buffered bytes stay those of the file; the block reader
// still checks every block it takes out.
class VFSReadHandle final : public ReadHandle {
 public:
  VFSReadHandle() = default;
  VFSReadHandle(const VFSReadHandle&) = delete;
  VFSReadHandle& operator=(const VFSReadHandle&) = delete;
  ~VFSReadHandle() override;

  void Init(FileReadable* r);
  // Closes the sequential-reads file, if any, and resets the handle.
  Error Close() override;
  Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override;
  void RecordCacheHit(base::Context* ctx, int64_t offset, int64_t size) override;
  void SetupForCompaction() override;

  ReadaheadMode mode() const { return mode_; }
  bool sequential() const { return sequential_file_ != nullptr; }
  const ReadaheadState& state() const { return state_; }
  // The file range the buffer holds (tests).
  int64_t buffered_offset() const { return buf_offset_; }
  int64_t buffered_len() const { return buf_len_; }

 private:
  void SwitchToOSReadahead();
  // Reads [offset, offset+n) of f into the buffer; false when that read failed.
  bool Fill(vfs::File* f, int64_t offset, int64_t n);
  bool Buffered(int64_t offset, size_t n) const {
    return offset >= buf_offset_ && offset - buf_offset_ <= buf_len_ &&
           int64_t(n) <= buf_len_ - (offset - buf_offset_);
  }
  void DropBuffer();

  FileReadable* r_ = nullptr;
  ReadaheadState state_;
  ReadaheadMode mode_ = ReadaheadMode::kNoReadahead;
  std::unique_ptr<vfs::File> sequential_file_;
  std::unique_ptr<ReadaheadBuffer> buf_;
  int64_t buf_offset_ = 0;
  int64_t buf_len_ = 0;   // 0: nothing buffered
  int64_t buf_used_ = 0;  // bytes of the buffer handed out
  // Windows are the readahead's size divided by 2^shrink_.
  static constexpr int kMaxShrink = 6;
  int shrink_ = 0;
  // The last read of a sequential-reads file; -1 before the first.
  int64_t last_offset_ = -1;
  int64_t last_end_ = -1;
};

// A read handle that lives inside its caller's own record, so that opening one allocates
// nothing. Close resets it in place.
class PreallocatedReadHandle {
 public:
  VFSReadHandle handle;
};

// An open local file, shared by all its readers (positioned reads, no lock).
class FileReadable final : public Readable {
 public:
  // Reads the file's size once; on failure the file is handed back closed by the caller.
  static Result<std::unique_ptr<FileReadable>> New(std::unique_ptr<vfs::File> file, vfs::FS* fs,
                                                   std::shared_ptr<ReadaheadConfig> config,
                                                   std::string filename,
                                                   std::unique_ptr<vfs::File>* file_back);
  ~FileReadable() override;

  Error Close() override;
  Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override;
  int64_t Size() const override { return size_; }
  std::unique_ptr<ReadHandle> NewReadHandle(ReadBeforeSize read_before_size) override;

 private:
  friend class VFSReadHandle;
  FileReadable() = default;

  std::unique_ptr<vfs::File> file_;
  int64_t size_ = 0;
  std::shared_ptr<ReadaheadConfig> readahead_config_;
  std::string filename_;
  vfs::FS* fs_ = nullptr;
};

// The handle of r in the caller's record when r is a local file; otherwise r's own handle, held in
// *owned, and the caller's record is untouched.
ReadHandle* UsePreallocatedReadHandle(Readable& r, ReadBeforeSize read_before_size,
                                      PreallocatedReadHandle* rh,
                                      std::unique_ptr<ReadHandle>* owned);

// The writer of a new local file through a 4 KiB buffer; Finish flushes, syncs and closes.
std::unique_ptr<Writable> NewFileWritable(std::unique_ptr<vfs::File> file);

}  // namespace varnel::objstorage::objstorageprovider
