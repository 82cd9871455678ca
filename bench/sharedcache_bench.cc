// Random 4 KiB reads of a 256 MiB remote object through the shared on-disk cache, over the
// local-directory store with 1 ms added to every remote read: cold (empty cache), then warm
// (the object read once through the cache), with 1 and 8 readers; cold is the first 0.3 s. The
// baseline is the same reads straight from the delayed store, in the same run.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "bench/temp_dir.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/objstorage/sharedcache/shared_cache.h"

namespace {

using namespace varnel;
using namespace varnel::objstorage;
using Clock = std::chrono::steady_clock;

constexpr int64_t kObjectSize = 256 << 20;
constexpr size_t kReadSize = 4096;

class DelayedReader final : public remote::ObjectReader {
 public:
  explicit DelayedReader(std::unique_ptr<remote::ObjectReader> r) : r_(std::move(r)) {}
  platform::Error Close() override { return r_->Close(); }
  platform::Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r_->ReadAt(ctx, p, offset);
  }

 private:
  std::unique_ptr<remote::ObjectReader> r_;
};

struct Figure {
  double reads_per_sec;
  double hit_rate;
};

// Reads for secs seconds with n readers; through the cache when c is set.
Figure Run(sharedcache::Cache* c, remote::ObjectReader* r, int n, double secs, uint32_t seed) {
  const sharedcache::Metrics before = c ? c->GetMetrics() : sharedcache::Metrics{};
  std::atomic<int64_t> reads{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(secs);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; t++) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 100 + uint32_t(t));
      std::string buf(kReadSize, '\0');
      while (Clock::now() < deadline) {
        const int64_t off = int64_t(rng() % uint64_t(kObjectSize - int64_t(kReadSize)));
        platform::Error err =
            c ? c->ReadAt(nullptr, DiskFileNum{1}, buf, off, kObjectSize, r, false)
              : r->ReadAt(nullptr, buf, off);
        if (err) {
          fprintf(stderr, "read: %s\n", err.Message().c_str());
          exit(1);
        }
        reads++;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Figure f{double(reads.load()) / elapsed, 0};
  if (c) {
    const sharedcache::Metrics after = c->GetMetrics();
    const double total = double(after.total_reads - before.total_reads);
    f.hit_rate =
        total > 0 ? double(after.reads_with_full_hit - before.reads_with_full_hit) / total : 0;
  }
  return f;
}

}  // namespace

int main() {
  const std::string dir =
      bench::MakeTempDir("sharedcache-bench", std::filesystem::temp_directory_path());
  if (dir.empty()) return 1;
  std::shared_ptr<vfs::FS> fs = vfs::Default();
  std::filesystem::create_directory(dir + "/remote");
  std::shared_ptr<remote::Storage> store = remote::NewLocalFS(fs, dir + "/remote");
  {
    auto w = store->CreateObject("obj");
    std::string chunk(1 << 20, '\0');
    std::mt19937_64 rng(1);
    for (int64_t done = 0; done < kObjectSize; done += int64_t(chunk.size())) {
      for (char& ch : chunk) ch = char(rng());
      if ((*w)->Write(chunk)) return 1;
    }
    if ((*w)->Close()) return 1;
  }
  auto opened = store->ReadObject(nullptr, "obj");
  if (!opened) return 1;
  DelayedReader reader(std::move(opened->reader));

  printf("shared cache: random %zu-byte reads of a 256 MiB object, 1 ms per remote read\n",
         kReadSize);
  for (int n : {1, 8}) {
    Figure base = Run(nullptr, &reader, n, 2, 1);
    auto c =
        sharedcache::Cache::Open(fs, nullptr, dir, 32 << 10, 1 << 20, kObjectSize + (64 << 20), 16);
    if (!c) {
      fprintf(stderr, "open: %s\n", c.error().Message().c_str());
      return 1;
    }
    Figure cold = Run(c->get(), &reader, n, 0.3, 2);  // before the cache fills
    // Warm: the whole object once through the cache in 1 MiB reads.
    std::string big(1 << 20, '\0');
    for (int64_t off = 0; off < kObjectSize; off += int64_t(big.size())) {
      if ((*c)->ReadAt(nullptr, DiskFileNum{1}, big, off, kObjectSize, &reader, false)) return 1;
    }
    (*c)->WaitForWritesForTesting();
    Figure warm = Run(c->get(), &reader, n, 2, 3);
    printf(
        "  %d reader(s): remote only %9.0f reads/s | cold %9.0f reads/s, hit rate %5.1f%% | "
        "warm %9.0f reads/s, hit rate %5.1f%%\n",
        n, base.reads_per_sec, cold.reads_per_sec, 100 * cold.hit_rate, warm.reads_per_sec,
        100 * warm.hit_rate);
    if ((*c)->Close()) return 1;
  }
  (void)reader.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
