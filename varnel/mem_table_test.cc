/*
 * Tests MemTable from its sizes and room accounting to concurrent writes. Batches go through
 * Prepare, SetSeqNum, Apply and WriterUnref in that order, mostly by way of Commit, and the
 * contents are then read back through the point, range deletion and range key iterators. Points
 * and Spans turn those iterators into strings, so a test can compare whole contents at once. The
 * last test checks a multi-threaded load against a model built while the batches are generated.
 */
#include "varnel/mem_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/internal/arenaskl/arena.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/rangekey/rangekey.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
namespace errors = platform::errors;

// The default is 1 MiB, and log_seq is the creation sequence number below which Apply rejects a
// batch.
std::unique_ptr<MemTable> NewMem(uint64_t size = 1 << 20, base::SeqNum log_seq = 0) {
  MemTableOptions o;
  o.comparer = base::DefaultComparer();
  o.size = size;
  o.log_seq_num = log_seq;
  return std::make_unique<MemTable>(o);
}

// Prepares and applies b at seq, as the commit path does.
Error Commit(MemTable* m, Batch* b, base::SeqNum seq) {
  // A failed Prepare returns before WriterUnref, so the unref below pairs with a successful
  // Prepare.
  if (Error err = m->Prepare(b); err) return err;
  b->SetSeqNum(seq);
  // The result is held rather than returned at once, so the writer reference is dropped even when
  // Apply fails.
  Error err = m->Apply(b, seq);
  m->WriterUnref();
  return err;
}

// Joins the internal keys in iteration order with single spaces, for example "a#100,SET
// b#101,DEL". Values are not part of the string.
std::string Points(MemTable* m) {
  std::string out;
  auto it = m->NewIter(nullptr);
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
    if (!out.empty()) out += " ";
    out += kv->k.String();
  }
  EXPECT_OK(it->Close());
  return out;
}

// A null iterator gives "none", which keeps it apart from an iterator without spans, which gives
// an empty string.
std::string Spans(keyspan::FragmentIteratorPtr it) {
  if (!it) return "none";
  std::string out;
  for (auto s = it->First(); s.has_value() && *s != nullptr; s = it->Next()) {
    if (!out.empty()) out += " ";
    out += (*s)->String();
  }
  return out;
}

TEST(MemTable, FreshMemTable) {
  EXPECT_EQ(EmptyMemTableSize(), 6 * (arenaskl::kMaxNodeSize + 3) + 1);
  auto m = NewMem(64 << 10);
  EXPECT_TRUE(m->Empty());
  // The fixed cost of an empty table, checked above, is not counted as in use.
  EXPECT_EQ(m->InuseBytes(), 0u);
  EXPECT_EQ(m->TotalBytes(), 64u << 10);
  EXPECT_FALSE(m->ReadyForFlush());  // the mutable reference
  EXPECT_EQ(m->NewRangeDelIter(nullptr), nullptr);
  EXPECT_FALSE(m->ContainsRangeKeys());
}

TEST(MemTable, PrepareUpToTheFreeRoom) {
  auto m = NewMem(16 << 10);
  const uint32_t avail = m->AvailBytes();
  // A batch whose estimate is exactly the room, then one a byte larger.
  for (uint32_t extra : {1u, 0u}) {
    Batch b;
    // MemTableEntrySize(1, 0) is the cost of a one-byte key with an empty value, and each value
    // byte adds one, so the estimate comes to avail + extra. The round with extra 1 runs first and
    // must fail; the round with extra 0 then shows that the failure reserved nothing.
    const uint32_t value_len = avail - static_cast<uint32_t>(MemTableEntrySize(1, 0)) + extra;
    ASSERT_OK(b.Set("k", std::string(value_len, 'v')));
    ASSERT_EQ(b.MemTableSize(), uint64_t{avail} + extra);
    Error err = m->Prepare(&b);
    if (extra == 1) {
      EXPECT_TRUE(errors::Is(err, arenaskl::ErrArenaFull()));
      EXPECT_EQ(m->AvailBytes(), avail);
      continue;
    }
    ASSERT_OK(err);
    // Prepare reserves the whole estimate before Apply has written anything.
    EXPECT_EQ(m->AvailBytes(), 0u);
    b.SetSeqNum(1);
    EXPECT_OK(m->Apply(&b, 1));  // the promised room suffices
    // False because the table's mutable reference is still held.
    EXPECT_FALSE(m->WriterUnref());
  }
}

