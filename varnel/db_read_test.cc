// Reads through an open store: its file cache, point reads, iterators and snapshots over the
// memtables, the queue and tables in levels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/batch.h"
#include "varnel/bloom/bloom.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/get_iter.h"
#include "varnel/internal/base/error.h"
#include "varnel/iterator.h"
#include "varnel/iterator_test_util.h"
#include "varnel/options.h"
#include "varnel/scan_internal.h"
#include "varnel/snapshot.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/reader.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using itertest::State;

constexpr const char* kDir = "db";

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

Options MemOptions(std::shared_ptr<vfs::FS> fs) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  // The statistics task opens tables too; tests count the file cache's lookups.
  o.disable_table_stats = true;
  return o;
}

DB* MustOpen(const Options& o, const std::string& dir = kDir) {
  Result<DB*> db = Open(dir, &o);
  EXPECT_OK(db);
  return db ? *db : nullptr;
}

// Writes a table into the store and adds it to level, as a flush or a compaction would.
// Points are "key.KIND.seq:value" in internal-key order, below the store's first sequence
// number (10) so that every memtable write is newer.
manifest::TableMetadata* AddTable(DB* db, int level, const std::vector<std::string>& points,
                                  const std::vector<std::string>& range_dels = {},
                                  const std::vector<std::string>& range_keys = {},
                                  base::FilterPolicy* filter = nullptr) {
  return tabletest::AddTableToStore(db, level, points, range_dels, range_keys, 4096, filter);
}

using TableLayoutBlocks = std::vector<sstable::block::Handle>;

// The data blocks of a table of the store, read from its file.
TableLayoutBlocks DataBlocksOf(DB* db, manifest::TableMetadata* t) {
  DBImpl* d = Impl(db);
  auto r = d->obj_provider->OpenForReading(nullptr, base::FileType::kTable,
                                           t->table_backing->disk_file_num, {});
  EXPECT_OK(r);
  if (!r) return {};
  sstable::ReaderOptions ro;
  ro.comparer = d->opts.comparer.get();
  auto reader = sstable::Reader::Open(nullptr, r->get(), ro);
  EXPECT_OK(reader);
  if (!reader) return {};
  // The reader closes the readable; freeing it stays ours, after the reader is done.
  TableLayoutBlocks out;
  auto layout = (*reader)->Layout();
  EXPECT_OK(layout);
  if (layout) {
    for (auto& b : layout->data) out.push_back(b.handle);
  }
  EXPECT_OK((*reader)->Close());
  return out;
}

// --- The file cache ---

TEST(StoreFileCache, OpensTablesAndReportsIteratorsLeakedAtClose) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  manifest::TableMetadata* t = AddTable(db, 6, {"a.SET.5:1", "b.SET.4:2"});
  DBImpl* d = Impl(db);
  ASSERT_NE(d->file_cache, nullptr);

  auto set = d->new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_OK(set);
  base::InternalKV* kv = set->Point()->First();
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->k.user_key, "a");
  EXPECT_EQ(d->file_cache->Metrics().table_count, 1);
  auto rk = d->table_new_range_key_iter(nullptr, t, keyspan::SpanIterOptions{});
  ASSERT_OK(rk);  // the shared empty iterator: the table has no range keys
  (*rk)->Close();

  // The iterator outlives the store: Close reports it, and it can still be closed.
  Error err = db->Close();
  EXPECT_EQ(err.Message(), "leaked iterators: 1");
  EXPECT_OK(set->CloseAll());
}

TEST(StoreFileCache, StoresShareACacheWithoutSharingEntries) {
  auto fs = vfs::vfstest::MemFS::New();
  Options o = MemOptions(fs);
  o.file_cache = NewFileCache(2, 100);
  DB* a = MustOpen(o, "a");
  DB* b = MustOpen(o, "b");
  manifest::TableMetadata* ta = AddTable(a, 6, {"a.SET.5:from-a"});
  manifest::TableMetadata* tb = AddTable(b, 6, {"a.SET.5:from-b"});
  // Both stores number their first table alike; each reads its own.
  ASSERT_EQ(ta->table_backing->disk_file_num, tb->table_backing->disk_file_num);
  for (auto [db, t, want] : {std::tuple{a, ta, "from-a"}, std::tuple{b, tb, "from-b"}}) {
    auto set = Impl(db)->new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
    ASSERT_OK(set);
    base::InternalKV* kv = set->Point()->First();
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->InPlaceValue(), want);
    EXPECT_OK(set->CloseAll());
  }
  EXPECT_EQ(Impl(a)->file_cache->Metrics().table_count, 2);  // the cache counts both stores'

  Impl(a)->EvictFromFileCache(ta->table_backing->disk_file_num, base::FileType::kTable);
  EXPECT_EQ(Impl(a)->file_cache->Metrics().table_count, 1);
  EXPECT_OK(a->Close());
  EXPECT_OK(b->Close());
  // The options still hold the cache; the stores' handles are gone.
  o.file_cache.reset();
}

// --- Point reads ---

WriteOptions NoSync() {
  WriteOptions w;
  w.sync = false;
  return w;
}

// The value of key, "<none>" when not found, or "error: ..." when the read failed.
template <class Reader>
std::string GetText(Reader* r, std::string_view key) {
  std::unique_ptr<Iterator> closer;
  Result<std::string_view> v = r->Get(key, &closer);
  if (!v) {
    if (platform::errors::Is(v.error(), ErrNotFound())) return "<none>";
    return "error: " + v.error().Message();
  }
  std::string out(*v);
  if (Error err = closer->Close(); err) return "error at close: " + err.Message();
  return out;
}

// Every visible key=value, forward, and checks that backward shows the same.
std::string Scan(Iterator* it) {
  std::string fwd, back;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    fwd += std::string(it->Key()) + "=" + std::string(it->Value()) + " ";
  }
  EXPECT_OK(it->Error());
  std::vector<std::string> rev;
  for (bool ok = it->Last(); ok; ok = it->Prev()) {
    rev.push_back(std::string(it->Key()) + "=" + std::string(it->Value()) + " ");
  }
  EXPECT_OK(it->Error());
  for (auto r = rev.rbegin(); r != rev.rend(); ++r) back += *r;
  EXPECT_EQ(fwd, back) << "backward iteration differs";
  return fwd;
}

std::string ScanDB(DB* db, const IterOptions* o = nullptr) {
  auto it = db->NewIter(o);
  EXPECT_OK(it);
  std::string out = Scan(it->get());
  EXPECT_OK((*it)->Close());
  return out;
}

// A store with data in every kind of source, newest first: the mutable memtable, a queued
// memtable, an L0 table and an L6 table.
class LayeredStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(MemOptions(fs));
    AddTable(db, 6, {"a.SET.3:a6", "b.SET.3:b6", "c.SET.3:c6", "d.SET.3:d6", "e.SET.3:e6"});
    // An L0 range deletion over the L6 points, with a newer point of its own table inside.
    AddTable(db, 0, {"c.SET.6:c0"}, {"b-d:{(#5,RANGEDEL)}"});
    ASSERT_OK(db->Set("d", "d-queued", &no_sync));
    ASSERT_OK(db->Set("f", "f-queued", &no_sync));
    auto entry = Impl(db)->AsyncFlushEntry();  // the memtable joins the queue and flushes
    ASSERT_OK(entry);
    queued = *entry;
    ASSERT_OK(db->Set("f", "f-mutable", &no_sync));
    ASSERT_OK(db->Delete("e", &no_sync));
  }
  void TearDown() override { EXPECT_OK(db->Close()); }

  std::shared_ptr<vfs::vfstest::MemFS> fs = vfs::vfstest::MemFS::New();
  WriteOptions no_sync = NoSync();
  DB* db = nullptr;
  std::shared_ptr<FlushableEntry> queued;  // flushed in the background, at its own pace
};

