/*
 * Checks the dumps against golden text and against broken input. Builders fill small columns,
 * EncodeBlock lays them out as one block, and Dump decodes and prints it, turning an error into
 * text so that one string comparison covers both outcomes. A second set of blocks goes through the
 * index, keyspan and data writers to exercise their Describe methods. The failure tests use wrong
 * column lengths, unknown type and encoding bytes, and blocks with one byte replaced. Block lists
 * and golden lists are matched by position, so they have to change together.
 */
#include "varnel/sstable/colblk/dump.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "varnel/sstable/colblk/bitmap.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/colblk/keyspan_block.h"
#include "varnel/sstable/colblk/prefix_bytes.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {
namespace {

// Makes an owning copy, so the bytes outlive the local encoder or writer that produced them.
AlignedBuf Aligned(std::string_view b) {
  AlignedBuf ab;
  ab.ResizeZeroed(b.size());
  std::memcpy(ab.data(), b.data(), b.size());
  return ab;
}

// A block of the given column writers, each over rows rows.
AlignedBuf EncodeBlock(int rows, std::vector<ColumnWriter*> ws) {
  // Size takes the offset where a column starts and returns where it ends, because padding depends
  // on the start. For the "uints" block the running size goes 27, 48, 56, 68, 69.
  uint32_t size = HeaderSize(static_cast<int>(ws.size()), 0);
  for (ColumnWriter* w : ws) size = w->Size(rows, size);
  BlockEncoder enc;
  // The extra byte is the one dumped as block trailer padding: the "uints" columns end at 69 and
  // the block is 70 bytes long.
  enc.Init(size + 1,
           Header{kBlockVersion, static_cast<uint16_t>(ws.size()), static_cast<uint32_t>(rows)}, 0);
  // The columns must be encoded in the order they were sized in, or their padding would no longer
  // match the computed size.
  for (ColumnWriter* w : ws) enc.Encode(rows, w);
  return Aligned(enc.Finish());
}

// The prefix tells the stages apart: "init: " means the block was refused, "error: " that it
// decoded but could not be dumped.
std::string Dump(std::string_view block) {
  BlockDecoder d;
  // The custom header size of 0 has to agree with the 0 that EncodeBlock passes to HeaderSize and
  // Init.
  if (platform::Error err = d.Init(block, 0); err) return "init: " + err.Message();
  auto s = d.FormattedString();
  return s ? *s : "error: " + s.error().Message();
}

// Put takes the number of leading bytes a key shares with the one before it, and this works that
// number out for a whole list.
void PutSorted(PrefixBytesBuilder* b, const std::vector<std::string>& keys) {
  std::string prev;
  for (const std::string& k : keys) {
    // From kapple to kapricot s stops at 3, and from kapricot to kb at 1. The first key is
    // compared with an empty prev and gets 0; a duplicate gets its full length.
    size_t s = 0;
    while (s < prev.size() && s < k.size() && prev[s] == k[s]) s++;
    b->Put(k, static_cast<int>(s));
    prev = k;
  }
}

// Works on a copy, so replacing Split leaves the shared default comparer as it was.
base::Comparer SplitComparer() {
  base::Comparer c = *base::DefaultComparer();
  // Returns the length of the part before the first '@': 1 for "a@2". A key without '@' is all
  // prefix, so "b" also gives 1 and has an empty suffix.
  c.Split = [](std::string_view k) {
    size_t i = k.find('@');
    return i == std::string_view::npos ? k.size() : i;
  };
  return c;
}

// Every kind of column, in the layouts that change what the dump prints.
std::vector<std::pair<const char*, AlignedBuf>> ColumnBlocks() {
  // The order matters: the golden list follows it, and the Failures test takes the first entry for
  // its uint column.
  std::vector<std::pair<const char*, AlignedBuf>> out;
  {
    // Plain with padding, delta from a base, all zero.
    UintBuilder plain, delta, zero;
    plain.Init();
    delta.Init();
    zero.Init();
    for (int i = 0; i < 3; i++) {
      // The values 0, 300 and 600 do not fit one byte, so the column uses two. Its encoding byte
      // sits at 48, which leaves one byte of padding before 50.
      plain.Set(i, i * 300);
      // The differences 0, 5 and 10 fit one byte, with 1000000 stored once as the constant.
      delta.Set(i, 1000000 + i * 5);
      // A column of zeros shrinks to its encoding byte, at 68.
      zero.Set(i, 0);
    }
    BitmapBuilder bits;
    // Bits 0 and 2 are left unset, so the first byte of the word prints as 00000010.
    bits.Set(1);
    out.emplace_back("uints", EncodeBlock(3, {&bits, &plain, &delta, &zero}));
  }
  {
    // A zero bitmap and one of 65 rows: two words under one summary word.
    BitmapBuilder none, two;
    // The builder none gets no Set call at all and comes out as the single byte of the zero bitmap
    // encoding.
    two.Set(0);
    // Bit 64 is the lowest bit of the second word. With both words in use, the summary has its two
    // lowest bits set and prints 00000011.
    two.Set(64);
    out.emplace_back("bitmaps", EncodeBlock(65, {&none, &two}));
  }
  {
    RawBytesBuilder r, empty;
    r.Init();
    empty.Init();
    // One printable string, one empty and one with a control byte and a quote, which takes the
    // quoting path of DefaultSliceFormatter.
    for (std::string_view s :
         {std::string_view("a"), std::string_view(""), std::string_view("b\x01\"", 3)}) {
      r.Put(s);
      // Three empty strings make all offsets zero, so the offsets table is one byte and the data
      // takes no room.
      empty.Put("");
    }
    out.emplace_back("raw bytes", EncodeBlock(3, {&r, &empty}));
  }
  {
    // Bundles of two: a duplicate inside a bundle, one at a bundle start, a shared prefix.
    PrefixBytesBuilder p;
    // The bundle size of 2 is dumped as the byte 01, the shift in 1 << 1.
    p.Init(2);
    // After the block prefix k, the bundle prefixes are apple, apricot and nothing. The third is
    // empty because kapricot and kb share no more than the k already taken out.
    PutSorted(&p, {"kapple", "kapple", "kapricot", "kapricot", "kapricot", "kb"});
    out.emplace_back("prefix bytes", EncodeBlock(6, {&p}));
  }
  return out;
}

// The name is added to the failure output, since the dumps alone do not say which block they came
// from.
void ExpectGolden(const std::string& name, const std::string& got, const std::string& want) {
  EXPECT_EQ(got, want) << name;
}

TEST(ColumnDump, Goldens) {
  // To check a line by hand, read its range as half-open and its integers as little-endian: 2c01
  // is 0x012c, or 300. Bitmap words are printed byte by byte in memory order, with the high bit of
  // a byte first.
  const std::vector<std::string> want = {
      R"golden(block
 ├── columnar block header
 │    ├── 00-01: x 01       # version 1
 │    ├── 01-03: x 0400     # 4 columns
 │    ├── 03-07: x 03000000 # 3 rows
 │    ├── 07-08: x 01       # col 0: bool
 │    ├── 08-12: x 1b000000 # col 0: page start 27
 │    ├── 12-13: x 02       # col 1: uint
 │    ├── 13-17: x 30000000 # col 1: page start 48
 │    ├── 17-18: x 02       # col 2: uint
 │    ├── 18-22: x 38000000 # col 2: page start 56
 │    ├── 22-23: x 02       # col 3: uint
 │    └── 23-27: x 44000000 # col 3: page start 68
 ├── data for column 0 (bool)
 │    ├── 27-28: x 00                                                             # default bitmap encoding
 │    ├── 28-32: x 00000000                                                       # padding to align to 64-bit boundary
 │    ├── 32-40: 0000001000000000000000000000000000000000000000000000000000000000 # bitmap word 0
 │    └── 40-48: 0000000100000000000000000000000000000000000000000000000000000000 # bitmap summary word 0-63
 ├── data for column 1 (uint)
 │    ├── 48-49: x 02   # encoding: 2b
 │    ├── 49-50: x 00   # padding (aligning to 16-bit boundary)
 │    ├── 50-52: x 0000 # data[0] = 0
 │    ├── 52-54: x 2c01 # data[1] = 300
 │    └── 54-56: x 5802 # data[2] = 600
 ├── data for column 2 (uint)
 │    ├── 56-57: x 81               # encoding: 1b,delta
 │    ├── 57-65: x 40420f0000000000 # 64-bit constant: 1000000
 │    ├── 65-66: x 00               # data[0] = 0 + 1000000 = 1000000
 │    ├── 66-67: x 05               # data[1] = 5 + 1000000 = 1000005
 │    └── 67-68: x 0a               # data[2] = 10 + 1000000 = 1000010
 ├── data for column 3 (uint)
 │    └── 68-69: x 00 # encoding: zero
 └── 69-70: x 00 # block trailer padding
)golden",
      R"golden(block
 ├── columnar block header
 │    ├── 00-01: x 01       # version 1
 │    ├── 01-03: x 0200     # 2 columns
 │    ├── 03-07: x 41000000 # 65 rows
 │    ├── 07-08: x 01       # col 0: bool
 │    ├── 08-12: x 11000000 # col 0: page start 17
 │    ├── 12-13: x 01       # col 1: bool
 │    └── 13-17: x 12000000 # col 1: page start 18
 ├── data for column 0 (bool)
 │    └── 17-18: x 01 # zero bitmap encoding
 ├── data for column 1 (bool)
 │    ├── 18-19: x 00                                                             # default bitmap encoding
 │    ├── 19-24: x 0000000000                                                     # padding to align to 64-bit boundary
 │    ├── 24-32: 0000000100000000000000000000000000000000000000000000000000000000 # bitmap word 0
 │    ├── 32-40: 0000000100000000000000000000000000000000000000000000000000000000 # bitmap word 1
 │    └── 40-48: 0000001100000000000000000000000000000000000000000000000000000000 # bitmap summary word 0-63
 └── 48-49: x 00 # block trailer padding
)golden",
      R"golden(block
 ├── columnar block header
 │    ├── 00-01: x 01       # version 1
 │    ├── 01-03: x 0200     # 2 columns
 │    ├── 03-07: x 03000000 # 3 rows
 │    ├── 07-08: x 03       # col 0: bytes
 │    ├── 08-12: x 11000000 # col 0: page start 17
 │    ├── 12-13: x 03       # col 1: bytes
 │    └── 13-17: x 1a000000 # col 1: page start 26
 ├── data for column 0 (bytes)
 │    ├── offsets table
 │    │    ├── 17-18: x 01 # encoding: 1b
 │    │    ├── 18-19: x 00 # data[0] = 0 [22 overall]
 │    │    ├── 19-20: x 01 # data[1] = 1 [23 overall]
 │    │    ├── 20-21: x 01 # data[2] = 1 [23 overall]
 │    │    └── 21-22: x 04 # data[3] = 4 [26 overall]
 │    └── data
 │         ├── 22-23: x 61     # data[0]: a
 │         ├── 23-23: x        # data[1]:
 │         └── 23-26: x 620122 # data[2]: "b\x01\""
 ├── data for column 1 (bytes)
 │    ├── offsets table
 │    │    └── 26-27: x 00 # encoding: zero
 │    └── data
 │         ├── 27-27: x  # data[0]:
 │         ├── 27-27: x  # data[1]:
 │         └── 27-27: x  # data[2]:
 └── 27-28: x 00 # block trailer padding
)golden",
      R"golden(block
 ├── columnar block header
 │    ├── 00-01: x 01       # version 1
 │    ├── 01-03: x 0100     # 1 columns
 │    ├── 03-07: x 06000000 # 6 rows
 │    ├── 07-08: x 04       # col 0: prefixbytes
 │    └── 08-12: x 0c000000 # col 0: page start 12
 ├── data for column 0 (prefixbytes)
 │    ├── 12-13: x 01 # bundle size: 2
 │    ├── offsets table
 │    │    ├── 13-14: x 01 # encoding: 1b
 │    │    ├── 14-15: x 01 # data[0] = 1 [25 overall]
 │    │    ├── 15-16: x 06 # data[1] = 6 [30 overall]
 │    │    ├── 16-17: x 06 # data[2] = 6 [30 overall]
 │    │    ├── 17-18: x 06 # data[3] = 6 [30 overall]
 │    │    ├── 18-19: x 0d # data[4] = 13 [37 overall]
 │    │    ├── 19-20: x 0d # data[5] = 13 [37 overall]
 │    │    ├── 20-21: x 0d # data[6] = 13 [37 overall]
 │    │    ├── 21-22: x 0d # data[7] = 13 [37 overall]
 │    │    ├── 22-23: x 14 # data[8] = 20 [44 overall]
 │    │    └── 23-24: x 15 # data[9] = 21 [45 overall]
 │    └── data
 │         ├── 24-25: x 6b             # data[00]: k (block prefix)
 │         ├── 25-30: x 6170706c65     # data[01]: .apple (bundle prefix)
 │         ├── 30-30: x                # data[02]: ......
 │         ├── 30-30: x                # data[03]: ......
 │         ├── 30-37: x 61707269636f74 # data[04]: .apricot (bundle prefix)
 │         ├── 37-37: x                # data[05]: ........
 │         ├── 37-37: x                # data[06]: ........
 │         ├── 37-37: x                # data[07]: . (bundle prefix)
 │         ├── 37-44: x 61707269636f74 # data[08]: .apricot
 │         └── 44-45: x 62             # data[09]: .b
 └── 45-46: x 00 # block trailer padding
)golden"};
  auto blocks = ColumnBlocks();
  // The loop runs over the blocks and indexes want, so a block added to ColumnBlocks needs its
  // golden at the same position.
  for (size_t i = 0; i < blocks.size(); i++) {
    ExpectGolden(blocks[i].first, Dump(blocks[i].second.view()), want[i]);
  }
}

