/*
 * Tests the provider on local files in a real temporary directory, then the reading and writing
 * objects it hands out. A Fixture puts a CountingFS between provider and disk, so tests can tell
 * how a result was reached: how many reads, prefetches, sequential opens and directory syncs it
 * took. The read tests switch the readahead mode through the provider's config before making a
 * handle, reset a counter, scan, and compare both bytes and counts. Tests of failing closes use a
 * MemFS with injected errors instead.
 */
#include "varnel/objstorage/objstorageprovider/provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/vfs/wrapped_fs.h"

namespace varnel::objstorage::objstorageprovider {
namespace {

namespace errors = platform::errors;

using platform::testutil::TempDir;

// Creates dir/name holding size bytes.
void Touch(const TempDir& dir, const std::string& name, size_t size = 0) {
  std::ofstream(dir.Join(name)) << std::string(size, 'x');
}

struct Counts {
  // Atomic because files opened through one CountingFS may be read from several threads. Tests
  // reset single counters between phases, so a count covers only what happened since.
  std::atomic<int> dir_syncs{0}, prefetches{0}, sequential_opens{0}, reads{0};
  std::atomic<int64_t> bytes_read{0};
  // A plain string, unlike the counters, so files must not be created from several threads at once
  // through a CountingFS.
  std::string last_category;
};

// Forwards to a file and counts what the tests look at.
class CountingFile final : public vfs::File {
 public:
  // The counters are borrowed and must outlive the file. The flag marks a directory, whose syncs
  // are the only ones counted.
  CountingFile(std::unique_ptr<vfs::File> f, Counts* c, bool dir)
      : f_(std::move(f)), c_(c), dir_(dir) {}
  Error Close() override { return f_->Close(); }
  uintptr_t Fd() override { return f_->Fd(); }
  Error Preallocate(int64_t o, int64_t l) override { return f_->Preallocate(o, l); }
  Error Prefetch(int64_t o, int64_t l) override {
    c_->prefetches++;
    return f_->Prefetch(o, l);
  }
  vfs::IOResult Read(std::span<char> b) override { return f_->Read(b); }
  vfs::IOResult ReadAt(std::span<char> b, int64_t o) override {
    c_->reads++;
    // Adds the length asked for, not the length returned, so a short read at the end of a file
    // counts in full.
    c_->bytes_read += int64_t(b.size());
    return f_->ReadAt(b, o);
  }
  Result<vfs::FileInfo> Stat() override { return f_->Stat(); }
  Error Sync() override {
    if (dir_) c_->dir_syncs++;
    return f_->Sync();
  }
  Error SyncData() override { return f_->SyncData(); }
  Result<bool> SyncTo(int64_t l) override { return f_->SyncTo(l); }
  vfs::IOResult Write(std::string_view d) override { return f_->Write(d); }
  vfs::IOResult WriteAt(std::string_view d, int64_t o) override { return f_->WriteAt(d, o); }

 private:
  std::unique_ptr<vfs::File> f_;
  Counts* c_;
  bool dir_;
};

// Wraps the default file system. Directories and files opened for reading come back as counting
// files, while created files are returned as they are, so writes and syncs to new files leave the
// counters alone.
class CountingFS final : public vfs::WrappedFS {
 public:
  explicit CountingFS(Counts* c) : WrappedFS(vfs::Default()), c_(c) {}
  Result<std::unique_ptr<vfs::File>> OpenDir(const std::string& name) override {
    auto f = WrappedFS::OpenDir(name);
    if (!f) return f;
    return std::unique_ptr<vfs::File>(new CountingFile(std::move(*f), c_, true));
  }
  Result<std::unique_ptr<vfs::File>> Open(const std::string& name, vfs::OpenOptions opts) override {
    // Options are told apart by address, which works because the sequential option is one shared
    // object. It is counted before the open, so a failed open counts too.
    for (const vfs::OpenOption* o : opts) {
      if (o == &vfs::SequentialReadsOption()) c_->sequential_opens++;
    }
    auto f = WrappedFS::Open(name, opts);
    if (!f) return f;
    return std::unique_ptr<vfs::File>(new CountingFile(std::move(*f), c_, false));
  }
  Result<std::unique_ptr<vfs::File>> Create(const std::string& name,
                                            const vfs::DiskWriteCategory& cat) override {
    c_->last_category = cat;
    return WrappedFS::Create(name, cat);
  }

