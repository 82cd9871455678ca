#include "varnel/external_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/internal/base/error.h"
#include "varnel/options.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/writer.h"
#include "varnel/table_damage_test_util.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using tabletest::TableDir;

using Objects = std::vector<std::unique_ptr<objstorage::Readable>>;

// The reader of table num; its object joins objects, which must outlive the reader.
std::unique_ptr<sstable::Reader> OpenReader(TableDir& d, uint64_t num, Objects& objects) {
  auto r = d.provider->OpenForReading(nullptr, base::FileType::kTable, base::DiskFileNum{num},
                                      objstorage::OpenOptions{});
  EXPECT_TRUE(r.has_value());
  auto reader = sstable::Reader::Open(nullptr, r->get(), sstable::ReaderOptions{});
  EXPECT_TRUE(reader.has_value());
  objects.push_back(std::move(*r));
  return std::move(*reader);
}

std::string Scan(Iterator& it) {
  std::string out;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    out += std::string(it.Key()) + "=" + std::string(it.Value()) + " ";
  }
  return out;
}

TEST(ExternalIter, EarlierTablesWin) {
  TableDir d;
  d.Write(1, {"a.SET.0:first", "m.SET.0:first"}, {"c-f:{(#0,RANGEDEL)}"});
  d.Write(2, {"a.SET.0:second", "b.SET.0:second", "d.SET.0:second"});
  d.Write(3, {"e.SET.0:third", "z.SET.0:third"});
  Objects objects;
  std::vector<std::vector<std::unique_ptr<sstable::Reader>>> groups(2);
  groups[0].push_back(OpenReader(d, 1, objects));
  groups[1].push_back(OpenReader(d, 2, objects));
  groups[1].push_back(OpenReader(d, 3, objects));
  auto it = NewExternalIter(nullptr, nullptr, IterOptions{}, std::move(groups));
  ASSERT_OK(it);
  // The first table's deletion hides what the later tables hold in [c, f).
  EXPECT_EQ(Scan(**it), "a=first b=second m=first z=third ");
  ASSERT_TRUE((*it)->SeekLT("m"));
  EXPECT_EQ((*it)->Key(), "b");
  EXPECT_OK((*it)->Close());
}

TEST(ExternalIter, ManyGroupsAndBounds) {
  TableDir d;
  Objects objects;
  std::vector<std::vector<std::unique_ptr<sstable::Reader>>> groups;
  for (uint64_t n = 1; n <= 12; n++) {
    std::string k(1, char('a' + n));
    std::vector<std::string> pts = {k + ".SET.0:" + std::to_string(n),
                                    "kk.SET.0:" + std::to_string(n)};
    std::sort(pts.begin(), pts.end());
    d.Write(n, pts);
    groups.emplace_back();
    groups.back().push_back(OpenReader(d, n, objects));
  }
  IterOptions o;
  o.lower_bound = "c";
  o.upper_bound = "l";
  auto it = NewExternalIter(nullptr, nullptr, o, std::move(groups));
  ASSERT_OK(it);
  EXPECT_EQ(Scan(**it), "c=2 d=3 e=4 f=5 g=6 h=7 i=8 j=9 k=10 kk=1 ");

  // New options rebuild the iterators over the same readers; refused ones change nothing.
  IterOptions l6;
  l6.use_l6_filters = true;
  EXPECT_EQ((*it)->SetOptions(l6).Message(), "varnel: external iterator: UseL6Filters unsupported");
  auto refused = NewExternalIter(nullptr, nullptr, l6, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "varnel: external iterator: UseL6Filters unsupported");
  IterOptions narrow;
  narrow.lower_bound = "j";
  narrow.skip_point = [](std::string_view k) { return k == "k"; };
  ASSERT_OK((*it)->SetOptions(narrow));
  EXPECT_FALSE((*it)->Valid());
  EXPECT_EQ(Scan(**it), "j=9 kk=1 l=11 m=12 ");
  EXPECT_OK((*it)->Close());
}

// --- Damaged tables that pass every checksum ---

std::string K(int i) {
  char b[16];  // room for any int, which g++ checks at -O1
  snprintf(b, sizeof b, "k%04d", i);
  return b;
}

// Twenty keys, one per data block, under a single-level index of row blocks whose entries hold
// whole keys, uncompressed. The index entry of k0004's block is then renamed to k000<to> behind a
// valid checksum, so the index disagrees with the block it points at.
std::string MisindexedTable(char to) {
  sstable::WriterOptions o;
  o.comparer = base::DefaultComparer();
  o.table_format = sstable::TableFormat::kVarnelV4;
  o.block_size = 1;
  o.index_block_size = 1 << 20;
  o.compression = sstable::block::CompressionProfileByName("NoCompression");
  sstable::testutil::WritableState st;
  sstable::Writer w(std::make_unique<sstable::testutil::MemWritable>(&st), o);
  for (int i = 0; i < 20; i++) EXPECT_OK(w.Set(K(i), "v"));
  EXPECT_OK(w.Close());
  std::string t = st.data;
  int renamed = 0;
  tabletest::DamageAndReseal(&t, "index", [&](std::span<char> b) {
    const size_t at = std::string_view(b.data(), b.size()).find("k0004");
    if (at == std::string_view::npos) return;
    b[at + 4] = to;
    renamed++;
  });
  EXPECT_EQ(renamed, 1);
  return t;
}

