/*
 * Checks the merging of deletion records, the arithmetic of the stats, the totals of the zombie
 * set and the building of deletion records. File and Nums keep the merge cases short: one builds
 * records from numbers, the other reduces a result to its numbers, so order and duplicates show in
 * one comparison. The panic cases rely on Panicf throwing platform::Panic.
 */
#include "varnel/obsolete_files.h"

#include <gtest/gtest.h>

#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using base::DiskFileNum;
using base::FileType;

// file_type keeps its default and fs stays null, since merging and counting depend on neither.
ObsoleteFile File(uint64_t num, uint64_t size = 0, bool local = true) {
  ObsoleteFile f;
  f.path = std::to_string(num);
  f.file_num = DiskFileNum{num};
  f.file_size = size;
  f.is_local = local;
  return f;
}

std::vector<uint64_t> Nums(const std::vector<ObsoleteFile>& files) {
  std::vector<uint64_t> out;
  for (const ObsoleteFile& f : files) out.push_back(static_cast<uint64_t>(f.file_num));
  return out;
}

TEST(ObsoleteFiles, MergeSortsAndKeepsOneRecordPerNumber) {
  std::vector<ObsoleteFile> list = {File(3), File(7), File(9)};
  EXPECT_EQ(Nums(MergeObsoleteFiles(list, list)), (std::vector<uint64_t>{3, 7, 9}));
  // 7 is in both lists and 1 appears twice in the added one, so both kinds of repeat are covered.
  EXPECT_EQ(Nums(MergeObsoleteFiles(list, {File(8), File(1), File(7), File(1)})),
            (std::vector<uint64_t>{1, 3, 7, 8, 9}));
  // With nothing to add the list comes back as it was, even out of order.
  EXPECT_EQ(Nums(MergeObsoleteFiles({File(5), File(2)}, {})), (std::vector<uint64_t>{5, 2}));
}

TEST(ObsoleteFiles, StatsAddAndClampedSub) {
  auto [all, local] = CalculateObsoleteObjectStats({File(1, 10), File(2, 20, false), File(3, 5)});
  // 10 + 20 + 5 is 35; file 2 is remote, which leaves 10 + 5 = 15 bytes in 2 local files.
  EXPECT_EQ(all, (CountAndSize{3, 35}));
  EXPECT_EQ(local, (CountAndSize{2, 15}));

  ObsoleteObjectStats queued;
  queued.tables_local = local;
  queued.tables_all = all;
  ObsoleteObjectStats completed;
  completed.tables_local = {1, 100};
  completed.blob_files_all = {1, 1};
  queued.Sub(completed);
  EXPECT_EQ(queued.tables_local, (CountAndSize{1, 0}));  // 15 - 100 clamps, never wraps
  EXPECT_EQ(queued.tables_all, all);
  EXPECT_EQ(queued.blob_files_all, (CountAndSize{0, 0}));
  // Adding back does not undo a clamped Sub: the bytes went from 15 to 0 and now read 100, while
  // the count goes 2, 1, 2.
  queued.Add(completed);
  EXPECT_EQ(queued.tables_local, (CountAndSize{2, 100}));
}

TEST(ZombieObjects, LocalAndRemoteCountersRestoredByExtract) {
  ZombieObjects z;
  z.Add({.file_info = {DiskFileNum{4}, 100}, .is_local = true});
  objstorage::ObjectMetadata shared;
  shared.disk_file_num = DiskFileNum{5};
  // A creator id is enough to make the object count as remote; the object with number 6 has none
  // and counts as local.
  shared.remote.creator_id = objstorage::CreatorID{9};
  z.AddMetadata(shared, 30);
  objstorage::ObjectMetadata local;
  local.disk_file_num = DiskFileNum{6};
  z.AddMetadata(local, 7);

  EXPECT_EQ(z.Count(), 3);
  // 100 + 30 + 7 in total, of which 100 + 7 are local.
  EXPECT_EQ(z.TotalSize(), 137u);
  EXPECT_EQ(z.LocalStats(), (std::pair<uint64_t, uint64_t>{2, 107}));

  ObjectInfo remote = z.Extract(DiskFileNum{5});
  EXPECT_FALSE(remote.is_local);
  EXPECT_EQ(z.TotalSize(), 107u);
  EXPECT_EQ(z.LocalStats(), (std::pair<uint64_t, uint64_t>{2, 107}));
  EXPECT_TRUE(z.Extract(DiskFileNum{4}).is_local);
  EXPECT_EQ(z.LocalStats(), (std::pair<uint64_t, uint64_t>{1, 7}));
  z.Extract(DiskFileNum{6});
  EXPECT_EQ(z.Count(), 0);
  EXPECT_EQ(z.TotalSize(), 0u);
  EXPECT_EQ(z.LocalStats(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(ZombieObjects, BrokenInvariantsPanic) {
  ZombieObjects z;
  z.Add({.file_info = {DiskFileNum{4}, 1}, .is_local = true});
  try {
    // Size and locality differ from the stored record, which shows that the number alone decides
    // what is a duplicate.
    z.Add({.file_info = {DiskFileNum{4}, 2}, .is_local = false});
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "zombie object 000004 already exists");
  }
  try {
    z.Extract(DiskFileNum{12});
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "zombie object 000012 not found");
  }
  // Neither failed call changed the set.
  EXPECT_EQ(z.Count(), 1);
}

TEST(ObjectInfo, AsObsoleteFileNamesTheFileInTheStoreDirectory) {
  std::shared_ptr<vfs::FS> fs = vfs::vfstest::MemFS::New();
  ObjectInfo info{.file_info = {DiskFileNum{12}, 4096}, .is_local = true};
  ObsoleteFile blob = info.AsObsoleteFile(fs, FileType::kBlob, "db");
  EXPECT_EQ(blob.path, "db/000012.blob");
  EXPECT_EQ(blob.file_size, 4096u);
  EXPECT_TRUE(blob.NeedsPacing());
  EXPECT_EQ(blob.fs, fs);
  ObsoleteFile table =
      ObjectInfo{.file_info = {DiskFileNum{3}, 1}, .is_local = false}.AsObsoleteFile(
          fs, FileType::kTable, "db");
  EXPECT_EQ(table.path, "db/000003.sst");
  EXPECT_FALSE(table.NeedsPacing());  // remote objects are never paced
}

}  // namespace
}  // namespace varnel
