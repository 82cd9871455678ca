#include "internal/index/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "platform/testutil/testutil.h"

namespace korvane::index {
namespace {

std::vector<Entry> Sorted(const std::set<std::pair<uint64_t, std::string>>& model) {
  std::vector<Entry> out;
  for (const auto& [v, k] : model) out.push_back(Entry{v, k});
  return out;
}

bool Ok(const Result<bool>& r) { return r.has_value() && *r; }

TEST(SkipListTest, EdgeCases) {
  SkipList s(1, 2);
  EXPECT_EQ(s.CountLess(5), 0);
  EXPECT_EQ(s.CountLessOrEqual(5), 0);
  EXPECT_TRUE(s.Ascending(0, 1).empty());
  EXPECT_TRUE(s.Descending(0, 1).empty());

  EXPECT_TRUE(Ok(s.Insert(2, "b")));
  auto again = s.Insert(2, "b");
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(s.Len(), 1);
  EXPECT_FALSE(s.Delete(2, "c"));
  for (auto [v, k] : std::vector<std::pair<uint64_t, std::string>>{{1, "x"}, {2, "a"}, {3, "y"}}) {
    ASSERT_TRUE(Ok(s.Insert(v, k)));
  }
  EXPECT_EQ(s.CountLess(2), 1);
  EXPECT_EQ(s.CountLessOrEqual(2), 3);
  // Equal values order by key: ascending smaller key first, descending greater first.
  EXPECT_EQ(s.Ascending(1, 2), (std::vector<Entry>{{2, "a"}, {2, "b"}}));
  EXPECT_EQ(s.Descending(1, 2), (std::vector<Entry>{{2, "b"}, {2, "a"}}));
  EXPECT_EQ(s.Descending(0, 1), (std::vector<Entry>{{3, "y"}}));
  EXPECT_TRUE(s.Ascending(4, 1).empty());
  EXPECT_TRUE(s.Descending(4, 1).empty());
  EXPECT_TRUE(s.Ascending(0, 0).empty());
  EXPECT_TRUE(s.Ascending(-1, 3).empty());

  // A short key and a longer one that extends it with zeros share a key head.
  ASSERT_TRUE(Ok(s.Insert(9, std::string("ab", 2))));
  ASSERT_TRUE(Ok(s.Insert(9, std::string("ab\0\0\0\0\0\0\0", 9))));
  ASSERT_TRUE(Ok(s.Insert(9, std::string("ab\0", 3))));
  auto tail = s.Descending(0, 3);
  EXPECT_EQ(tail[0].key.size(), 9u);
  EXPECT_EQ(tail[1].key.size(), 3u);
  EXPECT_EQ(tail[2].key.size(), 2u);
}

TEST(SkipListTest, DeletingEverythingResetsAndReuses) {
  SkipList s(3, 4);
  for (int i = 0; i < 500; i++) ASSERT_TRUE(Ok(s.Insert(i, "player-key-16byt")));
  uint64_t arena = s.ArenaBytes();
  for (int i = 0; i < 500; i++) ASSERT_TRUE(s.Delete(i, "player-key-16byt"));
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.Levels(), 1);
  EXPECT_TRUE(s.Descending(0, 1).empty());
  for (int i = 0; i < 500; i++) ASSERT_TRUE(Ok(s.Insert(i + 1000, "player-key-16byt")));
  EXPECT_EQ(s.ArenaBytes(), arena);  // key storage of the same length is reused
  EXPECT_EQ(s.Descending(0, 1), (std::vector<Entry>{{1499, "player-key-16byt"}}));
}

// Random interleaved inserts and deletes against an ordered model: counts, ranks and pages in
// both directions agree after every step of a batch.
TEST(SkipListTest, MatchesASortedModel) {
  for (uint64_t seed : {1, 2, 3}) {
    std::mt19937_64 rng(seed);
    SkipList s(seed, ~seed);
    std::set<std::pair<uint64_t, std::string>> model;
    auto random_key = [&] {
      std::string k(rng() % 12, '\0');
      for (char& c : k) c = static_cast<char>(rng() % 3);  // zeros and near-ties
      return k;
    };
    for (int step = 0; step < 4000; step++) {
      uint64_t v = rng() % 40;
      std::string k = random_key();
      if (rng() % 3 == 0) {
        EXPECT_EQ(s.Delete(v, k), model.erase({v, k}) == 1);
      } else {
        auto r = s.Insert(v, k);
        ASSERT_OK(r);
        EXPECT_EQ(*r, model.insert({v, k}).second);
      }
      ASSERT_EQ(s.Len(), static_cast<int>(model.size()));
      if (step % 97 != 0) continue;
      std::vector<Entry> all = Sorted(model);
      ASSERT_EQ(s.Ascending(0, s.Len() + 1), all);
      std::vector<Entry> rev(all.rbegin(), all.rend());
      ASSERT_EQ(s.Descending(0, s.Len() + 1), rev);
      for (int q = 0; q < 20; q++) {
        uint64_t t = rng() % 42;
        int less = static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.value < t; }));
        int le = static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.value <= t; }));
        EXPECT_EQ(s.CountLess(t), less);
        EXPECT_EQ(s.CountLessOrEqual(t), le);
        int off = static_cast<int>(rng() % (all.size() + 2));
        int cnt = static_cast<int>(rng() % 7);
        std::vector<Entry> want(all.begin() + std::min<size_t>(off, all.size()),
                                all.begin() + std::min<size_t>(off + cnt, all.size()));
        EXPECT_EQ(s.Ascending(off, cnt), want) << off << " " << cnt;
        std::vector<Entry> rwant(rev.begin() + std::min<size_t>(off, rev.size()),
                                 rev.begin() + std::min<size_t>(off + cnt, rev.size()));
        EXPECT_EQ(s.Descending(off, cnt), rwant) << off << " " << cnt;
      }
    }
  }
}

