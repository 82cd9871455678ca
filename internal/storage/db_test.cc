/*
 * Drives the storage handle through its life: opening with the format marker, reads, batches, bulk
 * imports, checkpoints and closing, mostly on an in-memory file system that outlives the handle.
 * Many tests therefore close a store, change its files or take a crash copy, and open it again to
 * see what lasted. Faults come from rules injected into that file system, and a few checks go to
 * the engine directly where the handle would refuse the store. Tests with threads share counters
 * under a mutex of their own, and a handle is closed only after its snapshots are gone.
 */
#include "internal/storage/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/errors.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

namespace errors = platform::errors;
using varnel::vfs::vfstest::MemFS;

// The helpers read fs_ at the moment they are called, so a test starts afresh, or continues on a
// crash copy, by assigning fs_ before the next open. A handle already open keeps the file system
// it was given.
class DBTest : public ::testing::Test {
 protected:
  // Records a failure and returns nullptr when the open fails, since ASSERT cannot be used in a
  // function that returns a value. A file system already set in the options is kept.
  std::unique_ptr<DB> MustOpen(Options o = {}) {
    if (!o.fs) o.fs = fs_;
    Result<std::unique_ptr<DB>> db = DB::Open("db", o);
    EXPECT_OK(db);
    return db ? std::move(*db) : nullptr;
  }
  Options Opts(bool read_only = false) {
    Options o;
    o.fs = fs_;
    o.read_only = read_only;
    return o;
  }
  Result<std::unique_ptr<DB>> OpenReadOnly() { return DB::Open("db", Opts(true)); }
  // A failed ASSERT here leaves only this function, so the calling test goes on after it.
  static void Put(DB& db, std::string_view k, std::string_view v) {
    Batch b = db.NewBatch();
    b.Set(k, v);
    ASSERT_OK(b.Commit());
  }
  // Rewrites (or, with nullopt, deletes) the format marker of the closed store, through the
  // engine itself: the handle refuses stores with a bad marker.
  void PlantMarker(std::optional<std::string> v) {
    // An empty file system first gets a regular store from the handle, marker included, so that
    // the edit below changes a complete store and not a bare engine directory.
    if (!fs_->Stat("db")) {
      std::unique_ptr<DB> db = MustOpen();
      ASSERT_OK(db->Close());
    }
    varnel::Options o;
    o.fs = fs_;
    o.logger = &quiet_;
    Result<varnel::DB*> raw = varnel::Open("db", &o);
    ASSERT_OK(raw);
    if (v) {
      ASSERT_OK((*raw)->Set(keys::Meta("format"), *v, nullptr));
    } else {
      ASSERT_OK((*raw)->Delete(keys::Meta("format"), nullptr));
    }
    // The engine has to be closed again before the caller opens the same directory through the
    // handle.
    ASSERT_OK((*raw)->Close());
  }
  std::optional<std::string> Marker() {
    varnel::Options o;
    o.fs = fs_;
    o.logger = &quiet_;
    o.read_only = true;
    Result<varnel::DB*> raw = varnel::Open("db", &o);
    EXPECT_OK(raw);
    if (!raw) return std::nullopt;
    std::optional<std::string> out;
    std::unique_ptr<varnel::Iterator> closer;
    Result<std::string_view> v = (*raw)->Get(keys::Meta("format"), &closer);
    if (v) {
      // The value arrives as a view tied to closer, so it is copied before closer is closed and
      // before the engine goes away.
      out = std::string(*v);
      EXPECT_OK(closer->Close());
    }
    // Reached after a failed read too, so a missing marker yields nullopt and still leaves the
    // engine closed.
    EXPECT_OK((*raw)->Close());
    return out;
  }

  varnel::base::NoopLoggerAndTracer quiet_;
  std::shared_ptr<MemFS> fs_ = MemFS::New();
};

TEST_F(DBTest, FreshStoreHoldsTheMarkerAndReopensReadOnly) {
  std::unique_ptr<DB> db = MustOpen();
  ASSERT_OK(db->Close());
  EXPECT_EQ(Marker(), std::string("\x03"));
}

// The supported format is 3. A writable open raises 2 to 3 and writes the marker when it is
// absent; a read-only open accepts 2 and leaves it alone but refuses a store without one. Format 4
// is refused either way and stays 4. A marker longer than one byte is corrupt and is reported in
// hex, so \x03\x03 becomes 0303.
TEST_F(DBTest, FormatMarkerCases) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool read_only;
    const char* want_err;              // nullptr: the open succeeds
    std::optional<std::string> after;  // the marker after the open
  };
  const Case cases[] = {
      {"absent read-only", std::nullopt, true, "storage: not a Korvane database (no format marker)",
       std::nullopt},
      {"absent writable", std::nullopt, false, nullptr, "\x03"},
      {"older writable is raised", "\x02", false, nullptr, "\x03"},
      {"older read-only stays", "\x02", true, nullptr, "\x02"},
      {"newer", "\x04", false,
       "storage: data directory was written by a newer version of Korvane (format 4, this binary "
       "supports up to 3)",
       "\x04"},
      {"newer read-only", "\x04", true,
       "storage: data directory was written by a newer version of Korvane (format 4, this binary "
       "supports up to 3)",
       "\x04"},
      {"two bytes", "\x03\x03", false, "storage: corrupt format marker 0303", "\x03\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = MemFS::New();
    // With nullopt this deletes the marker that the fresh store was just given, which is how the
    // "absent" cases arise.
    PlantMarker(c.marker);
    Result<std::unique_ptr<DB>> db = DB::Open("db", Opts(c.read_only));
    if (c.want_err == nullptr) {
      ASSERT_OK(db);
      ASSERT_OK((*db)->Close());
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().Message(), c.want_err);
      if (c.marker == "\x04") {
        // The message has the two format numbers added, so this makes sure that the wrapped error
        // can still be recognised by identity.
        EXPECT_TRUE(errors::Is(db.error(), ErrNewerVersion()));
      }
    }
    // An absent "after" means no check, not that the marker must be missing.
    if (c.after) {
      EXPECT_EQ(Marker(), c.after);
    }
  }
}

