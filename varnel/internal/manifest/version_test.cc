/*
 * Checks the manifest's view of which tables and blob files are live, from single layers up to
 * long runs of edits. Tables and edits are built in memory. Step folds one edit into a version to
 * get the next, and List chains versions under a mutex while recording which files each dropped
 * version hands over. History produces random but valid edits and keeps its own model of the
 * result, so bulk replay and concurrent readers can be tested against known contents. The last
 * groups drive the use counts of virtual backings and the choice of blob files to rewrite, the
 * latter with a hand-set clock.
 */
#include "varnel/internal/manifest/version.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/manifest/bulk_version_edit.h"
#include "varnel/internal/manifest/virtual_backings.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Comparer* C() { return base::DefaultComparer(); }

// Builds a physical table whose smallest key carries s1, the newest sequence number. Newer entries
// of one user key sort first, so bounds that start and end at the same user key are still in
// order. The table number is set before InitPhysicalBacking, as the backing takes its file number
// from it.
TablePtr T(int num, std::string_view a, base::InternalKey largest, base::SeqNum s0 = 1,
           base::SeqNum s1 = 1) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = 100;
  t->smallest_seq_num = s0;
  t->largest_seq_num = s1;
  t->largest_seq_num_absolute = s1;
  t->ExtendPointKeyBounds(C()->Compare, MakeInternalKey(a, s1, InternalKeyKind::kSet), largest);
  t->InitPhysicalBacking();
  return t;
}
// The largest key carries s0, the oldest number, so T(1, "a", "b", 1, 2) prints as
// [a#2,SET-b#1,SET]. Use the other overload when the upper bound must be an exclusive sentinel.
TablePtr T(int num, std::string_view a, std::string_view b, base::SeqNum s0 = 1,
           base::SeqNum s1 = 1) {
  return T(num, a, MakeInternalKey(b, s0, InternalKeyKind::kSet), s0, s1);
}

// Applies one edit to v and returns the next version (v is not changed).
std::unique_ptr<Version> Step(const Version& v, const VersionEdit& ve) {
  BulkVersionEdit b;
  Error err = b.Accumulate(ve);
  EXPECT_OK(err);
  // The 16000 sets how many bytes of table size earn one allowed seek; ApplyFiguresAndErrors
  // checks the resulting figures.
  auto r = b.Apply(v, 16000);
  EXPECT_OK(r);
  return std::move(*r);
}

// A version list over a local mutex, with every released file collected.
struct List {
  platform::sync::Mutex mu;
  VersionList list;
  ObsoleteFiles released;
  std::map<uint64_t, int> backing_releases;
  List() { list.Init(&mu); }
  Version* Append(std::unique_ptr<Version> v) {
    std::lock_guard g(mu);
    Version* p = v.release();
    // Set before the version is referenced or listed, so that even the earliest release is
    // recorded. It captures this, so the List has to outlive its versions.
    p->deleted = [this](ObsoleteFiles o) {
      for (auto& b : o.table_backings) backing_releases[uint64_t(b->disk_file_num)]++;
      released.table_backings.insert(released.table_backings.end(), o.table_backings.begin(),
                                     o.table_backings.end());
      released.blob_files.insert(released.blob_files.end(), o.blob_files.begin(),
                                 o.blob_files.end());
    };
    p->Ref();
    // Read before PushBack, since afterwards Back() is the new version itself.
    Version* prev = list.Empty() ? nullptr : list.Back();
    list.PushBack(p);
    // Dropped only once the new version is in place. Tables carried over are held by the new
    // version by then, so the release reports just those it no longer has.
    if (prev != nullptr) prev->UnrefLocked();
    return p;
  }
  // The loop ends because losing its last reference takes a version off the list. A reader that
  // still holds a reference at this point would have it dropped here too, so tests return theirs
  // first.
  ~List() {
    std::lock_guard g(mu);
    while (!list.Empty()) list.Back()->UnrefLocked();
  }
};

TEST(Layer, ConstructorsAndAccessors) {
  // Levels run from 0 to 6, so 7 is the first bad value. Likewise 65536 is the first sublevel
  // number that does not fit in 16 bits.
  EXPECT_THROW(Level(7), platform::Panic);
  EXPECT_THROW(L0Sublevel(65536), platform::Panic);
  EXPECT_THROW(LayerLevel(FlushableIngestsLayer()), platform::Panic);
  EXPECT_THROW(LayerSublevel(Level(0)), platform::Panic);
  EXPECT_EQ(Layer{}.String(), "unknown");
  // The whole of L0 and its sublevel 0 are distinct layers, even though LayerLevel gives 0 for
  // both.
  EXPECT_FALSE(Level(0) == L0Sublevel(0));
  EXPECT_EQ(LayerLevel(L0Sublevel(3)), 0);
  EXPECT_EQ(L0Sublevel(3).String(), "L0.3");
}

