/*
 * Exercises VersionSet over an in-memory file system: creating a store, applying edits, rotating
 * and replaying the MANIFEST, and stopping or refusing on bad input and injected faults. Store
 * bundles a set with the mutex, logger and listener it is given, and its Open creates or loads
 * depending on whether a manifest marker is found. Edits come from Script or are built by hand and
 * pass through Store::Apply, which locks the mutex itself, so the caller must not hold it.
 * Durability is checked by comparing the version's text before a store goes away with the text
 * after a second Store opens the same files or a crashed copy of them.
 */
#include "varnel/version_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;
using manifest::TablePtr;
using manifest::VersionEdit;
using vfs::vfstest::MemFS;
using vfs::vfstest::Op;
using vfs::vfstest::Rule;

// The fatal call of the store: here it throws, so that a test sees where the store would stop.
class ThrowingLogger final : public base::Logger {
 public:
  void LogFatal(std::string_view m) override {
    // The message is stored before the throw, so a test that has caught the panic can still read
    // why the store stopped.
    fatal = std::string(m);
    platform::ThrowPanic("fatal: " + fatal);
  }
  void LogError(std::string_view) override {}
  void LogInfo(std::string_view) override {}
  std::string fatal;
};

constexpr const char* kDir = "db";

// One opened store together with what the set refers to by pointer. The set gets the addresses of
// the logger, listener and mutex, so a Store must stay where it was built while the set is in use.
struct Store {
  explicit Store(std::shared_ptr<vfs::FS> f) : fs(std::move(f)) {}
  std::shared_ptr<vfs::FS> fs;
  ThrowingLogger logger;
  platform::sync::Mutex mu;
  VersionSet vs;
  std::vector<std::string> created;  // MANIFEST-created events

  // Creates a store when the directory has no current MANIFEST and loads the named one otherwise,
  // so opening a second Store on the same files is a replay. ThreeEdits leaves max_manifest at 0
  // and relies on its later edits staying in one file.
  Error Open(int64_t max_manifest = 0) {
    auto listing = fs->List(kDir);
    if (!listing) return listing.error();
    auto cur = FindCurrentManifest(fs, kDir, *listing);
    if (!cur) return cur.error();
    VersionSetOptions o;
    o.fs = fs;
    o.comparer = base::DefaultComparer();
    o.logger = &logger;
    o.max_manifest_file_size = max_manifest;
    listener.manifest_created = [this](const ManifestCreateInfo& i) {
      // A failed creation is logged with its error text after the path, so a comparison with the
      // bare path also proves that the creation succeeded.
      created.push_back(i.path + (i.err ? " " + i.err.Message() : ""));
    };
    o.event_listener = &listener;
    // Preset before Create or Load, as replay is expected to raise this figure but not to lower
    // it. A MANIFEST whose last sequence number is 5 leaves 10, and one with 41 gives 42.
    vs.log_seq_num.Store(10);
    // Reads the field anew at each call, so a test can change the format version of a store that
    // is already open.
    auto fmv = [this] { return format_major_version; };
    if (!cur->found) {
      return vs.Create(1, kDir, nullptr, o, std::move(cur->marker), fmv, {}, &mu);
    }
    return vs.Load(kDir, nullptr, o, cur->manifest_num, std::move(cur->marker), fmv, {}, &mu);
  }
  // Hands the set a pointer to the caller's edit, not a copy. The update may fill in fields of
  // that edit, and the virtual table test reads removed_backing_tables from it afterwards. When
  // the fatal call throws, the exception passes through here to the test.
  Error Apply(VersionEdit* ve, bool force_rotation = false) {
    std::lock_guard g(mu);
    return vs.UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      return VersionUpdate{ve, 1, force_rotation, {}};
    });
  }
  std::string Text() {
    std::lock_guard g(mu);
    return vs.CurrentVersion()->DebugString();
  }
  EventListener listener;
  uint64_t format_major_version = 20;
};

// The directory is synced before a test starts, so the crash tests begin with a directory that is
// already durable.
std::shared_ptr<MemFS> NewFS() {
  auto m = MemFS::New();
  EXPECT_OK(m->MkdirAll(kDir, 0700));
  m->SyncAll();
  return m;
}

// Zero padding makes byte order agree with numeric order: 9 gives k00009, which sorts before
// k00010, while unpadded k9 would sort after k10. This holds for values from 0 to 99999.
std::string Key(int k) {
  char b[16];
  snprintf(b, sizeof b, "k%05d", k);
  return b;
}

