/*
 * Checks the columnar block encoder, decoder and iterator against each other. The main test
 * encodes random rows, applies the block transforms to a plain list of the same rows, and demands
 * that the iterator behave like that list. The others pin the size bound, the exact layout, seeks
 * under a synthetic suffix, growth of the key buffer, and damaged input. Random generators have
 * fixed seeds, so a failing round can be repeated. Blocks are copied into an AlignedBuf before
 * decoding, because the decoder refuses data that is not 8-byte aligned.
 */
#include "varnel/sstable/colblk/data_block.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/iter_conformance_test.h"
#include "varnel/sstable/colblk/data_block_iter.h"

namespace varnel::sstable::colblk {
namespace {

using base::InternalKeyKind;

// The suffix starts at the '@': "ab@5" splits at 2, and a key without one is all prefix.
size_t SplitAt(std::string_view k) {
  size_t i = k.find('@');
  return i == std::string_view::npos ? k.size() : i;
}

// Only Split differs from the default comparer. The name stays, so the iterator still takes its
// bytewise path for suffixes.
base::Comparer TestComparer() {
  base::Comparer c = *base::DefaultComparer();
  c.Split = SplitAt;
  return c;
}

struct Entry {
  std::string user_key;
  uint64_t trailer;
  bool obsolete;
  std::string value;
  bool external = false;
};

// Makes sorted rows with many shared prefixes and repeated user keys: prefixes are one to five
// letters out of four, so collisions are common. one_version leaves a single row per user key.
std::vector<Entry> RandomEntries(std::mt19937_64& rng, int n, bool suffixes, bool one_version) {
  std::vector<Entry> es;
  for (int i = 0; i < n; i++) {
    std::string p;
    int len = 1 + rng() % 5;
    for (int j = 0; j < len; j++) p += "abcd"[rng() % 4];
    // One prefix in four gets 1 to 30 rows, enough to run past the largest bundle size of 16; the
    // rest get one.
    int versions = one_version ? 1 : 1 + (rng() % 4 == 0 ? rng() % 30 : 0);
    for (int v = 0; v < versions; v++) {
      std::string uk = p;
      if (suffixes) uk += "@" + std::to_string(rng() % 3);
      auto kind = rng() % 5 == 0 ? InternalKeyKind::kDelete : InternalKeyKind::kSet;
      es.push_back({uk, base::MakeTrailer(rng() % 1000, kind), rng() % 4 == 0,
                    std::string(rng() % 6, 'v'), rng() % 6 == 0});
    }
  }
  // Internal key order: user key ascending, then trailer descending, so the newest version comes
  // first.
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
    if (int c = a.user_key.compare(b.user_key); c != 0) return c < 0;
    return a.trailer > b.trailer;
  });
  auto same = [one_version](const Entry& a, const Entry& b) {
    return a.user_key == b.user_key && (one_version || a.trailer == b.trailer);
  };
  es.erase(std::unique(es.begin(), es.end(), same), es.end());
  // The first row of a user key is never obsolete. Row 0 is therefore visible in each block, even
  // with hiding on, and the model is never empty.
  for (size_t i = 0; i < es.size(); i++) {
    if (i == 0 || es[i - 1].user_key != es[i].user_key) es[i].obsolete = false;
  }
  return es;
}

// Owns a copy of a finished block. last.user_key points into last_key, so a Built must not be
// copied or moved once filled.
struct Built {
  AlignedBuf buf;
  std::string_view block() const { return buf.view(); }
  base::InternalKey last;
  std::string last_key;
};