TEST(Version, TextFormsAndWalk) {
  auto v = NewInitialVersion(C());
  EXPECT_EQ(v->String(), "");
  VersionEdit ve;
  ve.new_tables = {{0, T(1, "a", "b", 1, 2)}, {0, T(2, "c", "d", 3, 4)}, {3, T(3, "e", "f")}};
  auto v2 = Step(*v, ve);
  EXPECT_EQ(v2->String(),
            "L0 (no sublevels yet):\n  000001:[a#2,SET-b#1,SET]\n"
            "  000002:[c#4,SET-d#3,SET]\nL3:\n  000003:[e#1,SET-f#1,SET]\n");
  // Sublevels are filled in by hand, index 0 being the oldest. L0 is sorted by sequence number, so
  // items[0] is table 1 (#1-#2) and items[1] is table 2 (#3-#4). The text form then switches from
  // the flat L0 listing to one block for each sublevel, highest first.
  v2->l0_sublevel_files = {NewLevelSliceSeqSorted({v2->levels[0].tree().root()->items[0]}),
                           NewLevelSliceSeqSorted({v2->levels[0].tree().root()->items[1]})};
  EXPECT_EQ(v2->String(),
            "L0.1:\n  000002:[c#4,SET-d#3,SET]\nL0.0:\n  000001:[a#2,SET-b#1,SET]\n"
            "L3:\n  000003:[e#1,SET-f#1,SET]\n");
  std::vector<std::string> walked;
  v2->AllLevelsAndSublevels([&](Layer l, const LevelSlice& s) {
    walked.push_back(l.String() + ":" + std::to_string(s.Len()));
    return true;
  });
  // Empty levels are visited too, with length 0, so callers can't take a visit to mean that there
  // are tables.
  EXPECT_EQ(walked, (std::vector<std::string>{"L0.1:1", "L0.0:1", "L1:0", "L2:0", "L3:1", "L4:0",
                                              "L5:0", "L6:0"}));
  int n = 0;
  // The callback returns false on its first call (1 < 1), which has to end the walk at once.
  v->AllLevelsAndSublevels([&](Layer, const LevelSlice&) { return ++n < 1; });
  EXPECT_EQ(n, 1);
  // This version never joins a list, so the table references its levels hold are given back by
  // hand.
  v2->levels[0].Release(IgnoreObsoleteFiles());
  v2->levels[3].Release(IgnoreObsoleteFiles());
}

// Lists table numbers in the slice's own order, so a comparison checks the order as well as the
// selection.
std::string Nums(const LevelSlice& s) {
  std::string out;
  s.All([&](TableMetadata* t) {
    out += (out.empty() ? "" : " ") + std::to_string(uint64_t(t->table_num));
    return true;
  });
  return out;
}

TEST(Version, OverlapsAndContains) {
  auto v0 = NewInitialVersion(C());
  VersionEdit ve;
  // Kept in a variable because the identity and reference checks further down need this very
  // object.
  TablePtr b_a = T(2, "a", "b", 1, 1);
  ve.new_tables = {
      {0, b_a},
      {0, T(1, "b", "c", 2, 2)},
      {0, T(3, "x", "z", 3, 3)},
      // Ends at d with an exclusive sentinel: bounds ending at d do not widen past it.
      {0, T(4, "c", base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "d"), 4, 4)},
      {1, T(5, "a", "c")},
      {1, T(6, "e", base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "g"))},
      {1, T(7, "g", "h")},
  };
  auto v = Step(*v0, ve);
  // In L0 the bounds grow until nothing more overlaps: [c, c] meets table 1 and becomes [b, c],
  // which brings in table 2, while table 4 starts at c. In L1 the bounds stay as given, so [c, e]
  // yields tables 5 and 6 and no others.
  struct Case {
    int level;
    base::UserKeyBounds b;
    std::string want;
  } cases[] = {
      // Table 1 [b,c] overlaps; table 2 [a,b] only the widened bounds; in L0 order.
      {0, base::UserKeyBoundsInclusive("c", "c"), "2 1 4"},
      {0, base::UserKeyBoundsInclusive("y", "y"), "3"},
      {0, base::UserKeyBoundsEndExclusive("d", "e"), ""},
      {1, base::UserKeyBoundsInclusive("c", "e"), "5 6"},
      {1, base::UserKeyBoundsEndExclusive("d", "e"), ""},
      {1, base::UserKeyBoundsInclusive("g", "g"), "7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Nums(v->Overlaps(c.level, c.b)), c.want) << c.level << " " << c.b.String();
  }
  EXPECT_TRUE(v->Contains(0, b_a.get()));
  // Same number, bounds and sequence numbers but another object: Contains goes by identity, not by
  // equal contents.
  TablePtr twin = T(2, "a", "b", 1, 1);
  EXPECT_FALSE(v->Contains(0, twin.get()));
  v->levels[1].All([&](TableMetadata* t) {
    EXPECT_TRUE(v->Contains(1, t));
    return true;
  });
  EXPECT_EQ(b_a->Refs(), 1);  // the overlap trees left no reference behind

  // An empty level gives bounds with no start, which callers have to test before using the range.
  base::UserKeyBounds none = KeyRange(C()->Compare, {v0->levels[1].Slice()});
  EXPECT_FALSE(none.start.has_value());
  base::UserKeyBounds all = KeyRange(C()->Compare, {v->levels[0].Slice(), v->levels[1].Slice()});
  EXPECT_EQ(all.String(), "[a, z]");
  base::UserKeyBounds given = base::UserKeyBoundsInclusive("m", "n");
  // Extending by an empty slice leaves the given bounds unchanged.
  EXPECT_EQ(ExtendKeyRange(C()->Compare, given, {v0->levels[1].Slice()}).String(), "[m, n]");
  for (auto& l : v->levels) l.Release(IgnoreObsoleteFiles());
}

