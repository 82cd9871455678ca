// Text names of protocol enum values, as the server's messages and catalogs
// show them: the declared name, or the number's decimal digits when the
// number is not declared (open enums carry such numbers through unchanged).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace korvane::v1 {

inline std::string EnumName(const google::protobuf::EnumDescriptor* desc, int number) {
  if (const auto* value = desc->FindValueByNumber(number); value != nullptr) return value->name();
  return std::to_string(number);
}

template <typename E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace korvane::v1