// The three block kinds that describe themselves, each a small block of two rows.
std::vector<std::pair<const char*, std::function<std::string()>>> BlockKinds() {
  // An entry builds, decodes and dumps its block when called. A failure returns the error message
  // as the string, which then shows up as a mismatch with the golden.
  std::vector<std::pair<const char*, std::function<std::string()>>> out;
  out.emplace_back("index", [] {
    IndexBlockWriter w;
    w.Init();
    // The two numbers of a handle go to columns 1 and 2 and the last string to column 3, so the
    // first row reads apple, 0, 100 and empty.
    w.AddBlockHandle("apple", {0, 100}, "");
    w.AddBlockHandle("banana", {105, 90}, "p");
    // The buffer is declared ahead of the decoder and stays alive through DebugString, which
    // passes the block's bytes to a formatter.
    AlignedBuf b = Aligned(w.Finish(2));
    IndexBlockDecoder d;
    if (platform::Error err = d.Init(b.view()); err) return err.Message();
    auto s = d.DebugString();
    return s ? *s : s.error().Message();
  });
  out.emplace_back("keyspan", [] {
    KeyspanBlockWriter w;
    w.Init(base::DefaultComparer()->Equal);
    // One span with one key gives two boundaries but a single row, so the dump must use two rows
    // for columns 0 and 1 and one row for columns 2 to 4.
    keyspan::Span sp("a", "c");
    // The trailer holds the sequence number above a low byte for the kind: 5 * 256 + 21 is the
    // 1301 in column 2.
    sp.keys.emplace_back(base::MakeTrailer(5, base::InternalKeyKind::kRangeKeySet), "@3", "v");
    w.AddSpan(sp);
    AlignedBuf b = Aligned(w.Finish());
    KeyspanDecoder d;
    if (platform::Error err = d.Init(b.view()); err) return err.Message();
    auto s = d.DebugString();
    return s ? *s : s.error().Message();
  });
  out.emplace_back("data", [] {
    // The schema is built from a pointer to cmp, and the encoder and decoder get a pointer to the
    // schema, so both locals are declared before their users.
    base::Comparer cmp = SplitComparer();
    // A bundle size of 16 is stored as the shift 4, the first byte of column 0.
    KeySchema schema = DefaultKeySchema(&cmp, 16);
    DataBlockEncoder enc;
    enc.Init(&schema);
    // One key with a suffix and one without. They share no leading bytes, so the block prefix and
    // the bundle prefix are both empty in the golden.
    for (const char* k : {"a@2", "b"}) {
      // ComparePrev is an argument and so runs before Add is entered, while the key writer still
      // holds the previous key.
      enc.Add(base::MakeInternalKey(k, 1, base::InternalKeyKind::kSet), "val",
              block::InPlaceValuePrefix(false), enc.GetKeyWriter()->ComparePrev(k), false);
    }
    // The block is copied out before use, and last is not needed for the dump.
    auto [b, last] = enc.Finish(2, enc.Size());
    AlignedBuf ab = Aligned(b);
    DataBlockDecoder d;
    if (platform::Error err = d.Init(&schema, ab.view()); err) return err.Message();
    // Describe is called directly, not through DebugStringOf, so there is no named root above the
    // header and the line width of 20 is not set. This block is 101 bytes long, so its offsets
    // have three digits.
    binfmt::Formatter f(ab.view());
    treeprinter::Node tp = treeprinter::New();
    if (platform::Error err = d.Describe(&f, tp); err) return err.Message();
    return tp.String();
  });
  return out;
}