// Encodes all entries but finishes with only the first rows of them: all, or all but the last.
// size_before holds the size ahead of the last Add, so with five entries and rows of 4 the block
// must have the size seen after the fourth.
void Build(DataBlockEncoder* enc, const std::vector<Entry>& es, int rows, Built* out) {
  enc->Reset();
  size_t size_before = 0, size = 0;
  for (const Entry& e : es) {
    size_before = enc->Size();
    // Must precede Add, since it compares against the last key added.
    KeyComparison kc = enc->GetKeyWriter()->ComparePrev(e.user_key);
    enc->Add(
        base::InternalKey{e.user_key, e.trailer}, e.value,
        e.external ? block::ValueBlockHandlePrefix(false, 1) : block::InPlaceValuePrefix(false), kc,
        e.obsolete);
    size = enc->Size();
    ASSERT_GE(enc->SizeUpperBound(), size);
  }
  auto [b, last] = enc->Finish(rows, rows == enc->Rows() ? size : size_before);
  ASSERT_EQ(b.size(), rows == enc->Rows() ? size : size_before);
  out->buf.ResizeZeroed(b.size());
  std::memcpy(out->buf.data(), b.data(), b.size());
  out->last_key = std::string(last.user_key);
  out->last = base::InternalKey{out->last_key, last.trailer};
}

// Hands the handle back as a lazy value without fetching anything, so the tests can compare the
// stored bytes.
class Getter : public block::GetInternalValueForPrefixAndValueHandler {
 public:
  base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view h) override {
    return base::InternalValue(base::LazyValue{h, &fetcher});
  }
  base::LazyFetcher fetcher;
};

// Half of the keys start from a real one, at times with its last byte cut or a further suffix
// added; the others are random. The letter e, which no row uses, gives keys that sort after the
// rows they resemble.
std::string RandomSeekKey(std::mt19937_64& rng, const std::vector<Entry>& want,
                          std::string_view prefix) {
  if (!want.empty() && rng() % 2 == 0) {
    std::string k = want[rng() % want.size()].user_key;
    if (rng() % 3 == 0) k.pop_back();
    if (rng() % 4 == 0) k += "@" + std::to_string(rng() % 12);
    return k;
  }
  std::string k = rng() % 8 == 0 ? std::string() : std::string(prefix);
  int len = rng() % 5;
  for (int j = 0; j < len; j++) k += "abcde"[rng() % 5];
  if (rng() % 3 == 0) k += "@" + std::to_string(rng() % 12);
  return k;
}

// Above every key with k's prefix (suffixes start with '@'), below every longer prefix.
std::string NextPrefix(std::string_view k) { return std::string(k.substr(0, SplitAt(k))) + 'A'; }

using IterUnderTest = base::IterUnderTestOf<DataBlockIter>;

TEST(DataBlock, Model) {
  std::mt19937_64 rng(11);
  base::Comparer cmp = TestComparer();
  for (int bundle : {1, 4, 16}) {
    KeySchema schema = DefaultKeySchema(&cmp, bundle);
    DataBlockEncoder enc;
    enc.Init(&schema);
    Getter getter;
    for (int round = 0; round < 150; round++) {
      SCOPED_TRACE(testing::Message() << "bundle " << bundle << " round " << round);
      const bool suffixes = rng() % 2 == 0;
      // A synthetic suffix is tried only on keys that have none of their own, with one row per
      // key, so the expected key is the stored one plus "@5".
      const bool synth_suffix = !suffixes && rng() % 4 == 0;
      std::vector<Entry> es = RandomEntries(rng, 1 + rng() % 80, suffixes, synth_suffix);
      int rows = es.size();
      if (rows > 1 && rng() % 4 == 0) rows--;  // the last key stays out of the block
      Built built;
      Build(&enc, es, rows, &built);
      if (HasFatalFailure()) return;
      es.resize(rows);
      EXPECT_EQ(built.last.user_key, es.back().user_key);
      EXPECT_EQ(built.last.trailer, es.back().trailer);

      block::IterTransforms t;
      t.hide_obsolete_points = rng() % 3 == 0;
      if (rng() % 4 == 0) t.synthetic_seq_num = 1 + rng() % 100;
      const std::string prefix = rng() % 4 == 0 ? "pp" : "";
      t.synthetic_prefix_and_suffix =
          block::SyntheticPrefixAndSuffix::Make(prefix, synth_suffix ? "@5" : "");

      std::vector<Entry> want;
      for (Entry e : es) {
        if (e.obsolete && t.hide_obsolete_points) continue;
        if (t.synthetic_seq_num != 0) e.trailer = (t.synthetic_seq_num << 8) | (e.trailer & 0xff);
        // Adding the suffix keeps the order, since '@' sorts below the letters: a before ab stays
        // a@5 before ab@5.
        if (synth_suffix) e.user_key += "@5";
        e.user_key = prefix + e.user_key;
        want.push_back(e);
      }
      std::vector<platform::testutil::IterEntry> model;
      for (const Entry& e : want) {
        const base::SeqNum seq = base::TrailerSeqNum(e.trailer);
        const InternalKeyKind kind = base::TrailerKind(e.trailer);
        // The getter receives the stored value with its prefix byte in front, hence the 0x81
        // before the bytes of a separated value; an in-place value comes back without its prefix.
        model.push_back(e.external
                            ? IterUnderTest::SeparatedEntry(e.user_key, seq, kind, "\x81" + e.value)
                            : IterUnderTest::Entry(e.user_key, seq, kind, e.value));
      }

      DataBlockMetadata md;
      ASSERT_OK(InitDataBlockMetadata(&schema, &md, built.block()));
      DataBlockIter it;
      it.InitOnce(&schema, &cmp, &getter);
      it.InitMetadata(&md, t);
      if (!want.empty()) {
        // IsLowerBound does not take hiding into account; it agrees with want[0] because row 0 is
        // never obsolete.
        EXPECT_TRUE(it.IsLowerBound(want[0].user_key));
        EXPECT_EQ(it.IsLowerBound(want[0].user_key + "z"), false);
      }

      platform::testutil::IterConformanceOptions opts;
      opts.seed = rng();
      opts.ops = 300;
      opts.next_prefix = NextPrefix;
      opts.next_prefix_after_prev = true;
      for (int i = 0; i < 20; i++) opts.targets.push_back(RandomSeekKey(rng, want, prefix));
      IterUnderTest adapter(&it);
      ASSERT_TRUE(platform::testutil::CheckIterator(adapter, model, opts));
    }
  }
}

