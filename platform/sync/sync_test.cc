#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace platform::sync {
namespace {

using namespace std::chrono_literals;

TEST(Sync, MutexOwnerAndCondVar) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  EXPECT_THROW(mu.AssertHeld(), Panic);
  std::thread t([&] {
    MutexLock l(mu);
    ready = true;
    cv.Broadcast();
  });
  {
    std::unique_lock l(mu);
    cv.Wait(mu, [&] { return ready; });
    mu.AssertHeld();
  }
  t.join();
  EXPECT_FALSE(mu.HeldByCaller());
}

TEST(Sync, RWMutexWaitingWriterBlocksNewReaders) {
  RWMutex rw;
  rw.lock_shared();
  std::atomic<bool> writer_done{false};
  std::thread w([&] {
    rw.lock();
    writer_done = true;
    rw.unlock();
  });
  // A second reader is refused as soon as the writer waits, though a reader holds the lock.
  while (rw.try_lock_shared()) {
    rw.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(writer_done.load());
  rw.unlock_shared();
  w.join();
  EXPECT_TRUE(writer_done.load());
  ASSERT_TRUE(rw.try_lock_shared());
  rw.unlock_shared();
}

TEST(Sync, ContextAfterFunc) {
  Context parent = Context::WithCancel(Context::Background());
  Context ctx = Context::WithCancel(parent);
  std::atomic<int> ran{0};
  uint64_t stopped = ctx.AfterFunc([&] { ran += 100; });
  ASSERT_NE(stopped, 0u);
  ctx.StopAfterFunc(stopped);
  uint64_t id = ctx.AfterFunc([&] {
    ran++;
    ctx.Cancel();  // cancelling from inside a callback must not deadlock
  });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(ran.load(), 0);
  std::thread t([&] { parent.Cancel(); });
  t.join();
  EXPECT_EQ(ran.load(), 1);
  ctx.StopAfterFunc(id);                         // after it ran: nothing to do
  EXPECT_EQ(ctx.AfterFunc([&] { ran++; }), 0u);  // already cancelled: runs at once
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(Context::Background().AfterFunc([&] { ran++; }), 0u);
  EXPECT_EQ(ran.load(), 2);
}

TEST(Sync, WaitGroup) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  wg.Add(8);
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
  for (auto& t : ts) t.join();
  EXPECT_THROW(wg.Done(), Panic);
}

// One notification of a finisher releases every wait group handed to it; each waiter runs the
// last step itself.
TEST(Sync, WaitGroupTaskHandedOverIsFinishedByItsWaiter) {
  struct Gate : WaitGroup::Finisher {
    std::atomic<uint64_t> open{0};
    void Finish(uint64_t ticket, void* arg) override {
      for (uint64_t v = open.load(); v < ticket; v = open.load()) open.wait(v);
      *static_cast<uint64_t*>(arg) = ticket;
    }
  };
  auto gate = std::make_shared<Gate>();
  constexpr int kWaiters = 16;
  std::vector<std::unique_ptr<WaitGroup>> wgs;
  std::vector<uint64_t> got(kWaiters, 0);
  std::atomic<bool> opened{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; i++) {
    wgs.push_back(std::make_unique<WaitGroup>());
    wgs[i]->Add(1);
    wgs[i]->DoneVia(gate, i + 1, &got[i]);
    EXPECT_THROW(wgs[i]->DoneVia(gate, 1, nullptr), Panic);
    // The vector grows while earlier waiters run: they hold the group itself.
    ts.emplace_back([&opened, wg = wgs[i].get()] {
      wg->Wait();
      EXPECT_TRUE(opened.load()) << "released before the gate opened";
    });
  }
  opened = true;
  gate->open = kWaiters;
  gate->open.notify_all();
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWaiters; i++) EXPECT_EQ(got[i], static_cast<uint64_t>(i + 1));
  // The group is reusable, and a second Wait returns at once.
  wgs[0]->Wait();
  wgs[0]->Add(1);
  wgs[0]->DoneVia(gate, 1, &got[0]);
  wgs[0]->Wait();
}

TEST(Sync, ContextCancelPropagatesAndDeadlineExpires) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  EXPECT_FALSE(child.Done());
  std::thread t([&] { root.Cancel(); });
  EXPECT_TRUE(child.WaitFor(10s));
  t.join();
  EXPECT_TRUE(errors::Is(child.Err(), errors::Canceled()));
  EXPECT_TRUE(Context::WithCancel(root).Done());  // born cancelled

  Context timed = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(timed.WaitFor(1ms));
  EXPECT_TRUE(timed.WaitFor(10s));
  EXPECT_TRUE(errors::Is(timed.Err(), errors::DeadlineExceeded()));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Sync, StopperTimerTicker) {
  Stopper s;
  std::atomic<bool> exited{false};
  ASSERT_TRUE(s.Start([&](std::stop_token st) {
    while (Stopper::SleepFor(st, 1h)) {
    }
    exited = true;
  }));
  s.Stop();
  EXPECT_TRUE(exited.load());
  EXPECT_FALSE(s.Start([](std::stop_token) {}));
}

TEST(Sync, TimersAndTickersRunOnTheirTimeSource) {
  ManualTimeSource time;
  std::atomic<int> calls{0};
  Timer never(
      1h, [&] { calls++; }, &time);
  EXPECT_TRUE(never.Stop());

  // The call wakes the wait below: atomic waits see only notified changes.
  Timer soon(
      10ms,
      [&] {
        calls++;
        calls.notify_all();
      },
      &time);
  time.WaitForSleepers(1);
  time.Advance(9ms);
  std::atomic<int> ticks{0};
  std::atomic<bool> stopped{false};
  Ticker tk(
      5ms,
      [&] {
        EXPECT_FALSE(stopped.load()) << "tick after Stop returned";
        ticks++;
        ticks.notify_all();
      },
      &time);
  time.WaitForSleepers(2);
  EXPECT_EQ(calls.load(), 0) << "the timer fired a millisecond early";
  EXPECT_EQ(ticks.load(), 0);
  time.Advance(1ms);
  calls.wait(0);
  EXPECT_FALSE(soon.Stop()) << "Stop returns after the call it could not prevent";
  EXPECT_EQ(calls.load(), 1);
  for (int i = 0; i < 3; i++) {
    const int seen = ticks.load();
    time.Advance(5ms);  // the next tick is due at most 5ms after the last one
    for (int v = seen; v == seen; v = ticks.load()) ticks.wait(v);
  }
  tk.Stop();
  stopped = true;
  time.Advance(1h);
  tk.Stop();  // a second Stop is harmless
  EXPECT_GE(ticks.load(), 3);
}

// A field of the calling thread's scheduler record ("se.slice", "prio"); -1 where the kernel
// does not show it.
int64_t SchedField(const std::string& name) {
  std::ifstream in("/proc/thread-self/sched");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(' ') + 1);
    if (key == name) return std::stoll(line.substr(colon + 1));
  }
  return -1;
}

// The scheduler runs the thread in the requested slice, and its priority stays.
TEST(Sync, PreferShortSlicesSetsOnlyTheSlice) {
  std::thread t([] {
    const int64_t prio_before = SchedField("prio");
    if (!PreferShortSlices()) GTEST_SKIP() << "the kernel takes no slice request";
    if (SchedField("se.slice") < 0) GTEST_SKIP() << "the kernel does not show the slice";
    EXPECT_EQ(SchedField("se.slice"), 100'000);
    EXPECT_EQ(SchedField("policy"), 0);
    EXPECT_EQ(SchedField("prio"), prio_before);
  });
  t.join();
}

}  // namespace
}  // namespace platform::sync
