/*
 * Runs ScanInternal over small stores and compares what it visits with exact text. Log turns each
 * point, range deletion and range key into one line, so a wrong order, a missing key or a wrong
 * source shows up as a string difference. Most tests build their levels and memtables by hand,
 * with chosen sequence numbers, and pass them in through a ScanReadEnv. TruncateExternalFile is
 * tested on table metadata alone, and the last test goes through an opened DB instead.
 */
#include "varnel/scan_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/errors.h"
#include "varnel/options.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using tabletest::HandStore;

// Every visit as text: "P a#10,SET=v @mem0", "D c-e#12", "K d-f{(#0,RANGEKEYSET,1,x)}".
struct Log {
  // One line per visit, appended in call order.
  std::string text;
  std::vector<SharedSSTMeta> shared;
  std::vector<ExternalFile> external;

  // The callbacks capture this, so the Log must stay in place and outlive every scan run with
  // these options. The two table visitors are left alone, because setting either one changes how
  // the scan treats the lower levels.
  void Attach(ScanInternalOptions* o) {
    o->visit_point_key = [this](const base::InternalKey& k, const base::LazyValue& v,
                                const IteratorLevel& l) {
      // A value that cannot be fetched becomes the visitor's error, and no line is logged for that
      // key.
      auto value = v.Value(nullptr);
      if (!value) return value.error();
      text += "P " + k.String() + "=" + std::string(value->value);
      if (l.kind == IteratorLevel::kFlushable) text += " @mem" + std::to_string(l.flushable_index);
      if (l.kind == IteratorLevel::kLSMLevel) text += " @L" + std::to_string(l.level);
      text += "\n";
      return platform::Error();
    };
    o->visit_range_del = [this](std::string_view s, std::string_view e, base::SeqNum seq) {
      text +=
          "D " + std::string(s) + "-" + std::string(e) + "#" + std::to_string(uint64_t(seq)) + "\n";
      return platform::Error();
    };
    o->visit_range_key = [this](std::string_view s, std::string_view e,
                                std::vector<keyspan::Key> keys) {
      text += "K " + keyspan::Span(s, e, keys).String() + "\n";
      return platform::Error();
    };
  }
};

struct ScanStore {
  // Tables hold sequence numbers 1 to 6 and the memtable 10 to 17, so the memtable is newer than
  // everything below it. Both "a" and "b" have versions in more than one place, and the memtable's
  // c-m deletion reaches down over keys in L1 and L6.
  ScanStore() {
    // Levels: L1 holds a table with points, a range deletion and a range key; L6 a table of
    // points only.
    store.SetLevel(1, {store.dir.Write(1, {"b.SET.3:b3", "e.SET.4:e4"}, {"e-g:{(#5,RANGEDEL)}"},
                                       {"f-h:{(#6,RANGEKEYSET,2,y)}"})});
    store.SetLevel(6, {store.dir.Write(2, {"a.SET.1:a1", "h.SET.2:h2"})});
    tabletest::ListFlushable* m =
        store.AddMem({"a.SET.10:a10", "b.SET.12:b12", "b.DEL.11", "d.SET.13:d13"},
                     {"c-m:{(#15,RANGEDEL) (#14,RANGEDEL)}"}, 10);
    m->SetRangeKeys({"d-f:{(#17,RANGEKEYUNSET,3) (#16,RANGEKEYSET,1,x)}"});
  }
  // The version is passed by address, so the ScanStore has to outlive the environment. The default
  // of 100 lies above every number in the store, which makes all of it visible.
  ScanReadEnv Env(base::SeqNum seq = 100) {
    ScanReadEnv env;
    env.comparer = base::DefaultComparer();
    env.memtables = store.mem;
    env.version = &store.version;
    env.file_cache = store.Handle();
    env.provider = store.dir.provider.get();
    env.seq_num = seq;
    return env;
  }
  // Takes the options by value: the log is attached to a copy, and the caller can go on using its
  // own options for another scan. On failure the lines logged so far are dropped and only the
  // error text is returned.
  std::string Scan(ScanInternalOptions o, base::SeqNum seq = 100) {
    Log log;
    log.Attach(&o);
    platform::Error err = ScanInternal(Env(seq), o);
    if (err) return "error: " + err.Message();
    return log.text;
  }

  HandStore store;
};

