// The backup manager: makes backups of the running server on request, one at a time; keeps the
// newest few in the backup directory and, with object storage, uploads each and keeps the
// newest few there too; keeps the purge list beside them; answers the list and status queries.
//
// A backup: a checkpoint of the store under the data directory's "backup-tmp", then a worker
// process verifies it, writes the archive as "<name>.partial" and reads it back, then a rename
// publishes it (the directory synced, so a power loss cannot undo a reported backup), the
// upload, the purge list and pruning follow. Leftovers of a crash (the checkpoint and partial
// files) are removed by the next New.
//
// Thread-safety: safe for concurrent use. One lock serialises backups and purge-list updates;
// the status fields have their own, never held while a backup runs, so Status answers at once.
// Lock order: the backup lock before the status lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/remote.h"
#include "internal/backup/worker.h"
#include "internal/config/config.h"
#include "korvane/v1/admin.pb.h"
#include "platform/age/age.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"
#include "varnel/vfs/vfs.h"

namespace korvane::storage {
class DB;
}

namespace korvane::backup {

namespace pb = ::korvane::v1;

// What a test replaces; every field has the system's default.
struct ManagerOptions {
  // The clock, Unix milliseconds.
  std::function<int64_t()> now_ms;
  // Waits between upload attempts; returns the context's error when it ends first.
  std::function<Error(const platform::sync::Context&, std::chrono::milliseconds)> wait;
  // The worker program; empty: this executable.
  WorkerCommand worker;
  // The processors the server may use at once; 0: the affinity mask's count.
  int processors = 0;
  // The program's version text for the manifest.
  std::string server_version = "0.1.0";
  // How long Purged waits for a running backup before it leaves the list to the next one.
  std::chrono::milliseconds purge_wait{30000};
  // The file system of the purge list; null: the operating system's.
  std::shared_ptr<varnel::vfs::FS> fs;
  // Client knobs of the remote (tests).
  int64_t s3_part_size = 0;
  int s3_list_page_size = 0;
};

// A backup made but not uploaded comes back with its error.
struct Created {
  std::optional<pb::Backup> backup;
  Error err;
};

class Manager {
 public:
  // Errors: "backups.dir: ...", the key's, the remote's, a leftover checkpoint that cannot be
  // removed.
  static Result<std::unique_ptr<Manager>> New(storage::DB* db, std::string data_dir,
                                              std::string instance_id,
                                              std::shared_ptr<platform::logging::Logger> log,
                                              const config::BackupConfig& cfg,
                                              ManagerOptions opts = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes one backup; a caller waits for one under way. The context's end kills the worker.
  Created Create(const platform::sync::Context& ctx);
  // Local and uploaded backups, newest first; a backup in both places shows the local size.
  Result<std::vector<pb::Backup>> List(const platform::sync::Context& ctx);
  pb::BackupStatus Status();
  // Adds an erased player (16 UUID bytes) to the purge list and uploads it. Waits for a backup
  // under way for at most purge_wait (and the context); past it a client error says the
  // player is erased and the next backup rewrites the list from the store's purge marks. A
  // list that cannot be written or uploaded is a client error too, saying the player is erased.
  [[nodiscard]] Error Purged(const platform::sync::Context& ctx, std::string_view player);
  // Puts a player about to be erased on the local purge list and returns once that is
  // durable; it does not wait for a backup under way. A client error when the list cannot be
  // written, saying the player was not erased.
  [[nodiscard]] Error Purging(std::string_view player);

 private:
  Manager() = default;
  struct Local {
    std::string name;
    int64_t created = 0;  // seconds
    int64_t size = 0;
  };
  Created CreateLocked(const platform::sync::Context& ctx, int64_t start);
  Error UploadWithRetry(const platform::sync::Context& ctx, const std::string& name,
                        const std::string& path);
  Error UploadPurgeList(const platform::sync::Context& ctx);
  Error RewritePurgeList(const std::vector<std::string>& players);
  void Prune(const platform::sync::Context& ctx, const std::string& made);
  Result<std::vector<Local>> ListLocal();
  std::string TmpDir() const { return data_dir_ + "/backup-tmp"; }
  std::string PurgeListPath() const;
  // The backup lock, taken with a bound and the context; false when either ran out.
  bool LockFor(const platform::sync::Context& ctx, std::chrono::milliseconds bound);
  void Lock();
  void Unlock();

  config::BackupConfig cfg_;
  storage::DB* db_ = nullptr;
  std::string data_dir_;
  std::string instance_id_;
  std::shared_ptr<platform::logging::Logger> log_;
  std::optional<platform::age::X25519Identity> identity_;
  std::unique_ptr<Remote> remote_;
  ManagerOptions opts_;

  std::mutex mu_;  // guards busy_
  std::condition_variable cv_;
  bool busy_ = false;  // the backup lock

  // Serialises rewrites of the purge list, which Purging makes without the backup lock.
  // Lock order: the backup lock before it.
  std::mutex list_mu_;

  std::mutex status_mu_;
  int64_t running_since_ = 0;
  int64_t last_failure_at_ = 0;
  std::string last_failure_;
  int64_t last_upload_failure_at_ = 0;
  std::string last_upload_failure_;
};

}  // namespace korvane::backup
