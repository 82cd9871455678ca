#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "korvane/v1/data.pb.h"

namespace korvane::v1 {
namespace {

TEST(ValueTest, OneofKindSurvivesZeroValues) {
  Value unset;
  EXPECT_EQ(unset.SerializeAsString(), "");
  Value back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.kind_case(), Value::KIND_NOT_SET);

  Value int_zero;
  int_zero.set_int_value(0);
  std::string bytes = int_zero.SerializeAsString();
  EXPECT_EQ(bytes, std::string("\x08\x00", 2));
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.kind_case(), Value::kIntValue);

  Value long_zero;
  long_zero.set_long_value(0);
  EXPECT_NE(long_zero.SerializeAsString(), bytes);
  EXPECT_EQ(long_zero.int_value(), 0);
  EXPECT_EQ(long_zero.kind_case(), Value::kLongValue);
}

TEST(ValueTest, EnumNamesAndUndeclaredNumbers) {
  EXPECT_EQ(FieldType_Name(FIELD_TYPE_INT), "FIELD_TYPE_INT");
  EXPECT_EQ(Comparison_Name(COMPARISON_LESS_OR_EQUAL), "COMPARISON_LESS_OR_EQUAL");
  EXPECT_EQ(DurationUnit_Name(DURATION_UNIT_SECONDS), "DURATION_UNIT_SECONDS");
  EXPECT_EQ(CollectionKind_Name(COLLECTION_KIND_PLAYER), "COLLECTION_KIND_PLAYER");
  // An undeclared number is absent from the name table and stays as it is on the wire.
  EXPECT_FALSE(FieldType_IsValid(14));
  EXPECT_EQ(FieldType_descriptor()->FindValueByNumber(14), nullptr);
  FieldSchema schema;
  schema.set_type(static_cast<FieldType>(14));
  FieldSchema back;
  ASSERT_TRUE(back.ParseFromString(schema.SerializeAsString()));
  EXPECT_EQ(back.type(), 14);
}

TEST(RecordRefTest, OtherKeyReadsAsZero) {
  RecordRef ref;
  ref.set_id("guild-1");
  EXPECT_EQ(ref.player(), "");
  ref.set_player(std::string(16, '\x01'));
  EXPECT_EQ(ref.id(), "");
  EXPECT_EQ(ref.key_case(), RecordRef::kPlayer);
}

TEST(DataFileTest, DescriptorShape) {
  const auto* file = Value::descriptor()->file();
  EXPECT_EQ(file->name(), "korvane/v1/data.proto");
  EXPECT_EQ(file->package(), "korvane.v1");
  EXPECT_EQ(file->message_type_count(), 52);
  EXPECT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->message_type(0)->name(), "Value");
  EXPECT_EQ(file->message_type(51)->name(), "ChangeEvent");
  EXPECT_EQ(FieldType_descriptor()->index(), 1);
  int map_entries = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (int j = 0; j < file->message_type(i)->nested_type_count(); ++j) {
      map_entries += file->message_type(i)->nested_type(j)->options().map_entry();
    }
  }
  EXPECT_EQ(map_entries, 7);
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->full_name(), "korvane.v1.DataService");
  EXPECT_EQ(file->service(0)->method_count(), 16);
}

}  // namespace
}  // namespace korvane::v1
