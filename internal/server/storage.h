// The one place that turns the configuration into storage settings, and the first admin token
// of a new installation. Used by the server's assembly and by the offline token recovery.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/auth/token_store.h"
#include "internal/config/config.h"
#include "internal/storage/db.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"

namespace korvane::server {

using platform::Error;
using platform::Result;

// The name of the bootstrap token's file in the data directory.
inline constexpr const char* kInitialAdminTokenFile = "initial-admin-token";

// The block cache's size in bytes: cache_size_mb, or less under a memory budget. The cache, the
// import budget (half the cache) and the memtables (up to half the cache) come to about twice
// the cache, so with a budget (memlimit::Budget(), 0 for none) the cache is at most half of it,
// and never below 8 MiB; a reduction is warned of on log (when given).
int64_t CacheBytes(const config::Config& cfg, int64_t budget, platform::logging::Logger* log);

// The storage settings of cfg: the store in data_dir/db with the cache of CacheBytes under the
// process's memory budget, the configured pacing and slow-disk threshold, spare log files on,
// and a fatal engine condition ending the process with status 1.
storage::Options StorageOptions(const config::Config& cfg,
                                std::shared_ptr<platform::logging::Logger> log);

// Opens the store in data_dir/db. log may be null: the engine's lines go nowhere.
// on_flushes_failing, when set, hears when flushes begin to fail and when one succeeds again
// (storage::Options).
Result<std::unique_ptr<storage::DB>> OpenStorage(
    std::shared_ptr<platform::logging::Logger> log, const config::Config& cfg,
    std::function<void(bool failing)> on_flushes_failing = {});

// Creates the "initial-admin" token and writes its text and a line feed to
// data_dir/initial-admin-token (0600, replaced atomically). Called only while the token store
// is empty. When the file cannot be written the token is revoked again, so that the next start
// (finding the store still empty) retries instead of leaving an admin token nobody has.
[[nodiscard]] Error BootstrapAdmin(const std::string& data_dir, auth::Store& tokens,
                                   platform::logging::Logger& log);

}  // namespace korvane::server
