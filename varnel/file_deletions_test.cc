/*
 * Exercises obsolete-file deletion end to end: a fake store supplies the state, the real cleanup
 * manager does the removals, and an in-memory directory shows what is left. A test writes files,
 * opens the fixture, fills the obsolete lists by hand or by a scan, then queues a job and waits
 * for it. Results are read from three places: the recorded events, the directory listing, and the
 * fake's own lists and counters. The fake's mutex stands for the DB mutex, so methods ending in
 * Locked are called while it is held.
 */
#include "varnel/file_deletions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/cleanup_test_util.h"

namespace varnel {
namespace {

using base::DiskFileNum;
using base::FileType;
using cleanuptest::EventRecorder;
using cleanuptest::StoreDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The store and its version set, reduced to the state deletion reads: live files, zombies
// held by an old version, the obsolete lists and the log manager's obsolete logs.
class FakeStore final : public ObsoleteFilesEnv {
 public:
  platform::sync::Mutex mu;
  JobID next_job_id = 1;
  ObsoleteFileLists lists;
  std::unordered_set<DiskFileNum> live;
  ZombieObjects zombie_tables;
  DiskFileNum manifest_num{0};
  std::vector<wal::DeletableLog> obsolete_logs;
  // One element for each ObsoleteLogsLocked call, so tests can check both the argument and how
  // often it was asked.
  std::vector<bool> no_recycle_asked;
  std::vector<std::string> evicted;
  bool disable_automatic_compactions = false;
  // The compaction flag as it stood when the scan waited for background work; by the time a test
  // can look, the flag itself has been restored.
  bool disabled_during_scan = false;
  int metric_updates = 0;
  uint64_t live_bytes = 0;
  uint64_t avail_bytes = 0;

  platform::sync::Mutex& DBMutex() override { return mu; }
  JobID NewJobIDLocked() override { return next_job_id++; }
  ObsoleteFileLists& ObsoleteFilesLocked() override { return lists; }
  void UpdateObsoleteObjectMetricsLocked() override { metric_updates++; }
  DiskFileNum ManifestFileNumLocked() override { return manifest_num; }
  void AddLiveFileNumsLocked(std::unordered_set<DiskFileNum>& out) override {
    out.insert(live.begin(), live.end());
  }
  // Hands the logs over and leaves the list empty, so a log reaches one job and a later job cannot
  // delete it again.
  Result<std::vector<wal::DeletableLog>> ObsoleteLogsLocked(bool no_recycle) override {
    no_recycle_asked.push_back(no_recycle);
    return std::exchange(obsolete_logs, {});
  }
  // Returns the previous setting, which is what lets the caller put it back afterwards.
  bool SetDisableAutomaticCompactionsLocked(bool d) override {
    return std::exchange(disable_automatic_compactions, d);
  }
  // Waits for nothing; it samples the flag at the one moment when compactions must already be off,
  // since a compaction started after the wait could add files the scan does not know.
  void WaitForBackgroundWorkLocked() override {
    disabled_during_scan = disable_automatic_compactions;
  }
  uint64_t LiveBytesLocked() override { return live_bytes; }
  uint64_t CalculateDiskAvailableBytes() override { return avail_bytes; }
  void EvictFromFileCache(DiskFileNum num, FileType type) override {
    evicted.push_back(base::String(type) + " " + base::String(num));
  }

  // The last version holding a zombie table is released: the table becomes obsolete.
  void ReleaseZombie(DiskFileNum num, StoreDir& store) {
    // Extract takes the table out of the zombies before it joins the obsolete list, so it is never
    // counted in both.
    ObsoleteFile f =
        zombie_tables.Extract(num).AsObsoleteFile(store.fs, FileType::kTable, store.dir);
    lists.tables = MergeObsoleteFiles(std::move(lists.tables), {f});
  }
};

// Members are destroyed in reverse order: deletions goes first, then the cleanup manager, and only
// then the fake store, recorder and directory that both were given pointers or callbacks to.
struct Fixture {
  StoreDir store;
  EventRecorder events;
  FakeStore db;
  std::unique_ptr<CleanupManager> cleanup;
  std::unique_ptr<FileDeletions> deletions;