TEST_F(LayeredStore, GetReadsTheNewestVisibleValueOfEverySource) {
  for (auto [key, want] : {
           std::pair{"a", "a6"},         // only in L6
           std::pair{"b", "<none>"},     // deleted by the L0 range deletion
           std::pair{"c", "c0"},         // newer than the deletion in its own table
           std::pair{"d", "d-queued"},   // the queued memtable over the deletion
           std::pair{"e", "<none>"},     // a point deletion in the mutable memtable
           std::pair{"f", "f-mutable"},  // the mutable memtable over the queued one
           std::pair{"g", "<none>"},     // nowhere
       }) {
    EXPECT_EQ(GetText(db, key), want) << key;
  }
}

TEST_F(LayeredStore, IteratorsMergeEverySourceBothWays) {
  EXPECT_EQ(ScanDB(db), "a=a6 c=c0 d=d-queued f=f-mutable ");
  IterOptions o;
  o.lower_bound = "b";
  o.upper_bound = "f";
  EXPECT_EQ(ScanDB(db, &o), "c=c0 d=d-queued ");
  // Only what tables hold: once the queued memtable is flushed, its keys are there, and the
  // mutable memtable's are left out.
  queued->flushed.Wait();
  IterOptions durable;
  durable.only_read_guaranteed_durable = true;
  EXPECT_EQ(ScanDB(db, &durable), "a=a6 c=c0 d=d-queued e=e6 f=f-queued ");
}

TEST_F(LayeredStore, AnIteratorReadsTheStoreAsItWasWhenMade) {
  auto it = db->NewIter(nullptr);
  ASSERT_OK(it);
  ASSERT_OK(db->Set("a", "later", &no_sync));
  ASSERT_OK(db->DeleteRange("a", "z", &no_sync));
  ASSERT_OK(Impl(db)->AsyncFlush());
  EXPECT_EQ(Scan(it->get()), "a=a6 c=c0 d=d-queued f=f-mutable ");
  EXPECT_OK((*it)->Close());
  EXPECT_EQ(ScanDB(db), "");
  EXPECT_EQ(GetText(db, "a"), "<none>");
}

TEST_F(LayeredStore, ARangeDeletionInAMemtableOpensNoTable) {
  ASSERT_OK(db->DeleteRange("a", "b", &no_sync));
  FileCacheMetrics before = Impl(db)->file_cache->Metrics();
  EXPECT_EQ(GetText(db, "a"), "<none>");
  FileCacheMetrics after = Impl(db)->file_cache->Metrics();
  EXPECT_EQ(after.hits + after.misses, before.hits + before.misses);
  // Without the deletion the same read goes down to the tables.
  EXPECT_EQ(GetText(db, "c"), "c0");
  after = Impl(db)->file_cache->Metrics();
  EXPECT_GT(after.hits + after.misses, before.hits + before.misses);
}

// A point read asks a table's filter once, before it opens any of the table's iterators: a key
// the filter excludes reads no block of the table, and one it admits is not counted twice.
TEST(StoreReads, APointReadAsksEachTableFilterOnce) {
  auto fs = vfs::vfstest::MemFS::New();
  auto bloom = std::make_shared<bloom::FilterPolicy>(10);
  Options o = MemOptions(fs);
  o.filters[bloom->Name()] = bloom;
  DB* db = MustOpen(o);
  AddTable(db, 6, {"a.SET.5:1", "c.SET.4:2"}, {}, {}, bloom.get());
  auto probes = [&] {
    const varnel::Metrics m = db->Metrics();
    return m.filter.hits + m.filter.misses;
  };
  auto block_lookups = [&] {
    const varnel::Metrics m = db->Metrics();
    return m.block_cache.hits + m.block_cache.misses;
  };
  EXPECT_EQ(GetText(db, "a"), "1");  // opens the table; its filter and index stay pinned
  const int64_t p0 = probes(), b0 = block_lookups();
  EXPECT_EQ(GetText(db, "b"), "<none>");
  EXPECT_EQ(probes(), p0 + 1);
  EXPECT_EQ(block_lookups(), b0);
  EXPECT_EQ(GetText(db, "c"), "2");
  EXPECT_EQ(probes(), p0 + 2);
  EXPECT_OK(db->Close());
}

// How a point read at seq settles without iterators ("found=v", "none", "fallback"), and what
// Get itself returns at seq.
struct FastAndFull {
  std::string fast, full;
};
FastAndFull ReadBothWays(DB* db, const std::string& key, base::SeqNum seq) {
  DBImpl* d = Impl(db);
  ReadState* rs = d->LoadReadState();
  GetSources src;
  src.comparer = d->opts.comparer.get();
  src.seq_num = seq;
  const FlushableList& mem = rs->memtables();
  size_t n = mem.size();
  while (n > 0 && mem[n - 1]->log_seq_num >= seq) n--;
  src.mem = std::span(mem).first(n);
  src.version = rs->current();
  std::string value;
  auto r = FastPointGet(src, d->file_cache, key, &value);
  rs->Unref();
  FastAndFull out;
  if (!r) {
    out.fast = "error: " + r.error().Message();
  } else {
    out.fast = *r == FastGetResult::kFound      ? "found=" + value
               : *r == FastGetResult::kNotFound ? "none"
                                                : "fallback";
  }
  std::unique_ptr<Iterator> closer;
  Result<std::string_view> v = d->GetInternal(key, nullptr, &seq, &closer);
  if (v) {
    out.full = std::string(*v);
    EXPECT_OK(closer->Close());
  } else {
    out.full = platform::errors::Is(v.error(), ErrNotFound()) ? "<none>" : v.error().Message();
  }
  return out;
}