// Records take consecutive numbers from the batch's own: a gets 100, the log data takes none, and
// b gets 101.
TEST(MemTable, ApplyNumbersRecordsSkippingLogData) {
  auto m = NewMem();
  Batch b;
  ASSERT_OK(b.Set("a", "1"));
  ASSERT_OK(b.LogData("log"));
  ASSERT_OK(b.Delete("b"));
  ASSERT_OK(Commit(m.get(), &b, 100));
  EXPECT_EQ(Points(m.get()), "a#100,SET b#101,DEL");

  // The count check: a header count that disagrees with the records.
  Batch bad;
  ASSERT_OK(bad.Set("c", "1"));
  // The header now claims two records while one is present, so Apply ends at 200 + 1 = 201 where
  // the header implies 200 + 2 = 202.
  bad.set_count(2);
  Error err = Commit(m.get(), &bad, 200);
  EXPECT_TRUE(base::IsCorruptionError(err));
  EXPECT_EQ(err.Message(), "varnel: inconsistent batch count: 201 vs 202");
}

// The number is checked before any record goes in: 49 is below the creation number 50, so the
// table stays empty.
TEST(MemTable, ApplyBelowCreationNumberInsertsNothing) {
  auto m = NewMem(1 << 20, 50);
  Batch b;
  ASSERT_OK(b.Set("a", "1"));
  Error err = Commit(m.get(), &b, 49);
  EXPECT_TRUE(base::IsCorruptionError(err));
  EXPECT_EQ(err.Message(), "varnel: batch seqnum 49 is less than memtable creation seqnum 50");
  EXPECT_TRUE(m->Empty());
}

TEST(MemTable, RangeDeletionFragmentsFollowWrites) {
  auto m = NewMem();
  Batch b1, b2;
  ASSERT_OK(b1.DeleteRange("b", "d"));
  ASSERT_OK(Commit(m.get(), &b1, 10));
  EXPECT_EQ(Spans(m->NewRangeDelIter(nullptr)), "b-d:{(#10,RANGEDEL)}");
  // Taken before the second write, to show that an open iterator keeps the fragments it started
  // with.
  auto held = m->NewRangeDelIter(nullptr);
  ASSERT_OK(b2.DeleteRange("c", "e"));
  ASSERT_OK(Commit(m.get(), &b2, 11));
  // The deletions b-d and c-e overlap, so they are cut at c and d, and the shared piece lists the
  // newer key first.
  EXPECT_EQ(Spans(m->NewRangeDelIter(nullptr)),
            "b-c:{(#10,RANGEDEL)} c-d:{(#11,RANGEDEL) (#10,RANGEDEL)} d-e:{(#11,RANGEDEL)}");
  EXPECT_EQ(Spans(std::move(held)), "b-d:{(#10,RANGEDEL)}");  // its own set lives on

  Batch rk;
  ASSERT_OK(rk.RangeKeySet("a", "c", "@1", "v"));
  ASSERT_OK(Commit(m.get(), &rk, 12));
  EXPECT_TRUE(m->ContainsRangeKeys());
  EXPECT_EQ(Spans(m->NewRangeKeyIter(nullptr)), "a-c:{(#12,RANGEKEYSET,@1,v)}");
}

// Both applies may drop the cached fragments at the same time. However they interleave, the read
// after the joins must show all three deletions; the rounds repeat the race to vary its timing.
TEST(MemTable, ConcurrentInvalidationsLeaveTheTotal) {
  for (int round = 0; round < 50; round++) {
    auto m = NewMem();
    Batch one, two;
    ASSERT_OK(one.DeleteRange("a", "b"));
    ASSERT_OK(two.DeleteRange("c", "d"));
    ASSERT_OK(two.DeleteRange("e", "f"));
    ASSERT_OK(m->Prepare(&one));
    ASSERT_OK(m->Prepare(&two));
    one.SetSeqNum(10);
    two.SetSeqNum(11);
    std::thread t1([&] { EXPECT_OK(m->Apply(&one, 10)); });
    std::thread t2([&] { EXPECT_OK(m->Apply(&two, 11)); });
    t1.join();
    t2.join();
    EXPECT_EQ(Spans(m->NewRangeDelIter(nullptr)),
              "a-b:{(#10,RANGEDEL)} c-d:{(#11,RANGEDEL)} e-f:{(#12,RANGEDEL)}");
  }
}

