/*
 * Runs HealthService without a server: a Recorder stands in for the client's stream, and a second
 * thread sits in Watch while the test flips the flags. Each step waits for the status it causes
 * before the next.
 */
#include "internal/api/services/health_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::services {
namespace {

namespace hv1 = ::grpc::health::v1;

// Keeps the statuses a watch sends.
class Recorder final : public rpc::ServerStream {
 public:
  // The cast holds because a watch sends no other message type. Returning true keeps the watch
  // going, as if the client never left.
  bool Send(const rpc::Message& m) override {
    std::lock_guard l(mu_);
    sent_.push_back(static_cast<const hv1::HealthCheckResponse&>(m).status());
    cv_.notify_all();
    return true;
  }
  void WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return sent_.size() >= n; });
  }
  std::vector<int> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> sent_;
};

TEST(HealthService, AFailingStoreAndTheDrainAreNotServingAndWatchesHearOfEach) {
  HealthService h({"korvane.v1.DataService"});
  rpc::CallContext call;
  hv1::HealthCheckRequest whole;
  auto check = [&] { return h.Check(call, whole)->status(); };
  EXPECT_EQ(check(), hv1::HealthCheckResponse::SERVING);

  Recorder out;
  rpc::ServerWriter<hv1::HealthCheckResponse> writer(out);
  rpc::Status ended;
  // Watch blocks until the drain, hence its own thread; ended is read only after the join.
  std::thread watch([&] { ended = h.Watch(call, whole, writer); });
  // Without this wait the store could fail before the watch reads its first status, and the
  // opening SERVING would be missing.
  out.WaitFor(1);
  h.SetStoreFailing(true);
  out.WaitFor(2);
  EXPECT_EQ(check(), hv1::HealthCheckResponse::NOT_SERVING);
  h.SetStoreFailing(false);
  out.WaitFor(3);
  EXPECT_EQ(check(), hv1::HealthCheckResponse::SERVING);
  h.Drain();
  watch.join();
  EXPECT_EQ(
      out.Sent(),
      (std::vector<int>{hv1::HealthCheckResponse::SERVING, hv1::HealthCheckResponse::NOT_SERVING,
                        hv1::HealthCheckResponse::SERVING, hv1::HealthCheckResponse::NOT_SERVING}));
  EXPECT_EQ(ended.code(), rpc::StatusCode::kUnavailable);
  EXPECT_EQ(ended.message(), "server is shutting down");
  EXPECT_EQ(check(), hv1::HealthCheckResponse::NOT_SERVING);
}

}  // namespace
}  // namespace korvane::services
