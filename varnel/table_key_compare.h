// The order of table boundary keys, shared by the picker and ingestion.
#pragma once

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel {

// Orders table boundary keys: user keys first; at equal user keys an exclusive sentinel sorts
// before any other key, so a table ending in a sentinel at k ends before one starting at k.
inline int SSTableKeyCompare(const base::Compare& cmp, const base::InternalKey& a,
                             const base::InternalKey& b) {
  if (int c = cmp(a.user_key, b.user_key); c != 0) return c;
  const bool as = a.IsExclusiveSentinel(), bs = b.IsExclusiveSentinel();
  if (as && !bs) return -1;
  if (bs && !as) return 1;
  return 0;
}

}  // namespace varnel
