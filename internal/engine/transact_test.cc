/*
 * Runs transactions against an engine with a real store and checks results, record versions, the
 * change log and stored outcomes together. Small builders assemble the requests, and the fixture
 * reopens the engine, moves its clock or makes commits fail where a test needs it. Change numbers
 * serve as the main evidence: a refused or repeated transaction must leave the latest number where
 * it was. The last test sends transfers from several threads and checks that the coins add up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/engine/engine_test_util.h"

namespace korvane::engine {
namespace {

using dberr::Kind;
using namespace testing;

// The value is left out for comparisons such as EXISTS that need none.
pb::Condition Cond(std::string_view field, pb::Comparison cmp, std::optional<pb::Value> v = {}) {
  pb::Condition c;
  c.set_field(std::string(field));
  c.set_comparison(cmp);
  if (v) *c.mutable_value() = *v;
  return c;
}

// Without operations the write does nothing and is refused, until the caller adds a delete, a
// condition or an expected version.
pb::TransactionWrite TW(pb::RecordRef ref, record::Operations ops = {}) {
  pb::TransactionWrite w;
  *w.mutable_ref() = std::move(ref);
  *w.mutable_operations() = std::move(ops);
  return w;
}

// With the default empty id the engine stores no outcome, so sending the request twice applies it
// twice.
pb::TransactRequest Req(std::initializer_list<pb::TransactionWrite> ws, std::string id = "") {
  pb::TransactRequest r;
  for (const auto& w : ws) *r.add_writes() = w;
  r.set_transaction_id(std::move(id));
  return r;
}

// Builds a 16-byte id with the low byte of i last and the next byte before it, which keeps ids
// distinct from 0 to 65535. For 5000, which is 0x1388, byte 14 is 0x13 and byte 15 is 0x88.
std::string ID(int i) {
  std::string id(16, 'i');
  id[15] = static_cast<char>(i);
  id[14] = static_cast<char>(i >> 8);
  return id;
}

class TransactTest : public EngineFixture {
 protected:
  // Gives 0 for a record that does not exist; a stored record starts at version 1.
  uint64_t Version(const pb::RecordRef& ref) {
    Result<std::optional<pb::Record>> r = eng_->Get(ref);
    EXPECT_OK(r);
    return r && r->has_value() ? (*r)->version() : 0;
  }
  // Gives -1 for a missing record or field, which cannot be mistaken for an empty account.
  int64_t Coins(const pb::RecordRef& ref) {
    Result<std::optional<pb::Record>> r = eng_->Get(ref);
    EXPECT_OK(r);
    if (!r || !r->has_value()) return -1;
    auto it = (*r)->fields().find("coins");
    return it == (*r)->fields().end() ? -1 : it->second.long_value();
  }
};

// Every refusal of a transaction, with its kind, reason, message and write number; none of
// them writes anything.
TEST_F(TransactTest, Refusals) {
  // Record a gets epoch 4 and version 1, against which the stale epoch and version cases below are
  // refused.
  ASSERT_OK(eng_->Apply(IDRef("a"), Ops({Set("n", Int(1))}), 4, std::nullopt));
  ASSERT_OK(eng_->Apply(IDRef("b"), Ops({Set("n", Int(1))}), 0, std::nullopt));
  // Uses up ID(1) with n set to 1; the last case sends the same id with n set to 2.
  ASSERT_OK(eng_->Transact(Req({TW(IDRef("used"), Ops({Set("n", Int(1))}))}, ID(1))));
  const uint64_t latest = *eng_->LatestChange();

  auto set = Ops({Set("n", Int(2))});
  // Builds requests around the limits: 101 writes of one operation exceed the first, and 91 writes
  // of 11 operations make 1001 and exceed the second while staying below the first.
  auto many = [&](int writes, int ops_each) {
    pb::TransactRequest r;
    for (int i = 0; i < writes; i++) {
      pb::TransactionWrite* w = r.add_writes();
      *w->mutable_ref() = IDRef("m" + std::to_string(i));
      for (int j = 0; j < ops_each; j++)
        *w->add_operations() = Set("f" + std::to_string(j), Int(j));
    }
    return r;
  };
  pb::TransactionWrite del_ops = TW(IDRef("a"), set);
  del_ops.set_delete_(true);
  pb::TransactionWrite cond_fails = TW(IDRef("b"), set);
  *cond_fails.add_conditions() = Cond("n", pb::COMPARISON_GREATER, Int(5));
  pb::TransactionWrite stale = TW(IDRef("a"), set);
  stale.set_epoch(3);
  pb::TransactionWrite version = TW(IDRef("a"), set);
  // Epoch 4 equals the record's, so the epoch test passes and the expected version is what gets
  // refused.
  version.set_epoch(4);
  version.set_expected_version(7);
  pb::TransactRequest big =
      Req({TW(IDRef("x0")), TW(IDRef("x1")), TW(IDRef("x2")), TW(IDRef("x3")), TW(IDRef("x4"))});
  // Four blobs make 16000000 bytes and fit into 16777216; the fifth brings the sum to 20000000, so
  // the refusal names the last write.
  for (auto& w : *big.mutable_writes()) *w.add_operations() = Set("blob", Bytes(4000000));
  pb::TransactRequest bad_cond = Req({TW(IDRef("a"), set)});
  *bad_cond.mutable_writes(0)->add_conditions() = Cond("", pb::COMPARISON_EXISTS);

  // The field write counts from 1, and 0 means that the error belongs to no single write, while
  // the message counts from 0: "write 2:" goes with 3. An empty msg leaves the text unchecked.
  struct Case {
    const char* name;
    pb::TransactRequest req;
    Kind kind;
    const char* reason;
    std::string msg;
    int write;
  } cases[] = {
      {"no writes", Req({}), Kind::InvalidArgument, "INVALID_OPERATION",
       "a transaction needs at least one write", 0},
      {"101 writes", many(101, 1), Kind::InvalidArgument, "LIMIT_EXCEEDED",
       "at most 100 writes per transaction", 0},
      {"15-byte id", Req({TW(IDRef("a"), set)}, std::string(15, 'i')), Kind::InvalidArgument,
       "INVALID_OPERATION", "a transaction id must be 16 bytes, not 15", 0},
      {"unresolvable", Req({TW(IDRef("a"), set), TW(IDRef("a", "nope"), set)}), Kind::NotFound,
       "COLLECTION_NOT_FOUND", "write 1: collection game.nope does not exist", 2},
      {"delete with operations", Req({del_ops}), Kind::InvalidArgument, "INVALID_OPERATION",
       "write 0: a write either deletes the record or has operations, not both", 1},
      {"does nothing", Req({TW(IDRef("a"), set), TW(IDRef("b"))}), Kind::InvalidArgument,
       "INVALID_OPERATION",
       "write 1: the write does nothing: give it operations, delete, conditions or an expected "
       "version",
       2},
      {"bad operation", Req({TW(IDRef("a"), Ops({Set("", Int(1))}))}), Kind::InvalidArgument,
       "INVALID_NAME", "", 1},
      {"bad condition", bad_cond, Kind::InvalidArgument, "INVALID_NAME", "", 1},
      {"schema", Req({TW(PlayerRef(Player(1)), Ops({Set("coins", Int(1))}))}),
       Kind::InvalidArgument, "TYPE_MISMATCH",
       "write 0: field \"coins\" of game.players is declared as long, but the value is int", 1},
      {"one record twice", Req({TW(IDRef("a"), set), TW(IDRef("b"), set), TW(IDRef("a"), set)}),
       Kind::InvalidArgument, "INVALID_OPERATION",
       "write 2: the record is also written by write 0; put all changes to one record in one "
       "write",
       3},
      {"1001 operations", many(91, 11), Kind::InvalidArgument, "LIMIT_EXCEEDED",
       "at most 1000 operations per transaction", 0},
      {"condition fails", Req({TW(IDRef("d"), set), TW(IDRef("c"), set), cond_fails}),
       Kind::FailedPrecondition, "CONDITION_FAILED",
       "write 2: condition n > 5 does not hold for game.world \"b\"", 3},
      {"stale epoch", Req({TW(IDRef("b"), set), stale}), Kind::FailedPrecondition, "STALE_EPOCH",
       "write 1: write rejected: epoch 3 is older than the record's epoch 4 (another server owns "
       "this data now)",
       2},
      {"version", Req({version}), Kind::Aborted, "VERSION_MISMATCH",
       "write 0: record is at version 1, expected 7", 1},
      {"16 MiB", big, Kind::InvalidArgument, "RECORD_TOO_LARGE",
       "write 4: the transaction would write more than 16777216 bytes", 5},
      {"id reused", Req({TW(IDRef("used"), Ops({Set("n", Int(2))}))}, ID(1)), Kind::InvalidArgument,
       "TRANSACTION_ID_REUSED",
       "transaction id " + platform::text::Hex(ID(1)) +
           " was already used for a different transaction",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TransactResult> r = eng_->Transact(c.req);
    ASSERT_FALSE(r);
    auto e = dberr::As(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->reason, c.reason);
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().Message(), c.msg);
    }
    EXPECT_EQ(e->write, c.write);
  }
  // In the cases with several writes, some that would have passed stand before the refused one.
  // The unchanged change number and versions show that these were not applied either.
  EXPECT_EQ(*eng_->LatestChange(), latest);
  EXPECT_EQ(Version(IDRef("a")), 1u);
  EXPECT_EQ(Version(IDRef("b")), 1u);
  EXPECT_EQ(Version(IDRef("c")), 0u);
  EXPECT_EQ(Version(IDRef("d")), 0u);
  EXPECT_EQ(Version(IDRef("x0")), 0u);

  // The limits themselves are accepted.
  ASSERT_OK(eng_->Transact(many(100, 10)));
  // The log gets one change per written record, not per operation: 100 writes of 10 operations add
  // 100.
  EXPECT_EQ(*eng_->LatestChange(), latest + 100);
}

// Mixes the kinds of write in one request: create, delete, delete of a missing record, two pure
// tests and a player write. Just three of the six alter the store, yet all six get a result.
TEST_F(TransactTest, CommitsAllWritesAsOneGroup) {
  // The 900-byte field is stored under a key of its own, which the check after the reopen looks up
  // directly.
  ASSERT_OK(
      eng_->Apply(IDRef("gone"), Ops({Set("n", Int(1)), Set("big", Bytes(900))}), 0, std::nullopt));
  ASSERT_OK(eng_->Apply(IDRef("seen"), Ops({Set("n", Int(3))}), 0, std::nullopt));
  int watched = 0;
  Result<CancelFunc> cw = eng_->WatchCollection("game", "world", [&](const Change& c) {
    watched++;
    if (c.ref->id() == "gone") {
      EXPECT_EQ(c.after, nullptr);
    }
  });
  ASSERT_OK(cw);
  const uint64_t latest = *eng_->LatestChange();

  pb::TransactionWrite del = TW(IDRef("gone"));
  del.set_delete_(true);
  pb::TransactionWrite missing = TW(IDRef("never"));
  missing.set_delete_(true);
  pb::TransactionWrite test_only = TW(IDRef("seen"));
  *test_only.add_conditions() = Cond("n", pb::COMPARISON_EQUAL, Int(3));
  pb::TransactionWrite absent_test = TW(IDRef("nothing"));
  // Expecting version 0 demands that the record be absent.
  absent_test.set_expected_version(0);
  pb::TransactionWrite player = TW(PlayerRef(Player(7)), Ops({Inc("coins", Long(5))}));
  player.set_epoch(9);
  Result<TransactResult> r =
      eng_->Transact(Req({TW(IDRef("new"), Ops({Set("a", Int(1)), Unset("b")})), del, missing,
                          test_only, absent_test, player}));
  ASSERT_OK(r);
  EXPECT_FALSE(r->already_committed);
  ASSERT_EQ(r->results.size(), 6u);
  // Rows follow the order of the writes. The first has one field although two operations ran,
  // because the unset field is not returned. The delete reports version 0 but existed, and the
  // test of the record seen reports its current version 1 without fields.
  struct Want {
    uint64_t version;
    bool existed;
    size_t fields;
  } want[] = {{1, false, 1}, {0, true, 0},  {0, false, 0},
              {1, true, 0},  {0, false, 0}, {1, false, 1}};
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->results[i].version(), want[i].version);
    EXPECT_EQ(r->results[i].existed(), want[i].existed);
    EXPECT_EQ(r->results[i].fields_size(), static_cast<int>(want[i].fields));
  }
  EXPECT_EQ(r->results[0].fields().at("a").int_value(), 1);
  EXPECT_EQ(r->results[5].fields().at("coins").long_value(), 5);
  EXPECT_EQ(watched, 2);  // the player write is in another collection
  (*cw)();

  // One group of three changes: the new record, the deletion and the player write.
  Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(latest, 10);
  ASSERT_OK(evs);
  ASSERT_EQ(evs->size(), 3u);
  EXPECT_EQ((*evs)[0].ref().id(), "new");
  EXPECT_EQ((*evs)[1].ref().id(), "gone");
  EXPECT_TRUE((*evs)[1].deleted());
  EXPECT_EQ((*evs)[2].ref().player(), Player(7));
  EXPECT_EQ((*evs)[2].version(), 1u);

  // The cache and the store agree after a reopen; the large field went with its record.
  EXPECT_EQ(Version(IDRef("gone")), 0u);
  EXPECT_EQ(Coins(PlayerRef(Player(7))), 5);
  // Taken before the reopen to get the numeric ids from which the raw field key is built.
  CollectionPtr c = cat_->Lookup("game", "world");
  Reopen();
  EXPECT_EQ(Version(IDRef("gone")), 0u);
  EXPECT_FALSE(db_->Get(keys::Field(c->NamespaceID, c->ID, "gone", "big"))->has_value());
  EXPECT_EQ(Coins(PlayerRef(Player(7))), 5);
  EXPECT_EQ(Version(IDRef("new")), 1u);

  // A transaction that only tests, without an id, commits nothing and reports the version.
  const uint64_t before = *eng_->LatestChange();
  Result<TransactResult> t = eng_->Transact(Req({test_only}));
  ASSERT_OK(t);
  EXPECT_EQ(t->results[0].version(), 1u);
  EXPECT_TRUE(t->results[0].existed());
  // Deleting a missing record also leaves the batch empty, so no change number is used.
  Result<TransactResult> d = eng_->Transact(Req({missing}));
  ASSERT_OK(d);
  EXPECT_EQ(d->results[0].version(), 0u);
  EXPECT_FALSE(d->results[0].existed());
  EXPECT_EQ(*eng_->LatestChange(), before);
}

// Covers what a repeated id does: the same writes are answered from the store, before and after a
// reopen, and different writes are refused.
TEST_F(TransactTest, RetriesAnsweredFromTheStoredOutcome) {
  ASSERT_OK(eng_->Apply(IDRef("old"), Ops({Set("n", Int(1))}), 0, std::nullopt));
  pb::TransactionWrite del = TW(IDRef("old"));
  del.set_delete_(true);
  // Three map entries give the encoding an order that could vary; the hash must not depend on it.
  pb::Value m;
  (*m.mutable_map_value()->mutable_entries())["z"] = Int(1);
  (*m.mutable_map_value()->mutable_entries())["a"] = Int(2);
  (*m.mutable_map_value()->mutable_entries())["q"] = Int(3);
  pb::TransactRequest req =
      Req({TW(IDRef("t"), Ops({Set("map", m), Set("n", Int(1))})), del}, ID(2));
  Result<TransactResult> first = eng_->TransactBy(Actor{}, req, req, "prep");
  ASSERT_OK(first);
  const uint64_t latest = *eng_->LatestChange();
  // The setup write is change 1, and the transaction adds 2 for the stored record and 3 for the
  // deletion.
  EXPECT_EQ(latest, 3u);
  // Starts after change 1, since the setup write belongs to no transaction.
  Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(1, 10);
  ASSERT_OK(evs);
  for (const pb::ChangeEvent& ev : *evs) EXPECT_EQ(ev.transaction_id(), ID(2));

  // The same request again, its map built in another order.
  pb::TransactRequest again = req;
  auto* entries = again.mutable_writes(0)
                      ->mutable_operations(0)
                      ->mutable_set()
                      ->mutable_map_value()
                      ->mutable_entries();
  entries->clear();
  (*entries)["q"] = Int(3);
  (*entries)["a"] = Int(2);
  (*entries)["z"] = Int(1);
  // The first round asks the engine that ran the transaction, the second one opened anew, so the
  // second answer can come from nothing but the store.
  for (int round = 0; round < 2; round++) {
    Result<TransactResult> retry = eng_->Transact(again);
    ASSERT_OK(retry);
    EXPECT_TRUE(retry->already_committed);
    ASSERT_EQ(retry->results.size(), 2u);
    EXPECT_EQ(retry->results[0].version(), 1u);
    EXPECT_FALSE(retry->results[0].existed());
    // Field values are not kept in the outcome, unlike versions and existed flags.
    EXPECT_TRUE(retry->results[0].fields().empty());
    EXPECT_EQ(retry->results[1].version(), 0u);
    EXPECT_TRUE(retry->results[1].existed());
    EXPECT_EQ(*eng_->LatestChange(), latest);
    Reopen();
  }
  Result<std::optional<StoredOutcome>> v = eng_->TransactionVersions(ID(2));
  ASSERT_OK(v);
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->versions, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ((*v)->prepare_id, "prep");
  EXPECT_FALSE(eng_->TransactionVersions(ID(3))->has_value());
  Result<std::optional<TransactResult>> c = eng_->CommittedTransaction(again);
  ASSERT_OK(c);
  ASSERT_TRUE(c->has_value());
  EXPECT_TRUE((*c)->already_committed);
  // Without an id there is nothing to look up, and the result is empty even though the same writes
  // were committed.
  pb::TransactRequest no_id = again;
  no_id.clear_transaction_id();
  EXPECT_FALSE(eng_->CommittedTransaction(no_id)->has_value());

  // Any change of the request under the same id is refused, even one the engine ignores.
  pb::TransactRequest longer = req;
  *longer.add_writes() = TW(IDRef("more"), Ops({Set("n", Int(1))}));
  pb::TransactRequest changed_op = req;
  changed_op.mutable_writes(0)->mutable_operations(1)->mutable_set()->set_int_value(2);
  pb::TransactRequest owner_ops = req;
  *owner_ops.mutable_writes(0)->add_owner_operations() = Set("n", Int(1));
  // Sending the request and merely asking for its outcome must refuse alike.
  for (const pb::TransactRequest* r : {&longer, &changed_op, &owner_ops}) {
    EXPECT_TRUE(dberr::Is(ErrOf(eng_->Transact(*r)), "TRANSACTION_ID_REUSED"));
    EXPECT_TRUE(dberr::Is(ErrOf(eng_->CommittedTransaction(*r)), "TRANSACTION_ID_REUSED"));
  }
  // The hash request decides, not the request that runs.
  Result<TransactResult> as = eng_->TransactBy(Actor{}, changed_op, req, "");
  ASSERT_OK(as);
  EXPECT_TRUE(as->already_committed);
  EXPECT_EQ(*eng_->LatestChange(), latest);
}

// Pins down the edge of the 24 hours to the millisecond by moving the fixture's clock.
TEST_F(TransactTest, ExpiryForgetsOutcomesAfterADay) {
  constexpr int64_t kDay = 24 * 60 * 60 * 1000;
  const int64_t t0 = now_ms_.load();
  constexpr int kOld = 1001;  // two pages
  // The clock stands still here, so all 1001 outcomes carry the time t0. Each transaction adds a
  // version to the same record, which ends at 1001.
  for (int i = 0; i < kOld; i++) {
    ASSERT_OK(eng_->Transact(Req({TW(IDRef("e"), Ops({Inc("n", Int(1))}))}, ID(i))));
  }
  now_ms_ = t0 + 1;
  // One outcome a millisecond younger, which has to survive the second expiry.
  ASSERT_OK(eng_->Transact(Req({TW(IDRef("e"), Ops({Inc("n", Int(1))}))}, ID(5000))));
  // The cutoff is now exactly t0. Keys written at t0 continue with the id and sort after the end
  // of the scan, so nothing expires yet.
  now_ms_ = t0 + kDay;
  Result<uint64_t> n = eng_->ExpireTransactions();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u);
  // One millisecond later the cutoff is t0 + 1: the outcomes of t0 go and the one of t0 + 1 stays.
  now_ms_ = t0 + kDay + 1;
  n = eng_->ExpireTransactions();
  ASSERT_OK(n);
  EXPECT_EQ(*n, static_cast<uint64_t>(kOld));
  // Checks the first and the last of the old ids, because the 1001 entries do not fit into one
  // page of 1000.
  EXPECT_FALSE(eng_->TransactionVersions(ID(0))->has_value());
  EXPECT_FALSE(eng_->TransactionVersions(ID(kOld - 1))->has_value());
  EXPECT_TRUE(eng_->TransactionVersions(ID(5000))->has_value());
  // The id is free again: the same request applies anew.
  Result<TransactResult> again =
      eng_->Transact(Req({TW(IDRef("e"), Ops({Inc("n", Int(1))}))}, ID(0)));
  ASSERT_OK(again);
  EXPECT_FALSE(again->already_committed);
  // The record had 1001 versions from the loop and one from ID(5000), so applying ID(0) anew gives
  // 1003. An answer from a stored outcome would have said 1.
  EXPECT_EQ(again->results[0].version(), static_cast<uint64_t>(kOld + 2));
}

// A failed commit leaves the store and the cache as they were and remembers nothing.
TEST_F(TransactTest, FailedCommit) {
  ASSERT_OK(eng_->Apply(IDRef("k"), Ops({Set("n", Int(1))}), 0, std::nullopt));
  pb::TransactRequest req = Req(
      {TW(IDRef("k"), Ops({Set("n", Int(2))})), TW(IDRef("j"), Ops({Set("n", Int(2))}))}, ID(9));
  // Makes commits fail until the hook is cleared, which happens right after the call so that the
  // retry below can commit.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("no space"); });
  Result<TransactResult> r = eng_->Transact(req);
  db_->SetCommitFailureForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "engine: commit transaction: no space");
  // Read through the engine, so a cache that had already taken the new state would show version 2
  // here.
  EXPECT_EQ(Version(IDRef("k")), 1u);
  EXPECT_EQ(Version(IDRef("j")), 0u);
  EXPECT_FALSE(eng_->TransactionVersions(ID(9))->has_value());
  // The outcome was in the batch that failed, so the same id is still unused and the retry applies
  // the writes instead of reporting them as committed.
  r = eng_->Transact(req);
  ASSERT_OK(r);
  EXPECT_FALSE(r->already_committed);
  EXPECT_EQ(r->results[0].version(), 2u);
  // The setup took change 1, the failed transaction reserved 2 and 3, and the retry got 4 and 5.
  EXPECT_EQ(*eng_->LatestChange(), 5u);  // the failed one's numbers were abandoned
}

// Transfers between accounts that must never overdraw, beside single and batched writes to the
// same records, and one id sent from several threads at once.
TEST_F(TransactTest, ConcurrentTransfers) {
  constexpr int kAccounts = 4, kThreads = 8, kRounds = 30;
  constexpr int64_t kStart = 100;
  for (int i = 0; i < kAccounts; i++) {
    ASSERT_OK(eng_->Apply(PlayerRef(Player(i)), Ops({Set("coins", Long(kStart))}), 0, {}));
  }
  // Counts the coins that enter from outside the transfers, for the sum at the end.
  std::atomic<int64_t> added{0};
  std::atomic<int> refused{0}, applied_same{0};
  // All threads send this one request; it must add its single coin once.
  pb::TransactRequest same = Req({TW(PlayerRef(Player(0)), Ops({Inc("coins", Long(1))}))}, ID(77));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        int from = (t + i) % kAccounts, to = (t + 2 * i + 1) % kAccounts;
        // Two writes to one record would be refused as INVALID_OPERATION. With t = 0 and i = 7
        // both indexes come out as 3, and to moves on to 0.
        if (from == to) to = (to + 1) % kAccounts;
        // True for rounds 3, 13 and 23, so eight threads send the shared id 24 times in all.
        if (i % 10 == 3) {
          Result<TransactResult> r = eng_->Transact(same);
          ASSERT_OK(r);
          if (!r->already_committed) applied_same++;
          continue;
        }
        // Rounds 5, 15 and 25 write outside transactions, 2 coins through ApplyMany and 3 through
        // Apply, so that the record locks are also contended by the other write paths.
        if (i % 10 == 5) {
          std::vector<ApplyWrite> ws{Write(PlayerRef(Player(from)), Ops({Inc("coins", Long(2))}))};
          ASSERT_OK(eng_->ApplyMany(Actor{}, ws));
          ASSERT_OK(eng_->Apply(PlayerRef(Player(to)), Ops({Inc("coins", Long(3))}), 0, {}));
          added += 5;
          continue;
        }
        // Amounts run through 7, 27, 47, 67 and 87. Starting from 100 coins, two large debits in a
        // row can empty an account, so the condition really gets to refuse some.
        const int64_t amount = 7 + (i % 5) * 20;
        pb::TransactionWrite debit =
            TW(PlayerRef(Player(from)), Ops({Inc("coins", Long(-amount))}));
        *debit.add_conditions() = Cond("coins", pb::COMPARISON_GREATER_OR_EQUAL, Long(amount));
        Result<TransactResult> r = eng_->Transact(
            Req({debit, TW(PlayerRef(Player(to)), Ops({Inc("coins", Long(amount))}))}));
        if (!r) {
          // Running out of coins is the one accepted reason for a refusal.
          ASSERT_TRUE(dberr::Is(r.error(), "CONDITION_FAILED")) << r.error().Message();
          refused++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Of the 24 sends one applies, and the others must be answered from its outcome.
  EXPECT_EQ(applied_same.load(), 1);
  int64_t sum = 0;
  for (int i = 0; i < kAccounts; i++) {
    int64_t c = Coins(PlayerRef(Player(i)));
    EXPECT_GE(c, 0);
    sum += c;
  }
  // Transfers leave the sum alone. It starts at 400, the writes outside transactions add 24 times
  // 5, or 120, and the shared request adds 1, which makes 521. A transfer applied by half would
  // break this.
  EXPECT_EQ(sum, kAccounts * kStart + added.load() + 1);
}

}  // namespace
}  // namespace korvane::engine
