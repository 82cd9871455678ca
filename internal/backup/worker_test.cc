#include "internal/backup/worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace spb = ::korvane::storage::v1;
using platform::sync::Context;

WorkerCommand Prog() { return WorkerCommand{KORVANE_WORKER_PROG, {}}; }
WorkerCommand Shell(std::string script) { return WorkerCommand{"/bin/sh", {"-c", script}}; }

// A checkpoint of a small store with `records` records.
std::string MakeCheckpoint(const platform::testutil::TempDir& tmp, int records) {
  // The store is closed before the path is returned; the worker opens only the checkpoint
  // directory, never this database.
  auto db = storage::DB::Open(tmp.Join("db"), {});
  EXPECT_OK(db);
  spb::StoredRecord r;
  r.set_version(3);
  storage::Batch b = (*db)->NewBatch();
  for (int i = 0; i < records; i++) {
    b.Set(keys::Record(1, 1, "r" + std::to_string(i)), *storage::Encode(r));
  }
  EXPECT_OK(b.Commit());
  std::string cp = tmp.Join("checkpoint");
  EXPECT_OK((*db)->Checkpoint(cp));
  EXPECT_OK((*db)->Close());
  return cp;
}

// The encrypted flag only picks the file name. The caller must also set the identity, or name and
// key disagree.
Job NewJob(const platform::testutil::TempDir& tmp, const std::string& cp, bool encrypted) {
  Job j;
  j.checkpoint = cp;
  j.name = Name(1'700'000'000, encrypted);
  j.partial = tmp.Join(j.name + ".partial");
  j.manifest.format = 1;
  j.manifest.created_at = 1'700'000'000;
  j.manifest.server_version = "0.1.0";
  j.manifest.instance_id = "inst";
  j.cpus = 0.25;
  return j;
}

TEST(WorkerJSON, RoundTripsAndReadsLoosely) {
  Job j;
  j.checkpoint = "/d/cp";
  j.partial = "/b/x.partial";
  j.name = "korvane-20231114T221320Z.tar.zst";
  j.manifest.format = 1;
  j.manifest.created_at = 1'700'000'000;
  j.manifest.server_version = "0.1.0";
  j.manifest.instance_id = "i";
  j.cpus = 0.5;
  auto back = ParseJob(JobJSON(j));
  ASSERT_OK(back);
  EXPECT_EQ(back->checkpoint, j.checkpoint);
  EXPECT_EQ(back->partial, j.partial);
  EXPECT_EQ(back->manifest, j.manifest);
  EXPECT_EQ(back->identity, "");
  EXPECT_EQ(back->cpus, 0.5);

  WorkerResult r;
  // Both extremes lie beyond 2^53, so a reader or writer that passed integers through a double
  // would change them.
  r.stats = {UINT64_MAX, 7};
  r.stage = "check";
  r.error = "x \"y\"";
  r.priority = "idle";
  r.cpu_limit = 1.5;
  r.cpu = 12;
  r.took = INT64_MAX;
  auto rb = ParseResult(ResultJSON(r));
  ASSERT_OK(rb);
  EXPECT_EQ(rb->stats, r.stats);
  EXPECT_EQ(rb->stage, r.stage);
  EXPECT_EQ(rb->error, r.error);
  EXPECT_EQ(rb->cpu_limit, 1.5);
  EXPECT_EQ(rb->took, INT64_MAX);

  // Three liberties in one text: member names in other cases, an unknown member, and a stray "x"
  // after the object's end.
  auto loose = ParseResult(R"({"STATS":{"entries":3,"RECORDS":1},"Stage":"verify","new":[1]} x)");
  ASSERT_OK(loose);
  EXPECT_EQ(loose->stats, (Stats{3, 1}));
  EXPECT_EQ(loose->stage, "verify");
}

TEST(WorkerJSON, ErrorsNeverQuoteTheJob) {
  const std::string secret =
      "AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
  // Three ways to fail with the key in the text: a member of the wrong type, an object that is cut
  // off, and an array in place of an object.
  for (std::string text : {"{\"identity\":\"" + secret + "\",\"cpus\":\"many\"}",
                           "{\"identity\":\"" + secret + "\"", "[\"" + secret + "\"]"}) {
    auto j = ParseJob(text);
    ASSERT_FALSE(j) << text;
    EXPECT_EQ(j.error().Message().find("AGE-SECRET"), std::string::npos) << j.error().Message();
  }
}

TEST(WorkerMain, OnlyExactlyOneMarksAWorker) {
  for (auto [value, want] : {std::pair{"1", true}, std::pair{"1 ", false}, std::pair{"true", false},
                             std::pair{"", false}}) {
    ::setenv(kWorkerEnv, value, 1);
    EXPECT_EQ(IsWorkerProcess(), want) << '"' << value << '"';
  }
  ::unsetenv(kWorkerEnv);
  EXPECT_FALSE(IsWorkerProcess());
}

TEST(WorkerMain, RefusesAJobThatIsNotJSON) {
  std::istringstream in("not json");
  std::ostringstream out, err;
  EXPECT_EQ(WorkerMain(in, out, err), 2);
  EXPECT_EQ(out.str(), "");
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(err.str().rfind("backup worker: ", 0), 0u) << err.str();
}

TEST(RunWorker, MakesAndChecksAnArchive) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    platform::testutil::TempDir tmp;
    std::string cp = MakeCheckpoint(tmp, 5);
    Job j = NewJob(tmp, cp, encrypted);
    std::optional<platform::age::X25519Identity> id;
    // The identity made here goes to the child as text in the job and is used again below to open
    // the archive; a plain archive is checked with a null identity.
    if (encrypted) {
      id = *platform::age::X25519Identity::Generate();
      j.identity = id->String();
    }
    auto run = RunWorker(Context::Background(), j, Prog());
    ASSERT_OK(run);
    EXPECT_EQ(run->result.error, "");
    EXPECT_EQ(run->result.stage, "");
    EXPECT_EQ(run->result.stats.records, 5u);
    // The test wrote five records, so a higher count shows that entries takes in more of the store
    // than records.
    EXPECT_GT(run->result.stats.entries, 5u);
    // Whether the lowest priority can be set depends on the system, so either answer passes.
    EXPECT_TRUE(run->result.priority == "idle" || run->result.priority == "normal");
    EXPECT_GT(run->cpu_nanos, 0);
    // Reads the archive again in this process, so the test does not rest on the child's own report
    // alone.
    auto m = CheckFile(j.partial, j.name, id ? &*id : nullptr, {});
    ASSERT_OK(m);
    EXPECT_EQ(m->records, 5u);
    EXPECT_EQ(m->instance_id, "inst");
    EXPECT_FALSE(m->files.empty());
  }
}