TEST_F(DBTest, FailedOpenLeavesNothingOpen) {
  // The marker lies inside the store, so the refusal of format 9 comes when the engine is already
  // open, and Open has to close it again on its error path.
  PlantMarker("\x09");
  ASSERT_FALSE(DB::Open("db", Opts()));
  // The lock was given back: the store opens again.
  PlantMarker("\x03");
  std::unique_ptr<DB> db = MustOpen();
  ASSERT_OK(db->Close());
}

// A read has three outcomes: an error in the Result, an empty optional for a missing key, and a
// value that may itself be empty. Code that tests only for an empty string would mix up the last
// two.
TEST_F(DBTest, GetDistinguishesEmptyFromMissing) {
  std::unique_ptr<DB> db = MustOpen();
  Put(*db, "empty", "");
  Put(*db, "k", "v");
  Result<std::optional<std::string>> v = db->Get("empty");
  ASSERT_OK(v);
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ(**v, "");
  v = db->Get("missing");
  ASSERT_OK(v);
  EXPECT_FALSE(v->has_value());
  v = db->Get("k");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "v");
  ASSERT_OK(db->Close());
}

// A snapshot's reads agree with each other whatever commits after it was taken.
TEST_F(DBTest, SnapshotReadsOneState) {
  std::unique_ptr<DB> db = MustOpen();
  Put(*db, "a", "1");
  Put(*db, "b", "1");
  {
    // The block ends the snapshot before the calls on the handle that follow. It holds the
    // handle's lock shared, so a Close on this same thread would wait for it forever.
    std::unique_ptr<Snapshot> snap = db->NewSnapshot();
    // Written from another thread: this one holds the snapshot and makes no DB call.
    std::thread w([&] {
      Put(*db, "a", "2");
      Put(*db, "c", "2");
    });
    w.join();
    Result<std::optional<std::string>> a = snap->Get("a");
    ASSERT_OK(a);
    EXPECT_EQ(*a, "1");
    Result<std::vector<KV>> kvs = snap->Scan("a", "z", 0);
    ASSERT_OK(kvs);
    // Both kinds of later change must stay hidden: the overwritten "a" still reads "1", and the
    // new key "c" does not appear although it lies in the range.
    EXPECT_EQ(*kvs, (std::vector<KV>{{"a", "1"}, {"b", "1"}}));
  }
  EXPECT_EQ(*db->Get("a"), "2");
  ASSERT_OK(db->Close());
  // NewSnapshot still returns an object after Close; the closed state shows only in its reads.
  // Declared after db, it is also destroyed before it, as its pointer to the handle requires.
  std::unique_ptr<Snapshot> closed = db->NewSnapshot();
  EXPECT_TRUE(platform::errors::Is(closed->Get("a").error(), ErrClosed()));
}

