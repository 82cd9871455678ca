// Excising a key span from the LSM by editing its shape: tables inside the span leave their
// level, tables across an edge are replaced by virtual remainders over the same backing.
#include "varnel/excise.h"

#include "platform/defer/defer.h"
#include "varnel/db_impl.h"
#include "varnel/sstable/block/category_stats.h"

namespace varnel {

namespace errors = platform::errors;
using base::InternalKey;
using base::InternalKeyKind;
using platform::Unexpected;

namespace {

// A key at or past user key u: above it, or at it and not an exclusive sentinel.
bool AtOrPast(const base::Compare& cmp, const InternalKey& k, std::string_view u) {
  // With u = "g", the key g#5 and the key k#2 both qualify, while a range deletion ending
  // exclusively at g does not, because it covers nothing at g itself.
  const int c = cmp(k.user_key, u);
  return c > 0 || (c == 0 && !k.IsExclusiveSentinel());
}

// Keeps copies of the keys a remainder's bounds are built from until the bounds own theirs.
struct KeyCopies {
  // Each string has its own heap allocation, so views handed out earlier stay valid when the
  // vector grows. Storing the strings directly would move short ones, with their inline
  // characters, and leave those views dangling.
  std::vector<std::unique_ptr<std::string>> bufs;
  std::string_view Copy(std::string_view s) {
    bufs.push_back(std::make_unique<std::string>(s));
    return *bufs.back();
  }
  InternalKey Copy(const InternalKey& k) { return InternalKey{Copy(k.user_key), k.trailer}; }
};

// Sets the left remainder's bounds from the table's metadata alone, without reading the table.
// Point keys and range keys are handled separately, and a kind that has nothing before start is
// left unset. With point bounds c to m and start g, the remainder gets c up to but excluding g,
// even if the last real key before g is d. The bounds may thus be wider than the data, but never
// narrower.
void LooseLeft(const base::Compare& cmp, const manifest::TableMetadata& src,
               manifest::TableMetadata* rem, std::string_view start) {
  if (src.HasPointKeys() && cmp(src.point_key_bounds.SmallestUserKey(), start) < 0) {
    InternalKey largest = src.point_key_bounds.Largest();
    // A largest key already below start, or an exclusive sentinel at start, is kept as it is,
    // since it reaches no excised key.
    if (AtOrPast(cmp, largest, start)) {
      largest = base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, start);
    }
    rem->ExtendPointKeyBounds(cmp, src.point_key_bounds.Smallest(), largest);
  }
  if (src.HasRangeKeys() && cmp(src.RangeKeyBounds().SmallestUserKey(), start) < 0) {
    InternalKey largest = src.RangeKeyBounds().Largest();
    if (AtOrPast(cmp, largest, start)) {
      largest = base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeyDelete, start);
    }
    rem->ExtendRangeKeyBounds(cmp, src.RangeKeyBounds().Smallest(), largest);
  }
}

// Mirror of LooseLeft for the part after the span. The remainder may begin at the end key itself,
// so this only suits an exclusive end; ExciseTable switches to exact bounds for an inclusive one.
void LooseRight(const base::Compare& cmp, const manifest::TableMetadata& src,
                manifest::TableMetadata* rem, const base::UserKeyBoundary& end) {
  const std::string_view e = *end.key;
  // True when the table's smallest key lies before the end of the span and must be moved up to it.
  // A table starting at k with the span ending at g keeps its own smallest key.
  auto past = [&](const InternalKey& s) {
    const int c = cmp(e, s.user_key);
    return c > 0 || (c == 0 && s.IsExclusiveSentinel());
  };
  if (src.HasPointKeys() && !end.IsUpperBoundForInternalKey(cmp, src.point_key_bounds.Largest())) {
    InternalKey smallest = src.point_key_bounds.Smallest();
    // The first of all keys at e: the table's own keys there (its last one, perhaps) stay
    // inside the remainder's bounds.
    if (past(smallest)) {
      smallest = base::MakeInternalKey(e, base::kSeqNumMax, InternalKeyKind::kDeleteSized);
    }
    rem->ExtendPointKeyBounds(cmp, smallest, src.point_key_bounds.Largest());
  }
  if (src.HasRangeKeys() && !end.IsUpperBoundForInternalKey(cmp, src.RangeKeyBounds().Largest())) {
    InternalKey smallest = src.RangeKeyBounds().Smallest();
    if (past(smallest)) smallest = base::MakeInternalKey(e, 0, InternalKeyKind::kRangeKeySet);
    rem->ExtendRangeKeyBounds(cmp, smallest, src.RangeKeyBounds().Largest());
  }
}