// The newer table of the merges below: a range deletion of [k0004, k0006).
std::string DeletionTable() {
  sstable::WriterOptions o;
  o.comparer = base::DefaultComparer();
  o.table_format = sstable::TableFormat::kVarnelV4;
  sstable::testutil::WritableState st;
  sstable::Writer w(std::make_unique<sstable::testutil::MemWritable>(&st), o);
  EXPECT_OK(w.DeleteRange("k0004", "k0006"));
  EXPECT_OK(w.Close());
  return st.data;
}

std::unique_ptr<sstable::Reader> MemReader(const std::string& table, Objects& objects) {
  objects.push_back(std::make_unique<sstable::testutil::MemReadable>(table));
  auto r = sstable::Reader::Open(nullptr, objects.back().get(), sstable::ReaderOptions{});
  EXPECT_OK(r);
  return r ? std::move(*r) : nullptr;
}

// A table iterator that would answer a seek on the wrong side of its key reports corruption
// instead: with k0004's index entry lowered, the search for k0004 lands in k0005's block and
// steps back onto k0004 itself. Walks, which never consult the index entry, read every key.
TEST(DamagedTables, ASeekAnsweredOnTheWrongSideIsCorruption) {
  Objects objects;
  auto r = MemReader(MisindexedTable('2'), objects);
  ASSERT_NE(r, nullptr);
  auto it = r->NewIter({}, std::nullopt, std::nullopt);
  ASSERT_OK(it);
  int n = 0;
  for (base::InternalKV* kv = (*it)->First(); kv != nullptr; kv = (*it)->Next()) n++;
  EXPECT_EQ(n, 20);
  n = 0;
  for (base::InternalKV* kv = (*it)->Last(); kv != nullptr; kv = (*it)->Prev()) n++;
  EXPECT_EQ(n, 20);
  EXPECT_OK((*it)->Error());
  base::InternalKV* kv = (*it)->SeekLT("k0004", base::kSeekLTFlagsNone);
  EXPECT_EQ(kv, nullptr) << kv->k.user_key;
  EXPECT_TRUE(base::IsCorruptionError((*it)->Error()));
  EXPECT_EQ((*it)->Error().Message(), "varnel/table: 000000: SeekLT(\"k0004\") answered \"k0004\"");
  // The next seek starts afresh.
  kv = (*it)->SeekLT("k0002", base::kSeekLTFlagsNone);
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->k.user_key, "k0001");
  EXPECT_OK((*it)->Error());
  EXPECT_OK((*it)->Close());
  EXPECT_OK(r->Close());
}

// Backward over the deletion, the merge re-seeks the damaged table below k0004, which answers
// k0004 again: the read ends in corruption instead of going round for ever, through an
// external iterator and through a store that ingested both tables.
TEST(DamagedTables, ReseeksPastARangeDeletionEndInCorruption) {
  const std::string damaged = MisindexedTable('2');
  const std::string deletion = DeletionTable();
  const std::string forward =
      "k0000 k0001 k0002 k0003 k0006 k0007 k0008 k0009 k0010 k0011 "
      "k0012 k0013 k0014 k0015 k0016 k0017 k0018 k0019 ";
  auto check = [&](Iterator& it) {
    std::string keys;
    for (bool ok = it.First(); ok; ok = it.Next()) keys += std::string(it.Key()) + " ";
    EXPECT_EQ(keys, forward);
    EXPECT_OK(it.Error());
    int n = 0;
    for (bool ok = it.Last(); ok; ok = it.Prev()) n++;
    EXPECT_LT(n, 18);
    EXPECT_TRUE(base::IsCorruptionError(it.Error())) << it.Error().Message();
    EXPECT_FALSE(it.SeekLT("k0006"));
    EXPECT_TRUE(base::IsCorruptionError(it.Error())) << it.Error().Message();
  };
  {
    Objects objects;
    std::vector<std::vector<std::unique_ptr<sstable::Reader>>> groups(2);
    groups[0].push_back(MemReader(deletion, objects));
    groups[1].push_back(MemReader(damaged, objects));
    auto it = NewExternalIter(nullptr, nullptr, IterOptions{}, std::move(groups));
    ASSERT_OK(it);
    check(**it);
    (void)(*it)->Close();
  }
  auto fs = vfs::vfstest::MemFS::New();
  ASSERT_OK(fs->MkdirAll("ext", 0700));
  for (const auto& [name, bytes] :
       {std::pair{"ext/damaged.sst", &damaged}, std::pair{"ext/deletion.sst", &deletion}}) {
    auto f = fs->Create(name, vfs::DiskWriteCategory{"test"});
    ASSERT_OK(f);
    ASSERT_OK((*f)->Write(*bytes).err);
    ASSERT_OK((*f)->Sync());
    ASSERT_OK((*f)->Close());
  }
  Options o;
  o.fs = fs;
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.disable_automatic_compactions = true;
  o.format_major_version = FormatMajorVersion::kNewest;
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  ASSERT_OK((*db)->Ingest({"ext/damaged.sst"}));
  ASSERT_OK((*db)->Ingest({"ext/deletion.sst"}));
  auto it = (*db)->NewIter(nullptr);
  ASSERT_OK(it);
  check(**it);
  (void)(*it)->Close();
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace varnel
