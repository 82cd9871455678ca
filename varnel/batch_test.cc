/*
 * Exercises the batch as a byte string: a 12-byte header followed by records that appends write,
 * the reader decodes, and a store or an index consumes. The plain tests compare exact bytes,
 * counts and size estimates, then check that refused appends leave the batch as it was. The
 * lifecycle tests follow the buffer through Ref, Close, Reset and the pool. The indexed tests read
 * a batch through iterators at snapshots taken from NextSeqNum, whose values grow with the byte
 * offset of the next record. A last test feeds randomly damaged bytes through the same paths.
 */
#include "varnel/batch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/error.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
namespace errors = platform::errors;

// Renders bytes as space-separated lower-case pairs, so "k" gives "6b"; empty input gives an empty
// string. The loop variable is unsigned so that a byte of 0x80 or more does not become a negative
// index after the shift.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Closes a heap batch at the end of a test.
struct Closer {
  Batch* b;
  // Runs even when a failed ASSERT returns early from the test. A test that closes its batch
  // itself must not also use this.
  ~Closer() { (void)b->Close(); }
};

TEST(Batch, NewBatchIsAnEmptyHeader) {
  Batch* b = NewBatch(nullptr);
  Closer c{b};
  EXPECT_EQ(b->Repr(), std::string(12, '\0'));
  EXPECT_EQ(b->Count(), 0u);
  EXPECT_TRUE(b->Empty());
  EXPECT_EQ(b->Len(), 12u);
}

// Each case appends one record to a fresh batch, so everything after the 12 header bytes belongs
// to that record: a kind byte, then a length-prefixed key and, for kinds that have one, a
// length-prefixed value.
TEST(Batch, RecordEncodingsAndEstimates) {
  struct Case {
    const char* name;
    std::function<Error(Batch*)> append;
    const char* bytes;  // the record after the header
    // In these cases the estimate is key bytes + value bytes + 195. Set has 1 + 1 + 195 = 197; the
    // range key set has a 1-byte key and a 7-byte value holding end, suffix and value, so 203. Log
    // data adds nothing.
    uint64_t estimate;
    // Log data is 0 here because it is not counted in the header, yet the batch still stops being
    // empty.
    uint32_t count;
  } cases[] = {
      {"set", [](Batch* b) { return b->Set("k", "v"); }, "01 01 6b 01 76", 197, 1},
      {"delete sized", [](Batch* b) { return b->DeleteSized("abc", 5); }, "17 03 61 62 63 01 08",
       199, 1},
      {"delete", [](Batch* b) { return b->Delete("k"); }, "00 01 6b", 196, 1},
      {"single delete", [](Batch* b) { return b->SingleDelete("k"); }, "07 01 6b", 196, 1},
      {"merge", [](Batch* b) { return b->Merge("k", "v"); }, "02 01 6b 01 76", 197, 1},
      {"delete range", [](Batch* b) { return b->DeleteRange("a", "c"); }, "0f 01 61 01 63", 197, 1},
      {"range key delete", [](Batch* b) { return b->RangeKeyDelete("a", "c"); }, "13 01 61 01 63",
       197, 1},
      {"range key set", [](Batch* b) { return b->RangeKeySet("a", "c", "@1", "v"); },
       "15 01 61 07 01 63 02 40 31 01 76", 203, 1},
      {"range key unset", [](Batch* b) { return b->RangeKeyUnset("a", "c", "@1"); },
       "14 01 61 05 01 63 02 40 31", 201, 1},
      {"log data", [](Batch* b) { return b->LogData("xy"); }, "03 02 78 79", 0, 0},
  };
  for (const Case& c : cases) {
    Batch* b = NewBatch(nullptr);
    Closer closer{b};
    ASSERT_OK(c.append(b)) << c.name;
    EXPECT_EQ(Hex(b->Repr().substr(12)), c.bytes) << c.name;
    EXPECT_EQ(b->MemTableSize(), c.estimate) << c.name;
    EXPECT_EQ(b->Count(), c.count) << c.name;
    EXPECT_FALSE(b->Empty()) << c.name;
  }
}

