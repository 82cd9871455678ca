/*
 * Decides when a compaction of a single table can skip merging, and carries out the two cheap
 * forms, move and copy. MaybeSwitchToMoveOrCopy looks at the picked levels and answers move, copy
 * or the kind it was given. The two Run functions turn such inputs into a version edit that takes
 * the table out of the first level and puts it, or a new table with the same keys, into the last.
 * Nothing is installed here; the edit goes back to the caller. A copy syncs its new object before
 * returning, and a guard removes the object if a later step fails.
 */
#include "varnel/move_copy.h"

#include "platform/defer/defer.h"
#include "platform/errors/errors.h"
#include "varnel/file_cache.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/copier.h"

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
  // The pointer is taken before Next moves the iterator on, and it shares ownership of the
  // metadata with the caller.
  manifest::TablePtr p = it.tree_iter().Cur();
  if (it.Next() != nullptr) {
    return platform::Unexpected(
        platform::errors::AssertionFailedf("got more than one file for a move compaction"));
  }
  return p;
}

// A null flag means that the compaction cannot be cancelled.
bool Cancelled(const std::atomic<bool>* c) { return c != nullptr && c->load(); }

// Removes the new object on every return until it is part of the edit. A failed removal is
// let go: the next open deletes the orphan.
struct RemoveOnExit {
  objstorage::Provider* provider;
  base::DiskFileNum num;
  bool armed = false;
  ~RemoveOnExit() {
    if (!armed) return;
    Error err = provider->Remove(base::FileType::kTable, num);
    (void)err.ok();
  }
};

// Copies the span of the external virtual table src into the new object of t, and sizes t and
// its backing by what was written. false: the span holds no data, and the caller adds no table.
Result<bool> CopyExternalSpan(const CopyEnv& env, const manifest::TableMetadata& src,
                              manifest::TableMetadata* t, RemoveOnExit* remove) {
  const base::DiskFileNum in_num = src.table_backing->disk_file_num;
  auto readable = env.provider->OpenForReading(nullptr, base::FileType::kTable, in_num,
                                               objstorage::OpenOptions{});
  if (!readable) return platform::Unexpected(readable.error());
  std::unique_ptr<objstorage::Readable> input = std::move(*readable);
  // The copy callback below resets the pointer after CopySpan has closed the input, so this closes
  // it only on returns where the copy never ran.
  platform::Defer close_input([&input] {
    if (input == nullptr) return;
    Error err = input->Close();  // nothing was read that a failed close could spoil
    (void)err.ok();
  });

  objstorage::CreateOptions opts;
  opts.prefer_shared_storage = env.prefer_shared;
  auto created =
      env.provider->Create(nullptr, base::FileType::kTable, t->table_backing->disk_file_num, opts);
  if (!created) return platform::Unexpected(created.error());
  // Armed at once, so that a later error or an empty span leaves the removal to the caller's
  // guard.
  remove->armed = true;

  // The stored keys lack the synthetic prefix; with a synthetic suffix the stored keys carry
  // none, so the span runs from the smallest key's prefix to just past the largest's.
  std::string start_key(t->Smallest().user_key), end_key(t->Largest().user_key);
  // With the prefix "ab", a smallest key "abfoo" becomes "foo". This comes before the suffix step
  // so that Split works on keys without the synthetic prefix.
  if (t->synthetic_prefix_and_suffix.HasPrefix()) {
    const sstable::block::SyntheticPrefix p{t->synthetic_prefix_and_suffix.prefix};
    start_key = std::string(p.Invert(start_key));
    end_key = std::string(p.Invert(end_key));
  }
  base::InternalKeyTrailer end_trailer = t->Largest().trailer;
  // If Split puts the prefix of "k@5" at "k", the start becomes "k". An end of "m@5" becomes the
  // immediate successor of "m"; the highest sequence number sorts ahead of that key's other
  // entries, so the span takes in what is stored for "m" and stops before the successor. An end
  // key without a suffix keeps its own trailer.
  if (t->synthetic_prefix_and_suffix.HasSuffix()) {
    const base::Split& split = env.comparer->Split;
    start_key.resize(split(start_key));
    const size_t n = split(end_key);
    if (n < end_key.size()) {
      std::string succ;
      env.comparer->ImmediateSuccessor(&succ, std::string_view(end_key).substr(0, n));
      end_key = std::move(succ);
      end_trailer = base::MakeTrailer(base::kSeqNumMax, base::InternalKeyKind::kRangeDelete);
    }
  }
  const base::InternalKey start_ik{start_key, t->Smallest().trailer};
  const base::InternalKey end_ik{end_key, end_trailer};

  uint64_t written = 0;
  // The reader is opened for src, whose backing holds the data; t's object has no content yet.
  Error err = env.file_cache->WithReader(
      nullptr, sstable::block::ReadEnv{}, src,
      [&](sstable::Reader* r, const sstable::ReadEnv&) -> Error {
        // CopySpan closes the input on every return but does not own it.
        auto n = sstable::CopySpan(nullptr, input.get(), r, env.reader_opts,
                                   std::move(created->writable), start_ik, end_ik, env.writer_opts);
        input.reset();
        if (!n) return n.error();
        written = *n;
        return {};
      });
  // The reader could not be had: the new object was never written.
  if (created->writable != nullptr) created->writable->Abort();
  if (err) {
    // An empty span is an answer and not a failure. The guard is still armed, so the new object
    // goes away.
    if (platform::errors::Is(err, sstable::ErrEmptySpan())) return false;
    return platform::Unexpected(err);
  }
  // Both sizes were provisional ones taken from src. The new object holds only the copied span, so
  // table and backing are the same size.
  t->size = written;
  t->table_backing->size = written;
  return true;
}

}  // namespace

