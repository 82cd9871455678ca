// The data phase of a flush or of a compaction that rewrites tables: the inputs go through the
// compaction iterator into the runner, which writes output tables into new objects of the
// store; the objects are synced once at the end. Runs without the DB mutex, in the job's task.
//
// What the job needs of its store comes in CompactionWriteEnv, so that the phase runs over any
// object provider (the tests use one over the in-memory file system).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/errors.h"
#include "varnel/event.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/compact/iterator.h"
#include "varnel/internal/compact/runner.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/options.h"
#include "varnel/sstable/options.h"

namespace varnel {

using JobID = int64_t;

struct CompactionWriteEnv {
  JobID job_id = 0;
  bool is_flush = false;
  const base::Comparer* comparer = nullptr;
  // The store's merger; the default one when empty.
  decltype(compact::IterConfig::merge) merge;
  objstorage::Provider* provider = nullptr;
  // The next file number of the store (an atomic increment of the version set's).
  std::function<base::DiskFileNum()> next_file_num;
  // Writer settings of the output level; the comparer and block settings must be set.
  sstable::WriterOptions writer_opts;
  objstorage::CreateOptions create_opts;
  // Set by any task to abandon the job; read before each output table.
  const std::atomic<bool>* cancel = nullptr;
  // Compactions count their written bytes here and in the store's in-progress bytes (a flush
  // leaves both null).
  std::atomic<uint64_t>* bytes_written = nullptr;
  std::atomic<int64_t>* in_progress_bytes = nullptr;
  // Optional.
  std::function<Result<SpanPolicyResult>(std::string_view key)> span_policy;
  // Events; each may be empty.
  std::function<void(JobID, const std::string& reason, const std::string& path, base::DiskFileNum)>
      table_created;
  std::function<void(const PossibleAPIMisuseInfo&)> possible_api_misuse;
};

struct CompactionWriteInputs {
  std::unique_ptr<base::InternalIterator> points;
  keyspan::FragmentIteratorPtr range_dels;  // may be null
  keyspan::FragmentIteratorPtr range_keys;  // may be null
  compact::Snapshots snapshots;
  compact::TombstoneElision del_elision;
  compact::TombstoneElision range_key_elision;
  compact::RunnerConfig runner;
};

// Counts what is written through w into written and in_progress (either may be null).
std::unique_ptr<objstorage::Writable> NewCountingWritable(std::unique_ptr<objstorage::Writable> w,
                                                          std::atomic<uint64_t>* written,
                                                          std::atomic<int64_t>* in_progress);

// Writes the outputs. On failure the result carries the error and every table already written,
// so that the caller gives their objects up; a cancelled job carries ErrCancelledCompaction().
compact::Result CompactAndWrite(const CompactionWriteEnv& env, CompactionWriteInputs in,
                                compact::ValueSeparation* value_separation);

}  // namespace varnel
