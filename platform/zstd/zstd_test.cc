/*
 * Checks the compressor and decompressor against each other, against damaged input and against the
 * zstd command line program. Text makes the plain data, and Compress and Decompress push it
 * through Writer and Reader over in-memory streams, in pieces whose size the tests vary.
 */
#include "platform/zstd/zstd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testutil/testutil.h"

namespace platform::zstd {
namespace {

// Compressible but not trivial: repeated words with a counter.
std::string Text(size_t n) {
  // The counter wraps after 976, and the final resize cuts the last word: Text(10) builds
  // "player-0 level " and keeps "player-0 l".
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "player-" + std::to_string(i % 977) + " level ";
  s.resize(n);
  return s;
}

std::string Compress(std::string_view plain, size_t piece = 1 << 20, int workers = 0) {
  io::StringWriter out;
  auto w = Writer::New(out, kDefaultLevel, workers);
  EXPECT_OK(w);
  for (size_t i = 0; i < plain.size(); i += piece) EXPECT_OK((*w)->Write(plain.substr(i, piece)));
  // Close has to come before out.str(), since it writes the end of the frame. Empty input makes no
  // Write call at all, so Close alone produces the frame.
  EXPECT_OK((*w)->Close());
  return out.str();
}

Result<std::string> Decompress(std::string_view data, size_t piece = 1 << 16) {
  io::StringReader in(data);
  auto r = Reader::New(in);
  if (!r) return Unexpected(r.error());
  std::string out, buf(piece, '\0');
  while (true) {
    auto n = (*r)->Read(buf);
    if (!n) return Unexpected(n.error());
    // A read of 0 is taken as the end, so piece must be at least 1.
    if (*n == 0) return out;
    out.append(buf, 0, *n);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(Zstd, RoundTripsInAnyPieces) {
  // The 20 MiB size runs only in 1 MiB pieces with one or two workers; the smaller sizes run with
  // each pair below.
  for (size_t size : {0, 1, 1000, 3 << 20, 20 << 20}) {
    std::string plain = Text(size);
    for (auto [wpiece, workers] :
         {std::pair<size_t, int>{7, 0}, {1 << 20, 0}, {7, 1}, {1 << 20, 1}, {1 << 20, 2}}) {
      // Compression on the library's threads: the same frames, only made elsewhere.
      if (size > (3 << 20) && (workers == 0 || wpiece == 7)) continue;
      std::string c = Compress(plain, wpiece, workers);
      if (size > 1000) {
        EXPECT_LT(c.size(), plain.size() / 3);
      }
      for (size_t rpiece : {1, 5000}) {
        // Reading byte by byte takes one Read call per byte, over three million for the 3 MiB
        // text.
        if (rpiece == 1 && size > 1000) continue;
        auto got = Decompress(c, rpiece);
        ASSERT_OK(got);
        EXPECT_TRUE(*got == plain) << size << " " << wpiece << " " << rpiece << " " << workers;
      }
    }
  }
  // Two frames one after the other read as one stream.
  auto both = Decompress(Compress("ab") + Compress("cd"));
  ASSERT_OK(both);
  EXPECT_EQ(*both, "abcd");
}

TEST(Zstd, RefusesDamageAsCorrupt) {
  const std::string c = Compress(Text(200000));
  std::string flipped = c;
  // Flips one bit in the middle of the frame. Damage that still decodes is left to the checksum
  // that Writer turns on.
  flipped[c.size() / 2] ^= 0x40;
  for (const std::string& bad :
       {std::string(), c.substr(0, c.size() - 1), c.substr(0, c.size() / 2), c + "x", flipped,
        std::string("not zstd at all")}) {
    auto r = Decompress(bad);
    ASSERT_FALSE(r.has_value()) << bad.size();
    EXPECT_TRUE(errors::Is(r.error(), ErrCorrupt())) << r.error().Message();
  }
}

TEST(Zstd, TheZstdProgramAgrees) {
  if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd program";
  testutil::TempDir dir;
  const std::string plain = Text(5 << 20), f = dir.Join("f.zst"), p = dir.Join("p");
  std::ofstream(f, std::ios::binary) << Compress(plain, 12345);
  ASSERT_EQ(std::system(("zstd -q -t " + f).c_str()), 0);
  ASSERT_EQ(std::system(("zstd -q -d -c " + f + " > " + p).c_str()), 0);
  EXPECT_TRUE(ReadFile(p) == plain);

  std::ofstream(p, std::ios::binary) << plain;
  // The -f is needed because f still exists from the first half of the test.
  ASSERT_EQ(std::system(("zstd -q -f -3 " + p + " -o " + f).c_str()), 0);
  auto got = Decompress(ReadFile(f));
  ASSERT_OK(got);
  EXPECT_TRUE(*got == plain);

  // A frame that needs a 128 MiB window is refused instead of allocated.
  // From standard input the size is unknown, so the window is not shrunk to fit it.
  ASSERT_EQ(std::system(("zstd -q -c --long=27 < " + p + " > " + f).c_str()), 0);
  // A window of 2^27 bytes is above the reader's default limit of 2^23, so the decoder reports an
  // error and Read wraps it as corrupt.
  auto big = Decompress(ReadFile(f));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(errors::Is(big.error(), ErrCorrupt())) << big.error().Message();
}

}  // namespace
}  // namespace platform::zstd