TEST(RunWorker, ReportsTheStageThatFailed) {
  platform::testutil::TempDir tmp;
  // Not a store: the verify pass refuses it.
  Job j = NewJob(tmp, tmp.Mkdir("empty"), false);
  // A failed stage is not an error of RunWorker: the child answered and exited 0, so the call
  // succeeds and the failure stands in result.stage and result.error.
  auto run = RunWorker(Context::Background(), j, Prog());
  ASSERT_OK(run);
  EXPECT_EQ(run->result.stage, "verify");
  EXPECT_NE(run->result.error, "");

  // A partial file that exists already: pack creates it exclusively.
  j = NewJob(tmp, MakeCheckpoint(tmp, 1), false);
  std::ofstream(j.partial) << "x";
  run = RunWorker(Context::Background(), j, Prog());
  ASSERT_OK(run);
  EXPECT_EQ(run->result.stage, "pack");
  // The verify pass had finished before pack failed, and its counts still reach the parent.
  EXPECT_EQ(run->result.stats.records, 1u);
}

TEST(RunWorker, AChildThatDoesNotAnswer) {
  struct Case {
    std::string script;
    std::string want;
  };
  // The cases fix the exact message. Standard-error text is trimmed, and when there is none the
  // separating space remains. Exit status 0 with half a JSON object counts as no answer. Some
  // scripts end without reading the job, which must not change the message.
  const std::vector<Case> cases = {
      {"echo '  partial output  ' >&2; exit 0",
       "the backup worker stopped: no answer partial output"},
      {"echo '{\"stats\":' ; exit 0", "the backup worker stopped: no answer "},
      {"cat >/dev/null; echo crashed >&2; exit 3",
       "the backup worker stopped: exit status 3 crashed"},
      {"kill -9 $$", "the backup worker stopped: signal: killed "},
  };
  platform::testutil::TempDir tmp;
  Job j = NewJob(tmp, tmp.Mkdir("cp"), false);
  for (const Case& c : cases) {
    auto run = RunWorker(Context::Background(), j, Shell(c.script));
    ASSERT_FALSE(run) << c.script;
    EXPECT_EQ(run.error().Message(), c.want);
  }
}

