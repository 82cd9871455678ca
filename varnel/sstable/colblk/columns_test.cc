/*
 * Tests the column builders and decoders against each other, against exact bytes and against
 * simple models. The helpers Encode and BuildPrefix size a zeroed buffer from the builder's Size,
 * let Finish fill it and compare the two end offsets, so a disagreement shows up in whichever test
 * uses them. The randomized tests use fixed seeds, which makes a failure repeatable from the
 * trial, round or row it prints. Damaged input is expected to give an error or, for prefix
 * columns, a view that stays inside its buffer.
 */
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/sstable/colblk/bitmap.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/prefix_bytes.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += platform::errors::Format("%02x", c);
  return out;
}

// Encodes one column into a block of its own (no other columns) and returns the column's
// bytes starting at offset `at` of an aligned buffer.
struct Encoded {
  AlignedBuf buf;
  uint32_t at = 0;
  uint32_t end = 0;
  std::string_view Column() const { return buf.view().substr(at, end - at); }
  std::string_view Buf() const { return buf.view(); }
};

// Encodes only column 0 of w. Bytes before the column stay zero, so a test can pick the starting
// offset and with it the alignment padding.
Encoded Encode(ColumnWriter* w, int rows, uint32_t at) {
  Encoded e;
  e.at = at;
  const uint32_t size = w->Size(rows, at);
  e.buf.ResizeZeroed(size);
  e.end = w->Finish(0, rows, at, e.buf.data());
  EXPECT_EQ(e.end, size) << "Size and Finish disagree";
  return e;
}

TEST(Block, HeaderAndColumnChecks) {
  BlockEncoder enc;
  // An empty block is 8 bytes: version 1, six zero bytes of column and row counts, and the
  // trailing byte.
  enc.Init(8, Header{1, 0, 0}, 0);
  EXPECT_EQ(Hex(enc.Finish()), "0100000000000000");
  EXPECT_EQ(HeaderSize(4, 0), 27u);
  EXPECT_EQ(HeaderSize(5, 4), 36u);

  // A uint column and a bytes column of 3 rows.
  UintBuilder u;
  u.Init();
  RawBytesBuilder r;
  r.Init();
  for (int i = 0; i < 3; i++) {
    u.Set(i, 1000 + i);
    r.Put(std::string(i, 'x'));
  }
  // Sizes are chained: the uint column starts at 17, after the header and two descriptors, the
  // bytes column starts where that one ends, and the last 1 is the trailing byte.
  uint32_t size = r.Size(3, u.Size(3, HeaderSize(2, 0))) + 1;
  enc.Init(size, Header{1, 2, 3}, 0);
  enc.Encode(3, &u);
  enc.Encode(3, &r);
  std::string_view b = enc.Finish();
  BlockDecoder d;
  ASSERT_OK(d.Init(b, 0));
  EXPECT_EQ(d.GetHeader().String(), "Version=1; Columns=2; Rows=3");
  auto uv = d.Uints(0);
  ASSERT_OK(uv);
  EXPECT_EQ(uv->At(2), 1002u);
  EXPECT_EQ(d.GetRawBytes(1)->At(2), "xx");
  EXPECT_EQ(d.Uints(2).error().Message(), "column 2 is out of range [0, 2)");
  EXPECT_EQ(d.Uints(1).error().Message(), "column 1 is type bytes; not uint");

  // One byte too many between the last column and the trailing byte.
  std::string longer(b.substr(0, b.size() - 1));
  // The old trailing zero was dropped and two are added, so the block is one byte longer. Its page
  // offsets still pass Init; the mismatch shows only when the last column decodes to one byte
  // short of the new trailing byte.
  longer += '\0';
  longer += '\0';
  AlignedBuf ab;
  ab.ResizeZeroed(longer.size());
  std::memcpy(ab.data(), longer.data(), longer.size());
  ASSERT_OK(d.Init(ab.view(), 0));
  EXPECT_EQ(d.GetRawBytes(1).error().Message(),
            platform::errors::Format("column 1 decoded to offset %zu; expected %zu", b.size() - 1,
                                     b.size()));
}

