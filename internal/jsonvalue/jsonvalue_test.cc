/*
 * Fixes the exact results of both directions between JSON and values, including the wording of
 * refusals. Decoding takes table rows through Parse and then Decode, and flattens each outcome to
 * one string so that values and refusals share a single comparison. Encoding is compared as a tree
 * with parsed JSON, so member order and spacing do not matter. A round trip then joins the two
 * directions, and the UUID functions are also tested directly because their errors are plain ones.
 * The tests share helpers but no state, so they can run in any order.
 */
#include "internal/jsonvalue/jsonvalue.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::jsonvalue {
namespace {

namespace bj = boost::json;

// The decoded value's text form, or "REASON: message" of the refusal.
std::string Decoded(std::string_view json, v1::FieldType type) {
  // Parse keeps numbers as text, which is what lets Decode tell 1 from 1.0 and quote the number as
  // it was written.
  auto tree = Parse(json);
  // This prefix appears in no expected text of the table, so a row cannot pass by failing in the
  // parser instead of in Decode.
  if (!tree) return "parse failed: " + tree.error().Message();
  auto v = Decode(*tree, type);
  if (v) return v->ShortDebugString();
  auto e = dberr::As(v.error());
  if (e == nullptr) return "not a client error: " + v.error().Message();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a string.
  EXPECT_EQ(e->kind, dberr::Kind::InvalidArgument);
  return e->reason + ": " + e->msg;
}

// Gives an empty string when n is zero or less.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nested(2, "1") is [[1]], and with no arrays the inner text stands alone. The count must not be
// negative, since it becomes a string length.
std::string Nested(int arrays, std::string_view inner) {
  return std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']');
}