// Finds the left remainder's largest keys by seeking in the table's iterators, so the bounds
// follow the data. The smallest keys carry over from the source, since the enclosing checks have
// shown that they lie before start. The source may itself be a virtual table with loose bounds, so
// the seeks can find nothing at all; rem then stays without bounds and ExciseTable drops it.
platform::Error DetermineLeft(const base::Compare& cmp, const manifest::TableMetadata& src,
                              manifest::TableMetadata* rem, std::string_view start,
                              const IterSet& iters) {
  KeyCopies keys;
  if (src.HasPointKeys() && cmp(src.point_key_bounds.SmallestUserKey(), start) < 0) {
    base::InternalKV* kv = iters.Point()->SeekLT(start, base::SeekLTFlags{});
    // A null result means either no key or a failed read. Without this check a read error would
    // pass for an empty left side, and the keys there would be lost.
    if (platform::Error e = iters.Point()->Error(); e) return e;
    if (kv != nullptr)
      rem->ExtendPointKeyBounds(cmp, src.point_key_bounds.Smallest(), keys.Copy(kv->k));
    keyspan::SpanResult s = iters.RangeDeletion()->SeekLT(start);
    if (!s) return s.error();
    if (*s != nullptr) {
      // A deletion over [c, k) with start g is cut to [c, g), while one over [c, e) keeps its end
      // at e. Extending the point bounds a second time widens them if the deletion reaches past
      // the last point key.
      std::string_view end = cmp(*(*s)->end, start) < 0 ? *(*s)->end : start;
      rem->ExtendPointKeyBounds(
          cmp, src.point_key_bounds.Smallest(),
          base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, keys.Copy(end)));
    }
  }
  if (src.HasRangeKeys() && cmp(src.RangeKeyBounds().SmallestUserKey(), start) < 0) {
    keyspan::SpanResult s = iters.RangeKey()->SeekLT(start);
    if (!s) return s.error();
    if (*s != nullptr) {
      std::string_view end = cmp(*(*s)->end, start) < 0 ? *(*s)->end : start;
      // The sentinel takes the kind of the span's last key, where range deletions have just one
      // possible kind.
      rem->ExtendRangeKeyBounds(
          cmp, src.RangeKeyBounds().Smallest(),
          base::MakeExclusiveSentinelKey((*s)->keys.back().Kind(), keys.Copy(end)));
    }
  }
  return {};
}

// The smallest key of the right remainder's spans: that of the first span at or after e, cut
// to start at e where it straddles e (refused for an inclusive end). Empty without such a span.
Result<std::optional<InternalKey>> RightSpanStart(const base::Compare& cmp,
                                                  keyspan::FragmentIterator* it, std::string_view e,
                                                  bool inclusive, const char* what,
                                                  KeyCopies* keys) {
  keyspan::SpanResult s = it->SeekGE(e);
  if (!s) return Unexpected(s.error());
  if (*s == nullptr) return std::optional<InternalKey>();
  std::string_view new_start = *(*s)->start;
  // A span from c to m with an exclusive end g is cut to begin at g. With an inclusive end, the
  // remainder would have to begin just after g, and no key can be named for that, so even a span
  // starting exactly at g is refused.
  if (cmp(new_start, e) <= 0) {
    if (inclusive) {
      return Unexpected(errors::AssertionFailedf(
          "cannot truncate %s during excise with an inclusive upper bound", what));
    }
    new_start = e;
  }
  return std::optional<InternalKey>(InternalKey{keys->Copy(new_start), (*s)->keys.front().trailer});
}

