/*
 * Drives the in-memory file system through crashes, injected faults, stalls and plain file calls,
 * and compares what each leaves behind with literal expected contents. Each test builds its own
 * file system, writes through open files, syncs some of them, and then takes crash copies to see
 * what lasts or injects rules and looks at what the hit calls changed. Crash results depend on a
 * seed, so tests of the random modes loop over many seeds and check that the expected outcomes
 * turn up.
 */
#include "varnel/vfs/vfstest/mem_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>

#include "platform/testutil/testutil.h"

namespace varnel::vfs::vfstest {
namespace {

namespace errors = platform::errors;
using namespace std::chrono_literals;

// gtest's fatal assertions need a function that returns void, so a failure is only recorded here
// and null returned. Callers dereference the result, so this suits only names whose creation is
// expected to work.
std::unique_ptr<File> MustCreate(FS& fs, const std::string& name) {
  auto f = fs.Create(name, "test");
  EXPECT_OK(f);
  return f ? std::move(*f) : nullptr;
}

// A failed assertion returns from this helper only; the calling test goes on with the directory
// unsynced.
void SyncDir(FS& fs, const std::string& dir) {
  auto d = fs.OpenDir(dir);
  ASSERT_OK(d);
  ASSERT_OK((*d)->Sync());
  ASSERT_OK((*d)->Close());
}

bool Exists(FS& fs, const std::string& name) { return static_cast<bool>(fs.Stat(name)); }

// An error comes back as its message in angle brackets, so a missing file shows up as text in the
// failed comparison.
std::string ContentsOf(MemFS& fs, const std::string& name) {
  auto c = fs.Contents(name);
  return c ? *c : "<" + c.error().Message() + ">";
}

TEST(MemFS, CrashKeepsSyncedBytesAndCutsOrDropsTheRest) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("db", 0700));
  auto f = MustCreate(*fs, "db/f");
  // Both syncs are needed: the first makes the name f durable in db, the second makes db durable
  // in the root. Without either one, the crash copies would have no db/f to read.
  SyncDir(*fs, "db");
  SyncDir(*fs, "");
  ASSERT_OK(f->Write("durable").err);
  ASSERT_OK(f->SyncData());
  ASSERT_OK(f->Write("-unsynced").err);
  Result<bool> full = f->SyncTo(16);  // a range sync promises nothing
  ASSERT_OK(full);
  EXPECT_FALSE(*full);
  ASSERT_OK(f->Close());  // nor does a close
  EXPECT_EQ(*fs->DurableContents("db/f"), "durable");

  std::set<std::string> seen;
  for (uint64_t seed = 0; seed < 64; seed++) {
    std::string got = ContentsOf(*fs->Crash(seed), "db/f");
    ASSERT_TRUE(got.starts_with("durable")) << got;
    ASSERT_TRUE(std::string_view("durable-unsynced").starts_with(got)) << got;
    EXPECT_EQ(ContentsOf(*fs->Crash(seed), "db/f"), got) << "the seed decides";
    // "durable" is 7 bytes and "-unsynced" 9, so a length of 7 means the second write was dropped,
    // 16 that it was kept whole, and anything between that it was cut short.
    seen.insert(got.size() == 7 ? "dropped" : got.size() == 16 ? "kept" : "cut");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"cut", "dropped", "kept"}));
  EXPECT_EQ(ContentsOf(*fs->Crash({.writes = CrashOptions::Writes::kKeepAll}), "db/f"),
            "durable-unsynced");
  EXPECT_EQ(ContentsOf(*fs->Crash({.writes = CrashOptions::Writes::kDropAll}), "db/f"), "durable");
  // The crashed-from file system is untouched.
  EXPECT_EQ(ContentsOf(*fs, "db/f"), "durable-unsynced");
}

// A kept write beyond a dropped one leaves zeros where the dropped one was.
TEST(MemFS, DroppedWriteUnderAKeptOneReadsAsZeros) {
  auto fs = MemFS::New();
  auto f = MustCreate(*fs, "f");
  SyncDir(*fs, "");
  ASSERT_OK(f->Write("aaaa").err);
  // A separate call, so that the seed can drop the first four bytes and still keep these.
  ASSERT_OK(f->Write("bbbb").err);
  bool hole = false;
  for (uint64_t seed = 0; seed < 64 && !hole; seed++) {
    std::string got = ContentsOf(*fs->Crash(seed), "f");
    // The explicit length is needed because the literal starts with a zero byte; built from the
    // pointer alone, the string would be empty.
    hole = got == std::string("\0\0\0\0bbbb", 8);
  }
  EXPECT_TRUE(hole);
  ASSERT_OK(f->Close());
}

