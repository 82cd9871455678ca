// Ingestion of finished sorted tables: --tables tables of --table_mb MB each, written with
// sorted keys beforehand (not timed), ingested in one call into an empty store and into a store
// whose memtable holds a key inside their range. The same on RocksDB with moved files
// (IngestExternalFile, move_files), in the same run. LevelDB has no ingestion: it is not
// measured. Each figure is the median of --rounds fresh stores, the engines alternated round by
// round, with the load average beside it.
//
//   build/bench/ingest_bench --dir=/tmp/ingest_bench --tables=10 --table_mb=100
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "varnel/db.h"
#include "varnel/internal/base/logger.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/options.h"
#include "varnel/sstable/writer.h"
#include "varnel/vfs/vfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::string dir = "/tmp/ingest_bench";
  int tables = 10;
  int table_mb = 100;
  int value_size = 100;
  int rounds = 3;
};

Flags Parse(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("dir", &f.dir);
  flags.Int("tables", &f.tables);
  flags.Int("table_mb", &f.table_mb);
  flags.Int("value_size", &f.value_size);
  flags.Int("rounds", &f.rounds);
  flags.Parse(argc, argv);
  return f;
}

std::string Key(int table, int64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "key%03d%012lld", table, static_cast<long long>(i));
  return buf;
}

int64_t KeysPerTable(const Flags& f) {
  return int64_t(f.table_mb) * (1 << 20) / (f.value_size + 18);
}

void Die(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

// The input tables of one round, written fresh (ingestion moves or links them away).
std::vector<std::string> WriteVarnelTables(const Flags& f, const std::string& dir) {
  fs::create_directories(dir);
  std::shared_ptr<varnel::vfs::FS> vfs = varnel::vfs::Default();
  const std::string value(f.value_size, 'v');
  std::vector<std::string> paths;
  for (int t = 0; t < f.tables; t++) {
    std::string path = dir + "/in" + std::to_string(t) + ".sst";
    auto file = vfs->Create(path, {});
    if (!file) Die(file.error().Message());
    varnel::sstable::WriterOptions o;
    o.comparer = varnel::base::DefaultComparer();
    o.table_format = varnel::sstable::TableFormat::kVarnelV5;
    o.block_size = 32 << 10;
    varnel::sstable::Writer w(
        varnel::objstorage::objstorageprovider::NewFileWritable(std::move(*file)), o);
    const int64_t n = KeysPerTable(f);
    for (int64_t i = 0; i < n; i++) {
      if (auto e = w.Set(Key(t, i), value); e) Die(e.Message());
    }
    if (auto e = w.Close(); e) Die(e.Message());
    paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> WriteRocksTables(const Flags& f, const std::string& dir) {
  fs::create_directories(dir);
  rocksdb::Options o;
  const std::string value(f.value_size, 'v');
  std::vector<std::string> paths;
  for (int t = 0; t < f.tables; t++) {
    std::string path = dir + "/in" + std::to_string(t) + ".sst";
    rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o);
    if (auto s = w.Open(path); !s.ok()) Die(s.ToString());
    const int64_t n = KeysPerTable(f);
    for (int64_t i = 0; i < n; i++) {
      if (auto s = w.Put(Key(t, i), value); !s.ok()) Die(s.ToString());
    }
    if (auto s = w.Finish(); !s.ok()) Die(s.ToString());
    paths.push_back(path);
  }
  return paths;
}

// Seconds of one Ingest call into a fresh store; overlap: a key inside the tables' range sits
// in the memtable first.
double VarnelRound(const Flags& f, bool overlap) {
  const std::string root = f.dir + "/varnel";
  fs::remove_all(root);
  std::vector<std::string> paths = WriteVarnelTables(f, root + "/in");
  static varnel::base::NoopLoggerAndTracer quiet;
  varnel::Options o;
  o.logger = &quiet;
  o.format_major_version = varnel::FormatMajorVersion::kNewest;
  o.mem_table_stop_writes_threshold = 4;
  auto db = varnel::Open(root + "/db", &o);
  if (!db) Die(db.error().Message());
  if (overlap) {
    if (auto e = (*db)->Set(Key(0, 1) + "x", "mem", nullptr); e) Die(e.Message());
  }
  auto start = Clock::now();
  if (auto e = (*db)->Ingest(paths); e) Die(e.Message());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (auto e = (*db)->Close(); e) Die(e.Message());
  fs::remove_all(root);
  return secs;
}

double RocksRound(const Flags& f, bool overlap) {
  const std::string root = f.dir + "/rocksdb";
  fs::remove_all(root);
  std::vector<std::string> paths = WriteRocksTables(f, root + "/in");
  rocksdb::Options o;
  o.create_if_missing = true;
  rocksdb::DB* db = nullptr;
  if (auto s = rocksdb::DB::Open(o, root + "/db", &db); !s.ok()) Die(s.ToString());
  if (overlap) {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    if (auto s = db->Put(wo, Key(0, 1) + "x", "mem"); !s.ok()) Die(s.ToString());
  }
  rocksdb::IngestExternalFileOptions io;
  io.move_files = true;
  auto start = Clock::now();
  if (auto s = db->IngestExternalFile(paths, io); !s.ok()) Die(s.ToString());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  delete db;
  fs::remove_all(root);
  return secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Load() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const Flags f = Parse(argc, argv);
  std::printf(
      "ingest of %d sorted tables of %d MB (%lld keys each, values of %d bytes), "
      "median of %d alternated rounds\n",
      f.tables, f.table_mb, static_cast<long long>(KeysPerTable(f)), f.value_size, f.rounds);
  std::printf("LevelDB has no ingestion of finished tables: not measured.\n");
  std::printf("%-34s %12s %12s %8s %14s\n", "case", "varnel ms", "rocksdb ms", "ratio", "load avg");
  for (bool overlap : {false, true}) {
    std::vector<double> v, r;
    const double load = Load();
    for (int i = 0; i < f.rounds; i++) {
      v.push_back(VarnelRound(f, overlap));
      r.push_back(RocksRound(f, overlap));
    }
    std::printf("%-34s %12.2f %12.2f %8.2f %6.1f-%-6.1f\n",
                overlap ? "memtable overlaps the tables" : "empty store", Median(v) * 1e3,
                Median(r) * 1e3, Median(v) / Median(r), load, Load());
  }
  return 0;
}
