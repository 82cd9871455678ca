// A crash-and-fault file system for tests: an in-memory vfs::FS that knows what a power loss
// would keep, and fails or stalls chosen calls.
//
// Durability model:
//   - Per file, the bytes made durable by Sync or SyncData are kept apart from each write made
//     since. SyncTo (a range write-back) makes nothing durable and reports no full sync;
//     Close makes nothing durable.
//   - Per directory, the entries made durable by a sync of the directory (OpenDir, then Sync,
//     SyncData or SyncTo) are kept apart from those created, linked, renamed or removed since.
//     Syncing a file does not make its name durable, and MkdirAll's new directories are entries
//     of their parents like any other.
//   - Crash(seed) returns a new MemFS as the disk would be after a power loss: every file keeps
//     its durable bytes, and each write since its last sync is kept, cut short or dropped (the
//     seed decides; bytes past the end that a kept write does not cover read as zeros);
//     directory entries not made durable are undone: a file created but not synced into its
//     directory disappears, an unsynced rename rolls back, an unsynced remove comes back.
//     CrashOptions can instead keep each unsynced directory operation or not, in any mix, as
//     a file system that reorders its metadata writes may.
//   - The file system a crash was taken from is left as it was; its open files keep writing
//     to it, never to the copy.
//
// Faults: Inject(Rule) makes the Nth matching call of a kind (and, if the rule is persistent,
// every later one) fail with EIO or ENOSPC, write only part of its bytes, or stall until the
// rule is cleared. Injected errors are OS errors like those of the POSIX file system
// (platform::errors::Errno gives EIO or ENOSPC). A failed call has no effect, except a short
// write, which writes its first half. A failed Close still closes the file.
//
// Paths: '/'-separated; "a/b", "/a/b" and "a//b" name one file. The root always exists.
// Rule patterns match the path as the caller wrote it, cleaned ("db/000001.log"), with
// fnmatch(3) and no flags ('*' matches '/' too).
//
// Files report a made-up handle (never a real descriptor) so that wrappers keyed on having one
// (the syncing file) take their ordinary path.
//
// Thread-safety: a MemFS and its files are safe for concurrent use; one mutex guards them all,
// and it is released while a call stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/vfs/vfs.h"

namespace varnel::vfs::vfstest {

// The kinds of calls that rules and counters name.
enum class Op : uint8_t {
  kCreate,       // Create; also the open step of ReuseForWrite
  kOpen,         // Open, OpenReadWrite and OpenDir
  kRead,         // Read, ReadAt
  kWrite,        // Write, WriteAt
  kSync,         // File::Sync of a file
  kSyncData,     // File::SyncData of a file
  kSyncTo,       // File::SyncTo of a file (a range sync)
  kPreallocate,  // File::Preallocate
  kDirSync,      // Sync, SyncData or SyncTo of a directory opened with OpenDir
  kClose,        // File::Close (files and directories)
  kRename,       // Rename; also the rename step of ReuseForWrite
  kRemove,       // Remove, RemoveAll
  kLink,         // Link
  kLock,         // Lock
  kMkdir,        // MkdirAll, Mkdir
};
std::string_view OpName(Op op);

enum class Effect : uint8_t {
  kEIO,         // fail with EIO
  kENOSPC,      // fail with ENOSPC
  kShortWrite,  // writes only: write the first half of the bytes, then fail with ENOSPC
  kStall,       // block until the rule is cleared (or stall_for passes), then run normally
};

struct Rule {
  Op op;
  Effect effect = Effect::kEIO;
  // fnmatch(3) pattern; for Rename and Link, matching either name is enough.
  std::string path = "*";
  // The first matching call that the rule hits (1 = the next one).
  int nth = 1;
  // false: only the nth call; true: the nth and every matching call after it.
  bool persistent = false;
  // kStall only: when not zero, a stalled call goes on by itself after this long.
  std::chrono::nanoseconds stall_for{0};
};

using RuleID = int;

struct CrashOptions {
  uint64_t seed = 0;
  // What becomes of writes made since a file's last sync.
  enum class Writes : uint8_t {
    kRandom,   // each one kept, cut short or dropped
    kDropAll,  // none kept
    kKeepAll,  // all kept, as if synced
  } writes = Writes::kRandom;
  // false: every unsynced directory operation is undone. true: each is kept or undone on its
  // own (a rename is kept or undone whole), in the order they were made.
  bool reorder_entries = false;
};

class MemFS final : public FS, public std::enable_shared_from_this<MemFS> {
 public:
  static std::shared_ptr<MemFS> New();
  ~MemFS() override;
  MemFS(const MemFS&) = delete;
  MemFS& operator=(const MemFS&) = delete;

