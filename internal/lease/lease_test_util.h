// A store and a lease manager on a manual clock, for the lease package's tests: the wall clock
// the manager judges by and the clock its waits sleep on move together.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"

namespace korvane::lease::testing {

using namespace std::chrono_literals;

// The index goes into the first two bytes, so players differ for i from 0 to 65535; P(300) starts
// with 1, 44. The last byte repeats the low byte of i unless stripe pins it, which lets a test
// give different players the same last byte, or players with nearby numbers distant ones.
inline Player P(int i, int stripe = -1) {
  Player p;
  p.b[0] = static_cast<uint8_t>(i >> 8);
  p.b[1] = static_cast<uint8_t>(i);
  p.b[15] = static_cast<uint8_t>(stripe >= 0 ? stripe : i);
  return p;
}

// A caller without admin rights, so the manager's token check applies to it.
inline Caller Token(std::string id) { return Caller{std::move(id), false}; }

// Both reason and message must match exactly; on a mismatch the failure shows what err really
// held.
inline ::testing::AssertionResult IsRefusal(const Error& err, std::string_view reason,
                                            std::string_view msg) {
  auto e = dberr::As(err);
  if (e == nullptr) return ::testing::AssertionFailure() << "not a client error: " << err.Message();
  if (e->reason != reason || err.Message() != msg) {
    return ::testing::AssertionFailure() << e->reason << " \"" << err.Message() << "\"";
  }
  return ::testing::AssertionSuccess();
}

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The fixture's calls use the holder's id as its name too, and derive the token as "t-" plus that
// id, so two holders never share a token by accident. A test of foreign tokens has to call m_
// directly.
class LeaseFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  void Open(std::chrono::milliseconds ttl = 10s) {
    // A store that is already open is kept, which is how Restart reaches the leases written before
    // it.
    if (db_ == nullptr) {
      Result<std::unique_ptr<storage::DB>> db = storage::DB::Open(dir_.Join("db"), {});
      ASSERT_OK(db);
      db_ = std::move(*db);
    }
    log_ = std::make_shared<platform::logging::Recorder>();
    Options o;
    o.ttl = ttl;
    o.log = log_;
    o.time = &time_;
    // Wall time is the fixed base plus what time_ has advanced: after 10 s on time_, the manager
    // reads base plus 10 s, so expiry and sleeping agree.
    o.now = [this] { return wall_base_ + (time_.Now() - time_base_); };
    Result<std::unique_ptr<Manager>> m = Manager::Load(db_.get(), o);
    ASSERT_OK(m);
    m_ = std::move(*m);
  }
  void Close() {
    // The manager works on a raw pointer to the store, so it has to go first. A second Close, such
    // as TearDown after a test's own, finds both pointers null and does nothing.
    m_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    db_.reset();
  }
  // A new manager on the same store, as after a restart.
  void Restart(std::chrono::milliseconds ttl = 10s) {
    // Waiters, watches, renewals and token bindings vanish with the old manager; stored leases and
    // counters remain.
    m_.reset();
    Open(ttl);
  }
  WallClock::time_point Wall() { return m_ ? wall_base_ + (time_.Now() - time_base_) : wall_base_; }

  Result<uint64_t> Acquire(const Player& p, std::string_view holder,
                           std::chrono::nanoseconds wait = 0s) {
    return m_->Acquire(platform::sync::Context::Background(), Token("t-" + std::string(holder)), p,
                       holder, holder, wait);
  }
  Result<uint64_t> TakeBack(const Player& p, std::string_view holder,
                            std::chrono::nanoseconds wait = 0s) {
    return m_->TakeBack(platform::sync::Context::Background(), Token("t-" + std::string(holder)), p,
                        holder, holder, wait);
  }
  Result<bool> Release(const Player& p, std::string_view holder, uint64_t epoch) {
    return m_->Release(Token("t-" + std::string(holder)), p, holder, epoch);
  }
  Result<Renewed> Renew(std::string_view holder) {
    return m_->Renew(Token("t-" + std::string(holder)), holder);
  }
  Watching Watch(std::string_view holder) {
    Result<Watching> w = m_->Watch(Token("t-" + std::string(holder)), holder, holder);
    EXPECT_OK(w);
    return *w;
  }
  // Runs fn on a thread of its own; join with the returned thread.
  template <class Fn>
  std::jthread Async(Fn fn) {
    return std::jthread(std::move(fn));
  }

  platform::testutil::TempDir dir_;
  platform::sync::ManualTimeSource time_;
  // Must stay below time_, since members are initialised in declaration order.
  const platform::sync::Clock::time_point time_base_ = time_.Now();
  const WallClock::time_point wall_base_ =
      WallClock::time_point(std::chrono::milliseconds(1700000000000));
  std::shared_ptr<platform::logging::Recorder> log_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<Manager> m_;
};

}  // namespace korvane::lease::testing
