// Compaction picking over versions of 1k to 1M tables shaped like a store that has grown by
// levels (L6 85%, L5 13.5% of the tables with larger tables, L4 1.35%, the rest above, one L0
// table): building the picker of a version (base level and targets), one score pass, and one
// automatic pick (L5 into L6), with the tables' statistics loaded (the steady state) and not
// yet loaded (after opening).
//
// A pick is timed three ways: on a version nothing has asked before (every seed ratio is
// computed), again on the same version, and on versions each made from the one before by an
// L5->L6 compaction's edit (one L5 table and the L6 tables beneath it replaced by new L6
// tables, and the L5 table by a new one, as from L4), which is how a store meets its versions; the
// median of those picks is the figure that counts. Beside them, in the same run: the seed search as
// one walk over both levels' trees (the reference the cached search answers like) and the same walk
// over plain vectors.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The version an L5->L6 compaction of one L5 table leaves: that table and the L6 tables it
// overlaps give way to as many new L6 tables plus one over the same keys.
std::unique_ptr<manifest::Version> CompactOne(const manifest::Version& from, std::mt19937_64& rng,
                                              int* num) {
  auto v = manifest::NewInitialVersion(&C());
  for (int l = 0; l < manifest::kNumLevels; l++) {
    v->levels[size_t(l)] = from.levels[size_t(l)].Clone();
  }
  v->l0_sublevel_files = from.l0_sublevel_files;
  std::vector<TablePtr> l5;
  from.levels[5].tree().All([&](const TablePtr& t) {
    l5.push_back(t);
    return true;
  });
  const TablePtr seed = l5[rng() % l5.size()];
  std::vector<TablePtr> gone;
  manifest::LevelIterator it = from.Overlaps(6, seed->UserKeyBounds()).Iter();
  for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
    gone.push_back(it.tree_iter().Cur());
  }
  std::string lo(seed->Smallest().user_key), hi(seed->Largest().user_key);
  if (!gone.empty()) {
    lo = std::min(lo, std::string(gone.front()->Smallest().user_key));
    hi = std::max(hi, std::string(gone.back()->Largest().user_key));
  }
  v->levels[5].Remove(seed);
  for (const TablePtr& t : gone) v->levels[6].Remove(t);
  const uint64_t a = std::stoull(lo.substr(1)), b = std::stoull(hi.substr(1));
  const uint64_t parts = gone.size() + 1, width = (b - a + 1) / parts;
  for (uint64_t i = 0; i < parts; i++) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->table_num = base::TableNum((*num)++);
    t->size = (2 << 20) + rng() % (1 << 20);
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 1;
    const std::string s = Key(a + i * width), e = Key(i + 1 == parts ? b : a + (i + 1) * width - 1);
    t->ExtendPointKeyBounds(C().Compare, base::MakeInternalKey(s, 1, base::InternalKeyKind::kSet),
                            base::MakeInternalKey(e, 1, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    t->StatsMarkValid();
    if (platform::Error err = v->levels[6].Insert(t); err) platform::ThrowPanic(err.Message());
  }
  // An L4->L5 compaction refills the keys, so that L5 keeps its size.
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum((*num)++);
  t->size = seed->size;
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 1;
  t->ExtendPointKeyBounds(C().Compare, seed->Smallest(), seed->Largest());
  t->InitPhysicalBacking();
  t->StatsMarkValid();
  if (platform::Error err = v->levels[5].Insert(t); err) platform::ThrowPanic(err.Message());
  return v;
}

void Release(manifest::Version* v) {
  for (auto& lm : v->levels) lm.Release(manifest::IgnoreObsoleteFiles());
}

double NowNs() {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  std::printf("%-8s %9s %9s | %11s %11s %11s | %11s %11s %11s | %s\n", "tables", "build", "score",
              "pick cold", "pick again", "pick edited", "seed cached", "seed walk", "vector walk",
              "plan (ns per call; pick edited and seed cached: median over 200 edited versions)");
  for (bool loaded : {true, false}) {
    std::printf(loaded ? "statistics loaded:\n" : "statistics not loaded yet:\n");
    double prev_edited = 0, prev_walk = 0, prev_score = 0;
    int prev_n = 0;
    for (int n : sizes) {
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
      double t0 = NowNs();
      auto first = p.PickAutoScore(env);
      const double cold_ns = NowNs() - t0;
      const double again_ns = bench::BestNsPerOp([&] {
        auto pc = p.PickAutoScore(env);
        return size_t(pc != nullptr);
      });
      std::string plan = "none";
      if (first) {
        auto* t = static_cast<PickedTableCompaction*>(first.get());
        plan = platform::errors::Format(
            "L%d->L%d (%lld+%lld tables)", t->StartLevel().level, t->OutputLevel().level,
            (long long)t->StartLevel().files.Len(), (long long)t->OutputLevel().files.Len());
      }
      first.reset();
      const double walk_ns = bench::BestNsPerOp([&] {
        return size_t(PickCompactionSeedFileLinear(s->v.get(), nullptr, s->opts, 5, 6,
                                                   base::kSeqNumMax, nullptr)
                          .get());
      });
      // The same walk over plain vectors of L5 and L6.
      const std::vector<TablePtr>& a = s->levels[5];
      const std::vector<TablePtr>& b = s->levels[6];
      const double vec_ns = bench::BestNsPerOp([&] {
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
      // A chain of versions, each one compaction on from the last; the first few warm up.
      std::mt19937_64 rng(n);
      int num = 10 * n + 10;
      std::vector<double> picks, seeds;
      std::unique_ptr<manifest::Version> cur = CompactOne(*s->v, rng, &num);
      {
        CompactionPickerByScore warm(s->opts, cur.get(), latest, {});
        (void)warm.PickAutoScore(env);
      }
      for (int i = 0; i < 200; i++) {
        std::unique_ptr<manifest::Version> next = CompactOne(*cur, rng, &num);
        Release(cur.get());
        cur = std::move(next);
        const bool seed_only = i % 2 == 1;
        t0 = NowNs();
        if (seed_only) {
          bench::sink = size_t(
              PickCompactionSeedFile(cur.get(), nullptr, s->opts, 5, 6, base::kSeqNumMax, nullptr)
                  .get());
          seeds.push_back(NowNs() - t0);
        } else {
          CompactionPickerByScore q(s->opts, cur.get(), latest, {});
          auto pc = q.PickAutoScore(env);
          bench::sink = size_t(pc != nullptr);
          picks.push_back(NowNs() - t0);
        }
      }
      Release(cur.get());
      std::sort(picks.begin(), picks.end());
      std::sort(seeds.begin(), seeds.end());
      const double edited_ns = picks[picks.size() / 2], seed_ns = seeds[seeds.size() / 2];
      std::printf("%-8d %9.0f %9.0f | %11.0f %11.0f %11.0f | %11.0f %11.0f %11.0f | %s\n", n,
                  build_ns, score_ns, cold_ns, again_ns, edited_ns, seed_ns, walk_ns, vec_ns,
                  plan.c_str());
      if (prev_n != 0) {
        std::printf(
            "         per %.0fx tables: score pass %.1fx, pick edited %.1fx, seed walk %.1fx\n",
            double(n) / double(prev_n), score_ns / prev_score, edited_ns / prev_edited,
            walk_ns / prev_walk);
      }
      prev_edited = edited_ns;
      prev_walk = walk_ns;
      prev_score = score_ns;
      prev_n = n;
    }
  }
  return 0;
}
