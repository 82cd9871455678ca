/*
 * Checks index blocks from writer to iterator: empty blocks, random rows against a sorted vector,
 * synthetic prefixes and suffixes, invalidation and damaged bytes. Each test builds a block with
 * IndexBlockWriter and copies the bytes out of the writer before decoding them. Some tests bind
 * the iterator with Init to its own decoder, while the random one goes through a pool buffer and
 * InitHandle. The random test runs SeekGE's direct byte comparison, and the synthetic cases run
 * its general loop.
 */
#include "varnel/sstable/colblk/index_block.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable::colblk {
namespace {

// Only Split differs from the default comparer: it returns the length before the @, so 1 for d@1,
// and the whole length for a key without one, such as f.
base::Comparer SplitComparer() {
  base::Comparer c = *base::DefaultComparer();
  c.Split = [](std::string_view k) {
    size_t i = k.find('@');
    return i == std::string_view::npos ? k.size() : i;
  };
  return c;
}

TEST(IndexBlock, EmptyBlock) {
  IndexBlockWriter w;
  w.Init();
  EXPECT_EQ(w.UnsafeSeparator(0), "");
  const std::string b(w.Finish(0));
  // A block without rows still has its header, column descriptors and closing byte.
  EXPECT_EQ(b.size(), 28u);
  IndexIter it;
  ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
  EXPECT_FALSE(it.First());
  EXPECT_FALSE(it.Last());
  // The search loop does not run with zero rows; row_ becomes 0, which equals the row count and is
  // therefore not valid.
  EXPECT_FALSE(it.SeekGE("a"));
  EXPECT_FALSE(it.Valid());
}

// Random separators against a sorted vector, through the cached path, with Finish of one row
// fewer.
TEST(IndexBlock, RandomAgainstModel) {
  // The fixed seed makes each run use the same blocks and keys.
  std::mt19937_64 rng(7);
  const base::Comparer* cmp = base::DefaultComparer();
  for (int round = 0; round < 20; round++) {
    std::vector<std::string> seps;
    const int n = 1 + rng() % 200;
    // A separator is one letter repeated 1 to 6 times, so there are just 156 different ones and
    // duplicates are common. SeekGE must then find the first of the equal rows, as lower_bound
    // does.
    for (int i = 0; i < n; i++) seps.push_back(std::string(1 + rng() % 6, 'a' + rng() % 26));
    std::sort(seps.begin(), seps.end());
    IndexBlockWriter w;
    w.Init();
    for (int i = 0; i < n; i++) {
      // Offsets stay below 1 << 20 within a round (199 * 4096 = 815104), so the round term keeps
      // those of different rounds apart. Every third row has empty properties.
      EXPECT_EQ(w.AddBlockHandle(seps[i], {uint64_t(i) * 4096 + (round << 20), 4000u + i},
                                 i % 3 == 0 ? "" : "p" + std::to_string(i)),
                i);
    }
    EXPECT_EQ(w.UnsafeSeparator(n - 1), seps[n - 1]);
    // Odd rounds leave out the last row. With n = 1 that gives a block of zero rows, which the
    // checks after the query loop allow for.
    const int rows = round % 2 ? n - 1 : n;
    // Size counts all added rows, so it can match Finish only when none is left out.
    if (rows == n) {
      EXPECT_EQ(w.Size(), w.Finish(rows).size());
    }
    const std::string b(w.Finish(rows));
    seps.resize(rows);

    block::BufferPool pool;
    pool.Init(1);
    block::BufferHandle h =
        block::BufferHandle::FromPool(pool.Alloc(block::kMetadataSize + b.size()));
    // The block's bytes go right behind the metadata area, and have to be there before
    // InitIndexBlockMetadata decodes them.
    std::memcpy(h.BlockMetadata().data() + block::kMetadataSize, b.data(), b.size());
    ASSERT_OK(InitIndexBlockMetadata(h.BlockMetadata(), h.BlockData()));
    IndexIter it;
    ASSERT_OK(it.InitHandle(cmp, h, {}));
    for (int q = 0; q < 200; q++) {
      const std::string key = std::string(1 + rng() % 6, 'a' + rng() % 26);
      const int want = std::lower_bound(seps.begin(), seps.end(), key) - seps.begin();
      ASSERT_EQ(it.SeekGE(key), want < rows);
      ASSERT_EQ(it.RowIndex(), want);
      if (want < rows) {
        ASSERT_EQ(it.Separator(), seps[want]);
        EXPECT_FALSE(it.SeparatorLT(key));
        EXPECT_TRUE(it.SeparatorGT(key, true));
        auto hp = it.BlockHandleWithProperties();
        EXPECT_EQ(hp.handle.offset, uint64_t(want) * 4096 + (round << 20));
        EXPECT_EQ(hp.handle.length, 4000u + want);
        EXPECT_EQ(hp.props, want % 3 == 0 ? "" : "p" + std::to_string(want));
        ASSERT_EQ(it.Prev(), want > 0);
      }
    }
    ASSERT_TRUE(it.Last() || rows == 0);
    EXPECT_FALSE(it.Next());
    // Next stops at the row count and Prev at -1, one place outside the rows at either end.
    EXPECT_EQ(it.RowIndex(), rows);
    it.First();
    EXPECT_FALSE(it.Prev());
    EXPECT_EQ(it.RowIndex(), -1);
    // The iterator took over h in InitHandle, so Close has to give the buffer up before the pool
    // is released.
    ASSERT_OK(it.Close());
    pool.Release();
  }
}

TEST(IndexBlock, SyntheticPrefixAndSuffix) {
  IndexBlockWriter w;
  w.Init();
  w.AddBlockHandle("b@3", {0, 10}, "");
  w.AddBlockHandle("d@1", {15, 10}, "");
  w.AddBlockHandle("f", {30, 10}, "");
  const std::string b(w.Finish(3));
  const base::Comparer cmp = SplitComparer();
  struct Case {
    std::string prefix, suffix, seek;
    int row;
    // Seeks compare against the transformed separators. With @0 the rows read b@0, d@0 and f@0, so
    // d@05 passes d@0 and lands on row 2. The key xb@7 equals row 0 exactly and stays there.
    std::string sep;
  } cases[] = {
      {"p/", "", "p/c", 1, "p/d@1"}, {"p/", "", "a", 0, "p/b@3"},
      {"p/", "", "q", 3, ""},        {"", "@9", "d@5", 1, "d@9"},  // d@1 stands as d@9
      {"", "@0", "d@05", 2, "f@0"},  {"x", "@7", "xb@7", 0, "xb@7"},
  };
  for (const Case& c : cases) {
    block::IterTransforms t;
    t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make(c.prefix, c.suffix);
    IndexIter it;
    ASSERT_OK(it.Init(&cmp, b, t));
    EXPECT_EQ(it.SeekGE(c.seek), c.row < 3) << c.seek;
    EXPECT_EQ(it.RowIndex(), c.row) << c.seek;
    if (c.row < 3) {
      EXPECT_EQ(it.Separator(), c.sep);
    }
  }
}

// A two-level table iterator invalidates its second-level index when it leaves that block; a
// step back must then find nothing there rather than a row of the released block.
TEST(IndexBlock, AnInvalidatedIteratorStepsNowhere) {
  IndexBlockWriter w;
  w.Init();
  w.AddBlockHandle("b", {0, 10}, "");
  w.AddBlockHandle("d", {15, 10}, "");
  w.AddBlockHandle("f", {30, 10}, "");
  const std::string b(w.Finish(3));
  IndexIter it;
  ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
  ASSERT_TRUE(it.Last());
  it.Invalidate();
  EXPECT_TRUE(it.IsDataInvalidated());
  // Prev takes the row from 2 to 1, but with no rows left that is not valid; Next then clamps to 0
  // and fails as well.
  EXPECT_FALSE(it.Prev());
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Valid());
  // Bound to the block again, it steps as before.
  ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
  ASSERT_TRUE(it.Last());
  ASSERT_TRUE(it.Prev());
  EXPECT_EQ(it.Separator(), "d");
}

