/*
 * Rewrites a blob file into a new physical file that keeps just the values still referenced by
 * tables, then swaps it into the current version. BlobFileRewriter gathers per-block liveness
 * records from each referencing table into a heap, then merges them in block order and copies the
 * live values. BlobFileRewriteCompaction drives this: Execute starts and ends with the DB mutex
 * held, RunLocked drops it for the I/O, and the version update then checks that the input is still
 * current. A failed run hands any file it created to DiscardOutputsLocked.
 */
#include "varnel/blob_rewrite.h"

#include <algorithm>
#include <ctime>

#include "platform/defer/defer.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/colblk/liveness_block.h"

namespace varnel {

namespace {

// Orders the heap's records so that the smallest block ID comes out first.
bool LaterBlock(const sstable::BlobRefLivenessEncoding& a,
                const sstable::BlobRefLivenessEncoding& b) {
  // The standard heap functions keep the greatest element in front, so the comparison is reversed
  // to bring out the smallest. Records with equal block IDs come out in no fixed order.
  return a.block_id > b.block_id;
}

BlobFileInfo InfoOf(const manifest::BlobFileMetadata& m) {
  return BlobFileInfo{m.file_id, m.physical->file_num, m.physical->size, m.physical->value_size};
}

}  // namespace

// The parameter input is moved from before rw_ is built, so rw_ takes its numbers from the member
// input_. This relies on input_ being declared ahead of rw_ in the class, since members are
// initialized in declaration order.
BlobFileRewriter::BlobFileRewriter(FileCacheHandle* fc, sstable::block::ReadEnv env,
                                   base::DiskFileNum new_num,
                                   std::unique_ptr<objstorage::Writable> w,
                                   sstable::blob::FileWriterOptions opts,
                                   std::vector<const manifest::TableMetadata*> tables,
                                   manifest::BlobFileMetadata input)
    : fc_(fc),
      env_(env),
      tables_(std::move(tables)),
      input_(std::move(input)),
      rw_(input_.file_id, input_.physical->file_num, fc, new_num, std::move(w), env,
          std::move(opts)) {}

// Collects the liveness records of all the tables into one heap. An error can leave the heap
// partly filled, so Rewrite gives up the output instead of using it.
Error BlobFileRewriter::GenerateHeap(base::Context* ctx) {
  for (const manifest::TableMetadata* t : tables_) {
    // A reference ID belongs to one table's own list, so it is looked up again for each table.
    const std::optional<uint32_t> ref = t->blob_references.IDByBlobFileID(input_.file_id);
    if (!ref) {
      return platform::errors::AssertionFailedf(
          "table %s doesn't contain a reference to blob file %s",
          base::String(t->table_num).c_str(), base::String(input_.file_id).c_str());
    }
    Error err = fc_->WithReader(
        ctx, env_, *t, [&](sstable::Reader* r, const sstable::ReadEnv& renv) -> Error {
          sstable::block::ReadEnv benv = renv.block;
          Result<sstable::block::BufferHandle> h = r->ReadBlobRefIndexBlock(ctx, benv);
          if (!h) return h.error();
          platform::Defer release([&h] { h->Release(); });
          sstable::colblk::ReferenceLivenessBlockDecoder d;
          if (Error e = d.Init(h->BlockData()); e) return e;
          Result<std::string_view> row = d.LivenessAtReference(*ref);
          if (!row) return row.error();
          // The records are decoded from the entry in rows_, not from the block, because Rewrite
          // reads their bitmaps after release has let the block go.
          rows_.emplace_back(*row);
          Result<std::vector<sstable::BlobRefLivenessEncoding>> recs =
              sstable::DecodeBlobRefLivenessEncoding(rows_.back());
          if (!recs) return recs.error();
          for (const sstable::BlobRefLivenessEncoding& e : *recs) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), LaterBlock);
          }
          return {};
        });
    if (err) return err;
  }
  return {};
}

