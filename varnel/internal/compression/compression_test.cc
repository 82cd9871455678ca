/*
 * Checks the codecs by round trips, by independent decoders and by feeding them damaged blocks,
 * then checks how the adaptive compressor chooses. Inputs come from seeded generators, so each run
 * sees the same bytes, and the Compress and Decompress helpers carry them through one codec.
 * Failures must carry the corruption mark, and several tests pin the exact message. Most adaptive
 * tests replace the codecs with a stub of fixed output size, which makes the saving and the number
 * of calls predictable.
 */
#include "varnel/internal/compression/compression.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::compression {
namespace {

// Gives input with no pattern to compress; the same seed yields the same bytes.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sorted 16-byte keys with 100-byte values, as a table's data block holds them: the values
// share their field layout and differ in names and numbers.
std::string TableLike(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s;
  uint64_t key = 1000000;
  static const char* const kWorlds[] = {"overworld", "the_nether", "the_end"};
  while (s.size() < n) {
    // Steps of 1 to 7 keep the keys strictly ascending.
    key += 1 + rng() % 7;
    char k[17];
    // Six letters and ten zero-padded digits make 16 bytes, plus the terminator that append leaves
    // out.
    snprintf(k, sizeof(k), "player%010llu", static_cast<unsigned long long>(key));
    s.append(k, 16);
    char v[128];
    snprintf(v, sizeof(v), "name=Steve_%04u;coins=%06u;level=%02u;world=%s;x=%05d;z=%05d;flags=",
             static_cast<unsigned>(rng() % 10000), static_cast<unsigned>(rng() % 1000000),
             static_cast<unsigned>(rng() % 100), kWorlds[rng() % 3],
             static_cast<int>(rng() % 60000) - 30000, static_cast<int>(rng() % 60000) - 30000);
    std::string value(v);
    // The formatted fields take at most 79 bytes, so this always pads with zeros and never cuts a
    // field.
    value.resize(100, '0');
    s += value;
  }
  // Cuts the last record short where needed, so callers get exactly n bytes.
  s.resize(n);
  return s;
}

std::string Compress(Setting s, std::string_view src, Setting* used = nullptr) {
  auto c = GetCompressor(s);
  // Starting with old contents shows that a compressor replaces the string and does not append to
  // it.
  std::string out = "stale contents that must not survive";
  Setting u = c->Compress(&out, src);
  c->Close();
  if (used != nullptr) *used = u;
  return out;
}

platform::Result<std::string> Decompress(Algorithm a, std::string_view compressed) {
  Decompressor* d = GetDecompressor(a);
  // The buffer must have exactly the stated length, so the header is read before decoding. Errors
  // from either step are passed on unchanged.
  auto n = d->DecompressedLen(compressed);
  if (!n) return platform::Unexpected(n.error());
  std::vector<uint8_t> buf(*n);
  if (platform::Error err = d->DecompressInto(buf, compressed); err) {
    return platform::Unexpected(err);
  }
  return std::string(buf.begin(), buf.end());
}

TEST(Compression, Names) {
  EXPECT_EQ(String(Algorithm::kNoCompression), "NoCompression");
  EXPECT_EQ(String(static_cast<Algorithm>(9)), "unknown(9)");
  EXPECT_EQ((Setting{Algorithm::kZstd, 3}).String(), "ZSTD3");
  EXPECT_EQ((Setting{Algorithm::kSnappy, 0}).String(), "Snappy");
  EXPECT_EQ(kPresetMinLZLevel1.String(), "MinLZ1");
  std::vector<uint16_t> values;
  for (Setting s : AllPresets()) {
    values.push_back(s.ToUint16());
    EXPECT_EQ(Setting::FromUint16(s.ToUint16()), s);
  }
  // Pins the packed form and the preset order. ZSTD3 is algorithm 2 with level 3, so 2 | 3 << 8 =
  // 0x0302.
  EXPECT_EQ(values, (std::vector<uint16_t>{0x0000, 0x0001, 0x0103, 0x0203, 0x0102, 0x0302, 0x0502,
                                           0x0702}));
}

TEST(Compression, BadSettingsPanic) {
  // 4 is the first value past the last algorithm, and 3 in the next line the first level past
  // MinLZ's range.
  EXPECT_THROW(GetCompressor(Setting{static_cast<Algorithm>(4), 0}), platform::Panic);
  EXPECT_THROW(GetCompressor(Setting{Algorithm::kMinLZ, 3}), platform::Panic);
  EXPECT_THROW(GetDecompressor(static_cast<Algorithm>(7)), platform::Panic);
}

class RoundTrip : public ::testing::TestWithParam<Setting> {};

TEST_P(RoundTrip, Blocks) {
  const Setting setting = GetParam();
  // Covers the empty block, a single byte, one long run, bytes that do not compress, and table
  // data in a small and a larger size.
  const std::vector<std::string> inputs = {
      "",
      "a",
      std::string(100000, 'z'),
      RandomBytes(32 << 10, 1),
      TableLike(32 << 10, 2),
      TableLike(300 << 10, 3),
  };
  for (const std::string& in : inputs) {
    Setting used;
    std::string c = Compress(setting, in, &used);
    EXPECT_EQ(used, setting);
    auto out = Decompress(setting.algorithm, c);
    ASSERT_OK(out) << setting.String() << " " << in.size();
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole blocks; the setting and
    // size identify the case.
    EXPECT_TRUE(*out == in) << setting.String() << " " << in.size();
  }
  // The compressor is reusable, and compressible input does shrink.
  auto c = GetCompressor(setting);
  std::string out;
  const std::string block = TableLike(32 << 10, 4);
  for (int i = 0; i < 3; i++) {
    // out keeps the previous round's bytes, so this also covers reuse of the destination.
    EXPECT_EQ(c->Compress(&out, block), setting);
    // The uncompressed format stores the bytes themselves and cannot shrink.
    if (setting.algorithm != Algorithm::kNoCompression) {
      EXPECT_LT(out.size(), block.size() / 2);
    }
  }
  c->Close();
}

// Level 12 is no preset; it shows that Zstandard levels outside the preset list work too. The
// names come from String(), which gives the unique alphanumeric names that the test framework
// requires.
INSTANTIATE_TEST_SUITE_P(Presets, RoundTrip,
                         ::testing::Values(kPresetNone, kPresetSnappy, kPresetMinLZLevel1,
                                           kPresetMinLZLevel2, kPresetZstdLevel1, kPresetZstdLevel3,
                                           kPresetZstdLevel5, kPresetZstdLevel7,
                                           Setting{Algorithm::kZstd, 12}),
                         [](const auto& info) { return info.param.String(); });

TEST(Compression, SnappyOutputIsPlainSnappy) {
  for (const std::string& in : {std::string(), TableLike(32 << 10, 5), RandomBytes(1000, 6)}) {
    std::string c = Compress(kPresetSnappy, in);
    std::string out;
    // Decoding with the Snappy library itself shows that the block has no framing of its own
    // around it.
    ASSERT_TRUE(snappy::Uncompress(c.data(), c.size(), &out));
    EXPECT_TRUE(out == in);
  }
}

// The frame after the length prefix is a plain Zstandard frame: the system's own tool reads it.
TEST(Compression, ZstdOutputDecodesWithTheZstdProgram) {
  if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd program";
  std::string empty = Compress(kPresetZstdLevel1, "");
  ASSERT_GE(empty.size(), 5u);
  // A zero length takes one varint byte, and the four bytes after it are the magic number of a
  // Zstandard frame. The explicit length 5 is needed because the literal begins with a zero byte.
  EXPECT_EQ(empty.substr(0, 5), std::string("\x00\x28\xb5\x2f\xfd", 5));

  const std::string dir = ::testing::TempDir();
  for (Setting s : {kPresetZstdLevel1, kPresetZstdLevel3, kPresetZstdLevel7}) {
    for (const std::string& in : {std::string(), TableLike(100 << 10, 7)}) {
      std::string c = Compress(s, in);
      // A varint byte carries seven bits, so 102400, which lies between 2^14 and 2^21, needs
      // three.
      const size_t prefix = in.empty() ? 1 : 3;  // varint of 0 and of 102400
      const std::string frame = dir + "/frame.zst", plain = dir + "/frame.out";
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before the program reads it.
      std::ofstream(frame, std::ios::binary) << c.substr(prefix);
      ASSERT_EQ(std::system(("zstd -q -d -f -o " + plain + " " + frame).c_str()), 0);
      std::ifstream f(plain, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == in) << s.String() << " " << in.size();
      std::remove(frame.c_str());
      std::remove(plain.c_str());
    }
  }
}

TEST(Compression, InvalidLengthPrefixes) {
  struct Case {
    Algorithm a;
    std::string block;
    const char* want;
  };
  const char* kInvalid = "varnel: compression block has invalid length";
  // In the two cases marked with a size, the last byte 0x20 is shifted by 21 bits and gives 64
  // MiB; the leading 0x81 adds the one byte that exceeds the limit. The five-byte Snappy case
  // states a 35-bit number, more than the 32 bits a Snappy length may have.
  const std::vector<Case> cases = {
      {Algorithm::kZstd, "", kInvalid},
      {Algorithm::kZstd, "\x80\x80", kInvalid},                        // unterminated
      {Algorithm::kZstd, std::string(10, '\x80') + "\x01", kInvalid},  // no end within 10
      {Algorithm::kZstd, std::string(9, '\xff') + "\x02", kInvalid},   // overflows 64 bits
      {Algorithm::kZstd, "\x81\x80\x80\x20", kInvalid},                // 64 MiB + 1
      {Algorithm::kSnappy, "", "snappy: corrupt input"},
      {Algorithm::kSnappy, "\xff\xff\xff\xff\x7f", "snappy: corrupt input"},
      {Algorithm::kSnappy, "\x81\x80\x80\x20", "snappy: decoded block is too large"},
  };
  for (const Case& c : cases) {
    Decompressor* d = GetDecompressor(c.a);
    auto n = d->DecompressedLen(c.block);
    ASSERT_FALSE(n.has_value()) << String(c.a) << " " << c.block.size();
    EXPECT_EQ(n.error().Message(), c.want);
    EXPECT_TRUE(base::IsCorruptionError(n.error()));
    std::vector<uint8_t> buf(16);
    // DecompressInto has to reject the header by itself, with the same message, even if the caller
    // never asked for the length.
    platform::Error err = d->DecompressInto(buf, c.block);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::IsCorruptionError(err));
  }
  // The largest length allowed is still accepted.
  auto n = GetDecompressor(Algorithm::kZstd)->DecompressedLen("\x80\x80\x80\x20");
  ASSERT_OK(n);
  // Three bytes that add only zeros, then 0x20 << 21, make exactly 64 MiB, so the limit itself is
  // included.
  EXPECT_EQ(*n, kMaxDecodedLen);
}

