/*
 * Copies the live values of one blob file into a new one, block by block, so that handles into the
 * input still resolve. CopyBlock fetches values through f_, appends them to the open block of w_
 * and records in the index where the input block now begins. Close finishes both sides.
 */
#include "varnel/sstable/blob/rewriter.h"

#include <algorithm>

#include "varnel/sstable/block/physical_block.h"

namespace varnel::sstable::blob {

namespace errors = platform::errors;

FileRewriter::FileRewriter(base::BlobFileID input_id, base::DiskFileNum input_num,
                           ReaderProvider* provider, base::DiskFileNum output_num,
                           std::unique_ptr<objstorage::Writable> output, block::ReadEnv env,
                           FileWriterOptions opts)
    : file_id_(input_id), mapping_(input_id, input_num), w_(output_num, std::move(output), opts) {
  f_.Init(&mapping_, provider, std::move(env));
}

platform::Error FileRewriter::CopyBlock(base::Context* ctx, BlockID b, uint64_t total,
                                        std::vector<BlockValueID> live) {
  if (has_copied_ && b <= last_block_) {
    return errors::AssertionFailedf("block %u copied after block %u", b, last_block_);
  }
  has_copied_ = true;
  last_block_ = b;
  std::sort(live.begin(), live.end());
  if (w_.values_.Count() > 0) {
    // Unlike AddValue, the check counts the block's trailer.
    const int64_t s = int64_t{w_.OpenBlockSize()} + static_cast<int64_t>(block::kTrailerLen);
    if (w_.flush_gov_.ShouldFlush(s, s + static_cast<int64_t>(total))) w_.Flush();
  }
  // Comes after the possible flush, and nothing below flushes, so input block b lands in one
  // output block. With 3 values already open, value id 2 of b becomes value 5 there.
  w_.index_.AddVirtualBlockMapping(b, w_.stats_.block_count,
                                   static_cast<uint32_t>(w_.values_.Count()));
  int64_t prev = -1;
  for (BlockValueID x : live) {
    if (static_cast<int64_t>(x) == prev) continue;
    // For live {5, 2, 5} the output gets placeholders 0 and 1, value 2, placeholders 3 and 4,
    // value 5.
    for (int64_t id = prev + 1; id < static_cast<int64_t>(x); id++) w_.AddEmpty();
    auto v = f_.Fetch(ctx, file_id_, b, x);
    if (!v) return v.error();
    if (v->empty()) return errors::AssertionFailedf("value is empty");
    w_.Append(*v);
    prev = x;
  }
  return {};
}

platform::Result<FileWriterStats> FileRewriter::Close() {
  auto stats = w_.Close();
  // Runs even when the writer failed, so that borrowed readers are given back.
  platform::Error ferr = f_.Close();
  if (!stats) {
    if (ferr) return platform::Unexpected(errors::WithSecondary(stats.error(), ferr));
    return stats;
  }
  if (ferr) return platform::Unexpected(ferr);
  return stats;
}

}  // namespace varnel::sstable::blob
