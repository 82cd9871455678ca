// Crashes at every file-system step of a run of lease changes: each crashed disk reopens, every
// acknowledged release is still a release, and no epoch handed out before the crash is ever
// handed out again, although acquisitions are committed without sync.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/lease/lease_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::lease {
namespace {

using namespace testing;  // NOLINT

Result<std::unique_ptr<storage::DB>> OpenOn(std::shared_ptr<varnel::vfs::FS> fs) {
  storage::Options opts;
  opts.fs = std::move(fs);
  return storage::DB::Open("db", opts);
}

TEST(LeaseCrashTest, EveryStepOfALeaseRun) {
  auto fs = varnel::vfs::vfstest::MemFS::New();
  Result<std::unique_ptr<storage::DB>> db = OpenOn(fs);
  ASSERT_OK(db);
  Result<std::unique_ptr<Manager>> m = Manager::Load(db->get(), Options{});
  ASSERT_OK(m);
  fs->SyncAll();

  const Caller server = Caller::Server();
  const auto bg = platform::sync::Context::Background();
  std::atomic<uint64_t> highest{0};  // the highest epoch acknowledged so far
  std::atomic<int> released{0};      // players 0 .. released-1 were released
  std::vector<std::function<Error()>> ops;
  for (int i = 0; i < 4; i++) {
    ops.push_back([&, i] {
      Result<uint64_t> e = (*m)->Acquire(bg, server, P(i), "A", "A", std::chrono::seconds(0));
      if (!e) return e.error();
      highest = *e;
      return Error();
    });
    ops.push_back([&, i] {
      Result<bool> r = (*m)->Release(server, P(i), "A", highest.load());
      if (!r) return r.error();
      if (!*r) return platform::errors::New("not released");
      released = i + 1;
      return Error();
    });
  }
  struct Point {
    std::shared_ptr<varnel::vfs::vfstest::MemFS> disk;
    uint64_t highest;
    int released;
  };
  std::mutex mu;
  std::vector<Point> points;
  uint64_t seed = 1;
  fs->BeforeEachCall([&](varnel::vfs::vfstest::Op, const std::string&) {
    std::lock_guard l(mu);
    points.push_back(Point{fs->Crash(seed++), highest.load(), released.load()});
  });
  for (auto& op : ops) ASSERT_OK(op());
  fs->BeforeEachCall(nullptr);
  m->reset();
  ASSERT_OK((*db)->Close());
  ASSERT_GE(points.size(), ops.size());

  for (const Point& p : points) {
    SCOPED_TRACE("crash after epoch " + std::to_string(p.highest) + " and " +
                 std::to_string(p.released) + " releases");
    Result<std::unique_ptr<storage::DB>> d = OpenOn(p.disk);
    ASSERT_OK(d);
    Result<std::unique_ptr<Manager>> after = Manager::Load(d->get(), Options{});
    ASSERT_OK(after);
    for (int i = 0; i < p.released; i++) {
      EXPECT_FALSE((*after)->Owner(P(i)).IsOwned) << i;
    }
    Result<uint64_t> e = (*after)->Acquire(bg, server, P(9), "B", "B", std::chrono::seconds(0));
    ASSERT_OK(e);
    EXPECT_GT(*e, p.highest);
    after->reset();
    ASSERT_OK((*d)->Close());
  }
}

}  // namespace
}  // namespace korvane::lease
