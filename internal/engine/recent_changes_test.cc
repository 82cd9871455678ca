#include "internal/engine/recent_changes.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace korvane::engine {
namespace {

using Events = std::vector<::korvane::v1::ChangeEvent>;

// A store whose log holds the given numbers; counts its reads.
struct FakeLog {
  std::map<uint64_t, int> seqs;  // number -> payload
  size_t padding = 0;            // bytes of each event beside its numbers
  int reads = 0;
  RecentChanges::Reader Reader() {
    return [this](uint64_t after, uint64_t upto, int max) -> platform::Result<Events> {
      reads++;
      Events out;
      for (auto it = seqs.upper_bound(after);
           it != seqs.end() && it->first <= upto && static_cast<int>(out.size()) < max; ++it) {
        out.emplace_back().set_sequence(it->first);
        out.back().set_version(static_cast<uint64_t>(it->second));
        if (padding > 0) out.back().set_transaction_id(std::string(padding, 'x'));
      }
      return out;
    };
  }
};

std::vector<uint64_t> Seqs(const Events& es) {
  std::vector<uint64_t> out;
  for (const auto& e : es) out.push_back(e.sequence());
  return out;
}

TEST(RecentChangesTest, AnswersAsTheStoreWould) {
  FakeLog log;
  // 4 and 5 carry no change (a failed write): the stretch covers them without events.
  for (uint64_t s : {1, 2, 3, 6, 7}) log.seqs[s] = static_cast<int>(s);
  RecentChanges rc(100, 1 << 20);
  Events out;
  ASSERT_TRUE(rc.Get(2, 7, 10, log.Reader(), &out));
  EXPECT_EQ(Seqs(out), (std::vector<uint64_t>{3, 6, 7}));
  EXPECT_EQ(log.reads, 1);

  // Held: no read, whatever the cursor inside the stretch and the page size.
  struct Case {
    uint64_t after;
    int max;
    std::vector<uint64_t> want;
  } cases[] = {{2, 1, {3}}, {3, 10, {6, 7}}, {4, 2, {6, 7}}, {7, 10, {}}};
  for (const Case& c : cases) {
    out.clear();
    ASSERT_TRUE(rc.Get(c.after, 7, c.max, log.Reader(), &out)) << c.after;
    EXPECT_EQ(Seqs(out), c.want) << c.after;
  }
  EXPECT_EQ(log.reads, 1);

  // Behind the stretch: the caller reads the store itself.
  out.clear();
  EXPECT_FALSE(rc.Get(1, 7, 10, log.Reader(), &out));
  EXPECT_TRUE(out.empty());

  // A new durable number extends from the held end only, and a number read past the durable one
  // by an earlier caller is never served to a later caller's older durable number.
  log.seqs[8] = 8;
  log.seqs[9] = 9;
  out.clear();
  ASSERT_TRUE(rc.Get(7, 9, 10, log.Reader(), &out));
  EXPECT_EQ(Seqs(out), (std::vector<uint64_t>{8, 9}));
  EXPECT_EQ(log.reads, 2);
  out.clear();
  ASSERT_TRUE(rc.Get(6, 8, 10, log.Reader(), &out));
  EXPECT_EQ(Seqs(out), (std::vector<uint64_t>{7, 8}));
}

TEST(RecentChangesTest, BoundedAndStartsOverAheadOfItsEnd) {
  FakeLog log;
  for (uint64_t s = 1; s <= 50; s++) log.seqs[s] = 0;
  RecentChanges rc(8, 1 << 20);
  Events out;
  for (uint64_t d = 1; d <= 20; d++) {
    out.clear();
    ASSERT_TRUE(rc.Get(d - 1, d, 10, log.Reader(), &out));
    ASSERT_EQ(Seqs(out), std::vector<uint64_t>{d});
  }
  // Only the newest eight (or so) are held.
  out.clear();
  EXPECT_FALSE(rc.Get(5, 20, 10, log.Reader(), &out));
  out.clear();
  ASSERT_TRUE(rc.Get(15, 20, 10, log.Reader(), &out));
  EXPECT_EQ(Seqs(out), (std::vector<uint64_t>{16, 17, 18, 19, 20}));
  // A follower ahead of the held end (it started from now) starts the stretch at its cursor.
  out.clear();
  ASSERT_TRUE(rc.Get(45, 50, 10, log.Reader(), &out));
  EXPECT_EQ(Seqs(out), (std::vector<uint64_t>{46, 47, 48, 49, 50}));
  // A page larger than one extension is answered in full when the bound holds it, and left to
  // the store when it does not.
  for (uint64_t s = 51; s <= 1000; s++) log.seqs[s] = 0;
  out.clear();
  EXPECT_FALSE(rc.Get(50, 1000, 300, log.Reader(), &out));
  EXPECT_TRUE(out.empty());
  RecentChanges big(4096, 1 << 20);
  ASSERT_TRUE(big.Get(50, 1000, 300, log.Reader(), &out));
  ASSERT_EQ(out.size(), 300u);
  EXPECT_EQ(out.front().sequence(), 51u);
  EXPECT_EQ(out.back().sequence(), 350u);
}

TEST(RecentChangesTest, OneReadOfLargeChangesStaysWithinTheByteBound) {
  FakeLog log;
  log.padding = 10000;
  for (uint64_t s = 1; s <= 100; s++) log.seqs[s] = 0;
  constexpr size_t kBound = 64 << 10;
  RecentChanges rc(4096, kBound);
  // A follower paging through them gets each once, in order, while the stretch never holds
  // more than the bound.
  std::vector<uint64_t> got;
  uint64_t pos = 0;
  for (int i = 0; i < 1000 && pos < 100; i++) {
    Events out;
    if (!rc.Get(pos, 100, 50, log.Reader(), &out)) out = log.Reader()(pos, 100, 50).value();
    ASSERT_FALSE(out.empty());
    for (const auto& e : out) got.push_back(e.sequence());
    pos = out.back().sequence();
    ASSERT_LE(rc.HeldBytes(), kBound);
  }
  std::vector<uint64_t> want;
  for (uint64_t s = 1; s <= 100; s++) want.push_back(s);
  EXPECT_EQ(got, want);
  // One change larger than the bound is still held alone, so the end moves past it.
  log.padding = 100000;
  log.seqs[101] = 0;
  Events out;
  ASSERT_TRUE(rc.Get(100, 101, 10, log.Reader(), &out));
  EXPECT_EQ(Seqs(out), std::vector<uint64_t>{101});
  EXPECT_LE(rc.HeldBytes(), 100000u + 1024);
}

TEST(RecentChangesTest, FailedReadLeavesItToTheStore) {
  RecentChanges rc(100, 1 << 20);
  Events out;
  RecentChanges::Reader failing = [](uint64_t, uint64_t, int) -> platform::Result<Events> {
    return platform::Unexpected(platform::errors::Newf("disk"));
  };
  EXPECT_FALSE(rc.Get(0, 5, 10, failing, &out));
  EXPECT_TRUE(out.empty());
}

TEST(RecentChangesTest, ConcurrentFollowersEachGetEveryChangeOnce) {
  FakeLog log;
  constexpr uint64_t kLast = 2000;
  for (uint64_t s = 1; s <= kLast; s++) log.seqs[s] = 0;
  std::mutex mu;  // the fake store is not thread-safe
  RecentChanges::Reader read = [&](uint64_t a, uint64_t u, int m) {
    std::lock_guard l(mu);
    return log.Reader()(a, u, m);
  };
  RecentChanges rc(64, 1 << 20);
  std::atomic<uint64_t> durable{0};
  std::vector<std::thread> ts;
  std::vector<std::vector<uint64_t>> got(8);
  for (int f = 0; f < 8; f++) {
    ts.emplace_back([&, f] {
      uint64_t pos = 0;
      for (int i = 0; i < 1000000 && pos < kLast; i++) {
        const uint64_t d = durable.load();
        Events out;
        if (!rc.Get(pos, d, 7, read, &out)) out = read(pos, d, 7).value();
        for (const auto& e : out) got[f].push_back(e.sequence());
        if (!out.empty()) pos = out.back().sequence();
        if (out.empty() && pos < d) pos = d;
      }
    });
  }
  for (uint64_t d = 1; d <= kLast; d++) durable.store(d);
  for (auto& t : ts) t.join();
  std::vector<uint64_t> want;
  for (uint64_t s = 1; s <= kLast; s++) want.push_back(s);
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace korvane::engine
