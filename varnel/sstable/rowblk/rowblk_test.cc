/*
 * Pins the row block format to exact bytes and checks that the iterators read back what was
 * written. Blocks are built with Writer and read through Iter, RawIter or IndexIter. The
 * randomised path runs from RandomEntries through Build to RunModel, which compares Iter with
 * Model::Visible, a plain restatement of the transforms over a vector. Further tests damage blocks
 * on purpose, and the last compares blocks with those of LevelDB's table writer. The random
 * generators have fixed seeds, so a failing round repeats. The iterators view the block's bytes,
 * so the string holding a block must outlive them.
 */
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/base/iter_conformance_test.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/block/varint.h"
#include "varnel/sstable/rowblk/index_iter.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/rowblk/writer.h"

namespace varnel::sstable::rowblk {
namespace {

using namespace std::string_literals;
using base::InternalKeyKind;
using base::MakeInternalKey;

// The loop variable is unsigned so that a byte of 0x80 or more prints as two digits; a signed char
// would be sign-extended and print as eight.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += platform::errors::Format("%02x", c);
  return out;
}

TEST(Writer, Layout) {
  Writer w;
  w.restart_interval = 16;
  // With no entries the estimate is four bytes, while Finish writes eight: one restart word of 0,
  // then the restart count 1.
  EXPECT_EQ(w.EstimatedSize(), 4u);
  EXPECT_EQ(w.CurKey().trailer, 191u);
  EXPECT_EQ(Hex(w.Finish()), "0000000001000000");

  // Interval 2: entry 1 shares with entry 0; the trailer is never shared when the maximum is
  // the user key's length.
  w.restart_interval = 2;
  ASSERT_OK(w.Add(MakeInternalKey("apple", 5, InternalKeyKind::kSet), "v1"));
  ASSERT_OK(w.Add(MakeInternalKey("apple", 4, InternalKeyKind::kSet), "v2"));
  ASSERT_OK(w.Add(MakeInternalKey("apricot", 3, InternalKeyKind::kSet), "v3"));
  const size_t est = w.EstimatedSize();
  std::string_view b = w.Finish();
  EXPECT_EQ(b.size(), est);
  // Each entry is three length bytes (shared, unshared, value), the unshared key bytes and the
  // value. Entry 0 takes 3 + 13 + 2 = 18 bytes and entry 1 takes 3 + 8 + 2 = 13, so entry 2, where
  // the second run starts, lies at 31, the 0x1f in the restart array. Entry 2 stores "ap" again
  // because a restart shares nothing.
  EXPECT_EQ(Hex(b),
            "000d02" + Hex("apple") + "0105000000000000" + Hex("v1") +  //
                "050802" + "0104000000000000" + Hex("v2") +             // shares "apple"
                "000f02" + Hex("apricot") + "0103000000000000" + Hex("v3") +
                "00000000"
                "1f000000"
                "02000000");
  // Finish leaves the last key and value readable.
  EXPECT_EQ(w.CurKey().String(), MakeInternalKey("apricot", 3, InternalKeyKind::kSet).String());
  EXPECT_EQ(w.CurUserKey(), "apricot");
  EXPECT_EQ(w.CurValue(), "v3");
}

// Interval 3 puts restarts at entries 0, 3 and 6. The bit in a restart word covers the entries
// after the previous restart up to and including its own, so one false in that span clears it:
// word 2 spans entries 4 to 6 and same[5] is false. Entry 0 is also the one obsolete entry, which
// turns its kind byte from 0x01 into 0x41.
TEST(Writer, ValuePrefixObsoleteAndSamePrefixBit) {
  Writer w;
  w.restart_interval = 3;
  const bool same[] = {false, true, true, true, true, false, true};
  for (int i = 0; i < 7; i++) {
    std::string k = "k" + std::to_string(i);
    ASSERT_OK(w.AddWithOptionalValuePrefix(MakeInternalKey(k, 1, InternalKeyKind::kSet), i == 0,
                                           "val", 0, true, 0x20, same[i]));
  }
  // The stored value is four bytes long, but CurValue leaves out the value prefix byte.
  EXPECT_EQ(w.CurValue(), "val");
  EXPECT_EQ(w.CurKey().Kind(), InternalKeyKind::kSet);
  std::string b(w.Finish());
  // Entry 0: nothing shared (maximum 0), value length 4 with the prefix, kind byte 0x41.
  EXPECT_EQ(Hex(b.substr(0, 3 + 10 + 4)),
            "000a04" + Hex("k0") + "4101000000000000" + "20" + Hex("val"));
  const size_t n = block::LoadLE32(b.data() + b.size() - 4);
  ASSERT_EQ(n, 3u);
  // Counts back from the end: the last four bytes are the restart count and the n restart words
  // stand just before it. With n = 3, word 2 starts 8 bytes from the end and word 0 starts 16.
  auto word = [&](int i) { return block::LoadLE32(b.data() + b.size() - 4 - 4 * (n - i)); };
  EXPECT_NE(word(1) & kSetHasSameKeyPrefixRestartMask, 0u);  // entries 1, 2, 3 all same
  EXPECT_EQ(word(2) & kSetHasSameKeyPrefixRestartMask, 0u);  // entry 5 was not
}

TEST(Writer, RawKeysAndReset) {
  Writer w;
  // An interval this large leaves the block with its first restart alone, so the second key is
  // free to share bytes with the first.
  w.restart_interval = 1 << 30;
  ASSERT_OK(w.AddRaw("varnel.a", "1"));
  ASSERT_OK(w.AddRawString("varnel.b", "2"));
  std::string b(w.Finish());
  RawIter it;
  ASSERT_OK(it.Init(b));
  std::vector<std::string> got;
  it.All([&](std::string_view k, std::string_view v) {
    got.push_back(std::string(k) + "=" + std::string(v));
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"varnel.a=1", "varnel.b=2"}));
  // The first entry takes 3 length bytes, 8 key bytes and 1 value byte, so index 12 is the shared
  // length of the second.
  EXPECT_EQ(b[3 + 8 + 1], 7);  // the second key shares "varnel." and stores one byte
  w.Reset();
  // Reset clears the interval too, so a reused writer needs it set again. Without a key, CurKey
  // still answers with a placeholder trailer, whereas CurUserKey panics.
  EXPECT_EQ(w.restart_interval, 0);
  EXPECT_EQ(w.CurKey().trailer, 191u);
  EXPECT_THROW((void)w.CurUserKey(), platform::Panic);
}

