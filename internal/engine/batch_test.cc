/*
 * Runs batched writes and imports on the fixture's engine and compares the outcomes with the
 * latest change number. That number is the main witness: it rises by one for each write committed
 * through Apply or ApplyMany and stays put when everything is refused. The tests go from limits
 * and single refusals to split preparation, a failed commit and a concurrent run followed by a
 * reopen.
 */
#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using dberr::Kind;
using namespace testing;

class BatchTest : public EngineFixture {
 protected:
  // Gives n writes to different records, where write i sets field a to i, so a result can be
  // matched to its position. The prefix keeps the records of separate calls apart.
  std::vector<ApplyWrite> Writes(int n, std::string_view prefix = "b") {
    std::vector<ApplyWrite> ws;
    for (int i = 0; i < n; i++) {
      ws.push_back(Write(IDRef(std::string(prefix) + std::to_string(i)), Ops({Set("a", Int(i))})));
    }
    return ws;
  }
};

TEST_F(BatchTest, CallLimits) {
  Result<std::vector<ApplyOutcome>> ok = eng_->ApplyMany(Actor{}, Writes(1000));
  ASSERT_OK(ok);
  for (const ApplyOutcome& o : *ok) ASSERT_TRUE(o.result.has_value());
  // One change number per write: 1000 writes on a new engine end at 1000.
  EXPECT_EQ(*eng_->LatestChange(), 1000u);
  EXPECT_TRUE(IsClientError(ErrOf(eng_->ApplyMany(Actor{}, Writes(1001))), Kind::InvalidArgument,
                            "LIMIT_EXCEEDED", "at most 1000 writes per call"));
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Import(Actor{}, Writes(5001))), Kind::InvalidArgument,
                            "LIMIT_EXCEEDED", "at most 5000 records per import"));
  // One world record and one player record, so the import spans two collections.
  std::vector<ApplyWrite> two = Writes(2);
  two[1].ref = PlayerRef(Player(1));
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Import(Actor{}, two)), Kind::InvalidArgument,
                            "INVALID_OPERATION", "an import is for one collection"));
  // None of the three refused calls used a change number.
  EXPECT_EQ(*eng_->LatestChange(), 1000u);
}

