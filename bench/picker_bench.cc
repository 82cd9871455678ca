// Compaction picking over versions of 1k, 10k and 100k tables shaped like a store that has
// grown by levels (L6 85%, L5 13.5% of the tables with larger tables, L4 1.35%, the rest above,
// one L0 table): building the
// picker of a version (base level and targets), one score pass, and one automatic pick, which
// searches the seed level and the level beneath it; with the tables' statistics loaded (the
// steady state) and not yet loaded (after opening). The baseline walks the same two levels'
// tables in a std::vector, comparing the same keys: the least a linear seed search costs.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/errors/errors.h"
#include "varnel/compaction_picker.h"
#include "varnel/internal/manifest/l0_sublevels.h"

namespace {

using namespace varnel;
using manifest::TablePtr;

const base::Comparer& C() { return *base::DefaultComparer(); }

std::string Key(uint64_t i) { return platform::errors::Format("k%012llu", (unsigned long long)i); }

struct Store {
  std::vector<std::vector<TablePtr>> levels{manifest::kNumLevels};
  std::unique_ptr<manifest::Version> v;
  std::unique_ptr<manifest::L0Organizer> l0;
  PickerOptions opts;
  ~Store() {
    for (auto& lm : v->levels) lm.Release(manifest::IgnoreObsoleteFiles());
  }
};

// n tables over a key space of 10^12: each level cut into equal non-overlapping runs.
std::unique_ptr<Store> Make(int n, bool stats_loaded) {
  auto s = std::make_unique<Store>();
  const double share[] = {0, 0, 0.0001, 0.0014, 0.0135, 0.135, 0.85};
  int num = 1;
  std::mt19937_64 rng(n);
  for (int l = 1; l < manifest::kNumLevels; l++) {
    const int count = std::max(1, int(n * share[l]));
    const uint64_t width = 1000000000000ull / uint64_t(count);
    for (int i = 0; i < count; i++) {
      auto t = std::make_shared<manifest::TableMetadata>();
      t->table_num = base::TableNum(num++);
      // L5 over its target, so that the pick searches L5 and L6.
      t->size = ((2 << 20) + rng() % (1 << 20)) * (l == 5 ? 5 : 1);
      t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 1;
      const uint64_t a = uint64_t(i) * width + rng() % (width / 4);
      const uint64_t b = uint64_t(i + 1) * width - 1 - rng() % (width / 4);
      t->ExtendPointKeyBounds(C().Compare,
                              base::MakeInternalKey(Key(a), 1, base::InternalKeyKind::kSet),
                              base::MakeInternalKey(Key(b), 1, base::InternalKeyKind::kSet));
      t->InitPhysicalBacking();
      if (stats_loaded) t->StatsMarkValid();
      s->levels[size_t(l)].push_back(t);
    }
  }
  for (int i = 0; i < 1; i++) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->table_num = base::TableNum(num++);
    t->size = 1 << 20;
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = uint64_t(10 + i);
    t->ExtendPointKeyBounds(
        C().Compare, base::MakeInternalKey(Key(0), 10, base::InternalKeyKind::kSet),
        base::MakeInternalKey(Key(999999999999ull), 10, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    s->levels[0].push_back(t);
  }
  s->v = manifest::NewInitialVersion(&C());
  for (int l = 0; l < manifest::kNumLevels; l++) {
    s->v->levels[size_t(l)] = manifest::LevelMetadata::Make(C().Compare, l, s->levels[size_t(l)]);
  }
  s->l0 = std::make_unique<manifest::L0Organizer>(C(), 0);
  auto u = s->l0->PrepareUpdate(s->levels[0], 0, s->v->levels[0]);
  if (!u) platform::ThrowPanic(u.error().Message());
  s->l0->PerformUpdate(std::move(*u), s->v.get());
  s->opts.concurrency_upper = 4;
  return s;
}

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %12s %12s %14s %10s\n", "tables", "build ns", "score ns", "pick ns",
              "ns/table", "baseline ns", "pick/base");
  double prev_pick = 0;
  int prev_n = 0;
  for (bool loaded : {true, false}) {
    std::printf(loaded ? "statistics loaded (deletion estimates cached per B-tree node):\n"
                       : "statistics not loaded yet (estimates summed afresh on every pass):\n");
    prev_n = 0;
    for (int n : {1000, 10000, 100000}) {
      std::unique_ptr<Store> s = Make(n, loaded);
      CompactionEnv env;
      env.disk_avail_bytes = uint64_t{1} << 40;
      env.earliest_unflushed_seq_num = 100;
      const LatestVersionState latest{s->l0.get()};
      const double build_ns = bench::BestNsPerOp([&] {
        CompactionPickerByScore p(s->opts, s->v.get(), latest, {});
        return size_t(p.GetBaseLevel());
      });
      CompactionPickerByScore p(s->opts, s->v.get(), latest, {});
      const double score_ns = bench::BestNsPerOp([&] {
        auto c = p.CalculateLevelScores({});
        return size_t(c[0].level);
      });
      std::string plan = "none";
      size_t seed_level = 0;
      const double pick_ns = bench::BestNsPerOp([&] {
        auto pc = p.PickAutoScore(env);
        return size_t(pc != nullptr);
      });
      if (auto pc = p.PickAutoScore(env)) {
        auto* t = static_cast<PickedTableCompaction*>(pc.get());
        InProgressCompaction info;
        info.inputs = t->inputs;
        info.output_level = t->OutputLevel().level;
        plan = platform::errors::Format("L%d->L%d (%lld+%lld tables)", t->StartLevel().level,
                                        info.output_level, (long long)t->StartLevel().files.Len(),
                                        (long long)t->OutputLevel().files.Len());
        seed_level = size_t(t->StartLevel().level);
      }
      // The same walk over plain vectors of the seed level and the one below.
      const std::vector<TablePtr>& a = s->levels[seed_level];
      const std::vector<TablePtr>& b = s->levels[std::min<size_t>(seed_level + 1, 6)];
      const double base_ns = bench::BestNsPerOp([&] {
        size_t j = 0, best = 0;
        uint64_t best_ratio = UINT64_MAX;
        for (size_t i = 0; i < a.size(); i++) {
          const base::InternalKey as = a[i]->Smallest(), al = a[i]->Largest();
          while (j < b.size() && C().Compare(b[j]->Largest().user_key, as.user_key) < 0) j++;
          uint64_t overlap = 0;
          for (size_t k = j;
               k < b.size() && C().Compare(b[k]->Smallest().user_key, al.user_key) <= 0; k++) {
            overlap += b[k]->size;
          }
          const uint64_t r = overlap * 1024 / a[i]->size;
          if (r < best_ratio) best_ratio = r, best = i;
        }
        return best;
      });
      std::printf("%-8d %12.0f %12.0f %12.0f %12.2f %14.0f %10.2f   %s\n", n, build_ns, score_ns,
                  pick_ns, pick_ns / double(n), base_ns, pick_ns / base_ns, plan.c_str());
      if (prev_n != 0) {
        std::printf("         pick grows %.1fx for %.0fx tables\n", pick_ns / prev_pick,
                    double(n) / double(prev_n));
      }
      prev_pick = pick_ns;
      prev_n = n;
    }
  }
  return 0;
}