// The first three cases break the framing: a count of zero, a block too short to hold a count, and
// 5 restart points that would need 24 bytes in a block of 8. The last two have sound framing but a
// bad first entry: one claims to share a byte with a predecessor it cannot have, the other has a
// 3-byte key, too short for the 8-byte trailer.
TEST(Iter, InitRefusesDamagedBlocks) {
  const base::Comparer* cmp = base::DefaultComparer();
  struct Case {
    std::string block;
    std::string want;
  } cases[] = {
      {"\x00\x00\x00\x00"s, "varnel/table: invalid table (block has no restart points)"},
      {"\x00\x00"s, "varnel/table: invalid table (block of 2 bytes is too short)"},
      {"\x00\x00\x00\x00\x05\x00\x00\x00"s,
       "varnel/table: invalid table (block of 8 bytes has 5 restart points)"},
      {"\x01\x09\x00xxxxxxxxx\x00\x00\x00\x00\x01\x00\x00\x00"s,
       "first key in block must have zero shared length"},
      {"\x00\x03\x00xyz\x00\x00\x00\x00\x01\x00\x00\x00"s,
       "varnel/table: invalid firstKey in block"},
  };
  for (const auto& c : cases) {
    Iter it;
    platform::Error err = it.Init(cmp, c.block, {});
    ASSERT_TRUE(err) << c.want;
    EXPECT_TRUE(base::IsCorruptionError(err));
    EXPECT_EQ(err.Message(), c.want);
    RawIter raw;
    // Selects the three framing cases by their message. Nothing is asserted of RawIter for the two
    // first-key cases; a raw key carries no trailer, so a short one is no damage there.
    if (c.want.find("restart") != std::string::npos || c.want.find("short") != std::string::npos) {
      EXPECT_TRUE(raw.Init(c.block));
    }
  }
  Iter it;
  // One restart word of 0 and a count of 1, with no entry before them. This is what an empty
  // Writer produces, so it must bind, and every positioning call finds nothing without reporting
  // an error.
  const std::string empty = "\x00\x00\x00\x00\x01\x00\x00\x00"s;
  ASSERT_OK(it.Init(cmp, empty, {}));
  EXPECT_EQ(it.First(), nullptr);
  EXPECT_EQ(it.Last(), nullptr);
  EXPECT_EQ(it.SeekGE("a"), nullptr);
  EXPECT_EQ(it.SeekLT("a"), nullptr);
  EXPECT_TRUE(it.FirstUserKey().empty());
  EXPECT_OK(it.Error());
}

