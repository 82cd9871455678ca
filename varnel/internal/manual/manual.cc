#include "varnel/internal/manual/manual.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace varnel::manual {
namespace {

// One cache line per counter so that purposes do not contend.
struct alignas(64) Counter {
  std::atomic<uint64_t> bytes{0};
};
Counter counters[kNumPurposes];

// Buffers this large (memtable arenas, big cache maps) are mapped directly, on huge-page
// boundaries: a fresh mapping is already zero, so nothing touches the pages up front, and a
// huge page faults in once per 2 MiB where 4 KiB pages would fault 512 times. Page faults are
// what a freshly allocated 64 MiB arena costs, and under virtualisation they cost far more than
// the zeroing itself.
constexpr uint64_t kMapThreshold = uint64_t{1} << 21;
constexpr uint64_t kHugePage = uint64_t{1} << 21;

uint64_t MappedLen(uint64_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }

uint8_t* Map(uint64_t n) {
  const uint64_t len = MappedLen(n);
  // Over-map by one huge page and trim both ends to the aligned part.
  void* p =
      mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (raw + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > raw) munmap(p, aligned - raw);
  const uintptr_t tail = raw + len + kHugePage - (aligned + len);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
  // Advice only: without transparent huge pages the mapping works with small pages.
  (void)madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

Buf New(Purpose purpose, uint64_t n) {
  if (n == 0) return Buf();
  // Allocate first: a failed allocation (it throws) must not leave bytes counted.
  uint8_t* data = n >= kMapThreshold ? Map(n) : new uint8_t[n]();
  // Counters only feed metrics: relaxed ordering is enough.
  counters[static_cast<size_t>(purpose)].bytes.fetch_add(n, std::memory_order_relaxed);
  return Buf(data, n);
}

void Free(Purpose purpose, Buf b) {
  if (b.data_ == nullptr) return;
  counters[static_cast<size_t>(purpose)].bytes.fetch_sub(b.n_, std::memory_order_relaxed);
  if (b.n_ >= kMapThreshold) {
    munmap(b.data_, MappedLen(b.n_));
  } else {
    delete[] b.data_;
  }
}

void RecordAlloc(Purpose purpose, uint64_t n) {
  counters[static_cast<size_t>(purpose)].bytes.fetch_add(n, std::memory_order_relaxed);
}

void RecordFree(Purpose purpose, uint64_t n) {
  counters[static_cast<size_t>(purpose)].bytes.fetch_sub(n, std::memory_order_relaxed);
}

Metrics GetMetrics() {
  Metrics m;
  for (size_t i = 0; i < kNumPurposes; i++) {
    m.in_use_bytes[i] = counters[i].bytes.load(std::memory_order_relaxed);
  }
  return m;
}

}  // namespace varnel::manual
