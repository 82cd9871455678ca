// The bytes of one cached block, with an atomic reference count.
//
// A Value is made by Alloc with one reference, its creator's. The cache holds one more while an
// entry points at it (and an in-flight read one more while it lasts); every successful lookup
// hands the caller one, which the caller gives back with Release. The bytes stay valid until the
// holder's Release, even when the cache drops the block meanwhile.
//
// Thread-safety: the reference count is atomic; the bytes are written only by the creator,
// before the value is given to the cache, and are read-only afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel::cache {

class Value {
 public:
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // An n-byte buffer (length and capacity n, contents unspecified) holding one reference; n == 0
  // gives nullptr. The bytes count in the block-cache data counter until the last Release.
  static Value* Alloc(size_t n);

  // Drops one reference; the last one frees the value.
  void Release();

  // Releases a value that was never given to the cache. Panics when the cache holds it.
  static void Free(Value* v);

  // Valid until the holder's Release.
  std::span<uint8_t> RawBuffer() { return std::span<uint8_t>(data(), len_); }
  std::span<const uint8_t> RawBuffer() const { return std::span<const uint8_t>(data(), len_); }
  // REQUIRES: n <= the capacity.
  void Truncate(size_t n);

  size_t Len() const { return len_; }
  // The address of byte i of a value of at least i + 1 bytes, computed without reading the
  // header (for prefetching: it may lie past a shorter value's end).
  const uint8_t* HintedByte(size_t i) const { return data() + i; }
  size_t Cap() const { return cap_; }
  int32_t Refs() const { return ref_.load(std::memory_order_relaxed); }

  // One more reference for a holder that already has one (the cache and its reads).
  void Acquire();

  // The CLOCK reference bit of the cache entry holding this value: kept here, on the line a
  // lookup writes anyway, so that a hit does not touch the entry.
  bool Referenced() const { return referenced_.load(std::memory_order_relaxed); }
  void SetReferenced(bool b) { referenced_.store(b, std::memory_order_relaxed); }

  // A byte of the value's creator, in a spare byte of the header; 0 from Alloc. Written only
  // before the value is given to the cache.
  uint8_t OwnerBits() const { return owner_bits_; }
  void SetOwnerBits(uint8_t b) { owner_bits_ = b; }

 private:
  explicit Value(size_t n) : len_(n), cap_(n) {}
  ~Value() = default;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  std::atomic<int32_t> ref_{1};
  std::atomic<bool> referenced_{false};
  uint8_t owner_bits_ = 0;
  size_t len_;
  size_t cap_;
  // The block's bytes follow the header in the same allocation.
};

// Forms that accept nullptr, the "none" value.
inline std::span<uint8_t> RawBuffer(Value* v) {
  return v == nullptr ? std::span<uint8_t>() : v->RawBuffer();
}
inline void Release(Value* v) {
  if (v != nullptr) v->Release();
}

}  // namespace varnel::cache