// A point read settles the common cases from the tables' blocks alone and leaves the rest to
// the iterators, with the same answers either way.
TEST(StoreReads, APointReadSettlesWithoutIteratorsWhereItCan) {
  auto fs = vfs::vfstest::MemFS::New();
  // One bit per key: the filter admits absent keys now and then.
  auto bloom = std::make_shared<bloom::FilterPolicy>(1);
  Options o = MemOptions(fs);
  o.filters[bloom->Name()] = bloom;
  DB* db = MustOpen(o);
  AddTable(db, 6,
           {"a.SET.3:a6", "b.SET.3:b6", "k.SET.8:new", "k.SET.4:old", "m.SET.3:base", "s.SET.3:s6"},
           {}, {}, bloom.get());
  AddTable(db, 0, {"b.SET.4:b0", "c.SET.6:c0", "m.MERGE.7:+1", "s.SINGLEDEL.7:"},
           {"b-d:{(#5,RANGEDEL)}"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("n", "mem", &w));
  ASSERT_OK(db->DeleteRange("q", "r", &w));
  const base::SeqNum now = base::kSeqNumMax;
  struct Case {
    std::string key;
    base::SeqNum seq;
    std::string fast, full;
  } cases[] = {
      {"a", now, "found=a6", "a6"},      // the L6 table's first key
      {"b", now, "none", "<none>"},      // under the range deletion of its own table
      {"c", now, "found=c0", "c0"},      // newer than the deletion in its own table
      {"k", now, "found=new", "new"},    // the newest of two versions
      {"k", 6, "fallback", "old"},       // the older one lies in a value block
      {"m", now, "fallback", "base+1"},  // a merge over a set a level down
      {"s", now, "none", "<none>"},      // a single delete over the L6 table's last key
      {"n", now, "found=mem", "mem"},    // the memtable
      {"q", now, "none", "<none>"},      // the memtable's range deletion
      {"c", 5, "none", "<none>"},        // before c0 only the deletion's older points
      {"a", 3, "none", "<none>"},        // nothing visible yet
      {"z", now, "none", "<none>"},      // past every table
  };
  for (const Case& c : cases) {
    FastAndFull got = ReadBothWays(db, c.key, c.seq);
    EXPECT_EQ(got.fast, c.fast) << c.key << " at " << c.seq;
    EXPECT_EQ(got.full, c.full) << c.key << " at " << c.seq;
  }
  // Keys inside the L6 table's bounds that it lacks: the ones its filter admits read its
  // blocks and still find nothing.
  auto block_lookups = [&] {
    const varnel::Metrics m = db->Metrics();
    return m.block_cache.hits + m.block_cache.misses;
  };
  const int64_t b0 = block_lookups();
  for (int i = 0; i < 40; i++) {
    const std::string key = "m" + std::to_string(i);
    FastAndFull got = ReadBothWays(db, key, now);
    EXPECT_EQ(got.fast, "none") << key;
    EXPECT_EQ(got.full, "<none>") << key;
  }
  EXPECT_GT(block_lookups(), b0) << "no false positive among the absent keys";
  EXPECT_OK(db->Close());
}

// A level of more tables than one tree node holds: the point read's search for the one table
// that may hold a key agrees with the level iterator's, at and between every table's bounds,
// also where a table's range keys reach past its last point or it holds range keys only. In
// L0 the tables form one sub-level, under a sub-level of newer tables over some of their keys.
TEST(StoreReads, APointReadFindsItsTableInALevelOfManyTables) {
  auto key = [](int t, int d) {
    char b[16];
    std::snprintf(b, sizeof(b), "k%03d%d", t, d);
    return std::string(b);
  };
  constexpr int kTables = 100;
  for (int level : {6, 0}) {
    SCOPED_TRACE("level " + std::to_string(level));
    auto fs = vfs::vfstest::MemFS::New();
    Options o = MemOptions(fs);
    o.disable_automatic_compactions = true;
    DB* db = MustOpen(o);
    for (int t = 0; t < kTables; t++) {
      if (t % 10 == 3) {
        AddTable(db, level, {}, {}, {key(t, 0) + "-" + key(t, 9) + ":{(#4,RANGEKEYSET,1,r)}"});
        continue;
      }
      std::vector<std::string> points = {key(t, 0) + ".SET.3:v" + key(t, 0),
                                         key(t, 5) + ".SET.3:v" + key(t, 5)};
      std::vector<std::string> range_keys;
      if (t % 10 == 7) {
        range_keys.push_back(key(t, 5) + "-" + key(t, 8) + ":{(#4,RANGEKEYSET,1,r)}");
      }
      AddTable(db, level, points, {}, range_keys);
    }
    // Newer tables over the first key of every eleventh table: an upper L0 sub-level.
    auto newer = [&](int t) { return level == 0 && t % 11 == 0 && t % 10 != 3; };
    for (int t = 0; t < kTables; t++) {
      if (newer(t)) AddTable(db, level, {key(t, 0) + ".SET.5:w" + key(t, 0)});
    }
    if (level == 0) {
      ReadState* rs = Impl(db)->LoadReadState();
      EXPECT_EQ(rs->current()->l0_sublevel_files.size(), 2u);
      rs->Unref();
    }
    for (int t = -1; t <= kTables; t++) {
      for (int d = 0; d < 10; d++) {
        const std::string k = key(t < 0 ? 0 : t, d);
        const std::string probe = t < 0 ? "a" : t == kTables ? "z" : k;
        const bool present = t >= 0 && t < kTables && t % 10 != 3 && (d == 0 || d == 5);
        const std::string want = (t >= 0 && d == 0 && newer(t) ? "w" : "v") + k;
        FastAndFull got = ReadBothWays(db, probe, base::kSeqNumMax);
        EXPECT_EQ(got.fast, present ? "found=" + want : "none") << probe;
        EXPECT_EQ(got.full, present ? want : "<none>") << probe;
      }
    }
    EXPECT_OK(db->Close());
  }
}

// Point reads pin the readers of the tables they read in their read state, which lets go of
// them with its version: an iterator on an old state still reads the tables a compaction
// replaced, the new state's reads see the new ones, and the old files go once it is closed.
// Pinned reads count as file-cache hits.
TEST(StoreReads, PinnedTableReadersLiveAsLongAsTheirReadState) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  WriteOptions w = NoSync();
  const std::string end(8, '\xff');
  auto write_all = [&](const std::string& v) {
    for (int i = 0; i < 50; i++) ASSERT_OK(db->Set("k" + std::to_string(i), v, &w));
    ASSERT_OK(db->Compact(nullptr, "", end, false));
  };
  auto read_all = [&](const std::string& want) {
    for (int i = 0; i < 50; i++) ASSERT_EQ(GetText(db, "k" + std::to_string(i)), want) << i;
  };
  auto point_read_bytes = [&] {
    uint64_t n = 0;
    for (const auto& c : db->Metrics().category_stats) {
      if (c.category == sstable::block::Category{}) n += c.stats.block_bytes;
    }
    return n;
  };
  write_all("old");
  read_all("old");
  const int64_t hits = db->Metrics().file_cache.hits;
  const uint64_t bytes = point_read_bytes();
  read_all("old");
  EXPECT_GE(db->Metrics().file_cache.hits, hits + 50);
  EXPECT_GT(point_read_bytes(), bytes) << "point reads' blocks uncounted";

  Result<std::unique_ptr<Iterator>> it = db->NewIter(nullptr);
  ASSERT_OK(it);
  write_all("new");
  read_all("new");
  ASSERT_TRUE((*it)->First());
  EXPECT_EQ((*it)->Value(), "old");
  EXPECT_OK((*it)->Close());
  read_all("new");
  // A pin left behind would make the deletion of the replaced tables, or the close, evict a
  // reader in use.
  EXPECT_OK(db->Close());
}

// Readers race compactions that replace their tables, beside more tables than the file cache
// holds: no read sees a value older than the newest one written before it began.
TEST(StoreReads, PointReadsRaceCompactionsAndFileCacheEvictions) {
  auto fs = vfs::vfstest::MemFS::New();
  Options o = MemOptions(fs);
  o.max_open_files = 74;  // a cache of 64 tables, 16 of them pinned by a read state
  DB* db = MustOpen(o);
  constexpr int kStatic = 100;
  auto skey = [](int i) {
    char b[16];
    std::snprintf(b, sizeof(b), "s%03d", i);
    return std::string(b);
  };
  for (int i = 0; i < kStatic; i++) AddTable(db, 6, {skey(i) + ".SET.3:" + skey(i)});
  WriteOptions w = NoSync();
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> bad{0};
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      for (int n = r; !stop.load(); n += 7) {
        const std::string s = skey(n % kStatic);
        if (GetText(db, s) != s) bad++;
        const int before = round.load();
        const std::string d = GetText(db, "d" + std::to_string(n % 10));
        if (before > 0 && (d.empty() || d[0] != 'v' || std::stoi(d.substr(1)) < before)) bad++;
      }
    });
  }
  for (int r = 1; r <= 20; r++) {
    for (int i = 0; i < 10; i++)
      ASSERT_OK(db->Set("d" + std::to_string(i), "v" + std::to_string(r), &w));
    ASSERT_OK(db->Compact(nullptr, "d", "e", false));
    round.store(r);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(db->Metrics().file_cache.misses, 64) << "the cache evicted no table";
  EXPECT_OK(db->Close());
}

// A miss is ErrNotFound by identity and text on every thread, however many misses came before.
TEST(StoreReads, AMissIsNotFoundOnEveryThread) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"b.SET.3:b"});
  auto miss = [&](const std::string& key) {
    for (int i = 0; i < 3; i++) {
      std::unique_ptr<Iterator> closer;
      Result<std::string_view> v = db->Get(key, &closer);
      ASSERT_FALSE(v.has_value()) << key;
      EXPECT_TRUE(platform::errors::Is(v.error(), ErrNotFound())) << v.error().Message();
      EXPECT_EQ(v.error().Message(), "varnel: not found");
    }
  };
  miss("a");
  std::thread([&] { miss("c"); }).join();
  EXPECT_OK(db->Close());
}

// A point read keeps the state it read in its thread's slot for the next one; publishing a new
// state takes it back, so that a thread that stopped reading pins no old version.

