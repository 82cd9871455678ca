/*
 * Runs CompactAndWrite over an in-memory store and checks the tables, events and errors that come
 * out. Job supplies the store directory, file numbers from 10, a cancel flag and an event log; its
 * Env and Inputs build the two arguments of a run. The tests cover a flush whose tables are read
 * back through the file cache, jobs that stop early, and file-system faults at each stage. The
 * early-stop and fault tests check that tables already created are reported in the result.
 */
#include "varnel/compaction_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/compaction_edit.h"
#include "varnel/file_cache.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using tabletest::ListIter;
using tabletest::SpanList;
using tabletest::TableDir;

// Stands in for the scheduler's grant: it keeps the latest statistics and ignores the other calls.
class NoGrant final : public base::CompactionGrantHandle {
 public:
  void MeasureCPU(uint8_t) override {}
  void CumulativeStats(const base::CompactionGrantHandleStats& s) override { last = s; }
  void Done() override {}
  void Started() override {}
  base::CompactionGrantHandleStats last;
};

// The environment and inputs point into this object (cancel, events, grant, empty), so it must
// stay in place and outlive the run.
struct Job {
  TableDir dir;
  NoGrant grant;
  uint64_t next_num = 10;
  std::atomic<bool> cancel{false};
  std::vector<std::string> events;
  // An empty L1 serves as grandparents, so overlap with a deeper level cannot cut a table; the
  // destructor must release it.
  manifest::LevelMetadata empty =
      manifest::LevelMetadata::Make(base::DefaultComparer()->Compare, 1, {});

  CompactionWriteEnv Env(bool flush) {
    CompactionWriteEnv env;
    env.job_id = 7;
    env.is_flush = flush;
    env.comparer = base::DefaultComparer();
    env.provider = dir.provider.get();
    env.next_file_num = [this] { return base::DiskFileNum(next_num++); };
    env.writer_opts.comparer = base::DefaultComparer();
    env.writer_opts.table_format = sstable::TableFormat::kVarnelV7;
    // Called after the comparer and table format are set, so that defaults fill in just the rest.
    env.writer_opts = env.writer_opts.EnsureDefaults();
    env.cancel = &cancel;
    env.table_created = [this](JobID job, const std::string& reason, const std::string&,
                               base::DiskFileNum num) {
      events.push_back("created " + std::to_string(job) + " " + reason + " " +
                       std::to_string(uint64_t(num)));
    };
    env.possible_api_misuse = [this](const PossibleAPIMisuseInfo& i) {
      events.push_back("misuse " + std::to_string(int(i.kind)) + " " + i.user_key);
    };
    return env;
  }
  CompactionWriteInputs Inputs(const std::vector<std::string>& points, const SpanList* dels,
                               std::vector<std::string> l0_limits = {}) {
    CompactionWriteInputs in;
    in.points = std::make_unique<ListIter>(points);
    if (dels != nullptr) in.range_dels = dels->NewIter();
    in.runner.bounds = base::UserKeyBoundsInclusive("a", "z");
    in.runner.l0_limits = std::move(l0_limits);
    in.runner.grandparents = empty.Slice();
    // Overlap and size limits are both out of reach, which leaves L0 limits and span-policy ends
    // as the places where tables are cut.
    in.runner.max_overlap_bytes = UINT64_MAX;
    in.runner.target_file_size = UINT64_MAX;
    in.runner.grant_handle = &grant;
    return in;
  }
  ~Job() { empty.Release(manifest::IgnoreObsoleteFiles()); }
};

std::vector<std::string> Keys(base::InternalIterator* it) {
  std::vector<std::string> out;
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
    // Taken as text at once, because Next may reuse the entry that kv points to.
    out.push_back(kv->k.String());
  }
  return out;
}

