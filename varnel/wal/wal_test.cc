#include "varnel/wal/wal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/record/record.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/wal/replay_test_util.h"

namespace varnel::wal {
namespace {

namespace errors = platform::errors;
using platform::sync::WaitGroup;

using platform::testutil::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A batch: sequence number, count, then the payload.
std::string Batch(uint64_t seq, uint32_t count, std::string_view payload) {
  std::string b(12, '\0');
  std::memcpy(b.data(), &seq, 8);
  std::memcpy(b.data() + 8, &count, 4);
  b += payload;
  return b;
}
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class CountingListener : public EventListener {
 public:
  void LogCreated(const CreateInfo& info) override { infos.push_back(info); }
  std::vector<CreateInfo> infos;
};

Options StandaloneOptions(const std::string& dir) {
  Options o;
  o.primary = Dir{vfs::Default(), dir};
  o.max_num_recyclable_logs = 2;
  o.write_wal_sync_offsets = [] { return true; };
  return o;
}

TEST(LogNames, MakeAndParse) {
  EXPECT_EQ(MakeLogFilename(NumWAL{12}, 0), "000012.log");
  EXPECT_EQ(MakeLogFilename(NumWAL{12}, 1), "000012-001.log");
  EXPECT_EQ(MakeLogFilename(NumWAL{1234567}, 0), "1234567.log");
  struct Case {
    const char* name;
    bool ok;
    uint64_t num;
    uint32_t index;
  };
  for (const Case& c : std::vector<Case>{{"000012.log", true, 12, 0},
                                         {"000012-001.log", true, 12, 1},
                                         {"7.log", true, 7, 0},
                                         {"000012.log.tmp", false, 0, 0},
                                         {"abc.log", false, 0, 0},
                                         {"12-x.log", false, 0, 0},
                                         {"000012", false, 0, 0},
                                         {".log", false, 0, 0},
                                         {"-1.log", false, 0, 0},
                                         {"99999999999999999999.log", false, 0, 0}}) {
    ParsedLogName p = ParseLogFilename(c.name);
    EXPECT_EQ(p.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(static_cast<uint64_t>(p.num), c.num) << c.name;
      EXPECT_EQ(p.index, c.index) << c.name;
    }
  }
}

TEST(Scan, GathersSegmentsAcrossDirectories) {
  TempDir t;
  std::string a = t.Mkdir("a"), b = t.Mkdir("b");
  WriteFile(a + "/000012.log", "");
  WriteFile(b + "/000012-001.log", "");
  WriteFile(a + "/000003.log", "");
  WriteFile(a + "/000004.sst", "");
  auto logs = Scan({Dir{vfs::Default(), a}, Dir{vfs::Default(), b}});
  ASSERT_OK(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].String(), "000003: {(" + a + ",000)}");
  EXPECT_EQ((*logs)[1].String(), "000012: {(" + a + ",000), (" + b + ",001)}");
  ASSERT_NE(logs->Get(NumWAL{12}), nullptr);
  EXPECT_EQ(logs->Get(NumWAL{5}), nullptr);

