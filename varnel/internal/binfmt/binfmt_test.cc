/*
 * Compares whole dumps character by character, since offsets, padding and comments must line up,
 * and checks that bad requests throw platform::Panic. Each test keeps its data in a named string
 * because the formatter holds only a view of it. Some tests go on using a formatter after a failed
 * call, which shows that the failure recorded no line.
 */
#include "varnel/internal/binfmt/binfmt.h"

#include <gtest/gtest.h>

#include "platform/errors/errors.h"

namespace varnel::binfmt {
namespace {

std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(Binfmt, OffsetDigits) {
  // Padding follows the last byte's offset, not the size: 10 bytes end at 9 and need one digit, 11
  // end at 10 and need two.
  for (auto [n, want] : {std::pair<size_t, const char*>{10, "0-1: b 01100001 # x\n"},
                         {11, "00-01: b 01100001 # x\n"},
                         {1001, "0000-0001: b 01100001 # x\n"}}) {
    std::string data = Bytes(n);
    Formatter f(data);
    f.Byte("x");
    EXPECT_EQ(f.String(), want);
  }
}

TEST(Binfmt, HexLinesAndAlignment) {
  std::string data = Bytes(45) + std::string("\x05\x96\x01", 3);
  Formatter f(data);
  // 45 bytes at 20 per line make lines of 20, 20 and 5.
  EXPECT_EQ(f.HexBytesln(45, "  key bytes \n"), 45u);
  EXPECT_EQ(f.Byte("flag %d", 5), 1u);
  EXPECT_EQ(f.Uvarint("length"), 2u);
  EXPECT_FALSE(f.More());
  EXPECT_EQ(f.String(),
            "00-20: x 6162636465666768696a6b6c6d6e6f7071727374 # key bytes\n"
            "20-40: x 75767778797a6162636465666768696a6b6c6d6e # (continued...)\n"
            "40-45: x 6f70717273                               # (continued...)\n"
            "45-46: b 00000101                                 # flag 5\n"
            "46-48: x 9601                                     # uvarint(150): length\n");
}

TEST(Binfmt, TextLinesLinesAndTree) {
  std::string data("ab\x01\xff\x12\x34", 6);
  Formatter f(data);
  f.SetLinePrefix("> ");
  f.HexTextln(2);
  f.Line(2).Append("x ").HexBytes(1).Append(" b ").Binary(1).Done("mixed");
  EXPECT_EQ(f.PeekUint(2), 0x3412u);
  EXPECT_THROW(f.PeekUint(3), platform::Panic);
  try {
    // One of two declared bytes is written, so Done throws; nothing is consumed and the next Line
    // starts at offset 4 again.
    f.Line(2).HexBytes(1).Done("short");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "unconsumed data in line");
  }
  EXPECT_THROW(f.Line(1).HexBytes(2), platform::Panic);
  EXPECT_EQ(f.String(),
            "> 0-2: x 6162          # ab\n"
            "> 2-4: x 01 b 11111111 # mixed\n");

  treeprinter::Node tree = treeprinter::New();
  treeprinter::Node root = tree.Child("block");
  f.ToTreePrinter(root);
  EXPECT_EQ(tree.String(),
            "block\n"
            " ├── > 0-2: x 6162          # ab\n"
            " └── > 2-4: x 01 b 11111111 # mixed\n");
  EXPECT_EQ(f.String(), "");
}

TEST(Binfmt, OutOfRangeRequestsPanic) {
  std::string data("abcd", 4);
  Formatter f(data);
  EXPECT_EQ(f.Pointer(3), data.data() + 3);
  // Sizes near the top of size_t must not wrap past the bounds checks.
  for (size_t k : {size_t{4}, SIZE_MAX, SIZE_MAX - 2}) {
    EXPECT_THROW(f.Pointer(k), platform::Panic) << k;
  }
  EXPECT_THROW(f.HexBytesln(5, "past"), platform::Panic);
  // One byte is already written, so 1 + SIZE_MAX would wrap to 0 and pass a check made on the sum.
  EXPECT_THROW(f.Line(2).HexBytes(1).Binary(SIZE_MAX), platform::Panic);
  EXPECT_THROW(f.Line(2).HexBytes(SIZE_MAX), platform::Panic);
}

TEST(Binfmt, EmptyDumpAndInvalidVarint) {
  std::string data("\xff\xff", 2);
  Formatter f(data);
  // Both bytes have the continuation bit set and the data ends there, so no value is complete and
  // nothing is consumed.
  f.Uvarint("bad");
  f.HexBytesln(0, "nothing");
  EXPECT_EQ(f.Offset(), 0u);
  EXPECT_EQ(f.String(),
            "0-0: x  # uvarint(0): bad\n"
            "0-0: x  # nothing\n");
}

}  // namespace
}  // namespace varnel::binfmt
