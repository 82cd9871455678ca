#include "varnel/record/log_writer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/record/test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::record {
namespace {

namespace errors = platform::errors;
using platform::sync::WaitGroup;
using testing::Bytes;
using testing::ReadAllRecords;
using vfs::vfstest::Effect;
using vfs::vfstest::Op;

constexpr auto kLogNum = base::DiskFileNum{7};

// A log file on the crash-and-fault test file system, as the writer's output; its syncs can be
// held until released and its writes made to fail.
class MemFile : public Output, public Syncer, public Closer {
 public:
  MemFile() {
    auto f = fs_->Create("log", "test");
    EXPECT_OK(f);
    f_ = std::move(*f);
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    vfs::IOResult r =
        f_->Write(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    {
      std::lock_guard l(mu_);
      written_ += r.n;
    }
    written_cv_.notify_all();
    if (r.err) return platform::Unexpected(r.err);
    return r.n;
  }
  Error Sync() override {
    {
      std::lock_guard l(mu_);
      sync_sizes_.push_back(written_);
    }
    return f_->Sync();
  }
  Error Close() override { return f_->Close(); }

  void HoldSyncs(bool hold) {
    if (hold) {
      hold_ = fs_->Inject({.op = Op::kSync, .effect = Effect::kStall, .persistent = true});
    } else {
      fs_->Clear(hold_);
    }
  }
  void WaitInSync() { fs_->WaitStalled(hold_); }
  vfs::vfstest::RuleID Inject(vfs::vfstest::Rule r) { return fs_->Inject(std::move(r)); }
  void Clear(vfs::vfstest::RuleID id) { fs_->Clear(id); }
  void WaitStalled(vfs::vfstest::RuleID id) { fs_->WaitStalled(id); }
  void FailWrites() { fs_->Inject({.op = Op::kWrite, .persistent = true}); }
  size_t synced_size() { return fs_->DurableContents("log")->size(); }
  int syncs() { return static_cast<int>(fs_->Calls(Op::kSync)); }
  std::string data() { return *fs_->Contents("log"); }
  bool closed() { return fs_->Calls(Op::kClose) == 1; }
  // Blocks until the writer has handed n bytes to the file.
  void WaitWritten(size_t n) {
    std::unique_lock l(mu_);
    written_cv_.wait(l, [&] { return written_ >= n; });
  }
  // The file's size at each sync.
  std::vector<size_t> sync_sizes() {
    std::lock_guard l(mu_);
    return sync_sizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable written_cv_;
  size_t written_ = 0;
  std::vector<size_t> sync_sizes_;
  std::shared_ptr<vfs::vfstest::MemFS> fs_ = vfs::vfstest::MemFS::New();
  std::unique_ptr<vfs::File> f_;
  vfs::vfstest::RuleID hold_ = 0;
};

LogWriterSettings WALSync() {
  LogWriterSettings s;
  s.write_wal_sync_offsets = [] { return true; };
  return s;
}

// A committer that asks for a sync and waits for it on its own thread.
struct Committer {
  WaitGroup wg;
  Error err;
  std::atomic<bool> done{false};
  std::thread waiter;

  void Commit(LogWriter& w, std::string_view rec) {
    wg.Add(1);
    ASSERT_OK(w.SyncRecord(Bytes(rec), &wg, &err));
    waiter = std::thread([this] {
      wg.Wait();
      done = true;
    });
  }
  void Join() {
    if (waiter.joinable()) waiter.join();
  }
};

TEST(LogWriter, ChunkLayout) {
  struct Case {
    const char* name;
    bool wal_sync;
    std::vector<size_t> records;
    size_t want_file_size;
    std::vector<int64_t> want_sizes;
  };
  const std::vector<Case> cases = {
      // Closing with no records writes exactly the trailer.
      {"no records", true, {}, 11, {}},
      {"empty record, WAL-sync", true, {0}, 19 + 11, {19}},
      {"empty record, recyclable", false, {0}, 11 + 11, {11}},
      // 32749 bytes fill the block exactly; the next chunk starts in the next block.
      {"record fills a block", true, {kBlockSize - 19}, kBlockSize + 11, {kBlockSize}},
      // 1 byte short of a header's room left: the block is padded and queued.
      {"less than a header left",
       true,
       {kBlockSize - 19 - 18, 5},
       kBlockSize + 19 + 5 + 11,
       {kBlockSize, kBlockSize + 24}},
      // Exactly one header's room left: an empty first chunk, continued in the next block.
      {"one header left",
       true,
       {kBlockSize - 19 - 19, 5},
       kBlockSize + 19 + 5 + 11,
       {kBlockSize - 19, kBlockSize + 24}},
  };
  for (const auto& c : cases) {
    MemFile f;
    LogWriterSettings s;
    s.write_wal_sync_offsets = [&] { return c.wal_sync; };
    LogWriter w(&f, kLogNum, s);
    std::vector<std::string> recs;
    for (size_t i = 0; i < c.records.size(); i++) {
      recs.push_back(std::string(c.records[i], static_cast<char>('a' + i)));
      auto size = w.WriteRecord(Bytes(recs.back()));
      ASSERT_OK(size) << c.name;
      EXPECT_EQ(*size, c.want_sizes[i]) << c.name << " record " << i;
    }
    ASSERT_OK(w.Close()) << c.name;
    EXPECT_TRUE(f.closed());
    std::string d = f.data();
    ASSERT_EQ(d.size(), c.want_file_size) << c.name;
    // The trailer: checksum 0, length 0, type 5, the next log's number.
    std::string trailer = d.substr(d.size() - 11);
    EXPECT_EQ(trailer, std::string("\0\0\0\0\0\0\5\x08\0\0\0", 11)) << c.name;
    auto [got, err] = ReadAllRecords(d, 7);
    EXPECT_EQ(got, recs) << c.name;
    EXPECT_EQ(err, errors::EOF_()) << c.name;
    if (c.name == std::string("one header left")) {
      EXPECT_EQ(d[kBlockSize - 19 + 6], kWALSyncFullChunk + 1);  // empty first chunk
    }
  }
  // After close every record call fails.
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  ASSERT_OK(w.Close());
  auto r = w.WriteRecord(Bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosedLogWriter());
}

TEST(LogWriter, ManyRecordsReadBack) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  std::vector<std::string> recs;
  for (int i = 0; i < 2000; i++) {
    recs.push_back(std::string(i % 97 == 0 ? 50000 : i % 300, static_cast<char>(i)));
    if (i % 10 == 0) {
      Committer c;
      c.Commit(w, recs.back());
      c.Join();
      ASSERT_OK(c.err);
    } else {
      ASSERT_OK(w.WriteRecord(Bytes(recs.back())));
    }
  }
  ASSERT_OK(w.Close());
  auto [got, err] = ReadAllRecords(f.data(), 7);
  EXPECT_EQ(got, recs);
  EXPECT_EQ(err, errors::EOF_());
  auto m = w.Metrics();
  EXPECT_EQ(m.write_throughput.bytes, static_cast<int64_t>(f.data().size()));
}

// Records without a sync request wait in their block until StartFlush, which hands them to
// the file without syncing it.
TEST(LogWriter, StartFlushHandsUnsyncedRecordsToTheFileWithoutASync) {
  MemFile f;
  LogWriter w(&f, kLogNum, LogWriterSettings{});
  ASSERT_OK(w.WriteRecord(Bytes("one")));
  auto size = w.WriteRecord(Bytes(std::string(100, 'x')));
  ASSERT_OK(size);
  w.StartFlush();
  f.WaitWritten(size_t(*size));
  EXPECT_EQ(f.data().size(), size_t(*size));
  EXPECT_EQ(f.syncs(), 0);
  ASSERT_OK(w.Close());
}

TEST(LogWriter, OneSyncReleasesCommittersThatArrivedDuringASync) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  f.HoldSyncs(true);
  Committer a, b, c;
  a.Commit(w, "a");
  f.WaitInSync();  // the flush thread is syncing for a
  b.Commit(w, "b");
  c.Commit(w, "c");
  f.HoldSyncs(false);
  a.Join();
  b.Join();
  c.Join();
  EXPECT_OK(a.err);
  EXPECT_OK(b.err);
  EXPECT_OK(c.err);
  EXPECT_EQ(f.syncs(), 2);  // one for a, one shared by b and c
  ASSERT_OK(w.Close());
}

// Waiters wake each other once their sync ends: every one of a large group must be reached, and
// none of them by the sync before theirs.
TEST(LogWriter, EveryWaiterOfALargeGroupIsReleasedByItsOwnSync) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  f.HoldSyncs(true);
  Committer first;
  first.Commit(w, "f");
  f.WaitInSync();
  std::vector<std::unique_ptr<Committer>> group;
  for (int i = 0; i < 40; i++) {
    group.push_back(std::make_unique<Committer>());
    group.back()->Commit(w, "g");
  }
  f.WaitWritten(41 * 20);  // all of them during the sync for first
  for (auto& c : group) EXPECT_FALSE(c->done);
  f.HoldSyncs(false);
  first.Join();
  ASSERT_OK(first.err);
  for (auto& c : group) {
    c->Join();
    EXPECT_OK(c->err);
  }
  EXPECT_EQ(f.sync_sizes(), (std::vector<size_t>{20, 41 * 20}));
  ASSERT_OK(w.Close());
}

