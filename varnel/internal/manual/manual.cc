#include "varnel/internal/manual/manual.h"

#include <atomic>
#include <new>

namespace varnel::manual {
namespace {

// One cache line per counter so that purposes do not contend.
struct alignas(64) Counter {
  std::atomic<uint64_t> bytes{0};
};
Counter counters[kNumPurposes];

}  // namespace

Buf New(Purpose purpose, uint64_t n) {
  if (n == 0) return Buf();
  // Allocate first: a failed allocation (it throws) must not leave bytes counted.
  auto* data = new uint8_t[n]();
  // Counters only feed metrics: relaxed ordering is enough.
  counters[static_cast<size_t>(purpose)].bytes.fetch_add(n, std::memory_order_relaxed);
  return Buf(data, n);
}

void Free(Purpose purpose, Buf b) {
  if (b.data_ == nullptr) return;
  counters[static_cast<size_t>(purpose)].bytes.fetch_sub(b.n_, std::memory_order_relaxed);
  delete[] b.data_;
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
