/*
 * Follows a value through both of its forms, in place and separated, and checks who owns the
 * bytes, what a clone still depends on and how a missing fetcher is reported. A fake fetcher
 * stands in for the table and blob readers. Seek flags and iterator statistics are tested here as
 * well.
 */
#include "varnel/internal/base/lazy_value.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/internal_iterator.h"

namespace varnel::base {
namespace {

// Ignores the handle and fills the caller's buffer with value_len bytes, so a result shows which
// length reached it. calls reveals whether a read went through a fetcher at all.
struct CountingFetcher : ValueFetcher {
  int calls = 0;
  platform::Result<FetchedValue> FetchHandle(const Context*, std::string_view handle, BlobFileID,
                                             uint32_t value_len, std::string* buf) override {
    calls++;
    buf->assign(value_len, 'v');
    return FetchedValue{*buf, true};
  }
};

TEST(LazyValue, InPlaceAndSeparated) {
  CountingFetcher f;
  LazyValue in{"abc", nullptr};
  std::string buf;
  auto v = in.Value(&buf);
  ASSERT_OK(v);
  EXPECT_EQ(v->value, "abc");
  EXPECT_FALSE(v->caller_owned);
  EXPECT_EQ(f.calls, 0);
  EXPECT_EQ(in.TryGetShortAttribute(), std::make_pair(ShortAttribute{0}, false));

  // The record announces a 5-byte value with attribute 3, while the handle is only 2 bytes long.
  // Len therefore gives 5 and InternalLen gives 2.
  LazyFetcher lf{&f, {5, 3}, BlobFileID{0}};
  LazyValue sep{"hh", &lf};
  EXPECT_EQ(sep.Len(), 5u);
  InternalValue iv(sep);
  EXPECT_EQ(iv.InternalLen(), 2u);
  EXPECT_FALSE(iv.IsBlobValueHandle());
  EXPECT_FALSE(iv.IsInPlaceValue());
  EXPECT_EQ(sep.TryGetShortAttribute(), std::make_pair(ShortAttribute{3}, true));
  v = sep.Value(&buf);
  ASSERT_OK(v);
  EXPECT_EQ(v->value, "vvvvv");
  EXPECT_TRUE(v->caller_owned);
  // iv holds a pointer to lf and not a copy of it, so the new file id changes its answer at once.
  lf.blob_file_id = BlobFileID{9};
  EXPECT_TRUE(iv.IsBlobValueHandle());
}

TEST(LazyValue, CloneIsIndependent) {
  bytealloc::A a;
  LazyFetcher copy;
  LazyValue cl;
  {
    // src is gone before the checks run, so the clone must view bytes held by the arena a.
    std::string src = "value";
    cl = LazyValue{src, nullptr}.Clone(&a, &copy);
  }
  EXPECT_EQ(cl.value_or_handle, "value");
  EXPECT_EQ(cl.fetcher, nullptr);

  CountingFetcher f;
  LazyFetcher lf{&f, {7, 1}, BlobFileID{2}};
  // An empty handle has no bytes to copy, but its fetcher record must still reach the clone, or
  // the value would turn into an empty in-place one.
  LazyValue empty_handle{std::string_view(), &lf};
  LazyValue c2 = empty_handle.Clone(&a, &copy);
  EXPECT_TRUE(c2.value_or_handle.empty());
  ASSERT_EQ(c2.fetcher, &copy);
  EXPECT_EQ(copy.fetcher, &f);
  EXPECT_EQ(copy.attribute.value_len, 7u);
  EXPECT_EQ(copy.blob_file_id, BlobFileID{2});
}

TEST(LazyValue, ErrValueFetcherFails) {
  std::string buf;
  // A fetcher record without a fetcher fails the read instead of crashing.
  LazyFetcher none{nullptr, {3, 0}, BlobFileID{5}};
  // The length 3 and file id 5 in the message come from the record, which shows that the fallback
  // receives the same arguments as a real fetcher.
  auto missing = LazyValue{"h", &none}.Value(&buf);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "unexpected blob value: 3-byte from B000005");

  auto r = ErrValueFetcher()->FetchHandle(nullptr, "h", BlobFileID{7}, 12, &buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected blob value: 12-byte from B000007");
  EXPECT_TRUE(platform::errors::IsAssertionFailure(r.error()));
}

TEST(SeekFlags, Bits) {
  // 7 has the three lowest bits set. Clearing one flag leaves 6, so that flag is the lowest bit
  // and the others survive.
  EXPECT_EQ(SeekGEFlags(7).DisableTrySeekUsingNext().bits(), 6);
  EXPECT_EQ(kSeekGEFlagsNone.EnableBatchJustRefreshed().bits(), 4);
  // Each call returns new flags and leaves the constant as it was, which is why the calls can be
  // chained and the constant used again below.
  SeekGEFlags f = kSeekGEFlagsNone.EnableTrySeekUsingNext().EnableRelativeSeek();
  EXPECT_TRUE(f.TrySeekUsingNext());
  EXPECT_TRUE(f.RelativeSeek());
  EXPECT_FALSE(f.BatchJustRefreshed());
  EXPECT_EQ(f.DisableRelativeSeek(), kSeekGEFlagsNone.EnableTrySeekUsingNext());
  EXPECT_TRUE(kSeekLTFlagsNone.EnableRelativeSeek().RelativeSeek());
  EXPECT_EQ(SeekLTFlags(1).DisableRelativeSeek().bits(), 0);
}

}  // namespace
}  // namespace varnel::base

#include "varnel/internal/base/iterator_stats.h"

namespace varnel::base {
namespace {

TEST(InternalIteratorStats, TextAndMerge) {
  InternalIteratorStats s;
  s.block_bytes = 1024;
  s.block_bytes_in_cache = 1024;
  s.point_count = 7;
  s.key_bytes = 10;
  s.value_bytes = 20;
  // All 1024 bytes came from the cache, so the text leaves out the uncached part, and with zero
  // counts also the tombstoned and separated parts.
  EXPECT_EQ(s.String(), "blocks: 1.0KB cached; points: 7 (10B keys, 20B values)");

  InternalIteratorStats more;
  more.block_bytes = 2048;
  more.block_read_duration = 1'500'000;
  more.points_covered_by_range_tombstones = 2;
  more.separated_point_value = {3, 300, 100};
  s.Merge(more);
  // After merging, block_bytes is 1024 + 2048 = 3072, of which 1024 were cached, leaving 2048 or
  // 2.0KB uncached. The 1,500,000 nanoseconds print as 1.5ms.
  EXPECT_EQ(s.String(),
            "blocks: 1.0KB cached, 2.0KB not cached (read time: 1.5ms); points: 7(2 tombstoned) "
            "(10B keys, 20B values); separated: 3 (300B, 100B fetched)");
}

}  // namespace
}  // namespace varnel::base