// Builds the metadata of a table covering Key(lo) to Key(hi), with one sequence number for all its
// bounds. No table file is written. The call takes a file number from the set, which matters to
// tests that look at next_file_num or at MANIFEST numbers.
TablePtr Table(VersionSet& vs, int lo, int hi, base::SeqNum s) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = vs.GetNextTableNum();
  t->size = 4096;
  t->smallest_seq_num = s;
  t->largest_seq_num = s;
  t->largest_seq_num_absolute = s;
  t->ExtendPointKeyBounds(base::DefaultComparer()->Compare,
                          MakeInternalKey(Key(lo), s, InternalKeyKind::kSet),
                          MakeInternalKey(Key(hi), s, InternalKeyKind::kSet));
  // Gives the table a backing of its own, whose disk_file_num the zombie and obsolete list checks
  // look up later.
  t->InitPhysicalBacking();
  return t;
}

// Flushes into L0 and, every fourth edit, a move of the oldest L0 table into L6 slot of its own.
struct Script {
  int step = 0;
  base::SeqNum seq = 10;
  // Tables still in L0, oldest first. The pointers are kept because a deletion entry needs the
  // metadata as well as the level and number.
  std::vector<TablePtr> l0;
  // Steps 1 to 3 add tables for keys 10-15, 20-25 and 30-35 at sequence numbers 11, 12 and 13.
  // Step 4 deletes the 10-15 table and adds nothing, and step 5 adds 50-55 at 14. Key ranges do
  // not overlap, and a deletion uses up no sequence number. The edit must be applied before the
  // next one is asked for, since l0 is updated here already.
  VersionEdit Next(VersionSet& vs) {
    VersionEdit e;
    step++;
    if (step % 4 == 0 && !l0.empty()) {
      TablePtr t = l0.front();
      l0.erase(l0.begin());
      e.deleted_tables[{0, t->table_num}] = t;
    } else {
      seq += 1;
      TablePtr t = Table(vs, step * 10, step * 10 + 5, seq);
      l0.push_back(t);
      e.new_tables.push_back({0, t});
    }
    return e;
  }
};

std::string ManifestName(uint64_t n) {
  return base::MakeFilename(base::FileType::kManifest, base::DiskFileNum(n));
}

// The first MANIFEST takes file number 1, so the next free number is 2 both in memory and in the
// snapshot on disk. The first store's scope ends before the second one opens the same files.
TEST(VersionSet, NewStoreAndItsReplay) {
  auto fs = NewFS();
  {
    Store s{fs};
    ASSERT_OK(s.Open());
    EXPECT_EQ(s.vs.next_file_num(), 2u);
    EXPECT_EQ(s.created, std::vector<std::string>{"db/MANIFEST-000001"});
    auto data = fs->Contents("db/MANIFEST-000001");
    ASSERT_OK(data);
    VersionEdit snap;
    // One record of one chunk: the 7-byte header, then the snapshot.
    ASSERT_OK(snap.Decode(data->substr(7)));
    EXPECT_EQ(snap.comparer_name, "leveldb.BytewiseComparator");
    EXPECT_EQ(snap.next_file_num, 2u);
    // Nothing has been written yet, so the snapshot holds 0 although Open preset the in-memory
    // counter to 10.
    EXPECT_EQ(snap.last_seq_num, 0u);
    ASSERT_OK(s.vs.Close());
  }
  Store r{fs};
  ASSERT_OK(r.Open());
  EXPECT_EQ(r.vs.log_seq_num.Load(), 10u);
  EXPECT_EQ(r.Text(), "");
}