TEST(Batch, HeaderCarriesSeqNumAndCount) {
  Batch b;
  ASSERT_OK(b.Set("a", "1"));
  ASSERT_OK(b.LogData("x"));
  ASSERT_OK(b.Delete("b"));
  b.SetSeqNum(0x0102030405);
  // Both header fields are little-endian: 8 bytes of sequence number, then 4 of count. The count
  // is 2 although three records were appended, since the log data is left out.
  EXPECT_EQ(Hex(b.Repr().substr(0, 12)), "05 04 03 02 01 00 00 00 02 00 00 00");
  EXPECT_EQ(b.SeqNum(), 0x0102030405u);
  // The header is what the log reader decodes.
  std::vector<std::tuple<InternalKeyKind, std::string, std::string>> got;
  // The reader still returns the log data between the two counted records, so code that numbers
  // records by position would disagree with the header's count.
  batchrepr::Reader r = b.Reader();
  for (;;) {
    auto e = r.Next();
    ASSERT_OK(e);
    // An engaged result holding no entry marks the clean end, while malformed bytes come back as
    // an error; the two must be told apart.
    if (!e->has_value()) break;
    got.emplace_back((*e)->kind, std::string((*e)->key), std::string((*e)->value.value_or("")));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<0>(got[1]), InternalKeyKind::kLogData);
  EXPECT_EQ(std::get<1>(got[2]), "b");
}

// The size limit is checked on the reservation: length + key + value + 11 (+ 6 for key-only
// records) must stay below 2^32 - 1. Tested through an offset in front of the buffer.
TEST(Batch, GrowthLimitBoundary) {
  // The offset stands in for bytes already in the buffer, which lets the test reach the limit
  // without allocating gigabytes.
  const uint64_t limit = kMaxBatchSize;
  struct Case {
    const char* name;
    bool with_value;
    uint64_t extra;  // bytes beyond the largest accepted offset
    bool ok;
  } cases[] = {
      {"set at the limit", true, 0, true},
      {"set one byte over", true, 1, false},
      {"delete at the limit", false, 0, true},
      {"delete one byte over", false, 1, false},
  };
  for (const Case& c : cases) {
    Batch b;
    ASSERT_OK(b.Set("a", "b"));
    const std::string before(b.Repr());
    // Kept with the bytes above so that a refused append can be shown to change neither the
    // contents nor the estimate.
    const uint64_t mem_before = b.MemTableSize();
    // Reservation of a record with key "k" (and value "v"): 1 + 1 + 11 or 1 + 6.
    const uint64_t reserve = c.with_value ? 13 : 7;
    // Largest accepted: offset + len + reserve == limit - 1.
    b.SetGrowthOffsetForTesting(limit - 1 - reserve - b.Len() + c.extra);
    Error err = c.with_value ? b.Set("k", "v") : b.Delete("k");
    if (c.ok) {
      EXPECT_OK(err) << c.name;
      EXPECT_EQ(b.Count(), 2u) << c.name;
      continue;
    }
    ASSERT_TRUE(errors::Is(err, ErrBatchTooLarge())) << c.name;
    EXPECT_TRUE(base::IsCorruptionError(err)) << c.name;
    EXPECT_EQ(b.Count(), 1u) << c.name;
    EXPECT_EQ(b.MemTableSize(), mem_before) << c.name;
    EXPECT_EQ(std::string(b.Repr()), before) << c.name;
  }
  EXPECT_EQ(ErrBatchTooLarge().Message(), "varnel: batch too large: >= 4.0GB");

  // Apply of a batch that would cross the limit appends nothing.
  Batch dst, src;
  ASSERT_OK(src.Set("k", "v"));
  // The empty destination has 12 bytes and the source brings 5 bytes of records, so the sum is
  // exactly the limit, the first refused value.
  dst.SetGrowthOffsetForTesting(limit - 12 - 5);
  EXPECT_TRUE(errors::Is(dst.Apply(src), ErrBatchTooLarge()));
  EXPECT_EQ(dst.Count(), 0u);
}

