// FreeList: a bounded list of idle objects kept for reuse, so that the next user saves an
// allocation (and its page faults). Safe for concurrent use. The list never frees what it
// holds: the pools built on it live for the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::sync {

template <class T, size_t kMax = 64>
class FreeList {
 public:
  // An idle object, or null when none is kept.
  T* Take() {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.empty()) return nullptr;
    T* x = free_.back();
    free_.pop_back();
    return x;
  }
  // Keeps x for a later Take; false when the list is full and x stays the caller's to free.
  [[nodiscard]] bool Put(T* x) {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() >= kMax) return false;
    free_.push_back(x);
    return true;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return free_.size();
  }

 private:
  std::mutex mu_;
  std::vector<T*> free_;
};

}  // namespace platform::sync
