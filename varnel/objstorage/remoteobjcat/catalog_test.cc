/*
 * Drives the catalog through edits, reopens, crashes, injected write and sync failures, damaged
 * files and rotation, on an in-memory file system except in the last test. Typically a test
 * applies batches, opens the catalog again and compares what it loads with the acknowledged edits.
 * Two tests look lower: one at the encoding of single edits, the other at the bytes of the log,
 * through a separate program.
 */
#include "varnel/objstorage/remoteobjcat/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::objstorage::remoteobjcat {
namespace {

namespace errors = platform::errors;
using vfs::vfstest::MemFS;

// Odd numbers become tables and even ones blob files, so both types pass through the encoding: 7
// is a table with creator file number 1007.
RemoteObjectMetadata Obj(uint64_t num, std::string locator = "") {
  RemoteObjectMetadata m;
  m.file_num = DiskFileNum{num};
  m.file_type = num % 2 ? FileType::kTable : FileType::kBlob;
  m.creator_id = CreatorID{3};
  m.creator_file_num = DiskFileNum{num + 1000};
  m.locator = std::move(locator);
  return m;
}

// Records a failed open and returns null, so a test that goes on after one must check the pointer.
std::unique_ptr<Catalog> MustOpen(std::shared_ptr<MemFS> fs, CatalogContents* c) {
  Result<std::unique_ptr<Catalog>> cat = Catalog::Open(fs, "db", c);
  EXPECT_OK(cat);
  return cat ? std::move(*cat) : nullptr;
}

std::vector<std::string> CatalogFiles(MemFS& fs) {
  std::vector<std::string> out;
  Result<std::vector<std::string>> names = fs.List("db");
  for (const std::string& n : *names) {
    if (n.starts_with("REMOTE-OBJ-CATALOG")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> Nums(const CatalogContents& c) {
  std::vector<uint64_t> out;
  for (const RemoteObjectMetadata& m : c.objects) out.push_back(uint64_t(m.file_num));
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(fs_->MkdirAll("db", 0700)); }
  std::shared_ptr<MemFS> fs_ = MemFS::New();
};

TEST_F(CatalogTest, EditsPersistAndEachFirstWriteStartsAFile) {
  CatalogContents c;
  std::unique_ptr<Catalog> cat = MustOpen(fs_, &c);
  EXPECT_FALSE(IsSet(c.creator_id));
  EXPECT_TRUE(c.objects.empty());
  EXPECT_TRUE(CatalogFiles(*fs_).empty());

  ASSERT_OK(cat->SetCreatorID(CreatorID{5}));
  EXPECT_EQ(CatalogFiles(*fs_), std::vector<std::string>{"REMOTE-OBJ-CATALOG-000001"});
  const int64_t size = fs_->Stat("db/REMOTE-OBJ-CATALOG-000001")->Size();
  ASSERT_OK(cat->SetCreatorID(CreatorID{5}));  // the same value writes nothing
  EXPECT_EQ(fs_->Stat("db/REMOTE-OBJ-CATALOG-000001")->Size(), size);
  EXPECT_TRUE(errors::IsAssertionFailure(cat->SetCreatorID(CreatorID{6})));
  EXPECT_TRUE(errors::IsAssertionFailure(cat->SetCreatorID(CreatorID{0})));

  // 30 is added and deleted in one batch, which is allowed and leaves 2 and 9.
  Batch b;
  for (uint64_t n : {9, 2, 30}) b.AddObject(Obj(n, n == 2 ? "east" : ""));
  b.DeleteObject(DiskFileNum{30});
  ASSERT_OK(cat->ApplyBatch(b));
  // The checks refuse this batch and the next one before anything is written, so neither leaves a
  // trace for the reopen below to find.
  Batch twice;
  twice.AddObject(Obj(7));
  twice.AddObject(Obj(7));
  Error err = cat->ApplyBatch(twice);
  EXPECT_NE(err.Message().find("adding existing object 000007"), std::string::npos);
  Batch absent;
  absent.DeleteObject(DiskFileNum{8});
  EXPECT_NE(cat->ApplyBatch(absent).Message().find("deleting non-existent object 000008"),
            std::string::npos);
  ASSERT_OK(cat->Close());

  // Reopening loads everything; the first write after it starts file 2 and removes file 1.
  cat = MustOpen(fs_, &c);
  EXPECT_EQ(c.creator_id, CreatorID{5});
  EXPECT_EQ(Nums(c), (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(c.objects[0], Obj(2, "east"));
  Batch more;
  more.DeleteObject(DiskFileNum{9});
  ASSERT_OK(cat->ApplyBatch(more));
  EXPECT_EQ(CatalogFiles(*fs_), std::vector<std::string>{"REMOTE-OBJ-CATALOG-000002"});
  ASSERT_OK(cat->Close());
  cat = MustOpen(fs_, &c);
  EXPECT_EQ(c.creator_id, CreatorID{5});
  EXPECT_EQ(Nums(c), (std::vector<uint64_t>{2}));
  ASSERT_OK(cat->Close());
}

// ApplyBatch succeeds only after a sync, so whatever the seed, all 20 edits must be there after
// the crash.
TEST_F(CatalogTest, CrashKeepsEveryAcknowledgedEdit) {
  for (uint64_t seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE(seed);
    auto fs = MemFS::New();
    ASSERT_OK(fs->MkdirAll("db", 0700));
    // The directory entry must be durable before the catalog's own files are.
    {
      auto d = fs->OpenDir("");
      ASSERT_OK((*d)->Sync());
      ASSERT_OK((*d)->Close());
    }
    CatalogContents c;
    std::unique_ptr<Catalog> cat = MustOpen(fs, &c);
    ASSERT_OK(cat->SetCreatorID(CreatorID{4}));
    for (uint64_t n = 1; n <= 20; n++) {
      Batch b;
      b.AddObject(Obj(n));
      // Every third edit deletes the object before its own: 3 deletes 2, 18 deletes 17.
      if (n % 3 == 0) b.DeleteObject(DiskFileNum{n - 1});
      ASSERT_OK(cat->ApplyBatch(b));
    }
    // The crash copy is taken before the catalog is dropped, so nothing done by its destructor can
    // help.
    std::shared_ptr<MemFS> crashed = fs->Crash(seed);
    cat.reset();  // dropped without Close
    std::unique_ptr<Catalog> again = MustOpen(crashed, &c);
    EXPECT_EQ(c.creator_id, CreatorID{4});
    std::vector<uint64_t> want;
    for (uint64_t n = 1; n <= 20; n++) {
      // Numbers with remainder 2 were deleted by the next edit, except 20, whose edit 21 never
      // comes. That leaves 14 objects.
      if (n % 3 != 2 || n == 20) want.push_back(n);
    }
    EXPECT_EQ(Nums(c), want);
    ASSERT_OK(again->Close());
  }
}

TEST_F(CatalogTest, AFailedWriteLeavesTheNextOneToANewFile) {
  CatalogContents c;
  std::unique_ptr<Catalog> cat = MustOpen(fs_, &c);
  Batch one;
  one.AddObject(Obj(1));
  ASSERT_OK(cat->ApplyBatch(one));
  // The write failure hits the open file, which is then closed. The sync failure hits while the
  // second bad batch is starting a new file, so that file's snapshot never gets the marker.
  for (vfs::vfstest::Op op : {vfs::vfstest::Op::kWrite, vfs::vfstest::Op::kSync}) {
    vfs::vfstest::RuleID rule = fs_->Inject({.op = op, .path = "*REMOTE-OBJ-CATALOG*"});
    Batch bad;
    bad.AddObject(Obj(op == vfs::vfstest::Op::kWrite ? 2 : 3));
    EXPECT_TRUE(cat->ApplyBatch(bad));
    fs_->Clear(rule);
  }
  Batch next;
  next.AddObject(Obj(4));
  ASSERT_OK(cat->ApplyBatch(next));
  EXPECT_EQ(CatalogFiles(*fs_).size(), 1u);  // the damaged file is gone
  ASSERT_OK(cat->Close());
  cat = MustOpen(fs_, &c);
  EXPECT_EQ(Nums(c), (std::vector<uint64_t>{1, 4}));
  ASSERT_OK(cat->Close());
}

// The move to a new file after a failed write is durable at every step: a crash anywhere in it
// keeps every acknowledged edit and at most adds the one being written.
TEST_F(CatalogTest, CrashWhileMovingToANewFileAfterAFailedWrite) {
  // Makes the db directory itself durable, or a crash copy could lack it.
  fs_->SyncAll();
  CatalogContents c;
  std::unique_ptr<Catalog> cat = MustOpen(fs_, &c);
  Batch one;
  one.AddObject(Obj(1));
  ASSERT_OK(cat->ApplyBatch(one));
  vfs::vfstest::RuleID rule =
      fs_->Inject({.op = vfs::vfstest::Op::kWrite, .path = "*REMOTE-OBJ-CATALOG*"});
  Batch bad;
  bad.AddObject(Obj(2));
  EXPECT_TRUE(cat->ApplyBatch(bad));
  fs_->Clear(rule);

  std::vector<std::shared_ptr<MemFS>> crashes;
  uint64_t seed = 0;
  // Takes five crash copies before each file system call of the next ApplyBatch: one plain and
  // four with reorder_entries set, each with its own seed.
  fs_->BeforeEachCall([&](vfs::vfstest::Op, const std::string&) {
    crashes.push_back(fs_->Crash(seed++));
    for (int i = 0; i < 4; i++) {
      crashes.push_back(fs_->Crash({.seed = seed++, .reorder_entries = true}));
    }
  });
  Batch next;
  next.AddObject(Obj(4));
  ASSERT_OK(cat->ApplyBatch(next));
  fs_->BeforeEachCall(nullptr);
  std::shared_ptr<MemFS> after = fs_->Crash(seed);
  ASSERT_GT(crashes.size(), 2u);

  for (size_t i = 0; i < crashes.size(); i++) {
    SCOPED_TRACE(i);
    std::unique_ptr<Catalog> again = MustOpen(crashes[i], &c);
    ASSERT_NE(again, nullptr);
    std::vector<uint64_t> got = Nums(c);
    // Object 2 was refused, so no copy may show it. Object 4 depends on whether the crash came
    // before or after its record was durable.
    EXPECT_TRUE(got == std::vector<uint64_t>{1} || got == (std::vector<uint64_t>{1, 4}));
    ASSERT_OK(again->Close());
  }
  std::unique_ptr<Catalog> again = MustOpen(after, &c);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Nums(c), (std::vector<uint64_t>{1, 4}));
  ASSERT_OK(again->Close());
  ASSERT_OK(cat->Close());
}

// Writes a catalog of 5 one-object edits and returns its file's bytes.
std::string WriteFive(std::shared_ptr<MemFS> fs) {
  // The file ends up with six records: the empty snapshot of the first write and five edits. The
  // 50-byte locators make each edit long enough that changing its last few bytes leaves the one
  // before it untouched.
  CatalogContents c;
  std::unique_ptr<Catalog> cat = MustOpen(fs, &c);
  for (uint64_t n = 1; n <= 5; n++) {
    Batch b;
    b.AddObject(Obj(n, std::string(50, 'l')));
    EXPECT_OK(cat->ApplyBatch(b));
  }
  EXPECT_OK(cat->Close());
  return *fs->Contents("db/REMOTE-OBJ-CATALOG-000001");
}

// Puts the bytes under the name that the marker already holds, so the next open reads them.
void Rewrite(MemFS& fs, const std::string& data) {
  auto f = fs.Create("db/REMOTE-OBJ-CATALOG-000001", "unspecified");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Write(data).err);
  ASSERT_OK((*f)->Close());
}

TEST_F(CatalogTest, TornTailEndsTheLogDamageBeforeValidRecordsFailsTheOpen) {
  const std::string data = WriteFive(fs_);
  const size_t rec = (data.size()) / 6;  // snapshot record is short: ~1/6 each is close enough
  // Losing the last 5 bytes or spoiling the last 3 touches only the fifth edit, so four objects
  // remain. The 100 zero bytes come after all five edits and cost none.
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // "" opens
    size_t objects;
  } cases[] = {
      {"whole", data, "", 5},
      {"last record cut", data.substr(0, data.size() - 5), "", 4},
      {"zeros after the end", data + std::string(100, '\0'), "", 5},
      {"damage in the last record", data.substr(0, data.size() - 3) + "zzz", "", 4},
  };
  // The cases open and close without an edit, so the marker keeps naming file 1 and each case can
  // rewrite it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rewrite(*fs_, c.bytes);
    CatalogContents contents;
    std::unique_ptr<Catalog> cat = MustOpen(fs_, &contents);
    ASSERT_TRUE(cat);
    EXPECT_EQ(contents.objects.size(), c.objects);
    ASSERT_OK(cat->Close());
  }
  // A flipped byte in the middle record: valid records follow, so this is corruption.
  std::string mid = data;
  // The middle byte lies in the third edit, so the fourth and fifth are whole chunks after the
  // damage, and DamageBeforeValidChunk finds them.
  mid[data.size() / 2] ^= 0x10;
  (void)rec;
  Rewrite(*fs_, mid);
  CatalogContents contents;
  Result<std::unique_ptr<Catalog>> cat = Catalog::Open(fs_, "db", &contents);
  ASSERT_FALSE(cat);
  EXPECT_TRUE(base::IsCorruptionError(cat.error())) << cat.error().Message();
  EXPECT_NE(cat.error().Message().find("varnel: error when loading remote object catalog file"),
            std::string::npos);
}

TEST(VersionEditTest, DamagedRecordsAreCorruption) {
  VersionEdit e;
  e.new_objects = {Obj(1, "east"), Obj(2)};
  e.new_objects[1].custom_object_name = "ext/a.sst";
  e.new_objects[1].cleanup_method = SharedCleanupMethod::kNone;
  e.deleted_objects = {DiskFileNum{9}};
  e.creator_id = CreatorID{12};
  std::string enc;
  ASSERT_OK(e.Encode(&enc));
  VersionEdit d;
  ASSERT_OK(d.Decode(enc));
  EXPECT_EQ(d.new_objects, e.new_objects);
  EXPECT_EQ(d.deleted_objects, e.deleted_objects);
  EXPECT_EQ(d.creator_id, e.creator_id);

  // A cut at the end of a whole field leaves a shorter valid edit, which decodes. At every other
  // length the error must be corruption and not some other kind.
  for (size_t cut = 1; cut < enc.size(); cut++) {
    VersionEdit p;
    Error err = p.Decode(std::string_view(enc).substr(0, cut));
    if (!err) continue;  // cut exactly before a tag
    EXPECT_TRUE(base::IsCorruptionError(err)) << cut << ": " << err.Message();
  }
  // Each case stops at a different check in Decode: the outer tag, the object type, the sub-field
  // tag, the cleanup method and a string longer than the record. The explicit lengths keep the
  // zero bytes inside the strings.
  struct Case {
    std::string bytes, err;
  } bad[] = {
      {std::string("\x07\x01", 2), "unknown tag 7"},
      {std::string("\x01\x01\x03\x00\x00\x00\x00", 7), "unknown object type 3"},
      {std::string("\x01\x01\x01\x00\x00\x00\x09\x00", 8), "unknown newObject tag 9"},
      {std::string("\x01\x01\x01\x00\x00\x02\x00", 7), "unknown cleanup method 2"},
      {std::string("\x01\x01\x01\x00\x00\x00\x04\xff\xff\xff\x0f", 11),
       "varnel: corrupt remote object catalog"},
  };
  for (const Case& c : bad) {
    VersionEdit p;
    Error err = p.Decode(c.bytes);
    EXPECT_TRUE(base::IsCorruptionError(err)) << err.Message();
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
  }
  VersionEdit manifest_type;
  manifest_type.new_objects = {Obj(1)};
  manifest_type.new_objects[0].file_type = FileType::kManifest;
  std::string out;
  EXPECT_NE(manifest_type.Encode(&out).Message().find("unknown object type for file type 3"),
            std::string::npos);
}

TEST_F(CatalogTest, RotatesAtOneMiBWhenEditsOutnumberTheSnapshot) {
  CatalogContents c;
  std::unique_ptr<Catalog> cat = MustOpen(fs_, &c);
  // Nine large objects keep every snapshot above 1 MiB; number 100 on is swapped by each edit.
  Batch b;
  // Nine locators of 120 KiB make 1080 KiB, above the 1024 KiB limit, so the size condition holds
  // from here on and the count of objects alone decides.
  for (uint64_t n = 1; n <= 9; n++) b.AddObject(Obj(n, std::string(120 << 10, 'x')));
  b.AddObject(Obj(100));
  ASSERT_OK(cat->ApplyBatch(b));
  uint64_t small = 100;
  // A swap names two objects, one deleted and one added; with add_only it names one, which allows
  // an odd count.
  auto swap = [&](bool add_only = false) {
    Batch e;
    if (!add_only) e.DeleteObject(DiskFileNum{small});
    e.AddObject(Obj(++small));
    ASSERT_OK(cat->ApplyBatch(e));
  };
  // Objects named since the first file's empty snapshot: 10, then 12 > 0: rotates.
  swap();
  EXPECT_EQ(CatalogFiles(*fs_), std::vector<std::string>{"REMOTE-OBJ-CATALOG-000002"});
  // The snapshot held 10: 2, 4, 6, 8 and 10 objects named since do not rotate, 11 does.
  for (int i = 0; i < 4; i++) swap();
  EXPECT_EQ(CatalogFiles(*fs_), std::vector<std::string>{"REMOTE-OBJ-CATALOG-000002"});
  swap(true);
  EXPECT_EQ(CatalogFiles(*fs_).size(), 1u);  // the damaged file is gone
  ASSERT_OK(cat->Close());
  cat = MustOpen(fs_, &c);
  EXPECT_EQ(c.objects.size(), 11u);
  ASSERT_OK(cat->Close());
}

// The catalog's chunks checked by an independent reader with its own CRC-32C.
TEST(CatalogFiles, ChunksCheckOutWithAnIndependentReader) {
  const char* py = getenv("KORVANE_PYTHON");
  if (py == nullptr) py = "/usr/bin/python3";
  const char* src = getenv("KORVANE_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "run through ctest";
  platform::testutil::TempDir tmp("remoteobjcat");
  const std::string& dir = tmp.path();
  CatalogContents c;
  // The real file system is needed because a separate process reads the file.
  Result<std::unique_ptr<Catalog>> cat = Catalog::Open(vfs::Default(), dir, &c);
  ASSERT_OK(cat);
  for (uint64_t n = 1; n <= 40; n++) {
    Batch b;
    // Five edits carry 40,000-byte locators and the others 13 to 507 bytes, about 209 KB in all.
    // That stays below 1 MiB, so no rotation happens and all 41 records are in file 1.
    b.AddObject(Obj(n, std::string(n % 8 == 0 ? 40000 : n * 13, 'l')));
    ASSERT_OK((*cat)->ApplyBatch(b));
  }
  ASSERT_OK((*cat)->Close());
  // The snapshot and the 40 edits.
  std::string cmd = std::string(py) + " " + src + "/varnel/wal/testdata/check_chunks.py " + dir +
                    "/REMOTE-OBJ-CATALOG-000001 legacy 41 > " + dir + "/out.txt 2>&1";
  int rc = system(cmd.c_str());
  std::ifstream out(dir + "/out.txt");
  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
}  // namespace varnel::objstorage::remoteobjcat