TEST(CheckOrdering, LevelsAndL0) {
  // An exclusive end at k lets the next table in the level begin at k. The second case has a real
  // key at k on both sides and is refused.
  auto sentinel = base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "k");
  struct Case {
    Layer layer;
    std::vector<TablePtr> tables;
    std::string want;  // empty: passes
  } cases[] = {
      {Level(1), {T(1, "a", sentinel), T(2, "k", "m")}, ""},
      {Level(1),
       {T(1, "a", "k"), T(2, "k", "m")},
       "L1 files 000001 and 000002 have overlapping ranges: [a#1,SET-k#1,SET] vs "
       "[k#1,SET-m#1,SET]"},
      {Level(0), {T(1, "a", "b", 0, 0), T(2, "a", "b", 0, 0)}, ""},
      {Level(0),
       {T(1, "a", "b", 5, 9), T(2, "a", "b", 1, 3)},
       "L0 files 000001 and 000002 are not properly ordered: <#5-#9> vs <#1-#3>"},
  };
  for (const Case& c : cases) {
    // Built in the given order, as a damaged MANIFEST could.
    std::vector<TablePtr> ts = c.tables;
    // The comparator ranks tables by their position in ts, not by key or sequence number. A normal
    // comparator would sort the tables into a valid order and leave CheckOrdering nothing to find.
    LevelSlice s = MakeLevelSlice(
        [&](const TablePtr& a, const TablePtr& b) {
          auto ia = std::find(ts.begin(), ts.end(), a), ib = std::find(ts.begin(), ts.end(), b);
          return ia < ib ? -1 : ia > ib ? 1 : 0;
        },
        ts);
    Error err = CheckOrdering(*C(), c.layer, s.Iter());
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(base::IsCorruptionError(err));
    }
  }
}

TEST(Version, ReleaseHandsEachBackingOverOnce) {
  List l;
  Version* v1 = l.Append(NewInitialVersion(C()));
  VersionEdit add;
  add.new_tables = {{1, T(1, "a", "b")}, {1, T(2, "c", "d")}, {2, T(3, "e", "f")}};
  Version* v2 = l.Append(Step(*v1, add));
  // Append will drop the list's own reference to v2, so this one alone keeps tables 1 and 3 from
  // being released.
  v2->Ref();  // a reader on v2
  VersionEdit del;
  del.deleted_tables[{1, base::TableNum(1)}] = add.new_tables[0].meta;
  del.deleted_tables[{2, base::TableNum(3)}] = add.new_tables[2].meta;
  Version* v3 = l.Append(Step(*v2, del));
  EXPECT_TRUE(l.backing_releases.empty());  // v2 still read
  v2->Unref();
  // The last reference hands over what v3 lacks. Keys are backing file numbers, which equal the
  // table numbers for physical tables; table 2 lives on in v3 and is absent.
  EXPECT_EQ(l.backing_releases, (std::map<uint64_t, int>{{1, 1}, {3, 1}}));
  EXPECT_EQ(v3->levels[1].Len(), 1);
  // With v1 and v2 gone, the one reference left on table 2 is v3's.
  EXPECT_EQ(add.new_tables[1].meta->Refs(), 1);
  // Dropping a version whose tables the next version holds releases nothing.
  VersionEdit none;
  none.new_tables = {{3, T(4, "x", "y")}};
  l.Append(Step(*v3, none));
  // Still the two backings from before, as this edit only adds table 4.
  EXPECT_EQ(l.released.Count(), 2u);
}

TEST(VersionList, Misuse) {
  List l;
  Version* v = l.Append(NewInitialVersion(C()));
  // Declared after l and so destroyed before it, which matters because the List destructor locks
  // the same mutex.
  std::lock_guard g(l.mu);
  // A version that is already linked can't be pushed again; a list also refuses to remove a
  // version it doesn't hold, or its own root.
  EXPECT_THROW(l.list.PushBack(v), platform::Panic);
  VersionList other;
  EXPECT_THROW(other.Remove(v), platform::Panic);
  EXPECT_THROW(l.list.Remove(const_cast<Version*>(l.list.Root())), platform::Panic);
}

// ---- bulk edits