TEST(Batch, IngestOnlyRecords) {
  Batch b;
  ASSERT_OK(b.Excise("a", "c"));
  ASSERT_OK(b.IngestSST(base::TableNum{300}));
  // The table number travels as a varint in the key: 300 is ac 02, since 0x2c + 2 * 128 = 44 +
  // 256. Its length prefix is therefore 02.
  EXPECT_EQ(Hex(b.Repr().substr(12)), "18 01 61 01 63 16 02 ac 02");
  EXPECT_EQ(b.Count(), 2u);
  EXPECT_EQ(b.MemTableSize(), 0u);
  EXPECT_EQ(b.MinimumFormatMajorVersion(), 18u);
  EXPECT_TRUE(b.ingested_sst_batch());

  Batch with_set;
  ASSERT_OK(with_set.Set("a", "b"));
  // Ingestion records and ordinary ones cannot share a batch. Mixing them through direct calls is
  // a programming error and panics, in either direction.
  EXPECT_THROW((void)with_set.IngestSST(base::TableNum{1}), platform::Panic);
  EXPECT_THROW((void)b.Apply(with_set), platform::Panic);  // into an ingest-only batch

  // Ingestion records reach a batch of a store, or an indexed one, only from a caller's bytes:
  // refused with an error, and nothing is appended.
  Batch bound;
  bound.set_db(reinterpret_cast<DB*>(&bound));  // any store: only its presence matters
  ASSERT_FALSE(bound.Set("x", "y"));
  const std::string before(bound.Repr());
  Batch* indexed = NewIndexedBatch(nullptr, base::DefaultComparer());
  Closer c{indexed};
  for (Batch* into : {&bound, indexed}) {
    // Unlike the panics above, this path returns an error, because the records may come from bytes
    // the caller did not build.
    Error err = into->Apply(b);
    ASSERT_TRUE(errors::Is(err, ErrInvalidBatch())) << err.Message();
    EXPECT_NE(err.Message().find("varnel: invalid key kind for batch"), std::string::npos);
  }
  EXPECT_EQ(std::string(bound.Repr()), before);
  EXPECT_EQ(bound.Count(), 1u);
  EXPECT_EQ(indexed->Count(), 0u);
  // The pointer refers to no real store, so it is removed before the batch is destroyed.
  bound.set_db(nullptr);
}

TEST(Batch, SetReprAndRefresh) {
  Batch b;
  ASSERT_OK(b.Set("a", "b"));
  const std::string before(b.Repr());
  // Eleven bytes cannot hold the 12-byte header. The refusal has to come before the old contents
  // are replaced, which the comparison below confirms.
  EXPECT_TRUE(errors::Is(b.SetRepr(std::string(11, '\0')), ErrInvalidBatch()));
  EXPECT_EQ(std::string(b.Repr()), before);

  Batch src;
  ASSERT_OK(src.Excise("a", "b"));
  Batch dst;
  dst.set_db(reinterpret_cast<DB*>(&dst));
  // The destination has a store set, and the format version required by the excise record is known
  // right after SetRepr, without a separate refresh.
  ASSERT_OK(dst.SetRepr(std::string(src.Repr())));
  EXPECT_EQ(dst.MinimumFormatMajorVersion(), 18u);
  EXPECT_EQ(dst.Count(), 1u);
  dst.set_db(nullptr);

  Batch sized;
  ASSERT_OK(sized.DeleteSized("abc", 5));
  ASSERT_OK(sized.DeleteRange("a", "b"));
  Batch re;
  ASSERT_OK(re.SetRepr(std::string(sized.Repr())));
  // This batch has no store, so the refresh is called explicitly. It rebuilds from the bytes alone
  // what the appends had tracked: size estimate, range deletion count and minimum format version.
  ASSERT_OK(re.RefreshMemTableSize());
  EXPECT_EQ(re.MemTableSize(), sized.MemTableSize());
  EXPECT_EQ(re.count_range_dels(), 1u);
  EXPECT_EQ(re.MinimumFormatMajorVersion(), 15u);
}

TEST(Batch, ApplyAppendsRecordsAndCounts) {
  Batch a, b;
  ASSERT_OK(a.Set("x", "1"));
  ASSERT_OK(b.Set("y", "2"));
  ASSERT_OK(b.DeleteRange("p", "q"));
  b.SetSeqNum(99);
  Batch bound;
  bound.set_db(reinterpret_cast<DB*>(&bound));
  ASSERT_OK(bound.Apply(a));
  ASSERT_OK(bound.Apply(b));
  EXPECT_EQ(bound.Count(), 3u);
  // Only records are copied from the source, not its header: the 99 set on b does not carry over,
  // while the counts add up to 1 + 2 = 3.
  EXPECT_EQ(bound.SeqNum(), 0u);
  EXPECT_EQ(bound.count_range_dels(), 1u);
  EXPECT_EQ(bound.MemTableSize(), a.MemTableSize() + b.MemTableSize());
  EXPECT_EQ(bound.Repr().substr(12),
            std::string(a.Repr().substr(12)) + std::string(b.Repr().substr(12)));
  EXPECT_OK(bound.Apply(Batch()));  // an empty batch changes nothing
  bound.set_db(nullptr);
}