// Each case lets one column dominate the block, so that a bound missing any column's bytes
// falls below the exact size.
TEST(DataBlock, SizeUpperBoundCoversEveryColumn) {
  base::Comparer cmp = TestComparer();
  KeySchema schema = DefaultKeySchema(&cmp, 16);
  struct Case {
    const char* name;
    size_t key_len, value_len;
    bool random_trailers, with_suffix;
  } cases[] = {
      {"large values", 4, 1000, false, false},
      {"long distinct keys", 300, 0, false, false},
      {"long suffixes", 8, 0, false, true},
      {"wide trailers", 1, 0, true, false},
  };
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    DataBlockEncoder enc;
    enc.Init(&schema);
    for (int i = 0; i < 400; i++) {
      // The six-digit index comes first and keeps keys ascending whatever letters follow. It is
      // also the shortest key: a key_len of 4 or 1 adds no padding.
      std::string k = platform::errors::Format("%06d", i);
      while (k.size() < c.key_len) k += static_cast<char>('a' + rng() % 26);
      if (c.with_suffix) k += "@" + std::string(200, static_cast<char>('a' + rng() % 26));
      // Shifting by 9 leaves 55 random bits, which still fit above the 8 kind bits of a 64-bit
      // trailer.
      const base::SeqNum seq = c.random_trailers ? rng() >> 9 : 1;
      KeyComparison kc = enc.GetKeyWriter()->ComparePrev(k);
      enc.Add(base::MakeInternalKey(k, seq, InternalKeyKind::kSet), std::string(c.value_len, 'v'),
              block::InPlaceValuePrefix(false), kc, i % 3 == 0);
      ASSERT_GE(enc.SizeUpperBound(), enc.Size()) << c.name << " row " << i;
    }
  }
}

