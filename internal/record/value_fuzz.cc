// Protocol values as clients send them: any bytes parse as a Value or are refused; a parsed value
// written again parses to the same value and passes or fails the value rules the same way; a
// value that passes them has a JSON form.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <boost/json/serialize.hpp>

#include "fuzz/fuzz.h"
#include "internal/dberr/dberr.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/record/value.h"
#include "korvane/v1/data.pb.h"

namespace v1 = korvane::v1;

std::vector<std::string> fuzz::Seeds() {
  std::vector<v1::Value> values(8);
  values[0].set_int_value(5);
  values[1].set_string_value("name");
  values[2].set_uuid_value(std::string(16, '\1'));
  values[3].set_double_value(-0.0);
  auto* l = values[4].mutable_list_value();
  l->add_values()->set_long_value(1);
  (*l->add_values()->mutable_map_value()->mutable_entries())["k"].set_bool_value(true);
  values[5].mutable_location_value()->set_world("w");
  values[5].mutable_location_value()->set_yaw(1.5f);
  values[6].mutable_inventory_value()->set_size(9);
  (*values[6].mutable_inventory_value()->mutable_slots())[2].set_data(std::string("\x0a\0\0\0", 4));
  values[7].mutable_item_value()->set_data_version(1);
  std::vector<std::string> seeds;
  for (const v1::Value& v : values) seeds.push_back(v.SerializeAsString());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v1::Value v;
  if (!v.ParseFromArray(data, static_cast<int>(size))) return 0;
  platform::Error err = korvane::record::ValidateValue(v);
  if (err) {
    auto e = korvane::dberr::As(err);
    FUZZ_CHECK_MSG(e != nullptr && e->reason == "INVALID_VALUE", err.Message());
  }
  std::string bytes = v.SerializeAsString();
  v1::Value again;
  FUZZ_CHECK(again.ParseFromString(bytes));
  // A stored NaN is the same NaN when read again.
  google::protobuf::util::DefaultFieldComparator cmp;
  cmp.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer diff;
  diff.set_field_comparator(&cmp);
  FUZZ_CHECK(diff.Compare(v, again));
  FUZZ_CHECK(bool(korvane::record::ValidateValue(again)) == bool(err));
  (void)korvane::record::TypeName(v);
  if (!err) (void)boost::json::serialize(korvane::jsonvalue::Encode(v));
  return 0;
}
