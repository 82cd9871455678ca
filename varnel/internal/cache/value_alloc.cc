#include "varnel/internal/cache/value_alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "varnel/internal/base/recycled.h"

namespace varnel::cache::valuealloc {
namespace {

constexpr bool kEnabled = base::kPoolFreedMemory;

constexpr size_t kMinSlot = size_t{1} << 10;
constexpr size_t kMaxSlot = size_t{128} << 10;
constexpr int kStepsLog2 = 5;   // 32 classes per doubling
constexpr int kLowestLog2 = 9;  // sizes in (512, 1024] form the first doubling
constexpr int kClasses = (17 - kLowestLog2) * (1 << kStepsLog2);
// A class's first slab is small, so that a size asked for a few times costs little memory;
// each further slab doubles up to a huge page.
constexpr size_t kFirstSlab = size_t{64} << 10;
constexpr size_t kHugeSlab = size_t{2} << 20;
// Each slot starts with its slab's address, so that slabs need no alignment of their own.
constexpr size_t kSlotHeader = sizeof(void*);

// The class of n (kMinSlot <= n <= kMaxSlot) and its slot size: n rounded up to a multiple of
// the doubling's step.
int ClassOf(size_t n, size_t* slot) {
  const int k = 63 - __builtin_clzll(n - 1);  // 2^k < n <= 2^(k+1)
  const int shift = k - kStepsLog2;
  const size_t q = (n + (size_t{1} << shift) - 1) >> shift;  // in (32, 64]
  *slot = q << shift;
  return (k - kLowestLog2) * (1 << kStepsLog2) + int(q) - (1 << kStepsLog2) - 1;
}

struct Slab {
  uint8_t* mem = nullptr;
  size_t bytes = 0;
  Slab* prev = nullptr;  // in the class's list of slabs with a free slot
  Slab* next = nullptr;
  void* free = nullptr;  // freed slots, linked through the word after their header
  size_t bump = 0;       // offset of the first slot never handed out
  size_t slot = 0;
  uint32_t live = 0;
  bool listed = false;
};

struct Class {
  std::mutex mu;
  Slab* partial = nullptr;  // slabs with a free slot, the one to take from first
  Slab* spare = nullptr;    // an empty slab kept for the next fill
  size_t next_bytes = kFirstSlab;
};
Class classes[kClasses];
std::atomic<uint64_t> slab_bytes{0};

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A huge slab's mapping, on a huge-page boundary (over-mapped by one huge page, both ends
// trimmed) and advised into huge pages; without them it works with small pages.
uint8_t* MapHuge() {
  void* p =
      mmap(nullptr, 2 * kHugeSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (raw + kHugeSlab - 1) & ~uintptr_t(kHugeSlab - 1);
  if (aligned > raw) munmap(p, aligned - raw);
  const uintptr_t tail = raw + 2 * kHugeSlab - (aligned + kHugeSlab);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kHugeSlab), tail);
  (void)madvise(reinterpret_cast<void*>(aligned), kHugeSlab, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

Slab* NewSlab(Class& c, size_t slot) {
  size_t bytes = c.next_bytes;
  while (bytes < 4 * slot) bytes *= 2;
  if (bytes > kHugeSlab) bytes = kHugeSlab;
  c.next_bytes = std::min(bytes * 2, kHugeSlab);
  auto s = std::make_unique<Slab>();
  if (bytes == kHugeSlab) {
    s->mem = MapHuge();
  } else {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // One call faults the pages in instead of one fault per page; advice only, since kernels
    // without it fault them in as they are touched.
    (void)madvise(p, bytes, MADV_POPULATE_WRITE);
    s->mem = static_cast<uint8_t*>(p);
  }
  s->bytes = bytes;
  s->slot = slot;
  slab_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return s.release();
}

void FreeSlab(Slab* s) {
  slab_bytes.fetch_sub(s->bytes, std::memory_order_relaxed);
  munmap(s->mem, s->bytes);
  delete s;
}

void Link(Class& c, Slab* s) {
  s->prev = nullptr;
  s->next = c.partial;
  if (c.partial != nullptr) c.partial->prev = s;
  c.partial = s;
  s->listed = true;
}

void Unlink(Class& c, Slab* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  if (c.partial == s) c.partial = s->next;
  s->prev = s->next = nullptr;
  s->listed = false;
}

bool Full(const Slab* s) { return s->free == nullptr && s->bump + s->slot > s->bytes; }

bool InSlabs(size_t n) {
  return kEnabled && n + kSlotHeader >= kMinSlot && n + kSlotHeader <= kMaxSlot;
}

}  // namespace

void* Alloc(size_t n) {
  if (!InSlabs(n)) return ::operator new(n);
  size_t slot;
  Class& c = classes[ClassOf(n + kSlotHeader, &slot)];
  std::lock_guard<std::mutex> l(c.mu);
  Slab* s = c.partial;
  if (s == nullptr) {
    s = c.spare != nullptr ? std::exchange(c.spare, nullptr) : NewSlab(c, slot);
    Link(c, s);
  }
  uint8_t* p;
  if (s->free != nullptr) {
    p = static_cast<uint8_t*>(s->free);
    std::memcpy(&s->free, p + kSlotHeader, sizeof(void*));
  } else {
    p = s->mem + s->bump;
    s->bump += s->slot;
    std::memcpy(p, &s, sizeof(s));
  }
  s->live++;
  if (Full(s)) Unlink(c, s);
  return p + kSlotHeader;
}

void Free(void* ptr, size_t n) {
  if (ptr == nullptr) return;
  if (!InSlabs(n)) {
    ::operator delete(ptr);
    return;
  }
  size_t slot;
  Class& c = classes[ClassOf(n + kSlotHeader, &slot)];
  uint8_t* p = static_cast<uint8_t*>(ptr) - kSlotHeader;
  Slab* s;
  std::memcpy(&s, p, sizeof(s));
  Slab* drop = nullptr;
  {
    std::lock_guard<std::mutex> l(c.mu);
    std::memcpy(p + kSlotHeader, &s->free, sizeof(void*));
    s->free = p;
    s->live--;
    if (s->live == 0) {
      if (s->listed) Unlink(c, s);
      s->free = nullptr;
      s->bump = 0;
      // Keep the larger one: it serves the next fill longer.
      if (c.spare == nullptr || c.spare->bytes < s->bytes) std::swap(c.spare, s);
      drop = s;
    } else if (!s->listed) {
      Link(c, s);
    }
  }
  if (drop != nullptr) FreeSlab(drop);
}

bool SlabsEnabled() { return kEnabled; }

uint64_t SlabBytesForTest() { return slab_bytes.load(std::memory_order_relaxed); }

}  // namespace varnel::cache::valuealloc
