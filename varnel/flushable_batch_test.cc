/*
 * Checks flushable batches by rendering their points and fragments as text and comparing that with
 * literals or with a memtable fed the same batch. The small cases pin down numbering, order, late
 * sequence numbers, bounds, sizes and refused kinds; the random case compares whole contents in
 * both directions. A last test covers the iterators that yield nothing or just an error.
 */
#include "varnel/flushable_batch.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/error_iter.h"
#include "varnel/mem_table.h"

namespace varnel {
namespace {

namespace errors = platform::errors;

// The result views b's buffer, so b has to stay alive and unchanged while it is used, unless the
// buffer is handed over with AdoptData.
std::shared_ptr<FlushableBatch> Make(const Batch& b) {
  auto fb = FlushableBatch::New(b, base::DefaultComparer());
  EXPECT_OK(fb);
  return *fb;
}

std::string Keys(base::InternalIterator* it) {
  std::string out;
  // Starts with First, so an iterator that was already used can be rendered again from its
  // beginning.
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
    if (!out.empty()) out += " ";
    out += kv->k.String() + "=" + std::string(kv->InPlaceValue());
  }
  return out;
}

std::string Spans(keyspan::FragmentIteratorPtr it) {
  // A missing iterator gets a text of its own, so two sources without spans compare equal.
  if (!it) return "none";
  std::string out;
  for (auto s = it->First(); s.has_value() && *s != nullptr; s = it->Next()) {
    if (!out.empty()) out += " ";
    out += (*s)->String();
  }
  return out;
}

TEST(FlushableBatch, NumbersAndOrder) {
  Batch b;
  ASSERT_OK(b.Set("b", "1"));
  ASSERT_OK(b.LogData("log"));
  ASSERT_OK(b.Set("a", "2"));
  ASSERT_OK(b.Set("a", "3"));
  ASSERT_OK(b.Set("", "empty"));
  ASSERT_OK(b.DeleteRange("c", "e"));
  // The log record takes no number, so b, a, a, the empty key and the range deletion have indexes
  // 0 to 4 and become 100 to 104.
  b.SetSeqNum(100);
  auto fb = Make(b);
  auto it = fb->NewIter(nullptr);
  EXPECT_EQ(Keys(it.get()), "#103,SET=empty a#102,SET=3 a#101,SET=2 b#100,SET=1");
  base::InternalKV* kv = it->SeekGE("a", base::kSeekGEFlagsNone);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->SeqNum(), 102u);  // the later record
  EXPECT_EQ(Spans(fb->NewRangeDelIter(nullptr)), "c-e:{(#104,RANGEDEL)}");
  EXPECT_THROW(fb->SetSeqNum(1), platform::Panic);  // numbered from its header already
  auto flush = fb->NewFlushIter(nullptr);
  EXPECT_EQ(Keys(flush.get()), Keys(it.get()));
  EXPECT_THROW(flush->SeekGE("a", base::kSeekGEFlagsNone), platform::Panic);
  EXPECT_THROW(flush->Prev(), platform::Panic);
}

TEST(FlushableBatch, SetSeqNumShiftsFragments) {
  Batch b;
  ASSERT_OK(b.Set("a", "1"));
  ASSERT_OK(b.Set("b", "1"));
  ASSERT_OK(b.Set("c", "1"));
  ASSERT_OK(b.DeleteRange("x", "z"));  // index 3
  ASSERT_OK(b.RangeKeySet("m", "n", "@1", "v"));
  // The batch has no sequence number yet, so its fragments first show their bare indexes, 3 and 4;
  // a base of 50 then makes them 53 and 54.
  auto fb = Make(b);
  EXPECT_EQ(Spans(fb->NewRangeDelIter(nullptr)), "x-z:{(#3,RANGEDEL)}");
  fb->SetSeqNum(50);
  EXPECT_EQ(Spans(fb->NewRangeDelIter(nullptr)), "x-z:{(#53,RANGEDEL)}");
  EXPECT_EQ(Spans(fb->NewRangeKeyIter(nullptr)), "m-n:{(#54,RANGEKEYSET,@1,v)}");
  EXPECT_TRUE(fb->ContainsRangeKeys());
  // Caught by hand because the message matters too: it names the number already held, 50, not the
  // refused 60.
  try {
    fb->SetSeqNum(60);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "varnel: flushableBatch.seqNum already set: 50");
  }
}