TEST(BlockDump, Goldens) {
  // Page starts include the custom header: column 0 of the keyspan block starts at 4 + 7 + 5 * 5 =
  // 36, and that of the data block at 4 + 7 + 7 * 5 = 46. The index block has no such header and
  // starts at 7 + 4 * 5 = 27.
  const std::vector<std::string> want = {
      R"golden(index-block-decoder
 └── index block header
      ├── columnar block header
      │    ├── 00-01: x 01       # version 1
      │    ├── 01-03: x 0400     # 4 columns
      │    ├── 03-07: x 02000000 # 2 rows
      │    ├── 07-08: x 03       # col 0: bytes
      │    ├── 08-12: x 1b000000 # col 0: page start 27
      │    ├── 12-13: x 02       # col 1: uint
      │    ├── 13-17: x 2a000000 # col 1: page start 42
      │    ├── 17-18: x 02       # col 2: uint
      │    ├── 18-22: x 2d000000 # col 2: page start 45
      │    ├── 22-23: x 03       # col 3: bytes
      │    └── 23-27: x 30000000 # col 3: page start 48
      ├── data for column 0 (bytes)
      │    ├── offsets table
      │    │    ├── 27-28: x 01 # encoding: 1b
      │    │    ├── 28-29: x 00 # data[0] = 0 [31 overall]
      │    │    ├── 29-30: x 05 # data[1] = 5 [36 overall]
      │    │    └── 30-31: x 0b # data[2] = 11 [42 overall]
      │    └── data
      │         ├── 31-36: x 6170706c65   # data[0]: apple
      │         └── 36-42: x 62616e616e61 # data[1]: banana
      ├── data for column 1 (uint)
      │    ├── 42-43: x 01 # encoding: 1b
      │    ├── 43-44: x 00 # data[0] = 0
      │    └── 44-45: x 69 # data[1] = 105
      ├── data for column 2 (uint)
      │    ├── 45-46: x 01 # encoding: 1b
      │    ├── 46-47: x 64 # data[0] = 100
      │    └── 47-48: x 5a # data[1] = 90
      ├── data for column 3 (bytes)
      │    ├── offsets table
      │    │    ├── 48-49: x 01 # encoding: 1b
      │    │    ├── 49-50: x 00 # data[0] = 0 [52 overall]
      │    │    ├── 50-51: x 00 # data[1] = 0 [52 overall]
      │    │    └── 51-52: x 01 # data[2] = 1 [53 overall]
      │    └── data
      │         ├── 52-52: x    # data[0]:
      │         └── 52-53: x 70 # data[1]: p
      └── 53-54: x 00 # block padding byte
)golden",
      R"golden(keyspan-decoder
 └── keyspan block header
      ├── 00-04: x 02000000 # user key count: 2
      ├── columnar block header
      │    ├── 04-05: x 01       # version 1
      │    ├── 05-07: x 0500     # 5 columns
      │    ├── 07-11: x 01000000 # 1 rows
      │    ├── 11-12: x 03       # col 0: bytes
      │    ├── 12-16: x 24000000 # col 0: page start 36
      │    ├── 16-17: x 02       # col 1: uint
      │    ├── 17-21: x 2a000000 # col 1: page start 42
      │    ├── 21-22: x 02       # col 2: uint
      │    ├── 22-26: x 2d000000 # col 2: page start 45
      │    ├── 26-27: x 03       # col 3: bytes
      │    ├── 27-31: x 30000000 # col 3: page start 48
      │    ├── 31-32: x 03       # col 4: bytes
      │    └── 32-36: x 35000000 # col 4: page start 53
      ├── data for column 0 (bytes)
      │    ├── offsets table
      │    │    ├── 36-37: x 01 # encoding: 1b
      │    │    ├── 37-38: x 00 # data[0] = 0 [40 overall]
      │    │    ├── 38-39: x 01 # data[1] = 1 [41 overall]
      │    │    └── 39-40: x 02 # data[2] = 2 [42 overall]
      │    └── data
      │         ├── 40-41: x 61 # data[0]: a
      │         └── 41-42: x 63 # data[1]: c
      ├── data for column 1 (uint)
      │    ├── 42-43: x 01 # encoding: 1b
      │    ├── 43-44: x 00 # data[0] = 0
      │    └── 44-45: x 01 # data[1] = 1
      ├── data for column 2 (uint)
      │    ├── 45-46: x 02   # encoding: 2b
      │    └── 46-48: x 1505 # data[0] = 1301
      ├── data for column 3 (bytes)
      │    ├── offsets table
      │    │    ├── 48-49: x 01 # encoding: 1b
      │    │    ├── 49-50: x 00 # data[0] = 0 [51 overall]
      │    │    └── 50-51: x 02 # data[1] = 2 [53 overall]
      │    └── data
      │         └── 51-53: x 4033 # data[0]: @3
      ├── data for column 4 (bytes)
      │    ├── offsets table
      │    │    ├── 53-54: x 01 # encoding: 1b
      │    │    ├── 54-55: x 00 # data[0] = 0 [56 overall]
      │    │    └── 55-56: x 01 # data[1] = 1 [57 overall]
      │    └── data
      │         └── 56-57: x 76 # data[0]: v
      └── 57-58: x 00 # block padding byte
)golden",
      R"golden(data block header
 ├── 000-004: x 03000000 # maximum key length: 3
 ├── columnar block header
 │    ├── 004-005: x 01       # version 1
 │    ├── 005-007: x 0700     # 7 columns
 │    ├── 007-011: x 02000000 # 2 rows
 │    ├── 011-012: x 04       # col 0: prefixbytes
 │    ├── 012-016: x 2e000000 # col 0: page start 46
 │    ├── 016-017: x 03       # col 1: bytes
 │    ├── 017-021: x 36000000 # col 1: page start 54
 │    ├── 021-022: x 02       # col 2: uint
 │    ├── 022-026: x 3c000000 # col 2: page start 60
 │    ├── 026-027: x 01       # col 3: bool
 │    ├── 027-031: x 42000000 # col 3: page start 66
 │    ├── 031-032: x 03       # col 4: bytes
 │    ├── 032-036: x 58000000 # col 4: page start 88
 │    ├── 036-037: x 01       # col 5: bool
 │    ├── 037-041: x 62000000 # col 5: page start 98
 │    ├── 041-042: x 01       # col 6: bool
 │    └── 042-046: x 63000000 # col 6: page start 99
 ├── data for column 0 (prefixbytes)
 │    ├── 046-047: x 04 # bundle size: 16
 │    ├── offsets table
 │    │    ├── 047-048: x 01 # encoding: 1b
 │    │    ├── 048-049: x 00 # data[0] = 0 [52 overall]
 │    │    ├── 049-050: x 00 # data[1] = 0 [52 overall]
 │    │    ├── 050-051: x 01 # data[2] = 1 [53 overall]
 │    │    └── 051-052: x 02 # data[3] = 2 [54 overall]
 │    └── data
 │         ├── 052-052: x    # data[00]:  (block prefix)
 │         ├── 052-052: x    # data[01]:  (bundle prefix)
 │         ├── 052-053: x 61 # data[02]: a
 │         └── 053-054: x 62 # data[03]: b
 ├── data for column 1 (bytes)
 │    ├── offsets table
 │    │    ├── 054-055: x 01 # encoding: 1b
 │    │    ├── 055-056: x 00 # data[0] = 0 [58 overall]
 │    │    ├── 056-057: x 02 # data[1] = 2 [60 overall]
 │    │    └── 057-058: x 02 # data[2] = 2 [60 overall]
 │    └── data
 │         ├── 058-060: x 4032 # data[0]: @2
 │         └── 060-060: x      # data[1]:
 ├── data for column 2 (uint)
 │    ├── 060-061: x 02   # encoding: 2b
 │    ├── 061-062: x 00   # padding (aligning to 16-bit boundary)
 │    ├── 062-064: x 0101 # data[0] = 257
 │    └── 064-066: x 0101 # data[1] = 257
 ├── data for column 3 (bool)
 │    ├── 066-067: x 00                                                             # default bitmap encoding
 │    ├── 067-072: x 0000000000                                                     # padding to align to 64-bit boundary
 │    ├── 072-080: 0000001100000000000000000000000000000000000000000000000000000000 # bitmap word 0
 │    └── 080-088: 0000000100000000000000000000000000000000000000000000000000000000 # bitmap summary word 0-63
 ├── data for column 4 (bytes)
 │    ├── offsets table
 │    │    ├── 088-089: x 01 # encoding: 1b
 │    │    ├── 089-090: x 00 # data[0] = 0 [92 overall]
 │    │    ├── 090-091: x 03 # data[1] = 3 [95 overall]
 │    │    └── 091-092: x 06 # data[2] = 6 [98 overall]
 │    └── data
 │         ├── 092-095: x 76616c # data[0]: val
 │         └── 095-098: x 76616c # data[1]: val
 ├── data for column 5 (bool)
 │    └── 098-099: x 01 # zero bitmap encoding
 ├── data for column 6 (bool)
 │    └── 099-100: x 01 # zero bitmap encoding
 └── 100-101: x 00 # block padding byte
)golden"};
  auto kinds = BlockKinds();
  // As in the column test, the position in the list ties a block kind to its golden.
  for (size_t i = 0; i < kinds.size(); i++) {
    ExpectGolden(kinds[i].first, kinds[i].second(), want[i]);
  }
}