// ---- Model test: a block against a sorted vector of what it should yield. ----

size_t SplitAt(std::string_view k) {
  // The prefix ends before the '@', or is the whole key when there is none. '@' sorts below the
  // letters used in the generated keys, so the versions of "ab" ("ab@0", "ab@1") stay together
  // ahead of "aba".
  size_t i = k.find('@');
  return i == std::string_view::npos ? k.size() : i;
}

struct Entry {
  std::string user_key;
  uint64_t trailer;
  bool obsolete;
  std::string value;
};

// The reference the iterator is measured against: the entries as stored, plus the transforms to
// read them with.
struct Model {
  std::vector<Entry> entries;  // as written
  bool value_prefix = false;
  block::IterTransforms t;

  // What the iterator must yield, in order.
  std::vector<Entry> Visible() const {
    std::vector<Entry> out;
    for (Entry e : entries) {
      if (e.obsolete && t.hide_obsolete_points) continue;
      // Zero means no synthetic sequence number. Otherwise the kind in the low byte is kept:
      // number 100 on a SET gives 100 << 8 | 1 = 25601.
      if (t.synthetic_seq_num != 0) e.trailer = (t.synthetic_seq_num << 8) | (e.trailer & 0xff);
      if (t.HasSyntheticSuffix()) {
        // The suffix is replaced on the stored key and the prefix is put in front afterwards, so
        // "ab" with prefix "pp" and suffix "@9" becomes "ppab@9".
        e.user_key = e.user_key.substr(0, SplitAt(e.user_key)) + std::string(t.SyntheticSuffix());
      }
      e.user_key = std::string(t.SyntheticPrefix()) + e.user_key;
      out.push_back(e);
    }
    return out;
  }
};

// Short prefixes over four letters make repeated prefixes and long shared key starts common. About
// one prefix in four gets up to 20 versions, enough to run past a restart interval of 16. Because
// of those versions and the dropped duplicates, the result can hold more or fewer than n entries.
std::vector<Entry> RandomEntries(std::mt19937_64& rng, int n, bool with_suffixes) {
  std::vector<std::string> prefixes;
  const char* alphabet = "abcd";
  for (int i = 0; i < n; i++) {
    std::string p;
    int len = 1 + rng() % 6;
    for (int j = 0; j < len; j++) p += alphabet[rng() % 4];
    prefixes.push_back(p);
  }
  std::vector<Entry> es;
  for (const std::string& p : prefixes) {
    int versions = 1 + (rng() % 4 == 0 ? rng() % 20 : 0);
    for (int v = 0; v < versions; v++) {
      std::string uk = p;
      if (with_suffixes) uk += "@" + std::to_string(rng() % 3);
      InternalKeyKind kind = rng() % 5 == 0 ? InternalKeyKind::kDelete : InternalKeyKind::kSet;
      es.push_back(
          {uk, base::MakeTrailer(rng() % 1000, kind), rng() % 4 == 0, std::string(rng() % 6, 'v')});
    }
  }
  // Internal key order: user keys ascending and, within one user key, larger trailers first, so
  // that newer versions precede older ones. Build adds the entries in this order, and the steps
  // below rely on equal keys being adjacent.
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
    if (int c = a.user_key.compare(b.user_key); c != 0) return c < 0;
    return a.trailer > b.trailer;
  });
  // Drop exact duplicates of (user key, trailer).
  es.erase(std::unique(es.begin(), es.end(),
                       [](const Entry& a, const Entry& b) {
                         return a.user_key == b.user_key && a.trailer == b.trailer;
                       }),
           es.end());
  // A key is obsolete only when a newer version of it follows in the block order before it.
  for (size_t i = 0; i < es.size(); i++) {
    if (i == 0 || es[i - 1].user_key != es[i].user_key) es[i].obsolete = false;
  }
  return es;
}