// Without a declared type the number's text decides: 7 becomes a long and 1.0 a double, while
// 9223372036854775808 is one above the largest long and becomes a double too. A declared int or
// long takes neither 1.0 nor 1e2. Refusals gather a prefix from each enclosing container, so a
// null at index 2 below "b" and "c\"" names all three steps. When both "z" and "a" are bad, the
// one reported is "a", the smaller key, although "z" is written first.
TEST(Decode, Table) {
  using v1::FieldType;
  const FieldType U = v1::FIELD_TYPE_UNSPECIFIED;
  // Depth counts from 0 at the outermost value, so depth 32 is still accepted. The 1 inside 33
  // arrays is at depth 33 and is refused.
  const std::string too_deep = "values may be nested at most 32 levels deep";
  const std::string item_obj = "an item object {\"data\": ..., \"data_version\": ...}";
  struct Case {
    std::string json;
    FieldType type;
    // Either the value's one-line debug text or the full refusal. Debug text leaves out plain
    // fields that hold their default, so an item with empty data shows only its data_version. In
    // the inventory row "1" and "+1" both mean slot 1, and the item under "1" is the one expected
    // to remain.
    std::string want;
  } cases[] = {
      // Numbers.
      {"2147483647", v1::FIELD_TYPE_INT, "int_value: 2147483647"},
      {"-2147483648", v1::FIELD_TYPE_INT, "int_value: -2147483648"},
      {"2147483648", v1::FIELD_TYPE_INT,
       "INVALID_VALUE: 2147483648 is not an int (a whole number from -2147483648 to 2147483647)"},
      {"1.0", v1::FIELD_TYPE_INT,
       "INVALID_VALUE: 1.0 is not an int (a whole number from -2147483648 to 2147483647)"},
      {"1e2", v1::FIELD_TYPE_LONG,
       "INVALID_VALUE: 1e2 is not a long (a whole number from -9223372036854775808 to "
       "9223372036854775807)"},
      {"-9223372036854775808", v1::FIELD_TYPE_LONG, "long_value: -9223372036854775808"},
      {"9223372036854775808", v1::FIELD_TYPE_LONG,
       "INVALID_VALUE: 9223372036854775808 is not a long (a whole number from "
       "-9223372036854775808 to 9223372036854775807)"},
      {"\"5\"", v1::FIELD_TYPE_INT, "INVALID_VALUE: expected an int, got a string"},
      {"7", U, "long_value: 7"},
      {"-0", U, "long_value: 0"},
      {"1.0", U, "double_value: 1"},
      {"1e3", U, "double_value: 1000"},
      {"9223372036854775808", U, "double_value: 9.2233720368547758e+18"},
      {"1e400", U, "INVALID_VALUE: 1e400 is not a finite number"},
      {"-1e400", v1::FIELD_TYPE_DOUBLE, "INVALID_VALUE: -1e400 is not a finite number"},
      {"1e-400", v1::FIELD_TYPE_DOUBLE, "double_value: 0"},
      {"0.1e-330", v1::FIELD_TYPE_DOUBLE, "double_value: 0"},
      {"3", v1::FIELD_TYPE_DOUBLE, "double_value: 3"},
      {"true", v1::FIELD_TYPE_DOUBLE, "INVALID_VALUE: expected a number, got a boolean"},
      // Other scalars.
      {"true", v1::FIELD_TYPE_BOOL, "bool_value: true"},
      {"1", v1::FIELD_TYPE_BOOL, "INVALID_VALUE: expected true or false, got a number"},
      {"\"x\"", v1::FIELD_TYPE_STRING, "string_value: \"x\""},
      {"{}", v1::FIELD_TYPE_STRING, "INVALID_VALUE: expected a string, got an object"},
      {"true", U, "bool_value: true"},
      {"\"0123456789abcdef0123456789abcdef\"", U,
       "string_value: \"0123456789abcdef0123456789abcdef\""},
      {"null", v1::FIELD_TYPE_INT,
       "INVALID_VALUE: null is not a value; use unset to remove a field"},
      {"null", U, "INVALID_VALUE: null is not a value; use unset to remove a field"},
      {"[1, null]", U, "INVALID_VALUE: [1]: null is not a value; use unset to remove a field"},
      // UUIDs.
      {"\"00112233-4455-6677-8899-AABBCCDDEEFF\"", v1::FIELD_TYPE_UUID,
       "uuid_value: \"\\000\\021\\\"3DUfw\\210\\231\\252\\273\\314\\335\\356\\377\""},
      {"\"0011223344-5566-77-8899-AABBCCDDEEFF\"", v1::FIELD_TYPE_UUID,
       "uuid_value: \"\\000\\021\\\"3DUfw\\210\\231\\252\\273\\314\\335\\356\\377\""},
      {"\"00112233-44556677-8899AABBCCDDEEFF\"", v1::FIELD_TYPE_UUID,
       "INVALID_VALUE: \"00112233-44556677-8899AABBCCDDEEFF\" is not a UUID"},
      {"\"0011223344556677889aabbccddeefg0\"", v1::FIELD_TYPE_UUID,
       "INVALID_VALUE: \"0011223344556677889aabbccddeefg0\" is not a UUID"},
      {"5", v1::FIELD_TYPE_UUID, "INVALID_VALUE: expected a UUID string, got a number"},
      // Timestamps.
      {"\"2026-01-31T18:00:00.1239Z\"", v1::FIELD_TYPE_TIMESTAMP, "timestamp_value: 1769882400123"},
      {"\"2026-01-31T19:30:00+01:30\"", v1::FIELD_TYPE_TIMESTAMP, "timestamp_value: 1769882400000"},
      {"\"1969-12-31T23:59:59.9995Z\"", v1::FIELD_TYPE_TIMESTAMP, "timestamp_value: -1"},
      {"-5", v1::FIELD_TYPE_TIMESTAMP, "timestamp_value: -5"},
      {"1.5", v1::FIELD_TYPE_TIMESTAMP,
       "INVALID_VALUE: 1.5 is not a timestamp in milliseconds (a whole number from "
       "-9223372036854775808 to 9223372036854775807)"},
      {"\"2026-01-31\"", v1::FIELD_TYPE_TIMESTAMP,
       "INVALID_VALUE: \"2026-01-31\" is not an ISO 8601 time such as 2026-01-31T18:00:00Z"},
      {"[]", v1::FIELD_TYPE_TIMESTAMP,
       "INVALID_VALUE: expected an ISO 8601 time string, got an array"},
      // Lists and maps.
      {"[1, \"a\", [true]]", v1::FIELD_TYPE_LIST,
       "list_value { values { long_value: 1 } values { string_value: \"a\" } values { "
       "list_value { values { bool_value: true } } } }"},
      {"{}", v1::FIELD_TYPE_LIST, "INVALID_VALUE: expected an array, got an object"},
      {"[]", v1::FIELD_TYPE_MAP, "INVALID_VALUE: expected an object, got an array"},
      {"{\"b\": {\"c\\\"\": [1, \"x\", null]}, \"a\": 1}", U,
       "INVALID_VALUE: \"b\": \"c\\\"\": [2]: null is not a value; use unset to remove a field"},
      {"{\"z\": null, \"a\": 1e999}", v1::FIELD_TYPE_MAP,
       "INVALID_VALUE: \"a\": 1e999 is not a finite number"},
      // Bytes.
      {"\"aGVs\\nbG8=\"", v1::FIELD_TYPE_BYTES, "bytes_value: \"hello\""},
      {"\"aGVsbG8\"", v1::FIELD_TYPE_BYTES, "INVALID_VALUE: invalid base64"},
      {"\"aGVs bG8=\"", v1::FIELD_TYPE_BYTES, "INVALID_VALUE: invalid base64"},
      {"1", v1::FIELD_TYPE_BYTES, "INVALID_VALUE: expected base64 data, got a number"},
      // Items.
      {"{\"data\": \"CgAAAA==\", \"data_version\": 3700, \"id\": \"ignored\"}", v1::FIELD_TYPE_ITEM,
       "item_value { data: \"\\n\\000\\000\\000\" data_version: 3700 }"},
      {"{\"data_version\": 1}", v1::FIELD_TYPE_ITEM,
       "INVALID_VALUE: data: expected item data (base64), got null"},
      {"{\"data\": \"\"}", v1::FIELD_TYPE_ITEM,
       "INVALID_VALUE: data_version: expected a data version, got null"},
      {"{\"data\": \"\", \"data_version\": -1}", v1::FIELD_TYPE_ITEM,
       "INVALID_VALUE: data_version: -1 is not a data version (a whole number from 0 to "
       "2147483647)"},
      {"{\"data\": \"?\", \"data_version\": 1}", v1::FIELD_TYPE_ITEM,
       "INVALID_VALUE: data: invalid base64"},
      {"7", v1::FIELD_TYPE_ITEM, "INVALID_VALUE: expected " + item_obj + ", got a number"},
      // Locations.
      {"{\"world\": \"w\", \"x\": 1, \"y\": -2.5, \"z\": 3e2, \"yaw\": 0.1, \"pitch\": null}",
       v1::FIELD_TYPE_LOCATION, "location_value { world: \"w\" x: 1 y: -2.5 z: 300 yaw: 0.1 }"},
      {"{\"x\": 1, \"y\": 2, \"z\": 3}", v1::FIELD_TYPE_LOCATION,
       "INVALID_VALUE: location world must be a string"},
      {"{\"world\": \"w\", \"x\": \"1\", \"y\": 2, \"z\": 3}", v1::FIELD_TYPE_LOCATION,
       "INVALID_VALUE: x: expected a number, got a string"},
      {"{\"world\": \"w\", \"x\": 1, \"y\": 2}", v1::FIELD_TYPE_LOCATION,
       "INVALID_VALUE: z: expected a number, got null"},
      {"{\"world\": \"w\", \"x\": 1, \"y\": 2, \"z\": 3, \"pitch\": 1e400}",
       v1::FIELD_TYPE_LOCATION, "INVALID_VALUE: pitch: 1e400 is not a finite number"},
      {"{\"world\": \"w\", \"x\": 1, \"y\": 2, \"z\": 3, \"yaw\": 1e39}", v1::FIELD_TYPE_LOCATION,
       "location_value { world: \"w\" x: 1 y: 2 z: 3 yaw: inf }"},
      {"[]", v1::FIELD_TYPE_LOCATION,
       "INVALID_VALUE: expected a location object {\"world\", \"x\", \"y\", \"z\"}, got an "
       "array"},
      // Inventories.
      {"{\"size\": 9}", v1::FIELD_TYPE_INVENTORY, "inventory_value { size: 9 }"},
      {"{\"size\": 9, \"slots\": {\"1\": {\"data\": \"\", \"data_version\": 2}, \"+1\": "
       "{\"data\": \"\", \"data_version\": 3}, \"-4\": {\"data\": \"\", \"data_version\": 4}}}",
       v1::FIELD_TYPE_INVENTORY,
       "inventory_value { size: 9 slots { key: -4 value { data_version: 4 } } slots { key: 1 "
       "value { data_version: 2 } } }"},
      {"{\"size\": 9, \"slots\": {\"x\": {}}}", v1::FIELD_TYPE_INVENTORY,
       "INVALID_VALUE: inventory slot \"x\" is not a number"},
      {"{\"size\": 9, \"slots\": {\"2147483648\": {}}}", v1::FIELD_TYPE_INVENTORY,
       "INVALID_VALUE: inventory slot \"2147483648\" is not a number"},
      {"{\"size\": 9, \"slots\": {\"3\": {\"data\": 1, \"data_version\": 0}}}",
       v1::FIELD_TYPE_INVENTORY,
       "INVALID_VALUE: slot 3: data: expected item data (base64), got a number"},
      {"{\"size\": 9, \"slots\": []}", v1::FIELD_TYPE_INVENTORY,
       "INVALID_VALUE: inventory slots must be an object of slot number to item"},
      {"{\"slots\": {}}", v1::FIELD_TYPE_INVENTORY,
       "INVALID_VALUE: size: expected an inventory size, got null"},
      {"\"inv\"", v1::FIELD_TYPE_INVENTORY,
       "INVALID_VALUE: expected an inventory object {\"size\", \"slots\"}, got a string"},
      // Undeclared types.
      {"1", static_cast<FieldType>(14), "INVALID_VALUE: unsupported field type 14"},
      // Nesting: the outermost array is at depth 0.
      // Every enclosing list puts its index in front of the refusal.
      {Nested(33, "1"), U, "INVALID_VALUE: " + Repeat("[0]: ", 33) + too_deep},
      {Nested(33, ""), U,
       Nested(0, "") +
           [] {
             // Expected text of 33 empty nested arrays: 32 lists that each hold one value, then an
             // empty list at depth 32, the last depth allowed.
             std::string s;
             for (int i = 0; i < 32; ++i) s += "list_value { values { ";
             s += "list_value { }";
             for (int i = 0; i < 32; ++i) s += " } }";
             return s;
           }()},
      {Nested(5000, "1"), v1::FIELD_TYPE_LIST, "INVALID_VALUE: " + Repeat("[0]: ", 33) + too_deep},
      {"{\"a\": " + Nested(31, "{\"b\": 1}") + "}", U,
       "INVALID_VALUE: \"a\": " + Repeat("[0]: ", 31) + "\"b\": " + too_deep},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because one row is 5000 arrays deep and would flood the failure output.
    SCOPED_TRACE(c.json.substr(0, 80));
    EXPECT_EQ(Decoded(c.json, c.type), c.want);
  }
  // 20 levels decode here; the value rules refuse them later.
  EXPECT_EQ(Decoded(Nested(20, "1"), U).rfind("list_value", 0), 0u);
}