TEST(ScanInternal, VisitsKeysAndSpansInOrder) {
  ScanStore s;
  ScanInternalOptions o;
  // One point per user key; the range deletion at 15 hides d#13, e#4 and h#2, all older.
  // Range deletions of several sources come as fragments, each with its newest number; at one
  // user key the range-key span start comes first, then the range-deletion start.
  EXPECT_EQ(s.Scan(o),
            "P a#10,SET=a10 @mem0\n"
            "P b#12,SET=b12 @mem0\n"
            "D c-e#15\n"
            "K d-f:{(#0,RANGEKEYSET,1,x) (#0,RANGEKEYUNSET,3)}\n"
            "D e-g#15\n"
            "K f-h:{(#0,RANGEKEYSET,2,y)}\n"
            "D g-m#15\n");
  // Six more points appear: the older a#1, b#11 and b#3, and the deleted d#13, e#4 and h#2. The
  // spans stay the same.
  o.include_obsolete_keys = true;
  EXPECT_EQ(s.Scan(o),
            "P a#10,SET=a10 @mem0\n"
            "P a#1,SET=a1 @L6\n"
            "P b#12,SET=b12 @mem0\n"
            "P b#11,DEL= @mem0\n"
            "P b#3,SET=b3 @L1\n"
            "D c-e#15\n"
            "K d-f:{(#0,RANGEKEYSET,1,x) (#0,RANGEKEYUNSET,3)}\n"
            "P d#13,SET=d13 @mem0\n"
            "D e-g#15\n"
            "P e#4,SET=e4 @L1\n"
            "K f-h:{(#0,RANGEKEYSET,2,y)}\n"
            "D g-m#15\n"
            "P h#2,SET=h2 @L6\n");
}

TEST(ScanInternal, BoundsCutSpansAndSnapshotsHideNewerData) {
  ScanStore s;
  ScanInternalOptions o;
  // With bounds [c, e) the range key d-f is cut to d-e, while f-h falls outside. The only point in
  // the bounds, d#13, is hidden by the deletion at 15.
  o.iter_options.lower_bound = "c";
  o.iter_options.upper_bound = "e";
  EXPECT_EQ(s.Scan(o), "D c-e#15\nK d-e:{(#0,RANGEKEYSET,1,x) (#0,RANGEKEYUNSET,3)}\n");
  // At 10 the memtable (created at 10) is left out entirely.
  ScanInternalOptions all;
  // Without the memtable's deletion at 15, h#2 is visible again. The L1 deletion at 5 still hides
  // e#4, and "a" and "b" fall back to their table versions.
  EXPECT_EQ(s.Scan(all, 10),
            "P a#1,SET=a1 @L6\nP b#3,SET=b3 @L1\nD e-g#5\nK f-h:{(#0,RANGEKEYSET,2,y)}\n"
            "P h#2,SET=h2 @L6\n");
}

TEST(ScanInternal, TableVisitorsNeedBothBoundsAndOneVisitor) {
  ScanStore s;
  auto shared = [](const SharedSSTMeta&) { return platform::Error(); };
  auto external = [](const ExternalFile&) { return platform::Error(); };
  // An unset optional leaves that bound out of the scan, and want is the full text that
  // ScanStore::Scan returns.
  struct Case {
    bool shared, external;
    std::optional<std::string_view> lower, upper;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {true, false, std::nullopt, "z",
            "error: lower and upper bounds must be specified in skip-shared iteration mode"},
           {false, true, "a", std::nullopt,
            "error: lower and upper bounds must be specified in skip-shared iteration mode"},
           {true, true, "a", "z",
            "error: cannot provide both a shared-file and external-file visitor"},
           // The local L6 table cannot be skipped.
           {true, false, "a", "z",
            "error: file 000002 is not shared or external: varnel: cannot use skip-shared "
            "iteration due to non-shareable files in lower levels"},
       }) {
    ScanInternalOptions o;
    o.iter_options.lower_bound = c.lower;
    o.iter_options.upper_bound = c.upper;
    // A visitor is set only when the case asks for it, since its mere presence turns on the checks
    // under test.
    if (c.shared) o.visit_shared_file = shared;
    if (c.external) o.visit_external_file = external;
    EXPECT_EQ(s.Scan(o), c.want);
  }
  // Repeats the last case without Scan, which would reduce the error to text. Here the error must
  // still match ErrSkipSharedIteration, and the empty log shows that the scan failed before its
  // first visit.
  ScanInternalOptions o;
  o.iter_options.lower_bound = "a";
  o.iter_options.upper_bound = "z";
  o.visit_shared_file = shared;
  Log log;
  log.Attach(&o);
  platform::Error err = ScanInternal(s.Env(), o);
  EXPECT_TRUE(platform::errors::Is(err, ErrSkipSharedIteration())) << err.Message();
  EXPECT_EQ(log.text, "");

  // With only an external-file visitor, local L6 tables are read key by key.
  ScanInternalOptions ext;
  ext.iter_options.lower_bound = "a";
  ext.iter_options.upper_bound = "z";
  ext.visit_external_file = external;
  // Needed for the check below: h#2 lies under the c-m deletion at 15 and would otherwise be
  // hidden even though its table is read.
  ext.include_obsolete_keys = true;
  EXPECT_EQ(s.Scan(ext).find("P h#2,SET=h2 @L6\n") != std::string::npos, true) << s.Scan(ext);
}