std::string Build(const Model& m, int interval) {
  Writer w;
  w.restart_interval = interval;
  std::string prev;
  for (size_t i = 0; i < m.entries.size(); i++) {
    const Entry& e = m.entries[i];
    auto k = base::InternalKey{e.user_key, e.trailer};
    const bool is_set = base::TrailerKind(e.trailer) == InternalKeyKind::kSet;
    const bool same = i > 0 && SplitAt(prev) == SplitAt(e.user_key) &&
                      prev.substr(0, SplitAt(prev)) == e.user_key.substr(0, SplitAt(e.user_key));
    // With value prefixes, sharing is capped at the previous key's prefix: after "ab@1", the key
    // "ab@2" shares "ab" although three bytes match. Without them the cap is the whole user key,
    // and those two share "ab@".
    const size_t max_shared = m.value_prefix ? (i == 0 ? 0 : SplitAt(prev)) : e.user_key.size();
    EXPECT_OK(w.AddWithOptionalValuePrefix(k, e.obsolete, e.value, max_shared,
                                           m.value_prefix && is_set,
                                           block::InPlaceValuePrefix(same), same));
    prev = e.user_key;
  }
  return std::string(w.Finish());
}

std::string RandomSeekKey(std::mt19937_64& rng, const std::vector<Entry>& want,
                          std::string_view prefix) {
  // Half the time picks an existing key, sometimes without its last byte, which then sorts just
  // below it. Generated keys have at least one letter, so pop_back never meets an empty string.
  if (!want.empty() && rng() % 2 == 0) {
    std::string k = want[rng() % want.size()].user_key;
    if (rng() % 3 == 0) k.pop_back();
    return k;
  }
  // Otherwise up to four random characters, usually behind the synthetic prefix. One in eight goes
  // without it, which for "pp" gives a target below the whole block. The letter 'e' occurs in no
  // generated key, so such targets fall into gaps.
  std::string k = rng() % 8 == 0 ? std::string() : std::string(prefix);
  int len = rng() % 5;
  for (int j = 0; j < len; j++) k += "abcde@"[rng() % 6];
  return k;
}

void RunModel(std::mt19937_64& rng, const Model& m, int interval) {
  std::string b = Build(m, interval);
  base::Comparer c = *base::DefaultComparer();
  c.Split = SplitAt;
  Iter it;
  // The comparer copy, the block and the iterator are locals declared in that order, so both
  // outlive the iterator bound to them. The replaced Split makes the iterator divide keys where
  // the model does.
  ASSERT_OK(it.Init(&c, b, m.t));
  it.SetHasValuePrefix(m.value_prefix);
  std::vector<platform::testutil::IterEntry> model;
  for (const Entry& e : m.Visible()) {
    model.push_back(base::InternalIterUnderTest::Entry(e.user_key, base::TrailerSeqNum(e.trailer),
                                                       base::TrailerKind(e.trailer), e.value));
  }
  platform::testutil::IterConformanceOptions opts;
  opts.seed = rng();
  opts.ops = 400;
  // Above every key with the prefix (its suffixes start with '@'), below every longer prefix.
  opts.next_prefix = [](std::string_view k) { return std::string(k.substr(0, SplitAt(k))) + 'A'; };
  opts.next_prefix_after_prev = true;
  for (int i = 0; i < 20; i++) {
    opts.targets.push_back(RandomSeekKey(rng, m.Visible(), m.t.SyntheticPrefix()));
  }
  base::IterUnderTestOf<Iter> adapter(&it);
  ASSERT_TRUE(platform::testutil::CheckIterator(adapter, model, opts));
}