TEST(ColumnDump, Failures) {
  // A column formatter that stops short of its column or runs past it is caught.
  auto blocks = ColumnBlocks();
  const AlignedBuf& b = blocks[0].second;  // column 1: a uint column at [48, 56)
  // The column is 8 bytes long, so 9 and 7 miss its end by one byte on either side. With 0 the
  // formatter reports success without recording a thing, which must be caught too.
  for (auto [consume, want] : std::vector<std::pair<size_t, std::string>>{
           {9, "expected f.Offset() = 56, but found 57; did column uint format too many bytes?"},
           {7, "expected f.Offset() = 56, but found 55; did column uint format too few bytes?"},
           {0, "expected f.Offset() = 56, but found 48; did column uint format too few bytes?"},
       }) {
    binfmt::Formatter f(b.view());
    // Stands in for dumping what comes before column 1, and leaves the cursor at 48 where that
    // column starts.
    f.HexBytesln(48, "header and column 0");
    treeprinter::Node tp = treeprinter::New();
    platform::Error err =
        FormatColumnChecked(&f, tp.Child("block"), 1, DataType::kUint, 56,
                            [consume](binfmt::Formatter* f, treeprinter::Node) -> platform::Error {
                              // Skipped for 0, because a call with zero length would still record
                              // a line.
                              if (consume > 0) f->HexBytesln(consume, "bytes");
                              return {};
                            });
    EXPECT_EQ(err.Message(), want);
  }

  // Columns of a type without a dump; the block itself decodes.
  for (uint8_t type : {0, 5, 0xff}) {
    // A block written by hand: version 1, one column, zero rows, the type byte, and a page start
    // of 12, which is 7 + 5, followed by the trailing byte. The lengths are spelled out because
    // the literals contain NUL bytes.
    AlignedBuf raw = Aligned(std::string("\x01\x01\x00\x00\x00\x00\x00", 7) +
                             static_cast<char>(type) + std::string("\x0c\x00\x00\x00\x00", 5));
    // The error comes even with zero rows, since the type is looked at before the rows. The type
    // is printed as an int because a uint8_t would come out as a character.
    EXPECT_EQ(Dump(raw.view()), "error: unimplemented") << int{type};
  }

  // Encoding bytes that no uint or bitmap column has.
  for (auto [bytes, fmt, want] : std::vector<std::tuple<std::string, int, std::string>>{
           {"\x03\x00\x00\x00", 0, "3"},
           {"\x88\x00\x00\x00", 0, "136"},
           {"\x02\x00\x00\x00", 1, "unknown bitmap encoding 2"},
       }) {
    AlignedBuf raw = Aligned(bytes);
    binfmt::Formatter f(raw.view());
    treeprinter::Node tp = treeprinter::New();
    // Here fmt picks the formatter, 0 for uint and 1 for bitmap. One row is needed, because
    // UintsToBinFormatter returns success for zero rows without looking at the byte.
    platform::Error err = fmt == 0 ? UintsToBinFormatter(&f, tp.Child("c"), 1)
                                   : BitmapToBinFormatter(&f, tp.Child("c"), 1);
    EXPECT_EQ(err.Message(), want);
    // The encoding byte was peeked at and refused, so the cursor has not moved.
    EXPECT_EQ(f.Offset(), 0u);
  }
}

