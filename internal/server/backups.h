// The backups of the running server: the backup manager, made when the configuration names a
// backup directory, and its face towards the admin service.
//
// Building it removes what a backup interrupted by a crash left behind (the checkpoint under
// the data directory and the partial file); its errors stop the start-up.
//
// Thread-safety: as the manager's. The store must outlive it.
#pragma once

#include <memory>
#include <string>

#include "internal/api/services/services.h"
#include "internal/backup/admin.h"
#include "internal/backup/manager.h"
#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"

namespace korvane::storage {
class DB;
}

namespace korvane::server {

class Backups {
 public:
  // nullptr without backups.dir. Errors: the manager's ("backups.dir: ...", the key's, the
  // object store's, a leftover checkpoint that cannot be removed).
  static platform::Result<std::unique_ptr<Backups>> New(
      storage::DB* db, const config::Config& cfg, const std::string& instance_id,
      std::shared_ptr<platform::logging::Logger> log, backup::ManagerOptions opts);

  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // The admin service's backups operation set; valid as long as this.
  services::Backups* admin() { return &admin_; }
  backup::Manager* manager() { return manager_.get(); }

 private:
  explicit Backups(std::unique_ptr<backup::Manager> m)
      : manager_(std::move(m)), admin_(manager_.get()) {}
  std::unique_ptr<backup::Manager> manager_;
  backup::AdminBackups admin_;
};

}  // namespace korvane::server
