/*
 * Checks the record codec's writers by comparing bytes, taking protobuf's own serialiser as the
 * reference for single values, history entries and field order. The full record encoding is
 * checked by decoding it and against the serialiser, and then serves as the reference for spliced
 * re-encodings and for the writers that skip the message. The tests use 512 as the large-field
 * limit and share small builders for values and records. Splicing tests carry the data, size and
 * large names of one encoding into the next call, so these three have to come from the same
 * encoding. The random tests use fixed seeds, so a failing round can be repeated.
 */
#include "internal/storage/codec/record_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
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
  // The sample with unknown fields has to stay last: the random splicing test picks an index below
  // size() - 1 to leave it out.
  std::vector<pb::Value> out;
  auto add = [&](auto set) {
    pb::Value v;
    set(v);
    out.push_back(v);
  };
  // No kind is set, so the expected encoding is empty and its size 0.
  add([](pb::Value&) {});
  add([](pb::Value& v) { v.set_int_value(0); });
  add([](pb::Value& v) { v.set_int_value(-1); });
  add([](pb::Value& v) { v.set_int_value(INT32_MAX); });
  add([](pb::Value& v) { v.set_long_value(INT64_MIN); });
  // Equal to 0.0 when compared as a number but different in its bits, so only the byte comparison
  // shows whether the sign survives.
  add([](pb::Value& v) { v.set_double_value(-0.0); });
  // NaN is unequal even to itself, which is why the tests using these samples compare encodings
  // rather than values.
  add([](pb::Value& v) { v.set_double_value(NAN); });
  add([](pb::Value& v) { v.set_bool_value(false); });
  add([](pb::Value& v) { v.set_string_value(""); });
  // A length of 200 is above 127 and so takes a two-byte varint.
  add([](pb::Value& v) { v.set_string_value(std::string(200, 's')); });
  add([](pb::Value& v) { v.set_uuid_value(std::string(16, '\xfe')); });
  add([](pb::Value& v) { v.set_timestamp_value(-1); });
  // The explicit length 2 keeps the leading zero byte, at which a plain C string would end.
  add([](pb::Value& v) { v.set_bytes_value(std::string("\0\1", 2)); });
  add([](pb::Value& v) { v.mutable_list_value()->add_values()->set_int_value(3); });
  // One entry only: the plain serialiser promises no order for map entries, so a second key could
  // make the byte comparisons fail by chance.
  add([](pb::Value& v) { (*v.mutable_map_value()->mutable_entries())["k"].set_bool_value(true); });
  add([](pb::Value& v) {
    v.set_long_value(5);
    pbwire::MutableUnknownFields(v)->AddVarint(99, 1);
  });
  return out;
}

// The encoding is n bytes plus a tag and the length varint: 2 bytes more for n below 128, 3 more
// for n from 128 to 16383. With a limit of 512, n = 509 is therefore the longest string kept
// inline.
pb::Value Str(size_t n) {
  pb::Value v;
  v.set_string_value(std::string(n, 'v'));
  return v;
}

// The two history times stay 0, so the encoding also has gaps in its field order. Tests rely on
// the names coins, name and pos, and on each of their values being small enough to stay inline.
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
    // Starting from a non-empty string shows that the value is appended and what was there is
    // kept.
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
  // The size leaves out the leading encoding byte, hence the 1. The two agree only because no
  // field was left out here.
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
  // The encoder finds the large names itself and r lists none, so they are added to a copy to make
  // protobuf count the `external` entries too.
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
  // A real error fails the expectation here, while giving up passes silently as nullopt, so
  // callers have to assert that the result has a value. The limit must be the same in both calls,
  // or the two encodings could differ in which fields are large.
  auto re = ReencodeStoredRecord(std::string(), old_large, r, 512, prev, touched);
  EXPECT_OK(re);
  if (!re.has_value() || !re->has_value()) return std::nullopt;
  const ReencodedRecord& got = **re;
  auto full = EncodeStoredRecord(std::string(), r, 512);
  EXPECT_OK(full);
  EXPECT_EQ(got.size, full->size);
  EXPECT_EQ(got.large, full->large);
  EXPECT_EQ(got.data, full->data);
  return *re;
}

