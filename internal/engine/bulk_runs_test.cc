// Work records, runs and their merging, below the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/engine/bulk.h"
#include "internal/keys/keys.h"
#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfs.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::engine {
namespace {

using varnel::vfs::vfstest::MemFS;

// The number sits high byte first right after the prefix, so keys sort by i up to 65535: 500 is
// stored as 0x01 0xf4.
std::string Key(int i) {
  std::string k = keys::Record(1, 2, std::string(16, '\0'));
  k[keys::kRecordPrefixLen] = static_cast<char>(i >> 8);
  k[keys::kRecordPrefixLen + 1] = static_cast<char>(i);
  return k;
}

// Ids 1 and 2 with the tag "d" give the data "d1" and "d2". Records keep the order of the ids, so
// callers list them ascending.
std::vector<RunRecord> Recs(std::initializer_list<int> ids, std::string_view tag) {
  std::vector<RunRecord> out;
  for (int i : ids) out.push_back(RunRecord{Key(i), std::string(tag) + std::to_string(i)});
  return out;
}

// The length of a run's first record.
size_t FirstRecord(std::string_view run) {
  // In a packed run the data length is the packed one, so the result is the exact boundary before
  // the second record.
  size_t k = (static_cast<uint8_t>(run[0]) << 8) | static_cast<uint8_t>(run[1]);
  size_t d = 0;
  for (int i = 2; i < 6; i++) d = (d << 8) | static_cast<uint8_t>(run[i]);
  return kRunHeader + k + d;
}

class RunsTest : public ::testing::Test {
 protected:
  // A run in a file of its own, or in memory.
  ImportRun Run(const std::vector<RunRecord>& recs, bool file) {
    // The flag serves twice: runs in files are packed and runs in memory are not, as RunReader
    // expects.
    Result<std::string> enc = EncodeRun(recs, file);
    EXPECT_OK(enc);
    if (!file) return ImportRun{*enc, {}, 0};
    // Only files use up a number, so the names count files alone: the 33rd file of a test is r32,
    // however many memory runs lie between.
    std::string path = fs_->PathJoin({"/w", "r" + std::to_string(n_++)});
    auto f = fs_->Create(path, kImportCategory);
    EXPECT_OK(f);
    EXPECT_OK((*f)->Write(*enc).err);
    EXPECT_OK((*f)->Close());
    return ImportRun{{}, path, static_cast<int64_t>(enc->size())};
  }
  // key index -> data of the merge, or the error's text.
  Result<std::vector<std::pair<std::string, std::string>>> Merge(const RunList& runs) {
    Result<std::unique_ptr<MergedRuns>> m = MergedRuns::Open(*fs_, runs);
    if (!m) return platform::Unexpected(m.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      std::string_view k, d;
      Result<bool> ok = (*m)->Next(&k, &d);
      if (!ok) return platform::Unexpected(ok.error());
      if (!*ok) return out;
      // Copied, since the views may point into reader buffers that later records overwrite.
      out.emplace_back(std::string(k), std::string(d));
    }
  }
  std::vector<std::string> Files() {
    auto l = fs_->List("/w");
    EXPECT_OK(l);
    // Sorted so that tests can compare the whole listing without depending on the order List
    // returns.
    std::sort(l->begin(), l->end());
    return *l;
  }

  void SetUp() override { ASSERT_OK(fs_->MkdirAll("/w", 0700)); }
  std::shared_ptr<MemFS> fs_ = MemFS::New();
  int n_ = 0;
};

TEST_F(RunsTest, WorkRecordsRoundTripAndRefuseDamage) {
  std::string rec;
  // The value with all bits set would expose a byte that is sign-extended while being read back.
  // Two entries may share a key under different indexes.
  std::vector<WorkEntry> entries = {{0, 42, "abc"}, {1, ~uint64_t{0}, "abc"}};
  std::vector<WorkPair> pairs = {{"\x02k", "value"}, {"\x09k", ""}};
  EncodeWorkRecord(rec, entries, pairs);
  std::vector<WorkEntry> e;
  std::vector<WorkPair> p;
  ASSERT_OK(DecodeWorkRecord(rec, 2, e, p));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].value, ~uint64_t{0});
  EXPECT_EQ(e[1].key, "abc");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].value, "value");
  EXPECT_EQ(p[1].key, "\x09k");

  // The encoder writes an empty pair key without complaint; refusing it is the decoder's part.
  std::string zero_key;
  EncodeWorkRecord(zero_key, {}, std::vector<WorkPair>{{"", "v"}});
  struct Case {
    const char* what;
    std::string rec;
    size_t indexes;
  };
  // rec has 50 bytes: the count, two entries of 14, then pairs of 13 and 8. The cut to 13 bytes
  // leaves one byte for a key of three, and the cut to 43 leaves one byte of the second pair's
  // header.
  std::vector<Case> damaged = {
      {"empty", "", 2},
      {"index beyond the session's", rec, 1},
      {"entry cut", rec.substr(0, 8), 2},
      {"entry key past the end", rec.substr(0, 13), 2},
      {"pair header cut", rec.substr(0, rec.size() - 3 - 6 + 2), 2},
      {"pair past the end", rec.substr(0, rec.size() - 1), 2},
      {"zero key length", zero_key, 0},
  };
  // e and p are reused between cases, which works because decoding clears them first.
  for (const Case& c : damaged) {
    EXPECT_TRUE(
        platform::errors::Is(DecodeWorkRecord(c.rec, c.indexes, e, p), ErrDamagedWorkFile()))
        << c.what;
  }
}

