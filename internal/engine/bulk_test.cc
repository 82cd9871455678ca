// Bulk imports through the engine: sessions, batch calls, and the commit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <tuple>

#include "internal/engine/bulk_test_util.h"

namespace korvane::engine {
namespace {

using namespace testing;  // NOLINT
using dberr::Kind;

// Exercises imports through the engine's public calls and checks them by error, stored keys, work
// files and the registry's counters. A typical test begins a session, feeds it batches, then
// commits or aborts and looks at what remains. Time is the fixture's now_ms_, which tests step by
// hand to reach the idle limit or to tell two timestamps apart. Some tests reach into the registry
// to set flags or read sessions that the public calls do not expose.
class BulkTest : public BulkFixture {
 protected:
  // The imported counts of the change log's imported entries, oldest first.
  std::vector<uint32_t> ImportedEntries() {
    std::vector<uint32_t> out;
    for (const storage::KV& kv : Keyspace(keys::kChanges)) {
      spb::StoredChange c;
      EXPECT_OK(storage::Decode(kv.value, c));
      // Entries with a zero count, such as those of ordinary writes, are left out.
      if (c.imported() > 0) out.push_back(c.imported());
    }
    return out;
  }
  // A failed read also returns nullopt, but it fails the test as well, so it does not pass for a
  // missing record.
  std::optional<pb::Record> Get(int i) {
    Result<std::optional<pb::Record>> r = eng_->Get(PlayerRef(Player(i), "stats"));
    EXPECT_OK(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(BulkTest, SessionsAreExclusivePerCollectionAndBelongToTheirToken) {
  std::string id = Begin();
  // The id is 16 random bytes in hex, two characters a byte.
  ASSERT_EQ(id.size(), 32u);
  // Also for the token that began it.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->BeginImport(actor_, "game", "stats")),
                            Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                            "game.stats is being imported already"));
  // Another collection's begin still in its starting steps refuses, naming its own collection.
  impl().imports.SetStartingForTest(true);
  // No session exists for game.world, so this refusal comes from the starting flag alone.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->BeginImport(actor_, "game", "world")),
                            Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                            "game.world is being imported already"));
  // Reset by hand: the refused begin returned before it set up its own clearing of the flag.
  impl().imports.SetStartingForTest(false);

  std::string quoted = platform::text::Quote(id);
  // The id is right but the token is not, and the answer is the one an unknown id gets.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->ImportFor(id, Actor{"tok2", "importer"})), Kind::NotFound,
                            "IMPORT_NOT_FOUND",
                            "no import " + quoted + " is running for this token"));
  // Only the actor's id is compared, so tok1 under another name still owns the session.
  Result<std::pair<std::string, std::string>> target = eng_->ImportFor(id, Actor{"tok1", "other"});
  ASSERT_OK(target);
  EXPECT_EQ(*target, (std::pair<std::string, std::string>("game", "stats")));

  // Ordinary writes to the collection are refused while it runs.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Apply(PlayerRef(Player(1), "stats"),
                                              Ops({Set("score", Long(1))}), 0, std::nullopt)),
                            Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                            "game.stats is being imported; it can be written once the import "
                            "ends"));
  EXPECT_TRUE(impl().imports.Any());

  // The work directory is private to the server.
  struct stat st;
  // Begin has made the directory by the time it returns, before any records arrive.
  ASSERT_EQ(::stat(ImportDir(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_OK(eng_->AbortImport(id, actor_));
  EXPECT_FALSE(Exists(ImportDir(id)));
  EXPECT_FALSE(impl().imports.Any());
  // The first abort removed the session from the registry, so the second finds no such id.
  EXPECT_TRUE(IsClientError(eng_->AbortImport(id, actor_), Kind::NotFound, "IMPORT_NOT_FOUND",
                            "no import " + quoted + " is running for this token"));
  // The write refused above, repeated after the abort, shows that the block went with the session.
  EXPECT_OK(eng_->Apply(PlayerRef(Player(1), "stats"), Ops({Set("score", Long(1))}), 0, {}));
}

TEST_F(BulkTest, OnlyCollectionsWithoutRecordsHistoryOrLargeFieldsAreNew) {
  CollectionPtr col = cat_->Lookup("game", "stats");
  std::string rec = keys::Record(col->NamespaceID, col->ID, Player(1));
  struct Case {
    std::string key;
    bool is_new;
  };
  // The first four keys lie under the prefixes that beginning an import scans. The index entry and
  // the hour mark lie under others, so a collection holding only those still counts as new.
  std::vector<Case> cases = {
      {rec, false},
      {keys::HistoryEntry(col->NamespaceID, col->ID, Player(1), 1), false},
      {*keys::HistoryHead(rec), false},
      {keys::Field(col->NamespaceID, col->ID, Player(1), "blob"), false},
      {keys::IndexEntry(col->NamespaceID, col->ID, "score", 5, Player(1)), true},
      {*keys::HistoryHour(keys::kTierFresh, 0, rec), true},
  };
  for (const Case& c : cases) {
    // Written straight to the store, past the engine. The value need not decode, because only the
    // presence of a key is tested.
    storage::Batch b = db_->NewBatch();
    b.Set(c.key, "x");
    ASSERT_OK(b.Commit());
    Result<std::string> id = eng_->BeginImport(actor_, "game", "stats");
    if (c.is_new) {
      ASSERT_OK(id) << platform::text::Hex(c.key);
      // Without the abort the next case would be refused for a running import and not for its key.
      ASSERT_OK(eng_->AbortImport(*id, actor_));
    } else {
      EXPECT_TRUE(IsClientError(ErrOf(id), Kind::FailedPrecondition, "COLLECTION_NOT_EMPTY",
                                "game.stats already has data; bulk import is for new collections "
                                "(use Import)"))
          << platform::text::Hex(c.key);
      // The failed begin left nothing behind.
      EXPECT_TRUE(impl().imports.EmptyForTest());
    }
    // Removed so that each case sees its own key alone.
    storage::Batch d = db_->NewBatch();
    d.Delete(c.key);
    ASSERT_OK(d.Commit());
  }
  // The collection is looked up before anything is registered, so an unknown name fails with the
  // lookup's own error.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->BeginImport(actor_, "game", "nope")), Kind::NotFound,
                            "COLLECTION_NOT_FOUND", "collection game.nope does not exist"));
}