CompactionKind MaybeSwitchToMoveOrCopy(const std::vector<CompactionLevel>& inputs,
                                       CompactionKind kind, uint64_t grandparent_bytes,
                                       uint64_t max_overlap_bytes, bool prefer_shared,
                                       objstorage::Provider* provider) {
  if (inputs.size() < 2) return kind;
  const CompactionLevel& start = inputs.front();
  const CompactionLevel& output = inputs.back();
  // A table can change level as it is only when there is nothing to merge it with: one table at
  // the start, none at the output and none in the levels between that a multi-level compaction
  // has.
  if (start.files.Len() != 1 || output.files.Len() != 0) return kind;
  for (size_t i = 1; i + 1 < inputs.size(); i++) {
    if (inputs[i].files.Len() != 0) return kind;
  }
  // A move or copy keeps the table's tombstones, so a tombstone-density compaction into level 6
  // stays a full one.
  if (!(kind == CompactionKind::kDefault ||
        (kind == CompactionKind::kTombstoneDensity && output.level != 6))) {
    return kind;
  }
  // A table overlapping much of the grandparent level would make its next compaction expensive. An
  // overlap of exactly the limit still passes.
  if (grandparent_bytes > max_overlap_bytes) return kind;
  manifest::TableMetadata* t = start.files.Iter().First();
  // Without a provider or a backing the table counts as local.
  const bool remote = provider != nullptr && t->table_backing != nullptr &&
                      !objstorage::IsLocalTable(*provider, t->table_backing->disk_file_num);
  if (remote || !prefer_shared) return CompactionKind::kMove;
  // RunCopyCompaction panics on a virtual table that is not external and returns an error for blob
  // references, so these tables keep their kind.
  if (t->is_virtual || t->blob_reference_depth != 0) return kind;
  return CompactionKind::kCopy;
}

// The edit lists the same metadata under both levels, so the table keeps its number, file and blob
// references, and no data is read or written.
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
  // This is the only look at the flag: once past it, a copy runs to its end.
  if (Cancelled(env.cancel)) return platform::Unexpected(ErrCancelledCompaction());
  auto in = SingleInput(inputs);
  if (!in) return platform::Unexpected(in.error());
  const manifest::TableMetadata& src = **in;
  // The metadata built below does not take over blob references, so a copy would lose them.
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
  const bool external = obj->IsExternal();

  // Sequence numbers, stats and bounds carry over because the keys are the same. The synthetic
  // prefix and suffix do too, since the keys are copied as stored and still need them when read.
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
  t->is_virtual = src.is_virtual;
  t->table_num = base::TableNum(uint64_t(env.next_file_num()));
  // The copy of an external table gets a backing of its own, numbered like the table and sized
  // like src's until the bytes are written.
  if (external) {
    t->InitVirtualBacking(base::DiskFileNum(uint64_t(t->table_num)), src.table_backing->size);
  } else {
    if (src.is_virtual) {
      platform::Panicf("varnel: virtual sstables should use a pre-existing TableBacking");
    }
    t->InitPhysicalBacking();
  }
  const base::DiskFileNum num = t->table_backing->disk_file_num;
  RemoveOnExit remove{env.provider, num};

  if (external) {
    auto copied = CopyExternalSpan(env, src, t.get(), &remove);
    if (!copied) return platform::Unexpected(copied.error());
    // Nothing of the backing lies in the table's bounds: it leaves with nothing in its place.
    if (!*copied) return ve;
  } else {
    objstorage::CreateOptions opts;
    opts.prefer_shared_storage = true;
    auto linked = env.provider->LinkOrCopyFromLocal(nullptr, *env.fs, env.provider->Path(*obj),
                                                    base::FileType::kTable, num, opts);
    if (!linked) return platform::Unexpected(linked.error());
    remove.armed = true;
  }
  // No earlier edit has recorded this new backing, so the one that adds its virtual table must.
  if (t->is_virtual) ve.created_backing_tables.push_back(t->table_backing);
  // The object must be durable before an edit names it, or a crash could leave the store referring
  // to a table that is gone.
  if (Error err = env.provider->Sync(); err) return platform::Unexpected(err);
  // From here the object belongs to the edit, and the guard must leave it in place.
  remove.armed = false;
  ve.new_tables.push_back(manifest::NewTableEntry{inputs.back().level, std::move(t), {}});
  return ve;
}

}  // namespace varnel
