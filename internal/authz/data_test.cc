/*
 * Checks the authorising facade against the fixture's engine: principals are built from roles and
 * grants, calls go through Data, and the outcomes are compared with what those rights allow.
 * Records are often prepared straight in the engine, so a refusal seen later comes from the call
 * under test. The tests of change events and channels are plain functions of a principal and their
 * arguments and use no engine. Several cases assert exact sequence numbers, so adding, removing or
 * reordering a write in them shifts the expected values.
 */
#include "internal/authz/data.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/engine/engine_test_util.h"

namespace korvane::authz {
namespace {

using dberr::Kind;
using engine::testing::ErrOf;
using engine::testing::IDRef;
using engine::testing::Inc;
using engine::testing::IsClientError;
using engine::testing::Long;
using engine::testing::Ops;
using engine::testing::Player;
using engine::testing::PlayerRef;
using engine::testing::Set;
using engine::testing::Str;
using engine::testing::Unset;

// Without field names the grant covers the whole collection; with names it reaches only those
// fields. Deletion and bulk access depend on this difference.
pb::Grant G(std::string ns, std::string coll, pb::Access access,
            std::vector<std::string> fields = {}) {
  pb::Grant g;
  g.set_namespace_(ns);
  g.set_collection(coll);
  g.set_access(access);
  for (auto& f : fields) g.add_fields(f);
  return g;
}

// The role's number goes into the token id, so principals of different roles can be told apart as
// writers. The name becomes the role's name, which refusal texts quote. Without grants the pointer
// still leads to an empty list rather than being null.
Principal Of(pb::Role role, std::vector<pb::Grant> grants = {}) {
  Principal p;
  p.token_id = "00000000000000" + std::to_string(static_cast<int>(role)) + "0";
  p.name = pb::Role_Name(role);
  p.role = role;
  p.grants = std::make_shared<const std::vector<pb::Grant>>(std::move(grants));
  return p;
}

// An API token that reads field a of game.world and writes game.players entirely.
Principal Api() {
  return Of(pb::ROLE_API, {G("game", "world", pb::ACCESS_READ, {"a"}),
                           G("game", "players", pb::ACCESS_READ_WRITE)});
}

// An error that is no dberr error becomes the value 0 instead of nothing, so the role table can't
// mistake it for an allowed call.
Kind KindOf(const Error& err) {
  auto e = dberr::As(err);
  return e ? e->kind : static_cast<Kind>(0);
}

class DataTest : public engine::testing::EngineFixture {
 protected:
  // Built anew on each call from the current eng_, so a test that replaces the engine through
  // Reopen gets a facade on the new one. A Data kept across that would hold the old pointer.
  Data data() { return Data(eng_.get()); }
  // Writes past the facade, with epoch 0 and no expected version, so preparation needs no rights
  // and sets no fence. A failed assertion leaves only this helper; the calling test runs on.
  void Put(const pb::RecordRef& ref, record::Operations ops) {
    ASSERT_OK(eng_->Apply(ref, ops, 0, std::nullopt));
  }
};

// Every role against every operation: nullopt where the call is allowed, else the refusal's kind.
TEST_F(DataTest, RolesAgainstOperations) {
  Put(IDRef("w1"), Ops({Set("a", Str("x")), Set("b", Str("y"))}));
  const pb::RecordRef world = IDRef("w1");
  const pb::RecordRef player = PlayerRef(Player(1));
  using Op = std::function<Error(const Data&, const Principal&)>;
  struct Row {
    const char* name;
    Op op;
  };
  // The position of a row is its column in the table of expected kinds below, so the two must be
  // changed together.
  const Row ops[] = {
      {"get world", [&](const Data& d, const Principal& p) { return ErrOf(d.Get(p, &world)); }},
      {"scan world", [&](const Data& d,
                         const Principal& p) { return ErrOf(d.Scan(p, "game", "world", 10, "")); }},
      {"apply world a",
       [&](const Data& d, const Principal& p) {
         return ErrOf(d.Apply(p, &world, Ops({Set("a", Str("z"))}), 0, std::nullopt));
       }},
      {"apply player",
       [&](const Data& d, const Principal& p) {
         return ErrOf(d.Apply(p, &player, Ops({Inc("coins", Long(1))}), 0, std::nullopt));
       }},
      {"delete world",
       [&](const Data& d, const Principal& p) {
         // A field-limited grant is not enough here: deleting asks for write access to the whole
         // collection.
         return ErrOf(d.Delete(p, &world, 0, std::nullopt));
       }},
      {"apply many world",
       [&](const Data& d, const Principal& p) {
         google::protobuf::RepeatedPtrField<pb::ApplyRequest> reqs;
         pb::ApplyRequest* r = reqs.Add();
         *r->mutable_ref() = world;
         *r->mutable_operations() = Ops({Set("c", Str("z"))});
         // A refusal for lack of rights is kept in the request's own outcome while the call itself
         // succeeds, so both places are looked at. Reading only the call's error would count a
         // denied write as allowed.
         auto out = d.ApplyMany(p, reqs);
         if (!out) return out.error();
         return (*out)[0].err;
       }},
      {"import players",
       [&](const Data& d, const Principal& p) {
         pb::ImportRequest req;
         req.set_namespace_("game");
         req.set_collection("players");
         auto* rec = req.add_records();
         rec->set_player(Player(9));
         (*rec->mutable_fields())["coins"] = Long(3);
         // As with ApplyMany, a denied record leaves the call successful and carries the refusal
         // in its outcome.
         auto out = d.Import(p, req);
         if (!out) return out.error();
         return (*out)[0].err;
       }},
      {"feed world",
       [&](const Data& d, const Principal& p) {
         return d.CheckChanges(p, ChangeFilter{"game", "world"});
       }},
      {"publish",
       [&](const Data&, const Principal& p) { return CheckChannel(p, "game.players", true); }},
      {"subscribe",
       [&](const Data&, const Principal& p) { return CheckChannel(p, "game.world", false); }},
  };
  // ok is left empty on purpose: an empty optional stands for "no error" and compares equal to got
  // when the call was allowed.
  const std::optional<Kind> ok, denied = Kind::PermissionDenied;
  // Each list needs ten kinds, one for each operation in order, since the loop indexes it by the
  // operation's number. For ROLE_API the third is denied and the fourth ok: its grant on
  // game.world only reads field a, while the one on game.players also writes.
  const std::map<pb::Role, std::vector<std::optional<Kind>>> want = {
      {pb::ROLE_ADMIN, {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok}},
      {pb::ROLE_SERVER, {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok}},
      {pb::ROLE_READ_ONLY, {ok, ok, denied, denied, denied, denied, denied, ok, denied, ok}},
      {pb::ROLE_API, {ok, ok, denied, ok, denied, denied, ok, ok, ok, ok}},
      {pb::ROLE_PROXY,
       {denied, denied, denied, denied, denied, denied, denied, denied, denied, denied}},
  };
  for (const auto& [role, kinds] : want) {
    Principal p = role == pb::ROLE_API ? Api() : Of(role);
    for (size_t i = 0; i < std::size(ops); i++) {
      Error err = ops[i].op(data(), p);
      // Stays empty when the call succeeded, so an unexpected success fails the comparison just as
      // a wrong kind does.
      std::optional<Kind> got;
      if (err) got = KindOf(err);
      EXPECT_EQ(got, kinds[i]) << pb::Role_Name(role) << " " << ops[i].name << ": "
                               << err.Message();
    }
    // The record must stay for the next role's delete.
    Put(world, Ops({Set("a", Str("x")), Set("b", Str("y"))}));
  }
}

TEST_F(DataTest, ReadsAreCutToTheReadableFields) {
  Put(IDRef("w1"), Ops({Set("a", Str("x")), Set("b", Str("y"))}));
  const pb::RecordRef ref = IDRef("w1");
  auto got = data().Get(Api(), &ref);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->fields().size(), 1u);
  EXPECT_TRUE((*got)->fields().contains("a"));
  // Cutting fields leaves the rest of the record's data alone: the version is still that of the
  // single write.
  EXPECT_EQ((*got)->version(), 1u);