TEST_F(BulkTest, AnIdleSessionEndsAtTheNextLookup) {
  std::string id = Begin();
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, {Stat(1, 10)})));
  // The idle test is strictly greater, so a difference of exactly kImportIdleMs keeps the session.
  now_ms_ += kImportIdleMs;  // exactly 10 minutes: still live
  ASSERT_OK(eng_->ImportFor(id, actor_));
  // One past the limit even when counted from the lookup just made, so the session is expired
  // either way.
  now_ms_ += kImportIdleMs + 1;
  // No one ended the first session. This begin finds it idle in the collection's slot, ends it and
  // takes the slot.
  std::string id2 = Begin();
  EXPECT_NE(id2, id);
  EXPECT_FALSE(Exists(ImportDir(id)));
  EXPECT_TRUE(
      IsClientError(ErrOf(eng_->ImportFor(id, actor_)), Kind::NotFound, "IMPORT_NOT_FOUND",
                    "no import " + platform::text::Quote(id) + " is running for this token"));
  // Expiry gave back the bytes of the first session's record, and the second session holds none
  // yet.
  EXPECT_EQ(impl().imports.MemUsedForTest(), 0);
  // A committed session is gone at once, and a finishing one never expires.
  Result<uint64_t> n = eng_->CommitImport(id2, actor_);
  ASSERT_OK(n);
  // An import without records commits as a success with a count of zero.
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(
      IsClientError(ErrOf(eng_->CommitImport(id2, actor_)), Kind::NotFound, "IMPORT_NOT_FOUND",
                    "no import " + platform::text::Quote(id2) + " is running for this token"));
  // Neither the expired import nor the empty one added an imported entry to the change log.
  EXPECT_TRUE(ImportedEntries().empty());
}