 private:
  Counts* c_;
};

struct Fixture {
  TempDir dir;
  Counts counts;
  // Declared after the counters because it takes their address, and so destroyed before them. A
  // provider from Open uses both, so tests declare the Fixture first and let the provider go
  // before it.
  std::shared_ptr<CountingFS> fs = std::make_shared<CountingFS>(&counts);
  std::unique_ptr<ObjectProvider> Open() {
    Settings s;
    s.fs = fs;
    s.fs_dir_name = dir.path();
    auto p = ObjectProvider::Open(std::move(s));
    EXPECT_OK(p);
    return std::move(*p);
  }
};

// Opening a directory turns table and blob files into known objects and passes over the rest. The
// lookups then check the three outcomes: found, known under another type, and unknown.
TEST(Provider, OpenListsTablesAndBlobFiles) {
  Fixture f;
  // The names are deliberately out of number order, while the list must come back sorted by file
  // number.
  for (const char* n : {"000007.blob", "MANIFEST-000001", "OPTIONS-000003", "LOCK", "000005.sst"}) {
    Touch(f.dir, n);
  }
  auto p = f.Open();
  std::vector<ObjectMetadata> l = p->List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].disk_file_num, DiskFileNum{5});
  EXPECT_EQ(l[0].file_type, FileType::kTable);
  EXPECT_EQ(l[1].disk_file_num, DiskFileNum{7});
  EXPECT_EQ(l[1].file_type, FileType::kBlob);

  // File 5 exists but as a table. Asking for it as a blob is an assertion failure, not a missing
  // file, because a number can't stand for two types.
  Result<ObjectMetadata> m = p->Lookup(FileType::kBlob, DiskFileNum{5});
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::IsAssertionFailure(m.error()));
  EXPECT_EQ(m.error().Message(),
            "file 000005 type mismatch (known type sstable, expected type blob)");
  // The predicate turns the type mismatch into a plain false, so callers may ask about any number.
  EXPECT_FALSE(IsLocalBlobFile(*p, DiskFileNum{5}));
  EXPECT_TRUE(IsLocalTable(*p, DiskFileNum{5}));
  EXPECT_TRUE(IsLocalBlobFile(*p, DiskFileNum{7}));
  EXPECT_FALSE(IsExternalTable(*p, DiskFileNum{5}));

  m = p->Lookup(FileType::kTable, DiskFileNum{9});
  ASSERT_FALSE(m);
  EXPECT_TRUE(p->IsNotExistError(m.error()));
  EXPECT_EQ(m.error().Message(),
            "file 000009 (type sstable) unknown to the objstorage provider: file does not exist");

  auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{9}, {.must_exist = true});
  ASSERT_FALSE(r);
  // With must_exist the missing file becomes a corruption error that still answers as not
  // existing, so both kinds of caller can recognise it.
  EXPECT_TRUE(base::IsCorruptionError(r.error()));
  EXPECT_TRUE(p->IsNotExistError(r.error()));
  ASSERT_OK(p->Close());
}