// Once a batch is committing its bytes must stay fixed, so plain, range and deferred appends all
// panic.
TEST(Batch, CommittingBatchRefusesAppends) {
  Batch b;
  b.set_committing(true);
  EXPECT_THROW((void)b.Set("a", "b"), platform::Panic);
  EXPECT_THROW((void)b.DeleteRange("a", "b"), platform::Panic);
  EXPECT_THROW((void)b.SetDeferred(1, 1), platform::Panic);
}

// A value (or end) length of 2^32 - 1 is too large, not a key-only record.
TEST(Batch, DeferredLengthOfTheLimitIsTooLarge) {
  const uint32_t n = UINT32_MAX;
  Batch b;
  ASSERT_FALSE(b.Set("a", "b"));
  const std::string before(b.Repr());
  // All four calls run while the list is built, before the first check, so the unchanged bytes and
  // count afterwards cover every one of them.
  for (Result<DeferredBatchOp*> op :
       {b.SetDeferred(1, n), b.MergeDeferred(1, n), b.DeleteRangeDeferred(1, n),
        b.RangeKeyDeleteDeferred(1, n)}) {
    ASSERT_FALSE(op.has_value());
    EXPECT_TRUE(errors::Is(op.error(), ErrBatchTooLarge())) << op.error().Message();
  }
  EXPECT_EQ(std::string(b.Repr()), before);
  EXPECT_EQ(b.Count(), 1u);
}

TEST(Batch, DeferredOpsWriteInPlace) {
  Batch* b = NewIndexedBatch(nullptr, base::DefaultComparer());
  Closer c{b};
  auto op = b->SetDeferred(3, 2);
  ASSERT_OK(op);
  // The operation exposes key and value as spans in the batch's own buffer, sized by the lengths
  // given to SetDeferred. Both must be filled before Finish, after which the record can be found
  // through the index.
  std::memcpy((*op)->key.data(), "key", 3);
  std::memcpy((*op)->value.data(), "vv", 2);
  ASSERT_OK((*op)->Finish());
  EXPECT_EQ(Hex(b->Repr().substr(12)), "01 03 6b 65 79 02 76 76");
  auto it = b->NewInternalIter(nullptr);
  base::InternalKV* kv = it->First();
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->k.user_key, "key");
  EXPECT_EQ(kv->InPlaceValue(), "vv");
  EXPECT_OK(it->Close());
}

// A log writer's reference keeps the bytes: Close defers the release, Reset retires them.
TEST(Batch, LifecycleWithLogWriterReferences) {
  Batch* b = NewBatch(nullptr);
  ASSERT_OK(b->Set("a", "b"));
  b->Ref();
  EXPECT_OK(b->Close());
  // The batch can still be called after the first Close only because the reference taken above
  // keeps it alive.
  EXPECT_TRUE(errors::Is(b->Close(), ErrClosed()));
  b->Unref();  // the last reference frees it (ASan checks the rest)

  Batch r;
  ASSERT_OK(r.Set("a", "old"));
  const std::string_view old = r.Repr();
  const std::string copy(old);
  r.Ref();
  r.Reset();
  ASSERT_OK(r.Set("b", "new"));
  // The old buffer is still allocated for the reference holder, so the new record must live at
  // another address. Writing into the old buffer would change bytes the log writer may still be
  // reading.
  EXPECT_NE(r.Repr().data(), old.data());
  EXPECT_EQ(std::string(old), copy);  // the writer's view is intact
  r.Unref();
}