TEST(MemFS, MkdirMakesOnlyANewDirectory) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->Mkdir("d", 0700));
  EXPECT_TRUE(platform::errors::IsExist(fs->Mkdir("d", 0700)));
  // The parent x does not exist, and Mkdir does not make it.
  EXPECT_TRUE(platform::errors::IsNotExist(fs->Mkdir("x/y", 0700)));
  auto f = MustCreate(*fs, "d/f");
  ASSERT_OK(f->Close());
  EXPECT_TRUE(platform::errors::IsExist(fs->Mkdir("d/f", 0700)));
  fs->Inject(Rule{.op = Op::kMkdir, .path = "e"});
  // An Error converts to true when it holds an error, a Result when it holds a value, so this line
  // and the Stat below both expect a failure.
  EXPECT_TRUE(fs->Mkdir("e", 0700));
  EXPECT_FALSE(fs->Stat("e"));
}

TEST(MemFS, CrashUndoesUnsyncedDirectoryEntries) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("d", 0700));
  for (const char* name : {"d/kept", "d/renamed", "d/removed"}) {
    auto f = MustCreate(*fs, name);
    // Each file holds the name it was created under, so its contents still identify it after a
    // rename or a rollback.
    ASSERT_OK(f->Write(name).err);
    ASSERT_OK(f->Sync());
    ASSERT_OK(f->Close());
  }
  // Sets the baseline: d and its three files are durable from here, and only the steps below are
  // open to being undone.
  fs->SyncAll();
  auto created = MustCreate(*fs, "d/created");
  ASSERT_OK(created->Write("x").err);
  ASSERT_OK(created->Sync());  // its data is durable, its name is not
  ASSERT_OK(created->Close());
  ASSERT_OK(fs->Rename("d/renamed", "d/new-name"));
  ASSERT_OK(fs->Remove("d/removed"));
  ASSERT_OK(fs->MkdirAll("d/sub/deeper", 0700));
  SyncDir(*fs, "d/sub");  // its parent never is

  auto c = fs->Crash(1);
  // created and new-name are gone, and removed and renamed are back. sub is lost with its unsynced
  // entry in d, although the sync of d/sub had made deeper durable inside it.
  EXPECT_EQ(*c->List("d"), (std::vector<std::string>{"kept", "removed", "renamed"}));
  EXPECT_EQ(ContentsOf(*c, "d/renamed"), "d/renamed");
  EXPECT_EQ(ContentsOf(*c, "d/removed"), "d/removed");

  // Once the directory is synced, all of it holds.
  SyncDir(*fs, "d");
  c = fs->Crash(1);
  EXPECT_EQ(*c->List("d"), (std::vector<std::string>{"created", "kept", "new-name", "sub"}));
  EXPECT_EQ(ContentsOf(*c, "d/created"), "x");
  // deeper needs no further sync: the earlier one of d/sub still holds once sub itself is
  // reachable.
  EXPECT_EQ(*c->List("d/sub"), std::vector<std::string>{"deeper"});
}

// A file system that reorders its metadata may keep any of the unsynced operations, but a
// rename is kept or undone whole.
TEST(MemFS, ReorderedEntriesKeepAnyMixOfOperations) {
  auto fs = MemFS::New();
  for (const char* name : {"old", "a"}) ASSERT_OK(MustCreate(*fs, name)->Close());
  fs->SyncAll();
  ASSERT_OK(MustCreate(*fs, "new")->Close());
  ASSERT_OK(fs->Remove("old"));
  ASSERT_OK(fs->Rename("a", "b"));
  std::set<std::vector<std::string>> seen;
  for (uint64_t seed = 0; seed < 200; seed++) {
    auto listing = *fs->Crash({.seed = seed, .reorder_entries = true})->List("");
    ASSERT_NE(std::count(listing.begin(), listing.end(), "a") +
                  std::count(listing.begin(), listing.end(), "b"),
              2)
        << "a rename is atomic";
    seen.insert(listing);
  }
  // Three independent operations give 2 x 2 x 2 = 8 listings: new present or not, old present or
  // not, and either a or b.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(seen.contains(std::vector<std::string>{"a"})) << "the create undone, the remove kept";
}

