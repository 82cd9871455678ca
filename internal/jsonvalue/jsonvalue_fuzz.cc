// JSON values of requests. Input: a field type (first byte, modulo the number of types), then
// the JSON text. Checked: parse and decode fail only with their own errors; a decoded value,
// encoded and written as JSON, parses and decodes to the same value.
#include <google/protobuf/util/message_differencer.h>

#include <boost/json/serialize.hpp>

#include "fuzz/fuzz.h"
#include "internal/dberr/dberr.h"
#include "internal/jsonvalue/json.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/record/value.h"

namespace {

namespace jsonvalue = korvane::jsonvalue;
namespace v1 = korvane::v1;

// Declared types run from 0 to FieldType_MAX, so the extra one lets the modulo reach the last of
// them.
constexpr int kNumTypes = v1::FieldType_MAX + 1;

// Builds the layout that the target below takes apart. The type has to be below kNumTypes, or the
// modulo would turn it into another one.
std::string Frame(v1::FieldType t, std::string_view text) {
  return std::string(1, static_cast<char>(t)) + std::string(text);
}

}  // namespace

// Each value is encoded once and framed twice, under its own type and as undeclared, because
// Decode picks the kind from the JSON alone in the second case: a UUID's text then becomes a plain
// string.
std::vector<std::string> fuzz::Seeds() {
  std::vector<std::pair<v1::FieldType, v1::Value>> values;
  auto add = [&](v1::FieldType t, auto set) {
    v1::Value v;
    set(v);
    values.emplace_back(t, std::move(v));
  };
  add(v1::FIELD_TYPE_INT, [](v1::Value& v) { v.set_int_value(-7); });
  add(v1::FIELD_TYPE_LONG, [](v1::Value& v) { v.set_long_value(INT64_MIN); });
  add(v1::FIELD_TYPE_DOUBLE, [](v1::Value& v) { v.set_double_value(0.1); });
  add(v1::FIELD_TYPE_BOOL, [](v1::Value& v) { v.set_bool_value(true); });
  add(v1::FIELD_TYPE_STRING, [](v1::Value& v) { v.set_string_value("h\xc3\xa9\n\"x"); });
  add(v1::FIELD_TYPE_UUID, [](v1::Value& v) { v.set_uuid_value(std::string(16, '\xab')); });
  add(v1::FIELD_TYPE_TIMESTAMP, [](v1::Value& v) { v.set_timestamp_value(1767225600123); });
  add(v1::FIELD_TYPE_BYTES, [](v1::Value& v) { v.set_bytes_value(std::string("\0\1\2", 3)); });
  add(v1::FIELD_TYPE_ITEM, [](v1::Value& v) {
    // An empty NBT compound: tag 10, a two-byte name length of zero and the end tag. The explicit
    // length keeps the zero bytes.
    v.mutable_item_value()->set_data(std::string("\x0a\x00\x00\x00", 4));
    v.mutable_item_value()->set_data_version(3700);
  });
  add(v1::FIELD_TYPE_LOCATION, [](v1::Value& v) {
    auto* l = v.mutable_location_value();
    l->set_world("world");
    l->set_x(1.5);
    l->set_y(-64);
    l->set_z(1e300);
    l->set_yaw(90.1f);
    l->set_pitch(-0.5f);
  });
  add(v1::FIELD_TYPE_INVENTORY, [](v1::Value& v) {
    auto* inv = v.mutable_inventory_value();
    inv->set_size(27);
    (*inv->mutable_slots())[3].set_data("x");
  });
  add(v1::FIELD_TYPE_LIST, [](v1::Value& v) {
    auto* l = v.mutable_list_value();
    l->add_values()->set_long_value(1);
    l->add_values()->set_double_value(2.5);
    // The key goes in without a kind, which would encode as null and be refused by Decode, so the
    // next statement gives it a string.
    l->add_values()->mutable_map_value()->mutable_entries()->insert({"k", v1::Value()});
    (*l->mutable_values(2)->mutable_map_value()->mutable_entries())["k"].set_string_value("v");
  });
  std::vector<std::string> seeds;
  for (const auto& [t, v] : values) {
    seeds.push_back(Frame(t, boost::json::serialize(jsonvalue::Encode(v))));
    seeds.push_back(
        Frame(v1::FIELD_TYPE_UNSPECIFIED, boost::json::serialize(jsonvalue::Encode(v))));
  }
  seeds.push_back(Frame(v1::FIELD_TYPE_DOUBLE, "1e400"));
  seeds.push_back(Frame(v1::FIELD_TYPE_UNSPECIFIED,
                        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto type = static_cast<v1::FieldType>(in.Byte() % kNumTypes);
  auto tree = jsonvalue::Parse(in.Rest());
  if (!tree) {
    FUZZ_CHECK_MSG(tree.error().Message().rfind("invalid JSON: ", 0) == 0, tree.error().Message());
    return 0;
  }
  auto value = jsonvalue::Decode(*tree, type);
  if (!value) {
    // The null test comes first because an error of another sort has no reason to read.
    auto e = korvane::dberr::As(value.error());
    FUZZ_CHECK_MSG(e != nullptr && e->reason == "INVALID_VALUE", value.error().Message());
    return 0;
  }
  // Only values the value rules accept are stored and written back (a yaw beyond the float
  // range decodes to an infinity, which they refuse).
  if (korvane::record::ValidateValue(*value)) return 0;
  // From here a refusal is a finding, since the text comes from Encode itself.
  std::string text = boost::json::serialize(jsonvalue::Encode(*value));
  auto tree2 = jsonvalue::Parse(text);
  FUZZ_CHECK_MSG(tree2.has_value(), text + ": " + tree2.error().Message());
  // The type must be the same as before, as another one could read the same text as a different
  // kind.
  auto value2 = jsonvalue::Decode(*tree2, type);
  FUZZ_CHECK_MSG(value2.has_value(), text + ": " + value2.error().Message());
  // Values are compared, not texts: the input may hold ignored item members or digits below a
  // millisecond, which the first decode has already dropped.
  FUZZ_CHECK_MSG(google::protobuf::util::MessageDifferencer::Equals(*value, *value2),
                 value->DebugString() + " vs " + value2->DebugString());
  return 0;
}
