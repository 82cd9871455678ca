// History recording, point-in-time reads and history pages through the engine's write paths.
#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"
#include "internal/engine/history_impl.h"
#include "internal/storage/codec.h"

namespace korvane::engine {
namespace {

using dberr::Kind;
using namespace testing;

// 2023-11-14T23:00:00Z, an hour boundary.
constexpr int64_t kH = 1700002800000;
constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;

// The first part is the id and the second the name, which is what the history pages give as actor.
const Actor kA{"ta", "alice"};
const Actor kB{"tb", "bob"};

// Drives the engine with a clock set by hand and looks at the results in two ways: through the
// engine's reads, and through the raw keys in the store, where entries can lag behind.
class HistoryTest : public EngineFixture {
 protected:
  void SetUp() override {
    now_ms_ = kH;  // history starts when the engine opens
    EngineFixture::SetUp();
    // A collection with one transactional field. Writes to gold must give exact entries, while the
    // field note, used beside it, is not in the schema.
    pb::Schema s;
    auto* f = s.add_fields();
    f->set_name("gold");
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_transactional(true);
    ASSERT_OK(cat_->Ensure("game", "bank", pb::COLLECTION_KIND_GLOBAL, &s));
  }

  void At(int64_t t) { now_ms_ = t; }
  void Put(const Actor& a, const pb::RecordRef& ref, record::Operations ops) {
    ASSERT_OK(eng_->ApplyBy(a, ref, ops, 0, std::nullopt));
  }
  // All entries, newest first, in one page of the largest size allowed; no test that uses it
  // writes more than a few.
  std::vector<pb::HistoryEntry> Entries(const pb::RecordRef& ref) {
    Result<HistoryPage> p = eng_->History(ref, 0, 0, 1000);
    EXPECT_OK(p);
    return p ? p->entries : std::vector<pb::HistoryEntry>{};
  }
  // The store key of entry n. Player records go by their player and others by their id.
  std::string EntryKey(const pb::RecordRef& ref, uint64_t n) {
    CollectionPtr c = cat_->Lookup(ref.namespace_(), ref.collection());
    return keys::HistoryEntry(c->NamespaceID, c->ID, ref.has_player() ? ref.player() : ref.id(), n);
  }
  std::string RecordKey(const pb::RecordRef& ref) {
    CollectionPtr c = cat_->Lookup(ref.namespace_(), ref.collection());
    return keys::Record(c->NamespaceID, c->ID, ref.has_player() ? ref.player() : ref.id());
  }
  // The entry as stored, without the overlay of a dirty head.
  spb::StoredHistory Stored(const pb::RecordRef& ref, uint64_t n) {
    spb::StoredHistory e;
    Result<std::optional<std::string>> v = db_->Get(EntryKey(ref, n));
    EXPECT_OK(v);
    // A missing entry gives a default one, so the checks on its values fail instead of the helper.
    if (v && v->has_value()) {
      EXPECT_OK(storage::Decode(**v, e));
    }
    return e;
  }
};

// Writes of one token join an entry while they fall in the same window, and windows are cut at
// fixed multiples of the granularity. Seconds 59.5 and 59.999 share one, and second 60 starts the
// next. In the hour case the write one second before the hour stays alone although the next
// follows a second later.
TEST_F(HistoryTest, MergeWindow) {
  struct W {
    int64_t at;
    const Actor* by;
  };
  struct Case {
    const char* name;
    int64_t granularity_ms;
    std::vector<W> writes;
    std::vector<uint32_t> writes_per_entry;  // newest first
  } cases[] = {
      {"one token 10 s apart", kMin, {{10 * kSec, &kA}, {20 * kSec, &kA}}, {2}},
      {"two tokens", kMin, {{10 * kSec, &kA}, {20 * kSec, &kB}}, {1, 1}},
      {"window ends at the minute",
       kMin,
       {{59 * kSec + 500, &kA}, {59 * kSec + 999, &kA}, {60 * kSec, &kA}},
       {1, 2}},
      {"an hour window still ends at the hour",
       3600 * kSec,
       {{-kSec, &kA}, {0, &kA}, {kSec, &kA}},
       {2, 1}},
      {"no window", 0, {{0, &kA}, {1, &kA}}, {1, 1}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryPolicy p;
    p.granularity = std::chrono::milliseconds(c.granularity_ms);
    // The policy is an option given when the engine opens, so each case needs a restart.
    opts_.history = p;
    RestartEngine();
    // A new record for each case keeps entries of the earlier cases out of the counts.
    pb::RecordRef ref = IDRef("r" + std::to_string(i++));
    int v = 0;
    for (const W& w : c.writes) {
      At(kH + w.at);
      Put(*w.by, ref, Ops({Set("a", Int(++v))}));
    }
    std::vector<pb::HistoryEntry> es = Entries(ref);
    std::vector<uint32_t> got;
    for (const auto& e : es) got.push_back(e.writes());
    EXPECT_EQ(got, c.writes_per_entry);
    // The newest entry spans its writes; every new entry left the hour mark of its first write.
    EXPECT_EQ(es[0].last_time(), kH + c.writes.back().at);
    // The newest entry holds the last writes, so its first one is found by counting back: with
    // three writes, two of them in the entry, it is the one at index 1.
    EXPECT_EQ(es[0].first_time(), kH + c.writes[c.writes.size() - es[0].writes()].at);
    for (const auto& e : es) {
      // The mark belongs to the hour in which the entry began. The search for changed records
      // depends on it.
      Result<std::string> mark =
          keys::HistoryHour(keys::kTierFresh, hist::HourOf(e.first_time()), RecordKey(ref));
      ASSERT_OK(mark);
      Result<std::optional<std::string>> m = db_->Get(*mark);
      ASSERT_OK(m);
      ASSERT_TRUE(m->has_value());
    }
  }
}

// Seven writes one second apart by one token, which could merge if all were ordinary. Those that
// touch gold and the deletion get exact entries of their own, and the ordinary writes between them
// cannot join these. Only the last two merge, giving six entries.
TEST_F(HistoryTest, ExactEntries) {
  pb::RecordRef bank = IDRef("acct", "bank");
  Put(kA, bank, Ops({Set("gold", Long(5)), Set("note", Str("x"))}));
  At(kH + kSec);
  Put(kA, bank, Ops({Set("note", Str("y"))}));  // nothing merges into an exact entry
  At(kH + 2 * kSec);
  Put(kA, bank, Ops({Set("gold", Long(6))}));  // a transactional field, inside a window
  At(kH + 3 * kSec);
  Put(kA, bank, Ops({Set("note", Str("z"))}));
  At(kH + 4 * kSec);
  ASSERT_OK(eng_->DeleteBy(kA, bank, 0, std::nullopt));
  At(kH + 5 * kSec);
  Put(kA, bank, Ops({Set("note", Str("v"))}));
  At(kH + 6 * kSec);
  // Joins the entry of the re-creation, which is ordinary since it sets no transactional field.
  // That is the one entry with two writes.
  Put(kA, bank, Ops({Set("note", Str("w"))}));
  std::vector<bool> exact, deleted, created;
  std::vector<uint32_t> writes;
  for (const pb::HistoryEntry& e : Entries(bank)) {
    exact.push_back(e.exact());
    deleted.push_back(e.deleted());
    created.push_back(e.created());
    writes.push_back(e.writes());
  }
  // Newest first: the merged re-creation, the deletion, note z, gold 6, note y, and the creation,
  // which is exact because it sets gold.
  EXPECT_EQ(exact, (std::vector<bool>{false, true, false, true, false, true}));
  EXPECT_EQ(deleted, (std::vector<bool>{false, true, false, false, false, false}));
  EXPECT_EQ(created, (std::vector<bool>{true, false, false, false, false, true}));
  EXPECT_EQ(writes, (std::vector<uint32_t>{2, 1, 1, 1, 1, 1}));
}

// Follows the number and time of the newest entry when the record that carries them is gone: a
// deletion puts them under a head key, and the next creation takes them from there.
TEST_F(HistoryTest, DeleteAndCreateAgain) {
  pb::RecordRef r = PlayerRef(Player(1));
  Put(kA, r, Ops({Set("coins", Long(3)), Set("name", Str("steve"))}));
  EXPECT_EQ(impl().history.HeadReads(), 0u) << "a new record in a store with heads is free";
  At(kH + 2 * kMin);
  ASSERT_OK(eng_->DeleteBy(kB, r, 0, std::nullopt));

  // The deletion is entry 2 and keeps both fields, since nothing else holds them once the record
  // is gone. Its version goes from 1 to 0.
  spb::StoredHistory del = Stored(r, 2);
  EXPECT_TRUE(del.deleted());
  EXPECT_TRUE(del.exact());
  EXPECT_EQ(del.before().size(), 2u);
  EXPECT_EQ(del.from_version(), 1u);
  EXPECT_EQ(del.to_version(), 0u);
  Result<std::string> hk = keys::HistoryHead(RecordKey(r));
  ASSERT_OK(hk);
  Result<std::optional<std::string>> head = db_->Get(*hk);
  ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  // The head key holds the entry number, 2, followed by the entry's last time.
  EXPECT_EQ(**head, hist::U64(2) + hist::U64(kH + 2 * kMin));

  // The history goes on across a reopen, the head found through the head key.
  Reopen();
  At(kH + 3 * kMin);
  Put(kA, r, Ops({Set("coins", Long(1))}));
  // The number goes on from 2 to 3, so entries from before the deletion are not overwritten. The
  // entry starts from version 0, as no record existed.
  spb::StoredHistory again = Stored(r, 3);
  EXPECT_FALSE(again.existed_before());
  EXPECT_EQ(again.from_version(), 0u);
  head = db_->Get(*hk);
  ASSERT_OK(head);
  EXPECT_FALSE(head->has_value()) << "the re-creation removes the head key";

  // History of the record before the deletion is still there to read.
  Result<engine::At> past = eng_->GetAt(r, kH + kMin);
  ASSERT_OK(past);
  ASSERT_TRUE(past->record.has_value());
  // Reaching this time undoes the re-creation, which empties the state, and then the deletion,
  // which brings back both fields.
  EXPECT_EQ(past->record->fields().at("name").string_value(), "steve");
}

// When the clock steps back, a write takes the last time of the record's history instead, so
// entries stay ordered by time as well as by number.
TEST_F(HistoryTest, ClockSteppingBack) {
  pb::RecordRef r = IDRef("c");
  At(kH + 30 * kSec);
  Put(kA, r, Ops({Set("a", Int(1))}));
  At(kH - 5 * kMin);
  Put(kB, r, Ops({Set("a", Int(2))}));
  At(kH - 6 * kMin);
  // Both of bob's writes count as second 30, so they share a window although the clock gave two
  // different minutes, both before it.
  Put(kB, r, Ops({Set("a", Int(3))}));
  std::vector<pb::HistoryEntry> es = Entries(r);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].first_time(), kH + 30 * kSec);
  EXPECT_EQ(es[0].writes(), 2u);
}

// A merge that keeps no new prior value writes nothing: the entry lags behind and the record's
// head carries its last time, version and count until the next new entry writes it out.
TEST_F(HistoryTest, DirtyHead) {
  // The creation is entry 1. The write two minutes later opens entry 2, which keeps a=0 as its
  // prior value.
  pb::RecordRef r = IDRef("d");
  Put(kA, r, Ops({Set("a", Int(0)), Set("b", Int(0))}));
  At(kH + 2 * kMin);
  Put(kA, r, Ops({Set("a", Int(1))}));
  std::string key = EntryKey(r, 2);
  Result<std::optional<std::string>> before = db_->Get(key);
  ASSERT_OK(before);
  CachedPtr cached = impl().cache->Get(RecordKey(r));
  ASSERT_NE(cached, nullptr);
  // Holding the cached entry lets the test see below whether a later capture changed it in place.
  HistoryPtr shared = cached->hist;
  std::string shared_text = shared->DebugString();

  At(kH + 2 * kMin + kSec);
  // Entry 2 already has the value of a from before it began, so this write and the next add
  // nothing to it.
  Put(kA, r, Ops({Set("a", Int(2))}));
  At(kH + 2 * kMin + 2 * kSec);
  Put(kA, r, Ops({Set("a", Int(3))}));
  Result<std::optional<std::string>> after = db_->Get(key);
  ASSERT_OK(after);
  EXPECT_EQ(**after, **before) << "merges that capture nothing rewrite nothing";

  std::vector<pb::HistoryEntry> es = Entries(r);
  ASSERT_EQ(es.size(), 2u);
  // The page shows three writes and version 4, although the stored entry still counts one write.
  EXPECT_EQ(es[0].writes(), 3u);
  EXPECT_EQ(es[0].last_time(), kH + 2 * kMin + 2 * kSec);
  EXPECT_EQ(es[0].version_after(), 4u);
  Result<engine::At> mid = eng_->GetAt(r, kH + 2 * kMin + kSec);
  ASSERT_OK(mid);
  EXPECT_EQ(mid->record->fields().at("a").int_value(), 0);
  // The time is inside entry 2, so the answer is for the millisecond before it began, when a was
  // 0.
  EXPECT_EQ(mid->as_of, kH + 2 * kMin - 1);

  // A capture copies the shared entry instead of changing it.
  At(kH + 2 * kMin + 3 * kSec);
  // The entry has no prior value of b yet, so this merge must write it out. It then holds a=0 and
  // b=0, with four writes.
  Put(kA, r, Ops({Set("b", Int(1))}));
  EXPECT_EQ(shared->DebugString(), shared_text);
  spb::StoredHistory e2 = Stored(r, 2);
  EXPECT_EQ(e2.writes(), 4u);
  EXPECT_EQ(e2.before().size(), 2u);

  // Dirty again, then finalised by the next new entry.
  At(kH + 2 * kMin + 4 * kSec);
  // The value of b is captured by now, so the stored entry lags behind once more.
  Put(kA, r, Ops({Set("b", Int(2))}));
  At(kH + 5 * kMin);
  // Opens entry 3. Entry 2 must be completed in the store first, as the record will carry the
  // figures of the new entry from here on.
  Put(kA, r, Ops({Set("b", Int(3))}));
  e2 = Stored(r, 2);
  EXPECT_EQ(e2.writes(), 5u);
  EXPECT_EQ(e2.last_ms(), kH + 2 * kMin + 4 * kSec);
  // The creation made version 1 and the five writes of entry 2 made versions 2 to 6.
  EXPECT_EQ(e2.to_version(), 6u);
}

// An entry keeps what was there before it began, not values that came and went within it: x was
// absent, so it is listed as absent and the 7 is not kept.
TEST_F(HistoryTest, SetThenUnsetInOneEntry) {
  pb::RecordRef r = IDRef("u");
  Put(kA, r, Ops({Set("a", Int(1))}));
  At(kH + 2 * kMin);
  Put(kA, r, Ops({Set("x", Int(7))}));
  At(kH + 2 * kMin + kSec);
  Put(kA, r, Ops({Unset("x")}));
  spb::StoredHistory e = Stored(r, 2);
  EXPECT_TRUE(e.before().empty());
  ASSERT_EQ(e.absent_before_size(), 1);
  EXPECT_EQ(e.absent_before(0), "x");
  // Undoing entry 2 removes x, which is already gone, and leaves just the field a.
  Result<engine::At> past = eng_->GetAt(r, kH + kMin);
  ASSERT_OK(past);
  EXPECT_EQ(past->record->fields().size(), 1u);
}

TEST_F(HistoryTest, StoreStates) {
  // history/since of the wrong length refuses the open and is left as it was.
  {
    storage::Batch b = db_->NewBatch();
    b.Set(keys::Meta("history/since"), std::string(7, '\x01'));
    ASSERT_OK(b.Commit());
    // The running engine is closed before another one is opened on the same store.
    eng_.reset();
    Result<std::unique_ptr<Engine>> e = Engine::Open(db_.get(), cat_.get(), EngineOptions());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "engine: corrupt history start 01010101010101");
    // The damaged value must survive the refused open; replacing it would silently move the start
    // of history.
    EXPECT_EQ(db_->Get(keys::Meta("history/since"))->value_or(""), std::string(7, '\x01'));
  }
  // A store from before head keys: a deleted record's head is its newest entry.
  {
    storage::Batch b = db_->NewBatch();
    // Without the damaged value the engine can open and begin history anew.
    b.Delete(keys::Meta("history/since"));
    ASSERT_OK(b.Commit());
    Reopen();
    pb::RecordRef r = IDRef("old");
    Put(kA, r, Ops({Set("a", Int(1))}));
    ASSERT_OK(eng_->Delete(r, 0, std::nullopt));
    b = db_->NewBatch();
    // Removing the marker and the head key gives the store the shape it had before head keys,
    // while the entries stay.
    b.Delete(keys::Meta("history/heads"));
    b.Delete(*keys::HistoryHead(RecordKey(r)));
    ASSERT_OK(b.Commit());
    Reopen();
    // The head can be found only from the entries now. If it were missed, numbering would begin at
    // 1 again and overwrite the creation.
    Put(kA, r, Ops({Set("a", Int(2))}));
    std::vector<pb::HistoryEntry> es = Entries(r);
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0].entry(), 3u);
    EXPECT_TRUE(es[1].deleted());
  }
}

