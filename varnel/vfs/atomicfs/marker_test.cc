/*
 * Checks atomic markers on an in-memory file system that can also simulate crashes and failed
 * directory syncs. The cases locate a marker, from the directory or from a made-up list of names,
 * move it, and compare the directory listing or what a new reader finds. The fixture gives them
 * one file system and one directory. The crash case also hooks the calls made during a move and
 * reads copies of the disk as a crash at that point could leave it.
 */
#include "varnel/vfs/atomicfs/marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::atomicfs {
namespace {

namespace errors = platform::errors;

// Both pointers refer to one file system: mem_ gives access to the crash and failure controls, fs_
// is what the marker code takes. fs_ is initialised from mem_, so mem_ must stay declared first.
class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fs_->MkdirAll(dir_, 0700));
    // The directory itself has to be durable before a crash is simulated, or a reader of the
    // crashed copy might not find it.
    mem_->SyncAll();
  }

  // Sorted, so that comparisons do not depend on the order in which the file system lists entries.
  std::vector<std::string> Listing() {
    auto l = fs_->List(dir_);
    EXPECT_OK(l);
    std::sort(l->begin(), l->end());
    return *l;
  }
  void Touch(const std::string& name) {
    auto f = fs_->Create(fs_->PathJoin({dir_, name}), "test");
    ASSERT_OK(f);
    ASSERT_OK((*f)->Close());
  }

  std::shared_ptr<vfs::vfstest::MemFS> mem_ = vfs::vfstest::MemFS::New();
  std::shared_ptr<vfs::FS> fs_ = mem_;
  std::string dir_ = "db";
};

TEST_F(MarkerTest, ThreeMovesLeaveOneMarkerThatANewReaderFinds) {
  // The second value contains dots: "marker.manifest.000003.v1.2.3.tar" must read back as
  // "v1.2.3.tar", so only the dots before the value separate fields.
  for (const std::string last : {"MANIFEST-000009", "v1.2.3.tar"}) {
    ASSERT_OK(fs_->RemoveAll(dir_));
    ASSERT_OK(fs_->MkdirAll(dir_, 0700));
    Touch("marker.format-version.000004.013");  // another marker: left alone
    auto m = LocateMarker(fs_, dir_, "manifest");
    ASSERT_OK(m);
    EXPECT_EQ(m->value, "");
    EXPECT_EQ(m->marker->iter(), 0u);
    EXPECT_EQ(m->marker->filename(), "");
    EXPECT_EQ(m->marker->NextIter(), 1u);
    for (const std::string v : {"MANIFEST-000001", "MANIFEST-000005"}) {
      ASSERT_OK(m->marker->Move(v));
    }
    ASSERT_OK(m->marker->Move(last));
    // Three moves from an empty directory use iterations 1, 2 and 3, which leaves 4 for the next.
    EXPECT_EQ(m->marker->NextIter(), 4u);
    ASSERT_OK(m->marker->Close());
    EXPECT_EQ(Listing(), (std::vector<std::string>{"marker.format-version.000004.013",
                                                   "marker.manifest.000003." + last}));

    auto again = LocateMarker(fs_, dir_, "manifest");
    ASSERT_OK(again);
    EXPECT_EQ(again->value, last);
    EXPECT_EQ(again->marker->iter(), 3u);
    EXPECT_TRUE(again->marker->obsolete_files().empty());
    ASSERT_OK(again->marker->Close());
  }
}

// A crash at any step of a move, on a file system that may persist the unsynced directory
// operations in any mix, leaves the old marker or the new one; once Move returns, the new one.
TEST_F(MarkerTest, NewMarkerIsDurableBeforeTheOldOneGoes) {
  namespace vfstest = vfs::vfstest;
  auto m = LocateMarker(fs_, dir_, "manifest");
  ASSERT_OK(m);
  ASSERT_OK(m->marker->Move("MANIFEST-000001"));
  // Plays the reader that opens the directory after a crash. A failed lookup yields "<error>",
  // which matches neither allowed value.
  auto found = [&](const std::shared_ptr<vfstest::MemFS>& fs) {
    auto l = LocateMarker(fs, dir_, "manifest");
    EXPECT_OK(l);
    if (!l) return std::string("<error>");
    EXPECT_OK(l->marker->Close());
    return l->value;
  };
  std::set<std::string> seen;
  int steps = 0;
  mem_->BeforeEachCall([&](vfstest::Op, const std::string&) {
    steps++;
    // Each seed picks another mix of surviving unsynced entries, so one step is tried with 16
    // possible disks.
    for (uint64_t seed = 0; seed < 16; seed++) {
      std::string v = found(mem_->Crash({.seed = seed, .reorder_entries = true}));
      EXPECT_TRUE(v == "MANIFEST-000001" || v == "MANIFEST-000002")
          << "step " << steps << ": " << v;
      seen.insert(v);
    }
  });
  ASSERT_OK(m->marker->Move("MANIFEST-000002"));
  // The hook captures locals by reference and counts steps, so it is removed before the calls that
  // are not part of the move.
  mem_->BeforeEachCall(nullptr);
  EXPECT_GE(steps, 4);  // create, close, directory sync, remove
  // Seeing both values shows that the crashes really covered the switch, not just one side of it.
  EXPECT_EQ(seen, (std::set<std::string>{"MANIFEST-000001", "MANIFEST-000002"}));
  for (uint64_t seed = 0; seed < 16; seed++) {
    EXPECT_EQ(found(mem_->Crash({.seed = seed, .reorder_entries = true})), "MANIFEST-000002");
  }

  // A failing directory sync before the new marker exists is an error and changes nothing.
  mem_->Inject({.op = vfstest::Op::kDirSync});
  // A set Error converts to true, so this expects a failure. The attempt still uses up iteration
  // 3.
  EXPECT_TRUE(m->marker->Move("MANIFEST-000003"));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"marker.manifest.000002.MANIFEST-000002"}));

  // A failing directory sync after it stops the process before the old marker goes.
  mem_->Inject({.op = vfstest::Op::kDirSync, .nth = 2});
  // The first sync passes and the second, after the file of iteration 4 was created, fails. Both
  // files remain, and a later reader would take iteration 4.
  EXPECT_THROW((void)m->marker->Move("MANIFEST-000003"), platform::Panic);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"marker.manifest.000002.MANIFEST-000002",
                                                 "marker.manifest.000004.MANIFEST-000003"}));
  EXPECT_EQ(m->marker->NextIter(), 5u);
  ASSERT_OK(m->marker->Close());
}