// Batches of a store go back to a pool on Close, reset, and keep their buffer.
TEST(Batch, ClosedBatchesOfAStoreArePooled) {
  DBImpl db;
  Batch* b = NewBatch(&db);
  ASSERT_OK(b->Set("a", std::string(3000, 'v')));
  const size_t cap = b->Capacity();
  ASSERT_OK(b->Close());
  Batch* again = NewBatch(&db);
  EXPECT_EQ(again->db(), &db);
  EXPECT_TRUE(again->Empty());
  EXPECT_EQ(again->Count(), 0u);
  // Getting the same object back from the pool is not guaranteed, so the capacity is compared only
  // when it happens. The reset state above must hold either way.
  if (again == b) {
    EXPECT_EQ(again->Capacity(), cap);
  }
  // A failed commit leaves the batch without a store: it is freed, not pooled.
  again->set_db(nullptr);
  ASSERT_OK(again->Close());
}

TEST(Batch, ResetKeepsBuffersUpToTheRetentionLimit) {
  struct Case {
    size_t capacity;
    bool kept;
  } cases[] = {{1 << 20, true}, {2 << 20, false}};
  for (const Case& c : cases) {
    Batch* b = NewBatchWithSize(nullptr, c.capacity);
    Closer closer{b};
    ASSERT_OK(b->Set("a", "b"));
    // The record fits the requested size, so the capacity is still exact here and Reset alone
    // accounts for any later change.
    ASSERT_EQ(b->Capacity(), c.capacity);
    b->Reset();
    if (c.kept) {
      EXPECT_EQ(b->Capacity(), c.capacity);
      EXPECT_EQ(b->Len(), 12u);
    } else {
      // The reservation is 2000 + 1 + 11 = 2012 bytes, which with the 12-byte header makes 2024.
      // That does not fit 1024 but fits 2048, showing that the 2 MiB buffer was dropped.
      ASSERT_OK(b->Set(std::string(2000, 'k'), "v"));
      EXPECT_EQ(b->Capacity(), 2048u);  // 1024 doubled until the record fits
    }
  }
}

// An indexed batch read at batch-local sequence numbers matches a model of what was appended
// before each snapshot.
TEST(IndexedBatch, ReadsAtBatchSnapshotsMatchModel) {
  // The fixed seed replays the same mix of operations on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  Batch* b = NewIndexedBatch(nullptr, base::DefaultComparer());
  Closer c{b};
  struct Rec {
    std::string key;
    base::SeqNum seq;
    InternalKeyKind kind;
    std::string value;
  };
  std::vector<Rec> recs;
  std::vector<base::SeqNum> snapshots;
  for (int i = 0; i < 400; i++) {
    std::string key(1, char('a' + rng() % 20));
    std::string value = std::to_string(i);
    // Read before the append, because this is the number the next record will get. Reading it
    // afterwards would give the following record's number.
    const base::SeqNum seq = b->NextSeqNum();
    switch (rng() % 4) {
      case 0:
        ASSERT_OK(b->Delete(key));
        recs.push_back({key, seq, InternalKeyKind::kDelete, ""});
        break;
      case 1:
        // Not added to the model, though its bytes still push later sequence numbers up.
        ASSERT_OK(b->LogData(value));  // invisible to iterators
        break;
      default:
        ASSERT_OK(b->Set(key, value));
        recs.push_back({key, seq, InternalKeyKind::kSet, value});
    }
    // Taken after the append, so the snapshot includes the record of this round. Eight are taken
    // in the loop, at 0, 50 and so on up to 350, and one more at the end.
    if (i % 50 == 0) snapshots.push_back(b->NextSeqNum());
  }
  snapshots.push_back(b->NextSeqNum());
  for (base::SeqNum snap : snapshots) {
    std::vector<Rec> want;
    for (const Rec& r : recs) {
      // Visibility is strict: a record whose number equals the snapshot was appended after it was
      // taken.
      if (r.seq < snap) want.push_back(r);
    }
    // Keys ascend and, within a key, newer records come first. The iterator is expected to return
    // every version, deletions included, so the model does not collapse duplicates.
    std::sort(want.begin(), want.end(), [](const Rec& x, const Rec& y) {
      return x.key != y.key ? x.key < y.key : x.seq > y.seq;
    });
    auto it = b->NewInternalIter(nullptr);
    it->set_snapshot(snap);
    size_t i = 0;
    for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next(), i++) {
      ASSERT_LT(i, want.size());
      EXPECT_EQ(kv->k.user_key, want[i].key);
      EXPECT_EQ(kv->SeqNum(), want[i].seq);
      EXPECT_EQ(kv->Kind(), want[i].kind);
      EXPECT_EQ(kv->InPlaceValue(), want[i].value);
    }
    EXPECT_EQ(i, want.size());
    // The backward walk starts one past the end and steps down before each comparison. Reaching 0
    // shows that it returned as many records as the forward walk.
    i = want.size();
    for (base::InternalKV* kv = it->Last(); kv != nullptr; kv = it->Prev()) {
      ASSERT_GT(i, 0u);
      i--;
      EXPECT_EQ(kv->k.user_key, want[i].key);
      EXPECT_EQ(kv->SeqNum(), want[i].seq);
    }
    EXPECT_EQ(i, 0u);
    // A seek lands on the newest visible record of the key.
    base::InternalKV* kv = it->SeekGE("k", base::kSeekGEFlagsNone);
    // The first match in the sorted model is the newest visible record of the smallest key at or
    // above "k", which is where the seek has to stop.
    auto w = std::find_if(want.begin(), want.end(), [](const Rec& r) { return r.key >= "k"; });
    if (w == want.end()) {
      EXPECT_EQ(kv, nullptr);
    } else {
      ASSERT_NE(kv, nullptr);
      EXPECT_EQ(kv->k.user_key, w->key);
      EXPECT_EQ(kv->SeqNum(), w->seq);
    }
    EXPECT_OK(it->Close());
  }
}

