// Byte streams: the reader and writer interfaces that the archive layers (encryption,
// compression, tar) stack on each other, plus in-memory ends and buffering.
//
// A Writer takes all of data or fails; after a failure the stream is broken and its owner stops
// writing. A Reader's Read blocks until at least one byte is available and returns how many it
// placed in buf; it returns 0 only at the end of the stream (and for an empty buf). Neither is
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::io {

class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads until buf is full or the stream ends; the count is short only at the end.
[[nodiscard]] Result<size_t> ReadFull(Reader& r, std::span<char> buf);

// Appends everything written to a string it owns.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    out_.append(data);
    return Error();
  }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// Reads a view; the viewed bytes must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : rest_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view rest_;
};

// Gathers small writes into writes of `size` bytes to the writer beneath, which must outlive
// it. Flush hands on what is gathered; nothing is handed on implicitly at destruction.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(Writer& dst, size_t size);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Error Write(std::string_view data) override;
  [[nodiscard]] Error Flush();

 private:
  Writer& dst_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t len_ = 0;
};

// Reads from the reader beneath, which must outlive it, `size` bytes at a time.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& src, size_t size);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace platform::io
