// The JSON form of values.
//
// Encode turns a value into a JSON-ready tree for responses; Decode turns a request's parsed
// JSON (numbers kept as their text, see json.h) into a value, guided by the field's declared
// type. Pure functions; safe to call from any thread.
#pragma once

#include <google/protobuf/map.h>

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "internal/jsonvalue/json.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::jsonvalue {

inline constexpr int kMaxDepth = 32;

// The JSON-ready tree of one value; null for nullptr or a value without a kind. Timestamps are
// UTC texts with exactly three millisecond digits, uuids FormatUUID texts, bytes and item data
// standard padded base64. Items also show "id", "count" and "components" when their data reads
// as NBT. A location's yaw and pitch are given as the doubles nearest to their shortest
// single-precision texts, so that a shortest-double writer prints those texts.
boost::json::value Encode(const v1::Value* value);
inline boost::json::value Encode(const v1::Value& value) { return Encode(&value); }

// An object with one member per field, each by Encode.
boost::json::value EncodeFields(const google::protobuf::Map<std::string, v1::Value>& fields);

// A new value from tree for a field of declared type type (FIELD_TYPE_UNSPECIFIED when the
// schema does not declare it). Refusals are dberr errors of kind InvalidArgument and reason
// "INVALID_VALUE"; callers put "field %q: " in front of the message.
platform::Result<v1::Value> Decode(const Json& tree, v1::FieldType type);

// 16 bytes as lower-case 8-4-4-4-12 hexadecimal; any other length as plain lower-case hex.
std::string FormatUUID(std::string_view bytes);

// 32 hexadecimal digits (either case) once every "-" is removed, from a text of 32 or 36 bytes;
// the dashes may stand anywhere. A plain error "%q is not a UUID" otherwise.
platform::Result<std::string> ParseUUID(std::string_view text);

}  // namespace korvane::jsonvalue
