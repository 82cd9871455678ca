// Recycled: per-thread reuse of the memory of objects made and freed once per read (a table's
// iterator, a point read's stack). A class derives from Recycled<Itself>; a block it frees goes
// to the freeing thread's short list, and the next object of the class made on that thread takes
// it back: still warm in the processor's cache, and without the heap's slow path for blocks too
// large for its per-thread bins. Objects are constructed and destroyed as usual; only their
// memory is kept, at most kKeep blocks per class and thread, released when the thread ends.
//
// Blocks of another size (a derived class's) go to the heap. Under AddressSanitizer nothing is
// kept, so that a use after free still reports.
//
// Thread-safety: each thread has its own list; a block freed on another thread than the one
// that made it simply joins the freeing thread's list.
#pragma once

#include <cstddef>
#include <new>

namespace varnel::base {

// Whether the engine's pools keep freed memory for reuse: not under AddressSanitizer, so that a
// use after free still reports. g++ says ASan is on with __SANITIZE_ADDRESS__, clang 16 only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolFreedMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolFreedMemory = false;
#else
inline constexpr bool kPoolFreedMemory = true;
#endif
#else
inline constexpr bool kPoolFreedMemory = true;
#endif

template <class T, int kKeep = 4>
class Recycled {
 public:
  static void* operator new(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (kEnabled && n == sizeof(T)) {
      Slots& s = slots_;
      if (s.n > 0) return s.p[--s.n];
    }
    return ::operator new(n);
  }
  static void operator delete(void* p, size_t n) {
    if (kEnabled && n == sizeof(T)) {
      Slots& s = slots_;
      if (s.n >= 0 && s.n < kKeep) {
        if (!reaper_.armed) reaper_.armed = true;  // the first use constructs it
        s.p[s.n++] = p;
        return;
      }
    }
    ::operator delete(p, n);
  }

  // Blocks this thread keeps for T (tests).
  static int KeptForTest() { return slots_.n < 0 ? 0 : slots_.n; }

 private:
  static constexpr bool kEnabled = kPoolFreedMemory;

  // Trivially destructible, so that it stays usable while the thread's other objects are
  // destroyed: n < 0 once the reaper has run, and blocks freed then go to the heap.
  struct Slots {
    void* p[kKeep];
    int n;
  };
  struct Reaper {
    bool armed = false;
    ~Reaper() {
      Slots& s = slots_;
      while (s.n > 0) ::operator delete(s.p[--s.n], sizeof(T));
      s.n = -1;
    }
  };
  static inline thread_local Slots slots_{};
  static inline thread_local Reaper reaper_;
};

}  // namespace varnel::base