TEST(VersionSet, ScriptedRotationsSurviveACrash) {
  auto mem = NewFS();
  std::string want;
  uint64_t newest_manifest = 0;
  {
    Store s{mem};
    // A limit of 256 bytes is small enough for a hundred short edits to force several rotations.
    ASSERT_OK(s.Open(/*max_manifest=*/256));
    Script script;
    for (int i = 0; i < 100; i++) {
      VersionEdit e = script.Next(s.vs);
      Error err = s.Apply(&e);
      ASSERT_OK(err);
    }
    // The script's 100 steps make 75 additions and 25 deletions, so this text describes 50 tables.
    want = s.Text();
    newest_manifest = uint64_t(s.vs.manifest_file_num());
    EXPECT_GE(s.created.size(), 4u);  // rotated several times
    // Every previous MANIFEST waits for deletion, oldest first.
    auto& obsolete = s.vs.obsolete_files().manifests;
    // The created list also includes the MANIFEST in use, which is not obsolete, hence the
    // difference of one.
    ASSERT_EQ(obsolete.size(), s.created.size() - 1);
    EXPECT_EQ(uint64_t(obsolete.front().file_num), 1u);
    for (size_t i = 1; i < obsolete.size(); i++) {
      EXPECT_LT(obsolete[i - 1].file_num, obsolete[i].file_num);
    }
    // The files check out with a reader that knows nothing of the engine.
    const char* src = getenv("KORVANE_SOURCE_DIR");
    // This part runs only where the environment names a source tree that holds the checking
    // script.
    if (src != nullptr) {
      auto data = mem->Contents("db/" + ManifestName(newest_manifest));
      ASSERT_OK(data);
      int records = 0;
      {
        auto f = mem->Open("db/" + ManifestName(newest_manifest));
        ASSERT_OK(f);
        wal::FileInput in(f->get());
        record::Reader rd(&in, 0);
        // The loop ends at the first result that is not a record, be it the end or an error. The
        // script gets this count along with the raw bytes, so a reader that stopped early would
        // disagree with it.
        for (auto sr = rd.Next(); sr; sr = rd.Next()) records++;
        ASSERT_OK((*f)->Close());
      }
      std::string tmp = testing::TempDir() + "/vset_manifest";
      std::ofstream(tmp, std::ios::binary) << *data;
      std::string cmd = std::string("/usr/bin/python3 ") + src +
                        "/varnel/wal/testdata/check_chunks.py " + tmp + " legacy " +
                        std::to_string(records) + " > " + tmp + ".out 2>&1";
      // The script's output goes to a file beside the copied MANIFEST, and a nonzero exit status
      // fails the test.
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }  // dropped without Close
  // The store had no orderly shutdown, so whatever survives must have been synced by the updates
  // themselves. Seeds 1 to 3 crash without reordering directory entries, and 4 to 6 with it.
  for (uint64_t seed = 1; seed <= 6; seed++) {
    Store r{mem->Crash({.seed = seed, .reorder_entries = seed > 3})};
    Error err = r.Open();
    ASSERT_OK(err);
    EXPECT_EQ(r.vs.manifest_file_num(), base::DiskFileNum(newest_manifest));
    EXPECT_EQ(r.Text(), want);
    // The first change after an open starts a new MANIFEST; the replayed one is obsolete,
    // with a size of 0.
    VersionEdit e;
    // Keys 99990 to 99999 lie far above the script's highest range, 990 to 995, so the new table
    // overlaps none of the replayed ones.
    e.new_tables.push_back({6, Table(r.vs, 99990, 99999, 0)});
    ASSERT_OK(r.Apply(&e));
    ASSERT_EQ(r.vs.obsolete_files().manifests.size(), 1u);
    EXPECT_EQ(r.vs.obsolete_files().manifests[0].file_num, base::DiskFileNum(newest_manifest));
    EXPECT_EQ(r.vs.obsolete_files().manifests[0].file_size, 0u);
  }
}

// Writes three edits into one MANIFEST (after its snapshot) and returns the file and the
// offsets at which each record's chunk starts.
struct ThreeEdits {
  std::shared_ptr<MemFS> mem = NewFS();
  std::string path;
  // The state without the third edit, which is what a store must show when its last record is
  // lost.
  std::string text_after_two;
  // Offset 0 of this vector belongs to the second edit and offset 1 to the third. Each is the
  // file's size just before the append, which works because Apply has written its record by the
  // time it returns.
  std::vector<size_t> starts;
  ThreeEdits() {
    Store s{mem};
    EXPECT_OK(s.Open());
    Script script;
    VersionEdit first = script.Next(s.vs);
    EXPECT_OK(s.Apply(&first));  // rotates: this MANIFEST holds snapshot + these edits
    path = "db/" + ManifestName(uint64_t(s.vs.manifest_file_num()));
    for (int i = 0; i < 2; i++) {
      starts.push_back(mem->Contents(path)->size());
      VersionEdit e = script.Next(s.vs);
      EXPECT_OK(s.Apply(&e));
      if (i == 0) text_after_two = s.Text();
    }
    EXPECT_OK(s.vs.Close());
  }
  // Replaces the whole MANIFEST under the same name, so the marker still points to it and the next
  // Open reads the altered bytes.
  void Rewrite(const std::string& data) {
    auto f = mem->Create(path, "test");
    ASSERT_OK(f);
    ASSERT_OK((*f)->Write(data).err);
    ASSERT_OK((*f)->Sync());
    ASSERT_OK((*f)->Close());
  }
};

// Damage followed by a good record cannot be an unfinished write, so the open must fail as
// corruption. Damage that reaches the end of the file looks like a write cut short by a crash, so
// replay ends there and keeps the first two edits.
TEST(VersionSet, DamagedMiddleRecordRefusesTheOpenButATornTailIsTheEnd) {
  // Offsets of st[i] + 9 lie two bytes into the payload, past the 7-byte header. Flipping a bit
  // there leaves the stored checksum as it was but no longer matching, and cutting there leaves a
  // full header with two payload bytes.
  struct Case {
    const char* name;
    std::function<void(std::string&, const std::vector<size_t>&)> damage;
    bool opens;
  } cases[] = {
      {"checksum of the middle record",
       [](std::string& d, const std::vector<size_t>& st) { d[st[0] + 9] ^= 0x40; }, false},
      {"zeroed middle record",
       [](std::string& d, const std::vector<size_t>& st) {
         std::fill(d.begin() + st[0], d.begin() + st[1], '\0');
       },
       false},
      {"cut inside the last record",
       [](std::string& d, const std::vector<size_t>& st) { d.resize(st[1] + 9); }, true},
      {"zeroed last record",
       [](std::string& d, const std::vector<size_t>& st) {
         std::fill(d.begin() + st[1], d.end(), '\0');
       },
       true},
  };
  for (const Case& c : cases) {
    ThreeEdits t;
    std::string data = *t.mem->Contents(t.path);
    c.damage(data, t.starts);
    t.Rewrite(data);
    // Listed after the damage but before the open, so that a refused open can be shown to leave
    // the directory's entries alone.
    auto before = t.mem->List(kDir);
    Store r{t.mem};
    Error err = r.Open();
    if (c.opens) {
      ASSERT_OK(err) << c.name;
      EXPECT_EQ(r.Text(), t.text_after_two) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(base::IsCorruptionError(err)) << c.name << ": " << err.Message();
      EXPECT_EQ(*t.mem->List(kDir), *before) << c.name;  // nothing deleted
    }
  }
}

// Writes a MANIFEST by hand and names it by the marker.
void WriteManifest(const std::shared_ptr<MemFS>& mem, const std::vector<VersionEdit>& edits) {
  std::string path = "db/" + ManifestName(5);
  auto f = mem->Create(path, "test");
  ASSERT_OK(f);
  wal::FileOutput out(std::move(*f));
  record::Writer w(&out);
  for (const VersionEdit& e : edits) {
    std::string rec;
    ASSERT_OK(e.Encode(&rec));
    ASSERT_OK(w.WriteRecord(rec));
  }
  ASSERT_OK(w.Close());
  ASSERT_OK(out.Sync());
  ASSERT_OK(out.Close());
  auto m = atomicfs::LocateMarker(mem, kDir, "manifest");
  ASSERT_OK(m);
  ASSERT_OK(m->marker->Move(ManifestName(5)));
  ASSERT_OK(m->marker->Close());
}

TEST(VersionSet, ReplayFiguresAndRefusals) {
  // A next of 0 is used for a later edit that brings no new file number, as in the case where
  // edit(0, 41) follows edit(6, 5).
  auto edit = [](uint64_t next, base::SeqNum last, std::string cmp = "leveldb.BytewiseComparator") {
    VersionEdit e;
    e.comparer_name = cmp;
    e.next_file_num = next;
    e.last_seq_num = last;
    return e;
  };
  // The expected counter is the larger of the preset 10 and the last sequence number plus one: 5
  // gives 10, and 5 followed by 41 gives 42. A next file number of 1 and a foreign comparer name
  // must both be refused.
  struct Case {
    std::vector<VersionEdit> edits;
    base::SeqNum seq;      // when it opens
    std::string err_part;  // when it does not
  } cases[] = {
      {{edit(6, 5)}, 10, ""},
      {{edit(6, 5), edit(0, 41)}, 42, ""},
      {{edit(1, 0)}, 0, "varnel: malformed manifest file \"MANIFEST-000005\" for DB \"db\""},
      {{edit(6, 0, "other.Comparer")},
       0,
       "comparer name from file \"other.Comparer\" != comparer name from Options "
       "\"leveldb.BytewiseComparator\""},
  };
  for (const Case& c : cases) {
    auto mem = NewFS();
    WriteManifest(mem, c.edits);
    Store r{mem};
    Error err = r.Open();
    if (c.err_part.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(r.vs.log_seq_num.Load(), c.seq);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err_part), std::string::npos) << err.Message();
    }
  }

  // Stored divisors are checked at load: a blob file without values is corrupt.
  auto mem = NewFS();
  VersionEdit e = edit(40, 5);
  auto p = std::make_shared<manifest::PhysicalBlobFile>();
  p->file_num = base::DiskFileNum(30);
  p->size = 100;
  e.new_blob_files = {{base::BlobFileID(30), p}};
  WriteManifest(mem, {e});
  Store r{mem};
  Error err = r.Open();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsCorruptionError(err)) << err.Message();
}

