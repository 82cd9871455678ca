/*
 * Checks how several lookups of one missing block share a single read. Typically a test takes the
 * reader's part itself, sends other lookups off on threads, and waits until the entry's
 * participant count shows that they have joined; then it ends the read with a value or an error
 * and checks who got what, and with which references. The fixture's one shard and hand-moved clock
 * make the entry's state and measured times exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/cache/clockpro.h"

namespace varnel::cache {
namespace {

using namespace std::chrono_literals;
using base::DiskFileNum;
using platform::sync::Context;

constexpr DiskFileNum kFile{9};
constexpr uint64_t kOffset = 4096;

// A failed read as its reader has it: the reader looks at the error and returns it; the
// handle keeps nothing of it.
platform::Error ReadFailure() {
  platform::Error err = platform::errors::New("injected");
  EXPECT_TRUE(err);
  return err;
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One shard, so ShardAt(0) holds every key; its capacity is 1048576 bytes.
    cache_ = Cache::NewWithShards(1 << 20, 1, &time_);
    h_ = cache_->NewHandle();
    // The cache lives on through h_, so TearDown must look at the shard before it closes the
    // handle.
    cache_->Unref();
  }
  void TearDown() override {
    EXPECT_EQ(read_shard().Len(), 0u);  // every read entry went back to the pool
    h_.Close();
  }
  ReadShard& read_shard() { return cache_->ShardAt(0).read_shard; }
  int32_t Participants() { return read_shard().Participants(Key{h_.ID(), 9, kOffset}); }
  // A lookup is counted when it joins the entry, before it waits, so its thread may not be asleep
  // yet; what the reader publishes stays in the entry for it. A count that is never reached hangs
  // the test.
  void WaitForParticipants(int32_t n) {
    while (Participants() != n) std::this_thread::yield();
  }
  // The caller owns the one reference, which Shard::Set requires to be the only one.
  static Value* Block(size_t n, char fill) {
    Value* v = Value::Alloc(n);
    std::memset(v->RawBuffer().data(), fill, n);
    return v;
  }

  platform::sync::ManualTimeSource time_;
  Cache* cache_ = nullptr;
  Handle h_;
};

TEST_F(ReadTest, ConcurrentMissesReadOnce) {
  ReadResult first = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  ASSERT_TRUE(first.read_handle.Valid());
  EXPECT_EQ(first.value, nullptr);
  EXPECT_FALSE(first.cache_hit);

  ReadResult second;
  std::thread t([&] { second = h_.GetWithReadHandle(nullptr, kFile, kOffset); });
  WaitForParticipants(2);
  Value* v = Block(100, 'r');
  // With two participants the value goes into the entry as well as the shard, and the waiter gets
  // it from there.
  first.read_handle.SetReadValue(v);
  EXPECT_FALSE(first.read_handle.Valid());
  t.join();
  ASSERT_EQ(second.value, v);
  EXPECT_FALSE(second.cache_hit);
  EXPECT_FALSE(second.read_handle.Valid());
  EXPECT_OK(second.err);
  second.value->Release();
  v->Release();

  ReadResult hit = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  EXPECT_TRUE(hit.cache_hit);
  ASSERT_EQ(hit.value, v);
  hit.value->Release();
}

TEST_F(ReadTest, FailedReadWakesExactlyOne) {
  ReadResult reader = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  ASSERT_TRUE(reader.read_handle.Valid());
  std::atomic<int> got_handle{0}, got_value{0}, winner{-1};
  std::vector<ReadResult> results(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      results[i] = h_.GetWithReadHandle(nullptr, kFile, kOffset);
      if (results[i].read_handle.Valid()) {
        // Set before the count rises: the main thread wakes on got_handle and then uses winner as
        // an index.
        winner = i;
        got_handle++;
        got_handle.notify_all();
      }
      if (results[i].value != nullptr) got_value++;
    });
  }
  WaitForParticipants(4);
  time_.Advance(2ms);  // the failed attempt's time, measured by the entry
  reader.read_handle.SetReadError(ReadFailure());
  got_handle.wait(0);
  {
    // The one signal was taken and nothing closed the queue: the other two cannot leave.
    const Key k{h_.ID(), 9, kOffset};
    ReadEntry* e = nullptr;
    // Joins the entry as a further participant, to look at its fields; without the matching unref
    // the count below would be 4, not 3.
    ASSERT_EQ(cache_->ShardAt(0).GetWithMaybeReadEntry(k, &e), nullptr);
    {
      std::lock_guard lk(e->mu);
      EXPECT_TRUE(e->is_reading);
      EXPECT_FALSE(e->ch_signal);
      EXPECT_FALSE(e->ch_closed);
    }
    e->UnrefAndTryRemoveFromMap();
  }
  EXPECT_EQ(got_handle.load(), 1);
  EXPECT_EQ(got_value.load(), 0);
  EXPECT_EQ(Participants(), 3);

  Value* v = Block(10, 'v');
  // Only the woken reader's result is written yet; the others are still being waited for.
  ReadResult& woken = results[winner.load()];
  EXPECT_EQ(woken.error_duration, 2ms);
  woken.read_handle.SetReadValue(v);
  for (auto& t : ts) t.join();
  EXPECT_EQ(got_value.load(), 2);
  for (auto& r : results) {
    if (r.value == nullptr) continue;
    EXPECT_EQ(r.value, v);
    // A successful read adds nothing to error_duration, so the waiters see just the 2ms of the
    // failed attempt.
    EXPECT_EQ(r.error_duration, 2ms);
    r.value->Release();
  }
  v->Release();
}

TEST_F(ReadTest, CancelledWaiterLeavesAtOnceWithoutTheTurn) {
  ReadResult reader = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  ASSERT_TRUE(reader.read_handle.Valid());
  Context ctx = Context::WithCancel(Context::Background());
  ReadResult cancelled, patient;
  std::thread tc([&] { cancelled = h_.GetWithReadHandle(&ctx, kFile, kOffset); });
  std::thread tp([&] { patient = h_.GetWithReadHandle(nullptr, kFile, kOffset); });
  WaitForParticipants(3);
  ctx.Cancel();
  // Returns while the reader still holds its turn, which shows that the cancellation alone ended
  // the wait.
  tc.join();
  EXPECT_TRUE(platform::errors::Is(cancelled.err, platform::errors::Canceled()));
  EXPECT_EQ(cancelled.value, nullptr);
  EXPECT_FALSE(cancelled.read_handle.Valid());
  EXPECT_EQ(Participants(), 2);

  Value* v = Block(10, 'v');
  reader.read_handle.SetReadValue(v);
  tp.join();
  ASSERT_EQ(patient.value, v);
  patient.value->Release();
  v->Release();
  Value* cached = h_.Get(kFile, kOffset);
  EXPECT_EQ(cached, v);
  Release(cached);
}

TEST_F(ReadTest, DeadlineEndsTheWait) {
  ReadResult reader = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  ASSERT_TRUE(reader.read_handle.Valid());
  // Real time: time_ does not drive the context, and no second thread is needed to end the wait
  // below.
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  ReadResult late = h_.GetWithReadHandle(&ctx, kFile, kOffset);
  EXPECT_TRUE(platform::errors::Is(late.err, platform::errors::DeadlineExceeded()));
  // The reader still has to leave, or TearDown would find the entry.
  reader.read_handle.SetReadError(ReadFailure());
}

// A cancelled waiter leaves the failed reader's signal for a live participant, and the next
// reader takes that signal with its turn, so a later waiter really waits.
TEST_F(ReadTest, SignalOfAFailedReadIsTakenByTheNextReader) {
  const Key k{h_.ID(), 9, kOffset};
  Shard& shard = cache_->ShardAt(0);
  ReadEntry* r1 = nullptr;
  ReadEntry* r3 = nullptr;
  // Without claimed the new entry has no reader yet; r1 gets the turn from its wait below. r1, r2
  // and r3 are one entry, each name standing for one reference.
  ASSERT_EQ(shard.GetWithMaybeReadEntry(k, &r1), nullptr);
  ASSERT_EQ(shard.GetWithMaybeReadEntry(k, &r3), nullptr);
  ASSERT_EQ(r1, r3);
  ASSERT_OK(r1->WaitForReadPermissionOrHandle(nullptr).err);  // the reader
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  ReadEntry* r2 = nullptr;
  ASSERT_EQ(shard.GetWithMaybeReadEntry(k, &r2), nullptr);
  // Cancelled beforehand, yet it creates the queue before it sees that, which the signal below
  // needs.
  EXPECT_FALSE(r2->WaitForReadPermissionOrHandle(&ctx).err.ok());
  r2->UnrefAndTryRemoveFromMap();

  r1->SetReadError();  // the queue exists (the cancelled waiter made it): one signal waits there
  {
    std::lock_guard lk(r3->mu);
    EXPECT_TRUE(r3->ch_signal);
  }
  // Nobody is reading, so this returns at once with the turn and clears the signal.
  ReadEntry::WaitResult w = r3->WaitForReadPermissionOrHandle(nullptr);
  EXPECT_EQ(w.v, nullptr);
  EXPECT_OK(w.err);
  {
    std::lock_guard lk(r3->mu);
    EXPECT_FALSE(r3->ch_signal);
    EXPECT_TRUE(r3->is_reading);
  }
  // A newcomer now waits instead of taking a stale turn.
  ReadResult newcomer;
  std::thread t([&] { newcomer = h_.GetWithReadHandle(nullptr, kFile, kOffset); });
  WaitForParticipants(2);
  Value* v = Block(10, 'v');
  r3->SetReadValue(v);
  t.join();
  EXPECT_EQ(newcomer.value, v);
  Release(newcomer.value);
  v->Release();
}

TEST_F(ReadTest, BlockLargerThanTheShardStillReachesWaiters) {
  ReadResult reader = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  ASSERT_TRUE(reader.read_handle.Valid());
  ReadResult waiter;
  std::thread t([&] { waiter = h_.GetWithReadHandle(nullptr, kFile, kOffset); });
  WaitForParticipants(2);
  // One byte over the capacity: MetaAdd refuses it, and the entry alone carries the block to the
  // waiter.
  Value* big = Block((1 << 20) + 1, 'b');
  reader.read_handle.SetReadValue(big);
  t.join();
  ASSERT_EQ(waiter.value, big);
  // Both participants have left by now, so the entry's own reference is gone too.
  EXPECT_EQ(big->Refs(), 2);  // the caller's and the waiter's: the cache holds none
  waiter.value->Release();
  big->Release();
  EXPECT_EQ(h_.Get(kFile, kOffset), nullptr);
}

// A handle ends one read: after the error it takes neither a second error nor a value, and the
// panic arrives as an exception.
TEST_F(ReadTest, MisuseOfTheProtocolPanics) {
  ReadResult reader = h_.GetWithReadHandle(nullptr, kFile, kOffset);
  ASSERT_TRUE(reader.read_handle.Valid());
  reader.read_handle.SetReadError(ReadFailure());
  EXPECT_THROW(reader.read_handle.SetReadError(platform::Error()), platform::Panic);
  Value* v = Block(10, 'v');
  EXPECT_THROW(reader.read_handle.SetReadValue(v), platform::Panic);
  v->Release();
}

}  // namespace
}  // namespace varnel::cache
