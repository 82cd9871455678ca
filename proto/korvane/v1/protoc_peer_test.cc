// Checks our encodings against an independent peer: the system protoc, which
// reads the same schema files and encodes and decodes in text form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "korvane/v1/data.pb.h"
#include "korvane/v1/lease.pb.h"
#include "proto/korvane/v1/enum_name.h"

namespace korvane::v1 {
namespace {

// Gives each test a way to run protoc on the project's schemas. SetUp works out the schema
// directory and a scratch file prefix from the environment, and Protoc passes data through files
// with that prefix.
class ProtocPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("KORVANE_SOURCE_DIR");
    const char* bin = std::getenv("KORVANE_BINARY_DIR");
    // A fatal failure in SetUp keeps the test body from running, and the checks must come before
    // the pointers are turned into strings.
    ASSERT_NE(src, nullptr);
    ASSERT_NE(bin, nullptr);
    proto_root_ = std::string(src) + "/proto";
    // The test's name is part of the path, so different tests running at the same time do not
    // overwrite each other's files.
    scratch_ = std::string(bin) + "/protoc_peer_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Runs protoc with `mode` (--decode=T, --encode=T) on `input`, returning its stdout.
  std::string Protoc(const std::string& mode, const std::string& input) {
    {
      // The inner block closes the stream, which flushes the input to disk before protoc reads it.
      std::ofstream in(scratch_ + ".in", std::ios::binary);
      in << input;
    }
    std::string cmd = std::string(KORVANE_PROTOC) + " -I '" + proto_root_ + "' " + mode +
                      " korvane/v1/data.proto korvane/v1/lease.proto < '" + scratch_ + ".in' > '" +
                      scratch_ + ".out'";
    int rc = std::system(cmd.c_str());
    // A failed run is recorded but does not stop the test; the caller still gets whatever was
    // written to the output file.
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream out(scratch_ + ".out", std::ios::binary);
    std::stringstream ss;
    ss << out.rdbuf();
    std::remove((scratch_ + ".in").c_str());
    std::remove((scratch_ + ".out").c_str());
    return ss.str();
  }

