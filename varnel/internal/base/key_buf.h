// A byte buffer for keys that holds short keys inline: an iterator made for one read and
// thrown away after it builds its keys without touching the heap. Longer keys move to the heap,
// which the buffer keeps until it is destroyed.
//
// Views of it (operator std::string_view) are valid until the next change. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "varnel/internal/base/inline_vec.h"

namespace varnel::base {

class KeyBuf {
 public:
  static constexpr size_t kInline = 64;

  KeyBuf() = default;
  KeyBuf(const KeyBuf& o) { assign(o); }
  KeyBuf& operator=(const KeyBuf& o) {
    if (this != &o) assign(o);
    return *this;
  }
  KeyBuf& operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }
  char operator[](size_t i) const { return data_[i]; }
  operator std::string_view() const { return {data_, size_}; }

  void clear() { size_ = 0; }
  // s may view this buffer.
  void assign(std::string_view s) {
    if (s.empty()) {  // an empty view may hold a null pointer, which memmove must not see
      size_ = 0;
      return;
    }
    if (s.size() > cap_) Grow(s.size(), 0);
    std::memmove(data_, s.data(), s.size());
    size_ = s.size();
  }
  // New bytes are zero.
  void resize(size_t n) {
    if (n > cap_) Grow(n, size_);
    if (n > size_) std::memset(data_ + size_, 0, n - size_);
    size_ = n;
  }
  // p must not view this buffer.
  void append(const char* p, size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) Grow(size_ + n, size_);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

 private:
  void Grow(size_t n, size_t keep) { GrowToHeap(n, keep, data_, cap_, heap_); }

  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
};

}  // namespace varnel::base
