// Index entries and the encoding of numeric field values into unsigned 64-bit numbers whose
// unsigned order is the numeric order: ints, longs and timestamps with bit 63 inverted;
// doubles with every bit inverted when negative, else with bit 63 set (negative zero as zero;
// NaN has no entry). An int and a long of the same number encode alike.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/v1/data.pb.h"

namespace korvane::index {

namespace pb = ::korvane::v1;

// One index entry: the encoded value and the record's key suffix.
struct Entry {
  uint64_t value = 0;
  std::string key;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Entry order: by value (unsigned), then by key bytewise (a proper prefix first).
inline bool Less(uint64_t av, std::string_view ak, uint64_t bv, std::string_view bk) {
  return av < bv || (av == bv && ak < bk);
}
inline bool Less(const Entry& a, const Entry& b) { return Less(a.value, a.key, b.value, b.key); }

// The number of an indexable value; nullopt for NaN, other kinds and a value without a kind.
std::optional<uint64_t> Encode(const pb::Value& value);
// A value of the index's field type; nullopt for a type that cannot be indexed.
std::optional<pb::Value> Decode(uint64_t number, pb::FieldType type);

}  // namespace korvane::index