TEST_F(DBTest, ScansInBothDirections) {
  std::unique_ptr<DB> db = MustOpen();
  Batch b = db->NewBatch();
  for (std::string k : {"a1", "a2", "a3", "b1"}) b.Set(k, "v" + k);
  ASSERT_OK(b.Commit());
  auto keys_of = [](const Result<std::vector<KV>>& r) {
    std::vector<std::string> out;
    for (const KV& kv : *r) out.push_back(kv.key);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> start, end;
    int limit;
    V forward, reverse;
  };
  // The limit counts from the end where the scan begins: two of [a, b) are a1, a2 forwards but a3,
  // a2 backwards. Both 0 and -1 mean no limit, and the end key itself is left out, so [.., a2)
  // gives a1 alone.
  const Case cases[] = {
      {"a", "b", 0, {"a1", "a2", "a3"}, {"a3", "a2", "a1"}},
      {"a", "b", 2, {"a1", "a2"}, {"a3", "a2"}},
      {"a2", std::nullopt, -1, {"a2", "a3", "b1"}, {"b1", "a3", "a2"}},
      {std::nullopt, "a2", 0, {"a1"}, {"a1"}},
      {"c", std::nullopt, 0, {}, {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<KV>> f = db->Scan(c.start, c.end, c.limit);
    ASSERT_OK(f);
    // The format marker (05 "format") sorts before these keys; an absent start reaches it.
    V fk = keys_of(f);
    // The marker is removed after the scan, so it would use up one place of a positive limit. The
    // case with an absent start has limit 0 for that reason to hold; a new one with a limit must
    // allow for the extra key.
    std::erase(fk, keys::Meta("format"));
    EXPECT_EQ(fk, c.forward) << c.start.value_or("-") << " " << c.end.value_or("-");
    Result<std::vector<KV>> r = db->ScanReverse(c.start, c.end, c.limit);
    ASSERT_OK(r);
    V rk = keys_of(r);
    std::erase(rk, keys::Meta("format"));
    EXPECT_EQ(rk, c.reverse) << c.start.value_or("-") << " " << c.end.value_or("-");
  }
  Result<std::vector<KV>> f = db->Scan("a1", "a2", 0);
  ASSERT_OK(f);
  EXPECT_EQ(*f, (std::vector<KV>{{"a1", "va1"}}));

  // Keys only, up to the limit; the callback's error ends the walk.
  V seen;
  // Four keys lie in [a, c), so the limit of 3 is what ends this walk, and the count returned is
  // the number of calls made.
  Result<int> n = db->ScanKeys("a", "c", 3, [&](std::string_view k) {
    seen.emplace_back(k);
    return Error();
  });
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(seen, (V{"a1", "a2", "a3"}));
  n = db->ScanKeys("a", "c", 0,
                   [](std::string_view k) { return k == "a2" ? errors::New("stop") : Error(); });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "stop");

  // Pairs in place, over the same bounds as Scan; the callback's error ends the walk.
  std::vector<KV> each;
  ASSERT_OK(db->ScanEach("a2", std::nullopt, [&](std::string_view k, std::string_view v) {
    each.push_back(KV{std::string(k), std::string(v)});
    return Error();
  }));
  EXPECT_EQ(each, (std::vector<KV>{{"a2", "va2"}, {"a3", "va3"}, {"b1", "vb1"}}));
  each.clear();
  // The callback stores the pair before it returns its error, so a2 is in the result and a3, which
  // comes after the stop, is not.
  Error stopped = db->ScanEach(std::nullopt, "b", [&](std::string_view k, std::string_view v) {
    each.push_back(KV{std::string(k), std::string(v)});
    return k == "a2" ? errors::New("stop") : Error();
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.Message(), "stop");
  std::erase_if(each, [](const KV& kv) { return kv.key == keys::Meta("format"); });
  EXPECT_EQ(each, (std::vector<KV>{{"a1", "va1"}, {"a2", "va2"}}));

  // The answer is the greatest key below the upper bound, a3, although the store goes on to b1.
  Result<std::optional<std::string>> last = db->Last("a", "b");
  ASSERT_OK(last);
  EXPECT_EQ(*last, "a3");
  last = db->Last("x", "y");
  ASSERT_OK(last);
  EXPECT_FALSE(last->has_value());
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, SetsWalksSetsAndStopsAtAnythingElse) {
  std::unique_ptr<DB> db = MustOpen();
  Batch b = db->NewBatch();
  b.Set("a", "1");
  b.Set("b", "");
  b.Delete("c");
  b.Set("d", "4");
  std::vector<KV> seen;
  auto collect = [&](std::string_view k, std::string_view v) {
    seen.push_back({std::string(k), std::string(v)});
    return Error();
  };
  Error err = b.Sets(collect);
  EXPECT_TRUE(errors::Is(err, ErrNotOnlySets())) << err.Message();
  // The walk hands out records as it goes, so the two sets before the delete have been seen by the
  // time the error appears, and "d" after it is never reached. A caller that must act on all or
  // nothing has to hold back until Sets returns.
  EXPECT_EQ(seen, (std::vector<KV>{{"a", "1"}, {"b", ""}}));

  Batch only = db->NewBatch();
  only.Set("x", "1");
  only.Set("y", "2");
  Error stop = errors::New("stop");
  int calls = 0;
  // The callback's error must come back equal to the one it returned, after a single call although
  // two sets are waiting.
  EXPECT_EQ(only.Sets([&](std::string_view, std::string_view) {
    calls++;
    return stop;
  }),
            stop);
  EXPECT_EQ(calls, 1);
  b.Discard();
  only.Discard();
  ASSERT_OK(db->Close());
}

// Records move whatever their kind, the range deletion included, and they take effect only when
// the receiving batch commits.
TEST_F(DBTest, AppendMovesTheRecordsAndReleasesTheOther) {
  std::unique_ptr<DB> db = MustOpen();
  Batch a = db->NewBatch();
  Batch b = db->NewBatch();
  a.Set("a", "1");
  b.Set("b", "2");
  b.DeleteRange("c", "d");
  ASSERT_OK(a.Append(b));
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(errors::Is(b.Commit(), ErrClosed()));  // released: nothing left to commit
  ASSERT_OK(a.Commit());
  Result<std::optional<std::string>> v = db->Get("b");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "2");

  // With one side closed, the other is still released.
  Batch live = db->NewBatch();
  // A default-made batch has neither handle nor engine batch, which is the same state as a batch
  // made after Close.
  Batch dead;
  live.Set("x", "1");
  EXPECT_TRUE(errors::Is(dead.Append(live), ErrClosed()));
  EXPECT_TRUE(live.Empty());
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, EveryOperationAfterCloseFailsClosed) {
  std::unique_ptr<DB> db = MustOpen();
  // Two kinds of batch meet the closed handle: this one holds an engine batch from before Close,
  // and its commit must still release it; the one made afterwards never has an engine batch, so
  // its Set does nothing and it stays empty.
  Batch before = db->NewBatch();
  before.Set("k", "v");
  ASSERT_OK(db->Close());
  ASSERT_OK(db->Close());  // a second Close is harmless

  EXPECT_EQ(before.Commit(), ErrClosed());
  EXPECT_TRUE(before.Empty());  // released

  Batch after = db->NewBatch();
  after.Set("k", "v");
  EXPECT_TRUE(after.Empty());
  EXPECT_EQ(after.CommitNoSync(), ErrClosed());
  EXPECT_EQ(after.Sets([](std::string_view, std::string_view) { return Error(); }), ErrClosed());

  // Only the engine is closed; the DB object is still alive. Calling into it is defined until the
  // unique_ptr lets it go.
  EXPECT_EQ(db->Get("k").error(), ErrClosed());
  EXPECT_EQ(db->Scan(std::nullopt, std::nullopt, 0).error(), ErrClosed());
  EXPECT_EQ(db->ScanReverse(std::nullopt, std::nullopt, 0).error(), ErrClosed());
  EXPECT_EQ(db->Last(std::nullopt, std::nullopt).error(), ErrClosed());
  EXPECT_EQ(db->Checkpoint("cp"), ErrClosed());
  EXPECT_EQ(db->NewTableWriter("t.sst").error(), ErrClosed());
  EXPECT_EQ(db->Ingest({"t.sst"}), ErrClosed());
}

// Close races with four writers. Each commit must either succeed or fail with ErrClosed(), and the
// reopened store shows whether the answers were true.
TEST_F(DBTest, CloseWaitsForRunningOperations) {
  std::unique_ptr<DB> db = MustOpen();
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        Batch b = db->NewBatch();
        b.Set("k" + std::to_string(t) + "-" + std::to_string(i), "v");
        Error err = b.Commit();
        if (!err) {
          ok++;
        } else if (err != ErrClosed()) {
          ADD_FAILURE() << err.Message();
        }
        // The key "k" is never written, so a successful read finds nothing; the point is that a
        // read that overlaps Close gives no other error than ErrClosed().
        Result<std::optional<std::string>> v = db->Get("k");
        if (!v && v.error() != ErrClosed()) ADD_FAILURE() << v.error().Message();
      }
    });
  }
  ASSERT_OK(db->Close());
  // The threads use db by reference, so they must end before it is assigned a new handle below.
  for (auto& w : writers) w.join();
  // Whatever was acknowledged is there after a reopen.
  db = MustOpen();
  Result<std::vector<KV>> all = db->Scan("k", "l", 0);
  ASSERT_OK(all);
  // Each writer uses its own key for each turn, so the number of keys must equal the successes
  // exactly. Fewer means that an acknowledged write was lost, more that a commit reported as
  // failed was kept. The range [k, l) leaves out the format marker.
  EXPECT_EQ(int(all->size()), ok.load());
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, WritableOpensRemoveTheImportDirectory) {
  std::unique_ptr<DB> db = MustOpen();
  EXPECT_EQ(db->ImportDir(), "db/import");
  ASSERT_OK(db->Close());
  // A directory within the import directory is planted, so the writable open has to remove the
  // whole tree and not just an empty directory.
  ASSERT_OK(fs_->MkdirAll("db/import/run", 0700));
  Result<std::unique_ptr<DB>> ro = OpenReadOnly();
  ASSERT_OK(ro);
  ASSERT_OK((*ro)->Close());
  EXPECT_OK(fs_->Stat("db/import/run"));  // a read-only open writes nothing
  db = MustOpen();
  EXPECT_TRUE(errors::IsNotExist(fs_->Stat("db/import").error()));
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, CheckpointOpensAsAStoreWithTheSameValues) {
  std::unique_ptr<DB> db = MustOpen();
  Put(*db, "a", "1");
  Batch b = db->NewBatch();
  b.Set("b", std::string(3, '\0'));
  ASSERT_OK(b.CommitNoSync());  // acknowledged, unsynced: still in the copy
  ASSERT_OK(db->Checkpoint("cp"));
  // A second checkpoint into the same directory must fail, as the target has to be new.
  Error again = db->Checkpoint("cp");
  EXPECT_TRUE(again && again.Message().starts_with("storage: checkpoint: ")) << again.Message();
  // Nothing is written between the checkpoint and this scan, so the two must agree pair by pair.
  // With no bounds the comparison takes in the format marker as well.
  Result<std::vector<KV>> want = db->Scan(std::nullopt, std::nullopt, 0);
  ASSERT_OK(want);
  ASSERT_OK(db->Close());

  Result<std::unique_ptr<DB>> cp = DB::Open("cp", Opts(true));
  ASSERT_OK(cp);
  Result<std::vector<KV>> got = (*cp)->Scan(std::nullopt, std::nullopt, 0);
  ASSERT_OK(got);
  EXPECT_EQ(*got, *want);
  ASSERT_OK((*cp)->Close());
}

