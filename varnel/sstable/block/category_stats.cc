/*
 * Keeps a process-wide table of named read categories and, per collector, counters of block reads
 * for each category. Registration hands out a number under a lock, and that number then indexes
 * both the table and a collector's array. Readers ask the collector for a shard and add to it;
 * GetStats later sums the shards of each category. Shards are created on a category's first use
 * and stay until the collector is destroyed, so the pointers handed out must not outlive it.
 */
#include "varnel/sstable/block/category_stats.h"

#include <bit>
#include <thread>

#include "platform/errors/errors.h"

namespace varnel::sstable::block {

namespace {

struct CategoryInfo {
  std::string name;
  QoSLevel level = QoSLevel::kLatencySensitive;
};

// Entries are written once, before their number is handed out, and never change.
std::array<CategoryInfo, kMaxCategories>& Categories() {
  static std::array<CategoryInfo, kMaxCategories> table = [] {
    std::array<CategoryInfo, kMaxCategories> t;
    t[0] = {"unknown", QoSLevel::kLatencySensitive};
    return t;
  }();
  return table;
}
std::mutex registry_mu;
// The last number handed out, guarded by registry_mu. Entry 0 is preset and not counted.
int registered = 0;

struct EngineCategories {
  Category compaction, ingest, get;
};
const EngineCategories& Engine() {
  // A local static is initialised once even when threads race, and a braced list is evaluated left
  // to right, so the numbers follow this order.
  static const EngineCategories c{
      RegisterCategory("varnel-compaction", QoSLevel::kNonLatencySensitive),
      RegisterCategory("varnel-ingest", QoSLevel::kLatencySensitive),
      RegisterCategory("varnel-get", QoSLevel::kLatencySensitive)};
  return c;
}

size_t ShardCount() {
  // hardware_concurrency may return 0 when the count is unknown.
  const size_t procs = std::max<size_t>(1, std::thread::hardware_concurrency());
  // A power of two lets Accumulator pick a shard with a mask; 24 processors, for example, give 32
  // shards.
  return std::bit_ceil(std::max<size_t>(16, procs));
}

}  // namespace

std::string_view String(QoSLevel l) {
  switch (l) {
    case QoSLevel::kLatencySensitive:
      return "latency";
    case QoSLevel::kNonLatencySensitive:
      return "non-latency";
  }
  return "<unknown-qos>";
}

Category RegisterCategory(std::string name, QoSLevel level) {
  std::lock_guard g(registry_mu);
  // Number 30 is the last that fits, since 0 is taken; the check comes before the increment, so a
  // refused call changes nothing.
  if (registered + 1 >= kMaxCategories) platform::ThrowPanic("too many categories");
  const int n = ++registered;
  Categories()[n] = {std::move(name), level};
  return Category{static_cast<uint8_t>(n)};
}

std::string String(Category c) {
  const auto n = static_cast<size_t>(c);
  if (n >= kMaxCategories) return "";
  std::lock_guard g(registry_mu);
  return Categories()[n].name;
}

QoSLevel GetQoSLevel(Category c) {
  const auto n = static_cast<size_t>(c);
  if (n >= kMaxCategories) return QoSLevel::kLatencySensitive;
  std::lock_guard g(registry_mu);
  return Categories()[n].level;
}

Category CategoryCompaction() { return Engine().compaction; }
Category CategoryIngest() { return Engine().ingest; }
Category CategoryGet() { return Engine().get; }

CategoryStats CategoryStatsShard::Load() const {
  CategoryStats s;
  s.block_bytes = block_bytes_.load(std::memory_order_relaxed);
  s.block_bytes_in_cache = block_bytes_in_cache_.load(std::memory_order_relaxed);
  s.block_read_duration_ns = block_read_duration_ns_.load(std::memory_order_relaxed);
  return s;
}

CategoryStatsCollector::CategoryStatsCollector() : num_shards_(ShardCount()) {}

CategoryStatsCollector::~CategoryStatsCollector() {
  // No other thread may use the collector by now, so no ordering is needed; delete accepts the
  // null entries of unused categories.
  for (auto& c : categories_) delete c.load(std::memory_order_relaxed);
}

CategoryStatsShard* CategoryStatsCollector::Accumulator(uint64_t caller, Category c) {
  const auto n = static_cast<size_t>(c);
  if (n >= kMaxCategories) platform::Panicf("category %zu out of range", n);
  // Acquire pairs with the release store below: the shards are fully built when seen.
  Sharded* s = categories_[n].load(std::memory_order_acquire);
  if (s == nullptr) {
    std::lock_guard g(mu_);
    // Another thread may have created the shards while this one waited for the lock. Without this
    // second look they would be replaced and leaked. The lock already gives the ordering, so
    // relaxed is enough.
    s = categories_[n].load(std::memory_order_relaxed);
    if (s == nullptr) {
      s = new Sharded{c, std::make_unique<CategoryStatsShard[]>(num_shards_)};
      categories_[n].store(s, std::memory_order_release);
    }
  }
  // Addresses share their low bits through alignment, so the product's bits from 32 up are used
  // instead. With 16 shards the mask keeps four of them.
  const size_t i = static_cast<size_t>((caller * 0x5DEECE66Dull) >> 32) & (num_shards_ - 1);
  return &s->shards[i];
}

std::vector<CategoryStatsAggregate> CategoryStatsCollector::GetStats() const {
  std::vector<CategoryStatsAggregate> out;
  for (const auto& c : categories_) {
    const Sharded* s = c.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    CategoryStatsAggregate a{s->category, {}};
    // Shards are read one after another while readers may still be adding, so the sum is not a
    // snapshot of one moment.
    for (size_t i = 0; i < num_shards_; i++) a.stats.Aggregate(s->shards[i].Load());
    out.push_back(a);
  }
  return out;  // by category number: the array's order
}

}  // namespace varnel::sstable::block