// What replay would refuse is refused when installed, before anything is written: the store
// keeps its version, stays writable and reopens as it was.
TEST(VersionSet, EditsThatReplayRefusesAreNeverWritten) {
  // Both users of this helper share one shape of blob file, so value_size alone decides whether
  // the file is acceptable: 100 is, 0 is not.
  auto blob = [](uint64_t value_size) {
    auto p = std::make_shared<manifest::PhysicalBlobFile>();
    p->file_num = base::DiskFileNum(30);
    p->size = 100;
    p->value_size = value_size;
    return manifest::BlobFileMetadata{base::BlobFileID(30), p};
  };
  struct Case {
    const char* name;
    std::function<void(VersionSet&, VersionEdit*)> make;
    const char* err_part;
  } cases[] = {
      {"blob refs without depth",
       [&](VersionSet& vs, VersionEdit* e) {
         TablePtr t = Table(vs, 1, 2, 20);
         // One reference but no depth set on the table. The blob file itself is added in the same
         // edit with valid sizes, so the missing depth is the reason for the refusal.
         t->blob_references = {{base::BlobFileID(30), 10, 0}};
         e->new_blob_files = {blob(100)};
         e->new_tables.push_back({0, t});
       },
       "with 1 blob refs but 0 blob ref depth"},
      {"blob file without values",
       [&](VersionSet&, VersionEdit* e) { e->new_blob_files = {blob(0)}; },
       "blob file B000030 has a value size of 0"},
      {"seqnums reversed",
       [](VersionSet& vs, VersionEdit* e) {
         TablePtr t = Table(vs, 1, 2, 20);
         // The largest sequence number stays at 20, so the bounds now run backwards from 21 to 20.
         t->smallest_seq_num = 21;
         e->new_tables.push_back({0, t});
       },
       "has inconsistent seqnum bounds"},
      {"other comparer", [](VersionSet&, VersionEdit* e) { e->comparer_name = "other.Comparer"; },
       "comparer name from file \"other.Comparer\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = NewFS();
    std::string before;
    {
      Store s{mem};
      // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call
      // succeeded.
      ASSERT_FALSE(s.Open());
      VersionEdit good;
      good.new_tables.push_back({6, Table(s.vs, 50, 60, 11)});
      ASSERT_FALSE(s.Apply(&good));
      before = s.Text();
      VersionEdit bad;
      c.make(s.vs, &bad);
      Error err = s.Apply(&bad);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err_part), std::string::npos) << err.Message();
      // The refusal comes back as an ordinary error, without the fatal call that a failed write
      // leads to.
      EXPECT_EQ(s.logger.fatal, "");
      EXPECT_EQ(s.Text(), before);
      // A further good edit proves that the refused one did not leave the writer role taken or the
      // MANIFEST unusable.
      VersionEdit after;
      after.new_tables.push_back({6, Table(s.vs, 70, 80, 12)});
      ASSERT_FALSE(s.Apply(&after));
      before = s.Text();
      ASSERT_FALSE(s.vs.Close());
    }
    Store r{mem};
    Error err = r.Open();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Text(), before);
  }
}

