/*
 * Folds a sequence of version edits into one net change and builds the next version from it.
 * Accumulate cancels additions against later deletions, so that only the difference from the
 * starting version remains in the maps. Apply clones the trees of the current version, removes the
 * deleted entries, inserts the added ones and then checks table ordering where it could have
 * changed. Blob files are settled before tables, because new tables look up the blob files they
 * refer to. Errors are returned as values, and a failed Apply gives back the references it took.
 */
#include "varnel/internal/manifest/bulk_version_edit.h"

#include <algorithm>

#include "varnel/internal/base/error.h"

namespace varnel::manifest {

namespace errors = platform::errors;

Error BulkVersionEdit::Accumulate(const VersionEdit& ve) {
  for (const BlobFileMetadata& b : ve.new_blob_files) blob_files.added[b.file_id] = b.physical;
  for (const auto& [entry, physical] : ve.deleted_blob_files) {
    auto it = blob_files.added.find(entry.file_id);
    // The file number must match as well as the id. If an edit replaces the file of id 7, adding
    // file 12 and deleting file 10, the addition stays and the deletion is recorded; Apply then
    // deletes id 7 before inserting it again.
    if (it != blob_files.added.end() && it->second->file_num == entry.file_num) {
      blob_files.added.erase(it);
    } else {
      blob_files.deleted[entry.file_id] = physical;
    }
  }

  for (const auto& [entry, meta] : ve.deleted_tables) {
    int level = entry.level;
    TablePtr t = meta;
    // An edit may name a deleted table by number only. Its metadata then comes from the tables
    // added earlier in the run.
    if (!t) {
      if (!all_added_tables) {
        return errors::Newf(
            "deleted file L%d.%s's metadata is absent and bve.AddedByFileNum is nil", level,
            base::String(entry.file_num).c_str());
      }
      auto it = all_added_tables->find(entry.file_num);
      if (it == all_added_tables->end()) {
        return base::CorruptionErrorf("varnel: file deleted L%d.%s before it was inserted", level,
                                      base::String(entry.file_num).c_str());
      }
      t = it->second;
    }
    if (t->marked_for_compaction) marked_for_compaction_count_diff--;
    // A table added earlier in the run at this level just vanishes from the net change. Otherwise
    // it belongs to the starting version and Apply has to remove it. A move from L0 to L1 stays
    // visible, as a deletion at level 0 and an addition at level 1.
    if (added_tables[level].erase(entry.file_num) == 0) {
      deleted_tables[level][entry.file_num] = t;
    }
  }

  for (const std::shared_ptr<TableBacking>& b : ve.created_backing_tables) {
    // Edits come from disk at replay: a backing created twice is a damaged MANIFEST.
    if (!added_file_backing.emplace(b->disk_file_num, b).second) {
      return base::CorruptionErrorf("varnel: duplicate file backing %s",
                                    base::String(b->disk_file_num).c_str());
    }
  }

  for (const NewTableEntry& nt : ve.new_tables) {
    int level = nt.level;
    const TablePtr& t = nt.meta;
    // Deletions of the same edit are already folded here, so deleting and adding one number at one
    // level is refused, within an edit or across edits. This keeps a number out of both maps.
    if (deleted_tables[level].contains(t->table_num)) {
      return base::CorruptionErrorf("varnel: file deleted L%d.%s before it was inserted", level,
                                    base::String(t->table_num).c_str());
    }
    if (t->is_virtual && !t->table_backing) {
      // Finds backings created by this edit or an earlier one, which is why created backings are
      // folded before new tables.
      auto it = added_file_backing.find(nt.backing_file_num);
      if (it == added_file_backing.end()) {
        return errors::New("TableBacking for virtual sstable must not be nil");
      }
      t->AttachVirtualBacking(it->second);
    } else if (!t->table_backing) {
      return errors::Newf("Added file L%d.%s's has no TableBacking", level,
                          base::String(t->table_num).c_str());
    }
    added_tables[level][t->table_num] = t;
    if (all_added_tables) (*all_added_tables)[t->table_num] = t;
    if (t->marked_for_compaction) marked_for_compaction_count_diff++;
  }

  // Comes after the new tables, which may still need the backing. A backing both created and
  // removed within the run leaves no trace.
  for (base::DiskFileNum n : ve.removed_backing_tables) {
    if (added_file_backing.erase(n) == 0) removed_file_backing.push_back(n);
  }
  return {};
}

namespace {

// The overall smallest key lies in either the point keys or the range keys, and the bound type
// tells which. The full internal key is returned, so equal user keys are still ordered by their
// trailers.
base::InternalKey LowerBound(const TableMetadata& t) {
  if (t.bound_type_smallest == TableMetadata::kBoundTypeRange) return t.RangeKeyBounds().Smallest();
  return t.PointKeyBounds().Smallest();
}

base::InternalKey UpperBound(const TableMetadata& t) {
  if (t.bound_type_largest == TableMetadata::kBoundTypeRange) return t.RangeKeyBounds().Largest();
  return t.PointKeyBounds().Largest();
}

}  // namespace

Result<std::unique_ptr<Version>> BulkVersionEdit::Apply(const Version& curr,
                                                        int64_t read_compaction_rate) const {
  auto v = std::make_unique<Version>();
  v->cmp = curr.cmp;
  const base::Compare& cmp = curr.cmp->Compare;
  v->blob_files = curr.blob_files.Clone();
  v->stats.marked_for_compaction =
      curr.stats.marked_for_compaction + marked_for_compaction_count_diff;
  // A failed Apply releases what it cloned and inserted, so that the references shared with
  // curr end where they began. Only tables this edit added can reach zero, and their files
  // belong to no version yet.
  struct Releaser {
    Version* v;
    int cloned = 0;
    // Runs before v is destroyed, since releaser is declared after it, so the version is still
    // there to release.
    ~Releaser() {
      if (v == nullptr) return;
      for (int l = 0; l < cloned; l++) {
        v->levels[l].Release(IgnoreObsoleteFiles());
        v->range_key_levels[l].Release(IgnoreObsoleteFiles());
      }
      v->blob_files.Release(IgnoreObsoleteFiles());
    }
  } releaser{v.get()};
  if (v->stats.marked_for_compaction < 0) {
    return platform::Unexpected(
        base::CorruptionErrorf("varnel: version marked for compaction count negative"));
  }

  // Deletions go first so that an id whose file is replaced can be inserted again. The current
  // version still holds its own reference, so nothing becomes obsolete here.
  for (const auto& [id, physical] : blob_files.deleted) {
    v->blob_files.Delete(id, AssertNoObsoleteFiles());
  }
  for (const auto& [id, physical] : blob_files.added) {
    if (Error err = v->blob_files.Insert(BlobFileMetadata{id, physical}); err) {
      return platform::Unexpected(err);
    }
  }

  for (int level = 0; level < kNumLevels; level++) {
    v->levels[level] = curr.levels[level].Clone();
    v->range_key_levels[level] = curr.range_key_levels[level].Clone();
    // Set right after both clones and before any return in this level; a later failure would
    // otherwise leave this level's references behind.
    releaser.cloned = level + 1;
    const auto& added = added_tables[level];
    const auto& deleted = deleted_tables[level];
    if (added.empty() && deleted.empty()) continue;
    if (curr.levels[level].Empty() && added.empty()) {
      return platform::Unexpected(base::CorruptionErrorf(
          "varnel: internal error: No current or added files but have deleted files: %d",
          int(deleted.size())));
    }
    LevelMetadata& lm = v->levels[level];
    LevelMetadata& lm_range = v->range_key_levels[level];
    // Removing first frees the sort keys of replaced tables for the additions that follow.
    for (const auto& [num, t] : deleted) {
      lm.Remove(t);
      if (t->HasRangeKeys()) lm_range.Remove(t);
    }

    const TableMetadata* lowest = nullptr;
    const TableMetadata* highest = nullptr;
    // std::map iterates by ascending table number, the order additions are made in.
    for (const auto& [num, t] : added) {
      // One seek is allowed per read_compaction_rate of table size, with a floor of 100. At a rate
      // of 16000, a size of 33554432 gives 2097, while 1048576 gives 65 and is raised to 100. A
      // rate of zero gives 100 and avoids the division.
      int64_t seeks = read_compaction_rate != 0 ? int64_t(t->size) / read_compaction_rate : 0;
      seeks = std::max<int64_t>(seeks, 100);
      t->allowed_seeks.store(seeks, std::memory_order_relaxed);
      t->init_allowed_seeks = seeks;
      for (BlobReference& r : t->blob_references) {
        std::shared_ptr<PhysicalBlobFile> p = v->blob_files.LookupPhysical(r.file_id);
        if (!p) {
          return platform::Unexpected(errors::AssertionFailedf(
              "varnel: blob file %s referenced by L%d.%s not found",
              base::String(r.file_id).c_str(), level, base::String(t->table_num).c_str()));
        }
        if (r.estimated_physical_size == 0) {
          // Replay rejects blob files without values; a zero here is corrupt metadata, and
          // the estimate must not divide by it.
          if (p->value_size == 0) {
            return platform::Unexpected(base::CorruptionErrorf(
                "varnel: blob file %s referenced by L%d.%s has no value bytes",
                base::String(r.file_id).c_str(), level, base::String(t->table_num).c_str()));
          }
          // The table's share of the file, in proportion to its value bytes: 300 of 1000 value
          // bytes in a file of size 400 gives 120. The product is formed in 128 bits because it
          // can exceed 64.
          r.estimated_physical_size =
              uint64_t((unsigned __int128)r.value_size * p->size / p->value_size);
        }
      }
      if (Error err = lm.Insert(t); err) return platform::Unexpected(errors::Wrap(err, "varnel"));
      if (t->HasRangeKeys()) {
        if (Error err = lm_range.Insert(t); err) {
          return platform::Unexpected(errors::Wrap(err, "varnel"));
        }
      }
      if (lowest == nullptr ||
          base::InternalCompare(cmp, LowerBound(*t), LowerBound(*lowest)) < 0) {
        lowest = t.get();
      }
      if (highest == nullptr ||
          base::InternalCompare(cmp, UpperBound(*t), UpperBound(*highest)) > 0) {
        highest = t.get();
      }
    }

    if (level == 0) {
      // L0 tables may overlap in keys, so no key range limits which neighbours matter and the
      // whole level is checked.
      if (Error err = CheckOrdering(*curr.cmp, Level(0), lm.Iter()); err) {
        return platform::Unexpected(errors::Wrap(err, "varnel: internal error"));
      }
      continue;
    }
    // Removing tables cannot make the remaining ones overlap, so only additions call for a check.
    if (added.empty()) continue;
    base::UserKeyBounds lb = lowest->UserKeyBounds();
    base::UserKeyBounds hb = highest->UserKeyBounds();
    base::UserKeyBounds range{lb.start, hb.end};
    // Checks just the stretch from the lowest to the highest added table, so the cost does not
    // grow with the whole level. The extra neighbours bring the pairs at both edges into the
    // check; an iterator that steps off the end is stepped back.
    LevelSlice check =
        lm.Slice().Overlaps(cmp, range).Reslice([](LevelIterator& a, LevelIterator& b) {
          // One more table on each side, where there is one.
          a.tree_iter().Prev();
          if (!a.tree_iter().Valid()) a.tree_iter().Next();
          b.tree_iter().Next();
          if (!b.tree_iter().Valid()) b.tree_iter().Prev();
        });
    if (Error err = CheckOrdering(*curr.cmp, Level(level), check.Iter()); err) {
      return platform::Unexpected(errors::Wrap(err, "varnel: internal error"));
    }
  }
  // Success: the result keeps its references, so the releaser is disarmed before v is handed out.
  releaser.v = nullptr;
  return v;
}

}  // namespace varnel::manifest
