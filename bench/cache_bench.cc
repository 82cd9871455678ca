// Block cache Get/Set at a 90% hit rate on 32 KiB blocks, beside the LRU cache of the peer
// library with the same capacity and the same key stream, at 1, 4 and 8 threads; and the table
// filter's probe cost and false-positive rate at 10 bits per key beside the peer's filter.
//
// --load=N runs the cache rounds beside N threads of this process (same priority as both sides)
// that sleep and wake in a loop, as a machine busy with many tasks does; they stop with the
// rounds, and by themselves after --load-secs (default 600) in any case.
//
// Each thread draws block keys uniformly from a set about 11% larger than the cache holds, so
// a full cache hits about 90% of lookups; a miss allocates a block and inserts it, as a table
// reader does after reading it. "cache-hits" draws from 90% of what the cache holds instead, so
// that every lookup hits and the figures are those of the hit path alone.
#include <leveldb/filter_policy.h>
#include <leveldb/slice.h>
#include <rocksdb/cache.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "varnel/bloom/bloom.h"
#include "varnel/internal/cache/cache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 32 << 10;
constexpr int64_t kCapacity = int64_t{1} << 30;  // 32768 blocks
constexpr uint64_t kBlocks = kCapacity / kBlockSize;
uint64_t key_space = kBlocks * 10 / 9;
constexpr uint64_t kFiles = 64;

