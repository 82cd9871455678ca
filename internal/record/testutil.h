// Small builders of values for the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "korvane/v1/data.pb.h"
#include "platform/text/text.h"

namespace korvane::record::testing {

// Setting a oneof field records its kind even for a default value, so Int(0) is an int and not a
// value without a type.
inline v1::Value Int(int32_t v) {
  v1::Value x;
  x.set_int_value(v);
  return x;
}
inline v1::Value Long(int64_t v) {
  v1::Value x;
  x.set_long_value(v);
  return x;
}
inline v1::Value Double(double v) {
  v1::Value x;
  x.set_double_value(v);
  return x;
}
inline v1::Value Bool(bool v) {
  v1::Value x;
  x.set_bool_value(v);
  return x;
}
inline v1::Value Str(std::string_view v) {
  v1::Value x;
  x.set_string_value(std::string(v));
  return x;
}
// Takes any length, so tests can build uuids that validation refuses.
inline v1::Value Uuid(std::string_view v) {
  v1::Value x;
  x.set_uuid_value(std::string(v));
  return x;
}
inline v1::Value Time(int64_t v) {
  v1::Value x;
  x.set_timestamp_value(v);
  return x;
}
inline v1::Value Bytes(std::string_view v) {
  v1::Value x;
  x.set_bytes_value(std::string(v));
  return x;
}
inline v1::Value List(std::initializer_list<v1::Value> vs) {
  v1::Value x;
  // Taking the mutable list before the loop selects the list kind, so List({}) is an empty list
  // rather than a value without a type.
  auto* l = x.mutable_list_value();
  for (const auto& v : vs) *l->add_values() = v;
  return x;
}

// "REASON: message", or "ok" for success; dberr errors only (anything else fails the test).
inline std::string Refusal(const platform::Error& err) {
  if (!err) return "ok";
  auto e = dberr::As(err);
  if (e == nullptr) return "not a client error: " + err.Message();
  // EXPECT only records a failure, so the string is still returned and the caller's own comparison
  // runs as well.
  EXPECT_EQ(e->kind, dberr::Kind::InvalidArgument) << err.Message();
  // The outer message must equal the dberr message, which catches extra text wrapped around it.
  EXPECT_EQ(err.Message(), e->msg);
  return e->reason + ": " + e->msg;
}

}  // namespace korvane::record::testing
