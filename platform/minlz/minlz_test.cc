/*
 * Tests the MinLZ codec from both sides: hand-written blocks in hex pin down the byte format, and
 * generated sources go through the encoder and back. One helper sizes its buffer from the stated
 * length and decodes; its counterpart reserves the worst case, encodes and cuts the result to
 * length. Random data comes from fixed seeds, so a failure repeats on the next run. The tests
 * share no state.
 */
#include "platform/minlz/minlz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"

namespace platform::minlz {
namespace {

// Spaces may stand between pairs of digits but not inside one. Zero bytes are kept, so Hex("00")
// is one byte long and not empty.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The bytes 0 to 63, no two alike, so a copy from a wrong offset shows in the output.
std::string P() {
  std::string p;
  for (int i = 0; i < 64; i++) p.push_back(static_cast<char>(i));
  return p;
}

// The header is read first because Decode wants a buffer of exactly the stated length. An error
// from either step comes back the same way.
Result<std::string> DecodeAll(std::string_view block) {
  auto n = DecodedLen(block);
  if (!n) return Unexpected(n.error());
  std::vector<uint8_t> buf(*n);
  if (Error err = Decode(buf, block); err) return Unexpected(err);
  return std::string(buf.begin(), buf.end());
}

// A failed Encode is recorded but does not stop the test: the result is then an empty string,
// which DecodeAll refuses as corrupt.
std::string EncodeAll(std::string_view src, int level) {
  std::string out(MaxEncodedLen(src.size()), '\0');
  auto n =
      Encode(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()), src, level);
  EXPECT_OK(n);
  out.resize(n.value_or(0));
  return out;
}

// Equal seeds give equal bytes, which the tests use to place the same incompressible data twice in
// one source.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(MinLZ, DecodesTheFormatExamples) {
  std::string abc8;
  for (int i = 0; i < 4; i++) abc8 += "abcdefgh";
  std::string p2 = P();
  for (int i = 0; i < 8; i++) p2.push_back(static_cast<char>(i));
  std::string p3 = P() + "\xff";
  for (int i = 0; i < 8; i++) p3.push_back(static_cast<char>(i));
  const std::string ppp = P() + P() + P().substr(0, 36);
  struct Case {
    std::string block, want;
  };
  // In 00 05 00 78 1c the header states 5 bytes, 00 78 is the literal x, and 1c repeats offset 1
  // for four more, the offset in force before a copy has set one. In the xababab row, 41 00 copies
  // four bytes from two back, so the copy reads bytes it has just written.
  const std::vector<Case> cases = {
      {Hex("00"), ""},
      {Hex("00 00 61 62 63"), "abc"},
      {Hex("00 05 00 78 1c"), "xxxxx"},
      {Hex("00 07 10 78 61 62 41 00"), "xababab"},
      {Hex("00 20 38 61 62 63 64 65 66 67 68 fd 01 06"), abc8},
      {Hex("00 18 28 68 65 6c 6c 6f 20 75 01 00 21"), "hello hello hello hello!"},
      {Hex("00 65 00 61 3d 00 52"), std::string(101, 'a')},
      {Hex("00 65 00 61 ec 46"), std::string(101, 'a')},
      {Hex("00 48 e8 22") + P() + Hex("12 00 00"), p2},
      {Hex("00 48 e8 22") + P() + Hex("d1 0f"), p2},
      {Hex("00 49 e8 22") + P() + Hex("83 01 00 ff"), p3},
      {Hex("00 a4 01 e8 22") + P() + Hex("f6 00 00 24"), ppp},
      {Hex("00 80 80 80 04 00 61 fc e1 ff 7f"), std::string(8388608, 'a')},
      {Hex("00 85 00 00 78 1c"), "xxxxx"},  // a uvarint with a needless trailing group
  };
  for (const Case& c : cases) {
    auto got = DecodeAll(c.block);
    ASSERT_OK(got) << c.want.size();
    EXPECT_TRUE(*got == c.want) << c.want.size();
  }

  // A copy3 after 65,541 literal bytes: "QQ", then 10 bytes from 65,541 back.
  const std::string lits = RandomBytes(65541, 1);
  // The uvarint 91 80 04 is 17 + 4 * 16384 = 65,553: the literals, two fused Q and 10 copied
  // bytes. The offset counts from behind the fused literals, so the copy starts at 65,543 - 65,541
  // = 2.
  std::string block = Hex("00 91 80 04 f0 e7 ff") + lits + Hex("d7 28 00 00 51 51");
  std::string want = lits + "QQ" + lits.substr(2, 10);
  auto got = DecodeAll(block);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == want);
}