// Every block the decoder accepts dumps without reading outside it: each byte of each golden
// block replaced in turn by values that change lengths, widths and encodings.
TEST(ColumnDump, DamagedBlocksGiveErrorsNotCrashes) {
  // These count the blocks that Init accepted, split by whether the dump then succeeded.
  int dumped = 0, failed = 0;
  for (auto& [name, good] : ColumnBlocks()) {
    const std::string orig(good.view());
    for (size_t i = 0; i < orig.size(); i++) {
      // A value may equal the byte it replaces, such as 0x01 over the version. The block is then
      // unchanged and dumps normally.
      for (uint8_t v : {0x00, 0x01, 0x02, 0x04, 0x08, 0x1f, 0x20, 0x7f, 0x80, 0x84, 0xff}) {
        // Starts again from the original, so that a block differs from it in at most one byte.
        std::string bad = orig;
        bad[i] = static_cast<char>(v);
        AlignedBuf ab = Aligned(bad);
        BlockDecoder d;
        // A block refused by Init counts as neither dumped nor failed, since there is no decoder
        // to dump from.
        if (d.Init(ab.view(), 0)) continue;
        // Either result is accepted here; what is tested is that the call returns at all.
        auto s = d.FormattedString();
        (s ? dumped : failed)++;
      }
    }
  }
  // Both counts must be above zero, or the loop could pass without having reached one of the two
  // outcomes, for instance if Init refused all the blocks.
  EXPECT_GT(dumped, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace varnel::sstable::colblk