// Merges the records of one block from several tables into a single CopyBlock call. If table A
// lists block 0 with 10 bytes and block 2 with 5, and table B lists block 0 with 7, the pops give
// 0, 0, 2: block 0 is copied with a size of 17 and both tables' value IDs, then block 2 with 5.
Result<sstable::blob::FileWriterStats> BlobFileRewriter::Rewrite(base::Context* ctx) {
  auto fail = [this](Error err) -> Result<sstable::blob::FileWriterStats> {
    // The output is given up either way; its close error rides along.
    Result<sstable::blob::FileWriterStats> s = rw_.Close();
    if (!s) err = platform::errors::WithSecondary(err, s.error());
    return platform::Unexpected(err);
  };
  if (Error err = GenerateHeap(ctx); err) return fail(err);
  // The first pop below needs at least one record, since calling back() on an empty heap is
  // undefined.
  if (heap_.empty()) return fail(platform::errors::AssertionFailedf("heap empty"));
  auto pop = [this] {
    std::pop_heap(heap_.begin(), heap_.end(), LaterBlock);
    sstable::BlobRefLivenessEncoding r = heap_.back();
    heap_.pop_back();
    return r;
  };
  sstable::BlobRefLivenessEncoding r = pop();
  uint32_t block = r.block_id;
  uint64_t values_size = uint64_t(r.values_size);
  std::vector<sstable::blob::BlockValueID> live;
  if (Error err = sstable::AppendLiveValueIDs(r.bitmap, &live); err) return fail(err);
  while (!heap_.empty()) {
    r = pop();
    if (r.block_id != block) {
      if (Error err = rw_.CopyBlock(ctx, block, values_size, std::move(live)); err) {
        return fail(err);
      }
      block = r.block_id;
      values_size = 0;
      // CopyBlock was given live by move, which leaves its content unspecified; clearing it makes
      // the vector usable for the next block.
      live.clear();
    }
    if (Error err = sstable::AppendLiveValueIDs(r.bitmap, &live); err) return fail(err);
    values_size += uint64_t(r.values_size);
  }
  // A block is copied when the next one shows up, so the last block has to be copied after the
  // loop.
  if (Error err = rw_.CopyBlock(ctx, block, values_size, std::move(live)); err) return fail(err);
  return rw_.Close();
}

BlobFileRewriteCompaction::BlobFileRewriteCompaction(const PickedBlobFileCompaction& pc,
                                                     base::CompactionGrantHandle* grant,
                                                     std::chrono::system_clock::time_point began_at)
    : began_at_(began_at),
      grant_(grant),
      version_(const_cast<manifest::Version*>(pc.vers)),
      input_(pc.file),
      referencing_tables_(pc.referencing_tables) {
  // This reference is dropped once, either by ReleaseVersionLocked or by the destructor.
  version_->Ref();
  obj_create_opts_.prefer_shared_storage = false;
  obj_create_opts_.write_category =
      std::string(CompactionWriteCategory(CompactionKind::kBlobFileRewrite));
}

BlobFileRewriteCompaction::~BlobFileRewriteCompaction() {
  if (version_ != nullptr) version_->Unref();
}

void BlobFileRewriteCompaction::ReleaseVersionLocked() {
  // The pointer is cleared as it is taken, so neither a second call nor the destructor releases
  // the reference again.
  if (manifest::Version* v = std::exchange(version_, nullptr)) v->UnrefLocked();
}

void BlobFileRewriteCompaction::AddInProgressLocked(DBImpl* d) {
  d->mu.mutex.AssertHeld();
  // The set holds this object's address, so the object must stay alive while it is listed.
  d->in_progress.insert(this);
}

InProgressCompaction BlobFileRewriteCompaction::Info() const {
  InProgressCompaction i;
  i.kind = CompactionKind::kBlobFileRewrite;
  // The rewrite adds no table to any level, so there is no output level to report.
  i.output_level = -1;
  return i;
}

// Does the rewrite with the DB mutex released, and holds it again on return, on the error paths
// too. Deferred steps run in reverse order, so the rewriter is destroyed first, then the pool it
// reads through is released, and the mutex is retaken last.
BlobFileRewriteCompaction::Run BlobFileRewriteCompaction::RunLocked(JobID job_id, DBImpl* d) {
  d->mu.mutex.unlock();
  platform::Defer relock([d] { d->mu.mutex.lock(); });
  Run out;
  sstable::block::BufferPool pool;
  pool.Init(4);
  platform::Defer release_pool([&pool] { pool.Release(); });

  const base::DiskFileNum num = d->mu.versions->GetNextDiskFileNum();
  auto obj = d->obj_provider->Create(nullptr, base::FileType::kBlob, num, obj_create_opts_);
  if (!obj) {
    out.err = obj.error();
    return out;
  }
  // Recorded as soon as the object exists, so that after any later failure Execute knows which
  // file to discard.
  out.new_obj = obj->meta;
  const std::shared_ptr<EventListener>& l = d->opts.event_listener;
  if (l && l->blob_file_created) {
    l->blob_file_created(
        BlobFileCreateInfo{job_id, "compacting", d->obj_provider->Path(obj->meta), num});
  }
  sstable::block::ReadEnv env;
  env.stats = &iter_stats_;
  env.buffer_pool = &pool;
  env.report_corruption = [d, n = input_.physical->file_num](const Error& err) {
    return d->ReportCorruption(CorruptObject{.blob_file_num = n}, err);
  };
  // The counting wrapper adds to bytes_written_ as the output is written, so Execute can report
  // the bytes of a failed run too.
  BlobFileRewriter rw(d->file_cache, std::move(env), num,
                      NewCountingWritable(std::move(obj->writable), &bytes_written_, nullptr),
                      d->opts.MakeBlobWriterOptions(manifest::kNumLevels - 1), referencing_tables_,
                      input_);
  Result<sstable::blob::FileWriterStats> stats = rw.Rewrite(nullptr);
  if (!stats) {
    out.err = stats.error();
    return out;
  }
  if (Error err = d->obj_provider->Sync(); err) {
    out.err = err;
    return out;
  }
  // The edit swaps the physical file under an unchanged blob file ID. If ID 5 is stored in file 5
  // and the output is file 9, it deletes the pair (5, 5) and adds ID 5 with file 9, so tables that
  // refer to ID 5 need no change.
  out.ve.deleted_blob_files[manifest::DeletedBlobFileEntry{
      input_.file_id, input_.physical->file_num}] = input_.physical;
  auto f = std::make_shared<manifest::PhysicalBlobFile>();
  f->file_num = num;
  f->size = stats->file_len;
  f->value_size = stats->uncompressed_value_bytes;
  f->creation_time = uint64_t(std::time(nullptr));
  out.ve.new_blob_files.push_back(manifest::BlobFileMetadata{input_.file_id, std::move(f)});
  return out;
}

