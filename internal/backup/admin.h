// The backup manager as the admin service's backups operation set.
//
// Thread-safety: as the manager's.
#pragma once

#include <string>
#include <vector>

#include "internal/api/services/services.h"
#include "internal/backup/manager.h"

namespace korvane::backup {

class AdminBackups final : public services::Backups {
 public:
  // m must outlive the adapter.
  explicit AdminBackups(Manager* m) : m_(m) {}

  // A backup made locally whose upload failed comes back as its error: the admin service
  // answers with an error either way, and the backup stays listed.
  Result<pb::Backup> Create(const platform::sync::Context& ctx) override;
  Result<std::vector<pb::Backup>> List(const platform::sync::Context& ctx) override {
    return m_->List(ctx);
  }
  // The purge call brings no context of its own: the manager's wait bound limits it.
  [[nodiscard]] Error Purging(const std::string& player) override { return m_->Purging(player); }
  [[nodiscard]] Error Purged(const std::string& player) override {
    return m_->Purged(platform::sync::Context::Background(), player);
  }
  pb::BackupStatus Status() override { return m_->Status(); }

 private:
  Manager* const m_;
};

}  // namespace korvane::backup
