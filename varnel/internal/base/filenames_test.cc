/*
 * Tests name making and parsing through the default file system, then the missing-file report and
 * the two cleaners on real files. The TempDir fixture gives each of the latter tests its own
 * directory, which Touch fills with empty files, since only their names matter. Fatal reports go
 * to RecordingFataler, whose LogFatal returns, so Fatalf ends in a platform::Panic that the test
 * can catch.
 */
#include "varnel/internal/base/filenames.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/cleaner.h"

namespace varnel::base {
namespace {

TEST(Filenames, Make) {
  EXPECT_EQ(MakeFilename(FileType::kTable, DiskFileNum{12}), "000012.sst");
  EXPECT_EQ(MakeFilename(FileType::kManifest, DiskFileNum{1234567}), "MANIFEST-1234567");
  EXPECT_EQ(MakeFilename(FileType::kOptions, DiskFileNum{9}), "OPTIONS-000009");
  EXPECT_EQ(MakeFilename(FileType::kOldTemp, DiskFileNum{5}), "CURRENT.000005.dbtmp");
  EXPECT_EQ(MakeFilename(FileType::kTemp, DiskFileNum{4}), "temporary.000004.dbtmp");
  EXPECT_EQ(MakeFilename(FileType::kBlob, DiskFileNum{3}), "000003.blob");
  // The lock file has one fixed name, so the number is ignored.
  EXPECT_EQ(MakeFilename(FileType::kLock, DiskFileNum{77}), "LOCK");
  EXPECT_THROW(MakeFilename(FileType::kLog, DiskFileNum{1}), platform::Panic);
  // One past kBlob, the last enumerator, so no case matches and the final panic is reached.
  EXPECT_THROW(MakeFilename(FileType{8}, DiskFileNum{1}), platform::Panic);
  EXPECT_EQ(String(BlobFileID{7}), "B000007");
  EXPECT_EQ(String(TableNum{7}), "000007");
  EXPECT_EQ(String(DiskFileNum{1234567}), "1234567");
  EXPECT_EQ(String(FileType::kOldTemp), "old-temp");
  EXPECT_EQ(String(FileType{9}), "unknown");
  EXPECT_EQ(MakeFilepath(*vfs::Default(), "/db", FileType::kTable, DiskFileNum{1}),
            "/db/000001.sst");
}

TEST(Filenames, Parse) {
  // Rows that fail expect the ParsedFilename defaults, kLog and 0. The exception is 000003.log,
  // which keeps its number 3 while ok stays false.
  struct Case {
    const char* path;
    FileType type;
    uint64_t num;
    bool ok;
  } cases[] = {
      {"/db/000012.sst", FileType::kTable, 12, true},
      {"7.sst", FileType::kTable, 7, true},
      {"000003.blob", FileType::kBlob, 3, true},
      {"MANIFEST-000002", FileType::kManifest, 2, true},
      {"MANIFEST-x", FileType::kLog, 0, false},
      {"000003.log", FileType::kLog, 3, false},
      {"LOCK", FileType::kLock, 0, true},
      {"LOCKED", FileType::kLog, 0, false},
      {"OPTIONS-000009", FileType::kOptions, 9, true},
      {"temporary.000004.dbtmp", FileType::kTemp, 4, true},
      {"CURRENT.000005.dbtmp", FileType::kOldTemp, 5, true},
      {"CURRENT.dbtmp", FileType::kLog, 0, false},
      {"README", FileType::kLog, 0, false},
      {"x.sst", FileType::kLog, 0, false},
      {"18446744073709551616.sst", FileType::kLog, 0, false},  // past 64 bits
  };
  for (const auto& c : cases) {
    ParsedFilename p = ParseFilename(*vfs::Default(), c.path);
    EXPECT_EQ(p.ok, c.ok) << c.path;
    EXPECT_EQ(p.type, c.type) << c.path;
    EXPECT_EQ(static_cast<uint64_t>(p.num), c.num) << c.path;
  }
}

class TempDir : public testing::Test {
 protected:
  vfs::FS& fs() { return *vfs::Default(); }
  std::string Path(std::string_view name) { return fs().PathJoin({dir_, name}); }
  void Touch(std::string_view name) {
    auto f = fs().Create(Path(name), std::string(vfs::kWriteCategoryUnspecified));
    ASSERT_OK(f);
    ASSERT_OK((*f)->Close());
  }
  platform::testutil::TempDir tmp_{"base_fn"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

struct RecordingFataler : Fataler {
  std::string msg;
  void LogFatal(std::string_view m) override { msg = m; }
};

TEST_F(TempDir, NotExistDetails) {
  // One log, one table, one manifest, and README, which does not parse and becomes the 1 unknown;
  // together they make the 4 files expected below.
  for (const char* n : {"000001.log", "000002.sst", "MANIFEST-000003", "README"}) Touch(n);
  const std::string missing = Path("000009.sst");
  auto opened = fs().Open(missing);
  ASSERT_FALSE(opened.has_value());
  platform::Error err = AddDetailsToNotExistError(fs(), missing, opened.error());
  EXPECT_EQ(err.Message(), opened.error().Message());
  EXPECT_TRUE(platform::errors::IsNotExist(err));
  const auto* d = platform::errors::FindDetail<DetailText>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->text, "filename: " + missing +
                         "; directory contains 4 files, 1 unknown, 1 tables, 1 logs, 1 manifests");
  // A success value passes through before any listing is tried.
  EXPECT_OK(AddDetailsToNotExistError(fs(), missing, platform::Error()));

  // nodir does not exist, so listing it fails and the detail holds the list error instead of
  // counts. The error passed in is only a carrier here.
  platform::Error list_err = AddDetailsToNotExistError(fs(), Path("nodir/x.sst"), opened.error());
  const auto* ld = platform::errors::FindDetail<DetailText>(list_err);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->text.rfind("list err: ", 0), 0u);

  RecordingFataler f;
  // Not a not-exist error, so MustExist returns without reporting and msg stays empty.
  MustExist(fs(), missing, &f, platform::errors::New("other"));
  EXPECT_EQ(f.msg, "");
  // The panic comes after LogFatal has stored the text, so msg can be examined next.
  EXPECT_THROW(MustExist(fs(), missing, &f, opened.error()), platform::Panic);
  EXPECT_NE(f.msg.find("directory contains 4 files"), std::string::npos) << f.msg;
}

TEST_F(TempDir, Cleaners) {
  Touch("000005.sst");
  Touch("OPTIONS-000006");
  Touch("000007.sst");
  ArchiveCleaner archive;
  // Only the table is kept in archive; the options file is removed outright and appears in neither
  // listing.
  ASSERT_OK(archive.Clean(fs(), FileType::kOptions, Path("OPTIONS-000006")));
  ASSERT_OK(archive.Clean(fs(), FileType::kTable, Path("000005.sst")));
  auto names = fs().List(dir_);
  ASSERT_OK(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"000007.sst", "archive"}));
  auto archived = fs().List(Path("archive"));
  ASSERT_OK(archived);
  EXPECT_EQ(*archived, (std::vector<std::string>{"000005.sst"}));
  EXPECT_EQ(archive.String(), "archive");

  DeleteCleaner del;
  ASSERT_OK(del.Clean(fs(), FileType::kTable, Path("000007.sst")));
  // The file is already gone, so the second delete must pass the not-exist error on to the caller.
  EXPECT_TRUE(platform::errors::IsNotExist(del.Clean(fs(), FileType::kTable, Path("000007.sst"))));
  EXPECT_EQ(del.String(), "delete");
}

}  // namespace
}  // namespace varnel::base
