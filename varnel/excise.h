// Excising a span from one table: what is left of the table on each side of the span, as
// virtual tables over the same backing file. No data is rewritten.
#pragma once

#include <cstdint>

#include "platform/errors/errors.h"
#include "varnel/file_cache.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/internal/manifest/version_edit.h"

namespace varnel {

// How the remainders' bounds and sizes are found.
enum class ExciseBoundsPolicy : uint8_t {
  // Read the table: bounds from its keys, sizes from the disk-usage estimate.
  kDetermined = 0,
  // From the table's own bounds and the span, without reading; each remainder half the size.
  kLoose = 1,
  // Determined for a local table, loose otherwise.
  kDeterminedIfLocal = 2,
};

// What ExciseTable needs of the store.
struct ExciseEnv {
  const base::Comparer* comparer = nullptr;
  TableNewIters new_iters;
  // The disk-usage estimate of [lower, upper] within a table.
  std::function<platform::Result<uint64_t>(const manifest::TableMetadata&, std::string_view,
                                           std::string_view)>
      estimate_size;
  std::function<base::TableNum()> next_table_num;
  std::function<bool(const manifest::TableMetadata&)> is_local;
};

struct ExciseResult {
  manifest::TablePtr left, right;  // either may be null; both null: the table lies inside
};

// Cuts bounds out of t, at level (0 to 6). Errors: "excise span does not overlap table" and
// the inclusive-end failures (assertion failures), or the iterators' and estimate's errors;
// on an error t is untouched.
[[nodiscard]] platform::Result<ExciseResult> ExciseTable(const ExciseEnv& env,
                                                         const base::UserKeyBounds& bounds,
                                                         const manifest::TablePtr& t, int level,
                                                         ExciseBoundsPolicy policy);

// Records the cut of t in ve: t leaves level, its remainders (left, then right) take its place,
// and its backing is created when a physical table leaves remainders.
void ApplyExciseToVersionEdit(manifest::VersionEdit* ve, const manifest::TablePtr& t,
                              const ExciseResult& r, int level);

}  // namespace varnel
