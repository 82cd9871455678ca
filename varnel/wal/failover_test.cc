/*
 * Exercises log failover in layers: the writer that carries one log across several segments, the
 * monitor that decides when to change directory, the prober's statistics, and a whole manager. The
 * writer tests inject stalls and errors into a test file system, and a hook on its calls tells
 * them when the first segment's sync is requested. Commits are awaited on separate threads, so a
 * test can see one still pending, and the log reported at close is replayed to check which records
 * survived. The monitor tests use a fake writer and a manual clock instead, and run the loop one
 * iteration at a time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/wal/failover_manager.h"
#include "varnel/wal/failover_writer.h"
#include "varnel/wal/replay_test_util.h"

namespace varnel::wal {
namespace {

namespace errors = platform::errors;
using platform::sync::WaitGroup;
using namespace std::chrono_literals;
using vfs::vfstest::Effect;
using vfs::vfstest::Op;
using vfs::vfstest::RuleID;

// Every test's directories live on the crash-and-fault test file system.
std::shared_ptr<vfs::vfstest::MemFS> NewFS(std::initializer_list<const char*> dirs) {
  auto fs = vfs::vfstest::MemFS::New();
  for (const char* d : dirs) EXPECT_OK(fs->MkdirAll(d, 0700));
  return fs;
}

// Builds a record with a 12-byte header, the sequence number in bytes 0 to 7 and a count of 1 in
// bytes 8 to 11, both in the machine's byte order, then the payload. Batch(1, "a") is thus 13
// bytes long.
std::string Batch(uint64_t seq, std::string_view payload) {
  std::string b(12, '\0');
  uint32_t count = 1;
  std::memcpy(b.data(), &seq, 8);
  std::memcpy(b.data() + 8, &count, 4);
  return b + std::string(payload);
}
// The span borrows the string's storage, so a temporary passed here lives only until the end of
// the full expression that makes the call.
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The returned handle shares ownership of both the file system and the opened directory, so copies
// of it keep the two alive.
DirAndFileHandle Handle(const std::shared_ptr<vfs::FS>& fs, const std::string& path) {
  auto f = fs->OpenDir(path);
  EXPECT_OK(f);
  return DirAndFileHandle{Dir{fs, path}, std::shared_ptr<vfs::File>(std::move(*f))};
}

// Keeps only the number of observations, not their values. The count is atomic because
// observations may come from a thread other than the test's.
class CountingHistogram : public record::LatencyHistogram {
 public:
  void Observe(double) override { n++; }
  std::atomic<int> n{0};
};

// Segment files, created in the directory given. Faults come from the file system's rules.
LogCreator Creator() {
  // The name index selects the file: for log 7, index 0 gives 000007.log and index 1 gives
  // 000007-001.log, the names the fault rules match. The recorder argument is ignored, so this
  // creator reports no latency or error of its own.
  return [](const DirAndFileHandle& d, NumWAL num, LogNameIndex i, LatencyAndErrorRecorder*,
            int) -> Result<std::pair<std::unique_ptr<vfs::File>, uint64_t>> {
    auto f = d.dir.fs->Create(d.dir.fs->PathJoin({d.dir.dirname, MakeLogFilename(num, i)}),
                              "varnel-wal");
    if (!f) return platform::Unexpected(f.error());
    return std::pair<std::unique_ptr<vfs::File>, uint64_t>(std::move(*f), 0);
  };
}

// One pending commit. The writer is given pointers to wg and err, so the object must keep its
// address until the commit finishes. Join must come before destruction, because destroying a
// joinable std::thread terminates the process.
struct Committer {
  WaitGroup wg;
  Error err;
  std::atomic<bool> done{false};
  std::thread waiter;
  void Commit(Writer& w, const std::string& rec) {
    // The count goes up before the record is handed over, because the commit may complete before
    // WriteRecord returns.
    wg.Add(1);
    ASSERT_OK(w.WriteRecord(Bytes(rec), SyncOptions{&wg, &err}, nullptr));
    // Waiting on another thread lets the test poll done without blocking. err is to be read after
    // Join, which orders the read after the end of the wait.
    waiter = std::thread([this] {
      wg.Wait();
      done = true;
    });
  }
  void Join() {
    // If WriteRecord failed, Commit returned without starting the thread, and there is nothing to
    // join.
    if (waiter.joinable()) waiter.join();
  }
};

class FailoverWriterTest : public ::testing::Test {
 protected:
  // The writer keeps pointers into the fixture and a callback that captures it. Tests hold the
  // writer in a local variable, so it is destroyed before the fixture's members.
  std::unique_ptr<FailoverWriter> Make(const DirAndFileHandle& first) {
    FailoverWriterOpts o;
    o.wn = NumWAL{7};
    o.time_source = TimeSource::Real();
    o.log_creator = Creator();
    o.stopper = &stopper;
    o.failover_write_and_sync_latency = &latency;
    o.write_wal_sync_offsets = [] { return true; };
    // Fills closed_log, which is therefore meaningful only after the writer has closed.
    o.writer_closed = [this](LogicalLogWithSizesEtc log) { closed_log = std::move(log); };
    return std::make_unique<FailoverWriter>(std::move(o), first);
  }
  // Drops the sizes and other details of the closed log and replays its bare segments. The error
  // that ended the reading goes to end, and tests expect EOF there for a log read through to its
  // end.
  std::vector<std::string> Replay(const LogicalLogWithSizesEtc& l, Error* end) {
    LogicalLog log{l.num, {}};
    for (const auto& s : l.segments) log.segments.push_back(s.segment);
    return ReplayRecords(log, end);
  }

  // Blocks until the file system is asked to sync the data of the primary's first segment:
  // the segment exists and its writer is syncing.
  void WaitForFirstSegmentSync() {
    std::unique_lock l(hook_mu);
    // The count is never reset, so a sync requested before this wait began also satisfies it.
    hook_cv.wait(l, [&] { return first_segment_syncs > 0; });
  }
  // The hook uses hook_mu and hook_cv, which are destroyed before fs because they are declared
  // after it. Removing the hook here keeps the file system from calling into destroyed members.
  void TearDown() override { fs->BeforeEachCall(nullptr); }

  std::shared_ptr<vfs::vfstest::MemFS> fs = NewFS({"primary", "secondary"});
  DirAndFileHandle primary = Handle(fs, "primary");
  DirAndFileHandle secondary = Handle(fs, "secondary");
  platform::sync::Stopper stopper;
  CountingHistogram latency;
  LogicalLogWithSizesEtc closed_log;
  std::mutex hook_mu;
  std::condition_variable hook_cv;
  int first_segment_syncs = 0;
  void SetUp() override {
    // The hook counts requests, not results: when the waiter wakes, the sync may still be running
    // and its error not yet recorded.
    fs->BeforeEachCall([this](Op op, const std::string& path) {
      if (op != Op::kSyncData || path != "primary/000007.log") return;
      {
        std::lock_guard l(hook_mu);
        first_segment_syncs++;
      }
      hook_cv.notify_all();
    });
  }
};

TEST_F(FailoverWriterTest, RecordsBeforeTheFirstSegmentAreWrittenWhenItExists) {
  // Stalling the creation keeps the log without a segment, so the records below have to be queued.
  RuleID gate = fs->Inject({.op = Op::kCreate, .effect = Effect::kStall});
  auto w = Make(primary);
  std::vector<std::string> recs = {Batch(1, "a"), Batch(2, "bb"), Batch(3, "ccc")};
  int64_t want = 0;
  std::vector<std::unique_ptr<Committer>> cs;
  for (const auto& r : recs) {
    // Held by pointer so that growth of the vector doesn't move a committer whose address the
    // writer holds.
    cs.push_back(std::make_unique<Committer>());
    cs.back()->Commit(*w, r);
    want += static_cast<int64_t>(r.size());
  }
  // No segment exists yet, so nothing can have been synced.
  EXPECT_FALSE(cs[0]->done);
  fs->Clear(gate);  // the segment is made; the queued records and their syncs follow
  for (auto& c : cs) {
    c->Join();
    EXPECT_OK(c->err);
  }
  auto off = w->WriteRecord(Bytes(Batch(4, "d")), {}, nullptr);
  ASSERT_OK(off);
  // The first three records take 13 + 14 + 15 = 42 bytes, so the offset after the fourth must be
  // greater than 42.
  EXPECT_GT(*off, want);
  ASSERT_OK(w->Close());
  EXPECT_GE(latency.n.load(), 1);
  Error end;
  recs.push_back(Batch(4, "d"));
  EXPECT_EQ(Replay(closed_log, &end), recs);
  EXPECT_EQ(end, errors::EOF_());
  ASSERT_EQ(closed_log.segments.size(), 1u);
  EXPECT_TRUE(closed_log.segments[0].synchronously_closed);
}

TEST_F(FailoverWriterTest, SwitchRewritesRecordsWhoseSyncFailed) {
  // The rule is persistent, so a retry on the same segment can't rescue the commits; only the
  // switch can.
  fs->Inject({.op = Op::kSyncData, .path = "primary/000007.log", .persistent = true});
  auto w = Make(primary);
  Committer a, b;
  a.Commit(*w, Batch(1, "a"));
  b.Commit(*w, Batch(2, "b"));
  WaitForFirstSegmentSync();
  // The failed sync leaves them waiting; the recorder saw the error. It records it just after
  // the call returns, and nothing observable follows on that thread: poll for it.
  while (!w->OngoingLatencyOrErrorForCurDir().second) std::this_thread::yield();
  EXPECT_EQ(errors::Errno(w->OngoingLatencyOrErrorForCurDir().second), EIO);
  // A failed sync isn't reported to the committer while the record can still be written to another
  // directory.
  EXPECT_FALSE(a.done);
  // The queued records go to the new segment, and its successful sync completes both commits.
  ASSERT_OK(w->SwitchToNewDir(secondary));
  a.Join();
  b.Join();
  EXPECT_OK(a.err);
  EXPECT_OK(b.err);
  Committer c;
  c.Commit(*w, Batch(3, "c"));
  c.Join();
  EXPECT_OK(c.err);
  // The first segment's failed sync stays its own: its records were written again elsewhere.
  ASSERT_OK(w->Close());
  ASSERT_EQ(closed_log.segments.size(), 2u);
  EXPECT_FALSE(closed_log.segments[0].synchronously_closed);
  EXPECT_TRUE(closed_log.segments[1].synchronously_closed);
  Error end;
  // Records 1 and 2 may be present in both segments, yet replay must return each of them once.
  EXPECT_EQ(Replay(closed_log, &end),
            (std::vector<std::string>{Batch(1, "a"), Batch(2, "b"), Batch(3, "c")}));
  EXPECT_EQ(end, errors::EOF_());
}

TEST_F(FailoverWriterTest, CloseGivesQueuedCommittersTheLastSegmentsError) {
  fs->Inject({.op = Op::kSyncData, .path = "primary/000007.log", .persistent = true});
  fs->Inject({.op = Op::kCreate, .path = "*/000007-001.log"});
  auto w = Make(primary);
  Committer a;
  a.Commit(*w, Batch(1, "a"));
  WaitForFirstSegmentSync();                // the switch must come after the first segment was made
  ASSERT_OK(w->SwitchToNewDir(secondary));  // its creation fails
  auto r = w->Close();
  ASSERT_FALSE(r);
  // Both segments fail with an I/O error; the path in the message shows that Close reports the
  // last segment's.
  EXPECT_EQ(r.error().Message(), "open secondary/000007-001.log: Input/output error");
  a.Join();
  EXPECT_EQ(a.err.Message(), r.error().Message());
  // The failed segment leaves a gap in the log.
  ASSERT_EQ(closed_log.segments.size(), 1u);
  EXPECT_EQ(closed_log.segments[0].segment.log_name_index, 0u);
}