TEST_F(BulkTest, CallsCheckEachRecordAndTheirSize) {
  std::string id = Begin();
  std::vector<ApplyWrite> big;
  // One more than a call may hold. The limit refuses the call as a whole, so there are no outcomes
  // per record; dropping the last write leaves players 0 to 4999, exactly 5000.
  for (int i = 0; i < 5001; i++) big.push_back(Stat(i, i));
  EXPECT_TRUE(IsClientError(ErrOf(eng_->ImportRecords(id, actor_, big)), Kind::InvalidArgument,
                            "LIMIT_EXCEEDED", "at most 5000 records per call"));
  big.pop_back();
  EXPECT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, big)));

  std::vector<ApplyWrite> ws;
  // The next four writes are each wrong in a different way and the fifth is good: a bad record
  // fails its own outcome, not the call.
  ws.push_back(Write(PlayerRef(Player(9000), "players"), Ops({Set("coins", Long(1))})));
  ws.push_back(Write(PlayerRef(Player(9001), "stats"), Ops({Set("score", Str("x"))})));
  ws.push_back(Write(PlayerRef("short", "stats"), Ops({Set("score", Long(1))})));
  ws.push_back(Write(PlayerRef(Player(9002), "stats"), Ops({})));
  ws.push_back(Stat(9003, 1));
  pb::Schema s;
  // Makes sure the other collection exists, so that the first write is refused for missing the
  // import's target and not for an unknown collection.
  ASSERT_OK(cat_->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, &s));
  Result<std::vector<ApplyOutcome>> r = eng_->ImportRecords(id, actor_, ws);
  ASSERT_OK(r);
  EXPECT_TRUE(IsClientError((*r)[0].err, Kind::InvalidArgument, "INVALID_OPERATION",
                            "this import is for game.stats"));
  EXPECT_EQ(dberr::As((*r)[1].err)->reason, "TYPE_MISMATCH");
  EXPECT_EQ(dberr::As((*r)[2].err)->reason, "INVALID_KEY");
  EXPECT_TRUE((*r)[3].err);
  EXPECT_OK((*r)[4].err);
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  ASSERT_OK(n);
  // The 5000 records of the full call plus player 9003.
  EXPECT_EQ(*n, 5001u);
  EXPECT_TRUE(Get(4999).has_value());
  EXPECT_FALSE(Get(9001).has_value());
}

TEST_F(BulkTest, TheLastWriteOfARecordWins) {
  std::string id = Begin();
  // Within a call the last write that encodes wins; a refused later write leaves the earlier.
  std::vector<ApplyWrite> call1 = {
      Stat(1, 10), Stat(1, 11), Stat(2, 20),
      Write(PlayerRef(Player(2), "stats"), Ops({Set("blob", Bytes(kMaxRecordSize + 10))}))};
  Result<std::vector<ApplyOutcome>> r = eng_->ImportRecords(id, actor_, call1);
  ASSERT_OK(r);
  EXPECT_OK((*r)[0].err);
  EXPECT_OK((*r)[1].err);
  EXPECT_OK((*r)[2].err);
  EXPECT_EQ(dberr::As((*r)[3].err)->reason, "RECORD_TOO_LARGE");
  // Across calls the call that finished last wins.
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, {Stat(1, 12)})));
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  ASSERT_OK(n);
  // Four writes were accepted, 10, 11 and 12 for player 1 and 20 for player 2, but they make two
  // records.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(Get(1)->fields().at("score").long_value(), 12);
  EXPECT_EQ(Get(2)->fields().at("score").long_value(), 20);
  // The entry counts distinct records, not accepted writes.
  EXPECT_EQ(ImportedEntries(), std::vector<uint32_t>{2});
  Result<TopResult> top = eng_->Top("game", "stats", "score", 0, 10, false, false);
  ASSERT_OK(top);
  ASSERT_EQ(top->rows.size(), 2u);
  // The highest score comes first: player 2 with 20, then player 1 with 12.
  EXPECT_EQ(top->rows[0].value.long_value(), 20);
  EXPECT_EQ(top->rows[1].value.long_value(), 12);
  EXPECT_EQ(Keyspace(keys::kIndex).size(), 4u);  // two records, two indexes
}

TEST_F(BulkTest, RunsSpillToFilesOnlyWhileTheBudgetIsExhausted) {
  // The budget is an engine option, so the engine is started again to take it up.
  opts_.import_memory = 20000;
  StartEngine();
  std::string id = Begin();
  std::vector<ApplyWrite> ws;
  // Players 0, 10 and so on to 90 carry a 4096-byte blob. Those ten alone make 40960 bytes, about
  // twice the budget, so this call's run cannot stay in memory.
  for (int i = 0; i < 100; i++) ws.push_back(Stat(i, i, i % 10 == 0));
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, ws)));
  Result<std::vector<std::string>> files = db_->FS()->List(ImportDir(id));
  ASSERT_OK(files);
  EXPECT_EQ(*files, std::vector<std::string>{"p0-00000000"});
  // A small run fits again; a second spilled run gets its own number.
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, {Stat(200, 1)})));
  // What is held now is the small run alone, since the spilled one is not charged to the budget.
  int64_t held = impl().imports.MemUsedForTest();
  EXPECT_GT(held, 0);
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, ws)));
  files = db_->FS()->List(ImportDir(id));
  // Sorted first, so the check does not depend on the order in which the directory is listed.
  std::sort(files->begin(), files->end());
  // The number skipped between the two files went to the small run: runs are numbered whether or
  // not they become files.
  EXPECT_EQ(*files, (std::vector<std::string>{"p0-00000000", "p0-00000002"}));
  // The second spilled call leaves the charge as it was, so a run written to a file gives back
  // whatever it took.
  EXPECT_EQ(impl().imports.MemUsedForTest(), held);
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  ASSERT_OK(n);
  // Players 0 to 99, imported twice but counted once, plus player 200.
  EXPECT_EQ(*n, 101u);
  EXPECT_EQ(impl().imports.MemUsedForTest(), 0);
  // One large field for each of the ten blob players; importing them again added none.
  EXPECT_EQ(Keyspace(keys::kFields).size(), 10u);
  EXPECT_EQ(Get(50)->fields().at("name").string_value(), "p50");
  EXPECT_EQ(Get(10)->fields().at("blob").bytes_value().size(), Bytes(4096).bytes_value().size());
}

