// The level B-tree at 1k, 10k and 100k tables: clone a level and insert one table, seek, and
// overlap queries, with the ratio of each figure to the 1k one (log n growth keeps the ratios
// near 1-2; linear growth would give 10 and 100). Beside them, the same insert into a copied
// std::map, whose copy grows linearly.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/errors/errors.h"
#include "varnel/internal/manifest/level_metadata.h"

namespace {

using namespace varnel;
using manifest::TablePtr;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

std::string Key(int i) { return platform::errors::Format("k%08d", i); }

TablePtr Table(int i) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(i);
  t->size = 1;
  t->ExtendPointKeyBounds(Cmp(), base::MakeInternalKey(Key(i), 1, base::InternalKeyKind::kSet),
                          base::MakeInternalKey(Key(i) + "z", 1, base::InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

double Timed(const char* name, auto fn) {
  using Clock = std::chrono::steady_clock;
  size_t iters = 1;
  double secs = 0;
  for (;; iters *= 2) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; i++) bench::sink = fn();
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (secs > 0.1) break;
  }
  double best = secs;
  for (int r = 0; r < 5; r++) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; i++) bench::sink = fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  double ns = best * 1e9 / double(iters);
  std::printf("%-36s %12.1f ns/op\n", name, ns);
  return ns;
}

}  // namespace

int main() {
  const int sizes[] = {1000, 10000, 100000};
  double base_clone = 0, base_seek = 0, base_overlap = 0, base_map = 0;
  for (int n : sizes) {
    std::vector<TablePtr> ts;
    for (int i = 0; i < n; i++) ts.push_back(Table(2 * i));  // odd numbers stay free
    manifest::LevelMetadata level = manifest::LevelMetadata::Make(Cmp(), 1, ts);
    std::mt19937 rng(1);
    std::vector<TablePtr> extra;
    for (int i = 0; i < 1024; i++) extra.push_back(Table(2 * int(rng() % n) + 1));
    size_t k = 0;
    char name[64];

    std::snprintf(name, sizeof(name), "clone+insert n=%d", n);
    double clone = Timed(name, [&] {
      manifest::LevelMetadata next = level.Clone();
      (void)next.Insert(extra[k++ % extra.size()]);
      size_t c = size_t(next.Len());
      next.Release(manifest::IgnoreObsoleteFiles());
      return c;
    });
    std::snprintf(name, sizeof(name), "seek n=%d", n);
    double seek = Timed(name, [&] {
      manifest::LevelIterator it = level.Iter();
      return size_t(it.SeekGE(Cmp(), Key(int(rng() % (2 * n)))) != nullptr);
    });
    std::snprintf(name, sizeof(name), "overlap (10 tables) n=%d", n);
    double overlap = Timed(name, [&] {
      int a = int(rng() % (2 * n - 20));
      std::string s = Key(a), e = Key(a + 20);
      return size_t(level.Slice().Overlaps(Cmp(), base::UserKeyBoundsEndExclusive(s, e)).Len());
    });
    std::map<std::string, TablePtr> m;
    for (const TablePtr& t : ts) m[Key(int(t->table_num))] = t;
    std::snprintf(name, sizeof(name), "baseline: std::map copy+insert n=%d", n);
    double map = Timed(name, [&] {
      std::map<std::string, TablePtr> c = m;
      c[Key(int(extra[k++ % extra.size()]->table_num))] = nullptr;
      return c.size();
    });
    if (n == sizes[0]) {
      base_clone = clone, base_seek = seek, base_overlap = overlap, base_map = map;
    }
    std::printf("  ratios to n=1000: clone+insert %.2f  seek %.2f  overlap %.2f  map %.2f\n",
                clone / base_clone, seek / base_seek, overlap / base_overlap, map / base_map);
    level.Release(manifest::IgnoreObsoleteFiles());
  }
}
