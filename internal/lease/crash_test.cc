// Crashes at every file-system step of a run of lease changes, takeovers after expiry among
// them: each crashed disk reopens with every acknowledged acquisition, release and free still
// in force (or the step under way completed), every epoch they superseded refused, and no epoch
// handed out before the crash handed out again.
#include <gtest/gtest.h>

#include <map>

#include "internal/lease/lease_test_util.h"
#include "varnel/vfs/vfstest/crash_points.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::lease {
namespace {

using namespace testing;  // NOLINT
using varnel::vfs::vfstest::CrashPoints;

Result<std::unique_ptr<storage::DB>> OpenOn(std::shared_ptr<varnel::vfs::FS> fs) {
  storage::Options opts;
  opts.fs = std::move(fs);
  return storage::DB::Open("db", opts);
}

// A player's lease as the steps left it: held by holder at epoch, or free (holder empty).
struct Lease {
  std::string holder;
  uint64_t epoch = 0;
};
using Leases = std::map<int, Lease>;

TEST(LeaseCrashTest, EveryStepOfALeaseRun) {
  auto fs = varnel::vfs::vfstest::MemFS::New();
  Result<std::unique_ptr<storage::DB>> db = OpenOn(fs);
  ASSERT_OK(db);
  platform::sync::ManualTimeSource time;
  const platform::sync::Clock::time_point base = time.Now();
  Options o;
  o.time = &time;
  o.now = [&] { return WallClock::time_point(std::chrono::hours(1)) + (time.Now() - base); };
  Result<std::unique_ptr<Manager>> m = Manager::Load(db->get(), o);
  ASSERT_OK(m);
  fs->SyncAll();

  const Caller server = Caller::Server();
  const auto bg = platform::sync::Context::Background();
  Leases now;
  auto acquire = [&](int p, std::string h) {
    return [&, p, h]() -> Error {
      Result<uint64_t> e = (*m)->Acquire(bg, server, P(p), h, h, std::chrono::seconds(0));
      if (!e) return e.error();
      now[p] = Lease{h, *e};
      return Error();
    };
  };
  auto release = [&](int p) {
    return [&, p]() -> Error {
      Result<bool> r = (*m)->Release(server, P(p), now[p].holder, now[p].epoch);
      if (!r) return r.error();
      if (!*r) return platform::errors::New("not released");
      now[p].holder.clear();
      return Error();
    };
  };
  // A holder that stopped renewing: the next write guard frees its lease.
  auto expire_and_guard = [&](int p) {
    return [&, p]() -> Error {
      time.Advance(11s);
      if (Error err = (*m)->Guard(P(p), 0, [] { return Error(); }); err) return err;
      if ((*m)->Owner(P(p)).IsOwned) return platform::errors::New("not freed");
      now[p].holder.clear();
      now[p].epoch = 0;  // a new one the test does not see; only its effect is checked
      return Error();
    };
  };
  auto take_over = [&](int p, std::string h) {
    return [&, p, h]() -> Error {
      time.Advance(11s);
      return acquire(p, h)();
    };
  };
  std::vector<std::function<Error()>> ops = {
      acquire(0, "A"), acquire(1, "A"), release(1),          take_over(0, "B"), acquire(2, "A"),
      release(0),      acquire(0, "C"), expire_and_guard(2), acquire(1, "B"),   take_over(1, "C"),
  };

  std::vector<Leases> after{now};  // the leases after each acknowledged step
  CrashPoints crash_points(fs);
  for (auto& op : ops) {
    ASSERT_OK(op());
    after.push_back(now);
    crash_points.Acknowledge();
  }
  crash_points.Stop();
  m->reset();
  ASSERT_OK((*db)->Close());
  const std::vector<CrashPoints::Point> points = crash_points.Taken();
  EXPECT_GE(points.size(), ops.size());

  for (const CrashPoints::Point& p : points) {
    SCOPED_TRACE("crash after " + std::to_string(p.acked) + " steps");
    Result<std::unique_ptr<storage::DB>> d = OpenOn(p.disk);
    ASSERT_OK(d);
    Result<std::unique_ptr<Manager>> reopened = Manager::Load(d->get(), Options{});
    ASSERT_OK(reopened);
    Manager& r = **reopened;
    uint64_t highest = 0;  // handed out before the crash, perhaps in the step under way
    for (size_t k = 0; k < after.size() && k <= p.acked + 1; k++) {
      for (const auto& [n, l] : after[k]) highest = std::max(highest, l.epoch);
    }
    for (const auto& [n, acked] : after[p.acked]) {
      SCOPED_TRACE("player " + std::to_string(n));
      // The step under way may have completed before the crash, and only it.
      const Lease* next = p.acked + 1 < after.size() ? &after[p.acked + 1].at(n) : nullptr;
      Owned o = r.Owner(P(n));
      auto is = [&](const Lease& l) {
        return l.holder.empty() ? !o.IsOwned
                                : o.IsOwned && o.HolderID == l.holder && o.Epoch == l.epoch;
      };
      EXPECT_TRUE(is(acked) || (next != nullptr && is(*next)))
          << "owned " << o.IsOwned << " by " << o.HolderID << " at " << o.Epoch;
      // Every epoch the player had before is fenced out.
      for (size_t k = 0; k <= p.acked; k++) {
        auto it = after[k].find(n);
        if (it == after[k].end() || it->second.epoch == 0) continue;
        if (!acked.holder.empty() && it->second.epoch == acked.epoch) continue;
        bool ran = false;
        Error err = r.Guard(P(n), it->second.epoch, [&] {
          ran = true;
          return Error();
        });
        EXPECT_FALSE(ran) << "epoch " << it->second.epoch;
        EXPECT_TRUE(dberr::Is(err, "STALE_EPOCH")) << err.Message();
      }
    }
    Result<uint64_t> e = r.Acquire(bg, server, P(9), "D", "D", std::chrono::seconds(0));
    ASSERT_OK(e);
    EXPECT_GT(*e, highest);
    reopened->reset();
    ASSERT_OK((*d)->Close());
  }
}

}  // namespace
}  // namespace korvane::lease
