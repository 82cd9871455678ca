/*
 * Frees space by dropping tables, or cutting ranges out of them, where a range deletion recorded
 * as a hint already covers their contents. CheckDeleteCompactionHints matches the hints against a
 * version and picks the input tables; RunDeleteOnlyCompaction later turns those inputs into a
 * version edit, using the hints cut into fragments by key. Both decide through CanDeleteOrExcise,
 * so the hints and snapshots given to the run must still justify every input, or it panics. Table
 * contents are not read here; cutting a table is left to the excise callback.
 */
#include "varnel/delete_only.h"

#include <algorithm>
#include <set>

#include "platform/errors/errors.h"

namespace varnel {

namespace {

// Two sequence numbers with the same index have no open snapshot between them, so no snapshot sees
// the older without the newer.
size_t Stripe(const compact::Snapshots& s, base::SeqNum seq) { return s.IndexAndSeqNum(seq).first; }

// Whether key lies below the table's upper bound.
bool BelowUpper(const base::Compare& cmp, std::string_view key, const base::UserKeyBounds& b) {
  return b.end.IsUpperBoundFor(cmp, key);
}

}  // namespace

// Decides from sequence numbers, key kinds and bounds alone. Every key in the table must be older
// than every tombstone of the hint: with tombstones from 100 and a file_smallest_seq_num of 20, a
// table spanning 25 to 60 passes, while 25 to 100 and 15 to 60 do not.
HintOutcome CanDeleteOrExcise(const base::Compare& cmp, const DeleteCompactionHint& h,
                              const manifest::TableMetadata& t, const compact::Snapshots& snapshots,
                              bool excise_enabled) {
  if (t.largest_seq_num_absolute >= h.tombstone_smallest_seq_num) return HintOutcome::kDoesNotApply;
  if (t.smallest_seq_num < h.file_smallest_seq_num) return HintOutcome::kDoesNotApply;
  // An open snapshot between the deletion and the data still reads the data.
  if (Stripe(snapshots, h.tombstone_largest_seq_num) != Stripe(snapshots, t.smallest_seq_num)) {
    return HintOutcome::kDoesNotApply;
  }
  // A hint for one kind of key says nothing about the other, so a table that also holds the other
  // kind is left alone as a whole.
  switch (h.hint_type) {
    case DeleteCompactionHintType::kPointKeyOnly:
      if (t.HasRangeKeys()) return HintOutcome::kDoesNotApply;
      break;
    case DeleteCompactionHintType::kRangeKeyOnly:
      if (t.HasPointKeys()) return HintOutcome::kDoesNotApply;
      break;
    case DeleteCompactionHintType::kPointAndRangeKey:
      break;
    default:
      platform::Panicf("varnel: unknown delete compaction hint type: %d", int(h.hint_type));
  }
  const base::UserKeyBounds b = t.UserKeyBounds();
  const std::string_view smallest = b.start.value_or("");
  const std::string_view upper = b.end.key.value_or("");
  if (cmp(h.start, smallest) <= 0) {
    const int c = cmp(h.end, upper);
    // The end of a hint is exclusive. A hint from b to f does not cover a table whose last key is
    // f itself, but it does cover one whose bound at f is exclusive.
    if (c > 0 || (c == 0 && b.end.kind == base::BoundaryKind::kExclusive)) {
      return HintOutcome::kDelete;
    }
  }
  if (!excise_enabled) return HintOutcome::kDoesNotApply;
  if (cmp(h.end, smallest) <= 0) return HintOutcome::kDoesNotApply;
  if (BelowUpper(cmp, h.start, b)) return HintOutcome::kExcise;
  return HintOutcome::kDoesNotApply;
}

// A hint ends in one of three ways: kept as unresolved for a later try, resolved with its tables
// added to the inputs, or dropped because it would not pay. One that matches no table has a net of
// zero and counts as resolved.
CheckedDeleteHints CheckDeleteCompactionHints(const base::Compare& cmp, const manifest::Version& v,
                                              std::vector<DeleteCompactionHint> hints,
                                              const compact::Snapshots& snapshots,
                                              bool excise_enabled) {
  CheckedDeleteHints out;
  std::array<std::vector<manifest::TablePtr>, manifest::kNumLevels> reclaim;
  std::set<const manifest::TableMetadata*> claimed;
  for (DeleteCompactionHint& h : hints) {
    // A snapshot between the tombstones and the oldest data may close later, so the hint is kept.
    // With excises on, hints after the tenth resolved one wait as well.
    if (Stripe(snapshots, h.tombstone_largest_seq_num) !=
            Stripe(snapshots, h.file_smallest_seq_num) ||
        (excise_enabled && out.resolved.size() >= 10)) {
      out.unresolved.push_back(std::move(h));
      continue;
    }
    int64_t net = 0;
    std::array<std::vector<manifest::TablePtr>, manifest::kNumLevels> tentative;
    // Only levels below the tombstone's own are searched, which also keeps L0 out of the inputs;
    // the run panics on L0.
    for (int level = h.tombstone_level + 1; level < manifest::kNumLevels; level++) {
      manifest::LevelIterator it =
          v.Overlaps(level, base::UserKeyBoundsEndExclusive(h.start, h.end)).Iter();
      for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
        const HintOutcome o = CanDeleteOrExcise(cmp, h, *t, snapshots, excise_enabled);
        if (t->IsCompacting() || o == HintOutcome::kDoesNotApply || claimed.contains(t)) continue;
        // Counts tables removed minus tables left behind. A deleted table gives 1, one trimmed at
        // a single side 0, and one cut in the middle -1, as both ends remain. Deleting one table
        // and splitting another comes to 0 and is accepted.
        net++;
        if (o == HintOutcome::kExcise) {
          const base::UserKeyBounds b = t->UserKeyBounds();
          if (cmp(h.start, b.start.value_or("")) > 0) net--;
          if (BelowUpper(cmp, h.end, b)) net--;
        }
        tentative[size_t(level)].push_back(it.tree_iter().Cur());
      }
    }
    // Acting on the hint would leave more tables than it removes.
    if (net < 0) continue;
    // Tables are claimed only once their hint is accepted, so a dropped hint does not block them
    // for later hints. The claim keeps a table from entering the inputs twice.
    for (size_t l = 0; l < tentative.size(); l++) {
      for (auto& t : tentative[l]) {
        claimed.insert(t.get());
        reclaim[l].push_back(std::move(t));
      }
    }
    out.resolved.push_back(std::move(h));
  }
  for (size_t l = 0; l < reclaim.size(); l++) {
    if (reclaim[l].empty()) continue;
    out.inputs.push_back(
        CompactionLevel{int(l), manifest::NewLevelSliceKeySorted(cmp, reclaim[l]), {}});
  }
  return out;
}

