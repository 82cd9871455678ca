/*
 * Drives record and collection watches through the fixture's engine and checks which changes reach
 * them and in what order. One test follows a single record through creation, deletion and
 * cancellation; the other registers a watch while four threads increment the same record. The
 * watchers append to plain vectors, which each test reads only once the writes it expects have
 * returned.
 */
#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;

class WatchTest : public EngineFixture {};

// What one call delivered, copied out because a Change points at locals of the publishing call and
// must not be kept after it.
struct Seen {
  bool record = false;
  bool before = false;
  size_t before_n = 0;
  bool after = false;
  std::string who;
};

TEST_F(WatchTest, RecordWatchStartsWithTheCurrentState) {
  std::vector<Seen> seen;
  auto fn = [&](std::string who) {
    return [&seen, who](const Change& c) {
      seen.push_back(Seen{c.record != nullptr, c.before != nullptr,
                          c.before != nullptr ? c.before->size() : 0, c.after != nullptr, who});
    };
  };
  Result<CancelFunc> rw = eng_->WatchRecord(IDRef("w"), fn("record"));
  ASSERT_OK(rw);
  ASSERT_EQ(seen.size(), 1u);  // the record does not exist yet: an empty change
  EXPECT_FALSE(seen[0].record || seen[0].before || seen[0].after);
  Result<CancelFunc> cw = eng_->WatchCollection("game", "world", fn("collection"));
  ASSERT_OK(cw);
  // A collection watch gets no first call, so the count stays at 1.
  EXPECT_EQ(seen.size(), 1u);

  ASSERT_OK(eng_->Apply(IDRef("w"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  // One write reaches both watchers, 1 + 2 = 3, the record's own before the collection's.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].who, "record");
  EXPECT_EQ(seen[2].who, "collection");
  EXPECT_TRUE(seen[1].record && seen[1].after);
  EXPECT_FALSE(seen[1].before);
  ASSERT_OK(eng_->Delete(IDRef("w"), 0, std::nullopt));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[3].record || seen[3].after);
  EXPECT_EQ(seen[3].before_n, 1u);

  // Cancelling twice removes once; nothing arrives after.
  (*rw)();
  (*rw)();
  // Both kinds share one counter: 2 registered, 1 left after the double cancel.
  EXPECT_EQ(impl().watch.count.load(), 1);
  (*cw)();
  EXPECT_EQ(impl().watch.count.load(), 0);
  ASSERT_OK(eng_->Apply(IDRef("w"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  EXPECT_EQ(seen.size(), 5u);

  Result<CancelFunc> missing = eng_->WatchRecord(IDRef("w", "nope"), fn("x"));
  EXPECT_TRUE(IsClientError(ErrOf(missing), dberr::Kind::NotFound, "COLLECTION_NOT_FOUND",
                            "collection game.nope does not exist"));
  // An unknown collection fails before anything is registered, so the counter stays at 0.
  EXPECT_EQ(impl().watch.count.load(), 0);
}

// Under concurrent writers a record watcher sees every version once, in order.
TEST_F(WatchTest, NothingMissedOrDoubled) {
  constexpr int kThreads = 4, kWrites = 100;
  std::vector<uint64_t> versions;
  std::thread writers[kThreads];
  for (auto& t : writers) {
    t = std::thread([&] {
      for (int i = 0; i < kWrites; i++) {
        ASSERT_OK(eng_->Apply(IDRef("hot"), Ops({Inc("n", Int(1))}), 0, std::nullopt));
      }
    });
  }
  Result<CancelFunc> c = eng_->WatchRecord(IDRef("hot"), [&](const Change& ch) {
    versions.push_back(ch.record != nullptr ? ch.record->version() : 0);
  });
  ASSERT_OK(c);
  for (auto& t : writers) t.join();
  (*c)();
  ASSERT_FALSE(versions.empty());
  // The first version depends on when the registration got the lock, 0 if no write had landed;
  // only the steps of one are fixed.
  for (size_t i = 1; i < versions.size(); i++) ASSERT_EQ(versions[i], versions[i - 1] + 1);
  EXPECT_EQ(versions.back(), uint64_t{kThreads * kWrites});
}

}  // namespace
}  // namespace korvane::engine