TEST(SkipListTest, AppendSortedBuildsTheSameList) {
  std::vector<Entry> entries;
  for (int i = 0; i < 3000; i++) entries.push_back(Entry{uint64_t(i / 3), std::to_string(i % 3)});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return Less(a, b); });
  SkipList bulk(5, 6);
  ASSERT_OK(bulk.AppendSorted(entries));
  EXPECT_EQ(bulk.Len(), 3000);
  EXPECT_EQ(bulk.Ascending(0, 5000), entries);
  EXPECT_EQ(bulk.Descending(0, 1), (std::vector<Entry>{entries.back()}));
  EXPECT_EQ(bulk.CountLess(500), 1500);
  EXPECT_EQ(bulk.Ascending(1234, 3),
            std::vector<Entry>(entries.begin() + 1234, entries.begin() + 1237));
  // The built list takes later inserts and deletes like any other; so does a second append.
  ASSERT_TRUE(bulk.Delete(entries[10]));
  ASSERT_TRUE(Ok(bulk.Insert(5000, "z")));
  ASSERT_OK(bulk.AppendSorted(std::vector<Entry>{{6000, "a"}, {6001, "b"}}));
  EXPECT_EQ(bulk.Len(), 3002);
  EXPECT_EQ(bulk.Descending(0, 3), (std::vector<Entry>{{6001, "b"}, {6000, "a"}, {5000, "z"}}));
  EXPECT_EQ(bulk.Ascending(10, 1), (std::vector<Entry>{entries[11]}));
  ASSERT_OK(SkipList(7, 8).AppendSorted({}));
}

