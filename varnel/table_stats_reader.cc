/*
 * Serves the statistics loader from a file cache handle: properties, size estimates and deletion
 * spans of one table at a time. For spans it drains the table's range deletion iterator and, where
 * there are range keys, its range key iterator, and CombineDeletionSpans then cuts both lists at
 * their common boundaries into one sorted list. Errors from the handle or an iterator are passed
 * on, and no partial list is returned.
 */
#include "varnel/table_stats_reader.h"

#include <algorithm>

namespace varnel {

namespace {

// Every span of it, keys restricted to the deletion kinds.
Result<std::vector<DeletionSpan>> CollectSpans(keyspan::FragmentIterator* it) {
  std::vector<DeletionSpan> out;
  for (keyspan::SpanResult s = it->First();; s = it->Next()) {
    if (!s) return std::unexpected(s.error());
    if (*s == nullptr) break;
    DeletionSpan d;
    d.start = std::string(*(*s)->start);
    d.end = std::string(*(*s)->end);
    for (const keyspan::Key& k : (*s)->keys) {
      const base::InternalKeyKind kind = k.Kind();
      if (kind == base::InternalKeyKind::kRangeDelete ||
          kind == base::InternalKeyKind::kRangeKeyDelete) {
        d.keys.push_back(k.trailer);
      }
    }
    // Spans left without deletion keys, such as those that only set range keys, are dropped.
    if (!d.keys.empty()) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Example: a range deletion over a-e at 5 and a range-key deletion over c-g at 8 give the bounds
// a, c, e, g and the spans a-c with 5, c-e with 8 and 5, and e-g with 8.
std::vector<DeletionSpan> CombineDeletionSpans(const base::Compare& cmp,
                                               const std::vector<DeletionSpan>& range_dels,
                                               const std::vector<DeletionSpan>& range_keys) {
  // The views point into the input spans, which must stay unchanged until the result is built.
  std::vector<std::string_view> bounds;
  for (const auto* list : {&range_dels, &range_keys}) {
    for (const DeletionSpan& s : *list) {
      bounds.push_back(s.start);
      bounds.push_back(s.end);
    }
  }
  auto less = [&](std::string_view a, std::string_view b) { return cmp(a, b) < 0; };
  std::sort(bounds.begin(), bounds.end(), less);
  bounds.erase(std::unique(bounds.begin(), bounds.end(),
                           [&](std::string_view a, std::string_view b) { return cmp(a, b) == 0; }),
               bounds.end());

  std::vector<DeletionSpan> out;
  size_t next[2] = {0, 0};
  const std::vector<DeletionSpan>* lists[2] = {&range_dels, &range_keys};
  for (size_t i = 0; i + 1 < bounds.size(); i++) {
    const std::string_view start = bounds[i], end = bounds[i + 1];
    std::vector<base::InternalKeyTrailer> keys;
    for (int l = 0; l < 2; l++) {
      const std::vector<DeletionSpan>& list = *lists[l];
      // Both lists are sorted and disjoint: a span that ends at or before start is done.
      while (next[l] < list.size() && cmp(list[next[l]].end, start) <= 0) next[l]++;
      // No boundary lies strictly between start and end, so a span that covers start covers the
      // whole interval.
      if (next[l] < list.size() && cmp(list[next[l]].start, start) <= 0) {
        keys.insert(keys.end(), list[next[l]].keys.begin(), list[next[l]].keys.end());
      }
    }
    if (keys.empty()) continue;
    std::sort(keys.begin(), keys.end(), std::greater<>());
    // Touching pieces with identical keys become one span again, so a boundary that changes
    // nothing leaves no split. Sorting first makes the comparison independent of which list a key
    // came from.
    if (!out.empty() && cmp(out.back().end, start) == 0 && out.back().keys == keys) {
      out.back().end = std::string(end);
      continue;
    }
    out.push_back(DeletionSpan{std::string(start), std::string(end), std::move(keys)});
  }
  return out;
}

Result<sstable::CommonProperties> FileCacheStatsReader::Properties(
    const manifest::TableMetadata& t) {
  Result<sstable::Properties> p = handle_->GetTableProperties(t);
  if (!p) return std::unexpected(p.error());
  // Only a virtual table needs scaling, by its size against that of its backing.
  if (!t.is_virtual) return static_cast<const sstable::CommonProperties&>(*p);
  return p->GetScaledProperties(t.table_backing->size, t.size);
}

Result<uint64_t> FileCacheStatsReader::EstimateDiskUsage(const manifest::TableMetadata& t,
                                                         std::string_view start,
                                                         std::string_view end) {
  return handle_->EstimateSize(t, start, end);
}

Result<std::vector<DeletionSpan>> FileCacheStatsReader::DeletionSpans(
    const manifest::TableMetadata& t) {
  Result<keyspan::FragmentIteratorPtr> rd = handle_->NewRangeDelIter(nullptr, t);
  if (!rd) return std::unexpected(rd.error());
  Result<std::vector<DeletionSpan>> dels = CollectSpans(rd->get());
  // Closed before the result is examined, so a failed read closes the iterator too, but only if
  // this pointer owns it.
  if (rd->get_deleter().owned) (*rd)->Close();
  if (!dels) return dels;
  std::vector<DeletionSpan> rk_dels;
  if (t.has_range_keys) {
    Result<keyspan::FragmentIteratorPtr> rk = handle_->NewRangeKeyIter(nullptr, t);
    if (!rk) return std::unexpected(rk.error());
    Result<std::vector<DeletionSpan>> r = CollectSpans(rk->get());
    if (rk->get_deleter().owned) (*rk)->Close();
    if (!r) return r;
    rk_dels = std::move(*r);
  }
  if (rk_dels.empty()) return dels;
  return CombineDeletionSpans(comparer_->Compare, *dels, rk_dels);
}

// Looks at the counts before any scaling for virtual tables. A true answer only leads the loader
// to call DeletionSpans, which may still return an empty list.
Result<bool> FileCacheStatsReader::HasDeletionSpans(const manifest::TableMetadata& t) {
  Result<sstable::Properties> p = handle_->GetTableProperties(t);
  if (!p) return std::unexpected(p.error());
  return p->num_range_deletions > 0 || p->num_range_key_dels > 0;
}

}  // namespace varnel
