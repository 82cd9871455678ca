/*
 * Turns the outcome of a written flush or compaction into a version edit, and checks the keys of
 * such an edit. MakeCompactionVersionEdit lists the input tables as deleted and the blob files as
 * new, prepares the level counters, converts each output's writer metadata into table metadata,
 * and last compares neighbouring outputs. ValidateVersionEdit works on a finished edit and changes
 * nothing in it. Both report failure as an error value: an assertion error from the first, a
 * corruption error from the second.
 */
#include "varnel/compaction_edit.h"

#include "varnel/internal/base/error.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel {

namespace {

// Whether next starts after prev ends; an exclusive end at next's first user key is in order.
bool InOrder(const base::Compare& cmp, const manifest::TableMetadata& prev,
             const manifest::TableMetadata& next) {
  // Sequence numbers play no part: a table ending at d#3 followed by one starting at d#2 is
  // refused, since both hold user key d. A table that ends at an exclusive sentinel on d does not
  // contain d, so that pair passes.
  const base::InternalKey largest = prev.Largest();
  const int c = cmp(next.Smallest().user_key, largest.user_key);
  return c > 0 || (c == 0 && largest.IsExclusiveSentinel());
}

}  // namespace

Result<manifest::VersionEdit> MakeCompactionVersionEdit(const CompactionEditParams& p,
                                                        const compact::Result& r) {
  const base::Compare& cmp = p.comparer->Compare;
  manifest::VersionEdit ve;
  for (const CompactionLevel& in : p.inputs) {
    manifest::LevelIterator it = in.files.Iter();
    // Each entry carries the metadata beside the level and table number, which lets
    // ValidateVersionEdit read a deleted table's bounds.
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      ve.deleted_tables.emplace(manifest::DeletedTableEntry{in.level, t->table_num},
                                it.tree_iter().Cur());
    }
  }
  for (const compact::OutputBlob& b : r.blobs) {
    ve.new_blob_files.push_back(
        manifest::BlobFileMetadata{base::BlobFileID(uint64_t(b.metadata->file_num)), b.metadata});
  }
  // Takes the counts when the caller wants none, so the table loop needs no second path.
  LevelMetrics scratch;
  LevelMetrics* out_metrics = &scratch;
  if (p.metrics != nullptr && p.output_level >= 0 && !p.inputs.empty()) {
    auto sum = [](const CompactionLevel& l) {
      uint64_t n = 0;
      manifest::LevelIterator it = l.files.Iter();
      for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) n += t->size;
      return n;
    };
    LevelMetricsDelta& m = *p.metrics;
    auto at = [&m](int level) -> LevelMetrics& {
      // An existing record is kept, so asking again for the output level, as when a job starts and
      // ends on one level, does not reset it.
      auto& slot = m[size_t(level)];
      if (!slot) slot.emplace();
      return *slot;
    };
    const CompactionLevel& start = p.inputs.front();
    const CompactionLevel* extra = p.inputs.size() > 2 ? &p.inputs[1] : nullptr;
    const uint64_t top = p.is_flush ? 0 : sum(start);
    LevelMetrics& o = at(p.output_level);
    // With 30 bytes at the start level, 40 at the intermediate one and 80 at the output level,
    // bytes in is 70 and bytes read is 150. A single input level is counted once, as the start.
    o.table_bytes_in = top + (extra != nullptr ? sum(*extra) : 0);
    o.table_bytes_read = (p.inputs.size() > 1 ? sum(p.inputs.back()) : 0) + o.table_bytes_in;
    o.blob_bytes_compacted = r.stats.blob_file_bytes;
    if (p.is_flush) o.blob_bytes_flushed = r.stats.blob_file_bytes;
    // Called only to create the record of a level that was read. A negative level must not reach
    // the index conversion in the lambda.
    if (!p.is_flush && start.level >= 0) at(start.level);
    if (extra != nullptr) {
      at(extra->level);
      o.multi_level.table_bytes_in_top = top;
      o.multi_level.table_bytes_in = o.table_bytes_in;
      o.multi_level.table_bytes_read = o.table_bytes_read;
    }
    out_metrics = &o;
  }
  for (const compact::OutputTable& out : r.tables) {
    const sstable::WriterMetadata& wm = out.writer_meta.meta;
    if (wm.properties.num_values_in_blob_files > 0 && out.blob_references.empty()) {
      return platform::Unexpected(platform::errors::AssertionFailedf(
          "num values in blob files %llu but no blob references",
          (unsigned long long)wm.properties.num_values_in_blob_files));
    }
    auto t = std::make_shared<manifest::TableMetadata>();
    t->table_num = base::TableNum(uint64_t(out.obj_meta.disk_file_num));
    t->creation_time = out.creation_time;
    t->size = wm.size;
    t->smallest_seq_num = wm.smallest_seq_num;
    t->largest_seq_num = wm.largest_seq_num;
    t->blob_references = out.blob_references;
    t->blob_reference_depth = out.blob_reference_depth;
    t->largest_seq_num_absolute = p.is_flush ? wm.largest_seq_num : p.largest_seq_num_absolute;
    // Comes after table_num is set, because the backing takes its file number from it.
    t->InitPhysicalBacking();
    // Range deletions widen the same bounds as points: points b to c with a deletion from a to d
    // give a to d. Range keys have bounds of their own.
    if (wm.has_point_keys) t->ExtendPointKeyBounds(cmp, wm.smallest_point, wm.largest_point);
    if (wm.has_range_del_keys) {
      t->ExtendPointKeyBounds(cmp, wm.smallest_range_del, wm.largest_range_del);
    }
    if (wm.has_range_keys)
      t->ExtendRangeKeyBounds(cmp, wm.smallest_range_key, wm.largest_range_key);
    LevelMetrics& o = *out_metrics;
    if (p.is_flush) {
      o.table_bytes_flushed += t->size;
      o.tables_flushed++;
    } else {
      o.table_bytes_compacted += t->size;
      o.tables_compacted++;
    }
    uint64_t refs = 0;
    for (const auto& ref : t->blob_references) refs += ref.estimated_physical_size;
    o.estimated_references_size += refs;
    o.blob_bytes_read_estimate += refs;
    o.tables_size += int64_t(t->size);
    o.tables_count++;
    o.additional.bytes_written_data_blocks += wm.properties.data_size;
    o.additional.bytes_written_value_blocks += wm.properties.value_blocks_size;
    // Moves t away, so everything that reads the table has to come before this.
    ve.new_tables.push_back(manifest::NewTableEntry{p.output_level, std::move(t), {}});
  }
  // Comparing neighbours is enough only because the outputs arrive in key order. No output or a
  // single one passes.
  for (size_t i = 1; i < ve.new_tables.size(); i++) {
    const manifest::TableMetadata& prev = *ve.new_tables[i - 1].meta;
    const manifest::TableMetadata& next = *ve.new_tables[i].meta;
    if (!InOrder(cmp, prev, next)) {
      return platform::Unexpected(platform::errors::AssertionFailedf(
          "varnel: compaction output tables overlap: %s and %s",
          prev.DebugString(p.comparer->FormatKey, true).c_str(),
          next.DebugString(p.comparer->FormatKey, true).c_str()));
    }
  }
  return ve;
}

Error ValidateVersionEdit(const manifest::VersionEdit& ve, const base::ValidateKey* validate,
                          const base::FormatKey& format_key) {
  // A null pointer and an empty function both mean that there is no validator.
  if (validate == nullptr || !*validate) return {};
  auto check = [&](const manifest::TableMetadata& t) -> Error {
    for (std::string_view k : {t.Smallest().user_key, t.Largest().user_key}) {
      if (Error err = validate->Validate(k); err) {
        return base::MarkCorruptionError(
            platform::errors::Wrapf(err, "varnel: version edit validation failed (key=%s file=%s)",
                                    format_key(k).c_str(), t.String().c_str()));
      }
    }
    return {};
  };
  for (const manifest::NewTableEntry& e : ve.new_tables) {
    if (Error err = check(*e.meta); err) return err;
  }
  for (const auto& [entry, t] : ve.deleted_tables) {
    // An entry without metadata has no bounds to check.
    if (t == nullptr) continue;
    if (Error err = check(*t); err) return err;
  }
  return {};
}

}  // namespace varnel