TEST_F(DBTest, TableWriterFilesIngestInOneStep) {
  std::unique_ptr<DB> db = MustOpen();
  // The handle names the import directory but a writable open removes it, so the caller makes it
  // before writing tables there.
  ASSERT_OK(fs_->MkdirAll(db->ImportDir(), 0700));
  std::vector<std::string> paths;
  for (int t = 0; t < 2; t++) {
    Result<TableWriter> w = db->NewTableWriter(db->ImportDir() + "/" + std::to_string(t) + ".sst");
    ASSERT_OK(w);
    for (int i = 0; i < 100; i++) {
      char k[32];
      // The zero-padded number makes byte order follow the count, as the writer needs strictly
      // ascending keys: unpadded, "10" would sort before "9".
      snprintf(k, sizeof(k), "t%d-%03d", t, i);
      ASSERT_OK(w->Set(k, std::string(i, 'x')));
    }
    EXPECT_EQ(w->Len(), 100);
    ASSERT_OK(w->Close());
    paths.push_back(w->Path());
  }
  ASSERT_OK(db->Ingest(paths));
  Result<std::vector<KV>> all = db->Scan("t", "u", 0);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 200u);
  // Each file holds 100 entries and t0 sorts before t1, so position 150 is entry 50 of the second
  // file, with a value of 50 characters.
  EXPECT_EQ((*all)[150].key, "t1-050");
  EXPECT_EQ((*all)[150].value, std::string(50, 'x'));
  Error err = db->Ingest({"db/import/missing.sst"});
  EXPECT_TRUE(err && err.Message().starts_with("storage: ingest: ")) << err.Message();
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, AFailedTableReadInAScanLeavesNoIteratorOpen) {
  {
    std::unique_ptr<DB> db = MustOpen();
    // Values that do not compress: the table spans many reads of the walk.
    Batch b = db->NewBatch();
    // A xorshift generator with a fixed, non-zero start: the same bytes in each run, where a start
    // of zero would give zeros for ever.
    uint64_t x = 88172645463325252u;
    for (int i = 0; i < 1000; i++) {
      char k[16];
      snprintf(k, sizeof(k), "k%04d", i);
      std::string v(1000, '\0');
      for (char& c : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x);
      }
      b.Set(k, v);
    }
    ASSERT_OK(b.Commit());
    // Moves the data out of the memtable into table files, since the fault below is set on reads
    // of *.sst only.
    ASSERT_OK(db->CompactAll());
    ASSERT_OK(db->Close());
  }
  using varnel::vfs::vfstest::Op;
  using varnel::vfs::vfstest::Rule;
  // The first read of a table fails while the iterator opens it; later ones in the middle of
  // the walk, after pairs were collected.
  for (int nth : {1, 2, 3}) {
    // The kinds are 0 for Scan, 1 for ScanReverse and 2 for Last.
    for (int kind = 0; kind < 3; kind++) {
      SCOPED_TRACE(std::to_string(nth) + " " + std::to_string(kind));
      // The store is opened before the rule is injected, so the open itself meets no fault. A new
      // handle for each round also starts with its own block cache.
      std::unique_ptr<DB> db = MustOpen();
      // Persistent: the engine's own background reads of the tables may take the first ones.
      auto rule =
          fs_->Inject(Rule{.op = Op::kRead, .path = "db/*.sst", .nth = nth, .persistent = true});
      Error err;
      if (kind < 2) {
        Result<std::vector<KV>> r =
            kind == 0 ? db->Scan("k", "l", 0) : db->ScanReverse("k", "l", 0);
        // A scan that succeeds here would mean that the fault was never met, so the message gives
        // the number of hits to tell that apart from a swallowed error.
        ASSERT_FALSE(r) << "the scan met no fault; rule hits: " << fs_->Hits(rule);
        err = r.error();
      } else {
        // Last reads one key only: a late fault leaves it untouched.
        Result<std::optional<std::string>> last = db->Last("k", "l");
        if (last) {
          EXPECT_EQ(*last, "k0999");
          // The rule is cleared before Close, because it is persistent and would go on failing
          // table reads.
          fs_->Clear(rule);
          ASSERT_OK(db->Close());
          continue;
        }
        err = last.error();
      }
      // The error number must survive the wrapping on the way up, so that a caller can tell an I/O
      // failure from others.
      EXPECT_EQ(platform::errors::Errno(err), EIO) << err.Message();
      fs_->Clear(rule);
      // The same handle reads all 1000 pairs once the fault is gone: a failed scan must not leave
      // the handle unusable.
      Result<std::vector<KV>> again = db->Scan("k", "l", 0);
      ASSERT_OK(again);
      EXPECT_EQ(again->size(), 1000u);
      // No iterator was left open: the engine's Close finds no leak.
      ASSERT_OK(db->Close());
    }
  }
}

