/*
 * Checks how the rollback command reads and prints times, words its report lines and turns
 * arguments into a request. The first tests call the functions directly; the time test fixes the
 * process's zone and passes its own present, so its results depend on neither machine nor day. The
 * later ones run the whole command against fake_: they load its progress or status, run, then
 * compare exit code, output and the requests kept in rollback_asked.
 */
#include "cmd/korvane/rollback.h"

#include <gtest/gtest.h>

#include <ctime>

#include "cmd/korvane/history_test_server.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::cmd {
namespace {

using testing::ToolTest;

constexpr int64_t kMin = 60000, kHour = 60 * kMin;

int64_t UTC(const char* rfc3339) { return *platform::text::ParseRFC3339(rfc3339); }

// Central European time, summer time until the last Sunday of October.
class LocalZone {
 public:
  // Copies the old TZ before setenv, which may invalidate the pointer from getenv. In the POSIX
  // form the sign counts west of Greenwich, so CET-1 is one hour ahead of UTC; summer time ends on
  // the last Sunday of October at 03:00 (M10.5.0/3). TZ belongs to the whole process, so the
  // object has to outlive the calls that depend on it.
  LocalZone() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) old_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from an empty one, which old_ alone cannot: an empty value would select UTC
  // rather than the system's zone.
  bool had_ = false;
};