// Work records of writes that set fields only are written without the general record path;
// random records of every value kind, large values, transactional fields, refusals and writes
// the general path must take all have to come out the same either way.
TEST_F(BulkTest, DirectEncodingWritesWhatTheGeneralPathWrites) {
  // Extends the stats schema with further value types and a transactional field, so that one
  // record can mix indexed, plain and transactional values.
  pb::Schema schema = StatsSchema();
  auto add = [&](const char* name, pb::FieldType t, bool indexed, bool txn) {
    auto* f = schema.add_fields();
    f->set_name(name);
    f->set_type(t);
    f->set_indexed(indexed);
    f->set_transactional(txn);
  };
  add("ratio", pb::FIELD_TYPE_DOUBLE, true, false);
  add("coins", pb::FIELD_TYPE_LONG, false, true);
  add("flag", pb::FIELD_TYPE_BOOL, false, false);
  add("when", pb::FIELD_TYPE_TIMESTAMP, true, false);
  add("z", pb::FIELD_TYPE_STRING, false, false);
  ASSERT_OK(eng_->EnsureCollection("game", "mix", pb::COLLECTION_KIND_PLAYER, &schema, log_));
  // The comparison covers index entries, so the import waits until the indexes are reported ready.
  log_->WaitFor("index ready", 4);

  // The seed is fixed so that a failing case can be run again.
  std::mt19937_64 rng(7);
  auto value = [&](const std::string& f) {
    pb::Value v;
    if (f == "score" || f == "coins") {
      // Shifting a random 64-bit number right by 0 to 63 bits varies its size as well as its sign.
      // A shift of 60, for example, leaves a value from -8 to 7.
      v.set_long_value(static_cast<int64_t>(rng()) >> (rng() % 64));
    } else if (f == "level") {
      v.set_int_value(static_cast<int32_t>(rng()) >> (rng() % 32));
    } else if (f == "ratio") {
      // Gives negative and positive fractions between about -1428.6 and 1428.6.
      v.set_double_value(static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 7);
    } else if (f == "flag") {
      v.set_bool_value(rng() % 2 == 0);
    } else if (f == "when") {
      v.set_timestamp_value(static_cast<int64_t>(rng() % (int64_t{1} << 42)));
    } else if (f == "blob") {
      // About one blob in three has 400 to 699 bytes and the rest fewer than 40, including empty
      // ones.
      v.set_bytes_value(std::string(rng() % 3 == 0 ? 400 + rng() % 300 : rng() % 40, 'b'));
    } else {
      v.set_string_value(std::string(rng() % 5 == 0 ? 500 + rng() % 40 : rng() % 30, 'n'));
    }
    return v;
  };
  const std::vector<std::string> names = {"score", "level", "name", "blob", "ratio",
                                          "coins", "flag",  "when", "z"};
  // The player collection, then the global one, whose ids of several lengths change the
  // order of history and large-field keys.
  for (const char* coll : {"mix", "world"}) {
    SCOPED_TRACE(coll);
    const bool global = std::string_view(coll) == "world";
    std::vector<ApplyWrite> writes;
    // 600 writes share 500 possible ids, so some records are written more than once and the choice
    // of the last write is compared too.
    for (int i = 0; i < 600; i++) {
      record::Operations ops;
      std::vector<std::string> fs = names;
      std::shuffle(fs.begin(), fs.end(), rng);
      // Keeps one to nine fields of the shuffled list, so fields arrive in varying order and
      // number.
      fs.resize(1 + rng() % fs.size());
      for (const std::string& f : fs) *ops.Add() = Set(f, value(f));
      // Three of the twenty values add a special operation; the other seventeen leave a write that
      // only sets different fields.
      switch (rng() % 20) {
        case 0:  // the same field twice
          *ops.Add() = Set(fs[0], value(fs[0]));
          break;
        // An increment is not a plain set, so the general path has to take this write even with
        // direct encoding on.
        case 1:
          *ops.Add() = Inc("score", Long(3));
          break;
        case 2:  // refused as too large
          *ops.Add() = Set("name", Str(std::string(kMaxRecordSize, 'x')));
          break;
        default:
          break;
      }
      int who = static_cast<int>(rng() % 500);
      // Global ids begin with one to nine letters: 9 gives "a9" and 10 gives "aa10". Their lengths
      // therefore do not follow the order of the ids.
      writes.push_back(Write(global ? IDRef(std::string(1 + who % 9, 'a') + std::to_string(who))
                                    : PlayerRef(Player(who), coll),
                             ops));
    }

    // One run's result in a form that can be compared with the other's: error texts, record keys,
    // and each record's pairs and index entries.
    struct Got {
      std::vector<std::string> errs;
      std::vector<std::string> keys;
      std::vector<std::vector<std::pair<std::string, std::string>>> pairs;
      std::vector<std::vector<std::tuple<const index::Index*, uint64_t, std::string>>> entries;
    };
    auto run = [&](bool direct) {
      Got g;
      // The only difference between the two runs; both import the same writes.
      impl().imports.direct_encoding = direct;
      std::string id = Begin(coll);
      Result<std::vector<ApplyOutcome>> r = eng_->ImportRecords(id, actor_, writes);
      EXPECT_OK(r);
      if (!r) return g;
      for (const ApplyOutcome& o : *r) g.errs.push_back(o.err ? o.err.Message() : "");
      // The call has returned and no other thread uses the session, so its runs are read without
      // its lock.
      SessionPtr s = impl().imports.SessionForTest(id);
      std::vector<WorkEntry> es;
      std::vector<WorkPair> ps;
      for (const RunList& runs : s->runs) {
        for (const ImportRun& run : runs) {
          // The reader below is given the run's memory, so a run spilled to a file would not be
          // compared.
          EXPECT_FALSE(run.IsFile());
          RunReader rd(run.mem, 0);
          for (;;) {
            Result<bool> more = rd.Advance();
            EXPECT_OK(more);
            if (!more || !*more) break;
            EXPECT_OK(DecodeWorkRecord(rd.data(), s->ixs.size(), es, ps));
            g.keys.emplace_back(rd.key());
            auto& gp = g.pairs.emplace_back();
            for (const WorkPair& p : ps) gp.emplace_back(p.key, p.value);
            auto& ge = g.entries.emplace_back();
            // An entry holds a position in the session's own index list, which may be filled in
            // another order in the other run. The index's pointer names the same index in both.
            for (const WorkEntry& e : es) ge.emplace_back(s->ixs[e.index].get(), e.value, e.key);
            // Entries may be produced in either order, so they are sorted. The pairs are not:
            // their order has to agree.
            std::sort(ge.begin(), ge.end());
          }
        }
      }
      // Aborted and not committed, so that the collection is still new for the second run.
      EXPECT_OK(eng_->AbortImport(id, actor_));
      return g;
    };
    // Initialized from left to right, so the first session has ended before the second begins.
    Got direct = run(true), general = run(false);
    EXPECT_EQ(direct.errs, general.errs);
    // An assertion, because the loop below indexes both results by the length of the first.
    ASSERT_EQ(direct.keys, general.keys);
    // Guards against an empty comparison. 600 draws from 500 ids reach about 350 different ones,
    // and the refused writes take away only a few.
    ASSERT_GT(direct.keys.size(), 300u);
    for (size_t i = 0; i < direct.keys.size(); i++) {
      EXPECT_EQ(direct.pairs[i], general.pairs[i]) << "record " << i;
      EXPECT_EQ(direct.entries[i], general.entries[i]) << "record " << i;
    }
  }
}