// The L0 limit m splits the output in two and also cuts the deletion c-p #4 there. d#3 is older
// than the deletion and goes, n#8 is newer and stays, and q lies past p. The single delete b#6
// meets an older DEL of the same key, which is reported as misuse, and comes out as an ordinary
// DEL.
TEST(CompactAndWrite, FlushCutsAtL0LimitsAndTablesReadBack) {
  Job job;
  SpanList dels({"c-p:{(#4,RANGEDEL)}"});
  compact::NeverSeparateValues vs;
  compact::Result r = CompactAndWrite(
      job.Env(true),
      job.Inputs({"a.SET.5:1", "b.SINGLEDEL.6", "b.DEL.4", "d.SET.3:2", "n.SET.8:3", "q.SET.2:4"},
                 &dels, {"m"}),
      &vs);
  ASSERT_OK(r.err);
  ASSERT_EQ(r.tables.size(), 2u);
  // The misuse event falls between the two creations because b is processed while table 10 is
  // being written.
  EXPECT_EQ(job.events, (std::vector<std::string>{"created 7 flushing 10", "misuse 0 b",
                                                  "created 7 flushing 11"}));

  CompactionEditParams p;
  p.comparer = base::DefaultComparer();
  // Level -1 stands for the memtables as the flush's source, with L0 as its output.
  p.inputs = {CompactionLevel{-1, {}, {}}, CompactionLevel{0, {}, {}}};
  p.is_flush = true;
  auto ve = MakeCompactionVersionEdit(p, r);
  ASSERT_OK(ve);
  ASSERT_EQ(ve->new_tables.size(), 2u);
  // The first table ends in its piece of the deletion, and #inf marks m as excluded; the second
  // table starts with the remaining piece at m, so the two do not overlap.
  EXPECT_EQ(ve->new_tables[0].meta->String(), "000010:[a#5,SET-m#inf,RANGEDEL]");
  EXPECT_EQ(ve->new_tables[1].meta->String(), "000011:[m#4,RANGEDEL-q#2,SET]");

  // The tables hold what a reader of the store must see: the deletion kept, d gone under it.
  FileCache* fc = FileCache::New(1, 10);
  FileCacheHandle* h =
      fc->NewHandle(nullptr, job.dir.provider.get(), nullptr, sstable::ReaderOptions{},
                    [](const CorruptObject&, const Error& e) { return e; });
  std::vector<std::string> got;
  for (const auto& e : ve->new_tables) {
    // Asks for point keys only, without range deletions, so d must be missing from the table
    // itself.
    auto s = h->NewIters(nullptr, *e.meta, nullptr, InternalIterOpts{}, kIterPointKeys);
    ASSERT_OK(s);
    for (auto& k : Keys(s->point.get())) got.push_back(k);
    ASSERT_OK(s->point->Close());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a#5,SET", "b#6,DEL", "n#8,SET", "q#2,SET"}));
  ASSERT_OK(h->Close());
  fc->Unref();
}

TEST(CompactAndWrite, CancelledAndFailedJobsKeepWhatTheyWrote) {
  Job job;
  // Set before the run, so the check ahead of the first table stops the job with nothing created.
  job.cancel = true;
  compact::NeverSeparateValues vs;
  compact::Result r = CompactAndWrite(job.Env(false), job.Inputs({"a.SET.5:1"}, nullptr), &vs);
  EXPECT_TRUE(platform::errors::Is(r.err, ErrCancelledCompaction()));
  EXPECT_TRUE(r.tables.empty());

  // A span policy that fails after the first table: the table written stays in the result.
  Job j2;
  CompactionWriteEnv env = j2.Env(false);
  int calls = 0;
  env.span_policy = [&](std::string_view) -> Result<SpanPolicyResult> {
    // The first policy ends at "m", so a goes into table 10. The next table would start with n,
    // past that end, which asks for a policy again and gets the error.
    if (calls++ == 0) return SpanPolicyResult{{}, "m"};
    return platform::Unexpected(platform::errors::New("no policy"));
  };
  r = CompactAndWrite(env, j2.Inputs({"a.SET.5:1", "n.SET.5:1"}, nullptr), &vs);
  EXPECT_EQ(r.err.Message(), "no policy");
  ASSERT_EQ(r.tables.size(), 1u);
  EXPECT_EQ(uint64_t(r.tables[0].obj_meta.disk_file_num), 10u);
}

TEST(CompactAndWrite, InjectedFaultsFailTheJob) {
  using vfs::vfstest::Effect;
  using vfs::vfstest::Op;
  // One row per stage that can fail: creating, writing, syncing and closing a table file, then
  // syncing the directory. The last uses "*" because its target is no .sst file.
  struct {
    Op op;
    Effect effect;
    const char* path;
  } cases[] = {
      {Op::kCreate, Effect::kEIO, "db/*.sst"},   {Op::kWrite, Effect::kEIO, "db/*.sst"},
      {Op::kWrite, Effect::kENOSPC, "db/*.sst"}, {Op::kWrite, Effect::kShortWrite, "db/*.sst"},
      {Op::kSyncData, Effect::kEIO, "db/*.sst"}, {Op::kSyncData, Effect::kENOSPC, "db/*.sst"},
      {Op::kClose, Effect::kEIO, "db/*.sst"},    {Op::kDirSync, Effect::kEIO, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vfs::vfstest::OpName(c.op)) + " " + std::to_string(int(c.effect)));
    Job job;
    // Several tables, so that a fault may hit any of them.
    std::vector<std::string> points;
    // Keys a to h with limits c and f make three tables: a-b, c-e and f-h.
    for (char k = 'a'; k <= 'h'; k++) points.push_back(std::string(1, k) + ".SET.5:v");
    auto in = job.Inputs(points, nullptr, {"c", "f"});
    // Armed after the Job is built, so the fault hits the run and not the setup of the directory.
    job.dir.fs->Inject({c.op, c.effect, c.path, 1, true});
    compact::NeverSeparateValues vs;
    compact::Result r = CompactAndWrite(job.Env(true), std::move(in), &vs);
    // Cleared before the results are examined, so that a leftover fault cannot disturb the checks
    // or the teardown.
    job.dir.fs->ClearAll();
    ASSERT_TRUE(r.err);
    // The errno must survive wrapping on its way up; a short write, too, has to surface as EIO or
    // ENOSPC.
    const int e = platform::errors::Errno(r.err);
    EXPECT_TRUE(e == EIO || e == ENOSPC) << r.err.Message();
    // Whatever was created is in the result, for the caller to give up.
    for (const auto& o : job.dir.provider->List()) {
      // Looks up each object the provider still knows among the result's tables by file number;
      // one that is missing there would stay behind, since the caller would not know to remove it.
      bool listed = false;
      for (const auto& t : r.tables) listed = listed || t.obj_meta.disk_file_num == o.disk_file_num;
      EXPECT_TRUE(listed) << uint64_t(o.disk_file_num);
    }
  }
}

}  // namespace
}  // namespace varnel