TEST(MemTable, OverlapChecks) {
  auto m = NewMem();
  Batch b;
  ASSERT_OK(b.Set("k", "v"));
  ASSERT_OK(Commit(m.get(), &b, 5));
  using base::UserKeyBoundsEndExclusive;
  using base::UserKeyBoundsInclusive;
  const base::UserKeyBounds bounds[] = {
      UserKeyBoundsInclusive("k", "k"), UserKeyBoundsInclusive("a", "k"),
      UserKeyBoundsEndExclusive("a", "k"), UserKeyBoundsInclusive("l", "z")};
  std::vector<size_t> hit;
  m->ComputePossibleOverlaps(
      [&](size_t i) {
        hit.push_back(i);
        return true;
      },
      bounds);
  // Bounds 0 and 1 include k. Bound 2 ends just before it and bound 3 starts after it.
  EXPECT_EQ(hit, (std::vector<size_t>{0, 1}));
  hit.clear();
  m->ComputePossibleOverlaps(
      [&](size_t i) {
        hit.push_back(i);
        return false;  // stops the scan
      },
      bounds);
  EXPECT_EQ(hit, (std::vector<size_t>{0}));

  auto r = NewMem();
  Batch d;
  ASSERT_OK(d.DeleteRange("c", "f"));
  ASSERT_OK(Commit(r.get(), &d, 5));
  const base::UserKeyBounds rb[] = {UserKeyBoundsInclusive("e", "e"),
                                    UserKeyBoundsInclusive("f", "g")};
  hit.clear();
  r->ComputePossibleOverlaps(
      [&](size_t i) {
        hit.push_back(i);
        return true;
      },
      rb);
  // The deletion c-f contains e but not f, since its end is exclusive, so the second bound misses.
  EXPECT_EQ(hit, (std::vector<size_t>{0}));
}

// A new table holds one reference, so the first WriterUnref drops the last one and returns true.
// Taking a reference from zero panics, and the message carries the count after the increment, 1.
TEST(MemTable, ReferenceCountMisuseStops) {
  auto m = NewMem();
  EXPECT_TRUE(m->WriterUnref());
  try {
    m->WriterRef();
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "varnel: inconsistent reference count: 1");
  }

  // The entry starts with one reader reference and ReaderRef makes it two, so the second unref
  // reaches zero and runs the release callback once. Any further ref or unref panics.
  auto e = NewFlushableEntry(nullptr, base::DiskFileNum{1}, 0);
  int released = 0;
  e->release_mem_accounting = [&] { released++; };
  e->ReaderRef();
  e->ReaderUnref(true);
  e->ReaderUnref(true);
  EXPECT_EQ(released, 1);
  EXPECT_THROW(e->ReaderUnref(true), platform::Panic);
  EXPECT_THROW(e->ReaderRef(), platform::Panic);
}