  // Reads store.fs when called, so a test that swaps the filesystem has to do so first. The same
  // cleaner goes to the cleanup manager and to FileDeletions, since one runs it and the other
  // decides about log recycling from it.
  void Open(FileDeletionsOptions o = {}) {
    store.OpenProvider();
    CleanupManagerOptions co;
    co.event_listener = events.Listener();
    co.cleaner = o.cleaner;
    // The callback captures this, so a fixture must stay where it is once opened.
    cleanup =
        OpenCleanupManager(co, store.provider.get(), [this] { return GetDeletionPacerInfo(db); });
    o.fs = store.fs;
    o.dirname = store.dir;
    deletions = std::make_unique<FileDeletions>(o, &db, cleanup.get(), store.provider.get());
  }
  // Queues one job under the mutex, then waits outside it until the queue is done, so the
  // directory and events can be checked straight after the call.
  void Delete() {
    {
      std::lock_guard l(db.mu);
      deletions->DeleteObsoleteFilesLocked(db.NewJobIDLocked());
    }
    cleanup->Wait();
  }
  // The store of the scan tests: tables 4 and 8 live, MANIFEST 3 current, OPTIONS 9 in use.
  void OpenAndScan(std::vector<DiskFileNum> in_use_tables) {
    FileDeletionsOptions o;
    o.options_file_num = DiskFileNum{9};
    Open(o);
    db.live = {DiskFileNum{4}, DiskFileNum{8}};
    db.manifest_num = DiskFileNum{3};
    std::lock_guard l(db.mu);
    // The scan only fills the obsolete lists; nothing leaves the directory until a later Delete.
    deletions->ScanObsoleteFilesLocked(store.fs->List(store.dir).value(), in_use_tables);
  }
  ObsoleteFile Manifest(uint64_t n) {
    return store.Obsolete(FileType::kManifest, n,
                          base::MakeFilename(FileType::kManifest, DiskFileNum{n}), 1);
  }
};

TEST(FileDeletions, ScanAtOpenFindsWhatNoVersionUsesAndNothingElse) {
  Fixture f;
  // Covers each outcome: table 5, blob 7 and OPTIONS 2 are unused; 4 and 8 are live; 6 is in use
  // without being live; manifests 1 and 2 precede the current 3. The log, the lock, the stray text
  // file and the temporary file are not the scan's to remove.
  for (const char* name :
       {"000004.sst", "000005.sst", "000006.sst", "000007.blob", "000008.blob", "MANIFEST-000001",
        "MANIFEST-000002", "MANIFEST-000003", "OPTIONS-000002", "OPTIONS-000009", "000010.log",
        "LOCK", "notes.txt", "000011.sst.tmp"}) {
    f.store.Write(name, 16);
  }
  f.OpenAndScan({DiskFileNum{6}});
  {
    std::lock_guard l(f.db.mu);
    EXPECT_TRUE(f.db.disabled_during_scan);
    EXPECT_FALSE(f.db.disable_automatic_compactions);  // restored
    // Table 6 is absent from the live set, so only the in_use_tables argument keeps it out of this
    // list.
    ASSERT_EQ(f.db.lists.tables.size(), 1u);
    EXPECT_EQ(f.db.lists.tables[0].path, "db/000005.sst");
    EXPECT_EQ(f.db.lists.tables[0].file_size, 16u);
  }
  f.Delete();
  EXPECT_THAT(f.events.Events(),
              ElementsAre("manifest 000001 db/MANIFEST-000001", "table 000005 db/000005.sst",
                          "blob 000007 db/000007.blob"));
  // Four of the fourteen files are gone. MANIFEST-000002 is obsolete too but stays as the newest
  // previous manifest, and OPTIONS-000002 went without an event.
  EXPECT_THAT(f.store.fs->List(f.store.dir).value(),
              UnorderedElementsAre("000004.sst", "000006.sst", "000008.blob", "MANIFEST-000002",
                                   "MANIFEST-000003", "OPTIONS-000009", "000010.log", "LOCK",
                                   "notes.txt", "000011.sst.tmp"));
  // Only tables and blobs are evicted from the file cache; the deleted manifest and options file
  // leave no entry here.
  EXPECT_THAT(f.db.evicted, ElementsAre("sstable 000005", "blob 000007"));
}

// A crash at any step of a deletion job may bring back any of the removals; the scan at the
// next open finds what came back and deletes it, and never a file still in use.
TEST(FileDeletions, ACrashDuringDeletionIsFinishedByTheScanAtOpen) {
  // Nothing is passed as in use this time, so table 6 is obsolete as well and five of the ten
  // files must go.
  const std::vector<std::string> files = {
      "000004.sst",      "000005.sst",      "000006.sst",      "000007.blob",    "000008.blob",
      "MANIFEST-000001", "MANIFEST-000002", "MANIFEST-000003", "OPTIONS-000002", "OPTIONS-000009"};
  const std::vector<std::string> want = {"000004.sst", "000008.blob", "MANIFEST-000002",
                                         "MANIFEST-000003", "OPTIONS-000009"};

  std::mutex mu;
  std::vector<std::shared_ptr<vfs::vfstest::MemFS>> crashes;
  {
    Fixture f;
    for (const std::string& name : files) f.store.Write(name, 16);
    // Makes the starting files durable, so a crash image can differ from the live directory only
    // in the removals that follow.
    f.store.fs->SyncAll();
    f.OpenAndScan({});
    uint64_t seed = 0;
    // Installed after the scan, so the images are taken around the deletion job alone. Each call
    // gets a new seed, which varies the removals that survive; the lock guards the vector and the
    // seed, as calls may come from another thread.
    f.store.fs->BeforeEachCall([&](vfs::vfstest::Op, const std::string&) {
      std::lock_guard l(mu);
      crashes.push_back(f.store.fs->Crash({.seed = seed++, .reorder_entries = true}));
    });
    f.Delete();
    // Taken off before the final image and the listing, which would otherwise add images of their
    // own.
    f.store.fs->BeforeEachCall(nullptr);
    crashes.push_back(f.store.fs->Crash({.seed = seed, .reorder_entries = true}));
    EXPECT_THAT(f.store.fs->List(f.store.dir).value(), ::testing::UnorderedElementsAreArray(want));
  }
  ASSERT_GE(crashes.size(), 6u);  // before each of the five removals, and after

  for (size_t i = 0; i < crashes.size(); i++) {
    SCOPED_TRACE(i);
    Fixture f;
    // Must precede OpenAndScan, because Open builds the provider and the options from store.fs.
    f.store.fs = crashes[i];
    // Checked before the new scan: a needed file missing here was lost by the interrupted job, not
    // by the recovery.
    for (const std::string& name : want) EXPECT_TRUE(f.store.Exists(name)) << name;
    f.OpenAndScan({});
    f.Delete();
    EXPECT_THAT(f.store.fs->List(f.store.dir).value(), ::testing::UnorderedElementsAreArray(want));
  }
}

TEST(FileDeletions, KeepsTheNewestPreviousManifestsAndOrdersTheJob) {
  struct Case {
    int num_prev_manifest;
    std::vector<std::string> deleted;
    size_t kept;
  };
  // With manifests 4, 7 and 9 obsolete, a setting of 1 keeps 9 and a setting of 2 keeps 7 and 9.
  // Zero acts like 1, so at least one is held back, and 5 exceeds the list and deletes nothing.
  for (const Case& c : {Case{1, {"000004", "000007"}, 1}, Case{0, {"000004", "000007"}, 1},
                        Case{2, {"000004"}, 2}, Case{5, {}, 3}}) {
    SCOPED_TRACE(c.num_prev_manifest);
    Fixture f;
    for (const char* name : {"MANIFEST-000004", "MANIFEST-000007", "MANIFEST-000009"}) {
      f.store.Write(name, 1);
    }
    FileDeletionsOptions o;
    o.num_prev_manifest = c.num_prev_manifest;
    f.Open(o);
    f.db.lists.manifests = {f.Manifest(4), f.Manifest(7), f.Manifest(9)};
    f.Delete();
    std::vector<std::string> deleted;
    // An event reads "manifest 000004 db/MANIFEST-000004"; the word and its space take nine
    // characters, so the six digits start at offset 9.
    for (const std::string& e : f.events.Events()) deleted.push_back(e.substr(9, 6));
    EXPECT_EQ(deleted, c.deleted);
    ASSERT_EQ(f.db.lists.manifests.size(), c.kept);
    // The list stays ordered oldest first, with the newest manifest at the back.
    EXPECT_EQ(f.db.lists.manifests.back().file_num, DiskFileNum{9});
  }

  Fixture f;
  for (const char* name : {"000002.sst", "000003.blob", "OPTIONS-000005", "MANIFEST-000001",
                           "MANIFEST-000006", "000001.log"}) {
    f.store.Write(name, 8);
  }
  f.Open();
  // One obsolete file of each kind goes into a single job, to show that the job orders by kind and
  // not by file number: the log numbered 1 comes after blob 3.
  f.db.lists.tables = {f.store.Obsolete(FileType::kTable, 2, "000002.sst", 8)};
  f.db.lists.blobs = {f.store.Obsolete(FileType::kBlob, 3, "000003.blob", 8)};
  f.db.lists.options = {f.store.Obsolete(FileType::kOptions, 5, "OPTIONS-000005", 8)};
  f.db.lists.manifests = {f.Manifest(1), f.Manifest(6)};
  f.db.obsolete_logs = {{f.store.fs, "db/000001.log", wal::NumWAL{1}, 8}};
  f.Delete();
  EXPECT_THAT(f.events.Events(),
              ElementsAre("manifest 000001 db/MANIFEST-000001", "table 000002 db/000002.sst",
                          "blob 000003 db/000003.blob", "wal 000001 db/000001.log"));
  EXPECT_FALSE(f.store.Exists("OPTIONS-000005"));  // deleted without an event
  EXPECT_THAT(f.db.no_recycle_asked, ElementsAre(false));
  std::lock_guard l(f.db.mu);
  // Queued totals are cumulative and still show the finished deletions, while the pending totals
  // return to zero once the job has run.
  EXPECT_EQ(f.deletions->QueuedStatsLocked().tables_all, (CountAndSize{1, 8}));
  EXPECT_EQ(f.deletions->QueuedStatsLocked().blob_files_local, (CountAndSize{1, 8}));
  EXPECT_EQ(f.deletions->PendingStatsLocked(), ObsoleteObjectStats{});
}

TEST(FileDeletions, ZombiesWaitForTheirLastVersionAndDisablingHoldsDeletionsBack) {
  Fixture f;
  for (const char* name : {"000004.sst", "000005.sst"}) f.store.Write(name, 32);
  f.Open();
  // Both tables left the latest version; an older version that a reader holds names them.
  f.db.zombie_tables.Add({.file_info = {DiskFileNum{4}, 32}, .is_local = true});
  f.db.zombie_tables.Add({.file_info = {DiskFileNum{5}, 32}, .is_local = true});
  f.deletions->MaybeScheduleObsoleteObjectDeletion();  // nothing obsolete: no job
  // Runs a job with empty lists: being a zombie is not enough for a table to be deleted.
  f.Delete();
  EXPECT_TRUE(f.store.Exists("000004.sst"));
  EXPECT_TRUE(f.store.Exists("000005.sst"));

  {
    std::lock_guard l(f.db.mu);
    // Disabling nests, so two calls need two matching EnableLocked calls before deletion resumes.
    f.deletions->DisableLocked();
    f.deletions->DisableLocked();
    f.db.ReleaseZombie(DiskFileNum{4}, f.store);
  }
  // Called without the mutex, unlike the Locked methods. Table 4 is obsolete by now, but the
  // disablers keep it in the list.
  f.deletions->MaybeScheduleObsoleteObjectDeletion();
  {
    std::lock_guard l(f.db.mu);
    f.db.ReleaseZombie(DiskFileNum{5}, f.store);
    f.deletions->DeleteObsoleteFilesLocked(f.db.NewJobIDLocked());
    EXPECT_EQ(f.db.lists.tables.size(), 2u);  // held back, piling up
    f.deletions->EnableLocked();
    EXPECT_EQ(f.db.lists.tables.size(), 2u);  // still one disabler
    f.deletions->EnableLocked();              // the last one queues both in one job
    EXPECT_TRUE(f.db.lists.tables.empty());
  }
  f.cleanup->Wait();
  EXPECT_THAT(f.events.Events(),
              ElementsAre("table 000004 db/000004.sst", "table 000005 db/000005.sst"));
  EXPECT_EQ(f.db.zombie_tables.Count(), 0);

  std::lock_guard l(f.db.mu);
  // Both disablers are already gone, so a third enable has nothing to match and must panic.
  try {
    f.deletions->EnableLocked();
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "varnel: file deletion disablement invariant violated");
  }
}

TEST(FileDeletions, CloseDeletesWhatIsStillObsoleteAndDrainsTheQueue) {
  Fixture f;
  for (int i = 1; i <= 20; i++) {
    f.store.Write(base::MakeFilename(FileType::kTable, DiskFileNum(i)), 1);
  }
  f.Open();
  // Held through the loop and the close, since every deletion call made here needs it.
  std::lock_guard l(f.db.mu);
  for (uint64_t i = 1; i <= 19; i++) {
    // Overwriting the list loses nothing, because the previous DeleteObsoleteFilesLocked call
    // moved its table into the queue.
    f.db.lists.tables = {f.store.Obsolete(FileType::kTable, i,
                                          base::MakeFilename(FileType::kTable, DiskFileNum(i)), 1)};
    f.deletions->DeleteObsoleteFilesLocked(f.db.NewJobIDLocked());
  }
  f.db.lists.blobs = {};
  // Table 20 is obsolete but belongs to no job, so CloseLocked has to queue it itself and then
  // wait for all twenty removals.
  f.db.lists.tables = {f.store.Obsolete(FileType::kTable, 20, "000020.sst", 1)};
  f.deletions->CloseLocked();
  EXPECT_EQ(f.events.Events().size(), 20u);
  EXPECT_TRUE(f.db.lists.tables.empty());
  EXPECT_EQ(f.store.fs->List(f.store.dir).value(), std::vector<std::string>{});
  EXPECT_EQ(f.deletions->PendingStatsLocked(), ObsoleteObjectStats{});
}

TEST(FileDeletions, PacerInfoCountsObsoleteTablesNotYetQueued) {
  Fixture f;
  f.Open();
  f.db.live_bytes = 1000;
  f.db.avail_bytes = 77;
  f.db.lists.tables = {f.store.Obsolete(FileType::kTable, 2, "000002.sst", 30),
                       f.store.Obsolete(FileType::kTable, 3, "000003.sst", 12)};
  f.db.lists.blobs = {f.store.Obsolete(FileType::kBlob, 4, "000004.blob", 500)};
  // Called without the mutex held. The obsolete bytes are 30 + 12 = 42; the 500 bytes of the blob
  // are left out.
  DeletionPacerInfo info = GetDeletionPacerInfo(f.db);
  EXPECT_EQ(info.free_bytes, 77u);
  EXPECT_EQ(info.obsolete_bytes, 42u);
  EXPECT_EQ(info.live_bytes, 1000u);
}

TEST(FileDeletions, ACleanerThatReadsFilesStopsLogRecycling) {
  Fixture f;
  FileDeletionsOptions o;
  // A recycled log is overwritten by new records, so a cleaner that still needs the old contents
  // has to rule recycling out. The question is put to the store even though no log is obsolete.
  o.cleaner = std::make_shared<base::ArchiveCleaner>();
  f.Open(o);
  f.Delete();
  EXPECT_THAT(f.db.no_recycle_asked, ElementsAre(true));
}

}  // namespace
}  // namespace varnel