  // The read-only role carries no grants here, yet sees both fields; its right comes from the
  // role.
  auto full = data().Get(Of(pb::ROLE_READ_ONLY), &ref);
  ASSERT_OK(full);
  EXPECT_EQ((*full)->fields().size(), 2u);

  auto page = data().Scan(Api(), "game", "world", 10, "");
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].fields().size(), 1u);

  EXPECT_TRUE(IsClientError(ErrOf(data().Get(Api(), nullptr)), Kind::InvalidArgument, "INVALID_KEY",
                            "record reference is missing"));
}

TEST_F(DataTest, ApiWritesCarryNoEpoch) {
  const pb::RecordRef ref = IDRef("fenced");
  // A server write with epoch 7 fences the record against lower epochs.
  ASSERT_OK(data().Apply(Of(pb::ROLE_SERVER), &ref, Ops({Set("a", Str("x"))}), 7, std::nullopt));
  // The grant covers the whole collection, so the refusals below can only come from the epoch, not
  // from missing rights.
  Principal writer = Of(pb::ROLE_API, {G("game", "world", pb::ACCESS_READ_WRITE)});
  // Passes 7, the record's own epoch, but the refusal speaks of epoch 0: the facade dropped the
  // token's epoch before calling the engine.
  Error api = ErrOf(data().Apply(writer, &ref, Ops({Set("a", Str("y"))}), 7, std::nullopt));
  EXPECT_TRUE(IsClientError(api, Kind::FailedPrecondition, "STALE_EPOCH",
                            "write rejected: epoch 0 is older than the record's epoch 7 "
                            "(another server owns this data now)"));
  // The same epoch 7 from a server token is accepted, as an epoch equal to the record's is not
  // older.
  EXPECT_OK(data().Apply(Of(pb::ROLE_SERVER), &ref, Ops({Set("a", Str("y"))}), 7, std::nullopt));
  EXPECT_TRUE(dberr::Is(ErrOf(data().Delete(writer, &ref, 7, std::nullopt)), "STALE_EPOCH"));
}

