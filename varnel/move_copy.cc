#include "varnel/move_copy.h"

#include "platform/errors/errors.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel {

namespace {

// The single table of the start level, or an assertion error.
Result<manifest::TablePtr> SingleInput(const std::vector<CompactionLevel>& inputs) {
  manifest::LevelIterator it = inputs.front().files.Iter();
  manifest::TableMetadata* t = it.First();
  if (t == nullptr) {
    return platform::Unexpected(
        platform::errors::AssertionFailedf("no file for a move compaction"));
  }
  manifest::TablePtr p = it.tree_iter().Cur();
  if (it.Next() != nullptr) {
    return platform::Unexpected(
        platform::errors::AssertionFailedf("got more than one file for a move compaction"));
  }
  return p;
}

bool Cancelled(const std::atomic<bool>* c) { return c != nullptr && c->load(); }

}  // namespace

CompactionKind MaybeSwitchToMoveOrCopy(const std::vector<CompactionLevel>& inputs,
                                       CompactionKind kind, uint64_t grandparent_bytes,
                                       uint64_t max_overlap_bytes, bool prefer_shared,
                                       objstorage::Provider* provider) {
  if (inputs.size() < 2) return kind;
  const CompactionLevel& start = inputs.front();
  const CompactionLevel& output = inputs.back();
  if (start.files.Len() != 1 || output.files.Len() != 0) return kind;
  for (size_t i = 1; i + 1 < inputs.size(); i++) {
    if (inputs[i].files.Len() != 0) return kind;
  }
  if (!(kind == CompactionKind::kDefault ||
        (kind == CompactionKind::kTombstoneDensity && output.level != 6))) {
    return kind;
  }
  if (grandparent_bytes > max_overlap_bytes) return kind;
  manifest::TableMetadata* t = start.files.Iter().First();
  const bool remote = provider != nullptr && t->table_backing != nullptr &&
                      !objstorage::IsLocalTable(*provider, t->table_backing->disk_file_num);
  if (remote || !prefer_shared) return CompactionKind::kMove;
  if (t->is_virtual || t->blob_reference_depth != 0) return kind;
  return CompactionKind::kCopy;
}

Result<manifest::VersionEdit> RunMoveCompaction(const std::vector<CompactionLevel>& inputs,
                                                const std::atomic<bool>* cancel) {
  auto t = SingleInput(inputs);
  if (!t) return platform::Unexpected(t.error());
  if (Cancelled(cancel)) return platform::Unexpected(ErrCancelledCompaction());
  manifest::VersionEdit ve;
  ve.deleted_tables.emplace(manifest::DeletedTableEntry{inputs.front().level, (*t)->table_num}, *t);
  ve.new_tables.push_back(manifest::NewTableEntry{inputs.back().level, *t, {}});
  return ve;
}

Result<manifest::VersionEdit> RunCopyCompaction(const CopyEnv& env,
                                                const std::vector<CompactionLevel>& inputs) {
  if (Cancelled(env.cancel)) return platform::Unexpected(ErrCancelledCompaction());
  auto in = SingleInput(inputs);
  if (!in) return platform::Unexpected(in.error());
  const manifest::TableMetadata& src = **in;
  if (src.blob_reference_depth > 0 || !src.blob_references.empty()) {
    return platform::Unexpected(platform::errors::AssertionFailedf(
        "copy compaction for %s with blob references (depth=%lld, refs=%zu)",
        base::String(src.table_num).c_str(), (long long)src.blob_reference_depth,
        src.blob_references.size()));
  }
  manifest::VersionEdit ve;
  ve.deleted_tables.emplace(manifest::DeletedTableEntry{inputs.front().level, src.table_num}, *in);
  auto obj = env.provider->Lookup(base::FileType::kTable, src.table_backing->disk_file_num);
  if (!obj) return platform::Unexpected(obj.error());
  if (obj->IsShared()) {
    return platform::Unexpected(
        platform::errors::AssertionFailedf("copy compaction of shared table"));
  }
  if (obj->IsExternal()) {
    // External tables arrive only by ingestion, which does not exist yet.
    return platform::Unexpected(
        platform::errors::AssertionFailedf("copy compaction of an external table"));
  }

  auto t = std::make_shared<manifest::TableMetadata>();
  t->size = src.size;
  t->creation_time = src.creation_time;
  t->smallest_seq_num = src.smallest_seq_num;
  t->largest_seq_num = src.largest_seq_num;
  t->largest_seq_num_absolute = src.largest_seq_num_absolute;
  t->stats = src.stats;
  t->synthetic_prefix_and_suffix = src.synthetic_prefix_and_suffix;
  const base::Compare& cmp = env.comparer->Compare;
  if (src.HasPointKeys()) {
    t->ExtendPointKeyBounds(cmp, src.PointKeyBounds().Smallest(), src.PointKeyBounds().Largest());
  }
  if (src.HasRangeKeys()) {
    t->ExtendRangeKeyBounds(cmp, src.RangeKeyBounds().Smallest(), src.RangeKeyBounds().Largest());
  }
  t->table_num = base::TableNum(uint64_t(env.next_file_num()));
  t->InitPhysicalBacking();
  const base::DiskFileNum num = t->table_backing->disk_file_num;

  objstorage::CreateOptions opts;
  opts.prefer_shared_storage = true;
  auto linked = env.provider->LinkOrCopyFromLocal(nullptr, *env.fs, env.provider->Path(*obj),
                                                  base::FileType::kTable, num, opts);
  if (!linked) return platform::Unexpected(linked.error());
  if (Error err = env.provider->Sync(); err) {
    (void)env.provider->Remove(base::FileType::kTable, num);
    return platform::Unexpected(err);
  }
  ve.new_tables.push_back(manifest::NewTableEntry{inputs.back().level, std::move(t), {}});
  return ve;
}

}  // namespace varnel
