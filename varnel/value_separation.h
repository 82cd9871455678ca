// How flushes and compactions write values: in their tables, into a new blob file per output
// table (values of at least a minimum size), or keeping the references of values already in
// blob files. The store enables separation through its options only; by default every job
// keeps its values in its tables (compact::NeverSeparateValues).
//
// Each policy serves one job's output runner, on the job's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/compact/runner.h"
#include "varnel/internal/manifest/blob_file_set.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/picked_compaction.h"
#include "varnel/sstable/blob/writer.h"

namespace varnel {

// The summed largest blob-reference depth of each input level (of each L0 sub-level).
int64_t CompactionBlobReferenceDepth(const std::vector<CompactionLevel>& inputs);

struct BlobFilesChoice {
  bool write_new = true;
  int64_t depth = 0;  // of preserved references
};
// A flush writes new blob files; a compaction preserves its inputs' references unless they
// reference none or more than max_depth levels of them.
BlobFilesChoice ShouldWriteBlobFiles(bool is_flush, const std::vector<CompactionLevel>& inputs,
                                     int64_t max_depth);

// The physical blob files that the inputs' tables reference, from the version's blob-file set.
// A reference the version does not know panics "varnel: blob file %s not found".
std::map<base::BlobFileID, std::shared_ptr<manifest::PhysicalBlobFile>> UniqueInputBlobFiles(
    const manifest::BlobFileSet& blob_files, const std::vector<CompactionLevel>& inputs);

class WriteNewBlobFiles final : public compact::ValueSeparation {
 public:
  struct NewObject {
    std::unique_ptr<objstorage::Writable> writable;
    objstorage::ObjectMetadata meta;
  };
  using NewBlobObjectFn = std::function<Result<NewObject>()>;
  // (user key, prefix length, value) → attribute; may be empty.
  using ShortAttributeExtractor =
      std::function<Result<base::ShortAttribute>(std::string_view, size_t, std::string_view)>;

  WriteNewBlobFiles(
      const base::Comparer* comparer, NewBlobObjectFn new_blob_object,
      ShortAttributeExtractor extractor, sstable::blob::FileWriterOptions writer_opts,
      uint64_t minimum_size,
      std::function<void(std::string_view, std::string_view, const Error&)> invalid_value_callback)
      : comparer_(comparer),
        new_blob_object_(std::move(new_blob_object)),
        extractor_(std::move(extractor)),
        writer_opts_(writer_opts),
        minimum_size_(minimum_size),
        invalid_value_callback_(std::move(invalid_value_callback)) {}

  Error Add(sstable::RawWriter* w, const base::InternalKV& kv, bool force_obsolete) override;
  uint64_t EstimatedFileSize() const override { return writer_ ? writer_->EstimatedSize() : 0; }
  uint64_t EstimatedReferenceSize() const override { return EstimatedFileSize(); }
  Result<compact::ValueSeparationMetadata> FinishOutput() override;

 private:
  const base::Comparer* comparer_;
  NewBlobObjectFn new_blob_object_;
  ShortAttributeExtractor extractor_;
  sstable::blob::FileWriterOptions writer_opts_;
  uint64_t minimum_size_;
  std::function<void(std::string_view, std::string_view, const Error&)> invalid_value_callback_;
  std::unique_ptr<sstable::blob::FileWriter> writer_;
  objstorage::ObjectMetadata obj_meta_;
  std::string buf_;
};

class PreserveBlobReferences final : public compact::ValueSeparation {
 public:
  PreserveBlobReferences(
      std::map<base::BlobFileID, std::shared_ptr<manifest::PhysicalBlobFile>> input_blob_files,
      int64_t output_blob_reference_depth)
      : input_blob_files_(std::move(input_blob_files)),
        output_depth_(output_blob_reference_depth) {}

  Error Add(sstable::RawWriter* w, const base::InternalKV& kv, bool force_obsolete) override;
  uint64_t EstimatedFileSize() const override { return 0; }
  uint64_t EstimatedReferenceSize() const override { return total_value_size_; }
  Result<compact::ValueSeparationMetadata> FinishOutput() override;

 private:
  struct Pending {
    base::BlobFileID file_id{0};
    uint64_t value_size = 0;
  };
  std::map<base::BlobFileID, std::shared_ptr<manifest::PhysicalBlobFile>> input_blob_files_;
  int64_t output_depth_;
  std::vector<Pending> refs_;  // index = reference id in the table's handles
  uint64_t total_value_size_ = 0;
  std::string buf_;
};

}  // namespace varnel
