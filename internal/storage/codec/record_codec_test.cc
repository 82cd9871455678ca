#include "internal/storage/codec/record_codec.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/storage/codec/codec.h"
#include "internal/storage/codec/pbwire.h"
#include "platform/testutil/testutil.h"

namespace korvane::storage {
namespace {

using google::protobuf::util::MessageDifferencer;

// Values of every kind, scalars with their edge values.
std::vector<pb::Value> SampleValues() {
  std::vector<pb::Value> out;
  auto add = [&](auto set) {
    pb::Value v;
    set(v);
    out.push_back(v);
  };
  add([](pb::Value&) {});
  add([](pb::Value& v) { v.set_int_value(0); });
  add([](pb::Value& v) { v.set_int_value(-1); });
  add([](pb::Value& v) { v.set_int_value(INT32_MAX); });
  add([](pb::Value& v) { v.set_long_value(INT64_MIN); });
  add([](pb::Value& v) { v.set_double_value(-0.0); });
  add([](pb::Value& v) { v.set_double_value(NAN); });
  add([](pb::Value& v) { v.set_bool_value(false); });
  add([](pb::Value& v) { v.set_string_value(""); });
  add([](pb::Value& v) { v.set_string_value(std::string(200, 's')); });
  add([](pb::Value& v) { v.set_uuid_value(std::string(16, '\xfe')); });
  add([](pb::Value& v) { v.set_timestamp_value(-1); });
  add([](pb::Value& v) { v.set_bytes_value(std::string("\0\1", 2)); });
  add([](pb::Value& v) { v.mutable_list_value()->add_values()->set_int_value(3); });
  add([](pb::Value& v) { (*v.mutable_map_value()->mutable_entries())["k"].set_bool_value(true); });
  add([](pb::Value& v) {
    v.set_long_value(5);
    pbwire::MutableUnknownFields(v)->AddVarint(99, 1);
  });
  return out;
}

pb::Value Str(size_t n) {
  pb::Value v;
  v.set_string_value(std::string(n, 'v'));
  return v;
}

spb::StoredRecord Sample() {
  spb::StoredRecord r;
  r.set_version(7);
  r.set_fence_epoch(3);
  r.set_updated_at_ms(1700000000000);
  (*r.mutable_fields())["coins"].set_long_value(10);
  (*r.mutable_fields())["name"].set_string_value("steve");
  (*r.mutable_fields())["pos"].mutable_list_value()->add_values()->set_double_value(1.5);
  r.set_history_entry(4);
  r.set_history_actor("srv");
  r.set_history_writes(2);
  r.set_history_dirty(true);
  return r;
}

spb::StoredRecord DecodeRecord(const std::string& data) {
  spb::StoredRecord r;
  EXPECT_OK(Decode(data, r));
  return r;
}

TEST(RecordCodecTest, ValuesEncodeAsTheRuntimeDoes) {
  for (const pb::Value& v : SampleValues()) {
    std::string want = v.SerializeAsString();
    EXPECT_EQ(ValueSize(v), want.size()) << v.DebugString();
    std::string got = "x";
    ASSERT_OK(AppendValue(got, &v));
    EXPECT_EQ(got, "x" + want) << v.DebugString();
    auto enc = EncodeValue(v);
    ASSERT_OK(enc);
    EXPECT_EQ(*enc, "\x01" + want);
    EXPECT_EQ(enc->capacity() >= enc->size(), true);
  }
  EXPECT_EQ(ValueSize(nullptr), 0u);
  std::string out;
  ASSERT_OK(AppendValue(out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST(RecordCodecTest, FullEncodingDecodesToTheRecord) {
  spb::StoredRecord r = Sample();
  auto enc = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(enc);
  EXPECT_TRUE(enc->large.empty());
  EXPECT_TRUE(MessageDifferencer::Equals(DecodeRecord(enc->data), r));
  EXPECT_EQ(enc->size, static_cast<int64_t>(enc->data.size()) - 1);
  EXPECT_EQ(RecordSize(r), enc->size);
  EXPECT_EQ(static_cast<size_t>(RecordSize(r)), r.ByteSizeLong());

  // Fields of a newer schema are kept at the end.
  pbwire::MutableUnknownFields(r)->AddVarint(12, 1);
  enc = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(enc);
  EXPECT_EQ(pbwire::UnknownFields(DecodeRecord(enc->data)).field_count(), 1);
}

TEST(RecordCodecTest, LargeFieldsGoApart) {
  spb::StoredRecord r;
  (*r.mutable_fields())["at"] = Str(510);  // 3 + 510 = 513 bytes: apart
  (*r.mutable_fields())["b"] = Str(600);
  (*r.mutable_fields())["a"] = Str(509);  // 512 bytes: inline
  EXPECT_EQ(ValueSize(r.fields().at("a")), 512u);
  EXPECT_EQ(ValueSize(r.fields().at("at")), 513u);
  auto enc = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(enc);
  EXPECT_EQ(enc->large, (std::vector<std::string>{"at", "b"}));
  spb::StoredRecord back = DecodeRecord(enc->data);
  EXPECT_EQ(back.fields_size(), 1);
  EXPECT_TRUE(back.fields().contains("a"));
  EXPECT_EQ(std::vector<std::string>(back.external().begin(), back.external().end()),
            (std::vector<std::string>{"at", "b"}));
  // The size counts every field inline beside the list of large names.
  spb::StoredRecord all = r;
  all.add_external("at");
  all.add_external("b");
  EXPECT_EQ(enc->size, static_cast<int64_t>(all.ByteSizeLong()));
}

TEST(RecordCodecTest, RecordSizeCountsLargeFieldsInline) {
  spb::StoredRecord r;
  (*r.mutable_fields())["f"] = Str(1000);
  EXPECT_EQ(static_cast<size_t>(RecordSize(r)), r.ByteSizeLong());
  EXPECT_GT(RecordSize(r), 1000);
}

// Re-encodes r after a write of touched and checks it against a full encoding.
std::optional<ReencodedRecord> Reencode(const spb::StoredRecord& r, const Stored& prev,
                                        std::vector<std::string> touched,
                                        std::vector<std::string> old_large = {}) {
  auto re = ReencodeStoredRecord(std::string(), old_large, r, 512, prev, touched);
  EXPECT_OK(re);
  if (!re.has_value() || !re->has_value()) return std::nullopt;
  const ReencodedRecord& got = **re;
  auto full = EncodeStoredRecord(std::string(), r, 512);
  EXPECT_OK(full);
  EXPECT_EQ(got.size, full->size);
  EXPECT_EQ(got.large, full->large);
  EXPECT_TRUE(MessageDifferencer::Equals(DecodeRecord(got.data), DecodeRecord(full->data)));
  return *re;
}

TEST(RecordCodecTest, ReencodingCopiesUntouchedEntries) {
  spb::StoredRecord r = Sample();
  auto full = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(full);
  Stored prev{full->data, full->size, {}};

  // First write of coins walks the old encoding.
  (*r.mutable_fields())["coins"].set_long_value(11);
  r.set_version(8);
  auto first = Reencode(r, prev, {"coins"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->layout.kept, 2);
  EXPECT_EQ(first->layout.changed, std::vector<std::string>{"coins"});

  // The next write of the same field copies the kept range as it stands.
  Stored prev2{first->data, first->size, first->layout};
  (*r.mutable_fields())["coins"].set_long_value(300);
  auto second = Reencode(r, prev2, {"coins"});
  ASSERT_TRUE(second.has_value());
  const Layout& a = first->layout;
  const Layout& b = second->layout;
  EXPECT_EQ(second->data.substr(b.body, b.tail - b.body),
            first->data.substr(a.body, a.tail - a.body));

  // A new field joins the touched entries.
  (*r.mutable_fields())["fresh"].set_bool_value(true);
  auto third = Reencode(r, Stored{second->data, second->size, second->layout}, {"fresh"});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->layout.kept, 3);

  // Unsetting a field gives a zero layout, so that the next write walks again.
  r.mutable_fields()->erase("name");
  auto fourth = Reencode(r, Stored{third->data, third->size, third->layout}, {"name"});
  ASSERT_TRUE(fourth.has_value());
  EXPECT_TRUE(fourth->layout.Zero());
  auto fifth = Reencode(r, Stored{fourth->data, fourth->size, fourth->layout}, {"coins"});
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(fifth->layout.kept, 2);
}

TEST(RecordCodecTest, ReencodingKeepsLargeFieldsApart) {
  spb::StoredRecord r = Sample();
  (*r.mutable_fields())["book"] = Str(2000);
  auto full = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(full);
  ASSERT_EQ(full->large, std::vector<std::string>{"book"});
  Stored prev{full->data, full->size, {}};
  (*r.mutable_fields())["coins"].set_long_value(1);
  auto re = Reencode(r, prev, {"coins"}, full->large);
  ASSERT_TRUE(re.has_value());
  // Without a previous size the large field's inline size is summed from the values.
  re = Reencode(r, Stored{full->data, 0, {}}, {"coins"}, full->large);
  ASSERT_TRUE(re.has_value());
}

TEST(RecordCodecTest, ReencodingGivesUp) {
  spb::StoredRecord r = Sample();
  (*r.mutable_fields())["book"] = Str(2000);
  auto full = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(full);
  Stored prev{full->data, full->size, {}};
  std::vector<std::string> large = full->large;

  auto gives_up = [&](const spb::StoredRecord& rec, const Stored& p,
                      std::vector<std::string> touched, std::vector<std::string> old_large) {
    auto re = ReencodeStoredRecord(std::string(), old_large, rec, 512, p, touched);
    return re.has_value() && !re->has_value();
  };
  // A touched field that was large; a touched field grown beyond the limit; a repeated name.
  EXPECT_TRUE(gives_up(r, prev, {"book"}, large));
  spb::StoredRecord grown = r;
  (*grown.mutable_fields())["name"] = Str(600);
  EXPECT_TRUE(gives_up(grown, prev, {"name"}, large));
  EXPECT_TRUE(gives_up(r, prev, {"coins", "coins"}, large));
  // No previous data, or not the protobuf encoding.
  EXPECT_TRUE(gives_up(r, Stored{}, {"coins"}, large));
  EXPECT_TRUE(gives_up(r, Stored{"\x02" + full->data.substr(1), 0, {}}, {"coins"}, large));
  // The record carries fields of a newer schema.
  spb::StoredRecord newer = r;
  pbwire::MutableUnknownFields(newer)->AddVarint(12, 1);
  EXPECT_TRUE(gives_up(newer, prev, {"coins"}, large));
  // The previous encoding holds a field numbered 12.
  Stored with12{full->data + std::string("\x60\x01", 2), 0, {}};
  EXPECT_TRUE(gives_up(r, with12, {"coins"}, large));
  // An old large field that the record lost; an untouched old entry the record lost.
  spb::StoredRecord lost = r;
  lost.mutable_fields()->erase("book");
  EXPECT_TRUE(gives_up(lost, prev, {"coins"}, large));
  lost = r;
  lost.mutable_fields()->erase("pos");
  EXPECT_TRUE(gives_up(lost, prev, {"coins"}, large));
  // A malformed previous encoding.
  EXPECT_TRUE(
      gives_up(r, Stored{full->data.substr(0, full->data.size() - 1), 0, {}}, {"coins"}, large));
}

TEST(RecordCodecTest, HistoryEncodingIsTheStandardOne) {
  spb::StoredHistory h;
  h.set_first_ms(1);
  h.set_last_ms(2);
  h.set_to_version(3);
  h.set_existed_before(true);
  (*h.mutable_before())["coins"].set_long_value(5);
  h.add_absent_before("x");
  h.set_transaction_id("t");
  auto enc = EncodeHistory(h);
  ASSERT_OK(enc);
  EXPECT_EQ(*enc, "\x01" + h.SerializeAsString());
  // No writes and no actor: nothing of fields 10 to 12.
  spb::StoredHistory back;
  ASSERT_OK(Decode(*enc, back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, h));
  for (char tag : {'\x50', '\x5a', '\x62'}) EXPECT_EQ(enc->find(tag), std::string::npos);

  h.set_writes(9);
  h.set_actor_id("id");
  h.set_actor_name("name");
  h.set_downsampled(true);
  enc = EncodeHistory(h);
  ASSERT_OK(enc);
  EXPECT_EQ(*enc, "\x01" + h.SerializeAsString());
}

}  // namespace
}  // namespace korvane::storage
