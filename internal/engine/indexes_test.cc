/*
 * Exercises the engine's ordered field indexes: the rows and ranks Top and Rank return, the upkeep
 * done by writes, and background builds that run beside writers, a shutdown or a dropped flag. The
 * fixture loads an index manager from the store, passes it to the engine and routes the engine's
 * page hook into a gate. A test starts builds by changing the schema flags through Ensure, may
 * hold them at a chosen page, and learns of their end from the log. The gate must be set before
 * the schema change, and "index ready" must be logged before Top is asked, since Top refuses while
 * a build runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;  // NOLINT
using dberr::Kind;

// Remembers every line and lets a test wait for one.
class WaitLog final : public platform::logging::Logger {
 public:
  bool Enabled(platform::logging::Level) const override { return true; }
  void Log(platform::logging::Level level, std::string_view msg,
           std::span<const platform::logging::Attr> attrs) override {
    rec_.Log(level, msg, attrs);
    // The line is recorded before mu_ is taken. A waiter that found the count too low holds mu_
    // until it sleeps, so this lock makes the notify come after that and the wake-up cannot be
    // lost.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  // Counts from the creation of the log, not from the call: lines logged earlier count towards n,
  // also those from before a Reopen. There is no timeout, so a message that never comes shows as a
  // hanging test.
  void WaitFor(std::string_view msg, size_t n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return rec_.Count(msg) >= n; });
  }
  // Blocks until any of the messages was logged.
  void WaitForAny(std::initializer_list<std::string_view> msgs) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] {
      return std::any_of(msgs.begin(), msgs.end(),
                         [&](std::string_view m) { return rec_.Count(m) > 0; });
    });
  }
  size_t Count(std::string_view msg) const { return rec_.Count(msg); }

 private:
  platform::logging::Recorder rec_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A gate for build pages: once HoldAt(n) is called, every build blocks before its n-th page
// until its index is opened.
class PageGate {
 public:
  // Affects pages that start later. A build already blocked stays blocked until Open names its
  // index. With 0 no build stops, because page counts start at 1.
  void HoldAt(int page) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = page;
  }
  // The index stays in the set for good, so opening it before its build reaches the gate also
  // works: the build then passes without stopping.
  void Open(const index::Index* idx) {
    std::lock_guard<std::mutex> l(mu_);
    opened_.insert(idx);
    cv_.notify_all();
  }
  // Blocks until the build of idx waits at the gate.
  void WaitBlocked(const index::Index* idx) {
    std::unique_lock<std::mutex> l(mu_);
    // An index is not taken out of blocked_ again, so this means that its build has reached the
    // gate at some time, not that it still waits there.
    cv_.wait(l, [&] { return blocked_.contains(idx); });
  }
  int Pages(const index::Index* idx) {
    std::lock_guard<std::mutex> l(mu_);
    return pages_[idx];
  }
  // Called by the engine on the build's own thread before each page. The wait gives up mu_, so
  // other builds can still count pages and reach the gate meanwhile.
  void operator()(const index::Index& idx) {
    std::unique_lock<std::mutex> l(mu_);
    // The count rises even when the build does not stop, so Pages also reports the pages of tests
    // that hold nothing.
    if (++pages_[&idx] != hold_ || opened_.contains(&idx)) return;
    blocked_.insert(&idx);
    cv_.notify_all();
    cv_.wait(l, [&] { return opened_.contains(&idx); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int hold_ = 0;
  std::map<const index::Index*, int> pages_;
  std::set<const index::Index*> blocked_, opened_;
};

pb::Schema ScoreSchema(bool score_indexed, bool ratio_indexed) {
  pb::Schema s;
  auto* f = s.add_fields();
  f->set_name("score");
  f->set_type(pb::FIELD_TYPE_LONG);
  f->set_indexed(score_indexed);
  auto* d = s.add_fields();
  d->set_name("ratio");
  d->set_type(pb::FIELD_TYPE_DOUBLE);
  d->set_indexed(ratio_indexed);
  return s;
}

// Each of the overrides hooks one step of the base fixture's open and close. idx_ has to be loaded
// before EngineOptions runs, since the options carry a plain pointer to it, and it has to outlive
// the engine that uses it.
class IndexesTest : public EngineFixture {
 protected:
  void SetUp() override { Open(); }
  void OpenServices() override {
    Result<index::Manager::Loaded> m = index::Manager::Load(db_.get(), *cat_, log_);
    ASSERT_OK(m);
    idx_ = std::move(m->manager);
    // Indexes the store does not know as complete. Load only reports them; nothing builds them
    // until StartBuilds is called.
    unbuilt_ = std::move(m->unbuilt);
  }
  Options EngineOptions() override {
    Options o = EngineFixture::EngineOptions();
    o.indexes = idx_.get();
    return o;
  }
  std::unique_ptr<Engine> MakeEngine() override {
    std::unique_ptr<Engine> eng = EngineFixture::MakeEngine();
    if (eng)
      EngineTestPeer::Of(*eng).builds.page_hook = [this](const index::Index& i) { gate_(i); };
    return eng;
  }
  void CloseServices() override {
    unbuilt_.clear();
    idx_.reset();
  }
  // Starts the builds Load reported, as the server does at start.
  void StartBuilds() {
    for (const index::IndexPtr& i : unbuilt_) {
      for (const catalog::CollectionPtr& c : cat_->List("")) {
        // Both ids must match, so that an index finds its own collection and not one with the same
        // collection id in another namespace.
        if (c->NamespaceID == i->Id().NamespaceID && c->ID == i->Id().CollectionID) {
          eng_->BuildIndexes(c, {i}, log_);
        }
      }
    }
  }
  // Flags both fields alike. Ensure(true) on a fresh board therefore creates two indexes, and
  // tests wait for two "index ready" lines even if they only read score.
  catalog::CollectionPtr Ensure(bool score_indexed) { return Ensure(score_indexed, score_indexed); }
  // Repeated calls change the same collection: going from false to true creates an index and
  // starts its build, going back drops it. Returns null after a failed call, which is already
  // reported as a test failure.
  catalog::CollectionPtr Ensure(bool score_indexed, bool ratio_indexed) {
    pb::Schema s = ScoreSchema(score_indexed, ratio_indexed);
    Result<catalog::Ensured> e =
        eng_->EnsureCollection("game", "board", pb::COLLECTION_KIND_GLOBAL, &s, log_);
    EXPECT_OK(e);
    return e ? e->collection : nullptr;
  }
  void SetScore(std::string_view id, int64_t score) {
    // A failed ASSERT only leaves this helper; the calling test goes on.
    ASSERT_OK(eng_->Apply(IDRef(id, "board"), Ops({Set("score", Long(score))}), 0, std::nullopt));
  }
  // (id, rank) of the whole board in one order.
  std::vector<std::pair<std::string, uint64_t>> Board(bool ascending) {
    // 1000 is the largest limit Top accepts, so a board with more records comes back cut to its
    // first 1000 rows.
    Result<TopResult> t = eng_->Top("game", "board", "score", 0, 1000, ascending, false);
    EXPECT_OK(t);
    std::vector<std::pair<std::string, uint64_t>> out;
    if (!t) return out;
    for (const Ranked& r : t->rows) out.emplace_back(r.ref.id(), r.rank);
    return out;
  }

  std::shared_ptr<WaitLog> log_ = std::make_shared<WaitLog>();
  PageGate gate_;
  std::unique_ptr<index::Manager> idx_;
  std::vector<index::IndexPtr> unbuilt_;
};

TEST_F(IndexesTest, TopAndRankShareRanksAmongTies) {
  Ensure(true);
  log_->WaitFor("index ready", 2);
  SetScore("a", 100);
  SetScore("b", 90);
  SetScore("c", 90);
  SetScore("d", 80);
  using Rows = std::vector<std::pair<std::string, uint64_t>>;
  // A rank is one more than the number of records with a strictly better value: b and c tie at 2,
  // and d has three ahead of it, so it gets 4 and not 3. The descending order is the exact reverse
  // of the ascending one, ties included, which puts c before b here.
  EXPECT_EQ(Board(false), (Rows{{"a", 1}, {"c", 2}, {"b", 2}, {"d", 4}}));
  EXPECT_EQ(Board(true), (Rows{{"d", 1}, {"b", 2}, {"c", 2}, {"a", 4}}));

  // Offset 1 skips a, and limit 2 takes the two records with 90. The total still counts the whole
  // index, not the rows returned.
  Result<TopResult> t = eng_->Top("game", "board", "score", 1, 2, false, true);
  ASSERT_OK(t);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->total, 4u);
  EXPECT_EQ(t->rows[0].value.long_value(), 90);
  ASSERT_TRUE(t->rows[0].record.has_value());
  EXPECT_EQ(t->rows[0].record->fields().at("score").long_value(), 90);

  // Limits and offsets.
  EXPECT_TRUE(eng_->Top("game", "board", "score", 0, 1000, false, false));
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Top("game", "board", "score", 0, 1001, false, false)),
                            Kind::InvalidArgument, "LIMIT_EXCEEDED", "limit must be at most 1000"));
  // An offset equal to the number of entries, one past it, and one too large for a signed 32-bit
  // integer all give an empty page with the true total instead of an error.
  for (uint32_t offset : {4u, 5u, 4000000000u}) {
    t = eng_->Top("game", "board", "score", offset, 0, true, false);
    ASSERT_OK(t);
    EXPECT_TRUE(t->rows.empty());
    EXPECT_EQ(t->total, 4u);
  }
  // Twenty more records with scores 0 to 19 bring the index to 24 entries. A limit of 0 then
  // returns 10 rows, so it stands for a default size and not for an empty page.
  for (int i = 0; i < 20; i++) SetScore("z" + std::to_string(i), i);
  t = eng_->Top("game", "board", "score", 0, 0, true, false);
  ASSERT_OK(t);
  EXPECT_EQ(t->rows.size(), 10u);

  // Ranks by the record's current value; a record without one is not ranked.
  auto rank = [&](std::string_view id, bool asc) {
    pb::RecordRef ref = IDRef(id, "board");
    Result<RankResult> r = eng_->Rank(&ref, "score", asc);
    EXPECT_OK(r);
    return r ? *r : RankResult{};
  };
  RankResult r = rank("c", false);
  EXPECT_TRUE(r.ranked);
  EXPECT_EQ(r.rank, 2u);
  EXPECT_EQ(r.value->long_value(), 90);
  EXPECT_EQ(r.total, 24u);
  // Ascending, c has the twenty z records and d ahead of it, 21 in all, so its rank is 22. Its tie
  // with b does not count.
  EXPECT_EQ(rank("c", true).rank, 22u);
  // Writes refuse NaN, so a record without an indexable value lacks the record or the field.
  for (auto [id, field] : {std::pair{"missing", "score"}, std::pair{"a", "ratio"}}) {
    pb::RecordRef ref = IDRef(id, "board");
    Result<RankResult> got = eng_->Rank(&ref, field, false);
    ASSERT_OK(got);
    EXPECT_FALSE(got->ranked) << id;
    EXPECT_EQ(got->rank, 0u);
    EXPECT_FALSE(got->value.has_value());
    // The total belongs to the index and not to the record: score has 24 entries even for a
    // missing id, while ratio is indexed but no record ever set it, so its total is 0.
    EXPECT_EQ(got->total, field == std::string_view("score") ? 24u : 0u);
  }

  // A record gone after its entry was read leaves its row without a record: remove it behind
  // the engine's back, the list still holding its entry.
  storage::Batch b = db_->NewBatch();
  b.Delete(keys::Record(cat_->Lookup("game", "board")->NamespaceID,
                        cat_->Lookup("game", "board")->ID, "a"));
  ASSERT_OK(b.Commit());
  // Without this a cached copy of the record could still fill the row. The new size only applies
  // to an engine made afterwards, hence the restart.
  opts_.record_cache = 0;
  RestartEngine();
  t = eng_->Top("game", "board", "score", 0, 1, false, true);
  ASSERT_OK(t);
  ASSERT_EQ(t->rows.size(), 1u);
  EXPECT_EQ(t->rows[0].ref.id(), "a");
  EXPECT_FALSE(t->rows[0].record.has_value());
}

TEST_F(IndexesTest, Refusals) {
  pb::RecordRef ref = IDRef("a", "nope");
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Top("game", "nope", "score", 0, 0, false, false)),
                            Kind::NotFound, "COLLECTION_NOT_FOUND",
                            "collection game.nope does not exist"));
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Rank(&ref, "", false)), Kind::NotFound,
                            "COLLECTION_NOT_FOUND", "collection game.nope does not exist"));
  // A null reference is answered with a client error before anything is looked up through it.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Rank(nullptr, "score", false)), Kind::InvalidArgument,
                            "INVALID_KEY", "record reference is missing"));
  // The collection and its field now exist, but the field is not flagged, so the refusal changes
  // from NotFound to FailedPrecondition.
  Ensure(false);
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Top("game", "board", "score", 0, 0, false, false)),
                            Kind::FailedPrecondition, "NOT_INDEXED",
                            "field \"score\" of game.board is not indexed; mark it @Indexed"));
}

TEST_F(IndexesTest, WritesOfEveryKindMaintainTheIndex) {
  Ensure(true);
  log_->WaitFor("index ready", 2);
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 100; i++) {
    ws.push_back(Write(IDRef("p" + std::to_string(i), "board"), Ops({Set("score", Long(i))})));
  }
  ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
  // p5 must move from 5 to 500 without leaving its old entry behind. p6 loses its entry although
  // the record stays, and p7 loses the record and the entry together.
  ASSERT_OK(eng_->Apply(IDRef("p5", "board"), Ops({Set("score", Long(500))}), 0, std::nullopt));
  ASSERT_OK(eng_->Apply(IDRef("p6", "board"), Ops({Unset("score")}), 0, std::nullopt));
  ASSERT_OK(eng_->Delete(IDRef("p7", "board"), 0, std::nullopt));
  pb::TransactRequest txn;
  pb::TransactionWrite* tw = txn.add_writes();
  *tw->mutable_ref() = IDRef("p11", "board");
  *tw->mutable_operations() = Ops({Set("score", Long(1100))});
  tw = txn.add_writes();
  *tw->mutable_ref() = IDRef("p12", "board");
  tw->set_delete_(true);
  ASSERT_OK(eng_->Transact(txn));
  // A failed commit changes nothing in memory.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("disk gone"); });
  // Each write path fails once at the commit, on a record of its own: p8, p9, p10 and p13 have to
  // keep the scores 8, 9, 10 and 13 that the model below gives them.
  EXPECT_FALSE(eng_->Apply(IDRef("p8", "board"), Ops({Set("score", Long(900))}), 0, std::nullopt));
  EXPECT_FALSE(eng_->Delete(IDRef("p9", "board"), 0, std::nullopt));
  EXPECT_FALSE(eng_->ApplyMany(Actor{}, {Write(IDRef("p10", "board"), Ops({Unset("score")}))}));
  pb::TransactRequest failed;
  *failed.add_writes()->mutable_ref() = IDRef("p13", "board");
  failed.mutable_writes(0)->set_delete_(true);
  EXPECT_FALSE(eng_->Transact(failed));
  db_->SetCommitFailureForTesting(nullptr);

  std::vector<std::pair<std::string, uint64_t>> want;
  std::vector<std::pair<int64_t, std::string>> model;
  for (int i = 0; i < 100; i++) {
    // Only p6, p7 and p12 have left the index, so 97 rows remain. All scores differ, which makes
    // the ranks run from 1 to 97 without gaps, ending with p5 at 500 and p11 at 1100.
    if (i == 6 || i == 7 || i == 12) continue;
    model.emplace_back(i == 5 ? 500 : i == 11 ? 1100 : i, "p" + std::to_string(i));
  }
  std::sort(model.begin(), model.end());
  for (size_t i = 0; i < model.size(); i++) want.emplace_back(model[i].second, i + 1);
  EXPECT_EQ(Board(true), want);

  // The in-memory index equals the stored entries after a restart.
  Reopen();
  // Nothing is reported as unbuilt, so the finished state was stored too and the list is loaded
  // from the entries without a new build.
  EXPECT_TRUE(unbuilt_.empty());
  EXPECT_EQ(Board(true), want);
}

TEST_F(IndexesTest, BackgroundBuildAnswersOnceReadyAndKeepsConcurrentWrites) {
  Ensure(false);
  std::vector<ApplyWrite> ws;
  // Starting at 10000 keeps all ids at five digits, so key order equals number order and it is
  // known which records a page holds: the first 500 are r10000 to r10499.
  for (int i = 0; i < 1200; i++) {
    ws.push_back(
        Write(IDRef("r" + std::to_string(10000 + i), "board"), Ops({Set("score", Long(i))})));
    if (ws.size() == 600) {
      ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
      ws.clear();
    }
  }
  // Hold the new builds before their second page: the first 500 records are indexed.
  gate_.HoldAt(2);
  catalog::CollectionPtr col = Ensure(true);
  index::IndexPtr score = idx_->Get(*col, "score");
  gate_.WaitBlocked(score.get());
  EXPECT_TRUE(IsClientError(
      ErrOf(eng_->Top("game", "board", "score", 0, 0, false, false)), Kind::Unavailable,
      "INDEX_BUILDING",
      "the index on \"score\" of game.board is still being built; try again shortly"));
  // Writes during the build: one indexed page, one still to come, one new record, one removal.
  SetScore("r10000", 5000);
  SetScore("r11100", 6000);
  SetScore("new", 7000);
  ASSERT_OK(eng_->Delete(IDRef("r10001", "board"), 0, std::nullopt));
  gate_.Open(score.get());
  // The ratio build stops at the same gate, and without this line the wait for two ready lines
  // would not end.
  gate_.Open(idx_->Get(*col, "ratio").get());
  log_->WaitFor("index ready", 2);
  EXPECT_EQ(gate_.Pages(score.get()), 4);  // 500, 500, 200 records, then the empty scan

  auto board = Board(false);
  // The index holds 1200 entries, but Board asks for 1000 rows at most.
  ASSERT_EQ(board.size(), 1000u);
  EXPECT_EQ(board[0], (std::pair<std::string, uint64_t>{"new", 1}));
  EXPECT_EQ(board[1], (std::pair<std::string, uint64_t>{"r11100", 2}));
  EXPECT_EQ(board[2], (std::pair<std::string, uint64_t>{"r10000", 3}));
  Result<TopResult> t = eng_->Top("game", "board", "score", 0, 1, true, false);
  ASSERT_OK(t);
  EXPECT_EQ(t->total, 1200u);  // 1200 - 1 deleted + 1 new
  // Scores 0 and 1 are gone from the low end, as r10000 moved to 5000 and r10001 was deleted, so
  // score 2 comes first.
  EXPECT_EQ(t->rows[0].ref.id(), "r10002");
}

// A build lets go of each page's records before the page's sync, so writers run into its pages
// at any moment: the list and the stored entries must still end with one entry per record, at
// its last value.
TEST_F(IndexesTest, BuildBesideWritersEndsWithOneEntryPerRecordInListAndStore) {
  Ensure(false, false);
  constexpr int kRecords = 1200, kWrites = 600;
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < kRecords; i++) {
    ws.push_back(
        Write(IDRef("r" + std::to_string(10000 + i), "board"), Ops({Set("score", Long(i))})));
    if (ws.size() == 600) {
      ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
      ws.clear();
    }
  }
  std::map<std::string, int64_t> last;
  for (int i = 0; i < kRecords; i++) last["r" + std::to_string(10000 + i)] = i;
  std::thread writer([&] {
    // 37 and 1200 share no factor, so the 600 writes hit 600 different records, spread over all
    // pages: r10000, r10037, r10074 and so on, wrapping to r10021 at j = 33. The new values lie
    // far above the old ones, so a stale entry cannot pass for a fresh one.
    for (int j = 0; j < kWrites; j++) {
      std::string id = "r" + std::to_string(10000 + (j * 37) % kRecords);
      SetScore(id, 100000 + j);
      last[id] = 100000 + j;
    }
  });
  // The writer is already running, so its writes may fall before, during or after the build. Until
  // the join only the writer thread touches last.
  catalog::CollectionPtr col = Ensure(true, false);
  writer.join();
  log_->WaitFor("index ready");
  index::IndexPtr score = idx_->Get(*col, "score");
  ASSERT_TRUE(score->Ready());

  // Pairs of encoded value and key suffix, the form in which both the stored keys and the list
  // entries can be compared.
  std::set<std::pair<uint64_t, std::string>> want;
  for (const auto& [id, v] : last) {
    std::string key = keys::Record(col->NamespaceID, col->ID, id);
    want.emplace(*index::Encode(Long(v)), key.substr(keys::kRecordPrefixLen));
  }
  std::set<std::pair<uint64_t, std::string>> stored, listed;
  Result<int> n = db_->ScanKeys(score->Prefix(), *keys::PrefixEnd(score->Prefix()), 1 << 20,
                                [&](std::string_view k) -> Error {
                                  Result<keys::IndexParts> p =
                                      keys::ParseIndexEntry(score->Prefix().size(), k);
                                  if (!p) return p.error();
                                  stored.emplace(p->value, std::string(p->suffix));
                                  return Error();
                                });
  ASSERT_OK(n);
  // A set hides repeated pairs, so the number of keys scanned is checked as well, and the length
  // of the list below for the same reason.
  EXPECT_EQ(*n, kRecords);
  score->Read([&](const index::SkipList& l) {
    for (const index::Entry& e : l.Ascending(0, l.Len())) listed.emplace(e.value, e.key);
    EXPECT_EQ(l.Len(), kRecords);
  });
  EXPECT_EQ(stored, want);
  EXPECT_EQ(listed, want);
}

TEST_F(IndexesTest, EmptyCollectionIsReadyAfterOneScan) {
  catalog::CollectionPtr col = Ensure(true);
  log_->WaitFor("index ready", 2);
  // The gate holds nothing here and only counts: the first page finds no records, and the build
  // ends there.
  EXPECT_EQ(gate_.Pages(idx_->Get(*col, "score").get()), 1);
  Result<TopResult> t = eng_->Top("game", "board", "score", 0, 0, false, false);
  ASSERT_OK(t);
  EXPECT_EQ(t->total, 0u);
}

TEST_F(IndexesTest, StopPausesABuildAndTheNextStartRebuildsIt) {
  Ensure(false);
  // 700 records need more than one page of 500, so a build stopped before its second page is
  // surely unfinished.
  for (int i = 0; i < 700; i++) SetScore("s" + std::to_string(i), i);
  gate_.HoldAt(2);
  catalog::CollectionPtr col = Ensure(true);
  index::IndexPtr score = idx_->Get(*col, "score"), ratio = idx_->Get(*col, "ratio");
  gate_.WaitBlocked(score.get());
  gate_.WaitBlocked(ratio.get());
  // Stopping while both builds wait between pages: they see the flag before their next one.
  EngineTestPeer::Of(*eng_).stopping.store(true);
  gate_.Open(score.get());
  gate_.Open(ratio.get());
  eng_->Stop();
  // The counts are read without waiting, so both builds must have logged their end by the time
  // Stop returns.
  EXPECT_EQ(log_->Count("index build paused for shutdown; it continues on the next start"), 2u);
  EXPECT_EQ(log_->Count("index ready"), 0u);

  // The loaded indexes are new objects that nobody has opened, so with the gate still at 2 their
  // builds would block.
  gate_.HoldAt(0);
  Reopen();
  ASSERT_EQ(unbuilt_.size(), 2u);
  StartBuilds();
  log_->WaitFor("index ready", 2);
  auto board = Board(false);
  ASSERT_EQ(board.size(), 700u);
  EXPECT_EQ(board[0], (std::pair<std::string, uint64_t>{"s699", 1}));
}

TEST_F(IndexesTest, ABuildOfADroppedIndexCannotMarkItsSuccessorReady) {
  Ensure(false);
  for (int i = 0; i < 1200; i++) SetScore("d" + std::to_string(i), i);
  gate_.HoldAt(2);
  catalog::CollectionPtr col = Ensure(true, false);
  index::IndexPtr first = idx_->Get(*col, "score");
  gate_.WaitBlocked(first.get());
  // The field loses its flag and gets it back while the first build still runs.
  Ensure(false);
  EXPECT_TRUE(first->Dropped());
  col = Ensure(true, false);
  index::IndexPtr second = idx_->Get(*col, "score");
  // The field's new flag must bring a new index object. If the old one came back, the build still
  // running for it could finish it with its stale view.
  ASSERT_NE(second, first);
  gate_.WaitBlocked(second.get());
  gate_.Open(first.get());
  const char* kStopped = "index build stopped; the field is no longer indexed";
  // Waits for either outcome, so that a wrong "index ready" fails the count below instead of
  // hanging the test. The second build is held at the gate and cannot have logged either line.
  log_->WaitForAny({kStopped, "index ready"});
  EXPECT_EQ(log_->Count(kStopped), 1u);
  // The successor is still building when the process ends.
  EngineTestPeer::Of(*eng_).stopping.store(true);
  gate_.Open(second.get());
  gate_.HoldAt(0);
  Reopen();
  // Had the first build marked the field ready, Load would take the half-filled index for a
  // complete one and report nothing here.
  ASSERT_EQ(unbuilt_.size(), 1u);
  EXPECT_EQ(unbuilt_[0]->Id().Field, "score");
  StartBuilds();
  log_->WaitFor("index ready");
  Result<TopResult> t = eng_->Top("game", "board", "score", 0, 1, false, false);
  ASSERT_OK(t);
  EXPECT_EQ(t->total, 1200u);
  EXPECT_EQ(t->rows[0].ref.id(), "d1199");
}

}  // namespace
}  // namespace korvane::engine