TEST(IndexBlock, DamageIsCorruption) {
  IndexBlockWriter w;
  w.Init();
  for (int i = 0; i < 20; i++) w.AddBlockHandle("k" + std::to_string(10 + i), {i * 100u, 90}, "x");
  const std::string good(w.Finish(20));
  // Cuts the block to every third length, from nothing up to just short of whole; each cut must be
  // noticed.
  for (size_t n = 0; n < good.size(); n += 3) {
    AlignedBuf buf;
    buf.ResizeZeroed(block::kMetadataSize + n);
    std::memcpy(buf.data() + block::kMetadataSize, good.data(), n);
    std::span<uint8_t> md(reinterpret_cast<uint8_t*>(buf.data()), block::kMetadataSize);
    platform::Error err =
        InitIndexBlockMetadata(md, std::string_view(buf.data() + block::kMetadataSize, n));
    ASSERT_TRUE(err) << n;
    EXPECT_TRUE(base::IsCorruptionError(err));
    // A result of 0 from rfind means that the message starts with this text.
    EXPECT_EQ(err.Message().rfind("error initializing index block metadata: ", 0), 0u);
  }
  std::string b = good;
  // Byte 3 is the low byte of the row count, which was 20; the columns themselves stay intact.
  b[3] = 21;  // one row more than the columns hold
  IndexIter it;
  platform::Error err = it.Init(base::DefaultComparer(), b, {});
  EXPECT_TRUE(base::IsCorruptionError(err));
  // The failed Init left the iterator without rows, so First finds nothing.
  EXPECT_FALSE(it.First());
}

}  // namespace
}  // namespace varnel::sstable::colblk
