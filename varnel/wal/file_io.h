// vfs files as the byte streams of the log reader and writer.
#pragma once

#include <memory>

#include "varnel/record/record.h"
#include "varnel/vfs/vfs.h"

namespace varnel::wal {

using platform::Error;
using platform::Result;

// Owns the file; Close closes it once.
class FileOutput final : public record::Output, public record::Syncer, public record::Closer {
 public:
  explicit FileOutput(std::unique_ptr<vfs::File> f) : f_(std::move(f)) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    vfs::IOResult r =
        f_->Write(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    if (r.err) return platform::Unexpected(r.err);
    return r.n;
  }
  Error Sync() override { return f_->Sync(); }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    return f_->Close();
  }

 private:
  std::unique_ptr<vfs::File> f_;
  bool closed_ = false;
};

// Reads a file from its current position; does not own it.
class FileInput final : public record::Input {
 public:
  explicit FileInput(vfs::File* f) : f_(f) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    vfs::IOResult r = f_->Read(std::span(reinterpret_cast<char*>(p.data()), p.size()));
    if (r.n > 0) return r.n;  // an error beside bytes comes back from the next read
    if (r.err && !platform::errors::Is(r.err, platform::errors::EOF_())) {
      return platform::Unexpected(r.err);
    }
    return size_t{0};
  }

 private:
  vfs::File* f_;
};

}  // namespace varnel::wal
