// Range deletions as stored pairs: the internal key (start user key, trailer) whose value is
// the end user key, all of the value, without a length prefix. Converts between that form and
// spans.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::rangedel {

// Receives one encoded pair; the value is valid only during the call.
using EmitFn = std::function<platform::Error(const base::InternalKey& key, std::string_view value)>;

// Emits every key of span, in order, as (start, key's trailer) -> end. A key of another kind
// is a corruption error; the first error of emit stops the encoding and is returned.
platform::Error Encode(const keyspan::Span& span, const EmitFn& emit);

// The span of one stored pair: [key's user key, value) with one key of the pair's trailer.
// keys_buf is emptied and becomes the span's key list (pass a reused buffer to avoid
// allocating). The span borrows key's and value's bytes.
keyspan::Span Decode(const base::InternalKey& key, std::string_view value,
                     std::vector<keyspan::Key> keys_buf = {});

// Adds a stored pair to a span assembled from fragments with the same start; a different end
// is corruption and leaves the span unchanged.
platform::Error DecodeIntoSpan(const base::Compare& cmp, const base::InternalKey& key,
                               std::string_view value, keyspan::Span* span);

}  // namespace varnel::rangedel
