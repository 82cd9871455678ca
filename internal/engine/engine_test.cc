#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/engine/engine_test_util.h"
#include "internal/keys/keys.h"

namespace korvane::engine {
namespace {

using dberr::Kind;
using namespace testing;

class WriteTest : public EngineFixture {};

// Every client refusal of the write and read paths, with its kind, reason and message.
TEST_F(WriteTest, ClientErrors) {
  ASSERT_OK(eng_->Apply(IDRef("w"), Ops({Set("a", Int(1))}), 5, std::nullopt));
  ASSERT_OK(eng_->Apply(IDRef("w"), Ops({Set("a", Int(2))}), 5, std::nullopt));  // version 2
  pb::RecordRef no_key = IDRef("x");
  no_key.clear_id();
  pb::RecordRef bad_ns = IDRef("x");
  bad_ns.set_namespace_("Game");
  auto set1 = Ops({Set("a", Int(1))});
  struct Case {
    const char* name;
    std::function<platform::Error()> run;
    Kind kind;
    const char* reason;
    const char* msg;
  } cases[] = {
      {"no key", [&] { return ErrOf(eng_->Apply(no_key, set1, 0, {})); }, Kind::InvalidArgument,
       "INVALID_KEY", "record key is missing"},
      {"player key on global",
       [&] {
         pb::RecordRef r = IDRef("x");
         r.set_player(Player(1));
         return ErrOf(eng_->Apply(r, set1, 0, {}));
       },
       Kind::InvalidArgument, "INVALID_KEY",
       "game.world is a global collection; its records are not keyed by a player UUID"},
      {"id on player",
       [&] {
         pb::RecordRef r = PlayerRef(Player(1));
         r.set_id("x");
         return ErrOf(eng_->Apply(r, set1, 0, {}));
       },
       Kind::InvalidArgument, "INVALID_KEY",
       "game.players is a player collection; its records are not keyed by a string id"},
      {"short player key",
       [&] { return ErrOf(eng_->Apply(PlayerRef(std::string(15, 'p')), set1, 0, {})); },
       Kind::InvalidArgument, "INVALID_KEY", "player key must be a 16-byte UUID, got 15 bytes"},
      {"missing collection", [&] { return ErrOf(eng_->Apply(IDRef("x", "nope"), set1, 0, {})); },
       Kind::NotFound, "COLLECTION_NOT_FOUND", "collection game.nope does not exist"},
      {"bad namespace", [&] { return ErrOf(eng_->Get(bad_ns)); }, Kind::InvalidArgument,
       "INVALID_NAME",
       "invalid namespace name \"Game\": use 1-64 lowercase letters, digits or underscores, "
       "starting with a letter"},
      {"no operations", [&] { return ErrOf(eng_->Apply(IDRef("x"), Ops({}), 0, {})); },
       Kind::InvalidArgument, "INVALID_OPERATION", "at least one operation is required"},
      {"declared long, int delta",
       [&] { return ErrOf(eng_->Apply(PlayerRef(Player(1)), Ops({Inc("coins", Int(1))}), 0, {})); },
       Kind::InvalidArgument, "TYPE_MISMATCH",
       "field \"coins\" of game.players is declared as long, but the value is int"},
      {"stale epoch 4", [&] { return ErrOf(eng_->Apply(IDRef("w"), set1, 4, {})); },
       Kind::FailedPrecondition, "STALE_EPOCH",
       "write rejected: epoch 4 is older than the record's epoch 5 (another server owns this "
       "data now)"},
      {"stale epoch 0", [&] { return ErrOf(eng_->Apply(IDRef("w"), set1, 0, {})); },
       Kind::FailedPrecondition, "STALE_EPOCH",
       "write rejected: epoch 0 is older than the record's epoch 5 (another server owns this "
       "data now)"},
      {"expected 0 on existing", [&] { return ErrOf(eng_->Apply(IDRef("w"), set1, 5, 0)); },
       Kind::Aborted, "VERSION_MISMATCH", "record is at version 2, expected 0"},
      {"expected 3 on 2", [&] { return ErrOf(eng_->Apply(IDRef("w"), set1, 5, 3)); }, Kind::Aborted,
       "VERSION_MISMATCH", "record is at version 2, expected 3"},
      {"delete missing expecting 1", [&] { return ErrOf(eng_->Delete(IDRef("none"), 0, 1)); },
       Kind::Aborted, "VERSION_MISMATCH", "record is at version 0, expected 1"},
      {"page size", [&] { return ErrOf(eng_->Scan("game", "world", 1001, "")); },
       Kind::InvalidArgument, "LIMIT_EXCEEDED", "page size must be at most 1000"},
      {"token", [&] { return ErrOf(eng_->Scan("game", "world", 10, std::string(513, 'a'))); },
       Kind::InvalidArgument, "INVALID_KEY", "invalid page token"},
      {"scan missing collection", [&] { return ErrOf(eng_->Scan("game", "nope", 10, "")); },
       Kind::NotFound, "COLLECTION_NOT_FOUND", "collection game.nope does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsClientError(c.run(), c.kind, c.reason, c.msg)) << c.name;
  }
  // None of the refusals wrote anything.
  Result<std::optional<pb::Record>> w = eng_->Get(IDRef("w"));
  ASSERT_OK(w);
  EXPECT_EQ((*w)->version(), 2u);
  EXPECT_EQ(*eng_->LatestChange(), 2u);
}

TEST_F(WriteTest, VersionsFencesAndResults) {
  // A new record starts at version 1 with the write's epoch as its fence.
  Result<ApplyResult> r = eng_->Apply(IDRef("g"), Ops({Set("a", Int(1)), Set("b", Int(2))}), 5, 0);
  ASSERT_OK(r);
  EXPECT_EQ(r->version, 1u);
  // Epochs 5 and 7 pass; the fence becomes the larger.
  ASSERT_OK(eng_->Apply(IDRef("g"), Ops({Set("a", Int(3))}), 5, 1));
  r = eng_->Apply(IDRef("g"), Ops({Set("a", Int(4)), Unset("b")}), 7, std::nullopt);
  ASSERT_OK(r);
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(r->fields.size(), 1u);
  EXPECT_EQ(r->fields.at("a").int_value(), 4);
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Apply(IDRef("g"), Ops({Set("a", Int(1))}), 6, {})),
                            Kind::FailedPrecondition, "STALE_EPOCH",
                            "write rejected: epoch 6 is older than the record's epoch 7 (another "
                            "server owns this data now)"));
  // The unset field is gone from the store too.
  opts_.record_cache = 0;
  RestartEngine();
  Result<std::optional<pb::Record>> g = eng_->Get(IDRef("g"));
  ASSERT_OK(g);
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->fields().size(), 1u);
  EXPECT_EQ((*g)->version(), 3u);
  EXPECT_EQ((*g)->updated_at(), now_ms_.load());

  // A delete of a missing record writes nothing; of an existing one it reports existed.
  uint64_t before = *eng_->LatestChange();
  Result<bool> d = eng_->Delete(IDRef("none"), 0, std::nullopt);
  ASSERT_OK(d);
  EXPECT_FALSE(*d);
  EXPECT_EQ(*eng_->LatestChange(), before);
  d = eng_->Delete(IDRef("g"), 7, 3);
  ASSERT_OK(d);
  EXPECT_TRUE(*d);
  Result<std::optional<pb::Record>> gone = eng_->Get(IDRef("g"));
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  // Written again after a delete, the record starts over at version 1.
  r = eng_->Apply(IDRef("g"), Ops({Set("a", Int(1))}), 0, 0);
  ASSERT_OK(r);
  EXPECT_EQ(r->version, 1u);
}

