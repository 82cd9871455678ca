// Rewriting a blob file: the live values of an input file are copied into a new file whose
// virtual blocks keep every handle into the input valid.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/blob/reader.h"
#include "varnel/sstable/blob/writer.h"

namespace varnel::sstable::blob {

// One rewrite, on one thread: CopyBlock for each input block with live values, in ascending
// block order, then Close.
class FileRewriter {
 public:
  // provider must outlive the rewriter.
  FileRewriter(base::BlobFileID input_id, base::DiskFileNum input_num, ReaderProvider* provider,
               base::DiskFileNum output_num, std::unique_ptr<objstorage::Writable> output,
               block::ReadEnv env, FileWriterOptions opts);
  FileRewriter(const FileRewriter&) = delete;
  FileRewriter& operator=(const FileRewriter&) = delete;

  // Copies the values of input block b listed in live (any order, repeats ignored); total is
  // their total length. The output block gets empty placeholders for the ids between them, so
  // each keeps its value id. An empty live value is an assertion failure.
  [[nodiscard]] platform::Error CopyBlock(base::Context* ctx, BlockID b, uint64_t total,
                                          std::vector<BlockValueID> live);
  // Closes the output, then the fetcher; a failure of both gives the writer's with the
  // fetcher's attached.
  platform::Result<FileWriterStats> Close();

 private:
  class InputMapping final : public FileMapping {
   public:
    InputMapping(base::BlobFileID id, base::DiskFileNum num) : id_(id), num_(num) {}
    std::optional<base::DiskFileNum> Lookup(base::BlobFileID id) const override {
      if (id != id_) return std::nullopt;
      return num_;
    }

   private:
    base::BlobFileID id_;
    base::DiskFileNum num_;
  };

  base::BlobFileID file_id_;
  InputMapping mapping_;
  FileWriter w_;
  ValueFetcher f_;
  bool has_copied_ = false;
  BlockID last_block_ = 0;
};

}  // namespace varnel::sstable::blob