TEST(DataBlock, LayoutAndKeyComparisons) {
  base::Comparer cmp = TestComparer();
  KeySchema schema = DefaultKeySchema(&cmp, 16);
  EXPECT_EQ(schema.name, "DefaultKeySchema(leveldb.BytewiseComparator,16)");
  DataBlockEncoder enc;
  enc.Init(&schema);
  KeyWriter* kw = enc.GetKeyWriter();
  EXPECT_EQ(kw->ComparePrev("abc@1").String(), "(prefix={3,common=0} cmp=1)");
  enc.Add(base::MakeInternalKey("abc@1", 3, InternalKeyKind::kSet), "v",
          block::InPlaceValuePrefix(false), kw->ComparePrev("abc@1"), false);
  // Compared with abc@1: abc@2 shares the whole prefix and the suffix decides; abcd shares three
  // of its four prefix bytes; abb shares two and sorts lower, which is reported, not refused.
  EXPECT_EQ(kw->ComparePrev("abc@2").String(), "(prefix={3,common=3} cmp=1)");
  EXPECT_EQ(kw->ComparePrev("abcd").String(), "(prefix={4,common=3} cmp=1)");
  EXPECT_EQ(kw->ComparePrev("abb").String(), "(prefix={3,common=2} cmp=-1)");
  // The maximum key length is 5, for abc@1. The fields checked below take 4 + 1 + 2 + 4 = 11
  // bytes, low byte first.
  auto [b, last] = enc.Finish(1, enc.Size());
  // Maximum key length, then version 1, 7 columns, 1 row.
  EXPECT_EQ(std::string(b.substr(0, 11)),
            std::string("\x05\x00\x00\x00\x01\x07\x00\x01\x00\x00\x00", 11));
  // Neither separated values nor obsolete rows: both bitmaps are the single byte 0x01.
  AlignedBuf ab;
  ab.ResizeZeroed(b.size());
  std::memcpy(ab.data(), b.data(), b.size());
  DataBlockDecoder d;
  ASSERT_OK(d.Init(&schema, ab.view()));
  const BlockDecoder& bd = d.GetBlockDecoder();
  EXPECT_EQ(bd.PageStart(6) - bd.PageStart(5), 1u);
  EXPECT_EQ(bd.PageStart(7) - bd.PageStart(6), 1u);
  // Misaligned data is refused with the decoder's text.
  AlignedBuf shifted;
  // Starting one byte into an aligned buffer gives an address that cannot be a multiple of 8.
  shifted.ResizeZeroed(b.size() + 1);
  std::memcpy(shifted.data() + 1, b.data(), b.size());
  EXPECT_EQ(d.Init(&schema, shifted.view().substr(1)).Message(), "data buffer not 8-byte aligned");
  DataBlockMetadata md;
  platform::Error err = InitDataBlockMetadata(&schema, &md, shifted.view().substr(1));
  EXPECT_TRUE(base::IsCorruptionError(err));
  EXPECT_EQ(err.Message(),
            "error initializing data block metadata: data buffer not 8-byte aligned");
}

TEST(DataBlock, SyntheticSuffixSeekSkipsThePrefix) {
  base::Comparer cmp = TestComparer();
  KeySchema schema = DefaultKeySchema(&cmp, 16);
  DataBlockEncoder enc;
  enc.Init(&schema);
  for (const char* k : {"a", "b", "c"}) {
    enc.Add(base::MakeInternalKey(k, 1, InternalKeyKind::kSet), k, 0,
            enc.GetKeyWriter()->ComparePrev(k), false);
  }
  auto [b, last] = enc.Finish(3, enc.Size());
  AlignedBuf ab;
  ab.ResizeZeroed(b.size());
  std::memcpy(ab.data(), b.data(), b.size());
  DataBlockMetadata md;
  ASSERT_OK(InitDataBlockMetadata(&schema, &md, ab.view()));
  DataBlockIter it;
  it.InitOnce(&schema, &cmp, nullptr);
  block::IterTransforms t;
  t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make("", "@5");
  it.InitMetadata(&md, t);
  // By bytes "@7" is above "@5", so b@5 lies before the target and the seek moves on; "@3" and
  // "@5" itself stop at b.
  EXPECT_EQ(it.SeekGE("b@7")->k.user_key, "c@5");
  EXPECT_EQ(it.SeekGE("b@3")->k.user_key, "b@5");
  EXPECT_EQ(it.SeekGE("b@5")->k.user_key, "b@5");
  EXPECT_TRUE(it.IsLowerBound("a@5"));
  EXPECT_FALSE(it.IsLowerBound("a@6"));
}