// The record's full size is limited to 4 MiB, large fields counted in place, whether or not a
// size was remembered from the last write.
TEST_F(WriteTest, SizeLimit) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached);
    opts_.record_cache = cached ? 25000 : 0;
    RestartEngine();
    std::string id = cached ? "cached" : "uncached";
    ASSERT_OK(eng_->Apply(IDRef(id), Ops({Set("small", Int(1))}), 0, std::nullopt));
    Result<std::optional<pb::Record>> cur = eng_->Get(IDRef(id));
    ASSERT_OK(cur);
    // The size the next write would give with a bytes field of n bytes.
    Result<RecordPtr> stored = impl().Load(keys::Record(cat_->Lookup("game", "world")->NamespaceID,
                                                        cat_->Lookup("game", "world")->ID, id));
    ASSERT_OK(stored);
    auto size_with = [&](size_t n) {
      // The next write merges into the first's history entry: the same bookkeeping, one more
      // write.
      spb::StoredRecord next = **stored;
      next.clear_fields();
      next.set_history_writes(2);
      next.set_version((*cur)->version() + 1);
      next.set_updated_at_ms(now_ms_.load());
      *next.mutable_fields() = (*cur)->fields();
      (*next.mutable_fields())["big"].set_bytes_value(std::string(n, 'b'));
      return storage::RecordSize(next);
    };
    size_t n = kMaxRecordSize - 64;
    while (size_with(n) < kMaxRecordSize) n++;
    ASSERT_EQ(size_with(n), kMaxRecordSize);
    pb::Value too_big;
    too_big.set_bytes_value(std::string(n + 1, 'b'));
    EXPECT_TRUE(
        IsClientError(ErrOf(eng_->Apply(IDRef(id), Ops({Set("big", too_big)}), 0, std::nullopt)),
                      Kind::InvalidArgument, "RECORD_TOO_LARGE",
                      "record would be 4194305 bytes, the limit is 4194304"));
    pb::Value fits;
    fits.set_bytes_value(std::string(n, 'b'));
    EXPECT_OK(eng_->Apply(IDRef(id), Ops({Set("big", fits)}), 0, std::nullopt));
  }
}

