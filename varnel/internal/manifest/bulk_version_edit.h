// A run of version edits folded into one net change, and its application to a version.
//
// A bulk edit holds references only; folding changes no reference count. Used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/manifest/version_edit.h"

namespace varnel::manifest {

class BulkVersionEdit {
 public:
  // At one level a table number is in at most one of the two.
  std::array<std::map<base::TableNum, TablePtr>, kNumLevels> added_tables;
  std::array<std::map<base::TableNum, TablePtr>, kNumLevels> deleted_tables;
  struct {
    std::map<base::BlobFileID, std::shared_ptr<PhysicalBlobFile>> added;
    // The value is absent for decoded edits.
    std::map<base::BlobFileID, std::shared_ptr<PhysicalBlobFile>> deleted;
  } blob_files;
  std::map<base::DiskFileNum, std::shared_ptr<TableBacking>> added_file_backing;
  std::vector<base::DiskFileNum> removed_file_backing;
  // Every table added by the run; set it before the first fold to resolve deletions that come
  // without metadata (replay).
  std::optional<std::unordered_map<base::TableNum, TablePtr>> all_added_tables;
  int64_t marked_for_compaction_count_diff = 0;

  // Folds one edit; edits in the order they were written. On failure the bulk edit is partly
  // folded and must be discarded.
  [[nodiscard]] Error Accumulate(const VersionEdit& ve);
  // The next version; curr is not changed and shares every unchanged node with the result.
  [[nodiscard]] Result<std::unique_ptr<Version>> Apply(const Version& curr,
                                                       int64_t read_compaction_rate) const;
};

}  // namespace varnel::manifest