// The two tokens take turns, so no writes merge even at one time: 120 writes make entries 1 to
// 120, and entry n sets a to n - 1.
TEST_F(HistoryTest, Pages) {
  pb::RecordRef r = IDRef("p");
  for (int i = 0; i < 120; i++) Put(i % 2 ? kB : kA, r, Ops({Set("a", Int(i))}));
  struct Page {
    uint64_t before;
    int limit;
    // The first page ends with entry 71 and gives 71 as next, so the second starts with 70. The
    // page that ends with entry 1 gives 0. The last row asks for a limit of 0 and gets the default
    // of 50.
    uint64_t first, last, next;
  } pages[] = {{0, 50, 120, 71, 71}, {71, 50, 70, 21, 21}, {21, 50, 20, 1, 0}, {0, 0, 120, 71, 71}};
  for (const Page& p : pages) {
    Result<HistoryPage> got = eng_->History(r, p.before, 0, p.limit);
    ASSERT_OK(got);
    ASSERT_FALSE(got->entries.empty());
    EXPECT_EQ(got->entries.front().entry(), p.first);
    EXPECT_EQ(got->entries.back().entry(), p.last);
    EXPECT_EQ(got->next_before, p.next);
    EXPECT_EQ(got->available_since, kH);
  }
  // Each entry's change shows the value before and after it.
  Result<HistoryPage> one = eng_->History(r, 0, 0, 1);
  ASSERT_OK(one);
  const pb::FieldChange& c = one->entries[0].changes(0);
  // Entry 120 changed a from 118 to 119.
  EXPECT_EQ(c.before().int_value(), 118);
  EXPECT_EQ(c.after().int_value(), 119);
  // Below 2 there is just entry 1, the creation, whose change has no value before it.
  Result<HistoryPage> first = eng_->History(r, 2, 0, 1);
  ASSERT_OK(first);
  EXPECT_TRUE(first->entries[0].created());
  EXPECT_FALSE(first->entries[0].changes(0).has_before());

  EXPECT_TRUE(IsClientError(ErrOf(eng_->History(r, 0, 0, 1001)), Kind::InvalidArgument,
                            "LIMIT_EXCEEDED", "at most 1000 history entries per page"));
}