TEST(Uints, Encodings) {
  // Sizes start with the encoding byte. A constant takes 1 + 8 = 9 bytes for eight rows, but three
  // rows of 7 take 1 + 3 = 4 as single bytes. Eight values near 1000 take 1 + 8 + 8 = 17 as deltas
  // with a base, against 1 + 1 + 16 = 18 as padded 2-byte values.
  struct Case {
    std::vector<uint64_t> vals;
    std::string enc;
    uint32_t size_at_0;
  } cases[] = {
      {{0, 0, 0}, "zero", 1},
      {std::vector<uint64_t>(8, 7), "const", 9},
      {{7, 7, 7}, "1b", 4},
      {{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1010}, "1b,delta", 1 + 8 + 8},
      {{1000, 1001, 1002, 1010}, "2b", 2 + 8},
      {{1ull << 40, 1}, "8b", 8 + 16},
  };
  for (const auto& c : cases) {
    UintBuilder b;
    b.Init();
    for (size_t i = 0; i < c.vals.size(); i++) b.Set(i, c.vals[i]);
    Encoded e = Encode(&b, c.vals.size(), 0);
    EXPECT_EQ(UintEncoding(e.Buf()[0]).String(), c.enc);
    EXPECT_EQ(e.end, c.size_at_0) << c.enc;
    uint32_t end;
    auto v = DecodeUnsafeUints(e.Buf(), 0, c.vals.size(), &end);
    ASSERT_OK(v);
    EXPECT_EQ(end, e.end);
    for (size_t i = 0; i < c.vals.size(); i++) EXPECT_EQ(v->At(i), c.vals[i]) << c.enc;
  }
  // Padding: 2-byte values at an even offset get one byte, at an odd offset none; a delta
  // 4-byte column at 10 has its base at 11-18, one padding byte and values from 20.
  UintBuilder b;
  b.Init();
  b.Set(0, 300);
  b.Set(1, 301);
  EXPECT_EQ(b.Size(2, 10), 10 + 2 + 4u);
  EXPECT_EQ(b.Size(2, 11), 11 + 1 + 4u);
  UintBuilder d;
  d.Init();
  // The values span 700000, too much for 2-byte deltas, and lie above 2^40, too large for plain
  // 4-byte values.
  for (int i = 0; i < 8; i++) d.Set(i, (1ull << 40) + i * 100000);
  Encoded e = Encode(&d, 8, 10);
  EXPECT_EQ(UintEncoding(e.Buf()[10]).String(), "4b,delta");
  EXPECT_EQ(e.end, 20 + 32u);
  uint32_t end;
  EXPECT_EQ(DecodeUnsafeUints(e.Buf(), 10, 8, &end)->At(7), (1ull << 40) + 700000);
  // Zero rows: no bytes, nothing read.
  EXPECT_EQ(d.Size(0, 5), 5u);
  EXPECT_OK(DecodeUnsafeUints(std::string_view(), 0, 0, &end));
  // Fewer rows than set may choose a narrower encoding.
  UintBuilder f;
  f.Init();
  // Row 8 is left out of the 8-row encoding, so what remains is constant: an encoding byte and an
  // 8-byte value.
  for (int i = 0; i < 9; i++) f.Set(i, i < 8 ? 5 : 1 << 20);
  EXPECT_EQ(Encode(&f, 8, 0).end, 9u);  // const 5
  // Damage: an invalid encoding byte, a column running past the block.
  std::string bad = "\x03";
  EXPECT_EQ(DecodeUnsafeUints(bad, 0, 1, &end).error().Message(), "invalid encoding 0x3");
  std::string shortcol = "\x04\x00\x00\x00\x01\x00";
  EXPECT_FALSE(DecodeUnsafeUints(shortcol, 0, 2, &end).has_value());
}