TEST(MinLZ, RefusesMalformedBlocks) {
  // Some rows differ from a valid block by one step: 00 78 1c decodes to five bytes, so a stated 6
  // is left short and a stated 4 is overrun. 81 80 80 04 states 8,388,609 bytes, one above the
  // limit.
  const std::vector<std::pair<std::string, const Error*>> cases = {
      {"", &ErrCorrupt()},
      {Hex("01 00"), &ErrCorrupt()},
      {Hex("00 80 80"), &ErrCorrupt()},
      {Hex("00 81 80 80 04 00 61"), &ErrTooLarge()},
      {Hex("00 05"), &ErrCorrupt()},
      {Hex("00 00"), &ErrCorrupt()},
      {Hex("00 01 00 61"), &ErrCorrupt()},
      {Hex("00 03 10 61 62 63"), &ErrCorrupt()},
      {Hex("00 06 00 78 1c"), &ErrCorrupt()},
      {Hex("00 04 00 78 1c"), &ErrCorrupt()},
      {Hex("00 04 04 00 78"), &ErrCorrupt()},
      {Hex("00 07 10 78 61 62 c1 00"), &ErrCorrupt()},
      {Hex("00 07 10 78 61 62 41"), &ErrCorrupt()},
      {Hex("00 05 20 61 62"), &ErrCorrupt()},
      {Hex("00 80 80 80 80 80 80 80 80 80 80 00 61"), &ErrCorrupt()},        // 11-byte uvarint
      {Hex("00 00") + std::string(kMaxBlockSize + 1, 'a'), &ErrTooLarge()},  // stored > 8 MiB
      // Copies and fused literals whose offsets reach before the output's start.
      {Hex("00 0a 00 61 12 00 00 61 61 61 61 61"), &ErrCorrupt()},  // copy2, offset 64
      {Hex("00 0a 00 61 83 00 00 62"), &ErrCorrupt()},              // fused copy2
      {Hex("00 0a 00 61 d7 28 00 00 51 51"), &ErrCorrupt()},        // copy3
      {Hex("00 0a 00 61 d7 28 00 00 51"), &ErrCorrupt()},           // copy3, literal cut
      {Hex("00 0a 00 61 f6 00"), &ErrCorrupt()},                    // copy2 cut
  };
  for (const auto& [block, want] : cases) {
    auto n = DecodedLen(block);
    Error err;
    if (!n) {
      err = n.error();
    } else {
      std::vector<uint8_t> buf(*n);
      err = Decode(buf, block);
    }
    ASSERT_TRUE(err) << block.size();
    EXPECT_TRUE(errors::Is(err, *want)) << block.size() << ": " << err.Message();
  }
  // A buffer of another length than stated.
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(errors::Is(Decode(buf, Hex("00 05 00 78 1c")), ErrCorrupt()));
}

TEST(MinLZ, EncoderWritesTheGreedyForm) {
  std::string abc8;
  for (int i = 0; i < 4; i++) abc8 += "abcdefgh";
  // fd 01 06 is a single copy of 24 bytes from 8 back, which with the eight literals makes the 32
  // (hex 20) bytes of the header. It overlaps its own output, so one element covers three repeats.
  EXPECT_EQ(EncodeAll(abc8, 1), Hex("00 20 38 61 62 63 64 65 66 67 68 fd 01 06"));
  EXPECT_EQ(EncodeAll("hello hello hello hello!", 1),
            Hex("00 18 28 68 65 6c 6c 6f 20 75 01 00 21"));
  EXPECT_EQ(EncodeAll("", 1), Hex("00"));
  EXPECT_EQ(EncodeAll("abc", 2), Hex("00 00 61 62 63"));
}

TEST(MinLZ, RoundTrips) {
  std::string text;
  for (int i = 0; text.size() < 200000; i++) {
    text += "player " + std::to_string(i % 977) + " joined world " + std::to_string(i % 3) + "; ";
  }
  // Far repeats: the same random kilobyte 100,000 bytes apart forces copy3 elements.
  const std::string chunk = RandomBytes(1000, 2);
  // The chunks start 101,000 and 71,000 bytes apart, both beyond the 65,599 that a copy2 can
  // reach.
  const std::string far = chunk + text.substr(0, 100000) + chunk + text.substr(1, 70000) + chunk;
  // Mid-range offsets (copy2), short offsets with long matches (copy1 + repeat).
  const std::string mid = RandomBytes(3000, 5) + RandomBytes(3000, 5).substr(0, 2000);
  std::string runs;
  for (int i = 0; i < 50; i++) runs += std::string(1 + i * 37, static_cast<char>('a' + i % 26));
  std::string max(kMaxBlockSize, 'a');
  for (size_t i = 0; i < max.size(); i += 4099) max[i] = static_cast<char>(i);

  const std::vector<std::string> inputs = {
      "",
      "a",
      std::string(15, 'x'),
      std::string(16, 'x'),
      std::string(17, 'x'),
      RandomBytes(15, 6),
      RandomBytes(17, 7),
      RandomBytes(32 << 10, 8),
      text,
      far,
      mid,
      runs,
      max,
      std::string(kMaxBlockSize, 'z'),
  };
  for (int level : {1, 2}) {
    for (const std::string& in : inputs) {
      const std::string block = EncodeAll(in, level);
      EXPECT_LE(block.size(), MaxEncodedLen(in.size()));
      auto out = DecodeAll(block);
      ASSERT_OK(out) << level << " " << in.size();
      ASSERT_TRUE(*out == in) << level << " " << in.size();
    }
    // Random data comes back stored; compressible data shrinks.
    EXPECT_EQ(EncodeAll(RandomBytes(32 << 10, 9), level).substr(0, 2), Hex("00 00"));
    EXPECT_LT(EncodeAll(text, level).size(), text.size() / 4);
    // The last 1,000 bytes are random and shrink only if the encoder finds the chunk 71,000 bytes
    // back; missing that match would break the limit of 100.
    EXPECT_LT(EncodeAll(far, level).size(),
              EncodeAll(far.substr(0, far.size() - 1000), level).size() + 100);
  }
  EXPECT_LE(EncodeAll(text, 2).size(), EncodeAll(text, 1).size());
}

