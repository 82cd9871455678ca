/*
 * Runs ObjectProvider against an in-memory remote store, with its local directory on a MemFS. The
 * Store helper opens a provider on one directory, and two Stores over one remote::Storage act as
 * two databases sharing objects: one creates, hands out backing bytes, and the other attaches
 * them. The tests then compare what the remote store lists, what the provider lists and what a
 * read returns. Tests of durability reopen the same directory, or a crashed copy of it, and look
 * at what the catalog brought back. Changes to a Store's cache size take effect only at Open, so
 * such tests close the provider, set the field and open again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/objstorage/objstorageprovider/provider.h"
#include "varnel/objstorage/objstorageprovider/remote_backing.h"
#include "varnel/objstorage/objstorageprovider/remote_obj_name.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::objstorage::objstorageprovider {
namespace {

namespace errors = platform::errors;
using vfs::vfstest::MemFS;

// Counts the remote reads of the objects it opens.
class CountingStorage final : public remote::Storage {
 public:
  explicit CountingStorage(std::shared_ptr<remote::Storage> s) : s_(std::move(s)) {}
  // Incremented through a raw pointer by the readers this storage hands out, so the storage must
  // outlive them. It is atomic because several threads may read at once.
  std::atomic<int> reads{0};

  Error Close() override { return s_->Close(); }
  Result<std::unique_ptr<remote::ObjectWriter>> CreateObject(const std::string& n) override {
    return s_->CreateObject(n);
  }
  Error Delete(const std::string& n) override { return s_->Delete(n); }
  bool IsNotExistError(const Error& err) const override { return s_->IsNotExistError(err); }
  Result<std::vector<std::string>> List(const std::string& p, const std::string& d) override {
    return s_->List(p, d);
  }
  Result<remote::ReadObjectResult> ReadObject(base::Context* ctx, const std::string& n) override {
    // A failed open passes through unchanged. A successful one has its reader swapped for a
    // counting one, while the rest of the result stays as the wrapped store gave it.
    Result<remote::ReadObjectResult> r = s_->ReadObject(ctx, n);
    if (r) r->reader = std::make_unique<Reader>(std::move(r->reader), &reads);
    return r;
  }
  Result<int64_t> Size(const std::string& n) override { return s_->Size(n); }

 private:
  // Owns the wrapped reader but only borrows the counter. The count goes up before the read is
  // forwarded, so a read that fails is counted too.
  class Reader final : public remote::ObjectReader {
   public:
    Reader(std::unique_ptr<remote::ObjectReader> r, std::atomic<int>* n)
        : r_(std::move(r)), n_(n) {}
    Error Close() override { return r_->Close(); }
    Error ReadAt(base::Context* ctx, std::span<char> p, int64_t off) override {
      (*n_)++;
      return r_->ReadAt(ctx, p, off);
    }

   private:
    std::unique_ptr<remote::ObjectReader> r_;
    std::atomic<int>* n_;
  };
  std::shared_ptr<remote::Storage> s_;
};

// The same length and seed give the same bytes in each run, so a failure can be repeated. Each
// byte is the low eight bits of one generator output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// One store directory on a MemFS with a provider over the shared remote store.
struct Store {
  // Shared, so a test can keep the file system after the Store is gone and open the same directory
  // again, or take a crashed copy of it while the Store still runs.
  std::shared_ptr<MemFS> fs;
  std::string dir;
  std::shared_ptr<remote::Storage> remote;
  // Read only by Open. Setting it on a live Store changes nothing until the provider is closed and
  // Open is called again.
  int64_t cache_size = 0;
  std::unique_ptr<ObjectProvider> p;

  // A creator of 0 means that no ID is set, which suits stores holding only external objects,
  // stores that set the ID themselves later, and stores whose catalog already has one. Without an
  // explicit file system each Store gets its own MemFS, so two Stores then share nothing but the
  // remote storage.
  Store(std::shared_ptr<remote::Storage> r, std::string d, uint64_t creator,
        std::shared_ptr<MemFS> f = MemFS::New())
      : fs(std::move(f)), dir(std::move(d)), remote(std::move(r)) {
    EXPECT_OK(fs->MkdirAll(dir, 0700));
    fs->SyncAll();  // the directory itself survives crashes
    Open();
    if (creator != 0) {
      EXPECT_OK(p->SetCreatorID(CreatorID{creator}));
    }
  }
  ~Store() {
    // The pointer is still null if Open failed, and then there is nothing to close.
    if (p) {
      EXPECT_OK(p->Close());
    }
  }

  // Also used to reopen. The new provider is opened before the assignment at the end destroys the
  // old one, so a caller that reopens must close p first.
  void Open() {
    Settings s;
    s.fs = fs;
    s.fs_dir_name = dir;
    s.remote.storage_factory = remote::NewSingleStorageFactory(remote);
    s.remote.create_on_shared = remote::CreateOnSharedStrategy::kAll;
    s.remote.cache_size_bytes = cache_size;
    // A sharding block of 16384 bytes covers four cache blocks of 4096. The 64 KiB cache some
    // tests ask for holds 16 such blocks, far fewer than the objects they read, so blocks have to
    // be replaced during the test.
    s.remote.cache_block_size = 4096;
    s.remote.sharding_block_size = 16384;
    s.remote.cache_shard_count = 2;
    Result<std::unique_ptr<ObjectProvider>> r = ObjectProvider::Open(std::move(s));
    ASSERT_OK(r);
    p = std::move(*r);
  }

  // Creates, writes and finishes one object and returns its metadata. A failed creation records a
  // test failure and returns default metadata, because the function has a value to return and
  // can't stop the test itself.
  ObjectMetadata CreateShared(uint64_t num, const std::string& data, SharedCleanupMethod m) {
    CreateOptions o;
    o.prefer_shared_storage = true;
    o.shared_cleanup_method = m;
    Result<CreateResult> c = p->Create(nullptr, FileType::kTable, DiskFileNum{num}, o);
    EXPECT_OK(c);
    if (!c) return {};
    EXPECT_OK(c->writable->Write(data));
    EXPECT_OK(c->writable->Finish());
    return c->meta;
  }

  // Reads the whole object with a single ReadAt sized from the readable. Errors come back as a
  // result rather than as a test failure, so callers can compare with value_or and a placeholder
  // that can't equal the data.
  Result<std::string> ReadAll(uint64_t num) {
    Result<std::unique_ptr<Readable>> r =
        p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{num}, {.must_exist = true});
    if (!r) return platform::Unexpected(r.error());
    std::string out(size_t((*r)->Size()), '\0');
    Error err = (*r)->ReadAt(nullptr, out, 0);
    // Close runs even when the read failed. Its error is reported only if the read gave none, so
    // the first failure is the one returned.
    if (Error cerr = (*r)->Close(); !err) err = cerr;
    if (err) return platform::Unexpected(err);
    return out;
  }

  // Returns the backing bytes another store needs to attach the object. The handle is closed
  // before returning, so the bytes alone no longer hold the object: a later Remove by the creator
  // can delete it, which the refused attach test depends on.
  std::string Backing(const ObjectMetadata& meta) {
    Result<std::unique_ptr<RemoteObjectBackingHandle>> h = p->RemoteObjectBacking(meta);
    EXPECT_OK(h);
    // Get has to come before Close, since a closed handle refuses to give its bytes.
    Result<std::string> b = (*h)->Get();
    (*h)->Close();
    return b ? *b : "";
  }
};

// Callers compare the result as an ordered vector, so the names they expect must be in the order
// List returns them. A failed listing is recorded as a failure and gives an empty vector.
std::vector<std::string> Names(remote::Storage& s) {
  Result<std::vector<std::string>> l = s.List("", "");
  EXPECT_OK(l);
  return l ? *l : std::vector<std::string>{};
}

// Follows one object through creation in store a, attachment in store b and removal from both,
// once per cleanup method. With reference tracking the last removal deletes the object, and
// without it the object stays in the remote store.
TEST(ProviderRemote, SharedObjectLivesUntilItsLastMarker) {
  for (SharedCleanupMethod method :
       {SharedCleanupMethod::kRefTracking, SharedCleanupMethod::kNone}) {
    SCOPED_TRACE(int(method));
    std::shared_ptr<remote::Storage> remote = remote::NewInMem();
    // The two stores have separate local file systems and different creator IDs. What passes
    // between them is the remote storage and the backing bytes.
    Store a(remote, "a", 1), b(remote, "b", 2);
    const std::string data = RandomBytes(10000, 1);
    ObjectMetadata meta = a.CreateShared(5, data, method);
    const std::string name = RemoteObjectName(meta);
    EXPECT_EQ(meta.remote.creator_id, CreatorID{1});
    EXPECT_EQ(a.p->Path(meta), "remote://" + name);
    const bool tracked = method == SharedCleanupMethod::kRefTracking;
    std::vector<std::string> want = {name};
    // A marker is named by the object's name, the creator ID of the store holding the reference
    // and that store's own file number with six digits. Store 1 holding the object as file 5 gives
    // ".ref.1.000005".
    if (tracked) want.push_back(name + ".ref.1.000005");
    EXPECT_EQ(Names(*remote), want);
    ASSERT_OK(a.p->Sync());

    // The attaching store picks its own file number, so the object known as 5 in a becomes 10 in
    // b.
    Result<std::vector<ObjectMetadata>> att =
        b.p->AttachRemoteObjects({{DiskFileNum{10}, FileType::kTable, a.Backing(meta)}});
    ASSERT_OK(att);
    ASSERT_EQ(att->size(), 1u);
    EXPECT_EQ((*att)[0].disk_file_num, DiskFileNum{10});
    // Foreign means created under another store's ID: the object carries ID 1, while b has ID 2.
    // For a the same object is its own.
    EXPECT_TRUE(b.p->IsSharedForeign((*att)[0]));
    EXPECT_FALSE(a.p->IsSharedForeign(meta));
    // Attaching adds a second marker next to the creator's, under b's ID and b's number. Without
    // tracking there are no markers, and the listing stays at the object alone.
    if (tracked) want.push_back(name + ".ref.2.000010");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(*remote), want);
    EXPECT_EQ(b.ReadAll(10).value_or("?"), data);
    ASSERT_OK(b.p->Sync());

    // The creator lets go first; the object stays for the other store.
    ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{5}));
    // Only a's own record is gone, so its lookup reports a missing object while b still reads the
    // data.
    EXPECT_TRUE(a.p->IsNotExistError(a.p->Lookup(FileType::kTable, DiskFileNum{5}).error()));
    EXPECT_EQ(b.ReadAll(10).value_or("?"), data);

    ASSERT_OK(b.p->Remove(FileType::kTable, DiskFileNum{10}));
    // With tracking, b's marker was the last one, so the object and both markers are gone. Without
    // tracking no removal deletes the object. This already holds before either store syncs its
    // catalog.
    EXPECT_EQ(Names(*remote),
              tracked ? std::vector<std::string>{} : std::vector<std::string>{name});
    ASSERT_OK(a.p->Sync());
    ASSERT_OK(b.p->Sync());
  }
}

// An external object is one the provider was told about by name and did not create. Attaching and
// removing it changes only the provider's own records, so the remote object must outlive its last
// reference.
TEST(ProviderRemote, ExternalObjectsAreNeverDeleted) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  const std::string data = RandomBytes(5000, 2);
  {
    // Written straight to the remote store, so the provider has no part in its creation.
    auto w = remote->CreateObject("ext/a.sst");
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(data));
    ASSERT_OK((*w)->Close());
  }
  // No creator ID is needed to hold external objects.
  Store a(remote, "a", 0);
  Result<std::string> backing = a.p->CreateExternalObjectBacking("", "ext/a.sst");
  ASSERT_OK(backing);
  // One backing is attached twice under different numbers, so the provider must map a single
  // remote name to several files.
  Result<std::vector<ObjectMetadata>> att =
      a.p->AttachRemoteObjects({{DiskFileNum{10}, FileType::kTable, *backing},
                                {DiskFileNum{11}, FileType::kTable, *backing}});
  ASSERT_OK(att);
  // External and shared exclude each other here, and the path is the given name, not a generated
  // one.
  EXPECT_TRUE((*att)[0].IsExternal());
  EXPECT_FALSE((*att)[0].IsShared());
  EXPECT_EQ(a.p->Path((*att)[0]), "remote://ext/a.sst");
  EXPECT_TRUE(IsExternalTable(*a.p, DiskFileNum{10}));
  EXPECT_EQ(a.p->GetExternalObjects("", "ext/a.sst"),
            (std::vector<DiskFileNum>{DiskFileNum{10}, DiskFileNum{11}}));
  EXPECT_EQ(a.ReadAll(11).value_or("?"), data);
  EXPECT_EQ(a.p->Size((*att)[0]).value_or(-1), 5000);

  ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{10}));
  // Removing file 10 drops just its own entry, and file 11 still refers to the same name.
  EXPECT_EQ(a.p->GetExternalObjects("", "ext/a.sst"), std::vector<DiskFileNum>{DiskFileNum{11}});
  ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{11}));
  EXPECT_TRUE(a.p->GetExternalObjects("", "ext/a.sst").empty());
  // No file refers to the object any more, yet it is still there and no marker was ever left
  // beside it.
  EXPECT_EQ(Names(*remote), std::vector<std::string>{"ext/a.sst"});
  ASSERT_OK(a.p->Sync());
}

// An attach has to prove that the origin still holds the object, and a failed call must undo what
// it did for the whole batch. Otherwise a leftover marker would keep an object alive for a store
// that doesn't know it.
TEST(ProviderRemote, RefusedAttachesLeaveNoMarker) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  Store a(remote, "a", 1), b(remote, "b", 2);

  // The origin dropped the object after handing out the backing.
  ObjectMetadata meta = a.CreateShared(5, "abc", SharedCleanupMethod::kRefTracking);
  // Taken while the object still exists. The bytes stay readable after the removal below, but the
  // marker they point to is gone.
  const std::string backing = a.Backing(meta);
  ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{5}));
  Result<std::vector<ObjectMetadata>> att =
      b.p->AttachRemoteObjects({{DiskFileNum{10}, FileType::kTable, backing}});
  ASSERT_FALSE(att);
  // The backing names the origin's marker, and its absence counts as corruption because the
  // attaching store was promised an object that can't be found.
  EXPECT_TRUE(base::IsCorruptionError(att.error()));
  EXPECT_EQ(att.error().Message(),
            "origin marker object \"" + RemoteObjectName(meta) +
                ".ref.1.000005\" does not exist; object probably removed from the provider which "
                "created the backing");

  // A good object before the refused one keeps no marker either.
  ObjectMetadata good = a.CreateShared(6, "def", SharedCleanupMethod::kRefTracking);
  // The first entry is valid by itself and the second fails, so the call must take back the marker
  // for file 11. The listing below therefore holds just the good object and its origin's marker,
  // with no ".ref.2.000011".
  att = b.p->AttachRemoteObjects({{DiskFileNum{11}, FileType::kTable, a.Backing(good)},
                                  {DiskFileNum{12}, FileType::kTable, backing}});
  ASSERT_FALSE(att);
  EXPECT_EQ(Names(*remote), (std::vector<std::string>{RemoteObjectName(good),
                                                      RemoteObjectName(good) + ".ref.1.000006"}));

  // A custom name under reference tracking: a release would delete an object named by
  // another store's bytes.
  std::string forged =
      "\x03\x00\x04\x01\x01\x06\x03"
      "x/y";
  forged[1] = '\0';
  att = b.p->AttachRemoteObjects({{DiskFileNum{13}, FileType::kTable, forged}});
  ASSERT_FALSE(att);
  EXPECT_TRUE(base::IsCorruptionError(att.error()));
  // None of the refused calls left an entry in b, not even for the valid object that was attached
  // in the same batch as a refused one.
  EXPECT_TRUE(b.p->List().empty());
}

// Aborting a shared object removes it from the provider and leaves neither data nor marker in the
// remote store. The caller has no cleanup of its own to do.
TEST(ProviderRemote, AnAbortedSharedObjectLeavesNothing) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  Store a(remote, "a", 1);
  CreateOptions o;
  o.prefer_shared_storage = true;
  Result<CreateResult> c = a.p->Create(nullptr, FileType::kTable, DiskFileNum{5}, o);
  ASSERT_OK(c);
  EXPECT_EQ(a.p->List().size(), 1u);  // known before anything is written
  ASSERT_OK(c->writable->Write("partial"));
  c->writable->Abort();
  EXPECT_TRUE(a.p->List().empty());
  EXPECT_TRUE(Names(*remote).empty());
  ASSERT_OK(a.p->Sync());  // the creation and its undoing in one catalog edit
}

// An open backing handle keeps the remote object in place while its bytes are on their way to
// another store, even if the creator removes the file in the meantime.
TEST(ProviderRemote, BackingHandleProtectsTheObject) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  Store a(remote, "a", 1);
  ObjectMetadata meta = a.CreateShared(5, "abc", SharedCleanupMethod::kRefTracking);
  const std::vector<std::string> before = Names(*remote);
  Result<std::unique_ptr<RemoteObjectBackingHandle>> h = a.p->RemoteObjectBacking(meta);
  ASSERT_OK(h);
  // The provider forgets the file at once, but the remote deletion is held back by the open
  // handle, so the remote listing is the same as before.
  ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{5}));
  EXPECT_TRUE(a.p->List().empty());
  EXPECT_EQ(Names(*remote), before);
  EXPECT_OK((*h)->Get());
  (*h)->Close();
  // Once closed the handle no longer protects the object, so giving out its bytes is an error
  // rather than a promise that can't be kept.
  Result<std::string> got = (*h)->Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "RemoteObjectBackingHandle.Get() called after Close()");

  // Metadata with no remote fields filled in describes a local object. Asking for its backing is a
  // caller's mistake, hence an assertion failure and not a missing object.
  ObjectMetadata local;
  local.disk_file_num = DiskFileNum{3};
  Result<std::unique_ptr<RemoteObjectBackingHandle>> lh = a.p->RemoteObjectBacking(local);
  ASSERT_FALSE(lh);
  EXPECT_TRUE(errors::IsAssertionFailure(lh.error()));
  EXPECT_EQ(lh.error().Message(), "object 000003 not on remote storage");
}

// Checks which remote objects the catalog brings back after a crash, after a checkpoint and after
// a plain removal. Files 5 and 6 are synced and must return, while file 8 is created after the
// last Sync and must not.
TEST(ProviderRemote, CatalogSurvivesCrashAndReopen) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  auto fs = MemFS::New();
  Store a(remote, "a", 7, fs);
  const std::string data = RandomBytes(3000, 3);
  ObjectMetadata shared = a.CreateShared(5, data, SharedCleanupMethod::kRefTracking);
  {
    // An empty object is enough, because the test checks only the name and locator the catalog
    // keeps for it.
    auto w = remote->CreateObject("ext/b.sst");
    ASSERT_OK((*w)->Close());
  }
  ASSERT_OK(a.p->AttachRemoteObjects({{DiskFileNum{6}, FileType::kTable,
                                       *a.p->CreateExternalObjectBacking("east", "ext/b.sst")}}));
  // Makes both entries and the creator ID durable. The crashed copies below can rely on nothing
  // written later.
  ASSERT_OK(a.p->Sync());
  // A checkpoint carries the catalog; its objects stay in the remote store though the store
  // lets go of them.
  auto cp_fs = MemFS::New();
  ASSERT_OK(cp_fs->MkdirAll("cp", 0700));
  const DiskFileNum nums[] = {DiskFileNum{5}, DiskFileNum{6}};
  // Writes the catalog state for the two files into a directory on another file system. No object
  // data is copied, as the checkpoint refers to the same remote objects.
  ASSERT_OK(a.p->CheckpointState(*cp_fs, "cp", nums));
  {
    // Opened in its own scope so that its provider is closed before the test goes on with the
    // original store.
    Store cp(remote, "cp", 0, cp_fs);
    ASSERT_EQ(cp.p->List().size(), 2u);
    EXPECT_EQ(cp.ReadAll(5).value_or("?"), data);
  }
  // Not synced: lost in the crash.
  a.CreateShared(8, "x", SharedCleanupMethod::kRefTracking);

  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    // Crash gives a separate file system, so the original store keeps running and each seed starts
    // from the same state. Creator 0 leaves the ID to come from the catalog.
    Store r(remote, "a", 0, fs->Crash(seed));
    std::vector<ObjectMetadata> objs = r.p->List();
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(objs[0].disk_file_num, DiskFileNum{5});
    // A shared object is found again by its creator ID and the number it had there, an external
    // one by its name and locator. The lookup by external name must be rebuilt as well.
    EXPECT_EQ(objs[0].remote.creator_id, CreatorID{7});
    EXPECT_EQ(objs[0].remote.creator_file_num, DiskFileNum{5});
    EXPECT_EQ(objs[1].remote.custom_object_name, "ext/b.sst");
    EXPECT_EQ(objs[1].remote.locator, "east");
    EXPECT_EQ(r.p->GetExternalObjects("east", "ext/b.sst"),
              std::vector<DiskFileNum>{DiskFileNum{6}});
    EXPECT_EQ(r.ReadAll(5).value_or("?"), data);
    // The creator ID came back with the catalog.
    EXPECT_FALSE(r.p->IsSharedForeign(objs[0]));
    EXPECT_OK(r.p->SetCreatorID(CreatorID{7}));
    // Setting the stored ID again is accepted, but a different one is refused, since the names of
    // existing objects and markers are built from the first.
    EXPECT_TRUE(r.p->SetCreatorID(CreatorID{9}));
  }
  ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{5}));
  // The last known reference in a is gone, yet the object must still be there, because the
  // checkpoint needs it. Without the checkpoint the removal of a tracked object would delete it.
  EXPECT_OK(remote->Size(RemoteObjectName(shared)));
}

// Edits from a failed Sync must stay queued ahead of later ones. If the creation of file 5 were
// written after its removal, the reopened catalog would bring back an object that is gone.
TEST(ProviderRemote, FailedCatalogSyncKeepsItsEditsInOrder) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  auto fs = MemFS::New();
  {
    Store a(remote, "a", 1, fs);
    a.CreateShared(5, "abc", SharedCleanupMethod::kRefTracking);
    // Fails writes to the catalog files only, so the remote object itself is created normally and
    // just the recording of it goes wrong.
    vfs::vfstest::RuleID rule =
        fs->Inject({.op = vfs::vfstest::Op::kWrite, .path = "*REMOTE-OBJ-CATALOG*"});
    // An Error converts to true when it holds one, so this expects the Sync to fail.
    EXPECT_TRUE(a.p->Sync());
    fs->Clear(rule);
    // Queued after the failure: written after the edits it follows.
    ASSERT_OK(a.p->Remove(FileType::kTable, DiskFileNum{5}));
    a.CreateShared(6, "def", SharedCleanupMethod::kRefTracking);
    Error serr = a.p->Sync();
    ASSERT_OK(serr);
  }
  Store r(remote, "a", 0, fs);
  std::vector<ObjectMetadata> objs = r.p->List();
  // File 5 was created and removed, file 6 only created, so replaying the edits in order leaves
  // file 6 alone.
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].disk_file_num, DiskFileNum{6});
}

// Checks that reads return the right bytes with and without the shared cache, through read handles
// and directly through the readable, up to the object's last byte and just beyond it.
TEST(ProviderRemote, ReadsThroughHandlesAndTheSharedCache) {
  for (int64_t cache_size : {int64_t(0), int64_t(64 << 10)}) {
    SCOPED_TRACE(cache_size);
    auto counting = std::make_shared<CountingStorage>(remote::NewInMem());
    Store a(counting, "a", 0);
    // The constructor has already opened the provider with no cache, so it is closed and reopened
    // for the new size to count. The creator ID is set after that.
    ASSERT_OK(a.p->Close());
    a.cache_size = cache_size;
    a.Open();
    ASSERT_OK(a.p->SetCreatorID(CreatorID{1}));
    const std::string data = RandomBytes(300000, 4);
    a.CreateShared(5, data, SharedCleanupMethod::kRefTracking);
    Result<std::unique_ptr<Readable>> r =
        a.p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{5}, {});
    ASSERT_OK(r);
    const int64_t size = (*r)->Size();
    ASSERT_EQ(size, int64_t(data.size()));

    // A forward walk of 4 KiB blocks: the handle reads ahead, so few remote reads.
    counting->reads = 0;
    std::unique_ptr<ReadHandle> h = (*r)->NewReadHandle(kNoReadBefore);
    std::string block(4096, '\0');
    // 300000 bytes hold 73 whole blocks of 4096, so this makes 73 reads and leaves out the last
    // 992 bytes. At most 8 of them may turn into remote reads.
    for (int64_t off = 0; off + 4096 <= size; off += 4096) {
      ASSERT_OK(h->ReadAt(nullptr, block, off));
      ASSERT_EQ(block, data.substr(size_t(off), 4096)) << off;
    }
    EXPECT_LE(counting->reads.load(), 8);
    ASSERT_OK(h->Close());

    // Random ranges through fresh handles, with read-before on the first read, and the
    // readable itself; ranges that end at the object's end, and one past it.
    std::mt19937 rng(5);
    for (int i = 0; i < 200; i++) {
      const int64_t off = int64_t(rng() % uint32_t(size));
      // The offset is at most size - 1, so at least one byte remains and the length is never zero.
      // Clamping makes some ranges end exactly at the object's end.
      const size_t len = std::min<size_t>(1 + rng() % 30000, size_t(size - off));
      std::string got(len, '\0');
      // Odd rounds ask for 64 KiB of read-before, even rounds for none. A fresh handle each time
      // makes sure that the option meets a first read.
      std::unique_ptr<ReadHandle> rh = (*r)->NewReadHandle(i % 2 ? 64 << 10 : kNoReadBefore);
      // Every third round reads through the readable, which leaves the handle's first read to the
      // second ReadAt. In the other rounds that second call repeats a range the handle has just
      // read.
      ASSERT_OK(i % 3 ? rh->ReadAt(nullptr, got, off) : (*r)->ReadAt(nullptr, got, off));
      ASSERT_EQ(got, data.substr(size_t(off), len)) << off << "+" << len;
      ASSERT_OK(rh->ReadAt(nullptr, got, off));
      ASSERT_EQ(got, data.substr(size_t(off), len)) << off << "+" << len;
      ASSERT_OK(rh->Close());
    }
    std::unique_ptr<ReadHandle> eh = (*r)->NewReadHandle(kNoReadBefore);
    std::string tail(100, '\0');
    ASSERT_OK(eh->ReadAt(nullptr, tail, size - 100));
    EXPECT_EQ(tail, data.substr(data.size() - 100));
    // 100 bytes from size - 99 go one byte past the end, which must fail instead of returning a
    // short read.
    EXPECT_TRUE(eh->ReadAt(nullptr, tail, size - 99));
    EXPECT_TRUE((*r)->ReadAt(nullptr, tail, size - 99));
    ASSERT_OK(eh->Close());
    ASSERT_OK((*r)->Close());
    // Cache reads are counted exactly when a cache is configured, which shows that the second
    // round really went through it.
    EXPECT_EQ(a.p->Metrics().total_reads > 0, cache_size > 0);
  }
}

// Runs readers on a shared readable, a thread that creates and removes objects, and a thread that
// syncs and lists, all on one provider. Each failure adds to one atomic count that is checked
// after the join.
TEST(ProviderRemote, ConcurrentReadsCreatesRemovesAndSyncs) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("a", 0700));
  fs->SyncAll();
  Store a(remote, "a", 0, fs);
  ASSERT_OK(a.p->Close());
  a.cache_size = 64 << 10;
  a.Open();
  ASSERT_OK(a.p->SetCreatorID(CreatorID{1}));
  const std::string data = RandomBytes(200000, 6);
  a.CreateShared(1, data, SharedCleanupMethod::kRefTracking);
  Result<std::unique_ptr<Readable>> r =
      a.p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{1}, {});
  ASSERT_OK(r);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The loop variable is captured by value because it changes while the threads run. It also
    // seeds the generator, so the threads read different ranges.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Each thread has its own handle, as a handle keeps the state of one reader's scan. The
      // readable itself is shared by all four.
      std::unique_ptr<ReadHandle> h = (*r)->NewReadHandle(kNoReadBefore);
      for (int i = 0; i < 200; i++) {
        const int64_t off = int64_t(rng() % uint32_t(data.size()));
        const size_t len = std::min<size_t>(1 + rng() % 9000, data.size() - size_t(off));
        std::string got(len, '\0');
        // Odd rounds read through the thread's handle and even rounds through the shared readable.
        // A wrong byte counts just like a returned error.
        if ((i % 2 ? h->ReadAt(nullptr, got, off) : (*r)->ReadAt(nullptr, got, off)) ||
            got != data.substr(size_t(off), len)) {
          bad++;
        }
      }
      if (h->Close()) bad++;
    });
  }
  threads.emplace_back([&] {
    for (uint64_t n = 10; n < 60; n++) {
      a.CreateShared(n, "x", SharedCleanupMethod::kRefTracking);
      // Each odd number removes the even one before it, so creating 11 removes 10 and creating 59
      // removes 58. The removed object was finished one step earlier by this same thread.
      if (n % 2 && a.p->Remove(FileType::kTable, DiskFileNum{n - 1})) bad++;
    }
  });
  // Syncs while the other thread is adding edits, so creations and removals get split over many
  // catalog writes in ways that differ from run to run.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; i++) {
      if (a.p->Sync()) bad++;
      (void)a.p->Metrics();
      (void)a.p->List();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Closed only after the join, since the reading threads use the readable and the handles made
  // from it.
  ASSERT_OK((*r)->Close());
  ASSERT_OK(a.p->Sync());
  ASSERT_OK(a.p->Close());
  a.Open();
  // The list comes from the reopened catalog, so an edit lost or written out of order during the
  // race would change the count: 25 odd numbers plus file 1.
  EXPECT_EQ(a.p->List().size(), 26u);  // 1 and the odd numbers 11..59
}

// An object deleted behind the provider's back is reported as corruption whether or not the caller
// says it must exist, since the catalog still lists it. The error must also keep its not-exist
// nature for callers that test for that.
TEST(ProviderRemote, MissingObjectsAreCorruption) {
  std::shared_ptr<remote::Storage> remote = remote::NewInMem();
  Store a(remote, "a", 1);
  ObjectMetadata meta = a.CreateShared(5, "abc", SharedCleanupMethod::kRefTracking);
  ASSERT_OK(remote->Delete(RemoteObjectName(meta)));
  for (bool must_exist : {false, true}) {
    Result<std::unique_ptr<Readable>> r =
        a.p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{5}, {.must_exist = must_exist});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCorruptionError(r.error()));
    EXPECT_TRUE(a.p->IsNotExistError(r.error()));
  }
}

// Covers two incomplete setups: a provider with no remote storage at all, and one with storage but
// no creator ID. Local work must go on in the first, and shared creation must be refused cleanly
// in both.
TEST(ProviderRemote, WithoutFactoryOrCreatorID) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("a", 0700));
  Settings s;
  s.fs = fs;
  s.fs_dir_name = "a";
  // Asks for shared creation although no storage factory is set. Open accepts this, and the
  // failure shows only when a remote operation is tried.
  s.remote.create_on_shared = remote::CreateOnSharedStrategy::kAll;
  Result<std::unique_ptr<ObjectProvider>> p = ObjectProvider::Open(s);
  ASSERT_OK(p);
  ObjectMetadata remote_meta;
  remote_meta.disk_file_num = DiskFileNum{4};
  // A custom object name is enough to make hand-built metadata count as remote, so the calls below
  // reach the check for a configured store.
  remote_meta.remote.custom_object_name = "x";
  CreateOptions shared;
  shared.prefer_shared_storage = true;
  const std::string not_configured = "remote object support not configured";
  // Even an empty list is refused, so the check doesn't depend on there being an object to attach.
  EXPECT_EQ((*p)->AttachRemoteObjects({}).error().Message(), not_configured);
  EXPECT_EQ((*p)->CreateExternalObjectBacking("", "x").error().Message(), not_configured);
  EXPECT_EQ((*p)->RemoteObjectBacking(remote_meta).error().Message(), not_configured);
  EXPECT_EQ((*p)->Size(remote_meta).error().Message(), not_configured);
  EXPECT_EQ((*p)->Create(nullptr, FileType::kTable, DiskFileNum{5}, shared).error().Message(),
            "creating object 000005: " + not_configured);
  // Setting an ID without remote storage is a caller's mistake, so it gives an assertion failure
  // with its own message.
  Error err = (*p)->SetCreatorID(CreatorID{1});
  EXPECT_TRUE(errors::IsAssertionFailure(err));
  EXPECT_EQ(err.Message(), "attempt to set CreatorID but remote storage not enabled");
  EXPECT_OK((*p)->Sync());
  EXPECT_OK((*p)->Close());
  // The catalog is not even looked for.
  EXPECT_EQ(fs->List("a").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  // This store has a factory but no ID. Object and marker names need the ID, so Create must refuse
  // and leave no entry behind.
  Store b(remote::NewInMem(), "b", 0);
  EXPECT_EQ(b.p->Create(nullptr, FileType::kTable, DiskFileNum{5}, shared).error().Message(),
            "creating object 000005: remote object support not available: remote creator ID not "
            "yet set");
  EXPECT_TRUE(b.p->List().empty());
}

}  // namespace
}  // namespace varnel::objstorage::objstorageprovider
