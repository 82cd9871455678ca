/*
 * Runs both input builders against real memtables and tables and compares the merged output with
 * exact strings. The flush test reads the iterators directly; the table test sends them through
 * CompactAndWrite and MakeCompactionVersionEdit, then reads the written table back. Iterators are
 * closed or consumed before their CompactionInputs goes, and the inputs go before the file cache
 * they read through.
 */
#include "varnel/compaction_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/batch.h"
#include "varnel/compaction_edit.h"
#include "varnel/compaction_write.h"
#include "varnel/mem_table.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::TableDir;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Grant handle for a compaction that runs without a scheduler: every call does nothing.
class NoGrant final : public base::CompactionGrantHandle {
 public:
  void MeasureCPU(uint8_t) override {}
  void CumulativeStats(const base::CompactionGrantHandleStats&) override {}
  void Done() override {}
  void Started() override {}
};

// Drains the points, then the range deletions, as text. range_dels may be null; range keys are not
// printed.
std::string Describe(CompactionInputs& in) {
  std::string out;
  for (base::InternalKV* kv = in.points->First(); kv != nullptr; kv = in.points->Next()) {
    out += kv->k.String() + " ";
  }
  if (in.range_dels) {
    for (auto s = in.range_dels->First(); s && *s != nullptr; s = in.range_dels->Next()) {
      out += (*s)->String() + " ";
    }
  }
  return out;
}

TEST(CompactionInputs, FlushOfMemtables) {
  std::vector<std::shared_ptr<FlushableEntry>> entries;
  for (int i = 0; i < 2; i++) {
    MemTableOptions o;
    o.comparer = base::DefaultComparer();
    o.size = 1 << 20;
    auto m = std::make_shared<MemTable>(o);
    Batch b;
    ASSERT_OK(b.Set(i == 0 ? "a" : "b", "v"));
    if (i == 1) {
      ASSERT_OK(b.DeleteRange("c", "e"));
    }
    ASSERT_OK(m->Prepare(&b));
    // The second batch starts at 20, so b gets 20 and the range deletion, its second record, gets
    // 21.
    b.SetSeqNum(base::SeqNum(10 + 10 * i));
    ASSERT_OK(m->Apply(&b, base::SeqNum(10 + 10 * i)));
    m->WriterUnref();
    entries.push_back(NewFlushableEntry(m, base::DiskFileNum(1), 0));
  }
  auto in = NewFlushInputs(base::DefaultComparer(), nullptr, entries);
  ASSERT_OK(in);
  EXPECT_EQ(Describe(**in), "a#10,SET b#20,SET c-e:{(#21,RANGEDEL)} ");
  ASSERT_OK((*in)->points->Close());
  (*in)->range_dels->Close();
}

