/*
 * Pins down what the rest of the code may expect from the generated protobuf classes. The first
 * tests cover presence and default values: which oneof member is set, what absent messages read
 * as, and how undeclared enum numbers travel. The last one compares the descriptors of the schema
 * files with a table of expected counts, so a change to a schema's shape has to be matched in that
 * table.
 */
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "korvane/v1/admin.pb.h"
#include "korvane/v1/data.pb.h"
#include "korvane/v1/history.pb.h"
#include "korvane/v1/lease.pb.h"
#include "korvane/v1/messages.pb.h"
#include "korvane/v1/server.pb.h"
#include "korvane/v1/wire.pb.h"

namespace korvane::v1 {
namespace {

// A oneof member that is set to zero is still written, unlike a plain proto3 field, so the
// receiver can tell which kind was chosen.
TEST(ValueTest, OneofKindSurvivesZeroValues) {
  Value unset;
  EXPECT_EQ(unset.SerializeAsString(), "");
  Value back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.kind_case(), Value::KIND_NOT_SET);

  Value int_zero;
  int_zero.set_int_value(0);
  std::string bytes = int_zero.SerializeAsString();
  // The tag byte is (field number << 3) | wire type: field 1 as a varint gives 0x08, followed by
  // the value 0.
  EXPECT_EQ(bytes, std::string("\x08\x00", 2));
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.kind_case(), Value::kIntValue);

  Value long_zero;
  long_zero.set_long_value(0);
  EXPECT_NE(long_zero.SerializeAsString(), bytes);
  // Reading a member that is not the active one returns its default and leaves the active case
  // alone.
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
  // Proto3 enums are open, so the setter stores a number without a name, and 14 comes back
  // unchanged after a round trip.
  schema.set_type(static_cast<FieldType>(14));
  FieldSchema back;
  ASSERT_TRUE(back.ParseFromString(schema.SerializeAsString()));
  EXPECT_EQ(back.type(), 14);
}

TEST(RecordRefTest, OtherKeyReadsAsZero) {
  RecordRef ref;
  ref.set_id("guild-1");
  EXPECT_EQ(ref.player(), "");
  // Both keys belong to one oneof, so setting player clears the id set above.
  ref.set_player(std::string(16, '\x01'));
  EXPECT_EQ(ref.id(), "");
  EXPECT_EQ(ref.key_case(), RecordRef::kPlayer);

  // Reading through absent sub-messages yields zeros all the way down.
  ApplyRequest absent;
  EXPECT_FALSE(absent.has_ref());
  EXPECT_EQ(absent.ref().namespace_(), "");
  EXPECT_EQ(absent.ref().key_case(), RecordRef::KEY_NOT_SET);
  EXPECT_FALSE(absent.has_expected_version());
  EXPECT_EQ(absent.expected_version(), 0u);
  // An unset sub-message reads as a shared default instance, so the chain needs no null checks.
  EXPECT_EQ(ApplyOutcome().response().fields_size(), 0);
}

// One row of expectations for a schema file. The counts are compared exactly, so adding a message,
// a map field, a top-level enum or a method means updating the row.
struct FileShape {
  const google::protobuf::Descriptor* first;  // a message of the file, which links it in
  const char* path;
  int imports;
  int messages;
  // The compiler turns a map field into a nested message marked as a map entry; this is how many
  // of those the file's messages hold directly.
  int map_entries;
  int enums;  // top level
  // Null for a file that declares no service; the method counts are then not looked at.
  const char* service;
  int unary;
  int streaming;
};

TEST(SchemaFilesTest, DescriptorShapes) {
  const FileShape files[] = {
      {PurgePlayerRequest::descriptor(), "korvane/v1/admin.proto", 0, 18, 0, 2,
       "korvane.v1.AdminService", 7, 0},
      {Value::descriptor(), "korvane/v1/data.proto", 0, 52, 7, 4, "korvane.v1.DataService", 15, 1},
      {GetAtRequest::descriptor(), "korvane/v1/history.proto", 1, 9, 0, 0,
       "korvane.v1.HistoryService", 2, 1},
      {AcquireLeaseRequest::descriptor(), "korvane/v1/lease.proto", 1, 18, 0, 0,
       "korvane.v1.LeaseService", 9, 1},
      {PublishRequest::descriptor(), "korvane/v1/messages.proto", 0, 4, 0, 0,
       "korvane.v1.MessageService", 1, 1},
      {GetInfoRequest::descriptor(), "korvane/v1/server.proto", 0, 2, 0, 0,
       "korvane.v1.ServerService", 1, 0},
      {WireHello::descriptor(), "korvane/v1/wire.proto", 0, 3, 1, 0, nullptr, 0, 0},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const FileShape& want : files) {
    SCOPED_TRACE(want.path);
    const auto* file = pool->FindFileByName(want.path);
    // A missing file ends the whole test here, not just this row, because the checks below
    // dereference it.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(want.first->file(), file);
    EXPECT_EQ(want.first->index(), 0);
    EXPECT_EQ(file->package(), "korvane.v1");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->dependency_count(), want.imports);
    if (want.imports > 0) {
      // Only the first import is compared by name, which is enough while no row expects more than
      // one.
      EXPECT_EQ(file->dependency(0)->name(), "korvane/v1/data.proto");
    }
    EXPECT_EQ(file->message_type_count(), want.messages);
    EXPECT_EQ(file->enum_type_count(), want.enums);
    int map_entries = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
      for (int j = 0; j < file->message_type(i)->nested_type_count(); ++j) {
        // map_entry() is a bool, so each map entry adds 1 and other nested types add 0.
        map_entries += file->message_type(i)->nested_type(j)->options().map_entry();
      }
    }
    EXPECT_EQ(map_entries, want.map_entries);
    if (want.service == nullptr) {
      EXPECT_EQ(file->service_count(), 0);
      continue;
    }
    // Asserted instead of expected, since service(0) is valid only if a service exists.
    ASSERT_EQ(file->service_count(), 1);
    const auto* service = file->service(0);
    EXPECT_EQ(service->full_name(), want.service);
    int unary = 0, streaming = 0;
    for (int i = 0; i < service->method_count(); ++i) {
      EXPECT_FALSE(service->method(i)->client_streaming());
      (service->method(i)->server_streaming() ? streaming : unary)++;
    }
    EXPECT_EQ(unary, want.unary);
    EXPECT_EQ(streaming, want.streaming);
  }
  EXPECT_EQ(Value::descriptor()->index(), 0);
  // Indexes start at 0, so 51 is the last of the 52 messages in data.proto. Together with Value at
  // 0 this catches messages added before or after them.
  EXPECT_EQ(ChangeEvent::descriptor()->index(), 51);
  EXPECT_EQ(FieldType_descriptor()->index(), 1);
  EXPECT_EQ(Comparison_descriptor()->index(), 3);
  EXPECT_EQ(ApplyRequest::descriptor()->FindFieldByName("expected_version")->json_name(),
            "expectedVersion");
}

}  // namespace
}  // namespace korvane::v1
