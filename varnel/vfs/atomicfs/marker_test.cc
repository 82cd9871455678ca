#include "varnel/vfs/atomicfs/marker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "varnel/vfs/wrapped_fs.h"

namespace varnel::atomicfs {
namespace {

namespace errors = platform::errors;

// Records the order of the operations that make a move durable.
class RecordingFS final : public vfs::WrappedFS {
 public:
  RecordingFS() : WrappedFS(vfs::Default()) {}
  std::vector<std::string> ops;
  Error fail_dir_sync;

  Result<std::unique_ptr<vfs::File>> Create(const std::string& name,
                                            const vfs::DiskWriteCategory& c) override {
    ops.push_back("create " + PathBase(name));
    return WrappedFS::Create(name, c);
  }
  Error Remove(const std::string& name) override {
    ops.push_back("remove " + PathBase(name));
    return WrappedFS::Remove(name);
  }
  Result<std::unique_ptr<vfs::File>> OpenDir(const std::string& name) override;
};

class RecordingDir final : public vfs::WrappedFile {
 public:
  RecordingDir(std::unique_ptr<vfs::File> f, RecordingFS* fs)
      : WrappedFile(std::move(f)), fs_(fs) {}
  Error Sync() override {
    fs_->ops.push_back("syncdir");
    if (fs_->fail_dir_sync) return fs_->fail_dir_sync;
    return WrappedFile::Sync();
  }

 private:
  RecordingFS* fs_;
};

Result<std::unique_ptr<vfs::File>> RecordingFS::OpenDir(const std::string& name) {
  auto d = WrappedFS::OpenDir(name);
  if (!d) return d;
  return std::unique_ptr<vfs::File>(std::make_unique<RecordingDir>(std::move(*d), this));
}

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marker_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Listing() {
    auto l = fs_->List(dir_);
    EXPECT_TRUE(l);
    std::sort(l->begin(), l->end());
    return *l;
  }
  void Touch(const std::string& name) {
    auto f = fs_->Create(fs_->PathJoin({dir_, name}), "test");
    ASSERT_TRUE(f);
    ASSERT_FALSE((*f)->Close());
  }

  std::shared_ptr<RecordingFS> rec_ = std::make_shared<RecordingFS>();
  std::shared_ptr<vfs::FS> fs_ = rec_;
  std::string dir_;
};

TEST_F(MarkerTest, ThreeMovesLeaveOneMarkerThatANewReaderFinds) {
  for (const std::string last : {"MANIFEST-000009", "v1.2.3.tar"}) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Touch("marker.format-version.000004.013");  // another marker: left alone
    auto m = LocateMarker(fs_, dir_, "manifest");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->value, "");
    EXPECT_EQ(m->marker->iter(), 0u);
    EXPECT_EQ(m->marker->filename(), "");
    EXPECT_EQ(m->marker->NextIter(), 1u);
    for (const std::string v : {"MANIFEST-000001", "MANIFEST-000005"}) {
      ASSERT_FALSE(m->marker->Move(v));
    }
    ASSERT_FALSE(m->marker->Move(last));
    EXPECT_EQ(m->marker->NextIter(), 4u);
    ASSERT_FALSE(m->marker->Close());
    EXPECT_EQ(Listing(), (std::vector<std::string>{"marker.format-version.000004.013",
                                                   "marker.manifest.000003." + last}));

    auto again = LocateMarker(fs_, dir_, "manifest");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value, last);
    EXPECT_EQ(again->marker->iter(), 3u);
    EXPECT_TRUE(again->marker->obsolete_files().empty());
    ASSERT_FALSE(again->marker->Close());
  }
}

TEST_F(MarkerTest, NewMarkerIsDurableBeforeTheOldOneGoes) {
  auto m = LocateMarker(fs_, dir_, "manifest");
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->marker->Move("MANIFEST-000001"));
  rec_->ops.clear();
  ASSERT_FALSE(m->marker->Move("MANIFEST-000002"));
  EXPECT_EQ(rec_->ops,
            (std::vector<std::string>{"create marker.manifest.000002.MANIFEST-000002", "syncdir",
                                      "remove marker.manifest.000001.MANIFEST-000001"}));
  // A failing directory sync stops the process, and the old marker is still there.
  rec_->fail_dir_sync = errors::New("EIO");
  EXPECT_THROW((void)m->marker->Move("MANIFEST-000003"), platform::Panic);
  rec_->fail_dir_sync = Error();
  EXPECT_EQ(Listing().size(), 2u);
  EXPECT_EQ(m->marker->NextIter(), 4u);
  ASSERT_FALSE(m->marker->Close());
}

TEST_F(MarkerTest, HighestIterationWinsInEitherListingOrder) {
  const std::string i3 = "marker.manifest.000003.MANIFEST-000003";
  const std::string i5 = "marker.manifest.000005.MANIFEST-000005";
  for (const auto& listing : {std::vector<std::string>{i3, "000004.log", i5},
                              std::vector<std::string>{i5, i3, "OPTIONS-000002"}}) {
    auto m = LocateMarkerInListing(fs_, dir_, "manifest", listing);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->value, "MANIFEST-000005");
    EXPECT_EQ(m->marker->filename(), i5);
    EXPECT_EQ(m->marker->obsolete_files(), std::vector<std::string>{i3});
    EXPECT_EQ(m->marker->NextIter(), 6u);
    ASSERT_FALSE(m->marker->Close());
  }
  // Same iteration: the first listed is current.
  const std::string a = "marker.manifest.000002.A", b = "marker.manifest.000002.B";
  auto m = LocateMarkerInListing(fs_, dir_, "manifest", {a, b});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, "A");
  EXPECT_EQ(m->marker->obsolete_files(), std::vector<std::string>{b});
  ASSERT_FALSE(m->marker->Close());
}

TEST_F(MarkerTest, UnparsableMarkerFilesFailLocating) {
  const std::pair<std::string, std::string> cases[] = {
      {"marker.x", "invalid marker filename: \"x\""},
      {"marker.manifest.000001", "invalid marker filename: \"000001\""},
      {"marker.other.12a.v", "invalid marker filename: \"12a.v\""},
      {"marker.other..v", "invalid marker filename: \".v\""},
      {"marker.other.99999999999999999999999.v",
       "invalid marker filename: \"99999999999999999999999.v\""},
  };
  for (const auto& [entry, msg] : cases) {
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
  auto m = LocateMarkerInListing(
      fs_, dir_, "manifest",
      {"marker.manifest.000001.A", "marker.manifest.000002.B", "marker.manifest.000003.C"});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->marker->obsolete_files().size(), 2u);  // 000002 is already gone
  ASSERT_FALSE(m->marker->RemoveObsolete());
  EXPECT_TRUE(m->marker->obsolete_files().empty());
  EXPECT_EQ(Listing(), std::vector<std::string>{"marker.manifest.000003.C"});
  ASSERT_FALSE(m->marker->Move("D"));
  EXPECT_EQ(Listing(), std::vector<std::string>{"marker.manifest.000004.D"});
  ASSERT_FALSE(m->marker->Close());
}

}  // namespace
}  // namespace varnel::atomicfs