TEST(RecordCodecTest, FullEncodingSortsTheFields) {
  spb::StoredRecord r;
  // The two bytes of the last name but two are above 7F. They sort after the ASCII names only if
  // bytes compare as unsigned; as signed chars they would come first.
  for (const char* n : {"m", "b", "\xc3\xa9", "a", "ab", ""})
    (*r.mutable_fields())[n].set_bool_value(true);
  auto enc = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(enc);
  std::vector<std::string> names;
  pbwire::Reader rd(std::string_view(enc->data).substr(1));
  // Only fields are set and zero numbers are left out, so the body is nothing but map entries and
  // each tag can be read as followed by a length.
  while (!rd.empty()) {
    uint64_t tag;
    std::string_view entry;
    ASSERT_TRUE(rd.Varint(tag) && rd.Bytes(entry));
    // An entry starts with 0A and the name's length, so for "ab" it is 0A 02 61 62 and substr(2,
    // 2) gives the name. Reading the length from one byte holds for names shorter than 128.
    names.emplace_back(entry.substr(2, static_cast<uint8_t>(entry[1])));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "ab", "b", "m", "\xc3\xa9"}));
  // The order protobuf itself writes deterministically.
  std::string det;
  {
    // The inner scope matters: the coded stream hands back its unused buffer space when destroyed,
    // and only then does det have its final length.
    google::protobuf::io::StringOutputStream s(&det);
    google::protobuf::io::CodedOutputStream c(&s);
    c.SetSerializationDeterministic(true);
    r.SerializeToCodedStream(&c);
  }
  EXPECT_EQ(enc->data, "\x01" + det);
}

TEST(RecordCodecTest, SplicingWritesOnlyTheTouchedEntries) {
  spb::StoredRecord r = Sample();
  auto full = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(full);

  // Changed, added before, between and after the others, and unset.
  (*r.mutable_fields())["coins"].set_long_value(300);
  (*r.mutable_fields())["a"].set_int_value(1);
  (*r.mutable_fields())["oak"].set_int_value(2);
  (*r.mutable_fields())["zz"].set_int_value(3);
  r.mutable_fields()->erase("name");
  r.set_version(8);
  // The touched names are deliberately out of order, and "name" is touched but no longer in the
  // record, which stands for an unset field.
  auto re = Reencode(r, Stored{full->data, full->size}, {"zz", "name", "coins", "a", "oak"});
  ASSERT_TRUE(re.has_value());
  // Every field unset, then one set again.
  r.mutable_fields()->clear();
  auto empty = Reencode(r, Stored{re->data, re->size}, {"a", "coins", "oak", "pos", "zz"});
  ASSERT_TRUE(empty.has_value());
  (*r.mutable_fields())["b"].set_int_value(1);
  // The previous encoding has no map entry left, so the new one must find its place between the
  // leading numbers and the history fields.
  ASSERT_TRUE(Reencode(r, Stored{empty->data, empty->size}, {"b"}).has_value());
}

TEST(RecordCodecTest, SplicingMatchesTheFullEncodingOverRandomWrites) {
  std::mt19937_64 rng(20261218);
  const std::vector<pb::Value> samples = SampleValues();
  auto random_value = [&](pb::Value& v) {
    switch (rng() % 4) {
      case 0:
        v.set_long_value(static_cast<int64_t>(rng()));
        break;
      case 1:
        // The longer strings have 400 to 599 bytes, and those from 510 on exceed the limit, so
        // fields move between inline and large in both directions.
        v = Str(rng() % 3 == 0 ? 400 + rng() % 200 : rng() % 40);  // sometimes large
        break;
      default:
        // Skips the sample with unknown fields, which the splice never takes.
        v = samples[rng() % (samples.size() - 1)];
    }
  };
  // With just 30 names, writes often hit existing fields as well as missing ones.
  auto name = [&] { return "f" + std::to_string(rng() % 30); };
  int spliced = 0;
  for (int round = 0; round < 300; round++) {
    spb::StoredRecord r;
    r.set_version(rng() % 5);
    r.set_history_actor(rng() % 2 ? "srv" : "");
    for (int i = 0, n = static_cast<int>(rng() % 25); i < n; i++) {
      random_value((*r.mutable_fields())[name()]);
    }
    auto enc = EncodeStoredRecord(std::string(), r, 512);
    ASSERT_OK(enc);
    Stored prev{enc->data, enc->size};
    std::vector<std::string> large = enc->large;
    for (int write = 0; write < 10; write++) {
      std::vector<std::string> touched;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; i++) {
        std::string f = name();
        // The re-encoder expects each touched name once and gives up on a repeat, which the check
        // in the else branch below would report as a failure.
        if (std::find(touched.begin(), touched.end(), f) != touched.end()) continue;
        touched.push_back(f);
        if (rng() % 4 == 0) {
          // The field may not have existed, which covers a touched name absent both before and
          // after the write.
          r.mutable_fields()->erase(f);
        } else {
          random_value((*r.mutable_fields())[f]);
        }
      }
      r.set_version(r.version() + 1);
      // Times from 0 to 99999 take no bytes at all or one to three varint bytes, so the part
      // before the map entries changes length between writes.
      r.set_updated_at_ms(static_cast<int64_t>(rng() % 100000));
      r.set_history_writes(static_cast<uint32_t>(rng() % 3));
      auto full = EncodeStoredRecord(std::string(), r, 512);
      ASSERT_OK(full);
      auto re = ReencodeStoredRecord(std::string(), large, r, 512, prev, touched);
      ASSERT_OK(re);
      if (re->has_value()) {
        spliced++;
        ASSERT_EQ((*re)->data, full->data) << "round " << round << " write " << write;
        ASSERT_EQ((*re)->size, full->size);
        ASSERT_EQ((*re)->large, full->large);
      } else {
        // Only a large field touched, or one made large, sends the write to a full encoding.
        bool large_touched = false;
        for (const std::string& f : touched) {
          auto it = r.fields().find(f);
          large_touched |= std::find(large.begin(), large.end(), f) != large.end() ||
                           (it != r.fields().end() && ValueSize(it->second) > 512);
        }
        ASSERT_TRUE(large_touched) << "round " << round << " write " << write;
      }
      // The next write starts from the full encoding, so the chain goes on even after the splice
      // gave up.
      prev = Stored{full->data, full->size};
      large = full->large;
    }
  }
  // Giving up is a permitted result above, so without this count a re-encoder that hardly ever
  // splices could still pass.
  EXPECT_GT(spliced, 1000);
}

