/*
 * Exercises the fragment iterator and the index iterator over row blocks built in memory. Entries
 * go through Writer into a byte string, Blocks copies that string into a pool buffer, and the
 * iterator reads it through a buffer handle. Str flattens a span result to text, so one comparison
 * covers bounds, sequence numbers, kinds and suffixes. The pool has to outlive the handles taken
 * from it: the fragment tests declare Blocks ahead of their iterators, so it is destroyed last,
 * while the index test closes its iterator explicitly.
 */
#include "varnel/sstable/rowblk/fragment_iter.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/rangekey/rangekey.h"
#include "varnel/sstable/rowblk/index_iter.h"
#include "varnel/sstable/rowblk/writer.h"

namespace varnel::sstable::rowblk {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

struct Entry {
  std::string start;
  base::SeqNum seq;
  InternalKeyKind kind;
  std::string value;  // the end key, or the encoded range-key value
};

std::string Build(const std::vector<Entry>& entries) {
  Writer w;
  // With interval 1 each entry is its own restart point, so keys are stored whole and share no
  // bytes with the one before.
  w.restart_interval = 1;
  for (const Entry& e : entries) {
    EXPECT_OK(w.Add(MakeInternalKey(e.start, e.seq, e.kind), e.value));
  }
  return std::string(w.Finish());
}

std::string SetValue(std::string_view end, std::string_view suffix, std::string_view value) {
  rangekey::SuffixValue sv{suffix, value};
  // The length helper and the encoder must get the same arguments: the string is sized first and
  // then filled in place.
  std::string out(rangekey::EncodedSetValueLen(end, {&sv, 1}), '\0');
  rangekey::EncodeSetValue(out.data(), end, {&sv, 1});
  return out;
}

std::string UnsetValue(std::string_view end, std::string_view suffix) {
  std::string out(rangekey::EncodedUnsetValueLen(end, {&suffix, 1}), '\0');
  rangekey::EncodeUnsetValue(out.data(), end, {&suffix, 1});
  return out;
}

// Blocks as a read hands them out: behind the metadata area of a pool buffer.
struct Blocks {
  block::BufferPool pool;
  Blocks() { pool.Init(4); }
  ~Blocks() { pool.Release(); }
  block::BufferHandle Handle(std::string_view data) {
    block::Buf b = pool.Alloc(block::kMetadataSize + data.size());
    // The handle exposes the bytes behind the metadata area, so the copy has to start at that same
    // offset.
    std::memcpy(pool.Bytes(b.i).data() + block::kMetadataSize, data.data(), data.size());
    return block::BufferHandle::FromPool(b);
  }
};

// "[start,end) #seq,kind ..." or "none" or the error text.
std::string Str(const keyspan::SpanResult& r) {
  // The order of the checks matters: an error has no span to look at, and a null span is the
  // normal sign of exhaustion.
  if (!r) return "error: " + r.error().Message();
  if (*r == nullptr) return "none";
  const keyspan::Span& s = **r;
  std::string out = "[" + std::string(*s.start) + "," + std::string(*s.end) + ")";
  for (const keyspan::Key& k : s.keys) {
    out += " #" + std::to_string(k.SeqNum()) + "," + base::KindString(k.Kind());
    if (!k.suffix.empty()) out += "@" + std::string(k.suffix);
  }
  return out;
}

const base::Comparer* Cmp() { return base::DefaultComparer(); }

keyspan::FragmentIteratorPtr Open(Blocks* blocks, std::string_view data,
                                  block::FragmentIterTransforms t = {}) {
  auto it = NewFragmentIter(base::DiskFileNum{7}, Cmp(), blocks->Handle(data), t);
  EXPECT_OK(it);
  return std::move(*it);
}

// The first two entries have equal bounds and merge into one span with two keys, newest first; the
// third forms a span of its own.
const std::vector<Entry> kRangeDels = {{"a", 5, InternalKeyKind::kRangeDelete, "c"},
                                       {"a", 3, InternalKeyKind::kRangeDelete, "c"},
                                       {"c", 4, InternalKeyKind::kRangeDelete, "e"}};

TEST(FragmentIter, WalksAndSeeks) {
  Blocks blocks;
  const std::string data = Build(kRangeDels);
  auto it = Open(&blocks, data);
  const std::string ac = "[a,c) #5,RANGEDEL #3,RANGEDEL", ce = "[c,e) #4,RANGEDEL";
  EXPECT_EQ(Str(it->First()), ac);
  EXPECT_EQ(Str(it->Next()), ce);
  EXPECT_EQ(Str(it->Next()), "none");
  // Running off either end leaves the iterator usable: Prev after the end returns the last span,
  // and Next after the start returns the first.
  EXPECT_EQ(Str(it->Prev()), ce);
  EXPECT_EQ(Str(it->Prev()), ac);
  EXPECT_EQ(Str(it->Prev()), "none");
  EXPECT_EQ(Str(it->Next()), ac);
  EXPECT_EQ(Str(it->Last()), ce);
  EXPECT_EQ(Str(it->Prev()), ac);
  EXPECT_EQ(Str(it->Next()), ce);

  struct Seek {
    bool ge;
    const char* key;
    std::string want;
  };
  // SeekGE finds the first span whose end is after the key, so "b" gives [a,c) but "c" gives
  // [c,e), ends being exclusive. SeekLT finds the last span whose start is before the key, so "c"
  // still gives [a,c) and "a" gives nothing.
  for (const Seek& s : {Seek{true, "", ac}, Seek{true, "b", ac}, Seek{true, "c", ce},
                        Seek{true, "d", ce}, Seek{true, "e", "none"}, Seek{false, "a", "none"},
                        Seek{false, "b", ac}, Seek{false, "c", ac}, Seek{false, "z", ce}}) {
    EXPECT_EQ(Str(s.ge ? it->SeekGE(s.key) : it->SeekLT(s.key)), s.want)
        << (s.ge ? "SeekGE " : "SeekLT ") << s.key;
  }
  // From a seek, both directions.
  EXPECT_EQ(Str(it->SeekGE("b")), ac);
  EXPECT_EQ(Str(it->Next()), ce);
  EXPECT_EQ(Str(it->SeekLT("c")), ac);
  EXPECT_EQ(Str(it->Next()), ce);
  EXPECT_EQ(Str(it->SeekLT("a")), "none");
  EXPECT_EQ(Str(it->Next()), ac);
  it->Close();
}

TEST(FragmentIter, DamageAndEmptyBlocks) {
  Blocks blocks;
  // Two entries with the same start but different ends, c and d, cannot be keys of one fragment.
  const std::string bad = Build(
      {{"a", 5, InternalKeyKind::kRangeDelete, "c"}, {"a", 3, InternalKeyKind::kRangeDelete, "d"}});
  auto it = Open(&blocks, bad);
  // Each positioning call must report the damage itself, whether it assembles the span forwards or
  // backwards.
  for (auto r : {it->First(), it->Last(), it->SeekGE("b")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "varnel: corrupt range key fragmentation");
    EXPECT_TRUE(base::IsCorruptionError(r.error()));
  }
  const std::string empty = Build({});
  auto e = Open(&blocks, empty);
  EXPECT_EQ(Str(e->First()), "none");
  EXPECT_EQ(Str(e->SeekGE("a")), "none");
  EXPECT_EQ(Str(e->Prev()), "none");
  // No restart points at all.
  auto r = NewFragmentIter(base::DiskFileNum{1}, Cmp(), blocks.Handle(std::string(4, '\0')), {});
  // The refusal comes from opening the block, before the iterator is positioned.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsCorruptionError(r.error()));
}

TEST(FragmentIter, Transforms) {
  Blocks blocks;
  const std::string dels = Build(kRangeDels);
  block::FragmentIterTransforms t;
  // The override replaces both 5 and 3, so the two keys of the first span print as #9 and neither
  // is dropped.
  t.synthetic_seq_num = 9;
  t.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make("p/", "");
  auto it = Open(&blocks, dels, t);
  EXPECT_EQ(Str(it->First()), "[p/a,p/c) #9,RANGEDEL #9,RANGEDEL");
  EXPECT_EQ(Str(it->Next()), "[p/c,p/e) #9,RANGEDEL");
  // Seek keys are given in transformed form, with the prefix the iterator adds to the stored
  // bounds.
  EXPECT_EQ(Str(it->SeekGE("p/b")), "[p/a,p/c) #9,RANGEDEL #9,RANGEDEL");
  EXPECT_EQ(Str(it->SeekLT("p/z")), "[p/c,p/e) #9,RANGEDEL");
  EXPECT_EQ(Str(it->Prev()), "[p/a,p/c) #9,RANGEDEL #9,RANGEDEL");

  const std::string keys = Build({{"a", 6, InternalKeyKind::kRangeKeySet, SetValue("c", "t", "v")},
                                  {"a", 5, InternalKeyKind::kRangeKeySet, SetValue("c", "", "w")},
                                  {"a", 4, InternalKeyKind::kRangeKeyDelete, "c"}});
  block::FragmentIterTransforms s;
  s.synthetic_prefix_and_suffix = block::SyntheticPrefixAndSuffix::Make("", "s");
  auto rk = Open(&blocks, keys, s);
  // Suffix "t" becomes "s", while the set with an empty suffix keeps it empty and so prints
  // without "@".
  EXPECT_EQ(Str(rk->First()), "[a,c) #6,RANGEKEYSET@s #5,RANGEKEYSET #4,RANGEKEYDEL");
  EXPECT_EQ(Str(rk->Last()), "[a,c) #6,RANGEKEYSET@s #5,RANGEKEYSET #4,RANGEKEYDEL");

  const std::string unset =
      Build({{"a", 6, InternalKeyKind::kRangeKeyUnset, UnsetValue("c", "t")}});
  auto un = Open(&blocks, unset, s);
  // The block opens without error; the unsupported kind is met when the span is decoded.
  auto r = un->First();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "synthetic suffix not supported with key kind RANGEKEYUNSET");
}

