// Table filters: the layer between a table and its key-filter policy. The writers add each
// key's prefix; the filter block is stored under "fullfilter." and the policy's name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filter.h"

namespace varnel::sstable {

inline constexpr std::string_view kMetaFilterPrefix = "fullfilter.";

// Builds a table's filter block (the table writers' own, or a copied one for span copies).
class FilterWriter {
 public:
  virtual ~FilterWriter() = default;
  virtual void AddKey(std::string_view key) = 0;
  // The filter's bytes (none when no key was added); they stay valid until the writer dies.
  [[nodiscard]] virtual platform::Result<std::string_view> Finish() = 0;
  // The meta-index name of the filter block: "fullfilter." and the policy's name.
  virtual std::string MetaName() const = 0;
  virtual std::string PolicyName() const = 0;
};

// The filter writer of a policy. The policy must outlive it.
class TableFilterWriter final : public FilterWriter {
 public:
  explicit TableFilterWriter(base::FilterPolicy* policy);
  void AddKey(std::string_view key) override;
  platform::Result<std::string_view> Finish() override;
  std::string MetaName() const override;
  std::string PolicyName() const override { return policy_->Name(); }

 private:
  base::FilterPolicy* policy_;
  std::unique_ptr<base::FilterWriter> writer_;
  uint64_t count_ = 0;
  std::string out_;
};

struct FilterMetrics {
  int64_t hits = 0;    // lookups the filter answered "absent"
  int64_t misses = 0;  // lookups it let through
};

// Shared by any number of readers; counters are updated atomically.
// Every point read of a store counts here, so threads count on lines of their own: one shared
// counter would pass its cache line from core to core on every read.
class FilterMetricsTracker {
 public:
  void Hit() { Mine().hits.fetch_add(1, std::memory_order_relaxed); }
  void Miss() { Mine().misses.fetch_add(1, std::memory_order_relaxed); }
  // The sums of the threads' counters, read one after the other.
  FilterMetrics Load() const;

 private:
  struct alignas(64) Counts {
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> misses{0};
  };
  static constexpr size_t kSlots = 16;
  Counts& Mine();

  std::array<Counts, kSlots> slots_;
};

// Asks a table's filter. The policy and tracker (optional) must outlive it.
class TableFilterReader {
 public:
  TableFilterReader(base::FilterPolicy* policy, FilterMetricsTracker* metrics)
      : policy_(policy), metrics_(metrics) {}
  bool MayContain(std::string_view filter, std::string_view key) const;

 private:
  base::FilterPolicy* policy_;
  FilterMetricsTracker* metrics_;
};

}  // namespace varnel::sstable
