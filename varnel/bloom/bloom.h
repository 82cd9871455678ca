// The table filter: one Bloom filter over the key prefixes of a whole table, blocked by cache
// lines, so that every probe of a key falls into one 64-byte line.
//
// Filter block layout (written by TableFilterWriter::Finish, read by MayContain):
//
//   [0, nLines*64)            the bit array in lines of 64 bytes; bit i of the array is bit i%8
//                             of byte i/8
//   nLines*64                 k, the number of probes (one byte)
//   nLines*64+1 .. +5         nLines, 32-bit little-endian
//
// A filter of no keys is 5 zero bytes. Readers accept lines of any byte width that divides the
// bit array, as long as k and nLines are sound.
//
// Thread-safety: MayContain may run on any number of threads at once; a writer belongs to one
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/internal/base/filter.h"

namespace varnel::bloom {

// The 32-bit hash of a key that places its probes.
uint32_t Hash(std::string_view key);

// The number of probes per key for a number of bits per key: 69% of it, at least 1, at most 30.
int NumProbes(int64_t bits_per_key);

// Whether the filter may hold the key: false only when the key is certainly absent. A filter of
// 5 bytes or fewer holds nothing; a damaged one (no lines, lines of no bytes, no probes or more
// than 30) may hold anything, so that no key becomes unreachable.
bool MayContain(std::string_view filter, std::string_view key);

// A policy of a number of bits per key, named "rocksdb.BuiltinBloomFilter".
class FilterPolicy final : public base::FilterPolicy {
 public:
  explicit FilterPolicy(int64_t bits_per_key) : bits_per_key_(bits_per_key) {}

  bool MayContain(base::FilterType ftype, std::string_view filter, std::string_view key) override;
  std::string Name() override;
  std::unique_ptr<base::FilterWriter> NewWriter(base::FilterType ftype) override;

  int64_t BitsPerKey() const { return bits_per_key_; }

 private:
  int64_t bits_per_key_;
};

inline constexpr size_t kHashBlockSize = 16384;  // hashes per block: 64 KiB
using HashBlock = std::array<uint32_t, kHashBlockSize>;

// Collects the hashes of a table's keys and sets the bits once their number is known. A key
// with the same hash as the key before it is stored once.
class TableFilterWriter final : public base::FilterWriter {
 public:
  explicit TableFilterWriter(int64_t bits_per_key) : bits_per_key_(bits_per_key) {}
  ~TableFilterWriter() override;
  TableFilterWriter(const TableFilterWriter&) = delete;
  TableFilterWriter& operator=(const TableFilterWriter&) = delete;

  void AddKey(std::string_view key) override;
  // Appends the filter block to *dst and empties the writer for the next filter.
  void Finish(std::string* dst) override;

  int64_t NumHashes() const { return num_hashes_; }

 private:
  void ReturnBlocks();

  int64_t bits_per_key_;
  int64_t num_hashes_ = 0;
  std::vector<HashBlock*> blocks_;
  uint32_t last_hash_ = 0;
};

}  // namespace varnel::bloom
