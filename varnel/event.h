// The engine's event callbacks about the life of its files. The store's options carry one
// EventListener; a callback left unset does nothing. Callbacks run on whichever task raises
// the event (the cleanup task for deletions), possibly several at once, so they must be safe
// for concurrent calls and return quickly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/errors/errors.h"
#include "varnel/internal/base/file_num.h"

namespace varnel {

// The number of one background job (flush, compaction, ingestion, deletion); all events of
// one job carry the same number.
using JobID = int64_t;

// The shape shared by the file creation and deletion records. Err is empty on success.
struct FileEventInfo {
  JobID job_id = 0;
  // The file's path; "<nil>" for an object that could not be looked up.
  std::string path;
  base::DiskFileNum file_num{0};
  platform::Error err;
};
struct ManifestCreateInfo : FileEventInfo {};
struct ManifestDeleteInfo : FileEventInfo {};
struct TableDeleteInfo : FileEventInfo {};
struct BlobFileDeleteInfo : FileEventInfo {};
struct WALDeleteInfo : FileEventInfo {};

struct EventListener {
  std::function<void(const platform::Error&)> background_error;
  std::function<void(const BlobFileDeleteInfo&)> blob_file_deleted;
  std::function<void(const ManifestCreateInfo&)> manifest_created;
  std::function<void(const ManifestDeleteInfo&)> manifest_deleted;
  std::function<void(const TableDeleteInfo&)> table_deleted;
  std::function<void(const WALDeleteInfo&)> wal_deleted;
};

}  // namespace varnel
