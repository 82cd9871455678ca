/*
 * Classifies how a user-key region meets the tables of a version, going from cheap bound checks to
 * table reads. LSMOverlap walks the L0 sub-levels and then the deeper levels, asking LevelOverlap
 * about each until one reports data. LevelOverlap decides from table bounds where it can, and
 * calls EmptyRegion only when the region lies strictly inside one table. EmptyRegion opens the
 * table's iterators through the factory, and errors from opening or reading them are passed up
 * instead of a verdict.
 */
#include "varnel/internal/overlap/checker.h"

namespace varnel::overlap {

using platform::Error;
using platform::Result;
using platform::Unexpected;

Result<WithLSM> Checker::LSMOverlap(const base::Context* ctx, const base::UserKeyBounds& region,
                                    const manifest::Version& version) {
  WithLSM res;
  res[0].result = Kind::kNoOverlap;
  for (const manifest::LevelSlice& sublevel : version.l0_sublevel_files) {
    auto r = LevelOverlap(ctx, region, sublevel);
    if (!r) return Unexpected(r.error());
    if (r->result == Kind::kDataOverlap) {
      res[0].result = Kind::kDataOverlap;
      // Levels not reached keep the default kNotExamined, so a caller must not read them as free
      // of overlap.
      return res;
    }
    // The split table of a sub-level is not kept.
    if (r->result == Kind::kBoundaryOverlap) res[0].result = Kind::kBoundaryOverlap;
  }
  for (int level = 1; level < manifest::kNumLevels; level++) {
    auto r = LevelOverlap(ctx, region, version.levels[level].Slice());
    if (!r) return Unexpected(r.error());
    // Stored whole, with the split table. A boundary overlap does not end the walk, since a deeper
    // level may still hold data in the region.
    res[level] = *r;
    if (r->result == Kind::kDataOverlap) return res;
  }
  return res;
}

Result<WithLevel> Checker::LevelOverlap(const base::Context* ctx, const base::UserKeyBounds& region,
                                        const manifest::LevelSlice& slice) {
  manifest::LevelIterator files = slice.Iter();
  // One table is enough to look at: if the region runs on to a later table, it also reaches this
  // table's end, which already counts as data overlap below.
  const manifest::TableMetadata* t = files.SeekGE(cmp_, *region.start);
  if (t == nullptr) return WithLevel{Kind::kNoOverlap, nullptr};
  base::UserKeyBounds tb = t->UserKeyBounds();
  // The region ends before the table begins, so it falls in a gap between tables.
  if (!region.end.IsUpperBoundFor(cmp_, *tb.start)) return WithLevel{Kind::kNoOverlap, nullptr};
  // The table has keys inside the region at one of its bounds.
  if (cmp_(*tb.start, *region.start) >= 0 || region.end.CompareUpperBounds(cmp_, tb.end) >= 0) {
    return WithLevel{Kind::kDataOverlap, nullptr};
  }
  auto empty = EmptyRegion(ctx, region, t);
  if (!empty) return Unexpected(empty.error());
  if (*empty) return WithLevel{Kind::kBoundaryOverlap, t};
  return WithLevel{Kind::kDataOverlap, nullptr};
}

Result<bool> Checker::FragmentsEmpty(keyspan::FragmentIterator* it,
                                     const base::UserKeyBounds& region,
                                     std::string_view bounds_start) {
  // Seeking is needed only when the region starts after the table's own start; otherwise the first
  // span is the first candidate.
  keyspan::SpanResult r =
      cmp_(*region.start, bounds_start) > 0 ? it->SeekGE(*region.start) : it->First();
  if (!r) return Unexpected(r.error());
  const keyspan::Span* s = *r;
  if (s == nullptr) return true;
  if (s->keys.empty()) {
    return Unexpected(platform::errors::AssertionFailedf("fragment iterator produced empty span"));
  }
  // The span found is the first that reaches past the region's start, so only its start matters.
  // For region [m, n], a span l-mm starts before the region's end and makes it non-empty; a span
  // starting at p leaves it empty.
  return !region.end.IsUpperBoundFor(cmp_, *s->start);
}

Result<bool> Checker::EmptyRegion(const base::Context* ctx, const base::UserKeyBounds& region,
                                  const manifest::TableMetadata* table) {
  // Range deletions are checked under the point bounds too, because those bounds cover both kinds
  // of key.
  if (table->HasPointKeys()) {
    base::UserKeyBounds pb = table->UserKeyBoundsByType(manifest::KeyType::kPoint);
    if (pb.Overlaps(cmp_, region)) {
      auto points = factory_->Points(ctx, table);
      if (!points) return Unexpected(points.error());
      if (std::unique_ptr<base::InternalIterator> it = std::move(*points); it) {
        base::InternalKV* kv = cmp_(*region.start, *pb.start) > 0
                                   ? it->SeekGE(*region.start, base::kSeekGEFlagsNone)
                                   : it->First();
        // A null key means either the end of the data or a failure, so the error is read before
        // the iterator is closed.
        Error err = kv == nullptr ? it->Error() : Error();
        bool found = kv != nullptr && region.end.IsUpperBoundForInternalKey(cmp_, kv->k);
        Error close_err = it->Close();
        // Errors come before the verdict, and a read error before a close error.
        if (err) return Unexpected(err);
        if (close_err) return Unexpected(close_err);
        if (found) return false;
      }
      auto dels = factory_->RangeDels(ctx, table);
      if (!dels) return Unexpected(dels.error());
      if (keyspan::FragmentIteratorPtr it = std::move(*dels); it) {
        auto empty = FragmentsEmpty(it.get(), region, *pb.start);
        it->Close();
        // Returns on an error or on a key found; only an empty result goes on to the next kind of
        // key.
        if (!empty || !*empty) return empty;
      }
    }
  }
  if (table->HasRangeKeys()) {
    base::UserKeyBounds rb = table->UserKeyBoundsByType(manifest::KeyType::kRange);
    if (rb.Overlaps(cmp_, region)) {
      auto keys = factory_->RangeKeys(ctx, table);
      if (!keys) return Unexpected(keys.error());
      if (keyspan::FragmentIteratorPtr it = std::move(*keys); it) {
        auto empty = FragmentsEmpty(it.get(), region, *rb.start);
        it->Close();
        if (!empty || !*empty) return empty;
      }
    }
  }
  return true;
}

}  // namespace varnel::overlap
