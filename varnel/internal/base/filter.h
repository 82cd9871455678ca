// Table filters (which keys a table may contain), block-property filters, and the hooks
// through which compactions report progress and CPU use to the scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel::base {

enum class FilterType : uint8_t {
  kTableFilter = 0,
};
// "table", or "unknown".
std::string String(FilterType t);

// Builds the filter of one table.
class FilterWriter {
 public:
  virtual ~FilterWriter() = default;
  virtual void AddKey(std::string_view key) = 0;
  // Appends the filter to *dst.
  virtual void Finish(std::string* dst) = 0;
};

class FilterPolicy {
 public:
  virtual ~FilterPolicy() = default;
  // False only when the key is certainly absent.
  virtual bool MayContain(FilterType ftype, std::string_view filter, std::string_view key) = 0;
  virtual std::string Name() = 0;
  virtual std::unique_ptr<FilterWriter> NewWriter(FilterType ftype) = 0;
};

// Filters nothing: Name "none", every key may be contained; NewWriter panics.
FilterPolicy* NoFilterPolicy();

// Decides from a block's encoded property whether the block may hold keys of interest.
class BlockPropertyFilter {
 public:
  virtual ~BlockPropertyFilter() = default;
  virtual platform::Result<bool> Intersects(std::string_view prop) = 0;
  virtual std::string Name() = 0;
  virtual platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                           std::string_view suffix) = 0;
};

// Told of CPU-heavy work of a background task (kind: 1 table writer, 2 blob writer).
class CPUMeasurer {
 public:
  virtual ~CPUMeasurer() = default;
  virtual void MeasureCPU(uint8_t kind) = 0;
};

class NoopCPUMeasurer final : public CPUMeasurer {
 public:
  void MeasureCPU(uint8_t) override {}
};

struct CompactionGrantHandleStats {
  // Bytes written so far by the compaction, including the current estimate.
  uint64_t cum_write_bytes = 0;
};

// What the compaction scheduler hands a granted compaction.
class CompactionGrantHandle : public CPUMeasurer {
 public:
  virtual void CumulativeStats(const CompactionGrantHandleStats& stats) = 0;
  // Once, when the compaction has left the running set.
  virtual void Done() = 0;
  // When execution begins.
  virtual void Started() = 0;
};

}  // namespace varnel::base