TEST(ParseWhen, Forms) {
  LocalZone zone;
  const int64_t now = UTC("2026-10-24T07:00:00Z");  // 09:00 local
  struct Case {
    std::string text;
    int64_t want;
    std::string shown;  // FormatWhen
  };
  // An offset equal to the local one at that time prints as the local abbreviation (+02:00 on 24
  // October as CEST), while +05:30 prints as digits. 9:00 equals now and is still accepted, so
  // only later times of today are refused. 2500ms before 09:00:00 is 08:59:57.5, and the printed
  // time drops the half second.
  const Case cases[] = {
      {"2026-10-24T14:00:00Z", UTC("2026-10-24T14:00:00Z"), "2026-10-24 14:00:00 UTC"},
      {"2026-10-24T14:00:00+02:00", UTC("2026-10-24T12:00:00Z"), "2026-10-24 14:00:00 CEST"},
      {"2026-10-24T14:00:00.5+05:30", UTC("2026-10-24T08:30:00.5Z"), "2026-10-24 14:00:00 +0530"},
      {"2026-10-24 14:00", UTC("2026-10-24T12:00:00Z"), "2026-10-24 14:00:00 CEST"},
      {"2026-12-24 14:00", UTC("2026-12-24T13:00:00Z"), "2026-12-24 14:00:00 CET"},
      {"08:30", UTC("2026-10-24T06:30:00Z"), "2026-10-24 08:30:00 CEST"},
      {"9:00", now, "2026-10-24 09:00:00 CEST"},
      {"3d", now - 72 * kHour, "2026-10-21 09:00:00 CEST"},
      {"1.5d", now - 36 * kHour, "2026-10-22 21:00:00 CEST"},
      {"90m", now - 90 * kMin, "2026-10-24 07:30:00 CEST"},
      {"1h30m", now - 90 * kMin, "2026-10-24 07:30:00 CEST"},
      {"1.5h", now - 90 * kMin, "2026-10-24 07:30:00 CEST"},
      {"2500ms", now - 2500, "2026-10-24 08:59:57 CEST"},
      // As history and rollback print times: with seconds, and with the zone when it is shown.
      {"2026-10-24 14:00:05", UTC("2026-10-24T12:00:05Z"), "2026-10-24 14:00:05 CEST"},
      {"2026-10-24 12:00:05 UTC", UTC("2026-10-24T12:00:05Z"), "2026-10-24 12:00:05 UTC"},
      {"2026-10-24 14:00 UTC", UTC("2026-10-24T14:00:00Z"), "2026-10-24 14:00:00 UTC"},
      {"2026-10-24 17:30:00 +0530", UTC("2026-10-24T12:00:00Z"), "2026-10-24 17:30:00 +0530"},
      {"2026-10-24 07:00:00 -05:00", UTC("2026-10-24T12:00:00Z"), "2026-10-24 07:00:00 -0500"},
      {"2026-10-24 14:00:00 +0200", UTC("2026-10-24T12:00:00Z"), "2026-10-24 14:00:00 CEST"},
      {"2026-12-24 14:00:05 CET", UTC("2026-12-24T13:00:05Z"), "2026-12-24 14:00:05 CET"},
      // The hour that repeats when summer time ends: the abbreviation says which one.
      {"2026-10-25 02:30:00 CEST", UTC("2026-10-25T00:30:00Z"), "2026-10-25 02:30:00 CEST"},
      {"2026-10-25 02:30:00 CET", UTC("2026-10-25T01:30:00Z"), "2026-10-25 02:30:00 CET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<When> w = ParseWhen(c.text, now);
    ASSERT_OK(w);
    EXPECT_EQ(w->ms, c.want);
    EXPECT_EQ(FormatWhen(*w), c.shown);
    // What the tool printed reads back as the same second.
    platform::Result<When> again = ParseWhen(FormatWhen(*w), now);
    ASSERT_OK(again);
    // Printing loses the milliseconds, so the expected value is rounded down to a whole second: a
    // time ending in 500 ms loses 500. Adding 1000 before the second % keeps the remainder from
    // being negative for times before 1970.
    EXPECT_EQ(again->ms, w->ms - ((w->ms % 1000) + 1000) % 1000);
  }

  platform::Result<When> future = ParseWhen("14:30", now);
  ASSERT_FALSE(future);
  // It is 09:00 on the 24th, so 14:30 is still to come; the example in the message takes the day
  // before, which does lie in the past.
  EXPECT_EQ(future.error().Message(),
            "14:30 today is in the future; give the date too, like \"2026-10-23 14:30\"");
  // Near misses of the accepted forms: zero and negative spans, days mixed with hours, dates and
  // clock times that do not exist, an RFC 3339 time without its zone, and a zone that is unknown
  // here, out of range or not set off by a blank.
  for (const char* bad : {"0m",
                          "-2h",
                          "3x",
                          "12h1d",
                          "1h2d",
                          "d",
                          "-1d",
                          "0d",
                          "1.d",
                          "",
                          "1",
                          "2026-02-30 10:00",
                          "25:00",
                          "2026-10-24T14:00:00",
                          "3 d",
                          "2026-10-24 14:00:60",
                          "2026-10-24 14:00:5",
                          "2026-10-24 14:00:05 PST",
                          "2026-10-24 14:00:05UTC",
                          "2026-10-24 14:00:05 +2400",
                          "2026-10-24 14:00:05 ",
                          "2026-02-30 10:00:00 UTC"}) {
    platform::Result<When> w = ParseWhen(bad, now);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().Message(),
              "cannot read the time " + platform::text::Quote(bad) +
                  ": use 14:00, \"2026-10-24 14:00\", 2026-10-24T14:00:00Z or how long ago (30m, "
                  "2h, 3d)");
  }
}

// A record whose field goes from 2 back to 1, reported as "a 2 -> 1": before is the value held at
// present, after the one the rollback puts there.
v1::RecordRollback Rec(const std::string& id, bool failed = false) {
  v1::RecordRollback r;
  r.mutable_ref()->set_namespace_("game");
  r.mutable_ref()->set_collection("world");
  r.mutable_ref()->set_id(id);
  v1::FieldChange* c = r.add_fields();
  c->set_field("a");
  c->mutable_before()->set_int_value(2);
  c->mutable_after()->set_int_value(1);
  if (failed) r.set_error("version mismatch");
  return r;
}

