// Memtable insert of random 16-byte keys with 16-byte values, at 100k and 1M entries: the arena
// skiplist beside LevelDB's whole Put path (its log written to a file that discards everything,
// its write buffer large enough that nothing is flushed) and std::map. Best of 3 rounds each,
// interleaved, in ns per insert.
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "varnel/internal/arenaskl/skiplist.h"
#include "varnel/internal/manual/manual.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kKeySize = 16;
const std::string kValue = "value-16-bytes!!";

std::vector<std::string> RandomKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n, std::string(kKeySize, '\0'));
  for (auto& k : keys) {
    for (size_t i = 0; i < kKeySize; i += 8) {
      uint64_t r = rng();
      for (size_t j = 0; j < 8; j++) k[i + j] = static_cast<char>(r >> (8 * j));
    }
  }
  return keys;
}

class DiscardFile : public leveldb::WritableFile {
 public:
  leveldb::Status Append(const leveldb::Slice&) override { return leveldb::Status::OK(); }
  leveldb::Status Close() override { return leveldb::Status::OK(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override { return leveldb::Status::OK(); }
};

// Log files go nowhere; everything else is the default environment's.
class DiscardLogEnv : public leveldb::EnvWrapper {
 public:
  DiscardLogEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0) {
      *r = new DiscardFile();
      return leveldb::Status::OK();
    }
    return target()->NewWritableFile(f, r);
  }
};

double Skiplist(const std::vector<std::string>& keys) {
  using namespace varnel;
  // The memtable's own arena memory; its pages fault in during the inserts, as a fresh
  // memtable's do.
  manual::Buf buf =
      manual::New(manual::Purpose::kMemTable,
                  keys.size() * arenaskl::MaxNodeSize(kKeySize, kValue.size()) + 8192);
  arenaskl::Arena arena(buf.Slice());
  arenaskl::Skiplist list(&arena, base::BytewiseCompare);
  auto start = Clock::now();
  for (size_t i = 0; i < keys.size(); i++) {
    if (list.Add(base::MakeInternalKey(keys[i], i + 1, base::InternalKeyKind::kSet), kValue)) {
      fprintf(stderr, "insert failed\n");
      exit(1);
    }
  }
  const double ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / keys.size();
  manual::Free(manual::Purpose::kMemTable, buf);
  return ns;
}

double LevelDB(const std::vector<std::string>& keys, const std::string& dir) {
  static DiscardLogEnv env;
  std::filesystem::remove_all(dir);
  leveldb::Options o;
  o.create_if_missing = true;
  o.env = &env;
  o.write_buffer_size = 512 << 20;
  leveldb::DB* db;
  if (!leveldb::DB::Open(o, dir, &db).ok()) {
    fprintf(stderr, "leveldb open failed\n");
    exit(1);
  }
  leveldb::WriteOptions wo;
  auto start = Clock::now();
  for (const auto& k : keys) {
    if (!db->Put(wo, k, kValue).ok()) exit(1);
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / keys.size();
  delete db;
  std::filesystem::remove_all(dir);
  return ns;
}

double Map(const std::vector<std::string>& keys) {
  std::map<std::string, std::string> m;
  auto start = Clock::now();
  for (const auto& k : keys) m.emplace(k, kValue);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / keys.size();
}

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("memtable-bench-" + std::to_string(getpid())))
          .string();
  for (size_t n : {size_t{100000}, size_t{1000000}}) {
    const auto keys = RandomKeys(n, n);
    double skl = 1e300, ldb = 1e300, map = 1e300;
    for (int round = 0; round < 3; round++) {
      skl = std::min(skl, Skiplist(keys));
      ldb = std::min(ldb, LevelDB(keys, dir));
      map = std::min(map, Map(keys));
    }
    printf(
        "%7zu keys: arena skiplist %7.1f ns   LevelDB Put %7.1f ns   std::map %7.1f ns   "
        "skiplist/LevelDB %.2f\n",
        n, skl, ldb, map, skl / ldb);
  }
  return 0;
}
