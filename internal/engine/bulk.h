// Bulk imports of new collections: the sessions, their runs of work records, and the readers
// that merge runs at commit.
//
// A work record holds every key and value one imported record will occupy in the store, so the
// commit only merges and copies bytes, for player and global collections alike. Layout
// (numbers big-endian):
//   u8  n                          index entries the record adds (0..255)
//   n × { u8 index number, u64 value, u16 key length, key }   (the key is the record key suffix)
//   pairs to the end: { u16 key length (never 0), u32 value length, key, value }, sorted by key
//
// Run format, the same in memory and in files: records back to back, each
//   u16 key length, u32 data length, key, data
// where the data of a file run is one MinLZ block of the work record, and of a memory run the
// work record itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace varnel::vfs {
class FS;
class File;
}  // namespace varnel::vfs

namespace korvane::engine {

inline constexpr int kImportParts = 4;
inline constexpr int64_t kDefaultImportMemory = int64_t{64} << 20;
inline constexpr int64_t kImportIdleMs = 600 * 1000;
inline constexpr size_t kImportFanIn = 32;
inline constexpr size_t kImportMaxIndexes = 256;
inline constexpr size_t kImportParallelFrom = 64;
inline constexpr size_t kRunBuffer = size_t{256} << 10;
inline constexpr size_t kRunHeader = 6;
inline constexpr size_t kImportedCap = size_t{1} << 31;
inline constexpr char kImportCategory[] = "korvane-import";
// An import held in memory up to this size is committed as one table per kind of key rather
// than tables per key range: a small import's commit is mostly table closes and the ingestion.
inline constexpr size_t kSmallImport = size_t{16} << 20;
// An import whose history marks fall in at most this many hours has them streamed into a table
// per hour and key range at commit, rather than held and sorted in memory.
inline constexpr size_t kStreamHours = 8;

// "engine: a damaged import work file": a run or work record that does not parse.
const Error& ErrDamagedWorkFile();

// One sorted run of a batch call: in memory (mem) or in a file (path, size bytes long).
struct ImportRun {
  std::string mem;
  std::string path;
  int64_t size = 0;
  bool IsFile() const { return !path.empty(); }
};
using RunList = std::vector<ImportRun>;

struct RunRecord {
  std::string key;
  std::string data;
};

// One live bulk import. id, col, actor and dir never change; the rest is under mu, and the
// registry lock is taken before mu when both are held.
struct ImportSession {
  std::string id;
  CollectionPtr col;
  Actor actor;
  std::string dir;

  platform::sync::Mutex mu;
  platform::sync::CondVar calls_done;  // signalled when appending drops to 0
  int appending = 0;
  std::array<RunList, kImportParts> runs;
  int64_t mem = 0;
  int64_t next_run = 0;
  int64_t accepted = 0;
  int64_t last_ms = 0;
  bool finishing = false;
  bool ended = false;
  std::vector<index::IndexPtr> ixs;
  std::unordered_map<const index::Index*, int> ix_num;
  // The hours of the records' history marks, up to kStreamHours of them; past that many_hours.
  std::vector<uint64_t> hours;
  bool many_hours = false;
};
using SessionPtr = std::shared_ptr<ImportSession>;

// The import registry of one engine.
struct Imports {
  platform::sync::Mutex mu;
  int64_t mem_used = 0;
  int64_t mem_limit = 0;  // 0: kDefaultImportMemory
  std::unordered_map<std::string, SessionPtr> by_id;
  std::map<std::pair<uint32_t, uint32_t>, SessionPtr> by_coll;
  bool starting = false;
};

// The key partition (0..3) of a record key: the top two bits of its suffix's first byte.
int PartOf(std::string_view record_key);

// The run of records in key order; packed compresses each data with MinLZ. Errors: "engine: an
// import key of %d bytes"; the codec's.
Result<std::string> EncodeRun(std::span<const RunRecord> records, bool packed);
// A memory run (records as EncodeRun writes them unpacked) with each data compressed, as a file
// run holds it. Errors: ErrDamagedWorkFile(); the codec's.
Result<std::string> PackRun(std::string_view mem);
// Writes the run header of a record at out[at], kRunHeader bytes that must already be there.
void PutRunHeader(std::string& out, size_t at, size_t key_len, size_t data_len);

// A fixed set of threads for the parallel steps of imports: the batch calls start no threads
// of their own, and the allocator's per-thread caches stay warm from one call to the next.
class ImportWorkers {
 public:
  explicit ImportWorkers(size_t threads);
  ~ImportWorkers();
  ImportWorkers(const ImportWorkers&) = delete;
  ImportWorkers& operator=(const ImportWorkers&) = delete;