TEST_F(FailoverWriterTest, SwitchingLimit) {
  auto w = Make(primary);
  // Segment 0 exists from the start, so kMaxSegments - 1 switches fill the limit. Odd steps go to
  // the secondary and even ones back to the primary.
  for (int i = 1; i < FailoverWriter::kMaxSegments; i++) {
    ASSERT_OK(w->SwitchToNewDir(i % 2 ? secondary : primary));
  }
  EXPECT_EQ(w->SwitchToNewDir(primary).Message(), "exceeded switching limit");
  // The refused switch must leave the writer usable on its current segment.
  Committer a;
  a.Commit(*w, Batch(1, "a"));
  a.Join();
  EXPECT_OK(a.err);
  ASSERT_OK(w->Close());
  // Nine switches after segment 0 end at index 9; the refused one added no segment.
  EXPECT_EQ(closed_log.segments.back().segment.log_name_index, 9u);
}

// The manager stops its tasks before the engine closes the writer: closing must still finish.
TEST_F(FailoverWriterTest, ClosesAfterItsStopperStopped) {
  auto w = Make(primary);
  Committer a;
  a.Commit(*w, Batch(1, "a"));
  a.Join();
  ASSERT_OK(a.err);
  // The record is already synced, so only the closing work remains to be done without the
  // stopper's tasks.
  stopper.Stop();
  ASSERT_OK(w->Close());
  Error end;
  EXPECT_EQ(Replay(closed_log, &end), std::vector<std::string>{Batch(1, "a")});
}

