/*
 * Makes the running server's backup manager and wraps it, or yields a null pointer without an
 * error when no backup directory is configured, so callers must tell null apart from failure.
 */
#include "internal/server/backups.h"

namespace korvane::server {

platform::Result<std::unique_ptr<Backups>> Backups::New(
    storage::DB* db, const config::Config& cfg, const std::string& instance_id,
    std::shared_ptr<platform::logging::Logger> log, backup::ManagerOptions opts) {
  if (cfg.backups.dir.empty()) return std::unique_ptr<Backups>();
  auto m = backup::Manager::New(db, cfg.data_dir, instance_id, std::move(log), cfg.backups,
                                std::move(opts));
  if (!m) return platform::Unexpected(m.error());
  return std::unique_ptr<Backups>(new Backups(std::move(*m)));
}

}  // namespace korvane::server