// A table dropped from the newest version must outlive the older versions that still list it. It
// waits among the zombies and moves to the obsolete list when the last such version is released.
TEST(VersionSet, ReleasedVersionsHandTheirFilesToTheObsoleteLists) {
  auto mem = NewFS();
  Store s{mem};
  ASSERT_OK(s.Open());
  TablePtr a = Table(s.vs, 1, 2, 11), b = Table(s.vs, 3, 4, 12);
  VersionEdit add;
  add.new_tables = {{0, a}, {0, b}};
  ASSERT_OK(s.Apply(&add));
  manifest::Version* reader;
  {
    std::lock_guard g(s.mu);
    reader = s.vs.CurrentVersion();
    // Taken under the mutex, this reference keeps the version alive across the next update, as an
    // open iterator would.
    reader->Ref();
  }
  VersionEdit del;
  del.deleted_tables[{0, a->table_num}] = a;
  ASSERT_OK(s.Apply(&del));
  {
    std::lock_guard g(s.mu);
    EXPECT_TRUE(s.vs.zombie_tables().Contains(a->table_backing->disk_file_num));
    EXPECT_TRUE(s.vs.obsolete_files().tables.empty());
    std::unordered_set<base::DiskFileNum> live;
    // Live files are gathered from older versions still in use too, so table a is included
    // although the newest version has dropped it.
    s.vs.AddLiveFileNums(live);
    EXPECT_TRUE(live.contains(a->table_backing->disk_file_num));
  }
  // This is the last reference to the old version, so the release itself is what turns table a
  // from zombie to obsolete.
  reader->Unref();
  std::lock_guard g(s.mu);
  ASSERT_EQ(s.vs.obsolete_files().tables.size(), 1u);
  EXPECT_EQ(s.vs.obsolete_files().tables[0].file_num, a->table_backing->disk_file_num);
  EXPECT_EQ(s.vs.obsolete_files().tables[0].path, "db/" + base::String(a->table_num) + ".sst");
  EXPECT_FALSE(s.vs.zombie_tables().Contains(a->table_backing->disk_file_num));
}

