// A chunk allocator for many small byte strings (keys copied by table writers and
// iterators): one heap allocation per chunk, chunks doubling from 512 bytes to 512 KiB.
//
// Bytes handed out stay where they are until Reset or destruction: a later allocation never
// moves or overwrites them. Chunk memory is not cleared. One owner at a time; move-only.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace varnel::bytealloc {

class A {
 public:
  A() = default;
  A(A&&) = default;
  A& operator=(A&&) = default;
  A(const A&) = delete;
  A& operator=(const A&) = delete;

  // n bytes, uninitialised; the caller writes them.
  std::span<char> Alloc(size_t n);
  // A copy of b.
  std::string_view Copy(std::string_view b);
  // Hands out the current chunk again from its start and drops older chunks.
  // REQUIRES: nothing handed out earlier is used any more.
  void Reset();

  size_t ChunkCapacity() const { return cap_; }

 private:
  void NewChunk(size_t n);

  std::unique_ptr<char[]> chunk_;
  size_t len_ = 0;
  size_t cap_ = 0;
  std::vector<std::unique_ptr<char[]>> retired_;  // chunks with bytes still handed out
};

}  // namespace varnel::bytealloc
