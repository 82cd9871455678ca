// InlineVec: a vector of trivially copyable items whose first N live inside the object, for the
// small per-read arrays (a merging iterator's heap) that a read would otherwise allocate each
// time an iterator is made. Beyond N the items move to the heap, which the vector keeps until
// it is destroyed. Neither copyable nor movable: items may point into the object.
//
// Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace varnel::base {

// Moves the first `keep` items of a buffer that outgrew its capacity into a heap block of at
// least n items (and at least twice the old capacity), which `heap` then owns.
template <class T>
void GrowToHeap(size_t n, size_t keep, T*& data, size_t& cap, std::unique_ptr<T[]>& heap) {
  const size_t new_cap = std::max(n, cap * 2);
  std::unique_ptr<T[]> block(new T[new_cap]);
  std::memcpy(static_cast<void*>(block.get()), data, keep * sizeof(T));
  heap = std::move(block);
  data = heap.get();
  cap = new_cap;
}

template <class T, size_t N>
class InlineVec {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  InlineVec() = default;
  InlineVec(const InlineVec&) = delete;
  InlineVec& operator=(const InlineVec&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(size_t n) {
    if (n > cap_) Grow(n);
  }
  void push_back(const T& v) {
    if (size_ == cap_) Grow(cap_ * 2);
    data_[size_++] = v;
  }
  // REQUIRES: !empty().
  void pop_back() { --size_; }

 private:
  void Grow(size_t n) { GrowToHeap(n, size_, data_, cap_, heap_); }

  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = N;
};

}  // namespace varnel::base