TEST_F(DBTest, AcknowledgedBatchesSurviveAPowerLoss) {
  std::unique_ptr<DB> db = MustOpen();
  std::mutex mu;
  std::condition_variable grew;
  std::vector<std::string> acked;
  int finished = 0;  // writers that ended, under mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      // Its destructor counts the writer as ended on each way out, the early return after a failed
      // commit included. Without that the wait below could hang when the writers stop before
      // enough keys are acknowledged.
      struct Finish {
        std::mutex& mu;
        std::condition_variable& cv;
        int& n;
        ~Finish() {
          std::lock_guard g(mu);
          n++;
          cv.notify_all();
        }
      } finish{mu, grew, finished};
      for (int i = 0; !stop.load() && i < 100000; i++) {
        const std::string k = "w" + std::to_string(t) + "-" + std::to_string(i);
        Batch b = db->NewBatch();
        b.Set(k, std::string(100, 'v'));
        b.Set(k + "/second", "");  // both or neither
        if (Error err = b.Commit(); err) {
          ADD_FAILURE() << err.Message();
          return;
        }
        // A key is recorded only after its Commit returned, so the list can lag behind the disk
        // but never run ahead of it.
        std::lock_guard g(mu);
        acked.push_back(k);
        grew.notify_all();
      }
    });
  }
  // Power losses at moments spread over the run; each copy must hold every batch acknowledged
  // before it was taken.
  struct Cut {
    std::shared_ptr<MemFS> disk;
    std::vector<std::string> acked;
  };
  std::vector<Cut> cuts;
  for (int c = 0; c < 5; c++) {
    std::vector<std::string> before;
    {
      std::unique_lock g(mu);
      // The five cuts wait for 50, 100, 150, 200 and 250 acknowledged batches. More may have
      // arrived by the time this thread wakes.
      grew.wait(g, [&] { return acked.size() >= size_t(50 * (c + 1)) || finished == 4; });
      before = acked;
    }
    // The list is copied before the crash is taken. In the other order it could name batches
    // acknowledged after the copy was made, and the test would demand keys that the copy cannot
    // have.
    cuts.push_back({fs_->Crash(uint64_t(c) + 1), std::move(before)});
  }
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_OK(db->Close());

  for (Cut& cut : cuts) {
    SCOPED_TRACE(cut.acked.size());
    // From here MustOpen works on the crash copy, so the open has to recover from the log as it
    // stood at the power loss.
    fs_ = cut.disk;
    std::unique_ptr<DB> r = MustOpen();
    ASSERT_NE(r, nullptr);
    Result<std::vector<KV>> all = r->Scan("w", "x", 0);
    ASSERT_OK(all);
    std::set<std::string> have;
    for (const KV& kv : *all) have.insert(kv.key);
    for (const std::string& k : cut.acked) {
      ASSERT_TRUE(have.contains(k)) << k;
    }
    // A batch that was not yet acknowledged may be present or absent, so extra keys are fine. What
    // is not fine is half of one: w0-7 in the store requires w0-7/second.
    for (const std::string& k : have) {
      if (k.ends_with("/second")) continue;
      EXPECT_TRUE(have.contains(k + "/second")) << k;  // no half batch
    }
    ASSERT_OK(r->Close());
  }
}