TEST(LogWriter, MinSyncIntervalDelaysTheNextSync) {
  MemFile f;
  LogWriterSettings s = WALSync();
  s.min_sync_interval = [] { return std::chrono::hours(1); };
  LogWriter w(&f, kLogNum, s);
  Committer a, b;
  a.Commit(w, "a");
  a.Join();
  EXPECT_EQ(f.syncs(), 1);
  b.Commit(w, "b");
  // The data still flows to the file while the sync waits for the interval.
  f.WaitWritten(2 * 20);
  EXPECT_FALSE(b.done);
  // Close clears the interval and answers the request; b was not synced before the trailer.
  ASSERT_OK(w.Close());
  b.Join();
  EXPECT_TRUE(b.done);
  EXPECT_OK(b.err);
  std::vector<size_t> sizes = f.sync_sizes();
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 20u);
  for (size_t i = 1; i < sizes.size(); i++) EXPECT_EQ(sizes[i], 2 * 20 + 11) << "sync " << i;
}

TEST(LogWriter, MinSyncIntervalExpires) {
  MemFile f;
  LogWriterSettings s = WALSync();
  s.min_sync_interval = [] { return std::chrono::milliseconds(2); };
  LogWriter w(&f, kLogNum, s);
  for (int i = 0; i < 20; i++) {
    Committer c;
    c.Commit(w, "r");
    c.Join();  // released by the timer, not by close
    ASSERT_OK(c.err);
  }
  EXPECT_EQ(f.syncs(), 20);
  ASSERT_OK(w.Close());
}

