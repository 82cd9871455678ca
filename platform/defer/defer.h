// Defer runs a function when the scope it is declared in ends, however it ends: the one scope
// guard of the tree, for the cleanups that no owning type expresses (a slot to give back, a
// count to drop, a flag to clear under a lock).
//
//   platform::Defer release([&] { slots.Release(); });
#pragma once

#include <utility>

namespace platform {

template <typename Fn>
class [[nodiscard]] Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  Fn fn_;
};

}  // namespace platform
