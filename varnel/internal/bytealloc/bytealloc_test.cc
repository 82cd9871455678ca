/*
 * Checks chunk growth, the lasting contents of earlier copies, empty requests and reuse after
 * Reset.
 */
#include "varnel/internal/bytealloc/bytealloc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::bytealloc {
namespace {

TEST(ByteAlloc, ChunkSizes) {
  A a;
  a.Alloc(10);
  EXPECT_EQ(a.ChunkCapacity(), 512u);
  // Fifty more make 510 of 512 bytes, leaving 2.
  for (int i = 1; i < 51; i++) a.Alloc(10);
  EXPECT_EQ(a.ChunkCapacity(), 512u);
  a.Alloc(10);  // the 52nd no longer fits
  EXPECT_EQ(a.ChunkCapacity(), 1024u);

  A big;
  big.Alloc(1 << 20);
  EXPECT_EQ(big.ChunkCapacity(), size_t{1} << 20);
  big.Alloc(1 << 20);  // full: the next chunk is again exactly the request
  EXPECT_EQ(big.ChunkCapacity(), size_t{1} << 20);
  // Doubling 1 MiB is clamped to 512 KiB, so the capacity shrinks after an oversized chunk.
  big.Alloc(1);
  EXPECT_EQ(big.ChunkCapacity(), size_t{512} << 10);
}

TEST(ByteAlloc, EarlierBytesNeverOverwritten) {
  A a;
  std::vector<std::pair<std::string_view, std::string>> held;
  for (int i = 0; i < 2000; i++) {
    // Lengths run from 0 to 96, so empty copies and several chunk changes are covered.
    std::string s(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    held.emplace_back(a.Copy(s), s);
  }
  for (const auto& [view, want] : held) ASSERT_EQ(view, want);
}

TEST(ByteAlloc, EmptyRequestsTakeNoChunk) {
  A a;
  EXPECT_TRUE(a.Alloc(0).empty());
  EXPECT_TRUE(a.Copy("").empty());
  EXPECT_EQ(a.ChunkCapacity(), 0u);
}

TEST(ByteAlloc, ResetReusesChunkStart) {
  A a;
  std::span<char> first = a.Alloc(10);
  a.Alloc(10);
  a.Reset();
  // The same address shows that the chunk was rewound, not replaced.
  EXPECT_EQ(a.Alloc(10).data(), first.data());
}

}  // namespace
}  // namespace varnel::bytealloc
