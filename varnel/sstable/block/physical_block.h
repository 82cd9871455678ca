// A block as it goes to or comes from a file: the stored bytes and the 5-byte trailer; and the
// pooled temporary buffers that hold blocks handed to a background writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/bytealloc/bytealloc.h"
#include "varnel/sstable/block/checksum.h"

namespace varnel::sstable::block {

// Move-only. data may view a caller's buffer (valid while that buffer is) or, after Clone,
// bytes the block owns.
class PhysicalBlock {
 public:
  PhysicalBlock() = default;
  PhysicalBlock(std::string_view data, Trailer trailer) : data_(data), trailer_(trailer) {}
  PhysicalBlock(PhysicalBlock&&) = default;
  PhysicalBlock& operator=(PhysicalBlock&&) = default;

  std::string_view Data() const { return data_; }
  const Trailer& GetTrailer() const { return trailer_; }
  size_t LengthWithTrailer() const { return data_.size() + kTrailerLen; }
  size_t LengthWithoutTrailer() const { return data_.size(); }

  // A copy that owns its bytes (exactly their length).
  PhysicalBlock Clone() const;
  // A copy whose bytes come from *alloc.
  PhysicalBlock CloneWithByteAlloc(bytealloc::A* alloc) const;

  // Writes the data, then the trailer, as two Write calls on w (any type with
  // `platform::Error Write(std::string_view)`). Returns the bytes written, or the first error
  // (the trailer is not written when the data write fails).
  template <typename W>
  platform::Result<size_t> WriteTo(W& w) const {
    if (platform::Error err = w.Write(data_); err) return platform::Unexpected(err);
    if (platform::Error err = w.Write(std::string_view(trailer_.data(), kTrailerLen)); err) {
      return platform::Unexpected(err);
    }
    return LengthWithTrailer();
  }

 private:
  std::string_view data_;
  Trailer trailer_{};
  std::unique_ptr<char[]> owned_;
};

// A growable buffer from the shared pool. Owned by its holder until Release.
class TempBuffer {
 public:
  static constexpr size_t kInitialCapacity = 32768;
  // Buffers this long or longer are dropped on release, so the pool does not pin memory.
  static constexpr size_t kMaxRetainedLen = 262144;

  // A buffer from the pool (empty; 32 KiB of capacity when new). Thread-safe.
  static std::unique_ptr<TempBuffer> Take();
  // Returns b to the pool when it has storage and holds fewer than 256 KiB, else frees it.
  // Thread-safe.
  static void Release(std::unique_ptr<TempBuffer> b);

  std::string_view Data() const { return b_; }
  size_t Size() const { return b_.size(); }
  // Appends p; returns its offset in the buffer.
  size_t Append(std::string_view p) {
    size_t off = b_.size();
    b_.append(p);
    return off;
  }
  // Newly exposed bytes are zero.
  void Resize(size_t n) { b_.resize(n); }
  void Reset() { b_.clear(); }
  std::string* Buf() { return &b_; }

  // The number of buffers held by the pool (tests).
  static size_t PooledForTesting();

 private:
  std::string b_;
};

}  // namespace varnel::sstable::block
