// Invariant checks, compiled out in this build: only their no-op forms remain, so callers
// can keep the calls in place at no cost.
#pragma once

#include <type_traits>

namespace varnel::invariants {

class CloseChecker {
 public:
  void Close() {}
  void AssertClosed() const {}
  void AssertNotClosed() const {}
};

class BufMangler {
 public:
  template <class B>
  B MaybeMangleLater(B buf) {
    return buf;
  }
};

template <class T>
class Value {
 public:
  void Set(const T&) {}
  T Get() const { return T{}; }
};

// a - b, or 0 when b > a.
template <class T>
constexpr T SafeSub(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  return b > a ? T{0} : a - b;
}

}  // namespace varnel::invariants