TEST(FlushableBatch, SizesBoundsAndRefusals) {
  Batch b;
  // The record takes 1 byte for the kind, 1 + 1 for the key with its length and 1 + 96 for the
  // value with its length, 100 in all. InuseBytes leaves out the 12-byte header.
  ASSERT_OK(b.Set("a", std::string(96, 'v')));  // 12 + 100 bytes
  ASSERT_EQ(b.Len(), 112u);
  auto fb = Make(b);
  EXPECT_EQ(fb->InuseBytes(), 100u);
  EXPECT_EQ(fb->TotalBytes(), b.Capacity());
  EXPECT_TRUE(fb->ReadyForFlush());
  EXPECT_EQ(fb->NewRangeDelIter(nullptr), nullptr);
  EXPECT_EQ(fb->NewRangeKeyIter(nullptr), nullptr);

  Batch abc;
  for (const char* k : {"a", "b", "c"}) ASSERT_OK(abc.Set(k, "v"));
  auto f2 = Make(abc);
  IterOptions o{std::nullopt, std::string_view("b")};
  auto it = f2->NewIter(&o);
  ASSERT_NE(it->First(), nullptr);
  EXPECT_EQ(it->Next(), nullptr);
  auto* fit = static_cast<FlushableBatchIter*>(it.get());
  EXPECT_EQ(fit->SeekGE("c", base::kSeekGEFlagsNone), nullptr);
  // The search lands on c at index 2, which is past the bound b; index 3 shows that the iterator
  // was then parked at the end.
  EXPECT_EQ(fit->index(), 3);

  Batch ingest;
  ASSERT_OK(ingest.IngestSST(base::TableNum{5}));
  auto bad = FlushableBatch::New(ingest, base::DefaultComparer());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidBatch()));
  EXPECT_EQ(bad.error().Message(), "unrecognized kind INGESTSST: varnel: invalid batch");

  // The flushable batch takes over the buffer the batch gives up.
  Batch own;
  ASSERT_OK(own.Set("k", "v"));
  auto f3 = Make(own);
  // Works because TakeData gives up the very buffer that f3 views; a copy would make AdoptData
  // panic.
  f3->AdoptData(own.TakeData());
  auto it3 = f3->NewIter(nullptr);
  EXPECT_EQ(Keys(it3.get()), "k#0,SET=v");
}

// The same random batch read as a flushable batch and applied to a memtable gives the same
// points (forward and backward) and the same fragments.
TEST(FlushableBatch, MatchesMemTable) {
  // A fixed seed gives the same batches on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 20; round++) {
    Batch b;
    for (int i = 0; i < 300; i++) {
      // 300 records over 26 letters repeat many user keys, which puts the newest-first order to
      // the test.
      std::string k(1, char('a' + rng() % 26));
      switch (rng() % 6) {
        case 0: {
          // The end lies 1 to 5 characters after the start, so no span is empty; from z it reaches
          // at most character 127.
          std::string e(1, char(k[0] + 1 + rng() % 5));
          ASSERT_OK(b.DeleteRange(k, e));
          break;
        }
        case 1:
          // Three suffixes over equal spans make range keys with the same suffix overwrite each
          // other.
          ASSERT_OK(b.RangeKeySet(k, k + "z", "@" + std::to_string(rng() % 3), "v"));
          break;
        case 2:
          ASSERT_OK(b.Delete(k));
          break;
        case 3:
          ASSERT_OK(b.LogData("x"));
          break;
        default:
          ASSERT_OK(b.Set(k, std::to_string(i)));
      }
    }
    // Set before Make, so the flushable batch reads the base 1000 from the header that Apply is
    // given below as an argument.
    b.SetSeqNum(1000);
    auto fb = Make(b);
    MemTableOptions o;
    o.comparer = base::DefaultComparer();
    o.size = 1 << 20;
    MemTable m(o);
    ASSERT_OK(m.Prepare(&b));
    ASSERT_OK(m.Apply(&b, 1000));
    auto fi = fb->NewIter(nullptr);
    auto mi = m.NewIter(nullptr);
    EXPECT_EQ(Keys(fi.get()), Keys(mi.get()));
    std::string back_f, back_m;
    // Walks back from Last, a path Keys does not take; just the keys are compared here, since the
    // values were checked going forward.
    for (auto* kv = fi->Last(); kv != nullptr; kv = fi->Prev()) back_f += kv->k.String() + " ";
    for (auto* kv = mi->Last(); kv != nullptr; kv = mi->Prev()) back_m += kv->k.String() + " ";
    EXPECT_EQ(back_f, back_m);
    EXPECT_EQ(Spans(fb->NewRangeDelIter(nullptr)), Spans(m.NewRangeDelIter(nullptr)));
    EXPECT_EQ(Spans(fb->NewRangeKeyIter(nullptr)), Spans(m.NewRangeKeyIter(nullptr)));
    EXPECT_OK(mi->Close());
  }
}

TEST(ErrorIter, EmptyIteratorsYieldNothing) {
  ErrorIter* it = EmptyIter();
  EXPECT_EQ(it->First(), nullptr);
  EXPECT_EQ(it->SeekGE("a", base::kSeekGEFlagsNone), nullptr);
  EXPECT_EQ(it->SeekPrefixGEStrict("a", "a", base::kSeekGEFlagsNone), nullptr);
  EXPECT_OK(it->Error());
  EXPECT_OK(it->Close());
  // Closing a second time must succeed as well, and String must still answer afterwards.
  EXPECT_OK(it->Close());
  EXPECT_EQ(it->String(), "error");
  ErrorKeyspanIter* ks = EmptyKeyspanIter();
  for (auto r : {ks->First(), ks->Last(), ks->SeekGE("a"), ks->SeekLT("a"), ks->Next()}) {
    ASSERT_OK(r);
    EXPECT_EQ(*r, nullptr);
  }
  ks->Close();
  // A stored error comes out of the first positioning call here, and out of Close for the point
  // iterator below.
  ErrorKeyspanIter failing(errors::New("boom"));
  EXPECT_EQ(failing.First().error().Message(), "boom");
  ErrorIter failing_points(errors::New("boom"));
  EXPECT_EQ(failing_points.Close().Message(), "boom");
}

}  // namespace
}  // namespace varnel