TEST(LogWriter, OutputErrorReachesEveryWaiter) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  f.FailWrites();
  std::vector<std::unique_ptr<Committer>> cs;
  for (int i = 0; i < 5; i++) {
    cs.push_back(std::make_unique<Committer>());
    cs.back()->Commit(w, "record");
  }
  for (auto& c : cs) {
    c->Join();
    EXPECT_EQ(errors::Errno(c->err), EIO) << c->err.Message();
  }
  // Records are still accepted until the block fills, then the error comes back.
  std::string big(1000, 'x');
  Error err;
  for (int i = 0; i < 100 && !err; i++) {
    if (auto r = w.WriteRecord(Bytes(big)); !r) err = r.error();
  }
  EXPECT_EQ(errors::Errno(err), EIO) << err.Message();
  EXPECT_EQ(errors::Errno(w.Close()), EIO);
}

// Results are per sync: a waiter whose sync succeeded keeps its success when a later sync
// fails, and nothing asked for after the failure is acknowledged. Waiting may also come after
// the writer is gone.
TEST(LogWriter, EachWaiterGetsTheResultOfTheSyncThatCoveredIt) {
  MemFile f;
  auto w = std::make_unique<LogWriter>(&f, kLogNum, WALSync());
  WaitGroup early_wg;
  Error early_err = errors::New("unset");
  ASSERT_TRUE(early_err);  // until the sync's result overwrites it
  early_wg.Add(1);
  ASSERT_OK(w->SyncRecord(Bytes("early"), &early_wg, &early_err));
  Committer first;
  first.Commit(*w, "first");
  first.Join();
  ASSERT_OK(first.err);

  f.FailWrites();
  Committer failed, later;
  failed.Commit(*w, "failed");
  failed.Join();
  later.Commit(*w, "later");
  later.Join();
  EXPECT_EQ(errors::Errno(failed.err), EIO) << failed.err.Message();
  EXPECT_EQ(later.err, failed.err);
  EXPECT_EQ(w->Close(), failed.err);
  w.reset();

  early_wg.Wait();  // after the writer is destroyed
  EXPECT_OK(early_err);
}