TEST(RecordCodecTest, SplicingAnUnorderedEncodingGivesUp) {
  // Two entries in descending order, as a store written before the order was kept may hold.
  spb::StoredRecord r;
  (*r.mutable_fields())["a"].set_int_value(1);
  (*r.mutable_fields())["b"].set_int_value(2);
  auto enc = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(enc);
  std::string_view body = std::string_view(enc->data).substr(1);
  // Halving works because no other field is set and both names and both values encode to the same
  // length. Setting a version or using a longer name would cut through an entry.
  const size_t half = body.size() / 2;  // two entries of equal length
  std::string swapped = "\x01" + std::string(body.substr(half)) + std::string(body.substr(0, half));
  spb::StoredRecord back = DecodeRecord(swapped);
  EXPECT_TRUE(MessageDifferencer::Equals(back, r));
  const std::vector<std::string> touched = {"a"};
  auto re = ReencodeStoredRecord(std::string(), {}, r, 512, Stored{swapped, 0}, touched);
  ASSERT_OK(re);
  EXPECT_FALSE(re->has_value());
}

TEST(RecordCodecTest, ReencodingKeepsLargeFieldsApart) {
  spb::StoredRecord r = Sample();
  (*r.mutable_fields())["book"] = Str(2000);
  auto full = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(full);
  ASSERT_EQ(full->large, std::vector<std::string>{"book"});
  Stored prev{full->data, full->size};
  (*r.mutable_fields())["coins"].set_long_value(1);
  auto re = Reencode(r, prev, {"coins"}, full->large);
  ASSERT_TRUE(re.has_value());
  // Without a previous size the large field's inline size is summed from the values.
  re = Reencode(r, Stored{full->data, 0}, {"coins"}, full->large);
  ASSERT_TRUE(re.has_value());
}

