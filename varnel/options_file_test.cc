/*
 * Checks the text form of Options from both ends: what String writes, what Parse makes of it, and
 * which texts are refused with which message. The round-trip tests complete a record, write it,
 * parse the text into a fresh record, complete that too and compare the texts. The scanner test
 * calls ParseOptions directly and looks at names, trimmed values and byte offsets. The last tests
 * hand records to Validate and to CheckCompatibility, which holds a record against the text of an
 * earlier one. Most messages are compared whole, so a changed wording in the options code fails
 * here.
 */
#include "varnel/options_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testutil/source_dir.h"
#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/internal/base/error.h"
#include "varnel/options.h"
#include "varnel/picked_compaction.h"
#include "varnel/picker_options.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

// The record comes in by value, so the caller's own fields stay uncompleted and can be checked or
// changed afterwards. Shared pointers in it are copied as pointers, so what they point to is
// shared with the caller's record.
Options Completed(Options o = {}) {
  if (o.fs == nullptr) o.fs = vfs::vfstest::MemFS::New();
  // Fixed so that the text does not depend on the machine.
  if (o.experimental.file_cache_shards == 0) o.experimental.file_cache_shards = 8;
  o.EnsureDefaults();
  return o;
}

// A file that cannot be opened yields an empty string rather than an error, so a missing golden
// file shows up as a text mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string GoldenPath() {
  return platform::testutil::SourceDir() + "/varnel/testdata/options/default";
}

// Writing, parsing, completing and writing again must give the same bytes. This catches a key that
// String writes but Parse drops or changes, as long as its value differs from the default.
TEST(OptionsFile, DefaultTextMatchesGoldenAndParsesBack) {
  Options o = Completed();
  const std::string text = o.String();
  // Setting the variable to any value, even an empty one, replaces the golden file. The temporary
  // stream is closed at the end of this statement, so the comparison below reads the new text and
  // passes; the changed file then has to be judged by its diff.
  if (std::getenv("KORVANE_REWRITE_GOLDEN") != nullptr) std::ofstream(GoldenPath()) << text;
  EXPECT_EQ(text, ReadFile(GoldenPath()));

  Options parsed;
  ASSERT_OK(parsed.Parse(text));
  // Completion works on a copy. The checks on parsed below therefore see what Parse itself set,
  // not what EnsureDefaults would have filled in.
  Options reparsed = Completed(parsed);
  EXPECT_EQ(reparsed.String(), text);
  EXPECT_EQ(parsed.comparer->Name, "leveldb.BytewiseComparator");
  EXPECT_EQ(parsed.key_schema, o.key_schema);
  EXPECT_EQ(parsed.experimental.multi_level_compaction_heuristic->String(), "wamp(0.00, false)");
}

// The text must also be readable by a common INI parser. The test needs an interpreter named in
// the environment and is skipped when the variable is unset or empty.
TEST(OptionsFile, PythonConfigParserReadsTheText) {
  const char* python = std::getenv("KORVANE_PYTHON");
  if (python == nullptr || *python == 0) GTEST_SKIP() << "KORVANE_PYTHON not set";
  platform::testutil::TempDir dir;
  const std::string path = dir.Join("OPTIONS-000003");
  // The stream is a temporary, so the file is flushed and closed before the interpreter is started
  // on it.
  std::ofstream(path) << Completed().String();
  const std::string script = dir.Join("read.py");
  std::ofstream(script) << "import configparser, sys\n"
                           "c = configparser.ConfigParser()\n"
                           "c.read(sys.argv[1])\n"
                           "print(c['Options']['comparer'], c['Level \"6\"']['target_file_size'],"
                           " len(c.sections()))\n";
  const std::string out = dir.Join("out");
  // Standard error goes into the same file as the output, so a Python traceback appears in the
  // failure message of the assertion below.
  const std::string cmd = std::string(python) + " " + script + " " + path + " > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out);
  // 134217728 is 128 MiB, the level 6 target size: 2 MiB at level 0, doubled six times. The quotes
  // in a level header are part of the section name for Python.
  EXPECT_EQ(ReadFile(out), "leveldb.BytewiseComparator 134217728 9\n");
}