// Finds the right remainder's smallest keys by seeking to the end key, and keeps the source's
// largest keys. An end that already bounds the largest key of one kind means that nothing of that
// kind survives on the right, so its iterators are not touched.
platform::Error DetermineRight(const base::Compare& cmp, const manifest::TableMetadata& src,
                               manifest::TableMetadata* rem, const base::UserKeyBoundary& end,
                               const IterSet& iters) {
  KeyCopies keys;
  const std::string_view e = *end.key;
  const bool inclusive = end.kind == base::BoundaryKind::kInclusive;
  if (src.HasPointKeys() && !end.IsUpperBoundForInternalKey(cmp, src.point_key_bounds.Largest())) {
    base::InternalKV* kv = iters.Point()->SeekGE(e, base::SeekGEFlags{});
    if (platform::Error err = iters.Point()->Error(); err) return err;
    if (kv != nullptr) {
      // The seek stops at the first key at or after e. A key at e itself lies inside an inclusive
      // span, and older versions of it may follow, so the cut is refused rather than made through
      // one user key. If the first key found is k, beyond e, the remainder simply starts there.
      if (inclusive && cmp(kv->k.user_key, e) == 0) {
        return errors::AssertionFailedf(
            "cannot excise with an inclusive end key and data overlap at end key");
      }
      rem->ExtendPointKeyBounds(cmp, keys.Copy(kv->k), src.point_key_bounds.Largest());
    }
    Result<std::optional<InternalKey>> k =
        RightSpanStart(cmp, iters.RangeDeletion(), e, inclusive, "rangedel", &keys);
    if (!k) return k.error();
    if (*k) rem->ExtendPointKeyBounds(cmp, **k, src.point_key_bounds.Largest());
  }
  if (src.HasRangeKeys() && !end.IsUpperBoundForInternalKey(cmp, src.RangeKeyBounds().Largest())) {
    Result<std::optional<InternalKey>> k =
        RightSpanStart(cmp, iters.RangeKey(), e, inclusive, "range key", &keys);
    if (!k) return k.error();
    if (*k) rem->ExtendRangeKeyBounds(cmp, **k, src.RangeKeyBounds().Largest());
  }
  return {};
}

}  // namespace