TEST_F(BatchTest, PerWriteOutcomes) {
  ASSERT_OK(eng_->Apply(IDRef("v"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  std::vector<ApplyWrite> ws = Writes(4);
  ws[3].ref = ws[0].ref;  // a duplicate of write 0
  ws[1].ref = IDRef("v");
  // The record is at version 1 after the single write above, so this passes the early checks and
  // fails only once the record is loaded.
  ws[1].expected_version = 5;  // refused at preparation
  ws[2].omit_fields = true;
  // The value is an int but the field is declared long, so the schema check refuses it before any
  // lock is taken.
  ApplyWrite bad = Write(PlayerRef(Player(1)), Ops({Inc("coins", Int(1))}));
  ws.push_back(bad);
  Result<std::vector<ApplyOutcome>> outs = eng_->ApplyMany(Actor{}, ws);
  ASSERT_OK(outs);
  ASSERT_EQ(outs->size(), 5u);
  ASSERT_TRUE((*outs)[0].result.has_value());
  EXPECT_EQ((*outs)[0].result->fields.at("a").int_value(), 0);
  EXPECT_TRUE(IsClientError((*outs)[1].err, Kind::Aborted, "VERSION_MISMATCH",
                            "record is at version 1, expected 5"));
  ASSERT_TRUE((*outs)[2].result.has_value());
  EXPECT_EQ((*outs)[2].result->version, 1u);
  // omit_fields drops only the fields; the version is still reported.
  EXPECT_TRUE((*outs)[2].result->fields.empty());
  EXPECT_TRUE(IsClientError(
      (*outs)[3].err, Kind::InvalidArgument, "INVALID_OPERATION",
      "the record is also written by write 0; put all changes to one record in one write"));
  EXPECT_TRUE(IsClientError((*outs)[4].err, Kind::InvalidArgument, "TYPE_MISMATCH",
                            "field \"coins\" of game.players is declared as long, but the value "
                            "is int"));
  // Two writes committed as one group after the single write's number 1.
  EXPECT_EQ(*eng_->LatestChange(), 3u);

  // All refused: nothing committed, no number used.
  std::vector<ApplyWrite> refused{bad, bad};
  // Different players, so the second write is refused for its type and not as a duplicate.
  refused[1].ref = PlayerRef(Player(2));
  outs = eng_->ApplyMany(Actor{}, refused);
  ASSERT_OK(outs);
  EXPECT_TRUE((*outs)[0].err && (*outs)[1].err);
  ASSERT_OK(eng_->Apply(IDRef("after"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  // The count was 3 before the refused call, and the single write took 4, so the call left no gap.
  EXPECT_EQ(*eng_->LatestChange(), 4u);
}

// Large calls prepare in parts on their own threads; the result is the same as in one part.
TEST_F(BatchTest, PartsAndFailedCommit) {
  // 64 is the smallest size that can be split, into at most 64 / 32 = 2 parts; 1000 allows up to
  // 31.
  for (int n : {64, 1000}) {
    std::vector<ApplyWrite> ws = Writes(n, "p" + std::to_string(n) + "_");
    Result<std::vector<ApplyOutcome>> outs = eng_->ApplyMany(Actor{}, ws);
    ASSERT_OK(outs);
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE((*outs)[i].result.has_value()) << i;
      // Each value equals its index, so a result assigned to the wrong write by the split would
      // show.
      EXPECT_EQ((*outs)[i].result->fields.at("a").int_value(), i);
    }
    opts_.record_cache = 0;
    RestartEngine();
    Result<Engine::Page> p = eng_->Scan("game", "world", 1000, "");
    ASSERT_OK(p);
    opts_.record_cache = 25000;
    RestartEngine();
  }
  EXPECT_EQ(impl().preparing.Available(), impl().procs);

  std::vector<ApplyWrite> ws = Writes(100, "fail");
  // Fails the commit after all 100 writes were prepared, so the error belongs to the call and not
  // to single writes.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("no space"); });
  Result<std::vector<ApplyOutcome>> outs = eng_->ApplyMany(Actor{}, ws);
  // Cleared before the read below so that later commits work again.
  db_->SetCommitFailureForTesting(nullptr);
  ASSERT_FALSE(outs);
  EXPECT_EQ(outs.error().Message(), "engine: write records: no space");
  Result<std::optional<pb::Record>> r = eng_->Get(IDRef("fail0"));
  ASSERT_OK(r);
  // Neither the store nor a cached copy may show a record from the failed commit.
  EXPECT_FALSE(r->has_value());
}

// Writers of single records and batches over shared keys, with a watcher and feed readers, then
// a restart: nothing lost, versions and change numbers continue, the feed never goes back.
TEST_F(BatchTest, EndToEnd) {
  constexpr int kThreads = 8, kRounds = 40, kKeys = 16;
  std::atomic<int64_t> watched{0};
  Result<CancelFunc> cw =
      eng_->WatchCollection("game", "players", [&](const Change&) { watched++; });
  ASSERT_OK(cw);
  std::atomic<int64_t> increments{0};
  std::atomic<bool> done{false};
  // Reads the feed while the writers run. A failed ASSERT inside the lambda ends only this
  // thread's function, so the joins below still happen.
  std::thread feed([&] {
    uint64_t after = 0;
    while (!done.load()) {
      Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(after, 200);
      ASSERT_OK(evs);
      for (const pb::ChangeEvent& ev : *evs) {
        // Strictly greater, so a repeated event fails as well as one out of order.
        ASSERT_GT(ev.sequence(), after);
        after = ev.sequence();
      }
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // One round in four is a batch of 5, so each thread makes 10 batches and 30 single writes,
        // 80 increments, and 8 threads make 640.
        if ((i + t) % 4 == 0) {
          std::vector<ApplyWrite> ws;
          for (int k = 0; k < 5; k++) {
            // Five consecutive numbers modulo 16 are always different players, so no write in a
            // batch is refused as a duplicate.
            ws.push_back(
                Write(PlayerRef(Player((t + i + k) % kKeys)), Ops({Inc("coins", Long(1))})));
          }
          Result<std::vector<ApplyOutcome>> outs = eng_->ApplyMany(Actor{"t", "tok"}, ws);
          ASSERT_OK(outs);
          for (const auto& o : *outs) {
            ASSERT_TRUE(o.result.has_value());
            increments++;
          }
        } else {
          // Picks from the same 16 players as the batches, so single writes and batches contend
          // for the same records.
          ASSERT_OK(eng_->ApplyBy(Actor{"t", "tok"}, PlayerRef(Player((t * 7 + i) % kKeys)),
                                  Ops({Inc("coins", Long(1))}), 0, std::nullopt));
          increments++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Set only after the writers are joined, so the reader keeps polling for as long as they write.
  done = true;
  feed.join();
  (*cw)();
  uint64_t latest = *eng_->LatestChange();

  // Sums coins and versions over all players. Every increment adds 1 to both, so either sum gives
  // the number of writes that took effect.
  auto total = [&] {
    int64_t sum = 0;
    uint64_t versions = 0;
    Result<Engine::Page> p = eng_->Scan("game", "players", 1000, "");
    EXPECT_OK(p);
    for (const pb::Record& r : p->records) {
      sum += r.fields().at("coins").long_value();
      versions += r.version();
    }
    return std::pair<int64_t, uint64_t>{sum, versions};
  };
  auto [sum, versions] = total();
  EXPECT_EQ(sum, increments.load());
  EXPECT_EQ(versions, static_cast<uint64_t>(increments.load()));
  // Holds only if a batch notifies the watcher once per write and every callback has run before
  // the watch is cancelled.
  EXPECT_EQ(watched.load(), increments.load());

  Reopen();
  EXPECT_EQ(total(), std::make_pair(sum, versions));
  EXPECT_EQ(*eng_->LatestChange(), latest);
  Result<ApplyResult> r =
      eng_->Apply(PlayerRef(Player(0)), Ops({Inc("coins", Long(1))}), 0, std::nullopt);
  ASSERT_OK(r);
  // Numbering continues from the stored value after the reopen, without reuse or a gap.
  EXPECT_EQ(*eng_->LatestChange(), latest + 1);
  Result<std::vector<pb::ChangeEvent>> last = eng_->ChangesAfter(latest, 10);
  ASSERT_OK(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].version(), r->version);
}

}  // namespace
}  // namespace korvane::engine
