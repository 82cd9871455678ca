/*
 * Checks the codec mostly by encoding, decoding and comparing whole messages, and in a few places
 * against exact bytes that pin the stored layout. FullChange is the shared sample, with the
 * optional sections filled, so that cutting it short also reaches them. Error texts are compared
 * literally, so rewording one in the codec breaks tests here. The tests share no mutable state and
 * may run in any order.
 */
#include "internal/storage/codec/codec.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/storage/codec/pbwire.h"
#include "platform/testutil/testutil.h"

namespace korvane::storage {
namespace {

using google::protobuf::util::MessageDifferencer;

std::string Msg(const Error& err) { return err.Message(); }

pb::Value Long(int64_t v) {
  pb::Value value;
  value.set_long_value(v);
  return value;
}

// The version 300 and the import count 1000 take two varint bytes and the time -5 takes ten, so a
// cut can also fall inside a number.
spb::StoredChange FullChange() {
  spb::StoredChange c;
  c.set_namespace_("game");
  c.set_collection("stats");
  c.set_key(std::string(16, '\x07'));
  c.set_player_key(true);
  c.set_version(300);
  c.set_time_ms(-5);
  (*c.mutable_fields())["coins"] = Long(12);
  (*c.mutable_fields())["name"].set_string_value("steve");
  c.add_removed("old");
  c.set_transaction_id("tx-1");
  c.set_imported(1000);
  return c;
}

TEST(CodecTest, DecodeByEncodingByte) {
  spb::StoredChange change;
  spb::StoredRecord record;
  record.set_version(9);
  EXPECT_EQ(Msg(Decode("", record)), "storage: empty value");
  // The byte 01 alone is a whole value: an empty protobuf message, which parses and resets the
  // version 9 set above.
  ASSERT_OK(Decode("\x01", record));
  EXPECT_EQ(record.version(), 0u);
  EXPECT_EQ(Msg(Decode("\x02", change)), "storage: corrupt change: truncated");
  EXPECT_TRUE(platform::errors::Is(Decode("\x02", change), ErrTruncated()));
  EXPECT_EQ(Msg(Decode("\x02", record)), "storage: unknown value encoding 2");
  EXPECT_EQ(Msg(Decode("\x03\x00", change)), "storage: unknown value encoding 3");
  EXPECT_EQ(Msg(Decode("\xff", change)), "storage: unknown value encoding 255");
  // 08 announces a varint that does not follow, so the protobuf parser refuses the message.
  EXPECT_EQ(Msg(Decode(std::string("\x01\x08", 2), record)),
            "storage: corrupt value: invalid protobuf encoding of korvane.storage.v1.StoredRecord");

  auto encoded = Encode(FullChange());
  ASSERT_OK(encoded);
  EXPECT_EQ((*encoded)[0], '\x01');
  ASSERT_OK(Decode(*encoded, change));
  EXPECT_TRUE(MessageDifferencer::Equals(change, FullChange()));
}

TEST(CodecTest, CompactChangeBytesAndRoundTrip) {
  spb::StoredChange small;
  small.set_namespace_("n");
  small.set_collection("c");
  small.set_key("k");
  small.set_version(1);
  small.set_time_ms(2);
  (*small.mutable_fields())["f"] = Long(3);
  auto got = EncodeChange(small);
  ASSERT_OK(got);
  // Read in order: 02, flags 0, then n, c and k each behind a length of 1, version 1, time 2, one
  // field named f, and its two-byte value, tag 10 and 3. The literal is split before c and f
  // because both are hex digits and would join the escape in front.
  EXPECT_EQ(*got, std::string("\x02\x00\x01n\x01"
                              "c\x01k\x01\x02\x01\x01"
                              "f\x02\x10\x03",
                              16));

  auto full = EncodeChange(FullChange());
  ASSERT_OK(full);
  EXPECT_EQ((*full)[0], '\x02');
  // 1 + 4 + 8 + 16 = 29, which is 1d in hex.
  EXPECT_EQ((*full)[1], '\x1d');  // every flag but deleted
  spb::StoredChange back;
  ASSERT_OK(Decode(*full, back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, FullChange()));

  // A negative time takes ten varint bytes and comes back.
  EXPECT_EQ(back.time_ms(), -5);
}

TEST(CodecTest, CompactChangeRefusesBadInput) {
  auto full = EncodeChange(FullChange());
  ASSERT_OK(full);
  spb::StoredChange c;
  // The import count is the last section and is complete, so the extra byte is left over instead
  // of being read as data.
  EXPECT_EQ(Msg(Decode(*full + "x", c)), "storage: corrupt change: 1 bytes after the entry");
  // Starts at 1 because an empty value has its own error. An early cut leaves a required part
  // missing and a late one leaves out a section that the flags promised, so no prefix may pass as
  // a shorter change.
  for (size_t n = 1; n < full->size(); n++) {
    EXPECT_TRUE(platform::errors::Is(Decode(full->substr(0, n), c), ErrTruncated())) << n;
  }
  // A field count of 1000 with 20 bytes in all is truncated, not an allocation of 1000.
  std::string big(
      "\x02\x00\x01n\x01"
      "c\x01k\x01\x02\xe8\x07",
      12);
  // e8 07 is the varint 1000: 104 plus 7 times 128. Eight bytes follow it, fewer than the count,
  // so no field is read.
  big.resize(20, '\x01');
  EXPECT_TRUE(platform::errors::Is(Decode(big, c), ErrTruncated()));
  EXPECT_EQ(c.fields_size(), 0);
  // An 11-byte varint is no varint.
  EXPECT_TRUE(
      platform::errors::Is(Decode("\x02" + std::string(10, '\x80') + "\x00", c), ErrTruncated()));
  // A value that is not a Value names its field.
  std::string bad(
      "\x02\x00\x01n\x01"
      "c\x01k\x01\x02\x01\x01"
      "f\x01\x08",
      15);
  // The field's one-byte value is 08, a tag without its number, so the lengths still read and only
  // the parse of the value fails.
  EXPECT_EQ(Msg(Decode(bad, c)),
            "storage: corrupt change: field \"f\": invalid protobuf encoding of a value");
}

TEST(CodecTest, ChangeWithFieldsOfANewerSchemaKeepsThem) {
  spb::StoredChange c = FullChange();
  // Puts number 40 among the unknown fields, for which the compact form has no place.
  pbwire::MutableUnknownFields(c)->AddVarint(40, 7);
  auto encoded = EncodeChange(c);
  ASSERT_OK(encoded);
  EXPECT_EQ((*encoded)[0], '\x01');
  spb::StoredChange back;
  ASSERT_OK(Decode(*encoded, back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, c));
  EXPECT_EQ(pbwire::UnknownFields(back).field_count(), 1);
}

TEST(CodecTest, AppendRecordChange) {
  google::protobuf::Map<std::string, pb::Value> fields;
  fields["a"] = Long(1);
  fields["b"] = Long(2);
  fields["untouched"] = Long(3);
  // gone has no entry in fields, so it must come out as removed; untouched is in fields but not
  // listed here, so it must not be written.
  std::vector<std::string> touched = {"b", "gone", "a"};
  struct Case {
    const char* name;
    RecordChange change;
    std::vector<std::pair<std::string, int64_t>> want_fields;
    std::vector<std::string> want_removed;
  } cases[] = {
      {"mixed",
       {.ns = "g",
        .collection = "c",
        .key = "k",
        .version = 4,
        .time_ms = 5,
        .fields = &fields,
        .touched = touched,
        .transaction_id = "t"},
       {{"b", 2}, {"a", 1}},
       {"gone"}},
      {"all unset",
       {.ns = "g",
        .collection = "c",
        .key = "k",
        .version = 4,
        .fields = nullptr,
        .touched = touched},
       {},
       {"b", "gone", "a"}},
      {"delete",
       {.ns = "g",
        .collection = "c",
        .key = "k",
        .player_key = true,
        .deleted = true,
        .fields = &fields,
        .touched = touched},
       {},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string buf = "prefix";
    ASSERT_OK(AppendRecordChange(buf, tc.change));
    ASSERT_TRUE(buf.starts_with("prefix"));
    // Skips the six bytes of prefix; what follows must decode as a value of its own.
    std::string value = buf.substr(6);
    spb::StoredChange back;
    ASSERT_OK(Decode(value, back));
    EXPECT_EQ(back.deleted(), tc.change.deleted);
    EXPECT_EQ(back.player_key(), tc.change.player_key);
    EXPECT_EQ(back.version(), tc.change.version);
    EXPECT_EQ(back.transaction_id(), tc.change.transaction_id);
    ASSERT_EQ(back.fields_size(), static_cast<int>(tc.want_fields.size()));
    for (const auto& [name, v] : tc.want_fields) EXPECT_EQ(back.fields().at(name).long_value(), v);
    EXPECT_EQ(std::vector<std::string>(back.removed().begin(), back.removed().end()),
              tc.want_removed);
    // Fields in touched order: the first field name follows the count.
    if (!tc.want_fields.empty()) {
      EXPECT_NE(value.find("\x01"
                           "b\x02\x10\x02"),
                std::string::npos);
    }
    // The flags stay below 80 hex and so fit one varint byte, right after the encoding byte.
    uint8_t flags = static_cast<uint8_t>(value[1]);
    EXPECT_EQ((flags & 4) != 0, !tc.want_removed.empty());
    if (tc.change.deleted) {
      EXPECT_EQ(flags & 2, 2);
    }
  }
}

TEST(CodecTest, ChangeIsAbout) {
  const std::string p(16, 'p');
  // Builds a change without fields, so that only the key and the player flag vary.
  auto compact = [](std::string_view key, bool player) {
    std::string out;
    EXPECT_OK(AppendRecordChange(
        out, {.ns = "g", .collection = "c", .key = key, .player_key = player, .version = 1}));
    return out;
  };
  spb::StoredChange proto;
  proto.set_key(p);
  proto.set_player_key(true);
  struct Case {
    std::string change;
    bool want;
  } cases[] = {
      {compact(p, true), true},
      {compact(p, false), false},  // a global record whose id has the same bytes
      {compact(std::string(16, 'q'), true), false},
      {*Encode(proto), true},
  };
  for (const Case& c : cases) {
    Result<bool> got = ChangeIsAbout(c.change, p);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // Eight bytes end one byte into the sixteen-byte key: the encoding, the flags, g and c with
  // their lengths, the key's length and one p.
  std::string cut = compact(p, true).substr(0, 8);
  EXPECT_EQ(ChangeIsAbout(cut, p).error().Message(), "storage: corrupt change: truncated");
  EXPECT_FALSE(ChangeIsAbout("\x07", p));
}

TEST(CodecTest, ChangeGroups) {
  // Records what reached fn, including entries handed out before an error, so a failing case can
  // still expect some.
  auto walk = [](std::string_view value, std::vector<std::pair<uint64_t, std::string>>& seen) {
    return ChangeEntries(value, [&](uint64_t off, std::string_view c) {
      seen.emplace_back(off, std::string(c));
      return Error();
    });
  };
  auto group = [](std::initializer_list<std::pair<uint64_t, std::string>> entries) {
    std::string g;
    StartChangeGroup(g, entries.size());
    for (const auto& [step, c] : entries) AppendGroupEntry(g, step, c);
    return g;
  };
  // The entry texts need not be valid changes, because the walk does not decode them. Steps 2 and
  // 3 give offsets 2 and 5, since the first step counts as well.
  struct Case {
    std::string value;
    std::vector<std::pair<uint64_t, std::string>> want;
    // Empty for a walk that succeeds.
    std::string err;
  } cases[] = {
      {group({{0,
               "\x02"
               "a"},
              {1,
               "\x02"
               "b"},
              {1,
               "\x02"
               "c"}}),
       {{0,
         "\x02"
         "a"},
        {1,
         "\x02"
         "b"},
        {2,
         "\x02"
         "c"}},
       ""},
      {group({{2, "x"}, {3, "y"}}), {{2, "x"}, {5, "y"}}, ""},
      {group({{0, "x"}, {0, "y"}}),
       {{0, "x"}},
       "storage: change group: two changes with one number"},
      {"\x02single", {{0, "\x02single"}}, ""},
      {std::string("\x03\x02\x00\x01x", 5), {{0, "x"}}, "storage: change group: truncated"},
      {group({{0, "x"}}) + "z", {{0, "x"}}, "storage: change group: bytes after its changes"},
  };
  for (const Case& tc : cases) {
    std::vector<std::pair<uint64_t, std::string>> seen;
    EXPECT_EQ(Msg(walk(tc.value, seen)), tc.err);
    EXPECT_EQ(seen, tc.want);
  }

  // fn's error stops the walk.
  platform::Error stop = platform::errors::New("stop");
  int calls = 0;
  EXPECT_EQ(ChangeEntries(group({{0, "x"}, {1, "y"}}),
                          [&](uint64_t, std::string_view) {
                            calls++;
                            return stop;
                          }),
            stop);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane::storage