TEST(MemFS, FaultRules) {
  struct Case {
    const char* name;
    Rule rule;
    int want_failures;  // of 4 writes to "db/000001.log", then 1 to "db/other"
    int want_errno;
  };
  // Counts worked by hand: "from the second on" fails log writes 2, 3 and 4 and the one to
  // db/other, which makes 4; "by path" fails all four log writes and spares db/other, also 4.
  const std::vector<Case> cases = {
      {"the second call once", {.op = Op::kWrite, .nth = 2}, 1, EIO},
      {"from the second on",
       {.op = Op::kWrite, .effect = Effect::kENOSPC, .nth = 2, .persistent = true},
       4,
       ENOSPC},
      {"by path", {.op = Op::kWrite, .path = "*.log", .persistent = true}, 4, EIO},
      {"another kind", {.op = Op::kSync, .persistent = true}, 0, 0},
  };
  for (const Case& c : cases) {
    auto fs = MemFS::New();
    ASSERT_OK(fs->MkdirAll("db", 0700));
    auto log = MustCreate(*fs, "db/000001.log");
    auto other = MustCreate(*fs, "db/other");
    RuleID id = fs->Inject(c.rule);
    int failures = 0;
    std::string want;
    for (int i = 0; i < 5; i++) {
      IOResult r = (i < 4 ? log : other)->Write("abc");
      if (r.err) {
        failures++;
        EXPECT_EQ(errors::Errno(r.err), c.want_errno) << c.name << ": " << r.err.Message();
        EXPECT_EQ(r.n, 0u) << c.name;
      } else if (i < 4) {
        // Collects only the log writes that succeeded; in the first case those are writes 1, 3 and
        // 4, nine bytes in all.
        want += "abc";
      }
    }
    EXPECT_EQ(failures, c.want_failures) << c.name;
    EXPECT_EQ(fs->Hits(id), c.want_failures) << c.name;
    EXPECT_EQ(ContentsOf(*fs, "db/000001.log"), want)
        << c.name << ": a failed write writes nothing";
    // Calls counts a write whether or not a rule failed it, so these two figures are the same for
    // every case.
    EXPECT_EQ(fs->Calls(Op::kWrite, "*.log"), 4) << c.name;
    EXPECT_EQ(fs->Calls(Op::kWrite), 5) << c.name;
  }
}

TEST(MemFS, FailedCallsHaveNoEffect) {
  auto fs = MemFS::New();
  auto f = MustCreate(*fs, "a");
  ASSERT_OK(f->Write("abc").err);
  // A rule that is not persistent is used up by the one call it hits, so each injection in this
  // test affects its own step and none after it.
  fs->Inject({.op = Op::kSyncData});
  EXPECT_EQ(errors::Errno(f->SyncData()), EIO);
  EXPECT_EQ(*fs->DurableContents("a"), "");
  fs->Inject({.op = Op::kWrite, .effect = Effect::kShortWrite});
  // Half of four bytes is two, so "abc" grows by "de" and the error still reports the full disk.
  IOResult r = f->Write("defg");
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(errors::Errno(r.err), ENOSPC);
  EXPECT_EQ(ContentsOf(*fs, "a"), "abcde");
  fs->Inject({.op = Op::kClose});
  EXPECT_EQ(errors::Errno(f->Close()), EIO);
  EXPECT_EQ(errors::Errno(f->Close()), EBADF) << "a failed close still closes";

  fs->Inject({.op = Op::kRename, .path = "b"});  // either name matches
  EXPECT_EQ(errors::Errno(fs->Rename("a", "b")), EIO);
  fs->Inject({.op = Op::kCreate});
  EXPECT_FALSE(fs->Create("c", "test"));
  fs->Inject({.op = Op::kRemove});
  EXPECT_TRUE(fs->Remove("a"));
  fs->Inject({.op = Op::kLink});
  EXPECT_TRUE(fs->Link("a", "d"));
  fs->Inject({.op = Op::kDirSync});
  auto dir = fs->OpenDir("");
  ASSERT_OK(dir);
  EXPECT_EQ(errors::Errno((*dir)->Sync()), EIO);
  // The kClose rule was spent on the file above, so this close succeeds although kClose covers
  // directories too.
  EXPECT_OK((*dir)->Close());
  EXPECT_EQ(*fs->List(""), std::vector<std::string>{"a"});
  EXPECT_TRUE(fs->Crash(0)->List("")->empty()) << "the failed directory sync made nothing durable";
}

