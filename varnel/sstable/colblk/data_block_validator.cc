/*
 * Decodes a block, rebuilds its keys row by row and compares each with the one before, stopping at
 * the first rule broken. Row 0 has nothing before it, so none of the rules is tested there.
 */
#include "varnel/sstable/colblk/data_block_validator.h"

#include <algorithm>

#include "platform/text/text.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

platform::Error DataBlockValidator::Validate(std::string_view data, const base::Comparer* cmp,
                                             const KeySchema* schema) {
  dec_ = DataBlockDecoder();
  if (platform::Error err = dec_.Init(schema, data); err) return err;
  if (platform::Error err = schema->init_key_seeker_metadata(&key_seeker_, &dec_); err) return err;
  const KeySeeker* seeker = schema->key_seeker(&key_seeker_);
  // The stored maximum only sizes buffers; it cannot exceed what the block holds.
  const size_t max_key = std::min<size_t>(dec_.MaximumKeyLength(), data.size());
  prev_key_.clear();
  prev_key_.reserve(max_key + 1);
  PrefixBytesIter ki;
  ki.Init(max_key, {});
  const int rows = dec_.GetBlockDecoder().Rows();
  base::InternalKeyTrailer prev_trailer = 0;
  for (int r = 0; r < rows; r++) {
    const std::string_view k = seeker->MaterializeUserKey(&ki, r - 1, r);
    const base::InternalKeyTrailer t = dec_.Trailers().At(r);
    if (r > 0) {
      const base::InternalKey pk{prev_key_, prev_trailer};
      const base::InternalKey ck{k, t};
      const int c = cmp->Compare(k, prev_key_);
      // Rows of one user key must have falling trailers: a#5 then a#3 passes, while a#3 then a#5,
      // or the same trailer twice, fails.
      if (c < 0 || (c == 0 && t >= prev_trailer)) {
        return errors::AssertionFailedf("key %s (row %d) and key %s (row %d) are out of order",
                                        pk.String().c_str(), r - 1, ck.String().c_str(), r);
      }
      // An older row after a merge operand is still needed, so it may stay unmarked.
      if (c == 0 && pk.Kind() != base::InternalKeyKind::kMerge && !dec_.IsObsolete().At(r)) {
        return errors::AssertionFailedf(
            "key %s (row %d) is shadowed by previous key %s but is not marked as obsolete",
            ck.String().c_str(), r, pk.String().c_str());
      }
      const size_t kp = cmp->Split(k), pp = cmp->Split(prev_key_);
      const bool same = kp == pp && k.substr(0, kp) == std::string_view(prev_key_).substr(0, pp);
      const bool bit = dec_.PrefixChanged().At(r);
      // The bit must be the opposite of same: if keys split at '@', it must be set for b@1 after
      // a@1 and clear for a@2 after a@1.
      if (bit == same) {
        return errors::AssertionFailedf(
            "prefix changed bit for key %s (row %d) is %s, expected %s [prev key was %s]",
            platform::text::Quote(k).c_str(), r, bit ? "true" : "false", same ? "false" : "true",
            platform::text::Quote(prev_key_).c_str());
      }
    }
    // k lies in the key buffer that the next row rewrites, so it is copied, and only after the
    // checks that need the old key.
    prev_key_.assign(k);
    prev_trailer = t;
  }
  return {};
}

}  // namespace varnel::sstable::colblk
