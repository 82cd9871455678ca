/*
 * Turns key indexes and numbers into the bytes the store holds and back, and maps the table
 * recording which number each key should have. Keys and values are pure functions of their inputs,
 * so the table keeps one number per key and a reader recomputes the rest. Open must succeed before
 * MarkPending, which writes through the mapping without checking the index.
 */
#include "bench/stress_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stress {

namespace {

constexpr uint64_t kMagic = 0x7374726573733031;  // "stress01"
constexpr size_t kHeaderSize = 4096;

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

platform::Error Errno(const std::string& what) {
  return platform::errors::New(what + ": " + strerror(errno));
}

}  // namespace

// Eight digits are a minimum width: index 42 gives "k00000042", but from 100000000 on the key
// grows to ten characters and IndexOf rejects it.
std::string KeyOf(uint32_t i) {
  char b[16];
  snprintf(b, sizeof b, "k%08u", i);
  return b;
}

std::optional<uint32_t> IndexOf(std::string_view key) {
  if (key.size() != 9 || key[0] != 'k') return std::nullopt;
  uint32_t n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n;
}

std::string ValueOf(std::string_view key, uint32_t num, uint32_t max_pad) {
  char b[16];
  snprintf(b, sizeof b, "=%08x", num);
  std::string v(b);
  uint64_t h = Mix(std::hash<std::string_view>{}(key) ^ (uint64_t{num} << 17));
  // The length falls in 0..max_pad, so a reader must pass the writer's max_pad to get the same
  // bytes.
  const size_t pad = max_pad == 0 ? 0 : h % (max_pad + 1);
  for (size_t k = 0; k < pad; k++) {
    // Each letter takes one byte of h, so a fresh hash is needed every eight letters.
    if (k % 8 == 0) h = Mix(h + k);
    v.push_back(static_cast<char>('a' + (h >> (k % 8 * 8)) % 26));
  }
  return v;
}

// Reads only the first nine bytes, so padding is neither needed nor checked: "=0000001a" gives 26
// with any tail. Uppercase hex is refused.
std::optional<uint32_t> NumOf(std::string_view value) {
  if (value.size() < 9 || (value[0] != '=' && value[0] != '+')) return std::nullopt;
  uint32_t n = 0;
  for (char c : value.substr(1, 8)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    n = n << 4 | static_cast<uint32_t>(d);
  }
  return n;
}

std::string OperandOf(uint32_t num) {
  char b[16];
  snprintf(b, sizeof b, "+%08x", num);
  return b;
}

platform::Result<std::unique_ptr<ExpectedState>> ExpectedState::Open(const std::string& path,
                                                                     uint32_t num_keys,
                                                                     uint64_t seed) {
  std::unique_ptr<ExpectedState> s(new ExpectedState);
  s->num_keys_ = num_keys;
  s->len_ = kHeaderSize + size_t{num_keys} * sizeof(Slot);
  bool fresh = true;
  if (path.empty()) {
    s->map_ = mmap(nullptr, s->len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (s->map_ == MAP_FAILED) return std::unexpected(Errno("mmap"));
  } else {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return std::unexpected(Errno("open " + path));
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return std::unexpected(Errno("stat " + path));
    }
    // A file just created has size 0 and so counts as fresh too.
    fresh = static_cast<size_t>(st.st_size) != s->len_;
    // Cutting to zero first drops the old bytes, so the regrown file reads as zeros.
    if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(s->len_)) != 0)) {
      close(fd);
      return std::unexpected(Errno("truncate " + path));
    }
    s->map_ = mmap(nullptr, s->len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    if (s->map_ == MAP_FAILED) return std::unexpected(Errno("mmap " + path));
  }
  s->header_ = static_cast<Header*>(s->map_);
  s->slots_ = reinterpret_cast<Slot*>(static_cast<char*>(s->map_) + kHeaderSize);
  Header& h = *s->header_;
  // A file of the right length may still belong to another seed.
  if (fresh || h.magic != kMagic || h.num_keys != num_keys || h.seed != seed) {
    memset(s->map_, 0, s->len_);  // every key absent, certain
    h.num_keys = num_keys;
    h.seed = seed;
    h.magic = kMagic;
  }
  return s;
}

ExpectedState::~ExpectedState() {
  if (map_ != nullptr) munmap(map_, len_);
}

void ExpectedState::MarkPending(uint32_t i, Val v) {
  Slot& s = slots_[i];
  // The alternative, then the mark, then the value: a kill between any two leaves a slot that
  // accepts the old value, and the store call comes after all three.
  s.alt.store(s.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // With value 5 and a write of 7, a kill after this line leaves 5 in both value and alt. Were the
  // value stored first, a kill before the mark would leave 7 as the only accepted answer while the
  // store still holds 5.
  s.flags.store(kUncertain, std::memory_order_release);
  s.value.store(v.Pack(), std::memory_order_release);
}

}  // namespace stress
