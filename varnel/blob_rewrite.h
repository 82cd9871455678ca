// The blob-file rewrite: the values of one blob file that tables still reference are copied
// into a new physical file, installed under the same blob-file ID, so that no table is
// rewritten and the old file becomes obsolete.
//
// A rewrite runs in its compaction task. Execute holds the DB mutex except while it reads and
// writes; the rewriter itself is used by that task alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/compaction.h"
#include "varnel/compaction_picker.h"
#include "varnel/file_cache.h"
#include "varnel/sstable/blob/rewriter.h"
#include "varnel/sstable/blob_ref_liveness.h"

namespace varnel {

// Copies the live values of one blob file, block by block in ascending order, as the liveness
// data of the referencing tables gives them.
class BlobFileRewriter {
 public:
  BlobFileRewriter(FileCacheHandle* fc, sstable::block::ReadEnv env, base::DiskFileNum new_num,
                   std::unique_ptr<objstorage::Writable> w, sstable::blob::FileWriterOptions opts,
                   std::vector<const manifest::TableMetadata*> tables,
                   manifest::BlobFileMetadata input);
  BlobFileRewriter(const BlobFileRewriter&) = delete;
  BlobFileRewriter& operator=(const BlobFileRewriter&) = delete;

  // The new file's statistics once it is closed. Errors: "table %s doesn't contain a reference
  // to blob file %s" and "heap empty" (assertions), and those of reading and writing.
  Result<sstable::blob::FileWriterStats> Rewrite(base::Context* ctx);

 private:
  Error GenerateHeap(base::Context* ctx);

  FileCacheHandle* fc_;
  sstable::block::ReadEnv env_;
  std::vector<const manifest::TableMetadata*> tables_;
  manifest::BlobFileMetadata input_;
  sstable::blob::FileRewriter rw_;
  // The liveness rows the heap's records view.
  std::deque<std::string> rows_;
  std::vector<sstable::BlobRefLivenessEncoding> heap_;
};

class BlobFileRewriteCompaction final : public Compaction {
 public:
  // Takes a reference on the plan's version, released when Execute returns.
  BlobFileRewriteCompaction(const PickedBlobFileCompaction& pc, base::CompactionGrantHandle* grant,
                            std::chrono::system_clock::time_point began_at);
  BlobFileRewriteCompaction(const BlobFileRewriteCompaction&) = delete;
  BlobFileRewriteCompaction& operator=(const BlobFileRewriteCompaction&) = delete;
  // REQUIRES: the DB mutex is not held when Execute never ran.
  ~BlobFileRewriteCompaction() override;

  void AddInProgressLocked(DBImpl* d) override;
  std::chrono::system_clock::time_point BeganAt() const override { return began_at_; }
  const base::UserKeyBounds& Bounds() const override { return bounds_; }
  void Cancel() override { cancel_.store(true); }
  bool Cancelled() const override { return cancel_.load(); }
  // Returns the rewrite's failure; its new file, if any, is queued as obsolete then.
  Error Execute(JobID job_id, DBImpl* d) override;
  base::CompactionGrantHandle* GrantHandle() override { return grant_; }
  InProgressCompaction Info() const override;
  bool IsDownload() const override { return false; }
  bool IsFlush() const override { return false; }
  std::vector<std::pair<std::string, std::string>> PprofLabels(
      const UserKeyCategories*) const override {
    return {{"varnel", "blob-rewrite"}};
  }
  void RecordError(problemspans::ByLevel*, const Error&) override {}
  void Tables(const std::function<bool(int, manifest::TableMetadata*)>&) const override {}
  bool VersionEditApplied() const override { return false; }

  const manifest::BlobFileMetadata& input() const { return input_; }

 private:
  struct Run {
    manifest::VersionEdit ve;
    objstorage::ObjectMetadata new_obj;  // disk_file_num 0: none was created
    Error err;
  };
  // Releases the DB mutex while it reads and writes; holds it again on return.
  Run RunLocked(JobID job_id, DBImpl* d);
  void ReleaseVersionLocked();

  std::atomic<bool> cancel_{false};
  std::chrono::system_clock::time_point began_at_;
  base::CompactionGrantHandle* grant_;
  manifest::Version* version_;
  manifest::BlobFileMetadata input_;
  std::vector<const manifest::TableMetadata*> referencing_tables_;
  objstorage::CreateOptions obj_create_opts_;
  base::InternalIteratorStats iter_stats_;
  std::atomic<uint64_t> bytes_written_{0};
  base::UserKeyBounds bounds_;
};

}  // namespace varnel