// Takes one table through its life: created, synced, sized, read, and removed after its file has
// vanished. The directory sync count shows when the provider has something to make durable.
TEST(Provider, CreateSyncRemove) {
  Fixture f;
  auto p = f.Open();
  ASSERT_OK(p->Sync());
  // Nothing was created or removed since the open, so Sync leaves the directory alone.
  EXPECT_EQ(f.counts.dir_syncs, 0);

  auto c = p->Create(nullptr, FileType::kTable, DiskFileNum{3}, {});
  ASSERT_OK(c);
  // Default options carry no write category, and the file system is then given "unspecified".
  EXPECT_EQ(f.counts.last_category, "unspecified");
  ASSERT_EQ(p->List().size(), 1u);  // known before anything is written
  ASSERT_OK(c->writable->Write(std::string(10000, 'a')));
  ASSERT_OK(c->writable->Write("tail"));
  ASSERT_OK(c->writable->Finish());
  ASSERT_OK(p->Sync());
  ASSERT_OK(p->Sync());
  // The first Sync makes the new directory entry durable and the second finds nothing pending, so
  // two calls cost one directory sync.
  EXPECT_EQ(f.counts.dir_syncs, 1);

  auto size = p->Size(c->meta);
  ASSERT_OK(size);
  EXPECT_EQ(*size, 10004);
  auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{3}, {.must_exist = true});
  ASSERT_OK(r);
  EXPECT_EQ((*r)->Size(), 10004);
  std::string buf(4, 0);
  // The first write filled bytes 0 to 9999, so the second starts at 10000 and the total is 10004.
  ASSERT_OK((*r)->ReadAt(nullptr, buf, 10000));
  EXPECT_EQ(buf, "tail");
  // Four bytes from 10002 would end at 10006, two past the end, so the read fails instead of
  // coming up short.
  EXPECT_TRUE((*r)->ReadAt(nullptr, buf, 10002));  // past the end
  {
    // The no-op handle only forwards to the readable and doesn't own it, so closing the handle
    // must not close the file.
    NoopReadHandle h(r->get());
    ASSERT_OK(h.Close());
    ASSERT_OK((*r)->ReadAt(nullptr, buf, 0));  // the readable stays open
  }
  ASSERT_OK((*r)->Close());

  // A vanished file is forgotten and reported as not existing.
  std::filesystem::remove(f.dir.path() + "/000003.sst");
  // The removal fails because the file is gone, but the entry is dropped all the same. Keeping it
  // would leave an object that no later call could remove.
  Error err = p->Remove(FileType::kTable, DiskFileNum{3});
  EXPECT_TRUE(p->IsNotExistError(err));
  EXPECT_TRUE(p->List().empty());
  ASSERT_OK(p->Close());
}

// Checks a checkpoint that fails halfway and the two ways of bringing a local file in: a hard link
// within the provider's own file system and a copy from another.
TEST(Provider, CheckpointStateAndLink) {
  Fixture f;
  Touch(f.dir, "000003.sst");
  Touch(f.dir, "ext", 12);
  auto p = f.Open();
  // File 3 is known and file 99 is not, so the call fails on its second entry.
  std::vector<DiskFileNum> nums{DiskFileNum{3}, DiskFileNum{99}};
  Error err = p->CheckpointState(*vfs::Default(), f.dir.path(), nums);
  EXPECT_EQ(err.Message(), "file 000099 unknown to the objstorage provider: file does not exist");
  // File 3 was handled before the error and stays protected although the whole call failed.
  EXPECT_TRUE(p->IsProtected(DiskFileNum{3}));

  auto m = p->LinkOrCopyFromLocal(nullptr, *f.fs, f.dir.path() + "/ext", FileType::kTable,
                                  DiskFileNum{4}, {});
  ASSERT_OK(m);
  // Two names, "ext" and the new table, now lead to the same file, which shows that no bytes were
  // copied.
  EXPECT_EQ(std::filesystem::hard_link_count(f.dir.path() + "/000004.sst"), 2u);
  ASSERT_OK(p->Sync());
  // A link adds a directory entry just as a creation does, so it needs a directory sync to survive
  // a crash.
  EXPECT_EQ(f.counts.dir_syncs, 1);

  // From another file system the bytes are copied.
  m = p->LinkOrCopyFromLocal(nullptr, *vfs::Default(), f.dir.path() + "/ext", FileType::kTable,
                             DiskFileNum{5}, {});
  ASSERT_OK(m);
  // The source is the same file on disk, but the file system passed in is not the provider's own
  // object, so a copy is made. A link count of 1 proves that the new file stands alone.
  EXPECT_EQ(std::filesystem::hard_link_count(f.dir.path() + "/000005.sst"), 1u);
  EXPECT_EQ(std::filesystem::file_size(f.dir.path() + "/000005.sst"), 12u);
  EXPECT_EQ(p->List().size(), 3u);
  ASSERT_OK(p->Close());
}

