#include "varnel/bloom/bloom.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/errors/errors.h"
#include "platform/sync/free_list.h"

namespace varnel::bloom {
namespace {

constexpr size_t kLineBytes = 64;
constexpr uint32_t kLineBits = kLineBytes * 8;
constexpr int kMaxProbes = 30;
// Bit positions are 32-bit: a line wider than this cannot be addressed.
constexpr uint64_t kMaxProbedLineBytes = uint64_t{1} << 28;

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t RotateRight17(uint32_t h) { return (h >> 17) | (h << 15); }

// Hash blocks are 64 KiB each: a table writer needs one per 16,384 keys, and keeping a few for
// the next table saves their allocation and page faults.
class HashBlockPool {
 public:
  HashBlock* Get() {
    HashBlock* b = free_.Take();
    return b != nullptr ? b : new HashBlock;
  }
  void Put(HashBlock* b) {
    if (!free_.Put(b)) delete b;
  }

 private:
  platform::sync::FreeList<HashBlock> free_;
};

HashBlockPool& Pool() {
  static HashBlockPool* const pool = new HashBlockPool();
  return *pool;
}

void CheckFilterType(base::FilterType ftype) {
  if (ftype != base::FilterType::kTableFilter) {
    platform::Panicf("unknown filter type: %s", base::String(ftype).c_str());
  }
}

}  // namespace

uint32_t Hash(std::string_view key) {
  constexpr uint32_t m = 0xC6A4A793;
  constexpr uint32_t seed = 0xBC9F1D34;
  const auto* p = reinterpret_cast<const uint8_t*>(key.data());
  size_t n = key.size();
  uint32_t h = seed ^ (static_cast<uint32_t>(n) * m);
  for (; n >= 4; n -= 4, p += 4) {
    h += Load32(p);
    h *= m;
    h ^= h >> 16;
  }
  // The tail bytes count as signed: a format constant of the filter, not a choice.
  switch (n) {
    case 3:
      h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[2]))) << 16;
      [[fallthrough]];
    case 2:
      h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[1]))) << 8;
      [[fallthrough]];
    case 1:
      h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])));
      h *= m;
      h ^= h >> 24;
  }
  return h;
}

int NumProbes(int64_t bits_per_key) {
  const auto k = static_cast<int64_t>(static_cast<double>(bits_per_key) * 0.69);
  return static_cast<int>(std::clamp<int64_t>(k, 1, kMaxProbes));
}

bool MayContain(std::string_view filter, std::string_view key) {
  const size_t len = filter.size();
  if (len <= 5) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(filter.data());
  const uint32_t k = data[len - 5];
  const uint32_t n_lines = Load32(data + len - 4);
  // The bytes come from a file: a filter whose lines cannot be probed answers "may contain"
  // rather than dividing by zero or reading outside the filter.
  if (n_lines == 0 || k == 0 || k > kMaxProbes) return true;
  const uint64_t line_bytes = (len - 5) / n_lines;
  if (line_bytes == 0 || line_bytes > kMaxProbedLineBytes) return true;
  const auto line_bits = static_cast<uint32_t>(line_bytes * 8);

  uint32_t h = Hash(key);
  const uint32_t delta = RotateRight17(h);
  const uint32_t base = static_cast<uint32_t>(line_bytes) * (h % n_lines) * 8;
  uint32_t b = h;
  if ((line_bits & (line_bits - 1)) == 0) {
    const uint32_t mask = line_bits - 1;
    for (uint32_t j = 0; j < k; j++) {
      const uint32_t bit = base + (b & mask);
      if ((data[bit >> 3] & (1u << (bit & 7))) == 0) return false;
      b += delta;
    }
    return true;
  }
  for (uint32_t j = 0; j < k; j++) {
    const uint32_t bit = base + (b % line_bits);
    if ((data[bit >> 3] & (1u << (bit & 7))) == 0) return false;
    b += delta;
  }
  return true;
}

bool FilterPolicy::MayContain(base::FilterType ftype, std::string_view filter,
                              std::string_view key) {
  CheckFilterType(ftype);
  return bloom::MayContain(filter, key);
}

