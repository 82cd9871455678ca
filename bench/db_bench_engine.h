// The operation set db_bench drives on each engine, and the settings all engines share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbbench {

struct Settings {
  int64_t num = 1000000;
  int64_t reads = -1;
  int threads = 1;
  int key_size = 16;
  int value_size = 100;
  int batch = 1;
  bool sync = false;
  uint64_t write_buffer_size = 64 << 20;
  // The shape of the tree, for the engines that take it (LevelDB's is fixed).
  int max_write_buffer_number = 2;  // memtables, the mutable one included, before a stall
  int l0_compaction_trigger = 4;
  int l0_stop_writes_trigger = 12;
  uint64_t max_bytes_for_level_base = 64 << 20;
  uint64_t target_file_size_base = 2 << 20;
  int max_background_compactions = 1;
  uint64_t cache_size = 1 << 30;
  int bloom_bits = 10;
  int block_size = 4096;
  int64_t index_block_size = 0;  // varnel only; 0: its default
  std::string compression = "snappy";
  uint64_t seed = 1;
  int settle_seconds = 120;
  bool progress = true;
  // Whether the peers write replayed log data into tables before their open returns.
  bool replay_flush = false;
  // Whether the peers check each block's checksum when they read it, as varnel always does.
  bool verify_checksums = true;
  // Print the engine's L0 and compaction state on stderr each second of a write workload.
  bool l0_trace = false;
};

using KVs = std::vector<std::pair<std::string, std::string_view>>;
using ScanFn = std::function<void(std::string_view key, std::string_view value)>;

// Errors are returned as text, empty on success. Write, Get, SeekAndNext and Scan are called
// from several threads at once; the rest from one.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* Name() const = 0;
  // The settings this engine runs with where they differ from the shared ones.
  virtual std::string Describe() const = 0;
  virtual bool IsOpen() const = 0;
  // Closes the store if open and opens it again; fresh removes its files first.
  virtual std::string Reopen(bool fresh) = 0;
  virtual std::string Write(const KVs& kvs, bool sync) = 0;
  virtual std::string Get(const std::string& key, std::string* value, bool* found) = 0;
  // Seeks to the first key at or after key and steps nexts times, adding the keys it saw and
  // their bytes.
  virtual std::string SeekAndNext(const std::string& key, int nexts, int64_t* found,
                                  int64_t* bytes) = 0;
  virtual std::string Scan(bool reverse, const ScanFn& fn) = 0;
  // Waits until no flush or compaction is pending, at most max_seconds; false when that time
  // ran out first.
  virtual bool WaitIdle(int max_seconds) = 0;
  // Writes the memtables into tables and compacts every key into the last level that holds
  // keys; the background work that follows is left to WaitIdle.
  virtual std::string CompactAll() = 0;
  // Tables in L0 now.
  virtual int64_t L0Tables() = 0;
  // L0 sub-levels now (the most L0 tables a read may consult), -1 where the engine has none.
  virtual int64_t L0Sublevels() { return -1; }
  // Bytes the engine wrote to its logs and tables since it opened, by its own count (a peer's
  // log bytes are its batches' records as this program handed them over).
  virtual uint64_t WrittenBytes() = 0;
  // One line of the engine's state for the per-second trace, empty when it has none.
  virtual std::string TraceLine() { return ""; }
  virtual std::string Close() = 0;
};

// manual_wal_flush: unsynced writes are acknowledged from the log's buffer, as varnel's are.
std::unique_ptr<Engine> NewRocksDBEngine(const Settings& s, const std::string& dir,
                                         bool manual_wal_flush);
std::unique_ptr<Engine> NewLevelDBEngine(const Settings& s, const std::string& dir);
// Null while the store cannot be opened in this build.
std::unique_ptr<Engine> NewVarnelEngine(const Settings& s, const std::string& dir,
                                        const char* name = "varnel");

// Index blocks this large never split: every table keeps a one-level index.
inline constexpr int64_t kOneLevelIndexBlockSize = int64_t{1} << 30;

inline std::unique_ptr<Engine> NewEngine(const std::string& name, const Settings& s,
                                         const std::string& dir) {
  if (name == "rocksdb") return NewRocksDBEngine(s, dir, false);
  if (name == "rocksdb-mf") return NewRocksDBEngine(s, dir, true);
  if (name == "leveldb") return NewLevelDBEngine(s, dir);
  if (name == "varnel") return NewVarnelEngine(s, dir);
  if (name == "varnel-1l") {
    Settings one = s;
    one.index_block_size = kOneLevelIndexBlockSize;
    return NewVarnelEngine(one, dir, "varnel-1l");
  }
  return nullptr;
}

}  // namespace dbbench