// Covers the settings whose sections or lines depend on non-default values, and those held as
// callbacks or objects, which Parse has to rebuild from their printed form.
TEST(OptionsFile, NonDefaultSectionsRoundTrip) {
  Options o;
  o.experimental.value_separation_policy = [] {
    return ValueSeparationPolicy{true, 1024, 10, std::chrono::hours(1), 0.25};
  };
  o.wal_failover = std::make_shared<WALFailoverOptions>();
  // Nothing but the directory is set here. The probe interval and the latency threshold expected
  // in the text below come from completion.
  o.wal_failover->secondary.dirname = "/mnt/wal2";
  o.levels[6].filter_policy = std::make_shared<bloom::FilterPolicy>(10);
  o.experimental.level_multiplier = 7;
  o.experimental.multi_level_compaction_heuristic = std::make_shared<NoMultiLevel>();
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(2, 5); };
  o.private_.disable_lazy_combined_iteration = true;
  o = Completed(o);
  const std::string text = o.String();
  // The fragment pins the order of the keys and the duration format as well: one hour is written
  // as 1h0m0s, with the zero parts kept.
  EXPECT_NE(text.find("[Value Separation]\n  enabled=true\n  minimum_size=1024\n"
                      "  max_blob_reference_depth=10\n  rewrite_minimum_age=1h0m0s\n"
                      "  target_garbage_ratio=0.25\n"),
            std::string::npos);
  EXPECT_NE(text.find("[WAL Failover]\n  secondary_dir=/mnt/wal2\n"
                      "  primary_dir_probe_interval=1s\n"
                      "  healthy_probe_latency_threshold=25ms\n"),
            std::string::npos);
  EXPECT_NE(text.find("  level_multiplier=7\n"), std::string::npos);
  EXPECT_NE(text.find("  disable_lazy_combined_iteration=true\n"), std::string::npos);

  Options p;
  ASSERT_OK(p.Parse(text));
  EXPECT_TRUE(p.experimental.value_separation_policy().enabled);
  EXPECT_EQ(p.experimental.value_separation_policy().rewrite_minimum_age, std::chrono::hours(1));
  ASSERT_NE(p.wal_failover, nullptr);
  EXPECT_EQ(p.wal_failover->secondary.dirname, "/mnt/wal2");
  // p has not been completed at this point, so the threshold callback must already be callable
  // after Parse, although the test never set it.
  EXPECT_EQ(p.wal_failover->failover.unhealthy_operation_latency_threshold().first,
            std::chrono::milliseconds(100));
  EXPECT_EQ(p.compaction_concurrency_range(), (std::pair<int64_t, int64_t>(2, 5)));
  EXPECT_EQ(p.experimental.multi_level_compaction_heuristic->String(), "none");
  EXPECT_TRUE(p.private_.disable_lazy_combined_iteration);
  // Without a hook a bloom filter comes back as no filter.
  EXPECT_EQ(p.levels[6].filter_policy->Name(), "none");
  // The parsed record has lost its bloom filter, so it cannot match the text of o. The expected
  // text comes from a copy of o with the level policies and the filter map cleared, then completed
  // again so that the levels fall back to the same policy.
  EXPECT_EQ(Completed(p).String(), [&] {
    Options q = o;
    q.levels[6].filter_policy = nullptr;
    q.filters.clear();
    for (int i = 0; i < 7; i++) q.levels[i].filter_policy = nullptr;
    return Completed(q).String();
  }());
}

