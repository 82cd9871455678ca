// The compaction runner: writes what the compaction iterator yields into one output table after
// another. An output splitter decides where each table ends; pending range-deletion and
// range-key spans are cut at that point; point keys go through a value-separation policy; each
// finished table is checked against the compaction's bounds and its split key.
//
// Calling order: construction; while Error() is empty and MoreDataToWrite(): FirstKey, open an
// output, WriteTable; then Finish once. One task owns a runner, its iterator and its writers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/compact/iterator.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/blob/writer.h"
#include "varnel/sstable/options.h"

namespace varnel::compact {

struct RunnerConfig {
  // Every output must lie inside.
  base::UserKeyBounds bounds;
  // A flush into L0: keys at which outputs are split, ascending. Empty otherwise.
  std::vector<std::string> l0_limits;
  // The tables of the level below the output that overlap the bounds.
  manifest::LevelSlice grandparents;
  // The most grandparent bytes one output table may overlap.
  uint64_t max_overlap_bytes = 0;
  uint64_t target_file_size = 0;
  // Told of progress and CPU use; never null.
  base::CompactionGrantHandle* grant_handle = nullptr;
};

// A writer's metadata whose keys live in memory of their own, so that it outlives the writer
// and may be copied.
struct OwnedWriterMetadata {
  sstable::WriterMetadata meta;
  OwnedWriterMetadata() = default;
  explicit OwnedWriterMetadata(const sstable::WriterMetadata& m);

 private:
  std::shared_ptr<const std::string> keys_;
};

struct OutputTable {
  int64_t creation_time = 0;  // unix seconds
  objstorage::ObjectMetadata obj_meta;
  OwnedWriterMetadata writer_meta;
  manifest::BlobReferences blob_references;
  int64_t blob_reference_depth = 0;
};

struct OutputBlob {
  sstable::blob::FileWriterStats stats;
  objstorage::ObjectMetadata obj_meta;
  std::shared_ptr<manifest::PhysicalBlobFile> metadata;
};

struct ValueSeparationMetadata {
  manifest::BlobReferences blob_references;
  uint64_t blob_reference_size = 0;
  int64_t blob_reference_depth = 0;
  sstable::blob::FileWriterStats blob_file_stats;
  // A zero file number: no blob file was written.
  objstorage::ObjectMetadata blob_file_object;
  std::shared_ptr<manifest::PhysicalBlobFile> blob_file_metadata;
};

// How point keys reach an output table: with their values, or with references to blob files.
class ValueSeparation {
 public:
  virtual ~ValueSeparation() = default;
  [[nodiscard]] virtual platform::Error Add(sstable::RawWriter* w, const base::InternalKV& kv,
                                            bool force_obsolete) = 0;
  // The blob file being written for this table.
  virtual uint64_t EstimatedFileSize() const = 0;
  // The values this table references in blob files.
  virtual uint64_t EstimatedReferenceSize() const = 0;
  // Ends the current table's share.
  [[nodiscard]] virtual platform::Result<ValueSeparationMetadata> FinishOutput() = 0;
};

// Values stay in the tables.
class NeverSeparateValues final : public ValueSeparation {
 public:
  platform::Error Add(sstable::RawWriter* w, const base::InternalKV& kv,
                      bool force_obsolete) override;
  uint64_t EstimatedFileSize() const override { return 0; }
  uint64_t EstimatedReferenceSize() const override { return 0; }
  platform::Result<ValueSeparationMetadata> FinishOutput() override {
    return ValueSeparationMetadata{};
  }

 private:
  std::string buf_;
};

struct RunnerStats {
  uint64_t pinned_keys = 0;    // point keys written only because of open snapshots
  uint64_t pinned_bytes = 0;   // their keys (with trailers) and values
  uint64_t written_bytes = 0;  // tables and blob files
  uint64_t blob_reference_bytes = 0;
  uint64_t blob_file_bytes = 0;
  uint64_t count_missized_dels = 0;
};

struct Result {
  platform::Error err;
  std::vector<OutputTable> tables;  // in writing order
  std::vector<OutputBlob> blobs;
  RunnerStats stats;

  // The existing error stays primary; err is attached to it.
  Result& WithError(const platform::Error& e);
};

class Runner {
 public:
  // Positions iter at its first key. iter must outlive the runner.
  Runner(RunnerConfig cfg, Iter* iter);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool MoreDataToWrite() const;
  // The smallest user key the next table will hold; valid until the next call of the runner.
  std::optional<std::string_view> FirstKey() const;
  // Writes one table into w and closes w. limit, when given, is a hard upper bound for it.
  // Panics when an error was already recorded.
  void WriteTable(const objstorage::ObjectMetadata& obj_meta, sstable::RawWriter* w,
                  std::optional<std::string_view> limit, ValueSeparation* vs);
  // The key the table starting at start must end before, or none.
  std::optional<std::string_view> TableSplitLimit(std::string_view start) const;
  const platform::Error& Error() const { return err_; }
  // Closes the iterator. Once.
  Result Finish();

 private:
  // The split key of the finished table, or an error.
  platform::Result<std::optional<std::string>> WriteKeysToTable(
      sstable::RawWriter* w, std::optional<std::string_view> limit, ValueSeparation* vs);
  platform::Error ValidateWriterMeta(const sstable::WriterMetadata& m,
                                     const std::optional<std::string>& split_key) const;
  void ReportProgress(sstable::RawWriter* w, ValueSeparation* vs);
  void SetError(const platform::Error& e);

  base::Compare cmp_;
  RunnerConfig cfg_;
  Iter* iter_;
  std::vector<OutputTable> tables_;
  std::vector<OutputBlob> blobs_;
  platform::Error err_;
  base::InternalKV* kv_ = nullptr;
  keyspan::Span pending_range_del_;
  keyspan::Span pending_range_key_;
  std::string range_del_start_buf_, range_key_start_buf_;
  RunnerStats stats_;
};

}  // namespace varnel::compact
