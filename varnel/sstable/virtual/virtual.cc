/*
 * Narrows a requested key range to a virtual table's own bounds, comparing user keys only.
 */
#include "varnel/sstable/virtual/virtual.h"

namespace varnel::sstable::virtual_ {

VirtualReaderParams::Constrained VirtualReaderParams::ConstrainBounds(
    std::optional<std::string_view> start, std::optional<std::string_view> end, bool end_inclusive,
    const base::Compare& cmp) const {
  Constrained c;
  c.first = (start && cmp(*start, lower.user_key) >= 0) ? *start : lower.user_key;
  const bool upper_inclusive = !upper.IsExclusiveSentinel();
  if (!end) {
    c.last = upper.user_key;
    c.last_key_inclusive = upper_inclusive;
    return c;
  }
  const int r = cmp(*end, upper.user_key);
  if (r < 0) {
    c.last = *end;
    c.last_key_inclusive = end_inclusive;
  } else if (r > 0) {
    c.last = upper.user_key;
    c.last_key_inclusive = upper_inclusive;
  } else {
    // At equal keys the end is included only if both sides include it: an inclusive end "m"
    // against an exclusive sentinel at "m" leaves "m" out.
    c.last = upper.user_key;
    c.last_key_inclusive = end_inclusive && upper_inclusive;
  }
  return c;
}

}  // namespace varnel::sstable::virtual_
