// Range keys as stored pairs, and the coalescing of a range-key span's keys into those that
// still apply.
//
// Every pair has the internal key (start user key, seq << 8 | kind). Values:
//   RANGEKEYDEL (19)   the end user key, all of the value, no length prefix
//   RANGEKEYUNSET (20) varstring end key, then one varstring per unset suffix
//   RANGEKEYSET (21)   varstring end key, then per pair a varstring suffix and a varstring value
// A varstring is a uvarint length (7-bit groups, least significant first, high bit set when
// another byte follows; at most 10 bytes) followed by that many bytes. One stored UNSET or SET
// pair carries any number of keys sharing its trailer.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::rangekey {

inline constexpr bool IsRangeKey(base::InternalKeyKind k) {
  return k == base::InternalKeyKind::kRangeKeyDelete ||
         k == base::InternalKeyKind::kRangeKeyUnset || k == base::InternalKeyKind::kRangeKeySet;
}

// One suffix/value pair of a RANGEKEYSET.
struct SuffixValue {
  std::string_view suffix;
  std::string_view value;
};

size_t EncodedSetValueLen(std::string_view end, std::span<const SuffixValue> pairs);
// Writes the RANGEKEYSET value into dst, which holds at least EncodedSetValueLen bytes;
// returns the bytes written.
size_t EncodeSetValue(char* dst, std::string_view end, std::span<const SuffixValue> pairs);
size_t EncodedUnsetValueLen(std::string_view end, std::span<const std::string_view> suffixes);
size_t EncodeUnsetValue(char* dst, std::string_view end,
                        std::span<const std::string_view> suffixes);

// The end key and the rest of a stored value (views into value).
platform::Result<std::pair<std::string_view, std::string_view>> DecodeEndKey(
    base::InternalKeyKind kind, std::string_view value);

// The span of one stored pair. keys_buf is emptied and becomes the span's key list. The span
// borrows key's and value's bytes.
platform::Result<keyspan::Span> Decode(const base::InternalKey& key, std::string_view value,
                                       std::vector<keyspan::Key> keys_buf = {});

// Appends a stored pair's keys to a span assembled from fragments with the same start. A
// different end is corruption (the keys are left unchanged); a decoding error leaves the
// span's key list empty.
platform::Error DecodeIntoSpan(const base::Compare& cmp, const base::InternalKey& key,
                               std::string_view value, keyspan::Span* span);

// Encodes spans' range keys into stored pairs.
class Encoder {
 public:
  // Receives each pair; the value is valid only during the call, so it copies what it keeps.
  std::function<platform::Error(const base::InternalKey& key, std::string_view value)> emit;

  // REQUIRES: span's keys ordered by trailer, descending.
  platform::Error Encode(const keyspan::Span& span);

 private:
  platform::Error Flush(std::string_view start, std::string_view end, base::SeqNum seq, bool del);

  std::string buf_;
  std::vector<std::string_view> unsets_;
  std::vector<SuffixValue> sets_;
};

// Replaces *dst with the keys of keys that still apply (every key visible), ordered by trailer
// descending. keys may be *dst itself.
void Coalesce(const base::Compare& suffix_cmp, std::span<const keyspan::Key> keys,
              std::vector<keyspan::Key>* dst);

// Overwrites *dst with the keys of keys (trailer descending) that still apply at snapshot: the
// newest visible SET or UNSET per suffix, in suffix order, then the newest visible RANGEKEYDEL,
// which drops everything older. keys may be *dst itself.
void CoalesceInto(const base::Compare& suffix_cmp, std::vector<keyspan::Key>* dst,
                  base::SeqNum snapshot, std::span<const keyspan::Key> keys);

// Gives every coalesced range key of a span the sequence number of an external table.
class ForeignSSTTransformer final : public keyspan::Transformer {
 public:
  explicit ForeignSSTTransformer(base::SeqNum seq_num) : seq_num(seq_num) {}
  platform::Error Transform(const keyspan::SuffixCmp& suffix_cmp, const keyspan::Span& in,
                            keyspan::Span* out) override;

  base::SeqNum seq_num;

 private:
  std::vector<keyspan::Key> sort_buf_;
};

}  // namespace varnel::rangekey
