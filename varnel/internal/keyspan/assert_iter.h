// Span-iterator wrappers for diagnostics: AssertBounds checks that the wrapped iterator keeps
// the span-iterator contract; InjectLogging traces every call on a whole iterator tree.
// Neither changes what the wrapped iterators yield.
//
// One thread at a time, like the iterators they wrap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// Wraps iter so that every call checks the result: seeks land on the right side of the key,
// Next and Prev move in order, and spans stay within [lower, upper] (lower the smallest
// allowed internal key, upper the largest allowed span end). A violation is a programming
// error: it panics with the message, "; wraps " and the wrapped iterator's type.
FragmentIteratorPtr AssertBounds(FragmentIteratorPtr iter, const base::InternalKey& lower,
                                 std::string_view upper, base::Compare cmp);

// Wraps iter and, children first, every iterator below it, so that each call is traced as an
// indented tree of the calls it makes on the iterators below it, written to logger (which
// must outlive the iterators) with one Infof per row when the outermost call returns.
FragmentIteratorPtr InjectLogging(FragmentIteratorPtr iter, base::Logger* logger);

// "keyspan::Iter": the type of an iterator as debug output shows it.
std::string IterTypeName(const FragmentIterator& it);

}  // namespace varnel::keyspan
