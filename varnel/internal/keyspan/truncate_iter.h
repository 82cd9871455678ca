// The truncating iterator cuts a span iterator's spans to bounds; it owns one output span that
// it overwrites on every move.
#pragma once

#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// Cuts the wrapped iterator's spans to bounds; spans wholly outside are skipped. An inclusive
// end strictly inside a span cannot be honoured and is an assertion-failure error.
FragmentIteratorPtr Truncate(Compare cmp, FragmentIteratorPtr iter,
                             const base::UserKeyBounds& bounds);

}  // namespace varnel::keyspan