// Traces the readahead window without any file. The return value is how many bytes to prefetch
// now, and 0 means nothing.
TEST(ReadaheadState, ForwardScan) {
  ReadaheadState s;
  EXPECT_EQ(s.MaybeReadahead(0, 4096), 0);
  EXPECT_EQ(s.MaybeReadahead(4096, 4096), 0);
  // The third read in a row starts the first window. It covers 65536 bytes from offset 8192, so
  // the limit becomes 8192 + 65536 = 73728.
  EXPECT_EQ(s.MaybeReadahead(8192, 4096), 65536);
  EXPECT_EQ(s.limit, 73728);
  // These reads end at 69632 or earlier, short of the limit, so they need no new window.
  for (int64_t off = 12288; off + 4096 <= 69632; off += 4096) {
    EXPECT_EQ(s.MaybeReadahead(off, 4096), 0) << off;
  }
  // This read ends at 69632 + 4096 = 73728, right at the limit, so the next window is due, at
  // twice the size.
  EXPECT_EQ(s.MaybeReadahead(69632, 4096), 131072);
  int64_t off = 73728, got = 0;
  for (; got == 0; off += 4096) got = s.MaybeReadahead(off, 4096);
  EXPECT_EQ(got, 262144);
  // The window doubled once more to 262144 and now stays there, which is the largest size. The
  // offset carries on from the loop before, so the run isn't broken.
  for (got = 0; got == 0; off += 4096) got = s.MaybeReadahead(off, 4096);
  EXPECT_EQ(got, 262144);

  // Set up as if deep in a long run with a full-size window ending at 1000000. A read at offset 0
  // lies far outside it, so the run starts over: one read counted and the window back to 65536.
  ReadaheadState r;
  r.num_reads = 5;
  r.limit = 1000000;
  r.size = 262144;
  r.prev_size = 262144;
  EXPECT_EQ(r.MaybeReadahead(0, 4096), 0);
  EXPECT_EQ(r.num_reads, 1);
  EXPECT_EQ(r.size, 65536);

  // Cache hits keep a run alive: the first real read after them may prefetch at once.
  ReadaheadState h;
  // The two hits take the place of the first two reads, so the read at 8192 counts as the third in
  // a row and starts a window at once.
  EXPECT_EQ(h.RecordCacheHit(0, 4096), 0);
  EXPECT_EQ(h.RecordCacheHit(4096, 4096), 0);
  EXPECT_EQ(h.MaybeReadahead(8192, 4096), 65536);
}

// Shows how each readahead mode reaches the file system: prefetch calls, a second open with the
// sequential option, or neither.
TEST(ReadHandle, Modes) {
  Fixture f;
  Touch(f.dir, "000001.sst", 1 << 20);
  auto p = f.Open();
  auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{1}, {});
  ASSERT_OK(r);
  std::vector<char> buf(4096);
  // Reads the 1 MiB file front to back in 256 blocks of 4096 bytes, the steady pattern that
  // readahead looks for.
  auto scan = [&](ReadHandle& h) {
    for (int64_t off = 0; off + 4096 <= (1 << 20); off += 4096)
      ASSERT_OK(h.ReadAt(nullptr, buf, off));
  };

  p->readahead_config()->Set(ReadaheadMode::kFadviseRandom, ReadaheadMode::kFadviseRandom);
  {
    auto h = (*r)->NewReadHandle(kNoReadBefore);
    scan(*h);
    ASSERT_OK(h->Close());
  }
  EXPECT_GT(f.counts.prefetches, 3);
  // This mode asks for each window itself and so never reopens the file for sequential reading.
  EXPECT_EQ(f.counts.sequential_opens, 0);
  // One read per window read ahead, not one per block.
  EXPECT_LT(f.counts.reads, 20);

  f.counts.prefetches = 0;
  p->readahead_config()->Set(ReadaheadMode::kFadviseSequential, ReadaheadMode::kFadviseSequential);
  {
    auto h = (*r)->NewReadHandle(kNoReadBefore);
    scan(*h);
    ASSERT_OK(h->Close());
  }
  // After the 64 KiB and the 128 KiB windows, each for the one after it; then the OS reads ahead.
  EXPECT_EQ(f.counts.prefetches, 2);
  // Once the scan has proved long enough, the handle opens the file again with the sequential
  // option and leaves the rest to the operating system.
  EXPECT_EQ(f.counts.sequential_opens, 1);

  f.counts.prefetches = 0;
  // The first mode is for compactions and the second for ordinary reads. The plain scan below
  // therefore causes no prefetch, and the sequential open comes only with SetupForCompaction.
  p->readahead_config()->Set(ReadaheadMode::kFadviseSequential, ReadaheadMode::kNoReadahead);
  {
    // Lets a caller keep the handle in its own storage and avoid an allocation. The returned
    // pointer then points into pre, which must stay alive as long as it is used, and owned stays
    // null.
    PreallocatedReadHandle pre;
    std::unique_ptr<ReadHandle> owned;
    ReadHandle* h = UsePreallocatedReadHandle(**r, kNoReadBefore, &pre, &owned);
    EXPECT_EQ(h, &pre.handle);
    EXPECT_EQ(owned, nullptr);
    scan(*h);
    EXPECT_EQ(f.counts.prefetches, 0);
    EXPECT_EQ(f.counts.sequential_opens, 1);
    h->SetupForCompaction();
    // One sequential open was counted in the phase before, since only the prefetch counter was
    // reset, and this is the second.
    EXPECT_EQ(f.counts.sequential_opens, 2);
    ASSERT_OK(h->Close());
  }
  {
    // Any other readable hands out its own handle, and the caller's record stays untouched.
    struct Other final : Readable {
      Error Close() override { return {}; }
      Error ReadAt(base::Context*, std::span<char>, int64_t) override { return {}; }
      int64_t Size() const override { return 0; }
      std::unique_ptr<ReadHandle> NewReadHandle(ReadBeforeSize) override {
        return std::make_unique<NoopReadHandle>(this);
      }
    } other;
    PreallocatedReadHandle pre;
    std::unique_ptr<ReadHandle> owned;
    ReadHandle* h = UsePreallocatedReadHandle(other, kNoReadBefore, &pre, &owned);
    // Here the handle was allocated, so owned holds it and the returned pointer is only a view.
    // Callers can use the pointer the same way in both cases.
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(h, owned.get());
    ASSERT_OK(h->Close());
  }
  ASSERT_OK((*r)->Close());
  ASSERT_OK(p->Close());
}