  WriteFile(a + "/000012-000.log", "");
  auto dup = Scan({Dir{vfs::Default(), a}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "wal: duplicate logIndex=000 for WAL 000012 in " + a + " and " + a);

  auto missing = Scan({Dir{vfs::Default(), t.path() + "/none"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("reading \"" + t.path() + "/none\": "));
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
}

// Eight committers write synced batches at once; everything acknowledged comes back in order.
TEST(StandaloneManager, ConcurrentSyncedBatchesReplayInOrder) {
  TempDir t;
  auto m = Init(StandaloneOptions(t.path()), {});
  ASSERT_OK(m);
  auto w = (*m)->Create(NumWAL{5}, 1);
  ASSERT_OK(w);

  std::mutex commit_mu;  // the commit pipeline: sequence numbers and log order
  uint64_t next_seq = 1;
  std::vector<std::string> written;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < 8; c++) {
    ts.emplace_back([&, c] {
      for (int i = 0; i < 200; i++) {
        WaitGroup wg;
        Error err;
        wg.Add(1);
        {
          std::lock_guard l(commit_mu);
          std::string b = Batch(next_seq++, 1,
                                "c" + std::to_string(c) + "-" + std::to_string(i) +
                                    std::string((i * 37) % 3000, 'v'));
          if (!(*w)->WriteRecord(Bytes(b), SyncOptions{&wg, &err}, nullptr)) failures++;
          written.push_back(b);
        }
        wg.Wait();
        if (err) failures++;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto size = (*w)->Close();
  ASSERT_OK(size);
  // The logical size does not count the end-of-log trailer; behind it lie only the zeros
  // written ahead of the synced records.
  std::string file = ReadFile(t.path() + "/000005.log");
  ASSERT_GE(static_cast<int64_t>(file.size()), *size + 11);
  EXPECT_EQ(file.find_first_not_of('\0', *size + 11), std::string::npos);
  EXPECT_GT(file.size(), static_cast<size_t>(*size + 11)) << "synced logs are written ahead";

  Logs live = (*m)->List();
  ASSERT_EQ(live.size(), 1u);
  Error end;
  EXPECT_EQ(ReplayRecords(live[0], &end), written);
  EXPECT_EQ(end, errors::EOF_());
  EXPECT_EQ((*m)->Stats().live_file_size, static_cast<uint64_t>(*size));
  ASSERT_OK((*m)->Close());

  // A fresh open finds the log by scanning.
  auto logs = Scan({Dir{vfs::Default(), t.path()}});
  ASSERT_OK(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(ReplayRecords((*logs)[0], &end).size(), written.size());
}

// The threads of this process with the given name.
std::set<std::string> ThreadsNamed(const std::string& name) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.insert(e.path().filename());
  }
  return out;
}

// A store rotates its log every few seconds under load: every log of one manager is written and
// synced by the same two threads, which live as long as the manager.
TEST(StandaloneManager, LogsRotateOnTheSameThreads) {
  TempDir t;
  auto m = Init(StandaloneOptions(t.path()), {});
  ASSERT_OK(m);
  std::set<std::string> sync_threads, write_threads;
  for (uint64_t n = 1; n <= 5; n++) {
    auto w = (*m)->Create(NumWAL{n}, 1);
    ASSERT_OK(w);
    for (int i = 0; i < 20; i++) {
      WaitGroup wg;
      Error err;
      wg.Add(1);
      ASSERT_OK((*w)->WriteRecord(Bytes(Batch(n * 100 + i, 1, std::string(i * 3000, 'v'))),
                                  SyncOptions{&wg, &err}, nullptr));
      wg.Wait();
      ASSERT_OK(err);
    }
    if (n == 1) {
      sync_threads = ThreadsNamed("wal-sync");
      write_threads = ThreadsNamed("wal-write");
      ASSERT_EQ(sync_threads.size(), 1u);
      ASSERT_EQ(write_threads.size(), 1u);
    } else {
      EXPECT_EQ(ThreadsNamed("wal-sync"), sync_threads) << "log " << n;
      EXPECT_EQ(ThreadsNamed("wal-write"), write_threads) << "log " << n;
    }
    ASSERT_OK((*w)->Close());
  }
  for (uint64_t n = 1; n <= 5; n++) {
    Error end;
    EXPECT_EQ(
        ReplayRecords(LogicalLog{NumWAL{n}, {Segment{0, Dir{vfs::Default(), t.path()}}}}, &end)
            .size(),
        20u)
        << "log " << n;
  }
  ASSERT_OK((*m)->Close());
  m->reset();
  EXPECT_TRUE(ThreadsNamed("wal-sync").empty());
  EXPECT_TRUE(ThreadsNamed("wal-write").empty());
}

// Our chunks checked by an independent reader with its own CRC-32C.
// Power losses taken at random moments while 8 threads commit synced records through logs that
// rotate and recycle: in every crashed copy, each record acknowledged before the crash replays
// intact and in its thread's order, and the logs end cleanly or in a torn tail, never in
// corruption.
TEST(StandaloneManager, AcknowledgedRecordsSurvivePowerLoss) {
  auto fs = vfs::vfstest::MemFS::New();
  ASSERT_OK(fs->MkdirAll("db", 0700));
  {
    auto root = fs->OpenDir("/");  // makes the store's directory durable, as opening a store does
    ASSERT_OK(root);
    ASSERT_OK((*root)->Sync());
    ASSERT_OK((*root)->Close());
  }
  Options o;
  o.primary = Dir{fs, "db"};
  o.max_num_recyclable_logs = 2;
  o.write_wal_sync_offsets = [] { return true; };
  auto m = Init(o, {});
  ASSERT_OK(m);

  constexpr int kThreads = 8, kPerThread = 150, kPerLog = 300;
  std::mutex mu;  // the commit pipeline: appends, rotation, and the acknowledged list
  std::shared_ptr<Writer> w;
  uint64_t num = 1, seq = 1;
  int in_log = 0;
  std::vector<std::string> acked;
  std::map<std::string, uint64_t> log_of;
  struct Crashed {
    std::shared_ptr<vfs::vfstest::MemFS> fs;
    size_t acked;
    uint64_t min_live;  // logs below were made obsolete: their records count as flushed
  };
  std::vector<Crashed> crashes;
  {
    auto c = (*m)->Create(NumWAL{num}, 0);
    ASSERT_OK(c);
    w = *c;
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread && !failed; i++) {
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        WaitGroup wg;
        Error err;
        wg.Add(1);
        {
          std::lock_guard l(mu);
          if (++in_log > kPerLog) {
            // Rotate; the old log's memtable is taken as flushed at once, so that the log is
            // obsolete and its file is reused for the next log.
            if (!w->Close()) failed = true;
            auto del = (*m)->Obsolete(NumWAL{num + 1}, false);
            auto c = (*m)->Create(NumWAL{++num}, 0);
            if (!del || !c) {
              failed = true;
              wg.Done();
              return;
            }
            w = *c;
            in_log = 1;
          }
          log_of[id] = num;
          std::string b = Batch(seq++, 1, id + std::string(t * 97 % 2000, 'p'));
          if (!w->WriteRecord(Bytes(b), SyncOptions{&wg, &err}, nullptr)) failed = true;
        }
        wg.Wait();
        if (err) failed = true;
        std::lock_guard l(mu);
        acked.push_back(id);
      }
    });
  }
  std::thread crasher([&] {
    for (uint64_t seed = 1; seed <= 40; seed++) {
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (seed % 7)));
      std::lock_guard l(mu);
      crashes.push_back({fs->Crash(vfs::vfstest::CrashOptions{
                             .seed = seed,
                             .writes = seed % 2 ? vfs::vfstest::CrashOptions::Writes::kRandom
                                                : vfs::vfstest::CrashOptions::Writes::kDropAll}),
                         acked.size(), num});
    }
  });
  for (auto& t : ts) t.join();
  crasher.join();
  ASSERT_FALSE(failed);
  ASSERT_OK(w->Close());
  ASSERT_OK((*m)->Close());
  ASSERT_GT(num, 2u);  // the logs rotated, and recycled files were written over