// Point reads on one thread reuse the room of their values: a value stays as read until its
// own closer closes, whatever reads, misses and closes come between, and a closer is an empty
// iterator.
TEST(StoreReads, AValueLastsUntilItsOwnCloserCloses) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  const std::string big(300, 'x'), small = "s";
  AddTable(db, 6, {"a.SET.3:" + big, "b.SET.3:" + small, "d.SET.3:" + std::string(200, 'd')});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("m", std::string(100, 'm'), &w));
  std::unique_ptr<Iterator> ca, cb, cm;
  Result<std::string_view> a = db->Get("a", &ca);
  ASSERT_OK(a);
  Result<std::string_view> b = db->Get("b", &cb);
  ASSERT_OK(b);
  std::unique_ptr<Iterator> cc;
  Result<std::string_view> c = db->Get("c", &cc);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(platform::errors::Is(c.error(), ErrNotFound())) << c.error().Message();
  Result<std::string_view> m = db->Get("m", &cm);
  ASSERT_OK(m);
  EXPECT_EQ(*a, big);
  EXPECT_EQ(*b, small);
  EXPECT_FALSE(cb->First());
  ASSERT_OK(cb->Close());
  for (int i = 0; i < 3; i++) {
    std::unique_ptr<Iterator> cd;
    Result<std::string_view> d = db->Get("d", &cd);
    ASSERT_OK(d);
    EXPECT_EQ(*d, std::string(200, 'd'));
    ASSERT_OK(cd->Close());
  }
  EXPECT_EQ(*a, big);
  EXPECT_EQ(*m, std::string(100, 'm'));
  ASSERT_OK(ca->Close());
  ASSERT_OK(cm->Close());
  EXPECT_OK(db->Close());
}
TEST(StoreReads, ThreadsCacheTheReadStateUntilANewOneIsPublished) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a6"});
  std::thread([&] { EXPECT_EQ(GetText(db, "a"), "a6"); }).join();
  ReadState* rs = Impl(db)->LoadReadState();
  EXPECT_EQ(rs->refs(), 3);  // the store's, the idle thread's slot, ours
  AddTable(db, 6, {"b.SET.3:b6"});
  EXPECT_EQ(rs->refs(), 1);
  rs->Unref();

  // Readers on many threads beside states published one after another.
  WriteOptions w = NoSync();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_EQ(GetText(db, "a"), "a6");
        const std::string b = GetText(db, "b");
        EXPECT_TRUE(b == "b6" || b.starts_with("v")) << b;
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    // Failures are only noted: the readers must be joined.
    EXPECT_OK(db->Set("b", "v" + std::to_string(i), &w));
    if (i % 5 == 0) {
      EXPECT_OK(Impl(db)->AsyncFlush());
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(GetText(db, "b"), "v49");
  EXPECT_OK(db->Close());  // no state left behind in the slots
}

TEST(StoreReads, MergesFoldAcrossSources) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"k.SET.3:base"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Merge("k", "+1", &w));
  ASSERT_OK(Impl(db)->AsyncFlush());
  ASSERT_OK(db->Merge("k", "+2", &w));
  EXPECT_EQ(GetText(db, "k"), "base+1+2");
  EXPECT_EQ(ScanDB(db), "k=base+1+2 ");
  EXPECT_OK(db->Close());
}

TEST(StoreReads, WritesSurviveAReopen) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  ASSERT_OK(db->Set("a", "1", nullptr));
  ASSERT_OK(db->Set("b", "2", nullptr));
  ASSERT_OK(db->Delete("a", nullptr));
  EXPECT_OK(db->Close());
  db = MustOpen(MemOptions(fs));
  EXPECT_EQ(GetText(db, "a"), "<none>");
  EXPECT_EQ(GetText(db, "b"), "2");
  EXPECT_EQ(ScanDB(db), "b=2 ");
  EXPECT_OK(db->Close());
}

TEST(StoreReads, ManySourcesStillMakeOneIterator) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  WriteOptions w = NoSync();
  std::string want;
  for (int i = 0; i < 12; i++) {
    std::string k = "k" + std::to_string(10 + i);
    // Overlapping L0 tables stack up as sub-levels.
    AddTable(db, 0, {"k.SET." + std::to_string(i + 1) + ":" + k});
    ASSERT_OK(db->Set(k, "v", &w));
    if (i % 6 == 0) {
      ASSERT_OK(Impl(db)->AsyncFlush());
    }
    want += k + "=v ";
  }
  EXPECT_EQ(ScanDB(db), "k=k21 " + want);
  EXPECT_EQ(GetText(db, "k"), "k21");
  EXPECT_OK(db->Close());
}

IterOptions PointsAndRanges();

TEST(StoreReads, AnIteratorOutlivesTheStoresClose) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:table"}, {}, {"a-c:{(#4,RANGEKEYSET,1,r)}"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("b", "mem", &w));
  auto it = db->NewIter(nullptr);
  ASSERT_OK(it);
  EXPECT_EQ(Scan(it->get()), "a=table b=mem ");
  ASSERT_TRUE((*it)->First());  // a table and a memtable held open
  IterOptions o = PointsAndRanges();
  auto ranges = db->NewIter(&o);
  ASSERT_OK(ranges);
  ASSERT_TRUE((*ranges)->SeekGE("b"));  // the table's range keys held open too
  EXPECT_EQ(State(ranges->get()), "b:P=memR[a-c)1=r!");
  EXPECT_EQ(GetText(db, "a"), "table");  // the leaked read state pins the table's reader
  Error err = db->Close();
  EXPECT_NE(err.Message().find("leaked iterators"), std::string::npos) << err.Message();
  // Closing them later releases the read state, the memtable and the table safely.
  EXPECT_OK((*it)->Close());
  EXPECT_OK((*ranges)->Close());
}

// A scan reads a table's blocks ahead, many at once. A damaged block among them still stops
// the scan with a corruption error naming the file and the block, after every key before it.
TEST(StoreReads, ADamagedBlockReadAheadIsCorruptionNamingItsFileAndOffset) {
  platform::testutil::TempDir tmp;
  const std::string dir = tmp.Join("db");
  std::vector<std::string> points;
  for (int i = 0; i < 4000; i++) {
    char k[16];
    std::snprintf(k, sizeof(k), "k%05d", i);
    points.push_back(std::string(k) + ".SET.1:" + std::string(100, char('a' + i % 26)));
  }
  uint64_t file_num = 0;
  TableLayoutBlocks blocks;
  {
    DB* db = MustOpen(MemOptions(vfs::Default()), dir);
    manifest::TableMetadata* t = AddTable(db, 6, points);
    file_num = uint64_t(t->table_backing->disk_file_num);
    blocks = DataBlocksOf(db, t);
    ASSERT_OK(db->Close());
  }
  ASSERT_GT(blocks.size(), 60u);
  // Well inside the later, larger windows read ahead.
  const size_t bad = blocks.size() * 2 / 3;
  char path[64];
  std::snprintf(path, sizeof(path), "/%06llu.sst", static_cast<unsigned long long>(file_num));
  {
    std::fstream f(dir + path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(blocks[bad].offset + 10));
    char c = 0;
    f.get(c);
    f.seekp(std::streamoff(blocks[bad].offset + 10));
    f.put(char(c ^ 0x20));
  }
  // Read twice: the cache's copy of the good blocks must not hide the bad one either.
  Options o = MemOptions(vfs::Default());
  int events = 0;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->data_corruption = [&](const DataCorruptionInfo&) { events++; };
  DB* db = MustOpen(o, dir);
  for (int pass = 0; pass < 2; pass++) {
    auto it = db->NewIter(nullptr);
    ASSERT_OK(it);
    size_t n = 0;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      ASSERT_LT(n, points.size());
      EXPECT_EQ(points[n].substr(0, 6), (*it)->Key());
      n++;
    }
    Error err = (*it)->Error();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsCorruptionError(err)) << err.Message();
    const std::string msg = err.Message();
    EXPECT_NE(msg.find(std::string(path + 1, 6)), std::string::npos) << msg;
    EXPECT_NE(msg.find("block " + std::to_string(blocks[bad].offset) + "/"), std::string::npos)
        << msg;
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, points.size() * bad / blocks.size() + 100);
    (void)(*it)->Close();
  }
  EXPECT_GE(events, 1);
  (void)db->Close();
}