TEST_F(HistoryTest, GetAt) {
  // History starts here: an engine opens on a store without it.
  At(kH - 3 * 3600 * kSec + 500);
  storage::Batch b = db_->NewBatch();
  b.Delete(keys::Meta("history/since"));
  ASSERT_OK(b.Commit());
  // With the stored start removed, the engine takes the present clock as the start of history,
  // three hours less half a second before kH.
  RestartEngine();
  Put(kA, IDRef("other"), Ops({Set("a", Int(0))}));
  pb::RecordRef r = IDRef("g");
  // Entry 1 is this creation. The writes at seconds 10 and 50 share a minute and merge into entry
  // 2, the deletion is entry 3 and the re-creation entry 4, where versions start from 1 again.
  At(kH - 2 * 3600 * kSec);
  Put(kA, r, Ops({Set("a", Int(1))}));
  At(kH + 10 * kSec);
  Put(kA, r, Ops({Set("a", Int(2))}));
  At(kH + 50 * kSec);
  Put(kA, r, Ops({Set("a", Int(3))}));
  At(kH + 5 * kMin);
  ASSERT_OK(eng_->DeleteBy(kA, r, 0, std::nullopt));
  At(kH + 10 * kMin);
  Put(kA, r, Ops({Set("a", Int(9))}));
  At(kH + 20 * kMin);

  struct Case {
    const char* name;
    int64_t t;
    int a;  // 0: no record
    uint64_t version;
    int64_t as_of, updated;
  } cases[] = {
      {"after the newest entry", kH + 20 * kMin, 9, 1, kH + 20 * kMin, kH + 10 * kMin},
      {"inside a merged entry", kH + 30 * kSec, 1, 1, kH + 10 * kSec - 1, kH - 7200 * kSec},
      {"at the merged entry's end", kH + 50 * kSec, 3, 3, kH + 50 * kSec, kH + 50 * kSec},
      {"between deletion and re-creation", kH + 7 * kMin, 0, 0, kH + 7 * kMin, 0},
      {"before the creation", kH - 9000 * kSec, 0, 0, kH - 9000 * kSec, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<engine::At> at = eng_->GetAt(r, c.t);
    ASSERT_OK(at);
    EXPECT_EQ(at->as_of, c.as_of);
    // No record is a valid answer here, and its as-of time has been checked above.
    if (c.a == 0) {
      EXPECT_FALSE(at->record.has_value());
      continue;
    }
    ASSERT_TRUE(at->record.has_value());
    EXPECT_EQ(at->record->fields().at("a").int_value(), c.a);
    EXPECT_EQ(at->record->version(), c.version);
    EXPECT_EQ(at->record->updated_at(), c.updated);
    EXPECT_EQ(at->record->ref().id(), "g");
  }
  // The time is before the start of history. The message gives that start in whole seconds, so the
  // half second does not appear.
  EXPECT_TRUE(IsClientError(ErrOf(eng_->GetAt(r, kH - 3 * 3600 * kSec - 1)),
                            Kind::FailedPrecondition, "HISTORY_UNAVAILABLE",
                            "history only goes back to 2023-11-14T20:00:00Z"));
}

// Damaged stored times at the ends of the range give an answer, never an overflow.
TEST_F(HistoryTest, DamagedTimesAtTheEndsOfTheRange) {
  // The end of this window would lie beyond the largest 64-bit value, so it is held at that value.
  EXPECT_EQ(hist::WindowEnd(INT64_MAX - 1, 60000), INT64_MAX);
  EXPECT_EQ(hist::WindowEnd(59999, 60000), 60000);
  // A time on the boundary belongs to the window that starts there.
  EXPECT_EQ(hist::WindowEnd(60000, 60000), 120000);

  pb::RecordRef r = IDRef("edge");
  At(kH);
  Put(kA, r, Ops({Set("a", Int(1))}));
  At(kH + 5 * kMin);
  Put(kA, r, Ops({Set("a", Int(2))}));
  spb::StoredHistory e = Stored(r, 2);
  // Only the first time is damaged; the last time stays at minute 5, so a read at minute 1 falls
  // inside the entry.
  e.set_first_ms(INT64_MIN);
  Result<std::string> v = storage::Encode(e);
  ASSERT_OK(v);
  storage::Batch b = db_->NewBatch();
  b.Set(EntryKey(r, 2), *v);
  ASSERT_OK(b.Commit());
  Result<engine::At> at = eng_->GetAt(r, kH + kMin);
  ASSERT_OK(at);
  // Entry 2 is undone and the as-of time should be one less than its start, which the type cannot
  // hold, so it stays at the minimum. Entry 1 ends after that and is undone too.
  EXPECT_EQ(at->as_of, INT64_MIN);
}

}  // namespace
}  // namespace korvane::engine
