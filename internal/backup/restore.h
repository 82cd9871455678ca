// Restore: turns a backup file back into a data directory the server can start from, offline.
//
// The store is extracted into "<data dir>/db.restoring", proved readable by the verify pass,
// then made fit to serve again: every lease released with epochs far above any used before,
// the change log marked with a gap so that feed readers start over, the access tokens kept or
// replaced by one new admin token, the players erased since the backup erased again, and the
// meta key "restored/from" written. Only then does a rename (with every directory synced
// before and after) make it "<data dir>/db". A failed restore leaves the data directory as it
// found it: empty.
//
// Thread-safety: runs on the calling thread over a store it opens privately. It must not run
// against the data directory of a running server; the rule that the directory be empty
// enforces that for the usual case.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/backup/purge_list.h"
#include "internal/backup/verify.h"
#include "korvane/v1/admin.pb.h"
#include "platform/age/age.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::storage {
class DB;
}

namespace korvane::backup {

enum class TokenMode { kUnset = 0, kKeep = 1, kReset = 2 };

struct RestoreResult {
  Manifest manifest;
  Stats stats;
  std::vector<::korvane::v1::Token> tokens;  // the tokens found in the backup
  std::string admin_token;                   // the new admin token's text in reset mode
  int64_t players = 0;                       // leases released
  int64_t purged = 0;  // players whose erasure removed at least one record or history entry
};

// What the caller supplies.
struct RestoreSteps {
  // Erases the listed players again; the number whose erasure removed anything. Empty: the
  // record engine's player purge over the staged store.
  std::function<Result<int64_t>(storage::DB*, const PurgeList&, platform::logging::Logger&)>
      purge_again;
  // The clock of "restored/from", Unix milliseconds; empty: the system clock.
  std::function<int64_t()> now_ms;
  // Once done, the restore stops at its next step with the context's error.
  platform::sync::Context ctx = platform::sync::Context::Background();
  // False for a throwaway restore that only proves the backup usable and is removed at once:
  // the extracted files and directories are then not forced to disk.
  bool durable = true;
};

// Errors: "choose what happens to the access tokens in the backup: keep them or reset them",
// "%s is not empty; a restore never overwrites data: ...", the archive's (damage, "this backup
// is encrypted: ...", "cannot decrypt the backup (wrong key?): ..."), "the restored database
// does not read back: ...", "purge list: ...", the store's, and the error of a done steps.ctx.
// A failed restore removes what it made: the staged store and the directories it created. An
// error marked ErrNotDurable() (publish.h) comes after the store was put in place as
// "<data dir>/db": it is there, but the directory's sync failed.
Result<RestoreResult> Restore(const std::string& archive, const std::string& data_dir,
                              const platform::age::X25519Identity* identity, TokenMode mode,
                              const std::string& purge_list,
                              std::shared_ptr<platform::logging::Logger> log,
                              const RestoreSteps& steps);

}  // namespace korvane::backup