TEST(RecordCodecTest, ReencodingGivesUp) {
  spb::StoredRecord r = Sample();
  (*r.mutable_fields())["book"] = Str(2000);
  auto full = EncodeStoredRecord(std::string(), r, 512);
  ASSERT_OK(full);
  Stored prev{full->data, full->size};
  std::vector<std::string> large = full->large;

  auto gives_up = [&](const spb::StoredRecord& rec, const Stored& p,
                      std::vector<std::string> touched, std::vector<std::string> old_large) {
    auto re = ReencodeStoredRecord(std::string(), old_large, rec, 512, p, touched);
    // The outer result must hold a value and the inner optional must not, so an error does not
    // count as giving up.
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
  EXPECT_TRUE(gives_up(r, Stored{"\x02" + full->data.substr(1), 0}, {"coins"}, large));
  // The record carries fields of a newer schema.
  spb::StoredRecord newer = r;
  pbwire::MutableUnknownFields(newer)->AddVarint(12, 1);
  EXPECT_TRUE(gives_up(newer, prev, {"coins"}, large));
  // The previous encoding holds a field numbered 12.
  Stored with12{full->data + std::string("\x60\x01", 2), 0};
  // The byte 60 is field number 12 shifted left by 3 with wire type 0, and 01 is its varint value.
  EXPECT_TRUE(gives_up(r, with12, {"coins"}, large));
  // An old large field that the record lost; an untouched old entry the record lost.
  spb::StoredRecord lost = r;
  lost.mutable_fields()->erase("book");
  // "book" is still among the old large names but has no value in the record and is not reported
  // as touched, so the inputs contradict each other.
  EXPECT_TRUE(gives_up(lost, prev, {"coins"}, large));
  lost = r;
  lost.mutable_fields()->erase("pos");
  // Here the contradiction is in an inline field: "pos" has an entry in the previous encoding, is
  // gone from the record and was not named as touched.
  EXPECT_TRUE(gives_up(lost, prev, {"coins"}, large));
  // A malformed previous encoding.
  EXPECT_TRUE(
      gives_up(r, Stored{full->data.substr(0, full->data.size() - 1), 0}, {"coins"}, large));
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
  // These are the tags of fields 10, 11 and 12, for example 10 * 8 + 0 = 50 in hex. The search
  // covers the whole encoding, so it works only while no name or id above contains the letters P,
  // Z or b, which are the same bytes.
  for (char tag : {'\x50', '\x5a', '\x62'}) EXPECT_EQ(enc->find(tag), std::string::npos);

  h.set_writes(9);
  h.set_actor_id("id");
  h.set_actor_name("name");
  h.set_downsampled(true);
  enc = EncodeHistory(h);
  ASSERT_OK(enc);
  EXPECT_EQ(*enc, "\x01" + h.SerializeAsString());
}

// The writers of a new record match the message encoders byte for byte: values of every kind,
// some over the large-field limit, zero and edge times, with and without an actor.
TEST(RecordCodecTest, NewRecordWritersMatchTheMessageEncoders) {
  const std::vector<pb::Value> values = SampleValues();
  std::mt19937_64 rng(11);
  std::string out;
  std::vector<uint32_t> large;
  for (int round = 0; round < 300; round++) {
    std::vector<std::string> names;
    std::vector<NewField> fields;
    size_t n = rng() % 8;
    // A name is one letter repeated, giving 12 possible names, so duplicates are common. Sorting
    // and then removing them gives the ascending, distinct order NewRecord requires.
    for (size_t i = 0; i < n; i++) names.push_back(std::string(1 + rng() % 3, 'a' + rng() % 4));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<pb::Value> vals;
    for (size_t i = 0; i < names.size(); i++) {
      // These strings encode to 503 to 532 bytes, on both sides of the limit.
      vals.push_back(rng() % 6 == 0 ? Str(500 + rng() % 30) : values[rng() % values.size()]);
    }
    // A separate loop, because the fields point into vals and names: growing vals after taking an
    // address could move its elements and leave the pointer dangling.
    for (size_t i = 0; i < names.size(); i++) fields.push_back(NewField{names[i], &vals[i]});
    const int64_t times[] = {0, 1, 1700000000000, INT64_MAX};
    NewRecord r;
    r.updated_at_ms = times[rng() % 4];
    r.fields = fields;
    r.history_entry = rng() % 3;
    r.history_last_ms = times[rng() % 4];
    r.history_merge_until_ms = times[rng() % 4];
    // Kept in a named string because history_actor is only a view and must not outlive its text.
    const std::string actor = rng() % 2 == 0 ? "" : "tok";
    r.history_actor = actor;

    spb::StoredRecord m;
    m.set_version(1);
    m.set_updated_at_ms(r.updated_at_ms);
    for (size_t i = 0; i < names.size(); i++) (*m.mutable_fields())[names[i]] = vals[i];
    // Compared before the history fields are set on m, since NewRecordSize does not count them.
    EXPECT_EQ(NewRecordSize(r), RecordSize(m));
    m.set_history_entry(r.history_entry);
    m.set_history_last_ms(r.history_last_ms);
    m.set_history_merge_until_ms(r.history_merge_until_ms);
    m.set_history_actor(actor);
    m.set_history_writes(1);
    Result<EncodedRecord> want = EncodeStoredRecord({}, m, 512);
    ASSERT_OK(want);
    out.clear();
    // large still holds the previous round's positions, so the comparison below also requires that
    // they do not remain in the list.
    ASSERT_OK(AppendNewRecord(out, r, 512, large));
    EXPECT_EQ(out, want->data);
    std::vector<std::string> got_large;
    for (uint32_t i : large) got_large.push_back(names[i]);
    EXPECT_EQ(got_large, want->large);

    spb::StoredHistory h;
    const int64_t at = times[rng() % 4];
    const bool exact = rng() % 2 == 0;
    h.set_first_ms(at);
    h.set_last_ms(at);
    h.set_to_version(1);
    h.set_exact(exact);
    h.set_writes(1);
    h.set_actor_id(actor);
    h.set_actor_name(actor.empty() ? "" : "importer");
    // Nothing existed before the first write, so every touched name is listed as absent, in the
    // same ascending order as fields.
    for (const std::string& name : names) h.add_absent_before(name);
    Result<std::string> want_h = EncodeHistory(h);
    ASSERT_OK(want_h);
    out.clear();
    AppendNewHistory(out, at, exact, h.actor_id(), h.actor_name(), fields);
    EXPECT_EQ(out, *want_h);
  }
}

}  // namespace
}  // namespace korvane::storage