// Computes what is left of one table once the span is removed, without changing any version;
// ApplyExciseToVersionEdit records the result. The table must overlap the span, otherwise an
// assertion error comes back. Either side of the result may be null.
Result<ExciseResult> ExciseTable(const ExciseEnv& env, const base::UserKeyBounds& bounds,
                                 const manifest::TablePtr& t, int level,
                                 ExciseBoundsPolicy policy) {
  const base::Compare& cmp = env.comparer->Compare;
  if (!t->UserKeyBounds().Overlaps(cmp, bounds)) {
    return Unexpected(errors::AssertionFailedf("excise span does not overlap table"));
  }
  // A table wholly inside the span leaves no remainder. Both sides are null, and the caller's edit
  // then just deletes the table.
  if (bounds.ContainsInternalKey(cmp, t->Smallest()) &&
      bounds.ContainsInternalKey(cmp, t->Largest())) {
    return ExciseResult{};
  }
  bool loose = policy == ExciseBoundsPolicy::kLoose ||
               (policy == ExciseBoundsPolicy::kDeterminedIfLocal && !env.is_local(*t));
  // LooseRight could start the remainder at the end key, which an inclusive span covers, so the
  // remainder would overlap the span. This overrides even kLoose.
  if (bounds.end.kind == base::BoundaryKind::kInclusive) loose = false;

  IterSet iters;
  // Declared after iters, so it closes them before they are destroyed, on the early error returns
  // as well. Both remainders are built from the same open iterators.
  platform::Defer close_iters([&iters] { (void)iters.CloseAll(); });
  if (!loose) {
    IterOptions o;
    o.category = uint8_t(sstable::block::CategoryIngest());
    o.layer = manifest::Level(level);
    Result<IterSet> s = env.new_iters(nullptr, *t, &o, InternalIterOpts{},
                                      kIterPointKeys | kIterRangeDeletions | kIterRangeKeys);
    if (!s) return Unexpected(s.error());
    iters = std::move(*s);
  }

  // Builds one remainder as a virtual table over t's backing. It returns a null pointer, not an
  // error, when the side turns out to hold no keys.
  auto make = [&](bool left) -> Result<manifest::TablePtr> {
    auto rem = std::make_shared<manifest::TableMetadata>();
    rem->table_num = env.next_table_num();
    rem->is_virtual = true;
    // The remainder holds a subset of t's keys, so t's sequence number range still encloses them,
    // though it may be wider than needed.
    rem->smallest_seq_num = t->smallest_seq_num;
    rem->largest_seq_num = t->largest_seq_num;
    rem->largest_seq_num_absolute = t->largest_seq_num_absolute;
    rem->synthetic_prefix_and_suffix = t->synthetic_prefix_and_suffix;
    rem->blob_reference_depth = t->blob_reference_depth;
    if (loose) {
      left ? LooseLeft(cmp, *t, rem.get(), *bounds.start)
           : LooseRight(cmp, *t, rem.get(), bounds.end);
    } else {
      platform::Error e = left ? DetermineLeft(cmp, *t, rem.get(), *bounds.start, iters)
                               : DetermineRight(cmp, *t, rem.get(), bounds.end, iters);
      if (e) return Unexpected(e);
    }
    if (!rem->HasPointKeys() && !rem->HasRangeKeys()) return manifest::TablePtr{};
    rem->AttachVirtualBacking(t->table_backing);
    if (loose) {
      // Loose bounds come without reading the table, so each side is simply assumed to be half of
      // it, rounded up: a table of 7 bytes gives 4 for either side.
      rem->size = (t->size + 1) / 2;
    } else {
      Result<uint64_t> n = env.estimate_size(*t, rem->Smallest().user_key, rem->Largest().user_key);
      if (!n) return Unexpected(n.error());
      // An estimate of zero is raised to 1, so a remainder that holds keys never counts as empty.
      rem->size = std::max<uint64_t>(*n, 1);
    }
    for (const manifest::BlobReference& r : t->blob_references) {
      manifest::BlobReference s = r;
      // Shares out the referenced blob bytes by table size. A reference of 1000 bytes from a table
      // of size 100 becomes 250 in a remainder of size 25. Multiplying first keeps the integer
      // division from rounding the ratio down to zero.
      s.value_size = t->size == 0 ? 1 : std::max<uint64_t>(1, r.value_size * rem->size / t->size);
      rem->blob_references.push_back(s);
    }
    if (platform::Error e = rem->Validate(cmp, env.comparer->FormatKey); e) return Unexpected(e);
    rem->ValidateVirtual(*t);
    return rem;
  };

  ExciseResult out;
  // For a table from c to p and the span [f, k), both this test and the one for the right side
  // hold. For the span [a, k) only the right remainder is built.
  if (cmp(t->Smallest().user_key, *bounds.start) < 0) {
    Result<manifest::TablePtr> l = make(true);
    if (!l) return Unexpected(l.error());
    out.left = std::move(*l);
  }
  if (!bounds.end.IsUpperBoundForInternalKey(cmp, t->Largest())) {
    Result<manifest::TablePtr> r = make(false);
    if (!r) return Unexpected(r.error());
    out.right = std::move(*r);
  }
  return out;
}

// Records the cut in the edit: t leaves its level and any remainders join the same level. With
// both remainders null, only the deletion is recorded.
void ApplyExciseToVersionEdit(manifest::VersionEdit* ve, const manifest::TablePtr& t,
                              const ExciseResult& r, int level) {
  ve->deleted_tables[manifest::DeletedTableEntry{level, t->table_num}] = t;
  // A physical table's backing becomes shared by virtual tables here for the first time, so the
  // edit must introduce it. A table that is already virtual has a backing introduced earlier, and
  // adding it again would duplicate it.
  if ((r.left || r.right) && !t->is_virtual) ve->created_backing_tables.push_back(t->table_backing);
  for (const manifest::TablePtr& rem : {r.left, r.right}) {
    if (rem) ve->new_tables.push_back({level, rem, rem->table_backing->disk_file_num});
  }
}