TEST(BulkVersionEdit, FoldRules) {
  TablePtr t1 = T(1, "a", "b");
  // Marked so that the folded count has something to cancel: the addition counts +1 and the
  // deletion -1.
  t1->marked_for_compaction = true;
  {  // added then deleted at one level: gone from both maps, counts cancel
    BulkVersionEdit b;
    VersionEdit e1, e2;
    e1.new_tables = {{1, t1}};
    e2.deleted_tables[{1, base::TableNum(1)}] = t1;
    ASSERT_OK(b.Accumulate(e1));
    ASSERT_OK(b.Accumulate(e2));
    EXPECT_TRUE(b.added_tables[1].empty());
    EXPECT_TRUE(b.deleted_tables[1].empty());
    EXPECT_EQ(b.marked_for_compaction_count_diff, 0);
  }
  {  // moved L1 -> L2
    BulkVersionEdit b;
    VersionEdit e1, e2;
    e1.new_tables = {{1, t1}};
    // The deletion cancels the L1 addition still pending from e1, while the addition at L2 stays.
    // One edit may therefore delete and add the same table as long as the levels differ.
    e2.deleted_tables[{1, base::TableNum(1)}] = t1;
    e2.new_tables = {{2, t1}};
    ASSERT_OK(b.Accumulate(e1));
    ASSERT_OK(b.Accumulate(e2));
    EXPECT_TRUE(b.added_tables[1].empty());
    EXPECT_EQ(b.added_tables[2].size(), 1u);
  }
  {  // decoded deletions need the added-tables map
    VersionEdit e;
    // A null pointer stands for a deletion read back from its encoded record, which has only the
    // level and the number.
    e.deleted_tables[{1, base::TableNum(9)}] = nullptr;
    BulkVersionEdit b;
    EXPECT_EQ(b.Accumulate(e).Message(),
              "deleted file L1.000009's metadata is absent and bve.AddedByFileNum is nil");
    BulkVersionEdit r;
    // An empty map is present rather than absent, so the lookup takes place and fails on table 9.
    // That counts as corruption, unlike the missing map above.
    r.all_added_tables.emplace();
    Error err = r.Accumulate(e);
    EXPECT_EQ(err.Message(), "varnel: file deleted L1.000009 before it was inserted");
    EXPECT_TRUE(base::IsCorruptionError(err));
  }
  {  // delete and re-add one table at one level in one edit
    VersionEdit e;
    // The deletion is weighed against earlier edits only, so the addition in the same edit can't
    // satisfy it.
    e.deleted_tables[{1, base::TableNum(1)}] = t1;
    e.new_tables = {{1, t1}};
    BulkVersionEdit b;
    EXPECT_EQ(b.Accumulate(e).Message(), "varnel: file deleted L1.000001 before it was inserted");
  }
  {  // a virtual table gets the backing created in the same run
    auto backing = std::make_shared<TableBacking>();
    backing->disk_file_num = base::DiskFileNum(40);
    backing->size = 1000;
    auto vt = std::make_shared<TableMetadata>();
    vt->table_num = base::TableNum(41);
    vt->is_virtual = true;
    vt->ExtendPointKeyBounds(C()->Compare, MakeInternalKey("a", 1, InternalKeyKind::kSet),
                             MakeInternalKey("b", 1, InternalKeyKind::kSet));
    VersionEdit e1, e2;
    e1.created_backing_tables = {backing};
    // The table names its backing by file number alone; Accumulate finds backing 40 among those
    // created earlier in the run and attaches it, so e1 has to be folded first.
    e2.new_tables = {{1, vt, base::DiskFileNum(40)}};
    BulkVersionEdit b;
    ASSERT_OK(b.Accumulate(e1));
    ASSERT_OK(b.Accumulate(e2));
    EXPECT_EQ(vt->table_backing, backing);
    // A backing created twice comes from a damaged MANIFEST.
    Error dup = b.Accumulate(e1);
    EXPECT_TRUE(base::IsCorruptionError(dup)) << dup.Message();
    EXPECT_EQ(dup.Message(), "varnel: duplicate file backing 000040");
    auto orphan = std::make_shared<TableMetadata>();
    orphan->is_virtual = true;
    VersionEdit e3;
    // Backing 77 was never created in this run and the table brings none of its own, so there is
    // nothing to attach.
    e3.new_tables = {{1, orphan, base::DiskFileNum(77)}};
    EXPECT_EQ(b.Accumulate(e3).Message(), "TableBacking for virtual sstable must not be nil");
  }
}