// Shows the monitor whatever latency and error the test has set and records the directories it is
// sent to. A switch resets neither value, so they hold until the next Tick. The mutex is needed
// because the monitor calls from its own thread.
class FakeWriter final : public SwitchableWriter {
 public:
  std::pair<std::chrono::nanoseconds, Error> OngoingLatencyOrErrorForCurDir() override {
    std::lock_guard l(mu);
    return {latency, err};
  }
  Error SwitchToNewDir(const DirAndFileHandle& d) override {
    std::lock_guard l(mu);
    switches.push_back(d.dir.dirname);
    return Error();
  }
  std::mutex mu;
  std::chrono::nanoseconds latency{0};
  Error err;
  std::vector<std::string> switches;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FailoverMonitorOptions mo;
    mo.dirs[0] = primary;
    mo.dirs[1] = secondary;
    mo.failover.time_source = ts;
    mo.failover.monitor_iteration_for_testing = [this] { iterations.release(); };
    // Runs after the clock and hook are set, and fills in the remaining options, such as the 100
    // ms latency threshold.
    mo.failover.EnsureDefaults();
    mo.stopper = &stopper;
    monitor = std::make_unique<FailoverMonitor>(std::move(mo));
    monitor->NewWriter([this](const DirAndFileHandle&) { return &writer; });
  }
  // The loop uses the writer, the semaphore and the monitor itself, so it is stopped while they
  // still exist.
  void TearDown() override { stopper.Stop(); }
  // One monitor iteration, after the sampling interval or a longer wait, with the writer
  // showing this latency or error.
  void Tick(std::chrono::nanoseconds latency, Error err = Error(),
            std::chrono::nanoseconds wait = 100ms) {
    {
      std::lock_guard l(writer.mu);
      writer.latency = latency;
      writer.err = err;
    }
    // Time may advance only once the loop is asleep; otherwise the step could pass before its
    // sleep begins, and the acquire below would wait for an iteration that never comes.
    ts->WaitForSleepers(1);
    ts->Advance(wait);
    iterations.acquire();
  }
  size_t Switches() {
    std::lock_guard l(writer.mu);
    return writer.switches.size();
  }

  std::shared_ptr<vfs::vfstest::MemFS> fs = NewFS({"primary", "secondary"});
  DirAndFileHandle primary = Handle(fs, "primary");
  DirAndFileHandle secondary = Handle(fs, "secondary");
  std::shared_ptr<platform::sync::ManualTimeSource> ts =
      std::make_shared<platform::sync::ManualTimeSource>();
  platform::sync::Stopper stopper;
  FakeWriter writer;
  std::counting_semaphore<> iterations{0};
  std::unique_ptr<FailoverMonitor> monitor;
};