// The callbacks capture raw pointers to parts of this DBImpl, so the environment must not outlive
// it. The callers here build one per operation and keep it on the stack.
ExciseEnv DBImpl::NewExciseEnv() {
  ExciseEnv env;
  env.comparer = opts.comparer.get();
  env.new_iters = new_iters;
  FileCacheHandle* fc = file_cache;
  env.estimate_size = [fc](const manifest::TableMetadata& t, std::string_view lo,
                           std::string_view hi) { return fc->EstimateSize(t, lo, hi); };
  VersionSet* vs = mu.versions.get();
  env.next_table_num = [vs] { return vs->GetNextTableNum(); };
  objstorage::Provider* p = obj_provider.get();
  env.is_local = [p](const manifest::TableMetadata& t) {
    Result<objstorage::ObjectMetadata> m =
        p->Lookup(base::FileType::kTable, t.table_backing->disk_file_num);
    // A failed lookup counts as not local, so kDeterminedIfLocal falls back to loose bounds
    // instead of failing the excise.
    return m && !m->IsRemote();
  };
  return env;
}

// Notes which tables took t's place and adjusts the level's metrics by the difference. Replacing a
// table of size 100 by two of sizes 30 and 40 changes the count by +1 and the size by -30;
// replacing it by nothing gives -1 and -100.
void DBImpl::IngestCuts::Replace(const manifest::TableMetadata& t, int level,
                                 std::span<const manifest::NewTableEntry> by) {
  // The entries are copied because the span points into the edit's new_tables, which may
  // reallocate as later cuts append to it.
  replaced[t.table_num].assign(by.begin(), by.end());
  std::optional<LevelMetrics>& slot = metrics[size_t(level)];
  LevelMetrics& m = slot ? *slot : slot.emplace();
  m.tables_count--;
  m.tables_size -= int64_t(t.size);
  m.estimated_references_size -= t.EstimatedReferenceSize();
  for (const manifest::NewTableEntry& e : by) {
    m.tables_count++;
    m.tables_size += int64_t(e.meta->size);
    m.estimated_references_size += e.meta->EstimatedReferenceSize();
  }
}

// Adds to the edit the removal of the span from every level of the current version. The tables are
// gathered first and cut afterwards. On an error the edit already holds the cuts of earlier
// tables, so the caller must not apply it.
Error DBImpl::ExciseLocked(const base::KeyRange& excise, ExciseBoundsPolicy policy,
                           manifest::VersionEdit* ve, IngestCuts* cuts) {
  mu.mutex.AssertHeld();
  const base::Comparer* c = opts.comparer.get();
  const base::UserKeyBounds bounds = excise.UserKeyBounds();
  std::vector<std::pair<int, manifest::TablePtr>> cut;
  const manifest::Version* v = mu.versions->CurrentVersion();
  v->AllLevelsAndSublevels([&](manifest::Layer layer, const manifest::LevelSlice& slice) {
    // Version edits name plain levels, so tables from all L0 sublevels are recorded under level 0.
    const int level = layer.IsL0Sublevel() ? 0 : int(layer.value);
    manifest::LevelIterator it = slice.Overlaps(c->Compare, bounds).Iter();
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      // The iterator yields a raw pointer, while the edit's deleted_tables needs the owning one,
      // which Cur supplies.
      cut.emplace_back(level, it.tree_iter().Cur());
    }
    return true;
  });
  const ExciseEnv env = NewExciseEnv();
  for (const auto& [level, t] : cut) {
    Result<ExciseResult> r = ExciseTable(env, bounds, t, level, policy);
    if (!r) return r.error();
    // An index rather than an iterator, since appending the remainders may reallocate the vector.
    const size_t before = ve->new_tables.size();
    ApplyExciseToVersionEdit(ve, t, *r, level);
    if (cuts != nullptr) {
      cuts->Replace(*t, level, std::span(ve->new_tables).subspan(before));
    }
  }
  return {};
}

// Returns the owning pointer for t if it is still in the given level of the current version, else
// null. The key bounds only narrow the search; the match is by address, so t must still be alive,
// and a remainder covering the same keys does not match.
manifest::TablePtr DBImpl::CurrentTableLocked(int level, const manifest::TableMetadata* t) {
  const base::Comparer* c = opts.comparer.get();
  const manifest::Version* v = mu.versions->CurrentVersion();
  manifest::LevelIterator it =
      v->levels[size_t(level)].Slice().Overlaps(c->Compare, t->UserKeyBounds()).Iter();
  for (manifest::TableMetadata* x = it.First(); x != nullptr; x = it.Next()) {
    if (x == t) return it.tree_iter().Cur();
  }
  return nullptr;
}