// Every fault in the MANIFEST's write, sync, creation or the marker's move stops the store
// before the version is installed; a reopen after a crash sees the old or the new version.
TEST(VersionSet, FaultsNeverInstallAheadOfTheDisk) {
  // The cases without rotation fault an append to the MANIFEST in use. The rotating ones reach the
  // creation and sync of a new MANIFEST and then the marker's file and directory.
  struct Case {
    Rule rule;
    bool rotate;
  } cases[] = {
      {{Op::kWrite, vfs::vfstest::Effect::kEIO, "db/MANIFEST-*"}, false},
      {{Op::kWrite, vfs::vfstest::Effect::kShortWrite, "db/MANIFEST-*"}, false},
      {{Op::kSync, vfs::vfstest::Effect::kEIO, "db/MANIFEST-*"}, false},
      {{Op::kSync, vfs::vfstest::Effect::kENOSPC, "db/MANIFEST-*"}, true},
      {{Op::kCreate, vfs::vfstest::Effect::kEIO, "db/MANIFEST-*"}, true},
      {{Op::kCreate, vfs::vfstest::Effect::kEIO, "db/marker.manifest.*"}, true},
      {{Op::kDirSync, vfs::vfstest::Effect::kEIO, "db"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.rule.op)) + " " + c.rule.path);
    auto mem = NewFS();
    std::string old_text, new_table;
    {
      Store s{mem};
      ASSERT_OK(s.Open());
      Script script;
      // The first change after an open starts a new MANIFEST. This edit gets that over with before
      // the fault is set, so the cases without rotation really do hit an append.
      VersionEdit e0 = script.Next(s.vs);
      ASSERT_OK(s.Apply(&e0));
      old_text = s.Text();
      manifest::Version* before;
      {
        std::lock_guard g(s.mu);
        before = s.vs.CurrentVersion();
      }
      VersionEdit e = script.Next(s.vs);
      // Noted before the update, since the edit's table is needed to recognise the new version in
      // a reopened store. The colon ends the number, so a longer number with the same beginning
      // does not match.
      new_table = base::String(e.new_tables[0].meta->table_num) + ":";
      mem->Inject(c.rule);
      EXPECT_THROW((void)s.Apply(&e, c.rotate), platform::Panic);
      // A failed directory sync panics in the marker itself: nothing on disk is known then.
      if (c.rule.op != Op::kDirSync) {
        EXPECT_FALSE(s.logger.fatal.empty());
      }
      std::lock_guard g(s.mu);
      // Comparing the pointer as well as the text shows that no new version was installed, not
      // even one with equal contents.
      EXPECT_EQ(s.vs.CurrentVersion(), before);
      EXPECT_EQ(s.vs.CurrentVersion()->DebugString(), old_text);
      mem->ClearAll();
    }
    // Seeds 1 to 4 crash without reordering directory entries, and 5 to 8 with it.
    for (uint64_t seed = 1; seed <= 8; seed++) {
      Store r{mem->Crash({.seed = seed, .reorder_entries = seed > 4})};
      Error err = r.Open();
      ASSERT_OK(err);
      // Both outcomes are valid, since the failed update's record may or may not have reached the
      // disk. For the new one, old_text is searched for without its first line, so its remaining
      // lines must appear unbroken.
      std::string got = r.Text();
      if (got != old_text) {
        // The new version, whole: the old tables and the new one.
        EXPECT_NE(got.find(old_text.substr(old_text.find('\n') + 1)), std::string::npos) << got;
        EXPECT_NE(got.find(new_table), std::string::npos) << got;
      }
    }
  }
}

