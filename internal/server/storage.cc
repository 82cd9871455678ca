#include "internal/server/storage.h"

#include <algorithm>
#include <filesystem>

#include "internal/fsutil/fsutil.h"
#include "internal/memlimit/memlimit.h"

namespace korvane::server {

namespace errors = platform::errors;
namespace logging = platform::logging;

constexpr int64_t kMiB = 1048576;

int64_t CacheBytes(const config::Config& cfg, int64_t budget, logging::Logger* log) {
  int64_t cache = cfg.cache_size_mb * kMiB;
  if (budget <= 0 || cache <= budget / 2) return cache;
  int64_t fit = std::max<int64_t>(budget / 2, 8 * kMiB);
  if (log != nullptr) {
    log->Warn(
        "the block cache is reduced to fit the memory limit",
        {logging::Int("cache_size_mb", cfg.cache_size_mb), logging::Int("applied_mb", fit / kMiB),
         logging::Int("memory_limit_mb", budget / kMiB)});
  }
  return fit;
}

storage::Options StorageOptions(const config::Config& cfg, std::shared_ptr<logging::Logger> log) {
  storage::Options o;
  o.cache_bytes = CacheBytes(cfg, memlimit::Budget(), log.get());
  o.logger = std::move(log);
  o.read_only = false;
  o.wal_spares = true;
  // A failed log write or sync leaves nothing safe to do but stop; the next start replays the
  // log (see README).
  o.on_fatal = storage::OnFatal::kExit;
  o.warm_up_after_open = true;
  // Released once the index lists are loaded after readiness; the bound keeps a start that
  // never gets there from leaving the store uncompacted.
  o.hold_compactions = std::chrono::seconds(10);
  o.slow_disk = std::chrono::milliseconds(cfg.debug.slow_write_ms);
  o.pace_max = cfg.table_write_mb_per_sec * kMiB;
  o.pace_min = cfg.table_write_min_mb_per_sec * kMiB;
  return o;
}

Result<std::unique_ptr<storage::DB>> OpenStorage(
    std::shared_ptr<logging::Logger> log, const config::Config& cfg,
    std::function<void(bool failing)> on_flushes_failing) {
  std::string dir = (std::filesystem::path(cfg.data_dir) / "db").string();
  storage::Options o = StorageOptions(cfg, std::move(log));
  o.on_flushes_failing = std::move(on_flushes_failing);
  return storage::DB::Open(dir, std::move(o));
}

Error BootstrapAdmin(const std::string& data_dir, auth::Store& tokens, logging::Logger& log) {
  auto created = tokens.Create("initial-admin", v1::ROLE_ADMIN);
  if (!created) return errors::Wrap(created.error(), "create initial admin token");
  std::string path = (std::filesystem::path(data_dir) / kInitialAdminTokenFile).string();
  if (Error e = fsutil::WriteFileAtomic(path, created->text + "\n", 0600); e) {
    // A token that no file names would keep the store non-empty forever: nobody could log in,
    // and no later start would write the file again.
    auto revoked = tokens.Revoke(created->token.id());
    Error err = errors::Wrap(e, "write initial admin token");
    if (!revoked) err = errors::WithSecondary(err, revoked.error());
    return err;
  }
  log.Warn("created the initial admin token; store it somewhere safe, then delete the file",
           {logging::Str("file", path), logging::Str("token_id", created->token.id())});
  return Error();
}

}  // namespace korvane::server
