/*
 * Moves bytes between a stream and a caller's memory, either directly or through a fixed array.
 * The buffered writer copies small writes into its array and sends them on when the next one does
 * not fit, while the buffered reader refills its array only after the last byte is taken. Requests
 * at least as large as the array bypass it once it is empty.
 */
#include "platform/io/io.h"

#include <algorithm>
#include <cstring>

namespace platform::io {

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

BufferedWriter::BufferedWriter(Writer& dst, size_t size)
    : dst_(dst), buf_(new char[size]), size_(size) {}

Error BufferedWriter::Write(std::string_view data) {
  if (len_ + data.size() > size_) {
    if (Error err = Flush(); err) return err;
    // A write at least as large as the buffer goes straight through: copying it buys nothing.
    if (data.size() >= size_) return dst_.Write(data);
  }
  std::memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return Error();
}

Error BufferedWriter::Flush() {
  if (len_ == 0) return Error();
  Error err = dst_.Write(std::string_view(buf_.get(), len_));
  // Reset even after a failed write, so the same bytes are not sent twice.
  len_ = 0;
  return err;
}

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), buf_(new char[size]), size_(size) {}

Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ == len_) {
    // Bypassing the array keeps the byte order because nothing is left in it here.
    if (buf.size() >= size_) return src_.Read(buf);
    auto n = src_.Read(std::span<char>(buf_.get(), size_));
    if (!n) return n;
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) return size_t{0};
  }
  size_t n = std::min(buf.size(), len_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace platform::io