// The edit after a rotation records the next file number from before the new MANIFEST took
// its number, so a reopened set must not hand that number out again: the first update after a
// reopen rotates, and a failing one would remove the live MANIFEST.
TEST(VersionSet, ReopenNeverReusesTheLiveManifestNumber) {
  auto mem = NewFS();
  {
    Store s{mem};
    ASSERT_OK(s.Open());
    Script script;
    VersionEdit e = script.Next(s.vs);
    ASSERT_OK(s.Apply(&e, /*force_rotation=*/true));
    ASSERT_OK(s.vs.Close());
  }
  std::string live;
  {
    Store s{mem};
    ASSERT_OK(s.Open());
    live = base::MakeFilename(base::FileType::kManifest, s.vs.manifest_file_num());
    EXPECT_GT(s.vs.next_file_num(), uint64_t(s.vs.manifest_file_num()));
    VersionEdit e;  // takes no file number of its own
    // The fault hits the fresh MANIFEST that the first update after this reopen starts, while the
    // live one must stay as it is.
    mem->Inject({Op::kWrite, vfs::vfstest::Effect::kEIO, "db/MANIFEST-*"});
    EXPECT_THROW((void)s.Apply(&e), platform::Panic);
    mem->ClearAll();
  }
  ASSERT_OK(mem->Stat(std::string(kDir) + "/" + live));
  Store r{mem};
  Error err = r.Open();
  EXPECT_OK(err);
}

TEST(VersionSet, VirtualTablesKeepTheirBackingUntilTheLastOneGoes) {
  auto mem = NewFS();
  auto backing = std::make_shared<manifest::TableBacking>();
  std::vector<TablePtr> vts;
  {
    Store s{mem};
    ASSERT_OK(s.Open());
    // The backing has a file number of its own, separate from those of the two virtual tables that
    // share it.
    backing->disk_file_num = s.vs.GetNextDiskFileNum();
    backing->size = 8192;
    for (int i = 0; i < 2; i++) {
      auto t = std::make_shared<manifest::TableMetadata>();
      t->table_num = s.vs.GetNextTableNum();
      t->size = 1000;
      t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 11;
      t->is_virtual = true;
      // The ranges are 0-5 and 10-15, disjoint as tables of one level below L0 must be.
      t->ExtendPointKeyBounds(base::DefaultComparer()->Compare,
                              MakeInternalKey(Key(10 * i), 11, InternalKeyKind::kSet),
                              MakeInternalKey(Key(10 * i + 5), 11, InternalKeyKind::kSet));
      t->AttachVirtualBacking(backing);
      vts.push_back(t);
    }
    VersionEdit add;
    add.created_backing_tables = {backing};
    // The third field ties each new table to its backing by file number, and the backing is
    // declared in the same edit.
    add.new_tables = {{6, vts[0], backing->disk_file_num}, {6, vts[1], backing->disk_file_num}};
    ASSERT_OK(s.Apply(&add));
    // Usage gives the number of tables and the sum of their own sizes: 2 tables of 1000 bytes make
    // 2000, whatever the backing's 8192.
    EXPECT_EQ(s.vs.virtual_backings().Usage(backing->disk_file_num),
              (std::pair<int32_t, uint64_t>{2, 2000}));
    // A new MANIFEST's snapshot records the backing.
    VersionEdit none;
    ASSERT_OK(s.Apply(&none, /*force_rotation=*/true));
  }
  Store s{mem};
  Error open_err = s.Open();
  ASSERT_OK(open_err);
  auto disk = backing->disk_file_num;
  EXPECT_EQ(s.vs.virtual_backings().Usage(disk), (std::pair<int32_t, uint64_t>{2, 2000}));
  // Replay builds new metadata objects, so the pointers in vts do not identify the tables of this
  // store.
  std::vector<manifest::TableMetadata*> live;
  {
    std::lock_guard g(s.mu);
    s.vs.CurrentVersion()->levels[6].All([&](manifest::TableMetadata* t) {
      live.push_back(t);
      return true;
    });
  }
  ASSERT_EQ(live.size(), 2u);
  // Finds the shared pointer that owns live[i] by its address, because the deletion entry needs
  // the owner and not a raw pointer. The mutex is released on return, before Apply locks it again.
  auto del = [&](int i) {
    VersionEdit e;
    std::lock_guard g(s.mu);
    s.vs.CurrentVersion()->levels[6].tree().All([&](const TablePtr& t) {
      if (t.get() == live[i]) e.deleted_tables[{6, t->table_num}] = t;
      return true;
    });
    return e;
  };
  VersionEdit d0 = del(0);
  ASSERT_OK(s.Apply(&d0));
  EXPECT_TRUE(d0.removed_backing_tables.empty());
  VersionEdit d1 = del(1);
  ASSERT_OK(s.Apply(&d1));
  // The caller did not ask for this removal: the update added it to the edit once the last table
  // using the backing was gone.
  EXPECT_EQ(d1.removed_backing_tables, std::vector<base::DiskFileNum>{disk});
  std::lock_guard g(s.mu);
  EXPECT_EQ(s.vs.virtual_backings().Stats().first, 0);
  ASSERT_EQ(s.vs.obsolete_files().tables.size(), 1u);
  EXPECT_EQ(s.vs.obsolete_files().tables[0].file_num, disk);
  // What can be reclaimed is the backing file, so its 8192 bytes are listed and not the 1000 of a
  // virtual table.
  EXPECT_EQ(s.vs.obsolete_files().tables[0].file_size, 8192u);
}

