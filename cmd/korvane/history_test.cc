/*
 * Checks value rendering on its own and the history tool against an in-process gRPC server. A test
 * fills fake_ with entries, runs RunHistory through Run, which adds the connection flags, compares
 * the printed text whole and then inspects the requests that the server recorded. Comparing whole
 * texts means that a change in spacing or wording in the tool shows up here.
 */
#include "cmd/korvane/history.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cmd/korvane/history_test_server.h"

namespace korvane::cmd {
namespace {

using testing::ToolTest;

v1::Value Double(double d) {
  v1::Value v;
  v.set_double_value(d);
  return v;
}
v1::Value Str(std::string s) {
  v1::Value v;
  v.set_string_value(std::move(s));
  return v;
}
v1::Value Long(int64_t n) {
  v1::Value v;
  v.set_long_value(n);
  return v;
}

TEST(ShowValue, PlainTextForms) {
  v1::Value list;
  *list.mutable_list_value()->add_values() = Long(1);
  *list.mutable_list_value()->add_values() = Str("a b");
  // Filled with "b" before "a", while the expected text has "a" first: the output follows key
  // order.
  v1::Value map;
  (*map.mutable_map_value()->mutable_entries())["b"] = Long(1);
  (*map.mutable_map_value()->mutable_entries())["a"] = list;
  v1::Value yes;
  yes.set_bool_value(true);
  struct Case {
    v1::Value v;
    std::string want;
  };
  // Several cases sit on either side of a limit: 1e20 is written out and 1e21 takes an exponent,
  // as 0.00001 does but 0.0001 does not; 40 bytes stay whole and 41 are cut. The sum 0.1 + 0.2
  // needs 17 digits to read back as the same double.
  const Case cases[] = {
      {Long(-42), "-42"},
      {Double(1.5), "1.5"},
      {Double(1e21), "1e+21"},
      {Double(1e20), "100000000000000000000"},
      {Double(0.0001), "0.0001"},
      {Double(0.00001), "1e-05"},
      {Double(0.1 + 0.2), "0.30000000000000004"},
      {Double(-2.5e-300), "-2.5e-300"},
      {yes, "true"},
      {Str("steve"), "steve"},
      {list, "[1 a b]"},
      {map, "map[a:[1 a b] b:1]"},
      {Str(std::string(40, 'x')), std::string(40, 'x')},
      {Str(std::string(41, 'x')), std::string(37, 'x') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowValue(&c.v), c.want) << c.want;
  EXPECT_EQ(ShowValue(nullptr), "-");
}

class HistoryToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // One collection of each kind, so that keys can be tried both as player UUIDs and as plain
    // ids.
    AddCollection("game", "players", v1::COLLECTION_KIND_PLAYER);
    AddCollection("game", "world", v1::COLLECTION_KIND_GLOBAL);
  }
};

TEST_F(HistoryToolTest, PrintsEntriesNewestFirst) {
  // 2026-10-24 12:00:00 UTC and a little later.
  const int64_t t = 1792843200000;
  // Entries are added newest first because the tool prints them in the order the server sends.
  // This one starts two hours after t, at 14:00:00; its end, 999 ms later, is in the same second,
  // so no range appears. Its coins change must not be printed, since the entry is a deletion.
  v1::HistoryEntry* del = fake_.history.add_entries();
  del->set_first_time(t + 7200000);
  del->set_last_time(t + 7200000 + 999);
  del->set_actor("mod");
  del->set_writes(1);
  del->set_deleted(true);
  v1::FieldChange* c = del->add_changes();
  c->set_field("coins");
  *c->mutable_before() = Long(9);
  v1::HistoryEntry* merged = fake_.history.add_entries();
  // 60 and 95 seconds after t are 12:01:00 and 12:01:35, different seconds, so the row shows a
  // range.
  merged->set_first_time(t + 60000);
  merged->set_last_time(t + 95000);
  merged->set_actor("lobby-1");
  merged->set_writes(3);
  c = merged->add_changes();
  c->set_field("coins");
  *c->mutable_before() = Long(5);
  *c->mutable_after() = Long(9);
  c = merged->add_changes();
  // Only the after side is set, which prints as "name - -> Steve".
  c->set_field("name");
  *c->mutable_after() = Str("Steve");
  v1::HistoryEntry* created = fake_.history.add_entries();
  created->set_first_time(t);
  created->set_last_time(t);
  created->set_actor("lobby-1");
  created->set_writes(1);
  created->set_created(true);
  c = created->add_changes();
  c->set_field("coins");
  *c->mutable_after() = Long(5);
  // 86400000 ms is one day, hence the 23rd in the last line.
  fake_.history.set_available_since(t - 86400000);

  // The key has no dashes and mixes upper and lower case, and both are accepted. The explicit 0
  // must reach the server as 0, not as the default of 20.
  Ran r = Run(RunHistory, {"-ns", "game", "-coll", "players", "-key",
                           "0123456789ABCDEF0123456789abcdef", "-limit", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "TIME (UTC)                       BY       WRITES  CHANGE\n"
            "2026-10-24 14:00:00              mod      1       deleted\n"
            "2026-10-24 12:01:00 to 12:01:35  lobby-1  3       coins 5 -> 9, name - -> Steve\n"
            "2026-10-24 12:00:00              lobby-1  1       created, coins - -> 5\n"
            "History is kept from 2026-10-23 12:00:00 (UTC).\n");
  ASSERT_EQ(fake_.history_asked.size(), 1u);
  const v1::ListHistoryRequest& asked = fake_.history_asked[0];
  EXPECT_EQ(asked.limit(), 0u);
  // Each pair of hex digits becomes one byte. The halves of the key differ only in letter case, so
  // the same eight bytes are expected twice.
  EXPECT_EQ(asked.ref().player(), std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8) +
                                      std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8));
  EXPECT_EQ(fake_.tokens.back(), "Bearer krv_test_secret");
}

