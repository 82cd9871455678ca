/*
 * Feeds the same bytes or messages to the hand-written codec and to the Protocol Buffers runtime,
 * and fails on any difference in acceptance, decoded content or encoded bytes. Decode cases go
 * through one comparing helper that returns the fast decoder's message for further checks; their
 * input is either a serialized message or bytes assembled tag by tag, which can express encodings
 * that a serializer would not emit. Encode cases compare against the runtime's own serialization,
 * with a few literal byte strings as anchors.
 */
#include "internal/api/fastpb/fastpb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "korvane/v1/data.pb.h"
#include "platform/testutil/testutil.h"

namespace korvane::fastpb {
namespace {

namespace pb = ::korvane::v1;
using google::protobuf::util::MessageDifferencer;

// Decodes data both ways and checks that they agree; returns the fast result.
template <class M>
M Both(const std::string& data, bool want_ok = true) {
  // want_ok pins the expected verdict, so a case cannot pass merely because both decoders reject
  // it. After a rejected input the returned message holds whatever the fast decoder left; its
  // content is not compared.
  M fast, standard;
  bool std_ok = standard.ParseFromString(data);
  Error err = Unmarshal(data, fast);
  EXPECT_EQ(!err, std_ok) << err.Message();
  EXPECT_EQ(std_ok, want_ok);
  if (std_ok) {
    EXPECT_TRUE(MessageDifferencer::Equals(fast, standard)) << fast.DebugString() << "\nvs\n"
                                                            << standard.DebugString();
  }
  return fast;
}

// Each operation takes a different shape: an increment, a scalar set, an unset and a set with a
// nested list. expected_version stays absent so that a test can add it explicitly.
pb::ApplyRequest Sample() {
  pb::ApplyRequest r;
  r.mutable_ref()->set_namespace_("game");
  r.mutable_ref()->set_collection("stats");
  r.mutable_ref()->set_player(std::string(16, '\x07'));
  r.set_epoch(9);
  auto* op = r.add_operations();
  op->set_field("coins");
  op->mutable_increment()->set_long_value(-5);
  op = r.add_operations();
  op->set_field("name");
  op->mutable_set()->set_string_value("steve");
  op = r.add_operations();
  op->set_field("old");
  op->mutable_unset();
  op = r.add_operations();
  op->set_field("tags");
  op->mutable_set()->mutable_list_value()->add_values()->set_int_value(1);
  r.set_omit_fields(true);
  return r;
}

// Builds one field by hand: Tagged(1, 2, "a") gives 0a 01 61. Tag and length are one byte each, so
// number must stay below 16 and a type 2 body below 128 bytes. For type 0 the body is the varint
// itself.
std::string Tagged(int number, int type, std::string body) {
  std::string out(1, static_cast<char>(number << 3 | type));
  if (type == 2) out += std::string(1, static_cast<char>(body.size()));
  return out + body;
}

TEST(FastpbTest, DecodesLikeTheStandardRuntime) {
  pb::ApplyRequest s = Sample();
  Both<pb::ApplyRequest>(s.SerializeAsString());

  // expected_version present with 0 stays present.
  s.set_expected_version(0);
  pb::ApplyRequest got = Both<pb::ApplyRequest>(s.SerializeAsString());
  EXPECT_TRUE(got.has_expected_version());

  // Both keys of a reference: the last one wins.
  std::string ref = Tagged(3, 2, std::string(16, 'p')) + Tagged(4, 2, "id-1");
  got = Both<pb::ApplyRequest>(Tagged(1, 2, ref));
  EXPECT_EQ(got.ref().id(), "id-1");
  got = Both<pb::ApplyRequest>(Tagged(1, 2, Tagged(4, 2, "id-1") + Tagged(3, 2, "pp")));
  EXPECT_EQ(got.ref().player(), "pp");

  pb::ApplyManyRequest many;
  for (int i = 0; i < 50; i++) *many.add_writes() = Sample();
  Both<pb::ApplyManyRequest>(many.SerializeAsString());

  // Inputs the fast path hands to the standard decoder; the result is the standard one.
  std::string op_unset_with_content = Tagged(2, 2, Tagged(4, 2, Tagged(1, 0, "\x01")));
  // 0x35 is field 6 with wire type 5, followed by its four bytes.
  std::string wire32 = s.SerializeAsString() + std::string("\x35\x01\x02\x03\x04", 5);
  // The tag 80 01 is the varint 128, field 16 with type 0: the first field number whose tag needs
  // two bytes.
  std::string high_number = s.SerializeAsString() + std::string("\x80\x01\x01", 3);
  // Two occurrences of a singular message merge, so the namespace from the first and the
  // collection from the second must both survive.
  std::string ref_twice = Tagged(1, 2, Tagged(1, 2, "a")) + Tagged(1, 2, Tagged(2, 2, "b"));
  std::string set_twice =
      Tagged(2, 2, Tagged(2, 2, Tagged(1, 0, "\x01")) + Tagged(2, 2, Tagged(2, 0, "\x02")));
  std::string value_wire32 = Tagged(2, 2, Tagged(2, 2, std::string("\x0d\x01\x02\x03\x04", 5)));
  for (const std::string& in :
       {op_unset_with_content, wire32, high_number, ref_twice, set_twice, value_wire32}) {
    Both<pb::ApplyRequest>(in);
  }
  got = Both<pb::ApplyRequest>(ref_twice);
  EXPECT_EQ(got.ref().namespace_(), "a");
  EXPECT_EQ(got.ref().collection(), "b");

  // Invalid UTF-8 fails as the standard decoder fails; truncated input too.
  Both<pb::ApplyRequest>(Tagged(1, 2, Tagged(1, 2, "\xff")), false);
  // The reference alone has a 31-byte body (6 + 7 + 18), so a cut at 20 bytes ends inside it.
  Both<pb::ApplyRequest>(s.SerializeAsString().substr(0, 20), false);
  // A length takes at most five bytes, however small its value.
  Both<pb::ApplyRequest>(std::string("\x12\x80\x80\x80\x80\x00", 6));
  Both<pb::ApplyRequest>(std::string("\x12\x80\x80\x80\x80\x80\x00", 7), false);
  Both<pb::ApplyManyRequest>(Tagged(1, 2, std::string("\x12\x80\x80\x80\x80\x80\x00", 7)), false);
  pb::ApplyRequest target = Sample();
  EXPECT_TRUE(Unmarshal("\xff", target));
}

TEST(FastpbTest, BulkImports) {
  // 255 and 256 sit on either side of the switch to several threads.
  for (int n : {0, 1, 255, 256, 3000}) {
    pb::BulkImportRequest req;
    req.set_import_id("imp");
    for (int i = 0; i < n; i++) {
      pb::ImportRecord* r = req.add_records();
      if (i % 2) {
        r->set_player(std::string(16, static_cast<char>(i)));
      } else {
        r->set_id("id-" + std::to_string(i));
      }
      (*r->mutable_fields())["coins"].set_long_value(i);
      (*r->mutable_fields())["pos"].mutable_location_value()->set_x(i);
    }
    // The comparison is sensitive to record order, and coins holds each record's index, so a
    // record decoded into the wrong slot shows up.
    pb::BulkImportRequest got = Both<pb::BulkImportRequest>(req.SerializeAsString());
    EXPECT_EQ(got.records_size(), n);
  }
  // A later entry of one name replaces the earlier; a missing name or value is empty.
  std::string entries = Tagged(3, 2, Tagged(1, 2, "a") + Tagged(2, 2, Tagged(1, 0, "\x01"))) +
                        Tagged(3, 2, Tagged(1, 2, "a") + Tagged(2, 2, Tagged(1, 0, "\x02"))) +
                        Tagged(3, 2, Tagged(2, 2, Tagged(4, 0, "\x01"))) +
                        Tagged(3, 2, Tagged(1, 2, "b"));
  pb::BulkImportRequest got = Both<pb::BulkImportRequest>(Tagged(2, 2, entries));
  EXPECT_EQ(got.records(0).fields().at("a").int_value(), 2);
  EXPECT_TRUE(got.records(0).fields().at("").bool_value());
  EXPECT_EQ(got.records(0).fields().at("b").kind_case(), pb::Value::KIND_NOT_SET);

  EXPECT_EQ(BulkWorkers(255, 8), 1u);
  EXPECT_EQ(BulkWorkers(256, 8), 2u);
  EXPECT_EQ(BulkWorkers(256, 1), 1u);
  // 10000 / 128 would be 78 threads; the processor count caps it at 8.
  EXPECT_EQ(BulkWorkers(10000, 8), 8u);
}

TEST(FastpbTest, EncodesLikeTheStandardRuntime) {
  auto marshal = [](const google::protobuf::Message& m) {
    // The leading "x" shows that encoding appends and leaves earlier bytes alone.
    std::string out = "x";
    EXPECT_OK(AppendMarshal(out, m));
    EXPECT_EQ(out, "x" + m.SerializeAsString());
    return out.substr(1);
  };
  pb::ApplyResponse r;
  EXPECT_EQ(marshal(r), "");
  r.set_version(300);
  // 300 is 44 + 2 * 128, hence the varint ac 02 after the tag 08.
  EXPECT_EQ(marshal(r), "\x08\xac\x02");
  (*r.mutable_fields())["coins"].set_long_value(1);
  marshal(r);

  pb::ApplyManyResponse many;
  many.add_results()->mutable_response()->set_version(1);
  // From the outside in: a 4-byte result, holding a 2-byte response, holding version 1.
  EXPECT_EQ(marshal(many), std::string("\x0a\x04\x0a\x02\x08\x01", 6));
  many.Clear();
  many.add_results();
  EXPECT_EQ(marshal(many), std::string("\x0a\x00", 2));
  many.Clear();
  many.add_results()->mutable_response();  // a response of version 0
  // Bit 63 forces the longest varint, ten bytes, which the enclosing lengths must count: 11 for
  // the response, 13 for the result.
  many.add_results()->mutable_response()->set_version(uint64_t{1} << 63);
  auto* failed = many.add_results();
  failed->mutable_error()->set_code(9);
  failed->mutable_error()->set_message("version mismatch");
  (*many.add_results()->mutable_response()->mutable_fields())["f"].set_bool_value(true);
  marshal(many);
  pb::ApplyRequest other = Sample();
  marshal(other);
}

}  // namespace
}  // namespace korvane::fastpb
