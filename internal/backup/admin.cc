/*
 * Flattens the manager's outcome, which can carry both a backup and an error, so the error wins.
 */
#include "internal/backup/admin.h"

namespace korvane::backup {

Result<pb::Backup> AdminBackups::Create(const platform::sync::Context& ctx) {
  Created c = m_->Create(ctx);
  if (c.err) return platform::Unexpected(c.err);
  return std::move(*c.backup);
}

}  // namespace korvane::backup