TEST(DescribeRollback, Lines) {
  v1::RecordRollback removed;
  removed.mutable_ref()->set_namespace_("game");
  removed.mutable_ref()->set_collection("players");
  // Player ids travel as 16 raw bytes and are printed as a UUID. The zeros need the counted
  // constructor, because a plain literal would end at its first zero byte.
  removed.mutable_ref()->set_player(std::string(15, '\0') + "\x01");
  removed.set_removed(true);
  EXPECT_EQ(DescribeRollback(removed),
            "game.players 00000000-0000-0000-0000-000000000001: did not exist then: removed");
  v1::RecordRollback restored = Rec("spawn", true);
  restored.set_restored(true);
  // A deleted record has no present value, so before is left out and shows as "-".
  restored.mutable_fields(0)->clear_before();
  EXPECT_EQ(DescribeRollback(restored),
            "game.world spawn: deleted since: restored, a - -> 1  FAILED: version mismatch");
}

class RollbackToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    AddCollection("game", "world", v1::COLLECTION_KIND_GLOBAL);
  }
  static v1::RollbackProgress Progress(std::vector<v1::RecordRollback> recs) {
    v1::RollbackProgress p;
    for (auto& r : recs) *p.add_records() = std::move(r);
    return p;
  }
};

// The report lists the first 50 records in full and after that only the failed ones, behind a
// single line for the rest: r0 to r49 appear, then r52 and r58. A dry run with failures still
// exits with 1.
TEST_F(RollbackToolTest, DryRunOfManyRecords) {
  // 60 records in two messages; two of the later ones failed.
  std::vector<v1::RecordRollback> first, second;
  for (int i = 0; i < 40; i++) first.push_back(Rec("r" + std::to_string(i)));
  // The messages split at 40 while the limit is 50, so the command has to count records across
  // messages.
  for (int i = 40; i < 60; i++) second.push_back(Rec("r" + std::to_string(i), i == 52 || i == 58));
  fake_.progress = {Progress(first), Progress(second), Progress({})};
  v1::RollbackProgress& done = fake_.progress.back();
  done.set_done(true);
  done.set_records_checked(75);
  // A dry run is summed up from records_to_change; the runs with -apply below fill records_changed
  // instead.
  done.set_records_to_change(60);
  done.set_records_failed(2);
  done.add_undone_actors("lobby-1");
  done.add_undone_actors("mod");

  Ran r = Run(RunRollback, {"-to", "2026-10-24T14:00:00Z", "-ns", "game", "-coll", "world",
                            "-field", "a", "-field", "b", "-token", "t1"});
  EXPECT_EQ(r.code, 1) << r.err;
  std::string want = "Rolling back to 2026-10-24 14:00:00 UTC (2026-10-24 14:00:00 UTC).\n";
  for (int i = 0; i < 50; i++) want += "  game.world r" + std::to_string(i) + ": a 2 -> 1\n";
  want +=
      "  ... (more records not shown)\n"
      "  game.world r52: a 2 -> 1  FAILED: version mismatch\n"
      "  game.world r58: a 2 -> 1  FAILED: version mismatch\n"
      "Would change 60 of 75 records checked; 2 FAILED (see above, then run the same command "
      "again).\n"
      "Undoes changes made by: lobby-1, mod\n"
      "Nothing was changed. Add -apply to make these changes.\n";
  EXPECT_EQ(r.out, want);
  ASSERT_EQ(fake_.rollback_asked.size(), 1u);
  const v1::RollbackRequest& req = fake_.rollback_asked[0];
  EXPECT_EQ(req.to_time(), UTC("2026-10-24T14:00:00Z"));
  EXPECT_EQ(req.namespace_(), "game");
  EXPECT_EQ(req.collection(), "world");
  EXPECT_FALSE(req.has_record());
  EXPECT_EQ(req.fields_size(), 2);
  EXPECT_EQ(req.token_id(), "t1");
  EXPECT_FALSE(req.apply());
}