  for (size_t c = 0; c < crashes.size(); c++) {
    auto logs = Scan({Dir{crashes[c].fs, "db"}});
    ASSERT_OK(logs);
    std::set<std::string> present;
    std::vector<int> next(kThreads, 0);
    for (const LogicalLog& log : *logs) {
      Error end;
      for (const std::string& rec : ReplayRecords(log, &end)) {
        std::string id = rec.substr(12, rec.find('p', 12) - 12);
        int t = std::stoi(id), i = std::stoi(id.substr(id.find(':') + 1));
        // Records of a thread appear in its order, none twice.
        ASSERT_GE(i, next[t]) << "crash " << c << ": " << id;
        next[t] = i + 1;
        present.insert(id);
      }
      EXPECT_TRUE(end == errors::EOF_() || end == record::ErrUnexpectedEOF())
          << "crash " << c << " log " << log.String() << ": " << end.Message();
    }
    for (size_t k = 0; k < crashes[c].acked; k++) {
      if (log_of[acked[k]] < crashes[c].min_live) continue;
      ASSERT_TRUE(present.count(acked[k])) << "crash " << c << " lost " << acked[k];
    }
  }
}

TEST(StandaloneManager, ChunksCheckOutWithAnIndependentReader) {
  const char* py = getenv("KORVANE_PYTHON");
  if (py == nullptr) py = "/usr/bin/python3";
  const char* src = getenv("KORVANE_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "run through ctest";
  TempDir t;
  auto m = Init(StandaloneOptions(t.path()), {});
  ASSERT_OK(m);
  auto w = (*m)->Create(NumWAL{0x100000009}, 1);  // the chunks carry the low 32 bits
  ASSERT_OK(w);
  for (int i = 0; i < 300; i++) {
    WaitGroup wg;
    Error err;
    wg.Add(1);
    std::string b = Batch(i + 1, 1, std::string(i % 7 == 0 ? 40000 : i * 13, 'a' + i % 26));
    ASSERT_OK((*w)->WriteRecord(Bytes(b), SyncOptions{&wg, &err}, nullptr));
    wg.Wait();
    ASSERT_OK(err);
  }
  ASSERT_OK((*w)->Close());
  ASSERT_OK((*m)->Close());
  std::string cmd = std::string(py) + " " + src + "/varnel/wal/testdata/check_chunks.py " +
                    t.path() + "/4294967305.log 9 300 > " + t.path() + "/out.txt 2>&1";
  int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0) << ReadFile(t.path() + "/out.txt");
}

TEST(StandaloneManager, RecyclesObsoleteLogs) {
  TempDir t;
  // Log 3 existed before the open: it is deleted, never recycled.
  WriteFile(t.path() + "/000003.log", "old");
  auto scanned = Scan({Dir{vfs::Default(), t.path()}});
  ASSERT_OK(scanned);
  CountingListener listener;
  Options o = StandaloneOptions(t.path());
  o.event_listener = &listener;
  auto m = Init(o, *scanned);
  ASSERT_OK(m);

  for (uint64_t n : {8, 9, 10}) {
    auto w = (*m)->Create(NumWAL{n}, 1);
    ASSERT_OK(w);
    ASSERT_OK((*w)->WriteRecord(Bytes(Batch(n, 1, "payload")), {}, nullptr));
    ASSERT_OK((*w)->Close());
  }
  EXPECT_EQ((*m)->Stats().obsolete_file_count, 1);  // log 3

  auto obsolete = (*m)->Obsolete(NumWAL{10}, false);
  ASSERT_OK(obsolete);
  // 8 and 9 are kept for reuse; 3 goes.
  ASSERT_EQ(obsolete->size(), 1u);
  EXPECT_EQ((*obsolete)[0].path, t.path() + "/000003.log");
  EXPECT_EQ((*m)->RecyclerForTesting()->LogNumsForTesting(),
            (std::vector<base::DiskFileNum>{base::DiskFileNum{8}, base::DiskFileNum{9}}));
  ASSERT_EQ((*m)->List().size(), 1u);
  EXPECT_EQ((*m)->List()[0].num, NumWAL{10});

  // Log 11 reuses the file of log 8, whose old chunks beyond the new end read as a recycled tail.
  auto w = (*m)->Create(NumWAL{11}, 7);
  ASSERT_OK(w);
  EXPECT_FALSE(std::filesystem::exists(t.path() + "/000008.log"));
  ASSERT_FALSE(listener.infos.empty());
  EXPECT_EQ(listener.infos.back().recycled_file_num, base::DiskFileNum{8});
  EXPECT_EQ(listener.infos.back().job_id, 7);
  EXPECT_EQ(listener.infos.back().path, t.path() + "/000011.log");
  EXPECT_EQ((*m)->RecyclerForTesting()->LogNumsForTesting(),
            (std::vector<base::DiskFileNum>{base::DiskFileNum{9}}));
  ASSERT_OK((*w)->WriteRecord(Bytes(Batch(20, 1, "new")), {}, nullptr));
  ASSERT_OK((*w)->Close());
  Error end;
  auto recs = ReplayRecords((*m)->List().back(), &end);
  EXPECT_EQ(recs, std::vector<std::string>{Batch(20, 1, "new")});
  EXPECT_EQ(end, errors::EOF_());

  // With recycling off every obsolete log is returned.
  auto all = (*m)->Obsolete(NumWAL{12}, true);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].num_wal, NumWAL{10});
  EXPECT_EQ((*all)[1].num_wal, NumWAL{11});
  ASSERT_OK((*m)->Close());
}