TEST_F(MonitorTest, SwitchesOnStallsAndErrors) {
  Tick(50ms);
  EXPECT_EQ(Switches(), 0u);
  EXPECT_FALSE(monitor->ElevateWriteStallThresholdForFailover());
  Tick(150ms);  // above the default 100 ms
  ASSERT_EQ(Switches(), 1u);
  EXPECT_EQ(writer.switches[0], secondary.dir.dirname);
  EXPECT_TRUE(monitor->ElevateWriteStallThresholdForFailover());
  Tick(200ms);  // second switch: back to the primary
  ASSERT_EQ(Switches(), 2u);
  // A third switch needs more than twice the latency at the second.
  Tick(350ms);
  // The second switch happened at 200 ms, so the bar is now 400 ms: 350 ms stays on the primary
  // and 450 ms moves.
  EXPECT_EQ(Switches(), 2u);
  Tick(450ms);
  EXPECT_EQ(Switches(), 3u);
  EXPECT_EQ(std::get<0>(monitor->Stats()), 3);
  // On the secondary, fewer than 15 probes count as unhealthy: no switch back.
  Tick(0ms);
  EXPECT_EQ(Switches(), 3u);
}

TEST_F(MonitorTest, MisconfiguredSecondaryStopsSwitching) {
  // Errors cause a switch even at zero latency, so the rule of doubled latency doesn't hold these
  // moves back.
  Tick(0ms, errors::New("primary failed"));    // to the secondary
  Tick(0ms, errors::New("secondary failed"));  // back
  Tick(0ms, errors::New("primary failed"));
  Tick(0ms, errors::New("secondary failed"));  // second error of the secondary
  ASSERT_EQ(Switches(), 4u);
  // Writing is on the primary again, but the threshold stays raised for a while after a move back.
  EXPECT_TRUE(monitor->ElevateWriteStallThresholdForFailover());  // just moved back
  // Disregarded: the secondary is taken to be misconfigured.
  const Error disregarded = errors::New("primary failed");
  // The 61 s wait outlasts that period, so the threshold is no longer raised, and neither this
  // error nor the 500 ms stall below adds a fifth switch.
  Tick(0ms, disregarded, 61s);
  EXPECT_FALSE(monitor->ElevateWriteStallThresholdForFailover());
  Tick(500ms);
  EXPECT_EQ(Switches(), 4u);
  EXPECT_EQ(disregarded.Message(), "primary failed");
}

