// The level B-tree at 1k, 10k and 100k tables: clone a level and insert one table, seek, and
// overlap queries, with the ratio of each figure to the 1k one (log n growth keeps the ratios
// near 1-2; linear growth would give 10 and 100). Beside them, the same insert into a copied
// std::map, whose copy grows linearly.
//
// Then the version set on the disk of the working directory: installing an edit (one table
// added, one deleted) with its synced MANIFEST write, beside the raw fdatasync rate of the same
// disk; and the replay of a MANIFEST of 100k such edits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/temp_dir.h"
#include "platform/errors/errors.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/version_set.h"
#include "varnel/vfs/atomicfs/marker.h"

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
  const double ns = bench::BestNsPerOp(fn, 0.1);
  std::printf("%-36s %12.1f ns/op\n", name, ns);
  return ns;
}

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs a synced step for a second (at least 20 times) and prints its latency and rate; false
// when a step fails.
bool TimedSynced(const char* name, auto step) {
  int n = 0;
  auto start = Clock::now();
  while (Since(start) < 1.0 || n < 20) {
    if (!step()) return false;
    n++;
  }
  double secs = Since(start);
  std::printf("%-36s %12.1f us/op  (%.0f/s)\n", name, secs * 1e6 / n, n / secs);
  return true;
}

// An edit that moves the level-1 window by one table: adds table i, deletes table i-1.
manifest::VersionEdit Slide(TablePtr& prev, int i) {
  manifest::VersionEdit e;
  TablePtr t = Table(2 * i + 1000000);
  e.new_tables.push_back({1, t});
  if (prev) e.deleted_tables[{1, prev->table_num}] = prev;
  prev = t;
  return e;
}

struct Store {
  platform::sync::Mutex mu;
  VersionSet vs;
};

int VersionSetBench() {
  const std::shared_ptr<vfs::FS>& fs = vfs::Default();
  const std::string dir = bench::MakeTempDir("manifest_bench");
  if (dir.empty()) return 1;
  auto opts = [&] {
    VersionSetOptions o;
    o.fs = fs;
    o.comparer = base::DefaultComparer();
    o.max_manifest_file_size = int64_t(1) << 40;  // no rotation while measuring
    return o;
  };

  // Raw fdatasync of small appends, the floor of any synced write on this disk.
  {
    auto f = fs->Create(fs->PathJoin({dir, "raw"}), "bench");
    if (!f) return 1;
    std::string rec(100, 'x');
    if (!TimedSynced("baseline: raw append+fdatasync",
                     [&] { return !(*f)->Write(rec).err && !(*f)->SyncData(); })) {
      return 1;
    }
    (void)(*f)->Close();
  }

  // Installing edits through the version set.
  {
    Store s;
    auto m = atomicfs::LocateMarker(fs, dir, "manifest");
    if (!m) return 1;
    s.vs.log_seq_num.Store(10);
    if (Error err = s.vs.Create(
            1, dir, nullptr, opts(), std::move(m->marker), [] { return 20; }, {}, &s.mu);
        err) {
      std::printf("create: %s\n", err.Message().c_str());
      return 1;
    }
    TablePtr prev;
    int i = 0;
    auto install = [&] {
      manifest::VersionEdit e = Slide(prev, i++);
      std::lock_guard g(s.mu);
      return s.vs.UpdateVersionLocked([&]() -> Result<VersionUpdate> {
        return VersionUpdate{&e, 1, false, {}};
      });
    };
    if (install()) return 1;  // the first update rotates; not measured
    if (!TimedSynced("install edit (+1 -1 table), synced", [&] { return !install(); })) return 1;
    (void)s.vs.Close();
  }

  // Replay of 100k edits, written straight into a MANIFEST without syncs.
  {
    const int kEdits = 100000;
    std::string rdir = dir + "/replay";
    if (fs->MkdirAll(rdir, 0700)) return 1;
    std::string path =
        base::MakeFilepath(*fs, rdir, base::FileType::kManifest, base::DiskFileNum(1));
    auto f = fs->Create(path, "bench");
    if (!f) return 1;
    {
      wal::FileOutput out(std::move(*f));
      record::Writer w(&out);
      manifest::VersionEdit first;
      first.comparer_name = base::DefaultComparer()->Name;
      first.next_file_num = 2;
      std::string rec;
      if (first.Encode(&rec) || !w.WriteRecord(rec)) return 1;
      TablePtr prev;
      for (int i = 0; i < kEdits; i++) {
        manifest::VersionEdit e = Slide(prev, i);
        e.next_file_num = uint64_t(3 * i + 2000000);
        e.last_seq_num = uint64_t(i + 10);
        rec.clear();
        if (e.Encode(&rec) || !w.WriteRecord(rec)) return 1;
      }
      if (w.Close() || out.Sync() || out.Close()) return 1;
    }
    double best = 1e300;
    for (int r = 0; r < 3; r++) {
      Store s;
      auto m = atomicfs::LocateMarker(fs, rdir, "manifest");
      if (!m) return 1;
      s.vs.log_seq_num.Store(10);
      auto start = Clock::now();
      Error err = s.vs.Load(
          rdir, nullptr, opts(), base::DiskFileNum(1), std::move(m->marker), [] { return 20; }, {},
          &s.mu);
      best = std::min(best, Since(start));
      if (err) {
        std::printf("load: %s\n", err.Message().c_str());
        return 1;
      }
      (void)s.vs.Close();
    }
    std::printf("%-36s %12.1f ms      (%.0f edits/s)\n", "replay MANIFEST of 100k edits",
                best * 1e3, kEdits / best);
  }
  (void)fs->RemoveAll(dir);
  return 0;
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
  return VersionSetBench();
}