// --- Snapshots ---

TEST(StoreSnapshots, KeepOldValuesVisibleWhileNewerWritesLand) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "c.SET.3:c-table"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("b", "b1", &w));
  std::unique_ptr<Snapshot> s1 = db->NewSnapshot();
  ASSERT_OK(db->Set("b", "b2", &w));
  ASSERT_OK(Impl(db)->AsyncFlush());
  ASSERT_OK(db->DeleteRange("a", "c", &w));
  ASSERT_OK(db->Set("d", "d1", &w));
  std::unique_ptr<Snapshot> s2 = db->NewSnapshot();
  ASSERT_OK(db->Delete("c", &w));

  EXPECT_EQ(GetText(s1.get(), "a"), "a-table");
  EXPECT_EQ(GetText(s1.get(), "b"), "b1");
  EXPECT_EQ(GetText(s1.get(), "d"), "<none>");
  EXPECT_EQ(GetText(s2.get(), "b"), "<none>");
  EXPECT_EQ(GetText(s2.get(), "c"), "c-table");
  EXPECT_EQ(GetText(db, "c"), "<none>");
  for (auto [snap, want] :
       {std::pair{s1.get(), "a=a-table b=b1 c=c-table "}, std::pair{s2.get(), "c=c-table d=d1 "}}) {
    auto it = snap->NewIter(nullptr);
    ASSERT_OK(it);
    EXPECT_EQ(Scan(it->get()), want);
    EXPECT_OK((*it)->Close());
  }
  EXPECT_EQ(ScanDB(db), "d=d1 ");

  {
    std::lock_guard g(Impl(db)->mu.mutex);
    EXPECT_EQ(Impl(db)->SnapshotSeqNumsLocked(),
              (std::vector<base::SeqNum>{s1->SeqNum(), s2->SeqNum()}));
    EXPECT_EQ(Impl(db)->EarliestSnapshotSeqNumLocked(), s1->SeqNum());
  }
  EXPECT_OK(s1->Close());
  EXPECT_THROW((void)s1->Close(), platform::Panic);  // closing twice is a misuse
  EXPECT_THROW((void)s1->Get("a", nullptr), platform::Panic);
  {
    std::lock_guard g(Impl(db)->mu.mutex);
    EXPECT_EQ(Impl(db)->SnapshotSeqNumsLocked(), std::vector<base::SeqNum>{s2->SeqNum()});
  }
  EXPECT_OK(s2->Close());
  EXPECT_OK(db->Close());
}

// What an internal scan visits: "key=value" per point key, "[start,end)" per range deletion.
template <class Scanner>
std::string InternalScanText(Scanner&& scan) {
  std::string out;
  ScanInternalOptions o;
  o.visit_point_key = [&](const base::InternalKey& k, const base::LazyValue& v,
                          const IteratorLevel&) -> Error {
    std::string buf;
    Result<base::FetchedValue> got = v.Value(&buf);
    if (!got) return got.error();
    out += std::string(k.user_key) + "=" + std::string(got->value) + " ";
    return {};
  };
  o.visit_range_del = [&](std::string_view start, std::string_view end, base::SeqNum) -> Error {
    out += "[" + std::string(start) + "," + std::string(end) + ") ";
    return {};
  };
  EXPECT_OK(scan(std::move(o)));
  return out;
}

TEST(StoreSnapshots, AnInternalScanReadsAtTheSnapshot) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "c.SET.3:c-table"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("b", "b1", &w));
  std::unique_ptr<Snapshot> s = db->NewSnapshot();
  std::vector<base::KeyRange> ranges = {{"a", "z"}};
  std::unique_ptr<EventuallyFileOnlySnapshot> e = db->NewEventuallyFileOnlySnapshot(ranges);
  ASSERT_OK(db->Set("b", "b2", &w));
  ASSERT_OK(db->DeleteRange("a", "b", &w));
  ASSERT_OK(db->Set("d", "d1", &w));

  const std::string then = "a=a-table b=b1 c=c-table ";
  auto at_snapshot = [&](ScanInternalOptions o) { return s->ScanInternal(std::move(o)); };
  auto at_efos = [&](ScanInternalOptions o) { return e->ScanInternal(std::move(o)); };
  EXPECT_EQ(InternalScanText(at_snapshot), then);
  EXPECT_EQ(InternalScanText(at_efos), then);  // still over the memtables
  platform::sync::Context ctx = platform::sync::Context::Background();
  ASSERT_OK(e->WaitForFileOnlySnapshot(&ctx, std::chrono::nanoseconds(0)));
  EXPECT_EQ(InternalScanText(at_efos), then);  // now over its pinned version alone
  EXPECT_EQ(InternalScanText(at_snapshot), then);
  EXPECT_EQ(InternalScanText([&](ScanInternalOptions o) { return ScanInternal(db, std::move(o)); }),
            "[a,b) b=b2 c=c-table d=d1 ");  // a lies under the deletion

  EXPECT_OK(e->Close());
  EXPECT_THROW((void)e->ScanInternal({}), platform::Panic);
  EXPECT_OK(s->Close());
  EXPECT_THROW((void)s->ScanInternal({}), platform::Panic);
  EXPECT_OK(db->Close());
}

TEST(StoreSnapshots, CloseReportsSnapshotsLeftOpen) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  std::unique_ptr<Snapshot> s = db->NewSnapshot();
  Error err = db->Close();
  EXPECT_EQ(err.Message().rfind("leaked snapshots: 1 open snapshots on DB 0x", 0), 0)
      << err.Message();
  EXPECT_OK(s->Close());  // still safe: the snapshot kept the record alive
}

// --- Indexed batches ---

TEST(StoreBatches, AnIndexedBatchReadsItsOwnWritesOverTheStore) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "b.SET.3:b-table", "c.SET.3:c-table"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("d", "d-mem", &w));

  Batch* b = db->NewIndexedBatch();
  ASSERT_OK(b->Set("a", "a-batch"));
  ASSERT_OK(b->DeleteRange("b", "d"));
  auto it = b->NewIter(nullptr);
  ASSERT_OK(it);
  auto only = b->NewBatchOnlyIter(nullptr, nullptr);
  ASSERT_OK(only);
  ASSERT_OK(b->Set("e", "e-batch"));  // after the iterators were made: invisible to them

  EXPECT_EQ(GetText(b, "a"), "a-batch");
  EXPECT_EQ(GetText(b, "b"), "<none>");
  EXPECT_EQ(GetText(b, "d"), "d-mem");
  EXPECT_EQ(GetText(b, "e"), "e-batch");
  EXPECT_EQ(Scan(it->get()), "a=a-batch d=d-mem ");
  EXPECT_EQ(Scan(only->get()), "a=a-batch ");
  EXPECT_OK((*it)->Close());
  EXPECT_OK((*only)->Close());
  auto fresh = b->NewIter(nullptr);
  ASSERT_OK(fresh);
  EXPECT_EQ(Scan(fresh->get()), "a=a-batch d=d-mem e=e-batch ");
  EXPECT_OK((*fresh)->Close());
  // The store itself sees none of it until the batch commits.
  EXPECT_EQ(GetText(db, "a"), "a-table");
  ASSERT_OK(db->Apply(b, &w));
  EXPECT_EQ(ScanDB(db), "a=a-batch d=d-mem e=e-batch ");
  EXPECT_OK(b->Close());

  Batch* plain = db->NewBatch();
  std::unique_ptr<Iterator> closer;
  EXPECT_TRUE(platform::errors::Is(plain->Get("a", &closer).error(), ErrNotIndexed()));
  EXPECT_TRUE(platform::errors::Is(plain->NewIter(nullptr).error(), ErrNotIndexed()));
  EXPECT_OK(plain->Close());
  EXPECT_OK(db->Close());
}