// Walks one text through the scanner and records what the visitors receive, then checks how
// refused lines are quoted.
TEST(OptionsFile, ScannerSyntax) {
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  // The comment visitor stays unset although the text has comment lines. ParseOptions must skip an
  // empty visitor, as calling an empty std::function throws.
  OptionsVisitors v;
  v.section = [&](size_t, size_t, std::string_view s) {
    seen.lines.push_back("[" + std::string(s) + "]");
    return platform::Error();
  };
  v.key = [&](size_t start, size_t end, std::string_view s, std::string_view k,
              std::string_view val) {
    seen.lines.push_back(std::string(s) + "." + std::string(k) + "=" + std::string(val) + "@" +
                         std::to_string(start) + "-" + std::to_string(end));
    return platform::Error();
  };
  const std::string text =
      "# c\n; c\n\n[CFOptions \"default\"]\n comparator = x=y \n  merge_operator=nullptr\n"
      "\t[Level 3]\r\n";
  ASSERT_OK(ParseOptions(text, v));
  // The two comments and the empty line take bytes 0 to 9 and the header 22 more, so the first
  // setting starts at 31. Its raw line is 19 bytes long, blanks and line feed included, which
  // gives 31-50. The key ends at the first '=', so the value is x=y. The carriage return after the
  // last header is trimmed away.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"[Options]", "Options.comparer=x=y@31-50",
                                                  "Options.merger=nullptr@50-75", "[Level 3]"}));

  // The first line does not end in ']' and has no '=', so it is neither header nor setting. Sixty
  // bytes are cut to 47 plus the dots, while exactly 50 bytes stay whole.
  struct Bad {
    std::string line, quoted;
  } bad[] = {
      {"[Level \"1\"] # note", "\"[Level \\\"1\\\"] # note\""},
      {std::string(60, 'a'), "\"" + std::string(47, 'a') + "...\""},
      {std::string(50, 'b'), "\"" + std::string(50, 'b') + "\""},
  };
  for (const Bad& b : bad) {
    // No visitor is set at all, so the error can come from the scanner alone.
    platform::Error err = ParseOptions("[Options]\n" + b.line + "\n", OptionsVisitors{});
    EXPECT_EQ(err.Message(), "invalid key=value syntax: " + b.quoted);
    EXPECT_TRUE(base::IsCorruptionError(err));
  }
}

// Level headers are accepted in several spellings, and a bad level number is told apart from a
// section name that is no level.
TEST(OptionsFile, LevelSectionsAndTheirBounds) {
  for (const char* header : {"[Level \"3\"]", "[Level 3]", "[Level  \"3\"]"}) {
    Options o;
    ASSERT_OK(o.Parse(std::string(header) + "\n  block_size=8192\n"));
    EXPECT_EQ(o.levels[3].block_size, 8192) << header;
  }
  // A number too large for any integer type gets the same range message as 7, whereas a word in
  // its place makes the section unknown. The other cases fail on the value or the key inside a
  // valid level.
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"[Level \"7\"]\n  block_size=1\n",
       "varnel: level of section \"Level \\\"7\\\"\" is not between 0 and 6"},
      {"[Level 99999999999999999999999]\n  block_size=1\n",
       "varnel: level of section \"Level 99999999999999999999999\" is not between 0 and 6"},
      {"[Level x]\n  block_size=1\n", "varnel: unknown section: \"Level x\""},
      {"[Level \"0\"]\n  compression=lz9\n", "varnel: unknown compression: \"lz9\""},
      {"[Level \"0\"]\n  filter_type=block\n", "varnel: unknown filter type: \"block\""},
      {"[Level \"0\"]\n  bogus=1\n", "varnel: unknown option: Level \"0\".bogus"},
  };
  for (const Case& c : cases) {
    Options o;
    EXPECT_EQ(o.Parse(c.text).Message(), c.err) << c.text;
  }
  // The name in the text is lower case, while the profile handed out by the parsed callback has
  // its own spelling.
  Options o;
  ASSERT_OK(o.Parse("[Level \"2\"]\n  compression=zstd\n"));
  EXPECT_EQ(o.levels[2].compression()->name, "ZSTD");
}