// Sources whose last match ends exactly at their end, each in a buffer of exactly its size so
// that the address sanitizer sees any read past it.
TEST(MinLZ, MatchesEndingAtTheSourceEnd) {
  for (size_t head = 16; head < 40; head++) {
    for (size_t tail = 4; tail < 12; tail++) {
      // A run first, so that the block compresses; then the last match, whose first source
      // byte is preceded by a different one.
      const std::string r = RandomBytes(head, head);
      // With head 16 and tail 4 the last four bytes, at 80 to 83, repeat those at 65 to 68, a
      // distance of head - 1 = 15.
      std::string src = std::string(64, 'a') + r + r.substr(1, tail);
      // A std::string keeps a terminating zero behind its text, which would hide a read one byte
      // past the end.
      const std::vector<char> exact(src.begin(), src.end());
      const std::string_view view(exact.data(), exact.size());
      for (int level : {1, 2}) {
        auto out = DecodeAll(EncodeAll(view, level));
        ASSERT_OK(out);
        EXPECT_TRUE(*out == src) << head << " " << tail << " " << level;
      }
    }
  }
}

TEST(MinLZ, EncodeRefusesWhatItCannotWrite) {
  std::string big(kMaxBlockSize + 1, 'a');
  // Large enough for the oversized source, so that the refusal must come from the source limit and
  // not from the buffer.
  std::vector<uint8_t> dst(MaxEncodedLen(big.size()));
  auto n = Encode(dst, big, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ErrSourceTooLarge()));
  EXPECT_FALSE(Encode(dst, "abc", 3).has_value());
  std::vector<uint8_t> small(4);
  EXPECT_FALSE(Encode(small, "abc", 1).has_value());
}

// Every prefix of a compressed block, and blocks with random damage, fail cleanly or decode
// to the stated length. Under the address sanitizer this shows that the decoder never reads
// or writes outside its buffers.
TEST(MinLZ, DamagedBlocksFailCleanly) {
  std::string text;
  for (int i = 0; text.size() < 5000; i++) text += "hello world " + std::to_string(i % 50) + " ";
  const std::string far = RandomBytes(300, 1) + std::string(70000, 'x') + RandomBytes(300, 1);
  std::vector<std::string> blocks = {EncodeAll(text, 1), EncodeAll(text, 2), EncodeAll(far, 1),
                                     Hex("00 49 e8 22") + P() + Hex("83 01 00 ff"),
                                     Hex("00 a4 01 e8 22") + P() + Hex("f6 00 00 24")};
  for (const std::string& b : blocks) {
    ASSERT_NE(b[1], 0);  // compressed, not stored
    // Starts at 2, because the one-byte prefix 00 is the valid empty block. Stored blocks are
    // ruled out above: they state no length, so a cut one could still decode.
    for (size_t n = 2; n < b.size(); n++) {
      EXPECT_FALSE(DecodeAll(b.substr(0, n)).has_value()) << n;
    }
  }
  std::mt19937_64 rng(7);
  for (const std::string& good : blocks) {
    for (int iter = 0; iter < 20000; iter++) {
      std::string bad = good;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < flips; k++) {
        // Byte 0 stays intact, since a block with another value there is refused whatever follows
        // it.
        const size_t at = 1 + rng() % (bad.size() - 1);
        if (rng() % 2) {
          bad[at] ^= static_cast<char>(1 << (rng() % 8));
        } else {
          bad[at] = static_cast<char>(rng());
        }
      }
      if (rng() % 4 == 0) bad.resize(1 + rng() % bad.size());
      auto out = DecodeAll(bad);
      // Damage inside a literal can leave a valid block with other content, so success is accepted
      // too.
      if (!out.has_value()) {
        EXPECT_TRUE(errors::Is(out.error(), ErrCorrupt()) ||
                    errors::Is(out.error(), ErrTooLarge()));
      }
    }
  }
}

}  // namespace
}  // namespace platform::minlz
