// tar archives over byte streams, through libarchive: a writer of regular-file members in the
// POSIX form (plain ustar headers, an extended header only where a name or size does not fit)
// and a reader of tar streams alone (no compression filters, no other formats, never writing
// to disk itself).
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace platform::tar {

// Writes members to dst, which must outlive it. Close writes the end-of-archive marker; it
// does not close dst.
class Writer {
 public:
  static Result<std::unique_ptr<Writer>> New(io::Writer& dst);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a regular-file member whose content, exactly size bytes, follows through Write.
  // The member before it must be complete.
  [[nodiscard]] Error WriteHeader(const std::string& name, int64_t size, int64_t mtime_unix,
                                  uint32_t mode);
  // Content of the current member; more than its header announced fails with ErrTooLong.
  [[nodiscard]] Error Write(std::string_view data);
  [[nodiscard]] Error Close();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

const Error& ErrTooLong();  // "tar: write too long"

enum class Type : uint8_t { kRegular, kDirectory, kSymlink, kHardLink, kOther };

struct Header {
  std::string name;
  Type type = Type::kOther;
  int64_t size = 0;
  int64_t mtime_unix = 0;
  uint32_t mode = 0;  // permission bits
};

// Reads members from src, which must outlive it. As a byte stream it reads the current member.
class Reader final : public io::Reader {
 public:
  static Result<std::unique_ptr<Reader>> New(io::Reader& src);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next member's header (the rest of the current member's content is skipped), or
  // nullopt at the end of the archive.
  Result<std::optional<Header>> Next();
  // Content of the current member; 0 at its end.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace platform::tar