// Records that reach the file while a sync is in flight are answered by the next sync, never by
// the one in flight. When that next sync fails, its waiters and every later one get the error,
// nothing is synced after it, and the first sync's waiter keeps its success.
TEST(LogWriter, OverlappedSyncsAnswerOnlyWhatTheyCoverAndAFailureReachesAllAfter) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  const auto first = f.Inject({.op = Op::kSync, .effect = Effect::kStall, .nth = 1});
  const auto second = f.Inject({.op = Op::kSync, .effect = Effect::kStall, .nth = 2});
  f.Inject({.op = Op::kSync, .effect = Effect::kEIO, .nth = 2});
  Committer a, b, c, d, e;
  a.Commit(w, "a");
  f.WaitStalled(first);
  b.Commit(w, "b");
  f.WaitWritten(2 * 20);  // handed to the file during the sync for a
  f.Clear(first);
  a.Join();
  ASSERT_OK(a.err);
  f.WaitStalled(second);
  EXPECT_FALSE(b.done) << "answered by a sync that began before its record was written";
  c.Commit(w, "c");
  d.Commit(w, "d");
  f.WaitWritten(4 * 20);
  f.Clear(second);
  for (Committer* x : {&b, &c, &d}) {
    x->Join();
    EXPECT_EQ(errors::Errno(x->err), EIO) << x->err.Message();
  }
  e.Commit(w, "e");
  e.Join();
  EXPECT_EQ(e.err, b.err);
  EXPECT_EQ(w.Close(), b.err);
  EXPECT_EQ(f.sync_sizes(), (std::vector<size_t>{20, 2 * 20}));
}

// The synced offset must ride on chunks with no histogram configured: otherwise damage in
// synced data would read as a torn tail and replay would drop acknowledged commits.
TEST(LogWriter, SyncedOffsetsProveCorruptionWithoutHistogram) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());  // no FsyncLatency
  std::vector<std::string> recs;
  for (int i = 0; i < 200; i++) {
    recs.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
    Committer c;
    c.Commit(w, recs.back());
    c.Join();
    ASSERT_OK(c.err);
  }
  ASSERT_OK(w.Close());
  std::string d = f.data();
  ASSERT_GT(d.size(), size_t{3 * kBlockSize});
  // Every chunk after the first carries a synced offset up to its own position.
  uint64_t last_synced = LE64(reinterpret_cast<const uint8_t*>(&d[kBlockSize * 3 + 11]));
  EXPECT_GT(last_synced, uint64_t{kBlockSize});

  std::string damaged = d;
  damaged[100] ^= 0x01;  // inside the first block
  auto [got, err] = ReadAllRecords(damaged, 7);
  EXPECT_TRUE(errors::Is(err, ErrInvalidChunk())) << err.Message();
  EXPECT_TRUE(got.empty());

  // Cutting the file short is still a torn tail, not corruption.
  auto [got2, err2] = ReadAllRecords(d.substr(0, d.size() - 500), 7);
  EXPECT_EQ(err2, ErrUnexpectedEOF());
  EXPECT_EQ(got2.size(), recs.size() - 1);
}