// A list appended from sorted input answers like one built by inserts in random order, before
// and after later changes; entries out of order or repeated on the way are inserted or refused
// as Insert would. Keys share 8-byte heads and differ in length so that ties go past the head.
TEST(SkipListTest, AppenderBuildsTheListInsertsBuild) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4; round++) {
    std::set<std::pair<uint64_t, std::string>> model;
    while (model.size() < 4000) {
      std::string key = "player-0" + std::string(rng() % 3, '\xff') + std::to_string(rng() % 500);
      model.emplace(rng() % 60, key.substr(0, 6 + rng() % (key.size() - 5)));
    }
    std::vector<Entry> sorted = Sorted(model);
    std::vector<Entry> shuffled = sorted;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    SkipList inserted(round, 1);
    for (const Entry& e : shuffled) ASSERT_TRUE(Ok(inserted.Insert(e)));
    SkipList appended(round, 2);
    if (round == 1) {
      ASSERT_TRUE(Ok(appended.Insert(sorted[2000])));  // a list not empty at first
    }
    SkipList::Appender app(appended);
    for (size_t i = 0; i < sorted.size(); i++) {
      auto r = app.Add(sorted[i].value, sorted[i].key);
      ASSERT_OK(r);
      EXPECT_EQ(*r, !(round == 1 && i == 2000)) << i;
      if (round >= 2 && i % 97 == 0) {
        // An earlier entry again, and one that belongs further back.
        auto dup = app.Add(sorted[i / 2].value, sorted[i / 2].key);
        ASSERT_OK(dup);
        EXPECT_FALSE(*dup);
        ASSERT_TRUE(Ok(app.Add(sorted[i].value, sorted[i].key + "\x01")));
        model.emplace(sorted[i].value, sorted[i].key + "\x01");
        ASSERT_TRUE(Ok(inserted.Insert(sorted[i].value, sorted[i].key + "\x01")));
      }
    }
    auto same = [&](const char* when) {
      SCOPED_TRACE(when);
      const std::vector<Entry> want = Sorted(model);
      ASSERT_EQ(appended.Len(), static_cast<int>(want.size()));
      EXPECT_EQ(appended.Ascending(0, appended.Len()), want);
      EXPECT_EQ(appended.Descending(0, appended.Len()), inserted.Descending(0, inserted.Len()));
      for (uint64_t v = 0; v <= 61; v++) {
        EXPECT_EQ(appended.CountLess(v), inserted.CountLess(v)) << v;
        EXPECT_EQ(appended.CountLessOrEqual(v), inserted.CountLessOrEqual(v)) << v;
      }
      for (int off = 0; off < appended.Len(); off += 37) {
        EXPECT_EQ(appended.Ascending(off, 3), inserted.Ascending(off, 3)) << off;
        EXPECT_EQ(appended.Descending(off, 2), inserted.Descending(off, 2)) << off;
      }
    };
    same("built");
    for (int i = 0; i < 500; i++) {
      const Entry& e = sorted[rng() % sorted.size()];
      EXPECT_EQ(appended.Delete(e), inserted.Delete(e));
      model.erase({e.value, e.key});
      Entry fresh{rng() % 70, "n" + std::to_string(rng() % 1000)};
      EXPECT_EQ(Ok(appended.Insert(fresh)), Ok(inserted.Insert(fresh)));
      model.emplace(fresh.value, fresh.key);
    }
    same("changed");
  }
}

// Churn of keys of ever new lengths never wraps the 32-bit arena offsets: dead bytes are
// compacted away, and only live keys that cannot fit are refused.
TEST(SkipListTest, KeyArenaIsCompactedNotWrapped) {
  constexpr uint64_t kLimit = 4096;
  SkipList s(9, 10, kLimit);
  std::vector<std::string> live;
  for (int i = 0; i < 5000; i++) {
    std::string key(1 + i % 200, static_cast<char>('a' + i % 26));
    key += std::to_string(i);
    ASSERT_TRUE(Ok(s.Insert(i, key))) << i;
    live.push_back(key);
    if (live.size() > 10) {
      ASSERT_TRUE(s.Delete(i - 10, live.front()));
      live.erase(live.begin());
    }
    ASSERT_LE(s.ArenaBytes(), kLimit);
  }
  // Every remaining key reads back intact after the compactions.
  auto entries = s.Ascending(0, 100);
  ASSERT_EQ(entries.size(), live.size());
  for (size_t i = 0; i < live.size(); i++) EXPECT_EQ(entries[i].key, live[i]);

  // Live keys beyond the arena: refused, and the list is unchanged.
  SkipList small(1, 1, 64);
  ASSERT_TRUE(Ok(small.Insert(1, std::string(40, 'a'))));
  auto r = small.Insert(2, std::string(40, 'b'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(small.Len(), 1);
  EXPECT_EQ(small.Ascending(0, 2), (std::vector<Entry>{{1, std::string(40, 'a')}}));
  EXPECT_TRUE(small.AppendSorted(std::vector<Entry>{{3, std::string(40, 'c')}}));
}

}  // namespace
}  // namespace korvane::index