TEST_F(DataTest, ApplyManyKeepsRefusalsInPlace) {
  google::protobuf::RepeatedPtrField<pb::ApplyRequest> reqs;
  for (int i = 0; i < 3; i++) {
    pb::ApplyRequest* r = reqs.Add();
    *r->mutable_ref() = PlayerRef(Player(i));
    *r->mutable_operations() = Ops({Set("coins", Long(i))});
  }
  // Request 1 loses its reference and must be refused in its own place, without moving the outcome
  // of request 2 forward.
  reqs[1].clear_ref();
  // The write still happens; only the resulting fields are left out of the answer.
  reqs[2].set_omit_fields(true);
  auto out = data().ApplyMany(Api(), reqs);
  ASSERT_OK(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_OK((*out)[0].err);
  ASSERT_TRUE((*out)[0].result);
  EXPECT_EQ((*out)[0].result->fields.size(), 1u);
  EXPECT_TRUE(IsClientError((*out)[1].err, Kind::InvalidArgument, "INVALID_KEY",
                            "record reference is missing"));
  ASSERT_TRUE((*out)[2].result);
  EXPECT_TRUE((*out)[2].result->fields.empty());
  // Two writes reached the engine.
  auto latest = eng_->LatestChange();
  ASSERT_OK(latest);
  EXPECT_EQ(*latest, 2u);
}

// An event about record w1 of game.world, built by hand so that visibility can be tested without a
// log.
pb::ChangeEvent Event(uint64_t seq, std::map<std::string, std::string> fields,
                      std::vector<std::string> removed = {}, bool deleted = false) {
  pb::ChangeEvent e;
  e.set_sequence(seq);
  *e.mutable_ref() = IDRef("w1");
  for (auto& [k, v] : fields) (*e.mutable_fields())[k] = Str(v);
  for (auto& r : removed) e.add_removed(r);
  e.set_deleted(deleted);
  return e;
}

TEST(VisibleChangeTest, FieldLimitedReader) {
  const Principal p = Api();
  // Both parts are empty, so the filter lets any collection through and only the principal's
  // rights decide.
  const ChangeFilter any;
  auto shown = VisibleChange(p, any, Event(1, {{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->fields().size(), 1u);
  EXPECT_TRUE(shown->fields().contains("a"));
  // Nothing readable is left once b is cut, so the event is hidden as a whole instead of being
  // shown empty.
  EXPECT_FALSE(VisibleChange(p, any, Event(2, {{"b", "2"}})));
  // A deletion carries no fields but is shown all the same, otherwise a follower would keep a
  // record that is gone.
  EXPECT_TRUE(VisibleChange(p, any, Event(3, {}, {}, true)));
  // Names of removed fields are cut like values: of a and b only a remains.
  auto removal = VisibleChange(p, any, Event(4, {}, {"a", "b"}));
  ASSERT_TRUE(removal);
  EXPECT_EQ(std::vector<std::string>(removal->removed().begin(), removal->removed().end()),
            std::vector<std::string>{"a"});
  // The notice of an import reaches every reader of the collection.
  pb::ChangeEvent missed;
  // The notice names a collection but no record and no fields, so it can't be judged by its
  // fields.
  missed.mutable_ref()->set_namespace_("game");
  missed.mutable_ref()->set_collection("world");
  missed.set_missed(true);
  EXPECT_TRUE(VisibleChange(p, any, missed));
  // Filters and collections without rights hide events.
  EXPECT_FALSE(VisibleChange(p, ChangeFilter{"game", "players"}, Event(5, {{"a", "1"}})));
  EXPECT_FALSE(VisibleChange(p, ChangeFilter{"other", ""}, Event(6, {{"a", "1"}})));
  EXPECT_FALSE(VisibleChange(Of(pb::ROLE_PROXY), any, Event(7, {{"a", "1"}})));
  EXPECT_TRUE(VisibleChange(Of(pb::ROLE_READ_ONLY), any, Event(8, {{"b", "1"}})));
}

TEST_F(DataTest, ChangesSkipInvisibleEventsWithinABound) {
  // 1500 changes of a field the API token cannot read, then one it can.
  for (int part = 0; part < 2; part++) {
    std::vector<engine::ApplyWrite> writes;
    // The second round sets the same values on the same 750 records, yet each write takes a
    // sequence number: the rounds fill 1 to 1500 and the next write gets 1501.
    for (int i = 0; i < 750; i++) {
      writes.push_back(
          engine::testing::Write(IDRef("w" + std::to_string(i)), Ops({Set("b", Long(i))})));
    }
    ASSERT_OK(eng_->ApplyMany(engine::Actor{}, std::move(writes)));
  }
  Put(IDRef("w1"), Ops({Set("a", Str("seen"))}));
  // With limit 10 the bound is max(10 * 10, 1000) = 1000 events, all of them changes of b. The
  // page is empty but its cursor has moved, so an empty page doesn't mean the end of the log.
  auto page = data().Changes(Api(), ChangeFilter{}, 0, 10);
  ASSERT_OK(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->cursor, 1000u);  // examined at most 1000 events
  // Resuming from 1000 leaves 501 events to examine, within the bound, so the visible one at the
  // end is reached.
  page = data().Changes(Api(), ChangeFilter{}, page->cursor, 10);
  ASSERT_OK(page);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].sequence(), 1501u);
  EXPECT_EQ(page->cursor, 1501u);
  // A server token sees every event, limit at a time.
  page = data().Changes(Of(pb::ROLE_SERVER), ChangeFilter{"game", "world"}, 0, 200);
  ASSERT_OK(page);
  EXPECT_EQ(page->events.size(), 200u);
  EXPECT_EQ(page->cursor, 200u);

  EXPECT_TRUE(IsClientError(data().CheckChanges(Api(), ChangeFilter{"", "world"}),
                            Kind::InvalidArgument, "INVALID_NAME",
                            "a collection filter needs its namespace"));
  // Accepted although the proxy role reads nothing: a filter without a collection names nothing to
  // refuse, and the events themselves are hidden by VisibleChange.
  EXPECT_OK(data().CheckChanges(Of(pb::ROLE_PROXY), ChangeFilter{"game", ""}));
}

// After a restore the durable number stands at the end of a gap that holds no change. Every
// follower, wherever it starts, must come to rest there: a wait that returns at once with
// nothing to read turns a feed's loop into a busy one until the next write.
TEST_F(DataTest, FollowersOfARestoredStoreWaitForTheNextWrite) {
  for (int i = 0; i < 3; i++) Put(IDRef("w" + std::to_string(i)), Ops({Set("a", Long(i))}));
  // The engine is let go before the log in its database is changed; Reopen then starts one that
  // reads the new state.
  eng_.reset();
  ASSERT_OK(engine::ChangeLogAfterRestore(db_.get()));
  Reopen();
  // The three writes took numbers 1 to 3, and the restore moves the durable number on by 2^40,
  // which leaves the gap.
  const uint64_t end = 3 + (uint64_t{1} << 40);
  const Principal server = Of(pb::ROLE_SERVER);
  // A context already ended: a wait that would block reports it, one that would return does not.
  const platform::sync::Context ended =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  ended.Cancel();
  struct Follower {
    const char* name;
    uint64_t from;
    size_t old_events;
    // Where the follower came to rest; the second loop goes on from here after the next write.
    uint64_t pos = 0;
  };
  Follower followers[] = {
      {"from the start", 0, 3}, {"at the last number", 3, 0}, {"inside the gap", 1000, 0}};
  for (Follower& f : followers) {
    SCOPED_TRACE(f.name);
    Result<engine::ChangesStartResult> start = eng_->ChangesStart(f.from, false);
    ASSERT_OK(start);
    f.pos = start->start;
    size_t events = 0;
    int wakeups = 0;
    // Ten rounds are a ceiling: a follower that never comes to rest fails the checks below instead
    // of hanging the test.
    for (int round = 0; round < 10; round++) {
      Result<ChangesPage> page = data().Changes(server, ChangeFilter{}, f.pos, 100);
      ASSERT_OK(page);
      events += page->events.size();
      f.pos = page->cursor;
      // An error means the wait would have blocked, which is the wanted end. A return without one
      // counts as a wakeup. From 0, the first page reads 3 events and puts the cursor at the end,
      // so the first wait already blocks.
      if (eng_->WaitForChanges(ended, f.pos)) break;
      wakeups++;
    }
    EXPECT_EQ(events, f.old_events);
    EXPECT_EQ(wakeups, 0);
    EXPECT_EQ(f.pos, end);
  }
  Put(IDRef("next"), Ops({Set("a", Long(9))}));
  for (const Follower& f : followers) {
    SCOPED_TRACE(f.name);
    // The context is still ended, but with a change to read the wait returns without looking like
    // a cancelled one.
    EXPECT_OK(eng_->WaitForChanges(ended, f.pos));
    Result<ChangesPage> page = data().Changes(server, ChangeFilter{}, f.pos, 100);
    ASSERT_OK(page);
    ASSERT_EQ(page->events.size(), 1u);
    EXPECT_EQ(page->events[0].sequence(), end + 1);
  }
}

TEST_F(DataTest, ListCollectionsShowsAccessibleFields) {
  pb::Schema s;
  for (const char* name : {"a", "b"}) {
    auto* f = s.add_fields();
    f->set_name(name);
    f->set_type(pb::FIELD_TYPE_STRING);
  }
  ASSERT_OK(cat_->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, &s));
  EXPECT_TRUE(data().ListCollections(Of(pb::ROLE_PROXY), "").empty());
  EXPECT_EQ(data().ListCollections(Of(pb::ROLE_READ_ONLY), "").size(), 2u);
  // The right to write b alone is enough for the collection to be listed, and the schema shows b
  // but not a.
  Principal writer = Of(pb::ROLE_API, {G("game", "world", pb::ACCESS_WRITE, {"b"})});
  auto list = data().ListCollections(writer, "game");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name(), "world");
  ASSERT_EQ(list[0].schema().fields_size(), 1);
  EXPECT_EQ(list[0].schema().fields(0).name(), "b");
}