// A failed commit loses its change number, drops the cache entry and calls no watcher; the
// record's previous state stays readable.
TEST_F(WriteTest, FailedCommit) {
  ASSERT_OK(eng_->Apply(IDRef("f"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  int calls = 0;
  auto cancel = eng_->WatchCollection("game", "world", [&](const Change&) { calls++; });
  ASSERT_OK(cancel);
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("disk on fire"); });
  Result<ApplyResult> r = eng_->Apply(IDRef("f"), Ops({Set("a", Int(2))}), 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "engine: write record: disk on fire");
  EXPECT_EQ(dberr::As(r.error()), nullptr);
  // Checked before the failed delete below, which evicts the key whatever the apply left.
  pb::RecordRef f = IDRef("f");
  std::string key = impl().Resolve(&f)->key;
  EXPECT_EQ(impl().cache->Get(key), nullptr);
  EXPECT_EQ((*eng_->Get(IDRef("f")))->fields().at("a").int_value(), 1);
  Result<bool> d = eng_->Delete(IDRef("f"), 0, std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "engine: delete record: disk on fire");
  db_->SetCommitFailureForTesting(nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(impl().cache->Get(key), nullptr);
  EXPECT_EQ((*eng_->Get(IDRef("f")))->fields().at("a").int_value(), 1);
  // Numbers 2 and 3 were lost; the durable number passed them and the next write gets 4.
  EXPECT_EQ(*eng_->LatestChange(), 3u);
  ASSERT_OK(eng_->Apply(IDRef("f"), Ops({Set("a", Int(3))}), 0, std::nullopt));
  Result<std::vector<pb::ChangeEvent>> evs = eng_->ChangesAfter(0, 10);
  ASSERT_OK(evs);
  ASSERT_EQ(evs->size(), 2u);
  EXPECT_EQ((*evs)[0].sequence(), 1u);
  EXPECT_EQ((*evs)[1].sequence(), 4u);
  EXPECT_EQ(calls, 1);
  (*cancel)();
}

class LargeFieldTest : public EngineFixture {
 protected:
  std::optional<std::string> FieldValue(std::string_view id, std::string_view field) {
    CollectionPtr c = cat_->Lookup("game", "world");
    Result<std::optional<std::string>> v = db_->Get(keys::Field(c->NamespaceID, c->ID, id, field));
    EXPECT_OK(v);
    return v ? *v : std::nullopt;
  }
  std::vector<std::string> External(std::string_view id) {
    CollectionPtr c = cat_->Lookup("game", "world");
    Result<std::optional<std::string>> v = db_->Get(keys::Record(c->NamespaceID, c->ID, id));
    EXPECT_OK(v);
    spb::StoredRecord rec;
    EXPECT_OK(storage::Decode(**v, rec));
    return {rec.external().begin(), rec.external().end()};
  }
};

TEST_F(LargeFieldTest, StoredUnderTheirOwnKeys) {
  opts_.record_cache = 0;
  RestartEngine();
  ASSERT_OK(eng_->Apply(IDRef("r"), Ops({Set("at", Bytes(512)), Set("over", Bytes(513))}), 0,
                        std::nullopt));
  EXPECT_EQ(External("r"), std::vector<std::string>{"over"});
  EXPECT_FALSE(FieldValue("r", "at"));
  ASSERT_TRUE(FieldValue("r", "over"));
  Result<std::optional<pb::Record>> rec = eng_->Get(IDRef("r"));
  ASSERT_OK(rec);
  EXPECT_EQ(storage::ValueSize((*rec)->fields().at("over")), 513u);

  // A small write leaves the large field's key alone: with the key gone behind the engine's
  // back it is not rewritten, and the record can no longer be read.
  CollectionPtr c = cat_->Lookup("game", "world");
  std::string fkey = keys::Field(c->NamespaceID, c->ID, "r", "over");
  storage::Batch b = db_->NewBatch();
  b.Delete(fkey);
  ASSERT_OK(b.Commit());
  ASSERT_FALSE(eng_->Apply(IDRef("r"), Ops({Set("at", Int(1))}), 0, std::nullopt));
  Result<std::optional<pb::Record>> broken = eng_->Get(IDRef("r"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "engine: record " + platform::text::Hex(keys::Record(c->NamespaceID, c->ID, "r")) +
                ": field over is missing");
}

TEST_F(LargeFieldTest, SmallWriteKeepsLargeKeyAndShrinkingRemovesIt) {
  ASSERT_OK(
      eng_->Apply(IDRef("r"), Ops({Set("a", Bytes(600)), Set("b", Bytes(700))}), 0, std::nullopt));
  std::optional<std::string> a = FieldValue("r", "a");
  ASSERT_OK(eng_->Apply(IDRef("r"), Ops({Set("n", Int(1))}), 0, std::nullopt));
  EXPECT_EQ(FieldValue("r", "a"), a);
  EXPECT_EQ(External("r"), (std::vector<std::string>{"a", "b"}));
  // Made small, a; unset, b: both keys go.
  ASSERT_OK(eng_->Apply(IDRef("r"), Ops({Set("a", Int(2)), Unset("b")}), 0, std::nullopt));
  EXPECT_FALSE(FieldValue("r", "a"));
  EXPECT_FALSE(FieldValue("r", "b"));
  EXPECT_TRUE(External("r").empty());
  // A delete removes every large field with the record.
  ASSERT_OK(eng_->Apply(IDRef("r"), Ops({Set("c", Bytes(800))}), 0, std::nullopt));
  ASSERT_TRUE(FieldValue("r", "c"));
  ASSERT_OK(eng_->Delete(IDRef("r"), 0, std::nullopt));
  EXPECT_FALSE(FieldValue("r", "c"));
}

// A reader never pairs the small fields of one write with a large field of another: every read
// equals a state some write produced.
TEST_F(LargeFieldTest, ReadsSeeOneState) {
  opts_.record_cache = 0;  // reads go to the store
  RestartEngine();
  auto state = [](int i) {
    pb::Value v;
    v.set_bytes_value(std::string(i % 2 == 1 ? 510 : 7, static_cast<char>('a' + i % 26)));
    return v;
  };
  ASSERT_OK(eng_->Apply(IDRef("flip"), Ops({Set("n", Int(0)), Set("v", state(0))}), 0, {}));
  constexpr int kWrites = 400;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  auto check = [&](const pb::Record& r) {
    int n = r.fields().at("n").int_value();
    if (!r.fields().contains("v") || r.fields().at("v").bytes_value() != state(n).bytes_value()) {
      bad++;
    }
    reads++;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        if (t == 0) {
          Result<std::optional<pb::Record>> r = eng_->Get(IDRef("flip"));
          if (!r) {
            bad++;
            continue;
          }
          check(**r);
        } else {
          Result<Engine::Page> p = eng_->Scan("game", "world", 10, "");
          if (!p) {
            bad++;
            continue;
          }
          for (const pb::Record& r : p->records) check(r);
        }
      }
    });
  }
  for (int i = 1; i <= kWrites; i++) {
    ASSERT_OK(eng_->Apply(IDRef("flip"), Ops({Set("n", Int(i)), Set("v", state(i))}), 0, {}));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

class ReadTest : public EngineFixture {};

TEST_F(ReadTest, ScanPages) {
  for (int i = 0; i < 101; i++) {
    char id[16];
    snprintf(id, sizeof id, "r%03d", i);
    ASSERT_OK(eng_->Apply(IDRef(id), Ops({Set("i", Int(i))}), 0, std::nullopt));
  }
  Result<Engine::Page> p = eng_->Scan("game", "world", 100, "");
  ASSERT_OK(p);
  ASSERT_EQ(p->records.size(), 100u);
  EXPECT_EQ(p->next, "r099");
  EXPECT_EQ(p->records[0].ref().id(), "r000");
  Result<Engine::Page> p2 = eng_->Scan("game", "world", 100, p->next);
  ASSERT_OK(p2);
  ASSERT_EQ(p2->records.size(), 1u);
  EXPECT_EQ(p2->records[0].ref().id(), "r100");
  EXPECT_TRUE(p2->next.empty());
  // Page size 0 means 100; 1000 takes everything; a 512-byte token is accepted.
  EXPECT_EQ(eng_->Scan("game", "world", 0, "")->records.size(), 100u);
  EXPECT_EQ(eng_->Scan("game", "world", 1000, "")->records.size(), 101u);
  EXPECT_OK(eng_->Scan("game", "world", 10, std::string(512, 'a')));
  // A token naming a deleted record continues after its place.
  ASSERT_OK(eng_->Delete(IDRef("r050"), 0, std::nullopt));
  Result<Engine::Page> p3 = eng_->Scan("game", "world", 1, "r050");
  ASSERT_OK(p3);
  EXPECT_EQ(p3->records[0].ref().id(), "r051");

  // Player records come back with their 16-byte keys.
  ASSERT_OK(eng_->Apply(PlayerRef(Player(9)), Ops({Set("coins", Long(1))}), 0, std::nullopt));
  Result<Engine::Page> pp = eng_->Scan("game", "players", 10, "");
  ASSERT_OK(pp);
  ASSERT_EQ(pp->records.size(), 1u);
  EXPECT_EQ(pp->records[0].ref().player(), Player(9));
}

// A page of large records ends once its encoding reaches kMaxPageBytes, whatever the page
// size; the token walks the rest, every record once and in order, and the page that reaches
// the collection's end says so.
TEST_F(ReadTest, LargeRecordsEndPagesEarly) {
  constexpr int kRecords = 13;
  pb::Value blob;
  blob.set_bytes_value(std::string(700 << 10, 'x'));
  std::vector<std::string> want;
  for (int i = 0; i < kRecords; i++) {
    char id[16];
    snprintf(id, sizeof id, "r%02d", i);
    want.push_back(id);
    // A small record among the large ones: the bound follows sizes, not counts.
    ASSERT_OK(eng_->Apply(IDRef(id), Ops({Set("b", i == 3 ? Str("small") : blob)}), 0, {}));
  }
  std::vector<std::string> seen;
  std::vector<size_t> sizes;
  std::string token;
  do {
    Result<Engine::Page> p = eng_->Scan("game", "world", 1000, token);
    ASSERT_OK(p);
    ASSERT_FALSE(p->records.empty());
    pb::ScanResponse resp;
    for (const pb::Record& r : p->records) {
      seen.push_back(r.ref().id());
      *resp.add_records() = r;
    }
    pb::ScanResponse without_last = resp;
    without_last.mutable_records()->RemoveLast();
    EXPECT_LT(without_last.ByteSizeLong(), kMaxPageBytes) << seen.size();
    if (!p->next.empty()) {
      EXPECT_GE(resp.ByteSizeLong(), kMaxPageBytes) << seen.size();
      EXPECT_EQ(p->next, seen.back());
    }
    sizes.push_back(p->records.size());
    token = p->next;
  } while (!token.empty() && sizes.size() <= kRecords);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(sizes, (std::vector<size_t>{7, 6}));
  // A page size below the bound still ends the page first.
  Result<Engine::Page> two = eng_->Scan("game", "world", 2, "r01");
  ASSERT_OK(two);
  ASSERT_EQ(two->records.size(), 2u);
  EXPECT_EQ(two->next, "r03");
}

TEST_F(WriteTest, SlowWriteLogAndLatencyText) {
  EXPECT_EQ(eng_->LatencyText(),
            "apply: 0, p50 < 0s, p90 < 0s, p99 < 0s, p99.9 < 0s\n"
            "apply commit: 0, p50 < 0s, p90 < 0s, p99 < 0s, p99.9 < 0s\n");
  auto sink = std::make_shared<platform::logging::Recorder>();
  opts_.slow_write = std::chrono::nanoseconds(1);
  opts_.slow_write_log = sink;
  RestartEngine();
  for (int i = 0; i < 15; i++) {
    ASSERT_OK(eng_->Apply(IDRef("s"), Ops({Set("a", Int(i))}), 0, std::nullopt));
  }
  EXPECT_EQ(sink->With("slow write").size(), 10u);
  now_ms_ += 1000;  // the next second starts again
  ASSERT_OK(eng_->Apply(IDRef("s"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  std::vector<platform::logging::Recorder::Entry> recs = sink->With("slow write");
  ASSERT_EQ(recs.size(), 11u);
  std::vector<std::string> keys;
  for (const auto& a : recs[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"what", "total", "lease_wait", "record_lock_wait",
                                            "prepare", "commit"}));
  EXPECT_EQ(recs[0].Get("what"), "apply");
  // A refused write reports prepare and commit as 0.
  ASSERT_FALSE(eng_->Apply(IDRef("s"), Ops({Set("a", Int(1))}), 0, 0));
  recs = sink->With("slow write");
  EXPECT_EQ(recs.back().Get("prepare"), "0s");
  EXPECT_EQ(recs.back().Get("commit"), "0s");
  EXPECT_NE(eng_->LatencyText().find("apply: 17,"), std::string::npos) << eng_->LatencyText();
  // Off without a threshold.
  opts_.slow_write = std::chrono::nanoseconds(0);
  RestartEngine();
  now_ms_ += 1000;
  ASSERT_OK(eng_->Apply(IDRef("s"), Ops({Set("a", Int(1))}), 0, std::nullopt));
  EXPECT_EQ(sink->With("slow write").size(), recs.size());
}

TEST_F(WriteTest, ImportBlock) {
  CollectionPtr world = cat_->Lookup("game", "world");
  auto imp = std::make_shared<ImportSession>();
  imp->id = "imp";
  imp->col = world;
  imp->last_ms = now_ms_.load();
  impl().imports.InstallForTest(imp);
  now_ms_ += 599 * 1000;
  EXPECT_TRUE(IsClientError(ErrOf(eng_->Apply(IDRef("i"), Ops({Set("a", Int(1))}), 0, {})),
                            Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                            "game.world is being imported; it can be written once the import "
                            "ends"));
  // The import's own writes pass.
  std::vector<ApplyWrite> own{Write(IDRef("i"), Ops({Set("a", Int(1))}))};
  Result<std::vector<ApplyOutcome>> outs = impl().ApplyManyAs(Actor{}, own, true, imp.get());
  ASSERT_OK(outs);
  EXPECT_OK((*outs)[0].err);
  // Idle for more than 600 s, it ends at the next write, which succeeds.
  now_ms_ += 2 * 1000;
  EXPECT_OK(eng_->Apply(IDRef("i"), Ops({Set("a", Int(2))}), 0, std::nullopt));
  EXPECT_TRUE(imp->ended);
  EXPECT_TRUE(impl().imports.EmptyForTest());
}

}  // namespace
}  // namespace korvane::engine
