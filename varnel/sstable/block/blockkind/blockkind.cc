/*
 * Turns a block kind's number into its text through a table indexed by that number, and panics for
 * numbers past the table's end.
 */
#include "varnel/sstable/block/blockkind/blockkind.h"

#include "platform/errors/errors.h"

namespace varnel::sstable::block::blockkind {

std::string_view String(Kind k) {
  static constexpr std::string_view kNames[kNumKinds] = {
      "unknown", "data",   "index",    "sstval",   "blobval", "blobrefval",
      "",        "filter", "rangedel", "rangekey", "metadata"};
  if (k >= kNumKinds) platform::Panicf("block kind %d out of range", k);
  return kNames[k];
}

}  // namespace varnel::sstable::block::blockkind