// Each fragment runs from its start to the start of the next and lists the hints covering it.
// Hints a to e and c to g give a with the first, c with both, e with the second, and g with none.
// The fragments point into the hints vector, which must outlive them unchanged.
std::vector<DeleteHintFragment> FragmentDeleteCompactionHints(
    const base::Compare& cmp, const std::vector<DeleteCompactionHint>& hints) {
  std::vector<DeleteHintFragment> f;
  f.reserve(2 * hints.size());
  for (const auto& h : hints) {
    f.push_back({h.start, {}});
    f.push_back({h.end, {}});
  }
  std::sort(f.begin(), f.end(), [&](const DeleteHintFragment& a, const DeleteHintFragment& b) {
    return cmp(a.start, b.start) < 0;
  });
  f.erase(std::unique(f.begin(), f.end(),
                      [](const DeleteHintFragment& a, const DeleteHintFragment& b) {
                        return a.start == b.start;
                      }),
          f.end());
  auto lower = [&](std::string_view k) {
    return size_t(std::lower_bound(f.begin(), f.end(), k,
                                   [&](const DeleteHintFragment& a, std::string_view key) {
                                     return cmp(a.start, key) < 0;
                                   }) -
                  f.begin());
  };
  for (const auto& h : hints) {
    for (size_t i = lower(h.start), e = lower(h.end); i < e; i++) f[i].hints.push_back(&h);
  }
  return f;
}

namespace {

// Applies outcome o of hint h to table t of level: t leaves the edit's level, and an excise
// leaves its remainders in its place. The new entries of the edit, or none.
Result<std::vector<manifest::NewTableEntry>> ApplyHintOnFile(
    const DeleteCompactionHint& h, const manifest::TablePtr& t, int level, HintOutcome o,
    const DeleteOnlyExcise& excise, LevelMetrics* m, manifest::VersionEdit* ve) {
  std::vector<manifest::NewTableEntry> added;
  switch (o) {
    case HintOutcome::kDoesNotApply:
      return added;
    case HintOutcome::kDelete:
      ve->deleted_tables.emplace(manifest::DeletedTableEntry{level, t->table_num}, t);
      m->tables_deleted++;
      return added;
    case HintOutcome::kExcise:
      break;
  }
  if (!excise) {
    return platform::Unexpected(platform::errors::AssertionFailedf(
        "varnel: delete-only compaction hint excising a file is not supported in this version"));
  }
  m->tables_excised++;
  Result<ExciseResult> r = excise(base::UserKeyBoundsEndExclusive(h.start, h.end), t, level);
  if (!r) {
    return platform::Unexpected(
        platform::errors::Wrap(r.error(), "error when running excise for delete-only compaction"));
  }
  // The excise appends its remainders to new_tables, so the entries past the old size are exactly
  // those made from this table.
  const size_t before = ve->new_tables.size();
  ApplyExciseToVersionEdit(ve, t, *r, level);
  added.assign(ve->new_tables.begin() + ptrdiff_t(before), ve->new_tables.end());
  return added;
}

// Removes what one hint's excise made and a later hint deleted, sorts the new tables, keeps
// only the backings that remaining virtual tables use, and names the tables whose files stay
// behind remainders.
std::vector<std::string> FinishDeleteOnlyEdit(manifest::VersionEdit* ve) {
  // A remainder made by one hint and deleted by a later one cancels out: the predicate erases its
  // deletion and thereby drops its addition. If table 7 is cut into 20 and 21 and 21 is then
  // deleted, the edit deletes 7 and adds 20. The steps below rely on this cleaned list.
  std::erase_if(ve->new_tables, [ve](const manifest::NewTableEntry& nt) {
    return ve->deleted_tables.erase(manifest::DeletedTableEntry{nt.level, nt.meta->table_num}) > 0;
  });
  std::sort(ve->new_tables.begin(), ve->new_tables.end(),
            [](const manifest::NewTableEntry& a, const manifest::NewTableEntry& b) {
              return a.meta->table_num < b.meta->table_num;
            });
  auto backs_remainder = [ve](base::DiskFileNum n) {
    return std::any_of(ve->new_tables.begin(), ve->new_tables.end(),
                       [n](const manifest::NewTableEntry& nt) {
                         return nt.meta->is_virtual && nt.meta->table_backing->disk_file_num == n;
                       });
  };
  std::erase_if(ve->created_backing_tables, [&](const std::shared_ptr<manifest::TableBacking>& b) {
    return !backs_remainder(b->disk_file_num);
  });
  std::vector<manifest::TableMetadata*> deleted;
  for (const auto& [e, t] : ve->deleted_tables) deleted.push_back(t.get());
  std::sort(deleted.begin(), deleted.end(),
            [](const manifest::TableMetadata* a, const manifest::TableMetadata* b) {
              return a->table_num < b->table_num;
            });
  std::vector<std::string> annotations;
  for (const manifest::TableMetadata* t : deleted) {
    if (backs_remainder(t->table_backing->disk_file_num)) {
      annotations.push_back("(excised: " + base::String(t->table_num) + ")");
    }
  }
  return annotations;
}

}  // namespace