TEST_F(DBTest, ANewStoreInANewDirectorySurvivesAPowerLoss) {
  // The spares make the directory before the engine opens; its entry in the parent, and the
  // parent's own, must be durable too, or a crash takes every acknowledged batch with them.
  Options o = Opts();
  o.wal_spares = true;
  // Neither "data" nor "data/db" exists yet, so two new directory entries have to last.
  Result<std::unique_ptr<DB>> db = DB::Open("data/db", o);
  ASSERT_OK(db);
  Put(**db, "k", "v");
  // The crash is taken before Close, so nothing that Close syncs can hide an entry that was not
  // yet durable.
  std::shared_ptr<MemFS> crashed = fs_->Crash(1);
  ASSERT_OK((*db)->Close());
  o.fs = crashed;
  Result<std::unique_ptr<DB>> again = DB::Open("data/db", o);
  ASSERT_OK(again);
  Result<std::optional<std::string>> v = (*again)->Get("k");
  ASSERT_OK(v);
  EXPECT_EQ(v->value_or("<absent>"), "v");
  ASSERT_OK((*again)->Close());
}

// Without a file system in the options the store goes to the operating system's, where real
// permission bits can be read. The parent directory that the open had to make is checked too; the
// mask drops the file-type bits.
TEST(DBOnDisk, TheStoreDirectoryIsOwnerOnly) {
  platform::testutil::TempDir dir;
  const std::string path = dir.Join("data/db");
  Result<std::unique_ptr<DB>> db = DB::Open(path, Options{});
  ASSERT_OK(db);
  ASSERT_OK((*db)->Close());
  for (const std::string& p : {path, dir.Join("data")}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(DBTest, ACorruptBlockIsTheReadersErrorAndIsLogged) {
  {
    std::unique_ptr<DB> db = MustOpen();
    Batch b = db->NewBatch();
    for (int i = 0; i < 2000; i++) b.Set("k" + std::to_string(10000 + i), std::to_string(i * i));
    ASSERT_OK(b.Commit());
    // Puts the keys into table files, so that the scan after the reopen must read blocks from disk
    // and cannot be served from the log.
    ASSERT_OK(db->CompactAll());
    ASSERT_OK(db->Close());
  }
  Result<std::vector<std::string>> names = fs_->List("db");
  ASSERT_OK(names);
  std::string table;
  for (const std::string& n : *names) {
    if (n.ends_with(".sst")) table = "db/" + n;
  }
  ASSERT_FALSE(table.empty());
  {
    Result<std::unique_ptr<varnel::vfs::File>> f = fs_->OpenReadWrite(table, "test");
    ASSERT_OK(f);
    // Inside a data block past the first, which holds the format marker that Open reads.
    Result<varnel::vfs::FileInfo> st = (*f)->Stat();
    ASSERT_OK(st);
    // The 16 bytes are overwritten in place, so the file keeps its length and the damage shows
    // only when the block is read.
    ASSERT_OK((*f)->WriteAt(std::string(16, '\x5a'), int64_t(st->Size() / 3)).err);
    ASSERT_OK((*f)->Close());
  }
  auto log = std::make_shared<platform::logging::Recorder>();
  Options o = Opts();
  o.logger = log;
  std::unique_ptr<DB> db = MustOpen(o);
  ASSERT_NE(db, nullptr);
  // The open succeeded in spite of the damage, which is the point: the reader that meets the bad
  // block gets the error, marked so that it is known as corruption through any wrapping.
  Result<std::vector<KV>> all = db->Scan("k", "l", 0);
  ASSERT_FALSE(all);
  EXPECT_TRUE(platform::errors::HasMark(all.error(), varnel::ErrCorruption()))
      << all.error().Message();
  std::vector<platform::logging::Recorder::Entry> lines = log->With("storage: data corruption");
  // One bad block gives one line in the log, at error level and naming the table file, so that an
  // operator can find it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::logging::Level::kError);
  EXPECT_NE(lines[0].Get("event").find(table), std::string::npos) << lines[0].Get("event");
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, CommitFailureSeamFailsTheCommitAndReleasesTheBatch) {
  std::unique_ptr<DB> db = MustOpen();
  Error injected = errors::New("injected commit failure");
  std::vector<bool> syncs;
  // The hook is asked before anything is applied and is told which kind of commit is running,
  // which the recorded flags check: true for Commit, false for CommitNoSync.
  db->SetCommitFailureForTesting([&](bool sync) {
    syncs.push_back(sync);
    return injected;
  });
  Batch b = db->NewBatch();
  b.Set("k", "v");
  EXPECT_EQ(b.Commit(), injected);
  EXPECT_TRUE(b.Empty());
  Batch n = db->NewBatch();
  n.Set("k", "v");
  EXPECT_EQ(n.CommitNoSync(), injected);
  EXPECT_EQ(syncs, (std::vector<bool>{true, false}));
  // An empty function removes the hook. The read that follows shows that neither failed commit
  // left its key behind.
  db->SetCommitFailureForTesting(nullptr);
  Result<std::optional<std::string>> v = db->Get("k");
  ASSERT_OK(v);
  EXPECT_FALSE(v->has_value());
  ASSERT_OK(db->Close());
}

// On a small disk the store reserves no spare log and less of each log ahead, so that its
// flushes have room; with too little space a new store is refused at once, an old one opens.
TEST_F(DBTest, FreeSpaceSizesWhatTheStoreReservesAhead) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    uint64_t avail;
    bool spare;
    bool preallocates;
  };
  // The first case is large enough for the defaults. By the rule noted for the second, 200 MiB
  // allow 200 / 16 = 12.5 MiB for each log, still worth reserving but without a spare; at 48 MiB
  // no preallocation may be seen at all.
  const Case cases[] = {
      {4096 * kMiB, true, true},  // the defaults
      {200 * kMiB, false, true},  // a sixteenth of the space per log
      {48 * kMiB, false, false},  // nothing reserved ahead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avail);
    fs_ = MemFS::New();
    fs_->SetDiskUsage(varnel::vfs::DiskUsage{.avail_bytes = c.avail, .total_bytes = c.avail});
    Options o = Opts();
    o.wal_spares = true;
    std::unique_ptr<DB> db = MustOpen(o);
    ASSERT_NE(db, nullptr);
    Put(*db, "k", "v");
    EXPECT_EQ(fs_->Stat("db/wal-spare").has_value(), c.spare);
    // Preallocation leaves no lasting trace to look for, so the calls that the file system counted
    // under "db/" are compared with the expectation.
    EXPECT_EQ(fs_->Calls(varnel::vfs::vfstest::Op::kPreallocate, "db/*") > 0, c.preallocates);
    ASSERT_OK(db->Close());
  }

  // fs_ is still that of the last case and already holds a store in "db". With 2 MiB free that one
  // opens, while "other" would be a new store and is refused for having less than 8 MiB.
  fs_->SetDiskUsage(varnel::vfs::DiskUsage{.avail_bytes = 2 * kMiB, .total_bytes = 2 * kMiB});
  std::unique_ptr<DB> old = MustOpen();
  ASSERT_NE(old, nullptr);
  ASSERT_OK(old->Close());
  Result<std::unique_ptr<DB>> fresh = DB::Open("other", Opts());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Message(),
            "storage: too little free disk space to create a store in other (2.0MiB free, at "
            "least 8.0MiB needed)");
}