// The stored maximum key length only sizes the key buffer: an understated one makes it grow
// mid-block, keeping the shared and bundle prefixes already built.
TEST(DataBlock, KeyBufferGrowsPastTheStoredMaximum) {
  base::Comparer cmp = TestComparer();
  KeySchema schema = DefaultKeySchema(&cmp, 4);
  DataBlockEncoder enc;
  enc.Init(&schema);
  std::vector<Entry> es;
  // Keys grow by 7 bytes a row, from 23 to 100, and the rising letter after the shared 20 bytes
  // keeps them sorted.
  for (int i = 0; i < 12; i++) {
    es.push_back({std::string(20, 'k') + std::string(1 + 7 * i, 'a' + i) + "@1",
                  base::MakeTrailer(1, InternalKeyKind::kSet), false, "v"});
  }
  Built built;
  Build(&enc, es, es.size(), &built);
  ASSERT_FALSE(HasFatalFailure());
  std::memset(built.buf.data(), 0, 4);  // the maximum key length
  DataBlockMetadata md;
  ASSERT_OK(InitDataBlockMetadata(&schema, &md, built.block()));
  ASSERT_EQ(md.decoder.MaximumKeyLength(), 0u);
  for (const std::string prefix : {"", "syn"}) {
    DataBlockIter it;
    it.InitOnce(&schema, &cmp, nullptr);
    block::IterTransforms t;
    t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make(prefix, "");
    it.InitMetadata(&md, t);
    size_t i = 0;
    for (auto* kv = it.First(); kv != nullptr; kv = it.Next(), i++) {
      ASSERT_LT(i, es.size());
      EXPECT_EQ(kv->k.user_key, prefix + es[i].user_key);
    }
    EXPECT_EQ(i, es.size());
    // After the full walk these jump to row 7 and back to row 6, so the keys must be right when
    // not built in row order.
    EXPECT_EQ(it.SeekGE(prefix + es[7].user_key)->k.user_key, prefix + es[7].user_key);
    EXPECT_EQ(it.Prev()->k.user_key, prefix + es[6].user_key);
  }
}

// Damaged blocks: decoding fails with corruption, or iteration stays inside the block (ASan).
TEST(DataBlock, MutatedBlocksStayInBounds) {
  std::mt19937_64 rng(5);
  base::Comparer cmp = TestComparer();
  KeySchema schema = DefaultKeySchema(&cmp, 4);
  DataBlockEncoder enc;
  enc.Init(&schema);
  for (int round = 0; round < 3000; round++) {
    std::vector<Entry> es = RandomEntries(rng, 1 + rng() % 20, rng() % 2, false);
    Built built;
    Build(&enc, es, es.size(), &built);
    std::string b(built.block());
    for (int f = 0; f < 1 + (int)(rng() % 3); f++) {
      // One time in four the block is cut short, otherwise a single bit is flipped.
      if (rng() % 4 == 0) {
        b.resize(rng() % b.size());
        // A further pass would take a remainder by zero.
        if (b.empty()) break;
      } else {
        b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
      }
    }
    if (b.empty()) continue;
    AlignedBuf ab;
    ab.ResizeZeroed(b.size());
    std::memcpy(ab.data(), b.data(), b.size());
    DataBlockMetadata md;
    platform::Error err = InitDataBlockMetadata(&schema, &md, ab.view());
    if (err) {
      ASSERT_TRUE(base::IsCorruptionError(err));
      continue;
    }
    DataBlockIter it;
    // With no getter, rows marked external take the in-place path in SetValue.
    it.InitOnce(&schema, &cmp, nullptr);
    block::IterTransforms t;
    t.hide_obsolete_points = rng() % 2;
    it.InitMetadata(&md, t);
    for (auto* kv = it.First(); kv != nullptr; kv = it.Next()) {
    }
    for (auto* kv = it.Last(); kv != nullptr; kv = it.Prev()) {
    }
    for (int op = 0; op < 20; op++) {
      std::string k = RandomSeekKey(rng, es, "");
      it.SeekGE(k);
      it.NextPrefix(k);
      it.SeekLT(k);
      it.Prev();
    }
  }
}

}  // namespace
}  // namespace varnel::sstable::colblk
