/*
 * Exercises the batch index on small hand-built batches, then against a sorted reference list.
 * Batch writes records in the layout Add parses, and Put indexes each as it is written. Expected
 * offsets can be counted by hand: a one-letter key takes 3 bytes, one each for kind, length and
 * key. Rendered keys carry their record's offset, so the checks can tell records with the same key
 * apart.
 */
#include "varnel/internal/batchskl/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/testutil/iter_conformance.h"
#include "platform/testutil/testutil.h"

namespace varnel::batchskl {
namespace {

using platform::testutil::IterEntry;
using platform::testutil::IterPos;

using base::InternalKey;
using base::InternalKeyKind;

// A batch buffer of records (kind, varint key length, key) and its index.
struct Batch {
  Batch() {
    const base::Comparer* c = base::DefaultComparer();
    // The list keeps the address of data, so a Batch must stay in place while its list is used;
    // the contents of data may grow or move.
    list.Init(&data, c->Compare, c->AbbreviatedKey);
  }
  uint32_t Append(std::string_view key, InternalKeyKind kind = InternalKeyKind::kSet) {
    const uint32_t off = static_cast<uint32_t>(data.size());
    data.push_back(static_cast<char>(kind));
    // The exit test sits inside the loop so that an empty key still writes one length byte, 0. A
    // key of 300 bytes writes ac 02.
    for (uint64_t n = key.size();; n >>= 7) {
      if (n < 0x80) {
        data.push_back(static_cast<char>(n));
        break;
      }
      data.push_back(static_cast<char>(n | 0x80));
    }
    data.append(key);
    return off;
  }
  uint32_t Put(std::string_view key, InternalKeyKind kind = InternalKeyKind::kSet) {
    const uint32_t off = Append(key, kind);
    EXPECT_OK(list.Add(off)) << key;
    return off;
  }
  std::string data;
  Skiplist list;
};

// A batch sequence number prints as b and the record's offset, so key a at offset 3 is a#b3.
std::string Str(const InternalKey* k) {
  if (k == nullptr) return "-";
  return std::string(k->user_key) + "#" + base::SeqNumString(k->SeqNum());
}

std::string Forward(Iterator* it) {
  std::string out;
  // The iterator reuses one key object, so each key is rendered before the next move overwrites
  // it.
  for (auto* k = it->First(); k != nullptr; k = it->Next()) out += Str(k) + " ";
  return out;
}

std::string Backward(Iterator* it) {
  std::string out;
  for (auto* k = it->Last(); k != nullptr; k = it->Prev()) out += Str(k) + " ";
  return out;
}

TEST(BatchSkiplistTest, Empty) {
  Batch b;
  Iterator it = b.list.NewIter(std::nullopt, std::nullopt);
  // With no records the head and tail are joined directly, so each call lands on a sentinel.
  EXPECT_EQ(it.First(), nullptr);
  EXPECT_EQ(it.Last(), nullptr);
  EXPECT_EQ(it.SeekGE("a", {}), nullptr);
  EXPECT_EQ(it.SeekLT("a"), nullptr);
  EXPECT_EQ(it.String(), "batch");
}

TEST(BatchSkiplistTest, EqualUserKeysNewestFirst) {
  Batch b;
  // At 3 bytes a record, the offsets are 0, 3, 6, 9 and 12.
  const uint32_t c1 = b.Put("c");
  b.Put("a");
  const uint32_t c2 = b.Put("c", InternalKeyKind::kDelete);  // not the last: searched
  const uint32_t d1 = b.Put("d");
  const uint32_t d2 = b.Put("d");  // same key as the last record: no append shortcut
  Iterator it = b.list.NewIter(std::nullopt, std::nullopt);
  const std::string c1s = "c#b" + std::to_string(c1), c2s = "c#b" + std::to_string(c2);
  const std::string d1s = "d#b" + std::to_string(d1), d2s = "d#b" + std::to_string(d2);
  EXPECT_EQ(Forward(&it), "a#b3 " + c2s + " " + c1s + " " + d2s + " " + d1s + " ");
  EXPECT_EQ(Backward(&it), d1s + " " + d2s + " " + c1s + " " + c2s + " a#b3 ");

  const InternalKey* k = it.SeekGE("c", {});
  EXPECT_EQ(Str(k), c2s);
  EXPECT_EQ(k->Kind(), InternalKeyKind::kDelete);
  // The trailer's low byte is the kind, 0 for a delete.
  EXPECT_EQ(k->trailer, ((uint64_t{c2} | base::kSeqNumBatchBit) << 8) | 0);
  KeyInfo info = it.KeyInfo();
  EXPECT_EQ(info.offset, c2);
  EXPECT_EQ(info.key_start, c2 + 2);
  EXPECT_EQ(info.key_end, c2 + 3);
  // SeekLT passes over both records of c, not just the newest.
  EXPECT_EQ(Str(it.SeekLT("c")), "a#b3");
  EXPECT_EQ(Str(it.SeekGE("d", {})), d2s);
}

TEST(BatchSkiplistTest, CorruptedEntries) {
  Batch b;
  b.Put("ok");
  const std::string good = b.data;
  // The first literal is split because a hex escape would swallow the letters abc. The last case
  // decodes properly, to 2^64 - 1, so it is the comparison with the bytes left that must refuse
  // it.
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"length past the end", std::string("\x01\x05"
                                          "abc",
                                          5)},
      {"missing length", std::string("\x01", 1)},
      {"truncated varint", std::string("\x01\x80", 2)},
      {"overflowing varint", std::string("\x01") + std::string(9, '\xff') + "\x02"},
      {"eleven-byte varint", std::string("\x01") + std::string(10, '\x80') + "\x00"},
      {"huge length", std::string("\x01") + std::string(9, '\xff') + "\x01"},
  };
  for (const Case& c : cases) {
    // The good record stays in front because its node still reads its key from data. It takes 4
    // bytes, so each bad record starts at offset 4.
    b.data = good + c.record;
    const uint32_t off = static_cast<uint32_t>(good.size());
    platform::Error err = b.list.Add(off);
    EXPECT_EQ(err.Message(), "corrupted batch entry: " + std::to_string(off)) << c.name;
  }
  // This offset lies beyond the buffer, so it is refused before a length is read.
  EXPECT_EQ(b.list.Add(1000).Message(), "corrupted batch entry: 1000");
  Iterator it = b.list.NewIter(std::nullopt, std::nullopt);
  EXPECT_EQ(Forward(&it), "ok#b0 ");  // nothing else was indexed
}

