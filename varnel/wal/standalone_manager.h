// The manager of a store without a secondary log directory: every log is one file in the
// primary directory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "varnel/record/log_writer_threads.h"
#include "varnel/wal/wal.h"

namespace varnel::wal {

class StandaloneWriter;

// Thread-safety: Create, Close and the writer are called under the engine's serialisation;
// List, Obsolete and Stats may be called from any thread.
class StandaloneManager final : public Manager {
 public:
  StandaloneManager() = default;
  ~StandaloneManager() override;

  Error Init(const Options& o, const Logs& initial) override;
  Logs List() override;
  std::vector<std::optional<WrittenSize>> ListWithWrittenSizes(Logs* logs) override;
  bool KeepFromReuse(NumWAL num) override;
  Result<std::vector<DeletableLog>> Obsolete(NumWAL min_unflushed, bool no_recycle) override;
  Result<std::shared_ptr<Writer>> Create(NumWAL num, int job_id) override;
  bool ElevateWriteStallThresholdForFailover() override { return false; }
  wal::Stats Stats() override;
  Error Close() override;
  LogRecycler* RecyclerForTesting() override { return &recycler_; }

 private:
  friend class StandaloneWriter;

  Options o_;
  LogRecycler recycler_;
  std::unique_ptr<vfs::File> wal_dir_;
  std::vector<DeletableLog> initial_obsolete_;
  std::shared_ptr<StandaloneWriter> w_;  // the current writer
  // The threads every log writer of this manager runs on; shared, as a writer may outlive it.
  std::shared_ptr<record::LogWriterThreads> threads_;
  std::mutex mu_;
  std::vector<base::FileInfo> queue_;  // guarded by mu_: live logs in creation order
  // Guarded by mu_: the logical sizes of the live logs whose writers closed cleanly (a
  // recycled file runs on past its log's end).
  std::map<base::DiskFileNum, int64_t> closed_sizes_;
  NumWAL keep_from_reuse_through_{0};  // guarded by mu_; 0: none
};

}  // namespace varnel::wal