// These texts get through the scanner, and Parse then judges the values. Accepted neighbours stand
// beside the refused ones to fix the limits: version 24 passes and 25 fails, block size 2147483647
// passes and one more fails.
TEST(OptionsFile, ParseErrors) {
  // Messages may differ from the key in the text: concurrent_compactions=0 is reported as
  // baseline_concurrent_compactions, and a version that is not a number is reported as version 0.
  struct Case {
    const char* text;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"[Options]\n  format_major_version=0\n", "unsupported format major version 0"},
      {"[Options]\n  format_major_version=25\n", "unsupported format major version 25"},
      {"[Options]\n  format_major_version=abc\n", "unsupported format major version 0"},
      {"[Options]\n  format_major_version=24\n", nullptr},
      {"[Options]\n  strict_wal_tail=false\n",
       "reading from versions with strict_wal_tail=false no longer supported"},
      {"[Options]\n  table_format=leveldb\n", nullptr},
      {"[Options]\n  table_format=varnelv9\n", "varnel: unknown table format: \"varnelv9\""},
      {"[Options]\n  concurrent_compactions=0\n", "baseline_concurrent_compactions cannot be <= 0"},
      {"[Options]\n  concurrent_compactions=3\n  max_concurrent_compactions=2\n",
       "max_concurrent_compactions cannot be < 3"},
      {"[Options]\n  max_concurrent_downloads=0\n", "max_concurrent_downloads cannot be <= 0"},
      {"[Options]\n  multilevel_compaction_heuristic=wamp(1.5)\n",
       "unexpected wamp heuristic arguments: wamp(1.5): require 2 arguments"},
      {"[Options]\n  multilevel_compaction_heuristic=greedy\n",
       "unrecognized multilevel compaction heuristic: greedy"},
      {"[Options]\n  mem_table_size=-1\n", "parsing \"-1\": invalid syntax"},
      {"[Options]\n  bytes_per_sync=99999999999999999999\n",
       "parsing \"99999999999999999999\": value out of range"},
      {"[Options]\n  free_space_timeframe=10 parsecs\n", "invalid duration \"10 parsecs\""},
      {"[Level 0]\n  block_size=2147483648\n", "BlockSize 2147483648 exceeds MaximumRestartOffset"},
      {"[Level 0]\n  block_size=2147483647\n", nullptr},
      {"[Options]\n  bogus=1\n", "varnel: unknown option: Options.bogus"},
      {"orphan=1\n", "varnel: unknown section \"\" or key \"orphan\""},
      {"[Extra]\n  k=v\n", "varnel: unknown section \"Extra\" or key \"k\""},
      {"[Options]\n  min_flush_rate=5\n  delete_range_flush_delay=1h30m\n", nullptr},
      {"[Options]\n  key_schema=DefaultKeySchema(leveldb.BytewiseComparator,12)\n",
       "varnel: key schema \"DefaultKeySchema(leveldb.BytewiseComparator,12)\": bundle size 12 "
       "is not a power of two from 1 to 2^30"},
      {"[Options]\n  key_schema=DefaultKeySchema(leveldb.BytewiseComparator,-4)\n",
       "varnel: key schema \"DefaultKeySchema(leveldb.BytewiseComparator,-4)\": bundle size -4 "
       "is not a power of two from 1 to 2^30"},
      {"[Options]\n  key_schema=DefaultKeySchema(leveldb.BytewiseComparator)\n",
       "varnel: key schema \"DefaultKeySchema(leveldb.BytewiseComparator)\" needs a comparer and "
       "a bundle size"},
      {"[Options]\n  key_schema=DefaultKeySchema(my.cmp, 16)\n",
       "varnel: unknown comparer \"my.cmp\" in key schema \"DefaultKeySchema(my.cmp, 16)\""},
  };
  for (const Case& c : cases) {
    Options o;
    platform::Error err = o.Parse(c.text);
    if (c.err == nullptr) {
      EXPECT_OK(err) << c.text;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.text;
      // A well-formed line with an unacceptable value is not marked as corruption, in contrast to
      // a line the scanner cannot split.
      EXPECT_FALSE(base::IsCorruptionError(err)) << c.text;
    }
  }
}

