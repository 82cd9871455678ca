// Bulk imports of new collections: the registry of live imports and the import block that
// ordinary writes meet, the budget their runs share in memory, and the calls that begin, fill,
// commit and abort one (the run and work-record formats are in bulk.h).
//
// Owns its sessions, their work files and its lock; reaches the store, the leases and the
// record cache given at construction, and the engine only to validate and encode records and
// to reserve the change-log entry. Thread-safe. The registry lock is taken before a session's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/engine/bulk.h"
#include "internal/engine/engine.h"
#include "internal/engine/record_cache.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::engine {

class BulkImports {
 public:
  // What imports need besides the engine's record calls. now_ms is the engine's own clock,
  // read at each use; leases, cache and log may be null; write_gate is drained once by Begin.
  struct Deps {
    storage::DB* db = nullptr;
    lease::Manager* leases = nullptr;
    RecordCache* cache = nullptr;
    const std::function<int64_t()>* now_ms = nullptr;
    platform::sync::RWMutex* write_gate = nullptr;
    std::shared_ptr<platform::logging::Logger> log;  // the commit's line
    Engine::Impl* engine = nullptr;
  };
  // mem_limit: the bytes all sessions may hold in memory runs; 0 or less: 64 MiB.
  BulkImports(Deps deps, int64_t mem_limit);
  BulkImports(const BulkImports&) = delete;
  BulkImports& operator=(const BulkImports&) = delete;

  // The calls of Engine's BeginImport, ImportFor, ImportRecords, CommitImport and AbortImport.
  Result<std::string> Begin(const Actor& actor, std::string_view ns, std::string_view collection);
  Result<std::pair<std::string, std::string>> For(std::string_view id, const Actor& actor);
  Result<std::vector<ApplyOutcome>> Add(std::string_view id, const Actor& actor,
                                        std::vector<ApplyWrite> writes);
  Result<uint64_t> Commit(std::string_view id, const Actor& actor);
  [[nodiscard]] Error Abort(std::string_view id, const Actor& actor);

  // Refuses a write to a collection under import, unless it belongs to own.
  Error Blocks(const Collection& col, const ImportSession* own);
  // Whether any import is live; idle ones are ended on the way.
  bool Any();

  // Test-only: the size up to which an import in memory is committed as a small one (0: never).
  size_t small_import = kSmallImport;
  // Test-only: the most hours of history marks streamed into tables of their own.
  size_t stream_hours = kStreamHours;
  // Test-only: false sends every record through the general encoding path.
  bool direct_encoding = true;
  // Test-only: runs in every Add between encoding and handing its runs over.
  std::function<void(int64_t run)> call_hook;
  // Test-only: a session entered (or all removed) as Begin would, without its checks.
  void InstallForTest(const SessionPtr& s);
  void ClearForTest();
  void SetStartingForTest(bool on);
  int64_t MemUsedForTest();
  SessionPtr SessionForTest(const std::string& id);
  bool EmptyForTest();

 private:
  int64_t Now() const { return (*d_.now_ms)(); }
  // REQUIRES: mu_ held. The collection's live session, an idle one ended on the way.
  SessionPtr ImportingLocked(const Collection& col);
  // REQUIRES: mu_ held. Drops the session, its memory and its work directory.
  void EndImportLocked(const SessionPtr& s);
  void End(const SessionPtr& s);
  // The live session id of the actor's token; IMPORT_NOT_FOUND otherwise.
  Result<SessionPtr> Session(std::string_view id, const Actor& actor);
  // No record, history, head key or large field of the collection is stored.
  Result<bool> CollectionIsNew(const Collection& col);
  // The memory run, kept while the budget allows, else packed into the file name of s.dir.
  Result<ImportRun> KeepRun(ImportSession& s, std::string mem, const std::string& name);
  // Removes the runs' files and gives their memory back.
  void ReleaseRuns(std::span<const ImportRun> runs);

  Deps d_;
  platform::sync::Mutex mu_;
  int64_t mem_used_ = 0;
  const int64_t mem_limit_;
  std::unordered_map<std::string, SessionPtr> by_id_;
  std::map<std::pair<uint32_t, uint32_t>, SessionPtr> by_coll_;
  bool starting_ = false;
  ImportWorkers workers_;
};

}  // namespace korvane::engine