// Without obsolete keys the scan returns an error when it meets either kind. The "a" before it has
// been visited by then, so a caller can see part of the range before the failure.
TEST(ScanInternal, MergesAndSingleDeletesNeedObsoleteKeys) {
  for (const char* kind : {"MERGE", "SINGLEDEL"}) {
    HandStore store;
    store.AddMem({"a.SET.10:a", std::string("b.") + kind + ".11:m"}, {}, 10);
    ScanReadEnv env;
    env.comparer = base::DefaultComparer();
    env.memtables = store.mem;
    env.version = &store.version;
    env.file_cache = store.Handle();
    env.provider = store.dir.provider.get();
    ScanInternalOptions o;
    Log log;
    log.Attach(&o);
    platform::Error err = ScanInternal(env, o);
    EXPECT_TRUE(err) << kind;
    EXPECT_EQ(log.text, "P a#10,SET=a @mem0\n");
    o.include_obsolete_keys = true;
    // The same Log stays attached to o and only appends, so the first scan's line must go before
    // the second.
    log.text.clear();
    EXPECT_OK(ScanInternal(env, o));
    EXPECT_EQ(log.text, "P a#10,SET=a @mem0\nP b#11," + std::string(kind) + "=m @mem0\n");
  }
}

// The table spans b to f. Bounds a to z leave its own keys as the ends, and the end is inclusive
// because f is a key in the table. Bounds c to e replace both ends, and the end becomes exclusive
// like any upper bound.
TEST(ScanInternal, ExternalTablesAreClampedToTheBounds) {
  HandStore store;
  manifest::TableMetadata* t = store.dir.Write(1, {"b.SET.1:b", "f.SET.1:f"});
  objstorage::ObjectMetadata obj;
  obj.remote.custom_object_name = "obj-1";
  obj.remote.locator = "loc";
  ScanReadEnv env;
  env.comparer = base::DefaultComparer();
  struct Case {
    std::string lower, upper, start, end;
    bool inclusive;
  };
  for (const Case& c : std::vector<Case>{{"a", "z", "b", "f", true}, {"c", "e", "c", "e", false}}) {
    auto f = TruncateExternalFile(env, c.lower, c.upper, 6, *t, obj);
    ASSERT_OK(f);
    EXPECT_EQ(f->start_key, c.start);
    EXPECT_EQ(f->end_key, c.end);
    EXPECT_EQ(f->end_key_is_inclusive, c.inclusive);
    EXPECT_EQ(f->obj_name, "obj-1");
    EXPECT_EQ(f->locator, "loc");
    // Clamping changes only the bounds; the size is still that of the whole table.
    EXPECT_EQ(f->size, t->size);
  }
  // The lower bound g lies past the largest key f, so the clamped range would run backwards from g
  // to f and an error is returned instead.
  auto bad = TruncateExternalFile(env, "g", "z", 6, *t, obj);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "varnel: invalid external file bounds after truncation [\"g\", \"f\")");
}

TEST(ScanInternal, ScansAStore) {
  Options o;
  o.fs = vfs::vfstest::MemFS::New();
  // Static because the options hold only its address, which must stay valid for as long as the
  // store may log.
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  WriteOptions w;
  ASSERT_OK((*db)->Set("a", "1", &w));
  ASSERT_OK((*db)->DeleteRange("b", "d", &w));
  ASSERT_OK((*db)->Set("c", "2", &w));
  ASSERT_OK((*db)->RangeKeySet("e", "g", "", "v", &w));
  ScanInternalOptions so;
  so.include_obsolete_keys = true;
  Log log;
  log.Attach(&so);
  // Nothing was flushed, so both points come from the memtable. The writes take numbers 10, 11, 12
  // and so on, which puts c#12 above the b-d deletion at 11.
  ASSERT_OK(ScanInternal(*db, so));
  EXPECT_EQ(log.text,
            "P a#10,SET=1 @mem0\nD b-d#11\nP c#12,SET=2 @mem0\nK e-g:{(#0,RANGEKEYSET,,v)}\n");
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace varnel