TEST(StoreIterators, ACloneReadsTheSourcesDataWithItsOwnOptions) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "b.SET.3:b-table", "c.SET.3:c-table"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("d", "d-mem", &w));
  auto src = db->NewIter(nullptr);
  ASSERT_OK(src);
  ASSERT_OK(db->Set("e", "e-later", &w));  // after the source: no clone sees it
  ASSERT_TRUE((*src)->SeekGE("c"));

  auto same = (*src)->Clone({});
  ASSERT_OK(same);
  EXPECT_FALSE((*same)->Valid());  // unpositioned, whatever the source's position
  IterOptions bounded;
  bounded.lower_bound = "b";
  bounded.upper_bound = "d";
  auto narrow = (*src)->Clone({.iter_options = &bounded});
  ASSERT_OK(narrow);
  EXPECT_OK((*src)->Close());  // the clones hold their own references
  EXPECT_EQ(Scan(same->get()), "a=a-table b=b-table c=c-table d=d-mem ");
  EXPECT_EQ(Scan(narrow->get()), "b=b-table c=c-table ");
  auto again = (*narrow)->Clone({});  // the clone's options, bounds included
  ASSERT_OK(again);
  EXPECT_EQ(Scan(again->get()), "b=b-table c=c-table ");
  EXPECT_OK((*again)->Close());
  EXPECT_OK((*narrow)->Close());
  EXPECT_OK((*same)->Close());

  // Over an indexed batch: entries added after the source show only with a refreshed view.
  Batch* b = db->NewIndexedBatch();
  ASSERT_OK(b->Set("a", "a-batch"));
  auto over = b->NewIter(nullptr);
  ASSERT_OK(over);
  ASSERT_OK(b->Set("f", "f-batch"));
  auto stale = (*over)->Clone({});
  auto fresh = (*over)->Clone({.refresh_batch_view = true});
  ASSERT_OK(stale);
  ASSERT_OK(fresh);
  EXPECT_EQ(Scan(stale->get()), "a=a-batch b=b-table c=c-table d=d-mem e=e-later ");
  EXPECT_EQ(Scan(fresh->get()), "a=a-batch b=b-table c=c-table d=d-mem e=e-later f=f-batch ");
  EXPECT_OK((*stale)->Close());
  EXPECT_OK((*fresh)->Close());

  auto only = b->NewBatchOnlyIter(nullptr, nullptr);
  ASSERT_OK(only);
  auto refused = (*only)->Clone({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "cannot Clone a batch-only Iterator");
  EXPECT_OK((*only)->Close());
  EXPECT_OK((*over)->Close());
  auto closed = (*over)->Clone({});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "cannot Clone a closed Iterator");
  EXPECT_OK(b->Close());
  EXPECT_OK(db->Close());
}

TEST(StoreIterators, SetOptionsTakesEffectAtTheNextPositioning) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "b.SET.3:b-table", "c.SET.3:c-table"});
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("d", "d-mem", &w));
  ASSERT_OK(db->RangeKeySet("b", "c", "1", "r", &w));
  auto it = db->NewIter(nullptr);
  ASSERT_OK(it);
  ASSERT_OK(db->Set("e", "e-later", &w));  // after the iterator: never seen

  struct Case {
    const char* name;
    std::optional<std::string_view> lower, upper;
    IterKeyType key_types;
    const char* scan;   // Scan of the points
    const char* state;  // State after SeekGE("b")
    bool durable = false;
  };
  const Case cases[] = {
      {"bounds", "b", "d", IterKeyType::kPointsOnly, "b=b-table c=c-table ", "b:P=b-table"},
      {"same again", "b", "d", IterKeyType::kPointsOnly, "b=b-table c=c-table ", "b:P=b-table"},
      {"range keys", "a", std::nullopt, IterKeyType::kPointsAndRanges, nullptr,
       "b:P=b-tableR[b-c)1=r!"},
      {"only ranges", std::nullopt, std::nullopt, IterKeyType::kRangesOnly, nullptr,
       "b:R[b-c)1=r!"},
      {"unbounded points", std::nullopt, std::nullopt, IterKeyType::kPointsOnly,
       "a=a-table b=b-table c=c-table d=d-mem ", "b:P=b-table"},
      {"durable only", std::nullopt, std::nullopt, IterKeyType::kPointsOnly,
       "a=a-table b=b-table c=c-table ", "b:P=b-table", true},
      {"memtables again", std::nullopt, std::nullopt, IterKeyType::kPointsOnly,
       "a=a-table b=b-table c=c-table d=d-mem ", "b:P=b-table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*it)->First());
    IterOptions o;
    o.lower_bound = c.lower;
    o.upper_bound = c.upper;
    o.key_types = c.key_types;
    o.only_read_guaranteed_durable = c.durable;
    ASSERT_OK((*it)->SetOptions(o));
    EXPECT_FALSE((*it)->Valid());  // until repositioned, whatever it stood on
    EXPECT_TRUE((*it)->SeekGE("b"));
    EXPECT_EQ(State(it->get()), c.state);
    if (c.scan != nullptr) {
      EXPECT_EQ(Scan(it->get()), c.scan);
    }
  }

  // Refused options change nothing.
  IterOptions masked;
  masked.range_key_masking.suffix = "1";
  Error refused = (*it)->SetOptions(masked);
  EXPECT_EQ(refused.Message(), "varnel: range key masking requires IterKeyTypePointsAndRanges");
  EXPECT_EQ(Scan(it->get()), "a=a-table b=b-table c=c-table d=d-mem ");
  EXPECT_OK((*it)->Close());
  // Reading only what is durable would drop the memtables a snapshot or batch reads through.
  IterOptions durable;
  durable.only_read_guaranteed_durable = true;
  std::unique_ptr<Snapshot> snap = db->NewSnapshot();
  auto at_snap = snap->NewIter(nullptr);
  ASSERT_OK(at_snap);
  Batch* b = db->NewIndexedBatch();
  auto over_batch = b->NewIter(nullptr);
  ASSERT_OK(over_batch);
  for (Iterator* i : {at_snap->get(), over_batch->get()}) {
    EXPECT_EQ(i->SetOptions(durable).Message(),
              "OnlyReadGuaranteedDurable is not supported for batches or snapshots");
    auto clone = i->Clone({.iter_options = &durable});
    ASSERT_FALSE(clone.has_value());
    EXPECT_EQ(clone.error().Message(),
              "OnlyReadGuaranteedDurable is not supported for batches or snapshots");
    EXPECT_EQ(Scan(i), "a=a-table b=b-table c=c-table d=d-mem e=e-later ");
    EXPECT_OK(i->Close());
  }
  EXPECT_OK(b->Close());
  EXPECT_OK(snap->Close());
  EXPECT_OK(db->Close());
}

TEST(StoreIterators, SetOptionsRecoversFromAReadError) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "b.SET.3:b-table"});
  auto it = db->NewIter(nullptr);
  ASSERT_OK(it);
  auto open = fs->Inject({.op = vfs::vfstest::Op::kOpen, .path = "*.sst", .persistent = true});
  auto read = fs->Inject({.op = vfs::vfstest::Op::kRead, .path = "*.sst", .persistent = true});
  EXPECT_FALSE((*it)->First());
  EXPECT_TRUE(static_cast<bool>((*it)->Error()));
  fs->Clear(open);
  fs->Clear(read);
  ASSERT_OK((*it)->SetOptions(IterOptions{}));
  EXPECT_EQ(Scan(it->get()), "a=a-table b=b-table ");
  EXPECT_OK((*it)->Close());
  EXPECT_OK(db->Close());
}

