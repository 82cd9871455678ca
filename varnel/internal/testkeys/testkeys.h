// A comparer for versioned keys: a prefix and an optional suffix "@" plus a decimal timestamp
// (a@5, b@12). Within a prefix the bare key sorts first, then newer timestamps before older
// ones. A suffix may end in the marker "_synthetic", which Compare ignores and the suffix
// comparisons order last. The OPTIONS parser accepts it by its name.
#pragma once

#include "varnel/internal/base/comparer.h"

namespace varnel::testkeys {

// Named "varnel.internal.testkeys". Malformed timestamps reaching Compare or the suffix
// comparisons are programming errors and panic; ValidateKey reports them as errors.
const base::Comparer* Comparer();

}  // namespace varnel::testkeys
