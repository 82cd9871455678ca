/*
 * Implements the rules for names, record keys and values, plus small lookups on a value's type.
 * The name checks share one character scan and differ in whether upper case is allowed. Values are
 * checked by a recursive walk that carries its depth and stops at the first problem it meets.
 * Failures become dberr errors whose reason and text callers and tests compare, so both are part
 * of the contract.
 */
#include "internal/record/value.h"

#include <cmath>
#include <limits>

#include "internal/dberr/dberr.h"
#include "platform/text/text.h"

namespace korvane::record {
namespace {

using dberr::Kind;
using platform::text::Quote;

// Plain ASCII ranges, unlike std::islower and its relatives, do not depend on the locale and
// accept no byte of a multi-byte UTF-8 character.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool validName(std::string_view name, bool upper) {
  if (name.empty() || name.size() > kMaxNameLen) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = Lower(c) || (upper && Upper(c));
    // The first character must be a letter; later ones may also be digits or underscores. So "a_1"
    // passes while "_a" and "1a" fail at index 0.
    if (i == 0 ? !letter : !(letter || Digit(c) || c == '_')) return false;
  }
  return true;
}

platform::Error invalidValue(const char* msg) {
  // The text is passed as an argument to "%s", so a percent sign in it would not be read as a
  // format.
  return dberr::New(Kind::InvalidArgument, "INVALID_VALUE", "%s", msg);
}

platform::Error finite(double d) {
  // NaN needs its own test because every ordered comparison with it is false. The second test
  // catches both infinities, while the largest finite double still passes.
  if (std::isnan(d) || std::fabs(d) > std::numeric_limits<double>::max()) {
    return invalidValue("NaN and infinite numbers are not allowed");
  }
  return {};
}

platform::Error validateItem(const v1::MinecraftItem& item) {
  if (item.data_version() < 0) return invalidValue("item data version must not be negative");
  return {};
}

// Checks one value and recurses into lists and maps, adding one to depth at each level. The top
// value has depth 0.
platform::Error validateValue(const v1::Value* v, int depth) {
  // Checked before anything else, so the recursion is bounded and even a plain int is refused at
  // depth 17. Sixteen nested lists may hold an int at depth 16; a seventeenth list may exist only
  // if it is empty.
  if (depth > kMaxNesting) {
    return dberr::New(Kind::InvalidArgument, "INVALID_VALUE",
                      "lists and maps may be nested at most %d levels deep", kMaxNesting);
  }
  if (v == nullptr || v->kind_case() == v1::Value::KIND_NOT_SET) {
    return invalidValue("value has no type");
  }
  // The generated code always holds a message behind a set oneof case, so the "missing list,
  // map, item, location or inventory" cases cannot arise here.
  switch (v->kind_case()) {
    case v1::Value::kUuidValue:
      if (v->uuid_value().size() != 16) {
        return dberr::New(Kind::InvalidArgument, "INVALID_VALUE", "uuid must be 16 bytes, got %d",
                          static_cast<int>(v->uuid_value().size()));
      }
      return {};
    case v1::Value::kDoubleValue:
      return finite(v->double_value());
    case v1::Value::kLocationValue: {
      const v1::Location& l = v->location_value();
      // Yaw and pitch are cast because the braced list needs a single element type. Widening to
      // double keeps NaN and infinity, so one check serves all five numbers.
      for (double d :
           {l.x(), l.y(), l.z(), static_cast<double>(l.yaw()), static_cast<double>(l.pitch())}) {
        if (platform::Error err = finite(d); err) return err;
      }
      return {};
    }
    case v1::Value::kItemValue:
      return validateItem(v->item_value());
    case v1::Value::kInventoryValue: {
      const v1::Inventory& inv = v->inventory_value();
      // The size is checked first because the slot check below relies on it as the upper bound.
      if (inv.size() < 0 || inv.size() > kMaxInventorySize) {
        return dberr::New(Kind::InvalidArgument, "INVALID_VALUE",
                          "inventory size must be 0-%d, got %d", kMaxInventorySize, inv.size());
      }
      for (const auto& [slot, item] : inv.slots()) {
        // Slots count from 0, so size 3 allows 0 to 2 and size 0 allows none. Map order is not
        // fixed, so with several bad slots any of them may be the one reported.
        if (slot < 0 || slot >= inv.size()) {
          return dberr::New(Kind::InvalidArgument, "INVALID_VALUE",
                            "inventory slot %d is outside the inventory (size %d)", slot,
                            inv.size());
        }
        if (platform::Error err = validateItem(item); err) return err;
      }
      return {};
    }
    case v1::Value::kListValue:
      for (const v1::Value& e : v->list_value().values()) {
        if (platform::Error err = validateValue(&e, depth + 1); err) return err;
      }
      return {};
    case v1::Value::kMapValue:
      for (const auto& [key, e] : v->map_value().entries()) {
        if (platform::Error err = validateValue(&e, depth + 1); err) return err;
      }
      return {};
    // Kinds without a rule of their own, such as int, bool and string, pass with any content.
    default:
      return {};
  }
}

}  // namespace

