#include "internal/server/storage.h"

#include <filesystem>

#include "internal/fsutil/fsutil.h"

namespace korvane::server {

namespace errors = platform::errors;
namespace logging = platform::logging;

storage::Options StorageOptions(const config::Config& cfg, std::shared_ptr<logging::Logger> log) {
  constexpr int64_t kMiB = 1048576;
  storage::Options o;
  o.cache_bytes = cfg.cache_size_mb * kMiB;
  o.logger = std::move(log);
  o.read_only = false;
  o.wal_spares = true;
  o.slow_disk = std::chrono::milliseconds(cfg.debug.slow_write_ms);
  o.pace_max = cfg.table_write_mb_per_sec * kMiB;
  o.pace_min = cfg.table_write_min_mb_per_sec * kMiB;
  return o;
}

Result<std::unique_ptr<storage::DB>> OpenStorage(std::shared_ptr<logging::Logger> log,
                                                 const config::Config& cfg) {
  std::string dir = (std::filesystem::path(cfg.data_dir) / "db").string();
  return storage::DB::Open(dir, StorageOptions(cfg, std::move(log)));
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
