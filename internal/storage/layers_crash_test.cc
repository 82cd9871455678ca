// The engine over the three layers, crashed after acknowledged writes: every synced write is
// there after a reopen, whether its log came from a spare, from a plain file or from a reused one.
#include <gtest/gtest.h>

#include <map>

#include "internal/storage/paced_fs.h"
#include "internal/storage/timed_fs.h"
#include "internal/storage/wal_spares.h"
#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

using varnel::vfs::vfstest::MemFS;

constexpr int64_t kMemTable = 1 << 20;

varnel::Options EngineOptions(std::shared_ptr<varnel::vfs::FS> fs) {
  static varnel::base::NoopLoggerAndTracer quiet;
  varnel::Options o;
  o.fs = std::move(fs);
  o.logger = &quiet;
  o.mem_table_size = kMemTable;
  return o;
}

std::map<std::string, std::string> Contents(varnel::DB* db) {
  std::map<std::string, std::string> out;
  auto it = db->NewIter(nullptr);
  EXPECT_OK(it);
  if (!it) return out;
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
    auto v = (*it)->ValueAndErr();
    EXPECT_OK(v);
    if (v) out[std::string((*it)->Key())] = std::string(*v);
  }
  EXPECT_OK((*it)->Close());
  return out;
}

TEST(LayersCrash, AcknowledgedWritesSurviveACrashAtEveryStage) {
  // Crash points: after the first writes into the log served from the spare, after a flush took
  // the next spare, and after several rotations with the logs the engine recycles.
  for (int stage = 0; stage < 3; stage++) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(testing::Message() << "stage " << stage << " seed " << seed);
      auto mem = MemFS::New();
      ASSERT_OK(mem->MkdirAll("db", 0700));
      mem->SyncAll();
      auto spares = WALSpares::New(mem, "db", kMemTable, nullptr);
      auto pacer = std::make_shared<Pacer>(64 << 20);
      auto log = std::make_shared<platform::logging::Recorder>();
      auto fs = std::make_shared<TimedFS>(std::make_shared<PacedFS>(spares, pacer),
                                          std::chrono::hours(1), log);
      varnel::Options o = EngineOptions(fs);
      auto db = varnel::Open("db", &o);
      ASSERT_OK(db);
      std::map<std::string, std::string> acked;
      int rounds = stage == 0 ? 0 : stage == 1 ? 1 : 5;
      for (int r = 0; r <= rounds; r++) {
        for (int i = 0; i < 50; i++) {
          std::string k = "k" + std::to_string(r) + "-" + std::to_string(i);
          std::string v(100 + i, static_cast<char>('a' + r % 26));
          ASSERT_OK((*db)->Set(k, v, &varnel::kSync));
          acked[k] = v;
        }
        if (r < rounds) {
          ASSERT_OK((*db)->Flush());
        }
        spares->WaitIdle();
      }
      // The store's first log at least came from a spare, which was then refilled.
      EXPECT_GE(mem->Calls(varnel::vfs::vfstest::Op::kCreate, "db/wal-spare/next.tmp"), 2);
      auto crashed = mem->Crash(seed);
      ASSERT_OK((*db)->Close());
      spares->Stop();

      // Reopened over the layers again, as the next run would.
      auto spares2 = WALSpares::New(crashed, "db", kMemTable, nullptr);
      varnel::Options o2 = EngineOptions(spares2);
      auto db2 = varnel::Open("db", &o2);
      ASSERT_OK(db2);
      auto got = Contents(*db2);
      for (const auto& [k, v] : acked) {
        auto it = got.find(k);
        ASSERT_NE(it, got.end()) << k;
        EXPECT_EQ(it->second, v);
      }
      EXPECT_EQ(got.size(), acked.size());
      ASSERT_OK((*db2)->Close());
      spares2->Stop();
    }
  }
}

}  // namespace
}  // namespace korvane::storage