TEST(Iter, Model) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 400; round++) {
    SCOPED_TRACE(round);
    Model m;
    const bool suffixes = rng() % 2 == 0;
    m.entries = RandomEntries(rng, 1 + rng() % 60, suffixes);
    m.value_prefix = rng() % 2 == 0;
    m.t.hide_obsolete_points = rng() % 3 == 0;
    if (rng() % 4 == 0) m.t.synthetic_seq_num = 1 + rng() % 100;
    std::string prefix = rng() % 4 == 0 ? "pp" : "";
    std::string suffix;
    // A synthetic suffix goes only with keys that have none of their own.
    if (!suffixes && rng() % 4 == 0) {
      // Tables read with a synthetic suffix hold one version of each key.
      suffix = "@9";
      // Keeps the first entry of each user key, which is the newest by the sort order and is never
      // marked obsolete.
      m.entries.erase(
          std::unique(m.entries.begin(), m.entries.end(),
                      [](const Entry& a, const Entry& b) { return a.user_key == b.user_key; }),
          m.entries.end());
    }
    m.t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make(prefix, suffix);
    // At interval 1 every entry is a restart and no key bytes are shared; at 16 small blocks have
    // a single run, so stepping back has to work within it.
    const int intervals[] = {1, 2, 3, 16};
    RunModel(rng, m, intervals[rng() % 4]);
    // A failed ASSERT in RunModel returns from that helper alone, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(Iter, NextPrefixSkipsLongRunsOfOnePrefix) {
  // 40 versions of one prefix, then the next prefix: NextPrefix jumps over whole restart runs.
  Model m;
  m.value_prefix = true;
  for (int i = 0; i < 40; i++) {
    m.entries.push_back(
        {"a@" + std::to_string(100 + i), base::MakeTrailer(1, InternalKeyKind::kSet), false, "x"});
  }
  m.entries.push_back({"b@1", base::MakeTrailer(1, InternalKeyKind::kSet), false, "y"});
  // Entries 0 to 39 hold "a@100" to "a@139", so with interval 4 "b@1" is entry 40 and starts a run
  // of its own.
  std::string b = Build(m, 4);
  base::Comparer c = *base::DefaultComparer();
  c.Split = SplitAt;
  Iter it;
  ASSERT_OK(it.Init(&c, b, {}));
  it.SetHasValuePrefix(true);
  ASSERT_NE(it.First(), nullptr);
  // The s suffix keeps the NUL, making succ two bytes. Byte for byte it sorts below "a@101", yet
  // "b@1" is expected, so comparing keys with succ is not enough to get there; Build's same-prefix
  // marks tell the versions of "a" apart from the next prefix.
  base::InternalKV* kv = it.NextPrefix("a\0"s);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->k.user_key, "b@1");
  EXPECT_EQ(kv->InPlaceValue(), "y");
  // Stepping back crosses into the run that starts at entry 36 and must find its last entry,
  // although NextPrefix did not return any entry of it.
  EXPECT_EQ(it.Prev()->k.user_key, "a@139");
}

class FakeGetter : public block::GetInternalValueForPrefixAndValueHandler {
 public:
  // Records the handle it was given and wraps it in a lazy value. That value points at the fetcher
  // member, so the getter must outlive the values it hands out.
  base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view h) override {
    seen = std::string(h);
    base::LazyValue lv{h, &fetcher};
    return base::InternalValue(lv);
  }
  std::string seen;
  base::LazyFetcher fetcher;
};