  // Runs fn(0) .. fn(n-1) on the caller's thread and on idle workers; returns when all ended.
  // The caller runs tasks of its own job too, so jobs never wait on one another.
  void Run(size_t n, const std::function<void(size_t)>& fn);
  size_t size() const { return want_; }

 private:
  struct Job {
    const std::function<void(size_t)>* fn = nullptr;
    size_t n = 0;
    size_t next = 0;  // under mu_
    std::atomic<size_t> done{0};
  };
  // Claims the next task of job (or of the front job when job is null); false when none is left.
  bool Claim(Job*& job, size_t* i);
  void Finish(Job& job);
  void Loop();

  platform::sync::Mutex mu_;
  platform::sync::CondVar wake_, finished_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  const size_t want_;
  std::vector<std::thread> threads_;  // under mu_
};

struct WorkEntry {
  uint8_t index = 0;
  uint64_t value = 0;
  std::string_view key;
};
struct WorkPair {
  std::string_view key;
  std::string_view value;
};

// Appends a record's work record to out. pairs must be sorted by key.
void EncodeWorkRecord(std::string& out, std::span<const WorkEntry> entries,
                      std::span<const WorkPair> pairs);
// Splits a work record of a session with `indexes` indexes; the views point into rec. Errors:
// ErrDamagedWorkFile().
[[nodiscard]] Error DecodeWorkRecord(std::string_view rec, size_t indexes,
                                     std::vector<WorkEntry>& entries, std::vector<WorkPair>& pairs);

// Reads one run record by record. A memory reader's views point into the run, which must
// outlive it; a file reader's views stay valid until the second Advance after the one that
// made them (it alternates between two buffers), so a merge can hand on a record while the
// reader moves past it.
class RunReader {
 public:
  RunReader(std::string_view mem, int seq);
  // A file run of size bytes; a file that ends elsewhere is damaged.
  RunReader(std::unique_ptr<varnel::vfs::File> file, int64_t size, int seq);
  ~RunReader();
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // Moves to the next record: false at the end of the run.
  Result<bool> Advance();
  std::string_view key() const { return key_; }
  std::string_view data() const { return data_; }
  int seq() const { return seq_; }
  // Closes the file, if any; safe to call twice.
  void Close();

 private:
  Error ReadFull(char* dst, size_t n, bool* eof_at_start);

  std::string_view mem_;
  std::unique_ptr<varnel::vfs::File> file_;
  int64_t size_ = 0;
  int64_t read_ = 0;  // bytes of the file consumed
  std::string buf_;
  size_t buf_pos_ = 0;
  int seq_ = 0;
  std::string_view key_, data_;
  std::array<std::string, 2> key_buf_, data_buf_;
  std::string packed_;
  int flip_ = 0;
};

// Every key of a list of runs once, ascending, with the data of the newest run holding it.
class MergedRuns {
 public:
  // Opens a reader per run (seq = position) through fs; runs must outlive the cursor. On an
  // error the readers opened so far are closed.
  static Result<std::unique_ptr<MergedRuns>> Open(varnel::vfs::FS& fs, const RunList& runs);
  static Result<std::unique_ptr<MergedRuns>> Open(varnel::vfs::FS& fs, RunList&& runs) = delete;
  // Over memory runs, or parts of them cut at record bounds; they must outlive the cursor.
  static Result<std::unique_ptr<MergedRuns>> Open(std::span<const std::string_view> mems);
  ~MergedRuns();
  MergedRuns(const MergedRuns&) = delete;
  MergedRuns& operator=(const MergedRuns&) = delete;

  // The next key and its data, valid until the call after the next; false after the last.
  Result<bool> Next(std::string_view* key, std::string_view* data);
  void Close();

 private:
  MergedRuns() = default;
  // Heap order: the smaller key first; on equal keys the newer run.
  static bool Before(const RunReader& a, const RunReader& b);

  std::vector<std::unique_ptr<RunReader>> all_;
  std::vector<RunReader*> heap_;
};

// Writes the merge of runs as one packed run file at path; returns its size.
Result<int64_t> MergeRunsInto(varnel::vfs::FS& fs, const RunList& runs, const std::string& path);
// A list of at most kImportFanIn file runs that yields the same records; merged groups go to
// "p%d-m%d-%08d" files in dir, and their inputs' files are removed.
Result<RunList> FewerRuns(varnel::vfs::FS& fs, const std::string& dir, int part, RunList runs);

}  // namespace korvane::engine
