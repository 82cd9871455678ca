/*
 * Covers the path from recorded requests to Prometheus text: how errors and status codes map to
 * outcomes, how counters add up across threads, and how a Snapshot is rendered. Most rendering
 * tests start from Fixed, whose clock and identity are constant, then add the sources they need.
 * One test compares with a stored golden file; another has outside tools check the text and read
 * it back, and skips itself when promtool or the Python client library is absent.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/dberr/dberr.h"
#include "platform/testutil/source_dir.h"
#include "platform/testutil/testutil.h"

namespace korvane::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Returns what the command printed, with stderr folded in so that a failing check can show the
// reason. rc receives the wait status from pclose, which is 0 only for a clean exit, or -1 if the
// pipe could not be opened.
std::string RunCommand(const std::string& cmd, int* rc) {
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *rc = -1;
    return "";
  }
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  *rc = pclose(pipe);
  return out;
}

// A missing file reads as an empty string, so a lost golden file shows up as a text mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Outcome, OfErrors) {
  using dberr::Kind;
  // The wrapped entries check that an outcome is found through added context, and the kinds 0 and
  // 9 check values at the edges of the mapping.
  struct Case {
    Error err;
    Outcome want;
  } cases[] = {
      {Error(), Outcome::kOK},
      {platform::errors::Wrap(platform::errors::Canceled(), "read"), Outcome::kOK},
      {dberr::New(Kind::InvalidArgument, "X", "bad"), Outcome::kOK},
      {dberr::New(Kind::NotFound, "RECORD_NOT_FOUND", "gone"), Outcome::kOK},
      {dberr::New(Kind::Aborted, "X", "x"), Outcome::kOK},
      {dberr::New(Kind::ResourceExhausted, "RATE_LIMITED", "x"), Outcome::kRefused},
      {platform::errors::Wrap(dberr::New(Kind::Unauthenticated, "U", "x"), "ctx"),
       Outcome::kRefused},
      {dberr::New(Kind::PermissionDenied, "P", "x"), Outcome::kRefused},
      {dberr::New(Kind::Unavailable, "X", "x"), Outcome::kFailed},
      {dberr::New(static_cast<Kind>(0), "", "x"), Outcome::kFailed},
      {dberr::New(static_cast<Kind>(9), "", "x"), Outcome::kOK},
      {platform::errors::New("disk on fire"), Outcome::kFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.err), c.want) << c.err.Message();

  const std::map<uint32_t, Outcome> codes = {
      {0, Outcome::kOK},      {1, Outcome::kOK},      {2, Outcome::kFailed},
      {3, Outcome::kOK},      {4, Outcome::kOK},      {5, Outcome::kOK},
      {7, Outcome::kRefused}, {8, Outcome::kRefused}, {13, Outcome::kFailed},
      {14, Outcome::kFailed}, {15, Outcome::kFailed}, {16, Outcome::kRefused},
  };
  for (const auto& [code, want] : codes) EXPECT_EQ(OutcomeOfStatus(code), want) << code;
}

TEST(Requests, ObserveCountsByOutcome) {
  Requests req;
  req.Observe(Kind::kRead, microseconds(20), Outcome::kOK);
  // A negative duration still counts as a request but adds 0 µs, which is why the count below is 2
  // while the total stays at 20.
  req.Observe(Kind::kRead, microseconds(-5), Outcome::kOK);
  // The 3 ms must not show up in the latency figures, since a refused request only raises the
  // refused counter.
  req.Observe(Kind::kRead, milliseconds(3), Outcome::kRefused);
  req.Observe(Kind::kWrite, milliseconds(2), Outcome::kFailed);
  Observe(nullptr, Kind::kWrite, milliseconds(1), Outcome::kOK);  // absent: nothing happens
  Sources src;
  src.requests = &req;
  Snapshot s = src.Take();
  const RequestStats& read = s.requests[0];
  EXPECT_EQ(read.count, 2u);
  EXPECT_EQ(read.refused, 1u);
  EXPECT_EQ(read.failed, 0u);
  EXPECT_EQ(read.total_us, 20u);
  // 0 µs in the bucket bounded by 1 µs, 20 µs in the one bounded by 22 µs.
  EXPECT_EQ(read.latency_us, (BucketsUS{{1, 1}, {22, 1}}));
  const RequestStats& write = s.requests[1];
  EXPECT_EQ(write.count, 1u);
  EXPECT_EQ(write.failed, 1u);
  EXPECT_EQ(write.total_us, 2000u);

  // 20 µs counts from the 3.2e-05 bound on, not in 1.6e-05.
  const std::string text = s.PrometheusText();
  // Bucket lines are cumulative and compare upper limits: the pair bounded by 22 µs is above 16
  // and below 32, so the count goes from 1 to 2.
  EXPECT_NE(text.find("korvane_request_duration_seconds_bucket{kind=\"read\",le=\"1.6e-05\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("korvane_request_duration_seconds_bucket{kind=\"read\",le=\"3.2e-05\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("korvane_request_errors_total{kind=\"read\",outcome=\"refused\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("korvane_request_duration_seconds_sum{kind=\"write\"} 0.002\n"),
            std::string::npos);
}

TEST(Requests, ObserveFromManyThreads) {
  Requests req;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&req, t] {
      for (int i = 0; i < 10000; i++) {
        // Adding t shifts the outcomes from thread to thread, so the threads hit different
        // counters of the same kind at the same moment.
        req.Observe(static_cast<Kind>(i % kKinds), microseconds(i % 100),
                    static_cast<Outcome>((i + t) % 3));
      }
    });
  }
  Sources src;
  src.requests = &req;
  (void)src.Take();  // reading while the writers go on
  // The totals are exact only after every writer has finished, so the snapshot that is checked is
  // taken after the joins.
  for (auto& t : threads) t.join();
  Snapshot s = src.Take();
  uint64_t count = 0, failed = 0, refused = 0;
  for (const RequestStats& r : s.requests) {
    count += r.count;
    failed += r.failed;
    refused += r.refused;
  }
  uint64_t want[3] = {0, 0, 0};
  for (int t = 0; t < 8; t++) {
    // Replays the writers' outcome formula without threads; index 0 is served, 1 failed and 2
    // refused.
    for (int i = 0; i < 10000; i++) want[(i + t) % 3]++;
  }
  // Served and failed requests both carry a latency and so both count; refused ones do not.
  EXPECT_EQ(count, want[0] + want[1]);
  EXPECT_EQ(failed, want[1]);
  EXPECT_EQ(refused, want[2]);
}

TEST(Text, SecondsAndQuote) {
  // The cases cover both notations: 123456789012 µs stays in plain decimals, while 1234567890123
  // µs and the very small values use an exponent.
  const std::map<uint64_t, std::string> seconds = {
      {0, "0"},
      {16, "1.6e-05"},
      {32, "3.2e-05"},
      {128, "0.000128"},
      {1048576, "1.048576"},
      {4194304, "4.194304"},
      {2000, "0.002"},
      {1765900000000000, "1.7659e+09"},
      {123456789012, "123456.789012"},
      {1234567890123, "1.234567890123e+06"},
  };
  for (const auto& [us, want] : seconds) EXPECT_EQ(Seconds(us), want) << us;
  EXPECT_EQ(QuoteLabel("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

// Sets neither a data directory nor a storage function, so those figures stay 0 unless a test adds
// them. The quotes in the instance id put label escaping to use in each test that renders the
// text.
Sources Fixed(Requests* req) {
  Sources src;
  src.requests = req;
  src.version = "0.1.0";
  src.instance_id = "inst-\"1\"";
  src.started_ms = 1765900000123;
  src.now_ms = [] { return int64_t{1765900060000}; };
  return src;
}

TEST(Prometheus, IdleSnapshotMatchesGolden) {
  Requests req;
  Snapshot s = Fixed(&req).Take();
  EXPECT_EQ(s.at, 1765900060000);
  s.memory = {};  // the only figures of a fresh snapshot that vary from run to run
  const std::string path = platform::testutil::SourceDir() + "/internal/metrics/testdata/idle.prom";
  const std::string text = s.PrometheusText();
  // With the variable set, the golden file is rewritten before it is read back, so that run
  // compares the text with itself; the change has to be judged from the file's diff.
  if (std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << text;
  EXPECT_EQ(text, ReadFile(path));
}

TEST(Prometheus, WritesInChunksAndStopsAtTheFirstError) {
  Requests req;
  const Snapshot s = Fixed(&req).Take();
  std::vector<size_t> sizes;
  ASSERT_OK(s.WritePrometheus([&](std::string_view chunk) {
    sizes.push_back(chunk.size());
    return Error();
  }));
  // Needed for the loop below to check anything, because the last chunk may be short and is left
  // out.
  ASSERT_GT(sizes.size(), 1u);
  for (size_t i = 0; i + 1 < sizes.size(); i++) EXPECT_GE(sizes[i], 4096u);
  int calls = 0;
  Error err = s.WritePrometheus([&](std::string_view) {
    calls++;
    return platform::errors::New("broken pipe");
  });
  EXPECT_EQ(err.Message(), "broken pipe");
  // The text spans several chunks, so without the remembered error the callback would run again.
  EXPECT_EQ(calls, 1);
}

TEST(Prometheus, StorageFiguresAndDataDirectory) {
  platform::testutil::TempDir dir;
  std::ofstream(dir.Join("a")) << std::string(1000, 'x');
  std::filesystem::create_directory(dir.Join("sub"));
  std::ofstream(dir.Join("sub/b")) << std::string(24, 'y');
  // The link points at the 1000-byte file; following it would give 2024 instead of 1000 + 24 =
  // 1024.
  std::filesystem::create_symlink(dir.Join("a"), dir.Join("link"));
  EXPECT_EQ(DirSize(dir.path()), 1024u);
  EXPECT_EQ(DirSize(dir.Join("missing")), 0u);

  Requests req;
  Sources src = Fixed(&req);
  src.data_dir = dir.path();
  src.storage = [] {
    StoreFigures f;
    // Must come out as 0; a bare cast to unsigned would turn it into an enormous cache size.
    f.cache_bytes = -1;
    f.cache_hits = 7;
    f.cache_misses = 3;
    f.compaction_debt_bytes = 99;
    // Running counts are 2, then 2 + 1 = 3, then 4 once the saturated bucket is included.
    f.wal_syncs = {
        {microseconds(600), 2}, {microseconds(1100), 1}, {std::chrono::nanoseconds::max(), 1}};
    f.wal_sync_total = milliseconds(30);
    return f;
  };
  src.players_online = [] { return int64_t{12}; };
  src.servers_connected = [] { return int64_t{3}; };
  const Snapshot s = src.Take();
  EXPECT_EQ(s.storage.data_bytes, 1024u);
  // Read from the real file system and process, so these figures can only be checked for being
  // positive.
  EXPECT_GT(s.storage.disk_total_bytes, 0u);
  EXPECT_EQ(s.storage.cache_bytes, 0u);
  EXPECT_GT(s.memory.used_bytes, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(KORVANE_TSAN)
  // A sanitizer's allocator replaces the one mallinfo2 reports on, so the figure is 0 there.
  EXPECT_GT(s.memory.heap_bytes, 0u);
#endif
  EXPECT_GE(s.memory.tasks, 1u);
  const std::string text = s.PrometheusText();
  // The saturated last bucket has no bound line of its own: only +Inf holds it.
  const char* wal =
      "korvane_wal_sync_duration_seconds_bucket{le=\"0.0006\"} 2\n"
      "korvane_wal_sync_duration_seconds_bucket{le=\"0.0011\"} 3\n"
      "korvane_wal_sync_duration_seconds_bucket{le=\"+Inf\"} 4\n"
      "korvane_wal_sync_duration_seconds_sum 0.03\n"
      "korvane_wal_sync_duration_seconds_count 4\n";
  EXPECT_NE(text.find(wal), std::string::npos) << text;
  EXPECT_NE(text.find("korvane_players_online 12\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_block_cache_hits_total 7\n"), std::string::npos);
}

// The text of a busy snapshot passes the reference checker and parses, with the reference
// parser, to the snapshot's own figures.
TEST(Prometheus, BusySnapshotReadsBackWithThePeers) {
  Requests req;
  for (int i = 0; i < 500; i++) {
    // Five kinds and three outcomes share no factor, so every kind meets every outcome within 15
    // requests. Durations run from 0 to 499 * 37 = 18463 µs, which leaves the upper bounds with
    // equal cumulative counts.
    req.Observe(static_cast<Kind>(i % kKinds), microseconds(i * 37 % 5000000),
                static_cast<Outcome>(i % 3));
  }
  Sources src = Fixed(&req);
  src.storage = [] {
    StoreFigures f;
    f.wal_syncs = {{microseconds(90), 5}, {microseconds(2048), 2}};
    f.wal_sync_total = microseconds(4000);
    return f;
  };
  const Snapshot s = src.Take();
  platform::testutil::TempDir dir;
  const std::string path = dir.Join("metrics.prom");
  std::ofstream(path) << s.PrometheusText();

  int rc = 0;
  // Only probes for the tool, so a machine without it skips the test instead of failing it.
  std::string out = RunCommand("command -v promtool", &rc);
  if (rc != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); scripts/bootstrap "
                    "installs it";
  }
  out = RunCommand("promtool check metrics < '" + path + "'", &rc);
  EXPECT_EQ(rc, 0) << out;

  const char* python = std::getenv("KORVANE_PYTHON");
  // Unlike a missing tool, an unset interpreter path fails the test.
  ASSERT_NE(python, nullptr);
  out = RunCommand(std::string("'") + python + "' -c 'import prometheus_client'", &rc);
  if (rc != 0) GTEST_SKIP() << "python3-prometheus-client is not installed: " << out;
  out = RunCommand(std::string("PYTHONDONTWRITEBYTECODE=1 '") + python + "' '" +
                       platform::testutil::SourceDir() + "/internal/metrics/prom_samples.py' '" +
                       path + "'",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  std::map<std::string, double> samples;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the last space because a label value may itself contain spaces; what follows is
    // the number.
    const size_t sp = line.rfind(' ');
    samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  for (int i = 0; i < kKinds; i++) {
    const std::string kind(KindText(static_cast<Kind>(i)));
    const RequestStats& r = s.requests[i];
    EXPECT_EQ(samples["korvane_requests_total{kind=\"" + kind + "\"}"], r.count) << kind;
    EXPECT_EQ(samples["korvane_request_errors_total{kind=\"" + kind + "\",outcome=\"failed\"}"],
              r.failed);
    EXPECT_EQ(samples["korvane_request_errors_total{kind=\"" + kind + "\",outcome=\"refused\"}"],
              r.refused);
    EXPECT_EQ(samples["korvane_request_duration_seconds_count{kind=\"" + kind + "\"}"], r.count);
    // The text holds seconds while the snapshot holds microseconds, so the total is divided before
    // comparing.
    EXPECT_DOUBLE_EQ(samples["korvane_request_duration_seconds_sum{kind=\"" + kind + "\"}"],
                     r.total_us / 1e6);
    // Every bound's cumulative count.
    for (int b = 0; b < 19; b++) {
      // Rebuilds the exported bounds, from 16 µs up to 16 << 18 = 4194304 µs.
      const uint64_t bound = uint64_t{16} << b;
      uint64_t want = 0;
      // Counts a bucket when its limit equals the bound, just as Histogram does.
      for (const auto& [upper, count] : r.latency_us) want += upper <= bound ? count : 0;
      const std::string key = "korvane_request_duration_seconds_bucket{kind=\"" + kind +
                              "\",le=\"" + Seconds(bound) + "\"}";
      // Indexing the map would insert a 0 for a missing key, so a lost line would pass wherever
      // the expected count is 0.
      ASSERT_TRUE(samples.contains(key)) << key;
      EXPECT_EQ(samples[key], want) << key;
    }
  }
  // The two sync buckets hold 5 + 2 = 7; the key shows that a sample without labels is listed with
  // empty braces.
  EXPECT_EQ(samples["korvane_wal_sync_duration_seconds_count{}"], 7);
  // The key holds the bare quotes of the instance id, so this also checks that the parser undoes
  // the escaping from QuoteLabel.
  EXPECT_EQ(samples["korvane_info{instance_id=\"inst-\"1\"\",version=\"0.1.0\"}"], 1);
}

}  // namespace
}  // namespace korvane::metrics