// The encoding a builder keeps while values arrive is the one chosen from all of them at once,
// for values that drift across width and base boundaries in both directions.
TEST(Uints, RunningEncodingMatchesFromScratch) {
  std::mt19937_64 rng(7);
  // Apart from 0, the bases sit a little below 2^8, 2^16, 2^32, 2^56 and 2^64, so small steps
  // carry the values across a width boundary.
  const uint64_t bases[] = {0, 200, 250, 65000, (1ull << 32) - 300, (1ull << 56) - 5, ~0ull - 70};
  for (int trial = 0; trial < 300; trial++) {
    UintBuilder b;
    b.Init();
    uint64_t v = bases[trial % std::size(bases)];
    uint64_t mn = ~0ull, mx = 0;
    const int hold = static_cast<int>(rng() % 16);  // a constant run first
    for (int row = 0; row < 200; row++) {
      // Case 7 leaves v alone, so the first hold rows repeat one value. Later rows step down, jump
      // to a base or step up; the std::min calls stop v at 0 and at the largest uint64 instead of
      // letting it wrap.
      switch (row < hold ? 7 : rng() % 8) {
        case 7:
          break;
        case 0:
          v -= std::min<uint64_t>(v, rng() % 40);
          break;
        case 1:
          v = bases[rng() % std::size(bases)];
          break;
        default:
          v += std::min<uint64_t>(~0ull - v, rng() % (trial % 3 == 0 ? 300 : 2 + trial % 3));
      }
      b.Set(row, v);
      mn = std::min(mn, v);
      mx = std::max(mx, v);
      const UintEncoding want = DetermineUintEncoding(mn, mx, row + 1);
      // Offset 3 brings padding into the comparison. Equal sizes do not prove equal encodings, so
      // every 50 rows the column is also written out and its encoding byte compared. The builder
      // goes on taking values afterwards, so Finish must leave it usable.
      ASSERT_EQ(b.Size(row + 1, 3), UintColumnSize(row + 1, 3, want)) << trial << " " << row;
      if (row % 50 == 49) {
        Encoded e = Encode(&b, row + 1, 0);
        ASSERT_EQ(UintEncoding(e.Buf()[0]), want) << trial << " " << row;
      }
    }
  }
}