TEST(Compression, WrongBufferIsCorruption) {
  const std::string in = TableLike(4096, 8);
  for (Setting s : {kPresetNone, kPresetSnappy, kPresetMinLZLevel1, kPresetZstdLevel1}) {
    std::string c = Compress(s, in);
    // One byte too small and one too large: a decoder must not overrun the first, nor leave the
    // tail of the second unfilled and report success.
    for (size_t size : {in.size() - 1, in.size() + 1}) {
      std::vector<uint8_t> buf(size);
      platform::Error err = GetDecompressor(s.algorithm)->DecompressInto(buf, c);
      ASSERT_TRUE(err) << s.String();
      EXPECT_TRUE(base::IsCorruptionError(err)) << err.Message();
      EXPECT_NE(err.Message().find("decompressed into unexpected buffer"), std::string::npos);
      // The output named is not the buffer: nothing was decoded into it.
      const auto buf_addr = reinterpret_cast<uintptr_t>(buf.data());
      EXPECT_TRUE(err.Message().ends_with(platform::errors::Format(" != 0x%" PRIxPTR, buf_addr)))
          << err.Message();
      EXPECT_EQ(err.Message().find(platform::errors::Format(": 0x%" PRIxPTR " !=", buf_addr)),
                std::string::npos)
          << err.Message();
    }
  }
  // A Zstandard prefix that disagrees with its frame.
  std::string c = Compress(kPresetZstdLevel1, in);
  // 4096 is stored as 0x80 0x20, so raising the first byte states 4097 without a carry. Decompress
  // then allocates 4097 bytes, while the frame still yields 4096.
  c[0] = static_cast<char>(static_cast<uint8_t>(c[0]) + 1);
  auto out = Decompress(Algorithm::kZstd, c);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::IsCorruptionError(out.error()));
}

