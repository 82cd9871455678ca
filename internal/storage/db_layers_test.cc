// The file-system layers as the storage handle composes them, and the memtable warm-up.
#include <gtest/gtest.h>

#include "internal/keys/keys.h"
#include "internal/storage/db.h"
#include "internal/storage/paced_fs.h"
#include "internal/storage/timed_fs.h"
#include "internal/storage/wal_spares.h"
#include "internal/storage/warmup.h"
#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

using varnel::vfs::vfstest::MemFS;
using namespace std::chrono_literals;

// The layers from the engine down, by name, then "base".
std::vector<std::string> Chain(std::shared_ptr<varnel::vfs::FS> fs,
                               const std::shared_ptr<varnel::vfs::FS>& base) {
  std::vector<std::string> out;
  // The loop ends on a null layer as well as on base, so the check after it matters: a chain that
  // stops at some other file system comes back without the final "base", and the comparison with
  // the wanted list fails.
  for (; fs != nullptr && fs != base; fs = fs->Unwrap()) {
    if (dynamic_cast<TimedFS*>(fs.get())) {
      out.push_back("timed");
    } else if (dynamic_cast<PacedFS*>(fs.get())) {
      out.push_back("paced");
    } else if (dynamic_cast<WALSpares*>(fs.get())) {
      out.push_back("spares");
    } else {
      out.push_back("unknown");
    }
  }
  if (fs == base) out.push_back("base");
  return out;
}

// Two cases show an option that leaves no layer. A slow-disk threshold without a logger gives only
// the base, and a read-only open drops "paced" and "spares" although both are asked for, while
// "timed" stays. Each case gets a new MemFS, so nothing carries over from the one before.
TEST(DBLayers, ComposedFromTheEngineDown) {
  struct Case {
    const char* name;
    bool spares;
    int64_t pace_max;
    std::chrono::nanoseconds slow;
    bool logger;
    bool read_only;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", true, 64 << 20, 100ms, true, false, {"timed", "paced", "spares", "base"}},
      {"none", false, 0, 0ms, true, false, {"base"}},
      {"spares", true, 0, 0ms, false, false, {"spares", "base"}},
      {"pacing", false, 1, 0ms, false, false, {"paced", "base"}},
      {"slow disk without a logger", false, 0, 100ms, false, false, {"base"}},
      {"read-only", true, 64 << 20, 100ms, true, true, {"timed", "base"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemFS::New();
    {
      Options plain;
      plain.fs = mem;
      auto db = DB::Open("db", plain);  // a store for the read-only case
      ASSERT_OK(db);
      ASSERT_OK((*db)->Close());
    }
    Options o;
    o.fs = mem;
    o.wal_spares = c.spares;
    o.pace_max = c.pace_max;
    o.slow_disk = c.slow;
    o.read_only = c.read_only;
    if (c.logger) o.logger = std::make_shared<platform::logging::Recorder>();
    auto db = DB::Open("db", o);
    ASSERT_OK(db);
    // The comparison is on the exact order, outermost layer first, so a layer that moves fails it
    // just as a missing one does.
    EXPECT_EQ(Chain((*db)->FS(), mem), c.want);
    ASSERT_OK((*db)->Close());
  }
}

TEST(DBLayers, StorageEventLinesOnlyWithASlowDiskThreshold) {
  for (auto slow : {0ms, 1000ms}) {
    SCOPED_TRACE(slow.count());
    auto mem = MemFS::New();
    auto log = std::make_shared<platform::logging::Recorder>();
    Options o;
    o.fs = mem;
    o.slow_disk = slow;
    o.logger = log;
    auto db = DB::Open("db", o);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Close());
    // Two truth values are compared: at 0 ms there must be no event line, at 1000 ms at least one.
    // Opening and closing the store has to be enough to produce it.
    EXPECT_EQ(log->Count("storage event") == 0, slow == 0ms);
    EXPECT_EQ(log->Count("slow disk"), 0u);
  }
}

// For 16 MiB the result is 16 / 2 - 1 = 7 MiB. At 4 MiB it is 0, not the 1 MiB the same sum would
// give; two bytes more and the sum applies again: 2 MiB + 1 byte, less 1 MiB.
TEST(Warmup, HalfTheMemtableLessOneMiB) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int64_t memtable, want;
  };
  for (const Case& c : std::vector<Case>{{16 * kMiB, 7 * kMiB},
                                         {128 * kMiB, 63 * kMiB},
                                         {4 * kMiB, 0},
                                         {4 * kMiB + 2, kMiB + 1},  // just above the floor
                                         {6 * kMiB, 2 * kMiB}}) {
    EXPECT_EQ(WarmupBytes(c.memtable), c.want) << c.memtable;
  }
}

