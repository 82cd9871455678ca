/*
 * Checks byte for byte how sets of live value numbers become run-length encoded bitmaps and how
 * those bitmaps are packed into rows, one row per reference. The encoder is tested alone first,
 * then through the writer, whose rows are compared with literal bytes and passed back to the
 * decoder. Rows that are cut short go to the decoder as well.
 */
#include "varnel/sstable/blob_ref_liveness.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable {
namespace {

std::string Bitmap(const std::vector<int>& bits) {
  BitmapRunLengthEncoder e;
  for (int b : bits) e.Set(b);
  const size_t want = e.Size();
  // The destination starts non-empty, so the size check shows that the result covers only the
  // appended bytes.
  std::string out = "x";
  EXPECT_EQ(e.FinishAndAppend(&out).size(), want);
  return out.substr(1);
}

std::vector<int> Range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i < b; i++) v.push_back(i);
  return v;
}

TEST(BitmapRunLengthEncoder, Encodings) {
  struct Case {
    std::vector<int> bits;
    std::string want;
  };
  // Bytes of all ones or all zeros are written as the byte and a run count; others stand as they
  // are. Here bits 0 to 7 give ff 01, the empty second byte 00 01, and bit 16 a plain 01.
  std::vector<int> low_and_16 = Range(0, 8);
  low_and_16.push_back(16);
  std::vector<int> runs = Range(0, 16);
  runs.push_back(17);
  for (int i = 24; i < 40; i++) runs.push_back(i);
  const std::vector<Case> cases = {
      {{}, ""},
      {{0, 1, 2}, "\x07"},
      {Range(0, 16), "\xff\x02"},
      {{20}, std::string("\x00\x02\x10", 3)},
      {low_and_16, std::string("\xff\x01\x00\x01\x01", 5)},
      {runs, "\xff\x02\x02\xff\x02"},
      {{7, 3}, "\x88"},  // any order within one byte
  };
  for (const Case& c : cases) EXPECT_EQ(Bitmap(c.bits), c.want);
}

TEST(BitmapRunLengthEncoder, SizeMatchesEveryState) {
  BitmapRunLengthEncoder e;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 40, 41, 100, 101}) {
    e.Set(i);
    // Finishing is done on a copy, so e can go on taking bits and its size is checked after each
    // one.
    BitmapRunLengthEncoder copy = e;
    std::string out;
    EXPECT_EQ(copy.Size(), copy.FinishAndAppend(&out).size()) << i;
  }
}

TEST(BlobRefValueLivenessWriter, RowsAndDecoding) {
  BlobRefValueLivenessWriter w;
  for (uint32_t v : {0, 1, 2}) ASSERT_OK(w.AddLiveValue(0, 0, v, 10));
  // Reference 1 meets block 3, then 5, then 3 again: three records.
  ASSERT_OK(w.AddLiveValue(1, 3, 0, 1));
  ASSERT_OK(w.AddLiveValue(1, 5, 9, 2));
  ASSERT_OK(w.AddLiveValue(1, 3, 4, 3));
  // References may grow by at most one, so 3 after 1 is refused, and the two rows below show that
  // it leaves nothing behind.
  platform::Error err = w.AddLiveValue(3, 0, 0, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "jump from greatest reference ID 1 to new reference ID 3 greater than 1");

  const std::vector<std::string> rows = w.Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Block 0, then 0x1e for the three sizes of 10 added up, then a bitmap length of 1 and the
  // bitmap 07.
  EXPECT_EQ(rows[0], std::string("\x00\x1e\x01\x07", 4));
  auto recs = DecodeBlobRefLivenessEncoding(rows[1]);
  ASSERT_OK(recs);
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[0].block_id, 3u);
  EXPECT_EQ((*recs)[1].block_id, 5u);
  EXPECT_EQ((*recs)[1].values_size, 2);
  EXPECT_EQ((*recs)[1].bitmap, std::string("\x00\x01\x02", 3));
  EXPECT_EQ((*recs)[2].block_id, 3u);
  EXPECT_EQ((*recs)[2].bitmap, "\x10");
  EXPECT_EQ(w.Rows(), rows);  // taking the rows leaves the writer as it was

  // A cut may fall between two records and leave a row that decodes, so only the cuts that fail
  // are checked.
  for (size_t n = 1; n < rows[1].size(); n++) {
    auto cut = DecodeBlobRefLivenessEncoding(std::string_view(rows[1]).substr(0, n));
    if (!cut.has_value()) {
      EXPECT_TRUE(base::IsCorruptionError(cut.error())) << n;
    }
  }
  // The bitmap length says 5 but one byte follows.
  EXPECT_FALSE(DecodeBlobRefLivenessEncoding(std::string("\x00\x00\x05\x01", 4)).has_value());
}

}  // namespace
}  // namespace varnel::sstable
