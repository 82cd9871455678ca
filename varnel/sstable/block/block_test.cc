/*
 * Tests the small parts that table blocks are built from: handles, trailers and checksums,
 * physical blocks, pooled buffers, the choice of where to cut a block, value prefix bytes and key
 * transforms. Most expectations are literal bytes or numbers, so they pin the stored format and
 * not just a round trip. The checksum tests build a valid stored block with Framed, damage one
 * bit, and look at both the error and the detail attached to it. The cases share no fixture; the
 * buffer pool is process-wide, so its test compares counts relative to a starting value.
 */
#include <xxhash.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/crc32c/crc32c.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/flush_governor.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/physical_block.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/block/value_prefix.h"

namespace varnel::sstable::block {
namespace {

using namespace std::string_literals;

TEST(Handle, EncodeDecode) {
  // Varints hold seven bits per byte, lowest first, with the top bit set on all but the last. 300
  // is 2 * 128 + 44, so it becomes ac 02. The largest 64-bit value takes ten bytes, and a handle
  // of two such values takes twenty.
  struct Case {
    Handle h;
    std::string enc;
  } cases[] = {
      {{0, 0}, "\x00\x00"s},
      {{1, 127}, "\x01\x7f"s},
      {{128, 300}, "\x80\x01\xac\x02"s},
      {{~0ull, ~0ull},
       "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const auto& c : cases) {
    char buf[kMaxHandleLen];
    size_t n = c.h.EncodeVarints(buf);
    EXPECT_EQ(std::string(buf, n), c.enc) << c.h.String();
    // The extra text shows that decoding stops after two varints and that n counts only the bytes
    // it used.
    DecodedHandle d = DecodeHandle(c.enc + "rest");
    EXPECT_EQ(d.handle, c.h);
    EXPECT_EQ(d.n, c.enc.size());
  }
  EXPECT_EQ((Handle{3, 4}).String(), "(3, 4)");
}

// A length of 0 can mark failure because a valid handle takes at least two bytes. The inputs cover
// a missing offset, a missing length and varints that never end or are too long.
TEST(Handle, MalformedGivesZeroHandle) {
  for (std::string bad : {""s, "\x05"s, "\x05\x80"s, "\x80"s,
                          // a tenth byte of 2 overflows 64 bits
                          "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02\x00"s,
                          // eleven bytes
                          "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00\x00"s}) {
    DecodedHandle d = DecodeHandle(bad);
    EXPECT_EQ(d.n, 0u);
    EXPECT_EQ(d.handle, Handle{});
    auto r = DecodeHandleWithProperties(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid block.Handle");
  }
  const std::string bare = "\x07\x09"s, with = "\x07\x09props"s;
  // A handle with nothing after it is valid and has empty properties; whatever follows the two
  // varints is taken as properties unchanged.
  auto r = DecodeHandleWithProperties(bare);
  ASSERT_OK(r);
  EXPECT_TRUE(r->props.empty());
  r = DecodeHandleWithProperties(with);
  EXPECT_EQ(r->props, "props");
  std::string enc;
  r->EncodeVarints(&enc);
  EXPECT_EQ(enc, "\x07\x09props");
}

TEST(Names, KindsChecksumsIndicators) {
  EXPECT_EQ(blockkind::String(blockkind::kSSTableValue), "sstval");
  EXPECT_EQ(blockkind::String(blockkind::kTopLevelIndex), "");
  EXPECT_EQ(blockkind::String(blockkind::kMetadata), "metadata");
  // 11 is the first number past the name table, so it must panic rather than read beyond it.
  EXPECT_THROW(blockkind::String(11), platform::Panic);
  EXPECT_EQ(*ChecksumTypeString(ChecksumType::kXXHash64), "xxhash64");
  EXPECT_EQ(ChecksumTypeString(static_cast<ChecksumType>(4)).error().Message(),
            "sstable: unknown checksum type: 4");
  EXPECT_EQ(*CompressionIndicatorString(CompressionIndicator::kMinLZ), "minlz");
  EXPECT_EQ(CompressionIndicatorString(static_cast<CompressionIndicator>(9)).error().Message(),
            "sstable: unknown block type: 9");
}

TEST(Checksum, Arithmetic) {
  const std::string data = "hello, block";
  Checksummer crc(ChecksumType::kCRC32c), xx(ChecksumType::kXXHash64);
  const uint32_t c = platform::crc32c::Value(data + "\x07");
  // The mask is spelled out here instead of calling MaskCRC, so a change to that function makes
  // this line fail.
  EXPECT_EQ(crc.Checksum(data, 7), ((c >> 15) | (c << 17)) + 0xa282ead8u);
  const std::string with = data + "\x07";
  EXPECT_EQ(xx.Checksum(data, 7), static_cast<uint32_t>(XXH64(with.data(), with.size(), 0)));
  EXPECT_EQ(xx.Checksum(data, 7), xx.Checksum(data, 7));  // digest state reused
  // The indicator byte is part of the checksummed stream, so a change in it alone is detected even
  // when the data is intact.
  EXPECT_NE(crc.Checksum(data, 0), crc.Checksum(data, 1));
  EXPECT_NE(xx.Checksum(data, 0), xx.Checksum(data, 1));
  // This type has a name but no implementation, so a checksummer accepts it and panics only when
  // asked for a checksum.
  Checksummer none(ChecksumType::kXXHash);
  EXPECT_THROW(none.Checksum(data, 0), platform::Panic);
  // The masked CRC of LevelDB's table format: the mask of 0 is the constant itself.
  EXPECT_EQ(MaskCRC(0), 0xa282ead8u);
  // The indicator comes first and the checksum follows with its lowest byte first, on any machine.
  Trailer t = MakeTrailer(8, 0x01020304);
  EXPECT_EQ(std::string(t.data(), 5), "\x08\x04\x03\x02\x01");
}

// Builds a block as it is stored: the data, the indicator byte, then the checksum over both, five
// bytes longer than the data.
std::string Framed(ChecksumType t, const std::string& data, uint8_t indicator) {
  Checksummer c(t);
  Trailer tr = MakeTrailer(indicator, c.Checksum(data, indicator));
  return data + std::string(tr.data(), kTrailerLen);
}

TEST(Checksum, Validate) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  for (ChecksumType t : {ChecksumType::kCRC32c, ChecksumType::kXXHash64}) {
    SCOPED_TRACE(static_cast<int>(t));
    // The length must match the data, since it locates the trailer. The offset is used only in
    // error messages.
    Handle h{4096, data.size()};
    std::string b = Framed(t, data, 1);
    EXPECT_OK(ValidateChecksum(t, b, h));

    // A flipped data bit: diagnosed, and the input is left as it was.
    std::string flipped = b;
    // Byte 10 is 10 * 7 = 70, or 0x46. Flipping bit 2 makes it 0x42, so the detail must report got
    // 0x42 and want 0x46.
    flipped[10] ^= 0x04;
    const std::string before = flipped;
    platform::Error err = ValidateChecksum(t, flipped, h);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsCorruptionError(err));
    EXPECT_EQ(flipped, before);
    EXPECT_TRUE(err.Message().starts_with(
        "block 4096/1000: " + std::string(*ChecksumTypeString(t)) + " checksum mismatch "));
    // The diagnosis travels as a detail beside the message, so it has to be looked up by type.
    auto* d = platform::errors::FindDetail<base::DetailText>(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->text, platform::errors::Format(
                           ". bit flip found: byte index 10. got: 0x%x. want: 0x%x.",
                           static_cast<uint8_t>(flipped[10]), static_cast<uint8_t>(b[10])));

    // A flipped checksum bit: a mismatch with no diagnosis.
    std::string bad_sum = b;
    // Offset 1000 holds the indicator and 1001 to 1004 the checksum, so this damages the
    // checksum's second byte. The search covers only the data and indicator, and no single flip
    // there explains the mismatch.
    bad_sum[data.size() + 2] ^= 0x01;
    err = ValidateChecksum(t, bad_sum, h);
    ASSERT_TRUE(err);
    EXPECT_EQ(platform::errors::FindDetail<base::DetailText>(err), nullptr);

    // A buffer shorter than the handle says is corruption, not a read past its end.
    EXPECT_TRUE(base::IsCorruptionError(ValidateChecksum(t, b.substr(0, 100), h)));
  }
  // An unsupported type is reported as such before any comparison, so the contents of the trailer
  // do not matter.
  EXPECT_EQ(ValidateChecksum(ChecksumType::kNone, Framed(ChecksumType::kCRC32c, data, 0),
                             Handle{0, data.size()})
                .Message(),
            "unsupported checksum type: 0");
}

// The diagnosis is bounded by what it costs: CRC-32C is searched linearly over the first 40960
// bytes of any block, xxHash64 (a re-hash per flipped bit) only in small blocks.
TEST(Checksum, BitFlipDiagnosisIsBounded) {
  // The limit for xxHash64 counts the indicator: 1023 data bytes make 1024 and are searched, 1024
  // make 1025 and are not. For CRC-32C the flips at 40000 and 50000 lie on either side of the
  // 40960-byte limit.
  struct Case {
    ChecksumType type;
    size_t len;
    size_t flip_at;
    bool diagnosed;
  } cases[] = {
      {ChecksumType::kCRC32c, 65536, 40000, true}, {ChecksumType::kCRC32c, 65536, 50000, false},
      {ChecksumType::kCRC32c, 200, 200, true},  // the indicator byte
      {ChecksumType::kXXHash64, 1023, 1000, true}, {ChecksumType::kXXHash64, 1024, 10, false},
      {ChecksumType::kXXHash64, 32768, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.type) << " " << c.len << " " << c.flip_at);
    std::string data(c.len, '\0');
    // i * 13 alone repeats every 256 bytes once cut to a char; adding i >> 8 makes neighbouring
    // stretches differ.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + (i >> 8));
    std::string b = Framed(c.type, data, 2);
    b[c.flip_at] ^= 0x10;
    platform::Error err = ValidateChecksum(c.type, b, Handle{0, c.len});
    ASSERT_TRUE(err);
    auto* d = platform::errors::FindDetail<base::DetailText>(err);
    EXPECT_EQ(d != nullptr, c.diagnosed) << err.Message();
    if (d != nullptr) {
      // The full stop belongs to the searched text, so an index of 200 cannot match a longer
      // number such as 2000.
      EXPECT_NE(d->text.find(platform::errors::Format("byte index %zu.", c.flip_at)),
                std::string::npos)
          << d->text;
    }
  }
}

TEST(Checksum, XXHashHighBitsPlayNoPart) {
  const std::string data = "abc";
  const std::string with = data + '\0';
  uint64_t full = XXH64(with.data(), with.size(), 0);
  // The cast drops the upper 32 bits of the hash, and the block must still validate without them.
  Trailer tr = MakeTrailer(0, static_cast<uint32_t>(full));
  EXPECT_OK(
      ValidateChecksum(ChecksumType::kXXHash64, data + std::string(tr.data(), 5), Handle{0, 3}));
}

// A destination for WriteTo that collects what it is given and can be told to fail at one call.
struct Sink {
  std::string out;
  // Zero-based number of the call that fails; calls starts at 0, so -1 matches none.
  int fail_at = -1;
  int calls = 0;
  platform::Error Write(std::string_view p) {
    // The failing call is counted too but adds nothing to out.
    if (calls++ == fail_at) return platform::errors::New("disk full");
    out.append(p);
    return {};
  }
};

TEST(PhysicalBlock, CloneAndWrite) {
  std::string buf = "stored";
  PhysicalBlock pb(buf, MakeTrailer(0, 42));
  PhysicalBlock c = pb.Clone();
  // Changing the source buffer after cloning shows that the clone holds its own bytes.
  buf[0] = 'X';
  EXPECT_EQ(c.Data(), "stored");
  // Six bytes of data and five of trailer.
  EXPECT_EQ(c.LengthWithTrailer(), 11u);
  bytealloc::A a;
  PhysicalBlock d = c.CloneWithByteAlloc(&a);
  EXPECT_EQ(d.Data(), "stored");
  Sink s;
  EXPECT_EQ(c.WriteTo(s).value(), 11u);
  EXPECT_EQ(s.out, "stored"s + std::string(c.GetTrailer().data(), 5));
  Sink f;
  f.fail_at = 0;
  EXPECT_EQ(c.WriteTo(f).error().Message(), "disk full");
  EXPECT_EQ(f.calls, 1);  // the trailer is not written after a failed data write
}

TEST(TempBuffer, PoolRetention) {
  auto b = TempBuffer::Take();
  EXPECT_EQ(b->Size(), 0u);
  // Append returns the offset at which the new bytes start: 0 for the first, then 3 after "abc".
  EXPECT_EQ(b->Append("abc"), 0u);
  EXPECT_EQ(b->Append("de"), 3u);
  // Growing from five to eight bytes must fill the new ones with zeros.
  b->Resize(8);
  EXPECT_EQ(b->Data(), "abcde\0\0\0"s);
  // The count is taken while b is out of the pool, so a release that keeps the buffer raises it by
  // one.
  const size_t pooled = TempBuffer::PooledForTesting();
  b->Resize(TempBuffer::kMaxRetainedLen - 1);
  TempBuffer::Release(std::move(b));
  EXPECT_EQ(TempBuffer::PooledForTesting(), pooled + 1);
  b = TempBuffer::Take();
  EXPECT_EQ(b->Size(), 0u);  // emptied on release
  // The limit is exclusive: a buffer one byte below it was kept above, but one of exactly this
  // length is dropped.
  b->Resize(TempBuffer::kMaxRetainedLen);
  TempBuffer::Release(std::move(b));
  EXPECT_EQ(TempBuffer::PooledForTesting(), pooled);
}

TEST(FlushGovernor, Watermarks) {
  FlushGovernor g = FlushGovernor::Make(4096, 90, 60, {});
  // 90 percent of 4096 is 3686.4, which is rounded up.
  EXPECT_EQ(g.LowWatermark(), 3687);
  EXPECT_EQ(g.HighWatermark(), 4096);
  EXPECT_EQ(g.TargetBoundary(), 4096);
  // Without classes: cut once at the low watermark and the entry passes the block size.
  EXPECT_FALSE(g.ShouldFlush(3600, 100000));
  EXPECT_TRUE(g.ShouldFlush(3700, 4097));
  EXPECT_FALSE(g.ShouldFlush(3700, 4096));
  EXPECT_FALSE(g.ShouldFlush(4000, 4096));
  // Three classes leave the boundary at 4096, as with none. Adding 2048 moves it to 3728 and the
  // high watermark to 4752, each 368 below a class (4096 and 5120). The low watermark then comes
  // from the 60 percent: 2457.6, rounded up to 2458.
  const int three[] = {4096, 5120, 6144};
  g = FlushGovernor::Make(4096, 90, 60, three);
  EXPECT_EQ(g.TargetBoundary(), 4096);
  const int four[] = {2048, 4096, 5120, 6144};
  g = FlushGovernor::Make(4096, 90, 60, four);
  EXPECT_EQ(g.TargetBoundary(), 3728);
  EXPECT_EQ(g.HighWatermark(), 4752);
  EXPECT_EQ(g.LowWatermark(), 2458);
  EXPECT_EQ(g.String(), "low watermark: 2458\nhigh watermark: 4752\ntargetBoundary: 3728\n");
  const int two[] = {100, 200};
  // 150 is equally far from both classes and goes to the upper one; a size beyond the last class
  // gets the last.
  EXPECT_EQ(FindClosestClass(two, 150), 1u);
  EXPECT_EQ(FindClosestClass(two, 149), 0u);
  EXPECT_EQ(FindClosestClass(two, 500), 1u);
}

TEST(FlushGovernor, ShouldFlush) {
  // Classes chosen for low 3000, boundary 4000 and high 5000.
  const int classes[] = {1000, 4368, 5368, 9000};
  FlushGovernor g = FlushGovernor::Make(4000, 90, 75, classes);
  ASSERT_EQ(g.LowWatermark(), 3000);
  ASSERT_EQ(g.TargetBoundary(), 4000);
  ASSERT_EQ(g.HighWatermark(), 5000);
  // Stopping at 3900 falls 100 short of the boundary 4000, while growing to 4200 would fall 800
  // short of 5000, and a cut is expected. In the next case the gaps are 500 and 400, and none is.
  EXPECT_TRUE(g.ShouldFlush(3900, 4200));
  EXPECT_FALSE(g.ShouldFlush(3500, 4600));
  // The low watermark itself already allows a cut, and 5001 passes the high one. One byte lower,
  // at 2999, no entry size forces a cut.
  EXPECT_TRUE(g.ShouldFlush(3000, 5001));
  EXPECT_FALSE(g.ShouldFlush(2999, 100000));
  EXPECT_FALSE(g.ShouldFlush(4500, 4500));
}

// 0xA5 is 10 1 00 101 in binary: the top two bits name a value block handle, the next says the
// prefix is the same, and the low three hold attribute 5. Top bits 01 mean a blob handle and 00 a
// value in place; 11, as in 0xC0, matches none of them.
TEST(ValuePrefix, Bits) {
  EXPECT_EQ(ValueBlockHandlePrefix(true, 5), 0xA5);
  EXPECT_TRUE(IsValueBlockHandle(0xA5));
  EXPECT_TRUE(SetHasSamePrefix(0xA5));
  EXPECT_EQ(ShortAttribute(0xA5), 5);
  EXPECT_EQ(BlobValueHandlePrefix(false, 0), 0x40);
  EXPECT_TRUE(IsBlobValueHandle(0x40));
  EXPECT_EQ(InPlaceValuePrefix(true), 0x20);
  EXPECT_FALSE(IsInPlaceValue(0xC0) || IsValueBlockHandle(0xC0) || IsBlobValueHandle(0xC0));
}

TEST(Transforms, PrefixAndSuffix) {
  SyntheticPrefix p{"pre"};
  // Invert undoes Apply by removing the prefix. A key that does not start with the prefix cannot
  // be inverted and panics, while an empty prefix leaves keys unchanged.
  EXPECT_EQ(p.Invert(p.Apply("key")), "key");
  EXPECT_EQ(SyntheticPrefix{}.Invert("key"), "key");
  EXPECT_THROW(p.Invert("other"), platform::Panic);
  auto ps = SyntheticPrefixAndSuffix::Make("ab", "@5");
  EXPECT_EQ(ps.Prefix(), "ab");
  EXPECT_EQ(ps.Suffix(), "@5");
  EXPECT_TRUE(ps.RemoveSuffix().HasPrefix());
  EXPECT_FALSE(ps.RemoveSuffix().HasSuffix());
  // With no prefix, removing the suffix leaves nothing, which must count as unset.
  EXPECT_TRUE(SyntheticPrefixAndSuffix::Make("", "@5").RemoveSuffix().IsUnset());
  EXPECT_TRUE(SyntheticPrefixAndSuffix::Make("", "").IsUnset());
  IterTransforms t;
  EXPECT_TRUE(t.NoTransforms());
  // Hiding obsolete points changes no key, yet it has to count as a transform.
  t.hide_obsolete_points = true;
  EXPECT_FALSE(t.NoTransforms());
}

}  // namespace
}  // namespace varnel::sstable::block