TEST(IndexIter, SeparatorsAndHandles) {
  Writer w;
  w.restart_interval = 1;
  std::string v1, v2;
  block::HandleWithProperties{{0, 100}, {}}.EncodeVarints(&v1);
  block::HandleWithProperties{{105, 200}, "props"}.EncodeVarints(&v2);
  ASSERT_OK(w.Add(MakeInternalKey("b", 1, InternalKeyKind::kSeparator), v1));
  ASSERT_OK(w.Add(MakeInternalKey("d", 1, InternalKeyKind::kSeparator), v2));
  // 0xff has its continuation bit set and no byte follows, so it does not decode as a varint. The
  // entry can still be added and moved to; asking for its handle is what fails.
  ASSERT_OK(w.Add(MakeInternalKey("f", 1, InternalKeyKind::kSeparator), "\xff"));
  const std::string data(w.Finish());
  IndexIter it;
  ASSERT_OK(it.Init(Cmp(), data, {}));
  ASSERT_TRUE(it.SeekGE("c"));
  EXPECT_EQ(it.Separator(), "d");
  auto h = it.BlockHandleWithProperties();
  ASSERT_OK(h);
  EXPECT_EQ(h->handle, (block::Handle{105, 200}));
  EXPECT_EQ(h->props, "props");
  // The separator equals the key here, so the inclusive flag alone decides the result.
  EXPECT_FALSE(it.SeparatorGT("d", false));
  EXPECT_TRUE(it.SeparatorGT("d", true));
  EXPECT_TRUE(it.SeparatorLT("e"));
  EXPECT_FALSE(it.SeparatorLT("d"));
  ASSERT_TRUE(it.SeekGE("b"));
  EXPECT_TRUE(it.BlockHandleWithProperties()->props.empty());
  ASSERT_TRUE(it.Last());
  EXPECT_EQ(it.BlockHandleWithProperties().error().Message(), "invalid block.Handle");
  EXPECT_FALSE(it.SeekGE("g"));
  ASSERT_TRUE(it.First());
  EXPECT_FALSE(it.Prev());
  EXPECT_OK(it.Close());

  Blocks blocks;
  ASSERT_OK(it.InitHandle(Cmp(), blocks.Handle(data), {}));
  ASSERT_TRUE(it.Last());
  EXPECT_EQ(it.Separator(), "f");
  // The iterator was declared before the pool and would outlive it, so its handle is given back
  // here.
  EXPECT_OK(it.Close());
}

}  // namespace
}  // namespace varnel::sstable::rowblk
