// A file system that passes every operation to the one it wraps; wrappers derive from it and
// override only what they change.
#pragma once

#include <memory>
#include <utility>

#include "varnel/vfs/vfs.h"

namespace varnel::vfs {

// Holds a shared reference to the inner file system and calls the method of the same name on it.
// Files come back exactly as the inner one made them, so a wrapper that wants to see reads, writes
// or syncs must override each method that returns a File and wrap the result, for instance in a
// WrappedFile.
class WrappedFS : public FS {
 public:
  // fs must not be null: the methods call through it without a check.
  explicit WrappedFS(std::shared_ptr<FS> fs) : fs_(std::move(fs)) {}

  Result<std::unique_ptr<File>> Create(const std::string& name,
                                       const DiskWriteCategory& category) override {
    return fs_->Create(name, category);
  }
  Result<DiskUsage> GetDiskUsage(const std::string& path) override {
    return fs_->GetDiskUsage(path);
  }
  Error Link(const std::string& oldname, const std::string& newname) override {
    return fs_->Link(oldname, newname);
  }
  Result<std::vector<std::string>> List(const std::string& dir) override { return fs_->List(dir); }
  Result<std::unique_ptr<Closer>> Lock(const std::string& name) override { return fs_->Lock(name); }
  Error MkdirAll(const std::string& dir, uint32_t perm) override {
    return fs_->MkdirAll(dir, perm);
  }
  Error Mkdir(const std::string& dir, uint32_t perm) override { return fs_->Mkdir(dir, perm); }
  // No default is declared for opts here. C++ takes default arguments from the static type, so a
  // call through a WrappedFS must pass opts explicitly.
  Result<std::unique_ptr<File>> Open(const std::string& name, OpenOptions opts) override {
    return fs_->Open(name, opts);
  }
  Result<std::unique_ptr<File>> OpenDir(const std::string& name) override {
    return fs_->OpenDir(name);
  }
  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& name,
                                              const DiskWriteCategory& category,
                                              OpenOptions opts) override {
    return fs_->OpenReadWrite(name, category, opts);
  }
  // Path rules are the inner file system's, so names built here stay valid when passed down.
  std::string PathBase(std::string_view path) const override { return fs_->PathBase(path); }
  std::string PathDir(std::string_view path) const override { return fs_->PathDir(path); }
  std::string PathJoin(std::initializer_list<std::string_view> elems) const override {
    return fs_->PathJoin(elems);
  }
  Error Remove(const std::string& name) override { return fs_->Remove(name); }
  Error RemoveAll(const std::string& name) override { return fs_->RemoveAll(name); }
  Error Rename(const std::string& oldname, const std::string& newname) override {
    return fs_->Rename(oldname, newname);
  }
  // Runs as one call inside the inner file system: its create and rename steps do not come back
  // through this object's Create and Rename. A wrapper that changes either of those must handle
  // this method too.
  Result<std::unique_ptr<File>> ReuseForWrite(const std::string& oldname,
                                              const std::string& newname,
                                              const DiskWriteCategory& category) override {
    return fs_->ReuseForWrite(oldname, newname, category);
  }
  Result<FileInfo> Stat(const std::string& name) override { return fs_->Stat(name); }
  // Lets a caller peel off one layer at a time, until a file system such as MemFS returns null.
  std::shared_ptr<FS> Unwrap() const override { return fs_; }

 protected:
  const std::shared_ptr<FS>& wrapped() const { return fs_; }

 private:
  std::shared_ptr<FS> fs_;
};

// A file that passes every operation to the one it owns.
class WrappedFile : public File {
 public:
  explicit WrappedFile(std::unique_ptr<File> file) : file_(std::move(file)) {}

  // Does not release the inner file, which lives until this wrapper is destroyed; a second Close
  // is passed on as well.
  Error Close() override { return file_->Close(); }
  uintptr_t Fd() override { return file_->Fd(); }
  Error Preallocate(int64_t offset, int64_t length) override {
    return file_->Preallocate(offset, length);
  }
  Error Prefetch(int64_t offset, int64_t length) override {
    return file_->Prefetch(offset, length);
  }
  IOResult Read(std::span<char> buf) override { return file_->Read(buf); }
  IOResult ReadAt(std::span<char> buf, int64_t offset) override {
    return file_->ReadAt(buf, offset);
  }
  Result<FileInfo> Stat() override { return file_->Stat(); }
  Error Sync() override { return file_->Sync(); }
  Error SyncData() override { return file_->SyncData(); }
  // The bool tells whether the call amounted to a full sync. An override that tracks durable bytes
  // must look at it, since success alone does not make them durable.
  Result<bool> SyncTo(int64_t length) override { return file_->SyncTo(length); }
  // A short write sets both n and err in the result, so an override that counts bytes must add n
  // even on failure.
  IOResult Write(std::string_view data) override { return file_->Write(data); }
  IOResult WriteAt(std::string_view data, int64_t offset) override {
    return file_->WriteAt(data, offset);
  }

 protected:
  File& wrapped() { return *file_; }

 private:
  std::unique_ptr<File> file_;
};

}  // namespace varnel::vfs