// Builds a string from byte values. Unlike a string built from a bare literal, it does not end at
// a zero byte, and the cast lets values from 128 up be listed as plain ints.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

v1::Value Item(std::string data, int version) {
  v1::Value v;
  v.mutable_item_value()->set_data(std::move(data));
  v.mutable_item_value()->set_data_version(version);
  return v;
}

// One value is reused for the scalars: each setter replaces the kind set before it, so the order
// matters only where v is copied into the list, by then holding the bytes "hello".
TEST(Encode, EveryKind) {
  // Boost.JSON does not treat an integer and a double as equal, so this also catches a number
  // encoded as the wrong kind.
  auto check = [](const v1::Value& v, std::string_view want) {
    bj::value got = Encode(v);
    EXPECT_EQ(got, bj::parse(want)) << "got " << bj::serialize(got) << " want " << want;
  };
  v1::Value v;
  // No setter has run yet, so the value has no kind.
  check(v, "null");
  EXPECT_TRUE(Encode(nullptr).is_null());
  v.set_int_value(-3);
  check(v, "-3");
  v.set_long_value(INT64_MIN);
  check(v, "-9223372036854775808");
  // as_int64 throws unless the tree holds a signed integer. The lowest long is also exact as a
  // double, so the number alone would not prove the kind.
  EXPECT_EQ(Encode(v).as_int64(), INT64_MIN);
  v.set_double_value(0.1);
  check(v, "0.1");
  v.set_bool_value(false);
  check(v, "false");
  v.set_string_value("h\xc3\xa9");
  check(v, "\"h\xc3\xa9\"");
  v.set_uuid_value(B({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                      0xdd, 0xee, 0xff}));
  check(v, "\"00112233-4455-6677-8899-aabbccddeeff\"");
  // Four bytes are not a UUID's sixteen, so plain hex without dashes is expected.
  v.set_uuid_value("\x01\x02\xab\xff");
  check(v, "\"0102abff\"");
  v.set_timestamp_value(1769882400123);
  check(v, "\"2026-01-31T18:00:00.123Z\"");
  // A whole second still prints its three zeros.
  v.set_timestamp_value(0);
  check(v, "\"1970-01-01T00:00:00.000Z\"");
  // Times before 1970 round down to the second: -1 ms is second -1 plus 999 ms. Division that
  // rounds toward zero would leave a negative millisecond part.
  v.set_timestamp_value(-1);
  check(v, "\"1969-12-31T23:59:59.999Z\"");
  v.set_bytes_value("hello");
  check(v, "\"aGVsbG8=\"");

  v1::Value list;
  list.mutable_list_value();
  check(list, "[]");
  *list.mutable_list_value()->add_values() = v;
  // An element without a kind has to stay in the array as null, or the elements after it would
  // move to other indexes.
  list.mutable_list_value()->add_values();
  check(list, "[\"aGVsbG8=\", null]");
  v1::Value map;
  map.mutable_map_value();
  check(map, "{}");
  (*map.mutable_map_value()->mutable_entries())["l"] = list;
  check(map, "{\"l\": [\"aGVsbG8=\", null]}");

  v1::Value loc;
  auto* l = loc.mutable_location_value();
  l->set_world("overworld");
  l->set_x(1.5);
  // The expected text says -64.0 because a bare -64 would parse as an integer and differ from the
  // double.
  l->set_y(-64);
  l->set_z(1e21);
  // Widened directly, 0.1f is about 0.1000000015 as a double. The expected 0.1 holds only if the
  // float goes through its shortest text first.
  l->set_yaw(0.1f);
  l->set_pitch(-90.5f);
  check(loc, R"({"world": "overworld", "x": 1.5, "y": -64.0, "z": 1e21, "yaw": 0.1,
                 "pitch": -90.5})");

  v1::Value inv;
  // An inventory without items still shows "slots", as an empty object.
  inv.mutable_inventory_value()->set_size(27);
  check(inv, R"({"size": 27, "slots": {}})");
  (*inv.mutable_inventory_value()->mutable_slots())[26] = Item("\x01", 5).item_value();
  // The slot number becomes a member name. The single byte 1 is no NBT, so the item gets no
  // further members.
  check(inv, R"({"size": 27, "slots": {"26": {"data_version": 5, "data": "AQ=="}}})");

  std::map<std::string, v1::Value> none;
  google::protobuf::Map<std::string, v1::Value> fields;
  EXPECT_EQ(EncodeFields(fields), bj::parse("{}"));
  fields["coins"].set_int_value(5);
  // Indexing creates the entry with a value that has no kind, which is expected as a null member
  // and not left out.
  fields["gone"];
  EXPECT_EQ(EncodeFields(fields), bj::parse(R"({"coins": 5, "gone": null})"));
}