TEST(MemFS, StallHoldsTheCallUntilCleared) {
  auto fs = MemFS::New();
  auto f = MustCreate(*fs, "f");
  ASSERT_OK(f->Write("x").err);
  RuleID id = fs->Inject({.op = Op::kSync, .effect = Effect::kStall, .persistent = true});
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_OK(f->Sync());
    done = true;
  });
  // Without this wait the checks below could run before the thread reaches Sync, and would then
  // pass without a stall having happened.
  fs->WaitStalled(id);
  EXPECT_FALSE(done);
  // These reads take the file system's mutex, so they would hang if the stalled call kept hold of
  // it.
  EXPECT_EQ(*fs->DurableContents("f"), "") << "a stalled sync has not happened yet";
  EXPECT_EQ(ContentsOf(*fs, "f"), "x") << "other calls go on meanwhile";
  fs->Clear(id);
  t.join();
  EXPECT_EQ(*fs->DurableContents("f"), "x");

  fs->Inject({.op = Op::kWrite, .effect = Effect::kStall, .stall_for = 1ms});
  EXPECT_OK(f->Write("y").err) << "a timed stall goes on by itself";
  ASSERT_OK(f->Close());
}

TEST(MemFS, FilesLinksLocks) {
  auto fs = MemFS::New();
  auto f = MustCreate(*fs, "a");
  ASSERT_OK(f->Write("hello").err);
  ASSERT_OK(f->Close());
  ASSERT_OK(fs->Link("a", "b"));
  EXPECT_EQ(errors::Errno(fs->Link("a", "b")), EEXIST);
  auto again = MustCreate(*fs, "a");  // replaces the name, never truncates the linked file
  ASSERT_OK(again->Close());
  EXPECT_EQ(ContentsOf(*fs, "a"), "");
  EXPECT_EQ(ContentsOf(*fs, "b"), "hello");

  // Moves b to c and opens it without truncating, so "J" replaces only the "h" of "hello" and the
  // size stays 5.
  auto r = fs->ReuseForWrite("b", "c", "test");
  ASSERT_OK(r);
  EXPECT_FALSE(Exists(*fs, "b"));
  ASSERT_OK((*r)->Write("J").err);  // at the start, over the old bytes
  ASSERT_OK((*r)->Close());
  EXPECT_EQ(ContentsOf(*fs, "c"), "Jello");
  EXPECT_EQ(fs->Stat("c")->Size(), 5);

  auto rd = fs->Open("c");
  ASSERT_OK(rd);
  char buf[8];
  IOResult got = (*rd)->Read(buf);
  // The buffer has room for 8 bytes and the file holds 5: the first read returns those 5, and the
  // next one reports the end.
  EXPECT_EQ(std::string(buf, got.n), "Jello");
  EXPECT_EQ((*rd)->Read(buf).err, errors::EOF_());
  EXPECT_EQ(errors::Errno((*rd)->Write("x").err), EBADF) << "opened for reading";
  ASSERT_OK((*rd)->Close());

  EXPECT_TRUE(errors::IsNotExist(fs->Open("missing").error()));
  EXPECT_TRUE(errors::IsNotExist(fs->Create("no/such/dir", "test").error()));
  // The empty path names the root, which cannot be removed.
  EXPECT_EQ(errors::Errno(fs->Remove("")), EINVAL);
  ASSERT_OK(fs->MkdirAll("d/e", 0700));
  EXPECT_EQ(errors::Errno(fs->Remove("d")), ENOTEMPTY);
  ASSERT_OK(fs->RemoveAll("d"));
  // Removing a tree that is already gone is not an error.
  ASSERT_OK(fs->RemoveAll("d"));

  auto lock = fs->Lock("LOCK");
  ASSERT_OK(lock);
  EXPECT_FALSE(fs->Lock("LOCK")) << "exclusive";
  // Closing the returned handle releases the lock, which the second Lock relies on.
  ASSERT_OK((*lock)->Close());
  auto relock = fs->Lock("LOCK");
  ASSERT_OK(relock);
  ASSERT_OK((*relock)->Close());
}

}  // namespace
}  // namespace varnel::vfs::vfstest