// Damaged blocks, decoded as a reader of table files would: every outcome is a clean error or
// some output of the stated length. Run under the address sanitizer, this checks that no
// decoder reads or writes outside its buffers.
TEST(Compression, DamagedBlocksFailCleanly) {
  // The fixed seed makes a failing mutation repeatable.
  std::mt19937_64 rng(42);
  const std::vector<std::string> inputs = {TableLike(4096, 9), std::string(5000, 'q'),
                                           RandomBytes(300, 10), "tiny"};
  for (Setting s : {kPresetNone, kPresetSnappy, kPresetMinLZLevel1, kPresetMinLZLevel2,
                    kPresetZstdLevel1, kPresetZstdLevel7}) {
    for (const std::string& in : inputs) {
      const std::string good = Compress(s, in);
      for (int iter = 0; iter < 3000; iter++) {
        std::string bad = good;
        switch (rng() % 4) {
          case 0:
            // The new size runs from 0 to the full length, so the empty block and the undamaged
            // one both occur.
            bad.resize(rng() % (bad.size() + 1));
            break;
          case 1:
            // Flips one to four single bits; the same bit may be hit twice and so be restored.
            for (int k = 0, m = 1 + rng() % 4; k < m && !bad.empty(); k++) {
              bad[rng() % bad.size()] ^= static_cast<char>(1 << (rng() % 8));
            }
            break;
          case 2:
            if (!bad.empty()) bad[rng() % bad.size()] = static_cast<char>(rng());
            break;
          case 3:
            // An extra byte, possibly at the very end, shifts what follows it or leaves trailing
            // data.
            bad.insert(rng() % (bad.size() + 1), 1, static_cast<char>(rng()));
            break;
        }
        auto out = Decompress(s.algorithm, bad);
        // A successful decode is not compared with the input: an uncompressed block with a flipped
        // bit still decodes, just to other bytes.
        if (!out.has_value()) {
          EXPECT_TRUE(base::IsCorruptionError(out.error())) << out.error().Message();
        }
      }
    }
  }
}