TEST(Iter, ValuePrefixesAndLazyValues) {
  Writer w;
  w.restart_interval = 16;
  ASSERT_OK(w.AddWithOptionalValuePrefix(MakeInternalKey("a", 3, InternalKeyKind::kSet), false,
                                         "abc", 1, true, 0x00, false));
  ASSERT_OK(w.AddWithOptionalValuePrefix(MakeInternalKey("b", 2, InternalKeyKind::kSet), false,
                                         "HANDLE", 1, true, block::ValueBlockHandlePrefix(false, 3),
                                         false));
  // A DELETE is written without a prefix byte, and its value must come back whole even though the
  // iterator expects prefixes on SETs.
  ASSERT_OK(w.AddWithOptionalValuePrefix(MakeInternalKey("c", 1, InternalKeyKind::kDelete), false,
                                         "del", 1, false, 0, false));
  std::string b(w.Finish());
  Iter it;
  ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
  it.SetHasValuePrefix(true);
  FakeGetter g;
  it.SetGetLazyValuer(&g);
  EXPECT_EQ(it.First()->InPlaceValue(), "abc");
  base::InternalKV* kv = it.Next();
  EXPECT_FALSE(kv->v.IsInPlaceValue());
  // The getter receives the prefix byte together with the handle, while an in-place value such as
  // "abc" is returned without it.
  EXPECT_EQ(g.seen, "\x83HANDLE"s);
  EXPECT_EQ(it.Next()->InPlaceValue(), "del");
}

TEST(Iter, SeekEdgesAndRestartRuns) {
  Writer w;
  w.restart_interval = 4;
  std::vector<std::string> keys;
  // Even numbers from key000 to key038, so odd ones fall into gaps. Interval 4 starts runs at
  // key000, key008, key016, key024 and key032.
  for (int i = 0; i < 20; i++) keys.push_back(platform::errors::Format("key%03d", i * 2));
  for (const auto& k : keys) ASSERT_OK(w.Add(MakeInternalKey(k, 1, InternalKeyKind::kSet), k));
  std::string b(w.Finish());
  Iter it;
  ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
  // A seek that finds nothing still leaves a usable position: past the end, Prev gives the last
  // key; before the start, Next gives the first.
  EXPECT_EQ(it.SeekGE("zzz"), nullptr);
  EXPECT_EQ(it.Prev()->k.user_key, "key038");
  EXPECT_EQ(it.SeekLT("key000"), nullptr);
  EXPECT_EQ(it.Next()->k.user_key, "key000");
  // Prev from the first entry of a later run, then back forward through shared keys.
  EXPECT_EQ(it.SeekGE("key008")->k.user_key, "key008");
  EXPECT_EQ(it.Prev()->k.user_key, "key006");
  EXPECT_EQ(it.Prev()->k.user_key, "key004");
  EXPECT_EQ(it.Next()->k.user_key, "key006");
  EXPECT_EQ(it.Next()->k.user_key, "key008");
  EXPECT_EQ(it.Next()->k.user_key, "key010");
  // Judges the block's keys, not the position: the iterator stands on key010, but the smallest key
  // is key000, so key001 is no lower bound.
  EXPECT_TRUE(it.IsLowerBound("key000"));
  EXPECT_FALSE(it.IsLowerBound("key001"));
}

// A two-level table iterator invalidates its second-level index when it leaves that block; a
// step in either direction from there lands nowhere, as with the columnar index.
TEST(IndexIter, AnInvalidatedIteratorStepsNowhere) {
  Writer w;
  w.restart_interval = 1;
  std::string handles[3];
  for (int i = 0; i < 3; i++) {
    // The handles have offsets 0, 15 and 30, and their separators are "b", "d" and "f".
    block::HandleWithProperties{{uint64_t(i) * 15, 10}, ""}.EncodeVarints(&handles[i]);
    const std::string sep(1, static_cast<char>('b' + 2 * i));
    ASSERT_OK(
        w.Add(MakeInternalKey(sep, base::kSeqNumMax, InternalKeyKind::kSeparator), handles[i]));
  }
  const std::string b(w.Finish());
  using Move = bool (IndexIter::*)();
  const std::pair<const char*, Move> moves[] = {{"Prev", &IndexIter::Prev},
                                                {"Next", &IndexIter::Next},
                                                {"First", &IndexIter::First},
                                                {"Last", &IndexIter::Last}};
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    IndexIter it;
    ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
    ASSERT_TRUE(it.Last());
    EXPECT_FALSE(it.Next());
    // The iterator has already run off the end here. After Invalidate each move must fail without
    // an error, even First and Last, which otherwise position from scratch.
    it.Invalidate();
    EXPECT_TRUE(it.IsDataInvalidated());
    EXPECT_FALSE((it.*move)());
    EXPECT_FALSE(it.Valid());
    EXPECT_FALSE(it.SeekGE("a"));
    EXPECT_OK(it.Error());
    // Bound to the block again, it steps as before.
    ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
    ASSERT_TRUE(it.Last());
    ASSERT_TRUE(it.Prev());
    // Last stands on "f", so one step back gives "d", whose handle has offset 15.
    EXPECT_EQ(it.Separator(), "d");
    auto h = it.BlockHandleWithProperties();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->handle.offset, 15u);
    EXPECT_OK(it.Close());
  }
}

