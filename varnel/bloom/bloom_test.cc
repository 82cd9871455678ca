#include "varnel/bloom/bloom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace varnel::bloom {
namespace {

std::string Build(int64_t bits_per_key, const std::vector<std::string>& keys) {
  TableFilterWriter w(bits_per_key);
  for (const auto& k : keys) w.AddKey(k);
  std::string out;
  w.Finish(&out);
  return out;
}

std::string Key(uint64_t i) {
  std::string k(8, '\0');
  std::memcpy(k.data(), &i, 8);
  return k;
}

std::string Tail(uint8_t k, uint32_t n_lines) {
  std::string t(5, '\0');
  t[0] = static_cast<char>(k);
  std::memcpy(t.data() + 1, &n_lines, 4);
  return t;
}

TEST(Bloom, HashValues) {
  EXPECT_EQ(Hash(""), 0xBC9F1D34u);
  EXPECT_EQ(Hash("abc"), 0x855D012Fu);
  EXPECT_EQ(Hash("\x80"), 0x91B755F4u);  // a tail byte counts as signed
}

TEST(Bloom, NumProbes) {
  EXPECT_EQ(NumProbes(10), 6);
  EXPECT_EQ(NumProbes(1), 1);
  EXPECT_EQ(NumProbes(50), 30);
}

TEST(Bloom, FilterBytesOfOneKey) {
  const std::string f = Build(10, {"abc"});
  ASSERT_EQ(f.size(), 69u);
  std::string want(64, '\0');
  want[17] = 0x08;
  want[18] = 0x20;
  want[37] = static_cast<char>(0x80);
  want[39] = 0x02;
  want[59] = 0x20;
  want[60] = static_cast<char>(0x80);
  want += Tail(6, 1);
  EXPECT_EQ(f, want);
  EXPECT_TRUE(MayContain(f, "abc"));
}

TEST(Bloom, LinesAreOdd) {
  auto keys = [](int n) {
    std::vector<std::string> ks;
    for (int i = 0; i < n; i++) ks.push_back(Key(i));
    return ks;
  };
  EXPECT_EQ(Build(10, keys(103)).size(), 3 * 64 + 5u);  // ceil(1030/512) = 3
  EXPECT_EQ(Build(10, keys(102)).size(), 3 * 64 + 5u);  // ceil(1020/512) = 2, made 3
  EXPECT_EQ(Build(10, {}), std::string(5, '\0'));
  EXPECT_FALSE(MayContain(Build(10, {}), "abc"));  // no keys: nothing may be contained
}

TEST(Bloom, RepeatedConsecutiveKeyStoredOnce) {
  TableFilterWriter w(10);
  w.AddKey("a");
  w.AddKey("a");
  EXPECT_EQ(w.NumHashes(), 1);
  w.AddKey("b");
  w.AddKey("a");
  EXPECT_EQ(w.NumHashes(), 3);
  std::string first;
  w.Finish(&first);
  EXPECT_EQ(w.NumHashes(), 0);
  // The writer starts over: a second filter equals one from a fresh writer, and is appended.
  w.AddKey("x");
  std::string both = first;
  w.Finish(&both);
  EXPECT_EQ(both, first + Build(10, {"x"}));
}

TEST(Bloom, NoFalseNegativesOverAMillionKeys) {
  constexpr int kKeys = 1000000;
  TableFilterWriter w(10);
  for (int i = 0; i < kKeys; i++) w.AddKey(Key(i * 2));  // spans many hash blocks
  std::string f;
  w.Finish(&f);
  int false_positives = 0;
  for (int i = 0; i < kKeys; i++) {
    ASSERT_TRUE(MayContain(f, Key(i * 2))) << i;
    false_positives += MayContain(f, Key(i * 2 + 1));
  }
  // About 1% at 10 bits per key; twice that would mean a broken probe pattern.
  EXPECT_LT(false_positives, kKeys / 50);
}

TEST(Bloom, Policy) {
  FilterPolicy p(10);
  EXPECT_EQ(p.Name(), "rocksdb.BuiltinBloomFilter");
  auto w = p.NewWriter(base::FilterType::kTableFilter);
  w->AddKey("k");
  std::string f;
  w->Finish(&f);
  EXPECT_TRUE(p.MayContain(base::FilterType::kTableFilter, f, "k"));
  EXPECT_THROW(p.NewWriter(static_cast<base::FilterType>(1)), platform::Panic);
  EXPECT_THROW(p.MayContain(static_cast<base::FilterType>(7), f, "k"), platform::Panic);
}

TEST(Bloom, DamagedFilters) {
  const std::string line(64, '\0');  // no bit set: a sound filter answers false
  struct Case {
    const char* name;
    std::string filter;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"five bytes", Tail(6, 1), false},
      {"four bytes", std::string(4, '\x01'), false},
      {"sound", line + Tail(6, 1), false},
      {"no lines", line + Tail(6, 0), true},
      {"more lines than bytes", line + Tail(6, 65), true},
      {"huge line count", line + Tail(6, 0xFFFFFFFF), true},
      {"no probes", line + Tail(0, 1), true},
      {"31 probes", line + Tail(31, 1), true},
      {"255 probes", line + Tail(255, 1), true},
      {"lines not dividing the bytes", std::string(200, '\0') + Tail(6, 3), false},
      {"one-byte lines", std::string(7, '\0') + Tail(6, 7), false},
  };
  for (const Case& c : cases) {
    for (const char* key : {"", "abc", "some longer key"}) {
      EXPECT_EQ(MayContain(c.filter, key), c.want) << c.name << " " << key;
    }
  }
}

