// Conditions of a write: checking them, testing one against a field's current value, and
// describing one for messages.
//
// Numbers of the three numeric kinds compare exactly by their mathematical value, so a long
// and a double are never rounded to each other. Pure functions; safe from any thread.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string>

#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::record {

inline constexpr int kMaxConditions = 64;

using Conditions = google::protobuf::RepeatedPtrField<v1::Condition>;

// Checks at most 64 conditions (none is fine). Refusals are dberr errors of kind
// InvalidArgument.
[[nodiscard]] platform::Error ValidateConditions(const Conditions& conds);

// Whether cond holds for the field's current value (nullptr when the field is absent or the
// record does not exist). Values that cannot be compared satisfy only not-equal.
// REQUIRES: cond passed ValidateConditions.
bool Holds(const v1::Condition& cond, const v1::Value* current);

// "coins >= 100", "coins exists", "name == \"ab\"" (strings are not escaped).
std::string DescribeCondition(const v1::Condition& cond);

}  // namespace korvane::record