// With the disk full, a commit that waits too long for a flush fails with the client error
// "the disk is full: ...", is not kept, and the listener and the log hear of the streak once.
TEST_F(DBTest, AFullDiskRefusesCommitsWithUnavailableAndKeepsWhatWasAcknowledged) {
  auto log = std::make_shared<platform::logging::Recorder>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> states;
  Options o = Opts();
  o.logger = log;
  // Far below the default of five seconds, so the refusal comes soon after the memtables are full.
  o.failing_flush_write_limit = std::chrono::milliseconds(20);
  // Called from the flush task with the engine's mutex held, so it only notes the state and wakes
  // the test; a call on the DB from here could block on that mutex.
  o.on_flushes_failing = [&](bool failing) {
    std::lock_guard g(mu);
    states.push_back(failing);
    cv.notify_all();
  };
  std::unique_ptr<DB> db = MustOpen(o);
  auto rule = fs_->Inject({.op = varnel::vfs::vfstest::Op::kWrite,
                           .effect = varnel::vfs::vfstest::Effect::kENOSPC,
                           .path = "db/*.sst",
                           .persistent = true});
  // 64 KiB values: the memtables (4 of 16 MiB) are full after about a thousand.
  const std::string value(64 << 10, 'v');
  auto key = [](int i) { return "k" + std::to_string(100000 + i); };
  int acked = 0;
  Error refused;
  // The bound keeps the test finite if no commit is ever refused. Four memtables of 16 MiB hold 64
  // MiB / 64 KiB = 1024 values, so 5000 is well beyond what fits.
  for (; acked < 5000; acked++) {
    Batch b = db->NewBatch();
    b.Set(key(acked), value);
    // The loop leaves acked at the index of the refused key. That makes it the number of
    // acknowledged keys as well: 0 up to acked - 1.
    if ((refused = b.Commit())) break;
  }
  ASSERT_TRUE(refused) << "no commit was refused";
  std::shared_ptr<const dberr::Error> client = dberr::As(refused);
  ASSERT_NE(client, nullptr) << refused.Message();
  EXPECT_EQ(client->kind, dberr::Kind::Unavailable);
  EXPECT_EQ(client->reason, "DISK_FULL");
  EXPECT_TRUE(client->msg.starts_with("the disk is full: ")) << client->msg;
  // The client's message carries the flush's own error, so the cause is visible and not just the
  // refusal.
  EXPECT_NE(client->msg.find("space left on device"), std::string::npos) << client->msg;
  const std::string failing = "flushes to disk fail; writes that wait for one are refused";
  // A failing flush may be tried many times, but the streak is reported once.
  EXPECT_EQ(log->Count(failing), 1u);

  fs_->Clear(rule);
  {
    std::unique_lock g(mu);
    // Once the rule is cleared the waiting flush can succeed, which the listener reports as false.
    // The wait has no timeout and relies on that call.
    cv.wait(g, [&] { return states.size() >= 2; });
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
  }
  EXPECT_EQ(log->Count("flushes to disk succeed again"), 1u);
  // Skips the refused index on purpose, so that the gap at key(acked) can be checked after the
  // reopen.
  Put(*db, key(acked + 1), "after");
  ASSERT_OK(db->Close());

  db = MustOpen();
  Result<std::vector<KV>> all = db->Scan(std::nullopt, std::nullopt, 10000);
  ASSERT_OK(all);
  std::set<std::string> keys;
  for (const KV& kv : *all) {
    if (kv.key.starts_with("k1")) keys.insert(kv.key);
  }
  // The acknowledged keys and the one written after the recovery: acked + 1. With the refused key
  // kept it would be one more. The keys run from k100000, so the prefix "k1" selects them and
  // leaves out the marker.
  EXPECT_EQ(keys.size(), size_t(acked + 1));
  EXPECT_FALSE(keys.contains(key(acked))) << "the refused commit was kept";
  EXPECT_TRUE(keys.contains(key(acked - 1)));
  EXPECT_TRUE(keys.contains(key(acked + 1)));
  ASSERT_OK(db->Close());
}

