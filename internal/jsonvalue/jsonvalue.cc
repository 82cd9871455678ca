/*
 * Converts field values between their protobuf form and JSON. Encode picks the JSON form from the
 * kind that is set and calls itself for lists and maps. Decode goes the other way, led by the
 * declared field type: decode checks depth and null, then hands over to a reader for that type, or
 * to infer when no type is given. Elements of lists and maps have no declared type, so they are
 * inferred. Errors start at the innermost value, and the levels around it put their path in front
 * on the way out.
 */
#include "internal/jsonvalue/jsonvalue.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "internal/dberr/dberr.h"
#include "internal/nbt/nbt.h"
#include "platform/text/text.h"

namespace korvane::jsonvalue {
namespace {

namespace bj = boost::json;
using dberr::Kind;
using platform::Unexpected;
using platform::text::Quote;

template <class T>
using Result = platform::Result<T>;

// ---- Encoding ----

bj::value Str(std::string_view s) { return bj::string(s); }

// The double nearest to f's shortest text: a shortest-double writer then prints that text.
double FloatForJSON(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  // Ample room: the shortest text of a float has at most nine significant digits, plus sign, point
  // and exponent.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// data and data_version carry the whole item and are all that item() reads back. The other members
// are a readable extract from the NBT, left out when the data cannot be decoded or its root is not
// an object.
bj::object EncodeItem(const v1::MinecraftItem& item) {
  bj::object out;
  out["data_version"] = static_cast<int64_t>(item.data_version());
  out["data"] = Str(platform::text::Base64Encode(item.data()));
  auto root = nbt::Decode(item.data());
  if (!root || !root->is_object()) return out;
  const bj::object& nbt = root->as_object();
  if (auto* id = nbt.if_contains("id"); id != nullptr && id->is_string()) out["id"] = *id;
  // The lower-case count wins over Count, as components does over tag below; the output uses one
  // name for either. Without any count the item counts as one.
  if (auto* c = nbt.if_contains("count")) {
    out["count"] = *c;
  } else if (auto* c2 = nbt.if_contains("Count")) {
    out["count"] = *c2;
  } else {
    out["count"] = int64_t{1};
  }
  if (auto* c = nbt.if_contains("components")) {
    out["components"] = *c;
  } else if (auto* t = nbt.if_contains("tag")) {
    out["components"] = *t;
  }
  return out;
}

// ---- Decoding ----

platform::Error invalid(std::string msg) {
  return dberr::ToError(dberr::Error(Kind::InvalidArgument, "INVALID_VALUE", std::move(msg)));
}

// path, a colon and a blank in front of a client error's message; other errors pass unchanged.
platform::Error prefix(std::string_view path, const platform::Error& err) {
  auto e = dberr::As(err);
  if (e == nullptr) return err;
  return dberr::ToError(dberr::Error(e->kind, e->reason, std::string(path) + ": " + e->msg,
                                     e->retry_after, e->write));
}

std::string_view formName(const Json& t) {
  switch (t.type()) {
    case Json::Type::kNull:
      return "null";
    case Json::Type::kNumber:
      return "a number";
    case Json::Type::kString:
      return "a string";
    case Json::Type::kBool:
      return "a boolean";
    case Json::Type::kArray:
      return "an array";
    case Json::Type::kObject:
      return "an object";
  }
  // Reached for a value outside the enum alone; the switch returns for every named form.
  return "null";
}

platform::Error want(std::string_view what, const Json& t) {
  return invalid("expected " + std::string(what) + ", got " + std::string(formName(t)));
}

// The whole text must be consumed: "1.0" and "1e3" stop at the point and the "e" and give nullopt,
// as does a number beyond 64 bits. This is what separates integers from doubles in infer.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a JSON number's text as a double; nullopt when it overflows. Underflow gives a zero of
// the number's sign.
std::optional<double> parseDouble(std::string_view s) {
  double v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  // Text that is no number, or has something after it, also gives nullopt; the steps below handle
  // the range error alone.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the decimal exponent of the first non-zero digit tells overflow from
  // underflow (the text is a valid JSON number, so no digits means zero, which is in range).
  size_t i = 0;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  // Positions count digits and skip the point. point is the number of digits before the decimal
  // point, and first is the position of the first non-zero digit.
  int64_t point = 0, first = -1, pos = 0;
  bool seen_point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      point = pos;
      continue;
    }
    if (first < 0 && s[i] != '0') first = pos;
    ++pos;
  }
  if (!seen_point) point = pos;
  int64_t exp = 0;
  if (i < s.size()) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    // The cap keeps a very long exponent from overflowing int64_t, and a capped one is still far
    // outside the range of a double.
    for (; i < s.size(); ++i) exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), 1'000'000'000);
    if (eneg) exp = -exp;
  }
  // The expression is the power of ten of the first non-zero digit. For 12e400 it is 2 - 0 - 1 +
  // 400 = 401, an overflow. For 0.05e-400 it is 1 - 2 - 1 - 400 = -402, which becomes zero.
  if (first >= 0 && point - first - 1 + exp >= 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// Both bounds are included. A fraction, an exponent form and a value out of range share one
// message, which repeats the number as it was written.
Result<int64_t> integer(const Json& t, int64_t low, int64_t high, std::string_view what) {
  if (t.type() != Json::Type::kNumber) return Unexpected(want(what, t));
  auto v = parseInt64(t.text());
  if (!v || *v < low || *v > high) {
    return Unexpected(invalid(
        platform::errors::Format("%s is not %.*s (a whole number from %lld to %lld)",
                                 t.text().c_str(), static_cast<int>(what.size()), what.data(),
                                 static_cast<long long>(low), static_cast<long long>(high))));
  }
  return *v;
}

Result<double> number(const Json& t) {
  if (t.type() != Json::Type::kNumber) return Unexpected(want("a number", t));
  auto v = parseDouble(t.text());
  // from_chars also accepts words such as "inf", which a Json built by hand could hold; isfinite
  // refuses them.
  if (!v || !std::isfinite(*v)) return Unexpected(invalid(t.text() + " is not a finite number"));
  return *v;
}

// Takes a whole number of milliseconds over the full 64-bit range, or a time string, which is the
// form Encode writes. For other forms the error asks for the string.
Result<int64_t> timestamp(const Json& t) {
  if (t.type() == Json::Type::kNumber) {
    return integer(t, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                   "a timestamp in milliseconds");
  }
  if (t.type() == Json::Type::kString) {
    auto ms = platform::text::ParseRFC3339(t.text());
    if (!ms) {
      return Unexpected(
          invalid(Quote(t.text()) + " is not an ISO 8601 time such as 2026-01-31T18:00:00Z"));
    }
    return *ms;
  }
  return Unexpected(want("an ISO 8601 time string", t));
}

// The decoding error does not name the field; callers that read a member add its name with prefix.
// what appears in the message for a wrong form.
Result<std::string> base64Field(const Json& t, std::string_view what) {
  if (t.type() != Json::Type::kString) return Unexpected(want(what, t));
  std::string clean;
  clean.reserve(t.text().size());
  for (char c : t.text()) {
    if (c != '\r' && c != '\n') clean.push_back(c);  // line breaks inside are ignored
  }
  auto out = platform::text::Base64Decode(clean);
  if (!out) return Unexpected(invalid("invalid base64"));
  return std::move(*out);
}

// A missing member and an explicit null look the same to callers: optional members are skipped,
// required ones fail with "got null". The result refers into obj or to the static null, so obj
// must outlive it.
const Json& member(const Json& obj, std::string_view name) {
  static const Json null;
  const Json* m = obj.Find(name);
  return m != nullptr ? *m : null;
}

Result<v1::MinecraftItem> item(const Json& t) {
  if (t.type() != Json::Type::kObject) {
    return Unexpected(want("an item object {\"data\": ..., \"data_version\": ...}", t));
  }
  v1::MinecraftItem out;
  auto data = base64Field(member(t, "data"), "item data (base64)");
  if (!data) return Unexpected(prefix("data", data.error()));
  // The upper bound is the largest int32_t, so the cast below loses nothing. Zero is allowed, but
  // a missing version is an error.
  auto version = integer(member(t, "data_version"), 0, 2147483647, "a data version");
  if (!version) return Unexpected(prefix("data_version", version.error()));
  out.set_data(std::move(*data));
  out.set_data_version(static_cast<int32_t>(*version));
  return out;
}

// A double rounded to single precision; beyond the float range it becomes an infinity, which
// the value rules then refuse.
float toFloat(double d) {
  constexpr double kRoundsToInf = 0x1.ffffffp127;  // FLT_MAX plus half its last step
  // A magnitude exactly at the limit lies halfway between FLT_MAX and the next power of two, and
  // rounding to even takes it up, hence >= and not >.
  if (std::fabs(d) >= kRoundsToInf) {
    return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

Result<v1::Location> location(const Json& t) {
  if (t.type() != Json::Type::kObject) {
    return Unexpected(want("a location object {\"world\", \"x\", \"y\", \"z\"}", t));
  }
  const Json& world = member(t, "world");
  if (world.type() != Json::Type::kString) {
    return Unexpected(invalid("location world must be a string"));
  }
  v1::Location out;
  out.set_world(world.text());
  using DoubleSetter = void (v1::Location::*)(double);
  using FloatSetter = void (v1::Location::*)(float);
  // Pairs names with setters so that the error path and the field cannot drift apart. All three
  // coordinates are required: without x the error is "x: expected a number, got null".
  const std::pair<const char*, DoubleSetter> coords[] = {
      {"x", &v1::Location::set_x}, {"y", &v1::Location::set_y}, {"z", &v1::Location::set_z}};
  for (const auto& [name, set] : coords) {
    auto v = number(member(t, name));
    if (!v) return Unexpected(prefix(name, v.error()));
    (out.*set)(*v);
  }
  const std::pair<const char*, FloatSetter> angles[] = {{"yaw", &v1::Location::set_yaw},
                                                        {"pitch", &v1::Location::set_pitch}};
  for (const auto& [name, set] : angles) {
    const Json& m = member(t, name);
    // The angles are optional; a missing or null one leaves the field at its protobuf default, 0.
    if (m.is_null()) continue;
    auto v = number(m);
    if (!v) return Unexpected(prefix(name, v.error()));
    (out.*set)(toFloat(*v));
  }
  return out;
}

// Base-10 32-bit integer text with an optional leading sign.
std::optional<int32_t> parseSlot(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. A second sign is
  // refused, since "+-5" would otherwise read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  int32_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole name must be a number: "5a", "" and a value beyond 32 bits all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<v1::Inventory> inventory(const Json& t) {
  if (t.type() != Json::Type::kObject) {
    return Unexpected(want("an inventory object {\"size\", \"slots\"}", t));
  }
  v1::Inventory out;
  // size is required, unlike slots, where a missing or null member gives an inventory without
  // items.
  auto size = integer(member(t, "size"), 0, 2147483647, "an inventory size");
  if (!size) return Unexpected(prefix("size", size.error()));
  out.set_size(static_cast<int32_t>(*size));
  const Json& slots = member(t, "slots");
  if (slots.is_null()) return out;
  if (slots.type() != Json::Type::kObject) {
    return Unexpected(invalid("inventory slots must be an object of slot number to item"));
  }
  // Names such as "+5" and "5" give the same slot. The sorted order makes the outcome fixed: "+5"
  // comes first and is overwritten by "5".
  for (const auto& [name, value] : slots.object()) {  // byte-wise sorted
    auto slot = parseSlot(name);
    if (!slot) return Unexpected(invalid("inventory slot " + Quote(name) + " is not a number"));
    auto it = item(value);
    if (!it) return Unexpected(prefix("slot " + name, it.error()));
    (*out.mutable_slots())[*slot] = std::move(*it);
  }
  return out;
}

// Declared early because the calls form a loop: decode reaches list and mapValue, directly or
// through infer, and both call decode for their elements.
Result<v1::Value> decode(const Json& t, v1::FieldType type, int depth);

Result<v1::Value> list(const Json& t, int depth) {
  v1::Value out;
  auto* l = out.mutable_list_value();
  for (size_t i = 0; i < t.array().size(); ++i) {
    // Adding one to the depth here and in mapValue is what makes the limit in decode work. A null
    // element fails the whole list, with its index in front of the message.
    auto v = decode(t.array()[i], v1::FIELD_TYPE_UNSPECIFIED, depth + 1);
    if (!v) return Unexpected(prefix("[" + std::to_string(i) + "]", v.error()));
    *l->add_values() = std::move(*v);
  }
  return out;
}

Result<v1::Value> mapValue(const Json& t, int depth) {
  v1::Value out;
  auto* entries = out.mutable_map_value()->mutable_entries();
  for (const auto& [name, value] : t.object()) {  // byte-wise sorted
    auto v = decode(value, v1::FIELD_TYPE_UNSPECIFIED, depth + 1);
    // The name is quoted, so odd characters in it stay recognisable, and nested levels read like
    // "a": [2]: and then the message.
    if (!v) return Unexpected(prefix(Quote(name), v.error()));
    (*entries)[name] = std::move(*v);
  }
  return out;
}

// Picks the value kind from the JSON form alone. Times, UUIDs and base64 data therefore stay plain
// strings, and an object with the members of an item becomes a map.
Result<v1::Value> infer(const Json& t, int depth) {
  v1::Value out;
  switch (t.type()) {
    case Json::Type::kNumber:
      // 1 becomes a long and 1.0 a double. An integer beyond 64 bits, such as 9223372036854775808,
      // falls through to a double as well, and 1e400 is refused by number.
      if (auto i = parseInt64(t.text())) {
        out.set_long_value(*i);
      } else {
        auto d = number(t);
        if (!d) return Unexpected(d.error());
        out.set_double_value(*d);
      }
      return out;
    case Json::Type::kString:
      out.set_string_value(t.text());
      return out;
    case Json::Type::kBool:
      out.set_bool_value(t.boolean());
      return out;
    case Json::Type::kArray:
      return list(t, depth);
    case Json::Type::kObject:
      return mapValue(t, depth);
    case Json::Type::kNull:
      break;
  }
  return Unexpected(invalid("null is not a value; use unset to remove a field"));
}

Result<v1::Value> decode(const Json& t, v1::FieldType type, int depth) {
  // Tested before anything else, so the recursion stays bounded for every form. Parse accepts far
  // deeper nesting and relies on this limit.
  if (depth > kMaxDepth) {
    return Unexpected(invalid("values may be nested at most 32 levels deep"));
  }
  // Holds for every type, so the readers below meet null only in members of objects.
  if (t.is_null()) return Unexpected(invalid("null is not a value; use unset to remove a field"));
  v1::Value out;
  switch (type) {
    case v1::FIELD_TYPE_UNSPECIFIED:
      return infer(t, depth);
    case v1::FIELD_TYPE_INT: {
      // The bounds are those of int32_t, which makes the narrowing cast exact.
      auto v = integer(t, -2147483648LL, 2147483647LL, "an int");
      if (!v) return Unexpected(v.error());
      out.set_int_value(static_cast<int32_t>(*v));
      return out;
    }
    case v1::FIELD_TYPE_LONG: {
      auto v = integer(t, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       "a long");
      if (!v) return Unexpected(v.error());
      out.set_long_value(*v);
      return out;
    }
    case v1::FIELD_TYPE_DOUBLE: {
      auto v = number(t);
      if (!v) return Unexpected(v.error());
      out.set_double_value(*v);
      return out;
    }
    case v1::FIELD_TYPE_BOOL:
      if (t.type() != Json::Type::kBool) return Unexpected(want("true or false", t));
      out.set_bool_value(t.boolean());
      return out;
    case v1::FIELD_TYPE_STRING:
      if (t.type() != Json::Type::kString) return Unexpected(want("a string", t));
      out.set_string_value(t.text());
      return out;
    case v1::FIELD_TYPE_UUID: {
      if (t.type() != Json::Type::kString) return Unexpected(want("a UUID string", t));
      auto u = ParseUUID(t.text());
      // ParseUUID returns a plain error; wrapping its message makes it a client error, to which
      // prefix can add the path.
      if (!u) return Unexpected(invalid(u.error().Message()));
      out.set_uuid_value(std::move(*u));
      return out;
    }
    case v1::FIELD_TYPE_TIMESTAMP: {
      auto v = timestamp(t);
      if (!v) return Unexpected(v.error());
      out.set_timestamp_value(*v);
      return out;
    }
    case v1::FIELD_TYPE_LIST:
      if (t.type() != Json::Type::kArray) return Unexpected(want("an array", t));
      // The declared type fixes the outer form alone; the elements are inferred one by one.
      return list(t, depth);
    case v1::FIELD_TYPE_MAP:
      if (t.type() != Json::Type::kObject) return Unexpected(want("an object", t));
      return mapValue(t, depth);
    case v1::FIELD_TYPE_ITEM: {
      auto v = item(t);
      if (!v) return Unexpected(v.error());
      *out.mutable_item_value() = std::move(*v);
      return out;
    }
    case v1::FIELD_TYPE_LOCATION: {
      auto v = location(t);
      if (!v) return Unexpected(v.error());
      *out.mutable_location_value() = std::move(*v);
      return out;
    }
    case v1::FIELD_TYPE_INVENTORY: {
      auto v = inventory(t);
      if (!v) return Unexpected(v.error());
      *out.mutable_inventory_value() = std::move(*v);
      return out;
    }
    case v1::FIELD_TYPE_BYTES: {
      auto v = base64Field(t, "base64 data");
      if (!v) return Unexpected(v.error());
      out.set_bytes_value(std::move(*v));
      return out;
    }
    default: {
      // A protobuf enum can hold a number without a name, for which the number itself is printed.
      std::string name = v1::FieldType_IsValid(type) ? v1::FieldType_Name(type)
                                                     : std::to_string(static_cast<int>(type));
      return Unexpected(invalid("unsupported field type " + name));
    }
  }
}

// Returns -1 for any character that is not a hexadecimal digit; both cases are accepted.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A null pointer and a value with no kind set both become JSON null.
bj::value Encode(const v1::Value* value) {
  if (value == nullptr) return nullptr;
  switch (value->kind_case()) {
    case v1::Value::kIntValue:
      return static_cast<int64_t>(value->int_value());
    case v1::Value::kLongValue:
      return value->long_value();
    case v1::Value::kDoubleValue:
      return value->double_value();
    case v1::Value::kBoolValue:
      return value->bool_value();
    case v1::Value::kStringValue:
      return Str(value->string_value());
    case v1::Value::kUuidValue:
      return Str(FormatUUID(value->uuid_value()));
    case v1::Value::kTimestampValue:
      // Written as text, not as a number, so that a timestamp and a long look different in the
      // output.
      return Str(platform::text::FormatRFC3339Millis(value->timestamp_value()));
    case v1::Value::kListValue: {
      bj::array out;
      out.reserve(value->list_value().values_size());
      for (const v1::Value& v : value->list_value().values()) out.push_back(Encode(v));
      return out;
    }
    case v1::Value::kMapValue: {
      bj::object out;
      // A protobuf Map has no fixed order and a Boost.JSON object keeps the order of insertion, so
      // the member order may differ between runs.
      for (const auto& [k, v] : value->map_value().entries()) out[k] = Encode(v);
      return out;
    }
    case v1::Value::kItemValue:
      return EncodeItem(value->item_value());
    case v1::Value::kLocationValue: {
      const v1::Location& l = value->location_value();
      bj::object out;
      out["world"] = Str(l.world());
      out["x"] = l.x();
      out["y"] = l.y();
      out["z"] = l.z();
      // x, y and z are doubles already; the angles are floats and would show extra digits without
      // this step.
      out["yaw"] = FloatForJSON(l.yaw());
      out["pitch"] = FloatForJSON(l.pitch());
      return out;
    }
    case v1::Value::kInventoryValue: {
      const v1::Inventory& inv = value->inventory_value();
      bj::object slots;
      // JSON member names are strings, so the slot number is written in decimal, which parseSlot
      // reads back.
      for (const auto& [slot, it] : inv.slots()) slots[std::to_string(slot)] = EncodeItem(it);
      bj::object out;
      out["size"] = static_cast<int64_t>(inv.size());
      out["slots"] = std::move(slots);
      return out;
    }
    case v1::Value::kBytesValue:
      return Str(platform::text::Base64Encode(value->bytes_value()));
    default:
      return nullptr;
  }
}

bj::value EncodeFields(const google::protobuf::Map<std::string, v1::Value>& fields) {
  bj::object out;
  for (const auto& [k, v] : fields) out[k] = Encode(v);
  return out;
}

// The outermost value has depth 0, and each list or map around a value adds one.
platform::Result<v1::Value> Decode(const Json& tree, v1::FieldType type) {
  return decode(tree, type, 0);
}

// Sixteen bytes give 32 digits, cut at 8, 12, 16 and 20 into the usual 8-4-4-4-12 groups. Bytes of
// another length come out as plain digits, so a value of the wrong size can still be shown.
std::string FormatUUID(std::string_view bytes) {
  std::string hex = platform::text::Hex(bytes);
  if (bytes.size() != 16) return hex;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

platform::Result<std::string> ParseUUID(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  std::string out;
  // Together the sizes allow 32 digits without hyphens or 32 digits with exactly four. Where the
  // hyphens stand is not looked at.
  if ((text.size() == 32 || text.size() == 36) && digits.size() == 32) {
    for (size_t i = 0; i < 32; i += 2) {
      int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
      // Stopping early leaves out shorter than 16 bytes, so a bad digit and a wrong length end in
      // the same error below.
      if (hi < 0 || lo < 0) break;
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
  }
  if (out.size() != 16) {
    return Unexpected(platform::errors::New(Quote(text) + " is not a UUID"));
  }
  return out;
}

}  // namespace korvane::jsonvalue