// A small multi-block log in which most records were synced one by one: every bit of every
// chunk header and a sample of payload bits is flipped in turn. No flip may end the log cleanly
// while records follow, nothing damaged may be returned, and a flip in a chunk that a later
// chunk proves synced must read as corruption; any other flip is a torn tail.
TEST(LogWriter, EveryFlippedBitIsCorruptionOrATornTail) {
  MemFile f;
  // An even number: bit 0 of its first byte turns it into the next log's number.
  LogWriter w(&f, base::DiskFileNum{12}, WALSync());
  std::vector<std::string> recs;
  const size_t sizes[] = {10, 0, 300, 5000, 40000, 7, 32749, 1, 20000, 64, 3, 700, 9000, 120};
  for (size_t i = 0; i < std::size(sizes); i++) {
    recs.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    if (i % 4 == 3) {
      ASSERT_OK(w.WriteRecord(Bytes(recs.back())));  // not synced by itself
      continue;
    }
    Committer c;
    c.Commit(w, recs.back());
    c.Join();
    ASSERT_OK(c.err);
  }
  ASSERT_OK(w.Close());
  const std::string log = f.data();
  ASSERT_GT(log.size(), size_t{3 * kBlockSize});

  struct Chunk {
    size_t start, header, length;
    uint64_t synced;
    size_t record;  // index of its record; recs.size() for the end-of-log trailer
  };
  std::vector<Chunk> chunks;
  size_t record = 0;
  for (size_t pos = 0; pos < log.size();) {
    if (kBlockSize - pos % kBlockSize < static_cast<size_t>(kWALSyncHeaderSize)) {
      pos += kBlockSize - pos % kBlockSize;  // padding
      continue;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(&log[pos]);
    if (h[6] == kRecyclableFullChunk) {
      chunks.push_back({pos, size_t{kRecyclableHeaderSize}, 0, 0, recs.size()});
      break;
    }
    const ChunkType& ct = kChunkTypes[h[6]];
    ASSERT_EQ(ct.format, HeaderFormat::kWALSync);
    if (chunks.size() > 0 &&
        (ct.position == ChunkPosition::kFull || ct.position == ChunkPosition::kFirst)) {
      record++;
    }
    chunks.push_back({pos, size_t{kWALSyncHeaderSize}, LE16(h + 4), LE64(h + 11), record});
    pos += kWALSyncHeaderSize + LE16(h + 4);
  }
  ASSERT_EQ(chunks.back().record, recs.size());

  std::mt19937 rng(3);
  int proven = 0, torn = 0;
  auto check = [&](size_t c, size_t byte, int bit) {
    std::string damaged = log;
    damaged[byte] ^= static_cast<char>(1 << bit);
    auto [got, err] = ReadAllRecords(damaged, 12);
    const std::string where = "chunk " + std::to_string(c) + " byte " + std::to_string(byte) +
                              " bit " + std::to_string(bit) + ": " + err.Message();
    // Everything before the damaged chunk's record, intact, and nothing of it or after it.
    const size_t want = std::min(chunks[c].record, recs.size());
    ASSERT_EQ(got.size(), want) << where;
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], recs[i]) << where;
    if (want < recs.size()) {
      ASSERT_NE(err, errors::EOF_()) << where;
    }
    const uint64_t threshold =
        chunks[c].length > 0 ? chunks[c].start + chunks[c].header : chunks[c].start;
    bool synced = false;
    for (size_t k = c + 1; k < chunks.size(); k++) synced |= chunks[k].synced > threshold;
    if (synced) {
      proven++;
      ASSERT_TRUE(errors::Is(err, ErrInvalidChunk()) || errors::Is(err, ErrZeroedChunk())) << where;
    } else {
      torn++;
      ASSERT_EQ(err, ErrUnexpectedEOF()) << where;
    }
  };
  for (size_t c = 0; c < chunks.size(); c++) {
    for (size_t b = 0; b < chunks[c].header; b++) {
      for (int bit = 0; bit < 8; bit++) check(c, chunks[c].start + b, bit);
    }
    if (chunks[c].length == 0) continue;
    const size_t payload = chunks[c].start + chunks[c].header;
    for (size_t b : {size_t{0}, chunks[c].length - 1, size_t(rng() % chunks[c].length),
                     size_t(rng() % chunks[c].length)}) {
      check(c, payload + b, static_cast<int>(rng() % 8));
    }
  }
  // Both outcomes occur: the last synced chunks have nothing after them to prove them.
  EXPECT_GT(proven, 0);
  EXPECT_GT(torn, 0);
}

// Committers on their own threads, each writing records(t) records, record(t, i), with synced
// writes serialised as the commit pipeline does and each waiting for its acknowledgement.
// Returns the records in log order; failures counts the acknowledgements that came with an
// error or before the sync that covers their record.
std::vector<std::string> RunSyncedCommitters(LogWriter& w, MemFile& f, int threads,
                                             const std::function<int(int t)>& records,
                                             const std::function<std::string(int t, int i)>& record,
                                             int* failures) {
  std::mutex commit_mu;
  std::vector<std::string> order;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < records(t); i++) {
        const std::string rec = record(t, i);
        WaitGroup wg;
        Error err;
        wg.Add(1);
        int64_t size;
        {
          std::lock_guard l(commit_mu);
          auto r = w.SyncRecord(Bytes(rec), &wg, &err);
          ASSERT_OK(r);
          size = *r;
          order.push_back(rec);
        }
        wg.Wait();
        if (err) failed++;
        // Acknowledged: everything up to this record was synced.
        if (static_cast<int64_t>(f.synced_size()) < size) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  *failures = failed.load();
  return order;
}

