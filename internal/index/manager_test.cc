/*
 * Checks the index manager against a real store in a temporary directory, comparing what is stored
 * and what the skip lists hold with expected entries or a model kept by the test. The fixture
 * opens store, catalog and manager in that order and closes them in reverse, so a reopen stands
 * for a process restart. Tests declare indexes by ensuring a schema and then calling Sync, and
 * make writes by computing changes, committing them in a batch and applying them in memory. One
 * test drives a bare index from many threads without a store, and another runs a background load
 * while a second thread keeps writing.
 */
#include "internal/index/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "internal/keys/keys.h"
#include "internal/record/testutil.h"
#include "platform/random/random.h"
#include "platform/testutil/testutil.h"

namespace korvane::index {
namespace {

using record::testing::Int;
using record::testing::Long;
using record::testing::Str;

pb::Value Double(double d) {
  pb::Value v;
  v.set_double_value(d);
  return v;
}

// Each pair is a field name and its `indexed` flag, and the fields are all LONG. Ensuring the same
// names again with a flag flipped is how a test drops an index or brings it back.
pb::Schema Schema(std::initializer_list<std::pair<const char*, bool>> longs) {
  pb::Schema s;
  for (auto [name, indexed] : longs) {
    auto* f = s.add_fields();
    f->set_name(name);
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(indexed);
  }
  return s;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  // A failed assertion leaves Open but not its caller. During SetUp that keeps the test body from
  // running; after a Reopen the body goes on with whatever members were set before the failure.
  void Open(LoadOptions opts = {}) {
    Result<std::unique_ptr<storage::DB>> db = storage::DB::Open(dir_.Join("db"), {});
    ASSERT_OK(db);
    db_ = std::move(*db);
    Result<std::unique_ptr<catalog::Catalog>> cat = catalog::Catalog::Load(db_.get());
    ASSERT_OK(cat);
    cat_ = std::move(*cat);
    log_ = std::make_shared<platform::logging::Recorder>();
    Result<Manager::Loaded> m = Manager::Load(db_.get(), *cat_, log_, opts);
    ASSERT_OK(m);
    mgr_ = std::move(m->manager);
    unbuilt_ = std::move(m->unbuilt);
    deferred_ = std::move(m->deferred);
    loaded_ready_ = m->ready;
    loaded_entries_ = m->entries;
  }
  // Releases the index handles and the manager before the store, because the manager works on the
  // raw DB pointer it was given. The check of db_ lets Close run twice, as when a test closes by
  // hand and TearDown follows. Handles that a test keeps in its own variables survive this, but
  // they belong to the old manager and must be fetched again after a reopen.
  void Close() {
    unbuilt_.clear();
    deferred_.clear();
    mgr_.reset();
    cat_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    db_.reset();
  }
  void Reopen(LoadOptions opts = {}) {
    Close();
    Open(opts);
  }

  catalog::CollectionPtr Ensure(const pb::Schema& s) {
    // Each call names the same collection, so a later call with another schema changes the
    // declaration of that one collection. The indexes follow only when the test passes the
    // returned collection to Sync.
    Result<catalog::Ensured> e = cat_->Ensure("game", "stats", pb::COLLECTION_KIND_GLOBAL, &s);
    EXPECT_OK(e);
    return e ? e->collection : nullptr;
  }

  // Stored entries of an index, in key order.
  std::vector<Entry> Stored(const Index& idx) {
    Result<std::vector<storage::KV>> kvs =
        db_->Scan(idx.Prefix(), *keys::PrefixEnd(idx.Prefix()), 0);
    EXPECT_OK(kvs);
    std::vector<Entry> out;
    for (const auto& kv : *kvs) {
      // The parser is told how long the prefix is and splits the rest into value and record key.
      // The key is copied into its own string, so the entries do not depend on the scan result.
      auto p = keys::ParseIndexEntry(idx.Prefix().size(), kv.key);
      EXPECT_OK(p);
      out.push_back(Entry{p->value, std::string(p->suffix)});
    }
    return out;
  }
  std::vector<Entry> InMemory(const Index& idx) {
    // The entries are copied out while the shared lock is held, so the result stays valid when the
    // list changes afterwards.
    return idx.Read([](const SkipList& l) { return l.Ascending(0, l.Len()); });
  }
  // Writes the changes of one write as the record engine does.
  void Write(const std::vector<Change>& changes) {
    // A failed commit returns before anything is applied, so the lists never get ahead of the
    // store. No record lock is taken here, so two threads must not write the same record through
    // this helper.
    storage::Batch b = db_->NewBatch();
    for (const Change& c : changes) c.AddToBatch(b);
    ASSERT_OK(b.Commit());
    for (const Change& c : changes) c.ApplyInMemory();
  }
  std::optional<std::string> State(const Index& idx) {
    // A key that does not exist gives nullopt, which tells a deleted state from one that is stored
    // but empty.
    auto v = db_->Get(StateKey(idx.Id()));
    EXPECT_OK(v);
    return *v;
  }

  platform::testutil::TempDir dir_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> cat_;
  std::shared_ptr<platform::logging::Recorder> log_;
  std::unique_ptr<Manager> mgr_;
  std::vector<IndexPtr> unbuilt_;
  std::vector<IndexPtr> deferred_;
  int loaded_ready_ = 0;
  int64_t loaded_entries_ = 0;
};

// Writers hand their changes to whichever of them holds the list's lock, and readers drain what
// queued behind them: every writer must find its own change in place when its call returns, and
// the list must end with exactly each key's last entry.
TEST(IndexTest, ConcurrentChangesAreAppliedOnceAndBeforeTheirWriterReturns) {
  auto idx = std::make_shared<Index>(ID{1, 1, "score"}, pb::FIELD_TYPE_LONG);
  constexpr int kWriters = 8, kKeys = 16, kRounds = 300;
  std::atomic<bool> stop{false}, wrong{false};
  std::thread reader([&] {
    // The bound ends the reader even if the stop flag is never set.
    for (int i = 0; i < 1000000 && !stop.load(); i++) {
      idx->Read([](const SkipList& l) { return l.Len(); });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      // The last value this writer gave each of its keys, empty before the first write. Key names
      // carry the writer's number, so no other thread changes these records and the value to
      // remove is known without sharing anything.
      std::vector<std::optional<uint64_t>> at(kKeys);
      std::vector<std::shared_ptr<const std::string>> keys;
      for (int k = 0; k < kKeys; k++) {
        keys.push_back(
            std::make_shared<const std::string>("w" + std::to_string(w) + "k" + std::to_string(k)));
      }
      for (int r = 0; r < kRounds; r++) {
        // Odd rounds move two entries in one call, as an index build hands over a slice.
        std::vector<Change> cs;
        // Round 4 moves key 4 alone; round 5 moves keys 5 and 6 in one call; round 31 starts at 31
        // % 16 = 15 and wraps to key 0. Over 300 rounds each key is written many times.
        for (int k = r % kKeys; cs.size() < (r % 2 == 0 ? 1u : 2u); k = (k + 1) % kKeys) {
          // The value is unique to a writer and round: with 8 writers, round 2 of writer 3 gives 2
          // * 8 + 3 = 19. The count of entries equal to it therefore cannot be satisfied by
          // another writer's change or by an earlier round, which is what makes the check after
          // the call meaningful.
          uint64_t v = static_cast<uint64_t>(r * kWriters + w);
          cs.push_back(Change{idx, at[k], v, keys[k]});
          at[k] = v;
        }
        if (cs.size() == 1) {
          cs[0].ApplyInMemory();
        } else {
          idx->ApplyInMemory(cs);
        }
        for (const Change& c : cs) {
          idx->Read([&](const SkipList& l) {
            // The entry is in place before the call returned.
            if (l.CountLessOrEqual(*c.add) - l.CountLess(*c.add) < 1) wrong = true;
          });
        }
      }
    });
  }
  // The writers are joined before the reader is told to stop, so shared holds of the lock compete
  // with them for as long as the reader's bound allows.
  for (std::thread& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(wrong.load());
  idx->Read([&](const SkipList& l) {
    // 8 writers with 16 keys each must leave 128 entries. A lost removal would raise the count and
    // a lost addition would lower it; the set of keys below also catches the two cancelling out.
    EXPECT_EQ(l.Len(), kWriters * kKeys);
    std::vector<Entry> all = l.Ascending(0, l.Len());
    std::set<std::string> seen;
    for (const Entry& e : all) EXPECT_TRUE(seen.insert(e.key).second) << e.key;
  });
}

TEST_F(ManagerTest, ChangesOfOneWrite) {
  pb::Schema s;
  for (auto [name, type] :
       {std::pair{"score", pb::FIELD_TYPE_LONG}, std::pair{"ratio", pb::FIELD_TYPE_DOUBLE}}) {
    auto* f = s.add_fields();
    f->set_name(name);
    f->set_type(type);
    f->set_indexed(true);
  }
  auto col = Ensure(s);
  // The indexes are registered but never built, which is enough for Changes to report them.
  ASSERT_OK(mgr_->Sync(*col));
  auto fields = [](std::initializer_list<std::pair<const char*, pb::Value>> kv) {
    FieldMap m;
    for (const auto& [k, v] : kv) m[k] = v;
    return m;
  };
  // An existing record without fields, as opposed to nullptr, which stands for no record. Both
  // must remove the old entry when they come after a score of 5.
  FieldMap none;
  FieldMap score5 = fields({{"score", Long(5)}});
  FieldMap score5name = fields({{"score", Long(5)}, {"name", Str("x")}});
  FieldMap int5 = fields({{"score", Int(5)}});
  FieldMap score7 = fields({{"score", Long(7)}});
  FieldMap text = fields({{"score", Str("7")}});
  FieldMap nan = fields({{"ratio", Double(std::nan(""))}});
  FieldMap ratio = fields({{"ratio", Double(0.5)}});
  FieldMap negzero = fields({{"ratio", Double(-0.0)}});
  FieldMap poszero = fields({{"ratio", Double(0.0)}});
  struct Case {
    const char* name;
    const FieldMap* before;
    const FieldMap* after;
    std::optional<uint64_t> del, add;
  };
  const uint64_t five = *Encode(Long(5)), seven = *Encode(Long(7)), half = *Encode(Double(0.5));
  // Changes are judged by encoded value, not by field type or by whether the record was written.
  // Moving the score from 5 to 7 removes Encode(5) and adds Encode(7) in one change, while going
  // from 0.5 to NaN only removes, since NaN has no entry. Int 5 against long 5, and -0.0 against
  // 0.0, encode alike and give nothing.
  const Case cases[] = {
      {"new record", nullptr, &score5, std::nullopt, five},
      {"deleted record", &score5, nullptr, five, std::nullopt},
      {"unset", &score5, &none, five, std::nullopt},
      {"same value", &score5, &score5name, std::nullopt, std::nullopt},
      {"int and long alike", &score5, &int5, std::nullopt, std::nullopt},
      {"moved", &score5, &score7, five, seven},
      {"non-numeric", &score5, &text, five, std::nullopt},
      {"NaN removes", &ratio, &nan, half, std::nullopt},
      {"NaN on new record", nullptr, &nan, std::nullopt, std::nullopt},
      {"signed zeros alike", &negzero, &poszero, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Change> ch = mgr_->Changes(*col, "k", c.before, c.after);
    // When nothing moves, the result must be an empty vector, not a change with both sides unset.
    if (!c.del && !c.add) {
      EXPECT_TRUE(ch.empty());
      continue;
    }
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].del, c.del);
    EXPECT_EQ(ch[0].add, c.add);
    EXPECT_EQ(*ch[0].key, "k");
  }

  // A collection without indexes has no changes.
  auto plain = cat_->Ensure("game", "plain", pb::COLLECTION_KIND_GLOBAL, nullptr);
  ASSERT_OK(plain);
  // The record written below does have a field named score, but the collection declares no index
  // on it, so nothing may come back.
  EXPECT_FALSE(mgr_->HasIndexes(*plain->collection));
  EXPECT_TRUE(mgr_->Changes(*plain->collection, "k", nullptr, &score5).empty());
}

TEST_F(ManagerTest, SyncRegistersDropsAndWritesNothingWhenUnchanged) {
  auto col = Ensure(Schema({{"score", true}, {"level", false}}));
  Result<std::vector<IndexPtr>> created = mgr_->Sync(*col);
  ASSERT_OK(created);
  ASSERT_EQ(created->size(), 1u);
  IndexPtr idx = (*created)[0];
  EXPECT_EQ(idx->Id().Field, "score");
  EXPECT_EQ(mgr_->Get(*col, "score"), idx);
  EXPECT_EQ(mgr_->Get(*col, "level"), nullptr);
  EXPECT_EQ(State(*idx), std::string(1, kStateBuilding));
  EXPECT_FALSE(idx->Ready());

  // Unchanged flags: nothing registered, nothing written.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("no writes wanted"); });
  created = mgr_->Sync(*col);
  // While the hook is set each commit fails, so a successful Sync shows that it committed nothing.
  // The hook is removed before the write further down needs a working commit.
  db_->SetCommitFailureForTesting(nullptr);
  ASSERT_OK(created);
  EXPECT_TRUE(created->empty());

  FieldMap three;
  three["score"] = Long(3);
  // The index is still in state 1, yet the write stores its entry. That gives the drop below
  // something to delete.
  Write(mgr_->Changes(*col, "a", nullptr, &three));
  ASSERT_EQ(Stored(*idx).size(), 1u);

  // Dropping: state and entries go in one batch, the drop is logged and the build of the old
  // index is refused from then on.
  col = Ensure(Schema({{"score", false}, {"level", false}}));
  created = mgr_->Sync(*col);
  ASSERT_OK(created);
  EXPECT_TRUE(created->empty());
  EXPECT_EQ(mgr_->Get(*col, "score"), nullptr);
  // The test's own handle keeps the object alive after the manager let go of it, as the handle of
  // a running build would.
  EXPECT_TRUE(idx->Dropped());
  EXPECT_EQ(State(*idx), std::nullopt);
  EXPECT_TRUE(Stored(*idx).empty());
  ASSERT_EQ(log_->Count("index dropped"), 1u);
  EXPECT_EQ(log_->With("index dropped")[0].Get("field"), "score");
  EXPECT_TRUE(platform::errors::Is(mgr_->FinishBuild(*idx), Manager::ErrDropped()));
  EXPECT_TRUE(platform::errors::Is(mgr_->BeginBuild(*idx), Manager::ErrDropped()));

  // Indexed again: a new index, not ready, whose old state cannot be revived by the old one.
  col = Ensure(Schema({{"score", true}, {"level", false}}));
  created = mgr_->Sync(*col);
  ASSERT_OK(created);
  ASSERT_EQ(created->size(), 1u);
  EXPECT_NE((*created)[0], idx);
  // The old and the new index share collection and field, and so the same state key. Registration
  // must therefore be judged by the object and not by its ID; otherwise the old build would write
  // state 2 over the new index's 1, and the next start would load incomplete entries as ready.
  EXPECT_TRUE(platform::errors::Is(mgr_->FinishBuild(*idx), Manager::ErrDropped()));
  EXPECT_EQ(State(*(*created)[0]), std::string(1, kStateBuilding));
}

TEST_F(ManagerTest, LoadReadsReadyIndexesAndReportsTheRest) {
  auto col = Ensure(Schema({{"a", true}, {"b", true}, {"c", true}, {"d", true}}));
  Result<std::vector<IndexPtr>> created = mgr_->Sync(*col);
  ASSERT_OK(created);
  ASSERT_EQ(created->size(), 4u);
  IndexPtr a = mgr_->Get(*col, "a");
  // Many entries with repeated values and keys of several lengths, some rewritten, against a
  // sorted model; a thousand writes share each batch.
  std::map<std::string, int64_t> values;
  std::vector<Change> pending;
  for (int i = 0; i < 25000; i++) {
    std::string key = "k" + std::to_string(platform::random::Intn(40000));
    FieldMap before, after;
    // The old value comes from the model, which is updated even while the change still waits in
    // pending. Two writes of one key within a batch therefore chain: add v1, then remove v1 and
    // add v2. Applied in order, they leave just v2.
    if (auto it = values.find(key); it != values.end()) before["a"] = Long(it->second);
    // Values run from -150 to 149, so the encoding must also sort negative numbers below positive
    // ones.
    values[key] = static_cast<int64_t>(platform::random::Intn(300)) - 150;
    after["a"] = Long(values[key]);
    for (Change& c : mgr_->Changes(*col, key, &before, &after)) pending.push_back(std::move(c));
    // Rewriting a key with its old value yields no change, so the size cannot be relied on to
    // reach 1000 at the end; the last round flushes whatever is left.
    if (pending.size() >= 1000 || i == 24999) {
      Write(pending);
      pending.clear();
    }
  }
  // Ordered by encoded value and then by key, as the entries are, so the comparisons below check
  // order as well as content.
  std::set<std::pair<uint64_t, std::string>> model;
  for (const auto& [k, v] : values) model.emplace(*Encode(Long(v)), k);
  ASSERT_OK(mgr_->BeginBuild(*mgr_->Get(*col, "d")));  // cleared, state 1, stays unbuilt
  // A ready state must be exactly one byte 2.
  auto set_state = [&](const char* field, std::string v) {
    // Writes the stored byte behind the manager's back. The running indexes do not notice; the
    // value counts at the next load.
    storage::Batch b = db_->NewBatch();
    b.Set(StateKey(mgr_->Get(*col, field)->Id()), v);
    ASSERT_OK(b.Commit());
  };
  set_state("a", std::string(1, kStateReady));
  set_state("b", "");
  set_state("c", std::string(2, kStateReady));

  Reopen();
  col = cat_->Lookup("game", "stats");
  ASSERT_NE(col, nullptr);
  std::set<std::string> unbuilt;
  for (const IndexPtr& i : unbuilt_) unbuilt.insert(i->Id().Field);
  EXPECT_EQ(unbuilt, (std::set<std::string>{"b", "c", "d"}));
  a = mgr_->Get(*col, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Ready());
  std::vector<Entry> want;
  for (const auto& [v, k] : model) want.push_back(Entry{v, k});
  EXPECT_EQ(InMemory(*a), want);
  EXPECT_EQ(Stored(*a), want);
  EXPECT_EQ(loaded_ready_, 1);
  EXPECT_EQ(loaded_entries_, static_cast<int64_t>(want.size()));
}

TEST_F(ManagerTest, LoadRefusesAShortEntry) {
  auto col = Ensure(Schema({{"a", true}}));
  ASSERT_OK(mgr_->Sync(*col));
  IndexPtr a = mgr_->Get(*col, "a");
  storage::Batch b = db_->NewBatch();
  // Seven bytes follow the prefix, one fewer than a 64-bit value takes.
  b.Set(a->Prefix() + "1234567", "");
  // Without the ready state, Load would report the index as unbuilt and not read its entries.
  b.Set(StateKey(a->Id()), std::string(1, kStateReady));
  ASSERT_OK(b.Commit());
  Close();
  // The steps of Open are repeated by hand because Open asserts that the manager loads, and here
  // it must fail. Store and catalog still go into the fixture's members so that TearDown closes
  // them.
  auto db = storage::DB::Open(dir_.Join("db"), {});
  ASSERT_OK(db);
  db_ = std::move(*db);
  auto cat = catalog::Catalog::Load(db_.get());
  ASSERT_OK(cat);
  cat_ = std::move(*cat);
  Result<Manager::Loaded> m = Manager::Load(db_.get(), *cat_, nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "keys: short index entry");
}

TEST_F(ManagerTest, BuildStepsAndSortedInstalls) {
  auto col = Ensure(Schema({{"a", true}}));
  ASSERT_OK(mgr_->Sync(*col));
  IndexPtr a = mgr_->Get(*col, "a");
  storage::Batch b = db_->NewBatch();
  // AddEntry puts the entry into the batch at once but leaves the list alone, so the returned
  // changes are kept and applied after the commit.
  std::vector<Change> kept = {Manager::AddEntry(b, a, 10, "x"), Manager::AddEntry(b, a, 20, "y")};
  ASSERT_OK(b.Commit());
  for (const Change& c : kept) c.ApplyInMemory();
  EXPECT_EQ(Stored(*a), (std::vector<Entry>{{10, "x"}, {20, "y"}}));

  // A restarted build begins from nothing.
  ASSERT_OK(mgr_->BeginBuild(*a));
  EXPECT_TRUE(Stored(*a).empty());
  EXPECT_TRUE(InMemory(*a).empty());

  // An empty index takes the prepared list itself; a non-empty one merges, ignoring duplicates.
  Result<Sorted> s = Manager::PrepareSorted({{1, "p"}, {2, "q"}});
  ASSERT_OK(s);
  // The address is taken before the move and is only compared afterwards, to show that the list
  // itself was installed rather than copied.
  const SkipList* prepared = s->list.get();
  a->AddSorted(std::move(*s));
  EXPECT_EQ(a->Read([](const SkipList& l) { return &l; }), prepared);
  s = Manager::PrepareSorted({{2, "q"}, {3, "r"}});
  ASSERT_OK(s);
  a->AddSorted(std::move(*s));
  EXPECT_EQ(InMemory(*a), (std::vector<Entry>{{1, "p"}, {2, "q"}, {3, "r"}}));

  EXPECT_FALSE(a->Ready());
  ASSERT_OK(mgr_->FinishBuild(*a));
  EXPECT_TRUE(a->Ready());
  EXPECT_EQ(State(*a), std::string(1, kStateReady));
}

// A large list loads after Load returned while writes go on: whether or not the load's scan saw
// a write, the list ends equal to the store.
TEST_F(ManagerTest, DeferredLoadKeepsWritesMadeMeanwhile) {
  auto col = Ensure(Schema({{"a", true}, {"small", true}}));
  ASSERT_OK(mgr_->Sync(*col));
  std::map<std::string, int64_t> model;
  auto write = [&](const std::string& key, std::optional<int64_t> v) {
    FieldMap before, after;
    if (auto it = model.find(key); it != model.end()) before["a"] = Long(it->second);
    if (v) {
      after["a"] = Long(*v);
      model[key] = *v;
    } else {
      model.erase(key);
    }
    // With no value, nullptr marks a deleted record. Deleting a key the model does not hold
    // compares an empty record with none, which gives no change.
    Write(mgr_->Changes(*col, key, &before, v ? &after : nullptr));
  };
  {
    std::vector<Change> batch;
    for (int i = 0; i < 35000; i++) {
      std::string key = "k" + std::to_string(i);
      FieldMap after;
      model[key] = static_cast<int64_t>(platform::random::Intn(1000));
      after["a"] = Long(model[key]);
      for (Change& c : mgr_->Changes(*col, key, nullptr, &after)) batch.push_back(std::move(c));
      // Each new record yields exactly one change, so 35 full batches cover the 35000 records and
      // nothing is left over after the loop.
      if (batch.size() == 1000) {
        Write(batch);
        batch.clear();
      }
    }
    FieldMap one;
    one["small"] = Long(1);
    // Passing nullptr as the earlier record limits the change to the new entry of small; the entry
    // k0 already has in a is not touched.
    Write(mgr_->Changes(*col, "k0", nullptr, &one));
  }
  for (const char* f : {"a", "small"}) ASSERT_OK(mgr_->FinishBuild(*mgr_->Get(*col, f)));

  Reopen({.defer_large = true});
  col = cat_->Lookup("game", "stats");
  IndexPtr a = mgr_->Get(*col, "a");
  // With 35000 entries a is over the limit for loading at start, while small has a single entry
  // and is ready at once.
  ASSERT_EQ(deferred_, std::vector<IndexPtr>{a});
  EXPECT_TRUE(mgr_->Get(*col, "small")->Ready());
  EXPECT_FALSE(a->Ready());
  EXPECT_TRUE(a->Loading());
  EXPECT_FALSE(a->AwaitLoaded(std::chrono::milliseconds(0)));

  // Before the load starts: moves, removals, new records and a bulk install.
  for (int i = 0; i < 200; i++) {
    // Keys are drawn from 40000 but only 35000 were stored, so some of these writes create new
    // records.
    const std::string key = "k" + std::to_string(platform::random::Intn(40000));
    if (i % 5 == 0) {
      write(key, std::nullopt);
    } else {
      write(key, static_cast<int64_t>(platform::random::Intn(1000)));
    }
  }
  std::vector<Entry> bulk;
  storage::Batch b = db_->NewBatch();
  for (int i = 0; i < 50; i++) {
    // Starting at 100 gives all keys three digits, so with their equal values they are generated
    // in entry order, as PrepareSorted requires. The z keeps them apart from the keys the writer
    // thread changes.
    std::string key = "z" + std::to_string(100 + i);
    model[key] = 5;
    bulk.push_back(Entry{*Encode(Long(5)), key});
    // AddSorted takes care of the list side, so the stored entries are written separately here and
    // committed first.
    b.Set(keys::IndexEntry(a->Id().NamespaceID, a->Id().CollectionID, "a", bulk.back().value, key),
          "");
  }
  ASSERT_OK(b.Commit());
  Result<Sorted> sorted = Manager::PrepareSorted(bulk);
  ASSERT_OK(sorted);
  a->AddSorted(std::move(*sorted));

  // And while it runs, until it is done.
  std::atomic<bool> loaded{false};
  std::thread writer([&] {
    // The cap ends the writer even if the load takes very long. Until it is joined the model
    // belongs to this thread; the main thread reads it only after the join.
    for (int i = 0; i < 20000 && !loaded.load(); i++) {
      const std::string key = "k" + std::to_string(platform::random::Intn(40000));
      write(key, i % 7 == 0 ? std::nullopt : std::optional<int64_t>(platform::random::Intn(1000)));
    }
  });
  Manager::DeferredLoad done = mgr_->LoadDeferred(deferred_, 2, {});
  loaded.store(true);
  writer.join();
  EXPECT_OK(done.err);
  EXPECT_EQ(done.finished, 1);
  EXPECT_TRUE(a->Ready());
  EXPECT_FALSE(a->Loading());
  EXPECT_TRUE(a->AwaitLoaded(std::chrono::milliseconds(0)));
  std::set<std::pair<uint64_t, std::string>> want_set;
  for (const auto& [k, v] : model) want_set.emplace(*Encode(Long(v)), k);
  std::vector<Entry> want;
  for (const auto& [v, k] : want_set) want.push_back(Entry{v, k});
  EXPECT_EQ(Stored(*a), want);
  EXPECT_EQ(InMemory(*a), want);

  // Writes after the load go to the list at once.
  write("k1", 123456);
  // The other records hold at most 999, so 123456 belongs to k1 alone and each remaining record
  // must count as less. This fails if the change was still buffered instead of applied.
  EXPECT_EQ(a->Read([](const SkipList& l) { return l.CountLess(*Encode(Long(123456))); }),
            static_cast<int>(model.size()) - 1);
}

// A stop before the list is complete leaves the index not ready, and nobody waits for it.
TEST_F(ManagerTest, StoppedDeferredLoadLeavesTheIndexNotReady) {
  auto col = Ensure(Schema({{"a", true}}));
  ASSERT_OK(mgr_->Sync(*col));
  std::vector<Change> batch;
  for (int i = 0; i < 25000; i++) {
    FieldMap after;
    after["a"] = Long(i);
    for (Change& c : mgr_->Changes(*col, "k" + std::to_string(i), nullptr, &after)) {
      batch.push_back(std::move(c));
    }
  }
  Write(batch);
  ASSERT_OK(mgr_->FinishBuild(*mgr_->Get(*col, "a")));
  Reopen({.defer_large = true});
  ASSERT_EQ(deferred_.size(), 1u);
  IndexPtr a = deferred_[0];
  std::stop_source stop;
  // The stop is requested before the load begins, so the outcome does not depend on timing. It is
  // not reported as an error; the index merely does not count as finished.
  stop.request_stop();
  Manager::DeferredLoad done = mgr_->LoadDeferred(deferred_, 4, stop.get_token());
  EXPECT_OK(done.err);
  EXPECT_EQ(done.finished, 0);
  EXPECT_FALSE(a->Loading());
  // Would hang here if the waiters were not woken.
  EXPECT_FALSE(a->AwaitLoaded(std::chrono::hours(1)));
  EXPECT_FALSE(a->Ready());

  // The next start loads it whole.
  Reopen({.defer_large = true});
  // The interrupted load left the stored state at 2, so the index is deferred again rather than
  // reported as needing a build.
  ASSERT_EQ(deferred_.size(), 1u);
  done = mgr_->LoadDeferred(deferred_, 1, {});
  EXPECT_OK(done.err);
  // The full count shows that the new load began at the first entry and did not continue from
  // where the stopped one ended.
  EXPECT_EQ(done.entries, 25000);
  EXPECT_TRUE(deferred_[0]->AwaitLoaded(std::chrono::hours(1)));
}

}  // namespace
}  // namespace korvane::index