// Every read through a handle returns the file's bytes at its offset, whether it is served from
// what was read ahead or not, in every mode and read pattern; a read past what the file holds
// fails, also when the file lost bytes after it was opened.
TEST(ReadHandle, ReadAheadBytesAreTheFilesBytes) {
  constexpr int64_t kSize = 3 << 20;
  Fixture f;
  std::string content(kSize, 0);
  // Each group of eight bytes holds its own offset, so bytes served from the wrong place in the
  // file can't match by accident.
  for (int64_t i = 0; i < kSize; i += 8) std::memcpy(&content[i], &i, 8);
  std::ofstream(f.dir.Join("000001.sst")) << content;
  auto p = f.Open();

  // Forward scans of varied block sizes, with jumps back, jumps ahead and a rescan.
  std::mt19937 rng(7);
  std::vector<std::pair<int64_t, size_t>> reads;
  // Reads start below kSize - 20000 and are at most 9000 bytes long, so none runs past the end.
  // Three values in forty break the forward run, and the others continue where the last read
  // stopped.
  for (int64_t off = 0; off < kSize - 20000;) {
    size_t n = 1 + rng() % 9000;
    reads.push_back({off, n});
    off += int64_t(n);
    switch (rng() % 40) {
      case 0:
        // The clamp keeps a jump back near the start of the file from giving a negative offset.
        off = std::max<int64_t>(0, off - 200000);
        break;
      case 1:
        off += 300000;
        break;
      case 2:
        // Goes back to where this read began, so the next one covers the same bytes again with
        // another length.
        off -= int64_t(n);
        break;
    }
  }
  reads.push_back({kSize - 5000, 5000});  // the last bytes
  const std::pair<ReadaheadMode, bool> modes[] = {{ReadaheadMode::kFadviseRandom, false},
                                                  {ReadaheadMode::kFadviseSequential, false},
                                                  {ReadaheadMode::kFadviseSequential, true},
                                                  {ReadaheadMode::kNoReadahead, false}};
  std::vector<char> buf;
  for (auto [mode, compaction] : modes) {
    SCOPED_TRACE(testing::Message() << int(mode) << " compaction " << compaction);
    p->readahead_config()->Set(mode, mode);
    auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{1}, {});
    ASSERT_OK(r);
    auto h = (*r)->NewReadHandle(kNoReadBefore);
    if (compaction) h->SetupForCompaction();
    // Reset after the handle is set up, so only the scan is counted.
    f.counts.reads = 0;
    for (auto [off, n] : reads) {
      // Cleared before each read, so bytes left from the previous one can't pass for a result.
      buf.assign(n, 0);
      ASSERT_OK(h->ReadAt(nullptr, buf, off)) << off;
      ASSERT_EQ(std::string_view(buf.data(), n), std::string_view(content).substr(off, n)) << off;
    }
    // Without readahead each call goes to the file, so the bound applies only to the modes that
    // serve several reads from one window.
    if (mode != ReadaheadMode::kNoReadahead) {
      EXPECT_LT(f.counts.reads, int(reads.size()) / 4);
    }
    buf.assign(100, 0);
    // Half of the 100 bytes lie past the end. The handle must report end of file, even if it holds
    // the first 50 already.
    platform::Error err = h->ReadAt(nullptr, buf, kSize - 50);
    EXPECT_TRUE(errors::Is(err, errors::EOF_())) << err.ToString();
    ASSERT_OK(h->Close());
    ASSERT_OK((*r)->Close());
  }

  // A scan whose blocks the cache mostly holds reads little more than the blocks it misses.
  for (ReadaheadMode mode : {ReadaheadMode::kFadviseRandom, ReadaheadMode::kFadviseSequential}) {
    SCOPED_TRACE(testing::Message() << "sparse " << int(mode));
    p->readahead_config()->Set(mode, mode);
    auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{1}, {});
    ASSERT_OK(r);
    auto h = (*r)->NewReadHandle(kNoReadBefore);
    f.counts.bytes_read = 0;
    int64_t asked = 0;
    for (int64_t off = 0, i = 0; off + 4096 <= kSize; off += 4096, i++) {
      // One block in eight misses the cache, which makes 96 of the 768 blocks. The others are only
      // reported as hits, which keeps the run alive without reading anything.
      if (i % 8 != 3) {
        h->RecordCacheHit(nullptr, off, 4096);
        continue;
      }
      buf.assign(4096, 0);
      ASSERT_OK(h->ReadAt(nullptr, buf, off)) << off;
      ASSERT_EQ(std::string_view(buf.data(), 4096), std::string_view(content).substr(off, 4096));
      asked += 4096;
    }
    // Reading every window whole would read the file, 8 times what was asked.
    EXPECT_LT(f.counts.bytes_read, 4 * asked);
    ASSERT_OK(h->Close());
    ASSERT_OK((*r)->Close());
  }

  // The file is cut short while open: what it still holds reads as before, what it lost fails.
  p->readahead_config()->Set(ReadaheadMode::kFadviseSequential, ReadaheadMode::kFadviseSequential);
  auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{1}, {});
  ASSERT_OK(r);
  auto h = (*r)->NewReadHandle(kNoReadBefore);
  // Cut from 3 MiB to 1 MiB after the open, so the readable still goes by the old size and
  // readahead may ask for bytes that are gone.
  std::filesystem::resize_file(f.dir.Join("000001.sst"), 1 << 20);
  int64_t off = 0;
  platform::Error err;
  for (; off < kSize && !err; off += 4096) {
    buf.assign(4096, 0);
    err = h->ReadAt(nullptr, buf, off);
    if (!err) {
      ASSERT_EQ(std::string_view(buf.data(), 4096), std::string_view(content).substr(off, 4096));
    }
  }
  EXPECT_TRUE(errors::Is(err, errors::EOF_())) << err.ToString();
  // The first failing read is the one at 1048576. The loop still adds 4096 before it tests the
  // error, so the offset ends one block further on.
  EXPECT_EQ(off, (1 << 20) + 4096);
  ASSERT_OK(h->Close());
  ASSERT_OK((*r)->Close());
  ASSERT_OK(p->Close());
}