TEST(OptionsFile, ParsedValues) {
  Options o;
  ParseHooks hooks;
  // The hook receives section and key joined by a dot. Without it the same [Extra] setting makes
  // Parse fail, as the error cases above show.
  hooks.skip_unknown = [](std::string_view name, std::string_view) { return name == "Extra.k"; };
  ASSERT_OK(
      o.Parse("[Options]\n  concurrent_compactions=3\n  delete_range_flush_delay=1h30m\n"
              "  key_schema=DefaultKeySchema(varnel.internal.testkeys, 8)\n  merger=nullptr\n"
              "  disable_ingest_as_flushable=T\n[Extra]\n  k=v\n",
              &hooks));
  // With the lower bound alone given as 3, the upper bound rises to match it, so the range is 3 to
  // 3 and not 3 to 1.
  EXPECT_EQ(o.compaction_concurrency_range(), (std::pair<int64_t, int64_t>(3, 3)));
  EXPECT_EQ(o.flush_delay_delete_range, std::chrono::minutes(90));
  // The blank after the comma is gone: the schema is stored under its normalized name, and that
  // name must be the key in the map as well.
  EXPECT_EQ(o.key_schema, "DefaultKeySchema(varnel.internal.testkeys,8)");
  EXPECT_EQ(o.key_schemas.count(o.key_schema), 1u);
  EXPECT_EQ(o.merger, nullptr);
  EXPECT_TRUE(o.experimental.disable_ingest_as_flushable());
  // The text has no value separation section, yet the callback can be called on this uncompleted
  // record and reports the policy as disabled.
  EXPECT_FALSE(o.experimental.value_separation_policy().enabled);

  // The opposite case: with the upper bound alone given, the lower one stays at 1.
  Options upper;
  ASSERT_OK(upper.Parse("[Options]\n  max_concurrent_compactions=4\n"));
  EXPECT_EQ(upper.compaction_concurrency_range(), (std::pair<int64_t, int64_t>(1, 4)));
}

TEST(OptionsValidate, RulesAndTheirLines) {
  EXPECT_OK(Completed().Validate());
  {
    // Both values sit on the accepted edge. The stop threshold may equal the compaction threshold,
    // and 4294967294 is the largest memtable size allowed, since the cases below refuse
    // 4294967295.
    Options o = Completed();
    o.l0_stop_writes_threshold = o.l0_compaction_threshold;
    o.mem_table_size = 4294967294;
    EXPECT_OK(o.Validate());
  }
  {
    // Three broken rules: one error, lines in the rules' order.
    Options o = Completed();
    // The fields are set in the reverse of the order in which their lines are expected, so the
    // message order cannot come from the order of assignment.
    o.format_major_version = FormatMajorVersion{25};
    o.mem_table_size = uint64_t{4} << 30;
    o.l0_stop_writes_threshold = 3;
    EXPECT_EQ(o.Validate().Message(),
              "L0StopWritesThreshold (3) must be >= L0CompactionThreshold (4)\n"
              "MemTableSize (4.0GB) must be < 4.0GB\n"
              "FormatMajorVersion (25) must be between 13 and 24\n");
  }
  // One change is applied to a valid record per case, though one change may break two rules, as
  // the emptied schema name does. Sizes are rounded in the message, so 4294967295 also prints as
  // 4.0GB.
  struct Case {
    std::function<void(Options&)> change;
    const char* lines;
  } cases[] = {
      {[](Options& o) { o.mem_table_size = 4294967295; }, "MemTableSize (4.0GB) must be < 4.0GB\n"},
      {[](Options& o) { o.mem_table_size = 1024; }, "MemTableSize (1.0KB) must be >= 32KB\n"},
      {[](Options& o) { o.format_major_version = FormatMajorVersion{12}; },
       "FormatMajorVersion (12) must be between 13 and 24\n"},
      {[](Options& o) {
         o.format_major_version = FormatMajorVersion::kDeleteSized;
         o.experimental.create_on_shared = objstorage::remote::CreateOnSharedStrategy::kLower;
       },
       "FormatMajorVersion (15) when CreateOnShared is set must be at least 16\n"},
      {[](Options& o) { o.key_schema = ""; },
       "KeySchemas is set but KeySchema is not\nKeySchema \"\" not found in KeySchemas\n"},
      {[](Options& o) {
         // Naming just the first member leaves the others at zero, which breaks the rules for the
         // minimum size and for the reference depth together.
         o.experimental.value_separation_policy = [] { return ValueSeparationPolicy{true}; };
       },
       "ValueSeparationPolicy.MinimumSize (0) must be > 0\n"
       "ValueSeparationPolicy.MaxBlobReferenceDepth (0) must be > 0\n"},
      {[](Options& o) { o.experimental.l0_compaction_concurrency = 0; },
       "L0CompactionConcurrency (0) must be >= 1\n"},
      {[](Options& o) { o.mem_table_stop_writes_threshold = 1; },
       "MemTableStopWritesThreshold (1) must be >= 2\n"},
  };
  for (const Case& c : cases) {
    Options o = Completed();
    // The change comes after completion, so EnsureDefaults cannot replace the bad value before
    // Validate sees it.
    c.change(o);
    EXPECT_EQ(o.Validate().Message(), c.lines);
  }
}