// Size alone does not rotate. At 130 MiB, above the 128 MiB limit, 1200 entries exceed a snapshot
// of 1000 or a present count of 1100 and rotate, while 900 exceed neither 1000 nor 950. At 120 MiB
// the same counts do not rotate.
TEST(VersionSet, RotationThresholds) {
  constexpr int64_t kMiB = 1 << 20, kDefault = 128 * kMiB;
  struct Case {
    int64_t size, since_snapshot, snapshot, now;
    bool rotates;
  } cases[] = {
      {130 * kMiB, 1200, 1000, 1500, true},  // more entries than the last snapshot
      {130 * kMiB, 1200, 2000, 1100, true},  // more entries than tables now
      {130 * kMiB, 900, 1000, 950, false},   {120 * kMiB, 1200, 1000, 1500, false},
      {120 * kMiB, 1200, 2000, 1100, false},
  };
  for (const Case& c : cases) {
    record::RotationHelper h;
    h.AddRecord(c.snapshot);
    h.Rotate(c.snapshot);  // the last snapshot, with its own entries not counted again
    // Adds just the difference, which is 200 in the first case and -800 in the second, where the
    // snapshot is larger than the later count. The next check confirms that the helper then holds
    // the intended pair.
    h.AddRecord(c.since_snapshot - c.snapshot);
    EXPECT_EQ(h.DebugInfo(), (std::pair<int64_t, int64_t>{c.snapshot, c.since_snapshot}));
    EXPECT_EQ(ShouldRotateManifest(c.size, kDefault, h, c.now), c.rotates)
        << c.size << " " << c.since_snapshot << " " << c.snapshot << " " << c.now;
  }
}

TEST(VersionSet, WriterRoleAndInvariants) {
  auto mem = NewFS();
  Store s{mem};
  ASSERT_OK(s.Open());
  {  // a failing update function changes nothing and releases the writer role
    std::lock_guard g(s.mu);
    Error err = s.vs.UpdateVersionLocked([]() -> Result<VersionUpdate> {
      return platform::Unexpected(platform::errors::New("no"));
    });
    // The function's own error comes back unchanged, without a fatal call.
    EXPECT_EQ(err.Message(), "no");
    s.vs.LogLock();  // free again
    s.vs.LogUnlock();
    // The role was given back on the line before, so a second unlock has no owner and must stop
    // the store.
    EXPECT_THROW(s.vs.LogUnlock(), platform::Panic);
    EXPECT_EQ(s.logger.fatal, "MANIFEST not locked for writing");
  }
  // Below format major version 16 the MANIFEST may not record backings: the store stops.
  s.format_major_version = 15;
  VersionEdit backing;
  auto b = std::make_shared<manifest::TableBacking>();
  b->disk_file_num = s.vs.GetNextDiskFileNum();
  backing.created_backing_tables = {b};
  EXPECT_THROW((void)s.Apply(&backing), platform::Panic);
  EXPECT_NE(s.logger.fatal.find("MANIFEST cannot contain virtual sstable records"),
            std::string::npos)
      << s.logger.fatal;
  VersionEdit bad;
  // This equals the next number to be handed out, so no log can have it yet, and an edit that
  // names it must stop the store.
  bad.min_unflushed_log_num = base::DiskFileNum(s.vs.next_file_num());
  EXPECT_THROW((void)s.Apply(&bad), platform::Panic);
}

}  // namespace
}  // namespace varnel
