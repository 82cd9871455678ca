// Random bulk imports against a model of "the call that finished last wins": records, history,
// hour marks, large fields, index entries and leaderboards after the commit, and no other key.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/engine/bulk_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;  // NOLINT

struct Want {
  int64_t score = 0;
  int32_t level = 0;
  std::string name;
  bool blob = false;
  int64_t time = 0;
};

// One call: its writes and, for each, the model record it stands for (nullopt: refused).
struct Call {
  std::vector<ApplyWrite> writes;
  std::vector<std::pair<std::string, std::optional<Want>>> model;
  int64_t time = 0;
};

class BulkModelTest : public BulkFixture, public ::testing::WithParamInterface<uint64_t> {
 protected:
  Call MakeCall(std::mt19937_64& rng, const std::vector<std::string>& players, int64_t time) {
    Call c;
    c.time = time;
    int n = 1 + static_cast<int>(rng() % 150);
    for (int i = 0; i < n; i++) {
      const std::string& p = players[rng() % players.size()];
      Want w;
      w.score = static_cast<int64_t>(rng() % 2000) - 1000;
      w.level = static_cast<int32_t>(rng() % 50);
      w.name = "n" + std::to_string(rng() % 100000);
      w.blob = rng() % 20 == 0;
      w.time = time;
      record::Operations ops =
          Ops({Set("score", Long(w.score)), Set("level", Int(w.level)), Set("name", Str(w.name))});
      if (w.blob) *ops.Add() = Set("blob", Bytes(1000));
      bool refused = rng() % 15 == 0;
      if (refused) *ops.Add() = Set("level", Str("not an int"));
      c.writes.push_back(Write(PlayerRef(p, "stats"), std::move(ops)));
      c.model.emplace_back(p, refused ? std::nullopt : std::optional<Want>(w));
    }
    return c;
  }
  // Applies a finished call to the model: per record, its last accepted write.
  static void Finish(const Call& c, std::map<std::string, Want>& model) {
    std::map<std::string, Want> last;
    for (const auto& [p, w] : c.model) {
      if (w) last[p] = *w;
    }
    for (auto& [p, w] : last) model[p] = w;
  }
};

