#include "internal/engine/record_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace korvane::engine {
namespace {

// Keys that land in the given shard of c.
std::vector<std::string> KeysInShard(RecordCache& c, int shard, size_t n) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < n; i++) {
    std::string k = "k" + std::to_string(i);
    if (c.Shard(k) == shard) out.push_back(k);
  }
  return out;
}

RecordPtr Rec(uint64_t version) {
  auto r = std::make_shared<spb::StoredRecord>();
  r->set_version(version);
  return r;
}

TEST(RecordCacheTest, CapacityPerShard) {
  struct Case {
    int n, per_shard;
  } cases[] = {{25000, 97}, {256, 1}, {255, 1}, {1, 1}, {512, 2}};
  for (const Case& c : cases) EXPECT_EQ(RecordCache(c.n).PerShard(), c.per_shard) << c.n;
}

TEST(RecordCacheTest, AbsentEntriesAndEvict) {
  RecordCache c(256);
  EXPECT_EQ(c.Get("a"), nullptr);
  c.Evict("a");  // not cached: nothing happens
  c.Put("a", nullptr, nullptr, 0);
  CachedPtr e = c.Get("a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rec, nullptr);
  c.Evict("a");
  EXPECT_EQ(c.Get("a"), nullptr);
}

// A full shard whose entries all carry the bit: the insert clears the bits it passes and evicts
// the first entry found without one; the new entry survives its own insert.
TEST(RecordCacheTest, SecondChance) {
  RecordCache c(256 * 3);
  std::vector<std::string> k = KeysInShard(c, 7, 5);
  for (int i = 0; i < 3; i++) c.Put(k[i], Rec(i), nullptr, 0);  // list: k2 k1 k0
  for (int i = 0; i < 3; i++) ASSERT_NE(c.Get(k[i]), nullptr);  // all used
  c.Put(k[3], Rec(3), nullptr, 0);
  // k0, k1, k2 lost their bits moving to the front, then the new k3 passed the back and k0,
  // the first without a bit, went.
  std::vector<std::string> keys = c.ShardKeys(7);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), k[3]), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), k[0]), 0);

  // A shard of one: the new entry replaces the old one, never itself.
  RecordCache one(1);
  std::vector<std::string> j = KeysInShard(one, 3, 2);
  one.Put(j[0], Rec(1), nullptr, 0);
  ASSERT_NE(one.Get(j[0]), nullptr);
  one.Put(j[1], Rec(2), nullptr, 0);
  EXPECT_EQ(one.ShardKeys(3), std::vector<std::string>{j[1]});
}

// A write that started from a cached entry takes its place in the list.
TEST(RecordCacheTest, ReplacementKeepsPlace) {
  RecordCache c(256 * 3);
  std::vector<std::string> k = KeysInShard(c, 9, 3);
  for (int i = 0; i < 3; i++) c.Put(k[i], Rec(1), nullptr, 0);
  CachedPtr prev = c.Get(k[0]);
  c.PutSized(prev, k[0], Rec(2), nullptr, 0, storage::Stored{});
  EXPECT_EQ(c.ShardKeys(9), (std::vector<std::string>{k[2], k[1], k[0]}));
  EXPECT_EQ(c.Get(k[0])->rec->version(), 2u);
  EXPECT_FALSE(prev->linked);
  // A stale entry (already replaced) no longer holds a place: the key's current one is used.
  c.PutSized(prev, k[0], Rec(3), nullptr, 0, storage::Stored{});
  EXPECT_EQ(c.ShardKeys(9).size(), 3u);
  EXPECT_EQ(c.Get(k[0])->rec->version(), 3u);
}

// Random operations on one shard against a model of the list and its bits.
TEST(RecordCacheTest, Model) {
  constexpr int kCap = 4;
  RecordCache c(256 * kCap);
  std::vector<std::string> keys = KeysInShard(c, 42, 10);
  struct Entry {
    std::string key;
    bool used;
  };
  std::vector<Entry> model;  // front first
  auto find = [&](const std::string& k) {
    return std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == k; });
  };
  std::mt19937 rng(1);
  for (int step = 0; step < 5000; step++) {
    const std::string& k = keys[rng() % keys.size()];
    switch (rng() % 3) {
      case 0: {
        bool hit = c.Get(k) != nullptr;
        auto it = find(k);
        ASSERT_EQ(hit, it != model.end()) << step;
        if (it != model.end()) it->used = true;
        break;
      }
      case 1: {
        c.Put(k, Rec(step), nullptr, 0);
        if (auto it = find(k); it != model.end()) {
          it->used = true;
          break;
        }
        model.insert(model.begin(), Entry{k, false});
        while (model.size() > kCap) {
          Entry back = model.back();
          if (back.used || back.key == k) {
            model.pop_back();
            model.insert(model.begin(), Entry{back.key, false});
            continue;
          }
          model.pop_back();
        }
        break;
      }
      default:
        c.Evict(k);
        if (auto it = find(k); it != model.end()) model.erase(it);
    }
    std::vector<std::string> want;
    for (const Entry& e : model) want.push_back(e.key);
    ASSERT_EQ(c.ShardKeys(42), want) << step;
  }
}

}  // namespace
}  // namespace korvane::engine
