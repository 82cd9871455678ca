// How a user-key region overlaps each level of a version: not at all, only with the bounds of
// one table whose keys leave the region empty (ingestion may then split that table), or with
// actual data. Looking at the data, not just table bounds, lets an ingested table land inside
// the key range of an existing one.
#pragma once

#include <array>
#include <memory>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/version.h"

namespace varnel::overlap {

enum class Kind : uint8_t {
  kNotExamined = 0,
  kNoOverlap = 1,        // neither keys nor table bounds
  kBoundaryOverlap = 2,  // strictly inside one table's bounds, which holds no key there
  kDataOverlap = 3,      // the region overlaps keys
};

struct WithLevel {
  Kind result = Kind::kNotExamined;
  const manifest::TableMetadata* split_file = nullptr;  // only with kBoundaryOverlap
};

// L0 to L6.
using WithLSM = std::array<WithLevel, manifest::kNumLevels>;

// How the checker reads a table; the engine opens tables through its table cache. A null
// iterator means the table has none of those keys.
class IteratorFactory {
 public:
  virtual ~IteratorFactory() = default;
  virtual platform::Result<std::unique_ptr<base::InternalIterator>> Points(
      const base::Context* ctx, const manifest::TableMetadata* table) = 0;
  virtual platform::Result<keyspan::FragmentIteratorPtr> RangeDels(
      const base::Context* ctx, const manifest::TableMetadata* table) = 0;
  virtual platform::Result<keyspan::FragmentIteratorPtr> RangeKeys(
      const base::Context* ctx, const manifest::TableMetadata* table) = 0;
};

class Checker {
 public:
  Checker(base::Compare cmp, IteratorFactory* factory) : cmp_(std::move(cmp)), factory_(factory) {}

  // Examines the L0 sub-levels, then levels 1 to 6, stopping at the first data overlap (deeper
  // levels stay not examined).
  platform::Result<WithLSM> LSMOverlap(const base::Context* ctx, const base::UserKeyBounds& region,
                                       const manifest::Version& version);
  platform::Result<WithLevel> LevelOverlap(const base::Context* ctx,
                                           const base::UserKeyBounds& region,
                                           const manifest::LevelSlice& slice);
  // Whether the table holds no key (point, range deletion or range key) inside the region.
  platform::Result<bool> EmptyRegion(const base::Context* ctx, const base::UserKeyBounds& region,
                                     const manifest::TableMetadata* table);

 private:
  platform::Result<bool> FragmentsEmpty(keyspan::FragmentIterator* it,
                                        const base::UserKeyBounds& region,
                                        std::string_view bounds_start);

  base::Compare cmp_;
  IteratorFactory* factory_;
};

}  // namespace varnel::overlap