// Handles that read ahead at once each hold a buffer; more of them than a thread keeps for
// reuse are freed when they close, and the kept ones when the thread ends. A buffer handed to
// the next handle reads the next file's bytes, not what it held.
TEST(ReadHandle, ReadAheadBuffersOutliveTheirHandlesAndTheirThread) {
  constexpr int64_t kSize = 1 << 20;
  Fixture f;
  std::string content(kSize, 0);
  for (int64_t i = 0; i < kSize; i += 8) {
    // A different pattern from the test before, so bytes left in a reused buffer from that file
    // would not match. At offset 8 the value is 25.
    const int64_t v = i * 3 + 1;
    std::memcpy(&content[i], &v, 8);
  }
  std::ofstream(f.dir.Join("000001.sst")) << content;
  auto p = f.Open();
  p->readahead_config()->Set(ReadaheadMode::kFadviseRandom, ReadaheadMode::kFadviseRandom);
  auto r = p->OpenForReading(nullptr, FileType::kTable, DiskFileNum{1}, {});
  ASSERT_OK(r);
  // All handles read the same block before any moves on, so their readahead buffers are in use at
  // the same time and can't be passed from one to the next during the scan.
  auto scan_with = [&](int handles) {
    std::vector<std::unique_ptr<ReadHandle>> hs;
    for (int i = 0; i < handles; i++) hs.push_back((*r)->NewReadHandle(kNoReadBefore));
    std::vector<char> buf(4096);
    for (int64_t off = 0; off + 4096 <= kSize; off += 4096) {
      for (auto& h : hs) {
        ASSERT_OK(h->ReadAt(nullptr, buf, off));
        ASSERT_EQ(std::string_view(buf.data(), 4096), std::string_view(content).substr(off, 4096));
      }
    }
    for (auto& h : hs) ASSERT_OK(h->Close());
  };
  // Runs on a thread of its own so that buffers kept for reuse are released when it ends. The
  // second scan on it starts with what the first left behind.
  std::thread t([&] {
    scan_with(4);
    scan_with(3);
  });
  t.join();
  // Another thread scans after the first has ended, so it must not depend on buffers that went
  // away with that thread.
  scan_with(2);
  ASSERT_OK((*r)->Close());
  ASSERT_OK(p->Close());
}

