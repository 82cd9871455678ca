/*
 * Turns the merged input of a flush or compaction into output tables. CompactAndWrite wraps the
 * input iterators in a compact::Iter, hands that to a compact::Runner and loops once per output
 * table: check for cancellation, find the span policy for the first key, create an object, let the
 * runner fill it. Each way out goes through runner.Finish(), so tables already written reach the
 * caller even on failure. Compaction output passes through CountingWritable, which adds written
 * bytes to shared counters.
 */
#include "varnel/compaction_write.h"

#include "platform/text/text.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/writer.h"

namespace varnel {

namespace {

// Counts a compaction's written bytes for its progress and the store's in-progress figure.
class CountingWritable final : public objstorage::Writable {
 public:
  CountingWritable(std::unique_ptr<objstorage::Writable> w, std::atomic<uint64_t>* written,
                   std::atomic<int64_t>* in_progress)
      : w_(std::move(w)), written_(written), in_progress_(in_progress) {}
  Error Write(std::string_view p) override {
    // A failed write returns before the counters move, so they hold bytes of successful writes
    // only.
    if (Error err = w_->Write(p); err) return err;
    // Figures for progress and metrics only: no ordering with other memory is needed.
    if (written_ != nullptr) written_->fetch_add(p.size(), std::memory_order_relaxed);
    if (in_progress_ != nullptr)
      in_progress_->fetch_add(int64_t(p.size()), std::memory_order_relaxed);
    return {};
  }
  // Neither Finish nor Abort takes bytes back off the counters; whoever owns in_progress_ has to
  // lower it when the job ends.
  Error Finish() override { return w_->Finish(); }
  void Abort() override { w_->Abort(); }