TEST(Compression, MinLZHandsSourcesAbove8MiBToSnappy) {
  // One byte past the limit, the smallest source that is handed over.
  std::string in = TableLike((8 << 20) + 1, 11);
  for (Setting s : {kPresetMinLZLevel1, kPresetMinLZLevel2}) {
    Setting used;
    std::string c = Compress(s, in, &used);
    // The returned setting must name Snappy, because the block is labelled with it and a reader
    // picks the decoder from that label.
    EXPECT_EQ(used, kPresetSnappy);
    std::string plain;
    ASSERT_TRUE(snappy::Uncompress(c.data(), c.size(), &plain));
    EXPECT_TRUE(plain == in);

    // Exactly 8 MiB still belongs to MinLZ, which fixes the boundary as inclusive.
    c = Compress(s, std::string_view(in).substr(0, 8 << 20), &used);
    EXPECT_EQ(used, s);
    EXPECT_EQ(c[0], 0);  // a MinLZ block
    auto out = Decompress(Algorithm::kMinLZ, c);
    ASSERT_OK(out);
    EXPECT_TRUE(*out == in.substr(0, 8 << 20));
  }
  // Empty input is the one-byte empty block.
  EXPECT_EQ(Compress(kPresetMinLZLevel1, ""), std::string(1, '\0'));
  // MinLZ's own errors carry the corruption mark.
  for (std::string_view bad : {std::string_view(""), std::string_view("\x00\x05", 2)}) {
    auto n = GetDecompressor(Algorithm::kMinLZ)->DecompressedLen(bad);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(base::IsCorruptionError(n.error()));
  }
  // A block that fails to decode leaves no output in the buffer.
  std::vector<uint8_t> buf(5);
  // The message contains the buffer's address, so it is built at run time, after buf exists. The
  // 0x0 stands for a decoder that produced no output.
  const std::string no_output = platform::errors::Format(
      "varnel/table: decompressed into unexpected buffer: 0x0 != 0x%" PRIxPTR,
      reinterpret_cast<uintptr_t>(buf.data()));
  for (std::string_view bad :
       {std::string_view("\x00\x05\x00\x78\x0c", 5), std::string_view("\x00\x05", 2)}) {
    platform::Error err = GetDecompressor(Algorithm::kMinLZ)->DecompressInto(buf, bad);
    EXPECT_TRUE(base::IsCorruptionError(err)) << err.Message();
    EXPECT_EQ(err.Message(), no_output);
  }
}

