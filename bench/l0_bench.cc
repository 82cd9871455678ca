// L0 sub-levels at 100 and 1000 L0 tables: the rebuild from scratch that a compaction out of L0
// needs, beside the incremental path that a flush takes (one table added at the newest end).
// Tables are flushes over random key ranges of a tenth of the key space, newest last.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/errors/errors.h"
#include "varnel/internal/manifest/l0_sublevels.h"

namespace {

using namespace varnel;
using manifest::TablePtr;
using Clock = std::chrono::steady_clock;

const base::Comparer& C() { return *base::DefaultComparer(); }

std::string Key(int i) { return platform::errors::Format("k%08d", i); }

TablePtr Table(int num, std::mt19937_64& rng) {
  constexpr int kSpace = 1000000, kWidth = kSpace / 10;
  const int a = int(rng() % (kSpace - kWidth));
  const int b = a + 1 + int(rng() % kWidth);
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = 4 << 20;
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = uint64_t(num);
  t->ExtendPointKeyBounds(
      C().Compare, base::MakeInternalKey(Key(a), uint64_t(num), base::InternalKeyKind::kSet),
      base::MakeInternalKey(Key(b), uint64_t(num), base::InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

std::unique_ptr<manifest::L0Sublevels> Build(const manifest::LevelMetadata& l0) {
  auto s = manifest::L0Sublevels::Make(l0, C().Compare, C().FormatKey, 8 << 20);
  if (!s) platform::ThrowPanic(s.error().Message());
  return std::move(*s);
}

// Best of seven rounds of the nanoseconds per flush: from the structure over the first n
// tables, kFlushes successors, each adding the next table (so L0 grows by a few per cent).
constexpr int kFlushes = 32;
double AddOneNs(const std::vector<manifest::LevelMetadata>& l0s,
                const std::vector<TablePtr>& added) {
  double best = 1e300;
  for (int round = 0; round < 7; round++) {
    std::unique_ptr<manifest::L0Sublevels> cur = Build(l0s[0]);
    double ns = 0;
    for (int k = 0; k < kFlushes; k++) {
      auto start = Clock::now();
      auto next = cur->AddL0Files({added[size_t(k)]}, 8 << 20, l0s[size_t(k) + 1]);
      ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (!next) platform::ThrowPanic(next.error().Message());
      cur = std::move(*next);
    }
    best = std::min(best, ns / kFlushes);
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-8s %10s %14s %14s %8s\n", "tables", "sublevels", "rebuild ns", "add-one ns",
              "ratio");
  for (int n : {100, 1000}) {
    std::mt19937_64 rng(42);
    std::vector<TablePtr> tables, added;
    for (int i = 1; i <= n; i++) tables.push_back(Table(i, rng));
    for (int k = 1; k <= kFlushes; k++) added.push_back(Table(n + k, rng));
    std::vector<manifest::LevelMetadata> l0s{manifest::LevelMetadata::Make(C().Compare, 0, tables)};
    for (const TablePtr& t : added) {
      l0s.push_back(l0s.back().Clone());
      if (platform::Error err = l0s.back().Insert(t); err) platform::ThrowPanic(err.Message());
    }
    // The rebuild over the same L0 as the first flush's result.
    const double rebuild = bench::BestNsPerOp([&] { return Build(l0s[1])->NumFiles(); });
    const double add = AddOneNs(l0s, added);
    std::printf("%-8d %10zu %14.0f %14.0f %7.1fx\n", n + 1, Build(l0s[1])->Levels().size(), rebuild,
                add, rebuild / add);
    for (manifest::LevelMetadata& m : l0s) m.Release(manifest::IgnoreObsoleteFiles());
  }
  return 0;
}