// Zero is replaced by the default budget when the registry is built. Taken literally it would
// leave no room for a run in memory, and the directory would hold files.
TEST_F(BulkTest, ImportMemoryZeroMeansTheDefault) {
  opts_.import_memory = 0;
  StartEngine();
  std::string id = Begin();
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 1000; i++) ws.push_back(Stat(i, i));
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, ws)));
  EXPECT_TRUE(db_->FS()->List(ImportDir(id))->empty());
  ASSERT_OK(eng_->AbortImport(id, actor_));
  EXPECT_EQ(impl().imports.MemUsedForTest(), 0);
}

TEST_F(BulkTest, ACommitWritesRecordsHistoryMarksAndLeaderboards) {
  now_ms_ = 1700000123456;
  std::string id = Begin();
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, {Stat(1, 5, true), Stat(2, 7)})));
  // Moves the clock between the batch call and the commit, so the checks below can tell which of
  // the two a stored time comes from.
  now_ms_ += 60000;
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(Exists(ImportDir(id)));

  std::optional<pb::Record> r = Get(1);
  ASSERT_TRUE(r.has_value());
  // An imported record starts at version 1, like a newly created one.
  EXPECT_EQ(r->version(), 1u);
  EXPECT_EQ(r->updated_at(), 1700000123456);  // the batch call's time
  Result<HistoryPage> h = eng_->History(PlayerRef(Player(1), "stats"), 0, 0, 10);
  ASSERT_OK(h);
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].entry(), 1u);
  EXPECT_TRUE(h->entries[0].created());
  EXPECT_EQ(h->entries[0].first_time(), 1700000123456);
  EXPECT_EQ(h->entries[0].actor_id(), "tok1");
  // Two marks for two records, although both were imported at the same moment.
  EXPECT_EQ(Keyspace(keys::kHistoryHours).size(), 2u);
  // Only player 1 was given the large blob.
  EXPECT_EQ(Keyspace(keys::kFields).size(), 1u);

  pb::RecordRef ref1 = PlayerRef(Player(1), "stats");
  Result<RankResult> rank = eng_->Rank(&ref1, "score", false);
  ASSERT_OK(rank);
  // Player 1's score of 5 ranks below player 2's 7.
  EXPECT_EQ(rank->rank, 2u);
  EXPECT_EQ(ImportedEntries(), std::vector<uint32_t>{2});
  // The feed hands the entry out once the commit returns.
  Result<std::vector<pb::ChangeEvent>> feed = eng_->ChangesAfter(0, 10);
  ASSERT_OK(feed);
  ASSERT_EQ(feed->size(), 1u);
  // The import reaches the feed as a single event for the collection, marked as missed, and not as
  // one event per record.
  EXPECT_TRUE((*feed)[0].missed());
  EXPECT_EQ((*feed)[0].ref().collection(), "stats");
  // The change entry carries the commit's time, a minute later than the records' own.
  EXPECT_EQ((*feed)[0].time(), 1700000123456 + 60000);

  // The collection has data now, and ordinary writes go through again.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->BeginImport(actor_, "game", "stats")),
                            Kind::FailedPrecondition, "COLLECTION_NOT_EMPTY",
                            "game.stats already has data; bulk import is for new collections "
                            "(use Import)"));
  ASSERT_OK(eng_->Apply(PlayerRef(Player(1), "stats"), Ops({Set("score", Long(100))}), 0, 1));
  Result<TopResult> top = eng_->Top("game", "stats", "score", 0, 10, false, false);
  ASSERT_OK(top);
  // Player 1 rises from 5 to 100 and passes player 2's 7, so an ordinary write also moves the
  // index entries that the import created.
  EXPECT_EQ(top->rows[0].value.long_value(), 100);
  EXPECT_EQ(top->total, 2u);
}

