/*
 * Maps numeric field values to order-preserving unsigned numbers and back. The number does not
 * carry its kind, so Decode needs the field type that Encode read from the value.
 */
#include "internal/index/encoding/encoding.h"

#include <bit>

namespace korvane::index {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;

}  // namespace

std::optional<uint64_t> Encode(const pb::Value& value) {
  switch (value.kind_case()) {
    case pb::Value::kIntValue:
      return static_cast<uint64_t>(static_cast<int64_t>(value.int_value())) ^ kSign;
    case pb::Value::kLongValue:
      return static_cast<uint64_t>(value.long_value()) ^ kSign;
    case pb::Value::kTimestampValue:
      return static_cast<uint64_t>(value.timestamp_value()) ^ kSign;
    case pb::Value::kDoubleValue: {
      double d = value.double_value();
      if (d != d) return std::nullopt;
      if (d == 0) d = 0;  // negative zero sorts as zero
      auto bits = std::bit_cast<uint64_t>(d);
      // Inverting a negative double makes larger magnitudes smaller and clears bit 63: -1.5
      // (BFF8...) becomes 4007FF..., below 1.5 (3FF8...), which becomes BFF8....
      return (bits & kSign) != 0 ? ~bits : bits | kSign;
    }
    default:
      return std::nullopt;
  }
}

std::optional<pb::Value> Decode(uint64_t number, pb::FieldType type) {
  pb::Value v;
  switch (type) {
    case pb::FIELD_TYPE_INT:
      // The inverted bit 63 lies outside the low 32 bits, so truncation is enough: -1 is stored as
      // 7FFF...FF, whose low half is FFFFFFFF.
      v.set_int_value(static_cast<int32_t>(static_cast<uint32_t>(number)));
      return v;
    case pb::FIELD_TYPE_LONG:
      v.set_long_value(static_cast<int64_t>(number ^ kSign));
      return v;
    case pb::FIELD_TYPE_TIMESTAMP:
      v.set_timestamp_value(static_cast<int64_t>(number ^ kSign));
      return v;
    case pb::FIELD_TYPE_DOUBLE:
      v.set_double_value(std::bit_cast<double>((number & kSign) != 0 ? number & ~kSign : ~number));
      return v;
    default:
      return std::nullopt;
  }
}

}  // namespace korvane::index