// Threads that each sleep 20-200 us and then compute 10-50 us, until stopped or timed out.
class Load {
 public:
  Load(int n, double max_secs) {
    const auto give_up = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(max_secs));
    for (int i = 0; i < n; i++) {
      ts_.emplace_back([this, i, give_up] {
        std::mt19937_64 rng(7 + i);
        uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(20 + rng() % 180));
          const auto until = Clock::now() + std::chrono::microseconds(10 + rng() % 40);
          while (Clock::now() < until) x = x * 6364136223846793005ull + 1;
        }
        bench::sink = static_cast<size_t>(x);
      });
    }
  }
  ~Load() {
    stop_.store(true);
    for (auto& t : ts_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> ts_;
};

struct BlockKey {
  uint64_t file, offset;
};

BlockKey Draw(std::mt19937_64& rng) {
  uint64_t i = rng() % key_space;
  return BlockKey{i % kFiles, (i / kFiles) * kBlockSize};
}

struct Result {
  double mops;
  double hit_rate;
};

template <class Op>
Result RunThreads(int threads, uint64_t ops_per_thread, Op op) {
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      uint64_t h = 0;
      for (uint64_t i = 0; i < ops_per_thread; i++) h += op(Draw(rng));
      hits += h;
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double ops = static_cast<double>(ops_per_thread) * threads;
  return Result{ops / secs / 1e6, static_cast<double>(hits.load()) / ops};
}

// Fills the cache with every key once, then runs the key stream.
Result BenchVarnel(int threads, uint64_t ops) {
  varnel::cache::Cache* c = varnel::cache::Cache::New(kCapacity);
  varnel::cache::Handle h = c->NewHandle();
  c->Unref();
  auto op = [&h](BlockKey k) -> int {
    const varnel::base::DiskFileNum fn{k.file};
    if (varnel::cache::Value* v = h.Get(fn, k.offset)) {
      bench::sink = v->RawBuffer()[0];
      v->Release();
      return 1;
    }
    varnel::cache::Value* v = varnel::cache::Value::Alloc(kBlockSize);
    v->RawBuffer()[0] = static_cast<uint8_t>(k.offset);
    h.Set(fn, k.offset, v);
    v->Release();
    return 0;
  };
  for (uint64_t i = 0; i < key_space; i++) op(BlockKey{i % kFiles, (i / kFiles) * kBlockSize});
  Result r = RunThreads(threads, ops, op);
  h.Close();
  return r;
}

void DeleteBlock(const rocksdb::Slice&, void* value) { delete[] static_cast<uint8_t*>(value); }

Result BenchPeer(int threads, uint64_t ops) {
  std::shared_ptr<rocksdb::Cache> c = rocksdb::NewLRUCache(kCapacity);
  const uint64_t id = 1;
  auto op = [&c, id](BlockKey k) -> int {
    uint64_t raw[3] = {id, k.file, k.offset};
    rocksdb::Slice key(reinterpret_cast<const char*>(raw), sizeof(raw));
    if (rocksdb::Cache::Handle* h = c->Lookup(key)) {
      bench::sink = static_cast<uint8_t*>(c->Value(h))[0];
      c->Release(h);
      return 1;
    }
    auto* block = new uint8_t[kBlockSize];
    block[0] = static_cast<uint8_t>(k.offset);
    if (!c->Insert(key, block, kBlockSize, &DeleteBlock).ok()) std::abort();
    return 0;
  };
  for (uint64_t i = 0; i < key_space; i++) op(BlockKey{i % kFiles, (i / kFiles) * kBlockSize});
  return RunThreads(threads, ops, op);
}

void CacheBench(int load) {
  std::printf("block cache, %zu KiB blocks, %lld MiB, %llu keys drawn uniformly, %d load threads\n",
              kBlockSize >> 10, static_cast<long long>(kCapacity >> 20),
              static_cast<unsigned long long>(key_space), load);
  for (int threads : {1, 4, 8}) {
    const uint64_t ops = threads == 1 ? 4000000 : 2000000;
    std::vector<Result> vs, ps;
    // Alternating rounds: the machine is shared, and load changes hit both sides alike.
    for (int round = 0; round < 3; round++) {
      vs.push_back(BenchVarnel(threads, ops));
      ps.push_back(BenchPeer(threads, ops));
    }
    auto by_rate = [](const Result& a, const Result& b) { return a.mops < b.mops; };
    std::sort(vs.begin(), vs.end(), by_rate);
    std::sort(ps.begin(), ps.end(), by_rate);
    std::printf(
        "  %d thread%s: varnel %6.2f Mops/s (median %6.2f, hits %.1f%%)   peer LRU %6.2f Mops/s "
        "(median %6.2f, hits %.1f%%)   ratio %.2f (medians %.2f)\n",
        threads, threads == 1 ? " " : "s", vs[2].mops, vs[1].mops, vs[2].hit_rate * 100, ps[2].mops,
        ps[1].mops, ps[2].hit_rate * 100, vs[2].mops / ps[2].mops, vs[1].mops / ps[1].mops);
  }
}

std::string BloomKey(uint64_t i) {
  std::string k(16, '\0');
  std::memcpy(k.data(), &i, 8);
  uint64_t j = i * 0x9E3779B97F4A7C15ull;
  std::memcpy(k.data() + 8, &j, 8);
  return k;
}

void BloomBench() {
  constexpr int kKeys = 1000000;
  std::vector<std::string> keys, absent;
  for (int i = 0; i < kKeys; i++) {
    keys.push_back(BloomKey(2 * i));
    absent.push_back(BloomKey(2 * i + 1));
  }
  varnel::bloom::TableFilterWriter w(10);
  for (const auto& k : keys) w.AddKey(k);
  std::string filter;
  w.Finish(&filter);

  const leveldb::FilterPolicy* peer = leveldb::NewBloomFilterPolicy(10);
  std::vector<leveldb::Slice> slices(keys.begin(), keys.end());
  std::string peer_filter;
  peer->CreateFilter(slices.data(), kKeys, &peer_filter);

  int fp = 0, peer_fp = 0;
  for (const auto& k : absent) {
    fp += varnel::bloom::MayContain(filter, k);
    peer_fp += peer->KeyMayMatch(k, peer_filter);
  }
  std::printf("bloom filter, 10 bits/key, %d keys: %zu bytes (peer %zu)\n", kKeys, filter.size(),
              peer_filter.size());
  std::printf("  false positives over %d absent keys: varnel %.3f%%   peer %.3f%%\n", kKeys,
              100.0 * fp / kKeys, 100.0 * peer_fp / kKeys);
  size_t i = 0;
  bench::Run("  varnel probe (absent keys)", [&] {
    i = (i + 1) % kKeys;
    return static_cast<size_t>(varnel::bloom::MayContain(filter, absent[i]));
  });
  bench::Run("  peer probe (absent keys)", [&] {
    i = (i + 1) % kKeys;
    return static_cast<size_t>(peer->KeyMayMatch(absent[i], peer_filter));
  });
  bench::Run("  varnel probe (present keys)", [&] {
    i = (i + 1) % kKeys;
    return static_cast<size_t>(varnel::bloom::MayContain(filter, keys[i]));
  });
  bench::Run("  peer probe (present keys)", [&] {
    i = (i + 1) % kKeys;
    return static_cast<size_t>(peer->KeyMayMatch(keys[i], peer_filter));
  });
  delete peer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int load = 0;
  double load_secs = 600;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--load=", 0) == 0) {
      load = std::atoi(a.c_str() + 7);
    } else if (a.rfind("--load-secs=", 0) == 0) {
      load_secs = std::atof(a.c_str() + 12);
    } else if (a[0] == '-') {
      std::fprintf(stderr,
                   "usage: %s [cache|cache-hits|bloom|varnel|peer|varnel8|peer8] [--load=N] "
                   "[--load-secs=S]\n",
                   argv[0]);
      return 2;
    } else {
      only = a;
    }
  }
  Load busy(load, load_secs);
  if (only.empty() || only == "cache") CacheBench(load);
  if (only == "cache-hits") {
    key_space = kBlocks * 9 / 10;
    CacheBench(load);
  }
  if (only.empty() || only == "bloom") BloomBench();
  // One side alone, for profiling.
  if (only == "varnel") BenchVarnel(1, 4000000);
  if (only == "peer") BenchPeer(1, 4000000);
  if (only == "varnel8") BenchVarnel(8, 2000000);
  if (only == "peer8") BenchPeer(8, 2000000);
}
