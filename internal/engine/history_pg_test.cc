// PostgreSQL as an independent oracle of point-in-time reads: a random run of writes is
// replayed into a plain table of full record states with their times, and GetAt at 200 random
// past times must give the state the table gives for its as-of time, with a write of the
// record between the as-of time and the requested one whenever they differ (the requested time
// fell inside a merged entry).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/engine/engine_test_util.h"
#include "platform/testutil/postgres.h"

namespace korvane::engine {
namespace {

using namespace testing;

// A full hour in Unix milliseconds: 1700002800000 / 3600000 = 472223 with no remainder.
constexpr int64_t kH = 1700002800000;

// Writes a state as text that can be compared for equality. The sort is needed because a protobuf
// map has no fixed iteration order. Fields f4=2 and f0=1 give "f0=1;f4=2;", a record without
// fields gives "", and null gives "absent", so an empty record and a missing one stay apart.
std::string Canonical(const FieldMap* fields) {
  if (fields == nullptr) return "absent";
  std::map<std::string, int> sorted;
  for (const auto& [k, v] : *fields) sorted[k] = v.int_value();
  std::string s;
  for (const auto& [k, v] : sorted) s += k + "=" + std::to_string(v) + ";";
  return s;
}

class PostgresOracle : public EngineFixture {};

TEST_F(PostgresOracle, GetAtAgreesWithFullStates) {
  platform::testutil::Postgres pg;
  if (!pg.Start(dir_.Join("pg"))) GTEST_SKIP() << "PostgreSQL 15 did not start";
  PGconn* c = pg.Connect(true);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(platform::testutil::Exec(
      c,
      "CREATE TABLE states (record text, at bigint, seq int, state text, PRIMARY KEY (record, "
      "seq))"));

  const Actor tokens[] = {{"t1", "one"}, {"t2", "two"}, {"t3", "three"}};
  // The fixed seed makes each run draw the same writes and the same read times.
  std::mt19937_64 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  int64_t now = kH;
  std::map<int, int64_t> last;  // each record's last history time
  std::string rows;
  for (int seq = 0; seq < 600; seq++) {
    // About one step in twenty moves the clock back, by up to 19999 ms; the others move it on by 0
    // to 44999 ms, so times can also repeat.
    now += pick(100) < 5 ? -pick(20000) : pick(45000);
    now_ms_ = now;
    int i = pick(20);
    pb::RecordRef ref = IDRef("r" + std::to_string(i));
    const Actor& who = tokens[pick(3)];
    std::string state;
    if (pick(100) < 8) {
      Result<bool> d = eng_->DeleteBy(who, ref, 0, std::nullopt);
      ASSERT_OK(d);
      // Deleting a record that is absent changes nothing, so it must leave no row in the table.
      if (!*d) continue;
      state = "absent";
    } else {
      record::Operations ops;
      *ops.Add() = Set("f" + std::to_string(pick(4)), Int(pick(5)));
      // Unlike f0 to f3, the fields f4 and f5 can be unset again, also while they are absent or in
      // the same call that sets them.
      if (pick(3) == 0) *ops.Add() = Unset("f" + std::to_string(4 + pick(2)));
      if (pick(3) == 0) *ops.Add() = Set("f" + std::to_string(4 + pick(2)), Int(pick(5)));
      ASSERT_OK(eng_->ApplyBy(who, ref, ops, 0, std::nullopt));
      // The expected state is read back from the engine, so the table checks the history against
      // the present states that Get gave after each write.
      Result<std::optional<pb::Record>> r = eng_->Get(ref);
      ASSERT_OK(r);
      state = Canonical(&(*r)->fields());
    }
    // A record's history times do not run backwards when the clock does: writes at 1000 and then
    // at 400 both count as 1000. The table must hold the same times.
    last[i] = std::max(last[i], now);
    // One line of COPY's text format: columns parted by tabs, rows by newlines. The states hold no
    // character that needs escaping.
    rows += "r" + std::to_string(i) + "\t" + std::to_string(last[i]) + "\t" + std::to_string(seq) +
            "\t" + state + "\n";
  }
  PGresult* r = PQexec(c, "COPY states FROM STDIN");
  PQclear(r);
  ASSERT_EQ(PQputCopyData(c, rows.data(), static_cast<int>(rows.size())), 1);
  ASSERT_EQ(PQputCopyEnd(c, nullptr), 1);
  // Results are read until null because libpq takes no new command on the connection before that.
  // The status here also tells whether the server accepted the rows.
  while ((r = PQgetResult(c)) != nullptr) {
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }
  // Rows of one record can share a time, and then the highest seq is the state that stood last.
  r = PQprepare(c, "at",
                "SELECT state FROM states WHERE record = $1 AND at <= $2 ORDER BY at DESC, seq "
                "DESC LIMIT 1",
                2, nullptr);
  PQclear(r);
  // The range leaves out the as-of time itself and takes in the requested time.
  r = PQprepare(c, "between",
                "SELECT count(*) FROM states WHERE record = $1 AND at > $2 AND at <= $3", 3,
                nullptr);
  PQclear(r);
  auto query = [&](const char* stmt, std::vector<std::string> args) {
    std::vector<const char*> params;
    for (const std::string& a : args) params.push_back(a.c_str());
    PGresult* res = PQexecPrepared(c, stmt, static_cast<int>(params.size()), params.data(), nullptr,
                                   nullptr, 0);
    EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
    // No row at or before the time means the record had not been created yet. The count statement
    // gives a row in any case, so "absent" cannot come from it.
    std::string out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "absent";
    PQclear(res);
    return out;
  };

  Result<int64_t> since = eng_->HistoryAvailableSince();
  ASSERT_OK(since);
  for (int k = 0; k < 200; k++) {
    std::string rec = "r" + std::to_string(pick(20));
    // The + 1 lets the draw reach now itself as well as the start of history.
    int64_t t = *since + static_cast<int64_t>(rng() % static_cast<uint64_t>(now - *since + 1));
    Result<At> at = eng_->GetAt(IDRef(rec), t);
    ASSERT_OK(at);
    ASSERT_LE(at->as_of, t);
    std::string got = at->record ? Canonical(&at->record->fields()) : "absent";
    EXPECT_EQ(got, query("at", {rec, std::to_string(at->as_of)})) << rec << " at " << t;
    // Without this check an engine that answered for a needlessly early time would still pass,
    // since the state is compared at the time it chose.
    if (at->as_of < t) {
      EXPECT_NE(query("between", {rec, std::to_string(at->as_of), std::to_string(t)}), "0")
          << rec << " at " << t << " answered for " << at->as_of << " with no write between";
    }
  }
  PQfinish(c);
}

}  // namespace
}  // namespace korvane::engine