TEST(LogRecycler, KeepsWithinLimits) {
  LogRecycler r;
  r.Init(2);
  r.SetMinRecycleLogNum(NumWAL{6});
  EXPECT_FALSE(r.Add({base::DiskFileNum{5}, 10}));
  EXPECT_TRUE(r.Add({base::DiskFileNum{6}, 10}));
  EXPECT_TRUE(r.Add({base::DiskFileNum{6}, 10}));  // seen before: nothing new kept
  EXPECT_TRUE(r.Add({base::DiskFileNum{7}, 20}));
  EXPECT_FALSE(r.Add({base::DiskFileNum{8}, 20}));  // full
  EXPECT_EQ(r.Stats(), (std::pair<int, uint64_t>{2, 30}));
  EXPECT_EQ(r.Pop(base::DiskFileNum{7}).Message(),
            "varnel: log recycler invalid 7 vs [000006 000007]");
  EXPECT_OK(r.Pop(base::DiskFileNum{6}));
  EXPECT_OK(r.Pop(base::DiskFileNum{7}));
  EXPECT_EQ(r.Pop(base::DiskFileNum{7}).Message(), "varnel: log recycler empty");
}

// Writes a log file of raw chunk bytes made by a log writer over records.
std::string LogBytes(uint32_t log_num, const std::vector<std::string>& recs, bool close = true) {
  TempDir t;
  auto m = Init(StandaloneOptions(t.path()), {});
  EXPECT_OK(m);
  auto w = (*m)->Create(NumWAL{log_num}, 1);
  EXPECT_OK(w);
  for (const auto& r : recs) EXPECT_OK((*w)->WriteRecord(Bytes(r), {}, nullptr));
  EXPECT_OK((*w)->Close());
  EXPECT_OK((*m)->Close());
  std::string d = ReadFile(t.path() + "/" + MakeLogFilename(NumWAL{log_num}, 0));
  if (!close) d.resize(d.size() - 11);  // drop the trailer
  return d;
}

