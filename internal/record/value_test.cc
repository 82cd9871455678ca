/*
 * Pins the rules for names, keys and values at their limits, with the exact refusal texts. Tables
 * pair an input with the expected string from Refusal, where "ok" means accepted. The last test
 * ties the type names, the field numbers of the value kinds and the FieldType numbers together, so
 * that a new or renumbered kind shows up here.
 */
#include "internal/record/value.h"

#include <cmath>
#include <limits>

#include "internal/record/testutil.h"

namespace korvane::record {
namespace {

using namespace testing;

// Each name is tried both as a collection name and as a field name, since the two rules differ
// only in upper case: "Players" is a valid field but not a valid collection.
TEST(Names, NamesFieldsAndKeys) {
  const std::string ns_msg =
      ": use 1-64 lowercase letters, digits or underscores, starting with a letter";
  const std::string f_msg = ": use 1-64 letters, digits or underscores, starting with a letter";
  struct Case {
    std::string name;
    bool as_namespace;
    bool as_field;
  } cases[] = {
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},
      {"", false, false},
      {"_a", false, false},
      {"1a", false, false},
      {"a_1", true, true},
      {"Players", false, true},
      {"zZ9_", false, true},
      {"caf\xc3\xa9", false, false},
      {"a-b", false, false},
      {"a b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text quotes the name with the same function as the code under test, so these
    // cases do not pin the quoting itself.
    std::string q = platform::text::Quote(c.name);
    EXPECT_EQ(Refusal(ValidateName("collection", c.name)),
              c.as_namespace ? "ok" : "INVALID_NAME: invalid collection name " + q + ns_msg);
    EXPECT_EQ(Refusal(ValidateField(c.name)),
              c.as_field ? "ok" : "INVALID_NAME: invalid field name " + q + f_msg);
  }
  // A second kind shows that the word in the message comes from the argument. The quotes are
  // written out here.
  EXPECT_EQ(Refusal(ValidateName("channel", "Bad")),
            "INVALID_NAME: invalid channel name \"Bad\"" + ns_msg);

  const std::string id_msg = "INVALID_KEY: record id must be 1-512 bytes of valid UTF-8";
  EXPECT_EQ(Refusal(ValidateID(std::string(512, 'x'))), "ok");
  // The two-byte character brings 510 letters to exactly 512 bytes. With 511 letters, below, the
  // total is 513 bytes although there are only 512 characters, so it is refused.
  EXPECT_EQ(Refusal(ValidateID(std::string(510, 'x') + "\xc3\xa9")), "ok");
  EXPECT_EQ(Refusal(ValidateID(std::string(513, 'x'))), id_msg);
  EXPECT_EQ(Refusal(ValidateID(std::string(511, 'x') + "\xc3\xa9")), id_msg);
  EXPECT_EQ(Refusal(ValidateID("")), id_msg);
  // Five ways to be invalid UTF-8: a byte that never occurs in it, a character cut short, an
  // overlong form of zero, a surrogate, and a code point above U+10FFFF.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_EQ(Refusal(ValidateID(bad)), id_msg) << bad;
  }
  // Spaces, slashes and multi-byte characters are fine in an id, unlike in a name.
  EXPECT_EQ(Refusal(ValidateID("any thing / goes: \xe2\x82\xac")), "ok");

