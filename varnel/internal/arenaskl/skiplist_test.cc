/*
 * Exercises the arena, the skiplist built on it, the caching Inserter and both kinds of iterator.
 * Each List bundles memory, arena and skiplist; tests add records through the list itself or
 * through an Inserter, then read them back and compare a rendered string, a sorted model or a
 * count. The arena cases pin exact byte sizes, so a change to node layout or padding shows up
 * there first. The last test runs writers and readers at once and compares totals only after all
 * threads have joined.
 */
#include "varnel/internal/arenaskl/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/iter_conformance_test.h"

namespace varnel::arenaskl {
namespace {

using base::InternalKey;
using base::InternalKeyKind;
using base::InternalKV;
using base::MakeInternalKey;
using platform::testutil::IterEntry;
using IterUnderTest = base::InternalIterUnderTest;

// Arena memory with the alignment the arena requires.
struct Buf {
  // Rounds up to whole 8-byte words for alignment while size keeps the exact byte count: 375 bytes
  // take 47 words (376 bytes), yet span() shows 375. The size tests depend on that difference.
  explicit Buf(size_t n) : words((n + 7) / 8), size(n) {}
  std::span<uint8_t> span() { return {reinterpret_cast<uint8_t*>(words.data()), size}; }
  std::vector<uint64_t> words;
  size_t size;
};

// Members are built in declaration order: the arena needs the buffer's span and the skiplist needs
// the arena's address, so reordering the fields would use one before it exists.
struct List {
  explicit List(size_t arena_size = 1 << 20, base::Compare cmp = base::BytewiseCompare)
      : buf(arena_size), arena(buf.span()), list(&arena, std::move(cmp)) {}
  Buf buf;
  Arena arena;
  Skiplist list;
};

InternalKey Key(std::string_view k, base::SeqNum seq = 1) {
  return MakeInternalKey(k, seq, InternalKeyKind::kSet);
}

// Renders an entry as key#seq=value and a null result as "-". The kind is not shown, so a set and
// a delete with the same key and number differ here only by their values.
std::string Str(const InternalKV* kv) {
  if (kv == nullptr) return "-";
  return std::string(kv->k.user_key) + "#" + std::to_string(kv->k.SeqNum()) + "=" +
         std::string(kv->InPlaceValue());
}

// A space follows each entry, the last included, so expected strings end in a space and an empty
// scan gives "".
std::string Forward(Iterator* it) {
  std::string out;
  for (auto* kv = it->First(); kv != nullptr; kv = it->Next()) out += Str(kv) + " ";
  return out;
}

std::string Backward(Iterator* it) {
  std::string out;
  for (auto* kv = it->Last(); kv != nullptr; kv = it->Prev()) out += Str(kv) + " ";
  return out;
}

TEST(ArenaTest, SizesAndRefusedAllocations) {
  // One list needs two full-height sentinels, each padded by 3, behind the reserved byte.
  {
    // 1 reserved byte + 2 * (184 + 3) = 375, where 184 is the unpadded size of a sentinel.
    Buf buf(375);
    Arena arena(buf.span());
    Skiplist list(&arena, base::BytewiseCompare);
    EXPECT_EQ(arena.Size(), 375u);
    EXPECT_TRUE(platform::errors::Is(list.Add(Key("a"), ""), ErrArenaFull()));
  }
  // The head alone ends at byte 188, beyond 100. With 374 bytes the head fits, but the tail would
  // end at 375.
  for (auto [size, msg] : std::vector<std::pair<size_t, std::string>>{
           {100, "arenaSize is not large enough to hold the head node"},
           {374, "arenaSize is not large enough to hold the tail node"}}) {
    Buf buf(size);
    Arena arena(buf.span());
    try {
      Skiplist list(&arena, base::BytewiseCompare);
      ADD_FAILURE() << size;
    } catch (const platform::Panic& p) {
      EXPECT_EQ(p.message, msg);
    }
  }
  {
    Buf buf(4096);
    Arena arena(buf.span());
    Skiplist a(&arena, base::BytewiseCompare), b(&arena, base::BytewiseCompare),
        c(&arena, base::BytewiseCompare);
    // Three lists share the arena: 1 + 3 * 2 * 187 = 1123.
    EXPECT_EQ(arena.Size(), 1123u);
    EXPECT_EQ(arena.Capacity(), 4096u);
  }
  {
    Buf buf(100);
    Arena arena(buf.span());
    // A request for 10 bytes is charged 13, three extra for alignment, taking the used size from 1
    // to 14.
    auto first = arena.Alloc(10, 0);
    ASSERT_OK(first);
    EXPECT_EQ(*first, 4u);  // offset 0 is never handed out; offsets are 4-aligned
    // Refused for want of the overflow room, yet the padded size is consumed.
    EXPECT_FALSE(arena.Alloc(10, 80).has_value());
    // The second request ends at 27, and 27 + 80 bytes of overflow room pass the capacity of 100.
    EXPECT_EQ(arena.Size(), 1u + 13 + 13);
    auto smaller = arena.Alloc(50, 0);  // 27 + 53 still fits in 100
    ASSERT_OK(smaller);
    EXPECT_EQ(*smaller, 28u);
    EXPECT_FALSE(arena.Alloc(30, 0).has_value());  // 80 + 33 does not
    EXPECT_EQ(arena.Size(), 113u);
    // The used size is already 113, past the capacity, so even an empty request is refused.
    EXPECT_FALSE(arena.Alloc(0, 0).has_value());
  }
}

TEST(ArenaTest, MaxNodeSizeAlwaysFits) {
  // The write path reserves MaxNodeSize per entry; an entry of that size must never be
  // refused, whatever height it draws.
  for (int i = 0; i < 200; i++) {
    // Lengths cycle through 0 to 6 and 0 to 12. 7 and 13 share no factor, so 200 rounds cover all
    // 91 pairs at least twice.
    const std::string key(i % 7, 'k'), value(i % 13, 'v');
    Buf buf(375 + MaxNodeSize(key.size(), value.size()));
    Arena arena(buf.span());
    Skiplist list(&arena, base::BytewiseCompare);
    ASSERT_OK(list.Add(Key(key), value)) << i;
  }
}

TEST(SkiplistTest, EmptyList) {
  List l;
  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  EXPECT_EQ(it->First(), nullptr);
  EXPECT_EQ(it->Last(), nullptr);
  EXPECT_EQ(it->SeekGE("a", {}), nullptr);
  EXPECT_EQ(it->SeekLT("a", {}), nullptr);
  EXPECT_EQ(it->Next(), nullptr);
  EXPECT_EQ(it->Prev(), nullptr);
  EXPECT_EQ(it->String(), "memtable");
  EXPECT_OK(it->Close());
}

TEST(SkiplistTest, DuplicatesAndTrailerOrder) {
  List l;
  ASSERT_OK(l.list.Add(Key("b", 5), "v5"));
  EXPECT_TRUE(platform::errors::Is(l.list.Add(Key("b", 5), "again"), ErrRecordExists()));
  ASSERT_OK(l.list.Add(Key("b", 9), "v9"));
  ASSERT_OK(l.list.Add(Key("a", 1), "va"));
  ASSERT_OK(l.list.Add(MakeInternalKey("b", 5, InternalKeyKind::kDelete), ""));
  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  // Entries of one user key run from the highest trailer to the lowest: number 9 before 5, and at
  // 5 the set before the delete. The delete is a record of its own, not a duplicate, because its
  // kind differs.
  EXPECT_EQ(Forward(it.get()), "a#1=va b#9=v9 b#5=v5 b#5= ");
  EXPECT_EQ(Backward(it.get()), "b#5= b#5=v5 b#9=v9 a#1=va ");
  // A seek by user key lands before every entry of that key.
  EXPECT_EQ(Str(it->SeekGE("b", {})), "b#9=v9");
  EXPECT_EQ(Str(it->SeekLT("b", {})), "a#1=va");
}

TEST(SkiplistTest, InserterRefusesDuplicateRightBehindCachedSplice) {
  List l;
  Inserter ins;
  ASSERT_OK(ins.Add(&l.list, Key("a"), ""));
  ASSERT_OK(l.list.Add(Key("c"), ""));
  ASSERT_OK(ins.Add(&l.list, Key("b"), ""));  // cached level-0 splice is now (b, c)
  // The key equals the splice's right neighbour, so reusing the cached position without an
  // equality test would insert it a second time.
  EXPECT_TRUE(platform::errors::Is(ins.Add(&l.list, Key("c"), "dup"), ErrRecordExists()));
  ASSERT_OK(ins.Add(&l.list, Key("d"), ""));
  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  EXPECT_EQ(Forward(it.get()), "a#1= b#1= c#1= d#1= ");
}

TEST(SkiplistTest, Bounds) {
  List l;
  for (std::string_view k : {"a", "b", "c", "d", "e"}) ASSERT_OK(l.list.Add(Key(k), ""));
  // The lower bound is included and the upper one is not, so only b and c are visible.
  auto it = l.list.NewIter("b", "d");
  EXPECT_EQ(Forward(it.get()), "b#1= c#1= ");
  EXPECT_EQ(Backward(it.get()), "c#1= b#1= ");
  EXPECT_EQ(it->SeekGE("d", {}), nullptr);
  EXPECT_EQ(Str(it->SeekLT("d", {})), "c#1=");
  EXPECT_EQ(it->SeekLT("b", {}), nullptr);
  // Running into the remembered bound node stops without comparing again.
  EXPECT_EQ(Str(it->SeekGE("c", {})), "c#1=");
  EXPECT_EQ(it->Next(), nullptr);
  // A seek with this flag does not go back, so c, already passed, is not found again.
  EXPECT_EQ(it->SeekGE("c", base::kSeekGEFlagsNone.EnableTrySeekUsingNext()), nullptr);
  // New bounds forget the remembered nodes.
  it->SetBounds(std::nullopt, std::nullopt);
  EXPECT_EQ(Forward(it.get()), "a#1= b#1= c#1= d#1= e#1= ");
  EXPECT_EQ(Backward(it.get()), "e#1= d#1= c#1= b#1= a#1= ");
  it->SetBounds("c", "c");
  EXPECT_EQ(Forward(it.get()), "");
  EXPECT_EQ(Backward(it.get()), "");
}

TEST(SkiplistTest, TrySeekUsingNext) {
  List l;
  std::vector<std::string> keys;
  // Makes "a0" to "j9" in sorted order, so an index tells which entry a seek must find.
  for (int i = 0; i < 100; i++)
    keys.push_back(std::string(1, 'a' + i / 10) + std::to_string(i % 10));
  for (auto& k : keys) ASSERT_OK(l.list.Add(Key(k), ""));
  const auto next = base::kSeekGEFlagsNone.EnableTrySeekUsingNext();
  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  // From the head there is nothing to step from: a full search.
  EXPECT_EQ(Str(it->SeekGE("a5", next)), "a5#1=");
  // Steps forward ahead by 0 to many entries all land where a full search does.
  for (size_t from = 0; from < keys.size(); from += 7) {
    for (size_t ahead : {0, 1, 4, 5, 6, 30}) {
      if (from + ahead >= keys.size()) continue;
      ASSERT_EQ(Str(it->SeekGE(keys[from], {})), keys[from] + "#1=");
      ASSERT_EQ(Str(it->SeekGE(keys[from + ahead], next)), keys[from + ahead] + "#1=")
          << from << " " << ahead;
    }
  }
  // A target between keys lands on the next key.
  it->SeekGE("a0", {});
  EXPECT_EQ(Str(it->SeekGE("c55", next)), "c6#1=");
  EXPECT_EQ(Str(it->SeekGE("a0", next)), "c6#1=");  // stepping never goes backwards
  EXPECT_EQ(it->SeekGE("zz", {}), nullptr);
  EXPECT_EQ(it->SeekGE("zzz", next), nullptr);
  it->SeekGE("a3", {});
  // From "a3" this skips "a4" to "a9" and lands on the first key at or after "b".
  EXPECT_EQ(Str(it->NextPrefix("b")), "b0#1=");
}

TEST(SkiplistTest, RandomAgainstModel) {
  std::mt19937_64 rng(7);
  List l(8 << 20);
  // Storing the inverted trailer makes the set's ascending order match the list's, where larger
  // trailers of one key come first. The loop that builds want inverts it back.
  std::set<std::pair<std::string, uint64_t>, std::less<>> model;  // (key, ~trailer)
  Inserter ins;
  for (int i = 0; i < 20000; i++) {
    // 3000 keys times 4 sequence numbers allow 12000 records for 20000 inserts, so at least 8000
    // must be refused as duplicates.
    std::string k = "k" + std::to_string(rng() % 3000);
    const base::SeqNum seq = rng() % 4;
    const InternalKey ik = Key(k, seq);
    // Every third record bypasses the Inserter, so its cached position has to cope with nodes it
    // did not add.
    platform::Error err = (i % 3 == 0) ? l.list.Add(ik, k) : ins.Add(&l.list, ik, k);
    const bool fresh = model.emplace(k, ~ik.trailer).second;
    ASSERT_EQ(bool(err), !fresh) << i;
  }
  std::vector<IterEntry> want;
  for (auto& [k, t] : model)
    want.push_back(IterUnderTest::Entry(k, base::TrailerSeqNum(~t), InternalKeyKind::kSet, k));
  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  IterUnderTest adapter(it.get());
  platform::testutil::IterConformanceOptions opts;
  opts.seed = 7;
  opts.ops = 20000;
  opts.bounds = true;
  // The first three bytes act as the prefix, so "k12" and "k1299" share one; a shorter key such as
  // "k5" is its own prefix.
  opts.split = [](std::string_view k) { return std::min<size_t>(k.size(), 3); };
  EXPECT_TRUE(platform::testutil::CheckIterator(adapter, want, opts));
}

// Short keys, zero bytes and bytes above 0x7f, where an order on the first bytes alone (zero
// padding, signedness) could disagree with the bytewise order. Both forms of the bytewise order
// take the inline path: the store's default comparer holds a lambda, not the function.
TEST(SkiplistTest, ShortAndHighByteKeysInBytewiseOrder) {
  {
    List other(1 << 16, [](std::string_view a, std::string_view b) { return b.compare(a); });
    EXPECT_FALSE(other.list.bytewise());
  }
  for (const base::Compare& cmp :
       {base::Compare(base::BytewiseCompare), base::DefaultComparer()->Compare}) {
    SCOPED_TRACE(cmp.target_type().name());
    std::mt19937_64 rng(11);
    const char alphabet[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
    List l(1 << 20, cmp);
    EXPECT_TRUE(l.list.bytewise());
    std::set<std::string> model;
    Inserter ins;
    for (int i = 0; i < 3000; i++) {
      // Lengths 0 to 6 stay below the 8 bytes of an abbreviated key, so zero padding always
      // applies: "a" and "a\0" both abbreviate to 0x6100000000000000, and only a full comparison
      // tells them apart.
      std::string k(rng() % 7, '\0');
      for (char& c : k) c = alphabet[rng() % sizeof alphabet];
      const platform::Error err = ins.Add(&l.list, Key(k), "");
      ASSERT_EQ(bool(err), !model.insert(k).second);
    }
    std::vector<IterEntry> want;
    for (const std::string& k : model) {
      want.push_back(IterUnderTest::Entry(k, 1, InternalKeyKind::kSet, ""));
    }
    platform::testutil::IterConformanceOptions opts;
    opts.seed = 11;
    opts.bounds = true;
    for (int i = 0; i < 100; i++) {
      std::string target(rng() % 7, '\0');
      for (char& c : target) c = alphabet[rng() % sizeof alphabet];
      opts.targets.push_back(target);
    }
    auto it = l.list.NewIter(std::nullopt, std::nullopt);
    IterUnderTest adapter(it.get());
    EXPECT_TRUE(platform::testutil::CheckIterator(adapter, want, opts));
  }
}

TEST(SkiplistTest, FlushIterator) {
  List l;
  for (std::string_view k : {"c", "a", "b"}) ASSERT_OK(l.list.Add(Key(k), k));
  auto it = l.list.NewFlushIter();
  std::string out;
  for (auto* kv = it->First(); kv != nullptr; kv = it->Next()) out += Str(kv) + " ";
  EXPECT_EQ(out, "a#1=a b#1=b c#1=c ");
  EXPECT_EQ(it->Next(), nullptr);
  EXPECT_EQ(it->String(), "memtable");
  // Passes only if fn throws a Panic with exactly this message; a normal return is recorded as a
  // failure.
  auto panics = [](auto fn, const char* msg) {
    try {
      fn();
      ADD_FAILURE() << msg;
    } catch (const platform::Panic& p) {
      EXPECT_EQ(p.message, msg);
    }
  };
  panics([&] { it->SeekGE("a", {}); }, "varnel: SeekGE unimplemented");
  panics([&] { it->SeekPrefixGE("a", "a", {}); }, "varnel: SeekPrefixGE unimplemented");
  panics([&] { it->SeekLT("a", {}); }, "varnel: SeekLT unimplemented");
  panics([&] { it->NextPrefix("a"); }, "varnel: NextPrefix unimplemented");
  panics([&] { it->Prev(); }, "varnel: Prev unimplemented");
  EXPECT_OK(it->Close());
}

TEST(SkiplistTest, DebugTree) {
  List l;
  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  auto tp = treeprinter::New();
  it->DebugTree(tp);
  // What follows "0x" can change from run to run, so only the start is compared; rfind with
  // position 0 is a prefix test.
  EXPECT_EQ(tp.String().rfind("arenaskl::Iterator(0x", 0), 0u) << tp.String();
}

// Eight writers fill one arena with random internal keys while a reader scans; afterwards
// both directions must agree, in strict order, with the number of successful inserts.
TEST(SkiplistTest, ConcurrentInsertsUntilFull) {
  List l(2 << 20);
  l.list.SetTesting(true);
  constexpr int kThreads = 8;
  std::atomic<int64_t> inserted{0};
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      Inserter ins;
      int64_t mine = 0;
      for (;;) {
        // A narrow key space makes duplicates across threads likely.
        char key[16];
        snprintf(key, sizeof key, "%08llu", static_cast<unsigned long long>(rng() % 50000));
        const InternalKey ik = MakeInternalKey(key, rng() % 3, InternalKeyKind::kSet);
        platform::Error err = (rng() % 2) ? ins.Add(&l.list, ik, "value") : l.list.Add(ik, "v");
        if (!err) {
          mine++;
        } else if (platform::errors::Is(err, ErrArenaFull())) {
          break;
        } else {
          // A failed ASSERT returns from this thread's lambda only, so the other threads go on and
          // this writer's count is not added.
          ASSERT_TRUE(platform::errors::Is(err, ErrRecordExists())) << err.Message();
        }
      }
      inserted.fetch_add(mine);
    });
  }
  std::jthread reader([&] {
    auto it = l.list.NewIter(std::nullopt, std::nullopt);
    while (!done.load()) {
      std::string last;
      int n = 0;
      // The cap of 2000 entries keeps each pass short, so done is checked often and scans keep
      // restarting while inserts go on.
      for (auto* kv = it->First(); kv != nullptr && n < 2000; kv = it->Next(), n++) {
        std::string k(kv->k.user_key);
        // Equal neighbours are allowed because one user key can appear with up to three sequence
        // numbers.
        ASSERT_LE(last, k);
        last = std::move(k);
      }
    }
  });
  // Back links may lag behind forward ones, but never break the order.
  std::jthread backward_reader([&] {
    auto it = l.list.NewIter(std::nullopt, std::nullopt);
    while (!done.load()) {
      std::string last = "\xff";
      int n = 0;
      for (auto* kv = it->Last(); kv != nullptr && n < 2000; kv = it->Prev(), n++) {
        std::string k(kv->k.user_key);
        ASSERT_GE(last, k);
        last = std::move(k);
      }
    }
  });
  // Writers stop by themselves when the arena is full, but readers run until done is set. Joining
  // the writers first keeps the scans going during the inserts.
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();
  backward_reader.join();