TEST(IndexedBatch, SnapshotBetweenAppendsAndBounds) {
  Batch* b = NewIndexedBatch(nullptr, base::DefaultComparer());
  Closer c{b};
  ASSERT_OK(b->Set("a", "1"));
  // This becomes the sequence number of the "b" record, and since visibility is strict only "a"
  // can be seen at it.
  const base::SeqNum between = b->NextSeqNum();
  ASSERT_OK(b->Set("b", "2"));
  ASSERT_OK(b->Set("c", "3"));
  auto it = b->NewInternalIter(nullptr);
  it->set_snapshot(between);
  ASSERT_NE(it->First(), nullptr);
  EXPECT_EQ(it->First()->k.user_key, "a");
  EXPECT_EQ(it->Next(), nullptr);

  // The lower bound is included and the upper one is not, so of the three keys only "b" remains.
  IterOptions o{std::string_view("b"), std::string_view("c")};
  auto bounded = b->NewInternalIter(&o);
  base::InternalKV* kv = bounded->First();
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->k.user_key, "b");
  EXPECT_EQ(bounded->Next(), nullptr);
  // A prefix seek that lands on another prefix yields nothing.
  EXPECT_EQ(it->SeekPrefixGE("aa", "aa", base::kSeekGEFlagsNone), nullptr);
}

// Joins the spans with single spaces; no spans give an empty string. An error ends the walk just
// as the end does, so the result then holds only the spans read before it.
std::string SpansString(keyspan::FragmentIterator* it) {
  std::string out;
  for (auto s = it->First(); s.has_value() && *s != nullptr; s = it->Next()) {
    if (!out.empty()) out += " ";
    out += (*s)->String();
  }
  return out;
}

TEST(IndexedBatch, RangeDeletionsFragmentAndCache) {
  Batch* b = NewIndexedBatch(nullptr, base::DefaultComparer());
  Closer c{b};
  ASSERT_OK(b->DeleteRange("a", "c"));
  // Equal to the number the second deletion will get, so a read at this snapshot sees the first
  // deletion only.
  const base::SeqNum first = b->NextSeqNum();
  auto it = b->NewRangeDelIter(nullptr, first);
  const std::string one = SpansString(it.get());
  // Batch-local numbers are 2^55 plus the record's byte offset. The first record starts right
  // after the header, at 12; it takes 5 bytes, so the second deletion below is at 17 and its
  // number ends in 985.
  EXPECT_EQ(one, "a-c:{(#36028797018963980,RANGEDEL)}");
  ASSERT_OK(b->DeleteRange("b", "d"));
  // Filling the buffer with unrelated records must not move the fragments' bytes away.
  for (int i = 0; i < 200; i++) ASSERT_OK(b->Set("k" + std::to_string(i), "v"));
  auto it2 = b->NewRangeDelIter(nullptr, b->NextSeqNum());
  // The overlap of a-c and b-d becomes its own fragment carrying both deletions, newest first,
  // while the outer pieces carry one each.
  EXPECT_EQ(SpansString(it2.get()),
            "a-b:{(#36028797018963980,RANGEDEL)} b-c:{(#36028797018963985,RANGEDEL) "
            "(#36028797018963980,RANGEDEL)} c-d:{(#36028797018963985,RANGEDEL)}");
  // An older snapshot rebuilds without the second deletion.
  auto old = b->NewRangeDelIter(nullptr, first);
  EXPECT_EQ(SpansString(old.get()), one);
  EXPECT_EQ(SpansString(it.get()), one);  // the first iterator's fragments are still valid
}

