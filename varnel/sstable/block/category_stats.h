// Read categories (who reads: compactions, ingestion, point reads, ...) with their quality of
// service, and the bytes and time of block reads summed per category over padded shards, so
// that concurrent readers of one category rarely share a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnel::sstable::block {

enum class QoSLevel : uint8_t {
  kLatencySensitive = 0,
  kNonLatencySensitive = 1,
};
// "latency", "non-latency"; "<unknown-qos>" for any other value.
std::string_view String(QoSLevel l);

// A registered read category; 0 is "unknown" (latency-sensitive).
enum class Category : uint8_t {};
inline constexpr int kMaxCategories = 31;

// Takes the next number (1, 2, ...). Registrations happen at start; panics "too many
// categories" past the table's 31 entries. Thread-safe.
Category RegisterCategory(std::string name, QoSLevel level);
// The registered name; "" for a number never registered.
std::string String(Category c);
QoSLevel GetQoSLevel(Category c);

// The engine's categories, registered on first use in this order.
Category CategoryCompaction();  // "varnel-compaction", non-latency
Category CategoryIngest();      // "varnel-ingest", latency
Category CategoryGet();         // "varnel-get", latency

struct CategoryStats {
  uint64_t block_bytes = 0;
  uint64_t block_bytes_in_cache = 0;
  int64_t block_read_duration_ns = 0;

  void Aggregate(const CategoryStats& o) {
    block_bytes += o.block_bytes;
    block_bytes_in_cache += o.block_bytes_in_cache;
    block_read_duration_ns += o.block_read_duration_ns;
  }
};

struct CategoryStatsAggregate {
  Category category{0};
  CategoryStats stats;
};

// One shard of a category's statistics, alone on its cache lines. Each amount is its own
// counter: a point read adds to one for every block it reads, and a lock would cost it more
// than the additions. A Load racing an Accumulate may see some of its amounts and not others.
class alignas(64) CategoryStatsShard {
 public:
  void Accumulate(uint64_t bytes, uint64_t bytes_in_cache, int64_t duration_ns) {
    block_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (bytes_in_cache != 0)
      block_bytes_in_cache_.fetch_add(bytes_in_cache, std::memory_order_relaxed);
    if (duration_ns != 0) block_read_duration_ns_.fetch_add(duration_ns, std::memory_order_relaxed);
  }
  CategoryStats Load() const;

 private:
  std::atomic<uint64_t> block_bytes_{0};
  std::atomic<uint64_t> block_bytes_in_cache_{0};
  std::atomic<int64_t> block_read_duration_ns_{0};
};

// The store's statistics per category. Safe for concurrent use; finding a category's shards
// takes no lock once they exist.
class CategoryStatsCollector {
 public:
  CategoryStatsCollector();
  CategoryStatsCollector(const CategoryStatsCollector&) = delete;
  CategoryStatsCollector& operator=(const CategoryStatsCollector&) = delete;
  ~CategoryStatsCollector();

  // The shard of c for the caller identified by caller (the address of its iterator or
  // compaction, which spreads concurrent callers over the shards).
  CategoryStatsShard* Accumulator(uint64_t caller, Category c);
  // One entry per category that has had an accumulator, by category number.
  std::vector<CategoryStatsAggregate> GetStats() const;
  size_t NumShards() const { return num_shards_; }

 private:
  struct Sharded {
    Category category;
    std::unique_ptr<CategoryStatsShard[]> shards;
  };

  // At least 16 and at least the processors the process may use, a power of two.
  const size_t num_shards_;
  std::mutex mu_;  // held while creating a category's shards
  std::array<std::atomic<Sharded*>, kMaxCategories> categories_{};
};

}  // namespace varnel::sstable::block