TEST_P(BulkModelTest, TheCallThatFinishedLastWins) {
  {
    const uint64_t seed = GetParam();
    std::mt19937_64 rng(seed);
    std::vector<std::string> players;
    for (int i = 0; i < 400; i++) {
      std::string p(16, '\0');
      for (char& ch : p) ch = static_cast<char>(rng());
      players.push_back(p);
    }
    opts_.import_memory = seed == 2 ? 30000 : 0;  // seed 2 spills most runs to files
    StartEngine();
    // Seed 3 commits as a large import would: partitions cut into key ranges.
    // Seed 4 too, with more hours of history marks than are streamed into tables of their own.
    if (seed >= 3) impl().imports.small_import = 0;
    if (seed == 4) impl().imports.stream_hours = 1;
    std::string id = Begin();
    std::map<std::string, Want> model;

    // A started call blocks until it is let go, so that a later call can finish first.
    std::mutex mu;
    std::condition_variable cv;
    std::set<int64_t> held, waiting;
    EngineTestPeer::Of(*eng_).imports.call_hook = [&](int64_t run) {
      std::unique_lock<std::mutex> l(mu);
      waiting.insert(run);
      cv.notify_all();
      cv.wait(l, [&] { return !held.contains(run); });
    };
    auto check = [](const Call& c, const Result<std::vector<ApplyOutcome>>& r) {
      ASSERT_OK(r);
      ASSERT_EQ(r->size(), c.writes.size());
      for (size_t i = 0; i < r->size(); i++) {
        EXPECT_EQ(static_cast<bool>((*r)[i].err), !c.model[i].second.has_value());
      }
    };
    int64_t run = 0;
    for (int step = 0; step < 12; step++) {
      // Five minutes apart: within the idle limit, and the calls span more than one hour.
      int64_t t = 1700000000000 + step * 300 * 1000 + static_cast<int64_t>(rng() % 1000);
      if (rng() % 2 == 0) {
        now_ms_ = t;
        Call c = MakeCall(rng, players, t);
        check(c, eng_->ImportRecords(id, actor_, c.writes));
        Finish(c, model);
        run++;
        continue;
      }
      // Two calls: the one started first finishes last.
      Call first = MakeCall(rng, players, t);
      Call second = MakeCall(rng, players, t + 1);
      int64_t first_run = run;
      {
        std::lock_guard<std::mutex> l(mu);
        held.insert(first_run);
      }
      now_ms_ = t;
      Result<std::vector<ApplyOutcome>> r1;
      bool first_done = false;
      std::jthread a([&] {
        r1 = eng_->ImportRecords(id, actor_, first.writes);
        std::lock_guard<std::mutex> l(mu);
        first_done = true;
        cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return waiting.contains(first_run) || first_done; });
        ASSERT_FALSE(first_done) << (r1 ? "" : r1.error().Message());
      }
      now_ms_ = t + 1;
      check(second, eng_->ImportRecords(id, actor_, second.writes));
      Finish(second, model);
      {
        std::lock_guard<std::mutex> l(mu);
        held.erase(first_run);
        cv.notify_all();
      }
      a.join();
      check(first, r1);
      Finish(first, model);
      run += 2;
    }
    Result<uint64_t> n = eng_->CommitImport(id, actor_);
    ASSERT_OK(n);
    EXPECT_EQ(*n, model.size());

    size_t blobs = 0;
    for (const auto& [p, w] : model) {
      pb::RecordRef ref = PlayerRef(p, "stats");
      Result<std::optional<pb::Record>> r = eng_->Get(ref);
      ASSERT_OK(r);
      ASSERT_TRUE(r->has_value());
      const pb::Record& rec = **r;
      EXPECT_EQ(rec.version(), 1u);
      EXPECT_EQ(rec.updated_at(), w.time);
      EXPECT_EQ(rec.fields().at("score").long_value(), w.score);
      EXPECT_EQ(rec.fields().at("level").int_value(), w.level);
      EXPECT_EQ(rec.fields().at("name").string_value(), w.name);
      EXPECT_EQ(rec.fields().contains("blob"), w.blob);
      blobs += w.blob ? 1 : 0;
      Result<HistoryPage> h = eng_->History(ref, 0, 0, 10);
      ASSERT_OK(h);
      ASSERT_EQ(h->entries.size(), 1u);
      EXPECT_EQ(h->entries[0].entry(), 1u);
      EXPECT_TRUE(h->entries[0].created());
      EXPECT_EQ(h->entries[0].first_time(), w.time);
      Result<RankResult> rank = eng_->Rank(&ref, "level", true);
      ASSERT_OK(rank);
      EXPECT_TRUE(rank->ranked);
      EXPECT_EQ(rank->value->int_value(), w.level);
    }
    // Hour marks: one per record, in the hour of its call, naming entry 1.
    std::vector<storage::KV> hours = Keyspace(keys::kHistoryHours);
    ASSERT_EQ(hours.size(), model.size());
    for (const storage::KV& kv : hours) {
      Result<keys::HourParts> hp = keys::ParseHistoryHour(kv.key);
      ASSERT_OK(hp);
      std::string suffix = kv.key.substr(kv.key.size() - 16);
      EXPECT_EQ(hp->hour_ms, model.at(suffix).time - model.at(suffix).time % 3600000);
      EXPECT_EQ(kv.value, std::string(7, '\0') + '\x01');
    }
    EXPECT_EQ(Keyspace(keys::kRecords).size(), model.size());
    EXPECT_EQ(Keyspace(keys::kHistory).size(), model.size());
    EXPECT_EQ(Keyspace(keys::kIndex).size(), 2 * model.size());
    EXPECT_EQ(Keyspace(keys::kFields).size(), blobs);
    EXPECT_TRUE(Keyspace(keys::kHistoryHeads).empty());

    // The leaderboard equals the model, sorted.
    Result<TopResult> top = eng_->Top("game", "stats", "score", 0, 1000, false, false);
    ASSERT_OK(top);
    EXPECT_EQ(top->total, model.size());
    std::vector<int64_t> got, want;
    for (const Ranked& row : top->rows) got.push_back(row.value.long_value());
    for (const auto& [p, w] : model) want.push_back(w.score);
    std::sort(want.rbegin(), want.rend());
    EXPECT_EQ(got, want);
    EXPECT_EQ(impl().imports.MemUsedForTest(), 0);
  }
}

// Seed 2 runs with a small budget, so that most runs spill to files; seed 3 commits in ranges.
INSTANTIATE_TEST_SUITE_P(Seeds, BulkModelTest, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace korvane::engine