TEST(BulkVersionEdit, ApplyFiguresAndErrors) {
  auto v0 = NewInitialVersion(C());
  auto blob = std::make_shared<PhysicalBlobFile>();
  blob->file_num = base::DiskFileNum(20);
  blob->size = 1000;
  blob->value_size = 400;
  TablePtr big = T(1, "a", "b"), bigger = T(2, "c", "d");
  big->size = 1000000;
  bigger->size = 3200000;
  // The reference covers 100 value bytes and leaves its physical size at 0 for Apply to fill in.
  bigger->blob_references = {{base::BlobFileID(20), 100, 0}};
  bigger->blob_reference_depth = 1;
  VersionEdit ve;
  ve.new_blob_files = {{base::BlobFileID(20), blob}};
  ve.new_tables = {{1, big}, {1, bigger}};
  auto v1 = Step(*v0, ve);
  // At 16000 bytes for one seek, 1000000 bytes gives 62, which is raised to the minimum of 100;
  // 3200000 bytes gives 200.
  EXPECT_EQ(big->init_allowed_seeks, 100);
  EXPECT_EQ(bigger->init_allowed_seeks, 200);
  // The file's physical size is shared out by value bytes: 100 * 1000 / 400 = 250.
  EXPECT_EQ(bigger->blob_references[0].estimated_physical_size, 250u);

  {  // rate 0: 100 seeks
    BulkVersionEdit b;
    VersionEdit e;
    e.new_tables = {{2, T(3, "a", "b")}};
    ASSERT_OK(b.Accumulate(e));
    auto r = b.Apply(*v0, 0);
    ASSERT_OK(r);
    EXPECT_EQ(e.new_tables[0].meta->init_allowed_seeks, 100);
  }
  {  // only deletions at an empty level
    BulkVersionEdit b;
    VersionEdit e;
    // L4 of v1 has no tables and the edit adds none, so the deletion can't match anything.
    e.deleted_tables[{4, base::TableNum(1)}] = big;
    ASSERT_OK(b.Accumulate(e));
    auto r = b.Apply(*v1, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "varnel: internal error: No current or added files but have deleted files: 1");
  }
  {  // a blob file with no value bytes is refused instead of divided by
    // value_size is left unset. Estimating a reference's physical size divides by it, so Apply has
    // to stop before that step.
    auto empty = std::make_shared<PhysicalBlobFile>();
    empty->file_num = base::DiskFileNum(30);
    empty->size = 10;
    TablePtr t = T(5, "x", "y");
    t->blob_references = {{base::BlobFileID(30), 5, 0}};
    t->blob_reference_depth = 1;
    VersionEdit e;
    e.new_blob_files = {{base::BlobFileID(30), empty}};
    e.new_tables = {{3, t}};
    BulkVersionEdit b;
    ASSERT_OK(b.Accumulate(e));
    auto r = b.Apply(*v1, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCorruptionError(r.error())) << r.error().Message();
  }
  {  // overlapping addition: the ordering check refuses it
    VersionEdit e;
    // The range [b, c] touches both L1 neighbours, [a, b] at b and [c, d] at c.
    e.new_tables = {{1, T(6, "b", "c")}};
    BulkVersionEdit b;
    ASSERT_OK(b.Accumulate(e));
    auto r = b.Apply(*v1, 0);
    ASSERT_FALSE(r);
    // Compares only the first 23 characters, the fixed prefix, so the wording of the ordering
    // message is free to change.
    EXPECT_EQ(r.error().Message().substr(0, 23), "varnel: internal error:");
  }
  {  // a replaced blob file names the new physical file
    auto repl = std::make_shared<PhysicalBlobFile>();
    repl->file_num = base::DiskFileNum(21);
    repl->size = 500;
    repl->value_size = 400;
    VersionEdit e;
    e.new_blob_files = {{base::BlobFileID(20), repl}};
    // Deletions are keyed by blob file id together with physical file number. Dropping physical
    // file 20 therefore doesn't cancel the addition of file 21 under the same id, and both entries
    // remain after the fold.
    e.deleted_blob_files[{base::BlobFileID(20), base::DiskFileNum(20)}] = blob;
    BulkVersionEdit b;
    ASSERT_OK(b.Accumulate(e));
    EXPECT_EQ(b.blob_files.added.size(), 1u);
    EXPECT_EQ(b.blob_files.deleted.size(), 1u);
    auto r = b.Apply(*v1, 0);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->blob_files.Lookup(base::BlobFileID(20)), base::DiskFileNum(21));
    (*r)->blob_files.Release(IgnoreObsoleteFiles());
  }
  for (auto& l : v1->levels) l.Release(IgnoreObsoleteFiles());
  v1->blob_files.Release(IgnoreObsoleteFiles());
}

// A history of flushes into L0, L0->L1 compactions, moves and deletions.
struct History {
  // A fixed seed gives the same draws on each run, so a failing step can be reproduced.
  std::mt19937 rng{7};
  int next_num = 1;
  // Each flush takes five numbers, seq to seq + 4, and then advances by 5, so L0 tables never
  // share a sequence number.
  base::SeqNum seq = 10;
  std::array<std::map<int, TablePtr>, kNumLevels> model;  // by table number