// Makes room for ingested tables by cutting each split file around the ingested table's bounds.
// The split file must hold no data inside those bounds, because ExciseTable leaves out of the
// remainders whatever lies there. As with ExciseLocked, an error leaves the edit half filled.
Error DBImpl::IngestSplitLocked(manifest::VersionEdit* ve,
                                const std::vector<IngestSplitFile>& splits, IngestCuts* cuts) {
  mu.mutex.AssertHeld();
  const base::Compare& cmp = opts.comparer->Compare;
  const ExciseEnv env = NewExciseEnv();
  for (const IngestSplitFile& s : splits) {
    const base::UserKeyBounds ib = s.ingest_file->UserKeyBounds();
    // An earlier cut of this edit may have replaced the table: split what now covers the
    // ingested table, if anything does.
    manifest::TablePtr split = s.split_file;
    // Follows the replacements until it reaches a table that this edit has not cut. Say table 5
    // became 8 over [a, f) and 9 over [k, p]: an ingested table over [m, n] moves on to 9, and if
    // 9 was itself split into 10 and 11, to whichever of those overlaps. An ingested table over
    // [g, h] overlaps neither 8 nor 9, so no split is needed.
    for (auto it = cuts->replaced.find(split->table_num); split && it != cuts->replaced.end();
         it = cuts->replaced.find(split->table_num)) {
      manifest::TablePtr next;
      for (const manifest::NewTableEntry& e : it->second) {
        if (!e.meta->UserKeyBounds().Overlaps(cmp, ib)) continue;
        if (next) platform::ThrowPanic("updated with two files in ingestSplit");
        next = e.meta;
      }
      split = next;
      if (!split) break;
    }
    if (!split) continue;
    Result<ExciseResult> r = ExciseTable(env, ib, split, s.level, ExciseBoundsPolicy::kDetermined);
    if (!r) return r.error();
    const size_t before = ve->new_tables.size();
    ApplyExciseToVersionEdit(ve, split, *r, s.level);
    for (const manifest::TablePtr& rem : {r->left, r->right}) {
      // The ingested table is to sit between the remainders, so an overlap would break the
      // ordering of tables within the level.
      if (rem && rem->UserKeyBounds().Overlaps(cmp, ib)) {
        platform::ThrowPanic("ingest-time split produced a file that overlaps with ingested file");
      }
    }
    cuts->Replace(*split, s.level, std::span(ve->new_tables).subspan(before));
  }
  // A remainder made by this edit and split again never existed outside it.
  std::erase_if(ve->new_tables, [&](const manifest::NewTableEntry& e) {
    // If 5 became 8 and 9, and 9 then became 10 and 11, the edit lists 5 and 9 as deleted and 8 to
    // 11 as new. Dropping 9 from both lists leaves 5 deleted and 8, 10 and 11 new. Table 5 stays
    // deleted because it is not among the new tables.
    auto it = ve->deleted_tables.find(manifest::DeletedTableEntry{e.level, e.meta->table_num});
    if (it == ve->deleted_tables.end()) return false;
    ve->deleted_tables.erase(it);
    return true;
  });
  return {};
}

// Cancels running compactions that the cuts have made stale, either because they overlap the
// excised span or, with check_inputs, because one of their input tables was replaced. The second
// test catches tables split for an ingestion outside any excise span.
void DBImpl::CancelCompactionsCutLocked(const base::KeyRange& excise, bool check_inputs,
                                        const IngestCuts& cuts) {
  mu.mutex.AssertHeld();
  const base::Comparer* c = opts.comparer.get();
  for (Compaction* rc : in_progress) {
    // The results of such a compaction are already part of a version, so there is nothing left to
    // cancel.
    if (rc->VersionEditApplied()) continue;
    // A compaction over the span would bring back what the excise removed.
    if (excise.Valid() && rc->Bounds().start &&
        rc->Bounds().Overlaps(c->Compare, excise.UserKeyBounds())) {
      rc->Cancel();
      continue;
    }
    if (!check_inputs) continue;
    // One replaced input is enough: the compaction would otherwise work from a table that the edit
    // removes from its level. Returning false ends the walk over its tables.
    rc->Tables([&](int, manifest::TableMetadata* t) {
      if (!cuts.replaced.contains(t->table_num)) return true;
      rc->Cancel();
      return false;
    });
  }
}

}  // namespace varnel
