/*
 * Builds small stores by hand, tables placed in chosen levels plus memtables, runs CheckLevels
 * over them and compares the error text, or "ok", with the exact message expected. The first test
 * also checks the counts. Two of the tests go through one helper that uses the default merger; the
 * last fills in the sources itself to pass a merger that fails.
 */
#include "varnel/check_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::HandStore;

// The sources point into s, so s must outlive the call. The merger stays null, which selects the
// default one. Entries numbered above seq are not visible to the check.
std::string Check(HandStore& s, CheckLevelsStats* stats = nullptr, base::SeqNum seq = 1000) {
  CheckLevelsSources src;
  src.comparer = base::DefaultComparer();
  src.new_iters = s.NewIters();
  src.seq_num = seq;
  src.mem = s.mem;
  src.version = &s.version;
  platform::Error err = CheckLevels(src, stats);
  return err ? err.Message() : "ok";
}

TEST(CheckLevels, ConsistentStoresPass) {
  HandStore empty;
  // Nonzero starting counts show that CheckLevels overwrites the caller's stats even when the
  // store is empty.
  CheckLevelsStats st{7, 7};
  EXPECT_EQ(Check(empty, &st), "ok");
  EXPECT_EQ(st.num_points, 0);
  EXPECT_EQ(st.num_tombstones, 0);

  HandStore s;
  s.SetLevel(2, {s.dir.Write(1, {"a.SET.1:a", "m.MERGE.2:x", "z.SET.3:z"})});
  s.SetLevel(1, {s.dir.Write(2, {"c.SET.12:c", "m.MERGE.13:y"}, {"b-d:{(#9,RANGEDEL)}"})});
  // m now has #20 in the memtable, #13 in L1 and #2 in L2, newest on top as the check requires.
  s.AddMem({"m.MERGE.20:w", "q.SET.2000:later"});
  EXPECT_EQ(Check(s, &st), "ok");
  EXPECT_EQ(st.num_points, 6);  // the entry written after the check's number is not counted
  EXPECT_EQ(st.num_tombstones, 1);
}

TEST(CheckLevels, ReportsInconsistencies) {
  struct Case {
    const char* name;
    std::function<void(HandStore&)> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"older version in a newer level",
       [](HandStore& s) {
         s.SetLevel(1, {s.dir.Write(1, {"k.SET.5:a"})});
         s.SetLevel(2, {s.dir.Write(2, {"k.SET.7:b"})});
       },
       "found InternalKey k#5,SET in L1: fileNum=000001 and InternalKey k#7,SET in L2: "
       "fileNum=000002"},
      {"deletion of an older level over a newer point",
       [](HandStore& s) {
         s.SetLevel(2, {s.dir.Write(1, {"k.SET.5:a"})});
         s.SetLevel(3, {s.dir.Write(2, {}, {"a-z:{(#9,RANGEDEL)}"})});
       },
       "tombstone a-z:{(#9,RANGEDEL)} in L3: fileNum=000002 deletes key k#5,SET in L2: "
       "fileNum=000001"},
      {"older deletion fragment in a newer level",
       [](HandStore& s) {
         // Both fragments have the bounds a-c, so they compare as the same deletion: #4 in L1 lies
         // above #6 in L2.
         s.SetLevel(1, {s.dir.Write(1, {}, {"a-c:{(#4,RANGEDEL)}"})});
         s.SetLevel(2, {s.dir.Write(2, {}, {"a-c:{(#6,RANGEDEL)}"})});
       },
       "encountered tombstone a-c:{(#4,RANGEDEL)} in L1: fileNum=000001 that has a lower seqnum "
       "than the same tombstone in L2: fileNum=000002"},
      {"overlapping deletions of one memtable",
       [](HandStore& s) {
         // The two spans share b-c without having equal bounds, so they are not fragmented.
         s.AddMem({}, {"a-c:{(#4,RANGEDEL)}", "b-d:{(#5,RANGEDEL)}"});
       },
       "unordered or unfragmented range delete tombstones a-c:{(#4,RANGEDEL)}, "
       "b-d:{(#5,RANGEDEL)} in memtable"},
  };
  for (const Case& c : cases) {
    HandStore s;
    c.build(s);
    EXPECT_EQ(Check(s), c.want) << c.name;
  }
  // The deletion over a newer point of the same key's newer version is consistent.
  HandStore s;
  // Here k is #12, above the deletion's #9, so it survives; in the failing case k was #5.
  s.SetLevel(2, {s.dir.Write(1, {"k.SET.12:a"})});
  s.SetLevel(3, {s.dir.Write(2, {}, {"a-z:{(#9,RANGEDEL)}"})});
  EXPECT_EQ(Check(s), "ok");
}

TEST(CheckLevels, MergeFailuresAreReported) {
  HandStore s;
  s.SetLevel(1, {s.dir.Write(1, {"m.MERGE.5:x"})});
  s.SetLevel(2, {s.dir.Write(2, {"m.MERGE.3:y"})});
  CheckLevelsSources src;
  src.comparer = base::DefaultComparer();
  src.new_iters = s.NewIters();
  src.seq_num = 1000;
  src.version = &s.version;
  base::Merger failing;
  failing.Name = "failing";
  // Fails on the first operand, so the error names the newest one, m#5 in L1.
  failing.Merge = [](std::string_view,
                     std::string_view) -> platform::Result<std::unique_ptr<base::ValueMerger>> {
    return platform::Unexpected(platform::errors::Newf("no merging here"));
  };
  src.merger = &failing;
  platform::Error err = CheckLevels(src, nullptr);
  EXPECT_EQ(err.Message(),
            "merge processing error on key m#5,MERGE in L1: fileNum=000001: "
            "no merging here");
}

}  // namespace
}  // namespace varnel