TEST_F(BulkTest, ANoIndexImportWritesNoIndexEntries) {
  std::string id = Begin();
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 70; i++) {
    // Only the name is set, and no index covers it.
    ws.push_back(Write(PlayerRef(Player(i), "stats"), Ops({Set("name", Str("n"))})));
  }
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, ws)));
  ASSERT_OK(eng_->CommitImport(id, actor_));
  EXPECT_TRUE(Keyspace(keys::kIndex).empty());
  EXPECT_EQ(Keyspace(keys::kRecords).size(), 70u);
  // All 70 records exist, but without a score none of them is on the leaderboard.
  EXPECT_EQ(eng_->Top("game", "stats", "score", 0, 10, false, false)->total, 0u);
}

// A work record numbers its index entries in one byte: a record adding 256 entries, and a call
// bringing the session's 257th index, fail the whole call; what earlier calls kept still commits.
TEST_F(BulkTest, WorkRecordsRefuse256EntriesAndA257thIndex) {
  // One more than a session can number in a byte.
  constexpr int kIndexes = 257;
  pb::Schema wide;
  auto field = [](int i) {
    char name[8];
    // Yields f000 to f256: four characters and the terminator, within the eight bytes.
    std::snprintf(name, sizeof name, "f%03d", i);
    return std::string(name);
  };
  for (int i = 0; i < kIndexes; i++) {
    auto* f = wide.add_fields();
    f->set_name(field(i));
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(true);
  }
  ASSERT_OK(eng_->EnsureCollection("game", "wide", pb::COLLECTION_KIND_PLAYER, &wide, log_));
  log_->WaitFor("index ready", 2 + kIndexes);
  // Player i sets fields [from, to).
  auto setting = [&](int i, int from, int to) {
    record::Operations ops;
    for (int f = from; f < to; f++) *ops.Add() = Set(field(f), Long(f));
    return Write(PlayerRef(Player(i), "wide"), std::move(ops));
  };
  std::string id = Begin("wide");
  struct Case {
    const char* name;
    std::vector<ApplyWrite> call;
    const char* error;  // empty: accepted
  };
  // The cases build on one session. The first brings the indexes of f000 to f254, which makes 255.
  // The second is refused for its single record's 256 entries. The third brings f255, the 256th
  // index. In the fourth, player 4 uses a known index, but player 5's f256 would be the 257th, so
  // the call fails for both.
  Case cases[] = {
      {"255 entries", {setting(1, 0, 255)}, ""},
      {"256 entries", {setting(2, 0, 256)}, "engine: an import record changes 256 index entries"},
      {"256th index", {setting(3, 255, 256)}, ""},
      {"257th index",
       {setting(4, 0, 1), setting(5, 256, 257)},
       "engine: an import uses more than 256 indexes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ApplyOutcome>> r = eng_->ImportRecords(id, actor_, c.call);
    if (*c.error == '\0') {
      EXPECT_TRUE(AllAccepted(r));
    } else {
      ASSERT_FALSE(r);
      // The call itself fails here; there is no list of outcomes to look into.
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  ASSERT_OK(n);
  // Players 1 and 3, from the two accepted calls.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(Keyspace(keys::kIndex).size(), 255u + 1u);
  // Player 4's write would have fitted by itself, but it shared a call with player 5's and is
  // missing too.
  for (int i : {2, 4, 5}) {
    Result<std::optional<pb::Record>> rec = eng_->Get(PlayerRef(Player(i), "wide"));
    ASSERT_OK(rec);
    EXPECT_FALSE(rec->has_value()) << i;
  }
}

TEST_F(BulkTest, AnOnlinePlayerFailsTheCommitWithoutATrace) {
  std::string id = Begin();
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, {Stat(1, 1), Stat(2, 2)})));
  // The player comes online after the records were accepted, so it is the commit that has to
  // notice.
  ASSERT_OK(leases_->Acquire(platform::sync::Context::Background(), lease::Caller{"t-A", false},
                             lease::Player::From(Player(2)), "A", "lobby-1", {}));
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  EXPECT_TRUE(IsClientError(ErrOf(n), Kind::FailedPrecondition, "PLAYER_ONLINE",
                            "player " + platform::text::Hex(Player(2)) +
                                " is online on lobby-1; import while players are offline"));
  // Player 1 was offline, yet that record is not written either: the commit is all or nothing.
  EXPECT_TRUE(Keyspace(keys::kRecords).empty());
  EXPECT_TRUE(Keyspace(keys::kHistory).empty());
  EXPECT_TRUE(ImportedEntries().empty());
  // A failed commit ends the session as well. The work files are gone and the id is unknown, so
  // trying again means a new import.
  EXPECT_FALSE(Exists(ImportDir(id)));
  EXPECT_TRUE(
      IsClientError(ErrOf(eng_->CommitImport(id, actor_)), Kind::NotFound, "IMPORT_NOT_FOUND",
                    "no import " + platform::text::Quote(id) + " is running for this token"));
  // The change log goes on past the number the failed commit had reserved.
  ASSERT_OK(eng_->Apply(IDRef("w", "world"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  Result<uint64_t> latest = eng_->LatestChange();
  ASSERT_OK(latest);
  // Not an exact number, since the one reserved by the failed commit may remain unused.
  EXPECT_GE(*latest, 1u);
}

TEST_F(BulkTest, AGlobalImportIsIngestedWhole) {
  now_ms_ = 1700000123456;
  // Committed as a large import: the crowded partition is cut into key ranges.
  impl().imports.small_import = 0;
  std::string id = Begin("world");
  // Three calls of 4000 keep each under the limit of 5000 and together give the ids a0 to a11999.
  for (int c = 0; c < 3; c++) {
    std::vector<ApplyWrite> ws;
    for (int i = 0; i < 4000; i++) {
      // Ids starting with 'a' all fall into one partition.
      ws.push_back(
          Write(IDRef("a" + std::to_string(c * 4000 + i), "world"), Ops({Set("v", Int(i))})));
    }
    ASSERT_TRUE(AllAccepted(eng_->ImportRecords(id, actor_, ws)));
  }
  // An id of another length, with a field stored apart: history and field keys sort by the
  // id's length first.
  ASSERT_TRUE(AllAccepted(eng_->ImportRecords(
      id, actor_,
      {Write(IDRef("b", "world"), Ops({Set("v", Int(1)), Set("blob", Bytes(4096))}))})));
  Result<uint64_t> n = eng_->CommitImport(id, actor_);
  ASSERT_OK(n);
  // The 12000 ids starting with "a" plus "b".
  EXPECT_EQ(*n, 12001u);
  EXPECT_EQ(ImportedEntries(), std::vector<uint32_t>{12001});
  EXPECT_EQ(Keyspace(keys::kRecords).size(), 12001u);
  EXPECT_EQ(Keyspace(keys::kHistory).size(), 12001u);
  EXPECT_EQ(Keyspace(keys::kFields).size(), 1u);
  Result<std::optional<pb::Record>> r = eng_->Get(IDRef("a11999", "world"));
  ASSERT_OK(r);
  ASSERT_TRUE(r->has_value());
  // The value is the position within its call: a11999 is 2 * 4000 + 3999, so it holds 3999.
  EXPECT_EQ((*r)->fields().at("v").int_value(), 3999);
  EXPECT_EQ((*r)->version(), 1u);
  EXPECT_EQ((*r)->updated_at(), 1700000123456);
  Result<std::optional<pb::Record>> b = eng_->Get(IDRef("b", "world"));
  ASSERT_OK(b);
  ASSERT_TRUE(b->has_value());
  // A field stored apart from its record has to come back whole through an ordinary read.
  EXPECT_EQ((*b)->fields().at("blob").bytes_value(), Bytes(4096).bytes_value());
  Result<HistoryPage> h = eng_->History(IDRef("b", "world"), 0, 0, 10);
  ASSERT_OK(h);
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].actor_id(), "tok1");
  // Ordinary writes go through again.
  ASSERT_OK(eng_->Apply(IDRef("b", "world"), Ops({Set("v", Int(2))}), 0, 1));
}

// Four threads keep sending calls while the session is aborted. Whichever way each call falls, no
// memory, directory or session may remain.
TEST_F(BulkTest, CallsRacingAnAbortLeaveNothingBehind) {
  std::string id = Begin();
  std::vector<ApplyWrite> ws;
  for (int i = 0; i < 300; i++) ws.push_back(Stat(i, i));
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int k = 0; k < 5; k++) {
        Result<std::vector<ApplyOutcome>> r = eng_->ImportRecords(id, actor_, ws);
        if (!r) {
          auto e = dberr::As(r.error());
          // Leaves only this caller's function, not the test.
          ASSERT_NE(e, nullptr) << r.error().Message();
          // Once the abort has marked the session as finishing, calls are refused as in progress;
          // once it is out of the registry, they find no import.
          EXPECT_TRUE(e->reason == "IMPORT_NOT_FOUND" || e->reason == "IMPORT_IN_PROGRESS")
              << e->reason;
        }
      }
    });
  }
  // May run before, between or during the calls. It waits for those already adding records before
  // it removes the directory.
  ASSERT_OK(eng_->AbortImport(id, actor_));
  // Destroying a jthread joins it, so no call is still running when the checks below are made.
  callers.clear();
  // Zero shows that bytes charged by calls which overlapped the abort were given back exactly
  // once.
  EXPECT_EQ(impl().imports.MemUsedForTest(), 0);
  EXPECT_FALSE(Exists(ImportDir(id)));
  EXPECT_TRUE(
      IsClientError(eng_->AbortImport(id, actor_), Kind::NotFound, "IMPORT_NOT_FOUND",
                    "no import " + platform::text::Quote(id) + " is running for this token"));
}

