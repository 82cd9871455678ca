// Memtable skiplist figures: inserts from 1 and from 8 threads into one arena, seeks and a full
// iteration over 1M entries of 16-byte keys. Prints ns per operation.
//
//   skiplist_bench [entries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "varnel/internal/arenaskl/skiplist.h"

namespace {

using varnel::arenaskl::Arena;
using varnel::arenaskl::Skiplist;
using varnel::base::InternalKeyKind;
using varnel::base::MakeInternalKey;

// Must be a multiple of 8: RandomKeys fills keys eight bytes per draw, so a size of 12 would write
// up to index 15, past the end of the string.
constexpr size_t kKeySize = 16;
constexpr std::string_view kValue = "value-16-bytes!!";

// The seed fixes the sequence, so both memtables get the same keys from seed 1, while seed 2 gives
// seek targets independent of what was inserted.
std::vector<std::string> RandomKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n, std::string(kKeySize, '\0'));
  for (auto& k : keys) {
    for (size_t i = 0; i < kKeySize; i += 8) {
      uint64_t r = rng();
      for (size_t j = 0; j < 8; j++) k[i + j] = static_cast<char>(r >> (8 * j));
    }
  }
  return keys;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

struct Memtable {
  // Reserves the largest node size plus 7 spare bytes for each entry, then 1024 more words (8
  // KiB). If MaxNodeSize were 100, 1000 entries would get 1000 * 107 / 8 + 1024 = 14399 words.
  explicit Memtable(size_t n)
      : words(n * (varnel::arenaskl::MaxNodeSize(kKeySize, kValue.size()) + 7) / 8 + 1024),
        arena({reinterpret_cast<uint8_t*>(words.data()), words.size() * 8}),
        list(&arena, varnel::base::BytewiseCompare) {}
  // The declaration order matters: arena points into words and list points at arena, so they must
  // be built in this order and destroyed in reverse.
  std::vector<uint64_t> words;
  Arena arena;
  Skiplist list;
};

void Insert(Skiplist* list, const std::vector<std::string>& keys, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    // Sequence number i + 1 comes from the index in the whole key vector, so threads working on
    // separate ranges never use the same one. A true result from Add is an error.
    if (list->Add(MakeInternalKey(keys[i], i + 1, InternalKeyKind::kSet), kValue)) {
      std::fprintf(stderr, "insert failed\n");
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const auto keys = RandomKeys(n, 1);

  {
    Memtable m(n);
    auto start = std::chrono::steady_clock::now();
    Insert(&m.list, keys, 0, n);
    std::printf("insert, 1 thread:        %8.1f ns/op\n", Since(start) / n);
  }

  Memtable m(n);
  {
    constexpr int kThreads = 8;
    std::vector<std::jthread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; t++) {
      // Neighbouring ranges share a bound, so each key is inserted exactly once even when n is not
      // a multiple of 8: with n = 10, thread 1 takes [1, 2) and thread 7 takes [8, 10).
      threads.emplace_back(
          [&, t] { Insert(&m.list, keys, n * t / kThreads, n * (t + 1) / kThreads); });
    }
    threads.clear();  // joins
    // Read only after the join, so it covers the slowest thread. 50 ms for 1M entries prints 50 ns
    // per op and 400 ns per op per thread.
    const double ns = Since(start);
    std::printf("insert, 8 threads:       %8.1f ns/op (%.1f ns per op per thread)\n", ns / n,
                ns * kThreads / n);
  }

  auto it = m.list.NewIter(std::nullopt, std::nullopt);
  {
    const auto targets = RandomKeys(n, 2);
    size_t found = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& t : targets) found += it->SeekGE(t, {}) != nullptr;
    std::printf("seek (SeekGE, random):   %8.1f ns/op (%zu found)\n", Since(start) / n, found);
  }
  {
    size_t count = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto* kv = it->First(); kv != nullptr; kv = it->Next()) count++;
    std::printf("full iteration (Next):   %8.1f ns/op (%zu entries)\n", Since(start) / count,
                count);
    start = std::chrono::steady_clock::now();
    count = 0;
    for (auto* kv = it->Last(); kv != nullptr; kv = it->Prev()) count++;
    std::printf("full iteration (Prev):   %8.1f ns/op (%zu entries)\n", Since(start) / count,
                count);
  }
  std::printf("arena bytes per entry:   %8.1f\n", double(m.arena.Size()) / n);
  return 0;
}