TEST(StoreIterators, SetOptionsShowsWhatAnIndexedBatchGainedSince) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a-table", "c.SET.3:c-table", "e.SET.3:e-table"});
  Batch* b = db->NewIndexedBatch();
  ASSERT_OK(b->Set("b", "b-batch"));
  IterOptions o;
  o.key_types = IterKeyType::kPointsAndRanges;  // lazy: no range keys anywhere yet
  auto it = b->NewIter(&o);
  ASSERT_OK(it);
  ASSERT_OK(b->Set("d", "d-batch"));
  ASSERT_OK(b->DeleteRange("e", "f"));
  ASSERT_OK(b->RangeKeySet("a", "b", "1", "r"));
  EXPECT_EQ(Scan(it->get()), "a=a-table b=b-batch c=c-table e=e-table ");
  ASSERT_OK((*it)->SetOptions(o));
  EXPECT_EQ(Scan(it->get()), "a=a-table b=b-batch c=c-table d=d-batch ");
  EXPECT_TRUE((*it)->First());
  EXPECT_EQ(State(it->get()), "a:P=a-tableR[a-b)1=r!");
  EXPECT_OK((*it)->Close());
  EXPECT_OK(b->Close());
  EXPECT_OK(db->Close());
}

// --- Range keys ---

// Every position forward from First, then backward from Last.
std::string RangeWalk(Iterator* it) {
  std::string out;
  for (bool ok = it->First();; ok = it->Next()) {
    out += State(it) + " ";
    if (!ok) break;
  }
  out += "| ";
  for (bool ok = it->Last();; ok = it->Prev()) {
    out += State(it) + " ";
    if (!ok) break;
  }
  return out;
}

std::string RangeWalkOf(Result<std::unique_ptr<Iterator>> it) {
  EXPECT_OK(it);
  if (!it) return "";
  std::string out = RangeWalk(it->get());
  EXPECT_OK((*it)->Close());
  return out;
}

IterOptions PointsAndRanges() {
  IterOptions o;
  o.key_types = IterKeyType::kPointsAndRanges;
  return o;
}

TEST(StoreRangeKeys, MergeTheBatchMemtablesAndTablesNewestFirst) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  AddTable(db, 6, {"a.SET.3:a6"}, {}, {"a-c:{(#4,RANGEKEYSET,1,t6)}"});
  AddTable(db, 0, {"g.SET.6:g0"}, {}, {"g-h:{(#7,RANGEKEYSET,1,t0)}"});
  WriteOptions w = NoSync();
  // A newer set of another suffix over part of the table's, flushed into the queue, and a
  // newer unset in the mutable memtable.
  ASSERT_OK(db->RangeKeySet("b", "d", "2", "m", &w));
  ASSERT_OK(db->Set("c", "cm", &w));
  ASSERT_OK(Impl(db)->AsyncFlush());
  ASSERT_OK(db->RangeKeyUnset("g", "h", "1", &w));
  IterOptions o = PointsAndRanges();
  EXPECT_EQ(RangeWalkOf(db->NewIter(&o)),
            "a:P=a6R[a-b)1=t6! b:R[b-c)1=t62=m! c:P=cmR[c-d)2=m! "
            "g:P=g0! . | g:P=g0 c:P=cmR[c-d)2=m! b:R[b-c)1=t62=m! "
            "a:P=a6R[a-b)1=t6! . ");

  // An indexed batch's range keys are the newest source; a batch-only iterator sees only them.
  Batch* b = db->NewIndexedBatch();
  ASSERT_OK(b->RangeKeySet("a", "b", "1", "batch"));
  EXPECT_EQ(RangeWalkOf(b->NewIter(&o)),
            "a:P=a6R[a-b)1=batch! b:R[b-c)1=t62=m! c:P=cmR[c-d)2=m! g:P=g0! . | "
            "g:P=g0 c:P=cmR[c-d)2=m! b:R[b-c)1=t62=m! a:P=a6R[a-b)1=batch! . ");
  EXPECT_EQ(RangeWalkOf(b->NewBatchOnlyIter(nullptr, &o)),
            "a:R[a-b)1=batch! . | a:R[a-b)1=batch! . ");
  EXPECT_OK(b->Close());

  // Ranges only, within bounds that cut the range keys.
  IterOptions ranges;
  ranges.key_types = IterKeyType::kRangesOnly;
  ranges.lower_bound = "bb";
  ranges.upper_bound = "z";
  EXPECT_EQ(RangeWalkOf(db->NewIter(&ranges)),
            "bb:R[bb-c)1=t62=m! c:R[c-d)2=m! . | c:R[c-d)2=m! bb:R[bb-c)1=t62=m! . ");
  EXPECT_OK(db->Close());
}

TEST(StoreRangeKeys, IteratorsAndSnapshotsSeeTheRangeKeysOfTheirMoment) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  WriteOptions w = NoSync();
  ASSERT_OK(db->RangeKeySet("a", "c", "1", "old", &w));
  ASSERT_OK(db->Set("b", "p", &w));
  IterOptions o = PointsAndRanges();
  auto before = db->NewIter(&o);
  ASSERT_OK(before);
  std::unique_ptr<Snapshot> snap = db->NewSnapshot();
  ASSERT_OK(db->RangeKeySet("a", "c", "1", "new", &w));
  ASSERT_OK(db->RangeKeyDelete("b", "c", &w));
  ASSERT_OK(Impl(db)->Flush());
  const std::string old = "a:R[a-c)1=old! b:P=pR[a-c)1=old . | b:P=pR[a-c)1=old! a:R[a-c)1=old . ";
  EXPECT_EQ(RangeWalk(before->get()), old);
  EXPECT_OK((*before)->Close());
  EXPECT_EQ(RangeWalkOf(snap->NewIter(&o)), old);
  EXPECT_EQ(RangeWalkOf(db->NewIter(&o)), "a:R[a-b)1=new! b:P=p! . | b:P=p a:R[a-b)1=new! . ");
  EXPECT_OK(snap->Close());
  EXPECT_OK(db->Close());
}

TEST(StoreRangeKeys, LazyAndCombinedIterationAgree) {
  // Range keys only in tables: the iterator starts on points alone and switches when a level
  // meets a table with range keys, in either direction.
  for (bool disable_lazy : {false, true}) {
    SCOPED_TRACE(disable_lazy);
    auto fs = vfs::vfstest::MemFS::New();
    Options opts = MemOptions(fs);
    opts.private_.disable_lazy_combined_iteration = disable_lazy;
    DB* db = MustOpen(opts);
    AddTable(db, 6, {"a.SET.3:a", "b.SET.3:b"});
    AddTable(db, 6, {"m.SET.3:m", "p.SET.3:p"}, {}, {"n-q:{(#4,RANGEKEYSET,1,r)}"});
    AddTable(db, 6, {"x.SET.3:x"});
    WriteOptions w = NoSync();
    ASSERT_OK(db->Set("c", "c", &w));
    IterOptions o = PointsAndRanges();
    EXPECT_EQ(RangeWalkOf(db->NewIter(&o)),
              "a:P=a b:P=b c:P=c m:P=m n:R[n-q)1=r! p:P=pR[n-q)1=r x:P=x! . | "
              "x:P=x p:P=pR[n-q)1=r! n:R[n-q)1=r m:P=m! c:P=c b:P=b a:P=a . ");
    // A first seek from either side lands inside the range key; the same range key at the
    // next position is no change.
    auto it = db->NewIter(&o);
    ASSERT_OK(it);
    EXPECT_TRUE((*it)->SeekLT("w"));
    EXPECT_EQ(State(it->get()), "p:P=pR[n-q)1=r!");
    EXPECT_TRUE((*it)->SeekGE("o"));
    EXPECT_EQ(State(it->get()), "o:R[n-q)1=r");
    EXPECT_OK((*it)->Close());
    it = db->NewIter(&o);
    ASSERT_OK(it);
    EXPECT_TRUE((*it)->SeekGE("o"));
    EXPECT_EQ(State(it->get()), "o:R[n-q)1=r!");
    EXPECT_OK((*it)->Close());
    // Without range keys anywhere the same options read the points alone.
    IterOptions bounded = PointsAndRanges();
    bounded.upper_bound = "m";
    EXPECT_EQ(RangeWalkOf(db->NewIter(&bounded)), "a:P=a b:P=b c:P=c . | c:P=c b:P=b a:P=a . ");
    EXPECT_OK(db->Close());
  }
}