// An NBT root compound of the given members (type, name, payload).
std::string Nbt(std::initializer_list<std::tuple<int, std::string, std::string>> members) {
  // The root is a compound, tag 10, with a two-byte name length of zero.
  std::string s = B({10, 0, 0});
  for (const auto& [type, name, payload] : members) {
    // Each member is its tag, a two-byte big-endian name length, the name and the payload. The
    // high length byte is fixed at 0, so names must stay below 256 bytes.
    s += B({type, 0, static_cast<int>(name.size())}) + name + payload;
  }
  // Tag 0 ends the compound.
  return s + B({0});
}
// A string payload has the same two-byte length in front, so the text must also stay below 256
// bytes: "minecraft:stone" gets 0 and 15.
std::string NbtStr(std::string_view s) {
  return B({0, static_cast<int>(s.size())}) + std::string(s);
}

TEST(Encode, ItemsShowTheirNbt) {
  // Holds both spellings at once to fix which wins: "count" 64 over "Count" 2, and "components"
  // over the empty "tag". The components payload is a byte member "a" of value 7 followed by the
  // end tag.
  std::string modern = Nbt({{8, "id", NbtStr("minecraft:stone")},
                            {3, "count", B({0, 0, 0, 64})},
                            {1, "Count", B({2})},
                            {10, "components", B({1, 0, 1, 'a', 7, 0})},
                            {10, "tag", B({0})}});
  // Here "Count" and "tag" are used because the newer names are absent, and the numeric id is left
  // out of the result.
  std::string legacy = Nbt({{3, "id", B({0, 0, 0, 1})}, {1, "Count", B({3})}, {10, "tag", B({0})}});
  // A compound without members still reads as NBT, so a count of 1 is expected where unreadable
  // data gets none.
  std::string bare = Nbt({});
  struct Case {
    const char* name;
    std::string data;
    std::string want_extra;  // members beside data_version and data
  } cases[] = {
      {"modern", modern, R"("id": "minecraft:stone", "count": 64, "components": {"a": 7})"},
      {"legacy, id not a string", legacy, R"("count": 3, "components": {})"},
      {"no count", bare, R"("count": 1)"},
      {"not nbt", "\x01\x02", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base64 data is expected in every case, readable as NBT or not. The comma is added only
    // with extra members, as a trailing one would make the expected JSON invalid.
    std::string want = "{\"data_version\": 12, \"data\": \"" +
                       platform::text::Base64Encode(c.data) + "\"" +
                       (c.want_extra.empty() ? "" : ", " + c.want_extra) + "}";
    EXPECT_EQ(Encode(Item(c.data, 12)), bj::parse(want)) << bj::serialize(Encode(Item(c.data, 12)));
  }
}

// The declared type has to be passed along, since a timestamp or UUID is just a string in JSON and
// would come back as one.
TEST(Encode, DecodeReadsEncodedFormsBack) {
  v1::Value ts;
  // Negative with a millisecond part: second -1235 plus 433 ms, printed as
  // 1969-12-31T23:39:25.433Z.
  ts.set_timestamp_value(-1234567);
  v1::Value uuid;
  uuid.set_uuid_value(std::string(16, '\x9c'));
  v1::Value item = Item("\x0a\x00\x00\x00", 7);
  v1::Value loc;
  loc.mutable_location_value()->set_world("w");
  // 33.3 has no exact float, so this shows that the shortest text leads back to the same float.
  loc.mutable_location_value()->set_yaw(33.3f);
  loc.mutable_location_value()->set_x(-0.1);
  // Pointers avoid copying the messages, which outlive the array.
  const std::pair<const v1::Value*, v1::FieldType> cases[] = {
      {&ts, v1::FIELD_TYPE_TIMESTAMP},
      {&uuid, v1::FIELD_TYPE_UUID},
      {&item, v1::FIELD_TYPE_ITEM},
      {&loc, v1::FIELD_TYPE_LOCATION},
  };
  for (const auto& [value, type] : cases) {
    std::string text = bj::serialize(Encode(*value));
    SCOPED_TRACE(text);
    auto tree = Parse(text);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_OK(tree);
    auto back = Decode(*tree, type);
    ASSERT_OK(back);
    // Comparing serialized bytes is dependable here because none of the four values holds a map,
    // whose entries have no fixed order.
    EXPECT_EQ(back->SerializeAsString(), value->SerializeAsString());
  }
}

TEST(Uuid, FormatAndParse) {
  EXPECT_EQ(FormatUUID(""), "");
  EXPECT_EQ(FormatUUID("\xde\xad\xbe\xef"), "deadbeef");
  EXPECT_EQ(FormatUUID(std::string(16, '\x0f')), "0f0f0f0f-0f0f-0f0f-0f0f-0f0f0f0f0f0f");
  const std::string want(16, '\xab');
  // Dashed lower case, upper case without dashes, and four dashes in front of 32 digits, which
  // gives the permitted 36 bytes with the dashes in an unusual place.
  for (const char* ok : {"abababab-abab-abab-abab-abababababab", "ABABABABABABABABABABABABABABABAB",
                         "----abababababababababababababababab"}) {
    SCOPED_TRACE(ok);
    auto got = ParseUUID(ok);
    ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
  // Covers lengths other than 32 and 36, and a digit that is not hexadecimal. In the last text the
  // digits are right, but the extra dash makes it 37 bytes.
  for (const char* bad :
       {"", "abababab-abab-abab-abab-ababababab", "ab-ababababababababababababababab",
        "abababababababababababababababax", "abababab-abab-abab-abab-abababababab-"}) {
    SCOPED_TRACE(bad);
    auto got = ParseUUID(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), platform::text::Quote(bad) + " is not a UUID");
    // The error carries no client kind or reason at this level; Decode's refusal for the same
    // fault has INVALID_VALUE.
    EXPECT_EQ(dberr::As(got.error()), nullptr);
  }
}

}  // namespace
}  // namespace korvane::jsonvalue