TEST(BatchSkiplistTest, Bounds) {
  Batch b;
  for (std::string_view k : {"a", "b", "c", "d"}) b.Put(k);
  Iterator it = b.list.NewIter("b", "d");
  EXPECT_EQ(Forward(&it), "b#b3 c#b6 ");
  EXPECT_EQ(Backward(&it), "c#b6 b#b3 ");
  EXPECT_EQ(it.SeekGE("d", {}), nullptr);
  EXPECT_EQ(it.SeekLT("b"), nullptr);
  EXPECT_EQ(Str(it.SeekGE("c", {})), "c#b6");
  // Steps onto d, which equals the exclusive upper bound, and remembers that node.
  EXPECT_EQ(it.Next(), nullptr);
  // A flagged seek from the remembered bound node gives up at once, though the plain seek above
  // found c.
  EXPECT_EQ(it.SeekGE("c", base::kSeekGEFlagsNone.EnableTrySeekUsingNext()), nullptr);
  // Also forgets node d; otherwise the next walk would stop in front of it.
  it.SetBounds(std::nullopt, std::nullopt);
  EXPECT_EQ(Forward(&it), "a#b0 b#b3 c#b6 d#b9 ");
}

TEST(BatchSkiplistTest, RandomAgainstModel) {
  // Shared 8-byte prefixes make abbreviated keys tie, so full comparisons decide.
  std::mt19937_64 rng(3);
  Batch b;
  std::vector<std::pair<std::string, uint32_t>> model;
  // 5000 draws from at most 1400 different keys give many duplicates, which tests the order among
  // equal keys.
  for (int i = 0; i < 5000; i++) {
    std::string key = (rng() % 2 ? "prefix00" : "p") + std::to_string(rng() % 700);
    model.emplace_back(key, b.Put(key));
  }
  // Equal keys are sorted by falling offset, matching the index's newest-first rule.
  std::sort(model.begin(), model.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second > y.second;
  });
  std::vector<IterEntry> want;
  for (auto& [k, off] : model) want.push_back({k, "", "#b" + std::to_string(off)});
  Iterator it = b.list.NewIter(std::nullopt, std::nullopt);
  // Presents the iterator through the checker's interface. It borrows the iterator by pointer,
  // which must be set before the check runs.
  struct Adapter : platform::testutil::IterUnderTest {
    Iterator* it;
    static IterPos Pos(const InternalKey* k) {
      if (k == nullptr) return std::nullopt;
      return IterEntry{std::string(k->user_key), "", "#" + base::SeqNumString(k->SeqNum())};
    }
    IterPos First() override { return Pos(it->First()); }
    IterPos Last() override { return Pos(it->Last()); }
    IterPos Next() override { return Pos(it->Next()); }
    IterPos Prev() override { return Pos(it->Prev()); }
    IterPos SeekGE(std::string_view t, bool try_next) override {
      return Pos(it->SeekGE(
          t, try_next ? base::kSeekGEFlagsNone.EnableTrySeekUsingNext() : base::kSeekGEFlagsNone));
    }
    IterPos SeekLT(std::string_view t) override { return Pos(it->SeekLT(t)); }
    void SetBounds(std::optional<std::string_view> lower,
                   std::optional<std::string_view> upper) override {
      it->SetBounds(lower, upper);
    }
  } adapter;
  adapter.it = &it;
  platform::testutil::IterConformanceOptions opts;
  opts.seed = 3;
  opts.ops = 10000;
  opts.bounds = true;
  EXPECT_TRUE(platform::testutil::CheckIterator(adapter, want, opts));
}

