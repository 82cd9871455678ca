/*
 * Turns each key of a range-deletion span into one stored pair and rebuilds spans from such pairs.
 * Decode starts a span from a first pair, and DecodeIntoSpan adds further pairs that share its
 * bounds.
 */
#include "varnel/internal/rangedel/rangedel.h"

#include "varnel/internal/base/error.h"

namespace varnel::rangedel {

platform::Error Encode(const keyspan::Span& span, const EmitFn& emit) {
  for (const keyspan::Key& k : span.keys) {
    // Kinds are checked as the loop goes, so keys ahead of a wrong one have already been emitted
    // when the error returns.
    if (k.Kind() != base::InternalKeyKind::kRangeDelete) {
      return base::CorruptionErrorf("varnel: rangedel.Encode cannot encode %s key",
                                    base::KindString(k.Kind()).c_str());
    }
    if (platform::Error err = emit(base::InternalKey{*span.start, k.trailer}, *span.end); err) {
      return err;
    }
  }
  return platform::Error();
}

keyspan::Span Decode(const base::InternalKey& key, std::string_view value,
                     std::vector<keyspan::Key> keys_buf) {
  keys_buf.clear();
  keys_buf.push_back(keyspan::Key(key.trailer));
  return keyspan::Span(key.user_key, value, std::move(keys_buf));
}

platform::Error DecodeIntoSpan(const base::Compare& cmp, const base::InternalKey& key,
                               std::string_view value, keyspan::Span* span) {
  if (!span->end || cmp(*span->end, value) != 0) {
    return base::CorruptionErrorf("varnel: corrupt range key fragmentation");
  }
  span->keys.push_back(keyspan::Key(key.trailer));
  return platform::Error();
}

}  // namespace varnel::rangedel