  // A key is raw bytes, so zero bytes count towards its length like any others.
  EXPECT_EQ(Refusal(ValidatePlayer(std::string(16, '\0'))), "ok");
  EXPECT_EQ(Refusal(ValidatePlayer(std::string(15, 'a'))),
            "INVALID_KEY: player key must be a 16-byte UUID, got 15 bytes");
  EXPECT_EQ(Refusal(ValidatePlayer(std::string(17, 'a'))),
            "INVALID_KEY: player key must be a 16-byte UUID, got 17 bytes");
}

// lists holds each next one; the innermost holds `inner` when given.
v1::Value Nested(int lists, const v1::Value* inner) {
  v1::Value v;
  // Selects the list kind even when nothing is added, so the innermost list can be empty.
  v.mutable_list_value();
  if (inner != nullptr) *v.mutable_list_value()->add_values() = *inner;
  // Starts at 1 because v already is one list; each round wraps it in another. Nested(3, nullptr)
  // runs the loop twice.
  for (int i = 1; i < lists; ++i) {
    v1::Value outer;
    *outer.mutable_list_value()->add_values() = v;
    v = outer;
  }
  return v;
}

// Covers both sides of each limit. The nesting cases count from depth 0: with 17 lists the
// innermost is at depth 16 and passes when empty, but an int inside it would be at depth 17.
TEST(Values, Refusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string not_finite = "INVALID_VALUE: NaN and infinite numbers are not allowed";
  // Yaw is a float, so an infinite one also checks that the widening to double keeps it infinite.
  auto location = [](double x, float yaw) {
    v1::Value v;
    v.mutable_location_value()->set_world("w");
    v.mutable_location_value()->set_x(x);
    v.mutable_location_value()->set_yaw(yaw);
    return v;
  };
  // Each pair is a slot and its item's data version. Indexing the slot map creates the entry, so
  // an item with version 0 still takes up its slot.
  auto inventory = [](int size, std::initializer_list<std::pair<int, int>> slots) {
    v1::Value v;
    v.mutable_inventory_value()->set_size(size);
    for (auto [slot, version] : slots) {
      (*v.mutable_inventory_value()->mutable_slots())[slot].set_data_version(version);
    }
    return v;
  };
  v1::Value item;
  item.mutable_item_value()->set_data("\x0a");
  v1::Value bad_item = item;
  bad_item.mutable_item_value()->set_data_version(-1);
  v1::Value map;
  (*map.mutable_map_value()->mutable_entries())["a"] = Int(1);
  // Keeps the good entry "a" next to the bad "b", so the walk must reach the bad one whichever
  // entry comes first.
  v1::Value bad_map = map;
  (*bad_map.mutable_map_value()->mutable_entries())["b"] = v1::Value();
  v1::Value one = Int(1);

  struct Case {
    const char* name;
    v1::Value value;
    std::string want;
  } cases[] = {
      {"int", Int(-5), "ok"},
      {"no kind", v1::Value(), "INVALID_VALUE: value has no type"},
      {"uuid 16", Uuid(std::string(16, 'u')), "ok"},
      {"uuid 15", Uuid(std::string(15, 'u')), "INVALID_VALUE: uuid must be 16 bytes, got 15"},
      {"uuid empty", Uuid(""), "INVALID_VALUE: uuid must be 16 bytes, got 0"},
      {"double max", Double(std::numeric_limits<double>::max()), "ok"},
      {"double nan", Double(std::nan("")), not_finite},
      {"double -inf", Double(-inf), not_finite},
      {"location", location(1.5, 90), "ok"},
      {"location x inf", location(inf, 0), not_finite},
      {"location yaw inf", location(0, std::numeric_limits<float>::infinity()), not_finite},
      {"item", item, "ok"},
      {"item version", bad_item, "INVALID_VALUE: item data version must not be negative"},
      {"inventory empty", inventory(0, {}), "ok"},
      {"inventory full", inventory(1024, {{0, 1}, {1023, 0}}), "ok"},
      {"inventory slot 0 of 0", inventory(0, {{0, 1}}),
       "INVALID_VALUE: inventory slot 0 is outside the inventory (size 0)"},
      {"inventory negative slot", inventory(3, {{-1, 1}}),
       "INVALID_VALUE: inventory slot -1 is outside the inventory (size 3)"},
      {"inventory size -1", inventory(-1, {}),
       "INVALID_VALUE: inventory size must be 0-1024, got -1"},
      {"inventory size 1025", inventory(1025, {}),
       "INVALID_VALUE: inventory size must be 0-1024, got 1025"},
      {"inventory item", inventory(2, {{1, -3}}),
       "INVALID_VALUE: item data version must not be negative"},
      {"list", List({Int(1), Str("x")}), "ok"},
      {"list element", List({Int(1), v1::Value()}), "INVALID_VALUE: value has no type"},
      {"map", map, "ok"},
      {"map entry", bad_map, "INVALID_VALUE: value has no type"},
      {"17 lists, innermost empty", Nested(17, nullptr), "ok"},
      {"17 lists, int at depth 17", Nested(17, &one),
       "INVALID_VALUE: lists and maps may be nested at most 16 levels deep"},
      {"16 lists, int at depth 16", Nested(16, &one), "ok"},
      {"18 lists, empty at depth 17", Nested(18, nullptr),
       "INVALID_VALUE: lists and maps may be nested at most 16 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(ValidateValue(c.value)), c.want);
  }
  // A null pointer gets the same refusal as a value without a kind.
  EXPECT_EQ(Refusal(ValidateValue(nullptr)), "INVALID_VALUE: value has no type");
}

TEST(Values, TypesAndNames) {
  v1::Value i = Int(1), l = Long(1), none;
  EXPECT_TRUE(MatchesType(&i, v1::FIELD_TYPE_INT));
  EXPECT_FALSE(MatchesType(&i, v1::FIELD_TYPE_LONG));
  EXPECT_FALSE(MatchesType(&l, v1::FIELD_TYPE_INT));
  // A value without a kind matches no type, not even the unspecified one.
  EXPECT_FALSE(MatchesType(&none, v1::FIELD_TYPE_UNSPECIFIED));
  EXPECT_FALSE(MatchesType(nullptr, v1::FIELD_TYPE_INT));
  // 14 is one past the last kind number tested below; an unknown type must simply not match.
  EXPECT_FALSE(MatchesType(&i, static_cast<v1::FieldType>(14)));
  EXPECT_EQ(TypeName(nullptr), "unknown");
  EXPECT_EQ(TypeName(none), "unknown");

  v1::Value item, loc, inv, map;
  // Calling the mutable accessor is enough to give each value its kind; the content stays empty,
  // which TypeName and MatchesType do not look at.
  item.mutable_item_value();
  loc.mutable_location_value();
  inv.mutable_inventory_value();
  map.mutable_map_value();
  // In field-number order: each kind's number is its field type.
  const std::pair<v1::Value, const char*> kinds[] = {
      {Int(0), "int"},      {Long(0), "long"},  {Double(0), "double"},  {Bool(false), "bool"},
      {Str(""), "string"},  {Uuid(""), "uuid"}, {Time(0), "timestamp"}, {List({}), "list"},
      {map, "map"},         {item, "item"},     {loc, "location"},      {inv, "inventory"},
      {Bytes(""), "bytes"},
  };
  for (int n = 1; n <= 13; ++n) {
    // Kind numbers start at 1 and the array at 0, hence n - 1.
    const auto& [v, name] = kinds[n - 1];
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<int>(v.kind_case()), n);
    EXPECT_EQ(TypeName(v), name);
    EXPECT_TRUE(MatchesType(&v, static_cast<v1::FieldType>(n)));
    // Picks the next type and wraps from 13 back to 1, so it always differs from n.
    EXPECT_FALSE(MatchesType(&v, static_cast<v1::FieldType>(n % 13 + 1)));
    // 1, 2, 3 and 7 are int, long, double and timestamp in the table above.
    EXPECT_EQ(Sortable(static_cast<v1::FieldType>(n)), n == 1 || n == 2 || n == 3 || n == 7);
  }
}

}  // namespace
}  // namespace korvane::record
