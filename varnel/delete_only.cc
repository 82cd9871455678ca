#include "varnel/delete_only.h"

#include <algorithm>
#include <set>

#include "platform/errors/errors.h"

namespace varnel {

namespace {

size_t Stripe(const compact::Snapshots& s, base::SeqNum seq) { return s.IndexAndSeqNum(seq).first; }

// Whether key lies below the table's upper bound.
bool BelowUpper(const base::Compare& cmp, std::string_view key, const base::UserKeyBounds& b) {
  return b.end.IsUpperBoundFor(cmp, key);
}

}  // namespace

HintOutcome CanDeleteOrExcise(const base::Compare& cmp, const DeleteCompactionHint& h,
                              const manifest::TableMetadata& t, const compact::Snapshots& snapshots,
                              bool excise_enabled) {
  if (t.largest_seq_num_absolute >= h.tombstone_smallest_seq_num) return HintOutcome::kDoesNotApply;
  if (t.smallest_seq_num < h.file_smallest_seq_num) return HintOutcome::kDoesNotApply;
  // An open snapshot between the deletion and the data still reads the data.
  if (Stripe(snapshots, h.tombstone_largest_seq_num) != Stripe(snapshots, t.smallest_seq_num)) {
    return HintOutcome::kDoesNotApply;
  }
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
    if (c > 0 || (c == 0 && b.end.kind == base::BoundaryKind::kExclusive)) {
      return HintOutcome::kDelete;
    }
  }
  if (!excise_enabled) return HintOutcome::kDoesNotApply;
  if (cmp(h.end, smallest) <= 0) return HintOutcome::kDoesNotApply;
  if (BelowUpper(cmp, h.start, b)) return HintOutcome::kExcise;
  return HintOutcome::kDoesNotApply;
}

CheckedDeleteHints CheckDeleteCompactionHints(const base::Compare& cmp, const manifest::Version& v,
                                              std::vector<DeleteCompactionHint> hints,
                                              const compact::Snapshots& snapshots,
                                              bool excise_enabled) {
  CheckedDeleteHints out;
  std::array<std::vector<manifest::TablePtr>, manifest::kNumLevels> reclaim;
  std::set<const manifest::TableMetadata*> claimed;
  for (DeleteCompactionHint& h : hints) {
    if (Stripe(snapshots, h.tombstone_largest_seq_num) !=
            Stripe(snapshots, h.file_smallest_seq_num) ||
        (excise_enabled && out.resolved.size() >= 10)) {
      out.unresolved.push_back(std::move(h));
      continue;
    }
    int64_t net = 0;
    std::array<std::vector<manifest::TablePtr>, manifest::kNumLevels> tentative;
    for (int level = h.tombstone_level + 1; level < manifest::kNumLevels; level++) {
      manifest::LevelIterator it =
          v.Overlaps(level, base::UserKeyBoundsEndExclusive(h.start, h.end)).Iter();
      for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
        const HintOutcome o = CanDeleteOrExcise(cmp, h, *t, snapshots, excise_enabled);
        if (t->IsCompacting() || o == HintOutcome::kDoesNotApply || claimed.contains(t)) continue;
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

Result<manifest::VersionEdit> RunDeleteOnlyCompaction(
    const base::Compare& cmp, const std::vector<CompactionLevel>& inputs,
    const std::vector<DeleteCompactionHint>& hints, const compact::Snapshots& snapshots,
    bool excise_enabled) {
  const std::vector<DeleteHintFragment> fragments = FragmentDeleteCompactionHints(cmp, hints);
  manifest::VersionEdit ve;
  for (const CompactionLevel& l : inputs) {
    if (l.level == 0) platform::ThrowPanic("cannot run delete-only compaction for L0");
    size_t pos = 0;
    manifest::LevelIterator it = l.files.Iter();
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      const base::UserKeyBounds b = t->UserKeyBounds();
      const std::string_view smallest = b.start.value_or("");
      while (pos < fragments.size() && cmp(fragments[pos].start, smallest) <= 0) pos++;
      if (pos > 0) pos--;
      bool deleted = false;
      for (size_t i = pos;
           i < fragments.size() && !deleted && BelowUpper(cmp, fragments[i].start, b); i++) {
        for (const DeleteCompactionHint* h : fragments[i].hints) {
          if (h->tombstone_level >= l.level) continue;
          const HintOutcome o = CanDeleteOrExcise(cmp, *h, *t, snapshots, excise_enabled);
          if (o == HintOutcome::kDoesNotApply) continue;
          if (o == HintOutcome::kExcise) {
            return platform::Unexpected(platform::errors::AssertionFailedf(
                "varnel: delete-only compaction hint excising a file is not supported in this "
                "version"));
          }
          ve.deleted_tables.emplace(manifest::DeletedTableEntry{l.level, t->table_num},
                                    it.tree_iter().Cur());
          deleted = true;
          break;
        }
        if (!deleted) pos = i + 1;
      }
    }
  }
  return ve;
}

}  // namespace varnel