// L1 is merged into L2. a#9 hides a#2 and h#6 hides h#1; c.DEL.8 removes c#2 and the deletion of
// e-g at 7 covers f#2, after which both tombstones are elided. That leaves a=new and h=h, with
// sequence numbers zeroed.
TEST(CompactionInputs, TableCompactionWritesOneMergedRun) {
  TableDir d;
  auto* t1 = d.Write(1, {"a.SET.9:new", "c.DEL.8"}, {"e-g:{(#7,RANGEDEL)}"});
  auto* t2 = d.Write(2, {"h.SET.6:h"});
  auto* t3 = d.Write(3, {"a.SET.2:old", "c.SET.2:c", "f.SET.2:f", "h.SET.1:old"});
  manifest::LevelMetadata l1 = manifest::LevelMetadata::Make(Cmp(), 1, {d.tables[0], d.tables[1]});
  manifest::LevelMetadata l2 = manifest::LevelMetadata::Make(Cmp(), 2, {d.tables[2]});
  (void)t1, (void)t2, (void)t3;
  FileCache* fc = FileCache::New(1, 10);
  FileCacheHandle* h = fc->NewHandle(nullptr, d.provider.get(), nullptr, sstable::ReaderOptions{},
                                     [](const CorruptObject&, const Error& e) { return e; });
  std::vector<CompactionLevel> levels{CompactionLevel{1, l1.Slice(), {}},
                                      CompactionLevel{2, l2.Slice(), {}}};
  auto in = NewTableCompactionInputs(base::DefaultComparer(), nullptr, levels, h->NewItersFn(),
                                     InternalIterOpts{});
  ASSERT_OK(in);
  ASSERT_NE((*in)->range_dels, nullptr);
  EXPECT_EQ((*in)->range_keys, nullptr);

  // Into the last level: tombstones go, sequence numbers become zero.
  NoGrant grant;
  // An empty grandparent level and the unlimited sizes below give no reason to split the output,
  // hence the single new table expected later.
  manifest::LevelMetadata none = manifest::LevelMetadata::Make(Cmp(), 3, {});
  CompactionWriteEnv env;
  env.comparer = base::DefaultComparer();
  env.provider = d.provider.get();
  uint64_t next = 20;
  env.next_file_num = [&] { return base::DiskFileNum(next++); };
  env.writer_opts.comparer = base::DefaultComparer();
  env.writer_opts.table_format = sstable::TableFormat::kVarnelV7;
  env.writer_opts = env.writer_opts.EnsureDefaults();
  CompactionWriteInputs wi;
  // Moved out because CompactAndWrite takes over the iterators; the CompactionInputs itself stays
  // alive behind them.
  wi.points = std::move((*in)->points);
  wi.range_dels = std::move((*in)->range_dels);
  wi.del_elision = compact::TombstoneElision::ElideEverything();
  wi.range_key_elision = compact::TombstoneElision::ElideEverything();
  wi.runner.bounds = base::UserKeyBoundsInclusive("a", "h");
  wi.runner.grandparents = none.Slice();
  wi.runner.max_overlap_bytes = UINT64_MAX;
  wi.runner.target_file_size = UINT64_MAX;
  wi.runner.grant_handle = &grant;
  compact::NeverSeparateValues vs;
  compact::Result r = CompactAndWrite(env, std::move(wi), &vs);
  ASSERT_OK(r.err);
  // Frees the CompactionInputs, and with it the tables' span iterators, now that CompactAndWrite
  // is done with the merged iterators that rely on them.
  in->reset();

  CompactionEditParams p;
  p.comparer = base::DefaultComparer();
  p.inputs = levels;
  p.output_level = 2;
  auto ve = MakeCompactionVersionEdit(p, r);
  ASSERT_OK(ve);
  EXPECT_EQ(ve->deleted_tables.size(), 3u);
  ASSERT_EQ(ve->new_tables.size(), 1u);
  auto s = h->NewIters(nullptr, *ve->new_tables[0].meta, nullptr, InternalIterOpts{},
                       kIterPointKeys | kIterRangeDeletions);
  ASSERT_OK(s);
  std::string got;
  for (base::InternalKV* kv = s->point->First(); kv != nullptr; kv = s->point->Next()) {
    got += kv->k.String() + "=" + std::string(kv->InPlaceValue()) + " ";
  }
  EXPECT_EQ(got, "a#0,SET=new h#0,SET=h ");
  // The range deletion was elided, so the output table has none to iterate.
  EXPECT_EQ(s->range_deletion, nullptr);
  ASSERT_OK(s->CloseAll());

  // A table that cannot be opened fails the build, naming it.
  ASSERT_OK(d.fs->Remove(d.fs->PathJoin({d.dir, "000003.sst"})));
  // h has already opened table 3, so the build that is meant to fail goes through a new handle.
  FileCacheHandle* h2 = fc->NewHandle(nullptr, d.provider.get(), nullptr, sstable::ReaderOptions{},
                                      [](const CorruptObject&, const Error& e) { return e; });
  auto bad = NewTableCompactionInputs(base::DefaultComparer(), nullptr, levels, h2->NewItersFn(),
                                      InternalIterOpts{});
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the underlying error text that follows is left open.
  EXPECT_EQ(bad.error().Message().rfind("varnel: could not open table 000003: ", 0), 0u)
      << bad.error().Message();

  // Both handles are closed before the cache reference is dropped.
  ASSERT_OK(h2->Close());
  ASSERT_OK(h->Close());
  fc->Unref();
  none.Release(manifest::IgnoreObsoleteFiles());
  l1.Release(manifest::IgnoreObsoleteFiles());
  l2.Release(manifest::IgnoreObsoleteFiles());
}

}  // namespace
}  // namespace varnel