// Returns a fixed number of bytes and counts its calls.
class FixedCompressor final : public Compressor {
 public:
  // calls is borrowed, so the counter must outlive the compressor.
  FixedCompressor(Setting s, size_t n, int* calls) : s_(s), n_(n), calls_(calls) {}
  void Close() override {}
  Setting Compress(std::string* dst, std::string_view) override {
    ++*calls_;
    // The fill byte is the algorithm's digit, '1' for Snappy and '2' for Zstandard, so the
    // contents reveal whose output was kept.
    dst->assign(n_, static_cast<char>('0' + static_cast<int>(s_.algorithm)));
    return s_;
  }

 private:
  Setting s_;
  size_t n_;
  int* calls_;
};

TEST(Compression, AdaptiveFirstBlockIsSampledAndCutoffDecides) {
  struct Case {
    double cutoff;
    Setting want;
  };
  // The slow output is 20% smaller than the fast one.
  for (const Case& c : {Case{0.3, kPresetSnappy}, Case{0.1, kPresetZstdLevel3}}) {
    // Declared before the adaptive compressor, so the counters are still alive when it is
    // destroyed.
    int fast_calls = 0, slow_calls = 0;
    // Sizes 100 and 80 give a saving of 1 - 80/100 = 0.2. That is below the cutoff 0.3, so fast
    // wins, and above 0.1, so slow wins.
    AdaptiveCompressor a(std::make_unique<FixedCompressor>(kPresetSnappy, 100, &fast_calls),
                         std::make_unique<FixedCompressor>(kPresetZstdLevel3, 80, &slow_calls),
                         c.cutoff, int64_t{1} << 62, 262144, 7);
    std::string dst;
    EXPECT_EQ(a.Compress(&dst, std::string(1000, 'x')), c.want);
    EXPECT_EQ(fast_calls, 1);
    EXPECT_EQ(slow_calls, 1);
    // Checks the bytes as well as the setting, since the sampled path has to swap the fast output
    // into dst when fast wins.
    EXPECT_EQ(dst, c.want == kPresetSnappy ? std::string(100, '1') : std::string(80, '2'));
    EXPECT_NEAR(a.Estimate(), 0.2, 1e-12);
    // Later blocks (practically never sampled here) follow the estimate, compressed once.
    for (int i = 0; i < 10; i++) EXPECT_EQ(a.Compress(&dst, std::string(1000, 'x')), c.want);
    // Two calls for the sampled first block and one for each of the ten that follow.
    EXPECT_EQ(fast_calls + slow_calls, 12);
    a.Close();
  }
}

TEST(Compression, AdaptiveSamplesAboutOneBlockInSampleEvery) {
  int fast_calls = 0, slow_calls = 0;
  AdaptiveCompressor a(std::make_unique<FixedCompressor>(kPresetSnappy, 100, &fast_calls),
                       std::make_unique<FixedCompressor>(kPresetZstdLevel3, 50, &slow_calls), 0.3,
                       10, 262144, 12345);
  std::string dst;
  const std::string block(4096, 'b');
  // The saving is 0.5 against a cutoff of 0.3, so slow is chosen whether or not a block is
  // sampled.
  for (int i = 0; i < 10000; i++) EXPECT_EQ(a.Compress(&dst, block), kPresetZstdLevel3);
  // Every block goes through slow; the sampled ones through fast as well.
  EXPECT_EQ(slow_calls, 10000);
  // About 1000 samples are expected, with a standard deviation near 30, so the bounds leave five
  // deviations on either side.
  EXPECT_GT(fast_calls, 850);
  EXPECT_LT(fast_calls, 1150);
}

TEST(Compression, AdaptiveWithRealCodecs) {
  auto a = NewAdaptiveCompressor(kPresetSnappy, kPresetZstdLevel3, 0.1, 10, 262144, 99);
  std::string dst;
  for (int i = 0; i < 50; i++) {
    const std::string in = TableLike(32 << 10, 100 + i);
    const Setting used = a->Compress(&dst, in);
    // Either codec may win on real data, so the block is decoded with the algorithm that Compress
    // returned.
    ASSERT_TRUE(used == kPresetSnappy || used == kPresetZstdLevel3);
    auto out = Decompress(used.algorithm, dst);
    ASSERT_OK(out);
    EXPECT_TRUE(*out == in);
  }
  // The first block is always sampled, so by now the estimate must be a number.
  EXPECT_FALSE(std::isnan(a->Estimate()));
  a->Close();
}

}  // namespace
}  // namespace varnel::compression