  // Zero padding makes byte order agree with numeric order, and lets Lo and Hi read the number
  // back after the leading k. The largest key a flush can produce is 8999 + 799 = 9798, well
  // within five digits.
  static std::string Key(int k) {
    char b[16];
    snprintf(b, sizeof b, "k%05d", k);
    return b;
  }
  TablePtr NewTable(int lo, int hi, base::SeqNum s0, base::SeqNum s1) {
    TablePtr t = T(next_num++, Key(lo), Key(hi), s0, s1);
    t->size = 1000 + rng() % 100000;
    return t;
  }
  int Lo(const TablePtr& t) { return std::stoi(std::string(t->Smallest().user_key.substr(1))); }
  int Hi(const TablePtr& t) { return std::stoi(std::string(t->Largest().user_key.substr(1))); }
  // Asks the model, not a Version, so the history can't inherit a mistake from the code being
  // tested. Both ends count as inside.
  bool Overlaps(int level, int lo, int hi) {
    for (auto& [n, t] : model[level]) {
      if (Lo(t) <= hi && lo <= Hi(t)) return true;
    }
    return false;
  }
  // Add and Del change the edit and the model together. Each edit that Next returns therefore has
  // to be applied, in order, or the model and the versions drift apart.
  void Add(VersionEdit& e, int level, TablePtr t) {
    e.new_tables.push_back({level, t});
    model[level][int(t->table_num)] = t;
  }
  void Del(VersionEdit& e, int level, const TablePtr& t) {
    e.deleted_tables[{level, t->table_num}] = t;
    model[level].erase(int(t->table_num));
  }
  // Draws 0 to 4 flush, 5 and 6 compact L0 into L1, 7 and 8 move a table one level down, and 9
  // deletes one. A draw that can't be carried out calls Next again before touching the edit or the
  // model, so nothing half done is left behind.
  VersionEdit Next() {
    VersionEdit e;
    int kind = int(rng() % 10);
    // With L0 empty a flush is forced, whatever was drawn, which also gets the history started.
    if (kind < 5 || model[0].empty()) {
      int lo = int(rng() % 9000);
      Add(e, 0, NewTable(lo, lo + int(rng() % 800), seq, seq + 4));
      seq += 5;
    } else if (kind < 7) {
      int lo = INT32_MAX, hi = 0;
      // Copied out first, because Del erases from the map and would invalidate a loop running over
      // it.
      std::vector<TablePtr> l0;
      for (auto& [n, t] : model[0]) l0.push_back(t);
      for (auto& t : l0) {
        lo = std::min(lo, Lo(t));
        hi = std::max(hi, Hi(t));
        Del(e, 0, t);
      }
      // Chosen against the range of the L0 tables, before the loop below widens it. One pass is
      // enough: L1 tables don't overlap each other, so widening to cover a chosen one can't reach
      // another.
      std::vector<TablePtr> l1;
      for (auto& [n, t] : model[1]) {
        if (Lo(t) <= hi && lo <= Hi(t)) l1.push_back(t);
      }
      for (auto& t : l1) {
        lo = std::min(lo, Lo(t));
        hi = std::max(hi, Hi(t));
        Del(e, 1, t);
      }
      // Splits [lo, hi] into one to three adjacent pieces, the last taking the remainder. For 10
      // to 19 in three parts the width is 3, giving 10-12, 13-15 and 16-19.
      int parts = 1 + int(rng() % 3), width = (hi - lo + 1) / parts;
      for (int i = 0; i < parts; i++) {
        int a = lo + i * width, b = i == parts - 1 ? hi : a + width - 1;
        // With fewer keys than parts the width is 0 and the early pieces are empty. For the single
        // key 5 in three parts the first two have b = 4 and are skipped, and the last is 5-5.
        if (a > b) continue;
        Add(e, 1, NewTable(a, b, 0, seq));
      }
    } else if (kind < 9) {
      // At most 5, so that from + 1 is still a real level.
      int from = 1 + int(rng() % 5);
      if (model[from].empty()) return Next();
      auto it = model[from].begin();
      std::advance(it, rng() % model[from].size());
      TablePtr t = it->second;
      // Levels below L0 must stay free of overlaps, so a table moves only into a gap.
      if (Overlaps(from + 1, Lo(t), Hi(t))) return Next();
      Del(e, from, t);
      Add(e, from + 1, t);
    } else {
      int level = 2 + int(rng() % 5);
      if (model[level].empty()) return Next();
      TablePtr t = model[level].begin()->second;
      Del(e, level, t);
    }
    return e;
  }
};

// The same 300 edits go two ways: one version for each edit, and one bulk edit applied to an empty
// version. Both must print alike, which shows that cancelling and moving inside the fold loses
// nothing.
TEST(BulkVersionEdit, FoldedHistoryEqualsEditByEdit) {
  History h;
  List l;
  Version* cur = l.Append(NewInitialVersion(C()));
  BulkVersionEdit replay;
  // The decoded deletions below need this map to find their tables; without it the first one would
  // fail.
  replay.all_added_tables.emplace();
  for (int i = 0; i < 300; i++) {
    VersionEdit e = h.Next();
    cur = l.Append(Step(*cur, e));
    // The replay folds decoded records, whose deletions carry no metadata.
    std::string rec;
    ASSERT_OK(e.Encode(&rec));
    VersionEdit d;
    ASSERT_OK(d.Decode(rec));
    Error err = replay.Accumulate(d);
    ASSERT_OK(err) << i;
  }
  auto empty = NewInitialVersion(C());
  auto folded = replay.Apply(*empty, 16000);
  ASSERT_OK(folded);
  EXPECT_EQ((*folded)->DebugString(), cur->DebugString());
  EXPECT_OK(cur->CheckOrdering());
  // Counting against the model catches a table that both ways lose or keep alike, which comparing
  // them with each other would miss.
  int64_t tables = 0;
  for (int level = 0; level < kNumLevels; level++) tables += int64_t(h.model[level].size());
  int64_t got = 0;
  for (auto& lm : cur->levels) got += lm.Len();
  EXPECT_EQ(got, tables);
  for (auto& lm : (*folded)->levels) lm.Release(IgnoreObsoleteFiles());
}

// Readers walk an old version while the next versions are built from it (run under TSan).
TEST(Version, ReadersWalkOldVersionWhileCloneIsEdited) {
  History h;
  List l;
  Version* cur = l.Append(NewInitialVersion(C()));
  for (int i = 0; i < 100; i++) cur = l.Append(Step(*cur, h.Next()));
  Version* old = cur;
  // Taken before any further Append, which would otherwise drop the last reference and release the
  // tables under the readers.
  old->Ref();
  // Recorded before any thread starts, as the text each reader must keep seeing.
  std::string want = old->DebugString();
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        if (old->DebugString() != want) mismatches++;
        (void)old->Overlaps(1, base::UserKeyBoundsInclusive("k01000", "k05000"));
      }
    });
  }
  // The first Step reads old on this thread while the readers walk it; later ones build on its
  // successors, which still hold many of the same tables.
  for (int i = 0; i < 100; i++) cur = l.Append(Step(*cur, h.Next()));
  // Joined before Unref, since the threads use old and the local variables by reference.
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  old->Unref();
}