TEST_F(MarkerTest, HighestIterationWinsInEitherListingOrder) {
  const std::string i3 = "marker.manifest.000003.MANIFEST-000003";
  const std::string i5 = "marker.manifest.000005.MANIFEST-000005";
  for (const auto& listing : {std::vector<std::string>{i3, "000004.log", i5},
                              std::vector<std::string>{i5, i3, "OPTIONS-000002"}}) {
    // Only the names in the listing count here; none of these files exists in the directory.
    auto m = LocateMarkerInListing(fs_, dir_, "manifest", listing);
    ASSERT_OK(m);
    EXPECT_EQ(m->value, "MANIFEST-000005");
    EXPECT_EQ(m->marker->filename(), i5);
    EXPECT_EQ(m->marker->obsolete_files(), std::vector<std::string>{i3});
    EXPECT_EQ(m->marker->NextIter(), 6u);
    ASSERT_OK(m->marker->Close());
  }
  // Same iteration: the first listed is current.
  const std::string a = "marker.manifest.000002.A", b = "marker.manifest.000002.B";
  auto m = LocateMarkerInListing(fs_, dir_, "manifest", {a, b});
  ASSERT_OK(m);
  EXPECT_EQ(m->value, "A");
  EXPECT_EQ(m->marker->obsolete_files(), std::vector<std::string>{b});
  ASSERT_OK(m->marker->Close());
}

TEST_F(MarkerTest, UnparsableMarkerFilesFailLocating) {
  // The message quotes what was left to parse when it failed: all of "x" without a further dot,
  // but only "000001" once the name "manifest" was split off. The last case does not fit in 64
  // bits.
  const std::pair<std::string, std::string> cases[] = {
      {"marker.x", "invalid marker filename: \"x\""},
      {"marker.manifest.000001", "invalid marker filename: \"000001\""},
      {"marker.other.12a.v", "invalid marker filename: \"12a.v\""},
      {"marker.other..v", "invalid marker filename: \".v\""},
      {"marker.other.99999999999999999999999.v",
       "invalid marker filename: \"99999999999999999999999.v\""},
  };
  for (const auto& [entry, msg] : cases) {
    // A valid marker comes first, so the failure can only come from the bad entry, even where that
    // belongs to another marker.
    auto m = LocateMarkerInListing(fs_, dir_, "manifest", {"marker.manifest.000001.M", entry});
    ASSERT_FALSE(m) << entry;
    EXPECT_EQ(m.error().Message(), msg);
  }
  Touch("marker.x");
  EXPECT_FALSE(LocateMarker(fs_, dir_, "manifest"));
  EXPECT_TRUE(errors::IsNotExist(LocateMarker(fs_, dir_ + "/missing", "manifest").error()));
}

TEST_F(MarkerTest, RemoveObsolete) {
  Touch("marker.manifest.000001.A");
  Touch("marker.manifest.000003.C");
  // The listing names iteration 2, which was never created, so RemoveObsolete meets one file that
  // exists and one that does not.
  auto m = LocateMarkerInListing(
      fs_, dir_, "manifest",
      {"marker.manifest.000001.A", "marker.manifest.000002.B", "marker.manifest.000003.C"});
  ASSERT_OK(m);
  ASSERT_EQ(m->marker->obsolete_files().size(), 2u);  // 000002 is already gone
  ASSERT_OK(m->marker->RemoveObsolete());
  EXPECT_TRUE(m->marker->obsolete_files().empty());
  EXPECT_EQ(Listing(), std::vector<std::string>{"marker.manifest.000003.C"});
  ASSERT_OK(m->marker->Move("D"));
  EXPECT_EQ(Listing(), std::vector<std::string>{"marker.manifest.000004.D"});
  ASSERT_OK(m->marker->Close());
}

}  // namespace
}  // namespace varnel::atomicfs