TEST(RunWorker, TheChildGetsNoSecrets) {
  ::setenv("KORVANE_S3_SECRET_ACCESS_KEY", "s3-secret", 1);
  ::setenv("KORVANE_TOKEN", "admin-token", 1);
  ::setenv(kWorkerEnv, "0", 1);
  platform::testutil::TempDir tmp;
  Job j = NewJob(tmp, tmp.Mkdir("cp"), false);
  // The script sends its environment to standard error and fails, because that text comes back to
  // the test inside the error message.
  auto run = RunWorker(Context::Background(), j, Shell("env | grep ^KORVANE_ | sort >&2; exit 1"));
  ::unsetenv("KORVANE_S3_SECRET_ACCESS_KEY");
  ::unsetenv("KORVANE_TOKEN");
  ::unsetenv(kWorkerEnv);
  ASSERT_FALSE(run);
  const std::string msg = run.error().Message();
  EXPECT_NE(msg.find("KORVANE_BACKUP_WORKER=1"), std::string::npos) << msg;
  // The parent's own marker value "0" must be replaced, not passed along beside the new one.
  EXPECT_EQ(msg.find("KORVANE_BACKUP_WORKER=0"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("s3-secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("admin-token"), std::string::npos) << msg;
}

TEST(RunWorker, AnEndedContextKillsTheChild) {
  platform::testutil::TempDir tmp;
  Job j = NewJob(tmp, tmp.Mkdir("cp"), false);
  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call, so RunWorker meets a context that has already ended; the deadline
  // below ends while the child runs.
  ctx.Cancel();
  // exec puts sleep in the shell's place, so the kill hits the sleeping process itself and leaves
  // no grandchild behind holding the pipes.
  auto run = RunWorker(ctx, j, Shell("exec sleep 600"));
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), errors::Canceled())) << run.error().Message();

  Context deadline = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  run = RunWorker(deadline, j, Shell("exec sleep 600"));
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), errors::DeadlineExceeded())) << run.error().Message();
}

// A pacer over clocks the test moves.
struct FakeClocks {
  int64_t now = 0, cpu = 0;
  std::vector<int64_t> sleeps;
  // The functions capture this, so the FakeClocks object must outlive the pacer and stay where it
  // is. sleep only records the request: the test has to advance now itself.
  Pacer::Clocks Clocks() {
    return {[this] { return now; }, [this] { return cpu; },
            [this](int64_t ns) { sleeps.push_back(ns); }};
  }
};

TEST(Pacer, HoldsTheShare) {
  FakeClocks c;
  // A share of 0 turns pacing off, so even a full second of CPU time brings no sleep.
  Pacer off(0, std::nullopt, c.Clocks());
  c.now += 1'000'000'000;
  c.cpu += 1'000'000'000;
  off.Pace();
  EXPECT_TRUE(c.sleeps.empty());

  FakeClocks q;
  Pacer p(0.25, std::nullopt, q.Clocks());
  // 10 ms of CPU in 10 ms of wall time at a quarter share: 7.5 ms of debt, 30 ms of sleep.
  q.now += 10'000'000;
  q.cpu += 10'000'000;
  p.Pace();
  ASSERT_EQ(q.sleeps, std::vector<int64_t>{30'000'000});
  // The sleep paid it back: the next call finds credit again.
  q.now += 30'000'000;
  p.Pace();
  EXPECT_EQ(q.sleeps.size(), 1u);
  // A long idle stretch buys at most 20 ms of burst.
  q.now += 10'000'000'000;
  p.Pace();
  q.cpu += 30'000'000;
  p.Pace();
  ASSERT_EQ(q.sleeps.size(), 2u);
  // 30 ms of CPU time against the 20 ms of credit leaves 10 ms of debt, and at a quarter share
  // that takes 10 / 0.25 = 40 ms to pay back.
  EXPECT_EQ(q.sleeps[1], 40'000'000);
}