// ---- virtual backings

TEST(VirtualBackings, CountsOrderAndText) {
  VirtualBackings vb;
  EXPECT_EQ(vb.String(), "no virtual backings\n");
  auto mk = [](uint64_t n, uint64_t size) {
    auto b = std::make_shared<TableBacking>();
    b->disk_file_num = base::DiskFileNum(n);
    b->size = size;
    return b;
  };
  // Added as 7 and then 3, so the expected text also shows that output is ordered by file number.
  auto b7 = mk(7, 100), b3 = mk(3, 50);
  vb.AddAndRef(b7);
  vb.AddAndRef(b3);
  EXPECT_EQ(b7->refs.load(), 1);
  auto vt = [&](uint64_t num, uint64_t size) {
    auto t = std::make_shared<TableMetadata>();
    t->table_num = base::TableNum(num);
    t->size = size;
    t->is_virtual = true;
    t->table_backing = b7;
    return t;
  };
  auto t1 = vt(10, 30), t2 = vt(11, 40);
  vb.AddTable(*t1);
  vb.AddTable(*t2);
  // The total is 100 + 50 = 150, and backing 7 has 30 + 40 = 70 bytes in virtual tables.
  EXPECT_EQ(vb.String(),
            "2 virtual backings, total size 150:\n"
            "  000003:  size=50  useCount=0  protectionCount=0  virtualizedSize=0\n"
            "  000007:  size=100  useCount=2  protectionCount=0  virtualizedSize=70\n"
            "unused virtual backings: 000003\n");
  EXPECT_THROW(vb.Remove(base::DiskFileNum(7)), platform::Panic);
  // Protection alone has to keep the backing in use after both of its tables are removed.
  vb.Protect(base::DiskFileNum(7));
  vb.RemoveTable(*t1);
  vb.RemoveTable(*t2);
  EXPECT_EQ(vb.Unused().size(), 1u);  // still protected
  vb.Unprotect(base::DiskFileNum(7));
  EXPECT_EQ(vb.Unused().size(), 2u);
  // Its counts are back at zero, so neither another Unprotect nor another RemoveTable may take
  // them below that.
  EXPECT_THROW(vb.Unprotect(base::DiskFileNum(7)), platform::Panic);
  EXPECT_THROW(vb.RemoveTable(*t1), platform::Panic);
  EXPECT_THROW(vb.Protect(base::DiskFileNum(99)), platform::Panic);
  auto dup = mk(3, 1);
  EXPECT_THROW(vb.AddAndRef(dup), platform::Panic);
  // The count rises even though the call panics, because the reference is taken ahead of the
  // duplicate test.
  EXPECT_EQ(dup->refs.load(), 1);
  vb.Remove(base::DiskFileNum(7));
  // Removing backing 7 takes its 100 bytes off the total, leaving one backing of 50.
  EXPECT_EQ(vb.Stats(), (std::pair<int, uint64_t>{1, 50}));
  EXPECT_EQ(vb.DiskFileNums(), std::vector<base::DiskFileNum>{base::DiskFileNum(3)});
}

// ---- current blob files

struct BlobFixture {
  // The clock stands at one million seconds until a test advances it, so ages are exact.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  CurrentBlobFileSet set;
  BlobFixture(std::chrono::nanoseconds min_age) {
    // The clock callback captures this, so a fixture must not be copied or moved after
    // construction.
    set.Init(nullptr, BlobRewriteHeuristic{[this] { return now; }, min_age});
  }
  static BlobFileMetadata Blob(uint64_t id, uint64_t value_size, uint64_t created) {
    auto p = std::make_shared<PhysicalBlobFile>();
    p->file_num = base::DiskFileNum(id);
    p->size = value_size + 10;
    p->value_size = value_size;
    p->creation_time = created;
    return {base::BlobFileID(id), p};
  }
  // Each of these tables spans a to b. Several can share a level because the set is fed edits
  // directly and no version is built whose ordering would be checked.
  static TablePtr Referencing(int num, uint64_t id, uint64_t vs) {
    TablePtr t = T(num, "a", "b");
    t->blob_references = {{base::BlobFileID(id), vs, 0}};
    t->blob_reference_depth = 1;
    return t;
  }
};