TEST(Bitmap, EncodingsAndSeeks) {
  for (int rows : {0, 1, 64, 65, 4097}) {
    BitmapBuilder b;
    Encoded e = Encode(&b, rows, 3);
    EXPECT_EQ(e.end, 4u);  // all zero: one byte 0x01
    uint32_t end;
    Bitmap bm = *DecodeBitmap(e.Buf(), 3, rows, &end);
    if (rows > 0) {
      EXPECT_EQ(bm.SeekSetBitGE(0), rows);
      EXPECT_EQ(bm.SeekSetBitLE(rows - 1), -1);
      EXPECT_EQ(bm.SeekUnsetBitGE(rows - 1), rows - 1);
      EXPECT_FALSE(bm.At(rows - 1));
    }
  }
  struct SizeCase {
    int rows;
    uint32_t words;
  } sizes[] = {{64, 2}, {65, 3}, {4097, 67}};
  // The words count includes the summary: 64 rows need 1 + 1, 65 need 2 + 1 and 4097 need 65 + 2.
  // Offsets 8 and 15 give the same end because the words start at 16 in both cases.
  for (auto [rows, words] : sizes) {
    BitmapBuilder b;
    b.Set(rows - 1);
    EXPECT_EQ(b.Size(rows, 8), 16 + 8 * words) << rows;
    EXPECT_EQ(b.Size(rows, 15), 16 + 8 * words) << rows;
  }
  // Set bits across long empty runs, found through the summary words.
  const int rows = 10000;
  BitmapBuilder b;
  // These rows fall in words 0, 1, 3, 81 and 156, which lie under all three summary words, so
  // seeks have to cross from one summary word to the next in both directions.
  std::vector<int> set = {0, 1, 63, 64, 200, 5200, 9999};
  for (int i : set) b.Set(i);
  Encoded e = Encode(&b, rows, 1);
  uint32_t end;
  Bitmap bm = *DecodeBitmap(e.Buf(), 1, rows, &end);
  EXPECT_EQ(end, e.end);
  std::vector<bool> model(rows);
  for (int i : set) model[i] = true;
  std::mt19937 rng(1);
  for (int t = 0; t < 3000; t++) {
    const int i = rng() % rows;
    int ge = i;
    while (ge < rows && !model[ge]) ge++;
    int le = i;
    while (le >= 0 && !model[le]) le--;
    int uge = i;
    while (uge < rows && model[uge]) uge++;
    int ule = i;
    while (ule >= 0 && model[ule]) ule--;
    ASSERT_EQ(bm.At(i), model[i]);
    ASSERT_EQ(bm.SeekSetBitGE(i), ge) << i;
    ASSERT_EQ(bm.SeekSetBitLE(i), le) << i;
    ASSERT_EQ(bm.SeekUnsetBitGE(i), uge) << i;
    ASSERT_EQ(bm.SeekUnsetBitLE(i), ule) << i;
  }
  // Inverted: rows 0 and 69 set, then inverted over 70 rows.
  BitmapBuilder inv;
  inv.Set(0);
  inv.Set(69);
  inv.Invert(70);
  EXPECT_EQ(inv.InvertedSize(70, 0), 8 + 24u);
  Encoded ie = Encode(&inv, 70, 0);
  Bitmap ib = *DecodeBitmap(ie.Buf(), 0, 70, &end);
  EXPECT_FALSE(ib.At(0));
  EXPECT_FALSE(ib.At(69));
  for (int i = 1; i < 69; i++) EXPECT_TRUE(ib.At(i));
  EXPECT_EQ(ib.SeekUnsetBitGE(1), 69);
  // A set bit only beyond the finished rows is written all-zero.
  BitmapBuilder beyond;
  beyond.Set(10);
  EXPECT_EQ(Encode(&beyond, 10, 0).end, 1u);
  // A lying summary word is refused rather than trusted.
  AlignedBuf bad;
  bad.ResizeZeroed(e.end);
  std::memcpy(bad.data(), e.Buf().data(), e.end);
  // The words begin at 8 and number 157, so this is the first byte of summary word 0. Bit 4 stands
  // for word 4, rows 256 to 319, where no row is set.
  bad.data()[8 + 8 * 157] ^= 0x10;  // a summary bit for an empty word
  EXPECT_FALSE(DecodeBitmap(bad.view(), 1, rows, &end).has_value());
}

TEST(RawBytes, Layout) {
  RawBytesBuilder b;
  b.Init();
  b.Put("a");
  b.Put("");
  b.PutConcat("b", "c");
  Encoded e = Encode(&b, 3, 0);
  // Byte 01 is the offsets' encoding, then come four offsets 0, 1, 1, 3 for three rows, then the
  // data "abc". Value i lies between offsets i and i+1, so the equal pair 1, 1 is the empty
  // string.
  EXPECT_EQ(Hex(e.Column()),
            "010001010361"
            "6263");
  uint32_t end;
  RawBytes rb = *DecodeRawBytes(e.Buf(), 0, 3, &end);
  EXPECT_EQ(rb.At(0), "a");
  EXPECT_EQ(rb.At(1), "");
  EXPECT_EQ(rb.At(2), "bc");
  EXPECT_EQ(b.UnsafeGet(2), "bc");
  RawBytesBuilder empty;
  empty.Init();
  for (int i = 0; i < 4; i++) empty.Put("");
  // With nothing but empty values the offsets are all zero, so one encoding byte is the whole
  // column.
  EXPECT_EQ(Hex(Encode(&empty, 4, 0).Column()), "00");
  RawBytesBuilder big;
  big.Init();
  big.Put(std::string(300, 'z'));
  EXPECT_EQ(big.Size(1, 0), 1 + 1 + 4 + 300u);  // width 2, one padding byte
  // Offsets out of order are refused.
  std::string bad =
      "\x01\x00\x03\x01"
      "abc";
  EXPECT_FALSE(DecodeRawBytes(bad, 0, 2, &end).has_value());
}