TEST(LogWriter, ConcurrentCommittersEachGetDurability) {
  MemFile f;
  LogWriter w(&f, kLogNum, WALSync());
  constexpr int kThreads = 8, kPerThread = 300;
  int failures = 0;
  const std::vector<std::string> order = RunSyncedCommitters(
      w, f, kThreads, [](int) { return kPerThread; },
      [](int t, int i) {
        return std::to_string(t) + ":" + std::to_string(i) + std::string(i % 200, 'z');
      },
      &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_LT(f.syncs(), kThreads * kPerThread);  // syncs were shared
  ASSERT_OK(w.Close());
  auto [got, err] = ReadAllRecords(f.data(), 7);
  EXPECT_EQ(got, order);
  EXPECT_EQ(err, errors::EOF_());
}

// Slow syncs, with records arriving during each: every acknowledgement still follows the sync
// that covers it, in log order, and the last records and the close wait for nobody.
TEST(LogWriter, SlowSyncsKeepEveryAcknowledgementDurable) {
  class SlowSyncFile final : public MemFile {
   public:
    Error Sync() override {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
      while (std::chrono::steady_clock::now() < until) {
      }
      return MemFile::Sync();
    }
  };
  SlowSyncFile f;
  LogWriter w(&f, kLogNum, WALSync());
  constexpr int kThreads = 16, kPerThread = 40;
  int failures = 0;
  // Committers stop at different times, so late syncs have fewer to wait for.
  const std::vector<std::string> order = RunSyncedCommitters(
      w, f, kThreads, [](int t) { return kPerThread + 3 * t; },
      [](int t, int i) { return std::to_string(t) + ":" + std::to_string(i); }, &failures);
  EXPECT_EQ(failures, 0);
  ASSERT_OK(w.Close());
  auto [got, err] = ReadAllRecords(f.data(), 7);
  EXPECT_EQ(got, order);
  EXPECT_EQ(err, errors::EOF_());
}

// Remembers which thread ran each sync.
class SyncThreadsFile final : public MemFile {
 public:
  Error Sync() override {
    {
      std::lock_guard l(mu_);
      threads_.push_back(std::this_thread::get_id());
    }
    return MemFile::Sync();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard l(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread::id> threads_;
};

// Whether thread tid of this process sleeps (in a futex wait, here).
bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// The threads of this process named as a log writer's sync thread.
std::vector<pid_t> SyncThreadTids() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "wal-sync") out.push_back(static_cast<pid_t>(std::stol(e.path().filename())));
  }
  return out;
}

// A committer that waits at once for its request to an idle log syncs it on its own thread
// (the sync thread leaves it a moment before taking it, so one try may miss); whoever syncs,
// every acknowledgement follows its sync. Each try starts once the sync thread sleeps: one
// that comes before it is back in its idle wait finds it busy and leaves the sync to it.
TEST(LogWriter, ALoneCommitterSyncsOnItsOwnThread) {
  SyncThreadsFile f;
  LogWriter w(&f, kLogNum, WALSync());
  int own = 0;
  std::vector<std::string> recs;
  for (int i = 0; i < 50 && own == 0; i++) {
    for (bool asleep = false; !asleep; std::this_thread::yield()) {
      const std::vector<pid_t> tids = SyncThreadTids();
      asleep = !tids.empty() && std::all_of(tids.begin(), tids.end(), ThreadSleeps);
    }
    recs.push_back("r" + std::to_string(i));
    WaitGroup wg;
    Error err;
    wg.Add(1);
    auto size = w.SyncRecord(Bytes(recs.back()), &wg, &err);
    ASSERT_OK(size);
    wg.Wait();
    ASSERT_OK(err);
    EXPECT_GE(static_cast<int64_t>(f.synced_size()), *size);
    const std::vector<std::thread::id> threads = f.threads();
    own = static_cast<int>(std::count(threads.begin(), threads.end(), std::this_thread::get_id()));
  }
  EXPECT_GT(own, 0) << "no sync ran on the committer's thread";
  ASSERT_OK(w.Close());
  auto [got, err] = ReadAllRecords(f.data(), 7);
  EXPECT_EQ(got, recs);
  EXPECT_EQ(err, errors::EOF_());
}

