// OPTIONS files from disk: any bytes are scanned, parsed and checked without harm. The scanner
// reports every line once, in order, so that its offsets put the text back together; a text
// that parses into a record Open accepts is a fixed point of completing and writing it again
// after one round.
#include <exception>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/options.h"
#include "varnel/options_file.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace {

using platform::Error;
using varnel::Options;

// A record as a store completes it; its shard count fixed so that texts compare anywhere.
Options Completed(Options o) {
  if (o.fs == nullptr) o.fs = varnel::vfs::vfstest::MemFS::New();
  if (o.experimental.file_cache_shards == 0) o.experimental.file_cache_shards = 8;
  o.EnsureDefaults();
  return o;
}

// The text of what text parses to, or nothing when it does not parse or Validate refuses the
// completed record. A refused record need not write itself back: after "key_schema=" has
// emptied the name of a schema an earlier line made, the text names none, and the next parse
// completes it with the default schema.
bool Rewrite(std::string_view text, std::string* out) {
  Options o;
  if (Error err = o.Parse(text); err) return false;
  Options completed = Completed(std::move(o));
  if (Error err = completed.Validate(); err) return false;
  *out = completed.String();
  return true;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  seeds.push_back(Completed(Options()).String());
  Options o;
  o.experimental.value_separation_policy = [] {
    return varnel::ValueSeparationPolicy{true, 1024, 10, std::chrono::hours(1), 0.25};
  };
  o.wal_failover = std::make_shared<varnel::WALFailoverOptions>();
  o.wal_failover->secondary.dirname = "{store_path}/wal2";
  o.wal_dir = "/var/wal";
  o.experimental.level_multiplier = 7;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(2, 5); };
  seeds.push_back(Completed(o).String());
  seeds.push_back(
      "# a store of the other layout\n[Version]\n  rocksdb_version=7.8.3\n"
      "[CFOptions \"default\"]\n  comparator=leveldb.BytewiseComparator\n"
      "  merge_operator=nullptr\n  table_format=rocksdbv2\n[Level 3]\n  block_size=8192\n");
  seeds.push_back(
      "[Options]\n  key_schema=DefaultKeySchema(leveldb.BytewiseComparator,16)\n"
      "  multilevel_compaction_heuristic=wamp(0.50, true)\n  concurrent_compactions=3\n"
      "  free_space_timeframe=1h30m0.5s\n");
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsString(data, size);

  // Every line is visited once: the visited ranges, in order, are the whole text.
  size_t next = 0;
  auto line = [&](size_t start, size_t end) -> Error {
    FUZZ_CHECK_MSG(start == next && start < end && end <= text.size(),
                   "line [" + std::to_string(start) + ", " + std::to_string(end) + ") after " +
                       std::to_string(next));
    next = end;
    return {};
  };
  varnel::OptionsVisitors v;
  v.section = [&](size_t s, size_t e, std::string_view) { return line(s, e); };
  v.key = [&](size_t s, size_t e, std::string_view, std::string_view key, std::string_view) {
    FUZZ_CHECK(key.find('=') == std::string_view::npos);
    return line(s, e);
  };
  v.comment = [&](size_t s, size_t e, std::string_view) { return line(s, e); };
  const Error scan = varnel::ParseOptions(text, v);
  if (!scan) FUZZ_CHECK_MSG(next == text.size(), "scan stopped at " + std::to_string(next));

  // The store's check of a previous file: an error or none, never a crash.
  const Options defaults = Completed(Options());
  (void)defaults.CheckCompatibility("db", text);

  std::string once, twice;
  if (!Rewrite(text, &once)) return 0;
  FUZZ_CHECK_MSG(Rewrite(once, &twice), "the written text does not parse:\n" + once);
  FUZZ_CHECK_MSG(once == twice, "written:\n" + once + "\nrewritten:\n" + twice);
  return 0;
}