TEST_F(RunsTest, RunsReadBackAndCutRunsAreDamaged) {
  std::vector<RunRecord> recs = Recs({1, 2, 3}, "d");
  // The same records must come back from an unpacked run in memory and from a packed one in a
  // file.
  for (bool file : {false, true}) {
    Result<std::vector<std::pair<std::string, std::string>>> got = Merge({Run(recs, file)});
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[2].second, "d3");
  }
  std::string mem = *EncodeRun(recs, false);
  std::string packed = *EncodeRun(recs, true);
  // The length of the first unpacked record; five bytes more leave the second header one byte
  // short.
  size_t one = kRunHeader + recs[0].key.size() + recs[0].data.size();
  struct Case {
    const char* what;
    ImportRun run;
  };
  // The recorded size is given apart from the bytes, so a file can disagree with what was noted
  // about it.
  auto file_of = [&](std::string bytes, int64_t size) {
    std::string path = "/w/cut" + std::to_string(n_++);
    auto f = fs_->Create(path, kImportCategory);
    EXPECT_OK((*f)->Write(bytes).err);
    EXPECT_OK((*f)->Close());
    return ImportRun{{}, path, size};
  };
  int64_t full = static_cast<int64_t>(packed.size());
  // Each file case meets a different check. A cut inside a record ends a read too soon, a cut
  // between records ends cleanly but short of the recorded size, a doubled file has a header
  // beyond that size, and unpacked data has the right size but does not decode.
  std::vector<Case> damaged = {
      {"memory: fewer than 6 bytes left", {mem.substr(0, one + 5), {}, 0}},
      {"memory: record cut", {mem.substr(0, mem.size() - 1), {}, 0}},
      {"file: cut inside a record", file_of(packed.substr(0, packed.size() - 2), full)},
      {"file: cut between records", file_of(packed.substr(0, FirstRecord(packed)), full)},
      {"file: longer than written", file_of(packed + packed, full)},
      {"file: data not a block", file_of(mem, static_cast<int64_t>(mem.size()))},
  };
  // Merge covers both opening and reading, so the damage may surface at either step.
  for (const Case& c : damaged) {
    Result<std::vector<std::pair<std::string, std::string>>> got = Merge({c.run});
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(platform::errors::Is(got.error(), ErrDamagedWorkFile()))
        << c.what << ": " << got.error().Message();
  }

  // One byte above 65535, the longest key whose length fits the header.
  std::vector<RunRecord> long_key = {RunRecord{std::string(65536, 'k'), "d"}};
  EXPECT_EQ(EncodeRun(long_key, false).error().Message(), "engine: an import key of 65536 bytes");
  // A work record MinLZ cannot hold in one block is refused, never cut.
  std::vector<RunRecord> huge = {RunRecord{Key(1), std::string((8 << 20) + 1, 'x')}};
  EXPECT_FALSE(EncodeRun(huge, true));
}