  std::string proto_root_;
  std::string scratch_;
};

TEST_F(ProtocPeerTest, OptionalZeroKeepsPresence) {
  ApplyRequest with_zero;
  with_zero.mutable_ref()->set_id("a");
  with_zero.set_expected_version(0);
  // A copy with only expected_version cleared, so any difference in the encodings comes from that
  // field's presence.
  ApplyRequest without = with_zero;
  without.clear_expected_version();
  EXPECT_NE(with_zero.SerializeAsString(), without.SerializeAsString());

  std::string text = Protoc("--decode=korvane.v1.ApplyRequest", with_zero.SerializeAsString());
  EXPECT_NE(text.find("expected_version: 0"), std::string::npos) << text;
  text = Protoc("--decode=korvane.v1.ApplyRequest", without.SerializeAsString());
  EXPECT_EQ(text.find("expected_version"), std::string::npos) << text;

  // And the other way round, through every message with such a field.
  for (const char* type : {"korvane.v1.ApplyRequest", "korvane.v1.DeleteRequest",
                           "korvane.v1.TransactionWrite", "korvane.v1.PreparedRequest"}) {
    std::string bytes = Protoc(std::string("--encode=") + type, "expected_version: 0\n");
    // The text sets nothing but a zero, so any output at all shows that protoc encoded the field's
    // presence.
    EXPECT_EQ(bytes.empty(), false) << type;
  }
  ApplyRequest parsed;
  ASSERT_TRUE(
      parsed.ParseFromString(Protoc("--encode=korvane.v1.ApplyRequest", "expected_version: 0\n")));
  EXPECT_TRUE(parsed.has_expected_version());
  EXPECT_EQ(parsed.expected_version(), 0u);
  PreparedRequest prepared;
  ASSERT_TRUE(prepared.ParseFromString(
      Protoc("--encode=korvane.v1.PreparedRequest", "expected_version: 0\n")));
  EXPECT_TRUE(prepared.has_expected_version());
}

TEST_F(ProtocPeerTest, UndeclaredEnumNumberRoundTrips) {
  FieldSchema schema;
  schema.set_name("coins");
  schema.set_type(static_cast<FieldType>(14));
  std::string text = Protoc("--decode=korvane.v1.FieldSchema", schema.SerializeAsString());
  EXPECT_NE(text.find("type: 14"), std::string::npos) << text;

  FieldSchema parsed;
  // The decoded text goes back in unedited, which works because the text format accepts a number
  // where an enum name is expected.
  ASSERT_TRUE(parsed.ParseFromString(Protoc("--encode=korvane.v1.FieldSchema", text)));
  EXPECT_EQ(parsed.type(), 14);
  EXPECT_EQ(parsed.SerializeAsString(), schema.SerializeAsString());
  EXPECT_EQ(EnumName(parsed.type()), "14");
  EXPECT_EQ(EnumName(FIELD_TYPE_TIMESTAMP), "FIELD_TYPE_TIMESTAMP");
  EXPECT_EQ(EnumName(LeaseEvent::KIND_PREPARE), "KIND_PREPARE");
}

// A parser keeps fields it does not know and writes them out again. The tags below are (number <<
// 3) | wire type as varints: field 99 as a varint is 792, bytes 98 06, and field 100 with a length
// is 802, bytes a2 06.
TEST_F(ProtocPeerTest, UnknownFieldsSurviveParseAndSerialize) {
  Value value;
  value.set_string_value("hi");
  // Field 99 (varint 5) and field 100 (bytes "xyz") are declared nowhere.
  std::string bytes = value.SerializeAsString() + std::string("\x98\x06\x05\xa2\x06\x03xyz", 9);
  Value parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.string_value(), "hi");
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 2);
  std::string again = parsed.SerializeAsString();
  EXPECT_EQ(again, bytes);
  std::string text = Protoc("--decode=korvane.v1.Value", again);
  EXPECT_NE(text.find("99: 5"), std::string::npos) << text;
  EXPECT_NE(text.find("100: \"xyz\""), std::string::npos) << text;
}

// The fields are set in one order here and listed in another in the text for protoc, yet both
// sides must produce the same bytes.
TEST_F(ProtocPeerTest, LeaseEventEncodesInFieldNumberOrder) {
  LeaseEvent event;
  event.set_kind(LeaseEvent::KIND_PREPARE);
  event.set_prepare_id("p");
  event.add_conditions()->set_field("c");
  event.add_operations()->set_field("o");
  std::string ours = event.SerializeAsString();
  std::string peer =
      Protoc("--encode=korvane.v1.LeaseEvent",
             "kind: KIND_PREPARE operations { field: \"o\" } conditions { field: \"c\" } "
             "prepare_id: \"p\"\n");
  EXPECT_EQ(ours, peer);
  // operations (7), then conditions (10), then prepare_id (11).
  EXPECT_LT(ours.find('\x3a'), ours.find('\x52'));
  // These bytes are length-delimited tags, (number << 3) | 2: 7 gives 0x3a, 10 gives 0x52 and 11
  // gives 0x5a.
  EXPECT_LT(ours.find('\x52'), ours.find('\x5a'));
}

TEST(ProtoRuntimeTest, InvalidUtf8StringIsRefused) {
  // Value.string_value (field 5) holding a lone 0xff byte.
  Value parsed;
  // 0x2a is the tag of field 5, followed by length 1. A proto3 string must be valid UTF-8, so the
  // parse fails.
  EXPECT_FALSE(parsed.ParseFromString(std::string("\x2a\x01\xff", 3)));
  Value bytes_ok;
  // 0x6a is the tag of field 13; a bytes field takes the same byte without any check of its
  // content.
  EXPECT_TRUE(bytes_ok.ParseFromString(std::string("\x6a\x01\xff", 3)));  // bytes_value
}

}  // namespace
}  // namespace korvane::v1
