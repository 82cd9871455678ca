#include "varnel/internal/cache/value.h"

#include <new>

#include "platform/errors/errors.h"
#include "varnel/internal/cache/value_alloc.h"
#include "varnel/internal/manual/manual.h"

namespace varnel::cache {

using platform::Panicf;

static_assert(sizeof(Value) % 8 == 0, "block bytes must start 8-byte aligned");

Value* Value::Alloc(size_t n) {
  if (n == 0) return nullptr;
  // Allocate first: a failed allocation (it throws) must not leave bytes counted.
  void* mem = valuealloc::Alloc(sizeof(Value) + n);
  manual::RecordAlloc(manual::Purpose::kBlockCacheData, n);
  return new (mem) Value(n);
}

void Value::Acquire() {
  // An increment needs no ordering: the caller already holds a reference, which keeps the
  // value alive and its bytes published.
  int32_t v = ref_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (v <= 1) Panicf("varnel: inconsistent reference count: %d", v);
}

void Value::Release() {
  // acq_rel: every holder's reads of the bytes happen before the last holder frees them.
  int32_t v = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v < 0) Panicf("varnel: inconsistent reference count: %d", v);
  if (v > 0) return;
  manual::RecordFree(manual::Purpose::kBlockCacheData, cap_);
  const size_t n = sizeof(Value) + cap_;
  this->~Value();
  valuealloc::Free(this, n);
}

void Value::Free(Value* v) {
  if (v == nullptr) return;
  if (int32_t n = v->Refs(); n > 1) Panicf("varnel: Value has been added to the cache: refs=%d", n);
  v->Release();
}

void Value::Truncate(size_t n) {
  if (n > cap_) Panicf("varnel: truncate of a %zu-byte value to %zu bytes", cap_, n);
  len_ = n;
}

}  // namespace varnel::cache
