// zstd streams over byte streams: a compressor (inline, or on one thread of its own beside the
// caller) and a decompressor with a bounded window, so that a hostile or damaged stream cannot
// make the reader allocate without limit.
//
// Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace platform::zstd {

constexpr int kDefaultLevel = 3;
// The largest window a reader accepts: 8 MiB, well above what the writer's levels use.
constexpr int kMaxWindowLog = 23;

// Compresses what is written to it into one frame on dst, which must outlive it. Close ends the
// frame; it does not close dst. With workers 0 the caller's thread compresses; with workers > 0
// that many threads of the library do, while the caller goes on producing input (dst is still
// written only from the caller's thread). The frame is readable the same either way.
class Writer final : public io::Writer {
 public:
  static Result<std::unique_ptr<Writer>> New(io::Writer& dst, int level = kDefaultLevel,
                                             int workers = 0);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Error Write(std::string_view data) override;
  [[nodiscard]] Error Close();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Decompresses the frames read from src, which must outlive it. A stream that ends inside a
// frame, holds anything but frames, or needs a larger window fails with an error wrapping
// ErrCorrupt().
class Reader final : public io::Reader {
 public:
  static Result<std::unique_ptr<Reader>> New(io::Reader& src, int max_window_log = kMaxWindowLog);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

const Error& ErrCorrupt();  // "zstd: corrupt stream"

}  // namespace platform::zstd