TEST(CurrentBlobFileSet, ReferencesHeapsAndDeletion) {
  using namespace std::chrono_literals;
  BlobFixture f(1h);
  BlobRewriteHeuristicStats hs;
  EXPECT_EQ(f.set.Stats(&hs).count, 0u);
  EXPECT_FALSE(f.set.ReplacementCandidate());
  EXPECT_TRUE(f.set.ReferencingTables(base::BlobFileID(1)).empty());

  uint64_t created = 1'000'000 - 600;  // ten minutes ago
  // Two references of 50 bytes cover all 100 value bytes of file 5, so it starts fully referenced.
  TablePtr a = BlobFixture::Referencing(1, 5, 50), b = BlobFixture::Referencing(2, 5, 50);
  VersionEdit e1;
  e1.new_blob_files = {BlobFixture::Blob(5, 100, created)};
  e1.new_tables = {{1, a}, {1, b}};
  ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&e1));
  // A move keeps everything.
  VersionEdit mv;
  // Deletion and addition sit in one edit, so file 5's live bytes have to net out at 100.
  mv.deleted_tables[{1, a->table_num}] = a;
  mv.new_tables = {{2, a}};
  ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&mv));
  EXPECT_EQ(f.set.Stats(&hs).referenced_value_size, 100u);
  EXPECT_EQ(hs.count_files_fully_referenced, 1);

  VersionEdit e2;
  e2.deleted_tables[{2, a->table_num}] = a;
  ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&e2));
  f.set.Stats(&hs);
  EXPECT_EQ(hs.count_files_too_recent, 1);
  // With table a gone, 50 of 100 bytes are live, but the file is ten minutes old and the minimum
  // age is an hour.
  EXPECT_DOUBLE_EQ(hs.next_eligible_live_pct, 50.0);
  EXPECT_FALSE(f.set.ReplacementCandidate());
  f.now += 1h;
  f.set.Stats(&hs);
  EXPECT_EQ(hs.count_files_too_recent, 1);  // Stats alone does not move it
  // Asking for a candidate is what moves files that have come of age, here 70 minutes old, to the
  // eligible side.
  ASSERT_TRUE(f.set.ReplacementCandidate());
  f.set.Stats(&hs);
  EXPECT_EQ(hs.count_files_eligible, 1);

  VersionEdit e3;
  e3.deleted_tables[{1, b->table_num}] = b;
  ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&e3));
  // The set itself writes the blob file's deletion into the caller's edit once the last reference
  // goes, which is why it takes the edit by pointer.
  EXPECT_EQ(e3.deleted_blob_files.size(), 1u);
  EXPECT_EQ(f.set.Stats(&hs).count, 0u);
  EXPECT_EQ(hs.count_files_eligible, 0);

  VersionEdit dup;
  dup.new_blob_files = {BlobFixture::Blob(6, 100, created), BlobFixture::Blob(6, 100, created)};
  EXPECT_EQ(f.set.ApplyAndUpdateVersionEdit(&dup).Message(),
            "varnel: new blob file 6 already exists");
  VersionEdit missing;
  missing.new_tables = {{1, BlobFixture::Referencing(9, 99, 1)}};
  EXPECT_EQ(f.set.ApplyAndUpdateVersionEdit(&missing).Message(),
            "varnel: referenced blob file 99 not found");
}

// A stored creation time beyond what the clock can hold is in the future, not in the past.
TEST(CurrentBlobFileSet, CreationTimesBeyondTheClockAreRecent) {
  using namespace std::chrono_literals;
  // A 64-bit nanosecond clock ends near 9.2 billion seconds, so ten billion already overflows it.
  // The other two values would turn negative if read as signed.
  for (uint64_t created : {uint64_t{10'000'000'000}, uint64_t{1} << 63, ~uint64_t{0}}) {
    BlobFixture f(1h);
    VersionEdit e;
    e.new_blob_files = {BlobFixture::Blob(1, 100, created)};
    TablePtr a = BlobFixture::Referencing(1, 1, 30);
    e.new_tables = {{1, a}, {1, BlobFixture::Referencing(2, 1, 30)}};
    ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&e));
    VersionEdit d;
    // Leaves 30 of 100 bytes live, so only the creation time keeps the file from being a
    // candidate.
    d.deleted_tables[{1, a->table_num}] = a;
    ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&d));
    BlobRewriteHeuristicStats hs;
    f.set.Stats(&hs);
    EXPECT_EQ(hs.count_files_too_recent, 1) << created;
    EXPECT_FALSE(f.set.ReplacementCandidate()) << created;
  }
}

TEST(CurrentBlobFileSet, LeastLiveCandidateFirst) {
  // A minimum age of zero takes age out of the decision and leaves only the live share.
  BlobFixture f(std::chrono::nanoseconds(0));
  VersionEdit e;
  e.new_blob_files = {BlobFixture::Blob(1, 100, 5), BlobFixture::Blob(2, 100, 5)};
  TablePtr a30 = BlobFixture::Referencing(1, 1, 30), a70 = BlobFixture::Referencing(2, 1, 70);
  TablePtr b70 = BlobFixture::Referencing(3, 2, 70), b30 = BlobFixture::Referencing(4, 2, 30);
  e.new_tables = {{1, a30}, {1, a70}, {1, b70}, {1, b30}};
  ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&e));
  VersionEdit d;
  d.deleted_tables[{1, a70->table_num}] = a70;  // file 1 at 30% live
  d.deleted_tables[{1, b30->table_num}] = b30;  // file 2 at 70% live
  ASSERT_OK(f.set.ApplyAndUpdateVersionEdit(&d));
  // Asked twice, because returning a candidate must not remove it: the same file comes back until
  // an edit changes it.
  for (int i = 0; i < 2; i++) {
    auto c = f.set.ReplacementCandidate();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->file_id, base::BlobFileID(1));
  }
  EXPECT_EQ(f.set.ReferencingTables(base::BlobFileID(2)),
            std::vector<const TableMetadata*>{b70.get()});
}

}  // namespace
}  // namespace varnel::manifest