// Covers the two ways to end a local writable. Abort leaves the file and its entry in place,
// unlike a shared remote object, so removing them is up to the caller. Finish must report a write
// error that was hidden by buffering.
TEST(Writable, FinishReportsFlushFailureAndAbortKeepsFile) {
  Fixture f;
  auto p = f.Open();
  auto c = p->Create(nullptr, FileType::kBlob, DiskFileNum{8}, {.write_category = "flush"});
  ASSERT_OK(c);
  EXPECT_EQ(f.counts.last_category, "flush");
  ASSERT_OK(c->writable->Write(std::string(5000, 'b')));
  c->writable->Abort();
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() + "/000008.blob"));
  EXPECT_TRUE(IsLocalBlobFile(*p, DiskFileNum{8}));

  // A read-only file makes every write fail; Finish reports it and still closes.
  auto ro = vfs::Default()->Open(f.dir.path() + "/000008.blob");
  ASSERT_OK(ro);
  auto w = NewFileWritable(std::move(*ro));
  // Three bytes fit in the buffer, so this succeeds although the file can't be written. The error
  // comes out when Finish flushes.
  ASSERT_OK(w->Write("abc"));  // buffered
  Error err = w->Finish();
  EXPECT_TRUE(err);
  ASSERT_OK(p->Close());
}

// Abort after Finish has no file left to close, and an abort whose close fails gives the
// error up with the object.
TEST(Writable, AbortAfterFinishOrWithAFailingClose) {
  auto fs = vfs::vfstest::MemFS::New();
  auto f = fs->Create("finished", "test");
  ASSERT_OK(f);
  auto w = NewFileWritable(std::move(*f));
  ASSERT_OK(w->Write("abc"));
  ASSERT_OK(w->Finish());
  // Finish has already closed and given up the file, so this must do nothing. A second close would
  // show in the count at the end.
  w->Abort();

  // Injected after the first file was closed, so only the close done by the abort below fails.
  const vfs::vfstest::RuleID id = fs->Inject({.op = vfs::vfstest::Op::kClose});
  f = fs->Create("aborted", "test");
  ASSERT_OK(f);
  w = NewFileWritable(std::move(*f));
  ASSERT_OK(w->Write("abc"));
  // Abort returns nothing, so the failed close can't be reported. The hit count shows that the
  // close was really tried.
  w->Abort();
  EXPECT_EQ(fs->Hits(id), 1);
  w.reset();
  // One close from Finish and one from the abort. Destroying the writable adds none, even though
  // the abort's close failed.
  EXPECT_EQ(fs->Calls(vfs::vfstest::Op::kClose), 2);
}

}  // namespace
}  // namespace varnel::objstorage::objstorageprovider