std::string BuildPrefix(const std::vector<std::string>& keys, int bundle, int rows, AlignedBuf* out,
                        uint32_t* end) {
  PrefixBytesBuilder b;
  b.Init(bundle);
  for (size_t i = 0; i < keys.size(); i++) {
    // Put is given the length each key shares with the one before it; the first key has none.
    int shared = 0;
    if (i > 0) {
      while (shared < (int)std::min(keys[i].size(), keys[i - 1].size()) &&
             keys[i][shared] == keys[i - 1][shared]) {
        shared++;
      }
    }
    b.Put(keys[i], shared);
  }
  const uint32_t size = b.Size(rows, 0);
  out->ResizeZeroed(size);
  *end = b.Finish(0, rows, 0, out->data());
  EXPECT_EQ(*end, size);
  return Hex(out->view());
}

TEST(PrefixBytes, Vectors) {
  AlignedBuf buf;
  uint32_t end;
  const std::vector<std::string> keys = {"abc", "abd", "abd", "ac"};
  // The first 01 is the bundle shift (2 keys per bundle) and the second the offsets' encoding. The
  // offsets 1, 2, 3, 4, 4, 6, 7 end these pieces in turn: "a" shared by all keys; "b" for bundle
  // 0, then "c" and "d"; an empty prefix for bundle 1, as "abd" and "ac" share only "a", then "bd"
  // and "c".
  EXPECT_EQ(BuildPrefix(keys, 2, 4, &buf, &end),
            "0101"
            "01020304040607"
            "61626364626463");
  uint32_t dend;
  PrefixBytes p = *DecodePrefixBytes(buf.view(), 0, 4, &dend);
  EXPECT_EQ(dend, 16u);
  // Search returns the first row not less than the key, and the row count when there is none.
  // "abd" is stored in rows 1 and 2, in different bundles, and must give 1.
  struct S {
    std::string key;
    int row;
    bool eq;
  } searches[] = {{"ab", 0, false}, {"a", 0, false}, {"abd", 1, true}, {"abe", 3, false},
                  {"ac", 3, true},  {"b", 4, false}, {"abc", 0, true}};
  for (const auto& s : searches) {
    auto [row, eq] = p.Search(s.key);
    EXPECT_EQ(row, s.row) << s.key;
    EXPECT_EQ(eq, s.eq) << s.key;
  }
  for (int r = 0; r < 4; r++) EXPECT_EQ(p.At(r), keys[r]);
  PrefixBytesIter it;
  it.Init(10, "");
  p.SetAt(&it, 0);
  for (int r = 0; r < 4; r++) {
    EXPECT_EQ(it.Current(), keys[r]);
    if (r < 3) p.SetNext(&it);
  }
  // Without "ac" the shared prefix grows to "ab" and the bundle 0 prefix becomes empty. Bundle 1
  // holds a single key, so its whole remainder "d" is the bundle prefix and its suffix is empty,
  // hence the repeated offset 5.
  EXPECT_EQ(BuildPrefix(keys, 2, 3, &buf, &end),
            "0101"
            "020203040505"
            "6162636464");
  EXPECT_EQ(BuildPrefix({"hello"}, 4, 1, &buf, &end), "0201050505" + Hex("hello"));
  EXPECT_EQ(BuildPrefix({"", "", ""}, 4, 3, &buf, &end), "0200");
  p = *DecodePrefixBytes(buf.view(), 0, 3, &dend);
  EXPECT_EQ(p.Search(""), std::make_pair(0, true));
  EXPECT_EQ(p.Search("x"), std::make_pair(3, false));
  EXPECT_EQ(p.At(2), "");
  // A shift byte of 32 or more is refused.
  std::string bad = "\x20\x00";
  EXPECT_FALSE(DecodePrefixBytes(bad, 0, 3, &dend).has_value());
}