// Random batches applied by several threads at once; reads, forward and backward, match a
// model of the internal keys, the fragmented range deletions and the range keys.
TEST(MemTable, ConcurrentAppliesMatchModel) {
  auto m = NewMem(8 << 20);
  constexpr int kThreads = 4, kBatches = 200;
  struct Planned {
    std::unique_ptr<Batch> b;
    base::SeqNum seq;
  };
  std::vector<Planned> plans;
  // The trailer is stored complemented, so ascending map order puts the larger trailer, the newer
  // entry, first within a key, as the memtable does.
  std::map<std::pair<std::string, uint64_t>, std::string, std::less<>> model;  // (key, -trailer)
  std::vector<std::tuple<std::string, std::string, base::SeqNum>> dels;
  std::vector<std::tuple<std::string, std::string, base::SeqNum>> rks;
  // The fixed seed makes each run generate the same batches.
  std::mt19937 rng(3);
  base::SeqNum seq = 1;
  // Only 260 different keys exist, so keys repeat and ranges overlap often.
  auto key = [&] { return std::string(1, char('a' + rng() % 26)) + std::to_string(rng() % 10); };
  for (int i = 0; i < kBatches; i++) {
    Planned p{std::make_unique<Batch>(), seq};
    const int n = 1 + rng() % 8;
    for (int j = 0; j < n; j++) {
      std::string k = key();
      switch (rng() % 6) {
        case 0: {
          std::string e = key();
          if (e < k) std::swap(e, k);
          // Equal ends would make an empty range, so c3 to c3 becomes c3 to c3z.
          if (e == k) e += "z";
          ASSERT_OK(p.b->DeleteRange(k, e));
          dels.emplace_back(k, e, seq);
          break;
        }
        case 1: {
          std::string e = k + "z";
          ASSERT_OK(p.b->RangeKeySet(k, e, "@" + std::to_string(i), "v"));
          rks.emplace_back(k, e, seq);
          break;
        }
        case 2:
          ASSERT_OK(p.b->Delete(k));
          model[{k, ~base::MakeTrailer(seq, InternalKeyKind::kDelete)}] = "";
          break;
        default: {
          std::string v = std::to_string(seq);
          ASSERT_OK(p.b->Set(k, v));
          model[{k, ~base::MakeTrailer(seq, InternalKeyKind::kSet)}] = v;
        }
      }
      // Each record consumes one number, so seq here matches what Apply will assign and the model
      // can be filled in advance.
      seq++;
    }
    ASSERT_OK(m->Prepare(p.b.get()));
    p.b->SetSeqNum(p.seq);
    plans.push_back(std::move(p));
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // Thread t takes batches t, t + 4, t + 8 and so on, so batches land out of sequence order.
    // Each WriterUnref pairs with a Prepare done earlier on the main thread.
    ts.emplace_back([&, t] {
      for (size_t i = t; i < plans.size(); i += kThreads) {
        EXPECT_OK(m->Apply(plans[i].b.get(), plans[i].seq));
        m->WriterUnref();
      }
    });
  }
  for (auto& t : ts) t.join();

  auto it = m->NewIter(nullptr);
  auto want = model.begin();
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next(), ++want) {
    ASSERT_NE(want, model.end());
    EXPECT_EQ(kv->k.user_key, want->first.first);
    EXPECT_EQ(kv->k.trailer, ~want->first.second);
    EXPECT_EQ(kv->InPlaceValue(), want->second);
  }
  // Both sides must end together, or the table has lost entries.
  EXPECT_EQ(want, model.end());
  auto rwant = model.rbegin();
  for (base::InternalKV* kv = it->Last(); kv != nullptr; kv = it->Prev(), ++rwant) {
    ASSERT_NE(rwant, model.rend());
    EXPECT_EQ(kv->k.user_key, rwant->first.first);
    EXPECT_EQ(kv->k.trailer, ~rwant->first.second);
  }
  EXPECT_EQ(rwant, model.rend());
  EXPECT_OK(it->Close());

  // Fragments: every point of the key space is covered by exactly the deletions containing it.
  auto check = [&](keyspan::FragmentIteratorPtr fi,
                   const std::vector<std::tuple<std::string, std::string, base::SeqNum>>& want) {
    ASSERT_NE(fi, nullptr);
    std::vector<const keyspan::Span*> fwd;
    for (auto s = fi->First(); *s != nullptr; s = fi->Next()) fwd.push_back(*s);
    size_t back = 0;
    for (auto s = fi->Last(); *s != nullptr; s = fi->Prev()) back++;
    EXPECT_EQ(back, fwd.size());
    for (char c = 'a'; c <= 'z'; c++) {
      for (int d = 0; d < 10; d++) {
        const std::string k = std::string(1, c) + std::to_string(d);
        // Multisets, so that a deletion reported twice would also fail the comparison.
        std::multiset<base::SeqNum> expect, got;
        for (auto& [s, e, q] : want) {
          if (s <= k && k < e) expect.insert(q);
        }
        auto sp = keyspan::Get(base::BytewiseCompare, fi.get(), k);
        ASSERT_OK(sp);
        if (*sp != nullptr) {
          for (const keyspan::Key& key : (*sp)->keys) got.insert(key.SeqNum());
        }
        EXPECT_EQ(got, expect) << k;
      }
    }
  };
  check(m->NewRangeDelIter(nullptr), dels);
  check(m->NewRangeKeyIter(nullptr), rks);
}

}  // namespace
}  // namespace varnel