TEST_F(DataTest, ImportPreparesInParallelAndFilters) {
  // Below 256 a single thread does the work; 256 / 128 gives 2; 5000 / 128 gives 39, held down to
  // 8 processors. A processor count of 0 still yields one worker.
  EXPECT_EQ(ImportWorkers(255, 8), 1u);
  EXPECT_EQ(ImportWorkers(256, 8), 2u);
  EXPECT_EQ(ImportWorkers(5000, 8), 8u);
  EXPECT_EQ(ImportWorkers(5000, 0), 1u);

  pb::ImportRequest req;
  req.set_namespace_("game");
  req.set_collection("players");
  for (int i = 0; i < 300; i++) {
    auto* rec = req.add_records();
    // Record 17 gets no key and is refused alone; its 299 neighbours must still be written and
    // keep their places.
    if (i != 17) rec->set_player(Player(i));
    (*rec->mutable_fields())["coins"] = Long(i);
    if (i % 2) (*rec->mutable_fields())["name"] = Str("p");
  }
  auto out = data().Import(Api(), req);
  ASSERT_OK(out);
  ASSERT_EQ(out->size(), 300u);
  for (int i = 0; i < 300; i++) {
    if (i == 17) {
      EXPECT_TRUE(dberr::Is((*out)[i].err, "INVALID_KEY"));
    } else {
      EXPECT_OK((*out)[i].err) << i;
    }
  }
  // Record 31 lies behind the refused one, so it is only number 30, counted from 0, among the
  // accepted writes. Finding its own values shows that keys and fields stayed together. Being odd,
  // it also has a name.
  const pb::RecordRef ref = PlayerRef(Player(31));
  auto got = eng_->Get(ref);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->fields().at("coins").long_value(), 31);
  EXPECT_EQ((*got)->fields().at("name").string_value(), "p");

  req.clear_records();
  // One record over the limit. The refusal is the error of the whole call, not an outcome for each
  // record.
  for (int i = 0; i < 5001; i++) req.add_records()->set_id("x");
  EXPECT_TRUE(IsClientError(ErrOf(data().Import(Api(), req)), Kind::InvalidArgument,
                            "LIMIT_EXCEEDED", "at most 5000 records per import"));
}