// Later runs in the list are newer. Runs 0, 3 and 5 share key 7, and the odd ones are files, so
// the winner has to be found across both kinds.
TEST_F(RunsTest, TheNewestRunWinsAndEmptyRunsStayOut) {
  RunList runs;
  for (int i = 0; i < 6; i++) {
    std::vector<RunRecord> recs = Recs({i}, "r");
    // Keys 100, 103 and 105 exist once each and show that a run which loses key 7 still delivers
    // its other record.
    if (i == 0 || i == 3 || i == 5) recs = Recs({7, 100 + i}, "r" + std::to_string(i) + "-");
    runs.push_back(Run(recs, i % 2 == 1));
  }
  runs.push_back(ImportRun{});  // an empty memory run
  Result<std::vector<std::pair<std::string, std::string>>> got = Merge(runs);
  ASSERT_OK(got);
  std::vector<std::string> data;
  for (auto& [k, d] : *got) data.push_back(d);
  // In key order: 1, 2 and 4 from the single-record runs, then 7 from run 5 alone, then the three
  // keys above 100.
  EXPECT_EQ(data,
            (std::vector<std::string>{"r1", "r2", "r4", "r5-7", "r0-100", "r3-103", "r5-105"}));
  Result<std::vector<std::pair<std::string, std::string>>> none = Merge({});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RunsTest, MoreThan32FilesMergeInPasses) {
  // 32 files and memory runs: nothing merges.
  RunList runs;
  // Key 500 is in each of the 32 files, while the memory runs have keys of their own. That makes
  // 64 runs, but only the files count towards the limit.
  for (int i = 0; i < 32; i++) {
    runs.push_back(Run(Recs({i, 500}, "f" + std::to_string(i) + "-"), true));
    runs.push_back(Run(Recs({1000 + i}, "m"), false));
  }
  Result<RunList> same = FewerRuns(*fs_, "/w", 1, runs);
  ASSERT_OK(same);
  EXPECT_EQ(same->size(), runs.size());
  EXPECT_EQ(Files().size(), 32u);

  // A 33rd file: the first 32 with the memory runs among them go into one merged file, and the
  // 33rd stays where it was.
  runs.push_back(Run(Recs({33, 500}, "last-"), true));
  // Merged before FewerRuns is called, because that call removes the files it has merged and runs
  // would then name missing ones.
  Result<std::vector<std::pair<std::string, std::string>>> want = Merge(runs);
  ASSERT_OK(want);
  Result<RunList> fewer = FewerRuns(*fs_, "/w", 1, runs);
  ASSERT_OK(fewer);
  // The 64 earlier runs have become one, including the memory run that follows the 32nd file. The
  // merged run stands first, so the 33rd file is still the newest.
  ASSERT_EQ(fewer->size(), 2u);
  EXPECT_EQ((*fewer)[0].path, "/w/p1-m0-00000000");
  EXPECT_EQ((*fewer)[1].path, runs.back().path);
  EXPECT_EQ(Files(), (std::vector<std::string>{"p1-m0-00000000", "r32"}));
  Result<std::vector<std::pair<std::string, std::string>>> got = Merge(*fewer);
  ASSERT_OK(got);
  // Merging in passes must not change the outcome: 66 keys, with the same data as the direct
  // merge.
  EXPECT_EQ(*got, *want);
  // Key 500 was in all 33 files; one record is left, and it comes from the last.
  EXPECT_EQ(
      std::count_if(got->begin(), got->end(), [](auto& kv) { return kv.second == "last-500"; }), 1);
}

// Opening succeeds and the smaller keys of the sound run are delivered, so damage further on does
// not hide the records before it.
TEST_F(RunsTest, ADamagedRecordFailsTheCursorWhereItsRunReachesIt) {
  std::string mem = *EncodeRun(Recs({4, 5}, "a"), false);
  // The header still promises the two bytes of "a5", but one is left.
  mem.pop_back();  // the second record is cut
  RunList runs = {ImportRun{mem, {}, 0}, Run(Recs({1, 2, 3}, "b"), true)};
  Result<std::unique_ptr<MergedRuns>> m = MergedRuns::Open(*fs_, runs);
  ASSERT_OK(m);
  std::string_view k, d;
  for (const char* want : {"b1", "b2", "b3"}) {
    Result<bool> ok = (*m)->Next(&k, &d);
    ASSERT_OK(ok);
    ASSERT_TRUE(*ok);
    EXPECT_EQ(d, want);
  }
  // The fourth call fails although the record with key 4 is itself whole; the cut one comes right
  // behind it.
  Result<bool> ok = (*m)->Next(&k, &d);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(platform::errors::Is(ok.error(), ErrDamagedWorkFile()));
}

// Jobs from several callers at once, more tasks than workers and single tasks: each task runs
// once and every Run returns only after its own tasks ended.
TEST(ImportWorkersTest, EveryTaskOfConcurrentJobsRunsOnceBeforeItsRunReturns) {
  ImportWorkers workers(3);
  constexpr int kCallers = 6, kJobs = 20;
  // Each job owns 64 counters, even one with a single task, so a task run under a wrong index
  // shows up in a slot that should stay zero.
  std::vector<std::atomic<int>> runs(kCallers * kJobs * 64);
  std::atomic<bool> early{false};
  {
    // The threads join at the end of this scope, so the counters are checked after all callers are
    // done.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; c++) {
      callers.emplace_back([&, c] {
        for (int j = 0; j < kJobs; j++) {
          // Every fourth job has one task, which Run carries out on the calling thread; the others
          // have far more tasks than the three workers.
          size_t n = j % 4 == 0 ? 1 : 64;
          // Slots never overlap between jobs: caller 1 with job 2 starts at 22 * 64 = 1408.
          size_t base = static_cast<size_t>(c * kJobs + j) * 64;
          std::atomic<size_t> ended{0};
          workers.Run(n, [&](size_t i) {
            runs[base + i].fetch_add(1);
            ended.fetch_add(1);
          });
          // Checked right after Run returns. A lower count would mean that a task was still
          // running, with a reference to ended on this stack.
          if (ended.load() != n) early = true;
        }
      });
    }
  }
  EXPECT_FALSE(early);
  for (int c = 0; c < kCallers; c++) {
    for (int j = 0; j < kJobs; j++) {
      size_t n = j % 4 == 0 ? 1 : 64;
      for (size_t i = 0; i < 64; i++) {
        EXPECT_EQ(runs[static_cast<size_t>(c * kJobs + j) * 64 + i].load(), i < n ? 1 : 0);
      }
    }
  }
}

}  // namespace
}  // namespace korvane::engine