// A block property of the smallest suffix among a block's points, and a masking filter that
// excludes a block whose smallest suffix sorts after the mask's: every point in it is masked.
class MinSuffixCollector final : public sstable::BlockPropertyCollector {
 public:
  Error AddCollectedWithSuffixReplacement(std::string_view, std::string_view,
                                          std::string_view) override {
    return platform::errors::New("unsupported");
  }
  Error AddPointKey(const base::InternalKey& key, std::string_view) override {
    std::string_view suffix = key.user_key.substr(std::min<size_t>(1, key.user_key.size()));
    if (suffix.empty()) suffix = std::string_view("\0", 1);  // never masked
    if (!block_ || suffix < *block_) block_ = std::string(suffix);
    return Error();
  }
  void AddPrevDataBlockToIndexBlock() override {
    if (prev_ && (!index_ || *prev_ < *index_)) index_ = prev_;
  }
  Error AddRangeKeys(const keyspan::Span&) override { return Error(); }
  Result<std::string_view> FinishDataBlock(std::string* buf) override {
    prev_ = block_;
    if (block_ && (!table_ || *block_ < *table_)) table_ = block_;
    return Put(buf, std::exchange(block_, std::nullopt));
  }
  Result<std::string_view> FinishIndexBlock(std::string* buf) override {
    return Put(buf, std::exchange(index_, std::nullopt));
  }
  Result<std::string_view> FinishTable(std::string* buf) override { return Put(buf, table_); }
  std::string Name() const override { return "min-suffix"; }
  bool SupportsSuffixReplacement() const override { return false; }

 private:
  static std::string_view Put(std::string* buf, const std::optional<std::string>& v) {
    size_t at = buf->size();
    if (v) buf->append(*v);
    return std::string_view(*buf).substr(at);
  }
  std::optional<std::string> block_, index_, prev_, table_;
};

class MinSuffixMask final : public BlockPropertyFilterMask {
 public:
  Error SetSuffix(std::string_view suffix) override {
    suffix_ = suffix;
    return Error();
  }
  std::string Name() override { return "min-suffix"; }
  Result<bool> Intersects(std::string_view prop) override {
    bool keep = prop.empty() || prop <= suffix_;
    excluded += keep ? 0 : 1;
    return keep;
  }
  Result<bool> SyntheticSuffixIntersects(std::string_view prop, std::string_view) override {
    return Intersects(prop);
  }
  int excluded = 0;

 private:
  std::string suffix_;
};

TEST(StoreRangeKeys, MaskingSkipsTableBlocksTheMaskHidesWhole) {
  auto fs = vfs::vfstest::MemFS::New();
  Options opts = MemOptions(fs);
  opts.comparer = std::shared_ptr<const base::Comparer>(tabletest::PrefixComparer(),
                                                        [](const base::Comparer*) {});
  opts.block_property_collectors.push_back([] { return std::make_unique<MinSuffixCollector>(); });
  for (LevelOptions& l : opts.levels) l.block_size = 1;  // one point per block
  DB* db = MustOpen(opts);
  WriteOptions w = NoSync();
  std::string all;
  for (char s = '1'; s <= '9'; s++) {
    std::string k = std::string("b") + s;
    ASSERT_OK(db->Set(k, k, &w));
  }
  ASSERT_OK(db->Set("c", "c", &w));
  ASSERT_OK(Impl(db)->Flush());
  // A range key of suffix 5 masks the points of suffixes after 5.
  ASSERT_OK(db->RangeKeySet("a", "d", "5", "r", &w));
  ASSERT_OK(Impl(db)->Flush());

  for (bool with_filter : {false, true}) {
    SCOPED_TRACE(with_filter);
    MinSuffixMask mask;
    IterOptions o = PointsAndRanges();
    o.range_key_masking.suffix = "2";
    if (with_filter) o.range_key_masking.filter = [&mask] { return &mask; };
    auto it = db->NewIter(&o);
    ASSERT_OK(it);
    std::string got;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) got += std::string((*it)->Key()) + " ";
    EXPECT_OK((*it)->Error());
    EXPECT_EQ(got, "a b1 b2 b3 b4 b5 c ");
    EXPECT_OK((*it)->Close());
    if (with_filter) {
      EXPECT_GT(mask.excluded, 0);  // the tables skipped blocks of b6 to b9
    }
  }
  EXPECT_OK(db->Close());
}

// --- Eventually-file-only snapshots ---

size_t OpenSnapshots(DB* db) {
  std::lock_guard g(Impl(db)->mu.mutex);
  return Impl(db)->SnapshotSeqNumsLocked().size();
}

TEST(StoreEventuallyFileOnlySnapshots, TurnFileOnlyOnceTheirMemtablesAreFlushed) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("a", "1", &w));
  ASSERT_OK(db->Set("x", "1", &w));
  std::vector<base::KeyRange> ranges = {{"a", "b"}, {"b", "c"}};  // touching is in order
  std::unique_ptr<EventuallyFileOnlySnapshot> s = db->NewEventuallyFileOnlySnapshot(ranges);
  EXPECT_EQ(OpenSnapshots(db), 1u);  // the memtable holds a protected key: pending
  ASSERT_OK(db->Set("a", "2", &w));
  EXPECT_EQ(GetText(s.get(), "a"), "1");

  // No delay: the mutable memtable is rotated and flushed, and the snapshot lets go of it.
  platform::sync::Context ctx = platform::sync::Context::Background();
  ASSERT_OK(s->WaitForFileOnlySnapshot(&ctx, std::chrono::nanoseconds(0)));
  EXPECT_EQ(OpenSnapshots(db), 0u);
  ASSERT_OK(db->Set("a", "3", &w));
  ASSERT_OK(Impl(db)->Flush());
  EXPECT_EQ(GetText(s.get(), "a"), "1");
  EXPECT_EQ(GetText(s.get(), "b"), "<none>");
  auto it = s->NewIter(nullptr);
  EXPECT_EQ(Scan(it->get()), "a=1 x=1 ");
  EXPECT_OK((*it)->Close());
  EXPECT_OK(s->WaitForFileOnlySnapshot(&ctx, std::chrono::nanoseconds(0)));
  EXPECT_OK(s->Close());
  EXPECT_THROW((void)s->NewIter(nullptr), platform::Panic);
  EXPECT_THROW((void)s->Close(), platform::Panic);

  // Ranges no memtable holds: file-only at once.
  std::vector<base::KeyRange> empty = {{"m", "n"}};
  std::unique_ptr<EventuallyFileOnlySnapshot> f = db->NewEventuallyFileOnlySnapshot(empty);
  EXPECT_EQ(OpenSnapshots(db), 0u);
  EXPECT_OK(f->WaitForFileOnlySnapshot(nullptr, std::chrono::nanoseconds(0)));
  EXPECT_OK(f->Close());

  std::vector<base::KeyRange> overlapping = {{"a", "c"}, {"b", "d"}};
  EXPECT_THROW((void)db->NewEventuallyFileOnlySnapshot(overlapping), platform::Panic);
  EXPECT_OK(db->Close());
}

TEST(StoreEventuallyFileOnlySnapshots, AWaitEndsOnADelayedFlushOrADoneContext) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  WriteOptions w = NoSync();
  ASSERT_OK(db->Set("a", "1", &w));
  std::vector<base::KeyRange> ranges = {{"a", "b"}};
  std::unique_ptr<EventuallyFileOnlySnapshot> s = db->NewEventuallyFileOnlySnapshot(ranges);
  platform::sync::Context ctx =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  ctx.Cancel();
  EXPECT_EQ(s->WaitForFileOnlySnapshot(&ctx, std::chrono::nanoseconds(0)).Message(),
            ctx.Err().Message());
  EXPECT_EQ(OpenSnapshots(db), 1u);
  // A positive delay asks for a delayed flush of the memtable, which the wait sees through.
  ASSERT_OK(s->WaitForFileOnlySnapshot(nullptr, std::chrono::milliseconds(1)));
  EXPECT_EQ(OpenSnapshots(db), 0u);
  EXPECT_EQ(GetText(s.get(), "a"), "1");
  EXPECT_OK(s->Close());
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace varnel
