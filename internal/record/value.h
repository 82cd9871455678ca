// The rules every name, record key and value passes before the server accepts it.
//
// All checks are pure functions: each returns success or a dberr error of kind
// InvalidArgument, and none changes its input. Safe to call from any thread.
#pragma once

#include <string_view>

#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::record {

inline constexpr int kMaxNameLen = 64;
inline constexpr int kMaxIDLen = 512;
inline constexpr int kPlayerKeyLen = 16;
inline constexpr int kMaxNesting = 16;
inline constexpr int kMaxInventorySize = 1024;

// A namespace, collection or channel name; kind ("namespace", "collection", "channel") goes
// into the message. Reason "INVALID_NAME".
[[nodiscard]] platform::Error ValidateName(std::string_view kind, std::string_view name);
// A field name: like ValidateName but upper-case letters are allowed. Reason "INVALID_NAME".
[[nodiscard]] platform::Error ValidateField(std::string_view name);
// A record id of a global collection: 1-512 bytes of valid UTF-8. Reason "INVALID_KEY".
[[nodiscard]] platform::Error ValidateID(std::string_view id);
// A player key: exactly 16 bytes. Reason "INVALID_KEY".
[[nodiscard]] platform::Error ValidatePlayer(std::string_view key);
// A whole value, nested lists and maps included. Reason "INVALID_VALUE". nullptr is a missing
// value.
[[nodiscard]] platform::Error ValidateValue(const v1::Value* value);
[[nodiscard]] inline platform::Error ValidateValue(const v1::Value& value) {
  return ValidateValue(&value);
}

// Whether value has a kind and its kind number equals type's number.
bool MatchesType(const v1::Value* value, v1::FieldType type);
// Whether fields of this type may be indexed: int, long, double and timestamp.
bool Sortable(v1::FieldType type);
// "int", "long", ... "bytes"; "unknown" for nullptr or a value without a kind.
std::string_view TypeName(const v1::Value* value);
inline std::string_view TypeName(const v1::Value& value) { return TypeName(&value); }

}  // namespace korvane::record