// Probes of mutated and truncated filters stay inside the filter (under ASan), in every test run;
// the fuzz target explores further. What a damaged filter must still answer: bits only added to
// the array never hide a key that was added, and a trailer that cannot be probed answers "may
// contain" for every key.
TEST(Bloom, MutatedFiltersAreProbedSafely) {
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; i++) keys.push_back(Key(rng()));
  const std::string good = Build(10, keys);
  int only_bits_set = 0, unprobeable = 0;
  for (int iter = 0; iter < 20000; iter++) {
    std::string f = good;
    bool bits_added_only = true;
    const int edits = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 5) {
        case 0:
          f[rng() % f.size()] = static_cast<char>(rng());
          bits_added_only = false;
          break;
        case 1:  // the trailer, where the damage matters most
          f[f.size() - 1 - rng() % std::min<size_t>(5, f.size())] = static_cast<char>(rng());
          bits_added_only = false;
          break;
        case 2:
          f.resize(rng() % (f.size() + 1));
          bits_added_only = false;
          break;
        case 3:
          f.append(rng() % 70, static_cast<char>(rng()));
          bits_added_only = false;
          break;
        case 4:
          if (f.size() > 5) f[rng() % (f.size() - 5)] |= static_cast<char>(1u << (rng() % 8));
          break;
      }
      if (f.empty()) break;
    }
    // Exact-size copy, so ASan sees a read past the end.
    std::vector<char> exact(f.begin(), f.end());
    std::string_view view(exact.data(), exact.size());
    for (int p = 0; p < 8; p++) (void)MayContain(view, keys[rng() % keys.size()]);

    if (bits_added_only && f.size() == good.size()) {
      only_bits_set++;
      for (const std::string& k : keys) ASSERT_TRUE(MayContain(view, k)) << "iteration " << iter;
    }
    if (f.size() > 5) {
      const auto k = static_cast<uint8_t>(f[f.size() - 5]);
      uint32_t lines = 0;
      std::memcpy(&lines, f.data() + f.size() - 4, 4);
      if (k == 0 || k > 30 || lines == 0) {
        unprobeable++;
        ASSERT_TRUE(MayContain(view, Key(rng()))) << "iteration " << iter;
      }
    }
  }
  // Both checks ran often enough to mean something.
  EXPECT_GT(only_bits_set, 500);
  EXPECT_GT(unprobeable, 100);
}

}  // namespace
}  // namespace varnel::bloom