TEST(Iter, Describe) {
  Writer w;
  w.restart_interval = 16;
  ASSERT_OK(w.Add(MakeInternalKey("a", 1, InternalKeyKind::kSet), "v"));
  std::string b(w.Finish());
  Iter it;
  ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
  auto tp = treeprinter::NewWithStyle(treeprinter::kDefaultStyle);
  it.Describe(tp.Child("block"), [](std::string* out, const base::InternalKey& k,
                                    std::string_view v, const KVEncoding& e) {
    *out = platform::errors::Format("%s:%s restart=%d len=%d", k.String().c_str(),
                                    std::string(v).c_str(), e.is_restart, e.length);
  });
  const std::string s = tp.String();
  // The length 13 is 3 length bytes, a 9-byte internal key and 1 value byte. The restart array
  // follows at once, hence the restart word shown at offset 13.
  EXPECT_NE(s.find("a#1,SET:v restart=1 len=13"), std::string::npos) << s;
  EXPECT_NE(s.find("00013 [restart 0]"), std::string::npos) << s;
}

// Damaged blocks: every operation stays inside the block (run under ASan) and reports
// corruption rather than crashing.
TEST(Iter, MutatedBlocksStayInBounds) {
  std::mt19937_64 rng(7);
  base::Comparer c = *base::DefaultComparer();
  c.Split = SplitAt;
  for (int round = 0; round < 3000; round++) {
    Model m;
    m.entries = RandomEntries(rng, 1 + rng() % 20, rng() % 2);
    m.value_prefix = rng() % 2;
    std::string b = Build(m, 1 + rng() % 4);
    int flips = 1 + rng() % 4;
    for (int f = 0; f < flips; f++) {
      switch (rng() % 3) {
        case 0:
          b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 1:
          b[rng() % b.size()] = static_cast<char>(rng());
          break;
        case 2:
          // The new size runs from 0 to the present one, so the block is cut or left alone, never
          // extended.
          b.resize(rng() % (b.size() + 1));
          break;
      }
      // An empty block would make the next flip take a remainder by zero.
      if (b.empty()) break;
    }
    // A heap copy of exactly the block's length, so that ASan sees any read beyond it.
    std::unique_ptr<char[]> heap(new char[b.size()]);
    std::memcpy(heap.get(), b.data(), b.size());
    std::string_view view(heap.get(), b.size());
    Iter it;
    // Refusing the block is a valid outcome; the operations are tried on blocks that bind.
    if (!it.Init(&c, view, {}).ok()) {
      continue;
    }
    it.SetHasValuePrefix(m.value_prefix);
    for (int op = 0; op < 40; op++) {
      std::string k = RandomSeekKey(rng, m.entries, "");
      switch (rng() % 7) {
        case 0:
          it.First();
          break;
        case 1:
          it.Last();
          break;
        case 2:
          it.SeekGE(k);
          break;
        case 3:
          it.SeekLT(k);
          break;
        case 4:
          it.Next();
          break;
        case 5:
          it.Prev();
          break;
        case 6:
          it.NextPrefix(k);
          break;
      }
      // Damage need not be noticed, since a flipped bit inside a value still decodes; what is
      // checked is the kind of any error. The operations go on after an error, so moves from a
      // failed state are covered too.
      if (it.Error()) {
        EXPECT_TRUE(base::IsCorruptionError(it.Error()));
      }
    }
    RawIter raw;
    if (raw.Init(view).ok()) {
      for (bool ok = raw.First(); ok; ok = raw.Next()) {
      }
      if (raw.Error()) {
        EXPECT_TRUE(base::IsCorruptionError(raw.Error()));
      }
    }
  }
}