TEST(OptionsCompatibility, ComparerMergerAndLogDirectories) {
  Options o = Completed();
  const std::string dir = "/data/db";
  EXPECT_OK(o.CheckCompatibility(dir, o.String()));
  // Text in the other layout is accepted through the scanner's renaming. A merger recorded as
  // nullptr passes although this record has one, while a different name is refused below.
  EXPECT_OK(
      o.CheckCompatibility(dir,
                           "[CFOptions \"default\"]\n  comparator=leveldb.BytewiseComparator\n"
                           "  merge_operator=nullptr\n"));
  EXPECT_EQ(o.CheckCompatibility(dir, "[Options]\n  comparer=other\n").Message(),
            "varnel: comparer name from file \"other\" != comparer name from options "
            "\"leveldb.BytewiseComparator\"");
  EXPECT_EQ(o.CheckCompatibility(dir, "[Options]\n  merger=other\n").Message(),
            "varnel: merger name from file \"other\" != merger name from options "
            "\"varnel.concatenate\"");
  EXPECT_EQ(o.CheckCompatibility(dir, "[Options]\nbroken\n").Message(),
            "invalid key=value syntax: \"broken\"");

  // covered says whether the recorded log directory is still reachable, either as the current one
  // or through the recovery list. The placeholder stands for the store directory on both sides, so
  // {store_path}/wal equals /data/db/wal. A trailing slash makes the paths differ.
  struct Case {
    std::string wal_dir;
    std::vector<std::string> recovery;
    std::string recorded;
    bool covered;
  } cases[] = {
      {"", {}, "", true},
      {"/other", {}, "", false},
      {"/other", {"/data/db"}, "", true},
      {"{store_path}/wal", {}, "{store_path}/wal", true},
      {"/data/db/wal", {}, "{store_path}/wal", true},
      {"/data/db/wal", {}, "/data/db/wal/", false},
  };
  for (const Case& c : cases) {
    Options p = o;
    p.wal_dir = c.wal_dir;
    for (const auto& r : c.recovery) p.wal_recovery_dirs.push_back(wal::Dir{nullptr, r});
    platform::Error err = p.CheckCompatibility(dir, "[Options]\n  wal_dir=" + c.recorded + "\n");
    // An Error converts to true when it holds a failure, so !err means that the check passed.
    EXPECT_EQ(!err, c.covered) << c.wal_dir << " " << c.recorded << ": " << err.Message();
  }
  // Without wal_dir the store directory was the log directory.
  Options moved = o;
  moved.wal_dir = "/wal";
  platform::Error err = moved.CheckCompatibility(dir, "[Options]\n");
  EXPECT_EQ(err.Message(),
            "directory \"/data/db\" may contain relevant WALs but is not in WALRecoveryDirs\n"
            "  WALDir changed from previous options\n"
            "  o.WALDir: \"/wal\"\n"
            "  o.WALRecoveryDirs: 0");
  // The directory is also carried as a typed detail, so callers can get at it without taking the
  // message apart.
  const auto* detail = platform::errors::FindDetail<MissingWALRecoveryDirError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->dir, "/data/db");
  // The override turns the missing directory from an error into an accepted state, with the same
  // record and text as before.
  moved.unsafe.allow_missing_wal_dirs = true;
  EXPECT_OK(moved.CheckCompatibility(dir, "[Options]\n"));

  // The recorded wal_dir now matches the current one, so the failover directory is the sole cause
  // of the error.
  moved.unsafe.allow_missing_wal_dirs = false;
  err = moved.CheckCompatibility(dir,
                                 "[Options]\n  wal_dir=/wal\n[WAL Failover]\n"
                                 "  secondary_dir=/gone\n");
  EXPECT_NE(err.Message().find("WALFailover.Secondary changed from previous options"),
            std::string::npos);
}

}  // namespace
}  // namespace varnel