platform::Error ValidateName(std::string_view kind, std::string_view name) {
  if (validName(name, false)) return {};
  // kind is a string_view and may lack a terminating zero, so its length goes along through
  // "%.*s", which expects an int.
  return dberr::New(Kind::InvalidArgument, "INVALID_NAME",
                    "invalid %.*s name %s: use 1-64 lowercase letters, digits or underscores, "
                    "starting with a letter",
                    static_cast<int>(kind.size()), kind.data(), Quote(name).c_str());
}

platform::Error ValidateField(std::string_view name) {
  if (validName(name, true)) return {};
  return dberr::New(Kind::InvalidArgument, "INVALID_NAME",
                    "invalid field name %s: use 1-64 letters, digits or underscores, starting "
                    "with a letter",
                    Quote(name).c_str());
}

platform::Error ValidateID(std::string_view id) {
  // The length is counted in bytes, not characters, and is checked before the UTF-8 scan so that
  // oversized input is not scanned.
  if (!id.empty() && id.size() <= kMaxIDLen && platform::text::ValidUTF8(id)) return {};
  return dberr::New(Kind::InvalidArgument, "INVALID_KEY",
                    "record id must be 1-%d bytes of valid UTF-8", kMaxIDLen);
}

platform::Error ValidatePlayer(std::string_view key) {
  // Only the length counts; sixteen zero bytes are accepted.
  if (key.size() == kPlayerKeyLen) return {};
  return dberr::New(Kind::InvalidArgument, "INVALID_KEY",
                    "player key must be a 16-byte UUID, got %d bytes",
                    static_cast<int>(key.size()));
}

platform::Error ValidateValue(const v1::Value* value) { return validateValue(value, 0); }

bool MatchesType(const v1::Value* value, v1::FieldType type) {
  if (value == nullptr || value->kind_case() == v1::Value::KIND_NOT_SET) return false;
  // Relies on the field numbers of the Value oneof being the same as the FieldType numbers.
  // Renumbering either one alone would break the match without a compile error.
  return type != v1::FIELD_TYPE_UNSPECIFIED && static_cast<int>(value->kind_case()) == type;
}

bool Sortable(v1::FieldType type) {
  return type == v1::FIELD_TYPE_INT || type == v1::FIELD_TYPE_LONG ||
         type == v1::FIELD_TYPE_DOUBLE || type == v1::FIELD_TYPE_TIMESTAMP;
}

// The names are string literals, so the returned view stays valid after value is gone. They also
// appear in error messages, such as those for mismatched increments.
std::string_view TypeName(const v1::Value* value) {
  if (value == nullptr) return "unknown";
  switch (value->kind_case()) {
    case v1::Value::kIntValue:
      return "int";
    case v1::Value::kLongValue:
      return "long";
    case v1::Value::kDoubleValue:
      return "double";
    case v1::Value::kBoolValue:
      return "bool";
    case v1::Value::kStringValue:
      return "string";
    case v1::Value::kUuidValue:
      return "uuid";
    case v1::Value::kTimestampValue:
      return "timestamp";
    case v1::Value::kListValue:
      return "list";
    case v1::Value::kMapValue:
      return "map";
    case v1::Value::kItemValue:
      return "item";
    case v1::Value::kLocationValue:
      return "location";
    case v1::Value::kInventoryValue:
      return "inventory";
    case v1::Value::kBytesValue:
      return "bytes";
    default:
      return "unknown";
  }
}

}  // namespace korvane::record
