/*
 * Carves requests off the front of the current chunk by advancing len_, and starts a new chunk
 * when the rest is too short.
 */
#include "varnel/internal/bytealloc/bytealloc.h"

#include <algorithm>
#include <cstring>

namespace varnel::bytealloc {
namespace {
constexpr size_t kMinChunk = 512;
constexpr size_t kMaxChunk = 512 << 10;
}  // namespace

void A::NewChunk(size_t n) {
  size_t size = std::clamp(cap_ * 2, kMinChunk, kMaxChunk);
  // A request above the doubled size gets a chunk of exactly its length.
  if (n > size) size = n;
  if (chunk_) retired_.push_back(std::move(chunk_));
  // new char[] leaves the bytes uninitialised.
  chunk_.reset(new char[size]);
  cap_ = size;
  len_ = 0;
}

std::span<char> A::Alloc(size_t n) {
  if (n == 0) return {};  // takes no chunk
  if (cap_ - len_ < n) NewChunk(n);
  char* p = chunk_.get() + len_;
  len_ += n;
  return std::span<char>(p, n);
}

std::string_view A::Copy(std::string_view b) {
  std::span<char> s = Alloc(b.size());
  if (!b.empty()) std::memcpy(s.data(), b.data(), b.size());
  return std::string_view(s.data(), s.size());
}

void A::Reset() {
  retired_.clear();
  // cap_ stays, so the chunk is reused at its full size.
  len_ = 0;
}

}  // namespace varnel::bytealloc