// Without warm_up_after_open the warm-up is over when Open returns, so its traces can be checked
// at once without WaitWarmedUp.
TEST(Warmup, OpenWithSparesLeavesAReadySpareAndNoWarmupKey) {
  auto mem = MemFS::New();
  Options o;
  o.fs = mem;
  o.wal_spares = true;
  auto db = DB::Open("db", o);
  ASSERT_OK(db);
  // The flush at the warm-up rotated the log into a spare and filled the next one in place.
  auto next = mem->Stat("db/wal-spare/next");
  ASSERT_OK(next);
  EXPECT_EQ(next->Size(), 16 << 20);
  auto v = (*db)->Get(keys::Meta("memtable-warmup"));
  ASSERT_OK(v);
  EXPECT_FALSE(v->has_value());
  auto logs = mem->List("db");
  ASSERT_OK(logs);
  int full_logs = 0;
  for (const std::string& name : *logs) {
    auto st = mem->Stat("db/" + name);
    // A log counts when its size is exactly 16 << 20 = 16777216 bytes, the size of a spare. The
    // Result is tested before its size is read, so a name whose Stat fails is passed over.
    if (name.ends_with(".log") && st && st->Size() == 16 << 20) full_logs++;
  }
  EXPECT_GE(full_logs, 1);
  ASSERT_OK((*db)->Close());
}

// With the warm-up after open, saves acknowledged while it runs survive a crash taken at that
// moment, and it still ends with its key gone and the log served from a spare.
TEST(Warmup, AfterOpenSavesMeanwhileSurviveACrash) {
  for (uint64_t seed = 1; seed <= 3; seed++) {
    auto mem = MemFS::New();
    ASSERT_OK(mem->MkdirAll("db", 0700));
    // The directory is made durable before the open, so a save missing from the crash copy cannot
    // be blamed on a lost directory entry.
    mem->SyncAll();
    Options o;
    o.fs = mem;
    o.wal_spares = true;
    o.warm_up_after_open = true;
    auto db = DB::Open("db", o);
    ASSERT_OK(db);
    for (int i = 0; i < 20; i++) {
      Batch b = (*db)->NewBatch();
      b.Set("k" + std::to_string(i), "v" + std::to_string(i));
      ASSERT_OK(b.Commit());
    }
    // The copy is taken before WaitWarmedUp, so the warm-up may still be running. The 20 commits
    // have already returned from a synced Commit and must be in it, while the live store carries
    // on undisturbed.
    auto crashed = mem->Crash(seed);
    ASSERT_OK((*db)->WaitWarmedUp());
    auto v = (*db)->Get(keys::Meta("memtable-warmup"));
    ASSERT_OK(v);
    EXPECT_FALSE(v->has_value());
    auto logs = mem->List("db");
    ASSERT_OK(logs);
    int full_logs = 0;
    for (const std::string& name : *logs) {
      auto st = mem->Stat("db/" + name);
      if (name.ends_with(".log") && st && st->Size() == 16 << 20) full_logs++;
    }
    EXPECT_GE(full_logs, 1);
    ASSERT_OK((*db)->Close());

    Options again;
    again.fs = crashed;
    auto reopened = DB::Open("db", again);
    ASSERT_OK(reopened);
    // value_or turns a lost key into "missing", so the failure shows which save is gone, with its
    // seed and index.
    for (int i = 0; i < 20; i++) {
      auto got = (*reopened)->Get("k" + std::to_string(i));
      ASSERT_OK(got);
      EXPECT_EQ(got->value_or("missing"), "v" + std::to_string(i)) << seed << " " << i;
    }
    ASSERT_OK((*reopened)->Close());
  }
}

}  // namespace
}  // namespace korvane::storage