TEST(Replay, BatchesAndSegments) {
  TempDir t;
  std::string a = t.Mkdir("a"), b = t.Mkdir("b");
  auto read = [&](const std::vector<std::string>& files, Error* end) {
    FileAccumulator fa;
    for (size_t i = 0; i < files.size(); i++) {
      std::string name = MakeLogFilename(NumWAL{4}, static_cast<LogNameIndex>(i));
      std::string dir = i % 2 == 0 ? a : b;
      std::filesystem::remove(dir + "/" + name);
      WriteFile(dir + "/" + name, files[i]);
      EXPECT_OK(fa.MaybeAccumulate(vfs::Default(), dir, name));
    }
    Logs logs = fa.Finish();
    return ReplayRecords(logs[0], end);
  };
  Error end;

  // A batch with count 0 is skipped; so is one whose sequence number does not grow.
  auto recs = read({LogBytes(4, {Batch(1, 1, "a"), Batch(5, 0, "empty"), Batch(2, 1, "b"),
                                 Batch(2, 1, "again")})},
                   &end);
  EXPECT_EQ(recs, (std::vector<std::string>{Batch(1, 1, "a"), Batch(2, 1, "b")}));
  EXPECT_EQ(end, errors::EOF_());

  // A record shorter than a batch header is corruption.
  recs = read({LogBytes(4, {Batch(1, 1, "a"), "short"})}, &end);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_TRUE(base::IsCorruptionError(end));
  EXPECT_EQ(end.Message(), "varnel: corrupt log file logNum=4, logNameIndex=000: invalid batch");

  // A torn first segment continues with the second; records written again are read once.
  std::string first = LogBytes(4, {Batch(1, 1, "a"), Batch(2, 1, std::string(5000, 'b'))}, false);
  first.resize(first.size() - 100);
  std::string second = LogBytes(4, {Batch(2, 1, std::string(5000, 'b')), Batch(3, 1, "c")});
  recs = read({first, second}, &end);
  EXPECT_EQ(recs, (std::vector<std::string>{Batch(1, 1, "a"), Batch(2, 1, std::string(5000, 'b')),
                                            Batch(3, 1, "c")}));
  EXPECT_EQ(end, errors::EOF_());

  // A torn end of the last segment goes to the caller.
  recs = read({first}, &end);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_EQ(end, record::ErrUnexpectedEOF());
}

}  // namespace
}  // namespace varnel::wal
