#include "platform/sync/fifo_semaphore.h"

#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"

namespace platform::sync {
namespace {

// Counts waiters as they start to wait, so a test can line them up in a known order.
struct WaitCounter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Hook(FifoSemaphore* s) {
    s->on_wait_for_testing = [this] {
      std::lock_guard g(mu);
      n++;
      cv.notify_all();
    };
  }
  void AwaitWaiters(int want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n >= want; });
  }
};

TEST(FifoSemaphore, ServesInArrivalOrderAndCancels) {
  FifoSemaphore s(1);
  WaitCounter wc;
  wc.Hook(&s);
  ASSERT_OK(s.Acquire(nullptr));
  EXPECT_EQ(s.Available(), 0);

  std::mutex mu;
  std::vector<int> order;
  Context cancel = Context::WithCancel(Context::Background());
  std::vector<std::thread> ts;
  Error cancelled_err;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      if (i == 1) {
        cancelled_err = s.Acquire(&cancel);
        return;
      }
      Context bg = Context::Background();
      ASSERT_OK(s.Acquire(&bg));
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      s.Release();
    });
    wc.AwaitWaiters(i + 1);
  }
  // The second waiter gives up; the units then go to the first and third in order.
  cancel.Cancel();
  ts[1].join();
  EXPECT_TRUE(errors::Is(cancelled_err, errors::Canceled()));
  s.Release();
  ts[0].join();
  ts[2].join();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(s.Available(), 1);

  // A context already done takes nothing, nor does one whose deadline passes while waiting.
  ASSERT_OK(s.Acquire(nullptr));
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  EXPECT_TRUE(errors::Is(s.Acquire(&done), errors::Canceled()));
  Context expired = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  EXPECT_TRUE(errors::Is(s.Acquire(&expired), errors::DeadlineExceeded()));
  s.Release();
  EXPECT_EQ(s.Available(), 1);
}

}  // namespace
}  // namespace platform::sync