std::string FilterPolicy::Name() { return "rocksdb.BuiltinBloomFilter"; }

std::unique_ptr<base::FilterWriter> FilterPolicy::NewWriter(base::FilterType ftype) {
  CheckFilterType(ftype);
  return std::make_unique<TableFilterWriter>(bits_per_key_);
}

TableFilterWriter::~TableFilterWriter() { ReturnBlocks(); }

void TableFilterWriter::ReturnBlocks() {
  for (HashBlock* b : blocks_) Pool().Put(b);
  blocks_.clear();
}

void TableFilterWriter::AddKey(std::string_view key) {
  const uint32_t h = Hash(key);
  // Keys arrive in order, so a repeated prefix is always the key just before.
  if (num_hashes_ > 0 && h == last_hash_) return;
  const size_t i = static_cast<size_t>(num_hashes_) % kHashBlockSize;
  if (i == 0) blocks_.push_back(Pool().Get());
  (*blocks_.back())[i] = h;
  num_hashes_++;
  last_hash_ = h;
}

void TableFilterWriter::Finish(std::string* dst) {
  uint32_t n_lines = 0;
  if (num_hashes_ > 0) {
    const uint64_t bits = static_cast<uint64_t>(num_hashes_) *
                          static_cast<uint64_t>(std::max<int64_t>(bits_per_key_, 0));
    const uint64_t lines = (bits + kLineBits - 1) / kLineBits;
    if (lines >= UINT32_MAX)
      platform::Panicf("varnel: bloom filter of %llu lines", (unsigned long long)lines);
    n_lines = static_cast<uint32_t>(lines);
    // An odd number of lines spreads the hashes over all of them.
    if (n_lines % 2 == 0) n_lines++;
  }
  const size_t n_bytes = size_t{n_lines} * kLineBytes;
  const size_t old_len = dst->size();
  const size_t new_len = old_len + n_bytes + 5;
  if (dst->capacity() < new_len) {
    size_t cap = 1024;
    while (cap < new_len) cap += cap / 4;
    dst->reserve(cap);
  }
  dst->resize(new_len, '\0');
  auto* out = reinterpret_cast<uint8_t*>(dst->data() + old_len);

  if (n_lines > 0) {
    const int k = NumProbes(bits_per_key_);
    // Every key sets bits in a random line of a filter far larger than the caches: the line
    // of a key a few places ahead is fetched while this one's bits are set.
    constexpr int64_t kAhead = 16;
    uint32_t lines[kAhead];
    auto hash_at = [this](int64_t i) {
      return (*blocks_[static_cast<size_t>(i) / kHashBlockSize])[static_cast<size_t>(i) %
                                                                 kHashBlockSize];
    };
    auto fetch = [&](int64_t i) {
      const uint32_t line = hash_at(i) % n_lines;
      lines[i % kAhead] = line;
      __builtin_prefetch(out + size_t{line} * kLineBytes, 1);
    };
    for (int64_t i = 0; i < std::min(kAhead, num_hashes_); i++) fetch(i);
    for (int64_t i = 0; i < num_hashes_; i++) {
      const uint32_t h = hash_at(i);
      const uint32_t base = lines[i % kAhead] * kLineBits;
      if (i + kAhead < num_hashes_) fetch(i + kAhead);
      const uint32_t delta = RotateRight17(h);
      uint32_t b = h;
      for (int j = 0; j < k; j++) {
        const uint32_t bit = base + (b % kLineBits);
        out[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
        b += delta;
      }
    }
    out[n_bytes] = static_cast<uint8_t>(k);
    out[n_bytes + 1] = static_cast<uint8_t>(n_lines);
    out[n_bytes + 2] = static_cast<uint8_t>(n_lines >> 8);
    out[n_bytes + 3] = static_cast<uint8_t>(n_lines >> 16);
    out[n_bytes + 4] = static_cast<uint8_t>(n_lines >> 24);
  }
  ReturnBlocks();
  num_hashes_ = 0;
}

}  // namespace varnel::bloom
