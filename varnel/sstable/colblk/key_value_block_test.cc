/*
 * Round-trips key/value pairs and per-reference liveness bytes through their encoders and
 * decoders. Small blocks are compared as hex, which pins the layout byte by byte. Blocks are
 * copied into Aligned before a decoder sees them. Truncated or retyped blocks must fail Init,
 * while row numbers and ids out of range must give corruption errors from the accessors.
 */
#include "varnel/sstable/colblk/key_value_block.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/colblk/liveness_block.h"

namespace varnel::sstable::colblk {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up from sign-extending: 0xff prints as ff, not ffffffff.
  for (unsigned char c : s) out += platform::errors::Format("%02x", c);
  return out;
}

// Decoders read the block where the block reader puts it: at an 8-byte aligned address.
struct Aligned {
  explicit Aligned(std::string_view b) {
    buf.ResizeZeroed(b.size());
    std::copy(b.begin(), b.end(), buf.data());
  }
  std::string_view view() const { return buf.view(); }
  AlignedBuf buf;
};

TEST(KeyValueBlock, EmptyAndRoundTrip) {
  KeyValueBlockWriter w;
  w.Init();
  // Header, two descriptors at 17, two empty columns, the trailing byte.
  EXPECT_EQ(Hex(w.Finish(0)), "010200000000000311000000031100000000");
  {
    // Finish(0) runs a second time here and the writer still takes pairs afterwards, so finishing
    // must leave it usable.
    Aligned b(w.Finish(0));
    KeyValueBlockDecoder d;
    ASSERT_OK(d.Init(b.view()));
    EXPECT_EQ(d.Rows(), 0);
    int calls = 0;
    d.All([&](std::string_view, std::string_view) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(base::IsCorruptionError(d.KeyAt(0).error()));
  }

  // The values cover bytes outside ASCII, an empty value, and a total of 3 + 0 + 300 = 303 bytes,
  // too many for one-byte offsets.
  const std::vector<std::pair<std::string, std::string>> kvs = {
      {"varnel.properties", "\x80\x01\x10"},
      {"varnel.range_del", ""},
      {"z", std::string(300, 'v')}};
  for (const auto& [k, v] : kvs) w.AddKV(k, v);
  EXPECT_EQ(w.Rows(), 3);
  Aligned b(w.Finish(w.Rows()));
  KeyValueBlockDecoder d;
  ASSERT_OK(d.Init(b.view()));
  ASSERT_EQ(d.Rows(), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(*d.KeyAt(i), kvs[i].first);
    EXPECT_EQ(*d.ValueAt(i), kvs[i].second);
  }
  for (int row : {-1, 3, 1 << 30}) {
    EXPECT_TRUE(base::IsCorruptionError(d.KeyAt(row).error())) << row;
    EXPECT_TRUE(base::IsCorruptionError(d.ValueAt(row).error())) << row;
  }
  // All stops at the first pair refused, after handing it over.
  std::vector<std::string> seen;
  d.All([&](std::string_view k, std::string_view) {
    seen.emplace_back(k);
    // The second pair makes the size 2, so the callback returns false and "z" is not visited.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"varnel.properties", "varnel.range_del"}));

  // A prefix of the rows.
  Aligned b1(w.Finish(1));
  ASSERT_OK(d.Init(b1.view()));
  EXPECT_EQ(d.Rows(), 1);
  EXPECT_EQ(*d.ValueAt(0), kvs[0].second);
}

TEST(KeyValueBlock, DamagedBlocksFailInit) {
  KeyValueBlockWriter w;
  w.Init();
  w.AddKV("k", "v");
  const std::string good(w.Finish(1));
  KeyValueBlockDecoder d;
  for (size_t n = 0; n < good.size(); n++) {
    Aligned b(good.substr(0, n));
    EXPECT_TRUE(d.Init(b.view())) << "truncated to " << n;
  }
  std::string wrong_type = good;
  // Byte 7 follows the version (1 byte), column count (2) and row count (4), so it is the first
  // descriptor's type.
  wrong_type[7] = static_cast<char>(DataType::kUint);
  Aligned b(wrong_type);
  EXPECT_TRUE(d.Init(b.view()));
}

TEST(ReferenceLivenessBlock, RowsAndOrder) {
  ReferenceLivenessBlockEncoder e;
  e.Init();
  EXPECT_EQ(e.Size(), 0u);
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // it at once.
  e.AddReferenceLiveness(0, std::string_view("\x00\x05\x01\xff", 4));
  e.AddReferenceLiveness(1, "");
  e.AddReferenceLiveness(2, "\x03\x07");
  // Ids must arrive consecutively: 4 skips 3, and 2 is a repeat. The expected bytes below also
  // show that a refused row leaves nothing behind.
  EXPECT_THROW(e.AddReferenceLiveness(4, "x"), platform::Panic);
  EXPECT_THROW(e.AddReferenceLiveness(2, "x"), platform::Panic);
  const uint32_t size = e.Size();
  Aligned b(e.Finish());
  EXPECT_EQ(b.view().size(), size);
  // Header, one descriptor, offsets 0,4,4,6 in width 1, the rows, the trailing byte.
  EXPECT_EQ(Hex(b.view()),
            "0101000300000003"
            "0c000000"
            "01"
            "00040406"
            "000501ff0307"
            "00");
  ReferenceLivenessBlockDecoder d;
  ASSERT_OK(d.Init(b.view()));
  EXPECT_EQ(*d.LivenessAtReference(0), std::string_view("\x00\x05\x01\xff", 4));
  EXPECT_EQ(*d.LivenessAtReference(1), "");
  EXPECT_EQ(*d.LivenessAtReference(2), "\x03\x07");
  for (uint32_t id : {3u, UINT32_MAX}) {
    auto r = d.LivenessAtReference(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCorruptionError(r.error()));
  }
}

}  // namespace
}  // namespace varnel::sstable::colblk
