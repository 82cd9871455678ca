/*
 * Checks the number encoding from three sides: equal numbers across kinds, order, and the way back
 * through Decode. Order is tested on neighbours of ascending lists, which covers all pairs because
 * less-than is transitive.
 */
#include "internal/index/encoding/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace korvane::index {
namespace {

pb::Value Int(int32_t v) {
  pb::Value x;
  x.set_int_value(v);
  return x;
}
pb::Value Long(int64_t v) {
  pb::Value x;
  x.set_long_value(v);
  return x;
}
pb::Value Double(double v) {
  pb::Value x;
  x.set_double_value(v);
  return x;
}
pb::Value Time(int64_t v) {
  pb::Value x;
  x.set_timestamp_value(v);
  return x;
}

TEST(EncodingTest, IntsAndLongsShareNumbers) {
  // Sign extension gives all ones, and inverting bit 63 leaves 2^63 - 1, one below the number of
  // zero.
  EXPECT_EQ(*Encode(Int(-1)), (uint64_t{1} << 63) - 1);
  EXPECT_EQ(*Encode(Int(0)), uint64_t{1} << 63);
  EXPECT_EQ(*Encode(Long(-1)), *Encode(Int(-1)));
  EXPECT_EQ(*Encode(Long(0)), *Encode(Int(0)));
  EXPECT_EQ(*Encode(Time(5)), *Encode(Long(5)));
}

TEST(EncodingTest, OrderIsNumericOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities, both signs and tiny magnitudes cover the change from inverted to sign-set encoding
  // around zero.
  std::vector<double> doubles = {-inf, -1e300, -1.5, -0.5, -1e-300, 0.0, 1e-300, 0.5, 1e300, inf};
  for (size_t i = 1; i < doubles.size(); i++) {
    EXPECT_LT(*Encode(Double(doubles[i - 1])), *Encode(Double(doubles[i]))) << doubles[i];
  }
  std::vector<int64_t> longs = {INT64_MIN, -2, -1, 0, 1, INT64_MAX};
  for (size_t i = 1; i < longs.size(); i++) {
    EXPECT_LT(*Encode(Long(longs[i - 1])), *Encode(Long(longs[i])));
  }
  EXPECT_EQ(*Encode(Double(-0.0)), *Encode(Double(0.0)));
  EXPECT_FALSE(Encode(Double(NAN)).has_value());
  pb::Value s;
  s.set_string_value("1");
  EXPECT_FALSE(Encode(s).has_value());
  // A value with no kind set takes the same default branch as a string.
  EXPECT_FALSE(Encode(pb::Value()).has_value());
}

TEST(EncodingTest, DecodeUndoesEncode) {
  for (int32_t v : {INT32_MIN, -1, 0, 7, INT32_MAX}) {
    EXPECT_EQ(Decode(*Encode(Int(v)), pb::FIELD_TYPE_INT)->int_value(), v);
  }
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    EXPECT_EQ(Decode(*Encode(Long(v)), pb::FIELD_TYPE_LONG)->long_value(), v);
    // Timestamps share the encoding of longs but are read back through their own field.
    EXPECT_EQ(Decode(*Encode(Time(v)), pb::FIELD_TYPE_TIMESTAMP)->timestamp_value(), v);
  }
  for (double v : {-1.5, 0.0, 1e300, -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(Decode(*Encode(Double(v)), pb::FIELD_TYPE_DOUBLE)->double_value(), v);
  }
  auto zero = Decode(*Encode(Double(-0.0)), pb::FIELD_TYPE_DOUBLE);
  // The sign bit is tested because -0.0 == 0.0 would hide a kept sign.
  EXPECT_FALSE(std::signbit(zero->double_value()));
  EXPECT_FALSE(Decode(0, pb::FIELD_TYPE_STRING).has_value());
}

}  // namespace
}  // namespace korvane::index