TEST(CheckChannelTest, Rights) {
  Principal ro = Of(pb::ROLE_READ_ONLY);
  ro.name = "viewer";
  // No engine or catalog is passed in, so the channel's name need not belong to an existing
  // collection.
  EXPECT_OK(CheckChannel(ro, "game.anything", false));
  EXPECT_TRUE(IsClientError(CheckChannel(ro, "game.anything", true), Kind::PermissionDenied,
                            "PERMISSION_DENIED",
                            "token \"viewer\" may not publish to game.anything"));
  EXPECT_TRUE(IsClientError(CheckChannel(Of(pb::ROLE_PROXY), "game.chat", false),
                            Kind::PermissionDenied, "PERMISSION_DENIED",
                            "token \"ROLE_PROXY\" may not subscribe to game.chat"));
  // Even an admin is refused: a name without a dot has no namespace part, whatever the caller's
  // rights.
  EXPECT_TRUE(CheckChannel(Of(pb::ROLE_ADMIN), "nodot", true));
}

}  // namespace
}  // namespace korvane::authz

namespace korvane::authz {
namespace {

// Three writes touch a and b, then b, then a, so a reader of a alone should find the first and the
// last.
TEST_F(DataTest, HistoryIsCutForFieldLimitedReaders) {
  const pb::RecordRef ref = IDRef("h1");
  Principal writer = Of(pb::ROLE_SERVER);
  ASSERT_OK(
      data().Apply(writer, &ref, Ops({Set("a", Str("1")), Set("b", Str("1"))}), 0, std::nullopt));
  // Moves the fixture's clock, so the writes lie 120000 ms apart.
  now_ms_ += 120000;
  ASSERT_OK(data().Apply(writer, &ref, Ops({Set("b", Str("2"))}), 0, std::nullopt));
  now_ms_ += 120000;
  ASSERT_OK(data().Apply(writer, &ref, Ops({Set("a", Str("3"))}), 0, std::nullopt));

  auto full = data().History(Of(pb::ROLE_SERVER), &ref, 0, 0, 50);
  ASSERT_OK(full);
  ASSERT_EQ(full->entries.size(), 3u);
  // A server token is shown who wrote the entry; the API token below gets an empty id.
  EXPECT_EQ(full->entries[0].actor_id(), writer.token_id);

  auto cut = data().History(Api(), &ref, 0, 0, 50);
  ASSERT_OK(cut);
  ASSERT_EQ(cut->entries.size(), 2u);  // the change of b alone is gone
  for (const pb::HistoryEntry& e : cut->entries) {
    EXPECT_TRUE(e.actor_id().empty());
    for (const pb::FieldChange& c : e.changes()) EXPECT_EQ(c.field(), "a");
  }
  // Entries run from newest to oldest, so the creation comes last. It also changed b, but only its
  // change of a is left.
  EXPECT_TRUE(cut->entries[1].created());

  // The time is that of the last write, when the record held both a and b; the reader gets a
  // alone.
  auto at = data().GetAt(Api(), &ref, now_ms_);
  ASSERT_OK(at);
  ASSERT_TRUE(at->record);
  EXPECT_EQ(at->record->fields().size(), 1u);
  EXPECT_TRUE(IsClientError(ErrOf(data().GetAt(Api(), nullptr, 0)), Kind::InvalidArgument,
                            "INVALID_KEY", "record reference is missing"));
}

}  // namespace
}  // namespace korvane::authz