TEST(BatchSkiplistTest, ResetDropsLargeNodeBuffers) {
  Batch b;
  while (b.list.NodeCapacity() <= (1 << 20)) b.Put("k" + std::to_string(b.data.size()));
  // Capacity doubles from 256, so the loop above ended at 2 MiB, over the limit for keeping the
  // buffer.
  b.list.Reset();
  EXPECT_EQ(b.list.NodeCapacity(), 0u);
  b.list.Init(&b.data, base::DefaultComparer()->Compare, base::DefaultComparer()->AbbreviatedKey);
  // Init starts at 256 bytes and doubles once for the second sentinel, giving 512.
  EXPECT_LT(b.list.NodeCapacity(), 1024u);
  while (b.list.NodeCapacity() < (1 << 20)) b.Put("k" + std::to_string(b.data.size()));
  // Powers of two land exactly on 1 MiB. Reset drops only larger buffers, so this one tests the
  // edge.
  ASSERT_EQ(b.list.NodeCapacity(), size_t{1} << 20);
  b.list.Reset();
  EXPECT_EQ(b.list.NodeCapacity(), size_t{1} << 20);  // kept for reuse
  b.data.clear();
  b.list.Init(&b.data, base::DefaultComparer()->Compare, base::DefaultComparer()->AbbreviatedKey);
  b.Put("x");
  Iterator it = b.list.NewIter(std::nullopt, std::nullopt);
  // The kept buffer still holds bytes of old nodes; seeing x alone shows that none of them is
  // linked.
  EXPECT_EQ(Forward(&it), "x#b0 ");
}

TEST(BatchSkiplistTest, PCGOutput) {
  // The generator is deterministic for a seed, so a batch's shape is reproducible.
  PCG a(0, 42), b(0, 42), c(0, 43);
  const uint64_t x = a.Uint64();
  EXPECT_EQ(x, b.Uint64());
  // Seeds 42 and 43 differ in a single bit of the state, which must still change the output.
  EXPECT_NE(x, c.Uint64());
  // Each call advances the state, so a second draw differs from the first.
  EXPECT_NE(a.Uint64(), x);
}

}  // namespace
}  // namespace varnel::batchskl