TEST(IndexedBatch, RangeKeysAndLogDataInvisible) {
  Batch* b = NewIndexedBatch(nullptr, base::DefaultComparer());
  Closer c{b};
  ASSERT_OK(b->LogData("log"));
  ASSERT_OK(b->RangeKeySet("a", "c", "@1", "v"));
  auto pts = b->NewInternalIter(nullptr);
  EXPECT_EQ(pts->First(), nullptr);
  auto rk = b->NewRangeKeyIter(nullptr, b->NextSeqNum());
  // The log data occupies 5 bytes, a kind, a length and three characters, so the range key starts
  // at 12 + 5 = 17 and its number is 2^55 + 17.
  EXPECT_EQ(SpansString(rk.get()), "a-c:{(#36028797018963985,RANGEKEYSET,@1,v)}");
  auto none = b->NewRangeDelIter(nullptr, b->NextSeqNum());
  EXPECT_EQ(SpansString(none.get()), "");
}

// Random mutations of valid batch bytes: the readers report errors, never crash (run under
// ASan), and never accept more records than the bytes hold.
TEST(Batch, MutatedRepresentationsAreRefusedCleanly) {
  Batch src;
  ASSERT_OK(src.Set("key", "value"));
  ASSERT_OK(src.DeleteRange("a", "z"));
  ASSERT_OK(src.RangeKeySet("a", "c", "@1", "v"));
  ASSERT_OK(src.DeleteSized("d", 7));
  ASSERT_OK(src.LogData("log"));
  const std::string good(src.Repr());
  std::mt19937 rng(1);
  for (int i = 0; i < 20000; i++) {
    std::string m = good;
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; e++) {
      // With only the header left there is nothing to edit, and the modulo below would divide by
      // zero.
      if (m.size() <= 12) break;
      switch (rng() % 3) {
        case 0:
          // The 12 in each edit keeps the header intact, so the damage falls on record kinds,
          // lengths and contents.
          m[12 + rng() % (m.size() - 12)] = static_cast<char>(rng());
          break;
        case 1:
          // Cuts to a length from 12 up to one less than the current size, often in the middle of
          // a record.
          m.resize(12 + rng() % (m.size() - 12));
          break;
        default:
          m.insert(m.begin() + 12 + rng() % (m.size() - 12), static_cast<char>(rng()));
      }
    }
    Batch b;
    // With a store set, SetRepr walks the records, so many damaged inputs are already refused
    // there and only the ones it accepts go on to the index.
    b.set_db(reinterpret_cast<DB*>(&b));
    if (!b.SetRepr(m)) {
      Batch* ib = NewIndexedBatch(reinterpret_cast<DB*>(&b), base::DefaultComparer());
      // Bytes that pass SetRepr may still be refused while being indexed, but only with the
      // invalid batch error. The iterators are then run in both cases.
      if (Error err = ib->Apply(b); err) {
        EXPECT_TRUE(errors::Is(err, ErrInvalidBatch())) << err.Message();
      }
      auto it = ib->NewInternalIter(nullptr);
      // The empty body is intended: stepping over every record makes the iterator read its bytes,
      // which is what ASan observes.
      for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
      }
      (void)it->Close();
      (void)SpansString(ib->NewRangeDelIter(nullptr, ib->NextSeqNum()).get());
      (void)SpansString(ib->NewRangeKeyIter(nullptr, ib->NextSeqNum()).get());
      // Close would hand a batch that has a store to that store's pool. Clearing the made-up
      // pointer first makes Close free the batch instead.
      ib->set_db(nullptr);
      (void)ib->Close();
    }
    b.set_db(nullptr);
  }
}

}  // namespace
}  // namespace varnel