// A request whose committer waits at once does not wake the idle sync thread; when the waiter
// cannot sync on its own thread (a write is in progress), the sync thread must still sync it.
// Either way every acknowledgement follows its sync.
TEST(LogWriter, AWaiterThatCannotSyncItselfHandsTheSyncToTheSyncThread) {
  for (const bool stall_write : {false, true}) {
    SCOPED_TRACE(stall_write ? "write in progress" : "idle log");
    SyncThreadsFile f;
    LogWriter w(&f, kLogNum, WALSync());
    vfs::vfstest::RuleID stall = 0;
    const std::string big(kBlockSize, 'b');
    if (stall_write) {
      stall = f.Inject({.op = Op::kWrite, .effect = Effect::kStall, .nth = 1});
      ASSERT_OK(w.WriteRecord(Bytes(big)));  // fills a block: the flush thread writes it
      f.WaitStalled(stall);
    }
    WaitGroup wg;
    Error err;
    wg.Add(1);
    auto size = w.SyncRecord(Bytes("small"), &wg, &err, /*waits_at_once=*/true);
    ASSERT_OK(size);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      wg.Wait();
      done = true;
    });
    if (stall_write) {
      // Past its own try, asleep until a sync covers it; none can run before the write ends.
      while (tid == 0 || !ThreadSleeps(tid)) std::this_thread::yield();
      EXPECT_FALSE(done);
      f.Clear(stall);
    }
    waiter.join();
    ASSERT_OK(err);
    EXPECT_GE(static_cast<int64_t>(f.synced_size()), *size);
    ASSERT_OK(w.Close());
    auto [got, rerr] = ReadAllRecords(f.data(), 7);
    std::vector<std::string> want = {"small"};
    if (stall_write) want.insert(want.begin(), big);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rerr, errors::EOF_());
  }
}

// A writing side that runs ahead of a stalled file waits once the writer holds its most blocks,
// and every record reaches the file in order when the file takes them again. The failover form
// never waits: its records stay queued in the failover writer, and a switch to the next segment
// must not find its caller stuck in this one.
TEST(LogWriter, AWritingSideAheadOfTheFileWaitsForABlock) {
  for (const bool failover : {false, true}) {
    SCOPED_TRACE(failover ? "failover form" : "sync queue form");
    MemFile f;
    LogWriterSettings s = WALSync();
    if (failover) s.external_sync_queue_callback = [](PendingSyncIndex, Error e) { EXPECT_OK(e); };
    LogWriter w(&f, kLogNum, std::move(s));
    const auto stall = f.Inject({.op = Op::kWrite, .effect = Effect::kStall, .nth = 1});
    const std::string rec(1000, 'r');
    // Three times what the writer may hold.
    const int n = 3 * LogWriter::kMaxBlocks * (kBlockSize / static_cast<int>(rec.size() + 19));
    std::atomic<pid_t> tid{0};
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      for (int i = 0; i < n; i++) {
        std::string r = rec;
        memcpy(r.data(), &i, sizeof i);
        ASSERT_OK(w.WriteRecord(Bytes(r)));
        written++;
      }
      done = true;
    });
    f.WaitStalled(stall);
    if (failover) {
      writer.join();  // hangs if it waits for the stalled file
    } else {
      while (!done && (tid == 0 || !ThreadSleeps(tid))) std::this_thread::yield();
      EXPECT_FALSE(done);
      EXPECT_LE(static_cast<int64_t>(written) * static_cast<int64_t>(rec.size()),
                static_cast<int64_t>(LogWriter::kMaxBlocks) * kBlockSize);
    }
    f.Clear(stall);
    if (writer.joinable()) writer.join();
    ASSERT_OK(w.Close());
    auto [got, rerr] = ReadAllRecords(f.data(), 7);
    EXPECT_EQ(rerr, errors::EOF_());
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      int j;
      memcpy(&j, got[i].data(), sizeof j);
      ASSERT_EQ(j, i);
    }
  }
}