  auto it = l.list.NewIter(std::nullopt, std::nullopt);
  auto cmp = [](const InternalKV* a, const InternalKey& prev) {
    // True when prev sorts strictly before a, so a record returned twice fails as well as a
    // misplaced one.
    return base::InternalCompare(base::BytewiseCompare, prev, a->k) < 0;
  };
  int64_t forward = 0;
  std::string prev_key;
  InternalKey prev;
  for (auto* kv = it->First(); kv != nullptr; kv = it->Next(), forward++) {
    if (forward > 0) {
      ASSERT_TRUE(cmp(kv, prev));
    }
    prev_key.assign(kv->k.user_key);
    prev = InternalKey{prev_key, kv->k.trailer};
  }
  int64_t backward = 0;
  // prev still holds the last forward key here, which the backward > 0 guard ignores.
  for (auto* kv = it->Last(); kv != nullptr; kv = it->Prev(), backward++) {
    if (backward > 0) {
      ASSERT_TRUE(base::InternalCompare(base::BytewiseCompare, kv->k, prev) < 0);
    }
    prev_key.assign(kv->k.user_key);
    prev = InternalKey{prev_key, kv->k.trailer};
  }
  EXPECT_GT(inserted.load(), 1000);
  // Each successful insert must be reachable from both ends; a lost link in either direction makes
  // that count fall short.
  EXPECT_EQ(forward, inserted.load());
  EXPECT_EQ(backward, inserted.load());
}

}  // namespace
}  // namespace varnel::arenaskl