// LevelDB's own table writer builds a one-block table; our decoders read its footer's index
// handle, validate the masked CRC-32C trailers and iterate both of its row blocks.
TEST(Peer, LevelDBTable) {
  platform::testutil::TempDir tmp("rowblk_peer");
  const std::string path = tmp.Join("t.ldb");
  leveldb::Env* env = leveldb::Env::Default();
  leveldb::WritableFile* f;
  ASSERT_TRUE(env->NewWritableFile(path, &f).ok());
  leveldb::Options opts;
  // Without compression the bytes in the file are the row blocks themselves.
  opts.compression = leveldb::kNoCompression;
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 200; i++) {
    kvs.push_back({platform::errors::Format("user%06d", i * 7), std::string(i % 13, 'x')});
  }
  {
    // The inner scope destroys the builder before its file is closed and deleted; the builder does
    // not own the file.
    leveldb::TableBuilder tb(opts, f);
    for (auto& [k, v] : kvs) tb.Add(k, v);
    ASSERT_TRUE(tb.Finish().ok());
  }
  ASSERT_TRUE(f->Close().ok());
  delete f;
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(file.size(), 48u);

  // A LevelDB file ends in a 48-byte footer that starts with the meta-index handle and then the
  // index handle. The first is decoded for its length, to find where the second begins.
  std::string_view footer = std::string_view(file).substr(file.size() - 48);
  block::DecodedHandle meta = block::DecodeHandle(footer);
  ASSERT_GT(meta.n, 0u);
  block::DecodedHandle index = block::DecodeHandle(footer.substr(meta.n));
  ASSERT_GT(index.n, 0u);
  // Each block is followed by 5 bytes, a compression type and a CRC, which the checksum needs and
  // the returned view leaves out. EXPECT is used because ASSERT cannot return from a lambda that
  // yields a value.
  auto block_at = [&](block::Handle h) {
    EXPECT_OK(block::ValidateChecksum(block::ChecksumType::kCRC32c,
                                      std::string_view(file).substr(h.offset, h.length + 5), h));
    return std::string_view(file).substr(h.offset, h.length);
  };
  RawIter idx;
  ASSERT_OK(idx.Init(block_at(index.handle)));
  ASSERT_TRUE(idx.First());
  block::DecodedHandle data = block::DecodeHandle(idx.Value());
  ASSERT_GT(data.n, 0u);
  // The 200 entries must fit into one data block for the index to have a single entry; larger test
  // data would break this.
  EXPECT_FALSE(idx.Next());
  RawIter it;
  ASSERT_OK(it.Init(block_at(data.handle)));
  size_t i = 0;
  for (bool ok = it.First(); ok; ok = it.Next(), i++) {
    // Stops before kvs is read out of range if the block yields too many entries; the check after
    // the loop catches too few.
    ASSERT_LT(i, kvs.size());
    EXPECT_EQ(it.Key().user_key, kvs[i].first);
    EXPECT_EQ(it.Value(), kvs[i].second);
  }
  EXPECT_EQ(i, kvs.size());

  // The same entries written by our writer give LevelDB's bytes exactly.
  Writer w;
  // Must equal LevelDB's default restart interval, which opts leaves unchanged, or the sharing and
  // restart array would differ. AddRaw is used because the table builder stored the keys without
  // trailers.
  w.restart_interval = 16;
  for (auto& [k, v] : kvs) ASSERT_OK(w.AddRaw(k, v));
  EXPECT_EQ(w.Finish(), block_at(data.handle));
}

}  // namespace
}  // namespace varnel::sstable::rowblk