// A committer's own sync answers only the records written before it began; when it fails, its
// committer, those that arrived during it and the close all get the error, nothing is synced
// after it, and the close waits for it to end.
TEST(LogWriter, ACommittersOwnSyncAnswersWhatItCoversAndItsFailureReachesAllAfter) {
  SyncThreadsFile f;
  auto w = std::make_unique<LogWriter>(&f, kLogNum, WALSync());
  const auto stall = f.Inject({.op = Op::kSync, .effect = Effect::kStall, .nth = 1});
  f.Inject({.op = Op::kSync, .effect = Effect::kEIO, .nth = 1});
  WaitGroup a_wg;
  Error a_err;
  a_wg.Add(1);
  std::thread a([&] {
    ASSERT_OK(w->SyncRecord(Bytes("a"), &a_wg, &a_err));
    a_wg.Wait();
  });
  f.WaitStalled(stall);  // the sync for a, on a's thread or the sync thread
  Committer b, c;
  b.Commit(*w, "b");
  c.Commit(*w, "c");
  f.WaitWritten(3 * 20);  // handed to the file during the sync for a
  Error close_err;
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close_err = w->Close();
    closed = true;
  });
  EXPECT_FALSE(b.done);
  EXPECT_FALSE(c.done);
  EXPECT_FALSE(closed);
  f.Clear(stall);
  a.join();
  b.Join();
  c.Join();
  closer.join();
  EXPECT_EQ(errors::Errno(a_err), EIO) << a_err.Message();
  EXPECT_EQ(b.err, a_err);
  EXPECT_EQ(c.err, a_err);
  EXPECT_EQ(close_err, a_err);
  EXPECT_EQ(f.sync_sizes(), (std::vector<size_t>{20}));
  w.reset();
}

TEST(LogWriter, ExternalCallbackGetsHighestIndex) {
  MemFile f;
  std::mutex mu;
  std::vector<std::pair<int64_t, bool>> calls;
  LogWriterSettings s = WALSync();
  s.external_sync_queue_callback = [&](PendingSyncIndex idx, Error err) {
    std::lock_guard l(mu);
    calls.emplace_back(idx.index, static_cast<bool>(err));
  };
  LogWriter w(&f, kLogNum, s);
  f.HoldSyncs(true);
  ASSERT_OK(w.SyncRecordGeneralized(Bytes("a"), PendingSyncIndex(0)));
  f.WaitInSync();
  ASSERT_OK(w.SyncRecordGeneralized(Bytes("b"), PendingSyncIndex(1)));
  ASSERT_OK(w.SyncRecordGeneralized(Bytes("c"), PendingSyncIndex(-1)));
  ASSERT_OK(w.SyncRecordGeneralized(Bytes("d"), PendingSyncIndex(3)));
  f.HoldSyncs(false);
  ASSERT_OK(w.CloseWithLastQueuedRecord(PendingSyncIndex(4)));
  std::lock_guard l(mu);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(calls[1], (std::pair<int64_t, bool>{3, false}));
  EXPECT_EQ(calls[2], (std::pair<int64_t, bool>{4, false}));
}

TEST(LogWriter, QueueSemaphoreIsReleasedPerSync) {
  MemFile f;
  QueueSemaphore sem(2);
  LogWriterSettings s = WALSync();
  s.queue_sem_chan = &sem;
  LogWriter w(&f, kLogNum, s);
  for (int i = 0; i < 10; i++) {
    sem.acquire();  // as the commit pipeline does before a synced commit
    Committer c;
    c.Commit(w, "r");
    c.Join();
  }
  // The last sync's release may come just after its committer wakes: wait for both permits.
  sem.acquire();
  sem.acquire();
  EXPECT_FALSE(sem.try_acquire());
  ASSERT_OK(w.Close());
}

// A pass of the flush thread that ends in an exception answers no sync: the waiters it
// covered must still get the error from the next pass, not sleep on.
TEST(LogWriter, WaitersOfAPassThatThrewGetItsError) {
  class ThrowingOutput : public Output, public Syncer {
   public:
    Result<size_t> Write(std::span<const uint8_t> p) override {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return released_; });
      if (!thrown_) {
        thrown_ = true;
        throw std::runtime_error("device gone");
      }
      return p.size();
    }
    Error Sync() override { return Error(); }
    void Release() {
      std::lock_guard l(mu_);
      released_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false, thrown_ = false;
  };
  ThrowingOutput out;
  LogWriter w(&out, kLogNum, WALSync());
  std::vector<std::unique_ptr<Committer>> cs;
  for (int i = 0; i < 8; i++) {
    cs.push_back(std::make_unique<Committer>());
    cs.back()->Commit(w, "record");
  }
  out.Release();
  for (auto& c : cs) {
    c->Join();
    EXPECT_EQ(c->err.Message(), "device gone");
  }
  EXPECT_EQ(w.Close().Message(), "device gone");
}

}  // namespace
}  // namespace varnel::record