TEST_F(HistoryToolTest, EmptyHistoryAndGlobalIds) {
  // Zero is the epoch itself and is printed as a date like any other time.
  fake_.history.set_available_since(0);
  Ran r = Run(RunHistory, {"-ns", "game", "-coll", "world", "-key", "spawn"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No history.\n"
            "TIME (UTC)  BY  WRITES  CHANGE\n"
            "History is kept from 1970-01-01 00:00:00 (UTC).\n");
  EXPECT_EQ(fake_.history_asked[0].ref().id(), "spawn");
  // No -limit was given, so the tool's default is sent.
  EXPECT_EQ(fake_.history_asked[0].limit(), 20u);
}

TEST_F(HistoryToolTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string usage =
      "usage:\n"
      "  korvane history -ns <namespace> -coll <collection> -key <player uuid or id> "
      "[-limit 20]\n"
      "\n"
      "Lists a record's changes, newest first: when, by which token, and each\n"
      "field's value before and after.\n";
  // The first case stops at the flags. The other two get as far as the collection look-up and fail
  // before the history is asked for.
  const Case cases[] = {
      {{"-ns", "game", "-coll", "players"}, 2, usage},
      {{"-ns", "game", "-coll", "nope", "-key", "x"},
       1,
       "korvane: collection game.nope does not exist\n"},
      {{"-ns", "game", "-coll", "players", "-key", "steve"},
       1,
       "korvane: game.players is a player collection: -key must be a player UUID\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(RunHistory, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Run(RunHistory, {"-limit", "-1"}).code, 2);
  // Shows that none of the failures so far reached the history service.
  EXPECT_TRUE(fake_.history_asked.empty());

  // The fake's collection look-up ignores status, so the error comes from the listing. 1001 passes
  // the tool's own flag check; the refusal is the server's, and nothing may have been printed to
  // out by then.
  fake_.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "limit must be at most 1000");
  Ran r = Run(RunHistory, {"-ns", "game", "-coll", "world", "-key", "a", "-limit", "1001"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: limit must be at most 1000\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvane::cmd