// Listener callbacks for begin and end run here with the DB mutex held, unlike blob_file_created,
// which RunLocked calls without it.
Error BlobFileRewriteCompaction::Execute(JobID job_id, DBImpl* d) {
  d->mu.mutex.AssertHeld();
  if (grant_ != nullptr) grant_->Started();
  const std::shared_ptr<EventListener>& l = d->opts.event_listener;
  BlobFileRewriteInfo info;
  info.job_id = job_id;
  info.input = InfoOf(input_);
  if (l && l->blob_file_rewrite_begin) l->blob_file_rewrite_begin(info);

  const auto start = std::chrono::steady_clock::now();
  Run run = RunLocked(job_id, d);
  info.duration = std::chrono::steady_clock::now() - start;
  Error err = run.err;
  if (!err) {
    // A run without an error has added exactly one new blob file, so front() is valid.
    info.output = InfoOf(run.ve.new_blob_files.front());
    err = d->mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      const std::shared_ptr<manifest::PhysicalBlobFile> cur =
          d->mu.versions->CurrentVersion()->blob_files.LookupPhysical(input_.file_id);
      // The mutex was released during the run, so the version may have changed since the input was
      // picked. If no table needs the blob file any more, installing the output would bring it
      // back, so the compaction is cancelled.
      if (cur == nullptr) {
        return platform::Unexpected(platform::errors::Wrapf(ErrCancelledCompaction(),
                                                            "blob file %s became unreferenced",
                                                            base::String(input_.file_id).c_str()));
      }
      // A different physical file under the same ID means another rewrite got in first, which is
      // treated as a broken invariant and not as a cancellation.
      if (cur->file_num != input_.physical->file_num) {
        return platform::Unexpected(platform::errors::AssertionFailedf(
            "blob file %s was rewritten to %s during rewrite compaction of %s",
            base::String(input_.file_id).c_str(), base::String(cur->file_num).c_str(),
            base::String(input_.physical->file_num).c_str()));
      }
      VersionUpdate u;
      // This points at the local run, which outlives the UpdateVersionLocked call.
      u.ve = &run.ve;
      u.job_id = job_id;
      u.in_progress_l0_compactions = [d, this] { return d->InProgressL0CompactionsLocked(this); };
      return u;
    });
  }
  const uint64_t written = bytes_written_.load(std::memory_order_relaxed);
  d->mu.versions->IncrementCompactions(CompactionKind::kBlobFileRewrite, 0, written, err);
  if (!err) d->UpdateReadStateLocked(d->opts.debug_check);
  // The file number is still zero when creating the object failed, and then there is nothing to
  // discard.
  if (err && run.new_obj.disk_file_num != base::DiskFileNum(0)) {
    // No version names the new file: it goes with the other obsolete files.
    auto f = std::make_shared<manifest::PhysicalBlobFile>();
    f->file_num = run.new_obj.disk_file_num;
    f->size = input_.physical->size;
    d->DiscardOutputsLocked({}, {}, {compact::OutputBlob{{}, run.new_obj, std::move(f)}});
  }
  // This span starts at began_at_ and uses the system clock, as that time point does;
  // info.duration covers just RunLocked and uses the steady clock.
  info.total_duration = std::chrono::system_clock::now() - began_at_;
  info.done = true;
  info.err = err;
  if (l && l->blob_file_rewrite_end) l->blob_file_rewrite_end(info);
  ReleaseVersionLocked();
  return err;
}

}  // namespace varnel
