// Operations on a record's fields: checking a list of them and applying it in memory.
//
// Pure functions without state; safe to call from any thread on distinct maps.
#pragma once

#include <google/protobuf/map.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::record {

inline constexpr int kMaxOperations = 1000;

using Operations = google::protobuf::RepeatedPtrField<v1::Operation>;
using FieldMap = google::protobuf::Map<std::string, v1::Value>;

// Checks 1 to 1000 operations, each with a valid field name and a valid value or delta.
// Refusals are dberr errors of kind InvalidArgument.
[[nodiscard]] platform::Error ValidateOperations(const Operations& ops);

// Applies ops in order to fields and returns the names of the fields they name, once each, in
// the order of their first operation. On a failing increment the error comes back and the
// operations before it stay applied: callers apply to a copy and drop it on error.
// REQUIRES: ops passed ValidateOperations.
[[nodiscard]] platform::Result<std::vector<std::string>> Apply(FieldMap* fields,
                                                               const Operations& ops);

}  // namespace korvane::record