// Checks which target the arguments select: a player everywhere or in one namespace, or a single
// record, named by -key or by -player with both -ns and -coll. In that last form the request's own
// player field stays empty.
TEST_F(RollbackToolTest, TargetsOfTheRequest) {
  const std::string uuid = "00000000-0000-0000-0000-0000000000ff";
  const std::string bytes = std::string(15, '\0') + "\xff";
  v1::RollbackProgress done;
  done.set_done(true);
  done.set_records_checked(1);
  done.set_records_changed(1);
  fake_.progress = {done};
  struct Case {
    std::vector<std::string> args;
    std::function<void(const v1::RollbackRequest&)> check;
  };
  const Case cases[] = {
      {{"-player", uuid},
       [&](const v1::RollbackRequest& q) {
         EXPECT_EQ(q.player(), bytes);
         EXPECT_EQ(q.namespace_(), "");
       }},
      {{"-player", uuid, "-ns", "game"},
       [&](const v1::RollbackRequest& q) {
         EXPECT_EQ(q.player(), bytes);
         EXPECT_EQ(q.namespace_(), "game");
         EXPECT_EQ(q.collection(), "");
       }},
      // One collection of a player is that player's record there.
      {{"-player", uuid, "-ns", "game", "-coll", "players"},
       [&](const v1::RollbackRequest& q) {
         EXPECT_EQ(q.player(), "");
         EXPECT_EQ(q.record().namespace_(), "game");
         EXPECT_EQ(q.record().collection(), "players");
         EXPECT_EQ(q.record().player(), bytes);
       }},
      {{"-ns", "game", "-coll", "world", "-key", "spawn"},
       [&](const v1::RollbackRequest& q) { EXPECT_EQ(q.record().id(), "spawn"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Emptied for each run, so the size check and index 0 below speak of this run's request.
    fake_.rollback_asked.clear();
    std::vector<std::string> args = {"-to", "2h", "-apply"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(RunRollback, args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Only the end is compared, because 2h is relative and a printed target time would vary. It
    // also shows that the closing hint to add -apply is gone.
    EXPECT_TRUE(r.out.ends_with("\nChanged 1 of 1 records checked.\n")) << r.out;
    ASSERT_EQ(fake_.rollback_asked.size(), 1u);
    EXPECT_TRUE(fake_.rollback_asked[0].apply());
    c.check(fake_.rollback_asked[0]);
  }
}

// Exit code 2 stands for arguments the command cannot use, 1 for a well-formed command that cannot
// be carried out, such as one naming a collection that does not exist.
TEST_F(RollbackToolTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const Case cases[] = {
      {{"-ns", "game", "-coll", "world"}, 2, "usage:\n  korvane rollback -to <time>"},
      {{"-to", "2h", "-ns", "game"}, 2, "usage:\n"},
      {{"-to", "12h1d", "-ns", "game", "-coll", "world"},
       2,
       "korvane: cannot read the time \"12h1d\": use 14:00"},
      {{"-to", "2h", "-player", "steve"}, 2, "korvane: -player must be a UUID\n"},
      {{"-to", "2h", "-player", "00000000000000000000000000000001", "-coll", "players"},
       2,
       "korvane: -coll with -player needs -ns as well\n"},
      {{"-to", "2h", "-ns", "game", "-coll", "gone", "-key", "k"},
       1,
       "korvane: collection game.gone does not exist\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(RunRollback, c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake_.rollback_asked.empty());

  // A stream without a message, and a refusal of the server.
  Ran r = Run(RunRollback, {"-to", "2h", "-ns", "game", "-coll", "world"});
  // A stream that ends without done counts as a failure, since nothing says what was changed.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: the server ended the rollback without a result\n");
  fake_.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              "to roll back one collection of a player, name the record instead");
  r = Run(RunRollback, {"-to", "2h", "-ns", "game", "-coll", "world"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "korvane: to roll back one collection of a player, name the record instead\n");
  // The heading with the target time is absent as well, so it must not be written before the
  // server has answered.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvane::cmd
