// The index skip list at 1M entries beside std::map (a std::set of entries): inserts, ranks
// (CountLess; the map walks from its start) and pages of 10 in both directions (the map
// walks to the offset).
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/index/skiplist.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills a skip list and a std::set with the same entries in the same random order, then times the
// same kinds of query on both. Entries, probes and offsets are generated before the clock starts,
// and Ns turns each elapsed time into nanoseconds per operation. Results flow into one sum that
// decides the exit status, so the compiler cannot drop the timed queries.
double Ns(Clock::time_point start, size_t ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

}  // namespace

int main() {
  constexpr int kN = 1'000'000;
  std::mt19937_64 rng(42);
  std::vector<std::pair<uint64_t, std::string>> entries(kN);
  for (auto& [v, k] : entries) {
    v = rng() % 100'000;  // leaderboard scores repeat
    k.resize(16);
    for (char& c : k) c = static_cast<char>(rng());
  }

  korvane::index::SkipList list;
  auto start = Clock::now();
  for (const auto& [v, k] : entries) (void)list.Insert(v, k);
  double list_insert = Ns(start, kN);

  std::set<std::pair<uint64_t, std::string>> map;
  start = Clock::now();
  for (const auto& e : entries) map.insert(e);
  double map_insert = Ns(start, kN);
  std::printf("insert (1M)          skip list %8.0f ns   std::map %8.0f ns   (%d levels)\n",
              list_insert, map_insert, list.Levels());

  // A walk over the set passes about 500000 nodes on average, so 200 walks already take some 100
  // million steps; 100000 would take 50 billion.
  constexpr int kRankQueries = 100'000, kWalkQueries = 200;
  std::vector<uint64_t> probes(kRankQueries);
  for (auto& p : probes) p = rng() % 100'000;
  size_t sink = 0;
  start = Clock::now();
  for (uint64_t p : probes) sink += list.CountLess(p);
  double list_rank = Ns(start, kRankQueries);
  start = Clock::now();
  for (int i = 0; i < kWalkQueries; i++) {
    // The empty key sorts before all others of that score, so the distance counts the strictly
    // smaller scores: among 3, 5, 5, 9 a probe of 5 gives 1.
    sink += std::distance(map.begin(), map.lower_bound({probes[i], std::string()}));
  }
  double map_rank = Ns(start, kWalkQueries);
  std::printf("rank                 skip list %8.0f ns   std::map walk %12.0f ns\n", list_rank,
              map_rank);

  std::vector<int> offsets(kRankQueries);
  // The largest offset is 999989, so a page of 10 ends by position 999998 and is never cut short.
  for (auto& o : offsets) o = static_cast<int>(rng() % (kN - 10));
  start = Clock::now();
  for (int o : offsets) sink += list.Ascending(o, 10).size();
  double list_asc = Ns(start, kRankQueries);
  start = Clock::now();
  for (int o : offsets) sink += list.Descending(o, 10).size();
  double list_desc = Ns(start, kRankQueries);
  start = Clock::now();
  for (int i = 0; i < kWalkQueries; i++) {
    auto it = std::next(map.begin(), offsets[i]);
    std::vector<korvane::index::Entry> page;
    for (int j = 0; j < 10 && it != map.end(); j++, ++it) page.push_back({it->first, it->second});
    sink += page.size();
  }
  double map_page = Ns(start, kWalkQueries);
  std::printf("page of 10 ascending skip list %8.0f ns   std::map walk %12.0f ns\n", list_asc,
              map_page);
  std::printf("page of 10 descending skip list %7.0f ns\n", list_desc);
  return sink == 0 ? 1 : 0;
}