TEST(PrefixBytes, ModelWithDuplicatesAndBundles) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; round++) {
    std::vector<std::string> keys;
    const int n = 1 + rng() % 100;
    std::string base = std::string(rng() % 3, 'p');
    for (int i = 0; i < n; i++) {
      std::string k = base;
      int len = rng() % 5;
      for (int j = 0; j < len; j++) k += "abc"[rng() % 3];
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    // Short keys over three letters repeat often; half the rounds keep the duplicates and half
    // remove them.
    if (rng() % 2) keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const int bundle = 1 << (rng() % 5);
    // About a third of the rounds with more than one key finish one row short, so the prefixes
    // have to come from the finished rows alone.
    const int rows = keys.size() > 1 && rng() % 3 == 0 ? keys.size() - 1 : keys.size();
    AlignedBuf buf;
    uint32_t end, dend;
    BuildPrefix(keys, bundle, rows, &buf, &end);
    auto p = DecodePrefixBytes(buf.view(), 0, rows, &dend);
    ASSERT_OK(p);
    ASSERT_EQ(dend, end);
    PrefixBytesIter it;
    it.Init(16, "syn");
    p->SetAt(&it, 0);
    for (int r = 0; r < rows; r++) {
      ASSERT_EQ(p->At(r), keys[r]) << round << " row " << r;
      ASSERT_EQ(it.Current(), "syn" + keys[r]) << round << " row " << r;
      if (r + 1 < rows) p->SetNext(&it);
    }
    for (int t = 0; t < 20; t++) {
      // Search keys can be one letter longer than stored ones and may contain "d", which no stored
      // key has, so many fall between rows or past the end.
      std::string k = base;
      int len = rng() % 6;
      for (int j = 0; j < len; j++) k += "abcd"[rng() % 4];
      if (rng() % 5 == 0) k = "";
      auto it2 = std::lower_bound(keys.begin(), keys.begin() + rows, k);
      const int want = it2 - keys.begin();
      const bool eq = want < rows && keys[want] == k;
      ASSERT_EQ(p->Search(k), std::make_pair(want, eq)) << round << " " << k;
    }
  }
}

// Damaged columns decode to errors or to views whose reads stay inside the column (ASan checks
// the copies too), and the iterator's keys agree with the row reads.
TEST(Columns, MutatedStayInBounds) {
  std::mt19937_64 rng(9);
  int decoded = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<std::string> keys;
    // The limit is drawn again at each test of the condition, so the lists are mostly far shorter
    // than 40, but there is always at least one key.
    for (int i = 0; i < 1 + (int)(rng() % 40); i++)
      keys.push_back(std::string(rng() % 4, 'a' + rng() % 3));
    std::sort(keys.begin(), keys.end());
    AlignedBuf buf;
    uint32_t end, dend;
    BuildPrefix(keys, 4, keys.size(), &buf, &end);
    for (int f = 0; f < 2; f++) buf.data()[rng() % buf.size()] ^= 1 << (rng() % 8);
    auto p = DecodePrefixBytes(buf.view(), 0, keys.size(), &dend);
    if (!p.has_value()) continue;
    ASSERT_LE(dend, buf.size()) << "round " << round;
    decoded++;
    const std::string_view whole = buf.view();
    // An empty view passes wherever it points, since no byte is read through it.
    auto inside = [&](std::string_view v) {
      return v.empty() ||
             (v.data() >= whole.data() && v.data() + v.size() <= whole.data() + whole.size());
    };
    ASSERT_TRUE(inside(p->SharedPrefix())) << "round " << round;
    PrefixBytesIter it;
    it.Init(8, "");
    p->SetAt(&it, 0);
    for (size_t r = 0; r < keys.size(); r++) {
      const int row = static_cast<int>(r);
      ASSERT_TRUE(inside(p->RowBundlePrefix(row)) && inside(p->RowSuffix(row)))
          << "round " << round << " row " << r;
      ASSERT_EQ(it.Current(), p->At(row)) << "round " << round << " row " << r;
      if (r + 1 < keys.size()) p->SetNext(&it);
    }
    // Damage can leave the keys out of order, so there is no right answer to compare with; only
    // the range 0 to Rows() is required of the result.
    const auto [i, eq] = p->Search(keys[rng() % keys.size()]);
    ASSERT_TRUE(i >= 0 && i <= p->Rows()) << "round " << round;
    (void)eq;
  }
  EXPECT_GT(decoded, 100);  // the damage left something to read often enough
}

}  // namespace
}  // namespace varnel::sstable::colblk