 private:
  std::unique_ptr<objstorage::Writable> w_;
  // Borrowed counters, which must outlive this writable; either may be null.
  std::atomic<uint64_t>* written_;
  std::atomic<int64_t>* in_progress_;
};

}  // namespace

std::unique_ptr<objstorage::Writable> NewCountingWritable(std::unique_ptr<objstorage::Writable> w,
                                                          std::atomic<uint64_t>* written,
                                                          std::atomic<int64_t>* in_progress) {
  return std::make_unique<CountingWritable>(std::move(w), written, in_progress);
}

compact::Result CompactAndWrite(const CompactionWriteEnv& env, CompactionWriteInputs in,
                                compact::ValueSeparation* value_separation) {
  compact::IterConfig cfg;
  cfg.comparer = env.comparer;
  cfg.merge = env.merge;
  cfg.snapshots = std::move(in.snapshots);
  cfg.tombstone_elision = std::move(in.del_elision);
  cfg.range_key_elision = std::move(in.range_key_elision);
  // A flush never counts as bottommost, and a compaction does only if both point tombstones and
  // range keys can be dropped over its whole range.
  cfg.is_bottommost_data_layer = !env.is_flush && cfg.tombstone_elision.ElidesEverything() &&
                                 cfg.range_key_elision.ElidesEverything();
  // Holds env by reference and is copied into the callbacks below. That is sound because the
  // iterator owning them dies before this call returns. The key is copied into the event because
  // it arrives as a view.
  auto misuse = [&env](APIMisuseKind kind, std::string_view key, std::string extra) {
    if (env.possible_api_misuse) {
      env.possible_api_misuse(PossibleAPIMisuseInfo{kind, std::string(key), std::move(extra)});
    }
  };
  cfg.ineffectual_single_delete_callback = [misuse](std::string_view k) {
    misuse(APIMisuseKind::kIneffectualSingleDelete, k, "");
  };
  cfg.nondeterministic_single_delete_callback = [misuse](std::string_view k) {
    misuse(APIMisuseKind::kNondeterministicSingleDelete, k, "");
  };
  cfg.missized_delete_callback = [misuse](std::string_view k, uint64_t elided, uint64_t expected) {
    misuse(APIMisuseKind::kMissizedDelete, k,
           platform::errors::Format("elidedSize=%llu,expectedSize=%llu", (unsigned long long)elided,
                                    (unsigned long long)expected));
  };
  compact::Iter iter(std::move(in.points), std::move(in.range_dels), std::move(in.range_keys),
                     std::move(cfg));
  // Read before in.runner is moved into the runner on the next line; each table writer needs the
  // handle too.
  base::CompactionGrantHandle* const grant = in.runner.grant_handle;
  // The runner keeps a pointer to iter, so iter is declared first and destroyed last.
  compact::Runner runner(std::move(in.runner), &iter);
  compact::NeverSeparateValues never;
  const base::Compare& cmp = env.comparer->Compare;

  // Kept across tables and asked for again only once a table's first key reaches its end. With an
  // end key of "m", a table starting at "d" reuses it and one starting at "n" asks anew. An empty
  // end key means the policy has no end.
  std::optional<SpanPolicyResult> policy;
  while (!runner.Error() && runner.MoreDataToWrite()) {
    // Read between tables, so a cancel that arrives while a table is being written takes effect
    // after that table.
    if (env.cancel != nullptr && env.cancel->load()) {
      return runner.Finish().WithError(ErrCancelledCompaction());
    }
    // Copied: the key views the runner's state, which WriteTable moves on.
    const std::string first(*runner.FirstKey());
    if (!policy || (!policy->end_key.empty() && cmp(first, policy->end_key) >= 0)) {
      if (env.span_policy) {
        auto p = env.span_policy(first);
        if (!p) return runner.Finish().WithError(p.error());
        policy = std::move(*p);
      } else {
        // The default policy has an empty end key, so it lasts for the whole job and sets no table
        // limit.
        policy.emplace();
      }
    }
    // A fresh copy for each table, so one span's adjustments do not carry over to the next span.
    sstable::WriterOptions wo = env.writer_opts;
    if (policy->policy.disable_value_separation_by_suffix) wo.disable_value_blocks = true;
    // Tables set to no compression, or with no profile given, stay as they are; the policy may
    // make compression cheaper but does not turn it on.
    if (policy->policy.prefer_fast_compression && wo.compression != nullptr &&
        wo.compression != sstable::block::CompressionProfileByName("NoCompression")) {
      wo.compression = sstable::block::CompressionProfileByName("Fastest");
    }
    compact::ValueSeparation* vs =
        policy->policy.value_storage_policy == 1 ? &never : value_separation;

    const base::DiskFileNum num = env.next_file_num();
    auto obj = env.provider->Create(nullptr, base::FileType::kTable, num, env.create_opts);
    if (!obj) return runner.Finish().WithError(obj.error());
    std::unique_ptr<objstorage::Writable> writable = std::move(obj->writable);
    // Flush output is left uncounted, even if env carries counters.
    if (!env.is_flush) {
      writable = std::make_unique<CountingWritable>(std::move(writable), env.bytes_written,
                                                    env.in_progress_bytes);
    }
    // Sent once the object exists but before any data is in it, so a listener may hear of a table
    // whose job later fails.
    if (env.table_created) {
      env.table_created(env.job_id, env.is_flush ? "flushing" : "compacting",
                        env.provider->Path(obj->meta), num);
    }
    wo.SetInternal(wo.internal.cache_opts, false);
    wo.internal.cache_opts.file_num = num;
    auto w = sstable::NewRawWriterWithCPUMeasurer(std::move(writable), wo, grant);
    // The policy's end is passed as the table's limit, so that one table does not mix keys of two
    // policies. The view points into policy, which stays unchanged until the next round.
    runner.WriteTable(
        obj->meta, w.get(),
        policy->end_key.empty() ? std::nullopt : std::optional<std::string_view>(policy->end_key),
        vs);
  }
  compact::Result r = runner.Finish();
  // Sync runs only after success, so an earlier error is not overwritten. If Sync itself fails,
  // the result holds that error along with the tables.
  if (!r.err) r.err = env.provider->Sync();
  return r;
}

}  // namespace varnel
