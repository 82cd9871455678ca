/*
 * Checks the block compressor against exact sizes and real codecs. A stub codec of fixed output
 * size pins the boundary of the minimum reduction, the registered profiles are checked by lookup
 * and by the statistics they produce, and whole blocks are taken through compression, trailer,
 * checksum and decompression. Expected statistics strings read compressed/uncompressed, in order
 * of first use.
 */
#include "varnel/sstable/block/compressor.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable::block {
namespace {

using compression::Setting;

// Reports a fixed compressed size under a fixed setting.
class FixedCodec : public compression::Compressor {
 public:
  FixedCodec(size_t n, Setting s) : n_(n), s_(s) {}
  void Close() override {}
  Setting Compress(std::string* dst, std::string_view) override {
    // Replaces *dst whatever the input, as the block compressor takes the stored size from
    // dst->size().
    dst->assign(n_, 'c');
    return s_;
  }

 private:
  size_t n_;
  Setting s_;
};

TEST(Compressor, MinimumReductionBoundary) {
  // With a minimum of 12 percent, 1000 bytes may shrink to 880 at most: 88100 > 88000 rejects 881.
  for (auto [stored, want] : {std::pair{880u, CompressionIndicator::kZstd},
                              std::pair{881u, CompressionIndicator::kNone}}) {
    // Only data blocks are compressed here, so the value and other codecs are not reached and may
    // be null.
    Compressor c(12, std::make_unique<FixedCodec>(stored, compression::kPresetZstdLevel3), nullptr,
                 nullptr);
    std::string dst, src(1000, 's');
    EXPECT_EQ(c.Compress(&dst, src, blockkind::kSSTableData), want) << stored;
    if (want == CompressionIndicator::kNone) {
      EXPECT_EQ(dst, src);
      EXPECT_EQ(c.Stats().String(), "NoCompression:1000/1000");
    } else {
      EXPECT_EQ(dst.size(), 880u);
      EXPECT_EQ(c.Stats().String(), "ZSTD3:880/1000");
    }
  }
  // A minimum of 100 keeps only an empty compressed form.
  Compressor c(100, std::make_unique<FixedCodec>(1, compression::kPresetSnappy), nullptr, nullptr);
  std::string dst;
  // 1 * 100 > 3 * 0 holds, so one stored byte is already too many.
  EXPECT_EQ(c.Compress(&dst, "abc", blockkind::kSSTableData), CompressionIndicator::kNone);
}

TEST(Compressor, ProfilesAndStats) {
  EXPECT_EQ(CompressionProfileByName("gOoD"), CompressionProfileByName("Good"));
  EXPECT_EQ(CompressionProfileByName("nope"), nullptr);
  for (const char* n : {"MinLZ", "Fastest", "Fast", "Balanced", "Good"}) {
    EXPECT_TRUE(CompressionProfileByName(n)->UsesMinLZ()) << n;
  }
  for (const char* n : {"NoCompression", "Snappy", "ZSTD"}) {
    EXPECT_FALSE(CompressionProfileByName(n)->UsesMinLZ()) << n;
  }
  EXPECT_EQ(DefaultCompressionProfile()->name, "Snappy");

  Compressor none = MakeCompressor(*CompressionProfileByName("NoCompression"));
  std::string dst, src(4000, 'a');
  EXPECT_EQ(none.Compress(&dst, src, blockkind::kSSTableData), CompressionIndicator::kNone);
  EXPECT_EQ(none.Compress(&dst, src, blockkind::kSSTableIndex), CompressionIndicator::kNone);
  // Two 4000-byte blocks of different kinds add up in a single entry, as both codecs report the
  // same setting.
  EXPECT_EQ(none.Stats().String(), "NoCompression:8000/8000");

  Compressor z = MakeCompressor(*CompressionProfileByName("ZSTD"));
  EXPECT_EQ(z.Compress(&dst, src, blockkind::kSSTableData), CompressionIndicator::kZstd);
  z.UncompressedBlock(64, blockkind::kMetadata);
  EXPECT_EQ(z.Stats().String(),
            "ZSTD3:" + std::to_string(dst.size()) + "/4000,NoCompression:64/64");

  CompressionStats s;
  for (auto set : {compression::kPresetNone, compression::kPresetSnappy,
                   compression::kPresetZstdLevel1, compression::kPresetMinLZLevel1}) {
    s.Add(set, 1, 1);
  }
  // The fifth setting panics before anything is written, so s keeps its four entries for the merge
  // below.
  EXPECT_THROW(s.Add(compression::kPresetZstdLevel3, 1, 1), platform::Panic);
  CompressionStats t;
  t.Add(compression::kPresetSnappy, 5, 2);
  s.MergeWith(t);
  // Snappy goes from 1/1 to 3/6: 1 + 2 compressed, 1 + 5 uncompressed.
  EXPECT_EQ(s.String(), "NoCompression:1/1,Snappy:3/6,ZSTD1:1/1,MinLZ1:1/1");
  EXPECT_EQ(CompressionStats().String(), "");
}

TEST(Compressor, RoundTripThroughPhysicalBlocks) {
  std::string src;
  // Forty passes over key0 to key49 at 240 bytes each give 9600 repetitive bytes, so that either
  // codec beats the minimum and the indicator is not kNone.
  for (int i = 0; i < 2000; i++) src += "key" + std::to_string(i % 50);
  for (const char* name : {"Snappy", "ZSTD"}) {
    SCOPED_TRACE(name);
    Compressor c = MakeCompressor(*CompressionProfileByName(name));
    Checksummer cs(ChecksumType::kCRC32c);
    std::string dst;
    PhysicalBlock pb = CompressAndChecksum(&dst, src, blockkind::kSSTableData, &c, &cs);
    std::string framed = std::string(pb.Data()) + std::string(pb.GetTrailer().data(), 5);
    // The handle's length leaves out the 5 trailer bytes that framed carries after the data.
    ASSERT_OK(ValidateChecksum(ChecksumType::kCRC32c, framed, Handle{0, pb.Data().size()}));
    auto ind = static_cast<CompressionIndicator>(pb.GetTrailer()[0]);
    ASSERT_NE(ind, CompressionIndicator::kNone);
    auto n = DecompressedLen(ind, pb.Data());
    ASSERT_OK(n);
    std::string out(*n, '\0');
    ASSERT_OK(DecompressInto(ind, pb.Data(), out));
    EXPECT_EQ(out, src);
    // Damaged stored bytes are corruption.
    std::string bad(pb.Data());
    bad[bad.size() / 2] ^= 0x55;
    bad.resize(bad.size() - 3);
    auto bn = DecompressedLen(ind, bad);
    // Damage may show up in the length, in the decompression or not at all, so the test only
    // demands that an error from DecompressInto is a corruption error.
    if (bn.has_value()) {
      std::string o(*bn, '\0');
      platform::Error err = DecompressInto(ind, bad, o);
      if (err) {
        EXPECT_TRUE(base::IsCorruptionError(err));
      }
    }
    c.Close();
  }
  EXPECT_EQ(DecompressedLen(CompressionIndicator::kBzip2, "x").error().Message(),
            "Invalid compression type.");
  Compressor c = MakeCompressor(*CompressionProfileByName("Snappy"));
  Checksummer cs(ChecksumType::kXXHash64);
  auto [tb, pb] = CopyAndChecksumToTempBuffer(src, blockkind::kMetadata, &c, &cs);
  EXPECT_EQ(pb.Data(), src);
  EXPECT_EQ(pb.GetTrailer()[0], 0);
  EXPECT_EQ(c.Stats().String(),
            "NoCompression:" + std::to_string(src.size()) + "/" + std::to_string(src.size()));
  // pb views the buffer in tb, so the release comes after the last use of pb.
  TempBuffer::Release(std::move(tb));
}

}  // namespace
}  // namespace varnel::sstable::block
