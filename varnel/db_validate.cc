// The check of ingested tables after the fact: with validate_on_ingest, every table an
// ingestion adds is read once more in the background and every block's checksum verified, so
// that damage in an ingested file is found while the ingestion is recent.
#include <unordered_set>

#include "varnel/db_impl.h"
#include "varnel/internal/base/error.h"

namespace varnel {

bool DBImpl::ShouldValidateSSTablesLocked() const {
  return !mu.table_validation.validating && !IsClosed() && opts.experimental.validate_on_ingest &&
         !mu.table_validation.pending.empty();
}

void DBImpl::MaybeValidateSSTablesLocked(const std::vector<manifest::NewTableEntry>& tables) {
  mu.mutex.AssertHeld();
  if (!opts.experimental.validate_on_ingest) return;
  // Remainders of a cut table share its backing: one read covers them all.
  std::unordered_set<uint64_t> seen;
  for (const manifest::NewTableEntry& e : tables) {
    if (!seen.insert(uint64_t(e.meta->table_backing->disk_file_num)).second) continue;
    mu.table_validation.pending.push_back(e);
  }
  if (ShouldValidateSSTablesLocked()) background_tasks.Start([this] { ValidateSSTables(); });
}

void DBImpl::ValidateSSTables() {
  std::unique_lock l(mu.mutex);
  if (!ShouldValidateSSTablesLocked()) return;
  std::vector<manifest::NewTableEntry> pending = std::move(mu.table_validation.pending);
  mu.table_validation.pending.clear();
  mu.table_validation.validating = true;
  const JobID job_id = NewJobIDLocked();
  ReadState* rs = LoadReadState();
  l.unlock();

  const manifest::Version* v = rs->current();
  std::vector<manifest::NewTableEntry> retry;
  for (const manifest::NewTableEntry& e : pending) {
    // A compaction may have moved the table deeper since; one that removed it leaves nothing
    // to check.
    bool live = false;
    for (int level = e.level; level < manifest::kNumLevels && !live; level++) {
      live = v->Contains(level, e.meta.get());
    }
    if (!live) continue;
    Error err = file_cache->WithReader(
        nullptr, sstable::block::ReadEnv{}, *e.meta,
        [](sstable::Reader* r, const sstable::ReadEnv&) { return r->ValidateBlockChecksums(); });
    if (err && !base::IsCorruptionError(err)) {
      // Possibly transient: reported, and tried again in the next pass.
      if (opts.event_listener && opts.event_listener->background_error) {
        opts.event_listener->background_error(err);
      }
      retry.push_back(e);
      continue;
    }
    if (err) {
      // The logger decides whether the process goes on; when it does, the table counts as
      // checked, so that it is not read again in every pass.
      opts.logger->LogFatal("varnel: encountered corruption during ingestion: " + err.Message());
    }
    if (opts.event_listener && opts.event_listener->table_validated) {
      TableValidatedInfo info;
      info.job_id = job_id;
      info.meta = e.meta;
      opts.event_listener->table_validated(info);
    }
  }

  rs->Unref();
  l.lock();
  auto& tv = mu.table_validation;
  tv.pending.insert(tv.pending.end(), retry.begin(), retry.end());
  tv.validating = false;
  tv.cond.Broadcast();
  if (ShouldValidateSSTablesLocked()) background_tasks.Start([this] { ValidateSSTables(); });
}

}  // namespace varnel