TEST(DirProber, MeanMaxNeedsASpanWithinTheHistory) {
  platform::sync::Stopper stopper;
  DirProber p;
  auto fs = NewFS({"d"});
  // The prober is never enabled, so it makes no test writes and its history stays empty.
  p.Init(fs, "d/probe-file", 1s, &stopper, TimeSource::Real(), nullptr);
  // At one probe per second, 200 s would need 200 probes, more than the 128 kept; a span of 0 s
  // covers none. Both are caller errors and panic, whereas 15 s fits and counts the absent probes
  // as 24 h each.
  EXPECT_THROW(p.GetMeanMax(200s), platform::Panic);
  EXPECT_THROW(p.GetMeanMax(0s), platform::Panic);
  auto [mean, max] = p.GetMeanMax(15s);
  EXPECT_EQ(mean, DirProber::kFailedProbe);  // no probes yet
  EXPECT_EQ(max, DirProber::kFailedProbe);
  // Ends the probe loop before p, which it uses, is destroyed.
  stopper.Stop();
}

TEST(FailoverManager, LogsAcrossDirectoriesAndRecycling) {
  auto fs = NewFS({"primary", "secondary"});
  const std::string p = "primary";
  Options o;
  o.primary = Dir{fs, p};
  o.secondary = Dir{fs, "secondary"};
  o.max_num_recyclable_logs = 2;
  o.write_wal_sync_offsets = [] { return true; };
  CountingHistogram h;
  o.failover_write_and_sync_latency = &h;
  auto m = Init(o, {});
  ASSERT_OK(m);
  EXPECT_EQ((*m)->RecyclerForTesting(), nullptr);  // the failover manager
  // Initialisation leaves a file in the secondary that names the primary it belongs to.
  std::istringstream src(*fs->Contents("secondary/failover_source"));
  std::string line;
  std::getline(src, line);
  EXPECT_EQ(line, "primary: " + p);
  std::getline(src, line);
  EXPECT_TRUE(line.starts_with("process start: ")) << line;

  for (uint64_t n : {3, 4}) {
    auto w = (*m)->Create(NumWAL{n}, 1);
    ASSERT_OK(w);
    Committer c;
    c.Commit(**w, Batch(n, "x"));
    c.Join();
    ASSERT_OK(c.err);
    ASSERT_OK((*w)->Close());
  }
  Logs live = (*m)->List();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].String(), "000003: {(" + p + ",000)}");
  EXPECT_EQ((*m)->Stats().live_file_count, 2);

  // Log 3 is below the minimum of 4 and so obsolete, while log 4 is still needed.
  auto obsolete = (*m)->Obsolete(NumWAL{4}, false);
  ASSERT_OK(obsolete);
  EXPECT_TRUE(obsolete->empty());  // log 3 is kept for reuse
  auto w = (*m)->Create(NumWAL{5}, 1);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Close());  // the segment is made in the background; closing waits for it
  // Log 5 took over the file of log 3, so the old name is gone.
  EXPECT_FALSE(fs->Stat("primary/000003.log"));
  EXPECT_OK(fs->Stat("primary/000005.log"));
  // With recycling refused, logs 4 and 5, both below 6, are handed back for deletion; log 3 no
  // longer counts because its file was reused.
  auto all = (*m)->Obsolete(NumWAL{6}, true);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 2u);
  ASSERT_OK((*m)->Close());
}

}  // namespace
}  // namespace varnel::wal