// Held compactions start neither with the flushes nor with a manual request, and start once
// released or once the hold's limit passed.
TEST_F(DBTest, HeldCompactionsWaitForTheReleaseOrTheLimit) {
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "limit");
    fs_ = MemFS::New();
    std::mutex mu;
    std::condition_variable cv;
    int flushed = 0, compacted = 0;
    Options o = Opts();
    // With one hour the limit cannot pass within the waits below, so a compaction there can only
    // come from the release. With 300 ms nobody releases, and the limit alone must end the hold.
    o.hold_compactions = release ? std::chrono::hours(1) : std::chrono::milliseconds(300);
    o.engine_options_for_testing = [&](varnel::Options* po) {
      po->mem_table_size = 1 << 20;
      po->l0_compaction_threshold = 2;
      // The listener already in place is copied and its handlers are called first, so the storage
      // layer's own hooks keep working. Replacing them outright would cut off whatever depends on
      // those events.
      auto l = std::make_shared<varnel::EventListener>(*po->event_listener);
      l->flush_end = [&, next = l->flush_end](const varnel::FlushInfo& i) {
        if (next) next(i);
        std::lock_guard g(mu);
        flushed++;
        cv.notify_all();
      };
      l->compaction_begin = [&, next = l->compaction_begin](const varnel::CompactionInfo& i) {
        if (next) next(i);
        std::lock_guard g(mu);
        compacted++;
        cv.notify_all();
      };
      po->event_listener = l;
    };
    std::unique_ptr<DB> db = MustOpen(o);
    // Overlapping flushed tables: more than enough in level 0 for a compaction.
    const std::string value(16 << 10, 'v');
    // 400 values of 16 KiB make 6.25 MiB, enough to fill the 1 MiB memtable several times. They go
    // over only 50 keys, so the flushed tables cover the same range. No sync is needed, as nothing
    // here tests durability.
    for (int i = 0; i < 400; i++) {
      Batch b = db->NewBatch();
      b.Set("k" + std::to_string(i % 50), value);
      ASSERT_OK(b.CommitNoSync());
    }
    std::unique_lock g(mu);
    // Waiting for four flushes shows that flushes are not held, and puts more tables in level 0
    // than the threshold of 2.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return flushed >= 4; }));
    if (release) {
      // Checked only in the release run: in the other one the 300 ms may have passed already, and
      // a compaction would be right.
      EXPECT_EQ(compacted, 0);
      // The listener takes mu on an engine thread, so the lock is given up around the call into
      // the handle, and again before Close. Holding it there could leave the two waiting for each
      // other.
      g.unlock();
      db->ReleaseCompactions();
      g.lock();
    }
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return compacted > 0; }));
    g.unlock();
    ASSERT_OK(db->Close());
  }
}

// A failed log sync stops the process: one line, no doubled prefix, status 1 and no abort,
// however many writers meet the failure at once.
TEST(DBFatal, AFailedLogSyncEndsTheProcessWithOneLineAndStatus1) {
  // In this style the child process runs the test binary anew up to the death statement instead of
  // continuing from a fork, which matters as the code below starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    std::shared_ptr<MemFS> fs = MemFS::New();
    Options o;
    o.fs = fs;
    o.logger = platform::logging::NewFdWriter(2, platform::logging::Format::kText,
                                              platform::logging::Level::kError);
    o.on_fatal = OnFatal::kExit;
    Result<std::unique_ptr<DB>> db = DB::Open("db", o);
    // Distinct statuses tell the outcomes apart: 3 when the store did not open, 4 when the writers
    // came back, and 1 only from the fatal path.
    if (!db) _exit(3);
    // Both kinds of sync are made to fail, so the test does not depend on which one the log uses.
    // The rules are set after the open, which has to succeed.
    for (auto op : {varnel::vfs::vfstest::Op::kSync, varnel::vfs::vfstest::Op::kSyncData}) {
      fs->Inject({.op = op, .path = "db/*.log", .persistent = true});
    }
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; i++) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      writers.emplace_back([&db, i] {
        Batch b = (*db)->NewBatch();
        b.Set("k" + std::to_string(i), "v");
        (void)b.Commit();
      });
    }
    // Destroying a jthread joins it, so this waits for the writers until the fatal exit ends the
    // process.
    writers.clear();
    _exit(4);  // not reached: the commit never returns
  };
  // The whole of standard error: exactly one line. A thread sanitizer reports the threads the
  // exit leaves behind after it, which is its own output, not the store's.
#if defined(KORVANE_TSAN)
  constexpr const char* kEnd = "";
#else
  constexpr const char* kEnd = "$";
#endif
  // ExitedWithCode rejects a death by signal, so an abort fails the test even with the right line
  // printed. The pattern starts at the beginning of the output and its line parts cannot cross a
  // newline, so a line in front or, with the "$", a second one behind it does not match.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              std::string("^[^\n]*level=ERROR msg=\"varnel: fatal commit error: [^\n]*[Ii]nput/"
                          "output error[^\n]*\n") +
                  kEnd);
}

}  // namespace
}  // namespace korvane::storage