// Lays out a membership file and a control group tree in a temporary directory, which Find takes
// in place of the system's paths.
class CPULimitTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(tmp_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Usage is written in microseconds, while Rate takes nanoseconds: 150'000 here is 150 ms. The
  // file belongs to group a, which sets the tightest quota in the first test.
  void Stat(int64_t usage_usec, int64_t throttled) {
    Write("root/a/cpu.stat", "usage_usec " + std::to_string(usage_usec) +
                                 "\nuser_usec 1\nnr_periods 9\nnr_throttled " +
                                 std::to_string(throttled) + "\n");
  }
  std::optional<CPULimit> Find(double share) {
    return CPULimit::Find(tmp_.Join("cgroup"), tmp_.Join("root"), share);
  }
  platform::testutil::TempDir tmp_;
};

TEST_F(CPULimitTest, FollowsWhatTheGroupLeavesFree) {
  Write("cgroup", "1:cpu:/x\n0::/a/b\n");
  Write("root/a/b/cpu.max", "400000 100000\n");
  Write("root/a/cpu.max", "200000 100000\n");
  Stat(0, 0);
  // The "0::" line gives the path /a/b. Group b allows 4 processors and its parent a allows 2, so
  // 2 is the limit; a quarter of it, 0.5, is below the asked share of 1 and becomes the base.
  auto l = Find(1);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->cores(), 2);
  EXPECT_EQ(l->base(), 0.5);
  EXPECT_EQ(l->floor(), 0.5 / 16);

  constexpr int64_t kMs = 1'000'000;
  EXPECT_EQ(l->Rate(0, 0), 0.5);
  // Within 50 ms nothing is read again.
  Stat(1'000'000, 0);
  EXPECT_EQ(l->Rate(10 * kMs, 0), 0.5);
  // Others used 1.5 cores over 100 ms: half of the 0.5 left.
  Stat(150'000, 0);
  EXPECT_EQ(l->Rate(100 * kMs, 0), 0.25);
  // The worker's own time is not counted as the others'.
  Stat(150'000 + 100'000, 0);
  // The group used 100 ms more and the worker used 100 ms itself, so the others used nothing. Half
  // of the 2 free processors is 1, which the base cuts to 0.5.
  EXPECT_EQ(l->Rate(200 * kMs, 100 * kMs), 0.5);
  // A throttled group: down to the floor.
  Stat(250'000, 1);
  EXPECT_EQ(l->Rate(300 * kMs, 100 * kMs), 0.5 / 16);
  // Idle again: back to the base.
  Stat(250'000, 1);
  // The throttle count still reads 1. Only a rise since the last reading means throttling, not a
  // count above zero.
  EXPECT_EQ(l->Rate(400 * kMs, 100 * kMs), 0.5);
}

TEST_F(CPULimitTest, AStatWithoutThrottleCountNeverCounts) {
  Write("cgroup", "0::/a\n");
  Write("root/a/cpu.max", "100000 100000\n");
  Write("root/a/cpu.stat", "usage_usec 0\n");
  auto l = Find(0.25);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->base(), 0.25);
  EXPECT_EQ(l->Rate(0, 0), 0.25);
  Write("root/a/cpu.stat", "usage_usec 900000\n");
  // If this file were used, the others' 0.9 processors would leave 0.1 and the rate would drop to
  // 0.05. Without nr_throttled the reading is ignored and the base stays.
  EXPECT_EQ(l->Rate(1'000'000'000, 0), 0.25);

  // "max" in place of a number means no quota, so there is no limit to find.
  Write("root/a/cpu.max", "max 100000\n");
  EXPECT_FALSE(Find(0.25));
}

}  // namespace
}  // namespace korvane::backup