// Walks each level's tables and the fragments together in key order. Any error ends the run
// without a result, and each input must end up among the deleted tables, since an excised table is
// replaced by its remainders.
Result<DeleteOnlyResult> RunDeleteOnlyCompaction(
    const base::Compare& cmp, const std::vector<CompactionLevel>& inputs,
    const std::vector<DeleteCompactionHint>& hints, const compact::Snapshots& snapshots,
    bool excise_enabled, const DeleteOnlyExcise& excise, LevelMetricsDelta* metrics) {
  const std::vector<DeleteHintFragment> fragments = FragmentDeleteCompactionHints(cmp, hints);
  DeleteOnlyResult out;
  manifest::VersionEdit& ve = out.ve;
  for (const CompactionLevel& l : inputs) {
    if (l.level == 0) platform::ThrowPanic("cannot run delete-only compaction for L0");
    std::optional<LevelMetrics>& slot = (*metrics)[size_t(l.level)];
    LevelMetrics& m = slot ? *slot : slot.emplace();
    size_t pos = 0;
    manifest::LevelIterator it = l.files.Iter();
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      const manifest::TablePtr table = it.tree_iter().Cur();
      // The fragments are matched against the table's own bounds, also once a hint left only
      // a remainder of it to test further hints against.
      const base::UserKeyBounds b = t->UserKeyBounds();
      const std::string_view smallest = b.start.value_or("");
      while (pos < fragments.size() && cmp(fragments[pos].start, smallest) <= 0) pos++;
      // Steps back to the last fragment starting at or before the table, which may reach into it.
      // With starts a, c, e and g and a table from d to f, the loop stops at e, this returns to c,
      // and c and e are tried. It also brings back a fragment shared with the previous table.
      if (pos > 0) pos--;
      manifest::TablePtr current = table;
      for (; pos < fragments.size() && BelowUpper(cmp, fragments[pos].start, b); pos++) {
        for (const DeleteCompactionHint* h : fragments[pos].hints) {
          if (h->tombstone_level >= l.level) continue;
          const HintOutcome o = CanDeleteOrExcise(cmp, *h, *current, snapshots, excise_enabled);
          Result<std::vector<manifest::NewTableEntry>> added =
              ApplyHintOnFile(*h, current, l.level, o, excise, &m, &ve);
          if (!added) return platform::Unexpected(added.error());
          if (ve.deleted_tables.contains(
                  manifest::DeletedTableEntry{l.level, current->table_num})) {
            // A whole deletion adds nothing, so current stays null and the loops end. After an
            // excise the last remainder takes its place just below. A hint met again in its next
            // fragment no longer applies to that remainder, which lies outside its range.
            current = nullptr;
          }
          // Further hints apply to what is left on the right.
          if (!added->empty()) current = added->back().meta;
          if (current == nullptr) break;
        }
        if (current == nullptr) break;
      }
      if (!ve.deleted_tables.contains(manifest::DeletedTableEntry{l.level, t->table_num})) {
        platform::ThrowPanic(
            "varnel: delete-only compaction scheduled with hints that did not delete or excise "
            "a file");
      }
    }
  }
  out.annotations = FinishDeleteOnlyEdit(&ve);
  return out;
}

}  // namespace varnel