  // The disk as after a power loss now (see the header comment). Open files are not carried
  // over, nor are locks, rules or counters.
  std::shared_ptr<MemFS> Crash(uint64_t seed) const { return Crash(CrashOptions{.seed = seed}); }
  std::shared_ptr<MemFS> Crash(const CrashOptions& opts) const;
  // Makes everything durable, as if every file and directory were synced: for fixtures that a
  // test sets up before the steps it crashes.
  void SyncAll();

  // Fault rules.
  RuleID Inject(Rule rule);
  // Removes the rule and lets every call it stalls go on.
  void Clear(RuleID id);
  void ClearAll();
  // How many calls the rule has hit so far (failed, shortened or stalled).
  int Hits(RuleID id) const;
  // Blocks until a call is stalled by the rule (returns at once if one is).
  void WaitStalled(RuleID id) const;

  // Runs hook before every later call of the kinds above takes effect (before rules apply),
  // on the calling thread and without the file system's mutex held, so that it may take a
  // Crash: a test thus crashes at every step of an operation in one run. nullptr removes it.
  using CallHook = std::function<void(Op op, const std::string& path)>;
  void BeforeEachCall(CallHook hook);

  // The volume's figures that GetDiskUsage reports from now on; nullopt: none (unsupported).
  // Only reported: writes are not limited by them (inject ENOSPC for that).
  void SetDiskUsage(std::optional<DiskUsage> usage);

  // Calls of a kind made so far on paths that match the pattern (hit by a rule or not).
  int64_t Calls(Op op, std::string_view pattern = "*") const;

  // Contents of a file as reads see them now, and as a crash now would keep them at least.
  Result<std::string> Contents(const std::string& name) const;
  Result<std::string> DurableContents(const std::string& name) const;

  // FS.
  Result<std::unique_ptr<File>> Create(const std::string& name,
                                       const DiskWriteCategory& category) override;
  // What SetDiskUsage last set, for every path; ErrUnsupported() until then (the test file
  // system has no volume).
  Result<DiskUsage> GetDiskUsage(const std::string& path) override;
  Error Link(const std::string& oldname, const std::string& newname) override;
  Result<std::vector<std::string>> List(const std::string& dir) override;  // sorted
  Result<std::unique_ptr<Closer>> Lock(const std::string& name) override;
  Error MkdirAll(const std::string& dir, uint32_t perm) override;
  Error Mkdir(const std::string& dir, uint32_t perm) override;
  Result<std::unique_ptr<File>> Open(const std::string& name, OpenOptions opts = {}) override;
  Result<std::unique_ptr<File>> OpenDir(const std::string& name) override;
  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& name,
                                              const DiskWriteCategory& category,
                                              OpenOptions opts = {}) override;
  std::string PathBase(std::string_view path) const override;
  std::string PathDir(std::string_view path) const override;
  std::string PathJoin(std::initializer_list<std::string_view> elems) const override;
  Error Remove(const std::string& name) override;
  Error RemoveAll(const std::string& name) override;
  Error Rename(const std::string& oldname, const std::string& newname) override;
  Result<std::unique_ptr<File>> ReuseForWrite(const std::string& oldname,
                                              const std::string& newname,
                                              const DiskWriteCategory& category) override;
  Result<FileInfo> Stat(const std::string& name) override;
  std::shared_ptr<FS> Unwrap() const override { return nullptr; }

  struct State;  // shared with the open files

 private:
  explicit MemFS(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace varnel::vfs::vfstest