TEST_F(BulkTest, AFinishingSessionRefusesCallsAndSecondEnds) {
  std::string id = Begin();
  SessionPtr s = impl().imports.SessionForTest(id);
  ASSERT_NE(s, nullptr);
  {
    platform::sync::MutexLock l(s->mu);
    // Puts the session in the state a commit in progress would leave it in, without one running.
    // The flag is set under the session's lock, as the registry does.
    s->finishing = true;
  }
  EXPECT_TRUE(IsClientError(ErrOf(eng_->ImportRecords(id, actor_, {Stat(1, 1)})),
                            Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                            "the import is being committed"));
  EXPECT_TRUE(IsClientError(eng_->AbortImport(id, actor_), Kind::FailedPrecondition,
                            "IMPORT_IN_PROGRESS", "the import is being committed"));
  EXPECT_TRUE(IsClientError(ErrOf(eng_->CommitImport(id, actor_)), Kind::FailedPrecondition,
                            "IMPORT_IN_PROGRESS", "the import is being committed"));
  // Finishing sessions do not expire.
  now_ms_ += 2 * kImportIdleMs;
  // Any passes through the idle test and would have ended an ordinary session after twice the
  // limit.
  EXPECT_TRUE(impl().imports.Any());
}

}  // namespace
}  // namespace korvane::engine
